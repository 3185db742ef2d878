#pragma once

// Which neighbouring subsystems this build of the console can reach. A
// subsystem that is not built in leaves its commands answering as they do
// when it fails (no disc, no playback, nothing fetched).
#if __has_include("PlaybackEngine.h")
#define TAVRIN_CONSOLE_HAS_ENGINE 1
#else
#define TAVRIN_CONSOLE_HAS_ENGINE 0
#endif
