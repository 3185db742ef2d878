// The drive-backend interface: everything the portable core asks of a CD
// drive. Each platform supplies one (Linux cdrom ioctls, Windows MMC); the
// macOS build has none. Not part of the public interface.
#pragma once

#include "discwright.h"

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Drive handle: a Linux file descriptor or a Windows HANDLE, widened.
typedef intptr_t tvn_cd_handle;
#define TVN_CD_INVALID_HANDLE ((tvn_cd_handle)-1)

// One table-of-contents entry as the drive reports it. `valid` is 0 when
// the drive could not read the entry; such an entry is neither taken nor
// used as the end of the track before it.
typedef struct tvn_cd_toc_entry {
    int number;
    int control; // bit 4 (0x04) marks a data track
    int lba;
    int valid;
} tvn_cd_toc_entry;

// The raw table of contents: the tracks in disc order, followed by the
// lead-out, so entries[entry_count] is the lead-out.
typedef struct tvn_cd_raw_toc {
    int entry_count;
    tvn_cd_toc_entry entries[100];
} tvn_cd_raw_toc;

typedef struct tvn_cd_backend {
    void* context;
    // Opens `drive` (NULL, empty or "auto": the first CD drive) and writes
    // the device path used into `device`. A path that does not fit `device`
    // whole is refused: cut short it could name another device. The file
    // opened is checked after the open, so a path swapped between a check
    // and the open is caught. TVN_CD_INVALID_HANDLE on failure, with a
    // message.
    tvn_cd_handle (*open_drive)(void* context, const char* drive, char* device, size_t device_size,
                                char* err, size_t err_size);
    // Reads the table of contents into `toc`; 1, or 0 with a message.
    int (*read_toc)(void* context, tvn_cd_handle handle, tvn_cd_raw_toc* toc, char* err, size_t err_size);
    // Reads `count` (1..16) sectors from `lba` into `buffer` (count x 2352
    // bytes), retrying as the platform does; 1, or 0 with a message.
    int (*read_chunk)(void* context, tvn_cd_handle handle, int lba, int count, unsigned char* buffer, int c2,
                      char* err, size_t err_size);
    // Whether a C2-checked read works at `lba`; NULL where the platform has
    // no C2 reporting.
    int (*probe_c2)(void* context, tvn_cd_handle handle, int lba);
    void (*eject)(void* context, tvn_cd_handle handle);
    void (*close_drive)(void* context, tvn_cd_handle handle);
    // Opening report of a rip: when correction "c2" was asked for but is
    // not in effect, and when another correction was asked for.
    const char* text_c2_unavailable;
    const char* text_secure;
} tvn_cd_backend;

// The platform's backend, or NULL where there is none (macOS).
const tvn_cd_backend* tvn_cd_platform_backend(void);

// Test seam: replaces the drive backend of every later call in this process
// (NULL restores the platform's). Exported so that test programs can put a
// fake drive behind the library they load; not declared in the public header
// and not meant for any other caller.
DISCWRIGHT_API void discwright_install_test_backend(const tvn_cd_backend* backend);

} // extern "C"
