#pragma once

// What the engine's thread feels while work goes on elsewhere: how late a
// 10 ms timer on it comes, and how much heap the program holds.
//
// Lateness counts the time the thread was held (running, or blocked on a
// lock or a call), not the time it was ready but waited for a processor: on
// a machine loaded far beyond its cores the scheduler alone can keep a
// ready thread waiting for hundreds of milliseconds, which says nothing
// about the code under test. Where the system does not tell that wait, the
// whole gap counts.
//
// Nor does it count the time the thread spent counting the heap: that is the
// watch's own doing, and it can be long. The allocator's count takes every
// arena's lock in turn, and a decoding thread holds its arena's lock while
// realloc copies a block of tens of megabytes within it; on a busy machine
// that thread waits for a processor in the middle of the copy, and the
// count waits with it (420 ms once, with the decoder on a processor for 40
// of them). The program itself never counts its heap.

#include <QElapsedTimer>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Nanoseconds the calling thread has waited, ready, for a processor so far;
// -1 where the system does not say (no scheduler statistics).
inline qint64 runQueueWaitNs()
{
#ifdef __linux__
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return -1;
    text[got] = '\0';
    // "<time on a processor> <time waiting for one> <time slices>"
    unsigned long long onCpu = 0;
    unsigned long long waiting = 0;
    if (std::sscanf(text, "%llu %llu", &onCpu, &waiting) != 2)
        return -1;
    return qint64(waiting);
#else
    return -1;
#endif
}

// Nanoseconds the calling thread has spent in liveHeapBytes() so far, less
// its waits for a processor there (which the watch leaves out already).
inline qint64& heapCountingNs()
{
    thread_local qint64 spent = 0;
    return spent;
}

// Bytes the program holds on its heap right now (under the address sanitizer
// its own count, since freed memory waits in its quarantine).
inline qint64 liveHeapBytes()
{
    QElapsedTimer took;
    took.start();
    const qint64 waitedBefore = runQueueWaitNs();
#if defined(__SANITIZE_ADDRESS__)
    const qint64 bytes = qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    const qint64 bytes = qint64(info.uordblks + info.hblkhd);
#endif
    const qint64 waitedAfter = runQueueWaitNs();
    const qint64 waited = waitedBefore >= 0 && waitedAfter >= 0 ? waitedAfter - waitedBefore : 0;
    heapCountingNs() += std::max<qint64>(0, took.nsecsElapsed() - waited);
    return bytes;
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
            m_worst = std::max(m_worst, held(m_clock.restart()));
            m_peakHeap = std::max(m_peakHeap, liveHeapBytes());
        });
    }
    void start()
    {
        m_waitedNs = runQueueWaitNs();
        m_countedNs = heapCountingNs();
        m_clock.start();
        m_timer.start();
        m_peakHeap = liveHeapBytes();
    }
    // The worst lateness so far: time over the timer's own interval.
    qint64 worstLateMs() const
    {
        return std::max(m_worst, m_clock.elapsed() - waitedSinceTickMs() - countedSinceTickMs()) - 10;
    }
    qint64 peakHeap() const { return std::max(m_peakHeap, liveHeapBytes()); }
    // Counts the peak from now on.
    void resetPeak() { m_peakHeap = liveHeapBytes(); }
    // Counts the lateness from now on (after the thread was held on purpose).
    void restartLateness()
    {
        m_worst = 0;
        m_waitedNs = runQueueWaitNs();
        m_countedNs = heapCountingNs();
        m_clock.restart();
    }

private:
    // Milliseconds the thread waited for a processor since the last tick.
    qint64 waitedSinceTickMs() const
    {
        const qint64 now = runQueueWaitNs();
        return now >= 0 && m_waitedNs >= 0 ? (now - m_waitedNs) / 1000000 : 0;
    }
    // Milliseconds the thread spent counting the heap since the last tick.
    qint64 countedSinceTickMs() const { return (heapCountingNs() - m_countedNs) / 1000000; }
    // The gap since the last tick less the time spent waiting for a
    // processor or counting the heap; moves both counts on.
    qint64 held(qint64 gapMs)
    {
        const qint64 waited = waitedSinceTickMs();
        const qint64 counted = countedSinceTickMs();
        m_waitedNs = runQueueWaitNs();
        m_countedNs = heapCountingNs();
        return gapMs - waited - counted;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_worst = 0;
    qint64 m_peakHeap = 0;
    qint64 m_waitedNs = -1;
    qint64 m_countedNs = 0;
};

// A thread spinning on every core for as long as it lives, at the
// process's own priority: a machine with no processor to spare, on which a
// thread that waits for another (to end, to free, to post) waits for as
// long as that one waits for its turn.
class ProcessorHogs
{
public:
    ProcessorHogs()
    {
        for (int i = 0; i < std::max(1, QThread::idealThreadCount()); ++i) {
            m_threads.emplace_back([this] {
                unsigned spins = 0;
                while (!m_stop.load(std::memory_order_relaxed))
                    spins = spins * 1664525u + 1013904223u;
                m_sink.fetch_add(spins, std::memory_order_relaxed);
            });
        }
    }
    ~ProcessorHogs()
    {
        m_stop = true;
        for (std::thread& thread : m_threads)
            thread.join();
    }
    ProcessorHogs(const ProcessorHogs&) = delete;
    ProcessorHogs& operator=(const ProcessorHogs&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_sink{0};
    std::vector<std::thread> m_threads;
};
