// The distorted-interface mode: the switch, the distortion passes, text
// scrambling and the developer overlay's painting.
#include "DistortedMode.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QSlider>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>

#include <memory>

namespace {

// Randomly distorts a window's widgets and paints a mock debug display over them. applyGlitchMode
// sets it going: it appends the style rules, creates the overlay, runs one pass and starts two
// timers, one repeating garbleWidgetTexts and one calling shuffleDevPhases. Each pass hands the
// window's descendants to distortWidget with their list index, which decides the fixed choices,
// while distortedRandom and drawTop4 supply the varying ones. Dynamic properties and an item role
// mark texts already scrambled, so later passes change geometry again but not those texts. The
// overlay runs on its own timer and event filter.
constexpr int ScrambledRole = 333;
constexpr int TreeCellLimit = 120;

std::optional<QStringList>& argumentsOverride()
{
    static std::optional<QStringList> arguments;
    return arguments;
}

std::unique_ptr<QRandomGenerator>& seededGenerator()
{
    static std::unique_ptr<QRandomGenerator> generator;
    return generator;
}

quint32 draw32()
{
    if (seededGenerator())
        return seededGenerator()->generate();
    return QRandomGenerator::global()->generate();
}

// The top four bits of one draw: 0..15.
int drawTop4() { return int(draw32() >> 28); }

bool isIgnored(const QWidget* widget) { return widget->property("secretIgnored").toBool(); }

// A view whose items a dialog reads back (folder and skin-folder lists) must
// keep its item texts, or saving the dialog would store scrambled paths.
bool insideDialog(const QWidget* widget, const QWidget* window)
{
    for (const QWidget* w = widget->parentWidget(); w && w != window; w = w->parentWidget())
        if (qobject_cast<const QDialog*>(w))
            return true;
    return false;
}

// A style sheet's property selectors are not evaluated again when a dynamic property changes;
// unpolish and polish make a new secretDevPhase value show.
void repolish(QWidget* widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

// The draws sit in separate statements because C++ leaves the order of argument evaluation open;
// inside the QMargins call a seeded run could hand its values to different sides.
QMargins randomMargins(int n)
{
    const int left = distortedRandom(n);
    const int top = distortedRandom(n);
    const int right = distortedRandom(n);
    const int bottom = distortedRandom(n);
    return QMargins(left, top, right, bottom);
}

const QColor& paletteColour(int index)
{
    static const QColor colours[5] = {
        QColor(255, 0, 255, 170), QColor(0, 255, 255, 160), QColor(255, 255, 0, 150),
        QColor(0, 255, 0, 145), QColor(255, 80, 0, 145),
    };
    return colours[index % 5];
}

QPen overlayPen(const QColor& colour, int width, Qt::PenStyle style = Qt::SolidLine)
{
    QPen pen(colour, width, style, Qt::SquareCap, Qt::BevelJoin);
    return pen;
}

// Distorts one widget; i is its place in the pass's list, so choices such as i % 3 stay the same
// from pass to pass while the child list does. Position, size and font size are read back from the
// widget and nudged, so random changes build up instead of starting from the original values. The
// type checks are independent, and a widget matching several, such as a tree that is also a scroll
// area, gets each block's changes.
void distortWidget(QWidget* widget, int i, QWidget* window)
{
    widget->setProperty("secretDevEnabled", true);
    widget->setProperty("secretDevPhase", QString::number((i + distortedRandom(3)) % 3));
    widget->setAttribute(Qt::WA_MouseTracking, true);

    widget->setToolTip(QStringLiteral("%1 | %2x%3 | %4,%5")
                           .arg(QString::fromLatin1(widget->metaObject()->className()))
                           .arg(widget->width())
                           .arg(widget->height())
                           .arg(widget->x())
                           .arg(widget->y()));

    widget->setLayoutDirection(i % 3 == 0 ? Qt::RightToLeft : Qt::LeftToRight);
    repolish(widget);

    QFont font = widget->font();
    // A font sized in pixels reports -1 points, so 10 stands in. From 10, a draw of 0..8 less 4
    // gives 6..14; the bound keeps the drift of many passes within 5..26.
    const int base = font.pointSize() < 1 ? 10 : font.pointSize();
    font.setPointSize(qBound(5, base + distortedRandom(9) - 4, 26));
    font.setStyle(QFont::StyleItalic);
    font.setWeight(i % 4 == 0 ? QFont::Bold : QFont::Normal);
    font.setStretch(75 + distortedRandom(90));
    font.setLetterSpacing(QFont::PercentageSpacing, 80 + distortedRandom(95));
    widget->setFont(font);

    widget->setContentsMargins(randomMargins(18));
    if (QLayout* layout = widget->layout()) {
        layout->setSpacing(distortedRandom(24) - 4);
        layout->setContentsMargins(randomMargins(20));
    }

    const bool keepItemTexts = insideDialog(widget, window);

    if (auto* label = qobject_cast<QLabel*>(widget)) {
        // Without the mark every pass would scramble the scrambled text again and lengthen it. The
        // mark stays with the label, so a text set later is shown as given.
        if (!label->text().isEmpty() && !label->property("secretMutilatedText").toBool()) {
            label->setProperty("secretMutilatedText", true);
            label->setText(garbleText(label->text()));
            label->setWordWrap(true);
        }
        const Qt::Alignment vertical = i % 3 == 0 ? Qt::AlignTop : Qt::AlignBottom;
        const Qt::Alignment horizontal = i % 2 == 0 ? Qt::AlignLeft : Qt::AlignRight;
        label->setAlignment(vertical | horizontal);
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        if (!button->text().isEmpty() && !button->property("secretMutilatedText").toBool()) {
            button->setProperty("secretMutilatedText", true);
            button->setText(garbleText(button->text()));
        }
    }
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        if (!edit->placeholderText().isEmpty() && !edit->property("secretMutilatedPlaceholder").toBool()) {
            edit->setProperty("secretMutilatedPlaceholder", true);
            edit->setPlaceholderText(garbleText(edit->placeholderText()));
        }
        edit->setAlignment(i % 2 == 1 ? Qt::AlignRight : Qt::AlignCenter);
    }
    if (auto* tree = qobject_cast<QTreeWidget*>(widget)) {
        tree->setIndentation(6 + distortedRandom(34));
        tree->setUniformRowHeights(false);
        tree->header()->setStretchLastSection(i % 2 == 0);
        tree->setAlternatingRowColors(true);
        tree->setAllColumnsShowFocus(true);
        tree->setRootIsDecorated(i % 2 == 0);
        tree->setTextElideMode(i % 2 == 1 ? Qt::ElideLeft : Qt::ElideMiddle);
        if (!keepItemTexts)
            garbleTreeTexts(tree);
    }
    if (auto* list = qobject_cast<QListWidget*>(widget)) {
        if (!keepItemTexts) {
            for (int row = 0; row < list->count(); ++row) {
                QListWidgetItem* item = list->item(row);
                if (item->data(ScrambledRole).toBool())
                    continue;
                item->setData(ScrambledRole, true);
                item->setText(garbleText(item->text()));
            }
        }
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        combo->setMinimumContentsLength(2 + distortedRandom(30));
        if (QAbstractItemView* view = combo->view())
            view->setTextElideMode(i % 2 == 1 ? Qt::ElideLeft : Qt::ElideMiddle);
        combo->setEditable(i % 5 == 0);
        // A line edit exists only while the combo is editable; read-only keeps the user from
        // typing into combos this pass made editable.
        if (QLineEdit* edit = combo->lineEdit())
            edit->setReadOnly(true);
    }
    if (auto* slider = qobject_cast<QSlider*>(widget)) {
        slider->setInvertedAppearance(i % 2 == 0);
        slider->setTickPosition(i % 3 == 0 ? QSlider::TicksAbove : QSlider::TicksBelow);
        // A range of 0..100 split by 3..12 gives intervals from 33 down to 8; the floor of 1
        // covers ranges shorter than the divisor.
        slider->setTickInterval(qMax(1, (slider->maximum() - slider->minimum()) / (3 + distortedRandom(10))));
        slider->setTracking(true);
        slider->setPageStep(qMax(1, slider->pageStep() + distortedRandom(5)));
    }
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
        const int left = drawTop4();
        const int top = drawTop4();
        const int right = drawTop4();
        const int bottom = drawTop4();
        if (area->viewport())
            area->viewport()->setContentsMargins(left, top, right, bottom);
        area->setFrameShape(i % 2 == 0 ? QFrame::Box : QFrame::NoFrame);
        area->setVerticalScrollBarPolicy(i % 3 == 0 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
        area->setHorizontalScrollBarPolicy(i % 4 == 0 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
    }
    if (auto* tabs = qobject_cast<QTabWidget*>(widget)) {
        tabs->setTabPosition(i % 2 == 0 ? QTabWidget::North : QTabWidget::South);
        tabs->setTabShape(i % 3 == 0 ? QTabWidget::Rounded : QTabWidget::Triangular);
        tabs->setDocumentMode(i % 2 == 0);
    }
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(widget)) {
        spin->setButtonSymbols(i % 2 == 0 ? QAbstractSpinBox::UpDownArrows : QAbstractSpinBox::PlusMinus);
        spin->setAlignment(i % 2 == 1 ? Qt::AlignRight : Qt::AlignCenter);
    }
    if (auto* bar = qobject_cast<QProgressBar*>(widget)) {
        bar->setTextVisible(true);
        bar->setInvertedAppearance(i % 2 == 0);
        bar->setFormat(QStringLiteral("%p% / dev / %v:%m"));
    }

    // A draw of 0..16 less 8 shifts the widget by -8..8, and 0..30 less 15 changes each dimension
    // by -15..15, with 8 px as the least size. A layout that manages the widget puts it back when
    // it next runs.
    const int dx = distortedRandom(17);
    const int dy = distortedRandom(17);
    widget->move(widget->x() - 8 + dx, widget->y() - 8 + dy);
    const int dw = distortedRandom(31);
    const int dh = distortedRandom(31);
    widget->resize(qMax(8, widget->width() - 15 + dw), qMax(8, widget->height() - 15 + dh));
}

} // namespace

QStringList distortedModeArguments()
{
    if (argumentsOverride())
        return *argumentsOverride();
    return QCoreApplication::arguments();
}

void setDistortedModeArguments(const std::optional<QStringList>& arguments)
{
    argumentsOverride() = arguments;
}

// The low word goes first, then the high one, so both halves of the seed count. A seed repeats its
// results only while the number and order of draws stay unchanged; adding a draw shifts all later
// values.
void seedDistortedModeRandom(quint64 seed)
{
    const quint32 words[2] = { quint32(seed), quint32(seed >> 32) };
    seededGenerator() = std::make_unique<QRandomGenerator>(words, 2);
}

// Multiplies the draw by n in 64 bits and keeps the upper half: a draw of 0x80000000 with n = 18
// gives 9. The product cannot overflow, and the result stays below n. For n of 1 or less it
// returns 0 without using up a draw.
int distortedRandom(int n)
{
    if (n <= 1)
        return 0;
    return int((quint64(draw32()) * quint64(n)) >> 32);
}

// The leading newline separates the rules from the sheet they are appended to. The
// secretDevEnabled and secretDevPhase selectors match text, so they depend on the exact property
// values that distortWidget and shuffleDevPhases store.
QString distortedStyleRules()
{
    return QStringLiteral(
        "\nQWidget { font-style: italic; letter-spacing: 2px; }\n"
        "QLineEdit, QComboBox, QPushButton, QToolButton, QTreeWidget, QListWidget, QTabWidget::pane, "
        "QPlainTextEdit, QScrollArea, QFrame { border-width: 5px; border-style: dashed; padding: 8px; margin: 2px; }\n"
        "QTreeView::item, QListView::item { padding: 13px; margin: 5px; }\n"
        "QHeaderView::section { padding: 11px; margin: 3px; }\n"
        "QSplitter::handle { width: 31px; height: 31px; }\n"
        "QSlider::groove:horizontal { height: 24px; }\n"
        "QSlider::handle:horizontal { width: 46px; margin: -14px 0; }\n"
        "QScrollBar:vertical, QScrollBar:horizontal { width: 28px; height: 28px; }\n"
        "QWidget[secretDevEnabled=\"true\"] { selection-background-color: rgba(255, 255, 0, 190); "
        "selection-color: rgba(0, 0, 0, 255); }\n"
        "QWidget[secretDevPhase=\"0\"] { background-color: rgba(255, 0, 255, 16); }\n"
        "QWidget[secretDevPhase=\"1\"] { background-color: rgba(0, 255, 255, 16); }\n"
        "QWidget[secretDevPhase=\"2\"] { background-color: rgba(255, 255, 0, 18); }\n"
        "QWidget:focus { border-style: double; border-width: 8px; }\n"
        "QProgressBar::chunk { margin: 3px; }\n"
        "QTabBar::tab { min-width: 24px; max-width: 220px; padding: 14px; }\n");
}

// The overlay has to exist and carry secretIgnored before the first pass, or that pass would move,
// resize and restyle it like the other children. A second call would append the rules again and
// add another overlay and two more timers.
void applyGlitchMode(QWidget* window)
{
    if (!window)
        return;
    window->setProperty("secretMutilated", true);
    window->setStyleSheet(window->styleSheet() + distortedStyleRules());

    auto* overlay = new SecretDeveloperOverlay(window);
    overlay->setObjectName(QStringLiteral("secretDeveloperOverlay"));
    overlay->setProperty("secretIgnored", true);

    garbleWidgetTexts(window);

    // Both timers are children of the window and use it as context, so the captured pointer is not
    // used after the window is gone.
    auto* passTimer = new QTimer(window);
    QObject::connect(passTimer, &QTimer::timeout, window, [window] { garbleWidgetTexts(window); });
    passTimer->start(780);

    auto* phaseTimer = new QTimer(window);
    QPointer<QWidget> overlayGuard(overlay);
    QObject::connect(phaseTimer, &QTimer::timeout, window,
                     [window, overlayGuard] { shuffleDevPhases(window, overlayGuard.data()); });
    phaseTimer->start(1130);
}

// Walks a snapshot of all descendants, nested ones included. The index counts skipped widgets too,
// so exempting one does not change the others' choices. The named widgets come after the loop so
// that their values have the last word, as with the indentation of tracks.
void garbleWidgetTexts(QWidget* window)
{
    if (!window)
        return;
    const QList<QWidget*> widgets = window->findChildren<QWidget*>();
    for (int i = 0; i < widgets.size(); ++i) {
        QWidget* widget = widgets.at(i);
        if (!widget || widget == window || isIgnored(widget))
            continue;
        distortWidget(widget, i, window);
    }

    if (auto* splitter = window->findChild<QSplitter*>(QStringLiteral("librarySplitter"))) {
        // For a width of 900 the first pane asks for 100 and the second for 450 to 629; the floor
        // of 40 applies at small widths. QSplitter spreads any difference from its real width over
        // the panes.
        const int w = qMax(1, splitter->width());
        const int first = qMax(40, w / 9);
        const int second = qMax(40, w / 2 + distortedRandom(qMax(1, w / 5)));
        splitter->setSizes({ first, second });
    }
    if (auto* splitter = window->findChild<QSplitter*>(QStringLiteral("trackToolsSplitter"))) {
        const int w = qMax(1, splitter->width());
        const int first = qMax(40, w / 6);
        const int second = qMax(40, w / 2 + distortedRandom(qMax(1, w / 4)));
        splitter->setSizes({ first, second });
    }
    if (auto* albums = window->findChild<QListWidget*>(QStringLiteral("albums"))) {
        albums->setSpacing(distortedRandom(18));
        const int width = qMax(40, albums->width() - distortedRandom(80));
        albums->setGridSize(QSize(width, 24 + distortedRandom(90)));
    }
    if (auto* tracks = window->findChild<QTreeWidget*>(QStringLiteral("tracks")))
        tracks->setIndentation(2 + distortedRandom(60));
    window->setWindowTitle(QStringLiteral("tavrin audio player????????"));
}

// A null overlay skips only the first half. Raising the overlay keeps it above siblings created or
// raised since the last call.
void shuffleDevPhases(QWidget* window, QWidget* overlay)
{
    if (overlay) {
        overlay->raise();
        overlay->update();
    }
    if (!window)
        return;
    const QList<QWidget*> widgets = window->findChildren<QWidget*>();
    // The step, 3..7, is drawn anew each time round, so index 0 is visited on every call and about
    // one in five of the rest.
    for (int i = 0; i < widgets.size(); i += 3 + distortedRandom(5)) {
        QWidget* widget = widgets.at(i);
        if (!widget || isIgnored(widget))
            continue;
        widget->setProperty("secretDevPhase", QString::number(distortedRandom(3)));
        repolish(widget);
        widget->update();
    }
}

// Works by character position: "Track" becomes "/Tr Ac?K", with a slash before position 0, a space
// after 1 and a question mark after 3. Whitespace is first trimmed and collapsed, so line breaks
// are lost, and anything past 90 characters is dropped. Scrambling a result again changes it
// further, hence the marks kept by the callers.
QString garbleText(const QString& text)
{
    QString s = text.simplified();
    if (s.isEmpty())
        return text;
    s.truncate(90);
    QString out;
    out.reserve(s.size() * 2);
    for (int i = 0; i < s.size(); ++i) {
        if (i % 9 == 0)
            out += QLatin1Char('/');
        const QChar c = s.at(i);
        out += (i % 2 == 1) ? c.toLower() : c.toUpper();
        if (i % 4 == 1)
            out += QLatin1Char(' ');
        if (i % 7 == 3)
            out += QLatin1Char('?');
        if (i % 11 == 5)
            out += QLatin1Char('\\');
    }
    return out;
}

// Cells are marked per column, so one item can hold both scrambled and untouched cells. A cell
// skipped for being empty or too long gets no mark and is looked at again on the next pass.
void garbleTreeItemTexts(QTreeWidgetItem* item)
{
    if (!item)
        return;
    for (int column = 0; column < item->columnCount(); ++column) {
        const QString text = item->text(column);
        if (text.isEmpty() || text.size() >= TreeCellLimit || item->data(column, ScrambledRole).toBool())
            continue;
        item->setData(column, ScrambledRole, true);
        item->setText(column, garbleText(text));
    }
    for (int child = 0; child < item->childCount(); ++child)
        garbleTreeItemTexts(item->child(child));
}

void garbleTreeTexts(QTreeWidget* tree)
{
    if (!tree)
        return;
    for (int row = 0; row < tree->topLevelItemCount(); ++row)
        garbleTreeItemTexts(tree->topLevelItem(row));
}

// ---- the developer overlay -------------------------------------------------

SecretDeveloperOverlay::SecretDeveloperOverlay(QWidget* window)
    : QWidget(window)
    , m_target(window)
{
    // Mouse events pass through to the widgets beneath, so pointer positions have to arrive
    // through the application filter installed below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_MouseTracking);
    setGeometry(QRect(QPoint(0, 0), window->size()));
    window->installEventFilter(this);
    qApp->installEventFilter(this);

    m_timer.setInterval(980);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        ++m_frame;
        update();
    });
    m_timer.start();
    raise();
    show();
}

// Resizing the overlay raises a Resize event of its own, but the watched test limits that branch
// to the window, so it does not loop. The base call returns false, so no event is swallowed.
bool SecretDeveloperOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize && watched == m_target) {
        setGeometry(QRect(QPoint(0, 0), m_target->size()));
        raise();
        update();
    } else if (m_target && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease
                            || event->type() == QEvent::MouseMove)) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // The event's local position belongs to whichever object receives it, so the global one is
        // mapped into the overlay.
        m_pointer = mapFromGlobal(mouse->globalPosition().toPoint());
        m_trail.append(m_pointer);
        // The oldest points leave first. paintEvent relies on this order to give the newest point
        // the largest and brightest ring.
        while (m_trail.size() > TrailLength)
            m_trail.removeFirst();
        update();
    }
    return QWidget::eventFilter(watched, event);
}

// Paints back to front, from grid to caption box, so later layers cover earlier ones. It changes
// no member; the picture follows from the frame number, the pointer data and the current widget
// tree.
void SecretDeveloperOverlay::paintEvent(QPaintEvent*)
{
    if (!m_target)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    const int w = width();
    const int h = height();
    // setFrame accepts negative numbers; unsigned arithmetic keeps the grid's start within 0..23.
    // At frame 13 the vertical lines start at 13 and the horizontal ones at 26 % 24 = 2, so the
    // latter drift twice as fast.
    const quint64 unsignedFrame = quint64(m_frame);

    p.setPen(overlayPen(QColor(80, 255, 80, 80), 1, Qt::DashLine));
    for (int x = int(unsignedFrame % 24); x < w; x += 24)
        p.drawLine(x, 0, x, h);
    for (int y = int((2 * unsignedFrame) % 24); y < h; y += 24)
        p.drawLine(0, y, w, y);

    const QList<QWidget*> widgets = m_target->findChildren<QWidget*>();
    const QRect area = rect();
    for (int i = 0; i < widgets.size(); ++i) {
        QWidget* widget = widgets.at(i);
        if (!widget || widget == this || !widget->isVisible() || isIgnored(widget))
            continue;
        const QRect r(widget->mapTo(m_target, QPoint(0, 0)), widget->size());
        if (!r.intersects(area))
            continue;
        const QColor& c = paletteColour(i);
        p.setPen(overlayPen(c, i % 3 + 1, i % 2 == 0 ? Qt::SolidLine : Qt::DashLine));
        p.setBrush(Qt::NoBrush);
        p.drawRect(r.adjusted(0, 0, -1, -1));
        if (i % 5 == 0) {
            QColor fill = c;
            // Alpha runs 22..56 and steps with the frame: frame 40 with i = 5 gives 45 % 35 + 22 =
            // 32.
            fill.setAlpha(int((m_frame + i) % 35) + 22);
            p.fillRect(r.adjusted(2, 2, -2, -2), fill);
        }
        if (i % 7 == 0 && r.width() > 34 && r.height() > 18) {
            p.setPen(overlayPen(c, 1));
            const QPoint centre = r.center();
            p.drawLine(r.left(), centre.y(), r.right(), centre.y());
            p.drawLine(centre.x(), r.top(), centre.x(), r.bottom());
        }
        if (i % 11 == 0 && r.width() > 64 && r.height() > 22) {
            QString label = widget->objectName();
            if (label.isEmpty())
                label = QString::fromLatin1(widget->metaObject()->className());
            label.truncate(28);
            QFont font = p.font();
            font.setPointSize(7);
            font.setWeight(QFont::Bold);
            p.setFont(font);
            p.setPen(c.lighter(130));
            p.drawText(r.adjusted(3, 2, -2, -3), Qt::AlignLeft | Qt::AlignTop, label);
        }
    }

    const int frame32 = int(m_frame);
    // In a 1600x1000 overlay, bar 2 at frame 100 sits at x = 212 and y = (34 + 300) % 200 + 4 =
    // 138, 40 wide and 102 % 13 + 4 = 15 high. The lower limit on span keeps the divisor above
    // zero in a tiny window.
    for (int i = 0; i < 12; ++i) {
        const int x = qMax(w / 16, 16) * i + 12;
        const qint64 span = qMax(h / 5, 20);
        const int y = int((17 * qint64(i) + 3 * qint64(frame32)) % span) + 4;
        const int barHeight = int((qint64(i) + frame32) % 13) + 4;
        QColor c = paletteColour(i);
        c.setAlpha(120);
        p.fillRect(QRect(x, y, qMax(w / 40, 8), barHeight), c);
    }

    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < m_trail.size(); ++i) {
        // A full trail runs from alpha 50 and radius 5 at index 0, the oldest point, to alpha 220
        // and radius 22 at index 17.
        p.setPen(overlayPen(QColor(255, 255, 255, qMin(255, 10 * i + 50)), i % 4 + 1));
        p.drawEllipse(m_trail.at(i), i + 5, i + 5);
    }

    // A null QPoint is 0,0, the value held before the first pointer event, so no crosshair is
    // drawn until one arrives.
    if (!m_pointer.isNull()) {
        p.setPen(overlayPen(QColor(255, 255, 255, 210), 1));
        p.drawLine(m_pointer.x(), 0, m_pointer.x(), h);
        p.drawLine(0, m_pointer.y(), w, m_pointer.y());
        p.drawEllipse(m_pointer, 18, 18);
    }

    QFont captionFont = p.font();
    captionFont.setPointSize(8);
    captionFont.setWeight(QFont::Bold);
    p.setFont(captionFont);
    p.fillRect(QRect(7, 7, 292, 82), QColor(255, 255, 0, 150));
    p.setPen(QColor(0, 0, 0, 220));
    const QTextOption options;
    p.drawText(QRectF(13, 10, 280, 18), QStringLiteral("show taps | pointer location | layout bounds"), options);
    p.drawText(QRectF(13, 30, 280, 18), QStringLiteral("strict mode | gpu bars | overdraw debug"), options);
    p.drawText(QRectF(13, 50, 280, 18),
               QStringLiteral("x:%1 y:%2 frame:%3").arg(m_pointer.x()).arg(m_pointer.y()).arg(m_frame), options);
    p.drawText(QRectF(13, 70, 280, 18), QStringLiteral("debugging debugging itself"), options);
}
