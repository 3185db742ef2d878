// Album icons and the now-playing picture read off the GUI thread: the rows
// show the placeholder until their cover comes, the cover is the picture the
// window chose and drew before (embedded first, then the folder's image by
// name and size), a result finds its album whatever a rescan renumbered, and
// rows scrolled away have nothing read for them.
#include "UiFixture.h"

#include "LibraryFixtures.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPixmapCache>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kIconSize = 40;

// A landscape picture whose thirds differ, with a stripe along the top, so
// scaling, squaring and cropping all show in the result.
QByteArray pictureBytes(const QSize& size, QColor left, const char* format)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    const int third = size.width() / 3;
    p.fillRect(0, 0, third, size.height(), left);
    p.fillRect(third, 0, third, size.height(), QColor(30, 160, 60));
    p.fillRect(2 * third, 0, size.width() - 2 * third, size.height(), QColor(20, 40, 200));
    p.fillRect(0, 0, size.width(), size.height() / 8, QColor(250, 240, 10));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 90);
    return bytes;
}

// The album icon the window drew from one picture's bytes before covers left
// the GUI thread, step by step as it did: read scaled near the size, as a
// pixmap fitted into the square, then expanded over it and its top-left kept.
QImage iconDrawnBefore(const QByteArray& bytes, int size)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (full.isValid())
        reader.setScaledSize(full.scaled(size, size, Qt::KeepAspectRatio));
    QPixmap pixmap = QPixmap::fromImage(reader.read());
    pixmap = pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    pixmap = pixmap.scaled(size, size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation).copy(0, 0, size, size);
    return pixmap.toImage();
}

int largestDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return 256;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int largest = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row);
            const QRgb q = y.pixel(col, row);
            largest = qMax(largest, qMax(qAbs(qRed(p) - qRed(q)), qMax(qAbs(qGreen(p) - qGreen(q)),
                                                                       qMax(qAbs(qBlue(p) - qBlue(q)),
                                                                            qAbs(qAlpha(p) - qAlpha(q))))));
        }
    return largest;
}

QImage rowIcon(QListWidget* albums, int row)
{
    return albums->item(row)->icon().pixmap(QSize(kIconSize, kIconSize)).toImage();
}

bool rowShowsItsCover(QListWidget* albums, int row)
{
    return albums->item(row)->data(Qt::UserRole + 1).toBool();
}

void touchLater(const QString& path, int seconds)
{
    const qint64 later = QDateTime::currentSecsSinceEpoch() + seconds;
    struct timespec times[2] = {{later, 0}, {later, 0}};
    QCOMPARE(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

using Files = QMap<QString, QByteArray>;

// Nanoseconds this process's main thread has stood ready on a run queue so
// far (the kernel's count); 0 where the kernel does not count it.
qint64 mainThreadQueuedNs()
{
    QFile file(QStringLiteral("/proc/self/task/%1/schedstat").arg(::getpid()));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 2 ? fields.at(1).toLongLong() : 0;
}

// Threads this process has now, ending ones included.
int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

} // namespace

class TestCoverLoading : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void albumIconsComeLaterAndAsBefore_data();
    void albumIconsComeLaterAndAsBefore();
    void coversFindTheirAlbumAfterRescans();
    void rowsScrolledAwayHaveNothingRead();
    void everyRowOnScreenIsAskedFor_data();
    void everyRowOnScreenIsAskedFor();
    void nowPlayingPictureComesLaterForWhatPlays();
    void theEndDoesNotWaitForAPictureBeingRead_data();
    void theEndDoesNotWaitForAPictureBeingRead();

private:
    // An album "title" of `tracks` tracks of the suffix in `dir`, each
    // embedding `embedded` when not empty, with `folder` files beside them.
    void writeAlbum(const QString& dir, const QString& title, const QString& suffix, int tracks,
                    const QByteArray& embedded, const Files& folder);

    TestAppDir m_templates;
};

void TestCoverLoading::initTestCase()
{
    for (const QString& suffix : {QStringLiteral("mp3"), QStringLiteral("flac"), QStringLiteral("ogg"),
                                 QStringLiteral("m4a"), QStringLiteral("opus")})
        QVERIFY2(fixtures::encodeAudio(m_templates.filePath(QStringLiteral("template.") + suffix)), qPrintable(suffix));
}

void TestCoverLoading::cleanup()
{
    QPixmapCache::clear();
}

void TestCoverLoading::writeAlbum(const QString& dir, const QString& title, const QString& suffix, int tracks,
                                  const QByteArray& embedded, const Files& folder)
{
    const QString albumDir = QDir(dir).filePath(title);
    QVERIFY(QDir().mkpath(albumDir));
    for (int t = 1; t <= tracks; ++t) {
        const QString path = QDir(albumDir).filePath(QStringLiteral("%1.%2").arg(t, 2, 10, QLatin1Char('0')).arg(suffix));
        if (suffix == QLatin1String("wav"))
            QVERIFY(fixtures::writeWav(path, 100));
        else
            QVERIFY(fixtures::copyFile(m_templates.filePath(QStringLiteral("template.") + suffix), path));
        QVERIFY(fixtures::writeTags(path, {{QStringLiteral("TITLE"), {QStringLiteral("song %1").arg(t)}},
                                           {QStringLiteral("ARTIST"), {QStringLiteral("someone")}},
                                           {QStringLiteral("ALBUM"), {title}},
                                           {QStringLiteral("TRACKNUMBER"), {QString::number(t)}}}));
        if (!embedded.isEmpty())
            QVERIFY(fixtures::embedPictures(path, {embedded}));
    }
    for (auto it = folder.cbegin(); it != folder.cend(); ++it) {
        QFile file(QDir(albumDir).filePath(it.key()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(it.value());
    }
}

void TestCoverLoading::albumIconsComeLaterAndAsBefore_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("tracks");
    QTest::addColumn<QByteArray>("embedded");
    QTest::addColumn<Files>("folder");
    // The picture the icon must be drawn from; empty for the placeholder.
    QTest::addColumn<QByteArray>("expected");

    const QByteArray jpeg = pictureBytes(QSize(600, 400), QColor(220, 30, 30), "JPG");
    const QByteArray png = pictureBytes(QSize(300, 200), QColor(200, 0, 160), "PNG");
    const QByteArray smallJpeg = pictureBytes(QSize(90, 60), QColor(240, 120, 0), "JPG");
    const QByteArray bigPng = pictureBytes(QSize(900, 450), QColor(0, 200, 200), "PNG");

    for (const char* suffix : {"mp3", "flac", "ogg", "m4a"})
        QTest::addRow("%s: embedded before the folder image", suffix)
            << QString::fromLatin1(suffix) << 2 << jpeg << Files{{QStringLiteral("cover.png"), png}} << jpeg;
    QTest::newRow("opus: no embedded reader, the folder image")
        << "opus" << 2 << jpeg << Files{{QStringLiteral("cover.png"), png}} << png;
    QTest::newRow("cover before folder, though smaller")
        << "wav" << 2 << QByteArray()
        << Files{{QStringLiteral("folder.png"), bigPng}, {QStringLiteral("cover.jpg"), smallJpeg}} << smallJpeg;
    QTest::newRow("the larger of equal rank")
        << "wav" << 2 << QByteArray()
        << Files{{QStringLiteral("cover_small.jpg"), smallJpeg}, {QStringLiteral("cover.png"), bigPng}} << bigPng;
    QTest::newRow("front cover before artwork")
        << "wav" << 3 << QByteArray()
        << Files{{QStringLiteral("artwork.png"), bigPng}, {QStringLiteral("Front Cover.png"), png}} << png;
    QTest::newRow("one track: no folder image") << "wav" << 1 << QByteArray()
                                                << Files{{QStringLiteral("cover.png"), png}} << QByteArray();
    QTest::newRow("no picture anywhere") << "flac" << 2 << QByteArray() << Files{} << QByteArray();
}

void TestCoverLoading::albumIconsComeLaterAndAsBefore()
{
    QFETCH(QString, suffix);
    QFETCH(int, tracks);
    QFETCH(QByteArray, embedded);
    QFETCH(Files, folder);
    QFETCH(QByteArray, expected);

    UiFixture fixture(0, 0, 0);
    fixture.settings.albumCoverSize = kIconSize;
    writeAlbum(fixture.musicDir(), QStringLiteral("record"), suffix, tracks, embedded, folder);
    if (QTest::currentTestFailed())
        return;
    MainWindow& window = fixture.makeWindow();
    window.resize(900, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    QCoreApplication::processEvents();
    // The scan refills the list and asks for the icons on screen, all in
    // this one call: a cover to read is not there yet.
    fixture.scan();
    QCOMPARE(albums->count(), 1);
    if (!expected.isEmpty()) {
        QVERIFY(!rowShowsItsCover(albums, 0));
        QCOMPARE(largestDifference(rowIcon(albums, 0), MainWindowTestAccess::noCoverPixmap(window, kIconSize).toImage()), 0);
    }
    QTRY_VERIFY(rowShowsItsCover(albums, 0));

    const QImage shown = rowIcon(albums, 0);
    const QImage wanted = expected.isEmpty() ? MainWindowTestAccess::noCoverPixmap(window, kIconSize).toImage()
                                             : iconDrawnBefore(expected, kIconSize);
    QCOMPARE(shown.size(), QSize(kIconSize, kIconSize));
    QCOMPARE(largestDifference(shown, wanted), 0);
    // The window's own reading on the spot draws the same.
    const Album album = MainWindowTestAccess::scanner(window).albums().first();
    QCOMPARE(largestDifference(MainWindowTestAccess::albumCoverPixmap(window, album).toImage(), wanted), 0);
}

void TestCoverLoading::coversFindTheirAlbumAfterRescans()
{
    UiFixture fixture(0, 0, 0);
    fixture.settings.albumCoverSize = kIconSize;
    const QString music = fixture.musicDir();
    const QByteArray red = pictureBytes(QSize(60, 60), Qt::red, "PNG");
    const QByteArray blue = pictureBytes(QSize(60, 60), Qt::blue, "PNG");
    const QByteArray green = pictureBytes(QSize(60, 60), Qt::green, "PNG");
    writeAlbum(music, QStringLiteral("b"), QStringLiteral("flac"), 2, red, {});
    writeAlbum(music, QStringLiteral("c"), QStringLiteral("mp3"), 2, blue, {});
    if (QTest::currentTestFailed())
        return;
    MainWindow& window = fixture.makeWindow();
    window.resize(900, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    QCoreApplication::processEvents();

    // Asked for at rows 0 and 1; before anything comes back, a new album
    // sorts first and every album index and row moves on by one, and the
    // first track of "c" gets another picture (a new size and time).
    fixture.scan();
    QCOMPARE(albums->count(), 2);
    writeAlbum(music, QStringLiteral("a"), QStringLiteral("m4a"), 2, green, {});
    const QString cFirst = QDir(music).filePath(QStringLiteral("c/01.mp3"));
    QVERIFY(fixtures::copyFile(m_templates.filePath(QStringLiteral("template.mp3")), cFirst));
    QVERIFY(fixtures::writeTags(cFirst, {{QStringLiteral("TITLE"), {QStringLiteral("song 1")}},
                                         {QStringLiteral("ARTIST"), {QStringLiteral("someone")}},
                                         {QStringLiteral("ALBUM"), {QStringLiteral("c")}},
                                         {QStringLiteral("TRACKNUMBER"), {QStringLiteral("1")}}}));
    const QByteArray yellow = pictureBytes(QSize(80, 80), Qt::yellow, "PNG");
    QVERIFY(fixtures::embedPictures(cFirst, {yellow}));
    touchLater(cFirst, 5);
    fixture.scan();
    QCOMPARE(albums->count(), 3);

    QTRY_VERIFY(rowShowsItsCover(albums, 0) && rowShowsItsCover(albums, 1) && rowShowsItsCover(albums, 2));
    const QMap<QString, QByteArray> pictures{{QStringLiteral("a"), green}, {QStringLiteral("b"), red},
                                             {QStringLiteral("c"), yellow}};
    const QList<Album>& library = MainWindowTestAccess::scanner(window).albums();
    for (int row = 0; row < 3; ++row) {
        const Album& album = library.at(albums->item(row)->data(Qt::UserRole).toInt());
        QCOMPARE(largestDifference(rowIcon(albums, row), iconDrawnBefore(pictures.value(album.title), kIconSize)), 0);
    }
    // The first picture of "c", read under its old key, changes nothing
    // when it lands after the new one.
    QTRY_VERIFY(MainWindowTestAccess::coverLoader(window).isIdle());
    for (int row = 0; row < 3; ++row) {
        const Album& album = library.at(albums->item(row)->data(Qt::UserRole).toInt());
        if (album.title == QLatin1String("c"))
            QCOMPARE(largestDifference(rowIcon(albums, row), iconDrawnBefore(yellow, kIconSize)), 0);
    }
}

void TestCoverLoading::rowsScrolledAwayHaveNothingRead()
{
    UiFixture fixture(60, 2, 100);
    fixture.settings.albumCoverSize = 24;
    const QByteArray png = pictureBytes(QSize(64, 64), Qt::red, "PNG");
    for (int a = 1; a <= 60; ++a) {
        QFile file(QDir(fixture.musicDir()).filePath(QStringLiteral("album %1/cover.png").arg(a)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(png);
    }
    MainWindow& window = fixture.makeWindow();
    window.resize(900, 500);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    QCoreApplication::processEvents();

    CoverLoader& loader = MainWindowTestAccess::coverLoader(window);
    loader.setHeld(true);
    fixture.scan();
    QCOMPARE(albums->count(), 60);
    // Laid out, so that scrolling moves the rows.
    albums->doItemsLayout();
    QCoreApplication::processEvents();
    QCOMPARE(albums->property("visibleAlbumIconFirst").toInt(), 0);
    const QString top = albums->item(0)->data(Qt::UserRole + 20).toString();
    QVERIFY(!top.isEmpty());
    QVERIFY(loader.isPending(top));

    albums->scrollToBottom();
    MainWindowTestAccess::loadVisibleAlbumIcons(window);
    QVERIFY(albums->property("visibleAlbumIconFirst").toInt() > 10);
    const int bottom = albums->count() - 1;
    const QString last = albums->item(bottom)->data(Qt::UserRole + 20).toString();
    QVERIFY(loader.isPending(last));
    QVERIFY(!loader.isPending(top));

    loader.setHeld(false);
    QTRY_VERIFY(rowShowsItsCover(albums, bottom));
    QTRY_VERIFY(loader.isIdle());
    // The top row was never read: nothing of it is cached, and it still
    // shows the placeholder.
    QPixmap cached;
    QVERIFY(!QPixmapCache::find(top, &cached));
    QVERIFY(!rowShowsItsCover(albums, 0));
    const int first = albums->property("visibleAlbumIconFirst").toInt();
    for (int row = first; row <= bottom; ++row)
        QVERIFY2(rowShowsItsCover(albums, row), qPrintable(QString::number(row)));
}

void TestCoverLoading::everyRowOnScreenIsAskedFor_data()
{
    QTest::addColumn<bool>("gaps");
    QTest::newRow("scrolled to the end") << false;
    QTest::newRow("bottom edge between two rows") << true;
}

// A window tall enough for many more rows than a guess would ask for: every
// row on screen gets its picture, whether the bottom edge falls below the
// last row (at the end of the list) or in the gap between two.
void TestCoverLoading::everyRowOnScreenIsAskedFor()
{
    QFETCH(bool, gaps);
    const int albumCount = 120;
    UiFixture fixture(albumCount, 2, 100);
    fixture.settings.albumCoverSize = 16;
    const QByteArray png = pictureBytes(QSize(48, 48), Qt::red, "PNG");
    for (int a = 1; a <= albumCount; ++a) {
        QFile file(QDir(fixture.musicDir()).filePath(QStringLiteral("album %1/cover.png").arg(a)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(png);
    }
    MainWindow& window = fixture.makeWindow();
    window.resize(900, 2160);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    if (gaps)
        albums->setSpacing(4);
    fixture.scan();
    QCOMPARE(albums->count(), albumCount);
    albums->doItemsLayout();
    QCoreApplication::processEvents();

    QWidget* viewport = albums->viewport();
    const int x = viewport->width() / 2;
    auto onScreen = [&] {
        QList<int> rows;
        for (int row = 0; row < albums->count(); ++row)
            if (albums->visualItemRect(albums->item(row)).intersects(viewport->rect()))
                rows << row;
        return rows;
    };
    QScrollBar* bar = albums->verticalScrollBar();
    if (gaps) {
        // Mid-list, a row at the top edge: a window height whose bottom
        // pixel row lies in a gap.
        bool found = false;
        for (int shorter = 0; shorter < 80 && !found; ++shorter) {
            window.resize(900, 2160 - shorter);
            QCoreApplication::processEvents();
            bar->setValue(bar->maximum() / 2);
            found = !albums->itemAt(x, viewport->height() - 2);
        }
        QVERIFY(found);
    } else {
        albums->scrollToBottom();
        QVERIFY(!albums->itemAt(x, viewport->height() - 2));
    }
    MainWindowTestAccess::loadVisibleAlbumIcons(window);
    const QList<int> rows = onScreen();
    // Many more rows than the 36 a guess from the top row asked for.
    QVERIFY2(rows.size() > 45, qPrintable(QString::number(rows.size())));
    QCOMPARE(rows.last() == albumCount - 1, !gaps);
    QTRY_VERIFY(MainWindowTestAccess::coverLoader(window).isIdle());
    for (int row : rows)
        QVERIFY2(rowShowsItsCover(albums, row), qPrintable(QStringLiteral("row %1 of %2..%3").arg(row).arg(rows.first()).arg(rows.last())));
}

void TestCoverLoading::nowPlayingPictureComesLaterForWhatPlays()
{
    UiFixture fixture(0, 0, 0);
    const QString music = fixture.musicDir();
    writeAlbum(music, QStringLiteral("record"), QStringLiteral("flac"), 2,
               pictureBytes(QSize(500, 300), QColor(220, 30, 30), "JPG"), {});
    // The second track carries a picture of its own.
    const QString second = QDir(music).filePath(QStringLiteral("record/02.flac"));
    QVERIFY(fixtures::copyFile(m_templates.filePath(QStringLiteral("template.flac")), second));
    QVERIFY(fixtures::writeTags(second, {{QStringLiteral("TITLE"), {QStringLiteral("song 2")}},
                                         {QStringLiteral("ARTIST"), {QStringLiteral("someone")}},
                                         {QStringLiteral("ALBUM"), {QStringLiteral("record")}},
                                         {QStringLiteral("TRACKNUMBER"), {QStringLiteral("2")}}}));
    QVERIFY(fixtures::embedPictures(second, {pictureBytes(QSize(300, 500), Qt::yellow, "PNG")}));
    if (QTest::currentTestFailed())
        return;
    MainWindow& window = fixture.makeWindow();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    fixture.scan();
    Track tracks[2];
    for (const Track& track : MainWindowTestAccess::scanner(window).tracks())
        tracks[track.trackNo == 2 ? 1 : 0] = track;
    const QImage drawn[2] = {MainWindowTestAccess::trackCoverPixmap(window, tracks[0]).toImage(),
                             MainWindowTestAccess::trackCoverPixmap(window, tracks[1]).toImage()};
    QVERIFY(!drawn[0].isNull() && !drawn[1].isNull());
    QVERIFY(largestDifference(drawn[0], drawn[1]) > 0);

    // The window's handler runs first: what it leaves is what shows while
    // the picture is read.
    QImage atStart;
    int starts = 0;
    connect(&fixture.engine(), &PlaybackEngine::trackStarted, this, [&] {
        ++starts;
        atStart = MainWindowTestAccess::currentCover(window).toImage();
    });
    auto shown = [&] { return MainWindowTestAccess::currentCover(window).toImage(); };
    // Held paused: the short tracks must not end (and playback stop) before
    // their pictures come on a slow machine.
    fixture.engine().playNowPaused(tracks[0]);
    QTRY_COMPARE_WITH_TIMEOUT(starts, 1, 10000);
    QVERIFY(atStart.isNull());
    QTRY_COMPARE(largestDifference(shown(), drawn[0]), 0);
    QTRY_VERIFY(MainWindowTestAccess::coverLabel(window)->isVisible());

    // The next track: the panel keeps the picture it has until the next one
    // comes, then shows that one.
    fixture.engine().playNowPaused(tracks[1]);
    QTRY_COMPARE_WITH_TIMEOUT(starts, 2, 10000);
    QCOMPARE(largestDifference(atStart, drawn[0]), 0);
    QTRY_COMPARE(largestDifference(shown(), drawn[1]), 0);
    QVERIFY(MainWindowTestAccess::coverLabel(window)->isVisible());

    // A picture asked for under another key (an earlier track, an older
    // file) is not this track's.
    CoverJob stale;
    stale.kind = CoverJob::TrackCover;
    stale.key = QStringLiteral("an earlier track");
    QImage blue(50, 50, QImage::Format_RGB32);
    blue.fill(Qt::blue);
    MainWindowTestAccess::onCoverLoaded(window, stale, blue);
    QCOMPARE(largestDifference(shown(), drawn[1]), 0);

    // A picture set for the track while its own is read (the popup puts the
    // full-size cover there) stays when the read one comes, or none comes.
    CoverLoader& loader = MainWindowTestAccess::coverLoader(window);
    loader.setHeld(true);
    fixture.engine().playNowPaused(tracks[0]);
    QTRY_COMPARE_WITH_TIMEOUT(starts, 3, 10000);
    QImage green(40, 40, QImage::Format_RGB32);
    green.fill(Qt::green);
    const QPixmap set = QPixmap::fromImage(green);
    MainWindowTestAccess::currentCover(window) = set;
    loader.setHeld(false);
    QTRY_VERIFY(loader.isIdle());
    QCOMPARE(MainWindowTestAccess::currentCover(window).cacheKey(), set.cacheKey());
    CoverJob own;
    own.kind = CoverJob::TrackCover;
    own.key = MainWindowTestAccess::trackCoverKey(window);
    QVERIFY(!own.key.isEmpty());
    MainWindowTestAccess::onCoverLoaded(window, own, QImage());
    QCOMPARE(MainWindowTestAccess::currentCover(window).cacheKey(), set.cacheKey());

    // Once stopped, the playing track's own late result is dropped too.
    fixture.engine().stop();
    QTRY_COMPARE(MainWindowTestAccess::playingTrackId(window), -1);
    MainWindowTestAccess::onCoverLoaded(window, own, blue);
    QVERIFY(MainWindowTestAccess::currentCover(window).isNull());
}

void TestCoverLoading::theEndDoesNotWaitForAPictureBeingRead_data()
{
    QTest::addColumn<bool>("trickle");
    // The decoder gets bytes all along, as from a slow disk or a big
    // picture: it stops at its next read.
    QTest::newRow("a picture that comes slowly") << true;
    // Its read does not come back at all (a hung share): not waited for.
    QTest::newRow("a read that does not come back") << false;
}

// The picture is a named pipe that a thread of the test fills: a quarter
// of a PNG at once, then, while the loader is there (at most 20 s), one
// kilobyte every 20 ms or nothing. The loader is destroyed, as the window's
// end destroys it, while its worker decodes that picture. What is held to
// the two-second bound is the destructor's own time: the clock less the
// time the main thread stood ready while other programs held the processors.
void TestCoverLoading::theEndDoesNotWaitForAPictureBeingRead()
{
    QFETCH(bool, trickle);
    TestAppDir dir;
    const QString pipe = dir.filePath(QStringLiteral("cover.png"));
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QImage noise(900, 900, QImage::Format_RGB32);
    QRandomGenerator random(5);
    for (int y = 0; y < noise.height(); ++y)
        random.fillRange(reinterpret_cast<quint32*>(noise.scanLine(y)), noise.width());
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(noise.save(&buffer, "PNG"));
    }

    // The loader's worker closes the pipe when it gives up on the picture,
    // which may come while the writer is still putting bytes in: that write
    // is to fail (and end the writer), not to end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> reading{false};
    std::atomic<bool> released{false};
    std::thread writer([&] {
        const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY);
        if (fd < 0)
            return;
        auto put = [fd](const char* data, qsizetype size) {
            while (size > 0) {
                const ssize_t written = ::write(fd, data, size_t(size));
                if (written <= 0)
                    return false;
                data += written;
                size -= written;
            }
            return true;
        };
        qsizetype sent = png.size() / 4;
        bool ok = put(png.constData(), sent);
        reading = true;
        QElapsedTimer cap;
        cap.start();
        while (ok && !released && cap.elapsed() < 20000 && sent < png.size()) {
            if (trickle) {
                const qsizetype piece = qMin<qsizetype>(1024, png.size() - sent);
                ok = put(png.constData() + sent, piece);
                sent += piece;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!released && ok)
            put(png.constData() + sent, png.size() - sent);
        ::close(fd);
    });
    const int threadsBefore = threadCount();
    auto loader = std::make_unique<CoverLoader>([](const CoverJob&, const QImage&) {});
    CoverJob job;
    job.key = QStringLiteral("the pipe");
    job.size = kIconSize;
    job.square = true;
    job.imagePath = pipe;
    loader->request(job);
    // The pipe holds far less than a quarter: the decoder has read it.
    QTRY_VERIFY_WITH_TIMEOUT(reading.load(), 20000);

    const qint64 queuedBefore = mainThreadQueuedNs();
    QElapsedTimer clock;
    clock.start();
    loader.reset();
    const qint64 onTheClock = clock.elapsed();
    const qint64 own = onTheClock - (mainThreadQueuedNs() - queuedBefore) / 1000000;
    released = true;
    writer.join();
    // The worker left in its read ends once the pipe is closed, and its
    // thread when its pool lets it go: the test waits for that, so the
    // process never ends while a thread of it is halfway gone (the leak
    // check at the very end cannot look at one; on a busy machine it fell
    // over such a thread).
    QTRY_VERIFY_WITH_TIMEOUT(threadCount() <= threadsBefore, 60000);
    QVERIFY2(own < 2000, qPrintable(QStringLiteral("the end took %1 ms (%2 on the clock)").arg(own).arg(onTheClock)));
}

QTEST_MAIN(TestCoverLoading)
#include "test_cover_loading.moc"
