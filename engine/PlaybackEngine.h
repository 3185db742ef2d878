#pragma once

#include "AudioSource.h"
#include "DspSettings.h"
#include "Track.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// The player's one playback object: the play queue, the current track and
// its source, a prepared next source for gapless playback, the output
// device, the DSP chain, the volume, the level and spectrum meters and the
// position timer.
//
// Every slot, getter and signal belongs to the thread the engine lives on
// (the GUI thread). The output device's thread and the preload thread reach
// the engine's state only under its one mutex; slots copy what they need
// under it and emit after releasing it, so receivers may call straight back
// into the engine. Positions and durations are milliseconds.
//
// The output device is opened on the first playNow/playNowPaused (or a
// changing setOutputConfig) and runs only while the state is Playing. When
// it goes away while playing (the system's only output removed), playback
// pauses where the sound stopped, with errorOccured("audio device lost");
// the queue and the track stay, and the next play opens the device afresh.
// A loss heard in any other state is told the same way, and so is one that
// the next play finds (the device went while it stood still, paused or
// stopped): that play then goes on on the system's device of the moment.
// When the system offers no output at all, a track still opens and starting
// it fails with errorOccured("could not start audio device") (state Error,
// the track held), so that a later play finds an output that has appeared.
//
// The queue head is prepared for a gapless switch on one preload thread at a
// time. A queue edit that drops it cancels it (a whole-track decode stops at
// its next block) without waiting; the next preload starts when the dropped
// one has reported. Nothing waits for a preload to finish, the engine's end
// included: a cancelled one frees what it decoded on its own thread. When
// a track ends while the head's preload is still working, the engine plays
// silence until it is ready and then switches, rather than stopping.
class PlaybackEngine : public QObject
{
    Q_OBJECT

public:
    enum State : int {
        Stopped = 0,
        Playing = 1,
        Paused = 2,
        Opening = 3,
        Error = 4,
    };
    Q_ENUM(State)

    // How a location (a file path or an http(s) URL) becomes a source at the
    // device rate. The default is createAudioSource. The function runs on the
    // engine's thread and on the preload thread, so it must be thread-safe;
    // unlike the default, it opens network locations on the engine's thread.
    using SourceFactory = std::function<std::shared_ptr<AudioSource>(const QString& location, int sampleRate)>;

    explicit PlaybackEngine(QObject* parent = nullptr);
    ~PlaybackEngine() override;

    // Each a copy taken under the engine's mutex.
    State state() const;
    // The track of the installed source; a default Track (id -1) when none.
    Track currentTrack() const;
    // The tracks waiting after the current one; the head plays next.
    QList<Track> queue() const;
    // Position and duration of the installed source, 0 without one.
    qint64 positionMs() const;
    qint64 durationMs() const;
    double volume() const;
    // The DSP chain's current (clamped) settings.
    DspSettings dspSettings() const;
    // The 24 spectrum band levels, 0 to 1, from 20 Hz up to
    // min(rate / 2 - 50, 20000) Hz on a logarithmic scale. Lock-free.
    QList<float> spectrumLevels() const;
    // Whether the queue head has a source ready for a gapless switch.
    bool hasPreparedNext() const;

    // What the output device calls for every block, on its own thread:
    // `frames` frames of `channels` interleaved floats at `sampleRate`.
    // Public so that a benchmark can stand in for the device.
    void renderBlock(float* output, int frames, int channels, int sampleRate)
    {
        render(output, frames, channels, sampleRate);
    }

    // Replaces how file and URL locations are opened (CD tracks always
    // stream through CdAudioSource). Tests use it to play sources built in
    // memory; an empty function restores the default.
    void setSourceFactory(SourceFactory factory);

public slots:
    // Opens the track (its path, then each "audio alternate: " info line,
    // without repeats; a CD track streams from its drive unless its
    // "cd.file: " line says "true") and plays it. State 3 while opening; on
    // failure state 4 and errorOccured("could not decode <title>: <reason>").
    // CD tracks, files the file decoder streams (WAV, FLAC, MP3) and missing
    // files open (or fail) before this returns. From the first location that
    // must be decoded whole or fetched over the network (an Ogg, an M4A, an
    // http(s) URL), the candidates are opened on a thread of their own: the
    // slot returns with the track as the current one and no source (it
    // reads as loading), and trackStarted follows when it is ready. A stop,
    // another track or a prepared next track cancels it; the engine's end
    // does not wait for it. Meanwhile the state tells how it will arrive,
    // and pause, resume and toggle change that: 3 (opening) when it will
    // play, 2 (paused) when it will not; a seek sets where it starts. A
    // source factory set for tests opens every location on the calling
    // thread.
    void playNow(const Track& track);
    // The same, but the new source is left paused (state 2; a track that
    // loads in the background reads 2 while it loads).
    void playNowPaused(const Track& track);
    void enqueue(const Track& track);
    void enqueueNext(const Track& track);
    void clearQueue();
    void setQueue(const QList<Track>& tracks);
    void shuffleQueue();
    void reverseQueue();
    // Keeps the first entry of each path; paths differing only in letter
    // case count as one only on Windows, whose file systems fold case.
    void dedupeQueue();
    // Out-of-range indexes change nothing and emit nothing.
    void removeQueueIndex(int index);
    // Drops the entries up to and including index and plays that entry.
    void playQueueIndex(int index);
    // Plays the prepared next source, else the queue head; stops when there
    // is neither.
    void next();
    // Drops the current track and every source; the queue stays.
    void stop();
    void pause();
    // Playing again, when a source is installed; a track that is loading
    // will play when it arrives (state 3).
    void resume();
    // Playing to paused, paused to playing; a loading track between arriving
    // paused (2) and playing (3).
    void toggle();
    // In the installed source; a loading track starts there.
    void seek(qlonglong positionMs);
    // Clamped to 0..1.
    void setVolume(double value);
    void setDspSettings(const DspSettings& settings);
    // On: the queue continues at the end of a track (and its head is
    // prepared for a gapless switch). Off: playback stops at the end.
    void setQueuePlaybackEnabled(bool enabled);
    // deviceName empty = the default device; else the device whose name
    // equals it (ignoring case), else the first whose name contains it.
    // Rate clamped to 8000..384000 Hz, channels to 1..8. A change while the
    // device is open stops playback and reopens the device.
    void setOutputConfig(const QString& deviceName, int sampleRate, int channels);
    // Clamped to 8..1000 ms; precise timing at 50 ms and below.
    void setPositionRefreshMs(int milliseconds);

signals:
    void stateChanged(PlaybackEngine::State state);
    // A source was installed (before its playing/paused state is set), or a
    // gapless switch began the next track.
    void trackStarted(Track track);
    // Only on a gapless switch, with the track that ended.
    void trackFinished(Track track);
    void queueChanged(QList<Track> queue);
    void positionChanged(qlonglong positionMs, qlonglong durationMs);
    void errorOccured(QString message);

private:
    struct Private;
    struct PreloadResult;
    struct OpenResult;

    void open(const Track& track, bool play);
    void startOpening(const Track& track, const QStringList& candidates, const QString& lastError, bool play);
    void cancelOpening();
    void installOpenedSource(const OpenResult& result);
    bool openDevice(QString* error);
    bool ensureDevice();
    void closeDevice();
    static void lostCallback(void* engine);
    void deviceLost(quint64 serial);
    void setState(State state);
    void startSource(const Track& track, std::shared_ptr<AudioSource> source, bool play);
    void emitQueueChanged();
    void emitPosition();
    void dropPreload();
    void dropPreloadIfHeadChanged();
    void preloadNextIfNeeded();
    void startPreloadWorker();
    void installPreloadedSource(const PreloadResult& result);
    void finishTrack(bool hasNext, const Track& head, quint64 sourceSerial);
    void gaplessSwitched();

    // The render callback, on the device's thread, in the order of its
    // steps: sections of the block read from the source under the mutex
    // (each through the gapless switch or the end of the track, the DSP
    // chain, the volume and the peak fold), then the peak meters, every
    // tenth block the spectrum, and the channel mapping to the device.
    static void renderCallback(void* engine, float* output, int frames, int channels, int sampleRate);
    void render(float* output, int frames, int channels, int sampleRate);
    enum class SectionEnd {
        Idle,      // not playing, or no source
        Played,    // frames read and processed
        Switched,  // the source ran out and the prepared one took over
        Waiting,   // the source ran out; the next one is still being opened
        Ended,     // the source ran out and playback stopped
    };
    struct RenderSection;
    struct BlockPeaks
    {
        float left = 0.0f;
        float right = 0.0f;
    };
    SectionEnd renderSection(float* block, float* spectrumCopy, int wanted, RenderSection& section, BlockPeaks& peaks);
    SectionEnd endOfSource(RenderSection& section);
    void postSection(SectionEnd end, RenderSection& section);

    Private* d;
};

// The output devices' names in the order the system lists them, each once
// (compared ignoring case); empty when the audio system cannot be opened.
QStringList listOutputDevices();

// Which of `names` a wanted device name picks: the index of the first name
// equal to it ignoring case and surrounding blanks, else of the first that
// contains it, else -1 (the default device). An empty wanted name is -1.
int chooseOutputDevice(const QStringList& names, const QString& wanted);
