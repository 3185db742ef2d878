// Convert arguments and names, the asynchronous verifier, duplicate keys.
#include "FileTools.h"

#include "FileNames.h"
#include "TagTools.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>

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
    return {QStringLiteral("-xerror"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
            QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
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
    m_process = new QProcess;
    // Nothing reads ffmpeg's messages: they go nowhere rather than pile up.
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->setStandardErrorFile(QProcess::nullDevice());
    connect(m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        childEnded(status == QProcess::NormalExit && code == 0 && !m_timedOut);
    });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            childEnded(false);
    });
    m_limit.start(qMax(1, m_limitMs));
    m_process->start(m_program, verifyArguments(path));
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
