// The album list and track tree, the queue and transport actions, drag
// payloads and drops, and wheel stepping.
#include "UiFixture.h"

#include "AlbumOrder.h"
#include "ListWidgets.h"
#include "PlaylistReorder.h"
#include "AppPaths.h"
#include "Skin.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPixmapCache>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QSettings>
#include <QtTest>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

// QtTest runs the private slots in declared order, feeds a test from the slot of the same name
// ending in _data, once per row, and calls cleanup after each run. The tests share no window:
// those that need one make their own fixture.
class TestViews : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void sortOrders_data();
    void sortOrders();
    void refillKeepsAlbumSelectionAndScroll();
    void trackNumbersWidenAtTen();
    void catalogueRowsOfOneReleaseShowOnce();
    void placeholderDrawnOncePerLook();
    void coverIconsSizedCroppedAndReadAgain();
    void iconPassLoadsOnlyRowsNearTheScreen();

    void startingAndToggling();
    void playTriesAgainAfterTheDeviceFailed_data();
    void playTriesAgainAfterTheDeviceFailed();
    void backwardAndForward();
    void randomPlaysWhatThereIs();
    void queueColumnThreeRemovesAndVolumeIsNotSaved();
    void playbackErrorBox();
    void albumPlaysThroughGaplessly();

    void payloadsAndReaders();
    void queueDropTable_data();
    void queueDropTable();
    void dropsAddTracksAndPlaceholders();
    void playlistReorder();

    void wheelStepping();
    void miscPageSteps();
    void clickLeftOfTheHandle();
};

namespace {

// Runs the event loop for up to 10 seconds and returns false on a timeout. It returns at once when
// the engine is already in the state, so it proves a change only if the state was another one
// before.
bool waitForState(PlaybackEngine& engine, PlaybackEngine::State state)
{
    return QTest::qWaitFor([&] { return engine.state() == state; }, 10000);
}

// The album has no tracks; only the fields that the sorting tests set apart are filled.
Album album(const QString& title, const QString& date, int order, const QString& artist = QStringLiteral("a"))
{
    Album a;
    a.title = title;
    a.releaseDate = date;
    a.releaseOrder = order;
    a.albumArtists = {artist};
    return a;
}

// pixel is the touchpad's delta and angle the wheel's, where 120 is one notch; the tests leave one
// of them at zero to choose the path. A negative y moves the content down, so the scroll bar's
// value grows.
QWheelEvent wheel(QWidget* widget, QPoint pixel, QPoint angle)
{
    const QPointF at(5, 5);
    return QWheelEvent(at, widget->mapToGlobal(at), pixel, angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                       false);
}

// Rows are found by the id in column 0 rather than by a kept pointer, which a refill of the tree
// would leave dangling. The result is null when no top-level row has the id.
QTreeWidgetItem* rowWithId(QTreeWidget* tree, int id)
{
    for (int row = 0; row < tree->topLevelItemCount(); ++row)
        if (tree->topLevelItem(row)->data(0, Qt::UserRole).toInt() == id)
            return tree->topLevelItem(row);
    return nullptr;
}

// A file that cannot be opened reads as empty, so a missing and an empty file look alike to the
// caller.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failing QVERIFY leaves only this helper: the test is marked as failed but its caller runs on.
// The file is flushed and closed when the QFile goes out of scope.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

// Both overrides are set through free functions and outlast a test, also one that ended early on a
// failed check. Left in place, they would hold a widget or captured local variables of a finished
// test.
void TestViews::cleanup()
{
    setDragRunner({});
    setDropSourceOverride(nullptr);
}

void TestViews::sortOrders_data()
{
    // Rows give the mode and the order of album indexes it should produce, not the titles.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QList<int>>("expected");
    // 0: 2001 order 0 "b"; 1: 1999; 2: undated; 3: 2001 order 2 "a";
    // 4: 2001 order 0 "c"; 5: "Zed" by "A"; albums 0..4 by "a".
    QTest::newRow("alphabetical keeps the library order") << "alphabetical" << QList<int>{0, 1, 2, 3, 4, 5};
    // The titles b, d, e, a, c, Zed are not in alphabetical order themselves, so the indexes
    // coming back unchanged shows that nothing is sorted here.
    QTest::newRow("unknown mode as alphabetical") << "by mood" << QList<int>{0, 1, 2, 3, 4, 5};
    // The empty date comes before 1990 and 1999. The three albums of 2001 follow as 0, 4, 3: those
    // with release order 0 before the one with 2, although that one has the title "a".
    QTest::newRow("release date: undated first") << "release date" << QList<int>{2, 5, 1, 0, 4, 3};
    // The exact mirror of the row above, ties included: 3, 4, 0 for the year 2001.
    QTest::newRow("reverse release date: undated last") << "reverse release date" << QList<int>{3, 4, 0, 1, 5, 2};
    QTest::newRow("cd as reverse release date") << "cd" << QList<int>{3, 4, 0, 1, 5, 2};
    // The release order decides first: four albums with 0, then album 2 with 1, then album 3 with
    // 2. Within order 0 the newer date leads, so 2001, 2001, 1999, 1990.
    QTest::newRow("catalogue order first") << "orvane" << QList<int>{4, 0, 1, 5, 2, 3};
    // Compared by character code, "Z" would sort below the small letters and "A" below "a", and
    // album 5 would end up last instead of first.
    QTest::newRow("reverse alphabetical, case folded") << "reverse alphabetical" << QList<int>{5, 2, 1, 4, 0, 3};
}

void TestViews::sortOrders()
{
    QFETCH(QString, mode);
    QFETCH(QList<int>, expected);
    QList<Album> albums{album("b", "2001", 0), album("d", "1999", 0), album("e", "", 0),
                        album("a", "2001", 2), album("c", "2001", 0), album("Zed", "", 0, "A")};
    // The undated album gets order 1, between the zeros and the 2 of album 3, so that the
    // catalogue mode has three different orders to sort.
    albums[2].releaseOrder = 1;
    albums[5].releaseDate = "1990";
    QList<int> indexes{0, 1, 2, 3, 4, 5};
    // Only the indexes are rearranged; the albums stay where they are, so the numbers keep their
    // meaning in the comparison.
    sortAlbumIndexes(indexes, albums, mode);
    QCOMPARE(indexes, expected);
}

// A refill must give back what the user had: the current album, a further selected row, the
// current track and the scroll position.
void TestViews::refillKeepsAlbumSelectionAndScroll()
{
    UiFixture fixture(30, 2, 200);
    MainWindow& window = fixture.makeWindow();
    window.resize(900, 500);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    fixture.scan();
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    auto* tracks = window.findChild<QTreeWidget*>(QStringLiteral("tracks"));
    QCOMPARE(albums->count(), 30);

    albums->setCurrentRow(20);
    // The number is an index into the scanner's albums, the same one the list's rows carry in
    // UserRole, and not a row number.
    const int shown = MainWindowTestAccess::currentAlbumIndex(window);
    QVERIFY(shown >= 0);
    albums->item(21)->setSelected(true);
    tracks->setCurrentItem(tracks->topLevelItem(1));
    const int currentTrack = tracks->currentItem()->data(0, Qt::UserRole).toInt();
    // Scrolled only after the rows were chosen, because making a row current scrolls it into view
    // and would move the bar again.
    albums->verticalScrollBar()->setValue(albums->verticalScrollBar()->maximum());
    const int scroll = albums->verticalScrollBar()->value();
    // With a list short enough to fit, the value would be 0 before and after and the comparison
    // below would prove nothing.
    QVERIFY(scroll > 0);

    MainWindowTestAccess::refreshAlbumList(window);
    QCOMPARE(MainWindowTestAccess::currentAlbumIndex(window), shown);
    QCOMPARE(albums->currentItem()->data(Qt::UserRole).toInt(), shown);
    QVERIFY(albums->item(21)->isSelected());
    // Compared by id, since the item that was current before may have been deleted by the refill.
    QCOMPARE(tracks->currentItem()->data(0, Qt::UserRole).toInt(), currentTrack);
    QCOMPARE(albums->verticalScrollBar()->value(), scroll);

    // A search that matches nothing empties both views.
    auto* search = window.findChild<QLineEdit*>(QStringLiteral("search"));
    search->setText(QStringLiteral("no such album anywhere"));
    // Called directly, so the checks do not depend on when the changed search text itself leads to
    // a refill.
    MainWindowTestAccess::refreshAlbumList(window);
    QCOMPARE(albums->count(), 0);
    QCOMPARE(tracks->topLevelItemCount(), 0);
    QCOMPARE(MainWindowTestAccess::currentAlbumIndex(window), -1);
}

// The width of the numbers follows the album's track count: nine tracks read 1 to 9, twelve read
// 01 to 12.
void TestViews::trackNumbersWidenAtTen()
{
    for (int count : {9, 12}) {
        UiFixture fixture(1, count, 100);
        MainWindow& window = fixture.makeWindow();
        fixture.scan();
        auto* tracks = window.findChild<QTreeWidget*>(QStringLiteral("tracks"));
        MainWindowTestAccess::refreshTrackList(window, 0);
        QCOMPARE(tracks->topLevelItemCount(), count);
        QStringList numbers;
        for (int row = 0; row < count; ++row)
            numbers << tracks->topLevelItem(row)->text(0);
        QCOMPARE(numbers.first(), count == 9 ? QStringLiteral("1") : QStringLiteral("01"));
        QCOMPARE(numbers.last(), count == 9 ? QStringLiteral("9") : QStringLiteral("12"));
        QCOMPARE(tracks->topLevelItem(0)->text(1), QStringLiteral("track 1 - artist 1"));
        // With the numbers switched off, the column is hidden and its text is empty too.
        fixture.settings.showTrackNumbers = false;
        MainWindowTestAccess::refreshTrackList(window, 0);
        QVERIFY(tracks->isColumnHidden(0));
        QCOMPARE(tracks->topLevelItem(0)->text(0), QString());
    }
}

// Two catalogue entries count as one release when their titles differ only in case and spacing,
// even with different artists and addresses.
void TestViews::catalogueRowsOfOneReleaseShowOnce()
{
    UiFixture fixture(1, 1, 100);
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
    auto remote = [](const QString& album, const QString& artist, const QString& url) {
        Track t;
        t.title = QStringLiteral("song");
        t.album = album;
        t.albumArtist = artist;
        t.artists = {artist};
        t.path = url;
        t.remoteSite = true;
        // The three tracks share this order, and the third also shares its artist with the first,
        // so neither of these alone can be what merges two rows.
        t.releaseOrder = 3;
        t.metadataComplete = true;
        return t;
    };
    // "Same  Title" with two spaces and "same title" make one row and "other" makes the second,
    // hence the count of 2 below.
    scanner.setRemoteTracks({remote(QStringLiteral("Same  Title"), QStringLiteral("x"), QStringLiteral("https://h/1/a.mp3")),
                             remote(QStringLiteral("same title"), QStringLiteral("y"), QStringLiteral("https://h/2/a.mp3")),
                             remote(QStringLiteral("other"), QStringLiteral("x"), QStringLiteral("https://h/3/a.mp3"))});
    auto* sort = window.findChild<QComboBox*>(QStringLiteral("albumSort"));
    // The blocker keeps the combo box from reporting the new mode, so the only refill is the
    // explicit one that follows. It stays in force to the end of the test.
    const QSignalBlocker blocker(sort);
    sort->setCurrentText(QStringLiteral("orvane"));
    MainWindowTestAccess::refreshAlbumList(window);
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    QCOMPARE(albums->count(), 2);
    QVERIFY(albums->property("orvaneMode").toBool());
    QVERIFY(albums->item(0)->data(Qt::UserRole + 10).toBool());
    // The local album stays out of the catalogue view.
    for (int row = 0; row < albums->count(); ++row)
        QVERIFY(scanner.albums().at(albums->item(row)->data(Qt::UserRole).toInt()).hasRemote);
}

// A catalogue list of many rows reads the skin for its "[no cover]"
// placeholder once, not once a row (the skin's file is counted opening), and
// the placeholder follows the skin when the look is applied again.
void TestViews::placeholderDrawnOncePerLook()
{
    UiFixture fixture(1, 1, 100);
    fixture.settings.showAlbumCovers = true;
    fixture.settings.albumCoverSize = 40;
    fixture.settings.skin = QStringLiteral("counted");
    const QString skinFile = QDir(skinsDir()).filePath(QStringLiteral("counted.json"));
    // The file has to exist before the window is made, since the settings already name this skin.
    writeFile(skinFile, R"({"name": "counted", "panelAlt": "#102030"})");
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
    QList<Track> remote;
    // Titles and release orders all differ, so no two of the 300 albums merge and the list has 300
    // rows.
    for (int i = 0; i < 300; ++i) {
        Track t;
        t.title = QStringLiteral("song");
        t.album = QStringLiteral("album %1").arg(i);
        t.albumArtist = QStringLiteral("x");
        t.artists = {t.albumArtist};
        t.path = QStringLiteral("https://h/%1/a.mp3").arg(i);
        t.remoteSite = true;
        t.releaseOrder = i;
        t.metadataComplete = true;
        remote << t;
    }
    scanner.setRemoteTracks(remote);
    auto* sort = window.findChild<QComboBox*>(QStringLiteral("albumSort"));
    const QSignalBlocker blocker(sort);
    sort->setCurrentText(QStringLiteral("orvane"));

    // A read on a non-blocking descriptor fails when no event is left, which ends the loop below;
    // a blocking one would hang there.
    const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watcher >= 0);
    // Closes are watched too: the kernel folds an event into an identical one
    // just before it, so opens alone would read as one.
    QVERIFY(inotify_add_watch(watcher, QFile::encodeName(skinFile).constData(), IN_OPEN | IN_CLOSE_NOWRITE) >= 0);
    // The watch was added after the window and the scan, so only what this refill opens is
    // counted.
    MainWindowTestAccess::refreshAlbumList(window);
    int opens = 0;
    // The bytes are read through an inotify_event pointer, so the buffer needs that type's
    // alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    // One read may return several events. Their length varies, as a name of len bytes can follow
    // the fixed part, so the inner loop steps by both.
    for (ssize_t n; (n = read(watcher, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->mask & IN_OPEN)
                ++opens;
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(watcher);
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    QCOMPARE(albums->count(), 300);
    // The limit leaves room for a few reads in one refill, while a read per row would give at
    // least 300.
    QVERIFY2(opens <= 3, qPrintable(QString::number(opens)));
    // The point lies near the corner, to meet the panelAlt ground and not the lettering: #102030
    // is the colour written to the file above.
    QCOMPARE(MainWindowTestAccess::noCoverPixmap(window, 40).toImage().pixelColor(4, 4), QColor("#102030"));

    writeFile(skinFile, R"({"name": "counted", "panelAlt": "#405060"})");
    // The new colour is expected only after this call; it has to drop the placeholder that was
    // kept for the old look.
    MainWindowTestAccess::applyAppearance(window);
    QCOMPARE(MainWindowTestAccess::noCoverPixmap(window, 40).toImage().pixelColor(4, 4), QColor("#405060"));
}

// Follows one album's icon through its sizes, the crop of a wide picture, a replaced file and the
// fallbacks used without a stored size or cover.
void TestViews::coverIconsSizedCroppedAndReadAgain()
{
    UiFixture fixture(1, 2, 100);
    fixture.settings.albumCoverSize = 0;
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
    // A copy, so the cover path set below reaches only this test's album and not the scanner's.
    Album a = scanner.albums().first();
    const QString coverPath = QDir(fixture.musicDir()).filePath(QStringLiteral("wide.png"));
    QImage wide(200, 100, QImage::Format_RGB32);
    wide.fill(Qt::blue);
    // The temporary painter is destroyed at the end of the statement, so painting has finished
    // before the image is saved.
    QPainter(&wide).fillRect(0, 0, 100, 100, Qt::red); // left half red
    QVERIFY(wide.save(coverPath));
    a.coverPath = coverPath;

    fixture.settings.albumCoverSize = 10;
    QPixmap icon = MainWindowTestAccess::albumCoverPixmap(window, a);
    // A stored size of 10 is raised to the lower limit of 16.
    QCOMPARE(icon.size(), QSize(16, 16));
    fixture.settings.albumCoverSize = 60;
    icon = MainWindowTestAccess::albumCoverPixmap(window, a);
    QCOMPARE(icon.size(), QSize(60, 60));
    // Expanded to the square, the left (red) part stays.
    QCOMPARE(icon.toImage().pixelColor(5, 30), QColor(Qt::red));
    // The 200 x 100 picture becomes 120 x 60 and its first 60 columns are kept, all red. A crop
    // from the middle would begin at column 30 and show blue here, so this pixel tells the two
    // apart.
    QCOMPARE(icon.toImage().pixelColor(55, 30), QColor(Qt::red));

    // A replaced file is read again under a new key.
    QImage green(200, 100, QImage::Format_RGB32);
    green.fill(Qt::green);
    QVERIFY(green.save(coverPath));
    // The file was rewritten within moments, so its time could equal the old one. Setting it 5
    // seconds ahead makes the modification time differ for certain.
    const qint64 later = QDateTime::currentSecsSinceEpoch() + 5;
    struct timespec times[2] = {{later, 0}, {later, 0}};
    QCOMPARE(utimensat(AT_FDCWD, QFile::encodeName(coverPath).constData(), times, 0), 0);
    icon = MainWindowTestAccess::albumCoverPixmap(window, a);
    QCOMPARE(icon.toImage().pixelColor(30, 30), QColor(Qt::green));

    // Without a stored size the skin's size applies (classic: 30).
    fixture.settings.albumCoverSize = 0;
    QCOMPARE(MainWindowTestAccess::albumCoverPixmap(window, a).size(),
             QSize(loadSkin(fixture.settings.skin).albumCoverSize, loadSkin(fixture.settings.skin).albumCoverSize));
    // An album of two tracks inside the library shows its folder's image.
    Album plain = scanner.albums().first();
    // Without a cover path of its own the album has to fall back to the folder; this too is a copy
    // of the scanner's entry.
    plain.coverPath.clear();
    QImage folderImage(64, 64, QImage::Format_RGB32);
    folderImage.fill(Qt::yellow);
    QVERIFY(folderImage.save(QDir(fixture.musicDir()).filePath(QStringLiteral("album 1/cover.png"))));
    fixture.settings.albumCoverSize = 32;
    QCOMPARE(MainWindowTestAccess::albumCoverPixmap(window, plain).toImage().pixelColor(16, 16), QColor(Qt::yellow));
    QVERIFY(!MainWindowTestAccess::trackCoverPixmap(window, *scanner.trackAt(plain.trackIds.first())).isNull());

    // The placeholder: two lines below 34 px, its own cache entry per size.
    QCOMPARE(MainWindowTestAccess::noCoverPixmap(window, 8).size(), QSize(16, 16));
}

// Counts the cover reads of one icon pass, then of a repeated pass, and checks after scrolling
// which rows still hold a real cover.
void TestViews::iconPassLoadsOnlyRowsNearTheScreen()
{
    UiFixture fixture(80, 1, 100);
    fixture.settings.albumCoverSize = 24;
    MainWindow& window = fixture.makeWindow();
    window.resize(900, 500);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    fixture.scan();
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    QCoreApplication::processEvents();
    // Loads begun by the scan must have ended first, or they would be added to the counter reset
    // on the next line.
    QTRY_VERIFY(MainWindowTestAccess::coverLoader(window).isIdle());
    MainWindowTestAccess::albumCoverReads(window) = 0;
    // The pass remembers the view it last served in this property. Cleared, together with the
    // per-row flags below, it makes the pass start afresh.
    albums->setProperty("visibleAlbumIconSignature", QVariant());
    // UserRole + 1 tells whether the row holds a real cover rather than the placeholder.
    for (int row = 0; row < albums->count(); ++row)
        albums->item(row)->setData(Qt::UserRole + 1, false);
    MainWindowTestAccess::loadVisibleAlbumIcons(window);
    const int first = albums->property("visibleAlbumIconFirst").toInt();
    const int last = albums->property("visibleAlbumIconLast").toInt();
    // The row 2 pixels above the lower edge is the last one in view, even when only its top shows.
    const int visible = albums->row(albums->itemAt(albums->viewport()->width() / 2, albums->viewport()->height() - 2));
    QCOMPARE(first, 0);
    // The pass reaches three rows past the last visible one and is capped at the end of the list.
    QCOMPARE(last, qMin(albums->count() - 1, visible + 3));
    // Both ends are included: rows 0 to 18, for example, would take 19 reads.
    QCOMPARE(MainWindowTestAccess::albumCoverReads(window), last - first + 1);
    // A repeat pass reads nothing.
    MainWindowTestAccess::loadVisibleAlbumIcons(window);
    QCOMPARE(MainWindowTestAccess::albumCoverReads(window), last - first + 1);
    // Scrolled to the end: rows left behind fall back to the placeholder.
    albums->scrollToBottom();
    MainWindowTestAccess::loadVisibleAlbumIcons(window);
    QTRY_VERIFY(MainWindowTestAccess::coverLoader(window).isIdle());
    int real = 0;
    for (int row = 0; row < albums->count(); ++row)
        if (albums->item(row)->data(Qt::UserRole + 1).toBool())
            ++real;
    // The number of real covers equals the new range exactly, so the rows loaded at the top have
    // given theirs up; row 0 is checked by itself below.
    QCOMPARE(real, albums->property("visibleAlbumIconLast").toInt() - albums->property("visibleAlbumIconFirst").toInt() + 1);
    QVERIFY(!albums->item(0)->data(Qt::UserRole + 1).toBool());
}

// One button starts, pauses and resumes. Which of these it does depends on the current row, the
// playing track and the preference for pausing, and these steps go through the cases in turn.
void TestViews::startingAndToggling()
{
    UiFixture fixture(2, 3, 20000);
    // With autoplay off, a track's end or a queue does not change the current track behind the
    // checks.
    fixture.settings.autoplay = false;
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    PlaybackEngine& engine = fixture.engine();
    auto* tracks = window.findChild<QTreeWidget*>(QStringLiteral("tracks"));
    MainWindowTestAccess::refreshTrackList(window, 0);
    const int first = tracks->topLevelItem(0)->data(0, Qt::UserRole).toInt();
    const int second = tracks->topLevelItem(1)->data(0, Qt::UserRole).toInt();

    // Only an album current: its first listed track starts.
    tracks->setCurrentItem(nullptr);
    MainWindowTestAccess::togglePlayPause(window);
    QVERIFY(waitForState(engine, PlaybackEngine::Playing));
    QCOMPARE(MainWindowTestAccess::playingTrackId(window), first);
    QCOMPARE(engine.currentTrack().id, first);

    // The playing track selected: pause, then resume.
    tracks->setCurrentItem(rowWithId(tracks, first));
    MainWindowTestAccess::togglePlayPause(window);
    QVERIFY(waitForState(engine, PlaybackEngine::Paused));
    MainWindowTestAccess::togglePlayPause(window);
    QVERIFY(waitForState(engine, PlaybackEngine::Playing));

    // Another track selected: it starts, unless pausing is preferred.
    tracks->setCurrentItem(rowWithId(tracks, second));
    // The preference outranks the selected row: the second track is current in the list, yet the
    // first one is paused and stays loaded.
    fixture.settings.preferPauseOverPlay = true;
    MainWindowTestAccess::togglePlayPause(window);
    QVERIFY(waitForState(engine, PlaybackEngine::Paused));
    QCOMPARE(engine.currentTrack().id, first);
    fixture.settings.preferPauseOverPlay = false;
    MainWindowTestAccess::togglePlayPause(window);
    // The id is waited for before the state, because the engine may take a moment to change to the
    // new track.
    QTRY_COMPARE(engine.currentTrack().id, second);
    QVERIFY(waitForState(engine, PlaybackEngine::Playing));
    QCOMPARE(MainWindowTestAccess::playingTrackId(window), second);

    // The label says what a click does: with another album shown and no
    // row selected, the button starts that album.
    auto* button = window.findChild<QPushButton*>(QStringLiteral("playPauseButton"));
    MainWindowTestAccess::updatePlayButtonText(window);
    QCOMPARE(button->text(), QStringLiteral("pause"));
    MainWindowTestAccess::refreshTrackList(window, 1);
    // With no current row only the shown album is left to start, and it is not the one playing.
    // The label therefore has to read "play" although the engine is still playing.
    tracks->setCurrentItem(nullptr);
    MainWindowTestAccess::updatePlayButtonText(window);
    QCOMPARE(button->text(), QStringLiteral("play"));
    button->click();
    QTRY_COMPARE(engine.currentTrack().id, tracks->topLevelItem(0)->data(0, Qt::UserRole).toInt());
    engine.stop();
}

void TestViews::playTriesAgainAfterTheDeviceFailed_data()
{
    // The second row selects another track as well as preferring pause, so the button has to
    // return to the held track rather than the selected one.
    QTest::addColumn<bool>("preferPause");
    QTest::newRow("playing track selected") << false;
    QTest::newRow("pause preferred, another track selected") << true;
}

// SDL's file-writing driver stands in for a sound server: a write to
// /dev/full fails, which SDL takes as the device going away, and a file in a
// missing folder cannot be opened, as when no output device is left. The
// first write fails at once, while the device may still be starting: the
// loss is then heard while the track plays (it pauses) or found as it
// starts (the start fails); either way it is told and the track is held.
void TestViews::playTriesAgainAfterTheDeviceFailed()
{
    QFETCH(bool, preferPause);
    // The destructor restores the variables on every way out, including the early return of a
    // failed check. Declared first, it is destroyed last, so the fixture's engine is gone before
    // the driver changes back.
    struct Environment
    {
        QByteArray driver = qgetenv("SDL_AUDIODRIVER");
        ~Environment()
        {
            qputenv("SDL_AUDIODRIVER", driver);
            qunsetenv("SDL_DISKAUDIOFILE");
        }
    } restore;
    QTemporaryDir output;
    QVERIFY(output.isValid());
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", "/dev/full");

    UiFixture fixture(1, 2, 20000);
    fixture.settings.autoplay = false;
    // An error box is modal and would hold the test until somebody answered it; the errors are
    // read from the spy instead.
    fixture.settings.showPlaybackErrors = false;
    fixture.settings.preferPauseOverPlay = preferPause;
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    PlaybackEngine& engine = fixture.engine();
    // Connected before playback starts, so a loss at the very first write is recorded.
    QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
    auto* tracks = window.findChild<QTreeWidget*>(QStringLiteral("tracks"));
    auto* play = window.findChild<QPushButton*>(QStringLiteral("playPauseButton"));
    MainWindowTestAccess::refreshTrackList(window, 0);
    QCOMPARE(tracks->topLevelItemCount(), 2);
    const int first = tracks->topLevelItem(0)->data(0, Qt::UserRole).toInt();
    const int second = tracks->topLevelItem(1)->data(0, Qt::UserRole).toInt();
    tracks->setCurrentItem(rowWithId(tracks, first));
    MainWindowTestAccess::startTrack(window, first);
    // contains looks for the exact argument list anywhere among the recorded errors, because the
    // loss need not be the only or the last one.
    QTRY_VERIFY_WITH_TIMEOUT(errors.contains(QVariantList{QStringLiteral("audio device lost")})
                                 && (engine.state() == PlaybackEngine::Paused
                                     || engine.state() == PlaybackEngine::Error),
                             15000);
    QCOMPARE(engine.currentTrack().id, first);
    // Moves the held track while no device plays it. The resumed start must begin here, which the
    // position check at the end relies on.
    engine.seek(5000);

    // No device to open: play says so and keeps the track.
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(output.filePath(QStringLiteral("missing/out.raw"))));
    if (preferPause)
        tracks->setCurrentItem(rowWithId(tracks, second));
    play->click();
    // Compared without waiting: the failed start has to be known by the time the click returns.
    QCOMPARE(engine.state(), PlaybackEngine::Error);
    QCOMPARE(errors.last().at(0).toString(), QStringLiteral("could not start audio device"));
    QCOMPARE(engine.currentTrack().id, first);

    // A device again: the button plays the same track on from where it was.
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(output.filePath(QStringLiteral("out.raw"))));
    play->click();
    QVERIFY(waitForState(engine, PlaybackEngine::Playing));
    QCOMPARE(engine.currentTrack().id, first);
    QCOMPARE(MainWindowTestAccess::playingTrackId(window), first);
    // A restart from the beginning would read close to 0 here, so 5000 or more shows that the
    // earlier seek survived the failed attempt.
    QVERIFY2(engine.positionMs() >= 5000, qPrintable(QString::number(engine.positionMs())));
    QCOMPARE(play->text(), QStringLiteral("pause"));
}

// Both buttons depend on the position in the track, on how playback was started and on autoplay;
// the sections below change one of these at a time.
void TestViews::backwardAndForward()
{
    UiFixture fixture(1, 3, 20000);
    fixture.settings.autoplay = false;
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    PlaybackEngine& engine = fixture.engine();
    auto* tracks = window.findChild<QTreeWidget*>(QStringLiteral("tracks"));
    MainWindowTestAccess::refreshTrackList(window, 0);
    QList<int> ids;
    for (int row = 0; row < 3; ++row)
        ids << tracks->topLevelItem(row)->data(0, Qt::UserRole).toInt();

    // Forward steps through the album; on its last track it does nothing.
    MainWindowTestAccess::startTrack(window, ids.at(1));
    QVERIFY(waitForState(engine, PlaybackEngine::Playing));
    MainWindowTestAccess::playNext(window);
    QTRY_COMPARE(engine.currentTrack().id, ids.at(2));
    MainWindowTestAccess::playNext(window);
    // A fixed wait gives a wrong switch time to happen. QTRY_COMPARE would pass at once, since the
    // id is already the expected one.
    QTest::qWait(100);
    QCOMPARE(engine.currentTrack().id, ids.at(2));

    // Early in a track backward goes to the previous one; the first track
    // restarts itself.
    MainWindowTestAccess::playPrevious(window);
    QTRY_COMPARE(engine.currentTrack().id, ids.at(1));
    MainWindowTestAccess::startTrack(window, ids.at(0));
    QTRY_COMPARE(engine.currentTrack().id, ids.at(0));
    QVERIFY(waitForState(engine, PlaybackEngine::Playing));
    MainWindowTestAccess::playPrevious(window);
    QTRY_COMPARE(engine.currentTrack().id, ids.at(0));

    // Past a tenth of the track backward seeks to its start.
    engine.seek(5000);
    // Waits for the seek to take effect; asked too early, the window would still see a position
    // near the start and take the other branch.
    QTRY_VERIFY(engine.positionMs() >= 5000);
    MainWindowTestAccess::playPrevious(window);
    // A tenth of the 20000 is 2000, so 5000 was past it and a value below 2000 means the seek back
    // took place.
    QTRY_VERIFY(engine.positionMs() < 2000);
    QCOMPARE(engine.currentTrack().id, ids.at(0));

    // On the first entry of a list played as a whole, backward does nothing.
    QList<Track> list;
    for (int id : ids)
        list << *MainWindowTestAccess::scanner(window).trackAt(id);
    // Started at index 0, the first track plays and the other two go into the engine's queue.
    MainWindowTestAccess::playTracksFrom(window, list, 0);
    QTRY_COMPARE(engine.currentTrack().id, ids.at(0));
    QVERIFY(waitForState(engine, PlaybackEngine::Playing));
    MainWindowTestAccess::playPrevious(window);
    QTest::qWait(100);
    QCOMPARE(engine.currentTrack().id, ids.at(0));
    // Doing nothing includes the queue: both waiting tracks are still there.
    QCOMPARE(engine.queue().size(), 2);
    // Forward with autoplay on takes the engine's queue.
    fixture.settings.autoplay = true;
    MainWindowTestAccess::playNext(window);
    QTRY_COMPARE(engine.currentTrack().id, ids.at(1));
    // Back again within the list: the first entry plays, the rest re-queued.
    MainWindowTestAccess::playPrevious(window);
    QTRY_COMPARE(engine.currentTrack().id, ids.at(0));
    // Forward had taken one track off the queue, leaving one. Going back has to put it in again,
    // which makes two.
    QCOMPARE(engine.queue().size(), 2);

    // A track from outside the list empties the window's queue.
    MainWindowTestAccess::startTrack(window, ids.at(2));
    QTRY_COMPARE(engine.currentTrack().id, ids.at(2));
    QVERIFY(MainWindowTestAccess::queueTrackIds(window).isEmpty());
    engine.stop();
}

// Five tracks are asked for and three exist: one plays and two wait, without repeats.
void TestViews::randomPlaysWhatThereIs()
{
    UiFixture fixture(1, 3, 20000);
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    window.findChild<QSpinBox*>(QStringLiteral("queueRandomCount"))->setValue(5);
    MainWindowTestAccess::playRandomTracks(window);
    PlaybackEngine& engine = fixture.engine();
    QVERIFY(waitForState(engine, PlaybackEngine::Playing));
    // Gathered as a set, so a track chosen twice would bring the size below 3.
    QSet<int> ids{engine.currentTrack().id};
    for (const Track& t : engine.queue())
        ids.insert(t.id);
    QCOMPARE(ids.size(), 3);
    QCOMPARE(engine.queue().size(), 2);
    engine.stop();
}

// Covers two rules: a click on the "x" removes one entry and touches nothing else, and moving the
// volume slider does not write the settings file.
void TestViews::queueColumnThreeRemovesAndVolumeIsNotSaved()
{
    UiFixture fixture(1, 3, 20000);
    fixture.settings.autoplay = false;
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    PlaybackEngine& engine = fixture.engine();
    const QList<Track> all = MainWindowTestAccess::scanner(window).tracks();
    // Paused, the current track cannot run out and take an entry from the queue while the rows are
    // counted.
    engine.playNowPaused(all.at(0));
    QVERIFY(waitForState(engine, PlaybackEngine::Paused));
    engine.enqueue(all.at(1));
    engine.enqueue(all.at(2));
    auto* queue = window.findChild<QTreeWidget*>(QStringLiteral("queue"));
    // The view follows the engine's queue through the event loop, so the rows may appear a moment
    // later.
    QTRY_COMPARE(queue->topLevelItemCount(), 2);
    QCOMPARE(queue->topLevelItem(1)->text(0), QStringLiteral("2"));
    QCOMPARE(queue->topLevelItem(1)->text(3), QStringLiteral("x"));
    // A real double click reports a click first and then the double click. Together they may
    // remove only one entry, and the second must not start the row that moved up.
    emit queue->itemClicked(queue->topLevelItem(0), 3);
    emit queue->itemDoubleClicked(queue->topLevelItem(0), 3);
    QTRY_COMPARE(engine.queue().size(), 1);
    QCOMPARE(engine.queue().first().id, all.at(2).id);
    QCOMPARE(engine.currentTrack().id, all.at(0).id);
    QCOMPARE(engine.state(), PlaybackEngine::Paused);

    const QString ini = QSettings().fileName();
    // The file's bytes are compared before and after, while the record and the engine both take
    // the new volume: 75 on the slider is 0.75.
    const QByteArray before = readAll(ini);
    window.findChild<QSlider*>(QStringLiteral("volume"))->setValue(75);
    QCOMPARE(fixture.settings.volume, 0.75);
    QCOMPARE(engine.volume(), 0.75);
    QCOMPARE(readAll(ini), before);
    engine.stop();
}

void TestViews::playbackErrorBox()
{
    for (bool show : {true, false}) {
        UiFixture fixture(1, 1, 200);
        fixture.settings.showPlaybackErrors = show;
        MainWindow& window = fixture.makeWindow();
        QString seen;
        // Queued before the error is emitted, because the emit does not return while the box is
        // open. The timer fires inside the box's own loop, reads it and closes it.
        QTimer::singleShot(0, &window, [&seen] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                seen = box->windowTitle() + QLatin1Char('|') + box->text();
                box->accept();
            }
        });
        emit fixture.engine().errorOccured(QStringLiteral("could not open file"));
        // Without a box the timer has not run yet; it runs here, finds no modal window and leaves
        // the text empty.
        QCoreApplication::processEvents();
        QCOMPARE(seen, show ? QStringLiteral("playback|could not open file") : QString());
    }
}

void TestViews::albumPlaysThroughGaplessly()
{
    UiFixture fixture(1, 3, 400);
    fixture.settings.autoplay = true;
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    PlaybackEngine& engine = fixture.engine();
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    MainWindowTestAccess::refreshAlbumList(window);
    albums->setCurrentRow(0);
    // Filled by the handlers below: the ids started, then the first id and the length of the queue
    // as seen just after each start.
    QList<int> started;
    QList<int> queueHeads;
    QList<int> queueSizes;
    // Every start and every stop, in order: a gapless album plays through
    // with one stop at its very end, and a missed switch shows as a stop
    // between two starts.
    QStringList events;
    connect(&engine, &PlaybackEngine::trackStarted, this, [&](const Track& t) {
        started << t.id;
        events << QStringLiteral("start %1").arg(t.id);
        // The window's handlers have run: the next album track is queued.
        QTimer::singleShot(0, this, [&] {
            queueSizes << int(engine.queue().size());
            // -1 stands for an empty queue, as after the start of the last track.
            queueHeads << (engine.queue().isEmpty() ? -1 : engine.queue().first().id);
        });
    });
    connect(&engine, &PlaybackEngine::stateChanged, this, [&](PlaybackEngine::State state) {
        if (state == PlaybackEngine::Stopped)
            events << QStringLiteral("stop");
    });
    // Emitted in place of a real double click, which is what starts the album.
    emit albums->itemDoubleClicked(albums->item(0));
    // The state reads as stopped a moment before the change is signalled, so
    // the wait is for the signal itself: the stop after the third start.
    QTRY_VERIFY_WITH_TIMEOUT(started.size() >= 3 && events.last() == QLatin1String("stop"), 25000);
    const QList<int> album = MainWindowTestAccess::scanner(window).albums().first().trackIds;
    QCOMPARE(events, (QStringList{QStringLiteral("start %1").arg(album.at(0)), QStringLiteral("start %1").arg(album.at(1)),
                                  QStringLiteral("start %1").arg(album.at(2)), QStringLiteral("stop")}));
    QCOMPARE(started, album);
    // The last sample is taken by a timer of its own and may come after the events already
    // checked.
    QTRY_COMPARE(queueSizes.size(), 3);
    // The window queues one track ahead and not the rest of the album: one waiting after the first
    // and second start, none after the third.
    QCOMPARE(queueSizes, (QList<int>{1, 1, 0}));
    QCOMPARE(queueHeads, (QList<int>{album.at(1), album.at(2), -1}));
}

// Checks what the lists write into a drag and what the reader makes of such text, without any drag
// by mouse.
void TestViews::payloadsAndReaders()
{
    QTreeWidget dummyParent;
    QueueTreeWidget queue;
    queue.setSelectionMode(QAbstractItemView::ExtendedSelection);
    for (int i = 0; i < 5; ++i) {
        auto* item = new QTreeWidgetItem(&queue, {QString::number(i + 1)});
        item->setData(0, Qt::UserRole, i);
    }
    for (int i = 0; i < 3; ++i)
        queue.topLevelItem(i)->setSelected(true);
    // The caller owns the payload, so it is held by a unique_ptr and replaced with reset below.
    std::unique_ptr<QMimeData> data(queue.dragPayload());
    // The stored values of the selected rows, one to a line, in row order.
    QCOMPARE(data->data(QString::fromLatin1(kQueueIndexesMime)), QByteArray("0\n1\n2"));

    PlaylistAlbumListWidget albums;
    for (int i = 0; i < 9; ++i) {
        auto* item = new QListWidgetItem(QString::number(i), &albums);
        item->setData(Qt::UserRole, i);
    }
    // NoUpdate makes row 7 current without selecting it, so the payload has to fall back to the
    // current row.
    albums.setCurrentRow(7, QItemSelectionModel::NoUpdate);
    data.reset(albums.dragPayload());
    QCOMPARE(data->data(QString::fromLatin1(kAlbumsMime)), QByteArray("7"));

    PlaylistTrackTreeWidget tracks;
    tracks.setSelectionMode(QAbstractItemView::ExtendedSelection);
    for (int id : {9, 3, 5}) {
        auto* item = new QTreeWidgetItem(&tracks, {QString::number(id)});
        item->setData(0, Qt::UserRole, id);
    }
    tracks.topLevelItem(1)->setSelected(true);
    tracks.topLevelItem(2)->setSelected(true);
    // The selected rows 1 and 2 hold the ids 3 and 5. One payload carries both forms: the ids
    // joined by a comma, the row numbers by a line break.
    data.reset(tracks.dragPayload());
    QCOMPARE(data->data(QString::fromLatin1(kTracksMime)), QByteArray("3,5"));
    QCOMPARE(data->data(QString::fromLatin1(kPlaylistIndexesMime)), QByteArray("1\n2"));
    // Nothing selected and no current row: no payload of ours.
    PlaylistTrackTreeWidget empty;
    QVERIFY(!empty.dragPayload());

    // The drag runs through the runner, so a test sees the actions too.
    Qt::DropActions actions;
    // The runner takes the place of a real drag, which would run a loop of its own until the mouse
    // is released. It holds a reference to a local variable, and cleanup() removes it afterwards.
    setDragRunner([&actions](QWidget*, QMimeData*, Qt::DropActions allowed, Qt::DropAction) { actions = allowed; });
    QMetaObject::invokeMethod(&queue, "startDrag", Q_ARG(Qt::DropActions, Qt::MoveAction));
    Q_UNUSED(dummyParent);

    // Zero and negative numbers are written like the others; this function does no filtering.
    QCOMPARE(encodeIdList({0, -4, 12}), QByteArray("0\n-4\n12"));
    QMimeData junk;
    junk.setData(QString::fromLatin1(kQueueIndexesMime), QByteArray("3, 5\n x\n7\n\n3,+8,1e2"));
    // Commas and line breaks both separate, and blanks are trimmed. "x", the empty line and "1e2"
    // are no whole numbers and drop out, the second 3 is a repeat, and "+8" reads as 8.
    QCOMPARE(readIndexPayload(&junk, kQueueIndexesMime), (QList<int>{3, 5, 7, 8}));
    // A format that is absent and a null payload both read as an empty list.
    QCOMPARE(readIndexPayload(&junk, kAlbumsMime), QList<int>());
    QCOMPARE(readIndexPayload(nullptr, kAlbumsMime), QList<int>());
}

void TestViews::queueDropTable_data()
{
    QTest::addColumn<QList<int>>("dragged");
    QTest::addColumn<int>("ontoRow");
    QTest::addColumn<QList<int>>("expected");
    // Dropped rows go in before the row they land on, and 3 and 4 already stand before 5.
    QTest::newRow("3,4 onto 5: unchanged") << QList<int>{3, 4} << 5 << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Taking out 0 and 1 moves the target up, so the place is found by the row itself and not by
    // the old number 9: they land just before it.
    QTest::newRow("0,1 onto 9") << QList<int>{0, 1} << 9 << QList<int>{2, 3, 4, 5, 6, 7, 8, 0, 1, 9};
    // -1 asks for a drop on the empty space under the last row.
    QTest::newRow("below the rows: to the end") << QList<int>{1, 4} << -1 << QList<int>{0, 2, 3, 5, 6, 7, 8, 9, 1, 4};
    // Only 0 to 9 exist, so 30 is passed over while 9 still moves to the front.
    QTest::newRow("out of range ignored") << QList<int>{9, 30} << 0 << QList<int>{9, 0, 1, 2, 3, 4, 5, 6, 7, 8};
}

void TestViews::queueDropTable()
{
    QFETCH(QList<int>, dragged);
    QFETCH(int, ontoRow);
    QFETCH(QList<int>, expected);
    UiFixture fixture(1, 10, 20000);
    MainWindow& window = fixture.makeWindow();
    // Tall enough for ten rows and some blank space under them, which the drop below the rows
    // needs.
    window.resize(900, 1600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    fixture.scan();
    PlaybackEngine& engine = fixture.engine();
    const QList<Track> all = MainWindowTestAccess::scanner(window).tracks();
    QList<Track> queued;
    for (int i = 0; i < 10; ++i) {
        Track t = all.at(i);
        // The title is replaced by the start position, so the order can be read back from the
        // engine's queue.
        t.title = QString::number(i);
        queued << t;
    }
    engine.setQueue(queued);
    auto* queue = window.findChild<QueueTreeWidget*>(QStringLiteral("queue"));
    window.findChild<QTabWidget*>(QStringLiteral("toolsTabs"))->setCurrentIndex(0);
    QTRY_COMPARE(queue->topLevelItemCount(), 10);
    // The rows have to be laid out before their rectangles are asked for.
    QCoreApplication::processEvents();

    QMimeData data;
    data.setData(QString::fromLatin1(kQueueIndexesMime), encodeIdList(dragged));
    QPoint at = ontoRow >= 0 ? queue->visualItemRect(queue->topLevelItem(ontoRow)).center()
                             : QPoint(10, queue->viewport()->height() - 2);
    // Makes sure that the point for -1 really lies below the rows; over a row it would test
    // another case.
    QVERIFY(ontoRow >= 0 || !queue->itemAt(at));
    // An event built by hand comes from no real drag and so has no source widget; the override
    // names the queue, which makes this a move within it.
    setDropSourceOverride(queue);
    QDragEnterEvent enter(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Sent to the viewport, which is where an item view receives its drag events, and before the
    // drop, as in a real drag.
    QApplication::sendEvent(queue->viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(queue->viewport(), &drop);
    QList<int> order;
    for (const Track& t : engine.queue())
        order << t.title.toInt();
    QCOMPARE(order, expected);
}

void TestViews::dropsAddTracksAndPlaceholders()
{
    UiFixture fixture(2, 2, 20000);
    MainWindow& window = fixture.makeWindow();
    window.show();
    fixture.scan();
    PlaybackEngine& engine = fixture.engine();
    auto* queue = window.findChild<QueueTreeWidget*>(QStringLiteral("queue"));
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    auto* playlist = window.findChild<PlaylistTrackTreeWidget*>(QStringLiteral("playlistTracks"));

    // An album dropped on the queue appends its tracks.
    QMimeData data;
    // The payload names the album by its index in the scanner's list, so 1 is the second album.
    data.setData(QString::fromLatin1(kAlbumsMime), QByteArray("1"));
    setDropSourceOverride(albums);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(queue->viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(queue->viewport(), &drop);
    // Two tracks an album, and both are waiting.
    QCOMPARE(engine.queue().size(), 2);
    QCOMPARE(engine.queue().first().id, MainWindowTestAccess::scanner(window).albums().at(1).trackIds.first());

    // A drag from elsewhere is not taken.
    setDropSourceOverride(&window);
    QDragEnterEvent foreign(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Starts as refused, so an accepted state at the end could only come from the view.
    foreign.setAccepted(false);
    QApplication::sendEvent(queue->viewport(), &foreign);
    QVERIFY(!foreign.isAccepted());

    // The playlist view says where to drop while a drag is over it.
    setDropSourceOverride(albums);
    QDragMoveEvent over(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(playlist->viewport(), &over);
    QCOMPARE(playlist->placeholderText(), QStringLiteral("drag here"));
    QDragLeaveEvent leave;
    QApplication::sendEvent(playlist->viewport(), &leave);
    QCOMPARE(playlist->placeholderText(), QStringLiteral("drag here")); // no playlist selected
}

// The view shows only entries that resolved, while the file has further lines, so rows are turned
// into lines through rowLines before anything moves.
void TestViews::playlistReorder()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("list.m3u8"));
    // Lines: 0 header, 1 a, 2 comment, 3 missing (unresolved), 4 b, 5 blank, 6 c, 7 d.
    writeFile(path, "#EXTM3U\n/m/a.flac\n# note\n/m/missing.flac\n/m/b.flac\n\n/m/c.flac\n/m/d.flac\n");
    // The view shows a, b, c, d (rows 0..3) on lines 1, 4, 6, 7.
    const QList<int> rowLines{1, 4, 6, 7};
    // Rows 2 and 3 (c, d) onto row 0: before a; the unresolved entry stays
    // after a.
    QVERIFY(reorderPlaylistFile(path, rowLines, {3, 2}, 0));
    QCOMPARE(readAll(path), QByteArray("#EXTM3U\n/m/c.flac\n/m/d.flac\n/m/a.flac\n/m/missing.flac\n/m/b.flac\n"));

    // Row 0 to the end, through the rows as they are now.
    QVERIFY(reorderPlaylistFile(path, {1, 2, 3, 5}, {0}, -1));
    QCOMPARE(readAll(path), QByteArray("#EXTM3U\n/m/d.flac\n/m/a.flac\n/m/missing.flac\n/m/b.flac\n/m/c.flac\n"));

    // A write that cannot happen leaves the file whole.
    const QByteArray before = readAll(path);
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const bool writable = QFileInfo(dir.path()).isWritable(); // root ignores the bits
    const bool moved = reorderPlaylistFile(path, {1, 2, 3, 5, 6}, {0}, -1);
    // Restored before the checks, since a failed check returns at once and the temporary folder
    // could then not be removed.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!writable) {
        QVERIFY(!moved);
        QCOMPARE(readAll(path), before);
    }
    // A missing file and, below it, an empty list of rows are both refused with false.
    QVERIFY(!reorderPlaylistFile(dir.filePath(QStringLiteral("absent.m3u8")), rowLines, {0}, 1));
    QVERIFY(!reorderPlaylistFile(path, rowLines, {}, 1));
}

// Small wheel movements are added up until they make a whole row or notch, and what is left over
// is kept for the next event.
void TestViews::wheelStepping()
{
    PlaylistAlbumListWidget list;
    // Exactly five rows of 24 pixels inside the frame, which fixes the page size used further
    // down.
    list.resize(200, 24 * 5 + 2 * list.frameWidth());
    list.setUniformItemSizes(true);
    for (int i = 0; i < 100; ++i) {
        auto* item = new QListWidgetItem(QString::number(i), &list);
        item->setSizeHint(QSize(100, 24));
    }
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    QScrollBar* bar = list.verticalScrollBar();
    // Scrolling by item makes the bar count rows, so 50 is row 50 with room to move both ways.
    list.setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    bar->setValue(50);

    // 10 px a step on 24 px rows: one row on the third event, 6 kept.
    for (int i = 0; i < 2; ++i) {
        QWheelEvent e = wheel(&list, QPoint(0, -10), QPoint(0, 0));
        QApplication::sendEvent(list.viewport(), &e);
    }
    QCOMPARE(bar->value(), 50);
    QWheelEvent third = wheel(&list, QPoint(0, -10), QPoint(0, 0));
    QApplication::sendEvent(list.viewport(), &third);
    QCOMPARE(bar->value(), 51);
    // The remainder keeps its direction: -30 pixels less one row of 24 leaves -6.
    QCOMPARE(list.property("exactPixelWheelRemainder").toInt(), -6);

    // 60 + 60 makes one notch of the system's wheel lines; 120 at once too.
    const int lines = QApplication::wheelScrollLines();
    QWheelEvent half = wheel(&list, QPoint(), QPoint(0, -60));
    QApplication::sendEvent(list.viewport(), &half);
    QCOMPARE(bar->value(), 51);
    QWheelEvent otherHalf = wheel(&list, QPoint(), QPoint(0, -60));
    QApplication::sendEvent(list.viewport(), &otherHalf);
    QCOMPARE(bar->value(), 51 + lines);
    QWheelEvent notch = wheel(&list, QPoint(), QPoint(0, 120));
    QApplication::sendEvent(list.viewport(), &notch);
    // A whole notch upwards takes back exactly what the two halves downwards had moved.
    QCOMPARE(bar->value(), 51);

    // A huge movement moves one page (5 rows here).
    const int page = qMax(1, list.viewport()->height() / 24);
    // The event below spans 40 rows; only with a page shorter than that does the limit come into
    // play.
    QVERIFY(page < 40);
    QWheelEvent huge = wheel(&list, QPoint(0, -24 * 40), QPoint(0, 0));
    QApplication::sendEvent(list.viewport(), &huge);
    // The viewport is 5 x 24 = 120 pixels high, so the 960 pixels asked for become 5 rows: 51 to
    // 56.
    QCOMPARE(bar->value(), 51 + page);

    // No vertical delta: the stock handler gets it.
    QWheelEvent horizontal = wheel(&list, QPoint(), QPoint(120, 0));
    // False tells the caller that the event was not used.
    QVERIFY(!exactWheelScroll(&list, &horizontal));

    // Pixel stepping in multiples of the area's step.
    ExactScrollArea area;
    area.setProperty("exactScrollStep", 30);
    auto* inner = new QWidget;
    // Far taller than the area, so the bar has the range for the steps below.
    inner->setMinimumHeight(2000);
    area.setWidget(inner);
    area.resize(200, 200);
    area.show();
    QWheelEvent pixels = wheel(&area, QPoint(0, -70), QPoint());
    QApplication::sendEvent(area.viewport(), &pixels);
    // -70 holds two whole steps of 30, so the bar stops at 60.
    QCOMPARE(area.verticalScrollBar()->value(), 60);
    QWheelEvent areaNotch = wheel(&area, QPoint(), QPoint(0, -120));
    QApplication::sendEvent(area.viewport(), &areaNotch);
    // One notch is one step of the area, 60 to 90, and not the system's number of wheel lines.
    QCOMPARE(area.verticalScrollBar()->value(), 90);
}

// On this page a notch goes to the next multiple of the row step in its direction, so a position
// between two rows is brought back into line.
void TestViews::miscPageSteps()
{
    UiFixture fixture(1, 1, 100);
    MainWindow& window = fixture.makeWindow();
    window.resize(900, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("toolsTabs"));
    tabs->setCurrentIndex(tabs->count() - 1);
    QCoreApplication::processEvents();
    QScrollArea* area = nullptr;
    // Other pages may use the same object name; the one on the open tab is the one that is
    // visible.
    for (QScrollArea* candidate : window.findChildren<QScrollArea*>(QStringLiteral("miscToolsScroll")))
        if (candidate->isVisible())
            area = candidate;
    QVERIFY(area);
    area->widget()->setMinimumHeight(2000);
    area->setProperty("miscRowStep", 40);
    // The new height takes effect with a later layout pass, and the positions up to 120 must be
    // reachable first.
    QTRY_VERIFY(area->verticalScrollBar()->maximum() >= 200);
    QScrollBar* bar = area->verticalScrollBar();

    bar->setValue(50);
    QWheelEvent away = wheel(area->viewport(), QPoint(), QPoint(0, 120));
    QApplication::sendEvent(area->viewport(), &away);
    // From 50 upwards the next multiple of 40 is 40, a move of only 10 rather than a full step to
    // 10.
    QCOMPARE(bar->value(), 40);
    bar->setValue(50);
    QWheelEvent toward = wheel(area->viewport(), QPoint(), QPoint(0, -120));
    QApplication::sendEvent(area->viewport(), &toward);
    // Downwards from 50 the next multiple is 80.
    QCOMPARE(bar->value(), 80);
    // Half a notch is kept until the other half comes.
    QWheelEvent half = wheel(area->viewport(), QPoint(), QPoint(0, -60));
    QApplication::sendEvent(area->viewport(), &half);
    QCOMPARE(bar->value(), 80);
    QApplication::sendEvent(area->viewport(), &half);
    // The same event sent twice makes 120 in all, one notch, and leads from 80 to 120.
    QCOMPARE(bar->value(), 120);
}

// A press on the groove has to bring the handle straight to the pointer rather than move it by a
// page.
void TestViews::clickLeftOfTheHandle()
{
    ClickSlider slider(Qt::Horizontal);
    slider.setRange(0, 1000);
    slider.resize(400, 30);
    // At 900 of 1000 the handle is far to the right of the press at x = 100.
    slider.setValue(900);
    slider.show();
    QVERIFY(QTest::qWaitForWindowExposed(&slider));
    QSignalSpy released(&slider, &QSlider::sliderReleased);
    QTest::mousePress(&slider, Qt::LeftButton, Qt::NoModifier, QPoint(100, 15));
    // The full width of 400 is the span: 100 / 400 of 1000 is 250.
    const int expected = QStyle::sliderValueFromPosition(0, 1000, 100, 400, false);
    QCOMPARE(slider.value(), expected);
    QTest::mouseRelease(&slider, Qt::LeftButton, Qt::NoModifier, QPoint(100, 15));
    QVERIFY(!slider.isSliderDown());
    // A jump by click must end like a drag, with one sliderReleased, so that listeners to that
    // signal act on it once.
    QCOMPARE(released.count(), 1);
    QCOMPARE(slider.value(), expected);
}

QTEST_MAIN(TestViews)
#include "test_views.moc"
