#pragma once

// One update download shared by the window and the console: the package is
// fetched into the update folder, checked (and on Linux unpacked), and the
// installation script written beside it. The caller shows the progress and
// the outcome in its own way and, on success, starts the script and quits.

#include <QByteArray>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <memory>

class NetReply;
class QNetworkAccessManager;
class QSaveFile;

class UpdateDownload : public QObject
{
    Q_OBJECT

public:
    // Messages the callers show as they are.
    static const char* const couldNotSave;        // "could not save update zip"
    static const char* const couldNotWriteScript; // "could not write update script"
    static const char* const couldNotStartScript; // "could not start update script"

    UpdateDownload(QNetworkAccessManager* network, const QByteArray& userAgent, QObject* parent = nullptr);
    ~UpdateDownload() override;

    // Starts fetching `url` into the update folder under the file name that
    // `assetName` gives (an old file of that name is removed first). False,
    // with the message to show in `error`, when the package file cannot be
    // opened or the address is not http(s); nothing is fetched then.
    bool start(const QString& url, const QString& assetName, QString* error);

    QString packagePath() const { return m_packagePath; }
    QString scriptPath() const { return m_scriptPath; }

    // Starts the written script detached through the program's launcher
    // ("/bin/sh" on Linux, PowerShell on Windows); false when it did not
    // start.
    bool startScript() const;

    // Test seam: how long the download may go without data before it is
    // given up (30 s by default); 0 restores the default.
    static void setStallTimeoutMs(int ms);
    // Test seam: how long the whole download may take from its request (60
    // minutes by default, the largest package over a slow line), so a
    // server that trickles a byte now and then cannot hold it for ever; 0
    // restores the default.
    static void setDeadlineMs(int ms);

signals:
    // `received` of `total` bytes; `total` <= 0 while the size is unknown.
    void progress(qint64 received, qint64 total);
    // After the download: the check and unpack run on a worker thread and
    // report the bytes unpacked of the package's unpacked size.
    void unpackProgress(qint64 unpacked, qint64 total);
    // The end: an empty `error` means the package is checked, unpacked
    // where this platform unpacks in process, and the script is written.
    // Otherwise the whole message to show, and no package, unpacked files
    // or script are left behind.
    void finished(const QString& error);

private:
    void onReadyRead();
    void onFinished();
    void fail(const QString& message);
    void finishChecked(const QString& problem, const QString& extract);
    QString writeScript();

    QNetworkAccessManager* m_network = nullptr;
    QByteArray m_userAgent;
    QPointer<NetReply> m_reply;
    std::unique_ptr<QSaveFile> m_file;
    bool m_writeFailed = false;
    // The check and unpack on a worker thread; the destructor stops it and
    // waits, since it reports back to this object.
    QFutureWatcher<QString> m_check;
    std::shared_ptr<std::atomic_bool> m_stopCheck = std::make_shared<std::atomic_bool>(false);
    QString m_packagePath;
    QString m_scriptPath;
};
