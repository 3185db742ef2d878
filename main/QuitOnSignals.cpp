#include "QuitOnSignals.h"

#include "LibraryScanner.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};
std::atomic<bool> received{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Async-signal-safe: two flags, one write, errno left as the interrupted code
// had it. A library scan running on the main thread (the console's start-up
// scan) keeps the loop from reading the pipe; told to stop, it returns soon.
void onQuitSignal(int number)
{
    LibraryScanner::stopAllScans();
    received = true;
    const int savedErrno = errno;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

void installQuitOnSignals()
{
    // Close-on-exec, so the players and tools the program starts do not keep
    // the pipe; non-blocking, so a burst of signals never blocks a handler.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(number, &action, nullptr);
}

void watchQuitSignals()
{
    if (signalPipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char bytes[16];
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        received = true;
        // What the loops' ends set off (a settings dialog closed by the quit
        // putting the window's look back) need not redraw a window on its
        // way out.
        QCoreApplication::instance()->setProperty("quitRequested", true);
        // With no loop running yet, main sees the flag before it starts one.
        if (QThread::currentThread()->loopLevel() > 0)
            QCoreApplication::exit(0);
    });
}

bool quitSignalReceived()
{
    return received;
}
