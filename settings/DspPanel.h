#pragma once

// The one editor of a DspSettings value: eight check boxes, eleven sliders
// for the scalar effects and ten for the equaliser bands, each slider with
// its value text. The controls are the whole state: setSettings() shows a
// value without emitting, settings() reads one back, and settingsChanged
// announces every edit by the user.
//
// Each slider moves on a fixed grid (0.1 dB for gains, 0.01 for balance,
// width, crossfeed and drive, 1 Hz for the low cut, 100 Hz for the high
// cut). A value is shown at the nearest grid step inside the slider's range,
// so any value already on the grid survives a round trip exactly; values off
// the grid or out of range come back moved to the nearest step or bound.

#include "DspSettings.h"

#include <QList>
#include <QWidget>

class QCheckBox;
class QLabel;
class QSlider;

class DspPanel : public QWidget
{
    Q_OBJECT

public:
    explicit DspPanel(QWidget* parent = nullptr);

    // Shows the value; emits nothing. A shorter `eq` shows 0 dB on the
    // missing bands, a longer one is cut to ten.
    void setSettings(const DspSettings& settings);
    // A new value read from the controls; `eq` always has ten entries.
    DspSettings settings() const;

signals:
    // Every toggle and every slider step by the user; for a slider the value
    // texts are already updated when it arrives.
    void settingsChanged(const DspSettings& settings);

private:
    QSlider* makeSlider(int min, int max);
    QWidget* makeRow(const QString& name, QSlider* slider, QLabel* value);
    void updateValueTexts();
    void onSliderMoved();

    QCheckBox* enabledCheck = nullptr;
    QCheckBox* limiterCheck = nullptr;
    QSlider* preampSlider = nullptr;
    QSlider* balanceSlider = nullptr;
    QSlider* widthSlider = nullptr;
    QSlider* crossfeedSlider = nullptr;
    QSlider* midSlider = nullptr;
    QSlider* sideSlider = nullptr;
    QSlider* driveSlider = nullptr;
    QSlider* lowCutSlider = nullptr;
    QSlider* highCutSlider = nullptr;
    QSlider* bassSlider = nullptr;
    QSlider* trebleSlider = nullptr;
    QCheckBox* monoCheck = nullptr;
    QCheckBox* invertCheck = nullptr;
    QCheckBox* softClipCheck = nullptr;
    QCheckBox* swapCheck = nullptr;
    QCheckBox* vocalCutCheck = nullptr;
    QCheckBox* dcBlockCheck = nullptr;
    QLabel* preampText = nullptr;
    QLabel* balanceText = nullptr;
    QLabel* widthText = nullptr;
    QLabel* crossfeedText = nullptr;
    QLabel* midText = nullptr;
    QLabel* sideText = nullptr;
    QLabel* driveText = nullptr;
    QLabel* lowCutText = nullptr;
    QLabel* highCutText = nullptr;
    QLabel* bassText = nullptr;
    QLabel* trebleText = nullptr;
    QList<QSlider*> eqSliders;
    QList<QLabel*> eqTexts;
};

// "%1 dB" of position / 10, one decimal: -35 reads "-3.5 dB".
QString dspDecibelText(int position);
// "%1%" of the position as an integer.
QString dspPercentText(int position);
// The slider position that shows `value` times `scale` on a slider of the
// given range: rounded to the nearest step and clamped; a value that is not a
// number shows as the step nearest 0.
int dspSliderPosition(double value, double scale, int min, int max);
