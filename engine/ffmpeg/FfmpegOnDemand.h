#pragma once

// FFmpeg, loaded when the program first needs it rather than when it starts
// (on Linux; elsewhere it is linked as usual and always there).
//
// A library is loaded at the first call of one of its functions (the
// resampler, which the file decoder uses, needs only the utility library;
// the rest brings all of FFmpeg), and every function the program calls of
// it is found then, all of them or none: a library that cannot be loaded,
// or lacks a single one of them, is never called, and neither is one that
// needs it. Such calls fail the way FFmpeg's own do (a null object, a
// negative error code) without reaching any of its code; code that reports
// to the listener asks first whether FFmpeg as a whole can be used, and
// says why not.

#ifdef __cplusplus
extern "C" {
#endif

#ifdef TAVRIN_FFMPEG_ON_DEMAND

// Loads every FFmpeg library the program calls if it has not been tried
// yet. Null when they can all be used; else the reason, in the program's
// words: "ffmpeg could not be loaded: " and what the system said (a library
// not found, a function missing from one). Safe from any thread.
const char* tavrin_ffmpeg_load_failure(void);

// For tests: the file names to load instead of FFmpeg's own (avutil,
// avcodec, avformat, swresample; null, or a null list, keeps FFmpeg's own),
// for each library not loaded yet, forgetting a failed attempt, so that the
// next use tries them.
void tavrin_ffmpeg_use_libraries_for_tests(const char* const names[4]);

#else

static inline const char* tavrin_ffmpeg_load_failure(void)
{
    return 0;
}

#endif

#ifdef __cplusplus
}
#endif
