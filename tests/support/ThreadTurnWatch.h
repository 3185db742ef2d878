#pragma once

#include <QObject>
#include <QTimer>

#include <ctime>

// How long the calling thread's event loop is held, in the thread's own
// processor time: a 1 ms timer notes the thread's CPU clock at every turn,
// and the longest stretch between two notes is the longest turn (plus at
// most the timer's period). Unlike the wall clock it does not grow when a
// loaded machine leaves the thread waiting for a processor.
class ThreadTurnWatch : public QObject
{
public:
    explicit ThreadTurnWatch(QObject* parent = nullptr)
        : QObject(parent)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = threadCpuNs();
            m_longestNs = qMax(m_longestNs, now - m_lastNs);
            m_lastNs = now;
        });
    }

    static qint64 threadCpuNs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    void start()
    {
        m_longestNs = 0;
        m_lastNs = threadCpuNs();
        m_timer.start();
    }
    // Notes the turn that is running now, then stops.
    void stop()
    {
        const qint64 now = threadCpuNs();
        m_longestNs = qMax(m_longestNs, now - m_lastNs);
        m_timer.stop();
    }
    double longestMs() const { return m_longestNs / 1e6; }

private:
    QTimer m_timer;
    qint64 m_lastNs = 0;
    qint64 m_longestNs = 0;
};
