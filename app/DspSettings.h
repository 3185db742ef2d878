#pragma once

#include <QList>
#include <QMetaType>

// The DSP chain's parameters as the settings store keeps them ("dsp/..."
// keys). Values are stored as given; the chain clamps them when it takes the
// record, so anything may arrive here, non-finite numbers included.
struct DspSettings
{
    bool enabled = false;
    bool limiter = false;
    double preamp = 0.0;
    double balance = 0.0;
    double stereoWidth = 1.0;
    double crossfeed = 0.0;
    double midGain = 0.0;
    double sideGain = 0.0;
    double drive = 0.0;
    double lowCut = 0.0;
    double highCut = 20000.0;
    double bassBoost = 0.0;
    double trebleBoost = 0.0;
    bool mono = false;
    bool invertPolarity = false;
    bool softClip = false;
    bool swapChannels = false;
    bool vocalCut = false;
    bool dcBlock = false;
    QList<double> eq = QList<double>(10, 0.0);

    bool operator==(const DspSettings& other) const
    {
        return enabled == other.enabled && limiter == other.limiter && preamp == other.preamp
            && balance == other.balance && stereoWidth == other.stereoWidth
            && crossfeed == other.crossfeed && midGain == other.midGain
            && sideGain == other.sideGain && drive == other.drive && lowCut == other.lowCut
            && highCut == other.highCut && bassBoost == other.bassBoost
            && trebleBoost == other.trebleBoost && mono == other.mono
            && invertPolarity == other.invertPolarity && softClip == other.softClip
            && swapChannels == other.swapChannels && vocalCut == other.vocalCut
            && dcBlock == other.dcBlock && eq == other.eq;
    }
    bool operator!=(const DspSettings& other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(DspSettings)
