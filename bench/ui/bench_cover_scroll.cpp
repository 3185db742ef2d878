// The album list over big libraries with real covers: 10,000 tracks whose
// files each embed a 3000x3000 JPEG of about 384 KB (what shops and rippers
// embed), and the same library without pictures. For each, the window
// started as the program starts it (warm scan cache, start-up rescan):
//   - when the album list first paints with rows, and how long after that
//     every row on screen shows its cover;
//   - the longest stall of the GUI thread from the first paint until the
//     start-up rescan is in place and its covers show (plus half a second);
//   - 20 wheel clicks over the album list, 40 ms apart by the clock (clicks
//     due while the thread is busy arrive together, as a wheel's do): the
//     longest stall meanwhile, and how long after the last click the rows
//     on screen show their covers;
//   - 20 more wheel clicks, each waiting for the covers: the longest time
//     from a click to the covers of its rows, and the longest stall;
//   - the window's peak memory.
// A stall is the longest gap between two turns of a 1 ms timer: how long
// the thread could not answer input or paint.
//
// The libraries are made once under /tmp/tavrin-bench-covers and reused.
// Each figure comes from a fresh process (this program started again with
// --child-window), so no cover is cached from an earlier run.
//
// Options: --runs N (default 3); --kinds covered|plain|covered,plain.

#include "AppPaths.h"
#include "AppSettings.h"
#include "MainWindow.h"
#include "Skin.h"

#include <QApplication>
#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentMap>

#include <attachedpictureframe.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <id3v2tag.h>
#include <mp4coverart.h>
#include <mp4file.h>
#include <mp4tag.h>
#include <mpegfile.h>
#include <tpropertymap.h>
#include <vorbisfile.h>
#include <xiphcomment.h>

#include <algorithm>
#include <cstdio>
#include <functional>

// Gives the two child modes a way into the window, so they can connect to scanFinished and read
// the track count without a change to MainWindow's own interface.
class MainWindowTestAccess
{
public:
    static LibraryScanner& scanner(MainWindow& w) { return w.scanner; }
};

namespace {

// ensureLibraries() deletes this whole folder when the marker is absent, so nothing else may be
// kept in it.
const QString kRoot = QStringLiteral("/tmp/tavrin-bench-covers");
// The count is part of the marker's file name, so a new count makes the libraries again. The
// constants below are not, so after changing one of them the folder has to be deleted by hand.
const int kTracks = 10000;
// 10,000 tracks make 834 albums: 833 full ones hold 9,996 tracks, and the last album gets the
// remaining 4.
const int kTracksPerAlbum = 12;
const int kPictureEdge = 3000;
const qint64 kPictureBytes = 384 * 1024;
const int kPictureVariants = 12;
// The order must match the codec list in ensureLibraries(), which is read with the same index. The
// names serve as file suffixes too, and makeFile() picks the tag format by them.
const QStringList kFormats{QStringLiteral("flac"), QStringLiteral("mp3"), QStringLiteral("ogg"), QStringLiteral("m4a")};

TagLib::String tagText(const QString& text) { return TagLib::String(text.toUtf8().constData(), TagLib::String::UTF8); }

// ---- the libraries --------------------------------------------------------

bool encodeTemplate(const QString& path, const QStringList& codec)
{
    QStringList args{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                     QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("sine=frequency=440:sample_rate=44100"), QStringLiteral("-t"), QStringLiteral("0.5")};
    // ffmpeg applies an option to the file named after it, so the codec has to stand between the
    // input and the output path. An empty list leaves the choice of encoder to the output's
    // suffix.
    args << codec << path;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), args);
    // waitForFinished() is also false when ffmpeg could not be started, so a machine without the
    // tool ends here as a failed template.
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0;
}

// A photo-like square: a gradient in the variant's hue, soft discs and a
// little grain, so a JPEG of it is as large as a real cover of that size.
QImage pictureVariant(int variant)
{
    QImage image(kPictureEdge, kPictureEdge, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, kPictureEdge, kPictureEdge);
    // Twelve variants 30 degrees apart go once round the colour circle without repeating a hue.
    // Variant 11 starts at 330 and ends at (330 + 120) % 360 = 90.
    gradient.setColorAt(0, QColor::fromHsv(variant * 30 % 360, 200, 230));
    gradient.setColorAt(1, QColor::fromHsv((variant * 30 + 120) % 360, 160, 80));
    p.fillRect(image.rect(), gradient);
    // The seed depends on the variant alone, so a variant gets the same discs and grain each time
    // it is drawn, whichever thread draws it.
    QRandomGenerator random(quint32(variant + 1));
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 90; ++i) {
        p.setBrush(QColor::fromHsv(random.bounded(360), 120 + random.bounded(120), 80 + random.bounded(170), 150));
        const int r = 60 + random.bounded(500);
        p.drawEllipse(QPoint(random.bounded(kPictureEdge), random.bounded(kPictureEdge)), r, r);
    }
    // Painting has to end before the loop below writes to the pixels directly through scanLine().
    p.end();
    for (int y = 0; y < kPictureEdge; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < kPictureEdge; ++x) {
            // bounded(9) gives 0 to 8, so the grain runs from -4 to 4. One value goes to all three
            // channels, which changes brightness and hardly the hue; qBound stops a channel of 2
            // with grain -4 from wrapping round to 254.
            const int grain = int(random.bounded(9)) - 4;
            const QRgb c = line[x];
            line[x] = qRgb(qBound(0, qRed(c) + grain, 255), qBound(0, qGreen(c) + grain, 255),
                           qBound(0, qBlue(c) + grain, 255));
        }
    }
    return image;
}

// Encodes into memory, so the search in jpegNearTarget() can compare sizes without touching the
// disk.
QByteArray jpegOf(const QImage& image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", quality);
    return bytes;
}

// The variant's JPEG at the quality that brings it nearest 384 KB.
QByteArray jpegNearTarget(const QImage& image)
{
    // A binary search that relies on the size growing with the quality. It starts at (5 + 98) / 2
    // = 51; if that is too small, the next try is (52 + 98) / 2 = 75. At most seven encodings
    // cover the range.
    int low = 5;
    int high = 98;
    QByteArray best;
    while (low <= high) {
        const int quality = (low + high) / 2;
        QByteArray bytes = jpegOf(image, quality);
        // The last quality tried need not be the nearest, so the best result so far is kept apart
        // from the search bounds. On a tie the earlier one stays.
        if (best.isEmpty() || qAbs(bytes.size() - kPictureBytes) < qAbs(best.size() - kPictureBytes))
            best = bytes;
        if (bytes.size() < kPictureBytes)
            low = quality + 1;
        else
            high = quality - 1;
    }
    return best;
}

// Everything one call of makeFile() needs, so the calls share no changing state and can run on
// several threads at once.
struct Job
{
    QString templatePath;
    QString target;
    // Position in the whole library, from 0 to kTracks - 1; album, artist, track number and year
    // are all worked out from it.
    int index;
    // QByteArray shares its data between copies, so thousands of jobs hold references to the
    // twelve JPEGs and not copies of them.
    QByteArray picture; // empty for the plain library
};

// Serves both FLAC and Ogg Vorbis, which take the same picture type. The caller must hand the
// result to addPicture(), which takes ownership; each file therefore needs a picture of its own.
TagLib::FLAC::Picture* flacPicture(const TagLib::ByteVector& data)
{
    auto* picture = new TagLib::FLAC::Picture;
    picture->setType(TagLib::FLAC::Picture::FrontCover);
    picture->setMimeType("image/jpeg");
    picture->setWidth(kPictureEdge);
    picture->setHeight(kPictureEdge);
    picture->setColorDepth(24);
    picture->setData(data);
    return picture;
}

// Copies the silent-to-prepare template and writes the tags into the copy, so no audio is encoded
// per track. False means the copy or the save failed, and one false makes ensureLibraries() give
// up.
bool makeFile(const Job& job)
{
    // QFile::copy() refuses to overwrite, so a file already at the target has to go first.
    QFile::remove(job.target);
    if (!QFile::copy(job.templatePath, job.target))
        return false;
    // Track 100 falls in album 100 / 12 = 8 by artist 8 / 4 = 2, and is number 100 % 12 + 1 = 5
    // there. The folders in ensureLibraries() follow the same division, so both must change
    // together.
    const int album = job.index / kTracksPerAlbum;
    const int artist = album / 4;
    TagLib::PropertyMap map;
    map.insert("TITLE", tagText(QStringLiteral("Song %1 of Album %2").arg(job.index % kTracksPerAlbum + 1).arg(album)));
    map.insert("ARTIST", tagText(QStringLiteral("Artist %1").arg(artist)));
    map.insert("ALBUMARTIST", tagText(QStringLiteral("Artist %1").arg(artist)));
    map.insert("ALBUM", tagText(QStringLiteral("Album %1").arg(album)));
    map.insert("TRACKNUMBER", tagText(QString::number(job.index % kTracksPerAlbum + 1)));
    map.insert("DATE", tagText(QString::number(1970 + album % 50)));
    // Kept in a variable because the file objects below are given a bare pointer into it.
    const QByteArray name = QFile::encodeName(job.target);
    const TagLib::ByteVector data(job.picture.constData(), unsigned(job.picture.size()));
    const bool covered = !job.picture.isEmpty();
    const QString suffix = QFileInfo(job.target).suffix();
    if (suffix == QLatin1String("mp3")) {
        // The false skips reading the audio properties, which tagging has no use for.
        TagLib::MPEG::File file(name.constData(), false);
        file.setProperties(map);
        if (covered) {
            auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
            frame->setMimeType("image/jpeg");
            frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
            frame->setPicture(data);
            // The true creates the ID3v2 tag if the file has none, so the pointer can be used at
            // once. The tag takes ownership of the frame.
            file.ID3v2Tag(true)->addFrame(frame);
        }
        // Writes the ID3v2 tag and strips other kinds, so the mp3 carries its text and picture in
        // one place.
        return file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers);
    }
    if (suffix == QLatin1String("flac")) {
        TagLib::FLAC::File file(name.constData(), false);
        file.setProperties(map);
        if (covered)
            file.addPicture(flacPicture(data));
        return file.save();
    }
    if (suffix == QLatin1String("ogg")) {
        TagLib::Ogg::Vorbis::File file(name.constData(), false);
        file.setProperties(map);
        if (covered)
            file.tag()->addPicture(flacPicture(data));
        return file.save();
    }
    // What is left is m4a. A format added to kFormats needs its own branch above, or it would be
    // opened as MP4 here.
    TagLib::MP4::File file(name.constData(), false);
    file.setProperties(map);
    if (covered) {
        TagLib::MP4::CoverArtList covers;
        covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, data));
        file.tag()->setItem("covr", covers);
    }
    return file.save();
}

QString libraryRoot(const QString& kind) { return kRoot + QLatin1Char('/') + kind; }

// Makes both libraries unless the marker says they are there. True means they can be used; false
// means a template, a track or the marker could not be written.
bool ensureLibraries()
{
    // The marker is created last, after both libraries are done. A run that was interrupted leaves
    // none, and the next one starts over from an empty folder and does not measure half a library.
    const QString marker = kRoot + QStringLiteral("/.complete-%1").arg(kTracks);
    if (QFileInfo::exists(marker))
        return true;
    std::printf("generating %d tracks with %dx%d embedded covers and %d without in %s (once)...\n", kTracks,
                kPictureEdge, kPictureEdge, kTracks, qPrintable(kRoot));
    std::fflush(stdout);
    QDir(kRoot).removeRecursively();
    QDir().mkpath(kRoot + QStringLiteral("/.templates"));
    // Same order as kFormats. The empty first entry is for FLAC, where the suffix is enough for
    // ffmpeg.
    const QList<QStringList> codecs{{},
                                    {QStringLiteral("-c:a"), QStringLiteral("libmp3lame")},
                                    {QStringLiteral("-c:a"), QStringLiteral("libvorbis")},
                                    {QStringLiteral("-c:a"), QStringLiteral("aac")}};
    QStringList templates;
    for (int i = 0; i < kFormats.size(); ++i) {
        const QString path = kRoot + QStringLiteral("/.templates/t.") + kFormats.at(i);
        if (!encodeTemplate(path, codecs.at(i)))
            return false;
        templates.append(path);
    }
    QList<int> variants;
    for (int i = 0; i < kPictureVariants; ++i)
        variants.append(i);
    // Encodes the variants on the global thread pool and waits for them. blockingMapped() keeps
    // the order of its input, so pictures.at(3) is variant 3.
    const QList<QByteArray> pictures =
        QtConcurrent::blockingMapped(variants, [](int variant) { return jpegNearTarget(pictureVariant(variant)); });
    std::printf("  cover JPEGs of %lld to %lld bytes\n",
                static_cast<long long>(std::min_element(pictures.begin(), pictures.end(),
                                                        [](auto& a, auto& b) { return a.size() < b.size(); })->size()),
                static_cast<long long>(std::max_element(pictures.begin(), pictures.end(),
                                                        [](auto& a, auto& b) { return a.size() < b.size(); })->size()));
    std::fflush(stdout);

    for (const QString& kind : {QStringLiteral("covered"), QStringLiteral("plain")}) {
        QList<Job> jobs;
        for (int i = 0; i < kTracks; ++i) {
            const int album = i / kTracksPerAlbum;
            const QString folder = libraryRoot(kind) + QStringLiteral("/Artist %1/Album %2").arg(album / 4).arg(album);
            QDir().mkpath(folder);
            // The format changes per album and not per track, so the tracks of one album share a
            // suffix: album 8 takes templates.at(8 % 4), the FLAC one.
            const QString& templ = templates.at(album % templates.size());
            // The number is padded to two digits, so track 5 becomes "05 Song" and names sort in
            // track order.
            const QString target = folder + QStringLiteral("/%1 Song.%2")
                                                .arg(i % kTracksPerAlbum + 1, 2, 10, QLatin1Char('0'))
                                                .arg(QFileInfo(templ).suffix());
            // Albums take the pictures in turn, so album 14 has picture 14 % 12 = 2, and each
            // track of an album embeds the same bytes. A plain job gets an empty array, which
            // makeFile() takes as no picture.
            jobs.append({templ, target, i,
                         kind == QLatin1String("covered") ? pictures.at(album % pictures.size()) : QByteArray()});
        }
        const QList<bool> ok = QtConcurrent::blockingMapped(jobs, makeFile);
        if (ok.contains(false))
            return false;
    }
    QFile done(marker);
    return done.open(QIODevice::WriteOnly);
}

// ---- measuring ------------------------------------------------------------

double selfMb(const char* field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // The colon is part of the match, so a field whose name merely begins with the wanted one is
    // passed over.
    const QByteArray prefix = QByteArray(field) + ':';
    // The kernel gives these sizes in kB: "VmHWM:  204800 kB" is trimmed, cut at the space and
    // divided by 1024 to give 200 MB. An unknown field ends in 0.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    const QList<QByteArray> fields = file.readAll().split(' ');
    return QString::fromLatin1(fields.mid(0, 3).join(' '));
}

// Runs the loop until `done` or `ms` have passed, noting the longest gap
// between two turns of a 1 ms timer.
class StallClock
{
public:
    StallClock()
    {
        m_clock.start();
        m_ticker.setInterval(1);
        // The timer is a member and the slot holds a pointer to this object, so the connection
        // ends when the object does.
        QObject::connect(&m_ticker, &QTimer::timeout, [this] { tick(); });
        m_ticker.start();
    }
    // The tick closes the gap that is still open before the maximum is cleared. Without it, the
    // next timer turn would count time from before the reset.
    void reset()
    {
        tick();
        m_longest = 0;
    }
    // Counts the gap still open as well, so a stall that has just ended shows even if the timer
    // has had no turn since.
    double longestMs()
    {
        m_longest = qMax(m_longest, m_clock.nsecsElapsed() - m_last);
        return m_longest / 1e6;
    }
    // True when `done` held before `ms` ran out.
    bool runUntil(const std::function<bool()>& done, qint64 ms)
    {
        QElapsedTimer wait;
        wait.start();
        while (!done()) {
            // The limit is looked at between turns of the loop, so one long event handler can
            // overrun it. `done` runs on this thread after each turn and should be cheap, since
            // its own time adds to the gaps.
            if (wait.elapsed() >= ms)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        }
        return true;
    }
    void runFor(qint64 ms)
    {
        // The condition stays false, so the time limit ends the wait; the result says nothing
        // here.
        runUntil([] { return false; }, ms);
    }

private:
    // Adds the gap since the last turn to the maximum and starts the next one.
    void tick()
    {
        const qint64 now = m_clock.nsecsElapsed();
        m_longest = qMax(m_longest, now - m_last);
        m_last = now;
    }
    QElapsedTimer m_clock;
    QTimer m_ticker;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

// Installed on the application, it sees a paint event before the widget does, so its times mark
// the start of a paint. They are wall-clock milliseconds, comparable with startedAt in
// runWindowChild(); 0 means not yet.
class PaintWatch : public QObject
{
public:
    // Stays null until the window is built; until then a paint can set firstPaint but not
    // albumPaint.
    QListWidget* albums = nullptr;
    qint64 firstPaint = 0;
    qint64 albumPaint = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            if (firstPaint == 0)
                firstPaint = now;
            // An item view paints on its viewport, so that is the widget to compare with. Paints
            // of a still empty list do not count.
            if (albumPaint == 0 && albums && watched == albums->viewport() && albums->count() > 0)
                albumPaint = now;
        }
        // False lets the event go on to its widget; the filter just looks.
        return false;
    }
};

// Every row on screen holds its real icon (its cover, or the placeholder
// for an album that has none).
bool visibleCoversShown(QListWidget* albums)
{
    if (!albums || albums->count() == 0)
        return false;
    const QWidget* viewport = albums->viewport();
    const int x = qMax(1, viewport->width() / 2);
    // Asks for the rows at the top and bottom edges, in the middle of the width. No item at the
    // bottom means the list ends above it, so the last row is taken instead.
    QListWidgetItem* firstItem = albums->itemAt(x, 1);
    QListWidgetItem* lastItem = albums->itemAt(x, qMax(1, viewport->height() - 2));
    const int first = firstItem ? albums->row(firstItem) : 0;
    const int last = lastItem ? albums->row(lastItem) : albums->count() - 1;
    // The flag under this role has to be true for a row to count. A row where it was not set reads
    // as false, so it keeps the callers waiting.
    for (int row = first; row <= last; ++row)
        if (!albums->item(row)->data(Qt::UserRole + 1).toBool())
            return false;
    return true;
}

// Posts the click and does not send it, so it waits its turn in the event queue and several can
// pile up behind a busy thread. One notch is 120 units, and the minus sign scrolls down. Qt
// deletes the event after delivery.
void wheelClick(QListWidget* albums)
{
    QWidget* viewport = albums->viewport();
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    QCoreApplication::postEvent(viewport, new QWheelEvent(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -120),
                                                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false));
}

int runWindowChild(int argc, char** argv, const QString& appDir)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
    PaintWatch paint;
    // Installed before the window exists, so its first paint cannot be missed.
    app.installEventFilter(&paint);
    // The folder has to be set before the settings store is set up and read, so that the run uses
    // the file written by runKind().
    setAppDirPathOverride(appDir);
    setUpSettingsStore();
    AppSettings settings;
    settings.load();
    applySkinStyleSheet(loadSkin(settings.skin), false);
    QElapsedTimer sinceStart;
    sinceStart.start();
    // Taken before the constructor, so building the window counts towards album_paint_ms and
    // settled_ms.
    const qint64 startedAt = QDateTime::currentMSecsSinceEpoch();
    MainWindow window(&settings, nullptr);
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    paint.albums = albums;
    int scans = 0;
    QObject::connect(&MainWindowTestAccess::scanner(window), &LibraryScanner::scanFinished, [&] { ++scans; });
    window.resize(1280, 800);
    window.show();
    StallClock stalls;

    // Start: the first paint, the album rows, their covers, the rescan.
    stalls.runUntil([&] { return paint.firstPaint != 0; }, 600000);
    // Drops what came before the first paint: building and showing the window is not part of the
    // start stall.
    stalls.reset();
    stalls.runUntil([&] { return paint.albumPaint != 0; }, 600000);
    qint64 coversAt = -1;
    // The time is noted once, the first time the covers are complete. If they are not within a
    // minute it stays -1 and is printed as -1.
    stalls.runUntil(
        [&] {
            if (coversAt < 0 && visibleCoversShown(albums))
                coversAt = QDateTime::currentMSecsSinceEpoch();
            return coversAt >= 0;
        },
        60000);
    // Asks for the covers again, because the rescan may have changed the rows since they were
    // first complete.
    stalls.runUntil([&] { return scans > 0 && visibleCoversShown(albums); }, 600000);
    const qint64 settledAt = QDateTime::currentMSecsSinceEpoch();
    stalls.runFor(500);
    const double startStall = stalls.longestMs();

    // A quick spin: 20 clicks 40 ms apart by the clock. As with a real
    // wheel, clicks that fall due while the thread is busy wait for it and
    // then arrive together.
    int clicks = 0;
    QElapsedTimer spinClock;
    QTimer spin;
    spin.setInterval(2);
    QObject::connect(&spin, &QTimer::timeout, [&] {
        // Counts the clicks due by the clock, not by timer turns. If the thread is busy until 130
        // ms after the start, 130 / 40 + 1 = 4 are due, and the three missing ones are posted
        // together. The 20th falls due at 760 ms.
        const int due = qMin(20, int(spinClock.elapsed() / 40) + 1);
        for (; clicks < due; ++clicks)
            wheelClick(albums);
        if (clicks == 20)
            spin.stop();
    });
    stalls.reset();
    spinClock.start();
    spin.start();
    stalls.runUntil([&] { return clicks == 20; }, 600000);
    QElapsedTimer afterSpin;
    afterSpin.start();
    // The last click is posted; let it land before asking for its covers.
    QCoreApplication::processEvents();
    stalls.runUntil([&] { return visibleCoversShown(albums); }, 60000);
    const double spinCoversMs = afterSpin.nsecsElapsed() / 1e6;
    stalls.runFor(300);
    const double spinStall = stalls.longestMs();
    const int spinRow = albums->row(albums->itemAt(albums->viewport()->width() / 2, 1));

    // Slow clicks, each waiting for its covers.
    QList<double> perClick;
    stalls.reset();
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer click;
        click.start();
        wheelClick(albums);
        // Delivers the click before the covers are looked at. The rows from before the click
        // already have theirs, so without this the wait could end at once.
        QCoreApplication::processEvents();
        stalls.runUntil([&] { return visibleCoversShown(albums); }, 60000);
        perClick.append(click.nsecsElapsed() / 1e6);
        // The pause is outside the time of the click but inside the stall measurement, so late
        // work after the covers appear still counts.
        stalls.runFor(100);
    }
    const double clickStall = stalls.longestMs();
    // Sorted for the output below: the last value is the longest, and of 20 values number 10,
    // counted from 0, stands for the median.
    std::sort(perClick.begin(), perClick.end());

    // A line of key=value fields for parseFields() in the parent. The keys must match those
    // runKind() asks for, and a value must hold no space.
    std::printf("album_paint_ms=%lld covers_ms=%lld settled_ms=%lld start_stall_ms=%.1f spin_stall_ms=%.1f "
                "spin_covers_ms=%.1f spin_row=%d click_covers_max_ms=%.1f click_covers_median_ms=%.1f "
                "click_stall_ms=%.1f rows=%d peak_mb=%.1f\n",
                paint.albumPaint - startedAt, coversAt >= 0 ? coversAt - paint.albumPaint : -1LL,
                settledAt - startedAt, startStall, spinStall, spinCoversMs, spinRow, perClick.last(),
                perClick.at(perClick.size() / 2), clickStall, albums->count(), selfMb("VmHWM"));
    std::fflush(stdout);
    Q_UNUSED(sinceStart);
    return 0;
}

// A start that only waits for the start-up rescan: fills the scan cache.
int runWarmChild(int argc, char** argv, const QString& appDir)
{
    QApplication app(argc, argv);
    // The same names as in the window child, so both starts work with the same settings.
    QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
    setAppDirPathOverride(appDir);
    setUpSettingsStore();
    AppSettings settings;
    settings.load();
    MainWindow window(&settings, nullptr);
    int scans = 0;
    QObject::connect(&MainWindowTestAccess::scanner(window), &LibraryScanner::scanFinished, [&] { ++scans; });
    window.resize(1280, 800);
    window.show();
    StallClock clock;
    clock.runUntil([&] { return scans > 0; }, 1800000);
    std::printf("warm=1 tracks=%lld\n", static_cast<long long>(MainWindowTestAccess::scanner(window).tracks().size()));
    std::fflush(stdout);
    return 0;
}

// ---- parent ---------------------------------------------------------------

QMap<QString, double> parseFields(const QByteArray& output)
{
    // Takes "peak_mb=200.5" to the key peak_mb with 200.5. Words without exactly one equals sign
    // are skipped, so other output on the same stream does little harm; a repeated key keeps its
    // last value.
    QMap<QString, double> fields;
    for (const QByteArray& line : output.split('\n'))
        for (const QByteArray& field : line.trimmed().split(' ')) {
            const QList<QByteArray> pair = field.split('=');
            if (pair.size() == 2)
                fields.insert(QString::fromLatin1(pair.at(0)), pair.at(1).toDouble());
        }
    return fields;
}

// Starts this program again and waits for it, half an hour at most. An empty map stands for each
// way to fail: no start, a timeout, a crash or a non-zero exit code.
QMap<QString, double> runChild(const QProcessEnvironment& environment, const QStringList& arguments)
{
    QProcess child;
    child.setProcessEnvironment(environment);
    // The child's errors go straight to the terminal; its standard output is kept for parsing.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForFinished(1800000)) {
        child.kill();
        child.waitForFinished(10000);
        return {};
    }
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return {};
    return parseFields(child.readAllStandardOutput());
}

// Median with the extremes: 12, 9 and 15 with "%.0f" give "12 (9-15)". For an even number of
// values the upper of the middle two is taken. The format must be one for a double.
QString range(QList<double> values, const char* format)
{
    if (values.isEmpty())
        return QStringLiteral("n/a");
    std::sort(values.begin(), values.end());
    return QString::asprintf(format, values.at(values.size() / 2)) + QStringLiteral(" (")
        + QString::asprintf(format, values.first()) + QStringLiteral("-") + QString::asprintf(format, values.last())
        + QStringLiteral(")");
}

// Measures one library in a temporary folder of its own, which is deleted on return. The warm-up
// and the runs share that folder, so each window start finds the scan cache.
bool runKind(const QString& kind, int runs)
{
    QTemporaryDir root;
    const QString appDir = root.path() + QStringLiteral("/app");
    // Folder and file name are the organisation and application names the children set, so
    // changing those means changing this path.
    const QString iniPath = appDir + QStringLiteral("/config/kolvar/tavrin audio player.ini");
    QDir().mkpath(QFileInfo(iniPath).absolutePath());
    {
        // The inner block destroys the QSettings object, which writes the file out before the
        // first child is started.
        QSettings ini(iniPath, QSettings::IniFormat);
        ini.setValue(QStringLiteral("library/folders"), QStringList{libraryRoot(kind)});
        ini.setValue(QStringLiteral("downloads/checkForUpdates"), false);
        ini.setValue(QStringLiteral("discord/richPresence"), false);
        ini.setValue(QStringLiteral("advanced/watchMountedVolumes"), false);
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* folder : {"home", "xdg", "runtime"}) {
        const QString path = root.path() + QLatin1Char('/') + QLatin1String(folder);
        QDir().mkpath(path);
        // A runtime directory has to be open to its owner alone, as the XDG rules ask; Qt checks
        // this.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    environment.insert(QStringLiteral("HOME"), root.path() + QStringLiteral("/home"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.path() + QStringLiteral("/xdg"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.path() + QStringLiteral("/runtime"));
    // With SDL's dummy driver and Qt's offscreen platform, the children need neither a sound
    // device nor a display.
    environment.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    std::printf("\n%s library: %d tracks in %d albums%s (%s)\n", qPrintable(kind), kTracks,
                (kTracks + kTracksPerAlbum - 1) / kTracksPerAlbum,
                kind == QLatin1String("covered") ? ", each file embedding a 3000x3000 JPEG of ~384 KB" : "",
                qPrintable(libraryRoot(kind)));
    std::fflush(stdout);
    const QMap<QString, double> warm = runChild(environment, {QStringLiteral("--child-warm"), appDir});
    // A failed child gives an empty map, and value() then returns 0, so this covers that case too.
    if (warm.value(QStringLiteral("warm")) != 1) {
        std::printf("  the warm-up start failed\n");
        return false;
    }
    // One list per key, with one value from each run.
    QMap<QString, QList<double>> figures;
    QStringList loads;
    for (int run = 0; run < runs; ++run) {
        loads.append(loadAverage());
        const QMap<QString, double> fields = runChild(environment, {QStringLiteral("--child-window"), appDir});
        if (fields.isEmpty()) {
            std::printf("  run %d failed\n", run + 1);
            return false;
        }
        for (auto it = fields.begin(); it != fields.end(); ++it)
            figures[it.key()].append(it.value());
    }
    // A key the child did not print gives an empty list, which range() shows as "n/a".
    auto f = [&](const char* key, const char* format) { return range(figures.value(QLatin1String(key)), format); };
    std::printf("  machine load (1, 5, 15 min) before each run: %s\n", qPrintable(loads.join(QStringLiteral("; "))));
    std::printf("  median (min-max) of %d fresh starts:\n", runs);
    std::printf("  start: album list painted with %s rows at %s ms; every row on screen showing its cover %s ms "
                "later\n",
                qPrintable(f("rows", "%.0f")), qPrintable(f("album_paint_ms", "%.0f")),
                qPrintable(f("covers_ms", "%.0f")));
    std::printf("  start: longest GUI stall from the first paint to the start-up rescan in place + 0.5 s: %s ms "
                "(goal <= 100)\n",
                qPrintable(f("start_stall_ms", "%.0f")));
    std::printf("  20 wheel clicks 40 ms apart: longest GUI stall %s ms (goal <= 100); covers on screen %s ms "
                "after the last click (goal <= 300); first row then %s\n",
                qPrintable(f("spin_stall_ms", "%.0f")), qPrintable(f("spin_covers_ms", "%.0f")),
                qPrintable(f("spin_row", "%.0f")));
    std::printf("  20 wheel clicks waiting for covers: from a click to its covers at most %s ms, median %s ms "
                "(goal <= 300); longest GUI stall %s ms\n",
                qPrintable(f("click_covers_max_ms", "%.0f")), qPrintable(f("click_covers_median_ms", "%.0f")),
                qPrintable(f("click_stall_ms", "%.0f")));
    std::printf("  peak memory %s MB\n", qPrintable(f("peak_mb", "%.0f")));
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The child modes come before the application object below, because each creates its own
    // QApplication and a process may have just one.
    if (argc >= 3 && qstrcmp(argv[1], "--child-window") == 0)
        return runWindowChild(argc, argv, QString::fromLocal8Bit(argv[2]));
    if (argc >= 3 && qstrcmp(argv[1], "--child-warm") == 0)
        return runWarmChild(argc, argv, QString::fromLocal8Bit(argv[2]));

    QCoreApplication app(argc, argv);
    int runs = 3;
    QStringList kinds{QStringLiteral("plain"), QStringLiteral("covered")};
    const QStringList args = app.arguments();
    // An option needs a value after it, so one in last place is ignored.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--runs"))
            runs = qMax(1, args.at(i + 1).toInt());
        else if (args.at(i) == QLatin1String("--kinds"))
            kinds = args.at(i + 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
    }
    if (!ensureLibraries()) {
        std::printf("could not generate the libraries\n");
        return 1;
    }
    bool ok = true;
    for (const QString& kind : kinds)
        ok = runKind(kind, runs) && ok;
    return ok ? 0 : 1;
}
