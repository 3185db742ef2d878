// A 300 MB update package from a loopback server (a second process of this
// program, streaming the file), fetched, checked and unpacked in process:
// peak memory growth of the fetching process, and the in-process check and
// unpack against "unzip -q" on the same package.
#include "AppPaths.h"
#include "UpdateDownload.h"
#include "UpdatePackage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <zip.h>

#include <cstdio>
#include <memory>

namespace {

// Kilobytes from /proc/self/status ("VmRSS", "VmHWM").
long statusKb(const char* key)
{
    QFile file("/proc/self/status");
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // The extra character skipped after the key is the colon, or the blank behind it when the key
    // already ends in one. "VmRSS:   1234 kB" gives 1234 either way.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key)) + 1).trimmed().split(' ').first().toLong();
    return -1;
}

void resetPeak()
{
    // On Linux, writing 5 here sets the peak, VmHWM, back to the present resident size. Without
    // it, the memory used to build the package could hide the growth of the download.
    QFile file("/proc/self/clear_refs");
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

// Unix modes on an entry, as zip tools on Linux record them.
bool setMode(zip_t* archive, zip_int64_t index, quint32 mode)
{
    // Zip keeps the Unix mode in the upper 16 bits of the external attributes: 0100755, a regular
    // executable file, is 0x81ED and is stored as 0x81ED0000.
    return zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, mode << 16) == 0;
}

// The program at the top of the package ("tavrin/tavrin", 2 MB, executable:
// the update check refuses a package without one), then 33 files of 10 MB:
// most incompressible (stored, as zip tools store them), some text-like
// (deflated).
bool buildPackage(const QString& dir, const QString& zipPath)
{
    const qint64 fileSize = 10 * 1024 * 1024;
    QByteArray data(fileSize, Qt::Uninitialized);
    // State of the xorshift generator below. It must not be 0, which would yield only zeros. It
    // carries on from file to file, so contents differ within a package but are the same in every
    // run.
    quint64 x = 88172645463325252ull;
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(zipPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    const zip_int64_t folder = zip_dir_add(archive, "tavrin/", ZIP_FL_ENC_UTF_8);
    if (folder < 0 || !setMode(archive, folder, 040755))
        return false;
    {
        QByteArray program(2 * 1024 * 1024, Qt::Uninitialized);
        for (char& c : program) {
            x ^= x << 13; x ^= x >> 7; x ^= x << 17;
            c = char(x);
        }
        // The first four bytes become the ELF signature, so the random data starts like a Linux
        // program.
        program.replace(0, 4, "\x7f" "ELF");
        const QString source = QDir(dir).filePath(QStringLiteral("program"));
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly) || file.write(program) != program.size())
            return false;
        file.close();
        // The source only refers to the file on disk; libzip reads it in zip_close. Each entry
        // therefore needs a file of its own, closed here and kept until the archive is written.
        zip_source_t* src = zip_source_file(archive, QFile::encodeName(source).constData(), 0, -1);
        const zip_int64_t index = zip_file_add(archive, "tavrin/tavrin", src, ZIP_FL_ENC_UTF_8);
        if (index < 0 || !setMode(archive, index, 0100755))
            return false;
        zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 1);
    }
    for (int i = 0; i < 33; ++i) {
        // Entries 3, 7 and so on up to 31 are text: 8 of the 33. Their 23 equally likely letters
        // hold about 4.5 bits a byte, so they shrink to a little under 60 percent, and the package
        // comes to roughly 300 MB.
        const bool text = i % 4 == 3;
        for (char& c : data) {
            x ^= x << 13; x ^= x >> 7; x ^= x << 17;
            c = text ? char('a' + (x % 23)) : char(x);
        }
        const QString source = QDir(dir).filePath(QStringLiteral("src%1").arg(i));
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            return false;
        file.close();
        zip_source_t* src = zip_source_file(archive, QFile::encodeName(source).constData(), 0, -1);
        const QByteArray name = QStringLiteral("tavrin/lib/part%1.bin").arg(i).toUtf8();
        const zip_int64_t index = zip_file_add(archive, name.constData(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0 || !setMode(archive, index, 0100644))
            return false;
        zip_set_file_compression(archive, zip_uint64_t(index), text ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
    }
    // The reading, compressing and writing happen here, so the source files can be deleted only
    // afterwards.
    if (zip_close(archive) != 0)
        return false;
    for (int i = 0; i < 33; ++i)
        QFile::remove(QDir(dir).filePath(QStringLiteral("src%1").arg(i)));
    QFile::remove(QDir(dir).filePath(QStringLiteral("program")));
    return true;
}

// The serving process: one file, streamed in 1 MB steps, to every request.
int serve(const QString& path)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return 1;
    // With no port given the system picks one, and the parent reads it from this line. The flush
    // is needed because output to a pipe is buffered and the event loop would otherwise hold it
    // back.
    std::printf("%d\n", server.serverPort());
    std::fflush(stdout);
    QObject::connect(&server, &QTcpServer::newConnection, [&server, path] {
        QTcpSocket* socket = server.nextPendingConnection();
        // The file is a child of the socket, so deleting the socket on disconnect frees both.
        auto* file = new QFile(path, socket);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, file] {
            // An open file means the reply has begun, so more data from the client does not start
            // it again.
            if (!socket->readAll().contains("\r\n\r\n") || file->isOpen() || !file->open(QIODevice::ReadOnly))
                return;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nConnection: close\r\nContent-Length: "
                          + QByteArray::number(file->size()) + "\r\n\r\n");
            socket->write(file->read(1 << 20));
        });
        // Each report of written bytes tops the queue up by 1 MB, unless more than 4 MB still
        // wait, so the package is never held whole in memory. At the end of the file,
        // disconnectFromHost closes only after the queued bytes are sent.
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [socket, file] {
            if (socket->bytesToWrite() > (4 << 20))
                return;
            const QByteArray chunk = file->read(1 << 20);
            if (chunk.isEmpty())
                socket->disconnectFromHost();
            else
                socket->write(chunk);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    });
    return QCoreApplication::exec();
}

double unzipSeconds(const QString& zipPath, const QString& out)
{
    // The old output is removed before the clock starts. The time measured includes starting the
    // unzip process.
    QDir(out).removeRecursively();
    QElapsedTimer timer;
    timer.start();
    QProcess unzip;
    unzip.start("unzip", {"-q", "-o", zipPath, "-d", out});
    if (!unzip.waitForFinished(-1) || unzip.exitCode() != 0)
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

double checkSeconds(const QString& zipPath, const QString& out)
{
    QElapsedTimer timer;
    timer.start();
    const QString problem = checkUpdatePackage(zipPath, QFileInfo(zipPath).size(), out);
    // An empty answer means the package was accepted. As in unzipSeconds, -1 stands for failure,
    // so the caller can test the sign of both.
    return problem.isEmpty() ? timer.nsecsElapsed() / 1e9 : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The parent starts this same program with --serve. The application object has to exist first,
    // because serving runs its event loop.
    if (argc == 3 && qstrcmp(argv[1], "--serve") == 0)
        return serve(QString::fromLocal8Bit(argv[2]));

    QTemporaryDir work;
    const QString zipPath = work.filePath("package.zip");
    if (!buildPackage(work.path(), zipPath)) {
        std::printf("could not build the package\n");
        return 1;
    }
    const double packageMb = QFileInfo(zipPath).size() / 1048576.0;

    QProcess server;
    server.start(QCoreApplication::applicationFilePath(), {"--serve", zipPath});
    if (!server.waitForReadyRead(10000)) {
        std::printf("could not start the loopback server\n");
        return 1;
    }
    const int port = server.readLine().trimmed().toInt();

    const QString appDir = work.filePath("app");
    QDir().mkpath(appDir);
    setAppDirPathOverride(appDir);
    QNetworkAccessManager network;
    // The baseline is read after the network manager exists and just before the peak is reset, so
    // the growth belongs to the download. The server's memory stays out of it, being in another
    // process.
    const long baseline = statusKb("VmRSS:");
    resetPeak();

    QElapsedTimer timer;
    timer.start();
    UpdateDownload download(&network, "tavrin-audio-player");
    QString failure;
    QEventLoop loop;
    // Connected before the start, so the result is caught whenever it comes. An empty text means
    // success.
    QObject::connect(&download, &UpdateDownload::finished, &loop, [&](const QString& error) {
        failure = error;
        loop.quit();
    });
    QString error;
    if (!download.start(QStringLiteral("http://127.0.0.1:%1/package.zip").arg(port), "tavrin-audio-player-linux.zip",
                        &error)) {
        std::printf("%s\n", qPrintable(error));
        return 1;
    }
    loop.exec();
    const double total = timer.nsecsElapsed() / 1e9;
    // Read before the comparison runs below, which would otherwise add to the peak.
    const long peak = statusKb("VmHWM:");
    server.kill();
    server.waitForFinished();
    if (!failure.isEmpty()) {
        std::printf("%s\n", qPrintable(failure));
        return 1;
    }

    // The check and unpack alone against unzip, warm cache, best of two.
    const QString ours = work.filePath("ours");
    const QString theirs = work.filePath("unzip");
    // Starting values far above any real time, so the first round replaces them.
    double unzipBest = 1e9, checkBest = 1e9;
    for (int round = 0; round < 2; ++round) {
        const double unzip = unzipSeconds(zipPath, theirs);
        const double check = checkSeconds(zipPath, ours);
        if (unzip < 0 || check < 0) {
            std::printf("%s\n", unzip < 0 ? "unzip -q failed" : "the package was refused");
            return 1;
        }
        unzipBest = qMin(unzipBest, unzip);
        checkBest = qMin(checkBest, check);
    }

    std::printf("package: %.0f MB\n", packageMb);
    std::printf("fetch + check + unpack from loopback: %.2f s\n", total);
    // The limits here and in the next line are only printed; the program returns 0 whatever the
    // figures are.
    std::printf("peak rss growth during it: %.1f MB (limit 64 MB)\n", (peak - baseline) / 1024.0);
    std::printf("check + unpack: %.2f s; unzip -q: %.2f s; ratio %.2f (limit 1.5)\n", checkBest, unzipBest,
                checkBest / unzipBest);
    return 0;
}
