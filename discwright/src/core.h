// Internal helpers shared by the library's source files. Nothing here is
// exported.
#pragma once

#include "discwright.h"
#include "drive_backend.h"

#include <stddef.h>
#include <stdio.h>

#if defined(__GNUC__)
#define TVN_CD_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define TVN_CD_PRINTF(f, a)
#endif

// Copies `text` (NULL counts as empty) into `out` of `size` bytes, cut and
// NUL-terminated; nothing for a NULL out or size 0.
void tvn_cd_copy(char* out, size_t size, const char* text);
// Writes a formatted message into the caller's error buffer.
void tvn_cd_set_error(char* err, size_t err_size, const char* format, ...) TVN_CD_PRINTF(3, 4);
bool tvn_cd_empty(const char* text);

// Effective option values.
const char* tvn_cd_effective_format(const tvn_cd_options* options);
const char* tvn_cd_effective_metadata(const tvn_cd_options* options);
const char* tvn_cd_effective_correction(const tvn_cd_options* options);
const char* tvn_cd_effective_pattern(const tvn_cd_options* options);
const char* tvn_cd_format_extension(const char* format);
bool tvn_cd_format_is_wav(const char* format);
bool tvn_cd_metadata_enabled(const tvn_cd_options* options);

// Naming.
void tvn_cd_sanitize(char* text);
void tvn_cd_sanitize_token(char* text);
void tvn_cd_pattern_value(const char* token, const tvn_cd_options* options, const tvn_cd_disc_info* disc,
                          const tvn_cd_track_info* track, const char* album, const char* album_artist,
                          const char* title, char* out, size_t out_size);
void tvn_cd_apply_naming_pattern(const tvn_cd_options* options, const tvn_cd_disc_info* disc,
                                 const tvn_cd_track_info* track, char* out, size_t out_size);
void tvn_cd_track_path(const tvn_cd_options* options, const tvn_cd_disc_info* disc, int index, char* out,
                       size_t out_size);
void tvn_cd_parent_dir(const char* path, char* out, size_t out_size);
int tvn_cd_mkdirs(const char* path);
// Windows drive texts: a letter alone or with its colon ("d", "E:") becomes
// the device path \\.\X: (case kept); a device path ("\\.\..." or
// "//./...") and anything else are kept as given. 0 when the device path
// does not fit `out` whole (what fits is written), else 1.
int tvn_cd_drive_device_path(const char* drive, char* out, size_t out_size);

// Files with UTF-8 names on every platform.
FILE* tvn_cd_fopen(const char* path, const char* mode);
int tvn_cd_remove(const char* path);
// Moves `from` over `to`, replacing an existing file; 1 on success.
int tvn_cd_replace_file(const char* from, const char* to);

// WAV writing and verification.
int tvn_cd_write_wav_header(FILE* file, unsigned int data_bytes);
int tvn_cd_patch_wav_sizes(FILE* file, unsigned int data_bytes, unsigned int info_bytes);
unsigned int tvn_cd_write_wav_info(FILE* file, const tvn_cd_options* options, const tvn_cd_disc_info* disc,
                                   const tvn_cd_track_info* track);
int tvn_cd_verify_file_size(const char* path, unsigned long long data_bytes);

// Encoding.
int tvn_cd_can_write_format(const char* format, char* err, size_t err_size);
int tvn_cd_encode_ffmpeg(const char* wav_path, const char* output_path, const char* format,
                         unsigned long long data_bytes, const tvn_cd_options* options,
                         const tvn_cd_disc_info* disc, const tvn_cd_track_info* track, char* err,
                         size_t err_size);

// Table of contents: turns the drive's raw entries into the disc record
// (audio tracks renumbered, disc id); 0 with "disc has no readable audio
// tracks" when no track is taken.
int tvn_cd_fill_disc_info(const tvn_cd_raw_toc* toc, const char* device, tvn_cd_disc_info* disc, char* err,
                          size_t err_size);
