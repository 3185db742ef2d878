// Encoding a ripped WAV into FLAC, MP3, Ogg Vorbis, M4A or AAC through the
// FFmpeg libraries, with tags.
#include "core.h"

#include "FfmpegOnDemand.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <string.h>

#include <string>

namespace {

// One row ties a format name to the muxer, codec and settings used for it. A new output format
// needs a row here, since both the check in tvn_cd_can_write_format and encode() find their choice
// through this table.
struct FormatRole {
    const char* format;
    // FFmpeg's short name for the container, which can differ from the format name, as "ipod" and
    // "adts" do.
    const char* muxer;
    AVCodecID codec;
    const char* encoderName; // preferred encoder, else any encoder of the codec
    // In bits per second, so 245000 asks for 245 kbit/s.
    int64_t bitRate;         // 0: none
    int compressionLevel;    // -1: none
};

// "m4a" goes through the "ipod" muxer: the flavour of MP4 that brands the
// file as M4A audio and carries the iTunes-style tags.
const FormatRole kRoles[] = {
    {"flac", "flac", AV_CODEC_ID_FLAC, nullptr, 0, 8},
    {"mp3", "mp3", AV_CODEC_ID_MP3, "libmp3lame", 245000, -1},
    {"ogg", "ogg", AV_CODEC_ID_VORBIS, "libvorbis", 192000, -1},
    {"m4a", "ipod", AV_CODEC_ID_AAC, nullptr, 256000, -1},
    {"aac", "adts", AV_CODEC_ID_AAC, nullptr, 256000, -1},
};

// Matches the whole name, case included: "flac" finds its row, "FLAC" does not. "wav" has no row,
// so the exported functions deal with it before they come here.
const FormatRole* roleOf(const char* format)
{
    if (!format)
        return nullptr;
    for (const FormatRole& role : kRoles) {
        if (strcmp(role.format, format) == 0)
            return &role;
    }
    return nullptr;
}

// A named encoder that this FFmpeg build lacks is no failure yet: the lookup falls back to
// whichever encoder is registered for the codec. Null means there is neither.
const AVCodec* findEncoder(const FormatRole& role)
{
    const AVCodec* codec = role.encoderName ? avcodec_find_encoder_by_name(role.encoderName) : nullptr;
    return codec ? codec : avcodec_find_encoder(role.codec);
}

// Joins the step that failed and FFmpeg's reason, as in "could not open encoded output: No such
// file or directory". Codes FFmpeg has no text for become "ffmpeg error".
void setFfmpegError(char* err, size_t err_size, const char* what, int code)
{
    char text[256];
    if (av_strerror(code, text, sizeof text) < 0 || !text[0])
        tvn_cd_copy(text, sizeof text, "ffmpeg error");
    tvn_cd_set_error(err, err_size, "%s: %s", what, text);
}

// The length is bounded by strnlen, so a fixed-size array that is filled to its end without a NUL
// is not read past. A null pointer gives an empty string.
std::string field(const char* text, size_t size)
{
    return text ? std::string(text, strnlen(text, size)) : std::string();
}

// An empty value leaves the key out altogether instead of writing a blank tag. The dictionary
// copies the key and the value, so callers may pass temporaries.
void setTag(AVDictionary** tags, const char* key, const std::string& value)
{
    if (!value.empty())
        av_dict_set(tags, key, value.c_str(), 0);
}

// Every FFmpeg object of one encoding, released on every path.
struct Encoding {
    AVFormatContext* output = nullptr;
    AVCodecContext* encoder = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    // Array of plane pointers. The samples are one block that converted[0] points to, so the block
    // and the array are freed separately, the block first.
    uint8_t** converted = nullptr;
    unsigned char* source = nullptr;
    FILE* wav = nullptr;
    // Set only once avio_open has succeeded, so that the destructor closes just the I/O context
    // opened here.
    bool fileOpened = false;

    ~Encoding()
    {
        if (wav)
            fclose(wav);
        av_free(source);
        // The test is needed because converted[0] is read through the array, which is still null
        // when an encoding stops early.
        if (converted)
            av_freep(&converted[0]);
        av_freep(&converted);
        if (fifo)
            av_audio_fifo_free(fifo);
        swr_free(&resampler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&encoder);
        if (output) {
            // The file has to be closed before the format context is freed, because the pointer to
            // it lives in that context.
            if (fileOpened)
                avio_closep(&output->pb);
            avformat_free_context(output);
        }
    }
};

// Sends one frame (or the end of input for NULL) and writes every packet the
// encoder has ready.
bool encodeAndWrite(Encoding& e, AVFrame* frame, bool flushing, char* err, size_t err_size)
{
    int rc = avcodec_send_frame(e.encoder, frame);
    if (rc < 0) {
        setFfmpegError(err, err_size, flushing ? "ffmpeg flush failed" : "ffmpeg encode input failed", rc);
        return false;
    }
    AVStream* stream = e.output->streams[0];
    // One frame may yield no packet or several. EAGAIN means the encoder wants more input and EOF
    // that a flush is complete; both are the normal way out. Emptying the encoder each time also
    // leaves it ready to accept the next frame.
    while (true) {
        rc = avcodec_receive_packet(e.encoder, e.packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return true;
        if (rc < 0) {
            setFfmpegError(err, err_size, flushing ? "ffmpeg flush receive failed" : "ffmpeg packet receive failed",
                           rc);
            return false;
        }
        // The encoder stamps packets in its own time base, but the muxer may have chosen another
        // for the stream when the header was written. Without the conversion the timing in the
        // file could be wrong.
        av_packet_rescale_ts(e.packet, e.encoder->time_base, stream->time_base);
        e.packet->stream_index = stream->index;
        // This call takes over the packet's data and leaves the packet blank, so the loop can
        // reuse it without an unref.
        rc = av_interleaved_write_frame(e.output, e.packet);
        if (rc < 0) {
            setFfmpegError(err, err_size, flushing ? "ffmpeg flush write failed" : "ffmpeg packet write failed", rc);
            return false;
        }
    }
}

// Feeds the encoder from the FIFO: whole frames of the encoder's size, and
// with `final` the samples left over as one shorter last frame, so that no
// sample beyond the source reaches the file.
bool drainFifo(Encoding& e, int frameSize, int64_t& pts, bool final, char* err, size_t err_size)
{
    while (true) {
        int available = av_audio_fifo_size(e.fifo);
        // With frameSize 1152 and 3000 samples waiting, two frames go out and 696 samples stay for
        // the next block. With `final` those 696 are sent too, and the next turn finds the FIFO
        // empty.
        if (available <= 0 || (available < frameSize && !final))
            return true;
        int take = available < frameSize ? available : frameSize;
        // The encoder may still hold a reference to the buffer of the previous frame; this gives
        // the frame a fresh one in that case. It must run before nb_samples is lowered, because a
        // new buffer is sized by that count.
        int rc = av_frame_make_writable(e.frame);
        if (rc < 0) {
            setFfmpegError(err, err_size, "ffmpeg frame was not writable", rc);
            return false;
        }
        const int caps = e.encoder->codec->capabilities;
        const bool shortLastFrameAllowed =
            (caps & AV_CODEC_CAP_SMALL_LAST_FRAME) || (caps & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
        e.frame->nb_samples = take;
        // The silence covers the full frame and must be laid down before the FIFO read, which then
        // overwrites the front. With 300 samples left and a frame of 1024, the last 724 stay
        // silent.
        if (take < frameSize && !shortLastFrameAllowed) {
            // This encoder only takes whole frames: the tail is padded
            // with silence, which the container cannot mark off.
            av_samples_set_silence(e.frame->data, 0, frameSize, e.encoder->ch_layout.nb_channels,
                                   e.encoder->sample_fmt);
            e.frame->nb_samples = frameSize;
        }
        if (av_audio_fifo_read(e.fifo, reinterpret_cast<void**>(e.frame->data), take) != take) {
            tvn_cd_set_error(err, err_size, "ffmpeg sample conversion failed: ffmpeg error");
            return false;
        }
        // Timestamps count samples, which fits the encoder's time base of 1/rate: frames of 1152
        // get 0, 1152, 2304 and so on.
        e.frame->pts = pts;
        pts += take;
        if (!encodeAndWrite(e, e.frame, false, err, err_size))
            return false;
    }
}

// Runs the WAV's samples through resampler, FIFO, encoder and muxer in turn. Returns 1, or 0 with
// a message in `err`. Each early return relies on the Encoding destructor for the release; a
// partly written output file is left for the caller to remove.
int encode(const char* wav_path, const char* output_path, const char* format, unsigned long long data_bytes,
           const tvn_cd_options* options, const tvn_cd_disc_info* disc, const tvn_cd_track_info* track,
           char* err, size_t err_size)
{
    // Has to come before the first FFmpeg call, and findEncoder below is already one.
    if (const char* why = tavrin_ffmpeg_load_failure()) {
        tvn_cd_set_error(err, err_size, "%s", why);
        return 0;
    }
    const FormatRole* role = roleOf(format);
    const AVCodec* codec = role ? findEncoder(*role) : nullptr;
    if (!codec) {
        tvn_cd_set_error(err, err_size, "%s encoder was not found in ffmpeg", format ? format : "selected");
        return 0;
    }

    Encoding e;
    int rc = avformat_alloc_output_context2(&e.output, nullptr, role->muxer, output_path);
    if (rc < 0 || !e.output) {
        setFfmpegError(err, err_size, "could not create ffmpeg output", rc < 0 ? rc : AVERROR_UNKNOWN);
        return 0;
    }
    AVStream* stream = avformat_new_stream(e.output, nullptr);
    if (!stream) {
        tvn_cd_set_error(err, err_size, "could not create ffmpeg audio stream");
        return 0;
    }
    e.encoder = avcodec_alloc_context3(codec);
    if (!e.encoder) {
        tvn_cd_set_error(err, err_size, "could not create ffmpeg encoder context");
        return 0;
    }

    // The CD rate is kept when the encoder lists it or lists nothing; otherwise the first listed
    // rate is taken. A list of 48000, 44100 gives 44100, while 48000, 32000 gives 48000 and the
    // resampler changes the rate. The list ends with 0.
    int rate = 44100;
    if (codec->supported_samplerates && codec->supported_samplerates[0]) {
        rate = codec->supported_samplerates[0];
        for (const int* r = codec->supported_samplerates; *r; ++r) {
            if (*r == 44100)
                rate = 44100;
        }
    }
    // The first 16-bit format in the list wins, interleaved or planar, since it holds the CD
    // samples without a change of depth. A list of S32P, FLTP, S16P gives S16P; one with only FLTP
    // gives FLTP.
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_FLTP;
    if (codec->sample_fmts && codec->sample_fmts[0] != AV_SAMPLE_FMT_NONE) {
        sampleFormat = codec->sample_fmts[0];
        for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
            if (*f == AV_SAMPLE_FMT_S16 || *f == AV_SAMPLE_FMT_S16P) {
                sampleFormat = *f;
                break;
            }
        }
    }
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    // The encoders' own chatter ("Qavg" and the like) stays out of the
    // host's output; failures reach the caller as messages.
    e.encoder->log_level_offset = AV_LOG_TRACE;
    e.encoder->sample_rate = rate;
    e.encoder->sample_fmt = sampleFormat;
    av_channel_layout_copy(&e.encoder->ch_layout, &stereo);
    // One tick per sample; drainFifo relies on this when it counts timestamps in samples.
    e.encoder->time_base = AVRational{1, rate};
    if (role->bitRate > 0)
        e.encoder->bit_rate = role->bitRate;
    if (role->compressionLevel >= 0)
        e.encoder->compression_level = role->compressionLevel;
    // Such containers store the codec's setup data once in their header instead of in the stream.
    // The flag only works if it is set before the encoder is opened.
    if (e.output->oformat->flags & AVFMT_GLOBALHEADER)
        e.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    rc = avcodec_open2(e.encoder, codec, nullptr);
    if (rc < 0) {
        setFfmpegError(err, err_size, "could not open ffmpeg encoder", rc);
        return 0;
    }
    // Must follow avcodec_open2, which fills in setup data the muxer needs for its header.
    rc = avcodec_parameters_from_context(stream->codecpar, e.encoder);
    if (rc < 0) {
        setFfmpegError(err, err_size, "could not copy ffmpeg encoder parameters", rc);
        return 0;
    }
    // Only a hint to the muxer, which may replace it in avformat_write_header.
    stream->time_base = e.encoder->time_base;

    // Tags must be in place before the header is written. Values from the options win over those
    // of the disc, except that a track's own artist wins for "artist": with option artist
    // "Various" and track artist "A", the file gets artist "A" and album_artist "Various".
    if (tvn_cd_metadata_enabled(options)) {
        const std::string optionAlbum = field(options ? options->album : nullptr, 4096);
        const std::string optionArtist = field(options ? options->artist : nullptr, 4096);
        const std::string discAlbum = disc ? field(disc->album, sizeof disc->album) : std::string();
        const std::string discArtist = disc ? field(disc->album_artist, sizeof disc->album_artist) : std::string();
        const std::string trackArtist = track ? field(track->artist, sizeof track->artist) : std::string();
        const std::string albumArtist = !optionArtist.empty() ? optionArtist : discArtist;
        AVDictionary** tags = &e.output->metadata;
        setTag(tags, "album", !optionAlbum.empty() ? optionAlbum : discAlbum);
        setTag(tags, "artist", !trackArtist.empty() ? trackArtist : albumArtist);
        setTag(tags, "album_artist", albumArtist);
        if (track) {
            setTag(tags, "title", field(track->title, sizeof track->title));
            setTag(tags, "track", std::to_string(track->number));
        }
        setTag(tags, "genre", field(options ? options->genre : nullptr, 4096));
        setTag(tags, "date", field(options ? options->year : nullptr, 4096));
        // Repeated on the stream for containers that keep their tags per stream rather than per
        // file.
        av_dict_copy(&stream->metadata, e.output->metadata, 0);
    }

    // Formats with this flag do their own I/O and must not be given a file.
    if (!(e.output->oformat->flags & AVFMT_NOFILE)) {
        rc = avio_open(&e.output->pb, output_path, AVIO_FLAG_WRITE);
        if (rc < 0) {
            setFfmpegError(err, err_size, "could not open encoded output", rc);
            return 0;
        }
        e.fileOpened = true;
    }
    rc = avformat_write_header(e.output, nullptr);
    if (rc < 0) {
        setFfmpegError(err, err_size, "could not write encoded header", rc);
        return 0;
    }

    // Samples are read from byte 44 on, so the WAV must have the plain 44-byte header with the
    // data right behind it. Extra chunks before the data would be encoded as sound.
    e.wav = tvn_cd_fopen(wav_path, "rb");
    if (!e.wav || fseek(e.wav, 44, SEEK_SET) != 0) {
        tvn_cd_set_error(err, err_size, "could not open temporary wav for encoding");
        return 0;
    }

    // Known only after the encoder is open. Zero means the encoder accepts frames of varying size,
    // and 1024 is then used as the block size.
    const int frameSize = e.encoder->frame_size > 0 ? e.encoder->frame_size : 1024;
    e.frame = av_frame_alloc();
    e.packet = av_packet_alloc();
    if (!e.frame || !e.packet) {
        tvn_cd_set_error(err, err_size, "could not allocate ffmpeg frame");
        return 0;
    }
    // Sample count, format and channel layout must all be set before av_frame_get_buffer, which
    // works out the buffer size from them.
    e.frame->nb_samples = frameSize;
    e.frame->format = e.encoder->sample_fmt;
    e.frame->sample_rate = e.encoder->sample_rate;
    rc = av_channel_layout_copy(&e.frame->ch_layout, &e.encoder->ch_layout);
    if (rc < 0) {
        setFfmpegError(err, err_size, "could not configure ffmpeg frame", rc);
        return 0;
    }
    rc = av_frame_get_buffer(e.frame, 0);
    if (rc < 0) {
        setFfmpegError(err, err_size, "could not allocate ffmpeg frame buffer", rc);
        return 0;
    }

    rc = swr_alloc_set_opts2(&e.resampler, &e.encoder->ch_layout, e.encoder->sample_fmt, e.encoder->sample_rate,
                             &stereo, AV_SAMPLE_FMT_S16, 44100, 0, nullptr);
    if (rc < 0 || !e.resampler) {
        setFfmpegError(err, err_size, "could not create ffmpeg resampler", rc < 0 ? rc : AVERROR(ENOMEM));
        return 0;
    }
    rc = swr_init(e.resampler);
    if (rc < 0) {
        setFfmpegError(err, err_size, "could not initialize ffmpeg resampler", rc);
        return 0;
    }

    // Room for one source block after resampling, with margin for what the
    // resampler holds back; anything beyond stays buffered inside it.
    const int convertedCapacity =
        static_cast<int>(av_rescale_rnd(frameSize, e.encoder->sample_rate, 44100, AV_ROUND_UP)) + 256;
    // Two frames are just the starting size, as the FIFO grows when a write needs more. The
    // conversion buffer does not grow: for 1024 samples taken to 48000 Hz it holds 1115 + 256 =
    // 1371 per channel.
    e.fifo = av_audio_fifo_alloc(e.encoder->sample_fmt, e.encoder->ch_layout.nb_channels, frameSize * 2);
    rc = e.fifo ? av_samples_alloc_array_and_samples(&e.converted, nullptr, e.encoder->ch_layout.nb_channels,
                                                     convertedCapacity, e.encoder->sample_fmt, 0)
                : AVERROR(ENOMEM);
    if (rc < 0) {
        setFfmpegError(err, err_size, "could not allocate ffmpeg frame buffer", rc);
        return 0;
    }
    // A source sample is 4 bytes, two channels of 16 bits, so a block of 1024 samples takes 4096
    // bytes.
    const size_t sourceBytes = static_cast<size_t>(frameSize) * 4;
    e.source = static_cast<unsigned char*>(av_malloc(sourceBytes));
    if (!e.source) {
        tvn_cd_set_error(err, err_size, "could not allocate encoder source buffer");
        return 0;
    }

    int64_t pts = 0;
    // Cut to whole stereo samples: 10 bytes become 8. Counting down from the data size also keeps
    // anything stored behind the samples, such as an INFO block, out of the encoded sound.
    unsigned long long remaining = data_bytes - data_bytes % 4;
    while (remaining > 0) {
        size_t want = remaining < sourceBytes ? static_cast<size_t>(remaining) : sourceBytes;
        size_t got = fread(e.source, 1, want, e.wav);
        got -= got % 4;
        if (got == 0)
            break;
        remaining -= got;
        // Interleaved input has a single plane, hence one pointer. The counts passed to and
        // returned by swr_convert are samples per channel, not bytes.
        const uint8_t* in[1] = {e.source};
        int converted =
            swr_convert(e.resampler, e.converted, convertedCapacity, in, static_cast<int>(got / 4));
        if (converted < 0) {
            setFfmpegError(err, err_size, "ffmpeg sample conversion failed", converted);
            return 0;
        }
        // Zero converted samples is no error: the resampler may hold back a small block until more
        // input comes.
        if (converted > 0 && av_audio_fifo_write(e.fifo, reinterpret_cast<void**>(e.converted), converted) < converted) {
            tvn_cd_set_error(err, err_size, "ffmpeg sample conversion failed: ffmpeg error");
            return 0;
        }
        // Draining after each block leaves less than one frame in the FIFO, so memory use does not
        // grow with the length of the track.
        if (!drainFifo(e, frameSize, pts, false, err, err_size))
            return 0;
    }
    // What the resampler still holds (only when the rate changes).
    while (true) {
        // Null input asks for the held samples. It is repeated until nothing comes, since one call
        // returns at most convertedCapacity samples.
        int converted = swr_convert(e.resampler, e.converted, convertedCapacity, nullptr, 0);
        if (converted < 0) {
            setFfmpegError(err, err_size, "ffmpeg sample conversion failed", converted);
            return 0;
        }
        if (converted == 0)
            break;
        if (av_audio_fifo_write(e.fifo, reinterpret_cast<void**>(e.converted), converted) < converted) {
            tvn_cd_set_error(err, err_size, "ffmpeg sample conversion failed: ffmpeg error");
            return 0;
        }
    }
    // Only now may a short frame go out, because an encoder accepts one only as its last; the
    // resampler must be empty first.
    if (!drainFifo(e, frameSize, pts, true, err, err_size))
        return 0;

    // The null frame makes the encoder release the packets it has delayed. They must be written
    // before the trailer, which completes the file.
    if (!encodeAndWrite(e, nullptr, true, err, err_size))
        return 0;
    rc = av_write_trailer(e.output);
    if (rc < 0) {
        setFfmpegError(err, err_size, "ffmpeg trailer write failed", rc);
        return 0;
    }
    return 1;
}

} // namespace

// Tells whether a format can be written without creating a file. WAV passes without FFmpeg being
// touched, and an unknown name is reported before FFmpeg's load state is looked at. The encoder is
// looked up but not opened, so encode() can still fail later.
int tvn_cd_can_write_format(const char* format, char* err, size_t err_size)
{
    if (tvn_cd_format_is_wav(format))
        return 1;
    const FormatRole* role = roleOf(format);
    if (!role) {
        tvn_cd_set_error(err, err_size, "%s output is not supported", format ? format : "selected format");
        return 0;
    }
    if (const char* why = tavrin_ffmpeg_load_failure()) {
        tvn_cd_set_error(err, err_size, "%s", why);
        return 0;
    }
    // An FFmpeg build may leave out single muxers, so a row in the table does not prove that the
    // container is there.
    if (!av_guess_format(role->muxer, nullptr, nullptr)) {
        tvn_cd_set_error(err, err_size, "%s output is not supported", format ? format : "selected format");
        return 0;
    }
    if (!findEncoder(*role)) {
        tvn_cd_set_error(err, err_size, "%s encoder was not found in ffmpeg", format ? format : "selected format");
        return 0;
    }
    return 1;
}

// For WAV this reports success without creating output_path, so the caller has to put the WAV in
// place itself.
int tvn_cd_encode_ffmpeg(const char* wav_path, const char* output_path, const char* format,
                         unsigned long long data_bytes, const tvn_cd_options* options,
                         const tvn_cd_disc_info* disc, const tvn_cd_track_info* track, char* err,
                         size_t err_size)
{
    if (tvn_cd_format_is_wav(format))
        return 1;
    int ok = encode(wav_path, output_path, format, data_bytes, options, disc, track, err, err_size);
    // By now encode() has returned and its Encoding has closed the output; Windows would normally
    // refuse to delete a file that is still open.
    if (!ok)
        tvn_cd_remove(output_path);
    return ok;
}
