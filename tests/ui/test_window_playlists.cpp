// The playlists page: creating and saving, drops that create and extend
// playlists, the row numbers and lines of the view, playing from a row,
// resolving entries, reordering past unresolved entries, ".m3u" files, and
// writes that fail or cannot hold a name.
#include "UiFixture.h"

#include "AppPaths.h"
#include "ListWidgets.h"
#include "ModalRobot.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QtTest>

namespace {

// A missing or unreadable file gives the same empty array as an empty one, so a match against text
// that starts with the header also proves the file exists. The bytes are read raw, so line endings
// and the final newline count in each comparison.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY returns from the function it stands in, so this helper has to return void, and a failed
// open ends the helper but not the test that called it. The file closes when the helper returns,
// so the bytes are on disk before a window reads them.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Serves both as the seed for playlist files and as the exact text expected back. A single path
// "/a" gives "#EXTM3U\n/a\n": the header, then one UTF-8 path per line, the last one ended by a
// newline too.
QByteArray playlistText(const QStringList& paths)
{
    QByteArray text("#EXTM3U\n");
    for (const QString& path : paths)
        text += path.toUtf8() + '\n';
    return text;
}

// The caller passes the extension as part of the name, which lets a test tell an ".m3u" file from
// an ".m3u8" file with the same base name.
QString listPath(const QString& name) { return QDir(playlistsDir()).filePath(name); }

// Answers the "new" dialog with a name and the check box, and every box
// with `answer`, recording the boxes.
struct PlaylistRobot
{
    QString name;
    bool addCurrent = true;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    // The callback holds this object's address, so the object must stay where it was built. It
    // reads the fields above when a dialog comes up, not when the robot is made, so a test can
    // change the name or the answer between two calls.
    ModalRobot robot{[this](QWidget* modal) { handle(modal); }};

    // The order of the casts matters: QMessageBox and QInputDialog are both QDialogs, so the
    // general case has to come last or it would catch them and look for children they may not
    // have.
    void handle(QWidget* modal)
    {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            robot.answer(box, answer);
        } else if (auto* input = qobject_cast<QInputDialog*>(modal)) {
            input->setTextValue(name);
            // Accepting waits for the next turn of the event loop, after this handler has
            // returned. With the dialog as the timer's context, nothing fires if the dialog is
            // gone by then.
            QTimer::singleShot(0, input, &QDialog::accept);
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            // The lookups are not checked: a dialog that gets here must have a line edit, a check
            // box and a button box with an Ok button.
            dialog->findChild<QLineEdit*>()->setText(name);
            dialog->findChild<QCheckBox*>()->setChecked(addCurrent);
            QTimer::singleShot(0, dialog, [dialog] {
                // Clicking Ok, rather than calling accept, goes through whatever the dialog itself
                // has connected to its button.
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            });
        }
    }
};

} // namespace

// Each test builds its own fixture and window, so none depends on what another left behind. Where
// playlist files are seeded, the order is: write the files, make the window, scan, then reload the
// playlists, so that the entries have a library to resolve against.
class TestWindowPlaylists : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after every test function and data row, also when a check failed and
    // returned early. The override would otherwise still point at a list widget of a window that
    // has been destroyed.
    void cleanup() { setDropSourceOverride(nullptr); }

    void createAndSave()
    {
        // Twenty-second tracks keep the started one playing while the playlists are made; the
        // tests that never play use 300 ms.
        UiFixture fixture(1, 3, 20000);
        MainWindow& window = fixture.makeWindow();
        window.show();
        fixture.scan();
        PlaybackEngine& engine = fixture.engine();
        auto* combo = window.findChild<QComboBox*>(QStringLiteral("playlists"));
        PlaylistRobot answers;

        // Nothing queued, nothing playing: the header only, with or without
        // the box.
        answers.name = QStringLiteral("empty");
        // The box is ticked here, since addCurrent starts as true, yet there is no track to add.
        MainWindowTestAccess::createPlaylist(window);
        QCOMPARE(readAll(listPath("empty.m3u8")), QByteArray("#EXTM3U\n"));
        QCOMPARE(combo->currentText(), QStringLiteral("empty"));

        // The playing track when the queue is empty; the queue otherwise.
        MainWindowTestAccess::startTrack(window, MainWindowTestAccess::trackForPath(window, fixture.paths.at(1)).id);
        QTRY_COMPARE(engine.currentTrack().path, fixture.paths.at(1));
        // With the queue emptied, the playing track is all that is left to save.
        engine.clearQueue();
        answers.name = QStringLiteral("one");
        MainWindowTestAccess::createPlaylist(window);
        QCOMPARE(readAll(listPath("one.m3u8")), playlistText({fixture.paths.at(1)}));
        QList<Track> queue;
        for (const QString& path : {fixture.paths.at(2), fixture.paths.at(0)})
            queue << MainWindowTestAccess::trackForPath(window, path);
        // The queue runs against the library's order and leaves out the playing track. The file
        // must therefore keep the queue's order and must not gain the second track.
        engine.setQueue(queue);
        answers.name = QStringLiteral("queued");
        MainWindowTestAccess::createPlaylist(window);
        QCOMPARE(readAll(listPath("queued.m3u8")), playlistText({fixture.paths.at(2), fixture.paths.at(0)}));

        // An existing name is replaced only when the listener says so.
        answers.name = QStringLiteral("one");
        // With the box unticked, a replaced file holds the header alone. That differs from the
        // track line already in "one", so the text shows whether the write took place.
        answers.addCurrent = false;
        answers.answer = QMessageBox::No;
        MainWindowTestAccess::createPlaylist(window);
        QCOMPARE(readAll(listPath("one.m3u8")), playlistText({fixture.paths.at(1)}));
        answers.answer = QMessageBox::Yes;
        MainWindowTestAccess::createPlaylist(window);
        QCOMPARE(readAll(listPath("one.m3u8")), QByteArray("#EXTM3U\n"));
        // The list of boxes has not been cleared since the start, so this also shows that the
        // earlier calls, with names not yet taken, asked nothing.
        QCOMPARE(answers.robot.boxes, (QStringList{"playlist|replace playlist one?", "playlist|replace playlist one?"}));

        // A name cannot climb out of the folder or hide its file.
        answers.name = QStringLiteral("../x");
        MainWindowTestAccess::createPlaylist(window);
        // Both dots and the slash each become an underscore, so "../x" turns into "___x". The
        // first check looks in the parent folder, the second in the playlists folder.
        QVERIFY(!QFileInfo::exists(QDir(playlistsDir()).filePath("../x.m3u8")));
        QVERIFY(QFileInfo::exists(listPath("___x.m3u8")));
        QCOMPARE(combo->currentText(), QStringLiteral("___x"));

        // Saving takes the selected tracks before the queue.
        MainWindowTestAccess::activeList(window) = 2;
        auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("tracks"));
        window.findChild<QListWidget*>(QStringLiteral("albums"))->setCurrentRow(0);
        // Any selection left in the tree would be saved as well, so it is cleared before the one
        // row is picked.
        tree->clearSelection();
        tree->topLevelItem(2)->setSelected(true);
        answers.name = QStringLiteral("picked");
        MainWindowTestAccess::savePlaylistAs(window);
        QCOMPARE(readAll(listPath("picked.m3u8")), playlistText({fixture.paths.at(2)}));
        engine.stop();
    }

    // Drops with no playlist selected make "new playlist", then 2, then 3;
    // an album dropped twice is added once.
    void dropsCreateAndExtend()
    {
        UiFixture fixture(2, 3, 300);
        MainWindow& window = fixture.makeWindow();
        window.show();
        fixture.scan();
        auto* combo = window.findChild<QComboBox*>(QStringLiteral("playlists"));
        auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
        auto* playlist = window.findChild<PlaylistTrackTreeWidget*>(QStringLiteral("playlistTracks"));
        LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
        const int firstAlbum = 0;
        QStringList albumPaths;
        // The album holds track ids, not paths; reading them in the album's own order gives the
        // order the dropped album must have in the file.
        for (int id : scanner.albums().at(firstAlbum).trackIds)
            albumPaths << scanner.trackAt(id)->path;
        QCOMPARE(albumPaths.size(), 3);
        // Plays out a drag by hand. The enter event goes first, as in a real drag, and both events
        // go to the viewport, where an item view receives them. No drag is really running, so the
        // override supplies the source widget. The data lives on the stack until both events have
        // been handled.
        auto drop = [&](const char* mime, const QByteArray& payload) {
            QMimeData data;
            data.setData(QString::fromLatin1(mime), payload);
            setDropSourceOverride(albums);
            QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(playlist->viewport(), &enter);
            QDropEvent dropped(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(playlist->viewport(), &dropped);
        };
        for (const char* name : {"new playlist", "new playlist 2", "new playlist 3"}) {
            // Each drop leaves the playlist it made selected. Without this reset the second drop
            // would extend "new playlist" instead of making "new playlist 2".
            combo->setCurrentIndex(-1);
            QVERIFY(MainWindowTestAccess::currentPlaylistPath(window).isEmpty());
            drop(kAlbumsMime, QByteArray::number(firstAlbum));
            QCOMPARE(readAll(listPath(QString::fromLatin1(name) + QStringLiteral(".m3u8"))), playlistText(albumPaths));
            QCOMPARE(combo->currentText(), QString::fromLatin1(name));
            QCOMPARE(playlist->topLevelItemCount(), 3);
        }
        // The same album again, and a track list naming one track twice.
        drop(kAlbumsMime, QByteArray::number(firstAlbum));
        // The library's first album need not be the fixture's first, so the extra track is checked
        // to lie outside the dropped album and swapped for another if it does not.
        QString otherPath = fixture.paths.at(4);
        if (albumPaths.contains(otherPath))
            otherPath = fixture.paths.at(1);
        const int other = MainWindowTestAccess::trackForPath(window, otherPath).id;
        // The payload is a comma-separated list of track ids; an id of 4 would be sent as "4,4".
        drop(kTracksMime, QByteArray::number(other) + "," + QByteArray::number(other));
        // One comparison covers both drops: three tracks, none from the repeated album and one
        // from the doubled id make four.
        QCOMPARE(readAll(listPath("new playlist 3.m3u8")), playlistText(albumPaths + QStringList{otherPath}));
        QCOMPARE(playlist->topLevelItemCount(), 4);
    }

    // Row numbers are padded with zeros to the width of the largest one. The counts sit where that
    // width changes: 9 needs one digit, 10 needs two, 100 needs three.
    void rowNumbersAndLines_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::newRow("9") << 9 << "1" << "9";
        QTest::newRow("10") << 10 << "01" << "10";
        QTest::newRow("100") << 100 << "001" << "100";
    }

    void rowNumbersAndLines()
    {
        QFETCH(int, count);
        QFETCH(QString, first);
        QFETCH(QString, last);
        UiFixture fixture(1, 3, 300);
        // The playlist is written before any window exists, so the folder has to be made here.
        QDir().mkpath(playlistsDir());
        // A comment and an unresolved entry up front: lines are the file's.
        QByteArray text("#EXTM3U\n# note\n/nowhere.flac\n");
        // Three tracks are repeated to reach the count. A playlist file may name a track more than
        // once, and each mention gets its own row.
        for (int i = 0; i < count; ++i)
            text += fixture.paths.at(i % 3).toUtf8() + '\n';
        writeFile(listPath("many.m3u8"), text);
        MainWindow& window = fixture.makeWindow();
        window.show();
        fixture.scan();
        // The only playlist becomes the shown one without being picked in the combo box.
        MainWindowTestAccess::reloadPlaylists(window);
        auto* playlist = window.findChild<PlaylistTrackTreeWidget*>(QStringLiteral("playlistTracks"));
        QCOMPARE(playlist->topLevelItemCount(), count);
        QCOMPARE(playlist->topLevelItem(0)->text(0), first);
        QCOMPARE(playlist->topLevelItem(count - 1)->text(0), last);
        QCOMPARE(playlist->topLevelItem(0)->data(0, Qt::UserRole + 1).toInt(), 3);
        QCOMPARE(playlist->topLevelItem(count - 1)->data(0, Qt::UserRole + 1).toInt(), count + 2);
        QCOMPARE(playlist->topLevelItem(1)->text(1), QStringLiteral("track 2 - artist 1"));
    }

    // Row 3 of 5: all five in the window's queue at position 2, row 3
    // playing, rows 4 and 5 the engine's queue.
    void playFromRowThree()
    {
        UiFixture fixture(1, 5, 20000);
        QDir().mkpath(playlistsDir());
        writeFile(listPath("five.m3u8"), playlistText(fixture.paths));
        MainWindow& window = fixture.makeWindow();
        window.show();
        fixture.scan();
        MainWindowTestAccess::reloadPlaylists(window);
        auto* playlist = window.findChild<PlaylistTrackTreeWidget*>(QStringLiteral("playlistTracks"));
        QCOMPARE(playlist->topLevelItemCount(), 5);
        PlaybackEngine& engine = fixture.engine();
        // Items count from 0, so item 2 is the third row.
        MainWindowTestAccess::onPlaylistTrackActivated(window, playlist->topLevelItem(2));
        // The window keeps the whole list, rows before the played one included, while the engine
        // is given only what comes after it.
        QCOMPARE(MainWindowTestAccess::queueTrackIds(window).size(), 5);
        QCOMPARE(MainWindowTestAccess::queuePosition(window), 2);
        QTRY_COMPARE(engine.currentTrack().path, fixture.paths.at(2));
        // Lets events already posted run before the engine's queue is read.
        QTest::qWait(0);
        QCOMPARE(engine.queue().size(), 2);
        QCOMPARE(engine.queue().at(0).path, fixture.paths.at(3));
        QCOMPARE(engine.queue().at(1).path, fixture.paths.at(4));
        // The play button plays the list from its start.
        MainWindowTestAccess::playCurrentPlaylist(window);
        QTRY_COMPARE(engine.currentTrack().path, fixture.paths.at(0));
        // Started from the first row, one of the five tracks is playing and four wait.
        QCOMPARE(engine.queue().size(), 4);
        engine.stop();
    }

    // Another written form of a file resolves through its canonical path; a
    // URL only by being exactly a track's path.
    void resolvingEntries()
    {
        UiFixture fixture(1, 2, 300);
        // The link is a second name for the second track, which a lookup can reach only by
        // following it to its target.
        QVERIFY(QFile::link(fixture.paths.at(1), fixture.musicDir() + "/elsewhere.lnk"));
        MainWindow& window = fixture.makeWindow();
        window.show();
        fixture.scan();
        Track remote;
        remote.title = QStringLiteral("far");
        remote.album = QStringLiteral("online");
        remote.albumArtist = QStringLiteral("r");
        remote.path = QStringLiteral("https://h.example/a.mp3");
        remote.remoteSite = true;
        // Set after the scan, so the online track joins a library that already holds the two local
        // ones.
        MainWindowTestAccess::scanner(window).setRemoteTracks({remote});
        // Dropping the step out of "album 1" and back, and the "./", leaves "album 1/01.wav", the
        // first track's own path.
        const QString indirect = fixture.musicDir() + "/album 1/../album 1/./01.wav";
        QCOMPARE(MainWindowTestAccess::trackForPath(window, indirect).path, fixture.paths.at(0));
        QCOMPARE(MainWindowTestAccess::trackForPath(window, fixture.musicDir() + "/elsewhere.lnk").path,
                 fixture.paths.at(1));
        QCOMPARE(MainWindowTestAccess::trackForPath(window, remote.path).title, QStringLiteral("far"));
        // A local path may be tidied before it is compared, but the same "./" in a URL makes it a
        // different one. An id of -1 means no track was found.
        QCOMPARE(MainWindowTestAccess::trackForPath(window, "https://h.example/./a.mp3").id, -1);

        QDir().mkpath(playlistsDir());
        // Of the three entries, the first resolves as a file and the last matches the online track
        // exactly. The middle one differs by its "?x" and gets no row, so the online track is row
        // 1 of 2.
        writeFile(listPath("mixed.m3u8"), playlistText({indirect, "https://h.example/a.mp3?x", remote.path}));
        MainWindowTestAccess::reloadPlaylists(window);
        auto* playlist = window.findChild<PlaylistTrackTreeWidget*>(QStringLiteral("playlistTracks"));
        QCOMPARE(playlist->topLevelItemCount(), 2);
        QCOMPARE(playlist->topLevelItem(1)->text(1), QStringLiteral("far - r"));

        // A rescan renumbers the library; the index follows.
        QFile::remove(fixture.paths.at(0));
        fixture.scan();
        // The same lookup succeeded before the file was removed. An index kept from then would
        // still give an id, though the library has been renumbered since.
        QCOMPARE(MainWindowTestAccess::trackForPath(window, indirect).id, -1);
    }

    // Rows carry their file lines: a move past an unresolved entry moves the
    // entries the listener saw.
    void reorderPastUnresolved()
    {
        UiFixture fixture(1, 3, 300);
        QDir().mkpath(playlistsDir());
        const QString path = listPath("order.m3u8");
        writeFile(path, "#EXTM3U\n" + fixture.paths.at(0).toUtf8() + "\n/gone/missing.flac\n" + fixture.paths.at(1).toUtf8()
                            + "\n" + fixture.paths.at(2).toUtf8() + "\n");
        MainWindow& window = fixture.makeWindow();
        window.resize(900, 700);
        window.show();
        // The drop point comes from where a row is drawn, so the window needs a size and a layout
        // first.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        fixture.scan();
        MainWindowTestAccess::reloadPlaylists(window);
        auto* playlist = window.findChild<PlaylistTrackTreeWidget*>(QStringLiteral("playlistTracks"));
        QCOMPARE(playlist->topLevelItemCount(), 3);
        // Row 2 (the third track) dropped onto row 1 (the second track).
        QMimeData data;
        // The payload is the row's index in the view, from 0, not its line in the file.
        data.setData(QString::fromLatin1(kPlaylistIndexesMime), "2");
        // The playlist is named as its own source, which makes this a move within the list.
        setDropSourceOverride(playlist);
        const QPoint at = playlist->visualItemRect(playlist->topLevelItem(1)).center();
        QDragEnterEvent enter(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(playlist->viewport(), &enter);
        QDropEvent drop(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(playlist->viewport(), &drop);
        QCOMPARE(readAll(path), playlistText({fixture.paths.at(0), "/gone/missing.flac", fixture.paths.at(2),
                                              fixture.paths.at(1)}));
        QCOMPARE(playlist->topLevelItem(1)->text(1), QStringLiteral("track 3 - artist 1"));
    }

    // An ".m3u" item is its own file: shown, extended, played and deleted as
    // that file, its ".m3u8" twin untouched.
    void m3uItemIsItsOwnFile()
    {
        UiFixture fixture(1, 3, 20000);
        QDir().mkpath(playlistsDir());
        writeFile(listPath("twin.m3u8"), playlistText({fixture.paths.at(0)}));
        writeFile(listPath("twin.m3u"), playlistText({fixture.paths.at(1), fixture.paths.at(2)}));
        const QByteArray twin = readAll(listPath("twin.m3u8"));
        MainWindow& window = fixture.makeWindow();
        window.show();
        fixture.scan();
        MainWindowTestAccess::reloadPlaylists(window);
        auto* combo = window.findChild<QComboBox*>(QStringLiteral("playlists"));
        auto* playlist = window.findChild<PlaylistTrackTreeWidget*>(QStringLiteral("playlistTracks"));
        // The ".m3u8" file is listed without its extension and the ".m3u" file with it, so the two
        // can be told apart.
        QCOMPARE(combo->count(), 2);
        // Were the name not listed, findText would give -1 and nothing would be selected; the path
        // check that follows would then fail.
        combo->setCurrentIndex(combo->findText(QStringLiteral("twin.m3u")));
        QCOMPARE(MainWindowTestAccess::currentPlaylistPath(window), listPath("twin.m3u"));
        QCOMPARE(playlist->topLevelItemCount(), 2);

        MainWindowTestAccess::addTracksToCurrentPlaylist(window, {MainWindowTestAccess::trackForPath(window, fixture.paths.at(0))});
        QCOMPARE(readAll(listPath("twin.m3u")), playlistText({fixture.paths.at(1), fixture.paths.at(2), fixture.paths.at(0)}));
        QCOMPARE(playlist->topLevelItemCount(), 3);

        MainWindowTestAccess::playCurrentPlaylist(window);
        // The twin starts with the first track, so hearing the second proves that the ".m3u" file
        // was the one played.
        QTRY_COMPARE(fixture.engine().currentTrack().path, fixture.paths.at(1));
        fixture.engine().stop();

        MainWindowTestAccess::deleteCurrentPlaylist(window);
        QVERIFY(!QFileInfo::exists(listPath("twin.m3u")));
        // A byte comparison with the text saved at the start covers the adding as well as the
        // deleting.
        QCOMPARE(readAll(listPath("twin.m3u8")), twin);
        QCOMPARE(combo->count(), 1);
        QCOMPARE(combo->currentText(), QStringLiteral("twin"));
    }

    // A write that fails keeps the old file (a name so long that the save
    // file's temporary name does not fit); a path no line can hold is left
    // out with a message.
    void failedAndRefusedWrites()
    {
        UiFixture fixture(1, 2, 300);
        const QString odd = fixture.musicDir() + "/album 1/line\nbreak.wav";
        // Copied before the scan, so the library takes in the oddly named file like any other.
        QVERIFY(QFile::copy(fixture.paths.at(0), odd));
        QDir().mkpath(playlistsDir());
        // With ".m3u8" the name is 254 bytes long, just inside the usual limit of 255. The file
        // itself can be made, but a temporary name with more than one extra byte cannot.
        const QString longName = QString(249, QLatin1Char('n'));
        writeFile(listPath(longName + ".m3u8"), playlistText({fixture.paths.at(0)}));
        const QByteArray before = readAll(listPath(longName + ".m3u8"));
        MainWindow& window = fixture.makeWindow();
        window.show();
        fixture.scan();
        MainWindowTestAccess::reloadPlaylists(window);
        auto* combo = window.findChild<QComboBox*>(QStringLiteral("playlists"));
        QCOMPARE(combo->currentText(), longName);
        MainWindowTestAccess::addTracksToCurrentPlaylist(window, {MainWindowTestAccess::trackForPath(window, fixture.paths.at(1))});
        // The new text never replaces the old, so the playlist keeps its one track instead of
        // being cut short or emptied.
        QCOMPARE(readAll(listPath(longName + ".m3u8")), before);

        PlaylistRobot answers;
        answers.name = longName;
        MainWindowTestAccess::activeList(window) = 0;
        MainWindowTestAccess::savePlaylistAs(window);
        QCOMPARE(readAll(listPath(longName + ".m3u8")), before);
        // The order matters: consent to replace comes first, then the report that the write
        // failed. Saying yes must not cost the old file.
        QCOMPARE(answers.robot.boxes, (QStringList{"playlist|replace playlist " + longName + "?",
                                                   "playlist|could not save playlist"}));

        answers.robot.boxes.clear();
        // With nothing selected, adding tracks makes a new playlist under a short name, which can
        // be written.
        combo->setCurrentIndex(-1);
        QList<Track> tracks;
        for (const QString& path : {fixture.paths.at(0), odd, fixture.paths.at(1)})
            tracks << MainWindowTestAccess::trackForPath(window, path);
        // The odd file has a valid id, so it is left out below for its name and not because it is
        // unknown to the library.
        QVERIFY(tracks.at(1).id >= 0);
        MainWindowTestAccess::addTracksToCurrentPlaylist(window, tracks);
        // The refused path sits between the other two, so this shows that the rest of the list is
        // still written after it, in order.
        QCOMPARE(readAll(listPath("new playlist.m3u8")), playlistText({fixture.paths.at(0), fixture.paths.at(1)}));
        QCOMPARE(answers.robot.boxes, QStringList{"playlist|skipped 1 track whose name a playlist cannot hold"});
    }
};

// Supplies main with a QApplication, which the widgets need. The class is declared in a source
// file, so its moc output has to be included after it.
QTEST_MAIN(TestWindowPlaylists)
#include "test_window_playlists.moc"
