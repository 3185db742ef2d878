// The watch the engine's tests hold the engine's thread to: it sees the
// thread held by work of its own or by a wait for another thread, on a
// quiet machine and on one with every core busy, and it does not lay on the
// thread the time the watch itself spends counting the heap.

#include "ThreadWatch.h"

#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/userfaultfd.h>
#endif

namespace {

qint64 threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Keeps the calling thread on a processor for `ms` of its own time, however
// long the machine makes that take.
void workFor(qint64 ms)
{
    const qint64 until = threadCpuMs() + ms;
    volatile unsigned spins = 0;
    while (threadCpuMs() < until) {
        for (int i = 0; i < 10000; ++i)
            spins = spins * 1664525u + 1013904223u;
    }
}

#if defined(__linux__) && defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && defined(UFFD_USER_MODE_ONLY)
#define THREADWATCH_ARENA_HOLD 1

// A thread stopped in the middle of realloc's copy of a block within its
// arena, holding the arena's lock, as a decoding thread is when the machine
// takes its processor away mid-copy: the copy reads pages that are missing
// until this side fills them in.
class ArenaHeldMidCopy
{
public:
    ArenaHeldMidCopy()
    {
        m_faults = int(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
        uffdio_api api{};
        api.api = UFFD_API;
        if (m_faults < 0 || ::ioctl(m_faults, UFFDIO_API, &api) != 0) {
            m_error = QStringLiteral("no userfaultfd here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        m_worker = std::thread([this] { copy(); });
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 30000) {
            pollfd ready{m_faults, POLLIN, 0};
            uffd_msg message{};
            if (::poll(&ready, 1, 10) == 1 && ::read(m_faults, &message, sizeof message) == ssize_t(sizeof message)
                && message.event == UFFD_EVENT_PAGEFAULT) {
                m_holding = true;
                return;
            }
            if (m_state.load() == Failed) {
                m_worker.join();
                m_error = m_workerError;
                return;
            }
        }
        m_error = QStringLiteral("the copy did not stop");
    }
    ~ArenaHeldMidCopy()
    {
        if (m_releaser.joinable())
            m_releaser.join();
        fill();
        if (m_worker.joinable())
            m_worker.join();
        if (m_faults >= 0)
            ::close(m_faults);
    }
    ArenaHeldMidCopy(const ArenaHeldMidCopy&) = delete;
    ArenaHeldMidCopy& operator=(const ArenaHeldMidCopy&) = delete;

    bool isHolding() const { return m_holding; }
    QString error() const { return m_error; }

    // Lets the copy go on `ms` after the thread `tid` has come to wait on a
    // lock (for the arena, the first it waits on from now).
    void releaseAfterWaitOf(pid_t tid, int ms)
    {
        m_releaser = std::thread([this, tid, ms] {
            QFile syscall(QStringLiteral("/proc/self/task/%1/syscall").arg(tid));
            QElapsedTimer looked;
            looked.start();
            while (looked.elapsed() < 10000) {
                if (!syscall.open(QIODevice::ReadOnly))
                    break;
                const bool waits = syscall.readAll().startsWith(QByteArray::number(SYS_futex) + ' ');
                syscall.close();
                if (waits)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            fill();
        });
    }

private:
    void copy()
    {
        // A block within the arena (well under the size that would be
        // mapped on its own) and a small one right after it, so that growing
        // it must move it: realloc copies it under the arena's lock. An arena
        // another thread used before may place them apart (in room that was
        // freed); what it places so is kept aside until the end.
        const std::size_t size = 64 * 1024;
        std::vector<void*> apart;
        char* block = nullptr;
        void* fence = nullptr;
        for (int tries = 0; tries < 256; ++tries) {
            block = static_cast<char*>(std::malloc(size));
            fence = std::malloc(64);
            // The fence's header follows the block's last byte.
            if (static_cast<char*>(fence) > block && static_cast<char*>(fence) <= block + size + 32)
                break;
            apart.push_back(block);
            apart.push_back(fence);
            block = nullptr;
        }
        const auto freeApart = [&apart] {
            for (void* kept : apart)
                std::free(kept);
        };
        if (!block) {
            m_workerError = QStringLiteral("no block with another right after it");
            freeApart();
            m_state = Failed;
            return;
        }
        const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
        const quintptr begin = (quintptr(block) + page - 1) & ~(page - 1);
        const quintptr end = (quintptr(block) + size) & ~(page - 1);
        uffdio_register watched{};
        watched.range = {begin, end - begin};
        watched.mode = UFFDIO_REGISTER_MODE_MISSING;
        if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0
            || ::ioctl(m_faults, UFFDIO_REGISTER, &watched) != 0) {
            m_workerError = QStringLiteral("could not watch the block: %1")
                                .arg(QString::fromLocal8Bit(std::strerror(errno)));
            std::free(fence);
            std::free(block);
            freeApart();
            m_state = Failed;
            return;
        }
        m_range = watched.range;
        m_state = Watched;
        char* moved = static_cast<char*>(std::realloc(block, size + 32 * 1024));
        std::free(fence);
        std::free(moved);
        freeApart();
    }

    // Fills the missing pages in, which lets the copy go on.
    void fill()
    {
        std::lock_guard<std::mutex> lock(m_filling);
        if (m_filled || m_state.load() != Watched)
            return;
        m_filled = true;
        uffdio_zeropage zeros{};
        zeros.range = m_range;
        ::ioctl(m_faults, UFFDIO_ZEROPAGE, &zeros);
    }

    enum State { Starting, Watched, Failed };
    int m_faults = -1;
    std::atomic<int> m_state{Starting};
    std::thread m_worker;
    std::thread m_releaser;
    std::mutex m_filling;
    bool m_filled = false;
    uffdio_range m_range{};
    bool m_holding = false;
    QString m_error;
    QString m_workerError;
};
#endif

} // namespace

class ThreadWatchTest : public QObject
{
    Q_OBJECT

private slots:
    // What the engine's thread must never do, each for 300 ms: work, wait
    // for a thread to end, or wait for a lock another holds while it works.
    // Every core busy or not, the watch sees it.
    void heldThreadIsLate_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("busy");
        for (const bool busy : {false, true}) {
            const QByteArray load = busy ? ", every core busy" : "";
            QTest::newRow("works" + load) << QStringLiteral("works") << busy;
            QTest::newRow("joins a working thread" + load) << QStringLiteral("joins") << busy;
            QTest::newRow("takes a lock held while working" + load) << QStringLiteral("lock") << busy;
        }
    }

    void heldThreadIsLate()
    {
        QFETCH(QString, how);
        QFETCH(bool, busy);
        std::unique_ptr<ProcessorHogs> hogs;
        if (busy)
            hogs = std::make_unique<ProcessorHogs>();
        TickWatch watch;
        watch.start();
        QTest::qWait(50);
        if (how == QLatin1String("works")) {
            workFor(300);
        } else if (how == QLatin1String("joins")) {
            std::thread worker([] { workFor(300); });
            worker.join();
        } else {
            std::mutex mutex;
            std::atomic<bool> locked{false};
            std::thread worker([&] {
                std::lock_guard<std::mutex> lock(mutex);
                locked = true;
                workFor(300);
            });
            while (!locked)
                std::this_thread::yield();
            mutex.lock();
            mutex.unlock();
            worker.join();
        }
        QTest::qWait(50);
        QVERIFY2(watch.worstLateMs() >= 250, qPrintable(QString::number(watch.worstLateMs())));
    }

    // The heap is counted while a decoding thread holds its arena's lock
    // through a copy and waits there: the count waits with it, and that
    // wait is the watch's, not the thread's.
    void countingTheHeapIsNotHeld_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::newRow("quiet") << false;
        QTest::newRow("every core busy") << true;
    }

    void countingTheHeapIsNotHeld()
    {
        QFETCH(bool, busy);
#ifndef THREADWATCH_ARENA_HOLD
        Q_UNUSED(busy);
        QSKIP("needs the system's allocator (not the address sanitizer's) and userfaultfd");
#else
        ArenaHeldMidCopy held;
        if (!held.isHolding())
            QSKIP(qPrintable(held.error()));
        std::unique_ptr<ProcessorHogs> hogs;
        if (busy)
            hogs = std::make_unique<ProcessorHogs>();
        held.releaseAfterWaitOf(pid_t(::syscall(SYS_gettid)), 400);
        TickWatch watch;
        QElapsedTimer took;
        took.start();
        // Its first count waits for the worker's arena.
        watch.start();
        const qint64 startMs = took.elapsed();
        QTest::qWait(50);
        QVERIFY2(startMs >= 400, qPrintable(QStringLiteral("the count took %1 ms").arg(startMs)));
        QVERIFY2(watch.worstLateMs() < 250, qPrintable(QString::number(watch.worstLateMs())));
        // What the thread does after the count is still its own.
        workFor(300);
        QVERIFY2(watch.worstLateMs() >= 250, qPrintable(QString::number(watch.worstLateMs())));
#endif
    }
};

QTEST_GUILESS_MAIN(ThreadWatchTest)
#include "test_threadwatch.moc"
