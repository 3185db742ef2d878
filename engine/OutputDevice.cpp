#include "OutputDevice.h"

#include <SDL2/SDL.h>

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef Q_OS_LINUX
#include <QDir>
#include <QFile>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#ifdef TAVRIN_HAVE_PULSE
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#endif

namespace {

std::atomic<bool> leftToProcessEnd{false};

} // namespace

namespace outputdevice {

#ifdef TAVRIN_HAVE_PULSE
namespace {

// How long a question to the sound server is waited for. SDL itself would
// wait for the server without end.
constexpr int kServerAnswerMs = 1000;

// Whether SDL, opening its audio, may try its driver for the sound server:
// with no driver named it goes through its own list, which starts with that
// one; a named list may hold it by its name or by a beginning of it, as SDL
// compares them.
bool mayReachSoundServer()
{
    const char* wanted = SDL_GetHint(SDL_HINT_AUDIODRIVER);
    if (!wanted || !*wanted)
        return true;
    for (const QString& entry : QString::fromUtf8(wanted).split(QLatin1Char(','))) {
        const QString name = entry.trimmed();
        if (!name.isEmpty() && QLatin1String("pulseaudio").startsWith(name, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// What the system's sound server offers, asked on a thread of its own over
// a connection that stays open, so that no question holds the thread that
// asks it for longer than the server takes to answer, and a server that
// does not answer holds it once at most: until it answers again, it is not
// waited for.
//
// SDL's driver for the server copies the server's default output and input
// names as it starts and cannot take a missing one (it crashes), so a
// server that names no default output, or does not answer, reads as
// offering nothing. A server that cannot be reached at all is left to SDL,
// which then goes on to its next driver. It connects as SDL would (a server
// may be started on demand), so the answer is the one SDL would meet.
class SoundServerWatch
{
public:
    enum class Answer {
        None,         // no answer in time
        Output,       // a default output (and input) to start with
        NoOutput,     // a server without a default output
        Unreachable,  // no server to be reached
    };

    // The one watch, started at the first question; it lives as long as the
    // process (its thread is never joined, so no end waits for it).
    static SoundServerWatch& instance()
    {
        static SoundServerWatch* watch = new SoundServerWatch;
        return *watch;
    }

    // Asks again and, when `wait` is set, waits for the answer, up to the
    // bound, unless the server has left an earlier question unanswered.
    Answer ask(bool wait)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const quint64 question = ++m_asked;
        if (m_loop)
            pa_mainloop_wakeup(m_loop);
        if (wait && !m_silent) {
            m_changed.wait_for(lock, std::chrono::milliseconds(kServerAnswerMs),
                               [&] { return m_answered >= question || m_silent; });
        }
        return m_answered >= question ? m_answer : Answer::None;
    }

private:
    SoundServerWatch()
    {
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error&) {
            // No thread to ask on: every question goes unanswered.
            m_silent = true;
        }
    }

    void answer(quint64 question, Answer answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (question > m_answered) {
            m_answered = question;
            m_answer = answer;
        }
        m_silent = false;
        m_changed.notify_all();
    }

    static void readServer(pa_context*, const pa_server_info* info, void* question)
    {
        // The default names SDL copies, both of them.
        const bool output = info && info->default_sink_name && info->default_source_name;
        instance().answer(quint64(quintptr(question)), output ? Answer::Output : Answer::NoOutput);
    }

    void query(quint64 question)
    {
        if (pa_operation* asked = pa_context_get_server_info(m_context, &readServer,
                                                             reinterpret_cast<void*>(quintptr(question))))
            pa_operation_unref(asked);
    }

    static void stateChanged(pa_context* context, void*)
    {
        SoundServerWatch& self = instance();
        const pa_context_state_t state = pa_context_get_state(context);
        if (context != self.m_context)
            return;
        if (state == PA_CONTEXT_READY)
            self.query(self.m_sent);
        else if (!PA_CONTEXT_IS_GOOD(state))
            self.answer(self.m_sent, Answer::Unreachable);
    }

    void dropContext()
    {
        if (!m_context)
            return;
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }

    // Puts the newest question: on the open connection, or on a new one
    // when there is none, it has failed, or it has been setting up longer
    // than an answer may take (a server that accepted it and went silent).
    void put(quint64 question)
    {
        m_sent = question;
        const pa_context_state_t state = m_context ? pa_context_get_state(m_context) : PA_CONTEXT_FAILED;
        if (state == PA_CONTEXT_READY) {
            query(question);
            return;
        }
        if (PA_CONTEXT_IS_GOOD(state) && m_connecting.elapsed() < kServerAnswerMs)
            return;  // the connection asks once it is ready
        dropContext();
        m_context = pa_context_new(pa_mainloop_get_api(m_loop), "tavrin");
        m_connecting.start();
        if (!m_context) {
            answer(question, Answer::Unreachable);
            return;
        }
        pa_context_set_state_callback(m_context, &stateChanged, nullptr);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
            dropContext();
            answer(question, Answer::Unreachable);
        }
    }

    void run()
    {
        pa_mainloop* loop = pa_mainloop_new();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!loop) {
                m_silent = true;
                m_changed.notify_all();
                return;
            }
            m_loop = loop;
        }
        QElapsedTimer unanswered;  // since the oldest question not yet answered
        for (;;) {
            quint64 asked;
            bool waiting;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                asked = m_asked;
                waiting = m_answered < m_sent;
                if (waiting && unanswered.isValid() && unanswered.elapsed() >= kServerAnswerMs && !m_silent) {
                    m_silent = true;
                    m_changed.notify_all();
                }
            }
            if (!waiting)
                unanswered.invalidate();
            if (asked > m_sent) {
                if (!unanswered.isValid())
                    unanswered.start();
                put(asked);
            }
            // Until a question comes, or the one put is due.
            bool silent;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                silent = m_silent;
            }
            const qint64 due = unanswered.isValid() && !silent
                ? std::max<qint64>(1, kServerAnswerMs - unanswered.elapsed())
                : -1;
            if (pa_mainloop_prepare(loop, due < 0 ? -1 : int(std::min<qint64>(due * 1000, INT_MAX))) < 0
                || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
                // The loop itself broke: the watch goes quiet for good.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_silent = true;
                m_changed.notify_all();
                return;
            }
        }
    }

    // Shared with the askers, under the mutex.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    pa_mainloop* m_loop = nullptr;  // set once; waking it is safe from any thread
    quint64 m_asked = 0;
    quint64 m_answered = 0;
    Answer m_answer = Answer::None;
    bool m_silent = false;  // a question went unanswered for longer than the bound

    // The watch's own thread only.
    pa_context* m_context = nullptr;
    QElapsedTimer m_connecting;
    quint64 m_sent = 0;  // the newest question put to the server
};

} // namespace
#endif

namespace {

// Once, before SDL's audio first starts.
void setAudioHints()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // SDL lowers the priority of the threads it keeps for itself (the
        // sound server's device watcher) by making them the nicest there
        // are. A process ends only once every thread of it has run to its
        // end, and on a busy machine such a thread waits seconds for a
        // processor: the quit of a program that has played would wait with
        // it. Under this policy SDL only asks the system's real-time service
        // for priorities (a real-time one for its device thread, where the
        // service grants it) and never lowers a thread. What the service
        // does not grant the device thread it takes for itself
        // (raiseDeviceThread), and what it grants the watchers they are let
        // go of (settleWatcherThreads).
        SDL_SetHint(SDL_HINT_THREAD_PRIORITY_POLICY, "rr");
    });
}

#ifdef Q_OS_LINUX
bool realTime(int policy)
{
    policy &= ~SCHED_RESET_ON_FORK;
    return policy == SCHED_RR || policy == SCHED_FIFO;
}
#endif

void raiseDeviceThread()
{
#ifdef Q_OS_LINUX
    // Real-time already: the system's real-time service granted SDL's ask.
    if (realTime(sched_getscheduler(0)))
        return;
    // Otherwise as high as the process may set on its own: the highest
    // priority where it may raise them at will (root, CAP_SYS_NICE), else
    // as far as its nice limit allows. Every earlier build ran the device
    // thread at the highest; a thread of nice 0 among busy ones gaps.
    const auto tid = id_t(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, tid, -20) == 0)
        return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 40)
        return;
    const int lowest = 20 - int(limit.rlim_cur);
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && lowest < current)
        ::setpriority(PRIO_PROCESS, tid, lowest);
#endif
}

// The threads SDL keeps to watch for devices coming and going (one per
// driver that watches: the sound server's, ALSA's), found by the names SDL
// gives them.
std::vector<int> watcherThreads()
{
    std::vector<int> watchers;
#ifdef Q_OS_LINUX
    const QString tasks = QStringLiteral("/proc/self/task");
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().contains("Hotplug"))
            watchers.push_back(task.toInt());
    }
#endif
    return watchers;
}

void settleWatcherThreads(const std::vector<int>& watchers)
{
#ifdef Q_OS_LINUX
    // SDL asks the real-time service for a low priority for its watchers,
    // and under the policy it is given (see setAudioHints) that ask makes
    // them real-time: a watcher has no deadline to meet, so it goes back
    // among the ordinary threads, at the niceness it has.
    for (const int tid : watchers) {
        if (!realTime(sched_getscheduler(pid_t(tid))))
            continue;
        sched_param ordinary{};
        ::sched_setscheduler(pid_t(tid), SCHED_OTHER, &ordinary);
    }
#else
    Q_UNUSED(watchers);
#endif
}

} // namespace

void prepareContext()
{
    setAudioHints();
#ifdef TAVRIN_HAVE_PULSE
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && mayReachSoundServer())
        SoundServerWatch::instance().ask(false);
#endif
}

Context openContext()
{
    setAudioHints();
#ifdef TAVRIN_HAVE_PULSE
    // Once open, a further opening only counts one more user: the driver
    // has started already, and an output lost since is handled by it.
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && mayReachSoundServer()) {
        const SoundServerWatch::Answer answer = SoundServerWatch::instance().ask(true);
        if (answer != SoundServerWatch::Answer::Output && answer != SoundServerWatch::Answer::Unreachable)
            return Context::NoOutput;
    }
#endif
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 ? Context::Open : Context::Failed;
}

void closeContext()
{
    if (!leftToProcessEnd)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void leaveToProcessEnd()
{
    leftToProcessEnd = true;
}

QStringList deviceNames()
{
    QStringList names;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        names.append(name ? QString::fromUtf8(name) : QString());
    }
    return names;
}

} // namespace outputdevice

OutputDevice::~OutputDevice()
{
    close();
}

bool OutputDevice::open(const QString& name, int sampleRate, int channels, RenderFunction render,
                        LostFunction lost, void* user)
{
    close();
    m_sampleRate = sampleRate;
    m_channels = channels;
    m_render = render;
    m_lost = lost;
    m_user = user;
    m_lostReported = false;

    SDL_AudioSpec wanted;
    std::memset(&wanted, 0, sizeof wanted);
    wanted.freq = sampleRate;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = static_cast<Uint8>(channels);
    wanted.samples = 1024;
    wanted.callback = &OutputDevice::callback;
    wanted.userdata = this;
    SDL_AudioSpec obtained;
    const QByteArray utf8 = name.toUtf8();
    // SDL's driver for the sound server opens each device on a connection
    // of its own, read by this thread until the device's thread takes it
    // over; its watcher reads only the connection made when the audio
    // subsystem opened. (A thread sanitizer sees the two readers share
    // memory: libpulse hands its packet buffers from one connection to the
    // next through a lock-free list of its own, which it cannot see.)
    // No changes allowed: SDL converts whatever the hardware wants, so the
    // render function always sees the format asked for here.
    m_id = SDL_OpenAudioDevice(name.isEmpty() ? nullptr : utf8.constData(), 0, &wanted, &obtained, 0);
    return m_id != 0;
}

void OutputDevice::close()
{
    if (m_id != 0) {
        // Paused, SDL no longer calls back (it waits for a block in
        // progress); its thread and the server's stream go with the process.
        if (leftToProcessEnd)
            SDL_PauseAudioDevice(m_id, 1);
        else
            SDL_CloseAudioDevice(m_id);
        m_id = 0;
    }
}

bool OutputDevice::start()
{
    if (m_id == 0)
        return false;
    // While the device stands still, its thread reads nothing of this.
    m_watchers = outputdevice::watcherThreads();
    outputdevice::settleWatcherThreads(m_watchers);
    SDL_PauseAudioDevice(m_id, 0);
    return SDL_GetAudioDeviceStatus(m_id) == SDL_AUDIO_PLAYING;
}

void OutputDevice::stop()
{
    if (m_id != 0)
        SDL_PauseAudioDevice(m_id, 1);
}

bool OutputDevice::isLost() const
{
    // An open device reads paused or playing; stopped only once SDL has
    // given it up.
    return m_id != 0 && SDL_GetAudioDeviceStatus(m_id) == SDL_AUDIO_STOPPED;
}

void OutputDevice::callback(void* self, Uint8* stream, int length)
{
    auto* device = static_cast<OutputDevice*>(self);
    // SDL starts a thread for each device it opens, and has set its
    // priority (or failed to) before the first block; what it could not
    // get is taken here, before anything is heard. The watchers' asks of
    // the real-time service were answered before this thread's own, as a
    // rule; they are looked at again a second and a half into the sound.
    // A few system calls, no more: a real-time thread that runs on for a
    // tenth of a second without waiting is killed by the system.
    constexpr int kSecondLook = 64;
    thread_local int blocks = 0;
    if (blocks == 0)
        outputdevice::raiseDeviceThread();
    if (blocks == 0 || blocks == kSecondLook)
        outputdevice::settleWatcherThreads(device->m_watchers);
    if (blocks <= kSecondLook)
        ++blocks;
    const int frameBytes = int(sizeof(float)) * device->m_channels;
    const int frames = frameBytes > 0 ? length / frameBytes : 0;
    int done = 0;
    // SDL calls back only while the device is unpaused, so anything but
    // "playing" here means the device has gone away. Its blocks are no
    // longer heard: the track must not run on into them.
    if (SDL_GetAudioDeviceStatus(device->m_id) != SDL_AUDIO_PLAYING) {
        if (!device->m_lostReported && device->m_lost) {
            device->m_lostReported = true;
            device->m_lost(device->m_user);
        }
    } else if (device->m_render && frames > 0) {
        device->m_render(device->m_user, reinterpret_cast<float*>(stream), frames, device->m_channels,
                         device->m_sampleRate);
        done = frames * frameBytes;
    }
    if (done < length)
        std::memset(stream + done, 0, size_t(length - done));
}
