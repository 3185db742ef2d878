// The spectrum bars beside the now-playing text, fed from the engine's
// spectrum meter by a refresh timer that runs only while there is something
// to show. (Stand-in: construction and setters, until the now-playing view
// lands.)
#pragma once

#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>

class PlaybackEngine;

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

private:
    PlaybackEngine* m_engine = nullptr;
    QTimer m_timer;
    QList<float> m_levels;
    double m_tilt = 4.5;
    double m_gain = 1.0;
    QString m_style = QStringLiteral("none");
};
