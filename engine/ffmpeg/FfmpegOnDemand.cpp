// FFmpeg loaded when the program first decodes or encodes, not when it
// starts. FFmpeg's four libraries bring some eighty others with them
// (codecs, network and disc libraries), and loading them at start took about
// as long as loading everything else the program links, in either front end,
// whether or not anything was played.
//
// This file stands in for those libraries at link time: for each function
// of FfmpegFunctions.h it defines one of FFmpeg's name and declaration that
// passes the call on. A function's first call loads its library (and those
// it needs) and looks up every function of it; only when all are found is
// any of them called. The headers are FFmpeg's, so the libraries loaded are
// the ones the program was built against (their major versions name the
// files).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "FfmpegFunctions.h"
#include "FfmpegOnDemand.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <type_traits>

#include <dlfcn.h>

namespace {

enum Library { AvUtil, AvCodec, AvFormat, SwResample, LibraryCount };

#define TAVRIN_FFMPEG_SONAME(name, major) "lib" name ".so." AV_STRINGIFY(major)
const char* const kLibraries[LibraryCount] = {
    TAVRIN_FFMPEG_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),
    TAVRIN_FFMPEG_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
    TAVRIN_FFMPEG_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR),
    TAVRIN_FFMPEG_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
};
#undef TAVRIN_FFMPEG_SONAME

#define TAVRIN_FFMPEG_INDEX(library, result, name, parameters, arguments) name##_index,
enum FunctionIndex { TAVRIN_FFMPEG_FUNCTIONS(TAVRIN_FFMPEG_INDEX) FunctionCount };
#undef TAVRIN_FFMPEG_INDEX

struct FunctionName
{
    Library library;
    const char* name;
};
#define TAVRIN_FFMPEG_NAME(library, result, name, parameters, arguments) {library, #name},
const FunctionName kFunctions[FunctionCount] = {TAVRIN_FFMPEG_FUNCTIONS(TAVRIN_FFMPEG_NAME)};
#undef TAVRIN_FFMPEG_NAME

// Each library is loaded when the first function of it is called, after the
// ones it needs, and every function of it is looked up at once: a library
// is used whole or not at all. The resampler, which the file decoder uses
// to convert rates, needs only the utility library; the decoders and the
// containers bring the rest of FFmpeg. Guarded by `mutex`; `loaded` is read
// without it once set, and a library's functions are written only before.
std::mutex mutex;
std::atomic<bool> loaded[LibraryCount] = {};
bool tried[LibraryCount] = {};
std::string failure[LibraryCount];
const char* libraryNames[LibraryCount] = {kLibraries[0], kLibraries[1], kLibraries[2], kLibraries[3]};
void* functions[FunctionCount] = {};

std::string dlopenFailure()
{
    const char* why = ::dlerror();
    return why ? why : "unknown reason";
}

// Loads the library after those it needs, and finds each of its functions,
// or uses none of them and says why. Called with the mutex held. A library
// that loaded stays even when one of its functions is missing: what it set
// up as it loaded is its own to keep, and unloading it would leave that
// behind, unreachable.
bool load(Library library)
{
    if (loaded[library].load(std::memory_order_relaxed))
        return true;
    if (tried[library])
        return false;
    tried[library] = true;
    const Library needs[LibraryCount][2] = {{LibraryCount, LibraryCount}, {AvUtil, LibraryCount},
                                            {AvUtil, AvCodec}, {AvUtil, LibraryCount}};
    for (const Library need : needs[library]) {
        if (need != LibraryCount && !load(need)) {
            failure[library] = failure[need];
            return false;
        }
    }
    void* handle = ::dlopen(libraryNames[library], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        failure[library] = "ffmpeg could not be loaded: " + dlopenFailure();
        return false;
    }
    void* found[FunctionCount] = {};
    for (int i = 0; i < FunctionCount; ++i) {
        if (kFunctions[i].library != library)
            continue;
        ::dlerror();
        found[i] = ::dlsym(handle, kFunctions[i].name);
        if (!found[i]) {
            failure[library] = std::string("ffmpeg could not be loaded: ") + libraryNames[library] + " has no "
                + kFunctions[i].name;
            return false;
        }
    }
    for (int i = 0; i < FunctionCount; ++i) {
        if (kFunctions[i].library == library)
            functions[i] = found[i];
    }
    loaded[library].store(true, std::memory_order_release);
    return true;
}

bool ensureLoaded(Library library)
{
    if (loaded[library].load(std::memory_order_acquire))
        return true;
    std::lock_guard<std::mutex> lock(mutex);
    return load(library);
}

// What a stand-in answers when FFmpeg is not there: what FFmpeg's own
// functions answer when they fail.
template <typename Result>
Result unavailable()
{
    if constexpr (std::is_void_v<Result>)
        return;
    else if constexpr (std::is_pointer_v<Result>)
        return nullptr;
    else
        return Result(AVERROR(ENOSYS));
}

} // namespace

extern "C" {

const char* tavrin_ffmpeg_load_failure(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const Library library : {AvUtil, AvCodec, AvFormat, SwResample}) {
        if (!load(library))
            return failure[library].c_str();
    }
    return nullptr;
}

void tavrin_ffmpeg_use_libraries_for_tests(const char* const names[4])
{
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < LibraryCount; ++i) {
        if (loaded[i].load())
            continue;
        libraryNames[i] = names && names[i] ? names[i] : kLibraries[i];
        tried[i] = false;
        failure[i].clear();
    }
}

#define TAVRIN_FFMPEG_STAND_IN(library, result, name, parameters, arguments)                                       \
    result name parameters                                                                                          \
    {                                                                                                               \
        if (!ensureLoaded(library))                                                                                 \
            return unavailable<result>();                                                                           \
        return reinterpret_cast<decltype(&::name)>(functions[name##_index]) arguments;                             \
    }
TAVRIN_FFMPEG_FUNCTIONS(TAVRIN_FFMPEG_STAND_IN)
#undef TAVRIN_FFMPEG_STAND_IN

} // extern "C"
