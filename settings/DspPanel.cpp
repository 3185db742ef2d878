// The DSP panel's controls, their scaling and their value texts.
#include "DspPanel.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>
#include <memory>
#include <vector>

namespace {

QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

QLabel* textLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setProperty("dspText", true);
    return label;
}

QLabel* valueLabel(QWidget* parent)
{
    QLabel* label = textLabel(QString(), parent);
    label->setMinimumWidth(42);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

QCheckBox* readableBox(const QString& text, QWidget* parent)
{
    auto* box = new QCheckBox(text, parent);
    box->setProperty("readable", true);
    return box;
}

} // namespace

QString dspDecibelText(int position)
{
    return QStringLiteral("%1 dB").arg(fixed(position / 10.0, 1));
}

QString dspPercentText(int position)
{
    return QStringLiteral("%1%").arg(position);
}

int dspSliderPosition(double value, double scale, int min, int max)
{
    double scaled = value * scale;
    if (std::isnan(scaled))
        scaled = 0.0;
    scaled = std::round(qBound(double(min), scaled, double(max)));
    return int(scaled);
}

DspPanel::DspPanel(QWidget* parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    enabledCheck = readableBox(QStringLiteral("enable dsp"), this);
    limiterCheck = readableBox(QStringLiteral("limiter"), this);
    preampSlider = makeSlider(-240, 120);
    balanceSlider = makeSlider(-100, 100);
    widthSlider = makeSlider(0, 200);
    crossfeedSlider = makeSlider(0, 100);
    midSlider = makeSlider(-240, 120);
    sideSlider = makeSlider(-240, 120);
    driveSlider = makeSlider(0, 100);
    lowCutSlider = makeSlider(0, 400);
    highCutSlider = makeSlider(20, 200);
    bassSlider = makeSlider(-120, 120);
    trebleSlider = makeSlider(-120, 120);
    monoCheck = readableBox(QStringLiteral("mono"), this);
    invertCheck = readableBox(QStringLiteral("invert polarity"), this);
    softClipCheck = readableBox(QStringLiteral("soft clip"), this);
    swapCheck = readableBox(QStringLiteral("swap"), this);
    vocalCutCheck = readableBox(QStringLiteral("vocal cut"), this);
    dcBlockCheck = readableBox(QStringLiteral("dc block"), this);
    preampText = valueLabel(this);
    balanceText = valueLabel(this);
    widthText = valueLabel(this);
    crossfeedText = valueLabel(this);
    midText = valueLabel(this);
    sideText = valueLabel(this);
    driveText = valueLabel(this);
    lowCutText = valueLabel(this);
    highCutText = valueLabel(this);
    bassText = valueLabel(this);
    trebleText = valueLabel(this);

    layout->addWidget(enabledCheck);
    auto* checks = new QGridLayout;
    checks->setContentsMargins(0, 0, 0, 0);
    checks->setHorizontalSpacing(6);
    checks->setVerticalSpacing(4);
    const QList<QCheckBox*> boxes = {limiterCheck, softClipCheck, monoCheck, invertCheck,
                                     swapCheck,    vocalCutCheck, dcBlockCheck};
    for (int i = 0; i < boxes.size(); ++i)
        checks->addWidget(boxes[i], i / 3, i % 3);
    for (int column = 0; column < 3; ++column)
        checks->setColumnStretch(column, 1);
    layout->addLayout(checks);

    layout->addWidget(makeRow(QStringLiteral("preamp"), preampSlider, preampText));
    layout->addWidget(makeRow(QStringLiteral("drive"), driveSlider, driveText));
    layout->addWidget(makeRow(QStringLiteral("low cut"), lowCutSlider, lowCutText));
    layout->addWidget(makeRow(QStringLiteral("high cut"), highCutSlider, highCutText));
    layout->addWidget(makeRow(QStringLiteral("bass shelf"), bassSlider, bassText));
    layout->addWidget(makeRow(QStringLiteral("treble shelf"), trebleSlider, trebleText));

    auto* eq = new QGridLayout;
    eq->setContentsMargins(0, 0, 0, 0);
    eq->setHorizontalSpacing(8);
    eq->setVerticalSpacing(4);
    const QStringList bands = {QStringLiteral("31"),  QStringLiteral("62"), QStringLiteral("125"),
                               QStringLiteral("250"), QStringLiteral("500"), QStringLiteral("1k"),
                               QStringLiteral("2k"),  QStringLiteral("4k"), QStringLiteral("8k"),
                               QStringLiteral("16k")};
    for (int i = 0; i < bands.size(); ++i) {
        QSlider* slider = makeSlider(-180, 180);
        QLabel* value = valueLabel(this);
        eq->addWidget(textLabel(bands[i], this), i, 0);
        eq->addWidget(slider, i, 1);
        eq->addWidget(value, i, 2, Qt::AlignRight | Qt::AlignVCenter);
        eqSliders.append(slider);
        eqTexts.append(value);
    }
    layout->addLayout(eq);

    layout->addWidget(makeRow(QStringLiteral("balance"), balanceSlider, balanceText));
    layout->addWidget(makeRow(QStringLiteral("stereo width"), widthSlider, widthText));
    layout->addWidget(makeRow(QStringLiteral("mid gain"), midSlider, midText));
    layout->addWidget(makeRow(QStringLiteral("side gain"), sideSlider, sideText));
    layout->addWidget(makeRow(QStringLiteral("crossfeed"), crossfeedSlider, crossfeedText));
    layout->addStretch(1);

    const QList<QCheckBox*> allBoxes = {enabledCheck, limiterCheck, monoCheck,     invertCheck,
                                        softClipCheck, swapCheck,   vocalCutCheck, dcBlockCheck};
    for (QCheckBox* box : allBoxes)
        connect(box, &QCheckBox::toggled, this, [this] { emit settingsChanged(settings()); });
    QList<QSlider*> sliders = {preampSlider, balanceSlider, widthSlider, crossfeedSlider,
                               midSlider,    sideSlider,    driveSlider, lowCutSlider,
                               highCutSlider, bassSlider,   trebleSlider};
    sliders += eqSliders;
    for (QSlider* slider : sliders)
        connect(slider, &QSlider::valueChanged, this, &DspPanel::onSliderMoved);

    updateValueTexts();
}

QSlider* DspPanel::makeSlider(int min, int max)
{
    auto* slider = new QSlider(Qt::Horizontal, this);
    slider->setMinimumWidth(20);
    slider->setProperty("dspPlain", true);
    slider->setRange(min, max);
    slider->setValue(0);
    return slider;
}

QWidget* DspPanel::makeRow(const QString& name, QSlider* slider, QLabel* value)
{
    auto* row = new QWidget(this);
    auto* grid = new QGridLayout(row);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setColumnMinimumWidth(0, 0);
    QLabel* label = textLabel(name, row);
    label->setMinimumWidth(0);
    label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    grid->addWidget(label, 0, 0);
    slider->setParent(row);
    grid->addWidget(slider, 0, 1);
    grid->setColumnStretch(1, 1);
    value->setParent(row);
    grid->addWidget(value, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
    return row;
}

void DspPanel::onSliderMoved()
{
    updateValueTexts();
    emit settingsChanged(settings());
}

void DspPanel::setSettings(const DspSettings& s)
{
    const QList<QWidget*> controls = {enabledCheck, limiterCheck, preampSlider, balanceSlider, widthSlider,
                                      crossfeedSlider, midSlider, sideSlider, driveSlider, lowCutSlider,
                                      highCutSlider, bassSlider, trebleSlider, monoCheck, invertCheck,
                                      softClipCheck, swapCheck, vocalCutCheck, dcBlockCheck};
    std::vector<std::unique_ptr<QSignalBlocker>> blockers;
    for (QWidget* control : controls)
        blockers.push_back(std::make_unique<QSignalBlocker>(control));
    {
        std::vector<std::unique_ptr<QSignalBlocker>> eqBlockers;
        for (QSlider* slider : eqSliders)
            eqBlockers.push_back(std::make_unique<QSignalBlocker>(slider));

        enabledCheck->setChecked(s.enabled);
        limiterCheck->setChecked(s.limiter);
        auto show = [](QSlider* slider, double value, double scale) {
            slider->setValue(dspSliderPosition(value, scale, slider->minimum(), slider->maximum()));
        };
        show(preampSlider, s.preamp, 10.0);
        show(balanceSlider, s.balance, 100.0);
        show(widthSlider, s.stereoWidth, 100.0);
        show(crossfeedSlider, s.crossfeed, 100.0);
        show(midSlider, s.midGain, 10.0);
        show(sideSlider, s.sideGain, 10.0);
        show(driveSlider, s.drive, 100.0);
        show(lowCutSlider, s.lowCut, 1.0);
        show(highCutSlider, s.highCut, 0.01);
        show(bassSlider, s.bassBoost, 10.0);
        show(trebleSlider, s.trebleBoost, 10.0);
        monoCheck->setChecked(s.mono);
        invertCheck->setChecked(s.invertPolarity);
        softClipCheck->setChecked(s.softClip);
        swapCheck->setChecked(s.swapChannels);
        vocalCutCheck->setChecked(s.vocalCut);
        dcBlockCheck->setChecked(s.dcBlock);
        for (int i = 0; i < eqSliders.size(); ++i)
            show(eqSliders[i], i < s.eq.size() ? s.eq[i] : 0.0, 10.0);
    }
    updateValueTexts();
}

DspSettings DspPanel::settings() const
{
    DspSettings s;
    s.enabled = enabledCheck->isChecked();
    s.limiter = limiterCheck->isChecked();
    s.preamp = preampSlider->value() / 10.0;
    s.balance = balanceSlider->value() / 100.0;
    s.stereoWidth = widthSlider->value() / 100.0;
    s.crossfeed = crossfeedSlider->value() / 100.0;
    s.midGain = midSlider->value() / 10.0;
    s.sideGain = sideSlider->value() / 10.0;
    s.drive = driveSlider->value() / 100.0;
    s.lowCut = lowCutSlider->value();
    s.highCut = highCutSlider->value() * 100.0;
    s.bassBoost = bassSlider->value() / 10.0;
    s.trebleBoost = trebleSlider->value() / 10.0;
    s.mono = monoCheck->isChecked();
    s.invertPolarity = invertCheck->isChecked();
    s.softClip = softClipCheck->isChecked();
    s.swapChannels = swapCheck->isChecked();
    s.vocalCut = vocalCutCheck->isChecked();
    s.dcBlock = dcBlockCheck->isChecked();
    s.eq.clear();
    for (const QSlider* slider : eqSliders)
        s.eq.append(slider->value() / 10.0);
    return s;
}

void DspPanel::updateValueTexts()
{
    preampText->setText(dspDecibelText(preampSlider->value()));
    balanceText->setText(fixed(balanceSlider->value() / 100.0, 2));
    widthText->setText(dspPercentText(widthSlider->value()));
    crossfeedText->setText(dspPercentText(crossfeedSlider->value()));
    midText->setText(dspDecibelText(midSlider->value()));
    sideText->setText(dspDecibelText(sideSlider->value()));
    driveText->setText(dspPercentText(driveSlider->value()));
    lowCutText->setText(QStringLiteral("%1 hz").arg(lowCutSlider->value()));
    highCutText->setText(QStringLiteral("%1 khz").arg(fixed(highCutSlider->value() / 10.0, 1)));
    bassText->setText(dspDecibelText(bassSlider->value()));
    trebleText->setText(dspDecibelText(trebleSlider->value()));
    for (int i = 0; i < eqSliders.size(); ++i)
        eqTexts[i]->setText(dspDecibelText(eqSliders[i]->value()));
}
