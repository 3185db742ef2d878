// The console's filter of position ticks for rich presence.
#include "PresenceTickFilter.h"

#include <QtGlobal>

namespace {
constexpr int playingState = 1;
}

bool PresenceTickFilter::shouldPass(const QString& trackPath, int state, qint64 positionMs,
                                    qint64 nowMs) const
{
    // With nothing recorded yet, `m_any` lets the first tick through, whatever the other fields
    // hold.
    if (!m_any || trackPath != m_path || state != m_state)
        return true;
    const qint64 elapsed = nowMs - m_atMs;
    if (elapsed >= refreshMs)
        return true;
    // Recorded at 10000 while playing, a tick 5000 ms later is expected at 15000: 17000 is held
    // back, 17001 passes. Any other state expects no movement.
    const qint64 expected = m_positionMs + (state == playingState ? elapsed : 0);
    return qAbs(positionMs - expected) > jumpMs;
}

void PresenceTickFilter::passed(const QString& trackPath, int state, qint64 positionMs, qint64 nowMs)
{
    m_any = true;
    m_path = trackPath;
    m_state = state;
    m_positionMs = positionMs;
    m_atMs = nowMs;
}
