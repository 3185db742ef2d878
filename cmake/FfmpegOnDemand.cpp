// FFmpeg loaded when the program first decodes or encodes, not when it
// starts. FFmpeg's four libraries bring some eighty others with them
// (codecs, network and disc libraries), and loading them at start took about
// as long as loading everything else the program links, in either front end,
// whether or not anything was played.
//
// This file stands in for those libraries at link time: it defines each
// FFmpeg function the program calls, with FFmpeg's own declaration, and the
// first call of a function loads its library (and what that needs) and
// passes the call on. The headers are FFmpeg's, so the library loaded is the
// one the program was built against (its major version names the file).
//
// Should a library not load (a broken installation), its functions fail as
// FFmpeg's own do: a null object, a negative error code, an error text that
// says so, and nothing at all for a function without a result.
//
// Every function the program calls must be here; one that is missing makes
// the link fail, naming it.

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

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <dlfcn.h>

namespace {

// The values index kLibraries and, in library(), the load flags and the handles, so a new entry
// needs its file name at the same position in kLibraries. LibraryCount stays last because it gives
// the size of those arrays.
enum Library { AvUtil, AvCodec, AvFormat, SwResample, LibraryCount };

#define TAVRIN_FFMPEG_SONAME(name, major) "lib" name ".so." AV_STRINGIFY(major)
// The order must be that of Library. The names have no directory, so dlopen looks for them along
// the dynamic linker's search path.
const char* const kLibraries[LibraryCount] = {
    TAVRIN_FFMPEG_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),
    TAVRIN_FFMPEG_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
    TAVRIN_FFMPEG_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR),
    TAVRIN_FFMPEG_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
};
#undef TAVRIN_FFMPEG_SONAME

// The library, loaded at the first call that needs it, on whichever thread
// makes it; null when it cannot be loaded.
void* library(Library which)
{
    // One flag for each library: threads that need the same library wait until its load has ended,
    // and a load of one library doesn't hold the flag of another.
    static std::once_flag loaded[LibraryCount];
    // Nothing closes these handles. The functions below keep pointers into the libraries in their
    // statics, and closing a library would leave those pointers dangling.
    static void* handles[LibraryCount] = {};
    // RTLD_NOW binds all symbols during the load, so a library whose own needs can't be met gives
    // null here instead of ending the program at a later call. RTLD_LOCAL keeps its symbols out of
    // the lookup for libraries loaded afterwards; the handle is the way to them. A failed load
    // isn't tried again, because call_once counts a call that returns without throwing as done.
    std::call_once(loaded[which], [which] { handles[which] = ::dlopen(kLibraries[which], RTLD_NOW | RTLD_LOCAL); });
    // Needs no lock: call_once returns only when the write to this slot is finished and visible to
    // the calling thread.
    return handles[which];
}

// FFmpeg's own function of that name, found once per function.
template <typename Function>
Function resolved(Library which, const char* name)
{
    // dlsym with a handle searches that library and its dependencies, not the program, so it finds
    // FFmpeg's function and not the definition of the same name below. A name it can't find gives
    // null, which callers handle just like a library that didn't load.
    void* handle = library(which);
    return handle ? reinterpret_cast<Function>(::dlsym(handle, name)) : nullptr;
}

} // namespace

extern "C" {

// Shows the pattern of the functions below. decltype takes only the type of the function being
// defined, so nothing calls itself and the pointer has exactly FFmpeg's signature. The static is
// initialised once, even with several threads arriving together, and keeps a null result for good.
// The compiler can't check the name in quotes: a slip there builds and links, then fails at run
// time as if the library were absent.
AVAudioFifo* av_audio_fifo_alloc(enum AVSampleFormat sample_fmt, int channels, int nb_samples)
{
    static const auto real = resolved<decltype(&::av_audio_fifo_alloc)>(AvUtil, "av_audio_fifo_alloc");
    return real ? real(sample_fmt, channels, nb_samples) : nullptr;
}

// Without the library av_audio_fifo_alloc gave null, so there is nothing to release and doing
// nothing is enough.
void av_audio_fifo_free(AVAudioFifo* af)
{
    static const auto real = resolved<decltype(&::av_audio_fifo_free)>(AvUtil, "av_audio_fifo_free");
    if (real)
        real(af);
}

// AVERROR negates an errno value, so a missing library shows as -ENOSYS, which is -38 on Linux and
// can't be mistaken for a number of samples read.
int av_audio_fifo_read(AVAudioFifo* af, void** data, int nb_samples)
{
    static const auto real = resolved<decltype(&::av_audio_fifo_read)>(AvUtil, "av_audio_fifo_read");
    return real ? real(af, data, nb_samples) : AVERROR(ENOSYS);
}

// The result is a number of samples, so the failure value has to be negative: 0 would look like an
// empty FIFO.
int av_audio_fifo_size(AVAudioFifo* af)
{
    static const auto real = resolved<decltype(&::av_audio_fifo_size)>(AvUtil, "av_audio_fifo_size");
    return real ? real(af) : AVERROR(ENOSYS);
}

int av_audio_fifo_write(AVAudioFifo* af, void** data, int nb_samples)
{
    static const auto real = resolved<decltype(&::av_audio_fifo_write)>(AvUtil, "av_audio_fifo_write");
    return real ? real(af, data, nb_samples) : AVERROR(ENOSYS);
}

// FFmpeg answers 0 for equal layouts, 1 for different ones and a negative code for an error.
// Without the library the answer is nonzero too, so a caller that tests only for 0 takes the
// layouts as different.
int av_channel_layout_compare(const AVChannelLayout* chl, const AVChannelLayout* chl1)
{
    static const auto real = resolved<decltype(&::av_channel_layout_compare)>(AvUtil, "av_channel_layout_compare");
    return real ? real(chl, chl1) : AVERROR(ENOSYS);
}

int av_channel_layout_copy(AVChannelLayout* dst, const AVChannelLayout* src)
{
    static const auto real = resolved<decltype(&::av_channel_layout_copy)>(AvUtil, "av_channel_layout_copy");
    return real ? real(dst, src) : AVERROR(ENOSYS);
}

// There is no result to report a failure with: without the library ch_layout stays as the caller
// left it, so a zeroed layout keeps its zero channels.
void av_channel_layout_default(AVChannelLayout* ch_layout, int nb_channels)
{
    static const auto real = resolved<decltype(&::av_channel_layout_default)>(AvUtil, "av_channel_layout_default");
    if (real)
        real(ch_layout, nb_channels);
}

void av_channel_layout_uninit(AVChannelLayout* channel_layout)
{
    static const auto real = resolved<decltype(&::av_channel_layout_uninit)>(AvUtil, "av_channel_layout_uninit");
    if (real)
        real(channel_layout);
}

// The failure path leaves *dst alone, neither creating nor clearing a dictionary.
int av_dict_copy(AVDictionary** dst, const AVDictionary* src, int flags)
{
    static const auto real = resolved<decltype(&::av_dict_copy)>(AvUtil, "av_dict_copy");
    return real ? real(dst, src, flags) : AVERROR(ENOSYS);
}

void av_dict_free(AVDictionary** m)
{
    static const auto real = resolved<decltype(&::av_dict_free)>(AvUtil, "av_dict_free");
    if (real)
        real(m);
}

// A dictionary starts as a null pointer that FFmpeg's function replaces at the first entry. On the
// failure path a null *pm stays null, which av_dict_free accepts.
int av_dict_set(AVDictionary** pm, const char* key, const char* value, int flags)
{
    static const auto real = resolved<decltype(&::av_dict_set)>(AvUtil, "av_dict_set");
    return real ? real(pm, key, value, flags) : AVERROR(ENOSYS);
}

// To the caller, null here looks the same as running out of memory, so one check covers both.
AVFrame* av_frame_alloc(void)
{
    static const auto real = resolved<decltype(&::av_frame_alloc)>(AvUtil, "av_frame_alloc");
    return real ? real() : nullptr;
}

// FFmpeg's function also sets *frame to null. Without the library that step is left out, but a
// pointer that came from av_frame_alloc is null then anyway.
void av_frame_free(AVFrame** frame)
{
    static const auto real = resolved<decltype(&::av_frame_free)>(AvUtil, "av_frame_free");
    if (real)
        real(frame);
}

// After a negative result the frame may have no buffers, so its data pointers must not be used.
int av_frame_get_buffer(AVFrame* frame, int align)
{
    static const auto real = resolved<decltype(&::av_frame_get_buffer)>(AvUtil, "av_frame_get_buffer");
    return real ? real(frame, align) : AVERROR(ENOSYS);
}

int av_frame_make_writable(AVFrame* frame)
{
    static const auto real = resolved<decltype(&::av_frame_make_writable)>(AvUtil, "av_frame_make_writable");
    return real ? real(frame) : AVERROR(ENOSYS);
}

void av_frame_unref(AVFrame* frame)
{
    static const auto real = resolved<decltype(&::av_frame_unref)>(AvUtil, "av_frame_unref");
    if (real)
        real(frame);
}

// Belongs with av_malloc. Blocks from FFmpeg's allocator must come back through here and not
// through free, since the two allocators need not match.
void av_free(void* ptr)
{
    static const auto real = resolved<decltype(&::av_free)>(AvUtil, "av_free");
    if (real)
        real(ptr);
}

// Takes the address of the pointer, not the pointer itself; void* lets both compile, so the
// compiler won't catch a mix-up.
void av_freep(void* ptr)
{
    static const auto real = resolved<decltype(&::av_freep)>(AvUtil, "av_freep");
    if (real)
        real(ptr);
}

// This call loads libavutil like the others do, so a caller that sets the level early pays for the
// load at that moment.
void av_log_set_level(int level)
{
    static const auto real = resolved<decltype(&::av_log_set_level)>(AvUtil, "av_log_set_level");
    if (real)
        real(level);
}

void* av_malloc(size_t size)
{
    static const auto real = resolved<decltype(&::av_malloc)>(AvUtil, "av_malloc");
    return real ? real(size) : nullptr;
}

// Any 64-bit number can be a proper result, so none is free to mean an error, and the 0 given
// without the library can't be told from a true 0. With it, av_rescale(48000, 44100, 48000) is
// 44100.
int64_t av_rescale(int64_t a, int64_t b, int64_t c)
{
    static const auto real = resolved<decltype(&::av_rescale)>(AvUtil, "av_rescale");
    return real ? real(a, b, c) : 0;
}

// Converts between time bases: 1000 in units of 1/1000 becomes 48000 in units of 1/48000. Without
// the library each timestamp becomes 0.
int64_t av_rescale_q(int64_t a, AVRational bq, AVRational cq)
{
    static const auto real = resolved<decltype(&::av_rescale_q)>(AvUtil, "av_rescale_q");
    return real ? real(a, bq, cq) : 0;
}

// The rounding mode settles fractions: 1 * 3 / 2 is 1 with AV_ROUND_DOWN and 2 with AV_ROUND_UP.
int64_t av_rescale_rnd(int64_t a, int64_t b, int64_t c, enum AVRounding rnd)
{
    static const auto real = resolved<decltype(&::av_rescale_rnd)>(AvUtil, "av_rescale_rnd");
    return real ? real(a, b, c, rnd) : 0;
}

// Without the library neither *audio_data nor *linesize is written, so the caller has to check the
// result before using or freeing the array.
int av_samples_alloc_array_and_samples(uint8_t*** audio_data, int* linesize, int nb_channels, int nb_samples,
                                       enum AVSampleFormat sample_fmt, int align)
{
    static const auto real =
        resolved<decltype(&::av_samples_alloc_array_and_samples)>(AvUtil, "av_samples_alloc_array_and_samples");
    return real ? real(audio_data, linesize, nb_channels, nb_samples, sample_fmt, align) : AVERROR(ENOSYS);
}

// A negative result means the samples may still hold what was there before, not silence.
int av_samples_set_silence(uint8_t** audio_data, int offset, int nb_samples, int nb_channels,
                           enum AVSampleFormat sample_fmt)
{
    static const auto real = resolved<decltype(&::av_samples_set_silence)>(AvUtil, "av_samples_set_silence");
    return real ? real(audio_data, offset, nb_samples, nb_channels, sample_fmt) : AVERROR(ENOSYS);
}

// The error codes given by the other functions are turned into text here, so this one supplies a
// text of its own when libavutil is absent.
int av_strerror(int errnum, char* errbuf, size_t errbuf_size)
{
    static const auto real = resolved<decltype(&::av_strerror)>(AvUtil, "av_strerror");
    if (real)
        return real(errnum, errbuf, errbuf_size);
    // snprintf cuts the text to errbuf_size - 1 characters and ends it with a zero byte, so a
    // buffer with room for even one byte holds a valid string afterwards.
    if (errbuf && errbuf_size > 0)
        std::snprintf(errbuf, errbuf_size, "%s", "ffmpeg's libraries could not be loaded");
    // Negative although the buffer was filled, so a caller that ignores the text on a negative
    // result won't show it.
    return AVERROR(ENOSYS);
}

// The handle for libavcodec is separate from the one for libavutil, although libavcodec brings
// libavutil in as a dependency. The dynamic linker maps a library once, so both routes reach the
// same copy and its state.
AVPacket* av_packet_alloc(void)
{
    static const auto real = resolved<decltype(&::av_packet_alloc)>(AvCodec, "av_packet_alloc");
    return real ? real() : nullptr;
}

void av_packet_free(AVPacket** pkt)
{
    static const auto real = resolved<decltype(&::av_packet_free)>(AvCodec, "av_packet_free");
    if (real)
        real(pkt);
}

// Has no result, so without the library the packet simply keeps its timestamps in units of tb_src.
void av_packet_rescale_ts(AVPacket* pkt, AVRational tb_src, AVRational tb_dst)
{
    static const auto real = resolved<decltype(&::av_packet_rescale_ts)>(AvCodec, "av_packet_rescale_ts");
    if (real)
        real(pkt, tb_src, tb_dst);
}

void av_packet_unref(AVPacket* pkt)
{
    static const auto real = resolved<decltype(&::av_packet_unref)>(AvCodec, "av_packet_unref");
    if (real)
        real(pkt);
}

AVCodecContext* avcodec_alloc_context3(const AVCodec* codec)
{
    static const auto real = resolved<decltype(&::avcodec_alloc_context3)>(AvCodec, "avcodec_alloc_context3");
    return real ? real(codec) : nullptr;
}

// Null is also FFmpeg's answer for a codec it was built without, so callers see a missing library
// as an unsupported format.
const AVCodec* avcodec_find_decoder(enum AVCodecID id)
{
    static const auto real = resolved<decltype(&::avcodec_find_decoder)>(AvCodec, "avcodec_find_decoder");
    return real ? real(id) : nullptr;
}

const AVCodec* avcodec_find_encoder(enum AVCodecID id)
{
    static const auto real = resolved<decltype(&::avcodec_find_encoder)>(AvCodec, "avcodec_find_encoder");
    return real ? real(id) : nullptr;
}

// Picks one particular encoder, where avcodec_find_encoder takes the preferred one for an id. A
// caller that falls back from one to the other on null ends with null from both when the library
// is absent.
const AVCodec* avcodec_find_encoder_by_name(const char* name)
{
    static const auto real =
        resolved<decltype(&::avcodec_find_encoder_by_name)>(AvCodec, "avcodec_find_encoder_by_name");
    return real ? real(name) : nullptr;
}

void avcodec_free_context(AVCodecContext** avctx)
{
    static const auto real = resolved<decltype(&::avcodec_free_context)>(AvCodec, "avcodec_free_context");
    if (real)
        real(avctx);
}

int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options)
{
    static const auto real = resolved<decltype(&::avcodec_open2)>(AvCodec, "avcodec_open2");
    return real ? real(avctx, codec, options) : AVERROR(ENOSYS);
}

int avcodec_parameters_from_context(AVCodecParameters* par, const AVCodecContext* codec)
{
    static const auto real =
        resolved<decltype(&::avcodec_parameters_from_context)>(AvCodec, "avcodec_parameters_from_context");
    return real ? real(par, codec) : AVERROR(ENOSYS);
}

// The destination comes first here and in avcodec_parameters_from_context, so the context and the
// parameters change places between the two.
int avcodec_parameters_to_context(AVCodecContext* codec, const AVCodecParameters* par)
{
    static const auto real =
        resolved<decltype(&::avcodec_parameters_to_context)>(AvCodec, "avcodec_parameters_to_context");
    return real ? real(codec, par) : AVERROR(ENOSYS);
}

// ENOSYS is neither AVERROR(EAGAIN) nor AVERROR_EOF, by which a decoding loop knows that more
// input is needed or that the stream has ended. The loop sees a real error instead of waiting for
// a frame.
int avcodec_receive_frame(AVCodecContext* avctx, AVFrame* frame)
{
    static const auto real = resolved<decltype(&::avcodec_receive_frame)>(AvCodec, "avcodec_receive_frame");
    return real ? real(avctx, frame) : AVERROR(ENOSYS);
}

// As in avcodec_receive_frame, the failure code differs from the two codes that steer an encoding
// loop.
int avcodec_receive_packet(AVCodecContext* avctx, AVPacket* avpkt)
{
    static const auto real = resolved<decltype(&::avcodec_receive_packet)>(AvCodec, "avcodec_receive_packet");
    return real ? real(avctx, avpkt) : AVERROR(ENOSYS);
}

int avcodec_send_frame(AVCodecContext* avctx, const AVFrame* frame)
{
    static const auto real = resolved<decltype(&::avcodec_send_frame)>(AvCodec, "avcodec_send_frame");
    return real ? real(avctx, frame) : AVERROR(ENOSYS);
}

int avcodec_send_packet(AVCodecContext* avctx, const AVPacket* avpkt)
{
    static const auto real = resolved<decltype(&::avcodec_send_packet)>(AvCodec, "avcodec_send_packet");
    return real ? real(avctx, avpkt) : AVERROR(ENOSYS);
}

// A result of 0 or more is a stream index, so a failure must be negative: 0 would name the first
// stream. The failure path doesn't write *decoder_ret.
int av_find_best_stream(AVFormatContext* ic, enum AVMediaType type, int wanted_stream_nb, int related_stream,
                        const AVCodec** decoder_ret, int flags)
{
    static const auto real = resolved<decltype(&::av_find_best_stream)>(AvFormat, "av_find_best_stream");
    return real ? real(ic, type, wanted_stream_nb, related_stream, decoder_ret, flags) : AVERROR(ENOSYS);
}

const AVOutputFormat* av_guess_format(const char* short_name, const char* filename, const char* mime_type)
{
    static const auto real = resolved<decltype(&::av_guess_format)>(AvFormat, "av_guess_format");
    return real ? real(short_name, filename, mime_type) : nullptr;
}

// FFmpeg's function takes over the reference that the packet holds. Without the library pkt is
// untouched, and its data is still the caller's to release.
int av_interleaved_write_frame(AVFormatContext* s, AVPacket* pkt)
{
    static const auto real = resolved<decltype(&::av_interleaved_write_frame)>(AvFormat, "av_interleaved_write_frame");
    return real ? real(s, pkt) : AVERROR(ENOSYS);
}

// The failure code isn't AVERROR_EOF, so reading stops with an error and not as if the file had
// ended normally.
int av_read_frame(AVFormatContext* s, AVPacket* pkt)
{
    static const auto real = resolved<decltype(&::av_read_frame)>(AvFormat, "av_read_frame");
    return real ? real(s, pkt) : AVERROR(ENOSYS);
}

int av_write_trailer(AVFormatContext* s)
{
    static const auto real = resolved<decltype(&::av_write_trailer)>(AvFormat, "av_write_trailer");
    return real ? real(s) : AVERROR(ENOSYS);
}

AVFormatContext* avformat_alloc_context(void)
{
    static const auto real = resolved<decltype(&::avformat_alloc_context)>(AvFormat, "avformat_alloc_context");
    return real ? real() : nullptr;
}

// Without the library *ctx keeps the value the caller gave it, so the result, not the pointer,
// tells whether there is a context.
int avformat_alloc_output_context2(AVFormatContext** ctx, const AVOutputFormat* oformat, const char* format_name,
                                   const char* filename)
{
    static const auto real =
        resolved<decltype(&::avformat_alloc_output_context2)>(AvFormat, "avformat_alloc_output_context2");
    return real ? real(ctx, oformat, format_name, filename) : AVERROR(ENOSYS);
}

void avformat_close_input(AVFormatContext** s)
{
    static const auto real = resolved<decltype(&::avformat_close_input)>(AvFormat, "avformat_close_input");
    if (real)
        real(s);
}

int avformat_find_stream_info(AVFormatContext* ic, AVDictionary** options)
{
    static const auto real = resolved<decltype(&::avformat_find_stream_info)>(AvFormat, "avformat_find_stream_info");
    return real ? real(ic, options) : AVERROR(ENOSYS);
}

void avformat_free_context(AVFormatContext* s)
{
    static const auto real = resolved<decltype(&::avformat_free_context)>(AvFormat, "avformat_free_context");
    if (real)
        real(s);
}

// The stream belongs to the context s and goes when that is freed, so the caller must not free it
// by itself.
AVStream* avformat_new_stream(AVFormatContext* s, const AVCodec* c)
{
    static const auto real = resolved<decltype(&::avformat_new_stream)>(AvFormat, "avformat_new_stream");
    return real ? real(s, c) : nullptr;
}

// When FFmpeg's function fails, it frees a context passed in through *ps and sets the pointer to
// null. Without the library *ps is left alone, but avformat_alloc_context gave null then as well.
int avformat_open_input(AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options)
{
    static const auto real = resolved<decltype(&::avformat_open_input)>(AvFormat, "avformat_open_input");
    return real ? real(ps, url, fmt, options) : AVERROR(ENOSYS);
}

int avformat_write_header(AVFormatContext* s, AVDictionary** options)
{
    static const auto real = resolved<decltype(&::avformat_write_header)>(AvFormat, "avformat_write_header");
    return real ? real(s, options) : AVERROR(ENOSYS);
}

// On null the buffer still belongs to the caller, who has to free it. The callback types must be
// those of the header in use: with another declaration there, this definition no longer compiles.
AVIOContext* avio_alloc_context(unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
                                int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
                                int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
                                int64_t (*seek)(void* opaque, int64_t offset, int whence))
{
    static const auto real = resolved<decltype(&::avio_alloc_context)>(AvFormat, "avio_alloc_context");
    return real ? real(buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek) : nullptr;
}

int avio_closep(AVIOContext** s)
{
    static const auto real = resolved<decltype(&::avio_closep)>(AvFormat, "avio_closep");
    return real ? real(s) : AVERROR(ENOSYS);
}

void avio_context_free(AVIOContext** s)
{
    static const auto real = resolved<decltype(&::avio_context_free)>(AvFormat, "avio_context_free");
    if (real)
        real(s);
}

int avio_open(AVIOContext** s, const char* url, int flags)
{
    static const auto real = resolved<decltype(&::avio_open)>(AvFormat, "avio_open");
    return real ? real(s, url, flags) : AVERROR(ENOSYS);
}

// The int error code is widened to 64 bits and keeps its sign, so a test for a size below 0
// catches it.
int64_t avio_size(AVIOContext* s)
{
    static const auto real = resolved<decltype(&::avio_size)>(AvFormat, "avio_size");
    return real ? real(s) : AVERROR(ENOSYS);
}

// The failure path leaves *ps as it was. libswresample is loaded by this group of functions alone,
// so a program run that never resamples never asks for it here.
int swr_alloc_set_opts2(struct SwrContext** ps, AVChannelLayout* out_ch_layout, enum AVSampleFormat out_sample_fmt,
                        int out_sample_rate, AVChannelLayout* in_ch_layout, enum AVSampleFormat in_sample_fmt,
                        int in_sample_rate, int log_offset, void* log_ctx)
{
    static const auto real = resolved<decltype(&::swr_alloc_set_opts2)>(SwResample, "swr_alloc_set_opts2");
    return real ? real(ps, out_ch_layout, out_sample_fmt, out_sample_rate, in_ch_layout, in_sample_fmt, in_sample_rate,
                       log_offset, log_ctx)
                : AVERROR(ENOSYS);
}

// Negative on failure, because 0 is a proper result: a conversion may take input and give no
// samples yet.
int swr_convert(struct SwrContext* s, uint8_t** out, int out_count, const uint8_t** in, int in_count)
{
    static const auto real = resolved<decltype(&::swr_convert)>(SwResample, "swr_convert");
    return real ? real(s, out, out_count, in, in_count) : AVERROR(ENOSYS);
}

void swr_free(struct SwrContext** s)
{
    static const auto real = resolved<decltype(&::swr_free)>(SwResample, "swr_free");
    if (real)
        real(s);
}

// Reports no error: 0 without the library reads as nothing being held back in the resampler.
int64_t swr_get_delay(struct SwrContext* s, int64_t base)
{
    static const auto real = resolved<decltype(&::swr_get_delay)>(SwResample, "swr_get_delay");
    return real ? real(s, base) : 0;
}

// Callers size buffers by this number, so they must test for a negative value before using it as a
// size.
int swr_get_out_samples(struct SwrContext* s, int in_samples)
{
    static const auto real = resolved<decltype(&::swr_get_out_samples)>(SwResample, "swr_get_out_samples");
    return real ? real(s, in_samples) : AVERROR(ENOSYS);
}

int swr_init(struct SwrContext* s)
{
    static const auto real = resolved<decltype(&::swr_init)>(SwResample, "swr_init");
    return real ? real(s) : AVERROR(ENOSYS);
}

} // extern "C"
