/*
 * Turns decoded audio into timed voice, onset and energy values in two passes. The first slides an
 * overlapping window over the samples and stores raw measurements. The second can start only when
 * the whole track is measured, because quantiles of the levels and rises set the scale on which
 * vocalLikelihood judges each window. The scores are then smoothed, and onsets come from how far
 * the smoothed voice climbs above its running level. The single-window functions share the series
 * helpers with the main loop, and no state outlives a call.
 */
#include "LyricFeatures.h"

#include <QtMath>

#include <algorithm>
#include <cmath>

namespace {

double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }

// Averages the first two channels; further channels are ignored.
inline double monoSample(const float* s, qint64 frame, int channels)
{
    if (channels >= 2) {
        const qint64 base = frame * channels;
        return (double(s[base]) + double(s[base + 1])) * 0.5;
    }
    return double(s[frame * channels]);
}

// The order matters: analyzeLyricAudioFrames groups the bands by position in this table.
const double kBandFrequencies[12] = {4800, 150, 95, 2450, 1650, 1100, 760, 540, 230, 360, 3400, 6500};

} // namespace

namespace {

// Fades the window to 0 at both ends; the inner max avoids a division by zero for a length of 1.
double hannWeight(int i, int length)
{
    return 0.5 - 0.5 * std::cos(2.0 * M_PI * i / double(std::max(length - 1, 1)));
}

// Goertzel recurrence: the coefficient is 2 cos(2 pi f / rate), and the last two states alone give
// the squared magnitude, so no complex arithmetic is needed.
double goertzelOnSeries(const double* x, const double* weights, int length, double coefficient)
{
    double s1 = 0.0;
    double s2 = 0.0;
    for (int i = 0; i < length; ++i) {
        const double s0 = x[i] * weights[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// Normalised autocorrelation: the window is compared with itself shifted by each candidate pitch
// period, and the best match wins.
double voicingOnSeries(const double* x, int length, int sampleRate)
{
    if (length <= 0 || sampleRate <= 0)
        return 0.0;
    double energy = 0.0;
    for (int i = 0; i < length; ++i)
        energy += x[i] * x[i];
    if (energy <= 1e-8)
        return 0.0;
    // Lags are pitch periods in samples: at 16000 Hz they run from 38 to 228. The length - 2 cap
    // keeps samples to compare, and a very short window leaves no lag and scores 0.
    const int minLag = std::max(sampleRate / 420, 1);
    const int maxLag = std::min(sampleRate / 70, length - 2);
    if (minLag > maxLag)
        return 0.0;
    double best = 0.0;
    for (int lag = minLag; lag <= maxLag; lag += 3) {
        double cross = 0.0;
        double lagged = 0.0;
        for (int i = lag; i < length; i += 2) {
            cross += x[i] * x[i - lag];
            lagged += x[i - lag] * x[i - lag];
        }
        if (lagged > 0.0)
            best = std::max(best, cross / std::sqrt(std::max(lagged * energy, 1e-8)));
    }
    return clamp01(best);
}

// The range from startFrame must lie within the audio; the samples are read without a bounds
// check.
QList<double> monoWindow(const DecodedAudio& audio, qint64 startFrame, int length, int channels)
{
    QList<double> x(std::max(length, 0));
    const float* s = audio.samples.constData();
    for (int i = 0; i < length; ++i)
        x[i] = monoSample(s, startFrame + i, channels);
    return x;
}

} // namespace

double goertzelPower(const DecodedAudio& audio, qint64 startFrame, int length, int channels, int sampleRate,
                     double frequencyHz)
{
    if (length <= 0 || channels <= 0 || sampleRate <= 0)
        return 0.0;
    const QList<double> x = monoWindow(audio, startFrame, length, channels);
    QList<double> weights(length);
    for (int i = 0; i < length; ++i)
        weights[i] = hannWeight(i, length);
    return goertzelOnSeries(x.constData(), weights.constData(), length,
                            2.0 * std::cos(2.0 * M_PI * frequencyHz / sampleRate));
}

double voicingStrength(const DecodedAudio& audio, qint64 startFrame, int length, int channels, int sampleRate)
{
    if (length <= 0 || channels <= 0 || sampleRate <= 0)
        return 0.0;
    const QList<double> x = monoWindow(audio, startFrame, length, channels);
    return voicingOnSeries(x.constData(), length, sampleRate);
}

QList<double> smoothSeriesTriangular(const QList<double>& values, int radius)
{
    const int n = int(values.size());
    if (n < 3 || radius <= 0)
        return values;
    QList<double> out(n);
    for (int k = 0; k < n; ++k) {
        double sum = 0.0;
        double weights = 0.0;
        for (int j = -radius; j <= radius; ++j) {
            const int idx = k + j;
            if (idx < 0 || idx >= n)
                continue;
            // Radius 1 weighs neighbours 1, 2, 1. Dividing by the weights actually used keeps the
            // ends unbiased: 0, 3, 0 becomes 1, 1.5, 1.
            const double w = radius - std::abs(j) + 1;
            sum += w * values[idx];
            weights += w;
        }
        out[k] = sum / weights;
    }
    return out;
}

double sortedQuantile(QList<double> values, double q)
{
    if (values.isEmpty())
        return 0.0;
    // The list was taken by value, so sorting leaves the caller's time order intact.
    std::sort(values.begin(), values.end());
    const qint64 n = values.size();
    qint64 index = qint64(std::round(double(n - 1) * q));
    index = std::min(std::max<qint64>(index, 0), n - 1);
    return values[index];
}

// A logistic score: cues scaled to 0..1 add to or subtract from a base of -2.34, which alone would
// give about 0.09. The arguments e, o and f are the window's energy, rise and flux, already
// normalised over the track.
double vocalLikelihood(const LyricFrameMeasurements& m, double e, double o, double f)
{
    const double zcr = m.zeroCrossingRate;
    double z = 0.0;
    // A triangle peaking at 0.074: rates of 0.046 and 0.156 both give 0.5.
    if (zcr > 0.018 && zcr < 0.238)
        z = zcr <= 0.074 ? (zcr - 0.018) / (0.074 - 0.018) : (0.238 - zcr) / (0.238 - 0.074);
    // Full at a voicing of 0.66, just under the 0.71 or so that voicingOnSeries gives a perfectly
    // periodic window.
    const double v = clamp01((m.voicing - 0.16) * 2.0);
    const double b = clamp01((m.vocalBandRatio - 0.22) / 0.44);
    const double c = clamp01((m.centreRatio - 0.44) / 0.38);
    const double p = clamp01((m.presenceBandRatio - 0.012) / 0.14);
    const double d = clamp01((m.differenceRatio - 0.045) / 0.3);
    const double s = clamp01(0.42 * p + 0.72 * d);
    // Quiet windows with vocal-band power get up to 0.3 back, so soft singing is not lost to the
    // energy term alone.
    const double bonus = e < 0.38 ? std::min(0.3, std::max(z, v) * b * 0.34) : 0.0;
    // Softens the penalty for sudden rises when the window sounds voiced: with v and b at 1 it
    // falls to the 0.18 floor, so at most 0.198 is taken instead of 1.1.
    const double r = std::max(std::min(1.12 - 0.72 * v - 0.34 * b, 1.0), 0.18);
    const double oo = clamp01((o - 0.48) / 0.42);
    const double t = clamp01((0.5 - m.centreRatio) / 0.28);
    const double u = clamp01((m.airBandRatio - 0.26) / 0.42);
    const double vs = std::max(std::min(1.0 - 0.56 * s, 1.0), 0.2);
    const double wl = clamp01((m.lowBandRatio - 0.3) / 0.42);
    const double av = std::max(std::min(1.0 - 0.42 * v, 1.0), 0.2);
    // Counts against a strongly periodic sound whose level hardly moves and which has little
    // high-frequency detail.
    const double penalty1 = (f < 0.04 && v > 0.68 && s < 0.24) ? 0.42 : 0.0;
    // Counts against a sharp rise with little power in the vocal bands.
    const double penalty2 = (o > 0.58 && b < 0.32 && s < 0.24) ? 0.46 : 0.0;
    double score = 0.72 * e;
    score = score - 2.34;
    score = score + 1.54 * b;
    score = score + 0.96 * c;
    score = score + 0.78 * v;
    score = score + 0.62 * z;
    score = score + 0.66 * s;
    score = score + 0.9 * f;
    score = score + bonus;
    score = score - 1.1 * oo * r;
    score = score - 0.64 * t;
    score = score - 0.68 * u * vs;
    score = score - 0.48 * wl * av;
    score = score - penalty1;
    score = score - penalty2;
    // Beyond 30 either way the logistic is within 1e-13 of its limit, so exp is skipped.
    if (score > 30.0)
        return 1.0;
    if (score < -30.0)
        return 0.0;
    return 1.0 / (1.0 + std::exp(-score));
}

LyricFrameAnalysis analyzeLyricAudioFrames(const DecodedAudio& audio)
{
    LyricFrameAnalysis result;
    if (!audio.error.isEmpty() || audio.samples.isEmpty() || audio.channels <= 0 || audio.sampleRate <= 0)
        return result;
    const int rate = audio.sampleRate;
    const int channels = audio.channels;
    // At 16000 Hz this gives 1333 samples moved by 320, or 20 ms. At 48000 Hz both caps apply:
    // 1536 samples moved by 384, or 8 ms. The smallest window exceeds the largest hop, so windows
    // always overlap.
    const int window = std::min(std::max(rate / 12, 768), 1536);
    const int hop = std::min(std::max(rate / 50, 160), 384);
    const qint64 frameCount = audio.samples.size() / channels;
    if (frameCount < window)
        return result;

    const float* s = audio.samples.constData();
    QList<LyricFrameMeasurements> measurements;
    QList<double> logEnergies;
    QList<double> rises;
    measurements.reserve(int((frameCount - window) / hop + 1));
    // The window weights, the coefficients and the mono signal of a window are
    // shared by the twelve band powers and the periodicity measure.
    QList<double> hann(window);
    for (int i = 0; i < window; ++i)
        hann[i] = hannWeight(i, window);
    double coefficients[12];
    for (int k = 0; k < 12; ++k)
        coefficients[k] = 2.0 * std::cos(2.0 * M_PI * kBandFrequencies[k] / rate);
    QList<double> mono(window);
    double runningMean = 0.0;
    // A tail shorter than one window gets no frame.
    for (qint64 v = 0; v + window <= frameCount; v += hop) {
        double midSq = 0.0;
        double sideSq = 0.0;
        double diffSq = 0.0;
        int crossings = 0;
        double previousMid = 0.0;
        for (int i = 0; i < window; ++i) {
            const qint64 base = (v + i) * channels;
            double mid;
            double side = 0.0;
            if (channels >= 2) {
                const double l = s[base];
                const double r = s[base + 1];
                mid = (l + r) * 0.5;
                side = (l - r) * 0.5;
            } else {
                mid = s[base];
            }
            midSq += mid * mid;
            sideSq += side * side;
            if (i >= 1) {
                const double d = mid - previousMid;
                diffSq += d * d;
                if ((mid >= 0.0) != (previousMid >= 0.0))
                    ++crossings;
            }
            previousMid = mid;
        }
        const double midMean = midSq / window;
        const double sideMean = sideSq / window;
        const double diffMean = diffSq / window;

        LyricFrameMeasurements m;
        m.timeMs = v * 1000 / rate;
        m.logEnergy = std::log1p(midMean * 4200.0);
        // Measured against the mean before this window is blended in; the mean starts at 0, so the
        // first window's rise is its whole level.
        m.energyRise = std::max(m.logEnergy - runningMean, 0.0);
        runningMean = 0.28 * m.logEnergy + 0.72 * runningMean;
        // Equal channels, or mono with its side of 0, give 1 unless nearly silent; sound in one
        // channel only gives 1 / 2.35, about 0.43.
        m.centreRatio = midMean / std::max(sideMean * 1.35 + midMean, 1e-8);
        m.zeroCrossingRate = double(crossings) / window;
        m.differenceRatio = diffMean / std::max(diffMean + midMean, 1e-8);

        for (int i = 0; i < window; ++i)
            mono[i] = monoSample(s, v + i, channels);
        double p[12];
        for (int k = 0; k < 12; ++k)
            p[k] = goertzelOnSeries(mono.constData(), hann.constData(), window, coefficients[k]);
        // Indices follow kBandFrequencies: 4800, 150, 95, 2450, 1650, 1100,
        // 760, 540, 230, 360, 3400, 6500.
        const double low = p[2] + p[1];
        const double vocal = p[8] + p[9] + p[7] + p[6] + p[5] + p[4] + p[3];
        const double presence = p[10] + p[0];
        // The 4800 Hz band counts in both presence and air, and so twice in the total, which keeps
        // the four shares summing to 1 above the floor.
        const double air = p[0] + p[11];
        const double total = std::max(low + vocal + presence + air, 1e-8);
        m.lowBandRatio = low / total;
        m.vocalBandRatio = vocal / total;
        m.presenceBandRatio = presence / total;
        m.airBandRatio = air / total;
        m.voicing = voicingOnSeries(mono.constData(), window, rate);

        measurements.append(m);
        logEnergies.append(m.logEnergy);
        rises.append(m.energyRise);
    }

    // Quantiles instead of the extremes keep a few odd windows from setting the scale; the floors
    // below prevent division by zero on a track of constant level.
    const double lowLevel = sortedQuantile(logEnergies, 0.15);
    const double highLevel = sortedQuantile(logEnergies, 0.94);
    const double riseHigh = std::max(sortedQuantile(rises, 0.93), 1e-6);
    const double range = std::max(highLevel - lowLevel, 1e-6);

    const int n = int(measurements.size());
    QList<double> energies(n);
    QList<double> likelihoods(n);
    for (int k = 0; k < n; ++k) {
        const double le = logEnergies[k];
        // At either end the missing neighbour is replaced by the window itself, adding no change
        // to the flux.
        const double prev = k > 0 ? logEnergies[k - 1] : le;
        const double next = k + 1 < n ? logEnergies[k + 1] : le;
        energies[k] = clamp01((le - lowLevel) / range);
        const double riseN = clamp01(rises[k] / riseHigh);
        const double flux = clamp01((std::abs(next - le) + std::abs(le - prev)) / (range * 1.45));
        likelihoods[k] = vocalLikelihood(measurements[k], energies[k], riseN, flux);
    }
    const QList<double> s1 = smoothSeriesTriangular(likelihoods, 1);
    const QList<double> s4 = smoothSeriesTriangular(likelihoods, 4);
    result.frames.reserve(n);
    double running = 0.0;
    for (int k = 0; k < n; ++k) {
        LyricAudioFrame frame;
        frame.timeMs = measurements[k].timeMs;
        // The narrow smoothing keeps phrase edges sharp and the wide one steadies them.
        frame.vocal = clamp01(0.28 * s4[k] + 0.72 * s1[k]);
        // Compared with the running level before its update. A voice of 0.4 over a level of 0.2
        // gives 0.63, and the loudness rise adds at most 0.193; a falling voice contributes
        // negatively and the clamp stops at 0.
        frame.onset = clamp01((frame.vocal - running) * 3.15 + std::min(0.42, rises[k] / riseHigh) * 0.46);
        running = 0.38 * running + 0.62 * frame.vocal;
        frame.energy = energies[k];
        result.frames.append(frame);
    }
    result.ok = true;
    return result;
}

QList<LyricAudioFrame> lyricAudioFrames(const DecodedAudio& audio)
{
    LyricFrameAnalysis analysis = analyzeLyricAudioFrames(audio);
    return analysis.ok ? analysis.frames : QList<LyricAudioFrame>();
}
