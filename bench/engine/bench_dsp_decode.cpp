// DSP chain cost per stereo frame, and whole-track decoding of a five-minute
// WAV, FLAC, MP3, Ogg Vorbis and M4A (and an MPEG-2 MP3 at 16 kHz) against
// the ffmpeg command line decoding the same file.
#include "AudioDecoder.h"
#include "AudioFixtures.h"
#include "DspChain.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

double dspNsPerFrame(const DspSettings& settings)
{
    DspChain chain;
    chain.prepare(48000);
    chain.setSettings(settings);
    const qint64 block = 1024;
    std::vector<float> source(size_t(block * 2));
    QRandomGenerator rng(7);
    for (float& v : source)
        v = float(rng.generateDouble() - 0.5);
    std::vector<float> work(source.size());
    const qint64 frames = 48000LL * 60; // one minute of audio per run
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer timer;
        timer.start();
        for (qint64 done = 0; done < frames; done += block) {
            std::copy(source.begin(), source.end(), work.begin());
            chain.process(work.data(), block);
        }
        best = std::min(best, double(timer.nsecsElapsed()) / double(frames));
    }
    return best;
}

// Best of five, our decode and the command line taking turns: the figures
// compare what each side can do, and a busy spell of the machine falls on
// both rather than on one.
constexpr int kRuns = 5;

struct Race
{
    double oursMs = 1e300;
    double cliMs = 1e300;
    qint64 frames = 0;
    QString error;
};

enum class Road { Whole, Ffmpeg, Playback };

Race race(const QString& path, int rate, Road road)
{
    Race result;
    QStringList args{"-nostdin", "-v", "error", "-i", path};
    if (rate != 44100)
        args << "-ar" << QString::number(rate);
    args << "-f" << "f32le" << "-";
    for (int run = 0; run < kRuns; ++run) {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer timer;
        timer.start();
        process.start("ffmpeg", args);
        process.waitForFinished(-1);
        result.cliMs = std::min(result.cliMs, timer.nsecsElapsed() / 1e6);

        timer.restart();
        const DecodedAudio audio = road == Road::Ffmpeg ? decodeWithFfmpeg(path, rate, 2)
            : road == Road::Playback                    ? decodeForPlayback(path)
                                                        : decodeAudioFile(path, rate, 2);
        result.oursMs = std::min(result.oursMs, timer.nsecsElapsed() / 1e6);
        result.frames = audio.frameCount();
        if (!audio.isUsable()) {
            result.error = audio.error;
            break;
        }
    }
    return result;
}

void printRace(const char* label, const Race& r)
{
    if (!r.error.isEmpty()) {
        std::printf("  %s: decode failed: %s\n", label, qPrintable(r.error));
        return;
    }
    std::printf("  %-40s %7.1f ms (%lld frames), ffmpeg command line %7.1f ms, ratio %.2f\n", label, r.oursMs,
                (long long)r.frames, r.cliMs, r.oursMs / r.cliMs);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    DspSettings off;
    DspSettings defaults;
    defaults.enabled = true;
    DspSettings all = defaults;
    all.limiter = all.mono = all.invertPolarity = all.softClip = all.swapChannels = all.vocalCut = all.dcBlock = true;
    all.preamp = -2;
    all.balance = 0.1;
    all.stereoWidth = 1.3;
    all.crossfeed = 0.2;
    all.midGain = 1;
    all.sideGain = -1;
    all.drive = 0.3;
    all.lowCut = 40;
    all.highCut = 16000;
    all.bassBoost = 3;
    all.trebleBoost = -2;
    all.eq = {1, 2, 3, -1, -2, 0.5, 4, -3, 2, 1};
    std::printf("dsp chain, 48 kHz stereo, 1024-frame blocks (ns per frame):\n");
    std::printf("  disabled:          %7.2f\n", dspNsPerFrame(off));
    std::printf("  enabled, defaults: %7.2f\n", dspNsPerFrame(defaults));
    std::printf("  every stage on:    %7.2f\n", dspNsPerFrame(all));

    if (!AudioFixtures::ffmpegAvailable()) {
        std::printf("ffmpeg command line not found: decode figures skipped\n");
        return 0;
    }
    QTemporaryDir dir;
    const int rate = 44100;
    const qint64 frames = 300LL * rate;
    QList<float> samples = AudioFixtures::sine(frames, 2, rate, 330.0, 0.4);
    QRandomGenerator rng(3);
    for (float& v : samples)
        v += float((rng.generateDouble() - 0.5) * 0.1); // keeps the encoders honest
    const QString wav = dir.filePath("five-minutes.wav");
    AudioFixtures::writeWav(wav, samples, 2, rate);
    samples.clear();
    samples.squeeze();
    std::printf("whole-track decode of a five-minute 44.1 kHz stereo track to float (best of 5 each):\n");
    for (const QString kind : {"wav", "flac", "mp3", "ogg", "m4a"}) {
        const QString file = kind == "wav" ? wav : dir.filePath("five-minutes." + kind);
        QString error;
        if (kind != "wav" && !AudioFixtures::encode(wav, kind, file, &error)) {
            std::printf("  %s: could not encode: %s\n", qPrintable(kind), qPrintable(error));
            continue;
        }
        const QByteArray name = kind.toUtf8();
        printRace(name + " at 44.1 kHz:", race(file, rate, Road::Whole));
        printRace(name + " at 48 kHz:", race(file, 48000, Road::Whole));
        // The file decoder's formats can take FFmpeg's road too.
        if (kind == "flac" || kind == "mp3")
            printRace(name + " through the FFmpeg road, 44.1 kHz:", race(file, rate, Road::Ffmpeg));
        // What the player holds of a track it decodes whole: its own rate.
        if (kind == "ogg" || kind == "m4a")
            printRace(name + " for playback, at its own rate:", race(file, rate, Road::Playback));
    }
    // Opus decodes at 48 kHz whatever it was made from.
    const QString opus = dir.filePath("five-minutes.opus");
    QString opusError;
    if (AudioFixtures::runFfmpeg(wav, {"-c:a", "libopus", "-b:a", "96k"}, opus, &opusError)) {
        printRace("opus at 48 kHz:", race(opus, 48000, Road::Whole));
        printRace("opus for playback, at its own rate:", race(opus, 48000, Road::Playback));
    } else {
        std::printf("  opus: could not encode: %s\n", qPrintable(opusError));
    }
    // Speech and podcasts come as MPEG-2 at low rates, whose whole-track
    // spans must be checked where they join.
    const QString lsf = dir.filePath("five-minutes-16k.mp3");
    QString error;
    if (AudioFixtures::runFfmpeg(wav, {"-ar", "16000", "-c:a", "libmp3lame", "-b:a", "24k", "-f", "mp3"}, lsf, &error))
        printRace("mp3, mpeg-2 16 kHz 24 kbit/s, at 16 kHz:", race(lsf, 16000, Road::Whole));
    else
        std::printf("  mpeg-2 mp3: could not encode: %s\n", qPrintable(error));
    return 0;
}
