#pragma once

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <ctime>

// How long the main thread is held by one event, in the thread's own
// processor time: an event filter on the application notes the thread's CPU
// clock as each event is delivered, and the longest stretch between two
// notes is the longest turn. Unlike the wall clock it does not grow when a
// loaded machine leaves the thread waiting for a processor. A timer would
// not do: Qt runs timers only once the posted events are all delivered, so
// a thread that fell behind on a busy machine (many small queued events)
// would show their sum as one long turn, though it answered between them.
class ThreadTurnWatch : public QObject
{
public:
    explicit ThreadTurnWatch(QObject* parent = nullptr)
        : QObject(parent)
    {
    }
    ~ThreadTurnWatch() override { stop(); }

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
        if (!m_watching) {
            QCoreApplication::instance()->installEventFilter(this);
            // A test that waits by polling (QTest::qWait) passes through
            // the loop with no event to deliver while nothing comes: each
            // pass is the thread free again, not part of a turn.
            if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
                m_awake = connect(dispatcher, &QAbstractEventDispatcher::awake, this, [this] { note(); });
        }
        m_watching = true;
    }
    // Notes the turn that is running now, then stops.
    void stop()
    {
        if (!m_watching)
            return;
        note();
        QCoreApplication::instance()->removeEventFilter(this);
        disconnect(m_awake);
        m_watching = false;
    }
    double longestMs() const { return m_longestNs / 1e6; }

protected:
    bool eventFilter(QObject*, QEvent*) override
    {
        note();
        return false;
    }

private:
    void note()
    {
        const qint64 now = threadCpuNs();
        m_longestNs = qMax(m_longestNs, now - m_lastNs);
        m_lastNs = now;
    }

    QMetaObject::Connection m_awake;
    qint64 m_lastNs = 0;
    qint64 m_longestNs = 0;
    bool m_watching = false;
};
