#pragma once

#include "DecodedAudio.h"

#include <QList>
#include <QtGlobal>

// Per-window audio evidence for lyric timing: every 20 ms or so, how likely a
// voice is singing, whether a phrase starts and how loud the music is.

struct LyricAudioFrame
{
    qint64 timeMs = 0;  // start of the analysis window
    double vocal = 0.0; // smoothed likelihood of a voice, 0..1
    double onset = 0.0; // strength of a vocal phrase starting here, 0..1
    double energy = 0.0; // loudness between the track's quiet and loud levels, 0..1
};

// Raw measurements of one analysis window, kept between the two passes.
struct LyricFrameMeasurements
{
    qint64 timeMs = 0;
    double logEnergy = 0.0;
    double energyRise = 0.0;
    double centreRatio = 0.0;
    double zeroCrossingRate = 0.0;
    double voicing = 0.0;
    double vocalBandRatio = 0.0;
    double lowBandRatio = 0.0;
    double airBandRatio = 0.0;
    double presenceBandRatio = 0.0;
    double differenceRatio = 0.0;
};

struct LyricFrameAnalysis
{
    QList<LyricAudioFrame> frames;
    bool ok = false;
};

// The frames of a whole track, or an empty list when it cannot be analysed
// (a decode error, no samples, no rate or channels, shorter than one window).
QList<LyricAudioFrame> lyricAudioFrames(const DecodedAudio& audio);
LyricFrameAnalysis analyzeLyricAudioFrames(const DecodedAudio& audio);

// Unnormalised power of one frequency over a Hann-weighted window of the mid
// signal; only ratios of these are meaningful.
double goertzelPower(const DecodedAudio& audio, qint64 startFrame, int length, int channels, int sampleRate,
                     double frequencyHz);

// Periodicity of a window for pitches of about 70..420 Hz, 0..1. Because the
// lag sums skip every second sample, a perfectly periodic window scores
// about 0.71.
double voicingStrength(const DecodedAudio& audio, qint64 startFrame, int length, int channels, int sampleRate);

// Triangular moving average; fewer than three values or radius <= 0 returns
// the input unchanged.
QList<double> smoothSeriesTriangular(const QList<double>& values, int radius);

double vocalLikelihood(const LyricFrameMeasurements& m, double energy, double onset, double flux);

// The value at fraction q of the sorted values (index round((n - 1) * q)); 0
// for an empty list.
double sortedQuantile(QList<double> values, double q);
