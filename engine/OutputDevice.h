#pragma once

#include <QString>
#include <QStringList>

#include <SDL2/SDL_audio.h>

#include <vector>

// The system's audio output through SDL: the audio subsystem plays the role
// of a context (reference counted, so every user opens and closes its own),
// and one OutputDevice is one opened playback device.
//
// SDL runs the device on a thread of its own and calls the render function
// there for every block of 1024 frames, interleaved 32-bit float at exactly
// the rate and channel count asked for (SDL converts to what the hardware
// takes). SDL holds the device's lock around each call, so stop() and
// close() wait for a block in progress: never call them while holding a
// lock that the render function takes.
//
// A device can go away while it is open (a sound server's only sink
// unloaded, a USB headset pulled out). SDL then keeps calling back at the
// device's pace so that nothing waiting on it stalls, but nothing is heard
// any more and the device never comes back: it has to be closed and opened
// afresh. From then on the render function is no longer called (the device
// is fed silence), and the lost function is called once, on the device's
// thread.
namespace outputdevice {

// What opening the audio subsystem (the "context") came to.
enum class Context {
    Open,      // opened: one closeContext() to come
    NoOutput,  // the system's sound server offers no output at all just now
    Failed,    // no audio driver works
};

// Opens the audio subsystem. Where SDL would reach the system's sound server
// (PulseAudio, or a server speaking its protocol) and the subsystem is not
// open yet, the server is asked first what it offers: SDL's driver for it
// cannot start against a server that names no default output (it crashes),
// so a server with none, or one that does not answer in time, reads as
// NoOutput and SDL is left alone. The next call asks again. The question
// goes over a connection of its own thread: the caller waits a second at
// most for the answer, and not at all while the server has left an earlier
// question unanswered (until it answers again).
//
// SDL's threads get the priorities they need: the device thread the
// highest the system grants (real-time where the system's real-time
// service gives it, else the highest niceness the process may set), and
// the threads that watch for devices coming and going an ordinary one,
// neither real-time nor made the nicest there are (a process ends only when
// all its threads have, and on a busy machine the nicest wait seconds).
Context openContext();
// Starts asking the sound server in the background, so that the first
// openContext() finds the answer there. Returns at once.
void prepareContext();
void closeContext();

// The playback devices' names in the order SDL lists them. An empty list
// when the driver cannot tell (the default device is then all there is).
QStringList deviceNames();

// The program is ending: from then on OutputDevice::close() only stops the
// device (its render function is not called again) and leaves it, and
// closeContext() leaves the audio subsystem, for the process's end to take
// away. Closing a device waits for its thread, and SDL's sound-server
// backend can keep that thread waiting a second or two for the server's
// next request; a program on its way out has no use for either. Call once
// the front end's event loop has ended and nothing will play again.
void leaveToProcessEnd();

} // namespace outputdevice

class OutputDevice
{
public:
    // Called on SDL's device thread: fill `frames` frames of `channels`
    // interleaved floats at `sampleRate`.
    using RenderFunction = void (*)(void* user, float* output, int frames, int channels, int sampleRate);
    // Called once on SDL's device thread when the device has gone away.
    using LostFunction = void (*)(void* user);

    OutputDevice() = default;
    ~OutputDevice();
    OutputDevice(const OutputDevice&) = delete;
    OutputDevice& operator=(const OutputDevice&) = delete;

    // Opens the named device (empty = the default one), paused. The context
    // must be open. False when SDL refuses. `lost` may be null.
    bool open(const QString& name, int sampleRate, int channels, RenderFunction render, LostFunction lost,
              void* user);
    // Closes the device; waits for a block in progress (once the program is
    // ending, see outputdevice::leaveToProcessEnd, only stops it).
    void close();
    bool isOpen() const { return m_id != 0; }

    // Starts or stops the calls to the render function. stop() returns once
    // no block is in progress. start() fails on a device that has gone away.
    bool start();
    void stop();
    // The device was open and has gone away: only closing it is left.
    bool isLost() const;

    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }

private:
    static void callback(void* self, Uint8* stream, int length);

    SDL_AudioDeviceID m_id = 0;
    int m_sampleRate = 0;
    int m_channels = 0;
    RenderFunction m_render = nullptr;
    LostFunction m_lost = nullptr;
    void* m_user = nullptr;
    // Written and read on the device's thread only, and reset by open()
    // before the thread exists.
    bool m_lostReported = false;
    // SDL's threads that watch for devices, found by start() while the
    // device stands still and read by the device's thread after.
    std::vector<int> m_watchers;
};
