// Lyric timing cost: feature extraction and alignment of a 5-minute track
// with 60 lines, in milliseconds per minute of audio.
#include "LyricFeatures.h"
#include "LyricSync.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QtMath>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

// The three constants describe one workload: 300,000 ms at 16,000 Hz make 4,800,000 frames, and
// kLines sets both the phrases mixed into the sound and the non-blank lines of text, so the two
// match in number.
constexpr int kRate = 16000;
constexpr qint64 kDurationMs = 5 * 60 * 1000;
constexpr int kLines = 60;

// A background chord with 60 voice-like phrases (gliding pitch, harmonics
// under two formants, syllable-rate level changes) spread over the track.
DecodedAudio makeTrack()
{
    DecodedAudio audio;
    audio.sampleRate = kRate;
    audio.channels = 2;
    const qint64 frames = kDurationMs * kRate / 1000;
    // Samples are interleaved, left at 2n and right at 2n + 1, hence two floats for each frame.
    audio.samples = QList<float>(frames * 2, 0.0f);
    for (qint64 n = 0; n < frames; ++n) {
        const double t = double(n) / kRate;
        const double bed = 0.05 * std::sin(2 * M_PI * 110 * t) + 0.03 * std::sin(2 * M_PI * 164.8 * t);
        audio.samples[2 * n] = float(bed + 0.02 * std::sin(2 * M_PI * 329.6 * t));
        audio.samples[2 * n + 1] = float(bed);
    }
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    // Whole milliseconds: 292000 / 60 gives 4866. Phrase 59 then starts at 4000 + 59 * 4866 =
    // 291094 ms and ends 3666 ms later, at 294760, inside the track. The writes below have no
    // bounds check and rely on this.
    const qint64 slot = (kDurationMs - 8000) / kLines;
    for (int line = 0; line < kLines; ++line) {
        const qint64 a = (4000 + line * slot) * kRate / 1000;
        const qint64 b = a + (slot - 1200) * kRate / 1000;
        double phase = 0.0;
        for (qint64 n = a; n < b; ++n) {
            const double t = double(n - a) / kRate;
            const double pitch = 170 + 35 * std::sin(2 * M_PI * 0.9 * t);
            // The phase is summed step by step because the pitch glides; computing it as pitch
            // times t would bend the frequency away from the intended one as t grows.
            phase += 2 * M_PI * pitch / kRate;
            double v = 0.0;
            // The pitch stays between 135 and 205 Hz, so harmonic 18 reaches at most 3690 Hz and
            // the count ends the loop. The 3800 Hz bound starts to matter only with a higher
            // pitch.
            for (int h = 1; h <= 18 && pitch * h < 3800; ++h) {
                const double f = pitch * h;
                v += (std::exp(-std::pow((f - 700) / 260, 2)) + 0.7 * std::exp(-std::pow((f - 1400) / 380, 2)) + 0.15)
                    * std::sin(h * phase) / h;
            }
            const double s = 0.3 * (0.55 + 0.45 * std::sin(2 * M_PI * 3.2 * t)) * v * 0.6 + 0.003 * noise(rng);
            audio.samples[2 * n] += float(s);
            audio.samples[2 * n + 1] += float(s);
        }
    }
    return audio;
}

QString makeLyrics()
{
    static const char* const words[] = {"light", "over", "the", "river", "we", "run", "never", "again", "hold",
                                        "on", "morning", "comes", "slowly", "home", "tonight", "(oh)"};
    std::mt19937 rng(9);
    QStringList lines;
    for (int i = 0; i < kLines; ++i) {
        if (i > 0 && i % 8 == 0)
            lines << QString();
        QStringList parts;
        const int count = 3 + int(rng() % 6);
        for (int w = 0; w < count; ++w)
            parts << QString::fromLatin1(words[rng() % 16]);
        lines << parts.join(QLatin1Char(' '));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

int main()
{
    const DecodedAudio audio = makeTrack();
    const QList<LyricTextLine> lines = removeSectionTagLines(makeLyrics());
    const double minutes = double(kDurationMs) / 60000.0;
    QList<double> featureMs;
    QList<double> alignMs;
    int timedLines = 0;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        // Extraction runs afresh in each round and its result feeds the alignment, which is timed
        // by itself after the restart.
        const QList<LyricAudioFrame> frames = lyricAudioFrames(audio);
        featureMs << double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        timedLines = int(timeLyricsHeuristically(lines, frames, kDurationMs).size());
        alignMs << double(timer.nsecsElapsed()) / 1e6;
    }
    // Sorting puts the median of the three rounds at index 1, so a different number of rounds
    // needs a different index below.
    std::sort(featureMs.begin(), featureMs.end());
    std::sort(alignMs.begin(), alignMs.end());
    std::printf("track: %.1f min at %d Hz stereo, %d lyric lines (%d timed)\n", minutes, kRate, int(lines.size()),
                timedLines);
    std::printf("feature extraction: %.1f ms per minute of audio (median of 3, %.1f ms in all)\n",
                featureMs[1] / minutes, featureMs[1]);
    std::printf("alignment:          %.1f ms per minute of audio (median of 3, %.1f ms in all)\n", alignMs[1] / minutes,
                alignMs[1]);
    std::printf("together:           %.1f ms per minute of audio\n", (featureMs[1] + alignMs[1]) / minutes);
    return 0;
}
