// The window at 3840 x 2160 over 2,000 tracks in 200 albums, each album's
// files embedding a 3000 x 3000 picture of its own, so every row on screen
// (about 42 at that size) has a cover to read. For each fresh start (this
// program run again with --child, so nothing is cached from an earlier
// one), the GUI thread's longest stretch away from its event loop:
//   - from the window's show until the start-up rescan is in place and the
//     rows on screen show their covers, plus half a second;
//   - over 20 wheel clicks down the album list and 20 back up, each waiting
//     for the covers of its rows.
// A stretch is what the thread did between two turns of a 1 ms timer,
// counted in its own processor time, so the figures hold on a busy machine
// (time spent waiting for a processor is not the program's); the clock
// time of the same stretch is shown beside it.
//
// The library is made once under /tmp/tavrin-bench-4k and reused.
// Options: --runs N (default 3); --size WxH (another window size, for
// comparison); --tell: each start also names, on stderr,
// the events that took the GUI thread 15 ms or more, with their time in the
// kernel and page faults (the window's store at this size is 33 MB of fresh
// memory, written across turns of the event loop before the first paint).

#include "AppPaths.h"
#include "AppSettings.h"
#include "MainWindow.h"
#include "Skin.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentMap>

#include <flacfile.h>
#include <flacpicture.h>
#include <tpropertymap.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <functional>

// Hands runChild a reference to the window's own scanner, so that it can connect to scanFinished
// and learn when the start-up scan has ended.
class MainWindowTestAccess
{
public:
    static LibraryScanner& scanner(MainWindow& w) { return w.scanner; }
};

namespace {

// ensureLibrary deletes this whole folder before generating, so nothing else may be kept in it.
const QString kRoot = QStringLiteral("/tmp/tavrin-bench-4k");
// These sizes take effect when the library is generated. The marker that ensureLibrary looks for
// does not record them, so after a change here the folder under kRoot has to be deleted for new
// files to be made.
const int kAlbums = 200;
const int kTracksPerAlbum = 10;
const int kPictureEdge = 3000;

// Goes through UTF-8 on both sides and names the encoding, because TagLib would otherwise read the
// bytes as Latin-1.
TagLib::String tagText(const QString& text) { return TagLib::String(text.toUtf8().constData(), TagLib::String::UTF8); }

// ---- the library ----------------------------------------------------------

// A photo-like square of its own for each album: a gradient in the album's
// hue and soft discs, as a JPEG.
QByteArray albumPicture(int album)
{
    QImage image(kPictureEdge, kPictureEdge, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, kPictureEdge, kPictureEdge);
    // Stepping the hue by 37 gives each of the 200 albums a hue of its own, as 37 and 360 share no
    // factor. Album 10 starts at 370 % 360 = 10 and ends at 510 % 360 = 150.
    gradient.setColorAt(0, QColor::fromHsv(album * 37 % 360, 200, 230));
    gradient.setColorAt(1, QColor::fromHsv((album * 37 + 140) % 360, 160, 70));
    p.fillRect(image.rect(), gradient);
    // Seeding from the album number makes the discs differ between albums.
    QRandomGenerator random(quint32(album + 1));
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 40; ++i) {
        p.setBrush(QColor::fromHsv(random.bounded(360), 120 + random.bounded(120), 80 + random.bounded(170), 150));
        const int r = 60 + random.bounded(500);
        p.drawEllipse(QPoint(random.bounded(kPictureEdge), random.bounded(kPictureEdge)), r, r);
    }
    // The painter has to let go of the image before it is encoded below.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 88);
    return bytes;
}

// Writes one album folder, each track a copy of the template with its own tags and the album's
// shared picture. It runs on several pool threads at once, which works because each call writes to
// a folder no other album uses. Returns false at the first file that cannot be made.
bool makeAlbum(const QString& templatePath, int album)
{
    // Drawn and encoded once per album, since this is the slow part, and then embedded in all ten
    // tracks.
    const QByteArray picture = albumPicture(album);
    const TagLib::ByteVector data(picture.constData(), unsigned(picture.size()));
    // Five albums go to each artist, so 200 albums make 40 artists. Album 7 lands in "Artist
    // 1/Album 007".
    const QString folder = kRoot + QStringLiteral("/library/Artist %1/Album %2").arg(album / 5).arg(album, 3, 10, QLatin1Char('0'));
    if (!QDir().mkpath(folder))
        return false;
    for (int t = 0; t < kTracksPerAlbum; ++t) {
        const QString target = folder + QStringLiteral("/%1 Song.flac").arg(t + 1, 2, 10, QLatin1Char('0'));
        // QFile::copy refuses to overwrite, so an existing target has to go first.
        QFile::remove(target);
        if (!QFile::copy(templatePath, target))
            return false;
        // The false skips reading the audio properties, which tagging does not need.
        TagLib::FLAC::File file(QFile::encodeName(target).constData(), false);
        TagLib::PropertyMap map;
        map.insert("TITLE", tagText(QStringLiteral("Song %1 of Album %2").arg(t + 1).arg(album)));
        map.insert("ARTIST", tagText(QStringLiteral("Artist %1").arg(album / 5)));
        map.insert("ALBUMARTIST", tagText(QStringLiteral("Artist %1").arg(album / 5)));
        map.insert("ALBUM", tagText(QStringLiteral("Album %1").arg(album, 3, 10, QLatin1Char('0'))));
        map.insert("TRACKNUMBER", tagText(QString::number(t + 1)));
        map.insert("DATE", tagText(QString::number(1970 + album % 50)));
        file.setProperties(map);
        // Allocated with new and not deleted here, because addPicture passes ownership to the file
        // object.
        auto* cover = new TagLib::FLAC::Picture;
        cover->setType(TagLib::FLAC::Picture::FrontCover);
        cover->setMimeType("image/jpeg");
        cover->setWidth(kPictureEdge);
        cover->setHeight(kPictureEdge);
        cover->setColorDepth(24);
        cover->setData(data);
        file.addPicture(cover);
        if (!file.save())
            return false;
    }
    return true;
}

// Makes the library unless the marker says an earlier run finished it. The marker is written last,
// so a run that was interrupted or failed leaves none, and the next one clears the folder and
// starts over. Returns false when ffmpeg, an album or the marker fails.
bool ensureLibrary()
{
    const QString marker = kRoot + QStringLiteral("/.complete");
    if (QFileInfo::exists(marker))
        return true;
    std::printf("generating %d albums of %d tracks, each album with its own %dx%d embedded cover, in %s (once)...\n",
                kAlbums, kTracksPerAlbum, kPictureEdge, kPictureEdge, qPrintable(kRoot));
    // Generation can take long, so the message is pushed out before it begins.
    std::fflush(stdout);
    QDir(kRoot).removeRecursively();
    QDir().mkpath(kRoot);
    const QString templatePath = kRoot + QStringLiteral("/template.flac");
    // One half-second tone is encoded once and copied for every track; the tracks differ in tags
    // and pictures, not in sound.
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                  QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("sine=frequency=440:sample_rate=44100"), QStringLiteral("-t"), QStringLiteral("0.5"),
                  templatePath});
    // waitForFinished also returns false when ffmpeg could not be started, so a machine without it
    // ends here.
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
        return false;
    QList<int> albums;
    for (int a = 0; a < kAlbums; ++a)
        albums.append(a);
    // Blocks until every album has been tried. A failure does not stop the others, so the results
    // are searched for a false afterwards.
    const QList<bool> ok =
        QtConcurrent::blockingMapped(albums, [&templatePath](int album) { return makeAlbum(templatePath, album); });
    if (ok.contains(false))
        return false;
    // An empty file is enough, as only its existence is tested.
    QFile done(marker);
    return done.open(QIODevice::WriteOnly);
}

// ---- measuring ------------------------------------------------------------

qint64 threadCpuNs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Keeps the first three fields of the file: "0.52 0.58 0.59 1/467 12345" becomes "0.52 0.58 0.59".
QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' '));
}

// The longest stretch between two turns of a 1 ms timer, in the thread's
// processor time and on the clock.
class StretchClock
{
public:
    StretchClock()
    {
        m_clock.start();
        m_ticker.setInterval(1);
        // The connection belongs to m_ticker, a member, so it ends with this object and the
        // captured pointer does not outlive it.
        QObject::connect(&m_ticker, &QTimer::timeout, [this] { tick(); });
        m_ticker.start();
        // Taken last, so the first stretch does not include the set-up above.
        reset();
    }
    // Starts a new measurement from this moment: both the longest values and the starting points
    // are replaced, so work done earlier is not charged to the next phase.
    void reset()
    {
        m_lastCpu = threadCpuNs();
        m_lastWall = m_clock.nsecsElapsed();
        m_longestCpu = 0;
        m_longestWall = 0;
    }
    double longestCpuMs()
    {
        // Closes the stretch still open, so work done since the last timer turn is counted as
        // well.
        tick();
        return m_longestCpu / 1e6;
    }
    double longestWallMs()
    {
        tick();
        return m_longestWall / 1e6;
    }
    // Turns the event loop until the condition holds, or returns false once the time is up. The
    // condition is tested first, so one that is already true returns without handling any event.
    // It runs on the measured thread between turns, so its own cost is part of the stretch and it
    // should stay cheap.
    bool runUntil(const std::function<bool()>& done, qint64 ms)
    {
        QElapsedTimer wait;
        wait.start();
        while (!done()) {
            if (wait.elapsed() >= ms)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        }
        return true;
    }
    // Waits with a condition that does not come true, so the time limit ends it while the timer
    // goes on measuring.
    void runFor(qint64 ms)
    {
        runUntil([] { return false; }, ms);
    }

private:
    // Ends one stretch and begins the next. The two maxima are kept separately and may come from
    // different stretches: after one of 10 ms processor and 40 ms clock time and another of 30 and
    // 32, the results are 30 and 40.
    void tick()
    {
        const qint64 cpu = threadCpuNs();
        const qint64 wall = m_clock.nsecsElapsed();
        m_longestCpu = qMax(m_longestCpu, cpu - m_lastCpu);
        m_longestWall = qMax(m_longestWall, wall - m_lastWall);
        m_lastCpu = cpu;
        m_lastWall = wall;
    }
    QElapsedTimer m_clock;
    QTimer m_ticker;
    qint64 m_lastCpu = 0;
    qint64 m_lastWall = 0;
    qint64 m_longestCpu = 0;
    qint64 m_longestWall = 0;
};

// Every row on screen holds its real icon.
bool visibleCoversShown(QListWidget* albums)
{
    // An empty list counts as not shown; otherwise the start-up wait could end before the scan has
    // put rows in.
    if (!albums || albums->count() == 0)
        return false;
    const QWidget* viewport = albums->viewport();
    const int x = qMax(1, viewport->width() / 2);
    // Probes just inside the top and bottom edges, at mid-width, to find the range of visible rows
    // without walking the list.
    QListWidgetItem* firstItem = albums->itemAt(x, 1);
    QListWidgetItem* lastItem = albums->itemAt(x, qMax(1, viewport->height() - 2));
    const int first = firstItem ? albums->row(firstItem) : 0;
    // No item at the bottom means the list ends above the edge, so the last row of the list closes
    // the range.
    const int last = lastItem ? albums->row(lastItem) : albums->count() - 1;
    for (int row = first; row <= last; ++row)
        if (!albums->item(row)->data(Qt::UserRole + 1).toBool())
            return false;
    return true;
}

// Counts from the first to the last visible row inclusive, with rows cut by an edge included: rows
// 3 to 44 give 44 - 3 + 1 = 42. An empty view gives 0.
int rowsOnScreen(QListWidget* albums)
{
    const QWidget* viewport = albums->viewport();
    const int x = qMax(1, viewport->width() / 2);
    QListWidgetItem* firstItem = albums->itemAt(x, 1);
    QListWidgetItem* lastItem = albums->itemAt(x, qMax(1, viewport->height() - 2));
    if (!firstItem)
        return 0;
    return (lastItem ? albums->row(lastItem) : albums->count() - 1) - albums->row(firstItem) + 1;
}

// Posts one wheel event at the middle of the viewport. The value is an angle in eighths of a
// degree, so 120 is one usual 15 degree notch; negative scrolls down. The event is delivered when
// the loop next runs, and the queue then owns and deletes it.
void wheelClick(QListWidget* albums, int steps)
{
    QWidget* viewport = albums->viewport();
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    QCoreApplication::postEvent(viewport, new QWheelEvent(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, steps),
                                                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false));
}

// Names the longest events the GUI thread handled, by processor time, with
// --tell: what the stretches are made of.
class TellingApplication : public QApplication
{
public:
    using QApplication::QApplication;
    bool telling = false;
    struct Long
    {
        double ms;
        QString what;
    };
    QList<Long> longest;

    bool notify(QObject* receiver, QEvent* event) override
    {
        // An event sent while another is being handled passes straight through, so its time
        // belongs to the outermost event and is not listed twice.
        if (!telling || m_depth > 0)
            return QApplication::notify(receiver, event);
        ++m_depth;
        const qint64 before = threadCpuNs();
        rusage usage0 {};
        getrusage(RUSAGE_THREAD, &usage0);
        // The description is built before delivery because the handler may delete the receiver.
        const QString what = QStringLiteral("%1 \"%2\" event %3")
                                 .arg(QLatin1String(receiver->metaObject()->className()), receiver->objectName())
                                 .arg(int(event->type()));
        const bool result = QApplication::notify(receiver, event);
        --m_depth;
        const double ms = (threadCpuNs() - before) / 1e6;
        rusage usage1 {};
        getrusage(RUSAGE_THREAD, &usage1);
        // Seconds and microseconds are subtracted separately and then joined: from 2 s 900000 us
        // to 3 s 100000 us is 1000 - 800 = 200 ms.
        const double system = (usage1.ru_stime.tv_sec - usage0.ru_stime.tv_sec) * 1e3
            + (usage1.ru_stime.tv_usec - usage0.ru_stime.tv_usec) / 1e3;
        if (ms >= 15)
            longest.append({ms, what + QStringLiteral(" (%1 ms in the kernel, %2 page faults)")
                                           .arg(system, 0, 'f', 1)
                                           .arg(usage1.ru_minflt - usage0.ru_minflt)});
        return result;
    }

private:
    int m_depth = 0;
};

// One fresh start, run in a process of its own. It builds the window, measures the start and then
// the scrolling, and prints the figures as a single line for runChildProcess to read. With
// warmOnly it stops after the first scan and reports no timings.
int runChild(int argc, char** argv, const QString& appDir, bool warmOnly)
{
    TellingApplication app(argc, argv);
    app.telling = app.arguments().contains(QStringLiteral("--tell"));
    QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
    // The folder override and the settings store are set up before the settings are loaded, and
    // the window is built from the loaded settings.
    setAppDirPathOverride(appDir);
    setUpSettingsStore();
    AppSettings settings;
    settings.load();
    applySkinStyleSheet(loadSkin(settings.skin), false);
    const qint64 cpuBefore = threadCpuNs();
    MainWindow window(&settings, nullptr);
    const double constructCpu = (threadCpuNs() - cpuBefore) / 1e6;
    // Found by object name, so renaming the list in the window breaks the benchmark.
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    int scans = 0;
    // Connected before the window is shown and the loop is turned, so that the end of the first
    // scan is not missed.
    QObject::connect(&MainWindowTestAccess::scanner(window), &LibraryScanner::scanFinished, [&] { ++scans; });
    const int sizeAt = app.arguments().indexOf(QStringLiteral("--size"));
    // "--size 2560x1440" splits into two parts and gives the window's width and height. Without a
    // value, or with any other number of parts, 3840 by 2160 is used.
    const QStringList size =
        sizeAt > 0 && sizeAt + 1 < app.arguments().size() ? app.arguments().at(sizeAt + 1).split(QLatin1Char('x')) : QStringList();
    window.setGeometry(0, 0, size.size() == 2 ? size.at(0).toInt() : 3840, size.size() == 2 ? size.at(1).toInt() : 2160);
    // Created after the window, so construction is reported by itself and does not count as the
    // first stretch.
    StretchClock clock;
    window.show();
    if (warmOnly) {
        clock.runUntil([&] { return scans > 0; }, 1800000);
        std::printf("warm=1\n");
        return 0;
    }

    // Both conditions are needed: covers could be on screen before the rescan is done, and the
    // scan can end before the covers have been read.
    clock.runUntil([&] { return scans > 0 && visibleCoversShown(albums); }, 600000);
    clock.runFor(500);
    const double startCpu = clock.longestCpuMs();
    const double startWall = clock.longestWallMs();
    const int rows = rowsOnScreen(albums);

    // Drops the start-up maxima, so the scrolling figures stand alone.
    clock.reset();
    for (int i = 0; i < 40; ++i) {
        wheelClick(albums, i < 20 ? -120 : 120);
        // Delivers the posted wheel event before the covers are tested. Without this, runUntil
        // would test first, find the covers of the old rows and return before the list had moved.
        QCoreApplication::processEvents();
        clock.runUntil([&] { return visibleCoversShown(albums); }, 60000);
        clock.runFor(50);
    }
    // Read before the repaints below, so their cost does not enter the scrolling figures.
    const double scrollCpu = clock.longestCpuMs();
    const double scrollWall = clock.longestWallMs();
    if (app.telling) {
        // What a full repaint of each large widget costs, now that the
        // backing store exists.
        QList<QWidget*> widgets{&window};
        // Takes visible widgets of at least 200000 pixels, such as 500 by 400; the product is
        // computed in 64 bits.
        for (QWidget* widget : window.findChildren<QWidget*>())
            if (widget->isVisible() && qint64(widget->width()) * widget->height() >= 200000)
                widgets.append(widget);
        for (QWidget* widget : std::as_const(widgets)) {
            const qint64 before = threadCpuNs();
            // repaint paints at once, where update would only schedule it, so the two readings
            // enclose the work.
            widget->repaint();
            const double ms = (threadCpuNs() - before) / 1e6;
            if (ms >= 2)
                std::fprintf(stderr, "repaint %.1f ms %s \"%s\" %dx%d\n", ms, widget->metaObject()->className(),
                             qPrintable(widget->objectName()), widget->width(), widget->height());
        }
    }
    // Details go to stderr, because the parent parses stdout.
    for (const auto& entry : std::as_const(app.longest))
        std::fprintf(stderr, "%.1f ms %s\n", entry.ms, qPrintable(entry.what));
    // The parent splits this line at spaces and "=", and main looks the figures up by these keys,
    // so a key has to be changed in both places and no value may contain a space.
    std::printf("construct_cpu_ms=%.1f start_cpu_ms=%.1f start_wall_ms=%.1f scroll_cpu_ms=%.1f scroll_wall_ms=%.1f "
                "rows_on_screen=%d albums=%d width=%d height=%d\n",
                constructCpu, startCpu, startWall, scrollCpu, scrollWall, rows, int(albums->count()), window.width(),
                window.height());
    std::fflush(stdout);
    return 0;
}

// ---- parent ---------------------------------------------------------------

QMap<QString, double> runChildProcess(const QProcessEnvironment& environment, const QStringList& arguments)
{
    QProcess child;
    child.setProcessEnvironment(environment);
    // The child's stderr passes through to the terminal, while stdout is captured for parsing.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForFinished(1800000)) {
        child.kill();
        // Waits for the killed child to go, so the QProcess is not destroyed while it still runs.
        child.waitForFinished(10000);
        return {};
    }
    QMap<QString, double> fields;
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return fields;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n'))
        for (const QByteArray& field : line.trimmed().split(' ')) {
            const QList<QByteArray> pair = field.split('=');
            // Words without exactly one "=" are skipped, so other output on stdout does little
            // harm: "rows_on_screen=42" is stored as 42.
            if (pair.size() == 2)
                fields.insert(QString::fromLatin1(pair.at(0)), pair.at(1).toDouble());
        }
    return fields;
}

// Formats the median with the smallest and largest value: 90, 70 and 80 give "80 (70-90)". With an
// even count the upper of the two middle values is taken. The list is passed by value because it
// is sorted here.
QString range(QList<double> values)
{
    if (values.isEmpty())
        return QStringLiteral("n/a");
    std::sort(values.begin(), values.end());
    return QStringLiteral("%1 (%2-%3)")
        .arg(values.at(values.size() / 2), 0, 'f', 0)
        .arg(values.first(), 0, 'f', 0)
        .arg(values.last(), 0, 'f', 0);
}

} // namespace

int main(int argc, char** argv)
{
    // The child modes branch off before the QCoreApplication below exists, since runChild creates
    // its own QApplication and a process may hold one application object.
    if (argc >= 3 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv, QString::fromLocal8Bit(argv[2]), false);
    if (argc >= 3 && qstrcmp(argv[1], "--child-warm") == 0)
        return runChild(argc, argv, QString::fromLocal8Bit(argv[2]), true);

    QCoreApplication app(argc, argv);
    int runs = 3;
    const QStringList args = app.arguments();
    // Stops one short of the end, so a value follows each argument tested. Zero, a negative number
    // or a word that is not a number becomes 1 run.
    for (int i = 1; i + 1 < args.size(); ++i)
        if (args.at(i) == QLatin1String("--runs"))
            runs = qMax(1, args.at(i + 1).toInt());
    if (!ensureLibrary()) {
        std::printf("could not generate the library\n");
        return 1;
    }

    // Settings and home folders live here for the length of this program and are shared by its
    // child starts, then removed when main returns.
    QTemporaryDir root;
    const QString appDir = root.path() + QStringLiteral("/app");
    // The folder and file names repeat the organisation and application names set in runChild, so
    // they have to change together.
    const QString iniPath = appDir + QStringLiteral("/config/kolvar/tavrin audio player.ini");
    QDir().mkpath(QFileInfo(iniPath).absolutePath());
    {
        // The inner block matters: the settings object writes its file when destroyed, which has
        // to happen before the first child reads it.
        QSettings ini(iniPath, QSettings::IniFormat);
        ini.setValue(QStringLiteral("library/folders"), QStringList{kRoot + QStringLiteral("/library")});
        ini.setValue(QStringLiteral("downloads/checkForUpdates"), false);
        ini.setValue(QStringLiteral("discord/richPresence"), false);
        ini.setValue(QStringLiteral("advanced/watchMountedVolumes"), false);
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* folder : {"home", "xdg", "runtime"}) {
        const QString path = root.path() + QLatin1Char('/') + QLatin1String(folder);
        QDir().mkpath(path);
        // The XDG rules ask for a runtime folder that its owner alone can access; the other two
        // get the same permissions.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    environment.insert(QStringLiteral("HOME"), root.path() + QStringLiteral("/home"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.path() + QStringLiteral("/xdg"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.path() + QStringLiteral("/runtime"));
    // SDL's dummy driver lets the player start without a sound device.
    environment.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    // A platform chosen by the caller is kept; otherwise no display is needed.
    if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    std::printf("window %s, %d tracks in %d albums, each album embedding its own %dx%d picture\n",
                args.contains(QStringLiteral("--size")) ? qPrintable(args.value(args.indexOf(QStringLiteral("--size")) + 1))
                                                       : "3840x2160",
                kAlbums * kTracksPerAlbum, kAlbums, kPictureEdge, kPictureEdge);
    std::fflush(stdout);
    // An unmeasured start comes first, so the measured ones rescan a library that has been scanned
    // before with the same app folder. A failed child gives an empty map, whose missing value
    // reads as 0 and not 1.
    if (runChildProcess(environment, {QStringLiteral("--child-warm"), appDir}).value(QStringLiteral("warm")) != 1) {
        std::printf("the warm-up start failed\n");
        return 1;
    }
    // One list per figure, with one value from each run.
    QMap<QString, QList<double>> figures;
    QStringList loads;
    for (int run = 0; run < runs; ++run) {
        loads.append(loadAverage());
        QStringList arguments{QStringLiteral("--child"), appDir};
        if (args.contains(QStringLiteral("--tell")))
            arguments.append(QStringLiteral("--tell"));
        // Passed on only with a value after it; a lone --size at the end is dropped and the child
        // uses its default.
        if (const int at = int(args.indexOf(QStringLiteral("--size"))); at > 0 && at + 1 < args.size())
            arguments << args.at(at) << args.at(at + 1);
        const QMap<QString, double> fields = runChildProcess(environment, arguments);
        // One failed start ends the benchmark, so the medians cover the full number of runs.
        if (fields.isEmpty()) {
            std::printf("run %d failed\n", run + 1);
            return 1;
        }
        for (auto it = fields.begin(); it != fields.end(); ++it)
            figures[it.key()].append(it.value());
    }
    // A key the children did not print gives an empty list, shown as "n/a".
    auto f = [&](const char* key) { return range(figures.value(QLatin1String(key))); };
    std::printf("  machine load (1, 5, 15 min) before each run: %s\n", qPrintable(loads.join(QStringLiteral("; "))));
    std::printf("  median (min-max) of %d fresh starts, %s rows on screen:\n", runs, qPrintable(f("rows_on_screen")));
    std::printf("  window construction: %s ms of processor time\n", qPrintable(f("construct_cpu_ms")));
    std::printf("  start, show to covers on screen + 0.5 s: longest GUI stretch %s ms of processor time (goal <= 100), "
                "%s ms on the clock\n",
                qPrintable(f("start_cpu_ms")), qPrintable(f("start_wall_ms")));
    std::printf("  20 wheel clicks down and 20 up, each waiting for its covers: longest GUI stretch %s ms of processor "
                "time (goal <= 100), %s ms on the clock\n",
                qPrintable(f("scroll_cpu_ms")), qPrintable(f("scroll_wall_ms")));
    std::fflush(stdout);
    return 0;
}
