#pragma once

// Which of the engine's position ticks the console passes on to its rich
// presence. The engine ticks every 33 ms by default; passing each one would
// send ~30 frames a second to the chat client, or, with no client running,
// sweep its ten socket names 30 times a second. A tick passes only when it
// says something new: another track or state than the last update, a
// position that jumped (a seek) by more than 2 s from where playing on would
// have put it, or 15 s since the last update. Track starts and state changes
// always pass; they call `passed` so the next tick is measured from them.

#include <QString>

class PresenceTickFilter
{
public:
    // Whether a tick at `positionMs` (engine time) should update the
    // presence; `nowMs` is a monotonic clock.
    bool shouldPass(const QString& trackPath, int state, qint64 positionMs, qint64 nowMs) const;
    // Records an update that went through.
    void passed(const QString& trackPath, int state, qint64 positionMs, qint64 nowMs);

    static constexpr qint64 jumpMs = 2000;
    static constexpr qint64 refreshMs = 15000;

private:
    bool m_any = false;
    QString m_path;
    int m_state = -1;
    qint64 m_positionMs = 0;
    qint64 m_atMs = 0;
};
