// Fetching, checking and preparing an update package.
#include "UpdateDownload.h"

#include "AppPaths.h"
#include "Launcher.h"
#include "NetClient.h"
#include "UpdateCheck.h"
#include "UpdatePackage.h"
#include "UpdateScripts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSaveFile>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

const char* const UpdateDownload::couldNotSave = "could not save update zip";
const char* const UpdateDownload::couldNotWriteScript = "could not write update script";
const char* const UpdateDownload::couldNotStartScript = "could not start update script";

namespace {

constexpr int defaultStallTimeoutMs = 30000;
int stallTimeoutMs = defaultStallTimeoutMs;
constexpr int defaultDeadlineMs = 60 * 60 * 1000;
int deadlineMs = defaultDeadlineMs;

QString downloadFailed(const QString& reason)
{
    return QStringLiteral("update download failed: %1").arg(reason);
}

QString scriptFileName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("apply-update.ps1");
#else
    return QStringLiteral("apply-update.sh");
#endif
}

} // namespace

UpdateDownload::UpdateDownload(QNetworkAccessManager* network, const QByteArray& userAgent, QObject* parent)
    : QObject(parent)
    , m_network(network)
    , m_userAgent(userAgent)
{
}

UpdateDownload::~UpdateDownload()
{
    *m_stopCheck = true;
    m_check.disconnect(this);
    m_check.waitForFinished();
    if (m_reply) {
        disconnect(m_reply, nullptr, this, nullptr);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void UpdateDownload::setStallTimeoutMs(int ms)
{
    stallTimeoutMs = ms > 0 ? ms : defaultStallTimeoutMs;
}

void UpdateDownload::setDeadlineMs(int ms)
{
    deadlineMs = ms > 0 ? ms : defaultDeadlineMs;
}

bool UpdateDownload::start(const QString& url, const QString& assetName, QString* error)
{
    const QUrl address(url);
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        *error = downloadFailed(QStringLiteral("not a web address"));
        return false;
    }
    const QString folder = updatesDir();
    QDir().mkpath(folder);
    m_packagePath = QDir(folder).filePath(updatePackageFileName(assetName));
    QFile::remove(m_packagePath);
    m_file = std::make_unique<QSaveFile>(m_packagePath);
    if (!m_file->open(QIODevice::WriteOnly)) {
        m_file.reset();
        *error = QLatin1String(couldNotSave);
        return false;
    }

    // A package beyond the cap is never accepted: the transfer stops as
    // soon as the announced size or the bytes received say so, before it
    // fills the disk. The deadline counts from the send; the idle time from
    // the last byte. The network waits for us (1 MiB at most held) when
    // the disk is slower than the network, and release hosts send their
    // packages from elsewhere, so redirects are followed.
    NetRequest request;
    request.url = address;
    request.headers = {{"User-Agent", m_userAgent}};
    request.maxBytes = updatePackageLimits().downloadBytes;
    request.deadlineMs = deadlineMs;
    request.idleMs = stallTimeoutMs;
    request.streamed = true;
    request.readBufferBytes = qint64(1) << 20;
    request.maxRedirects = 50;
    m_reply = sendNetRequest(request, m_network);
    connect(m_reply, &QNetworkReply::readyRead, this, &UpdateDownload::onReadyRead);
    connect(m_reply, &QNetworkReply::downloadProgress, this,
            [this](qint64 received, qint64 total) { emit progress(received, total); });
    connect(m_reply, &QNetworkReply::finished, this, &UpdateDownload::onFinished);
    return true;
}

void UpdateDownload::onReadyRead()
{
    const QByteArray data = m_reply->read(m_reply->bytesAvailable());
    if (m_file && m_file->write(data) != data.size())
        m_writeFailed = true;
}

void UpdateDownload::fail(const QString& message)
{
    if (m_file)
        m_file->cancelWriting();
    m_file.reset();
    QFile::remove(m_packagePath);
    emit finished(message);
}

void UpdateDownload::onFinished()
{
    NetReply* reply = m_reply;
    m_reply = nullptr;
    reply->deleteLater();
    if (reply->failure() == NetFailure::None) {
        const QByteArray rest = reply->read(reply->bytesAvailable());
        if (m_file && m_file->write(rest) != rest.size())
            m_writeFailed = true;
    }

    switch (reply->failure()) {
    case NetFailure::None:
        break;
    case NetFailure::TooLarge:
        fail(downloadFailed(updateZipTooLargeText()));
        return;
    case NetFailure::Stalled:
        fail(downloadFailed(QStringLiteral("no data for %1 seconds").arg(netSecondsText(stallTimeoutMs))));
        return;
    case NetFailure::PastDeadline:
        fail(downloadFailed(QStringLiteral("not complete within %1 seconds").arg(netSecondsText(deadlineMs))));
        return;
    default:
        // A cut or malformed transfer or the network's error, in the
        // client's words, or the server's error in sentence case, as Qt
        // words it: every text shown is lower-case.
        fail(downloadFailed(reply->failure() == NetFailure::Http ? reply->errorString().toLower()
                                                                 : reply->errorString()));
        return;
    }
    if (m_writeFailed || !m_file->commit()) {
        fail(downloadFailed(QLatin1String(couldNotSave)));
        return;
    }
    m_file.reset();

    // The client checked the body against its announced length already; the
    // package check compares the file it made with it once more.
    const qint64 announced = reply->announcedLength();

    const QString folder = updatesDir();
#ifdef Q_OS_WIN
    const QString extract; // PowerShell unpacks it after the player has quit
#else
    const QString extract = QDir(folder).filePath(QStringLiteral("extracted"));
#endif
    // Checked and unpacked on a worker thread: a large package takes seconds
    // to unpack, and the window keeps drawing meanwhile.
    const QString package = m_packagePath;
    const std::shared_ptr<std::atomic_bool> stop = m_stopCheck;
    auto report = [this, stop, lastPercent = -1](qint64 done, qint64 total) mutable {
        if (*stop)
            return false;
        const int percent = total > 0 ? int(done * 100 / total) : 0;
        if (percent != lastPercent) {
            lastPercent = percent;
            QMetaObject::invokeMethod(
                this, [this, done, total] { emit unpackProgress(done, total); }, Qt::QueuedConnection);
        }
        return true;
    };
    connect(&m_check, &QFutureWatcher<QString>::finished, this,
            [this, extract] { finishChecked(m_check.result(), extract); });
    m_check.setFuture(QtConcurrent::run([package, announced, extract, report]() mutable {
        return checkUpdatePackage(package, announced, extract, report);
    }));
}

void UpdateDownload::finishChecked(const QString& problem, const QString& extract)
{
    if (!problem.isEmpty()) {
        fail(downloadFailed(problem));
        return;
    }

    const QString written = writeScript();
    if (!written.isEmpty()) {
        if (!extract.isEmpty())
            QDir(extract).removeRecursively();
        QFile::remove(m_packagePath);
        emit finished(written);
        return;
    }
    emit finished(QString());
}

QString UpdateDownload::writeScript()
{
    const QString folder = updatesDir();
    UpdateScriptPaths paths;
    paths.pid = QCoreApplication::applicationPid();
    paths.package = m_packagePath;
    paths.target = appDirPath();
    // The executable that sits in the folder being updated; the same as the
    // running program's path outside of tests.
    paths.executable = QDir(appDirPath()).filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    paths.extract = QDir(folder).filePath(QStringLiteral("extracted"));
    m_scriptPath = QDir(folder).filePath(scriptFileName());

    QSaveFile script(m_scriptPath);
#ifdef Q_OS_WIN
    const QByteArray text = applyUpdatePs1(paths);
    // Windows line ends for PowerShell.
    if (!script.open(QIODevice::WriteOnly | QIODevice::Text))
        return QLatin1String(couldNotWriteScript);
#else
    const QByteArray text = applyUpdateSh(paths);
    if (!script.open(QIODevice::WriteOnly))
        return QLatin1String(couldNotWriteScript);
#endif
    if (script.write(text) != text.size() || !script.commit())
        return QLatin1String(couldNotWriteScript);
    return QString();
}

bool UpdateDownload::startScript() const
{
#ifdef Q_OS_WIN
    return startDetached(QStringLiteral("powershell.exe"),
                         {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                          QStringLiteral("-File"), QDir::toNativeSeparators(m_scriptPath)});
#else
    return startDetached(QStringLiteral("/bin/sh"), {m_scriptPath});
#endif
}
