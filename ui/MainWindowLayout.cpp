// The main window's widget tree: every widget with its object name (the skin
// style sheet selects on these and on the dynamic properties set here), its
// texts, ranges and initial visibility, and the connections of the tree's own
// controls.
#include "MainWindow.h"

#include "ListWidgets.h"
#include "TextChipLabel.h"
#include "VisualizerWidget.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#if __has_include("DspPanel.h")
#include "DspPanel.h"
// Set when the compiler finds the header. Without it buildUi() leaves out the panel, and the dsp
// page has an empty scroll area.
#define TAVRIN_HAS_DSP_PANEL 1
#endif
#if __has_include("OrvaneDelegates.h")
#include "OrvaneDelegates.h"
// Without this header the album list and the track tree keep Qt's standard delegates, and the list
// has no download callback.
#define TAVRIN_HAS_ORVANE_DELEGATES 1
#endif

// Builds the window's widgets in one pass and hands them to Qt's parent ownership, keeping in
// members those needed later. buildUi() runs from the root inwards: library and tool tabs,
// now-playing strip, controls, then the overlays, and connects the controls once they exist. Small
// helpers give layouts, trees and pages their common settings, and buildToolSubPanel() makes the
// button pages of the misc tab. settings may be null, so reads of it have a fallback or are
// skipped. Event filters installed here send viewport, cover and misc page events to the window.
QPushButton* makePushButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setMinimumHeight(32);
    return button;
}

namespace {

// Installs a vertical layout with the same margin on four sides. A negative spacing keeps the
// style's own, as the two overlays ask for with -1.
QVBoxLayout* vbox(QWidget* widget, int margin, int spacing)
{
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(margin, margin, margin, margin);
    if (spacing >= 0)
        layout->setSpacing(spacing);
    return layout;
}

// The horizontal twin of vbox(), with the same rule for a negative spacing.
QHBoxLayout* hbox(QWidget* widget, int margin, int spacing)
{
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(margin, margin, margin, margin);
    if (spacing >= 0)
        layout->setSpacing(spacing);
    return layout;
}

// What the four track and queue trees share.
void setUpTrackTree(QTreeWidget* tree)
{
    // Four columns have to exist before setResizeModes() addresses them. The last has no title; it
    // holds the row's action, such as removal in the queue.
    tree->setColumnCount(4);
    tree->setHeaderLabels({QStringLiteral("#"), QStringLiteral("title - artist(s)"), QStringLiteral("duration"), QString()});
    tree->setRootIsDecorated(false);
    tree->setIndentation(0);
    // Scrolling stops at whole rows, so the top row is not cut.
    tree->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A stretched last section would override the resize mode given to column 3 and take the width
    // meant for the title.
    tree->header()->setStretchLastSection(false);
}

// Sets the resize mode of the four columns in order. It must follow setUpTrackTree(), as a header
// section has to exist before its mode can be set.
void setResizeModes(QTreeWidget* tree, QHeaderView::ResizeMode a, QHeaderView::ResizeMode b,
                    QHeaderView::ResizeMode c, QHeaderView::ResizeMode d)
{
    QHeaderView* header = tree->header();
    header->setSectionResizeMode(0, a);
    header->setSectionResizeMode(1, b);
    header->setSectionResizeMode(2, c);
    header->setSectionResizeMode(3, d);
}

// The queue and the playlist tree take drops as well as giving drags.
void setUpDropTree(QTreeWidget* tree, Qt::DropAction defaultAction)
{
    tree->setUniformRowHeights(true);
    tree->setDragEnabled(true);
    tree->setAcceptDrops(true);
    // Drag and drop events reach an item view through its viewport, which is also where the
    // window's event filter sits.
    tree->viewport()->setAcceptDrops(true);
    tree->setDragDropMode(QAbstractItemView::DragDrop);
    // The action proposed for drags that start in this tree: copy for the queue, move for the
    // playlist.
    tree->setDefaultDropAction(defaultAction);
    tree->setDropIndicatorShown(true);
}

// The pages share one object name, so a single style rule covers them.
QWidget* makeToolPage(QWidget* parent)
{
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("toolPage"));
    return page;
}

} // namespace

// Meant to run once: it creates the widgets without looking for earlier ones. The order matters in
// places, such as connecting the playlist selector before it is filled and building the tabs
// before listening to their changes.
void MainWindow::buildUi()
{
    // Without settings the icons are 30 pixels. A stored value is held between 16 and 96, so 4
    // becomes 16 and 200 becomes 96.
    const int albumIconSize = qBound(16, settings ? settings->albumCoverSize : 30, 96);

    // 1. Root, search, library splitter.
    rootWidget = new QWidget(this);
    rootWidget->setObjectName(QStringLiteral("root"));
    QVBoxLayout* rootLayout = vbox(rootWidget, 8, 8);

    searchEdit = new QLineEdit(rootWidget);
    searchEdit->setObjectName(QStringLiteral("search"));
    searchEdit->setPlaceholderText(QStringLiteral("search"));
    searchEdit->setClearButtonEnabled(true);
    searchEdit->setMinimumHeight(28);

    librarySplitter = new QSplitter(Qt::Horizontal, rootWidget);
    librarySplitter->setObjectName(QStringLiteral("librarySplitter"));
    // Keeps a drag of the handle from shrinking the album or the track side to nothing; their
    // minimum widths hold.
    librarySplitter->setChildrenCollapsible(false);
    librarySplitter->setHandleWidth(8);

    // 2. Album host: sort/source selector, download button, album list.
    albumHost = new QWidget(librarySplitter);
    albumHost->setObjectName(QStringLiteral("albumHost"));
    albumHost->setMinimumWidth(190);
    QVBoxLayout* albumHostLayout = vbox(albumHost, 0, 6);

    auto* albumTopBar = new QWidget(albumHost);
    albumTopBar->setObjectName(QStringLiteral("albumTopBar"));
    QHBoxLayout* albumTopLayout = hbox(albumTopBar, 0, 6);

    albumSort = new QComboBox(albumTopBar);
    albumSort->setObjectName(QStringLiteral("albumSort"));
    // The first four entries are sort orders, the last two choose a source. A saved choice is
    // found by its text, so renaming an entry here makes stored settings miss it.
    albumSort->addItems({QStringLiteral("alphabetical"), QStringLiteral("reverse alphabetical"),
                         QStringLiteral("release date"), QStringLiteral("reverse release date"),
                         QStringLiteral("cd"), QStringLiteral("orvane")});
    if (settings) {
        const int index = albumSort->findText(settings->albumSortMode);
        // findText() gives -1 for a text not in the list; the first entry, alphabetical, then
        // stays chosen.
        if (index >= 0)
            albumSort->setCurrentIndex(index);
    }
    albumSort->setProperty("heavyBlur", true);
    // The popup list is a separate widget from the combo box, so it and its viewport need names of
    // their own to be styled.
    albumSort->view()->setObjectName(QStringLiteral("albumSortPopup"));
    albumSort->view()->viewport()->setObjectName(QStringLiteral("albumSortPopupViewport"));
    albumTopLayout->addWidget(albumSort, 1);

    downloadAlbumButton = makePushButton(QStringLiteral("download"), albumTopBar);
    downloadAlbumButton->setObjectName(QStringLiteral("downloadAlbumButton"));
    // Starts hidden; the layout gives its space to the selector until it is shown.
    downloadAlbumButton->hide();
    albumTopLayout->addWidget(downloadAlbumButton, 0);
    albumHostLayout->addWidget(albumTopBar);

    albumList = new PlaylistAlbumListWidget(albumHost);
    albumList->setObjectName(QStringLiteral("albums"));
    // Lets the list measure one item and use that size for the others, which matters with a long
    // library. It holds as long as items have the same size.
    albumList->setUniformItemSizes(true);
    albumList->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    albumList->setSpacing(0);
    albumList->setContentsMargins(0, 0, 0, 0);
    albumList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    albumList->setTextElideMode(Qt::ElideRight);
    albumList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    albumList->setDragEnabled(true);
    // Albums can be dragged out to the queue and the playlist, but nothing can be dropped here.
    albumList->setDragDropMode(QAbstractItemView::DragOnly);
    albumList->setMinimumWidth(180);
    albumList->setIconSize(QSize(albumIconSize, albumIconSize));
#ifdef TAVRIN_HAS_ORVANE_DELEGATES
    // The delegate calls back with an album index when its download control is used. The view does
    // not own a delegate, so albumList is also passed as its parent.
    albumList->setItemDelegate(new OrvaneAlbumDelegate([this](int albumIndex) { toggleOrvaneAlbumDownload(albumIndex); }, albumList));
#endif
    // Three filters, because Qt sends events to different widgets: resizes to host and list, keys
    // to the list, mouse and wheel to the viewport.
    albumHost->installEventFilter(this);
    albumList->installEventFilter(this);
    albumList->viewport()->installEventFilter(this);
    // Scrolling brings other albums into view, whose icons may still need a refresh; the slot's
    // name says it is queued, not done on the spot.
    connect(albumList->verticalScrollBar(), &QScrollBar::valueChanged, this, &MainWindow::queueVisibleAlbumIconRefresh);
    albumHostLayout->addWidget(albumList, 1);

    // 3. Track host: the track tree over the tool tabs.
    trackHost = new QWidget(librarySplitter);
    trackHost->setObjectName(QStringLiteral("trackHost"));
    trackHost->setMinimumWidth(360);
    QVBoxLayout* trackHostLayout = vbox(trackHost, 0, 6);

    trackToolsSplitter = new QSplitter(Qt::Vertical, trackHost);
    trackToolsSplitter->setObjectName(QStringLiteral("trackToolsSplitter"));
    trackToolsSplitter->setChildrenCollapsible(false);
    trackToolsSplitter->setHandleWidth(8);
    trackHostLayout->addWidget(trackToolsSplitter, 0);

    trackTree = new PlaylistTrackTreeWidget(trackToolsSplitter);
    trackTree->setObjectName(QStringLiteral("tracks"));
    setUpTrackTree(trackTree);
    // The header is hidden unless settings exist and ask for it.
    trackTree->setHeaderHidden(!(settings && settings->showTrackHeader));
    trackTree->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    trackTree->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    trackTree->header()->setHighlightSections(false);
    // The title takes the width left over. Number and duration fit their contents here, while the
    // three smaller trees use fixed widths for them.
    setResizeModes(trackTree, QHeaderView::ResizeToContents, QHeaderView::Stretch, QHeaderView::ResizeToContents,
                   QHeaderView::Fixed);
    // Rows of this tree may differ in height, so Qt has to measure them singly; the other three
    // trees have uniform rows.
    trackTree->setUniformRowHeights(false);
    trackTree->setAlternatingRowColors(false);
    trackTree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    trackTree->setDragEnabled(true);
    trackTree->setDragDropMode(QAbstractItemView::DragOnly);
    trackTree->setTextElideMode(Qt::ElideRight);
    // With this policy the tree emits customContextMenuRequested, which is connected to
    // showTrackContextMenu() below.
    trackTree->setContextMenuPolicy(Qt::CustomContextMenu);
    trackTree->viewport()->installEventFilter(this);
#ifdef TAVRIN_HAS_ORVANE_DELEGATES
    // Title and action columns draw through their own delegates. As with the album list, the tree
    // as parent is what frees them.
    trackTree->setItemDelegateForColumn(1, new OrvaneTrackTitleDelegate(trackTree));
    trackTree->setItemDelegateForColumn(3, new OrvaneTrackActionDelegate(trackTree));
#endif

    // 4. Tool tabs; the pages are built in one order and shown in another.
    toolsTabs = new QTabWidget(trackToolsSplitter);
    toolsTabs->setObjectName(QStringLiteral("toolsTabs"));
    toolsTabs->setDocumentMode(true);
    toolsTabs->setUsesScrollButtons(true);
    toolsTabs->setElideMode(Qt::ElideRight);
    toolsTabs->tabBar()->setExpanding(false);
    toolsTabs->tabBar()->setDrawBase(false);
    toolsTabs->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    // queue page
    QWidget* queuePage = makeToolPage(toolsTabs);
    QVBoxLayout* queueLayout = vbox(queuePage, 0, 6);
    // Made without a parent; addLayout() below places it in the page's layout, which then owns it.
    auto* queueRow = new QHBoxLayout;
    queueRow->setSpacing(6);
    queueSelectedButton = makePushButton(QStringLiteral("queue selected"), queuePage);
    randomButton = makePushButton(QStringLiteral("random"), queuePage);
    queueRandomCount = new QSpinBox(queuePage);
    queueRandomCount->setObjectName(QStringLiteral("queueRandomCount"));
    // At least 1, so the random button has no zero case to deal with.
    queueRandomCount->setRange(1, 999);
    queueRandomCount->setValue(1);
    queueRandomCount->setButtonSymbols(QAbstractSpinBox::NoButtons);
    queueRandomCount->setMinimumWidth(34);
    queueRandomCount->setMaximumWidth(42);
    // The number box takes the height of the buttons beside it, 32 from makePushButton().
    queueRandomCount->setFixedHeight(randomButton->minimumHeight());
    randomAlbumButton = makePushButton(QStringLiteral("random album"), queuePage);
    shuffleButton = makePushButton(QStringLiteral("shuffle"), queuePage);
    reverseButton = makePushButton(QStringLiteral("reverse"), queuePage);
    dedupeButton = makePushButton(QStringLiteral("dedupe"), queuePage);
    clearButton = makePushButton(QStringLiteral("clear"), queuePage);
    // The casts give the braced list one element type; the pointers are of different classes, and
    // the type could not be deduced otherwise.
    for (QWidget* widget : {static_cast<QWidget*>(queueSelectedButton), static_cast<QWidget*>(randomButton),
                            static_cast<QWidget*>(queueRandomCount), static_cast<QWidget*>(randomAlbumButton),
                            static_cast<QWidget*>(shuffleButton), static_cast<QWidget*>(reverseButton),
                            static_cast<QWidget*>(dedupeButton), static_cast<QWidget*>(clearButton)})
        queueRow->addWidget(widget);
    queueRow->addStretch();
    queueLayout->addLayout(queueRow);
    queueTree = new QueueTreeWidget(queuePage);
    queueTree->setObjectName(QStringLiteral("queue"));
    setUpTrackTree(queueTree);
    queueTree->setHeaderHidden(true);
    setResizeModes(queueTree, QHeaderView::Fixed, QHeaderView::Stretch, QHeaderView::Fixed, QHeaderView::Fixed);
    // Copy as the default action, because a drag from the queue may also end in another view. A
    // reorder inside the queue is done by filterQueueDropEvent().
    setUpDropTree(queueTree, Qt::CopyAction);
    queueTree->setTextElideMode(Qt::ElideRight);
    // filterQueueDropEvent() compares the watched object with this viewport, so a filter on the
    // tree alone would miss the drops.
    queueTree->viewport()->installEventFilter(this);
    queueLayout->addWidget(queueTree, 1);

    // dsp page
    QWidget* dspPage = makeToolPage(toolsTabs);
    QVBoxLayout* dspLayout = vbox(dspPage, 0, 6);
    dspScroll = new ExactScrollArea(dspPage);
    dspScroll->setObjectName(QStringLiteral("dspPanelScroll"));
    dspScroll->setWidgetResizable(true);
    dspScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
#ifdef TAVRIN_HAS_DSP_PANEL
    dspPanel = new DspPanel(dspScroll);
    dspPanel->setObjectName(QStringLiteral("dsp"));
    // The stored values go into the panel before it is placed in the scroll area; without settings
    // it keeps its own defaults.
    if (settings)
        dspPanel->setSettings(settings->dsp);
    dspScroll->setWidget(dspPanel);
#endif
    // One scroll step follows the font with a floor of 36: a line spacing of 17 gives 39, one of
    // 12 gives 34 and so 36.
    const int dspStep = qMax(36, dspScroll->fontMetrics().lineSpacing() + 22);
    dspScroll->setProperty("exactScrollStep", dspStep);
    // Leaves room for one full step plus the frame above and below and 2 pixels to spare. A step
    // of 39 and a frame of 1 give 43.
    dspScroll->setMinimumHeight(dspStep + 2 * dspScroll->frameWidth() + 2);
    dspLayout->addWidget(dspScroll, 0);

    // playlists page
    QWidget* playlistsPage = makeToolPage(toolsTabs);
    QVBoxLayout* playlistsLayout = vbox(playlistsPage, 0, 6);
    auto* playlistRow = new QHBoxLayout;
    playlistRow->setSpacing(6);
    playlistCombo = new QComboBox(playlistsPage);
    playlistCombo->setObjectName(QStringLiteral("playlists"));
    playlistCombo->setProperty("heavyBlur", true);
    playlistCombo->view()->setObjectName(QStringLiteral("playlistsPopup"));
    playlistCombo->view()->viewport()->setObjectName(QStringLiteral("playlistsPopupViewport"));
    newPlaylistButton = makePushButton(QStringLiteral("new"), playlistsPage);
    savePlaylistButton = makePushButton(QStringLiteral("save queue as"), playlistsPage);
    playPlaylistButton = makePushButton(QStringLiteral("play"), playlistsPage);
    deletePlaylistButton = makePushButton(QStringLiteral("delete"), playlistsPage);
    // Brings the selector to the height of the buttons in its row.
    playlistCombo->setMinimumHeight(newPlaylistButton->minimumHeight());
    playlistRow->addWidget(playlistCombo, 1);
    playlistRow->addWidget(newPlaylistButton);
    playlistRow->addWidget(savePlaylistButton);
    playlistRow->addWidget(playPlaylistButton);
    playlistRow->addWidget(deletePlaylistButton);
    playlistsLayout->addLayout(playlistRow);
    playlistTracksTree = new PlaylistTrackTreeWidget(playlistsPage);
    playlistTracksTree->setObjectName(QStringLiteral("playlistTracks"));
    setUpTrackTree(playlistTracksTree);
    playlistTracksTree->setHeaderHidden(true);
    setResizeModes(playlistTracksTree, QHeaderView::Fixed, QHeaderView::Stretch, QHeaderView::Fixed, QHeaderView::Fixed);
    // Move as the default action, since a drag within this tree reorders the playlist file.
    setUpDropTree(playlistTracksTree, Qt::MoveAction);
    // The same text that filterPlaylistDropEvent() puts back when no playlist is chosen.
    playlistTracksTree->setPlaceholderText(QStringLiteral("drag here"));
    playlistTracksTree->viewport()->installEventFilter(this);
    playlistsLayout->addWidget(playlistTracksTree, 1);

    // history page
    QWidget* historyPage = makeToolPage(toolsTabs);
    QVBoxLayout* historyLayout = vbox(historyPage, 0, 6);
    historyTree = new PlaylistTrackTreeWidget(historyPage);
    historyTree->setObjectName(QStringLiteral("history"));
    setUpTrackTree(historyTree);
    historyTree->setHeaderHidden(true);
    setResizeModes(historyTree, QHeaderView::Fixed, QHeaderView::Stretch, QHeaderView::Fixed, QHeaderView::Fixed);
    // The queue and the playlist get this from setUpDropTree(); history takes no drops, so it is
    // set here.
    historyTree->setUniformRowHeights(true);
    historyLayout->addWidget(historyTree, 1);

    // misc page: three tool pages of buttons
    miscPage = makeToolPage(toolsTabs);
    QVBoxLayout* miscLayout = vbox(miscPage, 0, 0);
    miscTabs = new QTabWidget(miscPage);
    miscTabs->setObjectName(QStringLiteral("miscTabs"));
    miscTabs->setDocumentMode(true);
    miscTabs->setUsesScrollButtons(true);
    miscTabs->tabBar()->setExpanding(false);
    miscTabs->tabBar()->setDrawBase(false);
    miscTabs->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Resize and show events of the page itself lead filterMiscPageEvent() to lay the buttons out
    // again.
    miscPage->installEventFilter(this);
    // One tab of tools. labels and actions run parallel: the button made from label i calls action
    // i, so an entry added to one needs its partner in the other.
    struct ToolPage
    {
        QString title;
        QString description;
        QStringList labels;
        QList<std::function<void()>> actions;
    };
    const QList<ToolPage> toolPages = {
        {QStringLiteral("tagging"), QStringLiteral("write and repair tags for selected local tracks"),
         {QStringLiteral("edit tags"), QStringLiteral("fill missing tags"), QStringLiteral("rename from tags")},
         {[this] { editTags(); }, [this] { fillMissingTags(); }, [this] { renameFilesFromTags(); }}},
        {QStringLiteral("cd"), QStringLiteral("rip with an installed cd tool, open disc lookup, or eject the first drive"),
         {QStringLiteral("rip cd"), QStringLiteral("lookup cd"), QStringLiteral("eject")},
         {[this] { ripCd(); }, [this] { lookupCd(); }, [this] { ejectCd(); }}},
        {QStringLiteral("files"), QStringLiteral("convert selected files, verify decodes, and find likely duplicates"),
         {QStringLiteral("convert"), QStringLiteral("verify"), QStringLiteral("dedupe")},
         {[this] { convertFiles(); }, [this] { verifyFiles(); }, [this] { findDuplicates(); }}},
    };
    for (const ToolPage& page : toolPages) {
        QWidget* panel = buildToolSubPanel(miscTabs, page.labels, page.actions);
        const int index = miscTabs->addTab(panel, page.title);
        // The description is not shown on the page, just as the tab's tool tip.
        miscTabs->setTabToolTip(index, page.description);
    }
    miscLayout->addWidget(miscTabs, 1);
    // The delay of 0 lets the tab widget finish showing the new page, so the layout works with its
    // real size.
    connect(miscTabs, &QTabWidget::currentChanged, this,
            [this] { QTimer::singleShot(0, this, &MainWindow::updateToolSubPanelLayout); });
    // Sizes are not settled while the tree is still being built. One pass runs when the event loop
    // next turns, another 50 ms later for sizes that change in between.
    QTimer::singleShot(0, this, &MainWindow::updateToolSubPanelLayout);
    QTimer::singleShot(50, this, &MainWindow::updateToolSubPanelLayout);
    repolishTree(miscTabs);

    // info page: lyrics beside the file's facts
    infoPage = makeToolPage(toolsTabs);
    QHBoxLayout* infoLayout = hbox(infoPage, 0, 6);
    lyricsPanel = new QWidget(infoPage);
    // The same object name as the panels from buildToolSubPanel(), so they share their style.
    lyricsPanel->setObjectName(QStringLiteral("toolSubPanel"));
    QVBoxLayout* lyricsLayout = vbox(lyricsPanel, 0, 4);
    auto* lyricsCaption = new QLabel(QStringLiteral("lyrics"), lyricsPanel);
    lyricsCaption->setProperty("formSignifier", true);
    lyricsLayout->addWidget(lyricsCaption);
    lyricsScroll = new QScrollArea(lyricsPanel);
    lyricsScroll->setObjectName(QStringLiteral("lyricsScroll"));
    // The label follows the viewport's width, which is what makes its word wrap work without a
    // sideways scroll.
    lyricsScroll->setWidgetResizable(true);
    lyricsScroll->setFrameShape(QFrame::NoFrame);
    lyricsLabel = new QLabel(QStringLiteral("nothing playing"), lyricsScroll);
    lyricsLabel->setObjectName(QStringLiteral("lyricsLabel"));
    lyricsLabel->setProperty("readable", true);
    lyricsLabel->setWordWrap(true);
    lyricsLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // Text given to this label is read as HTML. Plain lyrics need < and & escaped first, and their
    // line breaks turned into markup.
    lyricsLabel->setTextFormat(Qt::RichText);
    lyricsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lyricsLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    lyricsScroll->setWidget(lyricsLabel);
    lyricsLayout->addWidget(lyricsScroll, 1);
    infoLayout->addWidget(lyricsPanel, 1);

    auto* filePanel = new QWidget(infoPage);
    filePanel->setObjectName(QStringLiteral("toolSubPanel"));
    QVBoxLayout* fileLayout = vbox(filePanel, 0, 4);
    auto* fileCaption = new QLabel(QStringLiteral("file"), filePanel);
    fileCaption->setProperty("formSignifier", true);
    fileLayout->addWidget(fileCaption);
    auto* infoScroll = new QScrollArea(filePanel);
    infoScroll->setObjectName(QStringLiteral("infoScroll"));
    infoScroll->setWidgetResizable(true);
    infoScroll->setFrameShape(QFrame::NoFrame);
    // Shows this text until the label is given a track's facts.
    infoLabel = new QLabel(QStringLiteral("nothing playing"), infoScroll);
    infoLabel->setObjectName(QStringLiteral("infoLabel"));
    infoLabel->setProperty("readable", true);
    infoLabel->setWordWrap(true);
    infoLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    infoLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    infoLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    infoScroll->setWidget(infoLabel);
    fileLayout->addWidget(infoScroll, 1);
    infoLayout->addWidget(filePanel, 1);

    // This order is the one on screen. A page's tab index comes from here, not from the order in
    // which the pages were built.
    toolsTabs->addTab(queuePage, QStringLiteral("queue"));
    toolsTabs->addTab(playlistsPage, QStringLiteral("playlists"));
    toolsTabs->addTab(dspPage, QStringLiteral("dsp"));
    toolsTabs->addTab(infoPage, QStringLiteral("info"));
    toolsTabs->addTab(historyPage, QStringLiteral("history"));
    toolsTabs->addTab(miscPage, QStringLiteral("misc"));
    // Lyrics are synced while they can be seen and cancelled on leaving them. Connected after the
    // tabs were added, because adding the first one already emits currentChanged.
    connect(toolsTabs, &QTabWidget::currentChanged, this, [this] {
        if (isLyricsViewVisible())
            startLyricsSyncForCurrentTrack();
        else
            cancelLyricsSync();
    });

    // 5. Splitter shares.
    trackToolsSplitter->addWidget(trackTree);
    trackToolsSplitter->addWidget(toolsTabs);
    trackToolsSplitter->setStretchFactor(0, 3);
    trackToolsSplitter->setStretchFactor(1, 1);
    // Starting shares, which the splitter scales to its real height: 420 of 580 gives the tracks
    // about 72 percent. The stretch factors govern later resizing.
    trackToolsSplitter->setSizes({420, 160});
    librarySplitter->addWidget(albumHost);
    librarySplitter->addWidget(trackHost);
    librarySplitter->setStretchFactor(0, 1);
    librarySplitter->setStretchFactor(1, 2);
    // About 36 percent of the width for the albums at the start, and a third of what is gained
    // when the window grows.
    librarySplitter->setSizes({240, 420});

    // 6. Now-playing strip and the controls.
    nowPlayingContainer = new QWidget(rootWidget);
    nowPlayingContainer->setObjectName(QStringLiteral("nowPlayingContainer"));
    QHBoxLayout* nowLayout = hbox(nowPlayingContainer, 0, 6);

    // An empty widget that takes up width on the left. Its twin on the right has the same stretch,
    // which keeps the content between them centred.
    nowPlayingBalance = new QWidget(nowPlayingContainer);
    nowPlayingBalance->setObjectName(QStringLiteral("nowPlayingBalance"));
    nowPlayingBalance->setMinimumWidth(0);
    nowPlayingBalance->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    nowLayout->addWidget(nowPlayingBalance, 1);

    coverLabel = new QLabel(nowPlayingContainer);
    coverLabel->setObjectName(QStringLiteral("cover"));
    coverLabel->setAlignment(Qt::AlignCenter);
    coverLabel->setCursor(Qt::PointingHandCursor);
    // The height is fixed by the settings, 133 without them; the width is left to whoever sets the
    // picture.
    coverLabel->setFixedHeight(settings ? settings->coverSize : 133);
    coverLabel->setMinimumWidth(0);
    coverLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A picture is drawn at its own size and not stretched to the label, so it has to be scaled
    // before it is set.
    coverLabel->setScaledContents(false);
    coverLabel->installEventFilter(this);
    coverLabel->hide();
    nowLayout->addWidget(coverLabel, 0, Qt::AlignRight | Qt::AlignVCenter);

    nowPlayingLabel = new TextChipLabel(QStringLiteral("nothing playing"), nowPlayingContainer);
    nowPlayingLabel->setObjectName(QStringLiteral("nowPlaying"));
    nowPlayingLabel->setAlignment(Qt::AlignCenter);
    nowPlayingLabel->setWordWrap(true);
    nowPlayingLabel->setMinimumWidth(0);
    nowPlayingLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // Room for two lines of text and 12 pixels of padding, at least 30: a line spacing of 17 gives
    // 46. The strip then keeps its height when a title wraps to a second line.
    nowPlayingLabel->setMinimumHeight(qMax(30, 2 * nowPlayingLabel->fontMetrics().lineSpacing() + 12));
    // A stretch of 20 against 1 on either side gives the text nearly all the free width.
    nowLayout->addWidget(nowPlayingLabel, 20);

    visualizer = new VisualizerWidget(settings ? settings->visualizerRefreshMs : 33, nowPlayingContainer);
    // The visualizer gets the address of the window's own engine, so the engine must stay alive
    // for as long as the widget uses it.
    visualizer->setEngine(&engine);
    // Without settings the visualizer keeps its built-in slope, factor and weighting.
    if (settings) {
        visualizer->setSlope(settings->visualizerSlopeDbPerOctave);
        visualizer->setFactor(settings->visualizerFactor);
        visualizer->setWeighting(settings->visualizerWeighting);
    }
    visualizer->hide();
    nowLayout->addWidget(visualizer, 0, Qt::AlignLeft | Qt::AlignVCenter);

    nowPlayingRightBalance = new QWidget(nowPlayingContainer);
    nowPlayingRightBalance->setObjectName(QStringLiteral("nowPlayingRightBalance"));
    nowPlayingRightBalance->setMinimumWidth(0);
    nowPlayingRightBalance->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    nowLayout->addWidget(nowPlayingRightBalance, 1);

    auto* controlsHost = new QWidget(rootWidget);
    controlsHost->setObjectName(QStringLiteral("controlsHost"));
    QHBoxLayout* controlsLayout = hbox(controlsHost, 0, 6);
    backwardButton = makePushButton(QStringLiteral("backward"), controlsHost);
    backwardButton->setObjectName(QStringLiteral("backwardButton"));
    playPauseButton = makePushButton(QStringLiteral("play"), controlsHost);
    playPauseButton->setObjectName(QStringLiteral("playPauseButton"));
    forwardButton = makePushButton(QStringLiteral("forward"), controlsHost);
    forwardButton->setObjectName(QStringLiteral("forwardButton"));
    controlsLayout->addWidget(backwardButton);
    controlsLayout->addWidget(playPauseButton);
    controlsLayout->addWidget(forwardButton);

    // Box and text are two widgets in a common wrapper, so each can be styled by name and the pair
    // moves as one.
    auto* autoplayWrap = new QWidget(controlsHost);
    autoplayWrap->setObjectName(QStringLiteral("autoplayWrap"));
    QHBoxLayout* autoplayLayout = hbox(autoplayWrap, 0, 2);
    autoplayCheck = new QCheckBox(autoplayWrap);
    autoplayCheck->setObjectName(QStringLiteral("autoplay"));
    // Autoplay is on when there are no settings.
    autoplayCheck->setChecked(settings ? settings->autoplay : true);
    autoplayCheck->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    autoplayCheck->setFixedWidth(18);
    auto* autoplayText = new QLabel(QStringLiteral("autoplay"), autoplayWrap);
    autoplayText->setObjectName(QStringLiteral("autoplayText"));
    autoplayText->setProperty("readable", true);
    autoplayLayout->addWidget(autoplayCheck);
    autoplayLayout->addWidget(autoplayText);
    controlsLayout->addWidget(autoplayWrap);

    positionSlider = new ClickSlider(Qt::Horizontal, controlsHost);
    positionSlider->setObjectName(QStringLiteral("position"));
    // A fixed scale to begin with, not the length of a track: halfway through is 500 whether the
    // track lasts one minute or ten.
    positionSlider->setRange(0, 1000);
    positionSlider->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    controlsLayout->addWidget(positionSlider, 1);

    timeText = new QLabel(QStringLiteral("0:00 / 0:00"), controlsHost);
    timeText->setObjectName(QStringLiteral("timeText"));
    timeText->setProperty("readable", true);
    timeText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Measured for two-digit minutes, so going from 9:59 to 10:00 does not shift the slider. It is
    // a minimum, and a longer text still widens the label.
    timeText->setMinimumWidth(timeText->fontMetrics().horizontalAdvance(QStringLiteral("00:00 / 00:00")) + 14);
    controlsLayout->addWidget(timeText);

    volumeSlider = new QSlider(Qt::Horizontal, controlsHost);
    volumeSlider->setObjectName(QStringLiteral("volume"));
    volumeSlider->setRange(0, 100);
    // The setting is a fraction, the slider a percentage, and the cast drops what is left over:
    // 0.5 gives 50, 0.755 gives 75. Without settings it starts at 100.
    volumeSlider->setValue(int((settings ? settings->volume : 1.0) * 100));
    volumeSlider->setMinimumWidth(80);
    volumeSlider->setMaximumWidth(150);
    controlsLayout->addWidget(volumeSlider);

    settingsButton = makePushButton(QStringLiteral("settings"), controlsHost);
    settingsButton->setObjectName(QStringLiteral("settingsButton"));
    controlsLayout->addWidget(settingsButton);

    rootLayout->addWidget(searchEdit, 0);
    // The library alone has a stretch, so it takes the height gained when the window grows while
    // the other rows keep theirs.
    rootLayout->addWidget(librarySplitter, 1);
    rootLayout->addWidget(nowPlayingContainer, 0);
    rootLayout->addWidget(controlsHost, 0);
    setCentralWidget(rootWidget);

    // 7. Overlays over the root, outside its layout, and their timers.
    fetchingOverlay = new QWidget(rootWidget);
    fetchingOverlay->setObjectName(QStringLiteral("fetchingOverlay"));
    // Clicks pass through to the widgets below, so the window can still be used while the overlay
    // is up.
    fetchingOverlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    fetchingOverlay->hide();
    QVBoxLayout* fetchingLayout = vbox(fetchingOverlay, 0, -1);
    // This stretch and the one after the label hold the text at mid height.
    fetchingLayout->addStretch();
    fetchingOverlayLabel = new QLabel(QStringLiteral("fetching ."), fetchingOverlay);
    fetchingOverlayLabel->setObjectName(QStringLiteral("fetchingOverlayLabel"));
    fetchingOverlayLabel->setAlignment(Qt::AlignCenter);
    fetchingOverlayLabel->setProperty("readable", true);
    fetchingLayout->addWidget(fetchingOverlayLabel, 0, Qt::AlignCenter);
    fetchingLayout->addStretch();

    // Just the intervals are set here; the timers are started and stopped where fetching and
    // lyrics need them.
    fetchingAnimationTimer.setInterval(360);
    lyricsSyncTimer.setInterval(360);
    // A coarse timer may be off by about 5 percent, some 18 ms here, which lets the system group
    // its wake-ups.
    lyricsSyncTimer.setTimerType(Qt::CoarseTimer);
    lyricsBuildTimer.setInterval(360);
    lyricsBuildTimer.setTimerType(Qt::CoarseTimer);
    connect(&fetchingAnimationTimer, &QTimer::timeout, this, &MainWindow::onFetchingTick);
    connect(&lyricsSyncTimer, &QTimer::timeout, this, &MainWindow::onLyricsSyncTick);
    connect(&lyricsBuildTimer, &QTimer::timeout, this, &MainWindow::onLyricsBuildTick);

    // Unlike the fetching overlay it takes the mouse, so while shown it keeps clicks from what it
    // covers.
    updateOverlay = new QWidget(rootWidget);
    updateOverlay->setObjectName(QStringLiteral("updateOverlay"));
    updateOverlay->hide();
    QVBoxLayout* overlayLayout = vbox(updateOverlay, 18, -1);
    // Equal stretches above and below centre the card; the margin of 18 keeps it off the window's
    // edge.
    overlayLayout->addStretch(1);
    updateCard = new QWidget(updateOverlay);
    updateCard->setObjectName(QStringLiteral("updateCard"));
    overlayLayout->addWidget(updateCard, 0, Qt::AlignCenter);
    overlayLayout->addStretch(1);
    QVBoxLayout* cardLayout = vbox(updateCard, 18, 10);

    updateOverlayLabel = new QLabel(updateCard);
    updateOverlayLabel->setObjectName(QStringLiteral("updateOverlayLabel"));
    updateOverlayLabel->setAlignment(Qt::AlignCenter);
    updateOverlayLabel->setWordWrap(true);
    updateOverlayLabel->setMinimumWidth(0);
    updateOverlayLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    cardLayout->addWidget(updateOverlayLabel);

    updateReleaseNotesScroll = new QScrollArea(updateCard);
    updateReleaseNotesScroll->setObjectName(QStringLiteral("updateReleaseNotesScroll"));
    updateReleaseNotesScroll->setWidgetResizable(true);
    updateReleaseNotesScroll->setFrameShape(QFrame::NoFrame);
    updateReleaseNotesScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Notes, progress bar and mode button start hidden, which leaves the card with its text and
    // three buttons.
    updateReleaseNotesScroll->hide();
    updateReleaseNotesLabel = new QLabel(updateReleaseNotesScroll);
    updateReleaseNotesLabel->setObjectName(QStringLiteral("updateReleaseNotesLabel"));
    updateReleaseNotesLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    updateReleaseNotesLabel->setWordWrap(true);
    // Release notes are shown as written; markup in them is not interpreted.
    updateReleaseNotesLabel->setTextFormat(Qt::PlainText);
    updateReleaseNotesLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    updateReleaseNotesScroll->setWidget(updateReleaseNotesLabel);
    cardLayout->addWidget(updateReleaseNotesScroll);

    updateProgress = new QProgressBar(updateCard);
    // With a range of 0 to 100 the value is the percentage itself. Qt puts it in place of %p, so
    // 42 reads "downloading: 42%".
    updateProgress->setRange(0, 100);
    updateProgress->setValue(0);
    updateProgress->setTextVisible(true);
    updateProgress->setFormat(QStringLiteral("downloading: %p%"));
    updateProgress->hide();
    cardLayout->addWidget(updateProgress);

    auto* buttonRow = new QWidget(updateCard);
    QHBoxLayout* buttonLayout = hbox(buttonRow, 0, 8);
    buttonLayout->addStretch(1);
    updateYesButton = makePushButton(QStringLiteral("yes"), buttonRow);
    updateNoButton = makePushButton(QStringLiteral("no"), buttonRow);
    updateLaterButton = makePushButton(QStringLiteral("ask again next time"), buttonRow);
    updateModeButton = makePushButton(QStringLiteral("use heuristic"), buttonRow);
    updateModeButton->hide();
    for (QPushButton* button : {updateYesButton, updateNoButton, updateLaterButton, updateModeButton})
        buttonLayout->addWidget(button);
    buttonLayout->addStretch(1);
    cardLayout->addWidget(buttonRow);

    // The slots are named by the button's place, not its text: yes is the first, no the second,
    // "ask again next time" the third.
    connect(updateYesButton, &QPushButton::clicked, this, &MainWindow::onOverlayFirstButton);
    connect(updateNoButton, &QPushButton::clicked, this, &MainWindow::onOverlaySecondButton);
    connect(updateLaterButton, &QPushButton::clicked, this, &MainWindow::onOverlayThirdButton);
    connect(updateModeButton, &QPushButton::clicked, this, &MainWindow::onOverlayModeButton);

    // 8. First layout passes.
    layoutFetchingOverlay();
    layoutUpdateOverlay();
    updateNowPlaying();
    // Repeated once the event loop runs, when the root has been laid out and the widths measured
    // are real.
    QTimer::singleShot(0, this, [this] {
        updateNowPlaying();
        layoutFetchingOverlay();
    });

    // 9. The controls' connections, playlists, Space, the wide layout.
    connect(settingsButton, &QPushButton::clicked, this, &MainWindow::openSettings);
    connect(backwardButton, &QPushButton::clicked, this, &MainWindow::playPrevious);
    connect(playPauseButton, &QPushButton::clicked, this, &MainWindow::togglePlayPause);
    connect(forwardButton, &QPushButton::clicked, this, &MainWindow::playNext);
    connect(queueSelectedButton, &QPushButton::clicked, this, &MainWindow::queueSelected);
    connect(randomButton, &QPushButton::clicked, this, &MainWindow::playRandomTracks);
    connect(randomAlbumButton, &QPushButton::clicked, this, &MainWindow::playRandomAlbum);
    // Shuffle, reverse, dedupe and clear act on the engine's queue directly, with no window method
    // in between. This dedupe is the queue's, not the library search on the misc tab.
    connect(shuffleButton, &QPushButton::clicked, &engine, &PlaybackEngine::shuffleQueue);
    connect(reverseButton, &QPushButton::clicked, &engine, &PlaybackEngine::reverseQueue);
    connect(dedupeButton, &QPushButton::clicked, &engine, &PlaybackEngine::dedupeQueue);
    connect(clearButton, &QPushButton::clicked, &engine, &PlaybackEngine::clearQueue);
    connect(trackTree, &QWidget::customContextMenuRequested, this, &MainWindow::showTrackContextMenu);
    connect(queueTree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int column) {
        // Column 3 is the removal column; a click elsewhere in the row removes nothing. The
        // position is worked out at the click, as rows may have moved since they were filled.
        if (column == 3 && item)
            engine.removeQueueIndex(queueRowPosition(item));
    });
    // Connected before reloadPlaylists() fills the selector, so the first playlist chosen there
    // also brings in its tracks.
    connect(playlistCombo, &QComboBox::currentTextChanged, this, &MainWindow::refreshPlaylistTracks);
    connect(newPlaylistButton, &QPushButton::clicked, this, &MainWindow::createPlaylist);
    connect(savePlaylistButton, &QPushButton::clicked, this, &MainWindow::savePlaylistAs);
    connect(playPlaylistButton, &QPushButton::clicked, this, &MainWindow::playCurrentPlaylist);
    connect(deletePlaylistButton, &QPushButton::clicked, this, &MainWindow::deleteCurrentPlaylist);
    connect(playlistTracksTree, &QTreeWidget::itemDoubleClicked, this, &MainWindow::playPlaylistFrom);
    connect(historyTree, &QTreeWidget::itemDoubleClicked, this, &MainWindow::playHistoryItem);
    reloadPlaylists();
    auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
    // Works in every window of the application, dialogs included. A text field with the focus
    // still gets its spaces, since it claims printable keys before shortcuts do.
    space->setContext(Qt::ApplicationShortcut);
    connect(space, &QShortcut::activated, this, &MainWindow::togglePlayPause);
    updateHeaderLayout();
}

// Builds one page of the misc tab: a column of buttons in a scroll area, one for each label. The
// caller adds the returned panel to its tabs; parent owns it.
QWidget* MainWindow::buildToolSubPanel(QWidget* parent, const QStringList& labels,
                                       const QList<std::function<void()>>& actions)
{
    auto* panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("toolSubPanel"));
    panel->setMinimumWidth(0);
    panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    QVBoxLayout* panelLayout = vbox(panel, 0, 6);

    auto* area = new QScrollArea(panel);
    // filterMiscPageEvent() looks for this exact name and scrolls no other area, so both places
    // must change together.
    area->setObjectName(QStringLiteral("miscToolsScroll"));
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The wheel event goes first to the widget under the pointer. The filter is therefore on the
    // area, its viewport, the button holder and the buttons, so row scrolling works wherever the
    // pointer is.
    area->installEventFilter(this);
    area->viewport()->installEventFilter(this);

    auto* buttons = new QWidget(area);
    buttons->setObjectName(QStringLiteral("toolSubPanelButtons"));
    buttons->installEventFilter(this);
    buttons->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    auto* grid = new QGridLayout(buttons);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(8);
    for (int i = 0; i < labels.size(); ++i) {
        auto* button = new QPushButton(labels.at(i), buttons);
        button->setObjectName(QStringLiteral("miscToolButton"));
        button->setMinimumHeight(40);
        button->setMinimumWidth(0);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->installEventFilter(this);
        grid->addWidget(button, i, 0);
        // A label without an action, or with an empty one, still gets its button, but a click on
        // it does nothing; calling an empty std::function would throw.
        if (i < actions.size() && actions.at(i)) {
            // A copy for the lambda to keep: the caller's list is local to buildUi() and gone by
            // the time the button is clicked.
            const std::function<void()> action = actions.at(i);
            connect(button, &QPushButton::clicked, this, [action] { action(); });
        }
    }
    // The empty row below the last button takes the spare height, so the buttons stay at the top.
    // Three labels fill rows 0 to 2 and row 3 stretches.
    grid->setRowStretch(int(labels.size()), 1);
    // Set after the grid is filled, as Qt asks for the layout to be in place first. The area now
    // owns the holder.
    area->setWidget(buttons);
    panelLayout->addWidget(area, 1);
    return panel;
}
