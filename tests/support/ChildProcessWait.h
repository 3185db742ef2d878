#pragma once

#include <QString>

#include <chrono>

class QProcess;

// Waiting for a helper program (ffmpeg making a fixture, say) that a test
// started. A busy machine can make such a run take many times its usual
// time, so a run is never given up for being slow: only for hanging. A
// child hangs when, for a whole quiet window, none of its threads was
// runnable and it used no processor time and moved no bytes, or when it has
// used more processor time than any helper run needs (a loop that never
// ends). A child held by the machine (waiting for a processor, or stopped
// by a signal) is not hanging.
namespace ChildProcessWait {

struct Limits
{
    std::chrono::milliseconds quiet{60000};
    std::chrono::milliseconds processorTime{120000};
};

// Waits until the started process has ended: true when it ended on its own;
// false when it hung (it is then killed and `why` says how it hung), or did
// not start. Where the system cannot say how the child fares, waits for as
// long as it takes.
bool waitForExit(QProcess& process, QString* why = nullptr, Limits limits = Limits());

} // namespace ChildProcessWait
