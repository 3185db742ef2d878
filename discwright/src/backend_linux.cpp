// The Linux drive backend: the kernel's cdrom ioctls. There is no C2 error
// reporting here; rips read with plain retries.
#include "core.h"

#if defined(__linux__)

#include <errno.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kCandidates[] = {"/dev/cdrom", "/dev/sr0", "/dev/sr1", "/dev/dvd", "/dev/cdrw"};
const int kAttempts = 6;

// Opens `path` as a drive: read-only, non-blocking, close-on-exec (a child
// process the host starts while a stream is open must not inherit the drive
// and keep it busy after the stream closes). Only a block device is kept:
// opening a character device can have side effects (a tape rewinds, a serial
// line hangs up) and a FIFO or a regular file is no drive at all, so a path
// that is not a block device is not opened at all; and since the path may be
// swapped for another file between that look and the open, the file actually
// opened is checked again. -1 with errno set otherwise.
int openBlockDevice(const char* path)
{
    struct stat info;
    if (stat(path, &info) != 0)
        return -1;
    if (!S_ISBLK(info.st_mode)) {
        errno = ENOTBLK;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    if (fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode)) {
        close(fd);
        errno = ENOTBLK;
        return -1;
    }
    return fd;
}

int tvn_cd_linux_find_first_drive(char* out, size_t size)
{
    for (const char* candidate : kCandidates) {
        const int fd = openBlockDevice(candidate);
        if (fd >= 0) {
            close(fd);
            tvn_cd_copy(out, size, candidate);
            return 1;
        }
    }
    return 0;
}

tvn_cd_handle tvn_cd_linux_open_drive(void*, const char* drive, char* device, size_t device_size, char* err,
                                      size_t err_size)
{
    char path[256];
    if (tvn_cd_empty(drive) || strcmp(drive, "auto") == 0) {
        if (!tvn_cd_linux_find_first_drive(path, sizeof path)) {
            tvn_cd_set_error(err, err_size, "no linux cd drive found");
            return TVN_CD_INVALID_HANDLE;
        }
    } else {
        // A path cut to fit names another file ("/dev/loop0NOTEXIST" cut
        // after "loop0"), and the path handed back is what later opens the
        // drive again: a path that does not fit whole is refused.
        const size_t length = strlen(drive);
        if (length >= sizeof path || (device && length >= device_size)) {
            tvn_cd_set_error(err, err_size, "could not open linux cd drive: %s", strerror(ENAMETOOLONG));
            return TVN_CD_INVALID_HANDLE;
        }
        tvn_cd_copy(path, sizeof path, drive);
    }
    const int fd = openBlockDevice(path);
    if (fd < 0) {
        tvn_cd_set_error(err, err_size, "could not open linux cd drive: %s", strerror(errno));
        return TVN_CD_INVALID_HANDLE;
    }
    tvn_cd_copy(device, device_size, path);
    return fd;
}

bool readEntry(int fd, int track, tvn_cd_toc_entry* out)
{
    struct cdrom_tocentry entry;
    memset(&entry, 0, sizeof entry);
    entry.cdte_track = static_cast<unsigned char>(track);
    entry.cdte_format = CDROM_LBA;
    out->number = track;
    out->valid = ioctl(fd, CDROMREADTOCENTRY, &entry) == 0;
    out->control = out->valid ? entry.cdte_ctrl : 0;
    out->lba = out->valid ? entry.cdte_addr.lba : 0;
    return out->valid != 0;
}

int tvn_cd_linux_read_toc(void*, tvn_cd_handle handle, tvn_cd_raw_toc* toc, char* err, size_t err_size)
{
    const int fd = static_cast<int>(handle);
    if (fd < 0 || !toc) {
        tvn_cd_set_error(err, err_size, "invalid linux cd drive");
        return 0;
    }
    struct cdrom_tochdr header;
    memset(&header, 0, sizeof header);
    if (ioctl(fd, CDROMREADTOCHDR, &header) != 0) {
        tvn_cd_set_error(err, err_size, "could not read linux cd toc: %s", strerror(errno));
        return 0;
    }
    memset(toc, 0, sizeof *toc);
    int n = 0;
    for (int track = header.cdth_trk0; track <= header.cdth_trk1 && n < TVN_CD_MAX_TRACKS; ++track)
        readEntry(fd, track, &toc->entries[n++]);
    readEntry(fd, CDROM_LEADOUT, &toc->entries[n]);
    toc->entry_count = n;
    return 1;
}

int tvn_cd_linux_read_chunk(void*, tvn_cd_handle handle, int lba, int count, unsigned char* buffer, int,
                            char* err, size_t err_size)
{
    const int fd = static_cast<int>(handle);
    if (fd < 0 || count < 1 || count > 16 || !buffer) {
        tvn_cd_set_error(err, err_size, "invalid linux sector read request");
        return 0;
    }
    int lastError = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct cdrom_read_audio request;
        memset(&request, 0, sizeof request);
        request.addr.lba = lba;
        request.addr_format = CDROM_LBA;
        request.nframes = count;
        request.buf = buffer;
        if (ioctl(fd, CDROMREADAUDIO, &request) == 0)
            return 1;
        lastError = errno;
    }
    tvn_cd_set_error(err, err_size, "linux cd sector read failed: %s", strerror(lastError));
    return 0;
}

void tvn_cd_linux_eject(void*, tvn_cd_handle handle)
{
    if (handle >= 0)
        ioctl(static_cast<int>(handle), CDROMEJECT, 0);
}

void tvn_cd_linux_close_drive(void*, tvn_cd_handle handle)
{
    if (handle >= 0)
        close(static_cast<int>(handle));
}

const tvn_cd_backend kLinuxBackend = {
    nullptr,
    tvn_cd_linux_open_drive,
    tvn_cd_linux_read_toc,
    tvn_cd_linux_read_chunk,
    nullptr, // no C2 reporting through these ioctls
    tvn_cd_linux_eject,
    tvn_cd_linux_close_drive,
    "linux c2 unavailable, using secure retries",
    "ripping with linux secure retries",
};

} // namespace

const tvn_cd_backend* tvn_cd_platform_backend(void)
{
    return &kLinuxBackend;
}

#endif
