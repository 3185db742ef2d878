// The Windows drive backend: the CD-ROM table-of-contents request, MMC READ
// CD through SCSI pass-through (optionally with C2 error flags) and the
// CD-ROM raw read as a fallback.
#include "core.h"

#if defined(_WIN32)

#include <windows.h>
#include <winioctl.h>

#include <ntddcdrm.h>
#include <ntddscsi.h>
#include <stddef.h>
#include <string.h>

#include <vector>

namespace {

const int kMaxSectors = 16;
const int kAudioBytes = 2352;
// One C2 bit for each audio byte: 2352 / 8 = 294.
const int kC2Bytes = 294;
const int kC2SlotBytes = kAudioBytes + kC2Bytes; // 2646
const int kAttempts = 6;
const int kC2Attempts = 4;

// One buffer for the request and its answer: the pass-through header, the
// sense data and room for 16 slots of audio with C2 flags.
struct PassThroughBlock {
    // The offsets handed to the driver are taken from this layout. On 64-bit the fields add up to
    // 56 + 4 + 64 + 42336 = 42460 bytes, and 8-byte alignment pads the block to 42464.
    SCSI_PASS_THROUGH header;
    ULONG spare;
    UCHAR sense[64];
    UCHAR data[kMaxSectors * kC2SlotBytes];
};

#if defined(_WIN64)
static_assert(sizeof(SCSI_PASS_THROUGH) == 56, "pass-through header layout");
static_assert(offsetof(PassThroughBlock, sense) == 60, "sense offset");
static_assert(offsetof(PassThroughBlock, data) == 124, "data offset");
static_assert(sizeof(PassThroughBlock) == 42464, "pass-through block size");
#endif

HANDLE toHandle(tvn_cd_handle handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

// The code comes in as a parameter, so callers must fetch GetLastError() before another system
// call can replace it.
void setSystemError(char* err, size_t err_size, const char* text, DWORD code)
{
    tvn_cd_set_error(err, err_size, "%s (%lu)", text, static_cast<unsigned long>(code));
}

// Turns a drive text into a device path: "auto" or nothing means the first
// CD-ROM drive, whose letter then goes through the usual rule.
int tvn_cd_win_resolve_drive(const char* drive, char* out, size_t size)
{
    char letter[4] = "";
    if (tvn_cd_empty(drive) || strcmp(drive, "auto") == 0) {
        const DWORD mask = GetLogicalDrives();
        for (int i = 0; i < 26 && !letter[0]; ++i) {
            if (!(mask & (1u << i)))
                continue;
            // GetDriveTypeA wants a root directory with its trailing backslash, but only the first
            // two characters, such as "D:", are kept as the drive text.
            char root[4] = {char('A' + i), ':', '\\', '\0'};
            if (GetDriveTypeA(root) == DRIVE_CDROM)
                snprintf(letter, sizeof letter, "%.2s", root);
        }
        if (!letter[0])
            return 0;
        drive = letter;
    }
    return tvn_cd_drive_device_path(drive, out, size);
}

tvn_cd_handle tvn_cd_win_open_drive(void*, const char* drive, char* device, size_t device_size, char* err,
                                    size_t err_size)
{
    char path[64];
    // A named drive is converted once before the resolver runs, so that a name that cannot be used
    // gets its own message instead of "no cd drive found". The length test also covers the
    // caller's `device` buffer, which receives the path.
    if (!tvn_cd_empty(drive) && strcmp(drive, "auto") != 0
        && (!tvn_cd_drive_device_path(drive, path, sizeof path) || (device && strlen(path) >= device_size))) {
        // Cut short, the path could name another device.
        setSystemError(err, err_size, "could not open cd drive", ERROR_FILENAME_EXCED_RANGE);
        return TVN_CD_INVALID_HANDLE;
    }
    if (!tvn_cd_win_resolve_drive(drive, path, sizeof path)) {
        tvn_cd_set_error(err, err_size, "no cd drive found");
        return TVN_CD_INVALID_HANDLE;
    }
    tvn_cd_copy(device, device_size, path);
    // SCSI pass-through needs a handle with read and write access, so that is tried first. A
    // read-only handle can still serve the table of contents and the raw read that plain attempts
    // fall back on.
    const DWORD accesses[] = {GENERIC_READ | GENERIC_WRITE, GENERIC_READ, 0};
    for (DWORD access : accesses) {
        HANDLE handle = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE)
            return reinterpret_cast<tvn_cd_handle>(handle);
    }
    // This is the error of the last attempt, the one asking for no access rights; earlier errors
    // are dropped.
    setSystemError(err, err_size, "could not open cd drive", GetLastError());
    return TVN_CD_INVALID_HANDLE;
}

int msfToLba(const UCHAR address[4])
{
    // A minute has 60 x 75 = 4500 frames, and LBA 0 lies at 00:02:00, hence the 150. So 03:10:20
    // becomes 13500 + 750 + 20 - 150 = 14120. Byte 0 of the address is reserved.
    return address[1] * 4500 + address[2] * 75 + address[3] - 150;
}

int tvn_cd_win_read_toc(void*, tvn_cd_handle handle, tvn_cd_raw_toc* toc, char* err, size_t err_size)
{
    if (toHandle(handle) == INVALID_HANDLE_VALUE || !toc) {
        tvn_cd_set_error(err, err_size, "invalid cd drive handle");
        return 0;
    }
    CDROM_TOC raw;
    memset(&raw, 0, sizeof raw);
    DWORD returned = 0;
    if (!DeviceIoControl(toHandle(handle), IOCTL_CDROM_READ_TOC, nullptr, 0, &raw, sizeof raw, &returned,
                         nullptr)) {
        setSystemError(err, err_size, "could not read cd toc", GetLastError());
        return 0;
    }
    // Rejecting these headers first guarantees that the track count below is at least 1.
    if (raw.FirstTrack == 0 || raw.LastTrack < raw.FirstTrack) {
        tvn_cd_set_error(err, err_size, "disc has no audio tracks");
        return 0;
    }
    memset(toc, 0, sizeof *toc);
    // TrackData starts at the disc's first track, whatever its number: tracks 3 to 7 give n = 5,
    // in entries 0 to 4, with the lead-out in entry 5. The cap at 99 keeps index n inside the 100
    // entries of TrackData. `entry_count` leaves the lead-out uncounted.
    int n = raw.LastTrack - raw.FirstTrack + 1;
    if (n > TVN_CD_MAX_TRACKS)
        n = TVN_CD_MAX_TRACKS;
    // Entry n is the lead-out that follows the last track.
    for (int i = 0; i <= n; ++i) {
        const TRACK_DATA& entry = raw.TrackData[i];
        toc->entries[i].number = entry.TrackNumber;
        toc->entries[i].control = entry.Control;
        toc->entries[i].lba = msfToLba(entry.Address);
        toc->entries[i].valid = 1;
    }
    toc->entry_count = n;
    return 1;
}

// One MMC READ CD of `count` sectors; with `c2` each slot carries the 294
// C2 error bytes after its audio. Judged by the SCSI status byte alone.
int tvn_cd_win_scsi_read_cd(HANDLE handle, int lba, int count, bool c2, unsigned char* buffer, DWORD* length,
                            char* err, size_t err_size)
{
    const DWORD slot = c2 ? kC2SlotBytes : kAudioBytes;
    // The vector zero-fills the block, so header fields and command bytes not set below are sent
    // as 0.
    std::vector<unsigned char> storage(sizeof(PassThroughBlock));
    auto* block = reinterpret_cast<PassThroughBlock*>(storage.data());
    SCSI_PASS_THROUGH& h = block->header;
    h.Length = sizeof(SCSI_PASS_THROUGH);
    h.CdbLength = 12;
    h.SenseInfoLength = sizeof block->sense;
    h.DataIn = SCSI_IOCTL_DATA_IN;
    // The largest request, 16 sectors with C2, is 16 x 2646 = 42336 bytes and exactly fills
    // `data`.
    h.DataTransferLength = DWORD(count) * slot;
    h.TimeOutValue = 45;
    // The driver finds both areas by their offset from the start of the block, which is why one
    // block serves as input and output of the call.
    h.DataBufferOffset = offsetof(PassThroughBlock, data);
    h.SenseInfoOffset = offsetof(PassThroughBlock, sense);
    h.Cdb[0] = 0xBE;
    h.Cdb[1] = 0x04; // expected sector type: CD-DA
    // The command takes its numbers high byte first: LBA 100000 is sent as 00 01 86 A0.
    h.Cdb[2] = UCHAR(lba >> 24);
    h.Cdb[3] = UCHAR(lba >> 16);
    h.Cdb[4] = UCHAR(lba >> 8);
    h.Cdb[5] = UCHAR(lba);
    h.Cdb[6] = UCHAR(count >> 16);
    h.Cdb[7] = UCHAR(count >> 8);
    h.Cdb[8] = UCHAR(count);
    h.Cdb[9] = c2 ? 0x12 : 0x10; // user data, plus the C2 error flags
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH, block, sizeof *block, block, sizeof *block, &returned,
                         nullptr)) {
        setSystemError(err, err_size, c2 ? "c2 scsi read failed" : "scsi sector read failed", GetLastError());
        return 0;
    }
    // A successful DeviceIoControl means only that the command was carried to the drive; the
    // drive's own refusal shows up here.
    if (h.ScsiStatus != 0) {
        tvn_cd_set_error(err, err_size, c2 ? "c2 scsi read rejected (%u)" : "scsi sector read rejected (%u)",
                         unsigned(h.ScsiStatus));
        return 0;
    }
    // `buffer` must hold `count` whole slots, so 2646 bytes a sector with C2 and 2352 without. It
    // is written only after success.
    memcpy(buffer, block->data, size_t(count) * slot);
    if (length)
        *length = DWORD(count) * slot;
    return 1;
}

// One CD-ROM raw read of `count` sectors in CD-DA mode. The disk offset is
// counted in 2048-byte units, whatever the sector size.
int tvn_cd_win_raw_read(HANDLE handle, LONGLONG offset, int count, unsigned char* buffer, DWORD* length,
                        char* err, size_t err_size)
{
    RAW_READ_INFO info;
    memset(&info, 0, sizeof info);
    info.DiskOffset.QuadPart = offset;
    info.SectorCount = DWORD(count);
    info.TrackMode = CDDA;
    const DWORD expected = DWORD(count) * kAudioBytes;
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_CDROM_RAW_READ, &info, sizeof info, buffer, expected, &returned, nullptr)) {
        setSystemError(err, err_size, "raw sector read failed", GetLastError());
        return 0;
    }
    // A short transfer counts as a failure, so the caller never takes a partly filled buffer for a
    // full chunk.
    if (returned < expected) {
        tvn_cd_set_error(err, err_size, "raw sector read was short (%lu/%lu)", static_cast<unsigned long>(returned),
                         static_cast<unsigned long>(expected));
        return 0;
    }
    if (length)
        *length = returned;
    return 1;
}

// One attempt at a chunk. A C2-checked attempt is one READ CD with C2 flags.
// A plain one tries READ CD and then the raw read; only the raw read at
// LBA x 2048 addresses the same sector, so there is no second guess at
// another offset that could return the wrong audio.
int tvn_cd_win_read_attempt(HANDLE handle, int lba, int count, bool c2, unsigned char* buffer, DWORD* length,
                            char* err, size_t err_size)
{
    if (count < 1 || count > kMaxSectors || !buffer) {
        tvn_cd_set_error(err, err_size, "invalid sector read request");
        return 0;
    }
    if (c2) {
        char message[256] = "";
        if (tvn_cd_win_scsi_read_cd(handle, lba, count, true, buffer, length, message, sizeof message))
            return 1;
        tvn_cd_set_error(err, err_size, "%s", message[0] ? message : "c2 read failed");
        return 0;
    }
    // Each method writes into its own text, so that when both fail the caller sees both reasons,
    // joined by a semicolon.
    char scsi[256] = "";
    char raw[256] = "";
    if (tvn_cd_win_scsi_read_cd(handle, lba, count, false, buffer, length, scsi, sizeof scsi))
        return 1;
    if (tvn_cd_win_raw_read(handle, LONGLONG(lba) * 2048, count, buffer, length, raw, sizeof raw))
        return 1;
    if (scsi[0] && raw[0])
        tvn_cd_set_error(err, err_size, "%s; %s", scsi, raw);
    else if (scsi[0] || raw[0])
        tvn_cd_set_error(err, err_size, "%s", scsi[0] ? scsi : raw);
    else
        tvn_cd_set_error(err, err_size, "sector read failed");
    return 0;
}

// A single non-zero flag byte rejects the whole chunk, since retries work on chunks and not on
// sectors. The flags of slot 1, for example, start at byte 2646 + 2352 = 4998.
bool c2Clean(const unsigned char* slots, int count)
{
    for (int s = 0; s < count; ++s) {
        const unsigned char* flags = slots + size_t(s) * kC2SlotBytes + kAudioBytes;
        for (int i = 0; i < kC2Bytes; ++i) {
            if (flags[i])
                return false;
        }
    }
    return true;
}

int tvn_cd_win_read_chunk(void*, tvn_cd_handle handle, int lba, int count, unsigned char* buffer, int c2,
                          char* err, size_t err_size)
{
    if (count < 1 || count > kMaxSectors || !buffer) {
        tvn_cd_set_error(err, err_size, "invalid sector read request");
        return 0;
    }
    // Checked reads land here first because their slots are wider than the 2352 bytes a sector
    // takes in `buffer`.
    std::vector<unsigned char> slots(size_t(kMaxSectors) * kC2SlotBytes);
    char message[512] = "sector read failed";
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // With `c2` set, attempts 0 to 3 are checked and 4 and 5 are plain, so success can also
        // mean audio whose C2 flags were not looked at. Without it all six are plain.
        const bool checked = c2 && attempt < kC2Attempts;
        DWORD length = 0;
        if (checked) {
            if (!tvn_cd_win_read_attempt(toHandle(handle), lba, count, true, slots.data(), &length, message,
                                         sizeof message))
                continue;
            if (!c2Clean(slots.data(), count)) {
                // This replaces any earlier text; after six failures the caller gets the message
                // of the latest one.
                tvn_cd_copy(message, sizeof message, "c2 read failed");
                continue;
            }
            // Packs the audio together and drops the flags: sector 2 moves from byte 5292 of the
            // slots to byte 4704 of `buffer`.
            for (int s = 0; s < count; ++s)
                memcpy(buffer + size_t(s) * kAudioBytes, slots.data() + size_t(s) * kC2SlotBytes, kAudioBytes);
            return 1;
        }
        if (tvn_cd_win_read_attempt(toHandle(handle), lba, count, false, buffer, &length, message, sizeof message))
            return 1;
    }
    tvn_cd_set_error(err, err_size, "%s", message);
    return 0;
}

// Asks whether the drive accepts a C2 read at all, by reading one sector at `lba`. The flags are
// not examined, so a damaged sector can still answer yes, and the audio and any message are thrown
// away.
int tvn_cd_win_probe_c2(void*, tvn_cd_handle handle, int lba)
{
    std::vector<unsigned char> slot(kC2SlotBytes);
    DWORD length = 0;
    char message[256];
    return tvn_cd_win_scsi_read_cd(toHandle(handle), lba, 1, true, slot.data(), &length, message, sizeof message);
}

void tvn_cd_win_eject(void*, tvn_cd_handle handle)
{
    DWORD returned = 0;
    // The result is ignored: a drive that refuses to eject is not reported to the caller.
    DeviceIoControl(toHandle(handle), IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, &returned, nullptr);
}

void tvn_cd_win_close_drive(void*, tvn_cd_handle handle)
{
    if (toHandle(handle) != INVALID_HANDLE_VALUE)
        CloseHandle(toHandle(handle));
}

// The values are positional and must follow the member order of `tvn_cd_backend`. Both texts are
// the same, so the wording does not depend on which one is chosen.
const tvn_cd_backend kWindowsBackend = {
    nullptr,
    tvn_cd_win_open_drive,
    tvn_cd_win_read_toc,
    tvn_cd_win_read_chunk,
    tvn_cd_win_probe_c2,
    tvn_cd_win_eject,
    tvn_cd_win_close_drive,
    "ripping with secure retries",
    "ripping with secure retries",
};

} // namespace

// The table has static storage, so the pointer stays valid and must not be freed.
const tvn_cd_backend* tvn_cd_platform_backend(void)
{
    return &kWindowsBackend;
}

#endif
