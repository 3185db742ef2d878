// What the window holds across a rescan that renumbers every track and album
// (a drag in the air, an open menu, a prompt, the rescan's own request, a
// renamed playing file) acts on the music it was taken for, or on nothing.
#include "UiFixture.h"

#include "AppPaths.h"
#include "AudioFixtures.h"
#include "LibraryFixtures.h"
#include "ListWidgets.h"
#include "SettingsStore.h"

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTextStream>
#include <QtTest>

#include <functional>
#include <memory>
#include <utility>

namespace {

using Access = MainWindowTestAccess;

enum class Holder {
    PendingRescanForward,
    AlbumDrag,
    TrackDrag,
    PlaylistRowDrag,
    PlaylistReorder,
    QueueReorderAcrossTrackChange,
    ContextMenuPlay,
    LyricPromptNo,
    RenamedPlayingFile,
};

// Two albums of three 20 s tracks ("album 1" by "artist 1", "album 2" by
// "artist 2"), with lyrics on album 2, in a music folder that a second,
// still empty folder precedes. The shift adds to that folder an album whose
// artist sorts first, so every track id and every album index changes.
struct Library
{
    UiFixture fixture{2, 3, 20000};
    MainWindow* window = nullptr;
    QString earlyDir;

    Library()
    {
        earlyDir = QFileInfo(fixture.musicDir()).dir().filePath(QStringLiteral("early"));
        QDir().mkpath(earlyDir);
        for (int i = 3; i < 6; ++i)
            fixtures::writeTags(fixture.paths.at(i), {{"TITLE", {QStringLiteral("track %1").arg(i - 2)}},
                                                      {"ARTIST", {"artist 2"}},
                                                      {"ALBUM", {"album 2"}},
                                                      {"TRACKNUMBER", {QString::number(i - 2)}},
                                                      {"LYRICS", {QStringLiteral("one line\nanother line %1").arg(i)}}});
        fixture.settings.folders = {earlyDir, fixture.musicDir()};
        fixture.settings.autoplay = true;
        fixture.settings.lyricsUseMl = false;
        window = &fixture.makeWindow();
        window->resize(1100, 800);
        window->show();
        fixture.scan();
    }

    LibraryScanner& scanner() { return Access::scanner(*window); }
    PlaybackEngine& engine() { return fixture.engine(); }
    // Album a (1 or 2), track t (1 to 3).
    QString path(int a, int t) const { return fixture.paths.at((a - 1) * 3 + t - 1); }
    int id(const QString& path) { return Access::trackForPath(*window, path).id; }
    int albumIndex(const QString& title)
    {
        const QList<Album>& albums = scanner().albums();
        for (int i = 0; i < albums.size(); ++i)
            if (albums.at(i).title == title)
                return i;
        return -1;
    }
    QListWidget* albumList() { return window->findChild<QListWidget*>(QStringLiteral("albums")); }
    PlaylistTrackTreeWidget* trackTree() { return window->findChild<PlaylistTrackTreeWidget*>(QStringLiteral("tracks")); }
    PlaylistTrackTreeWidget* playlistTree()
    {
        return window->findChild<PlaylistTrackTreeWidget*>(QStringLiteral("playlistTracks"));
    }
    QueueTreeWidget* queueTree() { return window->findChild<QueueTreeWidget*>(QStringLiteral("queue")); }
    QWidget* overlay() { return window->findChild<QWidget*>(QStringLiteral("updateOverlay")); }
    QPushButton* overlayButton(const QString& text)
    {
        for (QPushButton* button : overlay()->findChildren<QPushButton*>())
            if (button->text() == text)
                return button;
        return nullptr;
    }
    QPushButton* playButton() { return window->findChild<QPushButton*>(QStringLiteral("playPauseButton")); }

    // Shows the album in the track tree.
    bool showAlbum(const QString& title)
    {
        const int index = albumIndex(title);
        for (int row = 0; row < albumList()->count(); ++row) {
            if (albumList()->item(row)->data(Qt::UserRole).toInt() == index) {
                albumList()->setCurrentRow(row);
                return Access::currentAlbumIndex(*window) == index;
            }
        }
        return false;
    }
    QTreeWidgetItem* row(QTreeWidget* tree, const QString& path)
    {
        const int wanted = id(path);
        for (int r = 0; r < tree->topLevelItemCount(); ++r)
            if (tree->topLevelItem(r)->data(0, Qt::UserRole).toInt() == wanted)
                return tree->topLevelItem(r);
        return nullptr;
    }

    // The window's own rescan, after the new album is written; true once it
    // has run to its end and every id and album index moved. `meanwhile`
    // runs after the rescan is asked for and before it starts.
    bool shiftEveryId(const std::function<void()>& meanwhile = {})
    {
        QHash<QString, int> before;
        for (const Track& track : scanner().tracks())
            before.insert(track.path, track.id);
        const int album1 = albumIndex(QStringLiteral("album 1"));
        const int album2 = albumIndex(QStringLiteral("album 2"));
        const QList<float> samples = AudioFixtures::sine(44100, 2, 44100, 440.0, 0.2);
        for (int t = 1; t <= 2; ++t) {
            const QString file = QDir(earlyDir).filePath(QStringLiteral("%1.wav").arg(t));
            if (!AudioFixtures::writeWav(file, samples, 2, 44100)
                || !fixtures::writeTags(file, {{"TITLE", {QStringLiteral("early %1").arg(t)}},
                                               {"ARTIST", {"aaa"}},
                                               {"ALBUM", {"aaa album"}},
                                               {"TRACKNUMBER", {QString::number(t)}}}))
                return false;
        }
        QSignalSpy landed(&scanner(), &LibraryScanner::scanFinished);
        Access::scheduleRescan(*window);
        if (meanwhile)
            meanwhile();
        // The rescan runs to its end inside the event that started it, so
        // once the scan has landed and the busy overlay is gone it is over.
        auto* fetching = window->findChild<QWidget*>(QStringLiteral("fetchingOverlay"));
        if (!QTest::qWaitFor([&] { return landed.count() > 0 && !fetching->isVisible(); }, 60000))
            return false;
        for (auto at = before.cbegin(); at != before.cend(); ++at) {
            const int now = id(at.key());
            if (QFileInfo::exists(at.key()) && (now < 0 || now == at.value()))
                return false;
        }
        return albumIndex(QStringLiteral("album 1")) != album1 && albumIndex(QStringLiteral("album 2")) != album2;
    }

    // Sends a drag of `data` from `source` over `viewport` and drops it at
    // `at`; the payload is the one the drag began with.
    void drop(QWidget* viewport, QObject* source, QMimeData* data, QPoint at)
    {
        setDropSourceOverride(source);
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        QDropEvent dropped(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &dropped);
        setDropSourceOverride(nullptr);
    }

    QStringList queuePaths()
    {
        QStringList paths;
        for (const Track& track : engine().queue())
            paths << track.path;
        return paths;
    }
};

QStringList playlistEntries(const QString& file)
{
    QStringList entries;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
        return entries;
    QTextStream text(&in);
    while (!text.atEnd()) {
        const QString line = text.readLine().trimmed();
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#')))
            entries << line;
    }
    return entries;
}

bool writePlaylist(const QString& file, const QStringList& entries)
{
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    out.write("#EXTM3U\n");
    for (const QString& entry : entries)
        out.write(entry.toUtf8() + '\n');
    return true;
}

} // namespace

Q_DECLARE_METATYPE(Holder)

class TestRescanHolders : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { setDropSourceOverride(nullptr); }
    void heldAcrossRescan_data();
    void heldAcrossRescan();
};

void TestRescanHolders::heldAcrossRescan_data()
{
    QTest::addColumn<Holder>("holder");
    QTest::newRow("rescan request, forward before it runs") << Holder::PendingRescanForward;
    QTest::newRow("album dragged to the queue") << Holder::AlbumDrag;
    QTest::newRow("track rows dragged to the queue") << Holder::TrackDrag;
    QTest::newRow("playlist rows dragged to the queue") << Holder::PlaylistRowDrag;
    QTest::newRow("playlist rows reordered") << Holder::PlaylistReorder;
    QTest::newRow("queue rows reordered across a track change") << Holder::QueueReorderAcrossTrackChange;
    QTest::newRow("context menu play") << Holder::ContextMenuPlay;
    QTest::newRow("lyric prompt declined") << Holder::LyricPromptNo;
    QTest::newRow("playing file renamed") << Holder::RenamedPlayingFile;
}

void TestRescanHolders::heldAcrossRescan()
{
    QFETCH(Holder, holder);
    Library lib;
    PlaybackEngine& engine = lib.engine();
    QSignalSpy starts(&engine, &PlaybackEngine::trackStarted);
    auto playing = [&] { return engine.state() == PlaybackEngine::Playing; };
    auto toQueue = [&](QObject* source, QMimeData* data) {
        lib.drop(lib.queueTree()->viewport(), source, data, QPoint(5, 5));
        return lib.queuePaths();
    };
    QStringList actedOn;
    QStringList expected;

    switch (holder) {
    case Holder::PendingRescanForward: {
        // Track 2 plays; the rescan is asked for and forward pressed before
        // it runs. Space afterwards pauses track 3 rather than restarting it.
        QVERIFY(lib.showAlbum(QStringLiteral("album 1")));
        Access::startTrack(*lib.window, lib.id(lib.path(1, 2)));
        QTRY_VERIFY(playing());
        QTRY_COMPARE(engine.queue().size(), 1);
        const auto forward = lib.window->findChild<QPushButton*>(QStringLiteral("forwardButton"));
        QVERIFY(lib.shiftEveryId([&] { forward->click(); }));
        QTRY_COMPARE(starts.count(), 2);
        QTRY_VERIFY(playing());
        QCOMPARE(lib.playButton()->text(), QStringLiteral("pause"));
        lib.playButton()->click();
        QTRY_COMPARE(engine.state(), PlaybackEngine::Paused);
        QCOMPARE(starts.count(), 2);
        actedOn = QStringList{engine.currentTrack().path};
        expected = QStringList{lib.path(1, 3)};
        QCOMPARE(Access::playingTrackId(*lib.window), lib.id(lib.path(1, 3)));
        break;
    }
    case Holder::AlbumDrag: {
        // "album 2" dragged; the rescan puts another album at its index.
        const int index = lib.albumIndex(QStringLiteral("album 2"));
        for (int row = 0; row < lib.albumList()->count(); ++row)
            if (lib.albumList()->item(row)->data(Qt::UserRole).toInt() == index)
                lib.albumList()->setCurrentRow(row);
        std::unique_ptr<QMimeData> data(
            static_cast<PlaylistAlbumListWidget*>(lib.albumList())->dragPayload());
        QVERIFY(data);
        QVERIFY(lib.shiftEveryId());
        actedOn = toQueue(lib.albumList(), data.get());
        expected = QStringList{lib.path(2, 1), lib.path(2, 2), lib.path(2, 3)};
        break;
    }
    case Holder::TrackDrag: {
        QVERIFY(lib.showAlbum(QStringLiteral("album 2")));
        lib.trackTree()->clearSelection();
        lib.row(lib.trackTree(), lib.path(2, 2))->setSelected(true);
        lib.row(lib.trackTree(), lib.path(2, 3))->setSelected(true);
        std::unique_ptr<QMimeData> data(lib.trackTree()->dragPayload());
        QVERIFY(data);
        QVERIFY(lib.shiftEveryId());
        actedOn = toQueue(lib.trackTree(), data.get());
        expected = QStringList{lib.path(2, 2), lib.path(2, 3)};
        break;
    }
    case Holder::PlaylistRowDrag: {
        const QString file = QDir(playlistsDir()).filePath(QStringLiteral("mix.m3u8"));
        QVERIFY(writePlaylist(file, {lib.path(2, 1), lib.path(1, 2), lib.path(2, 3)}));
        Access::reloadPlaylists(*lib.window);
        QCOMPARE(Access::currentPlaylistPath(*lib.window), file);
        QTRY_COMPARE(lib.playlistTree()->topLevelItemCount(), 3);
        lib.playlistTree()->topLevelItem(0)->setSelected(true);
        lib.playlistTree()->topLevelItem(2)->setSelected(true);
        std::unique_ptr<QMimeData> data(lib.playlistTree()->dragPayload());
        QVERIFY(data);
        QVERIFY(lib.shiftEveryId());
        actedOn = toQueue(lib.playlistTree(), data.get());
        expected = QStringList{lib.path(2, 1), lib.path(2, 3)};
        break;
    }
    case Holder::PlaylistReorder: {
        // The first entry names a file the rescan brings: the view shows one
        // row more afterwards, so every row below it moves down.
        const QString early = QDir(lib.earlyDir).filePath(QStringLiteral("1.wav"));
        const QString file = QDir(playlistsDir()).filePath(QStringLiteral("mix.m3u8"));
        QVERIFY(writePlaylist(file, {early, lib.path(2, 1), lib.path(2, 2), lib.path(2, 3)}));
        Access::reloadPlaylists(*lib.window);
        QTRY_COMPARE(lib.playlistTree()->topLevelItemCount(), 3);
        lib.playlistTree()->topLevelItem(2)->setSelected(true); // track 3
        std::unique_ptr<QMimeData> data(lib.playlistTree()->dragPayload());
        QVERIFY(data);
        QVERIFY(lib.shiftEveryId());
        QTRY_COMPARE(lib.playlistTree()->topLevelItemCount(), 4);
        QTreeWidgetItem* first = lib.playlistTree()->topLevelItem(0);
        lib.drop(lib.playlistTree()->viewport(), lib.playlistTree(), data.get(),
                 lib.playlistTree()->visualItemRect(first).center());
        actedOn = playlistEntries(file);
        expected = QStringList{lib.path(2, 3), early, lib.path(2, 1), lib.path(2, 2)};
        break;
    }
    case Holder::QueueReorderAcrossTrackChange: {
        // Row 2 (album 2's first track) dragged; the track changes (the
        // head leaves the queue, so row 2 now shows the next track) and the
        // library renumbers before the drop onto the first row.
        lib.window->findChild<QTabWidget*>(QStringLiteral("toolsTabs"))->setCurrentIndex(0);
        Access::startTrack(*lib.window, lib.id(lib.path(1, 1)));
        QTRY_VERIFY(playing());
        QList<Track> queue;
        for (const QString& path : {lib.path(1, 2), lib.path(1, 3), lib.path(2, 1), lib.path(2, 2)})
            queue << Access::trackForPath(*lib.window, path);
        engine.setQueue(queue);
        QTRY_COMPARE(lib.queueTree()->topLevelItemCount(), 4);
        lib.queueTree()->topLevelItem(2)->setSelected(true);
        std::unique_ptr<QMimeData> data(lib.queueTree()->dragPayload());
        QVERIFY(data);
        engine.next();
        QTRY_COMPARE(starts.count(), 2);
        QTRY_COMPARE(lib.queueTree()->topLevelItemCount(), 3);
        QVERIFY(lib.shiftEveryId());
        QTRY_COMPARE(lib.queueTree()->topLevelItemCount(), 3);
        QTreeWidgetItem* first = lib.queueTree()->topLevelItem(0);
        lib.drop(lib.queueTree()->viewport(), lib.queueTree(), data.get(),
                 lib.queueTree()->visualItemRect(first).center());
        actedOn = lib.queuePaths();
        expected = QStringList{lib.path(2, 1), lib.path(1, 3), lib.path(2, 2)};
        break;
    }
    case Holder::ContextMenuPlay: {
        // The menu opens on track 2 of album 2; the rescan lands while it is
        // open; "play" is chosen after it.
        QVERIFY(lib.showAlbum(QStringLiteral("album 2")));
        QTreeWidgetItem* item = lib.row(lib.trackTree(), lib.path(2, 2));
        QVERIFY(item);
        const QPoint at = lib.trackTree()->visualItemRect(item).center();
        bool shifted = false;
        bool chosen = false;
        QTimer::singleShot(0, this, [&] {
            QMenu* menu = nullptr;
            if (!QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); },
                                 10000))
                return;
            shifted = lib.shiftEveryId();
            for (QAction* action : menu->actions())
                if (action->text() == QLatin1String("play"))
                    menu->setActiveAction(action);
            chosen = menu->activeAction() && menu->activeAction()->text() == QLatin1String("play");
            QTest::keyClick(menu, Qt::Key_Return);
        });
        emit lib.trackTree()->customContextMenuRequested(at);
        QVERIFY(shifted);
        QVERIFY(chosen);
        QTRY_COMPARE(starts.count(), 1);
        actedOn = QStringList{engine.currentTrack().path};
        expected = QStringList{lib.path(2, 2)};
        break;
    }
    case Holder::LyricPromptNo: {
        // Album 2's tracks are offered; "no" is clicked once the rescan has
        // landed, before the prompt is checked again.
        Access::promptLyricsCacheBuild(*lib.window);
        QTRY_VERIFY(lib.overlay()->isVisible() && lib.overlay()->property("lyricsBuildPrompt").toBool());
        QPushButton* no = lib.overlayButton(QStringLiteral("no"));
        QVERIFY(no);
        bool declined = false;
        connect(&lib.scanner(), &LibraryScanner::scanFinished, no, [&] {
            if (!std::exchange(declined, true))
                no->click();
        });
        QVERIFY(lib.shiftEveryId());
        QVERIFY(declined);
        flushSettingsStore();
        actedOn = QSettings().value(QStringLiteral("lyrics/declinedBuildTracks")).toStringList();
        expected = QStringList{lib.path(2, 1), lib.path(2, 2), lib.path(2, 3)};
        expected.sort(Qt::CaseSensitive);
        break;
    }
    case Holder::RenamedPlayingFile: {
        // Track 2 of album 2 plays and its file is renamed: the window
        // follows it, so the button and Space go on pausing what plays.
        QVERIFY(lib.showAlbum(QStringLiteral("album 2")));
        const QString was = lib.path(2, 2);
        Access::startTrack(*lib.window, lib.id(was));
        QTRY_VERIFY(playing());
        const QString renamed = QFileInfo(was).dir().filePath(QStringLiteral("02 renamed.wav"));
        QVERIFY(QFile::rename(was, renamed));
        QVERIFY(lib.shiftEveryId());
        QCOMPARE(Access::playingTrackId(*lib.window), lib.id(renamed));
        QCOMPARE(lib.playButton()->text(), QStringLiteral("pause"));
        lib.playButton()->click();
        QTRY_COMPARE(engine.state(), PlaybackEngine::Paused);
        QCOMPARE(starts.count(), 1);
        // The engine goes on with the name it opened; the window knows the
        // file by its new one.
        actedOn = QStringList{engine.currentTrack().path,
                              lib.scanner().trackAt(Access::playingTrackId(*lib.window))->path};
        expected = QStringList{was, renamed};
        break;
    }
    }
    QCOMPARE(actedOn, expected);
}

QTEST_MAIN(TestRescanHolders)
#include "test_rescan_holders.moc"
