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
        m_currentReceiver = m_longestReceiver = nullptr;
        m_lastNs = threadCpuNs();
        if (!m_watching) {
            QCoreApplication::instance()->installEventFilter(this);
            // A test that waits by polling (QTest::qWait) passes through
            // the loop with no event to deliver while nothing comes: each
            // pass is the thread free again, not part of a turn.
            if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
                m_awake = connect(dispatcher, &QAbstractEventDispatcher::awake, this, [this] {
                    note();
                    m_currentReceiver = nullptr;
                    m_currentType = QEvent::None;
                });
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
    // What began the longest turn: "event 43 to CatalogueRefresh", or "a
    // pass of the loop" when no event did (the caller's own work between
    // two passes), for the message of a bound that failed.
    QString longestWhat() const
    {
        if (!m_longestReceiver)
            return QStringLiteral("a pass of the loop");
        return QStringLiteral("event %1 to %2").arg(int(m_longestType)).arg(QLatin1String(m_longestReceiver));
    }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        note();
        // The class name is static text: it outlives the receiver.
        m_currentReceiver = receiver->metaObject()->className();
        m_currentType = event->type();
        return false;
    }

private:
    void note()
    {
        const qint64 now = threadCpuNs();
        if (now - m_lastNs > m_longestNs) {
            m_longestNs = now - m_lastNs;
            m_longestReceiver = m_currentReceiver;
            m_longestType = m_currentType;
        }
        m_lastNs = now;
    }

    QMetaObject::Connection m_awake;
    qint64 m_lastNs = 0;
    qint64 m_longestNs = 0;
    const char* m_currentReceiver = nullptr;
    QEvent::Type m_currentType = QEvent::None;
    const char* m_longestReceiver = nullptr;
    QEvent::Type m_longestType = QEvent::None;
    bool m_watching = false;
};
