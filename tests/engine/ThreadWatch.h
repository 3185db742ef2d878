#pragma once

// What the engine's thread feels while work goes on elsewhere: how late a
// 10 ms timer on it comes, and how much heap the program holds.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the program holds on its heap right now (under the address sanitizer
// its own count, since freed memory waits in its quarantine).
inline qint64 liveHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

// The longest gap between two ticks of a 10 ms timer on this thread, from
// start() on (how late the window's own timers would have been), and the
// most heap seen at a tick.
class TickWatch
{
public:
    TickWatch()
    {
        m_timer.setInterval(10);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_worst = std::max(m_worst, m_clock.restart());
            m_peakHeap = std::max(m_peakHeap, liveHeapBytes());
        });
    }
    void start()
    {
        m_clock.start();
        m_timer.start();
        m_peakHeap = liveHeapBytes();
    }
    // The worst lateness so far: time over the timer's own interval.
    qint64 worstLateMs() const { return std::max(m_worst, m_clock.elapsed()) - 10; }
    qint64 peakHeap() const { return std::max(m_peakHeap, liveHeapBytes()); }
    // Counts the peak from now on.
    void resetPeak() { m_peakHeap = liveHeapBytes(); }
    // Counts the lateness from now on (after the thread was held on purpose).
    void restartLateness()
    {
        m_worst = 0;
        m_clock.restart();
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_worst = 0;
    qint64 m_peakHeap = 0;
};
