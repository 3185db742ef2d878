// Cost of the album list and track tree over a large library: 10,000 tracks
// in 1,000 albums, each album folder with its cover. Refills of the album list
// (plain and searched), of one album's ten tracks, and how many covers the
// icon passes read: the first pass, a repeat, and what is held
// after scrolling from end to end.
//
// The collection is made once in /tmp/tavrin-bench-views and reused.
#include "AppPaths.h"
#include "BenchHome.h"
#include "AppSettings.h"
#include "MainWindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentMap>

#include <fileref.h>
#include <tpropertymap.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const int kAlbums = 1000;
const int kTracksPerAlbum = 10;
const QString kRoot = QStringLiteral("/tmp/tavrin-bench-views");

// Goes through UTF-8 explicitly, so that the text does not depend on TagLib's default of Latin-1.
TagLib::String tagText(const QString& text) { return TagLib::String(text.toUtf8().constData(), TagLib::String::UTF8); }

// Copies the template to one track's place and writes its tags. The index alone fixes both: 1234
// is album 123, track 5, stored as "Album 0123/05.flac". It runs on pool threads without a lock,
// which works because each index writes a file of its own and the album folders already exist.
bool makeTrack(int index)
{
    const int album = index / kTracksPerAlbum;
    const QString folder = kRoot + QStringLiteral("/Album %1").arg(album, 4, 10, QLatin1Char('0'));
    const QString target = folder + QStringLiteral("/%1.flac").arg(index % kTracksPerAlbum + 1, 2, 10, QLatin1Char('0'));
    // QFile::copy refuses to overwrite, so an old file has to go first.
    QFile::remove(target);
    if (!QFile::copy(kRoot + QStringLiteral("/.template.flac"), target))
        return false;
    // The false skips reading the audio properties, as only the tags are wanted.
    TagLib::FileRef ref(QFile::encodeName(target).constData(), false);
    if (ref.isNull())
        return false;
    TagLib::PropertyMap map;
    map.insert("TITLE", tagText(QStringLiteral("Song %1").arg(index % kTracksPerAlbum + 1)));
    // Three albums in a row share an artist and the years repeat every 60 albums: album 123
    // belongs to "Artist 41" and is dated 1960 + 3 = 1963.
    map.insert("ARTIST", tagText(QStringLiteral("Artist %1").arg(album / 3)));
    map.insert("ALBUM", tagText(QStringLiteral("Album %1").arg(album)));
    map.insert("TRACKNUMBER", tagText(QString::number(index % kTracksPerAlbum + 1)));
    map.insert("DATE", tagText(QString::number(1960 + album % 60)));
    ref.file()->setProperties(map);
    return ref.save();
}

// Returns true at once when the marker exists. The marker is written last, so a build that was
// interrupted or failed leaves none, and the next start clears the folder and begins again. After
// changing what is generated, delete the folder by hand, or the old collection is reused.
bool ensureCollection()
{
    const QString marker = kRoot + QStringLiteral("/.complete");
    if (QFileInfo::exists(marker))
        return true;
    std::printf("generating %d tracks in %d albums in %s (once)...\n", kAlbums * kTracksPerAlbum, kAlbums,
                qPrintable(kRoot));
    std::fflush(stdout);
    QDir(kRoot).removeRecursively();
    QDir().mkpath(kRoot);
    QProcess ffmpeg;
    // The encoder runs once for a 0.2 s template; the 10,000 tracks are copies of it that differ
    // in their tags.
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                            QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                            QStringLiteral("sine=frequency=440:duration=0.2"),
                                            kRoot + QStringLiteral("/.template.flac")});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
        return false;
    QImage cover(300, 300, QImage::Format_RGB32);
    for (int album = 0; album < kAlbums; ++album) {
        const QString folder = kRoot + QStringLiteral("/Album %1").arg(album, 4, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        // The hue follows the album number, so neighbouring albums get different covers. It wraps
        // after 360: album 400 has hue 40.
        cover.fill(QColor::fromHsv(album % 360, 180, 200));
        if (!cover.save(folder + QStringLiteral("/cover.jpg"), "JPG", 80))
            return false;
    }
    std::vector<int> indexes(kAlbums * kTracksPerAlbum);
    for (int i = 0; i < int(indexes.size()); ++i)
        indexes[i] = i;
    // Blocks until every index has been handled. A failed track doesn't stop the others, but a
    // single false fails the whole build.
    const QList<bool> ok = QtConcurrent::blockingMapped(QList<int>(indexes.begin(), indexes.end()), makeTrack);
    if (ok.contains(false))
        return false;
    QFile done(marker);
    // Opening for writing is enough to create the empty marker, and the result of that is the
    // result of the build.
    return done.open(QIODevice::WriteOnly);
}

// Expects at least one sample. The 15 runs used for the list give index 7, the true middle; the
// 200 track refills give index 100, the upper of two.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

// The window lets its test helper reach its members; the benchmark uses the
// same door.
class MainWindowTestAccess
{
public:
    static LibraryScanner& scanner(MainWindow& w) { return w.scanner; }
    static void refreshAlbumList(MainWindow& w) { w.refreshAlbumList(); }
    static void refreshTrackList(MainWindow& w, int album) { w.refreshTrackList(album); }
    static void loadVisibleAlbumIcons(MainWindow& w) { w.loadVisibleAlbumIcons(); }
    // Handed out by reference so that the benchmark can set the counter to zero between passes as
    // well as read it.
    static int& coverReads(MainWindow& w) { return w.albumCoverReads; }
    static QList<int> filterAndSort(MainWindow& w) { return w.filterAndSortAlbums(); }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    if (!ensureCollection()) {
        std::printf("could not generate the collection\n");
        return 1;
    }
    const BenchHome home;

    AppSettings settings;
    settings.folders = {kRoot};
    // Keeps the window from scanning by itself, so that the timed call below is the one that fills
    // the library.
    settings.scanOnStart = false;
    settings.checkForUpdates = false;
    settings.richPresence = false;
    settings.albumCoverSize = 48;
    MainWindow window(&settings);
    window.resize(1280, 800);
    window.show();
    QCoreApplication::processEvents();
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
    QElapsedTimer timer;
    timer.start();
    scanner.scan(settings.folders);
    std::printf("scan: %lld tracks, %lld albums in %lld ms\n", static_cast<long long>(scanner.tracks().size()),
                static_cast<long long>(scanner.albums().size()), static_cast<long long>(timer.elapsed()));
    // Lets the window deal with events queued by the scan before the refills are timed.
    QCoreApplication::processEvents();

    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    std::vector<double> refills;
    for (int run = 0; run < 15; ++run) {
        timer.restart();
        MainWindowTestAccess::refreshAlbumList(window);
        refills.push_back(timer.nsecsElapsed() / 1e6);
    }
    {
        // Filtering and sorting are timed by themselves over the same library, to show how much of
        // a refill they account for.
        std::vector<double> filters;
        for (int run = 0; run < 15; ++run) {
            timer.restart();
            MainWindowTestAccess::filterAndSort(window);
            filters.push_back(timer.nsecsElapsed() / 1e6);
        }
        std::printf("  of which filter and sort: %.2f ms median\n", median(filters));
    }
    std::printf("refreshAlbumList, %d rows: %.2f ms median (goal <= 20)\n", albums->count(), median(refills));

    std::vector<double> trackRefills;
    for (int run = 0; run < 200; ++run) {
        timer.restart();
        // The 200 runs ask for albums 0 to 199, never the same one twice, so no run can gain from
        // the one before. The modulo keeps the index valid should the runs ever outnumber the
        // albums.
        MainWindowTestAccess::refreshTrackList(window, run % kAlbums);
        trackRefills.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::printf("refreshTrackList, %d tracks: %.3f ms median (goal <= 2)\n", kTracksPerAlbum, median(trackRefills));

    auto* search = window.findChild<QLineEdit*>(QStringLiteral("search"));
    std::vector<double> searches;
    for (int run = 0; run < 15; ++run) {
        // With signals on, setText would also set off whatever is connected to the text change,
        // outside the timer. Blocked, the only refill is the timed one.
        search->blockSignals(true);
        // Even runs search for "album 7" and odd ones for "artist 12", so the text changes each
        // time. The last run is number 14, so the row count printed belongs to "album 7".
        search->setText(run % 2 ? QStringLiteral("artist 12") : QStringLiteral("album 7"));
        search->blockSignals(false);
        timer.restart();
        MainWindowTestAccess::refreshAlbumList(window);
        searches.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::printf("search refill (\"album 7\" / \"artist 12\"): %.2f ms median, %d rows last\n", median(searches),
                albums->count());
    search->blockSignals(true);
    search->clear();
    search->blockSignals(false);

    // Icon passes over a fresh list.
    albums->setProperty("visibleAlbumIconFirst", QVariant());
    albums->setProperty("visibleAlbumIconLast", QVariant());
    // The search field is empty again, so this brings back the full list for the icon passes.
    MainWindowTestAccess::refreshAlbumList(window);
    QCoreApplication::processEvents();
    const QWidget* viewport = albums->viewport();
    // The visible range is found by probing the middle of the viewport just inside its top edge
    // and, on the next line, just inside its bottom edge.
    const int firstVisible = albums->row(albums->itemAt(viewport->width() / 2, 1));
    QListWidgetItem* lastItem = albums->itemAt(viewport->width() / 2, viewport->height() - 2);
    // When the rows end above the bottom edge nothing is found there, and the last row of the list
    // is taken. Rows 0 to 14 count as 14 - 0 + 1 = 15.
    const int visibleRows = (lastItem ? albums->row(lastItem) : albums->count() - 1) - firstVisible + 1;
    // Reset only after the events above have run, so covers read while they were handled are not
    // counted.
    MainWindowTestAccess::coverReads(window) = 0;
    // Events handled since the refill may already have loaded icons. Clearing each row's flag, and
    // the signature after it, keeps the timed pass from taking that work as done.
    for (int row = 0; row < albums->count(); ++row)
        albums->item(row)->setData(Qt::UserRole + 1, false);
    albums->setProperty("visibleAlbumIconSignature", QVariant());
    timer.restart();
    MainWindowTestAccess::loadVisibleAlbumIcons(window);
    const double firstPassMs = timer.nsecsElapsed() / 1e6;
    const int firstPass = MainWindowTestAccess::coverReads(window);
    MainWindowTestAccess::coverReads(window) = 0;
    // Nothing has scrolled or changed since the first pass, so any cover counted here was read
    // again.
    MainWindowTestAccess::loadVisibleAlbumIcons(window);
    const int repeatPass = MainWindowTestAccess::coverReads(window);
    std::printf("first icon pass: %d covers read for %d visible rows in %.1f ms (goal <= visible + 6); repeat: %d\n",
                firstPass, visibleRows, firstPassMs, repeatPass);

    QScrollBar* bar = albums->verticalScrollBar();
    // Each page is given its own icon pass, as if the user had stopped there. The step is at least
    // 1, since a page step of 0 would never end the loop.
    for (int value = bar->minimum(); value <= bar->maximum(); value += qMax(1, bar->pageStep())) {
        bar->setValue(value);
        MainWindowTestAccess::loadVisibleAlbumIcons(window);
    }
    // Whole pages can stop short of the end: with a maximum of 1000 and a step of 300 the last
    // stop is 900.
    bar->setValue(bar->maximum());
    MainWindowTestAccess::loadVisibleAlbumIcons(window);
    // Counts over the whole list, not just the visible rows, so icons kept for rows scrolled past
    // show up in the total.
    int held = 0;
    for (int row = 0; row < albums->count(); ++row)
        if (albums->item(row)->data(Qt::UserRole + 1).toBool())
            ++held;
    std::printf("real icons held after scrolling end to end: %d (goal <= visible + 6 = %d)\n", held, visibleRows + 6);
    return 0;
}
