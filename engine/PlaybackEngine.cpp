#include "PlaybackEngine.h"

#include "CdAudioSource.h"
#include "DspChain.h"
#include "OutputDevice.h"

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
#include <thread>
#include <vector>

namespace {

constexpr int kBandCount = 24;
constexpr double kPi = 3.14159265358979323846;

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

// Keeps the engine reachable from preload threads: the engine clears the
// pointer under the lock when it goes, so a worker either posts its result
// to a live engine or drops it.
struct EngineAnchor
{
    std::mutex mutex;
    PlaybackEngine* engine = nullptr;
};

} // namespace

struct PlaybackEngine::PreloadResult
{
    Track head;   // the queue head the job was started for
    Track track;  // the head with the working path and duration filled in
    std::shared_ptr<AudioSource> source;
    int generation = 0;
};

struct PlaybackEngine::Private
{
    // Owned by the engine's thread alone.
    bool contextReady = false;
    OutputDevice device;
    bool deviceReady = false;
    bool deviceStarted = false;
    QTimer positionTimer;
    std::shared_ptr<EngineAnchor> anchor = std::make_shared<EngineAnchor>();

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
    bool preloadRunning = false;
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
    setState(Opening);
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

    QString lastError;
    for (const QString& candidate : candidateLocations(track)) {
        std::shared_ptr<AudioSource> source = factory ? factory(candidate, rate) : createAudioSource(candidate, rate);
        if (source && source->isValid()) {
            copy.path = candidate;
            if (copy.durationMs < 1)
                copy.durationMs = source->durationMs();
            startSource(copy, std::move(source), play);
            return;
        }
        lastError = source ? source->errorString() : QStringLiteral("decode failed");
    }
    setState(Error);
    emit errorOccured(decodeFailure(track, lastError));
}

void PlaybackEngine::startSource(const Track& track, std::shared_ptr<AudioSource> source, bool play)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->current = track;
        d->source.swap(source);  // the old source goes when `source` does, outside the lock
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
    if (d->deviceReady && (d->deviceStarted || d->device.start())) {
        d->deviceStarted = true;
        d->positionTimer.start();
        emit stateChanged(Playing);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->state = Error;
    }
    d->positionTimer.stop();
    emit errorOccured(QStringLiteral("could not start audio device"));
    emit stateChanged(Error);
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
    dropPreload();
    std::shared_ptr<AudioSource> oldSource;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->current = Track();
        oldSource = std::move(d->source);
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
    if (state == Playing)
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
            d->dsp.reset();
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
            const QString key = track.path.toCaseFolded();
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

bool PlaybackEngine::ensureDevice()
{
    if (d->deviceReady)
        return true;
    if (!d->contextReady) {
        if (!outputdevice::openContext()) {
            setState(Error);
            emit errorOccured(QStringLiteral("could not open audio context"));
            return false;
        }
        d->contextReady = true;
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
    if (!d->device.open(chosen, rate, channels, &PlaybackEngine::renderCallback, this)) {
        setState(Error);
        emit errorOccured(QStringLiteral("could not open audio device"));
        return false;
    }
    d->deviceReady = true;
    d->deviceStarted = false;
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
    if (!outputdevice::openContext())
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
    thread_local std::vector<float> work;
    thread_local std::vector<float> spectrum;
    channels = std::max(channels, 1);
    frames = std::max(frames, 0);
    const size_t samples = size_t(frames) * 2;
    if (work.size() < samples)
        work.resize(samples);
    if (spectrum.size() < samples)
        spectrum.resize(samples);
    std::fill_n(work.data(), samples, 0.0f);
    std::fill_n(spectrum.data(), samples, 0.0f);

    float blockPeakLeft = 0.0f;
    float blockPeakRight = 0.0f;
    bool playing = false;
    int done = 0;
    while (done < frames) {
        float* block = work.data() + 2 * size_t(done);
        qint64 got = 0;
        bool switched = false;
        bool ended = false;
        bool hasNext = false;
        Track finished;
        Track started;
        Track head;
        quint64 serial = 0;
        std::shared_ptr<AudioSource> released;
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            if (d->state != Playing || !d->source) {
                playing = false;
                break;
            }
            playing = true;
            got = std::clamp<qint64>(d->source->readFrames(block, frames - done), 0, frames - done);
            if (got == 0) {
                if (d->queuePlaybackEnabled && d->nextReady && d->nextSource) {
                    finished = d->current;
                    d->current = d->next;
                    released = std::move(d->source);
                    d->source = std::move(d->nextSource);
                    d->next = Track();
                    d->nextReady = false;
                    serial = d->sourceSerial;
                    d->dsp.reset();
                    popHeadFor(d->queue, d->current, d->preparedFor);
                    started = d->current;
                    switched = true;
                } else {
                    if (d->queuePlaybackEnabled && !d->queue.isEmpty()) {
                        head = d->queue.takeFirst();
                        hasNext = true;
                    }
                    d->state = Stopped;
                    d->endPending = true;
                    released = std::move(d->source);
                    d->current = Track();
                    serial = d->sourceSerial;
                    playing = false;
                    ended = true;
                }
            }
            if (got > 0) {
                d->dsp.process(block, int(got));
                std::memcpy(spectrum.data() + 2 * size_t(done), block, size_t(got) * 2 * sizeof(float));
                const float volume = float(d->volume);
                if (d->volume != 1.0) {
                    for (qint64 i = 0; i < 2 * got; ++i)
                        block[i] *= volume;
                }
                for (qint64 i = 0; i < got; ++i) {
                    blockPeakLeft = std::max(blockPeakLeft, std::fabs(block[2 * i]));
                    blockPeakRight = std::max(blockPeakRight, std::fabs(block[2 * i + 1]));
                }
            }
        }
        // What reaches the GUI thread is posted; the sources that were let go
        // travel with it, so they are destroyed there and never here.
        if (switched) {
            QMetaObject::invokeMethod(
                this,
                [this, finished, released = std::move(released)]() mutable {
                    released.reset();
                    emit trackFinished(finished);
                },
                Qt::QueuedConnection);
            QMetaObject::invokeMethod(this, [this, started, serial] {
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
        }
        if (ended) {
            QMetaObject::invokeMethod(
                this,
                [this, hasNext, head, serial, released = std::move(released)]() mutable {
                    released.reset();
                    finishTrack(hasNext, head, serial);
                },
                Qt::QueuedConnection);
            break;
        }
        done += int(got);
    }
    if (done < frames)
        std::fill(work.begin() + 2 * done, work.begin() + 2 * frames, 0.0f);

    const float oldLeft = bitsFloat(d->peakLeft.load());
    const float oldRight = bitsFloat(d->peakRight.load());
    d->peakLeft.exchange(floatBits(std::max(oldLeft * 0.82f, blockPeakLeft)));
    d->peakRight.exchange(floatBits(std::max(oldRight * 0.82f, blockPeakRight)));

    const int n = d->callbackCounter.fetch_add(1) % 10;
    if (frames > 0 && playing && n == 0) {
        const int count = std::min(frames, 512);
        double sumSquares = 0.0;
        for (int i = 0; i < count; ++i) {
            const double m = (double(spectrum[2 * i]) + double(spectrum[2 * i + 1])) * 0.5;
            sumSquares += m * m;
        }
        const double rms = std::sqrt(sumSquares / count);
        const double gain = rms > 0.00005 ? std::clamp(0.2 / rms, 1.0, 80.0) : 1.0;
        const double top = std::min(std::max(sampleRate * 0.5 - 50.0, 21.0), 20000.0);
        for (int k = 0; k < kBandCount; ++k) {
            const double frequency = 20.0 * std::pow(top / 20.0, double(k) / (kBandCount - 1));
            const double c = 2.0 * std::cos(2.0 * kPi * frequency / sampleRate);
            double s1 = 0.0;
            double s2 = 0.0;
            for (int i = 0; i < count; ++i) {
                const double m = (double(spectrum[2 * i]) + double(spectrum[2 * i + 1])) * 0.5;
                const double x = std::clamp(m * gain, -1.0, 1.0);
                const double s = x + c * s1 - s2;
                s2 = s1;
                s1 = s;
            }
            const double power = std::max(s2 * s2 + s1 * s1 - c * s1 * s2, 0.0);
            const float level = float(std::clamp(std::sqrt(power) / count * 5.0, 0.0, 1.0));
            const float old = bitsFloat(d->bands[k].load());
            d->bands[k].exchange(floatBits(std::max(old * 0.78f, level)));
        }
    } else if (!playing || (frames == 0 && n == 0)) {
        for (auto& band : d->bands)
            band.exchange(floatBits(bitsFloat(band.load()) * 0.82f));
    }

    for (int i = 0; i < frames; ++i) {
        const float left = work[2 * size_t(i)];
        const float right = work[2 * size_t(i) + 1];
        float* frame = output + size_t(i) * size_t(channels);
        if (channels == 1) {
            frame[0] = (left + right) * 0.5f;
        } else {
            frame[0] = left;
            frame[1] = right;
            for (int c = 2; c < channels; ++c)
                frame[c] = 0.0f;
        }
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
    const int generation = d->generation.load();
    Track head;
    int rate;
    SourceFactory factory;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->queuePlaybackEnabled || d->preloadRunning || d->nextReady || d->queue.isEmpty() || !d->source)
            return;
        head = d->queue.first();
        // Opening a second stream on the drive that is playing would fight
        // over it; CD tracks open when they start.
        if (head.isCdStream())
            return;
        d->preloadRunning = true;
        d->preparedFor = head;
        rate = d->sampleRate;
        factory = d->factory;
    }
    std::thread([anchor = d->anchor, head, rate, factory, generation] {
        PreloadResult result;
        result.head = head;
        result.track = head;
        result.generation = generation;
        for (const QString& candidate : candidateLocations(head)) {
            result.source = factory ? factory(candidate, rate) : createAudioSource(candidate, rate);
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
                engine, [engine, result] { engine->installPreloadedSource(result); }, Qt::QueuedConnection);
        }
    }).detach();
}

void PlaybackEngine::installPreloadedSource(const PreloadResult& result)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // A result of an older generation belongs to a preload that was dropped
    // (and whose running flag went with it).
    if (result.generation != d->generation.load())
        return;
    d->preloadRunning = false;
    if (d->queue.isEmpty())
        return;
    const Track& head = d->queue.first();
    if (head.path != result.head.path && head.id != result.head.id)
        return;
    if (result.source && result.source->isValid()) {
        d->next = result.track;
        d->preparedFor = result.head;
        d->nextSource = result.source;
        d->nextReady = true;
    }
}
