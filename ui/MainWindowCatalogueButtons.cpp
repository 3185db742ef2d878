// The catalogue's download buttons: their look and size, and the layout
// passes that store them in the album list's and track tree's item roles for
// the button delegates to paint.
#include "MainWindow.h"

#include "ListWidgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QPushButton>

#include <memory>

namespace {

// Qt::UserRole itself holds the album's index in scanner.albums(), so these roles start above it.
// The delegate that paints the button reads the same roles, so a changed number has to change
// there too.
constexpr int albumRoleHasButton = Qt::UserRole + 10;
constexpr int albumRoleText = Qt::UserRole + 11;
constexpr int albumRoleWidth = Qt::UserRole + 12;
constexpr int albumRoleHeight = Qt::UserRole + 13;
constexpr int albumRoleFont = Qt::UserRole + 14;
constexpr int albumRoleDownloaded = Qt::UserRole + 15;

// A push button for measuring only, named so the style sheet sizes it like
// the painted ones; never shown, gone with the pass.
std::unique_ptr<QPushButton> measuringButton(QWidget* parent)
{
    // The parent lends the button its style sheet and font. Deleting a child takes it off its
    // parent's list, so the pointer and the parent do not both delete it.
    auto button = std::make_unique<QPushButton>(parent);
    button->setObjectName(QStringLiteral("orvaneDownloadButton"));
    button->hide();
    return button;
}

} // namespace

void MainWindow::scheduleOrvaneButtonLayout()
{
    // Starting a running timer begins its wait anew, so a burst of calls, such as one for each
    // track of a deleted album, ends in one pass.
    orvaneButtonTimer.start();
}

void MainWindow::styleOrvaneDownloadButton(QAbstractButton* button, bool downloaded)
{
    if (!button)
        return;
    // Taken from the parent and not from the button, since one button is styled row after row and
    // would otherwise shrink each time.
    QFont font = button->parentWidget() ? button->parentWidget()->font() : QApplication::font();
    // -1 when the font is sized in pixels, which the last two branches handle. 12 points become
    // 10, 9 and 8 both become 7, and smaller sizes stay; 14 pixels become 12, while 11 and 10 both
    // become 9.
    const int points = font.pointSize();
    if (points >= 9)
        font.setPointSize(points - 2);
    else if (points == 8)
        font.setPointSize(7);
    else if (points <= 0 && font.pixelSize() > 10)
        font.setPixelSize(font.pixelSize() - 2);
    else if (points <= 0 && font.pixelSize() == 10)
        font.setPixelSize(9);

    const QString full = downloaded ? QStringLiteral("remove") : QStringLiteral("download");
    const bool compact = isCompactWidth();
    const QString text = compact ? (downloaded ? QStringLiteral("r") : QStringLiteral("d")) : full;
    const QFontMetrics metrics(font);
    const int advance = metrics.horizontalAdvance(text);
    // The text plus room at its sides, but never below a minimum that depends on the word: an
    // advance of 40 gives 92 for "download" and 82 for "remove".
    const int width = compact ? qMax(advance + 24, 34) : qMax(advance + 42, downloaded ? 78 : 92);
    const int height = qMax(metrics.height() + 14, 30);

    // Each property is compared before it is set, because setting it can trigger style and layout
    // work and this runs once for each row.
    if (button->font() != font)
        button->setFont(font);
    if (button->text() != text)
        button->setText(text);
    if (button->toolTip() != full)
        button->setToolTip(full);
    if (button->objectName() != QLatin1String("orvaneDownloadButton"))
        button->setObjectName(QStringLiteral("orvaneDownloadButton"));
    if (button->minimumHeight() != height || button->maximumHeight() != height)
        button->setFixedHeight(height);
    if (button->minimumWidth() != width || button->maximumWidth() != width)
        button->setFixedWidth(width);
    if (button->sizePolicy() != QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed))
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

int MainWindow::orvaneAlbumRowHeight(int buttonHeight) const
{
    // The tallest of text, button and cover decides. With a font height of 16, a button of 30 and
    // covers of 48 the three are 28, 36 and 54, so the row is 54 high.
    int height = qMax(albumList ? albumList->fontMetrics().height() + 12 : 0, buttonHeight + 6);
    if (settings && settings->showAlbumCovers)
        height = qMax(height, qBound(16, settings->albumCoverSize, 96) + 6);
    return height;
}

void MainWindow::layoutOrvaneAlbumButtons(bool force)
{
    if (!albumList || !albumSort || albumSort->currentText() != QLatin1String("orvane"))
        return;
    const QString signature = QStringLiteral("%1|%2|%3|%4|%5")
                                  .arg(isCompactWidth() ? 1 : 0)
                                  .arg(albumList->font().toString())
                                  .arg(settings && settings->showAlbumCovers ? 1 : 0)
                                  .arg(settings ? settings->albumCoverSize : 0)
                                  .arg(settings ? settings->skin : QString());
    // The signature holds what changes a button's size, but not whether albums are downloaded.
    // After a download or a deletion the caller has to pass force, or the old texts stay.
    if (!force && albumList->property("orvaneButtonLayoutSignature").toString() == signature)
        return;
    const std::unique_ptr<QPushButton> button = measuringButton(albumList);
    const QList<Album>& albums = scanner.albums();
    bool hintChanged = false;
    for (int row = 0; row < albumList->count(); ++row) {
        QListWidgetItem* item = albumList->item(row);
        if (!item || !item->data(albumRoleHasButton).toBool())
            continue;
        // Without force the stored state is reused, which spares a look for the copy of each track
        // in each album. With force it is worked out again, and an index outside the list counts
        // as not downloaded.
        bool downloaded = item->data(albumRoleDownloaded).toBool();
        if (force) {
            const int index = item->data(Qt::UserRole).toInt();
            downloaded = index >= 0 && index < albums.size() && isAlbumDownloaded(albums.at(index));
            item->setData(albumRoleDownloaded, downloaded);
        }
        styleOrvaneDownloadButton(button.get(), downloaded);
        item->setData(albumRoleText, button->text());
        item->setData(albumRoleWidth, button->width());
        item->setData(albumRoleHeight, button->height());
        item->setData(albumRoleFont, button->font());
        item->setToolTip(button->toolTip());
        const QSize hint(1, orvaneAlbumRowHeight(button->height()));
        if (item->sizeHint() != hint) {
            item->setSizeHint(hint);
            hintChanged = true;
        }
    }
    // The view is laid out again only if a row's height changed; new texts alone need no more than
    // the repaint at the end.
    if (hintChanged && albumList->updatesEnabled())
        albumList->doItemsLayout();
    albumList->setProperty("orvaneButtonLayoutSignature", signature);
    albumList->viewport()->update();
}

void MainWindow::layoutOrvaneTrackButtons()
{
    if (!trackTree)
        return;
    const std::unique_ptr<QPushButton> button = measuringButton(trackTree);
    int widest = 0;
    for (int row = 0; row < trackTree->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = trackTree->topLevelItem(row);
        if (!item->data(3, Qt::UserRole).toBool()) {
            // An empty text takes away a button left from what the row showed before.
            item->setData(3, Qt::UserRole + 3, QString());
            continue;
        }
        bool ok = false;
        const int id = item->data(0, Qt::UserRole).toInt(&ok);
        const Track* track = ok ? scanner.trackAt(id) : nullptr;
        // The item's own text would be drawn in the same cell as the painted button.
        if (!item->text(3).isEmpty())
            item->setText(3, QString());
        if (!track || !track->remoteSite)
            continue;
        styleOrvaneDownloadButton(button.get(), isTrackDownloaded(*track));
        item->setToolTip(3, button->toolTip());
        item->setData(3, Qt::UserRole + 1, button->width());
        item->setData(3, Qt::UserRole + 2, button->height());
        item->setData(3, Qt::UserRole + 3, button->text());
        item->setData(3, Qt::UserRole + 4, button->font());
        // Columns 0 to 2 get the same height as the button's column, so that all hints of a row
        // agree: a font height of 16 and a button of 30 give 28 and 36, hence 36.
        const int rowHeight = qMax(trackTree->fontMetrics().height() + 12, button->height() + 6);
        for (int column = 0; column < 3; ++column) {
            if (item->sizeHint(column) != QSize(1, rowHeight))
                item->setSizeHint(column, QSize(1, rowHeight));
        }
        const QSize actionHint(button->width() + 20, rowHeight);
        if (item->sizeHint(3) != actionHint)
            item->setSizeHint(3, actionHint);
        widest = qMax(widest, button->width() + 20);
    }
    // A header keeps every shown section at its minimum size, so a column
    // without buttons is hidden to take no room at all.
    QHeaderView* header = trackTree->header();
    if (header->isSectionHidden(3) != (widest == 0))
        header->setSectionHidden(3, widest == 0);
    // The column takes the widest button plus its margin of 20. It is resized only after being
    // shown again above, and only if the width differs.
    if (widest > 0 && trackTree->columnWidth(3) != widest) {
        trackTree->setColumnWidth(3, widest);
        header->resizeSection(3, widest);
    }
    trackTree->viewport()->update();
}
