// How the window follows its size and its skin: the chip behind the
// now-playing text, full or short button texts, the misc tool grid, list
// column widths, the header layout and the busy overlay.
#include "MainWindow.h"

#include "ListWidgets.h"
#include "Skin.h"
#include "TextChipLabel.h"
#include "VisualizerWidget.h"

#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTreeView>

#include <cmath>

// Fits the window's widgets to its current size, font and skin. A resize runs one list of layout
// steps at once and again from the event loop; the steps measure live widgets, so the second run
// corrects the first. The now-playing chip keeps its state in dynamic properties on the label: the
// style step writes them and the width step reads them back, so style has to come first. The main
// track list supplies font and column widths for the smaller lists. The free functions hold the
// tool grid's arithmetic and re-apply the style to a widget tree.
void repolishTree(QWidget* widget)
{
    if (!widget || !qApp)
        return;
    // The root's style serves the whole tree, as findChildren descends through all levels.
    // Unpolish comes before polish so that style rules depending on properties are matched afresh.
    QStyle* style = widget->style();
    if (!style)
        return;
    QList<QWidget*> widgets{widget};
    widgets += widget->findChildren<QWidget*>();
    for (QWidget* w : widgets) {
        style->unpolish(w);
        style->polish(w);
        w->update();
    }
}

// Gives the largest column count from 1 to 3 whose cells keep their width with 8 px gaps. n cells
// need n * cell + (n - 1) * 8, hence the 8 added on both sides of the division. For count 5, cell
// 100 and available 320, 328 / 108 gives 3; with 315 available it gives 2. A count of 0 still
// yields 1, so the caller can divide by the result.
int miscToolColumns(int count, int cell, int available)
{
    int columns = qMax(1, qMin(qMin(count, 3), qMax(1, (available + 8) / qMax(cell + 8, 1))));
    while (columns > 1 && (available - 8 * (columns - 1)) / columns < cell)
        --columns;
    return columns;
}

// A row is 40 high with a gap of 8 to the next, so three rows take 3 * 48 - 8 = 136. The separate
// case for fewer than two rows keeps 0 rows at 0 instead of -8. The blank space in extra comes on
// top.
int miscToolButtonsHeight(int rows, int extra)
{
    return extra + (rows >= 2 ? rows * 48 - 8 : rows * 40);
}

void MainWindow::applyNowPlayingChipStyle(const Skin& skin)
{
    if (!nowPlayingLabel)
        return;
    QColor color(skin.panel);
    // QColor takes alpha from 0 to 255 only, so the skin's value is clamped. HexArgb below keeps
    // that alpha in the stored text; the default name format would lose it.
    color.setAlpha(qBound(0, skin.backgroundControlOpacity, 255));
    nowPlayingLabel->setProperty("chipActive", isUsableBackgroundImage(settings ? settings->backgroundImage : QString()));
    nowPlayingLabel->setProperty("chipColor", color.name(QColor::HexArgb));
    // The padding never falls below 10: a spacing of 6 gives 16, a negative spacing gives 10. The
    // width step below counts this value twice, once per side.
    nowPlayingLabel->setProperty("chipPadding", qMax(skin.spacing + 10, 10));
    nowPlayingLabel->setProperty("chipRadius", qMax(skin.radius, 0));
    updateNowPlayingChipWidth();
    nowPlayingLabel->update();
}

// Caps the label at the width its text needs and centres it between two expanding spacers. When
// the text does not fit beside the spacers, they are hidden and their room goes to the label. Call
// it again after a change of text, font, chip properties or neighbouring widgets.
void MainWindow::updateNowPlayingChipWidth()
{
    if (!nowPlayingBalance || !nowPlayingRightBalance)
        return;
    auto showSpacers = [this] {
        for (QWidget* spacer : {nowPlayingBalance, nowPlayingRightBalance}) {
            spacer->setMinimumWidth(0);
            spacer->setMaximumWidth(QWIDGETSIZE_MAX);
            spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            spacer->show();
        }
    };
    // isHidden() tells of an explicit hide, while isVisible() would also be false before the
    // window is first shown. With no label to fit, the spacers are restored so that a former hide
    // does not stick.
    if (!nowPlayingLabel || nowPlayingLabel->isHidden()) {
        showSpacers();
        return;
    }

    // Before the first layout pass the container can have no width yet; its size hint then stands
    // in.
    int width = nowPlayingContainer ? nowPlayingContainer->contentsRect().width() : this->width();
    if (width < 1 && nowPlayingContainer)
        width = nowPlayingContainer->sizeHint().width();
    const int spacing = (nowPlayingContainer && nowPlayingContainer->layout())
        ? qMax(nowPlayingContainer->layout()->spacing(), 0) : 0;

    // Counts the label plus its visible neighbours, because the layout spacing applies between
    // items. Two spacers add two gaps: items + 1 with them, items - 1 without. With width 600,
    // spacing 8 and a 48 px cover, the label may take 600 - 24 - 48 = 528 beside the spacers or
    // 600 - 8 - 48 = 544 alone.
    int items = 1;
    int used = 0;
    if (coverLabel && !coverLabel->isHidden()) {
        items = 2;
        used = qMax(coverLabel->sizeHint().width(), coverLabel->width());
    }
    if (visualizer && !visualizer->isHidden()) {
        items += 1;
        used += qMax(visualizer->sizeHint().width(), visualizer->width());
    }
    const int withSpacers = qMax(1, width - (items + 1) * spacing - used);
    const int withoutSpacers = qMax(1, width - (items - 1) * spacing - used);

    const QFontMetrics metrics(nowPlayingLabel->font());
    // Padding counts only while the chip is drawn. The floor of 2 also covers a missing property,
    // which reads as 0.
    const int pad = nowPlayingLabel->property("chipActive").toBool()
        ? qMax(nowPlayingLabel->property("chipPadding").toInt(), 2) : 0;
    const QString text = nowPlayingLabel->text();
    // The advance rounds; the wrapping layout measures the unrounded width.
    const int textWidth = text.isEmpty()
        ? metrics.averageCharWidth()
        : qMax(metrics.horizontalAdvance(text), metrics.boundingRect(QRect(0, 0, QWIDGETSIZE_MAX, 1000), 0, text).width()) + 1;
    // The label's own border and padding (from the style sheet) come on top
    // of the text, or a short text wraps although there is room.
    const int frame = qMax(0, nowPlayingLabel->width() - nowPlayingLabel->contentsRect().width());
    // Even a very short text gets room for about four average characters.
    const int needed = qMax(4 * metrics.averageCharWidth(), textWidth + 2 * pad) + frame;

    int maximum = 0;
    // In the example above, a need of 300 keeps the spacers and caps the label at 300. A need of
    // 540 hides them and still fits in one line, and 700 is cut to 544. An exact fit of 528 also
    // takes the branch without spacers.
    if (needed < withSpacers) {
        maximum = qMin(qMax(needed, 1), withSpacers);
        showSpacers();
    } else {
        maximum = qMin(qMax(needed, 1), withoutSpacers);
        nowPlayingBalance->hide();
        nowPlayingRightBalance->hide();
    }
    // A minimum of 0 lets the layout squeeze the label below its cap when the window shrinks.
    nowPlayingLabel->setMinimumWidth(0);
    nowPlayingLabel->setMaximumWidth(maximum);
    nowPlayingLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    nowPlayingLabel->updateGeometry();
}

void MainWindow::updatePlayButtonText()
{
    if (!playPauseButton)
        return;
    // The label says what a click does: starting another track reads "play"
    // (or "pause" when pausing is preferred over starting), else the state
    // of what plays decides.
    // A track loading to play (state opening) reads as playing.
    const bool playing = engine.state() == PlaybackEngine::Playing || engine.state() == PlaybackEngine::Opening;
    QString text;
    // A negative target means no track is lined up to start, so the player's state alone picks the
    // word.
    if (playTarget() < 0) {
        text = playing ? QStringLiteral("pause") : QStringLiteral("play");
    } else {
        const bool preferPause = settings && settings->preferPauseOverPlay;
        text = (preferPause && playingTrackId >= 0 && playing) ? QStringLiteral("pause") : QStringLiteral("play");
    }
    // Setting the text only on a change avoids needless layout work; the same test guards the
    // button texts below.
    if (playPauseButton->text() != text)
        playPauseButton->setText(text);
}

void MainWindow::updateResponsiveTexts()
{
    // Without the tabs there is no width to judge by, and the full texts stay.
    const bool narrow = toolsTabs && toolsTabs->width() < 640;
    struct Pair
    {
        QPushButton* button;
        const char* full;
        const char* shortText;
    };
    const Pair pairs[] = {
        {queueSelectedButton, "queue selected", "s"}, {randomButton, "random", "?"},
        {randomAlbumButton, "random album", "ra"},    {shuffleButton, "shuffle", "~"},
        {reverseButton, "reverse", "r"},              {dedupeButton, "dedupe", "u"},
        {clearButton, "clear", "c"},                  {newPlaylistButton, "new", "n"},
        {savePlaylistButton, "save queue as", "s"},   {playPlaylistButton, "play", "p"},
        {deletePlaylistButton, "delete", "d"},
    };
    for (const Pair& pair : pairs) {
        if (!pair.button)
            continue;
        const QString text = QString::fromLatin1(narrow ? pair.shortText : pair.full);
        if (pair.button->text() != text)
            pair.button->setText(text);
    }
    // This follows the text changes above, since the combo box copies the height of the button
    // next to it.
    if (playlistCombo && newPlaylistButton)
        playlistCombo->setFixedHeight(qMax(newPlaylistButton->sizeHint().height(), newPlaylistButton->minimumHeight()));

    if (downloadAlbumButton) {
        // The size is derived from the parent's font, not from the button's own, or each resize
        // would shrink the text further.
        QFont font = downloadAlbumButton->parentWidget() ? downloadAlbumButton->parentWidget()->font() : QApplication::font();
        // Takes off 2 points but stops at 7: 12 becomes 10, 9 becomes 7, 8 becomes 7, and smaller
        // sizes stay. A font set in pixels reports a point size of -1 and goes through the pixel
        // branches, which stop at 9.
        if (font.pointSize() > 8)
            font.setPointSize(font.pointSize() - 2);
        else if (font.pointSize() == 8)
            font.setPointSize(7);
        else if (font.pointSize() < 0 && font.pixelSize() > 10)
            font.setPixelSize(font.pixelSize() - 2);
        else if (font.pointSize() < 0 && font.pixelSize() == 10)
            font.setPixelSize(9);
        downloadAlbumButton->setFont(font);
        const bool compact = narrow || isCompactWidth();
        const QString text = compact ? QStringLiteral("d") : QStringLiteral("download");
        downloadAlbumButton->setText(text);
        downloadAlbumButton->setToolTip(QStringLiteral("download"));
        const QFontMetrics metrics(font);
        const int advance = metrics.horizontalAdvance(text);
        // The extra 24 or 42 px leave room around the text. A full text 60 px wide gives 102,
        // while a "d" of 8 px falls back to the minimum of 34.
        downloadAlbumButton->setFixedWidth(compact ? qMax(34, advance + 24) : qMax(92, advance + 42));
        downloadAlbumButton->setFixedHeight(qMax(32, metrics.height() + 16));
        downloadAlbumButton->updateGeometry();
    }
}

// Gives a smaller list the font of the main track list and at least its number, duration and
// action widths, then hands the rest to the title. A column index of -1 means the list lacks that
// column; it is neither sized nor reserved.
void MainWindow::syncTrackColumnWidths(QTreeView* view, int numberCol, int titleCol, int durationCol, int actionCol)
{
    if (!view || !view->viewport())
        return;
    const QFont font = trackTree ? trackTree->font() : this->font();
    if (view->font() != font)
        view->setFont(font);
    const QFontMetrics metrics(font);
    const int number = (numberCol >= 0 && trackTree) ? qMax(trackTree->columnWidth(0), 24) : 0;
    // Measures a wide sample time so that the column fits even when the main list is missing or
    // narrower.
    int duration = metrics.horizontalAdvance(QStringLiteral("88:88")) + 20;
    if (trackTree && durationCol >= 0)
        duration = qMax(duration, trackTree->columnWidth(2));
    const int action = actionCol >= 0
        ? qMax(trackTree ? trackTree->columnWidth(3) : 0, metrics.horizontalAdvance(QStringLiteral("x")) + 20) : 0;

    auto setWidth = [view](int column, int width) {
        if (column < 0)
            return;
        view->setColumnWidth(column, qMax(width, 0));
        if (view->header())
            view->header()->resizeSection(column, qMax(width, 0));
    };
    setWidth(numberCol, number);
    setWidth(durationCol, duration);
    setWidth(actionCol, action);
    const int reserved = durationCol >= 0 ? action + duration : action;
    // The title goes last because it takes what remains: a viewport of 400 with 30 for the number,
    // 60 for the duration and 30 for the action leaves 400 - 90 - 30 - 8 = 272. It keeps 40 even
    // if that overflows the viewport.
    setWidth(titleCol, qMax(40, view->viewport()->width() - reserved - number - 8));
}

void MainWindow::updateToolSubPanelLayout()
{
    for (QTreeView* view : {static_cast<QTreeView*>(queueTree), static_cast<QTreeView*>(playlistTracksTree),
                            static_cast<QTreeView*>(historyTree)})
        syncTrackColumnWidths(view, 0, 1, 2, 3);
    const Skin skin = loadSkin(settings ? settings->skin : QString());

    for (QTreeView* view : {static_cast<QTreeView*>(queueTree), static_cast<QTreeView*>(playlistTracksTree),
                            static_cast<QTreeView*>(historyTree)}) {
        if (!view)
            continue;
        const int header = (view->header() && !view->isHeaderHidden()) ? view->header()->height() : 0;
        // Keeps at least one text line visible under the header. A header of 24, a frame of 1, a
        // line of 16 and a spacing of 6 give 24 + 2 + 16 + 12 + 2 = 56.
        view->setMinimumHeight(header + 2 * view->frameWidth() + view->fontMetrics().height()
                               + qMax(4, 2 * skin.spacing) + 2);
    }

    if (!miscPage || !miscPage->layout())
        return;
    for (QWidget* panel : miscPage->findChildren<QWidget*>(QStringLiteral("toolSubPanel"))) {
        panel->setMinimumHeight(0);
        panel->setMaximumHeight(QWIDGETSIZE_MAX);
        panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        if (auto* box = qobject_cast<QVBoxLayout*>(panel->layout())) {
            box->setSpacing(6);
            box->setContentsMargins(0, 0, 0, 0);
        }
        auto* buttons = panel->findChild<QWidget*>(QStringLiteral("toolSubPanelButtons"));
        auto* grid = buttons ? qobject_cast<QGridLayout*>(buttons->layout()) : nullptr;
        if (!grid)
            continue;
        // Only direct children are laid out, so buttons nested deeper keep their place.
        const QList<QPushButton*> list = buttons->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
        int widest = 0;
        for (QPushButton* button : list) {
            button->setFixedHeight(40);
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            widest = qMax(widest, button->fontMetrics().horizontalAdvance(button->text()));
        }
        const int cell = widest + 34;
        auto* area = panel->findChild<QScrollArea*>(QStringLiteral("miscToolsScroll"));
        const QMargins margins = grid->contentsMargins();
        // Inside a scroll area the viewport is the true limit, as the button widget may still have
        // its former width.
        const int available = qMax(1, (area ? area->viewport()->width() : buttons->width()) - margins.left() - margins.right());
        const int count = int(list.size());

        const int columns = miscToolColumns(count, cell, available);

        // takeAt hands over the layout item, which must be deleted here. The button belongs to its
        // parent widget and survives to be added again.
        while (QLayoutItem* item = grid->takeAt(0))
            delete item;
        grid->setSpacing(8);
        for (int i = 0; i < count; ++i)
            grid->addWidget(list.at(i), i / columns, i % columns);
        // Rounds up: 7 buttons in 3 columns give 9 / 3 = 3 rows.
        const int rows = (count + columns - 1) / columns;
        // A QGridLayout does not drop rows once it has them, so heights left from a taller
        // arrangement are cleared before the new rows are set.
        for (int r = 0; r < grid->rowCount(); ++r) {
            grid->setRowStretch(r, 0);
            grid->setRowMinimumHeight(r, 0);
        }
        for (int r = 0; r < rows; ++r)
            grid->setRowMinimumHeight(r, 40);
        // Blank space below the buttons lets the last row scroll to the top. With a viewport of
        // 200 it is 160; three rows then make 296, which scrolls by 96, just where the third row
        // begins.
        const int extra = area ? qMax(area->viewport()->height() - 40, 0) : 0;
        grid->setRowStretch(rows, 0);
        grid->setRowMinimumHeight(rows, extra);
        buttons->setFixedHeight(miscToolButtonsHeight(rows, extra));

        if (area && area->verticalScrollBar()) {
            // One scroll step is a row of 40 plus its gap of 8. The stored wheel remainder
            // restarts at 0 because the rows may have moved.
            area->setProperty("miscRowStep", 48);
            area->setProperty("miscWheelRemainder", 0);
            area->verticalScrollBar()->setSingleStep(48);
            area->verticalScrollBar()->setPageStep(48);
        }
        repolishTree(buttons);
    }
}

void MainWindow::updateHeaderLayout()
{
    if (!librarySplitter || !trackToolsSplitter)
        return;
    if (librarySplitter->orientation() != Qt::Horizontal)
        librarySplitter->setOrientation(Qt::Horizontal);
    if (trackToolsSplitter->orientation() != Qt::Vertical)
        trackToolsSplitter->setOrientation(Qt::Vertical);
    if (backwardButton)
        backwardButton->setText(QStringLiteral("backward"));
    if (forwardButton)
        forwardButton->setText(QStringLiteral("forward"));
    if (settingsButton)
        settingsButton->setText(QStringLiteral("settings"));
    if (volumeSlider)
        volumeSlider->setMaximumWidth(150);
    const bool compact = isCompactWidth();
    // The mode is kept as a property on the window and written only when it is missing or has
    // changed.
    const QVariant stored = property("orvaneAlbumDownloadButtonsCompact");
    if (!stored.isValid() || stored.toBool() != compact)
        setProperty("orvaneAlbumDownloadButtonsCompact", compact);
    if (albumSort && albumSort->currentText() == QLatin1String("orvane"))
        layoutOrvaneAlbumButtons(false);
    layoutOrvaneTrackButtons();
    updateNowPlayingChipWidth();
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    // The texts come before the tool panels, whose heights depend on what the earlier steps did to
    // the layout. The chip width is measured again after the button texts, which may have shifted
    // its container.
    auto relayout = [this] {
        updateHeaderLayout();
        updateResponsiveTexts();
        updateNowPlayingChipWidth();
        layoutFetchingOverlay();
        layoutUpdateOverlay();
        updateToolSubPanelLayout();
    };
    // The deferred run names the window as its context object, so it is dropped if the window is
    // destroyed first.
    relayout();
    // Once more when the layouts have settled.
    QTimer::singleShot(0, this, relayout);
}

// Shows or hides the busy overlay and its animation. Repeated calls with true restart the text at
// one dot but leave a running timer alone.
void MainWindow::setFetching(bool on)
{
    if (!fetchingOverlay || !fetchingOverlayLabel)
        return;
    if (on) {
        fetchingPhase = 1;
        fetchingOverlayLabel->setText(QStringLiteral("fetching ."));
        layoutFetchingOverlay();
        fetchingOverlay->show();
        fetchingOverlay->raise();
        // The busy overlay has just been raised, so the update overlay is laid out again, which
        // lifts it back on top if it is visible.
        layoutUpdateOverlay();
        if (!fetchingAnimationTimer.isActive())
            fetchingAnimationTimer.start();
    } else {
        fetchingAnimationTimer.stop();
        fetchingOverlay->hide();
        layoutUpdateOverlay();
    }
}

void MainWindow::layoutFetchingOverlay()
{
    if (!fetchingOverlay || !centralWidget())
        return;
    fetchingOverlay->setGeometry(centralWidget()->rect());
    fetchingOverlay->raise();
}

// Judges by the album list's viewport and falls back to its host while that has no width. 359 is
// compact and 360 is not; a width of 0 means not laid out yet and counts as not compact.
bool MainWindow::isCompactWidth() const
{
    int width = 0;
    if (albumList && albumList->viewport())
        width = albumList->viewport()->width();
    if (width <= 0 && albumHost)
        width = albumHost->width();
    return width >= 1 && width <= 359;
}
