// Stand-in for the visualizer: construction and setters only.
#include "VisualizerWidget.h"

#include <QtGlobal>

#include <cmath>

VisualizerWidget::VisualizerWidget(int intervalMs, QWidget* parent)
    : QWidget(parent), m_levels(24, 0.0f)
{
    setObjectName(QStringLiteral("visualizer"));
    setMinimumSize(96, 44);
    setMaximumWidth(170);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    m_timer.setTimerType(Qt::CoarseTimer);
    setRefreshInterval(intervalMs);
}

void VisualizerWidget::setEngine(PlaybackEngine* engine) { m_engine = engine; }

void VisualizerWidget::setRefreshInterval(int intervalMs) { m_timer.setInterval(qBound(1, intervalMs, 1000)); }

void VisualizerWidget::setSlope(double dbPerOctave)
{
    m_tilt = std::isnan(dbPerOctave) ? 0.0 : qBound(-24.0, dbPerOctave, 24.0);
}

void VisualizerWidget::setFactor(double factor)
{
    m_gain = (std::isnan(factor) || factor <= 0.05) ? 0.05 : qMin(factor, 16.0);
}

void VisualizerWidget::setWeighting(const QString& name) { m_style = name.trimmed().toLower(); }
