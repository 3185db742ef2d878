#include "PlaybackEngine.h"

#include "CdAudioSource.h"
#include "ChannelMap.h"
#include "DspChain.h"
#include "FileStreamSource.h"
#include "OutputDevice.h"
#include "SpectrumMeter.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int kBandCount = SpectrumMeter::kBands;

quint32 floatBits(float value)
{
    quint32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float bitsFloat(quint32 bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The track's path, then every "audio alternate: " location, each once.
QStringList candidateLocations(const Track& track)
{
    QStringList candidates{track.path};
    candidates.append(track.audioAlternates());
    candidates.removeDuplicates();
    return candidates;
}

// A location that is fetched over the network: decoding it whole can take as
// long as the host takes to send it.
bool isRemoteLocation(const QString& location)
{
    return location.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        || location.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// A local path with no file behind it: it fails at once, as every road
// would, without a trip to another thread.
bool isMissingFile(const QString& location)
{
    return !location.startsWith(QLatin1String("tvncd://")) && !QFileInfo(location).isFile();
}

QString decodeFailure(const Track& track, const QString& reason)
{
    return QStringLiteral("could not decode %1: %2").arg(track.title, reason.isEmpty() ? QStringLiteral("decode failed") : reason);
}

// Removes the queue head when it is the track that has just been installed
// from the prepared source.
void popHeadFor(QList<Track>& queue, const Track& installed, const Track& preparedFor)
{
    if (queue.isEmpty())
        return;
    const Track& head = queue.first();
    if (head.path == installed.path || head.path == preparedFor.path || head.id == installed.id)
        queue.removeFirst();
}

// Keeps the engine reachable from the preload thread: the engine clears the
// pointer under the lock when it goes, so a worker either posts its result
// to a live engine or drops it.
struct EngineAnchor
{
    std::mutex mutex;
    PlaybackEngine* engine = nullptr;
};

} // namespace

struct PlaybackEngine::OpenResult
{
    quint64 serial = 0;  // the opening it answers
    Track track;         // the track with the working path and duration
    std::shared_ptr<AudioSource> source;  // null or invalid when nothing opened
    QString error;       // the last candidate's failure
};

struct PlaybackEngine::PreloadResult
{
    Track head;   // the queue head the job was started for
    Track track;  // the head with the working path and duration filled in
    std::shared_ptr<AudioSource> source;
    int generation = 0;
};

// What one locked section of a block decided; carried out (posted to the
// engine's thread) after the lock is released.
struct PlaybackEngine::RenderSection
{
    qint64 got = 0;
    QString failure;  // the drained source's error, reported once
    Track finished;   // switch: the track that ended
    Track started;    // switch: the track that follows
    Track head;       // end: the queue head taken to play next
    bool hasNext = false;
    quint64 serial = 0;
    std::shared_ptr<AudioSource> released;
};

struct PlaybackEngine::Private
{
    // Owned by the engine's thread alone.
    bool contextReady = false;
    OutputDevice device;
    // Counts the openings of the device; a loss reported by the device's
    // thread carries the count of the device it was heard on.
    std::atomic<quint64> deviceSerial{0};
    bool deviceReady = false;
    bool deviceStarted = false;
    // The name the open device was opened by (empty: the default device),
    // and that of the device last heard lost, until the next opening.
    QString openedName;
    QString lostName;
    QTimer positionTimer;
    std::shared_ptr<EngineAnchor> anchor = std::make_shared<EngineAnchor>();
    // The cancel flag of the job the preload thread works on. The thread is
    // never waited for: it reports through the anchor as its last act (or
    // finds the engine gone), and lets go of whatever it decoded on its own
    // time, however long freeing a whole track takes.
    std::shared_ptr<std::atomic<bool>> workerCancel;
    // Tracks that are fetched over the network or decoded whole open on
    // threads of their own, so that a slow or endless host, or a long or
    // hostile file, never holds this thread. Each opening is numbered; only
    // the newest one's result is installed, and every older one is
    // cancelled. Like the preload thread, an opening's thread is never
    // waited for; its entry goes when its result arrives.
    struct OpenJob
    {
        quint64 serial = 0;
        std::shared_ptr<std::atomic<bool>> cancel;
    };
    std::vector<OpenJob> openJobs;
    quint64 openSerial = 0;
    // The current track is one being opened there, without a source yet.
    // Meanwhile the state tells how it will arrive: Opening to play, Paused
    // (or any other) to stay paused.
    bool loading = false;
    // Where the loading track starts, when the listener sought it (-1: at 0).
    qint64 pendingSeekMs = -1;

    // The engine's one lock: guards every field from here to the atomics.
    // The render callback takes it once per source read; never call into SDL
    // (which waits for the callback) while holding it.
    mutable std::mutex mutex;
    State state = Stopped;
    Track current;
    std::shared_ptr<AudioSource> source;
    // Bumped whenever the engine's thread installs or drops a source
    // (startSource, stop), so a call that the audio thread posted before can
    // tell on arrival that the listener has moved on.
    quint64 sourceSerial = 0;
    // The callback ended the track and wrote Stopped, and the rest of that
    // state change (device, timer, signal) waits for its end-of-track call or
    // for the next state change, whichever comes first.
    bool endPending = false;
    QList<Track> queue;
    Track next;          // track of the prepared source
    Track preparedFor;   // the queue head the preload was started for
    std::shared_ptr<AudioSource> nextSource;
    bool nextReady = false;
    // A preload is wanted for `preparedFor` (the current generation's); its
    // job may still wait for `workerBusy` to clear.
    bool preloadRunning = false;
    // A worker thread has not reported yet (perhaps a cancelled one): at most
    // one works at a time, the next starts when it reports.
    bool workerBusy = false;
    // The installed source has returned its last frame; its error (if any)
    // has been reported. Cleared whenever the source changes or seeks.
    bool sourceDrained = false;
    bool queuePlaybackEnabled = true;
    QString deviceName;
    int sampleRate = 48000;
    int channels = 2;
    double volume = 1.0;
    DspChain dsp;
    SourceFactory factory;

    // Lock-free: preload generation, meters (float bits) and the callback
    // counter. The meters are written by the audio thread and reset by the
    // engine's thread.
    std::atomic<int> generation{0};
    std::atomic<quint32> peakLeft{0};
    std::atomic<quint32> peakRight{0};
    std::array<std::atomic<quint32>, kBandCount> bands{};
    std::atomic<int> callbackCounter{0};

    void zeroMeters()
    {
        peakLeft.store(0);
        peakRight.store(0);
        for (auto& band : bands)
            band.store(0);
    }
};

PlaybackEngine::PlaybackEngine(QObject* parent)
    : QObject(parent)
    , d(new Private)
{
    d->anchor->engine = this;
    // The sound server is asked what it offers before the first play needs
    // to know.
    outputdevice::prepareContext();
    d->dsp.prepare(48000.0);
    d->positionTimer.setInterval(250);
    d->positionTimer.setTimerType(Qt::CoarseTimer);
    connect(&d->positionTimer, &QTimer::timeout, this, &PlaybackEngine::emitPosition);
}

PlaybackEngine::~PlaybackEngine()
{
    {
        std::lock_guard<std::mutex> lock(d->anchor->mutex);
        d->anchor->engine = nullptr;
    }
    // A preload or an opening still at work is cancelled, not waited for:
    // it stops at its decoder's next block (or network wait), finds the
    // engine gone and frees what it holds on its own thread.
    if (d->workerCancel)
        d->workerCancel->store(true);
    for (Private::OpenJob& job : d->openJobs)
        job.cancel->store(true);
    d->openJobs.clear();
    stop();
    closeDevice();
    if (d->contextReady)
        outputdevice::closeContext();
    delete d;
}

// ---- getters ---------------------------------------------------------------

PlaybackEngine::State PlaybackEngine::state() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->state;
}

Track PlaybackEngine::currentTrack() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->current;
}

QList<Track> PlaybackEngine::queue() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->queue;
}

qint64 PlaybackEngine::positionMs() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->source ? d->source->positionMs() : 0;
}

qint64 PlaybackEngine::durationMs() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->source ? d->source->durationMs() : 0;
}

double PlaybackEngine::volume() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->volume;
}

DspSettings PlaybackEngine::dspSettings() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->dsp.settings();
}

QList<float> PlaybackEngine::spectrumLevels() const
{
    QList<float> levels;
    levels.reserve(kBandCount);
    for (const auto& band : d->bands)
        levels.append(bitsFloat(band.load()));
    return levels;
}

bool PlaybackEngine::hasPreparedNext() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->nextReady && d->nextSource;
}

void PlaybackEngine::setSourceFactory(SourceFactory factory)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->factory = std::move(factory);
}

// ---- opening and control ---------------------------------------------------

void PlaybackEngine::playNow(const Track& track)
{
    open(track, true);
}

void PlaybackEngine::playNowPaused(const Track& track)
{
    open(track, false);
}

void PlaybackEngine::open(const Track& track, bool play)
{
    if (!ensureDevice())
        return;
    cancelOpening();
    dropPreload();

    int rate;
    SourceFactory factory;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        rate = d->sampleRate;
        factory = d->factory;
    }

    Track copy = track;
    if (track.isCdStream()) {
        setState(Opening);
        auto source = std::make_shared<CdAudioSource>(track, rate);
        if (source->isValid()) {
            copy.durationMs = source->durationMs();
            startSource(copy, source, play);
        } else {
            setState(Error);
            emit errorOccured(decodeFailure(track, source->errorString()));
        }
        return;
    }

    // What opens here at once announces the opening just before the track
    // starts; a track that loads on a thread of its own is announced once it
    // is the current one, so that listeners read it as loading.
    QString lastError;
    const QStringList candidates = candidateLocations(track);
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const QString& candidate = candidates.at(i);
        std::shared_ptr<AudioSource> source;
        if (factory) {
            // A source factory put in place by a test answers at once, here.
            source = factory(candidate, rate);
        } else if (isRemoteLocation(candidate)) {
            // From the first network location on, the candidates are tried
            // on a thread of their own.
            startOpening(copy, candidates.mid(i), lastError, play);
            return;
        } else if (isMissingFile(candidate)) {
            lastError = QStringLiteral("could not open file");
            continue;
        } else {
            // A file the file decoder streams opens here at once; from the
            // first one that must be decoded whole, the candidates are tried
            // on a thread of their own.
            auto stream = std::make_shared<FileStreamSource>(candidate, rate);
            if (!stream->isValid()) {
                startOpening(copy, candidates.mid(i), lastError, play);
                return;
            }
            source = std::move(stream);
        }
        if (source && source->isValid()) {
            copy.path = candidate;
            if (copy.durationMs < 1)
                copy.durationMs = source->durationMs();
            setState(Opening);
            startSource(copy, std::move(source), play);
            return;
        }
        lastError = source ? source->errorString() : QStringLiteral("decode failed");
    }
    setState(Opening);
    setState(Error);
    emit errorOccured(decodeFailure(track, lastError));
}

void PlaybackEngine::startOpening(const Track& track, const QStringList& candidates, const QString& lastError,
                                  bool play)
{
    // The track being opened is the current one from now on, without a
    // source: it reads as loading, and what played before is let go.
    std::shared_ptr<AudioSource> oldSource;
    int rate;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->current = track;
        oldSource = std::move(d->source);
        d->sourceDrained = false;
        ++d->sourceSerial;
        d->dsp.reset();
        rate = d->sampleRate;
    }
    oldSource.reset();
    d->zeroMeters();
    emitPosition();

    const quint64 serial = ++d->openSerial;
    d->loading = true;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    Private::OpenJob job;
    job.serial = serial;
    job.cancel = cancel;
    try {
        std::thread([anchor = d->anchor, serial, track, candidates, lastError, rate, cancel] {
            OpenResult result;
            result.serial = serial;
            result.track = track;
            result.error = lastError;
            for (const QString& candidate : candidates) {
                if (cancel->load())
                    break;
                std::shared_ptr<AudioSource> source = createAudioSource(candidate, rate, cancel.get());
                if (source && source->isValid()) {
                    result.track.path = candidate;
                    if (result.track.durationMs < 1)
                        result.track.durationMs = source->durationMs();
                    result.source = std::move(source);
                    break;
                }
                result.error = source ? source->errorString() : QStringLiteral("decode failed");
            }
            std::lock_guard<std::mutex> lock(anchor->mutex);
            if (PlaybackEngine* engine = anchor->engine) {
                QMetaObject::invokeMethod(
                    engine, [engine, result = std::move(result)] { engine->installOpenedSource(result); },
                    Qt::QueuedConnection);
            }
        }).detach();
    } catch (const std::system_error&) {
        cancelOpening();
        setState(Opening);
        setState(Error);
        emit errorOccured(decodeFailure(track, QStringLiteral("no thread to open it on")));
        return;
    }
    d->openJobs.push_back(std::move(job));
    // The state says how the track will arrive. It is told even when it does
    // not change (another track was loading): the loading track is new.
    const State arrival = play ? Opening : Paused;
    if (state() == arrival)
        emit stateChanged(arrival);
    else
        setState(arrival);
}

void PlaybackEngine::cancelOpening()
{
    // Bumping the serial makes any result on its way stale; the cancel
    // flags stop the decodes at their next block or network wait.
    ++d->openSerial;
    d->pendingSeekMs = -1;
    for (Private::OpenJob& job : d->openJobs)
        job.cancel->store(true);
    // The track that was loading is no longer the current one.
    if (d->loading) {
        d->loading = false;
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->source)
            d->current = Track();
    }
}

void PlaybackEngine::installOpenedSource(const OpenResult& result)
{
    d->openJobs.erase(std::remove_if(d->openJobs.begin(), d->openJobs.end(),
                                     [&](const Private::OpenJob& job) { return job.serial == result.serial; }),
                      d->openJobs.end());
    if (result.serial != d->openSerial)
        return;  // the listener has moved on; the source goes with the result
    d->loading = false;
    bool play;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // The last pause, resume or toggle while loading holds.
        play = d->state == Opening;
    }
    if (result.source && result.source->isValid()) {
        // Not installed yet: no lock needed to move it where it was sought.
        if (d->pendingSeekMs >= 0)
            result.source->seekMs(d->pendingSeekMs);
        startSource(result.track, result.source, play);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->current = Track();
    }
    setState(Error);
    emitPosition();
    emit errorOccured(decodeFailure(result.track, result.error));
}

void PlaybackEngine::startSource(const Track& track, std::shared_ptr<AudioSource> source, bool play)
{
    cancelOpening();
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->current = track;
        d->source.swap(source);  // the old source goes when `source` does, outside the lock
        d->sourceDrained = false;
        ++d->sourceSerial;
        d->dsp.reset();
    }
    d->peakLeft.store(0);
    d->peakRight.store(0);
    emit trackStarted(track);
    emitPosition();
    emitQueueChanged();
    setState(play ? Playing : Paused);
    preloadNextIfNeeded();
}

void PlaybackEngine::setState(State state)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->state == state && !(state == Stopped && d->endPending))
            return;
        d->state = state;
        d->endPending = false;
    }
    if (state != Playing) {
        d->positionTimer.stop();
        if (d->deviceStarted) {
            d->device.stop();
            d->deviceStarted = false;
        }
        emit stateChanged(state);
        return;
    }
    // A device that has gone away (while paused, or before its loss was
    // heard of) is opened afresh, so that the next play finds the system's
    // device of the moment; a loss found only now is told all the same,
    // once the state is settled.
    const bool lostUnheard = d->deviceReady && !d->deviceStarted && d->device.isLost();
    if (lostUnheard)
        d->lostName = d->openedName;
    if (!d->deviceReady || lostUnheard) {
        closeDevice();
        QString ignored;
        openDevice(&ignored);
    }
    if (d->deviceReady && (d->deviceStarted || d->device.start())) {
        d->deviceStarted = true;
        d->positionTimer.start();
        emit stateChanged(Playing);
        if (lostUnheard)
            emit errorOccured(QStringLiteral("audio device lost"));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->state = Error;
    }
    d->positionTimer.stop();
    if (lostUnheard)
        emit errorOccured(QStringLiteral("audio device lost"));
    emit errorOccured(QStringLiteral("could not start audio device"));
    emit stateChanged(Error);
}

void PlaybackEngine::lostCallback(void* engine)
{
    auto* self = static_cast<PlaybackEngine*>(engine);
    const quint64 serial = self->d->deviceSerial.load();
    QMetaObject::invokeMethod(self, [self, serial] { self->deviceLost(serial); }, Qt::QueuedConnection);
}

void PlaybackEngine::deviceLost(quint64 serial)
{
    // Only the device that is open now: a report from one closed since
    // (reopened by a play, a new configuration) is old news.
    if (serial != d->deviceSerial.load() || !d->deviceReady)
        return;
    d->lostName = d->openedName;
    closeDevice();
    bool wasPlaying;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        wasPlaying = d->state == Playing;
    }
    // The track stays where the sound stopped, with the queue behind it:
    // the next play opens whatever device the system offers then and goes
    // on from there.
    if (wasPlaying) {
        setState(Paused);
        d->zeroMeters();
        emitPosition();
    }
    // Told in every state: a loss heard just after a pause, a stop or a
    // failed start means the next play may find another device, or none.
    emit errorOccured(QStringLiteral("audio device lost"));
}

void PlaybackEngine::next()
{
    Track taken;
    std::shared_ptr<AudioSource> prepared;
    Track head;
    bool haveHead = false;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->nextReady && d->nextSource) {
            taken = d->next;
            prepared = std::move(d->nextSource);
            d->next = Track();
            d->nextReady = false;
            popHeadFor(d->queue, taken, d->preparedFor);
        } else if (!d->queue.isEmpty()) {
            head = d->queue.takeFirst();
            haveHead = true;
        }
    }
    if (prepared) {
        emitQueueChanged();
        startSource(taken, std::move(prepared), true);
    } else if (haveHead) {
        emitQueueChanged();
        playNow(head);
    } else {
        stop();
    }
}

void PlaybackEngine::stop()
{
    cancelOpening();
    dropPreload();
    std::shared_ptr<AudioSource> oldSource;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->current = Track();
        oldSource = std::move(d->source);
        d->sourceDrained = false;
        ++d->sourceSerial;
        d->dsp.reset();
    }
    d->zeroMeters();
    setState(Stopped);
    emitPosition();
}

void PlaybackEngine::pause()
{
    setState(Paused);
}

void PlaybackEngine::resume()
{
    bool hasSource;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        hasSource = d->source != nullptr;
    }
    if (hasSource)
        setState(Playing);
    else if (d->loading)
        setState(Opening);  // it will play when it arrives
}

void PlaybackEngine::toggle()
{
    State state;
    bool hasSource;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        state = d->state;
        hasSource = d->source != nullptr;
    }
    if (!hasSource && d->loading)
        setState(state == Opening ? Paused : Opening);
    else if (state == Playing)
        setState(Paused);
    else if (state == Paused && hasSource)
        setState(Playing);
}

void PlaybackEngine::seek(qlonglong positionMs)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->source) {
            d->source->seekMs(positionMs);
            d->sourceDrained = false;
            d->dsp.reset();
        } else if (d->loading) {
            d->pendingSeekMs = std::max<qlonglong>(0, positionMs);
        }
    }
    emitPosition();
}

void PlaybackEngine::setVolume(double value)
{
    // NaN counts as silence rather than slipping through the clamp.
    const double volume = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
    std::lock_guard<std::mutex> lock(d->mutex);
    d->volume = volume;
}

void PlaybackEngine::setDspSettings(const DspSettings& settings)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->dsp.setSettings(settings);
}

void PlaybackEngine::setQueuePlaybackEnabled(bool enabled)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->queuePlaybackEnabled == enabled)
            return;
        d->queuePlaybackEnabled = enabled;
    }
    if (enabled)
        preloadNextIfNeeded();
    else
        dropPreload();
}

void PlaybackEngine::setPositionRefreshMs(int milliseconds)
{
    const int interval = std::clamp(milliseconds, 8, 1000);
    d->positionTimer.setInterval(interval);
    d->positionTimer.setTimerType(interval <= 50 ? Qt::PreciseTimer : Qt::CoarseTimer);
}

void PlaybackEngine::emitQueueChanged()
{
    QList<Track> copy;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        copy = d->queue;
    }
    emit queueChanged(copy);
}

void PlaybackEngine::emitPosition()
{
    qint64 duration = 0;
    qint64 position = 0;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->source)
            duration = d->source->durationMs();
    }
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->source)
            position = d->source->positionMs();
    }
    emit positionChanged(position, duration);
}

// ---- queue -----------------------------------------------------------------

void PlaybackEngine::enqueue(const Track& track)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->queue.append(track);
    }
    dropPreloadIfHeadChanged();
    emitQueueChanged();
    preloadNextIfNeeded();
}

void PlaybackEngine::enqueueNext(const Track& track)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->queue.prepend(track);
    }
    dropPreload();
    emitQueueChanged();
    preloadNextIfNeeded();
}

void PlaybackEngine::clearQueue()
{
    std::shared_ptr<AudioSource> oldNext;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->queue.clear();
        oldNext = std::move(d->nextSource);
        d->nextReady = false;
    }
    dropPreload();
    emitQueueChanged();
}

void PlaybackEngine::setQueue(const QList<Track>& tracks)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->queue = tracks;
    }
    // A source prepared for the old head would otherwise play next.
    dropPreloadIfHeadChanged();
    emitQueueChanged();
    preloadNextIfNeeded();
}

void PlaybackEngine::shuffleQueue()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->queue.size() < 2)
            return;
        QRandomGenerator* random = QRandomGenerator::global();
        for (qsizetype i = d->queue.size() - 1; i >= 1; --i) {
            const quint64 r = random->generate();
            const qsizetype j = qsizetype((r * quint64(i + 1)) >> 32);
            d->queue.swapItemsAt(i, j);
        }
    }
    dropPreload();
    emitQueueChanged();
    preloadNextIfNeeded();
}

void PlaybackEngine::reverseQueue()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->queue.size() < 2)
            return;
        std::reverse(d->queue.begin(), d->queue.end());
    }
    dropPreload();
    emitQueueChanged();
    preloadNextIfNeeded();
}

void PlaybackEngine::dedupeQueue()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        QSet<QString> seen;
        QList<Track> kept;
        kept.reserve(d->queue.size());
        for (const Track& track : std::as_const(d->queue)) {
#ifdef Q_OS_WIN
            // Paths name the same file in any letter case only where the
            // file system folds case, as the library's identities do.
            const QString key = track.path.toCaseFolded();
#else
            const QString& key = track.path;
#endif
            if (seen.contains(key))
                continue;
            seen.insert(key);
            kept.append(track);
        }
        if (kept.size() == d->queue.size())
            return;
        d->queue = kept;
    }
    // The head is always kept, so a prepared source stays good.
    dropPreloadIfHeadChanged();
    emitQueueChanged();
    preloadNextIfNeeded();
}

void PlaybackEngine::removeQueueIndex(int index)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (index < 0 || index >= d->queue.size())
            return;
        d->queue.removeAt(index);
    }
    dropPreload();
    emitQueueChanged();
    preloadNextIfNeeded();
}

void PlaybackEngine::playQueueIndex(int index)
{
    Track entry;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (index < 0 || index >= d->queue.size())
            return;
        entry = d->queue.at(index);
        d->queue.remove(0, index + 1);
    }
    emitQueueChanged();
    playNow(entry);
}

// ---- output device ---------------------------------------------------------

// False with an empty error when the system offers no output just now.
bool PlaybackEngine::openDevice(QString* error)
{
    const QString lost = std::exchange(d->lostName, QString());
    if (!d->contextReady) {
        switch (outputdevice::openContext()) {
        case outputdevice::Context::Open:
            d->contextReady = true;
            break;
        case outputdevice::Context::NoOutput:
            error->clear();
            return false;
        case outputdevice::Context::Failed:
            *error = QStringLiteral("could not open audio context");
            return false;
        }
    }
    QString wanted;
    int rate;
    int channels;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        wanted = d->deviceName;
        rate = d->sampleRate;
        channels = d->channels;
    }
    QString chosen;
    if (!wanted.trimmed().isEmpty()) {
        const QStringList names = outputdevice::deviceNames();
        const int index = chooseOutputDevice(names, wanted);
        if (index >= 0)
            chosen = names.at(index);
    }
    // Before the device's thread exists: a loss it reports names this
    // opening, not an earlier one.
    d->deviceSerial.fetch_add(1);
    bool opened = d->device.open(chosen, rate, channels, &PlaybackEngine::renderCallback,
                                 &PlaybackEngine::lostCallback, this);
    // The system's list of devices catches up with a removal on a thread of
    // its own, so a device just heard lost can still be listed by its name
    // for a moment, though it cannot be opened any more. It is gone: as for a
    // name no device matches, the default device plays.
    if (!opened && !chosen.isEmpty() && chosen == lost) {
        chosen.clear();
        d->deviceSerial.fetch_add(1);
        opened = d->device.open(chosen, rate, channels, &PlaybackEngine::renderCallback,
                                &PlaybackEngine::lostCallback, this);
    }
    if (!opened) {
        *error = QStringLiteral("could not open audio device");
        return false;
    }
    d->openedName = chosen;
    d->deviceReady = true;
    d->deviceStarted = false;
    return true;
}

bool PlaybackEngine::ensureDevice()
{
    // A device that has gone away is opened afresh: the system may offer
    // another one by now (a new default sink, the headset plugged back in).
    // Its loss, unheard while it stood still, is told here.
    if (d->deviceReady && !d->device.isLost())
        return true;
    const bool lostUnheard = d->deviceReady;
    if (lostUnheard)
        d->lostName = d->openedName;
    closeDevice();
    QString error;
    const bool opened = openDevice(&error);
    if (lostUnheard)
        emit errorOccured(QStringLiteral("audio device lost"));
    if (!opened) {
        // No output on the system at all: as after a lost device, the track
        // opens, starting it says "could not start audio device", and the
        // next play asks the system again.
        if (error.isEmpty())
            return true;
        setState(Error);
        emit errorOccured(error);
        return false;
    }
    return true;
}

void PlaybackEngine::closeDevice()
{
    d->device.close();
    d->deviceReady = false;
    d->deviceStarted = false;
}

void PlaybackEngine::setOutputConfig(const QString& deviceName, int sampleRate, int channels)
{
    bool changed;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        const int rate = std::clamp(sampleRate, 8000, 384000);
        const int count = std::clamp(channels, 1, 8);
        changed = !(deviceName == d->deviceName && rate == d->sampleRate && count == d->channels);
        d->deviceName = deviceName;
        d->sampleRate = rate;
        d->channels = count;
        d->dsp.prepare(double(rate));
    }
    if (changed && d->deviceReady) {
        stop();
        closeDevice();
        ensureDevice();
    }
}

int chooseOutputDevice(const QStringList& names, const QString& wanted)
{
    const QString key = wanted.trimmed().toCaseFolded();
    if (key.isEmpty())
        return -1;
    for (int i = 0; i < names.size(); ++i) {
        if (names.at(i).trimmed().toCaseFolded() == key)
            return i;
    }
    for (int i = 0; i < names.size(); ++i) {
        if (names.at(i).toCaseFolded().contains(key))
            return i;
    }
    return -1;
}

QStringList listOutputDevices()
{
    if (outputdevice::openContext() != outputdevice::Context::Open)
        return {};
    QStringList result;
    QSet<QString> seen;
    for (const QString& raw : outputdevice::deviceNames()) {
        const QString name = raw.trimmed();
        if (name.isEmpty())
            continue;
        const QString key = name.toCaseFolded();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        result.append(name);
    }
    outputdevice::closeContext();
    return result;
}

// ---- render (device thread) ------------------------------------------------

void PlaybackEngine::renderCallback(void* engine, float* output, int frames, int channels, int sampleRate)
{
    static_cast<PlaybackEngine*>(engine)->render(output, frames, channels, sampleRate);
}

void PlaybackEngine::render(float* output, int frames, int channels, int sampleRate)
{
    // Each rendering thread keeps its own buffers; they grow only when a
    // device asks for a larger block than before.
    thread_local std::vector<float> work;
    thread_local std::vector<float> spectrum;
    thread_local SpectrumMeter meter;
    channels = std::max(channels, 1);
    frames = std::max(frames, 0);
    const size_t samples = size_t(frames) * 2;
    if (work.size() < samples)
        work.resize(samples);
    if (spectrum.size() < samples)
        spectrum.resize(samples);
    std::fill_n(work.data(), samples, 0.0f);
    std::fill_n(spectrum.data(), samples, 0.0f);

    BlockPeaks peaks;
    bool playing = false;
    int done = 0;
    while (done < frames) {
        RenderSection section;
        const SectionEnd end = renderSection(work.data() + 2 * size_t(done), spectrum.data() + 2 * size_t(done),
                                             frames - done, section, peaks);
        postSection(end, section);
        playing = end != SectionEnd::Idle && end != SectionEnd::Ended;
        if (end != SectionEnd::Played && end != SectionEnd::Switched)
            break;
        done += int(section.got);
    }
    if (done < frames)
        std::fill(work.begin() + 2 * done, work.begin() + 2 * frames, 0.0f);

    const float oldLeft = bitsFloat(d->peakLeft.load());
    const float oldRight = bitsFloat(d->peakRight.load());
    d->peakLeft.exchange(floatBits(std::max(oldLeft * 0.82f, peaks.left)));
    d->peakRight.exchange(floatBits(std::max(oldRight * 0.82f, peaks.right)));

    const int n = d->callbackCounter.fetch_add(1) % 10;
    if (frames > 0 && playing && n == 0) {
        std::array<float, kBandCount> levels;
        meter.measure(spectrum.data(), frames, sampleRate, levels.data());
        for (int k = 0; k < kBandCount; ++k) {
            const float old = bitsFloat(d->bands[size_t(k)].load());
            d->bands[size_t(k)].exchange(floatBits(std::max(old * 0.78f, levels[size_t(k)])));
        }
    } else if (!playing || (frames == 0 && n == 0)) {
        for (auto& band : d->bands)
            band.exchange(floatBits(bitsFloat(band.load()) * 0.82f));
    }

    mapStereoToChannels(work.data(), frames, output, channels);
}

PlaybackEngine::SectionEnd PlaybackEngine::renderSection(float* block, float* spectrumCopy, int wanted,
                                                         RenderSection& section, BlockPeaks& peaks)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->state != Playing || !d->source)
        return SectionEnd::Idle;
    const qint64 got = std::clamp<qint64>(d->source->readFrames(block, wanted), 0, wanted);
    section.got = got;
    if (got == 0)
        return endOfSource(section);

    d->dsp.process(block, int(got));
    std::memcpy(spectrumCopy, block, size_t(got) * 2 * sizeof(float));
    const float volume = float(d->volume);
    if (d->volume != 1.0) {
        for (qint64 i = 0; i < 2 * got; ++i)
            block[i] *= volume;
    }
    for (qint64 i = 0; i < got; ++i) {
        peaks.left = std::max(peaks.left, std::fabs(block[2 * i]));
        peaks.right = std::max(peaks.right, std::fabs(block[2 * i + 1]));
    }
    return SectionEnd::Played;
}

PlaybackEngine::SectionEnd PlaybackEngine::endOfSource(RenderSection& section)
{
    // A source that stops early says why once; the track then ends as any
    // other does.
    if (!d->sourceDrained) {
        d->sourceDrained = true;
        section.failure = d->source->errorString();
    }
    if (d->queuePlaybackEnabled && d->nextReady && d->nextSource) {
        section.finished = d->current;
        d->current = d->next;
        section.released = std::move(d->source);
        d->source = std::move(d->nextSource);
        d->sourceDrained = false;
        d->next = Track();
        d->nextReady = false;
        section.serial = d->sourceSerial;
        d->dsp.reset();
        popHeadFor(d->queue, d->current, d->preparedFor);
        section.started = d->current;
        // The track after the new one is wanted from this moment, not from
        // when the engine's thread hears of the switch: should the new track
        // drain first (a short track, a busy machine), the end of it waits
        // for that preload instead of stopping. The engine's thread starts
        // the worker.
        if (!d->queue.isEmpty() && !d->queue.first().isCdStream()) {
            d->preloadRunning = true;
            d->preparedFor = d->queue.first();
        }
        return SectionEnd::Switched;
    }
    // The head's source is still being opened (a slow disk, a busy machine):
    // wait for it in silence rather than stop, so the join stays as short
    // as the preload allows and the queue still moves on gaplessly.
    if (d->queuePlaybackEnabled && d->preloadRunning && !d->queue.isEmpty()
        && d->queue.first().path == d->preparedFor.path)
        return SectionEnd::Waiting;

    if (d->queuePlaybackEnabled && !d->queue.isEmpty()) {
        section.head = d->queue.takeFirst();
        section.hasNext = true;
    }
    d->state = Stopped;
    d->endPending = true;
    section.released = std::move(d->source);
    d->sourceDrained = false;
    d->current = Track();
    section.serial = d->sourceSerial;
    return SectionEnd::Ended;
}

void PlaybackEngine::postSection(SectionEnd end, RenderSection& section)
{
    // What reaches the GUI thread is posted; the sources that were let go
    // travel with it, so they are destroyed there and never here.
    if (!section.failure.isEmpty()) {
        QMetaObject::invokeMethod(
            this, [this, message = section.failure] { emit errorOccured(message); }, Qt::QueuedConnection);
    }
    if (end == SectionEnd::Switched) {
        QMetaObject::invokeMethod(
            this,
            [this, finished = section.finished, released = std::move(section.released)]() mutable {
                released.reset();
                emit trackFinished(finished);
            },
            Qt::QueuedConnection);
        QMetaObject::invokeMethod(this, [this, started = section.started, serial = section.serial] {
            bool stale;
            {
                std::lock_guard<std::mutex> lock(d->mutex);
                stale = serial != d->sourceSerial;
            }
            if (stale) {
                // A track the listener started (or a stop) since then is
                // already announced; this one must not follow it. The
                // queue lost its head at the switch all the same.
                emitQueueChanged();
                return;
            }
            d->peakLeft.store(0);
            d->peakRight.store(0);
            emit trackStarted(started);
            emitPosition();
            emitQueueChanged();
            gaplessSwitched();
        }, Qt::QueuedConnection);
    } else if (end == SectionEnd::Ended) {
        QMetaObject::invokeMethod(
            this,
            [this, hasNext = section.hasNext, head = section.head, serial = section.serial,
             released = std::move(section.released)]() mutable {
                released.reset();
                finishTrack(hasNext, head, serial);
            },
            Qt::QueuedConnection);
    }
}

// ---- end of track and preload (engine's thread) ----------------------------

void PlaybackEngine::gaplessSwitched()
{
    // The track that follows the new one gets its own source prepared, so
    // every transition of the queue is gapless, not just the first.
    preloadNextIfNeeded();
}

void PlaybackEngine::finishTrack(bool hasNext, const Track& head, quint64 sourceSerial)
{
    bool stale;
    bool unfinished;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // A track started (or a stop) since the source ran out: the listener
        // has moved on. Give back the head the callback took.
        stale = sourceSerial != d->sourceSerial;
        if (stale && hasNext)
            d->queue.prepend(head);
        unfinished = d->endPending;
        d->endPending = false;
    }
    if (stale && hasNext)
        dropPreloadIfHeadChanged();
    if (unfinished) {
        d->positionTimer.stop();
        if (d->deviceStarted) {
            d->device.stop();
            d->deviceStarted = false;
        }
        d->zeroMeters();
        emitQueueChanged();
        emit stateChanged(Stopped);
        emitPosition();
    } else if (stale && hasNext) {
        emitQueueChanged();
    }
    if (stale) {
        if (hasNext)
            preloadNextIfNeeded();
        return;
    }
    if (hasNext)
        playNow(head);
}

void PlaybackEngine::dropPreload()
{
    d->generation.fetch_add(1);
    // The worker on the dropped job stops at its decoder's next block; its
    // result still comes back (and is refused), and only then may the next
    // job start, so dropped preloads never pile up.
    if (d->workerCancel)
        d->workerCancel->store(true);
    std::shared_ptr<AudioSource> oldNext;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->preloadRunning = false;
        oldNext = std::move(d->nextSource);
        d->next = Track();
        d->nextReady = false;
    }
}

void PlaybackEngine::dropPreloadIfHeadChanged()
{
    bool drop;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        drop = (d->nextReady || d->preloadRunning)
            && (d->queue.isEmpty() || d->queue.first().path != d->preparedFor.path);
    }
    if (drop)
        dropPreload();
}

void PlaybackEngine::preloadNextIfNeeded()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        const bool wanted = d->queuePlaybackEnabled && !d->preloadRunning && !d->nextReady && !d->queue.isEmpty()
            && d->source;
        // Opening a second stream on the drive that is playing would fight
        // over it; CD tracks open when they start.
        if (wanted && !d->queue.first().isCdStream()) {
            d->preloadRunning = true;
            d->preparedFor = d->queue.first();
        }
    }
    // Also starts a preload asked for by a gapless switch.
    startPreloadWorker();
}

void PlaybackEngine::startPreloadWorker()
{
    const int generation = d->generation.load();
    Track head;
    int rate;
    SourceFactory factory;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->preloadRunning || d->workerBusy)
            return;
        d->workerBusy = true;
        head = d->preparedFor;
        rate = d->sampleRate;
        factory = d->factory;
    }
    // The previous worker has reported; what it still does (let go of a
    // refused source) is its own business.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    d->workerCancel = cancel;
    auto work = [anchor = d->anchor, head, rate, factory = std::move(factory), generation, cancel] {
        PreloadResult result;
        result.head = head;
        result.track = head;
        result.generation = generation;
        for (const QString& candidate : candidateLocations(head)) {
            if (cancel->load())
                break;
            result.source = factory ? factory(candidate, rate) : createAudioSource(candidate, rate, cancel.get());
            if (result.source && result.source->isValid()) {
                result.track.path = candidate;
                if (result.track.durationMs < 1)
                    result.track.durationMs = result.source->durationMs();
                break;
            }
        }
        std::lock_guard<std::mutex> lock(anchor->mutex);
        if (PlaybackEngine* engine = anchor->engine) {
            QMetaObject::invokeMethod(
                engine, [engine, result = std::move(result)] { engine->installPreloadedSource(result); },
                Qt::QueuedConnection);
        }
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: nothing is prepared, and the end of the track
        // opens the head as any play does.
        std::lock_guard<std::mutex> lock(d->mutex);
        d->workerBusy = false;
        d->preloadRunning = false;
    }
}

void PlaybackEngine::installPreloadedSource(const PreloadResult& result)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->workerBusy = false;
        // A result of an older generation belongs to a preload that was
        // dropped (and whose running flag went with it): it never clears the
        // flag of the preload that replaced it.
        if (result.generation == d->generation.load()) {
            d->preloadRunning = false;
            const bool sameHead = !d->queue.isEmpty()
                && (d->queue.first().path == result.head.path || d->queue.first().id == result.head.id);
            if (sameHead && result.source && result.source->isValid()) {
                d->next = result.track;
                d->preparedFor = result.head;
                d->nextSource = result.source;
                d->nextReady = true;
            }
        }
    }
    // A preload asked for while this worker was busy starts now.
    startPreloadWorker();
}
