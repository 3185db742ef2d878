/*
 * Plays a CD drive behind the library's table of C callbacks, whose context pointer leads each
 * call back to one State object. The test's setters and the callbacks share that State under its
 * mutex, so a setting applies from the next callback that looks at it. Sectors are not stored but
 * computed from their LBA by a generator, and the expected PCM of a track comes from the same
 * generator as the data the library reads.
 */
#include "FakeDrive.h"

#include "drive_backend.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Covers the LBAs from start up to, but not including, start + sectors. New tracks go after the
// last one, so the list stays in disc order.
struct Track {
    int start;
    int sectors;
    bool data;
};

struct Fault {
    int lba;
    QByteArray message;
    // Counts down to 0, where the fault stays in the list but no longer matches.
    int times; // -1: always
};

// Also used for the device path. Text that does not fit is cut to leave room for the terminator:
// with size 8, "no drive" arrives as "no driv".
void writeError(char* err, size_t size, const QByteArray& message)
{
    if (!err || size == 0)
        return;
    const size_t n = std::min(size - 1, size_t(message.size()));
    std::memcpy(err, message.constData(), n);
    err[n] = '\0';
}

} // namespace

// The backend's context is this object's address, so it must stay in place while the backend is
// installed.
struct FakeDrive::State {
    mutable std::mutex mutex;
    std::vector<Track> tracks;
    QByteArray device = "/dev/fakecd";
    QByteArray lastDrive;
    std::function<void(int, unsigned char*)> generator = &FakeDrive::defaultSectorPcm;
    std::function<void()> openHook;
    QByteArray openFailure;
    QByteArray tocFailure;
    std::vector<Fault> faults;
    std::chrono::microseconds latency{0};
    bool hasC2Probe = false;
    bool c2Supported = false;
    int reads = 0;
    int sectors = 0;
    int opens = 0;
    int closes = 0;
    int ejects = 0;
    int probes = 0;
    bool lastC2 = false;
    tvn_cd_backend backend{};

    // Like audioTrack, takes no lock itself: the callers hold the mutex, which cannot be locked
    // twice by one thread.
    int end() const { return tracks.empty() ? 0 : tracks.back().start + tracks.back().sectors; }

    // Counts audio tracks only: with audio, data, audio on the disc, number 2 is the third entry.
    // The pointer goes into the vector, so it is good only until the tracks change.
    const Track* audioTrack(int number) const
    {
        int n = 0;
        for (const Track& t : tracks) {
            if (!t.data && ++n == number)
                return &t;
        }
        return nullptr;
    }

    static State* of(void* context) { return static_cast<State*>(context); }

    static tvn_cd_handle open(void* context, const char* drive, char* device, size_t deviceSize, char* err,
                              size_t errSize)
    {
        State* s = of(context);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            // Copied so that it can run unlocked: a hook may block, or call the drive's own
            // methods, without a deadlock.
            hook = s->openHook;
        }
        if (hook)
            hook();
        std::lock_guard<std::mutex> lock(s->mutex);
        // Noted before the failure check, so a refused open shows its drive text too, while opens
        // counts successes only.
        s->lastDrive = drive ? QByteArray(drive) : QByteArray();
        if (!s->openFailure.isEmpty()) {
            writeError(err, errSize, s->openFailure);
            return TVN_CD_INVALID_HANDLE;
        }
        const bool automatic = !drive || !*drive || std::strcmp(drive, "auto") == 0;
        writeError(device, deviceSize, automatic ? s->device : QByteArray(drive));
        ++s->opens;
        // The one handle value that readToc and readChunk accept.
        return 3;
    }

    static int readToc(void* context, tvn_cd_handle handle, tvn_cd_raw_toc* toc, char* err, size_t errSize)
    {
        State* s = of(context);
        std::lock_guard<std::mutex> lock(s->mutex);
        if (handle != 3) {
            writeError(err, errSize, "fake drive is not open");
            return 0;
        }
        if (!s->tocFailure.isEmpty()) {
            writeError(err, errSize, s->tocFailure);
            return 0;
        }
        std::memset(toc, 0, sizeof *toc);
        int n = 0;
        for (const Track& t : s->tracks) {
            // Leaves room for the closing entry after the last track.
            if (n >= 99)
                break;
            // Numbers run over data tracks as well, unlike those audioTrack takes.
            toc->entries[n] = tvn_cd_toc_entry{n + 1, t.data ? 0x04 : 0x00, t.start, 1};
            ++n;
        }
        // The closing entry holds the end of the disc and is not in entry_count: tracks of 1000
        // and 750 sectors give starts 0 and 1000, an end of 1750 and a count of 2.
        toc->entries[n] = tvn_cd_toc_entry{0xAA, 0, s->end(), 1};
        toc->entry_count = n;
        return 1;
    }

    static int readChunk(void* context, tvn_cd_handle handle, int lba, int count, unsigned char* buffer, int c2,
                         char* err, size_t errSize)
    {
        State* s = of(context);
        std::chrono::microseconds latency;
        {
            // Counted before any check, so refused reads show too. The lock is dropped for the
            // sleep, which keeps the counters readable during a slow read.
            std::lock_guard<std::mutex> lock(s->mutex);
            ++s->reads;
            s->lastC2 = c2 != 0;
            latency = s->latency;
        }
        if (latency.count() > 0)
            std::this_thread::sleep_for(latency);
        std::lock_guard<std::mutex> lock(s->mutex);
        // Only the ends of the disc are checked: sectors of a gap or a data track are served from
        // the generator like the others. On a disc of 1750 sectors, 10 sectors from LBA 1740 pass
        // and 11 are refused.
        if (handle != 3 || count < 1 || count > 16 || !buffer || lba < 0 || lba + count > s->end()) {
            writeError(err, errSize, "invalid fake sector read request");
            return 0;
        }
        // The first matching fault ends the read and alone is counted down. With a fault at LBA
        // 100 set for 2 times, reading 96 to 111 fails twice and then succeeds.
        for (Fault& fault : s->faults) {
            if (fault.times != 0 && fault.lba >= lba && fault.lba < lba + count) {
                if (fault.times > 0)
                    --fault.times;
                writeError(err, errSize, fault.message);
                return 0;
            }
        }
        // Runs under the lock, so a generator must not call drive methods that take it.
        for (int i = 0; i < count; ++i)
            s->generator(lba + i, buffer + size_t(i) * 2352);
        s->sectors += count;
        return 1;
    }

    static int probeC2(void* context, tvn_cd_handle, int)
    {
        State* s = of(context);
        std::lock_guard<std::mutex> lock(s->mutex);
        ++s->probes;
        return s->c2Supported ? 1 : 0;
    }

    static void eject(void* context, tvn_cd_handle)
    {
        State* s = of(context);
        std::lock_guard<std::mutex> lock(s->mutex);
        ++s->ejects;
    }

    static void close(void* context, tvn_cd_handle)
    {
        State* s = of(context);
        std::lock_guard<std::mutex> lock(s->mutex);
        ++s->closes;
    }

    // Fills the table in place, so its address stays the one installed. Needed again whenever
    // hasC2Probe changes, since a null probe_c2 is how a missing probe is shown.
    void rebuildBackend()
    {
        backend.context = this;
        backend.open_drive = &State::open;
        backend.read_toc = &State::readToc;
        backend.read_chunk = &State::readChunk;
        backend.probe_c2 = hasC2Probe ? &State::probeC2 : nullptr;
        backend.eject = &State::eject;
        backend.close_drive = &State::close;
        backend.text_c2_unavailable = hasC2Probe ? "ripping with secure retries"
                                                 : "linux c2 unavailable, using secure retries";
        backend.text_secure = hasC2Probe ? "ripping with secure retries" : "ripping with linux secure retries";
    }
};

FakeDrive::FakeDrive() : d(new State)
{
    d->rebuildBackend();
    discwright_install_test_backend(&d->backend);
}

FakeDrive::~FakeDrive()
{
    // The body runs before d is destroyed, so the backend is withdrawn while its State still
    // exists.
    discwright_install_test_backend(nullptr);
}

int FakeDrive::addAudioTrack(int sectors)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    const int start = d->end();
    d->tracks.push_back(Track{start, sectors, false});
    return start;
}

int FakeDrive::addDataTrack(int sectors, int gapBefore)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    const int start = d->end() + gapBefore;
    d->tracks.push_back(Track{start, sectors, true});
    return start;
}

// The next track added starts at LBA 0 again.
void FakeDrive::clearTracks()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->tracks.clear();
}

void FakeDrive::setDevice(const QString& device)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->device = device.toUtf8();
}

void FakeDrive::setOpenHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->openHook = std::move(hook);
}

QString FakeDrive::lastDriveText() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return QString::fromUtf8(d->lastDrive);
}

// Fills 588 frames of 4 bytes, 2352 in all. The sines alone repeat every 2205 frames, so sectors
// 15 apart would be equal; the noise, hashed from the frame number, tells them apart. It adds -256
// to 255, which keeps the peaks near 12255, well inside 16 bits.
void FakeDrive::defaultSectorPcm(int lba, unsigned char* out)
{
    const double step = 2.0 * M_PI / 44100.0;
    for (int i = 0; i < 588; ++i) {
        const uint32_t frame = uint32_t(lba) * 588u + uint32_t(i);
        uint32_t noise = frame * 2654435761u;
        noise ^= noise >> 15;
        const int left = int(std::lround(12000.0 * std::sin(step * 440.0 * frame))) + int(noise & 0x1ff) - 256;
        const int right = int(std::lround(12000.0 * std::sin(step * 660.0 * frame))) + int((noise >> 9) & 0x1ff) - 256;
        const int16_t samples[2] = {int16_t(left), int16_t(right)};
        std::memcpy(out + i * 4, samples, 4); // little-endian host
    }
}

void FakeDrive::setPcmGenerator(std::function<void(int, unsigned char*)> generator)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // An empty function brings the default content back.
    d->generator = generator ? std::move(generator) : &FakeDrive::defaultSectorPcm;
}

// Asks the generator directly, so faults, latency, disc bounds and counters play no part.
QByteArray FakeDrive::sectorsPcm(int firstLba, int count) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QByteArray pcm(count * 2352, '\0');
    for (int i = 0; i < count; ++i)
        d->generator(firstLba + i, reinterpret_cast<unsigned char*>(pcm.data()) + i * 2352);
    return pcm;
}

int FakeDrive::trackStart(int audioTrackNumber) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    const Track* t = d->audioTrack(audioTrackNumber);
    return t ? t->start : -1;
}

int FakeDrive::trackSectors(int audioTrackNumber) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    const Track* t = d->audioTrack(audioTrackNumber);
    if (!t)
        return 0;
    // The last audio track before a data session ends where its audio ends.
    const auto next = std::next(d->tracks.begin(), (t - d->tracks.data()) + 1);
    // Audio of 1000 sectors and a gap of 11400 put the data at 12400, which gives 1000 again. The
    // second test keeps the length positive when the data starts too early for such a gap.
    if (next != d->tracks.end() && next->data && next->start - 11400 > t->start)
        return next->start - 11400 - t->start;
    // A shorter gap counts as part of the track: data at 1150 after 1000 sectors of audio gives
    // 1150.
    return (next != d->tracks.end() ? next->start : t->start + t->sectors) - t->start;
}

// Holds no lock of its own, as each call inside takes it in turn; the disc must not change between
// them.
QByteArray FakeDrive::trackPcm(int audioTrackNumber) const
{
    const int start = trackStart(audioTrackNumber);
    return start < 0 ? QByteArray() : sectorsPcm(start, trackSectors(audioTrackNumber));
}

// An empty message means no failure, as open tests the text itself; failToc works alike.
void FakeDrive::failOpen(const QString& message)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->openFailure = message.toUtf8();
}

void FakeDrive::failToc(const QString& message)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->tocFailure = message.toUtf8();
}

void FakeDrive::failReadsAt(int lba, const QString& message, int times)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->faults.push_back(Fault{lba, message.toUtf8(), times});
}

// Read latency and the open hook stay as set.
void FakeDrive::clearFaults()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->openFailure.clear();
    d->tocFailure.clear();
    d->faults.clear();
}

void FakeDrive::setReadLatency(std::chrono::microseconds latency)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->latency = latency;
}

void FakeDrive::setC2Probe(bool supported)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Nothing sets this back: even with false the probe stays on offer and answers 0.
    d->hasC2Probe = true;
    d->c2Supported = supported;
    d->rebuildBackend();
}

int FakeDrive::readCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->reads;
}

int FakeDrive::sectorsRead() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->sectors;
}

int FakeDrive::openCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->opens;
}

int FakeDrive::closeCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->closes;
}

int FakeDrive::ejectCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->ejects;
}

int FakeDrive::c2ProbeCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->probes;
}

bool FakeDrive::lastReadWasC2() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->lastC2;
}

void FakeDrive::resetCounters()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // The last drive text and the last C2 flag are kept. Resetting while a drive is open leaves
    // its later close without a counted open.
    d->reads = d->sectors = d->opens = d->closes = d->ejects = d->probes = 0;
}
