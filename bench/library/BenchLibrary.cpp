// The generated 10,000-file collection shared by the library and start-up
// benchmarks.

#include "BenchLibrary.h"

#include "TagReader.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QStringList>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <fileref.h>
#include <tag.h>
#include <tpropertymap.h>

#include <cstdio>

// Builds two reusable collections of tagged audio files, lists the audio files below a folder, and
// times a plain TagLib reading loop over such a list. Both builders encode templates with ffmpeg,
// turn each file index into a path and a Job, and let makeFile copy and tag the files in parallel.
// An empty marker file, created last, records that a collection is whole, so later calls return
// early. Without the marker the root folder is deleted and built anew, so nothing else should be
// kept there.
QString benchLibraryRoot()
{
    return QStringLiteral("/tmp/tavrin-bench-library");
}

namespace {

const int kTracksPerAlbum = 12;

// Goes through UTF-8 with the encoding named, because TagLib::String otherwise takes a char
// pointer as Latin-1.
TagLib::String tagText(const QString& text)
{
    return TagLib::String(text.toUtf8().constData(), TagLib::String::UTF8);
}

// Encodes half a second of a sine tone. The codec arguments stand after the input and before the
// path, so ffmpeg applies them to the output; with an empty list it picks the encoder from the
// path's suffix. Gives false when ffmpeg can't be started, exits with an error or takes over 60
// seconds.
bool encodeTemplate(const QString& path, const QStringList& codec)
{
    QStringList args{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                     QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("sine=frequency=440:sample_rate=44100"), QStringLiteral("-t"), QStringLiteral("0.5")};
    args << codec << path;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), args);
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0;
}

// One file to make. The builders derive the folder and file name from the same index that makeFile
// derives the tags from, so the album and artist arithmetic must stay alike in all three places.
struct Job
{
    QString templatePath;
    QString target;
    int index;
};

// Runs on pool threads, so it touches only its own target and reads the shared template. Index 50
// gives album 4, artist 1 and track 3, with the date 1974 and "Genre 4".
bool makeFile(const Job& job)
{
    // QFile::copy refuses to overwrite an existing file.
    QFile::remove(job.target);
    if (!QFile::copy(job.templatePath, job.target))
        return false;
    const int album = job.index / kTracksPerAlbum;
    const int artist = album / 4;
    const QByteArray name = QFile::encodeName(job.target);
    // The false skips reading the audio properties, which tagging doesn't need.
    TagLib::FileRef ref(name.constData(), false);
    if (ref.isNull())
        return false;
    TagLib::PropertyMap map;
    map.insert("TITLE", tagText(QStringLiteral("Song %1 of Album %2").arg(job.index % kTracksPerAlbum + 1).arg(album)));
    map.insert("ARTIST", tagText(QStringLiteral("Artist %1").arg(artist)));
    map.insert("ALBUMARTIST", tagText(QStringLiteral("Artist %1").arg(artist)));
    map.insert("ALBUM", tagText(QStringLiteral("Album %1").arg(album)));
    map.insert("TRACKNUMBER", tagText(QString::number(job.index % kTracksPerAlbum + 1)));
    map.insert("DATE", tagText(QString::number(1970 + album % 50)));
    map.insert("GENRE", tagText(QStringLiteral("Genre %1").arg(album % 17)));
    ref.file()->setProperties(map);
    return ref.save();
}

} // namespace

bool ensureBenchLibrary()
{
    // The count is part of the name, so changing it forces a rebuild. A change to the formats or
    // tags alone does not; the old folder then has to be removed by hand.
    const QString marker = benchLibraryRoot() + QStringLiteral("/.complete-%1").arg(kBenchLibraryFiles);
    if (QFileInfo::exists(marker))
        return true;
    std::printf("generating %d files in %s (once)...\n", kBenchLibraryFiles, qPrintable(benchLibraryRoot()));
    std::fflush(stdout);
    QDir(benchLibraryRoot()).removeRecursively();
    QDir().mkpath(benchLibraryRoot() + QStringLiteral("/.templates"));
    const QList<QPair<QString, QStringList>> formats{
        {QStringLiteral("flac"), {}},
        {QStringLiteral("mp3"), {QStringLiteral("-c:a"), QStringLiteral("libmp3lame")}},
        {QStringLiteral("ogg"), {QStringLiteral("-c:a"), QStringLiteral("libvorbis")}},
        {QStringLiteral("m4a"), {QStringLiteral("-c:a"), QStringLiteral("aac")}}};
    QStringList templates;
    for (const auto& format : formats) {
        const QString path = benchLibraryRoot() + QStringLiteral("/.templates/t.") + format.first;
        if (!encodeTemplate(path, format.second))
            return false;
        templates.append(path);
    }
    QList<Job> jobs;
    for (int i = 0; i < kBenchLibraryFiles; ++i) {
        const int album = i / kTracksPerAlbum;
        const QString folder = benchLibraryRoot() + QStringLiteral("/Artist %1/Album %2").arg(album / 4).arg(album);
        // Folders are made here, before any job runs, since QFile::copy doesn't create them.
        QDir().mkpath(folder);
        // The format changes per album, not per track: albums 0 to 3 are flac, mp3, ogg and m4a,
        // so each full artist has one album of each.
        const QString& templ = templates.at(album % templates.size());
        const QString suffix = QFileInfo(templ).suffix();
        jobs.append({templ, folder + QStringLiteral("/%1 Song.%2").arg(i % kTracksPerAlbum + 1, 2, 10, QChar('0')).arg(suffix), i});
    }
    // Waits for every job, even after one has failed.
    const QList<bool> ok = QtConcurrent::blockingMapped(jobs, makeFile);
    if (ok.contains(false))
        return false;
    // Created only after all files succeeded, so an interrupted or failed run is started over next
    // time.
    QFile file(marker);
    return file.open(QIODevice::WriteOnly);
}


QString smallFileMixRoot()
{
    return QStringLiteral("/tmp/tavrin-bench-small-mix");
}

// Works like ensureBenchLibrary, but with a source per format and three lengths of each.
bool ensureSmallFileMix()
{
    const QString root = smallFileMixRoot();
    const QString marker = root + QStringLiteral("/.complete-%1").arg(kSmallFileMixFiles);
    if (QFileInfo::exists(marker))
        return true;
    std::printf("generating %d files in %s (once)...\n", kSmallFileMixFiles, qPrintable(root));
    std::fflush(stdout);
    QDir(root).removeRecursively();
    QDir().mkpath(root + QStringLiteral("/.templates"));
    // Sources and lengths chosen so that each format's three files come out
    // between 5 and 20 KB with their tags.
    struct Format
    {
        QString suffix;
        QString source;
        // May be empty, which leaves the encoder to ffmpeg's choice for the suffix.
        QStringList codec;
        // Needs at least three entries, as the job loop picks one by i % 3.
        QStringList seconds;
    };
    const QList<Format> formats{
        {QStringLiteral("wav"), QStringLiteral("sine=frequency=440:sample_rate=8000"),
         {QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")}, {"0.3", "0.6", "1.1"}},
        {QStringLiteral("m4a"), QStringLiteral("sine=frequency=440:sample_rate=44100"),
         {QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("128k")},
         {"0.3", "0.6", "1.1"}},
        {QStringLiteral("ogg"), QStringLiteral("anoisesrc=sample_rate=22050:amplitude=0.05"),
         {QStringLiteral("-c:a"), QStringLiteral("libvorbis")}, {"0.3", "1.1", "2.0"}},
        {QStringLiteral("flac"), QStringLiteral("anoisesrc=sample_rate=8000:amplitude=0.05"), {},
         {"0.05", "0.2", "0.45"}}};
    QList<QStringList> templates; // per format, per length
    for (const Format& format : formats) {
        QStringList paths;
        for (const QString& seconds : format.seconds) {
            const QString path = root + QStringLiteral("/.templates/t%1.%2").arg(seconds, format.suffix);
            QStringList args{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                             QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                             QStringLiteral("-i"), format.source, QStringLiteral("-t"), seconds};
            args << format.codec << path;
            QProcess ffmpeg;
            ffmpeg.start(QStringLiteral("ffmpeg"), args);
            if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
                return false;
            paths.append(path);
        }
        templates.append(paths);
    }
    QList<Job> jobs;
    for (int i = 0; i < kSmallFileMixFiles; ++i) {
        const int album = i / kTracksPerAlbum;
        const QString folder = root + QStringLiteral("/Artist %1/Album %2").arg(album / 4).arg(album);
        QDir().mkpath(folder);
        // Index 50 is in album 4, so it takes format 0 (wav) and length 50 % 3 = 2, the 1.1 second
        // template. A full album holds each length four times.
        const QString& templ = templates.at(album % templates.size()).at(i % 3);
        // suffix() takes only what follows the last dot, so "t0.3.wav" gives "wav" despite the dot
        // in the length.
        const QString suffix = QFileInfo(templ).suffix();
        jobs.append({templ, folder + QStringLiteral("/%1 Song.%2").arg(i % kTracksPerAlbum + 1, 2, 10, QChar('0')).arg(suffix), i});
    }
    const QList<bool> ok = QtConcurrent::blockingMapped(jobs, makeFile);
    if (ok.contains(false))
        return false;
    QFile file(marker);
    return file.open(QIODevice::WriteOnly);
}

QStringList audioFilesUnder(const QString& root)
{
    QStringList files;
    // Hidden entries aren't asked for, so the .templates folder and the marker stay out of the
    // list.
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (isSupportedAudioFile(path))
            files.append(path);
    }
    return files;
}

namespace {

// Adds up text lengths and numbers merely to give the reads a result that can be checked; a file
// TagLib can't open counts as 0.
quint64 readPlain(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    TagLib::FileRef ref(name.constData(), true, TagLib::AudioProperties::Average);
    if (ref.isNull())
        return 0;
    quint64 sum = 0;
    if (const TagLib::Tag* tag = ref.tag())
        sum += tag->title().size() + tag->artist().size() + tag->album().size() + tag->track();
    if (const TagLib::AudioProperties* audio = ref.audioProperties())
        sum += audio->lengthInMilliseconds() + audio->sampleRate() + audio->channels() + audio->bitrate();
    return sum;
}

} // namespace

double plainTagLoopSeconds(const QStringList& files, int threads)
{
    QElapsedTimer timer;
    timer.start();
    quint64 sum = 0;
    if (threads == 1) {
        for (const QString& path : files)
            sum += readPlain(path);
    } else {
        // A pool of its own leaves the global pool's thread limit alone. It is created and torn
        // down inside the timed span, so starting and ending its threads counts too.
        QThreadPool pool;
        pool.setMaxThreadCount(threads);
        const QList<quint64> sums = QtConcurrent::blockingMapped(&pool, files, readPlain);
        for (quint64 one : sums)
            sum += one;
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    // Zero means that the list was empty or that no file yielded anything, so the time says
    // nothing about tag reading.
    if (sum == 0)
        std::printf("(no tags read)\n");
    return seconds;
}
