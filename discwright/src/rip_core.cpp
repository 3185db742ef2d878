// RipCore: the portable part of the drive functions. Disc probing, the PCM
// stream with its sector cache, whole-track reads and the rip loop, all on
// top of the drive-backend interface.
#include "core.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

// Reads audio discs through a table of backend functions: it probes a disc, streams one track as
// PCM, copies a track into memory and rips all tracks to files. Each of these opens a Drive and
// has tvn_cd_fill_disc_info turn the raw table of contents into a track list before any audio is
// read. Drive closes its handle on every way out, except that tvn_cd_open_audio_stream hands it to
// a stream, which tvn_cd_close_audio_stream must then close. Sector ranges are half-open: end_lba
// is the first sector after the track.
const int kChunkSectors = 16;
const int kSectorBytes = TVN_CD_SECTOR_BYTES;
const int kFramesPerSector = TVN_CD_FRAMES_PER_SECTOR;
// The device path a backend hands back ends up in the disc info, from which
// the player opens the drive again: a backend refuses a path longer than this.
const size_t kDeviceBytes = sizeof(tvn_cd_disc_info::device);
// On an enhanced CD the data session follows the audio session; between the
// last audio sector and the data track's start lie the first session's
// lead-out (6750 sectors), the second session's lead-in (4500) and its
// pregap (150), which the table of contents counts into the last audio track.
const int kSessionGapSectors = 11400;

const char kNoDriveStream[] = "direct cd playback is not implemented on this platform";
const char kNoDrivePcm[] = "cd playback is not available on this platform";
const char kNoDriveRip[] =
    "in-house cd ripping is currently implemented for windows mmc and experimental linux cdrom drives";

// Only the pointer is stored, so an installed table must outlive its use. A Drive or stream keeps
// the pointer it started with, so a change affects later calls only.
std::atomic<const tvn_cd_backend*> g_testBackend{nullptr};

// The result can be null when there is no drive support, so callers test it before making a Drive.
const tvn_cd_backend* currentBackend()
{
    const tvn_cd_backend* installed = g_testBackend.load();
    return installed ? installed : tvn_cd_platform_backend();
}

// An open drive, closed when it goes out of scope.
class Drive
{
public:
    explicit Drive(const tvn_cd_backend* backend) : m_backend(backend) {}
    ~Drive() { close(); }
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    bool open(const char* drive, char* device, size_t deviceSize, char* err, size_t errSize)
    {
        m_handle = m_backend->open_drive(m_backend->context, drive, device, deviceSize, err, errSize);
        return m_handle != TVN_CD_INVALID_HANDLE;
    }

    // Needs an open handle. The raw table starts zeroed, so entries the backend leaves alone count
    // as not valid.
    bool readDisc(const char* device, tvn_cd_disc_info* disc, char* err, size_t errSize)
    {
        std::unique_ptr<tvn_cd_raw_toc> toc(new tvn_cd_raw_toc{});
        if (!m_backend->read_toc(m_backend->context, m_handle, toc.get(), err, errSize))
            return false;
        return tvn_cd_fill_disc_info(toc.get(), device, disc, err, errSize) != 0;
    }

    bool read(int lba, int count, unsigned char* buffer, int c2, char* err, size_t errSize)
    {
        return m_backend->read_chunk(m_backend->context, m_handle, lba, count, buffer, c2, err, errSize) != 0;
    }

    bool probeC2(int lba)
    {
        // probe_c2 is the one optional function in the table; a null pointer means no C2 support.
        return m_backend->probe_c2 && m_backend->probe_c2(m_backend->context, m_handle, lba);
    }

    void eject() { m_backend->eject(m_backend->context, m_handle); }

    void close()
    {
        if (m_handle != TVN_CD_INVALID_HANDLE)
            m_backend->close_drive(m_backend->context, m_handle);
        // Marking the handle invalid makes a second close harmless, so the destructor can follow
        // an explicit close.
        m_handle = TVN_CD_INVALID_HANDLE;
    }

    // Hands the open handle over to a stream.
    tvn_cd_handle release()
    {
        tvn_cd_handle handle = m_handle;
        // The destructor now has nothing to close; closing the handle becomes the caller's duty.
        m_handle = TVN_CD_INVALID_HANDLE;
        return handle;
    }

private:
    const tvn_cd_backend* m_backend;
    tvn_cd_handle m_handle = TVN_CD_INVALID_HANDLE;
};

bool samePath(const char* a, const char* b)
{
#if defined(_WIN32) || defined(__APPLE__)
    // These file systems fold case: "Intro.wav" and "intro.wav" are one file.
    for (; *a && *b; ++a, ++b) {
        // Only A to Z are folded; other letters must match byte for byte.
        char ca = (*a >= 'A' && *a <= 'Z') ? char(*a - 'A' + 'a') : *a;
        char cb = (*b >= 'A' && *b <= 'Z') ? char(*b - 'A' + 'a') : *b;
        if (ca != cb)
            return false;
    }
    // Equal only when both strings ended together: "a" against "ab" stops with the terminator
    // facing 'b'.
    return *a == *b;
#else
    return strcmp(a, b) == 0;
#endif
}

// Calls the caller's progress function; false when it asks to stop.
bool report(tvn_cd_progress_fn progress, void* user, int percent, int track, int trackCount, const char* text)
{
    // Without a progress function nobody can cancel, so the work goes on.
    if (!progress)
        return true;
    tvn_cd_progress_info info;
    info.percent = percent;
    info.track = track;
    info.track_count = trackCount;
    info.text = text;
    return progress(&info, user) != 0;
}

int percentOf(long long done, long long total)
{
    // The product is formed in long long to keep done * 100 from overflowing. 150 of 600 gives 25,
    // and an empty total gives 0 instead of a division by zero.
    return total > 0 ? int(done * 100 / total) : 0;
}

// Files of one track that are not yet in their final place, removed when
// the track does not finish.
struct PendingFiles {
    FILE* file = nullptr;
    std::string wav;
    std::string encoded;

    void discard()
    {
        // The file is closed before it is removed, since Windows does not delete a file that is
        // still open this way. An empty name means there is nothing to remove, so clearing a name
        // is how a finished file is kept.
        if (file)
            fclose(file);
        file = nullptr;
        if (!wav.empty())
            tvn_cd_remove(wav.c_str());
        if (!encoded.empty())
            tvn_cd_remove(encoded.c_str());
        wav.clear();
        encoded.clear();
    }
};

// Settles every name, then handles the tracks one by one: raw audio goes into a temporary WAV, the
// header is completed, and the file is renamed or encoded and then renamed. A final name is
// reached only by that rename, so a failed or cancelled track leaves no partial file there. Tracks
// finished earlier stay on disk. Returns 1 when all tracks are done, otherwise 0.
int rip(const tvn_cd_options* request, tvn_cd_progress_fn progress, void* user, char* err, size_t errSize)
{
    if (!request) {
        tvn_cd_set_error(err, errSize, "rip request is empty");
        return 0;
    }
    // A copy, so that the backend can be set without changing the caller's options.
    tvn_cd_options options = *request;
    options.backend = TVN_CD_BACKEND_DISCWRIGHT;
    if (tvn_cd_empty(options.dest)) {
        tvn_cd_set_error(err, errSize, "destination is empty");
        return 0;
    }
    const tvn_cd_backend* backend = currentBackend();
    if (!backend) {
        tvn_cd_set_error(err, errSize, "%s", kNoDriveRip);
        return 0;
    }
    const char* format = tvn_cd_effective_format(&options);
    const bool wav = tvn_cd_format_is_wav(format);

    Drive drive(backend);
    char device[kDeviceBytes] = "";
    // The record takes 52916 bytes, so it is kept on the heap rather than the stack.
    std::unique_ptr<tvn_cd_disc_info> disc(new tvn_cd_disc_info{});
    if (!drive.open(options.drive, device, sizeof device, err, errSize))
        return 0;
    if (!drive.readDisc(device, disc.get(), err, errSize))
        return 0;

    // Every track's final name, checked before anything is written: two
    // tracks expanding to one file would silently overwrite each other.
    const int count = disc->track_count;
    std::vector<std::string> paths(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        char path[2048];
        tvn_cd_track_path(&options, disc.get(), i, path, sizeof path);
        paths[size_t(i)] = path;
        // Each name is compared with all earlier ones. A pattern of "{album}" gives every track
        // the same name, so a disc with two tracks stops here with tracks 1 and 2.
        for (int j = 0; j < i; ++j) {
            if (samePath(paths[size_t(j)].c_str(), path)) {
                tvn_cd_set_error(err, errSize, "tracks %d and %d would both be written to %s",
                                 disc->tracks[j].number, disc->tracks[i].number, path);
                return 0;
            }
        }
    }

    if (!tvn_cd_mkdirs(options.dest)) {
        tvn_cd_set_error(err, errSize, "could not create destination folder");
        return 0;
    }
    // Asked before any audio is read, so a format that cannot be written fails without a long rip.
    if (!tvn_cd_can_write_format(format, err, errSize))
        return 0;

    long long total = 0;
    // Progress is counted in sectors over the whole disc, so a long track moves the percentage
    // more than a short one.
    for (int i = 0; i < count; ++i)
        total += disc->tracks[i].sectors;
    long long done = 0;

    const char* correction = tvn_cd_effective_correction(&options);
    const bool c2Asked = strcmp(correction, "c2") == 0;
    // The drive is probed only when C2 was asked for, on the first sector of the first track; the
    // count test guards that access.
    const bool c2 = c2Asked && count > 0 && drive.probeC2(disc->tracks[0].start_lba);
    // Three cases: C2 asked for and available, C2 asked for but missing, and another correction
    // mode. The backend words the last two.
    const char* opening = c2 ? "ripping with c2 correction"
                             : c2Asked ? backend->text_c2_unavailable : backend->text_secure;
    if (!report(progress, user, 0, 0, count, opening)) {
        tvn_cd_set_error(err, errSize, "cancelled");
        return 0;
    }

    std::vector<unsigned char> chunk(size_t(kChunkSectors) * kSectorBytes);
    char text[64];
    for (int i = 0; i < count; ++i) {
        const tvn_cd_track_info& track = disc->tracks[i];
        const std::string& path = paths[size_t(i)];
        PendingFiles pending;
        // "song.wav" is written as "song.wav.tmp.wav" in the same folder, so the last step is a
        // rename within one folder.
        pending.wav = path + ".tmp.wav";

        char parent[2048];
        tvn_cd_parent_dir(path.c_str(), parent, sizeof parent);
        // Needed for each track, because the pattern can put tracks in different folders. The
        // result is not tested here, as a missing folder makes the open below fail.
        tvn_cd_mkdirs(parent);
        pending.file = tvn_cd_fopen(pending.wav.c_str(), "wb");
        if (!pending.file) {
            pending.wav.clear(); // not ours to remove
            tvn_cd_set_error(err, errSize, "could not create output file");
            return 0;
        }
        // The sizes are not known yet, so the header goes out with 0 and is patched after the
        // audio.
        if (!tvn_cd_write_wav_header(pending.file, 0)) {
            pending.discard();
            tvn_cd_set_error(err, errSize, "could not write output file");
            return 0;
        }

        unsigned long long bytes = 0;
        int lba = track.start_lba;
        while (lba < track.end_lba) {
            // The last read takes what is left: 100 sectors make six reads of 16 and one of 4.
            const int n = track.end_lba - lba < kChunkSectors ? track.end_lba - lba : kChunkSectors;
            if (!drive.read(lba, n, chunk.data(), c2 ? 1 : 0, err, errSize)) {
                // The message from the drive is left in err as it is.
                pending.discard();
                return 0;
            }
            const size_t size = size_t(n) * kSectorBytes;
            if (fwrite(chunk.data(), 1, size, pending.file) != size) {
                pending.discard();
                tvn_cd_set_error(err, errSize, "could not write output file");
                return 0;
            }
            lba += n;
            done += n;
            bytes += size;
            snprintf(text, sizeof text, "ripping track %d of %d", i + 1, count);
            // Called after each chunk, so a cancel takes effect within 16 sectors.
            if (!report(progress, user, percentOf(done, total), i + 1, count, text)) {
                pending.discard();
                tvn_cd_set_error(err, errSize, "cancelled");
                return 0;
            }
        }

        // The order matters: the info part follows the audio, and its returned size is needed to
        // patch the header while the file is still open.
        const unsigned int info = tvn_cd_write_wav_info(pending.file, &options, disc.get(), &track);
        const bool patched = tvn_cd_patch_wav_sizes(pending.file, (unsigned int)bytes, info) != 0;
        // Buffered data may fail to reach the disk as late as the flush or the close, so both
        // results count. The steps run one after another whatever the earlier ones returned, so
        // the file gets closed in each case.
        const bool flushed = fflush(pending.file) == 0 && !ferror(pending.file);
        const bool closed = fclose(pending.file) == 0;
        // Cleared even when fclose failed, as the pointer may not be used again and discard would
        // close it a second time.
        pending.file = nullptr;
        if (!patched || !flushed || !closed) {
            pending.discard();
            tvn_cd_set_error(err, errSize, "could not write output file");
            return 0;
        }
        // Runs on the closed file and before the move, so a failed check never replaces a file
        // already at the final path.
        if (options.verify && !tvn_cd_verify_file_size(pending.wav.c_str(), bytes)) {
            pending.discard();
            tvn_cd_set_error(err, errSize, "verification failed");
            return 0;
        }

        if (wav) {
            if (!tvn_cd_replace_file(pending.wav.c_str(), path.c_str())) {
                pending.discard();
                tvn_cd_set_error(err, errSize, "could not move finished file into place");
                return 0;
            }
            // The temporary name has become the final one. PendingFiles has no destructor, so
            // leaving here removes nothing.
            continue;
        }

        // Encoding is still to come, so the figure is held at 99 even when the last sector of the
        // disc has been read.
        int percent = total > 0 ? percentOf(done, total) : 99;
        if (percent > 99)
            percent = 99;
        snprintf(text, sizeof text, "encoding track %d of %d", i + 1, count);
        if (!report(progress, user, percent, i + 1, count, text)) {
            pending.discard();
            tvn_cd_set_error(err, errSize, "cancelled");
            return 0;
        }
        // The name is recorded before encoding starts, so that discard also removes a partly
        // encoded file.
        pending.encoded = path + ".part";
        if (!tvn_cd_encode_ffmpeg(pending.wav.c_str(), pending.encoded.c_str(), format, bytes, &options,
                                  disc.get(), &track, err, errSize)) {
            pending.discard();
            return 0;
        }
        if (!tvn_cd_replace_file(pending.encoded.c_str(), path.c_str())) {
            pending.discard();
            tvn_cd_set_error(err, errSize, "could not move finished file into place");
            return 0;
        }
        // The encoded file is in place under its final name; forgetting the old name leaves only
        // the WAV for discard.
        pending.encoded.clear();
        pending.discard(); // the temporary WAV
    }

    // Ejecting needs the open handle, so it comes before the close.
    if (options.eject)
        drive.eject();
    drive.close();
    // The answer is ignored, as there is nothing left to cancel.
    report(progress, user, 100, count, count, "rip complete");
    return 1;
}

} // namespace

// An open track and the drive handle it owns. position counts frames from the start of the track,
// one frame being two 16-bit samples. cache holds cache_count sectors beginning at cache_lba, and
// a cache_lba of -1 means it is empty.
struct tvn_cd_audio_stream {
    const tvn_cd_backend* backend;
    tvn_cd_handle handle;
    tvn_cd_disc_info disc;
    int track_index;
    int start_lba;
    int end_lba;
    int position;
    int cache_lba;
    int cache_count;
    int c2;
    unsigned char cache[kChunkSectors * kSectorBytes];
};

// Builds the track list from the raw table of contents. Tracks are numbered by their place among
// the audio tracks kept, so a skipped data track leaves no gap. disc is zeroed first, even when
// the call then fails, so device must not point into it.
int tvn_cd_fill_disc_info(const tvn_cd_raw_toc* toc, const char* device, tvn_cd_disc_info* disc, char* err,
                          size_t err_size)
{
    memset(disc, 0, sizeof *disc);
    tvn_cd_copy(disc->device, sizeof disc->device, device);
    tvn_cd_copy(disc->album, sizeof disc->album, "audio cd");
    tvn_cd_copy(disc->album_artist, sizeof disc->album_artist, "unknown artist");

    uint32_t hash = 0;
    int taken = 0;
    // Each track ends where the next entry begins, so entry i + 1 is read too. With the count held
    // to 99 the furthest index touched is 99, the entry that closes the last track.
    const int entries = toc->entry_count < 99 ? toc->entry_count : 99;
    for (int i = 0; i < entries && taken < TVN_CD_MAX_TRACKS; ++i) {
        const tvn_cd_toc_entry& entry = toc->entries[i];
        const tvn_cd_toc_entry& next = toc->entries[i + 1];
        // Bit 0x04 of control marks a data track. An entry is also skipped when its successor is
        // not valid, because its end would be unknown.
        if (!entry.valid || !next.valid || (entry.control & 0x04))
            continue;
        const int start = entry.lba < 0 ? 0 : entry.lba;
        int end = next.lba;
        // Applies to an audio track directly before a data track: start 180000 and next 211400
        // give end 200000. The entry after the last track is left out of this, and so is a track
        // too short to hold the gap.
        if (i + 1 < entries && (next.control & 0x04) && end - kSessionGapSectors > start)
            end -= kSessionGapSectors;
        // An empty or reversed range is passed over without using up a track number.
        if (start >= end)
            continue;
        tvn_cd_track_info& track = disc->tracks[taken];
        track.number = taken + 1;
        track.start_lba = start;
        track.end_lba = end;
        track.sectors = end - start;
        snprintf(track.title, sizeof track.title, "track %02d", track.number);
        // Unsigned arithmetic wraps on overflow, so the sum is well defined. The multiplication
        // makes the order of the tracks count.
        hash = hash * 131u + uint32_t(start) + uint32_t(track.sectors) + uint32_t(track.number);
        ++taken;
    }
    disc->track_count = taken;
    // Eight hex digits that depend only on the track count and on each track's start, length and
    // number, so the same table gives the same id. Changing the formula would change names built
    // with {disc id}.
    snprintf(disc->disc_id, sizeof disc->disc_id, "%08x", (uint32_t(taken) * 73244475u) ^ hash);
    if (taken == 0) {
        tvn_cd_set_error(err, err_size, "disc has no readable audio tracks");
        return 0;
    }
    return 1;
}

extern "C" {

// Passing null goes back to the platform backend.
DISCWRIGHT_API void discwright_install_test_backend(const tvn_cd_backend* backend)
{
    g_testBackend.store(backend);
}

DISCWRIGHT_API int tvn_cd_probe_disc(const tvn_cd_options* options, tvn_cd_disc_info* disc)
{
    const tvn_cd_backend* backend = currentBackend();
    if (!options || !disc || !backend)
        return 0;
    Drive drive(backend);
    char device[kDeviceBytes] = "";
    // There is no error parameter, so messages from the drive end here and the caller sees only 0.
    char err[512];
    // The disc is read into a local record first, so the caller's record is untouched when a step
    // fails.
    std::unique_ptr<tvn_cd_disc_info> read(new tvn_cd_disc_info{});
    if (!drive.open(options->drive, device, sizeof device, err, sizeof err) ||
        !drive.readDisc(device, read.get(), err, sizeof err))
        return 0;
    *disc = *read;
    return 1;
}

// Opens a drive and returns a stream on one track, positioned at its start. Null options are
// allowed and act as zeroed ones, which gives the default correction. disc_out is optional and
// written only on success. The caller ends the stream with tvn_cd_close_audio_stream.
DISCWRIGHT_API tvn_cd_audio_stream* tvn_cd_open_audio_stream(const tvn_cd_options* options, int track,
                                                             tvn_cd_disc_info* disc_out, char* err,
                                                             size_t err_size)
{
    const tvn_cd_backend* backend = currentBackend();
    if (!backend) {
        tvn_cd_set_error(err, err_size, "%s", kNoDriveStream);
        return nullptr;
    }
    tvn_cd_options copy{};
    if (options)
        copy = *options;
    copy.backend = TVN_CD_BACKEND_DISCWRIGHT;

    Drive drive(backend);
    char device[kDeviceBytes] = "";
    std::unique_ptr<tvn_cd_disc_info> disc(new tvn_cd_disc_info{});
    if (!drive.open(copy.drive, device, sizeof device, err, err_size) ||
        !drive.readDisc(device, disc.get(), err, err_size))
        return nullptr;

    int index = -1;
    for (int i = 0; i < disc->track_count; ++i) {
        if (disc->tracks[i].number == track) {
            index = i;
            break;
        }
    }
    // A number of zero or below opens the first track. On a disc with 12 tracks, 0 opens track 1
    // and 13 is refused.
    if (index < 0 && disc->track_count > 0) {
        if (track <= 0)
            index = 0;
        else if (track <= disc->track_count)
            index = track - 1;
    }
    if (index < 0) {
        tvn_cd_set_error(err, err_size, "cd track was not found");
        return nullptr;
    }

    // Paired with free in tvn_cd_close_audio_stream. If it fails, drive still owns the handle and
    // closes it on return.
    auto* stream = static_cast<tvn_cd_audio_stream*>(calloc(1, sizeof(tvn_cd_audio_stream)));
    if (!stream) {
        tvn_cd_set_error(err, err_size, "could not allocate cd stream");
        return nullptr;
    }
    stream->backend = backend;
    stream->disc = *disc;
    stream->track_index = index;
    stream->start_lba = disc->tracks[index].start_lba;
    stream->end_lba = disc->tracks[index].end_lba;
    stream->position = 0;
    // The zero left by calloc would be a real sector number, so an empty cache has to be marked
    // with -1.
    stream->cache_lba = -1;
    stream->cache_count = 0;
    // The probe must come before release, after which drive no longer has a handle to ask with.
    stream->c2 = strcmp(tvn_cd_effective_correction(&copy), "c2") == 0 && drive.probeC2(stream->start_lba);
    stream->handle = drive.release();
    if (disc_out)
        *disc_out = *disc;
    return stream;
}

// The length is in frames; the number of 16-bit samples is twice that. A null stream gives 0.
DISCWRIGHT_API int tvn_cd_audio_stream_duration(const tvn_cd_audio_stream* stream)
{
    if (!stream || stream->start_lba >= stream->end_lba)
        return 0;
    return (stream->end_lba - stream->start_lba) * kFramesPerSector;
}

DISCWRIGHT_API int tvn_cd_audio_stream_position(const tvn_cd_audio_stream* stream)
{
    return stream ? stream->position : 0;
}

DISCWRIGHT_API int tvn_cd_audio_stream_seek(tvn_cd_audio_stream* stream, int frame)
{
    if (!stream)
        return 0;
    const int duration = tvn_cd_audio_stream_duration(stream);
    // The target is clamped to the track. The very end is allowed, and a read from there returns
    // 0.
    stream->position = frame < 0 ? 0 : frame > duration ? duration : frame;
    // The cache is emptied, so the next read asks the drive again even for a sector that was held.
    stream->cache_lba = -1;
    stream->cache_count = 0;
    return 1;
}

// Returns the number of frames delivered, which is less than asked for at the end of the track,
// and 0 for bad arguments or when already at the end. -1 means the drive failed before one frame
// was copied. out must have room for frames * 2 samples.
DISCWRIGHT_API int tvn_cd_audio_stream_read(tvn_cd_audio_stream* stream, int16_t* out, int frames, char* err,
                                            size_t err_size)
{
    if (!stream || !out || frames <= 0)
        return 0;
    const int duration = tvn_cd_audio_stream_duration(stream);
    int delivered = 0;
    while (delivered < frames && stream->position < duration) {
        // Each pass copies the least of three amounts: what is left of the track, of the current
        // sector and of the request. It therefore never crosses a sector border, and a position
        // inside a sector is resumed at the right offset.
        const int offset = stream->position % kFramesPerSector;
        int n = duration - stream->position;
        if (kFramesPerSector - offset < n)
            n = kFramesPerSector - offset;
        if (frames - delivered < n)
            n = frames - delivered;

        const int sector = stream->start_lba + stream->position / kFramesPerSector;
        if (stream->cache_lba < 0 || sector < stream->cache_lba ||
            sector >= stream->cache_lba + stream->cache_count) {
            // A refill starts at the sector needed and reads ahead up to 16, but stops at the end
            // of the track.
            int count = stream->end_lba - sector;
            if (count > kChunkSectors)
                count = kChunkSectors;
            bool ok = count > 0;
            if (!ok)
                tvn_cd_set_error(err, err_size, "cd stream reached the end of the track");
            else
                ok = stream->backend->read_chunk(stream->backend->context, stream->handle, sector, count,
                                                 stream->cache, stream->c2, err, err_size) != 0;
            if (!ok) {
                stream->cache_lba = -1;
                stream->cache_count = 0;
                // Frames already copied are handed over first. position has moved only past those,
                // so the next call tries the same sector again and returns -1 if it still fails.
                return delivered > 0 ? delivered : -1;
            }
            stream->cache_lba = sector;
            stream->cache_count = count;
        }
        // A frame takes 4 bytes, two samples of 2 bytes each.
        const unsigned char* from = stream->cache + size_t(sector - stream->cache_lba) * kSectorBytes +
                                    size_t(offset) * 4;
        memcpy(out + size_t(delivered) * 2, from, size_t(n) * 4);
        delivered += n;
        stream->position += n;
    }
    return delivered;
}

// Null is accepted. The drive is closed before the memory is freed, because the handle and backend
// are stored in the stream.
DISCWRIGHT_API void tvn_cd_close_audio_stream(tvn_cd_audio_stream* stream)
{
    if (!stream)
        return;
    if (stream->handle != TVN_CD_INVALID_HANDLE)
        stream->backend->close_drive(stream->backend->context, stream->handle);
    free(stream);
}

// Reads a whole track into the caller's buffer. The track number must match exactly, with no
// fallback to the first track as in tvn_cd_open_audio_stream. On failure out_bytes is 0 and
// disc_out is untouched, but the buffer may already hold part of the audio.
DISCWRIGHT_API int tvn_cd_read_track_pcm(const tvn_cd_options* options, int track, void* buffer, size_t capacity,
                                         size_t* out_bytes, tvn_cd_disc_info* disc_out, char* err, size_t err_size)
{
    if (out_bytes)
        *out_bytes = 0;
    if (!options || track <= 0 || !buffer) {
        tvn_cd_set_error(err, err_size, "invalid cd playback request");
        return 0;
    }
    const tvn_cd_backend* backend = currentBackend();
    if (!backend) {
        tvn_cd_set_error(err, err_size, "%s", kNoDrivePcm);
        return 0;
    }
    Drive drive(backend);
    char device[kDeviceBytes] = "";
    std::unique_ptr<tvn_cd_disc_info> disc(new tvn_cd_disc_info{});
    if (!drive.open(options->drive, device, sizeof device, err, err_size) ||
        !drive.readDisc(device, disc.get(), err, err_size))
        return 0;
    const tvn_cd_track_info* found = nullptr;
    for (int i = 0; i < disc->track_count; ++i) {
        if (disc->tracks[i].number == track)
            found = &disc->tracks[i];
    }
    if (!found) {
        tvn_cd_set_error(err, err_size, "cd track not found");
        return 0;
    }
    // The size is checked before the first read, so a small buffer is refused untouched.
    const size_t needed = size_t(found->sectors) * kSectorBytes;
    if (capacity < needed) {
        tvn_cd_set_error(err, err_size, "cd playback buffer is too small");
        return 0;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (int lba = found->start_lba; lba < found->end_lba;) {
        const int n = found->end_lba - lba < kChunkSectors ? found->end_lba - lba : kChunkSectors;
        // The target follows from the distance to the track's start, so each chunk lands right
        // behind the one before. C2 is not requested here.
        if (!drive.read(lba, n, bytes + size_t(lba - found->start_lba) * kSectorBytes, 0, err, err_size))
            return 0;
        lba += n;
    }
    if (disc_out)
        *disc_out = *disc;
    if (out_bytes)
        *out_bytes = needed;
    return 1;
}

DISCWRIGHT_API int tvn_cd_rip_disc(const tvn_cd_options* options, tvn_cd_progress_fn progress, void* user,
                                   char* err, size_t err_size)
{
    // Cleared first, so that text found in err afterwards comes from this call.
    if (err && err_size > 0)
        err[0] = '\0';
    return rip(options, progress, user, err, err_size);
}

} // extern "C"
