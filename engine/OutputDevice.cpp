#include "OutputDevice.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<bool> leftToProcessEnd{false};

} // namespace

namespace outputdevice {

bool openContext()
{
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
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
