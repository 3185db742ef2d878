// The spectrum bars: refresh rule, level steps and painting.
#include "VisualizerWidget.h"

#include "PlaybackEngine.h"

#include <QEvent>
#include <QPainter>
#include <QtGlobal>

#include <cmath>

namespace {

// Turns the engine's spectrum levels into falling bars and paints them. Each timer tick passes the
// kept bars and the fresh levels to stepVisualizerBars and asks for a repaint; painting only reads
// those bars. shouldRefresh decides whether the timer runs. Nothing here listens to the engine's
// state, so a stop is noticed at the next tick, while a start needs updateTimer() to be called
// again.
constexpr float kDecay = 0.82f;

} // namespace

double visualizerBandHz(int i, int n)
{
    // A single band would divide by zero below. With three bands the middle one lies at 20 *
    // sqrt(1000), about 632 Hz.
    if (n <= 1)
        return 20.0;
    return 20.0 * std::pow(1000.0, double(i) / double(n - 1));
}

void stepVisualizerBars(QList<float>& bars, const QList<float>& levels, double slope, double factor,
                        const QString& weighting)
{
    if (levels.isEmpty()) {
        for (float& bar : bars)
            bar *= kDecay;
        return;
    }
    const int n = int(levels.size());
    bars.resize(n);
    for (int i = 0; i < n; ++i) {
        const double f = visualizerBandHz(i, n);
        // At a slope of 4.5, 500 Hz is one octave down and gets -4.5 dB; "a" takes off another 8,
        // and 10^(-12.5 / 20) scales the level by about 0.24.
        double db = std::log2(std::max(f, 1.0) / 1000.0) * slope;
        if (weighting == QLatin1String("a")) {
            if (f < 1000.0)
                db += -8.0 * std::log2(1000.0 / std::max(f, 20.0));
        } else if (weighting == QLatin1String("bass")) {
            if (f < 220.0)
                db += 6.0;
        }
        // A NaN or infinity would otherwise upset the bar's value, so it counts as silence.
        const double level = std::isfinite(levels.at(i)) ? levels.at(i) : 0.0;
        const double v = qBound(0.0, std::pow(10.0, db / 20.0) * (level * factor), 1.0);
        // A bar at 0.5 falls to 0.41 when the new value is 0.3, but jumps straight to a new value
        // of 0.6.
        bars[i] = float(std::max(double(bars.at(i)) * kDecay, v));
    }
}

VisualizerWidget::VisualizerWidget(int intervalMs, QWidget* parent)
    : QWidget(parent), m_levels(24, 0.0f)
{
    setObjectName(QStringLiteral("visualizer"));
    setMinimumSize(96, 44);
    setMaximumWidth(170);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    m_timer.setTimerType(Qt::CoarseTimer);
    setRefreshInterval(intervalMs);
    connect(&m_timer, &QTimer::timeout, this, &VisualizerWidget::tick);
    updateTimer();
}

void VisualizerWidget::setEngine(PlaybackEngine* engine)
{
    // Not owned: the engine must stay alive until another one, or null, is set.
    m_engine = engine;
    updateTimer();
}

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

bool VisualizerWidget::shouldRefresh() const
{
    if (!isVisible() || !m_engine || m_engine->state() != PlaybackEngine::Playing)
        return false;
    // Qt reports a minimised window as visible; it shows nothing, so it
    // counts as hidden.
    const QWidget* top = window();
    return !top || (top->isVisible() && !top->isMinimized());
}

void VisualizerWidget::updateTimer()
{
    const bool run = shouldRefresh();
    // start() on a running timer would restart its interval, so repeated calls leave an active one
    // alone.
    if (run && !m_timer.isActive())
        m_timer.start();
    else if (!run && m_timer.isActive())
        m_timer.stop();
}

void VisualizerWidget::setVisible(bool visible)
{
    QWidget::setVisible(visible);
    updateTimer();
}

bool VisualizerWidget::event(QEvent* event)
{
    const bool result = QWidget::event(event);
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
        updateTimer();
        break;
    default:
        break;
    }
    return result;
}

void VisualizerWidget::tick()
{
    if (!shouldRefresh()) {
        updateTimer();
        return;
    }
    stepVisualizerBars(m_levels, m_engine->spectrumLevels(), m_tilt, m_gain, m_style);
    update();
}

void VisualizerWidget::paintEvent(QPaintEvent*)
{
    const int n = int(m_levels.size());
    if (n <= 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    QColor colour = palette().color(QPalette::WindowText);
    colour.setAlpha(210);
    p.setBrush(colour);
    // There are n bars and n - 1 gaps of 2 px: at 170 px, 24 bars get (170 - 48 + 2) / 24 = 5 px
    // each. Bars are at least 2 px wide, and silent ones keep a height of 2.
    int w = (width() - 2 * n + 2) / n;
    if (w < 3)
        w = 2;
    for (int i = 0; i < n; ++i) {
        int h = int((height() - 4) * qBound(0.0f, m_levels.at(i), 1.0f));
        if (h < 3)
            h = 2;
        p.drawRoundedRect(QRectF(i * (w + 2), height() - h - 2, w, h), 1.5, 1.5);
    }
}
