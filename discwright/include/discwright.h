/*
 * discwright - reading, streaming and ripping audio CDs.
 *
 * This header is the library's whole public interface: plain C, fixed-size
 * records, nineteen functions. The same source builds discwright.dll
 * (Windows), libdiscwright.so (Linux) and libdiscwright.dylib (macOS; no
 * drive access there, see the drive functions below).
 *
 * Conventions shared by every function
 * ------------------------------------
 * - Results are int 1 (success) or 0 (failure) unless a function says
 *   otherwise.
 * - A failing call writes one lower-case message without a final full stop
 *   into the caller's buffer `err` of `err_size` bytes, truncated to fit and
 *   always NUL-terminated. Nothing is written when `err` is NULL or
 *   `err_size` is 0. The callers in this project pass 512 or 1024 bytes.
 * - Every record is allocated and owned by the caller, who zero-fills it.
 *   The library never keeps a pointer into a caller's record after a call
 *   returns; an audio stream keeps its own copies of what it needs.
 * - Text is UTF-8 and passed through as given. Every copy into a fixed-size
 *   text field is cut at the field length minus one and NUL-terminated.
 * - Text results of the default functions are static strings owned by the
 *   library; never free or modify them.
 * - The library starts no threads and takes no locks. Every call runs on
 *   the caller's thread. Different streams may be used from different
 *   threads; one stream must not be used from two threads at once.
 *
 * Audio format: one CD sector holds 2352 bytes = 588 stereo frames of two
 * little-endian signed 16-bit samples (left first) at 44100 Hz.
 */
#ifndef DISCWRIGHT_H
#define DISCWRIGHT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(DISCWRIGHT_BUILDING)
#    define DISCWRIGHT_API __declspec(dllexport)
#  else
#    define DISCWRIGHT_API __declspec(dllimport)
#  endif
#else
#  define DISCWRIGHT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the fixed-length fields, in bytes including the NUL. */
#define TVN_CD_MAX_TRACKS 99
#define TVN_CD_MAX_ARGS 64
#define TVN_CD_ARG_SIZE 1024
#define TVN_CD_SECTOR_BYTES 2352
#define TVN_CD_FRAMES_PER_SECTOR 588

/* Backend values of tvn_cd_options.backend. */
#define TVN_CD_BACKEND_DISCWRIGHT 1
#define TVN_CD_BACKEND_CUSTOM 2

/*
 * A rip or drive request (112 bytes on 64-bit platforms). Filled by the
 * caller and only read by the library. Every text pointer may be NULL; NULL
 * or an empty text means the default named below.
 */
typedef struct tvn_cd_options {
    /* 1 = in-house ripper, 2 = custom command; any other value is treated
     * as in-house. tvn_cd_rip_disc and the stream functions always act as
     * in-house. */
    int32_t backend;
    /* Destination folder of a rip; required by plan building and ripping. */
    const char* dest;
    /* "wav", "flac", "mp3", "ogg", "m4a" or "aac" (exact, lower case);
     * anything else counts as "wav". */
    const char* format;
    /* Empty or "auto" = the first CD drive; otherwise a device path or, on
     * Windows, a drive letter ("D", "D:"). */
    const char* drive;
    /* 1 unless the caller asked for burst reading. Carried for callers;
     * never read by the library. */
    int32_t secure;
    /* Command text of the custom backend. */
    const char* custom_command;
    /* "cd-text/manual" (default), "manual" or "none"; only "none" changes
     * behaviour: no tags are written. */
    const char* metadata;
    /* "c2" (default), "secure" or "burst"; only "c2" changes behaviour
     * (C2-checked reads where the drive supports them). */
    const char* correction;
    /* Naming pattern of the ripped files; default below. */
    const char* pattern;
    /* Non-zero: check each written WAV's length after its track is read. */
    int32_t verify;
    /* Non-zero: eject the disc after a successful rip. */
    int32_t eject;
    /* Album title overriding the disc's. */
    const char* album;
    /* Album artist overriding the disc's. */
    const char* artist;
    /* Genre tag. */
    const char* genre;
    /* Year or date tag. */
    const char* year;
} tvn_cd_options;

/* One audio track of a disc (528 bytes). */
typedef struct tvn_cd_track_info {
    /* 1-based, counting audio tracks only, in disc order, without gaps
     * (data tracks are skipped and not counted). */
    int32_t number;
    /* First sector. */
    int32_t start_lba;
    /* First sector after the track. */
    int32_t end_lba;
    /* end_lba - start_lba. */
    int32_t sectors;
    /* "track %02d" of the number as read; the library has no title source. */
    char title[256];
    /* Empty as read. */
    char artist[256];
} tvn_cd_track_info;

/* A disc's table of contents (52,916 bytes). */
typedef struct tvn_cd_disc_info {
    /* Number of audio tracks, 0..99. */
    int32_t track_count;
    /* The device path actually opened. */
    char device[64];
    /* Eight lower-case hexadecimal digits identifying the track layout. */
    char disc_id[64];
    /* "audio cd" as read. */
    char album[256];
    /* "unknown artist" as read. */
    char album_artist[256];
    tvn_cd_track_info tracks[TVN_CD_MAX_TRACKS];
} tvn_cd_disc_info;

/* A rip plan (68,292 bytes), filled by tvn_cd_build_rip_plan. */
typedef struct tvn_cd_rip_plan {
    /* "discwright.dll", "libdiscwright.so" or "libdiscwright.dylib" for an
     * in-house plan; empty for a custom plan. */
    char program[1024];
    /* Arguments; at most 64 (further ones are dropped). */
    char args[TVN_CD_MAX_ARGS][TVN_CD_ARG_SIZE];
    int32_t arg_count;
    /* "discwright" or "custom". */
    char backend[64];
    /* A one-line description, the custom command, the usage text, or the
     * message of a failed build. */
    char description[1024];
    /* Metadata provider, error correction and naming pattern in effect. */
    char metadata[64];
    char correction[64];
    char pattern[512];
} tvn_cd_rip_plan;

/* One progress report; `text` is valid only during the callback. */
typedef struct tvn_cd_progress_info {
    /* 0..100 */
    int32_t percent;
    /* 1-based track being worked on; 0 in the opening report. */
    int32_t track;
    int32_t track_count;
    const char* text;
} tvn_cd_progress_info;

/* Progress callback: return 0 to stop the operation (it then fails with
 * "cancelled"), anything else to go on. A NULL callback never cancels. */
typedef int (*tvn_cd_progress_fn)(const tvn_cd_progress_info* info, void* user);

/* An open track of a disc, streamed as PCM. Opaque; allocated by
 * tvn_cd_open_audio_stream, freed only by tvn_cd_close_audio_stream. */
typedef struct tvn_cd_audio_stream tvn_cd_audio_stream;

/* ---- Defaults and names ------------------------------------------------ */

/* "{album artist}/{album}/{track:02} - {title}" */
DISCWRIGHT_API const char* tvn_cd_default_naming_pattern(void);
/* "wav" */
DISCWRIGHT_API const char* tvn_cd_default_format(void);
/* "c2" */
DISCWRIGHT_API const char* tvn_cd_default_error_correction(void);
/* "cd-text/manual" */
DISCWRIGHT_API const char* tvn_cd_default_metadata_provider(void);
/* 1 -> "discwright", 2 -> "custom", any other value -> "auto". */
DISCWRIGHT_API const char* tvn_cd_backend_name(int backend);
/* NULL -> 0; "custom" -> 2; every other text ("discwright", "dwcd", "auto",
 * unknown words) -> 1. */
DISCWRIGHT_API int tvn_cd_backend_from_name(const char* name);

/* ---- Plans and command lines -------------------------------------------- */

/* Zero-fills the whole plan; nothing for NULL. */
DISCWRIGHT_API void tvn_cd_clear_plan(tvn_cd_rip_plan* plan);

/*
 * Builds a plan from a request. Result: 0 refused, 1 in-house plan, 2 custom
 * plan. NULL options or plan: 0 and the plan is left untouched; otherwise the
 * plan is cleared first. A refusal's message goes into plan->description:
 * "destination is empty" (checked for every backend) or "custom command is
 * empty". `err` and `err_size` are accepted and left untouched.
 *
 * An in-house plan holds the program file name, the description
 * "discwright in-house <format> rip from <drive or 'first cd drive'> to
 * <dest> using <correction> correction and <metadata> metadata", and the
 * arguments "--dest" dest "--format" format "--correction" correction
 * "--metadata" metadata ["--drive" drive] "--pattern" pattern ["--no-verify"]
 * ["--eject"]. Album, artist, genre and year are not carried into a plan.
 * A custom plan holds only the backend "custom" and the command as its
 * description.
 */
DISCWRIGHT_API int tvn_cd_build_rip_plan(const tvn_cd_options* options, tvn_cd_rip_plan* plan,
                                         char* err, size_t err_size);

/*
 * Renders a plan as one command line into `out` (`out_size` bytes, cleared
 * first; text that does not fit is cut). For an in-house plan: the program
 * and each argument, each in double quotes, separated by single blanks;
 * result 1. For a custom plan: the description; result 1 when it is
 * non-empty, else 0. 0 for a NULL plan or out or a size of 0.
 *
 * The text is for display only; it is never handed to a shell by the
 * library. Quoting follows the Windows argument rules so that the text reads
 * back into the same arguments: an inner double quote is written as \" and
 * backslashes are doubled only where they precede a double quote (inner or
 * closing); other backslashes stay single.
 */
DISCWRIGHT_API int tvn_cd_plan_command_line(const tvn_cd_rip_plan* plan, char* out, size_t out_size);

/*
 * Fills `options` from a command line. The options are zero-filled and set
 * to backend 1, format "wav", metadata "cd-text/manual", correction "c2",
 * the default pattern, verify 1 and secure 1; then argv[1..argc-1] are read:
 * "--dest", "--drive", "--format", "--metadata", "--correction", "--pattern",
 * "--album", "--artist", "--genre", "--year" take the next argument as their
 * value (given last on the line they count as unknown words); "--verify",
 * "--no-verify" and "--eject" set their flags; unknown words are skipped;
 * "--help" or "-h" returns 2 at once, after clearing `plan` (when given) and
 * putting the usage text into its description.
 *
 * Values are stored as the argv pointers themselves: argv must outlive the
 * options. Result: 0 for NULL options; 2 after "--help"; else the result of
 * tvn_cd_build_rip_plan when a plan is given, 1 when not.
 */
DISCWRIGHT_API int tvn_cd_parse_args(int argc, char** argv, tvn_cd_options* options, tvn_cd_rip_plan* plan);

/* ---- Drive access ------------------------------------------------------- */

/*
 * Opens the drive that options->drive names, reads its table of contents
 * into `disc` and closes the drive. Only options->drive is read. Result 1
 * when the disc has at least one audio track; 0 for NULL arguments, no
 * drive, a drive that cannot be opened, an unreadable table of contents or
 * no audio track. There is no message. On success `disc` is zero-filled and
 * then filled: audio tracks only, numbered 1.., with album "audio cd",
 * album artist "unknown artist" and titles "track %02d". On a disc with a
 * data session after the audio (an enhanced CD) the last audio track ends
 * 11,400 sectors before the data track, where its audio really ends.
 * Without drive access (macOS) it returns 0 and leaves `disc` untouched.
 */
DISCWRIGHT_API int tvn_cd_probe_disc(const tvn_cd_options* options, tvn_cd_disc_info* disc);

/*
 * Opens a track for streaming and returns its stream, or NULL with a
 * message. `options` may be NULL (first drive, defaults). `track` is matched
 * against the track numbers; when no number matches, 0 or less selects the
 * first track, 1..track_count the track at index track - 1, and anything
 * larger fails with "cd track was not found". `disc_out` (may be NULL)
 * receives the disc's table of contents. The stream keeps the drive open
 * until tvn_cd_close_audio_stream.
 * Messages: the drive's open and table-of-contents messages, "cd track was
 * not found", "could not allocate cd stream"; without drive access "direct
 * cd playback is not implemented on this platform".
 */
DISCWRIGHT_API tvn_cd_audio_stream* tvn_cd_open_audio_stream(const tvn_cd_options* options, int track,
                                                             tvn_cd_disc_info* disc_out, char* err,
                                                             size_t err_size);

/* Track length in frames (588 per sector); 0 for NULL. */
DISCWRIGHT_API int tvn_cd_audio_stream_duration(const tvn_cd_audio_stream* stream);

/* Current frame from the track start; 0 for NULL. */
DISCWRIGHT_API int tvn_cd_audio_stream_position(const tvn_cd_audio_stream* stream);

/* Moves to `frame`, clamped to 0..duration, and drops the sector cache.
 * 1, or 0 for NULL. */
DISCWRIGHT_API int tvn_cd_audio_stream_seek(tvn_cd_audio_stream* stream, int frame);

/*
 * Reads up to `frames` frames of interleaved stereo 16-bit PCM into `out`
 * (room for frames x 2 samples). Result: the frames delivered; 0 at the end
 * of the track or for a NULL stream or out or frames <= 0; -1 when a drive
 * read fails before any frame was delivered in this call (message in
 * `err`). A failure after some frames returns those frames; the next call
 * reports it. The drive is read 16 sectors at a time and the stream serves
 * smaller reads from that cache.
 * Messages: the drive's read message, "cd stream reached the end of the
 * track", "direct cd playback is not implemented on this platform".
 */
DISCWRIGHT_API int tvn_cd_audio_stream_read(tvn_cd_audio_stream* stream, int16_t* out, int frames,
                                            char* err, size_t err_size);

/* Closes the drive and frees the stream; nothing for NULL. */
DISCWRIGHT_API void tvn_cd_close_audio_stream(tvn_cd_audio_stream* stream);

/*
 * Reads one whole track (exact number match, no fallback) as raw 44.1 kHz
 * stereo 16-bit PCM into `buffer` of `capacity` bytes; size it as
 * sectors x 2352 from a prior probe. `*out_bytes` (may be NULL) is set to 0
 * first and to the bytes read on success. `disc_out` may be NULL.
 * Messages: "invalid cd playback request" (NULL options or buffer, track
 * <= 0), the drive's open and table-of-contents messages, "cd track not
 * found", "cd playback buffer is too small", the drive's read message;
 * without drive access "cd playback is not available on this platform".
 */
DISCWRIGHT_API int tvn_cd_read_track_pcm(const tvn_cd_options* options, int track, void* buffer,
                                         size_t capacity, size_t* out_bytes, tvn_cd_disc_info* disc_out,
                                         char* err, size_t err_size);

/*
 * Rips every audio track of the disc into files under options->dest, named
 * by the naming pattern, as WAV with RIFF INFO tags or encoded to FLAC, MP3,
 * Ogg Vorbis, M4A or AAC with tags. `err` is emptied first. The backend
 * field is treated as in-house.
 *
 * Each track is first written to a temporary file beside its final name
 * ("<name>.tmp.wav") and only renamed or encoded into place once it is
 * complete and, with `verify`, checked; a stopped or failed track leaves no
 * file of its own. Tracks already ripped stay in place when a later one
 * fails. Before anything is written, two tracks whose names expand to the
 * same file make the rip fail.
 *
 * `progress` (may be NULL) is called on the calling thread: first with
 * percent 0, track 0 and "ripping with c2 correction", "ripping with secure
 * retries" (Windows), "linux c2 unavailable, using secure retries" or
 * "ripping with linux secure retries" (Linux); after each chunk of sectors
 * with the percentage of all audio sectors done and "ripping track %d of
 * %d"; before encoding a track with a percentage of at most 99 and
 * "encoding track %d of %d"; at the end with 100 and "rip complete" (its
 * answer is ignored). A 0 from the callback stops the rip with "cancelled".
 *
 * Messages: "rip request is empty", "destination is empty", the drive's
 * open, table-of-contents and read messages, "could not create destination
 * folder", "tracks %d and %d would both be written to %s", the encoder
 * messages ("%s output is not supported", "ffmpeg could not be loaded:
 * <why>", "%s encoder was not found in ffmpeg", "<step>: <ffmpeg's text>"),
 * "cancelled", "could not create output file", "could not write output
 * file", "verification failed", "could not move finished file into place";
 * without drive access "in-house cd ripping is currently implemented for
 * windows mmc and experimental linux cdrom drives".
 */
DISCWRIGHT_API int tvn_cd_rip_disc(const tvn_cd_options* options, tvn_cd_progress_fn progress, void* user,
                                   char* err, size_t err_size);

#ifdef __cplusplus
}
#endif

#endif /* DISCWRIGHT_H */
