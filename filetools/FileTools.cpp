// Convert arguments and names, the asynchronous verifier, duplicate keys.
#include "FileTools.h"

#include "Bytes.h"
#include "FileNames.h"
#include "FlacCheck.h"
#include "OggPages.h"
#include "TagTools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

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
    // A name too long for the file system is cut, with room left for a
    // number after it.
    const qsizetype limit = fileNameLimit(dir.absolutePath());
    QStringList outputs;
    for (const QString& source : sources) {
        const QString base = sanitizeFileName(QFileInfo(source).completeBaseName());
        QString name = fitFileName(base, format, limit);
        if (name != base + QLatin1Char('.') + format)
            name = fitFileName(base, format, limit - 7);
        if (name.isEmpty()) {
            outputs << QString();
            continue;
        }
        const QString wanted = dir.filePath(name);
        QString output = uniqueFilePath(wanted, isTaken);
        if (QFileInfo::exists(output) || isTaken(output))
            output.clear();
        else
            taken.insert(QDir::cleanPath(QFileInfo(output).absoluteFilePath()));
        outputs << output;
    }
    return outputs;
}

QStringList verifyArguments(const QString& path, bool streamedWav)
{
    QStringList args{QStringLiteral("-nostdin")};
    if (!streamedWav)
        args << QStringLiteral("-xerror");
    args << QStringLiteral("-v") << QStringLiteral("error") << QStringLiteral("-err_detect") << QStringLiteral("crccheck")
         << QStringLiteral("-progress") << QStringLiteral("pipe:1") << QStringLiteral("-i") << path
         << QStringLiteral("-map") << QStringLiteral("0:a") << QStringLiteral("-f") << QStringLiteral("null")
         << QStringLiteral("-");
    return args;
}

bool isStreamedWav(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(65536);
    if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WAVE")
        return false;
    const quint32 riffSize = littleEndian32(head, 4);
    if (riffSize == 0 || riffSize == 0xffffffffu)
        return true;
    for (qsizetype at = 12; at + 8 <= head.size();) {
        const quint32 size = littleEndian32(head, at + 4);
        if (head.mid(at, 4) == "data")
            return size == 0 || size == 0xffffffffu;
        at += 8 + qsizetype(size) + (size & 1);
    }
    return false;
}

namespace {

// The encoder delay and padding (in samples) a LAME tag after the Xing or
// Info header of the MP3's first frame states; -1 when there is none. The
// frame count covers them, but a decoder that honours the tag trims them.
int lameDelayAndPadding(TagLib::MPEG::File* file)
{
    const long offset = file->firstFrameOffset();
    if (offset < 0)
        return -1;
    file->seek(offset);
    const TagLib::ByteVector frame = file->readBlock(256);
    int at = -1;
    for (const char* id : {"Xing", "Info"}) {
        const int found = frame.find(TagLib::ByteVector(id, 4));
        if (found >= 0 && found < 64)
            at = found;
    }
    if (at < 0 || at + 8 > int(frame.size()))
        return -1;
    const unsigned flags = frame.toUInt(at + 4, true);
    at += 8;
    if (flags & 0x1)
        at += 4; // frames
    if (flags & 0x2)
        at += 4; // bytes
    if (flags & 0x4)
        at += 100; // seek table
    if (flags & 0x8)
        at += 4; // quality
    if (at + 24 > int(frame.size()))
        return -1;
    const TagLib::ByteVector encoder = frame.mid(at, 4);
    if (encoder != "LAME" && encoder != "Lavc" && encoder != "Lavf")
        return -1;
    // 9 bytes of encoder name, 12 of settings and gains, then 12 bits of
    // delay and 12 of padding.
    const auto byte = [&frame](int i) { return int(static_cast<unsigned char>(frame[i])); };
    const int delay = (byte(at + 21) << 4) | (byte(at + 22) >> 4);
    const int padding = ((byte(at + 22) & 0x0f) << 8) | byte(at + 23);
    return delay + padding;
}

int samplesPerMpegFrame(const TagLib::MPEG::Properties* audio)
{
    if (audio->layer() == 1)
        return 384;
    if (audio->layer() == 3 && audio->version() != TagLib::MPEG::Header::Version1)
        return 576;
    return 1152;
}

} // namespace

DeclaredLength declaredAudioLength(const QString& path)
{
    // Only a regular file: TagLib would wait on a FIFO for ever.
    if (!QFileInfo(path).isFile())
        return {};
#ifdef Q_OS_WIN
    TagLib::FileRef ref(reinterpret_cast<const wchar_t*>(path.utf16()), true, TagLib::AudioProperties::Average);
#else
    const QByteArray name = QFile::encodeName(path);
    TagLib::FileRef ref(name.constData(), true, TagLib::AudioProperties::Average);
#endif
    if (ref.isNull())
        return {};
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file())) {
        // Without a Xing or LAME frame count the length is a guess from the
        // bit rate, which a cut file matches as well as a whole one.
        const TagLib::MPEG::Properties* audio = mpeg->audioProperties();
        const TagLib::MPEG::XingHeader* xing = audio ? audio->xingHeader() : nullptr;
        if (!xing || !xing->isValid() || xing->totalFrames() == 0 || audio->sampleRate() <= 0)
            return {};
        // The count is exact; an encoder may count its header frame in it,
        // and without a LAME tag the delay and padding a decoder drops are
        // not known: a frame of slack with the tag, three without.
        const int frameSamples = samplesPerMpegFrame(audio);
        const int delayAndPadding = lameDelayAndPadding(mpeg);
        const qint64 samples = qint64(xing->totalFrames()) * frameSamples - qMax(delayAndPadding, 0);
        return {qMax<qint64>(samples, 0), audio->sampleRate(), qint64(delayAndPadding >= 0 ? 1 : 3) * frameSamples};
    }
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(ref.file())) {
        // Exact to the sample: a decoder gives every sample the stream
        // information counts.
        const TagLib::FLAC::Properties* audio = flac->audioProperties();
        if (!audio || audio->sampleFrames() == 0 || audio->sampleRate() <= 0)
            return {};
        return {qint64(audio->sampleFrames()), audio->sampleRate(), 0};
    }
    if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(ref.file())) {
        // The track's duration counts the encoder's priming and padding,
        // which the file's edit list (unread here) tells a decoder to drop:
        // up to about two AAC frames of 2048 samples; the duration comes in
        // whole milliseconds.
        const TagLib::MP4::Properties* audio = mp4->audioProperties();
        if (!audio || audio->lengthInMilliseconds() <= 0 || audio->sampleRate() <= 0)
            return {};
        const int rate = audio->sampleRate();
        return {qint64(audio->lengthInMilliseconds()) * rate / 1000, rate, 4096 + rate / 1000 + 1};
    }
    return {};
}

bool decodedLengthFallsShort(const DeclaredLength& declared, qint64 decodedUs)
{
    if (declared.samples <= 0 || declared.sampleRate <= 0)
        return false;
    // In floating point: a damaged file may report any length at all.
    const double decodedSamples = std::round(double(qMax<qint64>(decodedUs, 0)) * declared.sampleRate / 1e6);
    return decodedSamples < double(declared.samples - declared.slackSamples);
}

int verifyTimeLimitMs() { return g_verifyLimitMs > 0 ? g_verifyLimitMs : 30000; }

void setVerifyTimeLimitMs(int ms) { g_verifyLimitMs = ms; }

FileStructure checkFileStructure(const QString& path, const std::atomic_bool* cancel)
{
    FileStructure structure;
    // Only a regular file: opening a FIFO waits for a writer, for ever.
    if (!QFileInfo(path).isFile())
        return structure;
    structure.declared = declaredAudioLength(path);
    structure.ogg = checkOggFile(path, cancel);
    structure.flac = checkFlacFile(path, cancel);
    return structure;
}

bool onlyChainedOggMessages(const QByteArray& errors)
{
    static const QRegularExpression chained(QStringLiteral(
        "^\\s*(\\[[^\\]\\n]*\\]\\s*)?(failed to create or replace stream"
        "|Application provided invalid, non monotonically increasing dts to muxer in stream \\d+: -?\\d+ >= -?\\d+"
        "|Last message repeated \\d+ times)\\s*$"));
    bool any = false;
    for (const QByteArray& line : errors.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        if (!chained.match(QString::fromUtf8(line)).hasMatch())
            return false;
        any = true;
    }
    return any;
}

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
        } else if (m_structure) {
            m_timedOut = true;
            m_stopStructure->store(true);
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
    if (m_structure) {
        m_structure->disconnect(this);
        m_stopStructure->store(true);
        m_structure->waitForFinished();
        delete m_structure;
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
    m_notChecked.clear();
    startNext();
}

void FileVerifier::cancel()
{
    if (!m_running || m_cancelled)
        return;
    m_cancelled = true;
    if (m_process && m_process->state() != QProcess::NotRunning)
        m_process->kill(); // its end reports the cancel
    else if (m_structure)
        m_stopStructure->store(true); // so does the check's
    else
        QTimer::singleShot(0, this, [this] { childEnded(Verdict::Failed); });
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
    m_limit.start(qMax(1, m_limitMs));
    startChild(false);
}

void FileVerifier::startChild(bool streamedWav)
{
    const QString path = m_paths.at(m_next);
    m_errors.clear();
    m_errorsOverflowed = false;
    m_decodedUs = -1;
    m_progress.clear();
    m_process = new QProcess;
    // ffmpeg ends with 0 after many decoding errors (a damaged FLAC frame,
    // an Ogg page that fails its checksum), and a cut MP3 or Ogg file
    // decodes without a word: so its error lines, the decoded length and
    // the file's structure count as well.
    connect(m_process, &QProcess::readyReadStandardOutput, this, &FileVerifier::readProgress);
    connect(m_process, &QProcess::readyReadStandardError, this, &FileVerifier::readErrors);
    connect(m_process, &QProcess::finished, this, [this, path, streamedWav](int code, QProcess::ExitStatus status) {
        readProgress();
        readErrors();
        if (m_timedOut) {
            childEnded(Verdict::NotChecked);
            return;
        }
        const bool exitedWell = status == QProcess::NormalExit && code == 0;
        // A WAV written as a stream states no length, so its last packet
        // comes up short of the packet size, which "-xerror" takes for a
        // corrupt one; such a file is decoded once more without it. Its
        // header is read only now, from a file ffmpeg has just read, so the
        // GUI thread does not wait on a slow disk for it (the rest of the
        // file's structure is read on a worker thread).
        if (!(exitedWell && m_errors.trimmed().isEmpty()) && !streamedWav && status == QProcess::NormalExit
            && isStreamedWav(path)) {
            m_process->disconnect(this);
            m_process->deleteLater();
            m_process = nullptr;
            startChild(true);
            return;
        }
        startStructureCheck(exitedWell);
    });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            childEnded(Verdict::Failed);
    });
    m_process->start(m_program, verifyArguments(path, streamedWav));
}

void FileVerifier::startStructureCheck(bool exitedWell)
{
    if (m_process) {
        m_process->disconnect(this);
        m_process->deleteLater();
        m_process = nullptr;
    }
    if (m_cancelled) {
        childEnded(Verdict::Failed);
        return;
    }
    const QString path = m_paths.at(m_next);
    m_stopStructure = std::make_shared<std::atomic_bool>(false);
    m_structure = new QFutureWatcher<FileStructure>;
    connect(m_structure, &QFutureWatcher<FileStructure>::finished, this, [this, exitedWell] {
        const FileStructure structure = m_structure->result();
        m_structure->deleteLater();
        m_structure = nullptr;
        structureChecked(exitedWell, structure);
    });
    const std::shared_ptr<std::atomic_bool> stop = m_stopStructure;
    m_structure->setFuture(QtConcurrent::run([path, stop] { return checkFileStructure(path, stop.get()); }));
}

void FileVerifier::structureChecked(bool exitedWell, const FileStructure& structure)
{
    if (m_cancelled) {
        childEnded(Verdict::Failed);
        return;
    }
    if (m_timedOut) {
        childEnded(Verdict::NotChecked);
        return;
    }
    // An intact chain makes ffmpeg write errors of its own; each link's
    // pages are judged here instead.
    const bool errorsHeard = m_errorsOverflowed
                             || (!m_errors.trimmed().isEmpty()
                                 && !(structure.ogg.links > 1 && onlyChainedOggMessages(m_errors)));
    const bool ok = exitedWell && !errorsHeard
                    && !decodedLengthFallsShort(structure.declared, m_decodedUs < 0 ? 0 : m_decodedUs)
                    && (!structure.ogg.ogg || structure.ogg.whole) && (!structure.flac.flac || structure.flac.whole);
    childEnded(ok ? Verdict::Passed : Verdict::Failed);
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
    // intact files do raise, stay below that level): any text is a fault,
    // but for what it writes of an intact Ogg chain. What it writes is kept
    // up to a bound; past it the file fails.
    const QByteArray text = m_process->readAllStandardError();
    if (m_errors.size() + text.size() > 64 * 1024)
        m_errorsOverflowed = true;
    else
        m_errors += text;
}

void FileVerifier::childEnded(Verdict verdict)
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
    const QString name = QFileInfo(m_paths.at(m_next)).fileName();
    if (verdict == Verdict::Failed)
        m_failures << name;
    else if (verdict == Verdict::NotChecked)
        m_notChecked << name;
    ++m_next;
    startNext();
}

QString verificationProblems(const QStringList& failures, const QStringList& notChecked)
{
    QStringList parts;
    if (!failures.isEmpty())
        parts << QStringLiteral("failed verification:\n%1").arg(failures.join(QLatin1Char('\n')));
    if (!notChecked.isEmpty())
        parts << QStringLiteral("not checked in time:\n%1").arg(notChecked.join(QLatin1Char('\n')));
    return parts.join(QStringLiteral("\n\n"));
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
