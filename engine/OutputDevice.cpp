#include "OutputDevice.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cstring>

#ifdef TAVRIN_HAVE_PULSE
#include <QDeadlineTimer>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <algorithm>
#include <climits>
#endif

namespace {

std::atomic<bool> leftToProcessEnd{false};

} // namespace

namespace outputdevice {

#ifdef TAVRIN_HAVE_PULSE
namespace {

// How long the sound server has to answer before it counts as offering
// nothing (SDL itself would wait for it without end).
constexpr int kServerProbeMs = 5000;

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

// Runs the loop until `done` holds; false when the deadline passes first or
// the loop fails.
template <typename Done>
bool runUntil(pa_mainloop* loop, const QDeadlineTimer& deadline, Done done)
{
    while (!done()) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return false;
        const int usec = int(std::min<qint64>(left * 1000, INT_MAX));
        if (pa_mainloop_prepare(loop, usec) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
            return false;
    }
    return true;
}

struct ServerDefaults
{
    bool answered = false;
    bool sink = false;
    bool source = false;
};

void readServerDefaults(pa_context*, const pa_server_info* info, void* user)
{
    auto* defaults = static_cast<ServerDefaults*>(user);
    defaults->answered = true;
    defaults->sink = info && info->default_sink_name;
    defaults->source = info && info->default_source_name;
}

// False when a sound server runs but names no default output (its last
// sink unloaded, or it never had one), or does not answer in time. SDL's
// driver copies both default names as it starts and cannot take a missing
// one. A server that cannot be reached is left to SDL, which then goes on
// to its next driver. Connects as SDL would (a server may be started on
// demand), so the answer is the one SDL would meet.
bool soundServerHasOutput()
{
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop)
        return true;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "tavrin");
    if (!context) {
        pa_mainloop_free(loop);
        return true;
    }
    bool hasOutput = false;
    const QDeadlineTimer deadline(kServerProbeMs);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        hasOutput = true;
    } else {
        pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
        const bool settled = runUntil(loop, deadline, [&] {
            state = pa_context_get_state(context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (settled && state != PA_CONTEXT_READY) {
            hasOutput = true;
        } else if (settled) {
            ServerDefaults defaults;
            if (pa_operation* asked = pa_context_get_server_info(context, &readServerDefaults, &defaults)) {
                if (runUntil(loop, deadline, [&] { return defaults.answered; }))
                    hasOutput = defaults.sink && defaults.source;
                else
                    pa_operation_cancel(asked);
                pa_operation_unref(asked);
            }
        }
        pa_context_disconnect(context);
    }
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return hasOutput;
}

} // namespace
#endif

Context openContext()
{
#ifdef TAVRIN_HAVE_PULSE
    // Once open, a further opening only counts one more user: the driver
    // has started already, and an output lost since is handled by it.
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && mayReachSoundServer() && !soundServerHasOutput())
        return Context::NoOutput;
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
