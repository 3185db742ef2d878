// How long playNow holds the calling (GUI) thread on each road a track can
// take, and how long until the track plays: a streamed WAV, FLAC and MP3; an
// Ogg, an Opus and an M4A decoded whole (per minute of audio); an http URL
// on loopback; a CD track on the fake drive (streamed after a one-second
// pre-buffer). A track that opens before playNow returns plays as it
// returns; one that loads in the background plays when its load is done.
//
// Each figure is the median of five calls, after one call that is not
// counted; the engine is stopped between calls. The output is SDL's null
// driver, opened by the uncounted first call of all.

#include "AudioFixtures.h"
#include "FakeDrive.h"
#include "LoopbackHttpServer.h"
#include "PlaybackEngine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

Track trackFor(const QString& location)
{
    Track track;
    track.id = 1;
    track.title = QStringLiteral("bench");
    track.path = location;
    return track;
}

// Medians of the time playNow(track) holds the thread and of the time until
// the track plays; negative when it does not play.
std::pair<double, double> playNowMs(PlaybackEngine& engine, const Track& track)
{
    std::vector<double> held;
    std::vector<double> untilPlaying;
    for (int run = 0; run < 6; ++run) {
        QElapsedTimer timer;
        timer.start();
        engine.playNow(track);
        const double ms = timer.nsecsElapsed() / 1e6;
        while (engine.state() == PlaybackEngine::Opening && timer.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        const double playingMs = timer.nsecsElapsed() / 1e6;
        const bool playing = engine.state() == PlaybackEngine::Playing;
        engine.stop();
        QCoreApplication::processEvents();
        if (!playing)
            return {-1, -1};
        if (run > 0) {
            held.push_back(ms);
            untilPlaying.push_back(playingMs);
        }
    }
    std::sort(held.begin(), held.end());
    std::sort(untilPlaying.begin(), untilPlaying.end());
    return {held[held.size() / 2], untilPlaying[untilPlaying.size() / 2]};
}

// Median milliseconds from enqueuing `next` behind a playing track until it
// is prepared for a gapless switch; negative when it never is.
double preloadMs(PlaybackEngine& engine, const Track& current, const Track& next)
{
    std::vector<double> times;
    for (int run = 0; run < 4; ++run) {
        engine.playNow(current);
        QElapsedTimer timer;
        timer.start();
        engine.enqueue(next);
        while (!engine.hasPreparedNext() && timer.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        const double ms = timer.nsecsElapsed() / 1e6;
        const bool prepared = engine.hasPreparedNext();
        engine.clearQueue();
        engine.stop();
        QCoreApplication::processEvents();
        if (!prepared)
            return -1;
        if (run > 0)
            times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void report(const char* road, std::pair<double, double> ms, double minutes = 0)
{
    const auto [held, untilPlaying] = ms;
    if (held < 0) {
        std::printf("  %-36s did not play\n", road);
        return;
    }
    std::printf("  %-36s held %8.1f ms, playing after %8.1f ms", road, held, untilPlaying);
    if (minutes > 0)
        std::printf("  (%.1f ms per minute of audio)", untilPlaying / minutes);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("SDL_AUDIODRIVER", "dummy");
    QCoreApplication app(argc, argv);
    qRegisterMetaType<Track>("Track");
    if (!AudioFixtures::ffmpegAvailable()) {
        std::printf("playNow: the ffmpeg command line is needed to make the files\n");
        return 0;
    }
    QTemporaryDir dir;
    QString error;
    auto make = [&](const char* name, const char* kind, double seconds) {
        const QString path = AudioFixtures::makeSineFile(dir.path(), QString::fromLatin1(name),
                                                         QString::fromLatin1(kind), seconds, 44100, 2, &error);
        if (path.isEmpty())
            std::printf("  could not make %s: %s\n", name, qPrintable(error));
        return path;
    };

    auto owned = std::make_unique<PlaybackEngine>();
    PlaybackEngine& engine = *owned;
    const QString wav = make("one", "wav", 60);
    QElapsedTimer first;
    first.start();
    engine.playNow(trackFor(wav));
    const double openMs = first.nsecsElapsed() / 1e6;
    engine.stop();

    std::printf("playNow on the calling thread, median of 5 (44.1 kHz stereo files, device at 48 kHz)\n");
    std::printf("  %-36s held %8.1f ms\n", "first call (opens the device), wav", openMs);
    report("wav, streamed", playNowMs(engine, trackFor(wav)));
    report("flac, streamed", playNowMs(engine, trackFor(make("one", "flac", 60))));
    report("mp3, streamed", playNowMs(engine, trackFor(make("one", "mp3", 60))));
    // Without its LAME frame the file is scanned once for its exact length.
    report("mp3 without lame frame, streamed, 3 min", playNowMs(engine, trackFor(make("three", "mp3-notag", 180))));
    const QString ogg3 = make("three", "ogg", 180);
    report("ogg, decoded whole, 1 min", playNowMs(engine, trackFor(make("one", "ogg", 60))), 1);
    report("ogg, decoded whole, 3 min", playNowMs(engine, trackFor(ogg3)), 3);
    report("m4a, decoded whole, 1 min", playNowMs(engine, trackFor(make("one", "m4a", 60))), 1);
    report("m4a, decoded whole, 3 min", playNowMs(engine, trackFor(make("three", "m4a", 180))), 3);
    {
        const QString wav3 = dir.filePath(QStringLiteral("three.wav"));
        const QString opus = dir.filePath(QStringLiteral("three.opus"));
        if (AudioFixtures::runFfmpeg(wav3, {"-c:a", "libopus", "-b:a", "96k"}, opus, &error))
            report("opus, decoded whole, 3 min", playNowMs(engine, trackFor(opus)), 3);
        else
            std::printf("  could not make the opus file: %s\n", qPrintable(error));
    }
    const QString long33 = make("long", "m4a", 33 * 60);
    report("m4a, decoded whole, 33 min", playNowMs(engine, trackFor(long33)), 33);
    std::printf("  %-36s %8.1f ms\n", "m4a, 33 min, prepared behind a wav", preloadMs(engine, trackFor(wav), trackFor(long33)));
    {
        LoopbackHttpServer server;
        QFile file(ogg3);
        if (file.open(QIODevice::ReadOnly))
            server.setBody(QStringLiteral("/three.ogg"), file.readAll(), "audio/ogg");
        report("http on loopback, ogg, 3 min", playNowMs(engine, trackFor(server.url(QStringLiteral("/three.ogg")))), 3);
    }

    {
        FakeDrive drive;
        drive.addAudioTrack(75 * 60);  // one minute
        Track cd = trackFor(QStringLiteral("tvncd://track?track=1"));
        cd.cdTrack = true;
        cd.trackNo = 1;
        cd.metadata = QStringList{QStringLiteral("cd.track: 1")};
        report("cd track on the fake drive, streamed", playNowMs(engine, cd));
    }
    owned.reset();
    {
        // An engine's end while the long file loads: how long it holds the
        // thread that ends it (median of 5, each 300 ms into the load). The
        // engine above has gone: the null output takes one device at a time.
        std::vector<double> times;
        for (int run = 0; run < 5; ++run) {
            auto loading = std::make_unique<PlaybackEngine>();
            loading->playNow(trackFor(long33));
            QElapsedTimer wait;
            wait.start();
            while (wait.elapsed() < 300)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
            QElapsedTimer timer;
            timer.start();
            loading.reset();
            times.push_back(timer.nsecsElapsed() / 1e6);
        }
        std::sort(times.begin(), times.end());
        std::printf("  %-36s %8.1f ms\n", "engine ended while the m4a loads", times[times.size() / 2]);
    }

    return 0;
}
