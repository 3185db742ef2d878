// Convert arguments and names, the asynchronous verifier, duplicate keys.
#include "FileTools.h"

#include "FileNames.h"
#include "TagTools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>

#include <fileref.h>
#include <flacfile.h>
#include <mp4file.h>
#include <mpegfile.h>
#include <xingheader.h>

namespace {

QString g_ffmpegOverride;
int g_verifyLimitMs = 0;

} // namespace

QString findFfmpeg()
{
    if (!g_ffmpegOverride.isEmpty())
        return g_ffmpegOverride;
    return QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
}

void setFfmpegProgramForTests(const QString& program) { g_ffmpegOverride = program; }

QStringList convertFormats()
{
    return {QStringLiteral("flac"), QStringLiteral("wav"), QStringLiteral("mp3"), QStringLiteral("opus")};
}

QStringList convertArguments(const QString& source, const QString& format, const QString& output)
{
    QStringList args{QStringLiteral("-n"), QStringLiteral("-i"), source};
    if (format == QLatin1String("mp3"))
        args << QStringLiteral("-codec:a") << QStringLiteral("libmp3lame") << QStringLiteral("-q:a")
             << QStringLiteral("2");
    else if (format == QLatin1String("opus"))
        args << QStringLiteral("-codec:a") << QStringLiteral("libopus") << QStringLiteral("-b:a")
             << QStringLiteral("160k");
    args << output;
    return args;
}

QStringList convertOutputPaths(const QStringList& sources, const QString& folder, const QString& format)
{
    const QDir dir(folder);
    QSet<QString> taken;
    for (const QString& source : sources) {
        taken.insert(QDir::cleanPath(QFileInfo(source).absoluteFilePath()));
        const QString canonical = QFileInfo(source).canonicalFilePath();
        if (!canonical.isEmpty())
            taken.insert(canonical);
    }
    auto isTaken = [&taken](const QString& candidate) {
        return taken.contains(QDir::cleanPath(QFileInfo(candidate).absoluteFilePath()));
    };
    QStringList outputs;
    for (const QString& source : sources) {
        const QString wanted =
            dir.filePath(sanitizeFileName(QFileInfo(source).completeBaseName()) + QLatin1Char('.') + format);
        QString output = uniqueFilePath(wanted, isTaken);
        if (QFileInfo::exists(output) || isTaken(output))
            output.clear();
        else
            taken.insert(QDir::cleanPath(QFileInfo(output).absoluteFilePath()));
        outputs << output;
    }
    return outputs;
}

QStringList verifyArguments(const QString& path)
{
    return {QStringLiteral("-nostdin"), QStringLiteral("-xerror"), QStringLiteral("-v"), QStringLiteral("error"),
            QStringLiteral("-progress"), QStringLiteral("pipe:1"), QStringLiteral("-i"), path,
            QStringLiteral("-map"), QStringLiteral("0:a"), QStringLiteral("-f"), QStringLiteral("null"),
            QStringLiteral("-")};
}

qint64 declaredAudioLengthMs(const QString& path)
{
    // Only a regular file: TagLib would wait on a FIFO for ever.
    if (!QFileInfo(path).isFile())
        return -1;
#ifdef Q_OS_WIN
    TagLib::FileRef ref(reinterpret_cast<const wchar_t*>(path.utf16()), true, TagLib::AudioProperties::Average);
#else
    const QByteArray name = QFile::encodeName(path);
    TagLib::FileRef ref(name.constData(), true, TagLib::AudioProperties::Average);
#endif
    if (ref.isNull())
        return -1;
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file())) {
        // Without a Xing or LAME frame count the length is a guess from the
        // bit rate, which a cut file matches as well as a whole one.
        const TagLib::MPEG::Properties* audio = mpeg->audioProperties();
        const TagLib::MPEG::XingHeader* xing = audio ? audio->xingHeader() : nullptr;
        if (!xing || !xing->isValid() || xing->totalFrames() == 0)
            return -1;
        return audio->lengthInMilliseconds();
    }
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(ref.file())) {
        const TagLib::FLAC::Properties* audio = flac->audioProperties();
        if (!audio || audio->sampleFrames() == 0 || audio->sampleRate() <= 0)
            return -1;
        return qint64(audio->sampleFrames()) * 1000 / audio->sampleRate();
    }
    if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(ref.file())) {
        const TagLib::MP4::Properties* audio = mp4->audioProperties();
        return audio && audio->lengthInMilliseconds() > 0 ? audio->lengthInMilliseconds() : -1;
    }
    return -1;
}

bool decodedLengthFallsShort(qint64 declaredMs, qint64 decodedMs)
{
    return declaredMs > 0 && decodedMs * 100 < declaredMs * 98;
}

int verifyTimeLimitMs() { return g_verifyLimitMs > 0 ? g_verifyLimitMs : 30000; }

void setVerifyTimeLimitMs(int ms) { g_verifyLimitMs = ms; }

FileVerifier::FileVerifier(const QString& program, const QStringList& paths, QObject* parent)
    : QObject(parent), m_program(program), m_paths(paths), m_limitMs(verifyTimeLimitMs())
{
    m_limit.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the limit is a promise.
    m_limit.setTimerType(Qt::PreciseTimer);
    connect(&m_limit, &QTimer::timeout, this, [this] {
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_timedOut = true;
            m_process->kill();
        }
    });
}

FileVerifier::~FileVerifier()
{
    if (m_process) {
        m_process->disconnect(this);
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
        delete m_process;
    }
}

void FileVerifier::start()
{
    if (m_running)
        return;
    m_running = true;
    m_cancelled = false;
    m_next = 0;
    m_failures.clear();
    startNext();
}

void FileVerifier::cancel()
{
    if (!m_running || m_cancelled)
        return;
    m_cancelled = true;
    if (m_process && m_process->state() != QProcess::NotRunning)
        m_process->kill(); // its end reports the cancel
    else
        QTimer::singleShot(0, this, [this] { childEnded(false); });
}

void FileVerifier::startNext()
{
    if (m_cancelled || m_next >= m_paths.size()) {
        m_running = false;
        emit finished(m_cancelled);
        return;
    }
    const QString path = m_paths.at(m_next);
    emit fileStarted(m_next, int(m_paths.size()), path);
    if (m_cancelled) {
        m_running = false;
        emit finished(true);
        return;
    }
    m_timedOut = false;
    m_errorWritten = false;
    m_decodedUs = -1;
    m_progress.clear();
    m_process = new QProcess;
    // ffmpeg ends with 0 after many decoding errors (a damaged FLAC frame,
    // an Ogg page that fails its checksum), and a cut MP3 decodes without a
    // word: so its error lines and the decoded length count as well.
    connect(m_process, &QProcess::readyReadStandardOutput, this, &FileVerifier::readProgress);
    connect(m_process, &QProcess::readyReadStandardError, this, &FileVerifier::readErrors);
    connect(m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        readProgress();
        readErrors();
        bool ok = status == QProcess::NormalExit && code == 0 && !m_timedOut && !m_errorWritten;
        // The header is read only now, from a file ffmpeg has just read
        // whole, so the GUI thread does not wait on a slow disk for it.
        if (ok)
            ok = !decodedLengthFallsShort(declaredAudioLengthMs(m_paths.at(m_next)),
                                          m_decodedUs < 0 ? 0 : m_decodedUs / 1000);
        childEnded(ok);
    });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            childEnded(false);
    });
    m_limit.start(qMax(1, m_limitMs));
    m_process->start(m_program, verifyArguments(path));
}

void FileVerifier::readProgress()
{
    if (!m_process)
        return;
    m_progress += m_process->readAllStandardOutput();
    // "-progress" writes key=value lines; the last "out_time_us" is how far
    // the audio decoded, its end included.
    qsizetype end;
    while ((end = m_progress.indexOf('\n')) >= 0) {
        const QByteArray line = m_progress.left(end).trimmed();
        m_progress.remove(0, end + 1);
        if (line.startsWith("out_time_us=")) {
            bool ok = false;
            const qint64 us = line.mid(12).toLongLong(&ok);
            if (ok)
                m_decodedUs = us;
        }
    }
}

void FileVerifier::readErrors()
{
    if (!m_process)
        return;
    // At "-v error" ffmpeg writes nothing for a sound file (warnings, which
    // intact files do raise, stay below that level): any text is a fault.
    if (!m_process->readAllStandardError().trimmed().isEmpty())
        m_errorWritten = true;
}

void FileVerifier::childEnded(bool ok)
{
    m_limit.stop();
    if (m_process) {
        m_process->disconnect(this);
        m_process->deleteLater();
        m_process = nullptr;
    }
    if (!m_running)
        return;
    if (m_cancelled) {
        m_running = false;
        emit finished(true);
        return;
    }
    if (!ok)
        m_failures << QFileInfo(m_paths.at(m_next)).fileName();
    ++m_next;
    startNext();
}

QString duplicateKey(const Track& track, qint64 durationMs)
{
    auto folded = [](const QString& text) { return text.toCaseFolded().simplified(); };
    const QChar separator(0x1F);
    return folded(track.artistText()) + separator + folded(track.album) + separator + folded(track.title) + separator
           + QString::number(qMax<qint64>(durationMs, 0) / 2000);
}

QList<QStringList> duplicateGroups(const QList<Track>& tracks, const std::function<qint64(const Track&)>& durationMs)
{
    QHash<QString, int> groupOf;
    QList<QStringList> groups;
    for (const Track& track : tracks) {
        if (track.remoteSite || track.path.isEmpty())
            continue;
        const QString key = duplicateKey(track, durationMs ? durationMs(track) : track.durationMs);
        auto it = groupOf.find(key);
        if (it == groupOf.end()) {
            groupOf.insert(key, int(groups.size()));
            groups.append(QStringList{QDir::toNativeSeparators(track.path)});
        } else {
            groups[it.value()].append(QDir::toNativeSeparators(track.path));
        }
    }
    QList<QStringList> result;
    for (const QStringList& group : groups)
        if (group.size() > 1)
            result.append(group);
    return result;
}
