#pragma once

// A listen-along host in a process of its own, driven line by line over its
// standard input, for the loopback test and the benchmark. A second engine
// in the same process cannot open the audio driver (SDL has one device per
// process here), and a client's engine opens a stream synchronously, so host
// and client live apart as they would on two machines.
//
// Started as `<program> --listen-along-host <file> [<file>...]`: plays the
// first file, queues the others, hosts on 127.0.0.1 and prints
// "invite <url>". Commands: "pause", "resume", "seek <ms>", "next", "stop",
// "position" (answers "position <ms>"). End of input ends the process.

#include "ListenAlongService.h"
#include "PlaybackEngine.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

inline const char* listenAlongHostFlag()
{
    return "--listen-along-host";
}

inline bool isListenAlongHostMode(int argc, char** argv)
{
    return argc >= 3 && qstrcmp(argv[1], listenAlongHostFlag()) == 0;
}

inline int runListenAlongHost(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qRegisterMetaType<Track>("Track");
    ListenAlongService::setLanAddressOverride(QStringLiteral("127.0.0.1"));
    PlaybackEngine engine;
    ListenAlongService service(&engine);
    for (int i = 2; i < argc; ++i) {
        Track track;
        track.title = QFileInfo(QString::fromLocal8Bit(argv[i])).completeBaseName();
        track.path = QString::fromLocal8Bit(argv[i]);
        if (i == 2)
            engine.playNow(track);
        else
            engine.enqueue(track);
    }
    const QString invite = service.startHost();
    std::printf("invite %s\n", qPrintable(invite));
    std::fflush(stdout);

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buffer, int(n));
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QList<QByteArray> words = pending.left(end).trimmed().split(' ');
            pending.remove(0, end + 1);
            const QByteArray& command = words.first();
            if (command == "pause")
                engine.pause();
            else if (command == "resume")
                engine.resume();
            else if (command == "seek")
                engine.seek(words.value(1).toLongLong());
            else if (command == "next")
                engine.next();
            else if (command == "stop")
                engine.stop();
            else if (command == "position") {
                std::printf("position %lld\n", static_cast<long long>(engine.positionMs()));
                std::fflush(stdout);
            }
        }
    });
    const int code = app.exec();
    service.stopHost();
    return code;
}
