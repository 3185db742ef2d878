// The spectrum bars beside the now-playing text, fed from the engine's
// spectrum meter by a refresh timer that runs only while there is something
// to show: the widget and its window visible (a minimised window counts as
// hidden), an engine attached and playing.
#pragma once

#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>

class PlaybackEngine;

// One refresh of the bars from the meter's band levels: each band is tilted
// by `slope` dB per octave about 1 kHz, weighted ("a", "bass" or none),
// multiplied by `factor`, clamped to 0..1 and shown when above the decayed
// bar (bars fall by 0.82 per refresh). No levels: every bar decays.
void stepVisualizerBars(QList<float>& bars, const QList<float>& levels, double slope, double factor,
                        const QString& weighting);
// Centre frequency of band i of n: logarithmic from 20 Hz to 20 kHz.
double visualizerBandHz(int i, int n);

class VisualizerWidget : public QWidget
{
    Q_OBJECT
public:
    // The refresh interval is kept within 1..1000 ms.
    explicit VisualizerWidget(int intervalMs, QWidget* parent = nullptr);

    void setEngine(PlaybackEngine* engine);
    void setRefreshInterval(int intervalMs);
    // Kept within -24..24 dB per octave.
    void setSlope(double dbPerOctave);
    // Kept within 0.05..16; anything not above 0.05 (NaN included) is 0.05.
    void setFactor(double factor);
    // Stored trimmed and in lower case.
    void setWeighting(const QString& name);

    int refreshInterval() const { return m_timer.interval(); }
    double slope() const { return m_tilt; }
    double factor() const { return m_gain; }
    QString weighting() const { return m_style; }
    const QList<float>& levels() const { return m_levels; }
    bool isRefreshing() const { return m_timer.isActive(); }

    void setVisible(bool visible) override;
    // Starts or stops the refresh timer by the rule above.
    void updateTimer();
    // One refresh: reads the meter and repaints.
    void tick();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool shouldRefresh() const;

    PlaybackEngine* m_engine = nullptr;
    QTimer m_timer;
    QList<float> m_levels;
    double m_tilt = 4.5;
    double m_gain = 1.0;
    QString m_style = QStringLiteral("none");
};
