#pragma once

// Every FFmpeg function the program calls, one line each:
//   F(library, result, name, (parameters), (arguments))
// FfmpegOnDemand.cpp makes a stand-in of each for the linker and finds all
// of one library's in it at once, or none. A function the program
// starts to call must be added here: until it is, the link fails, naming it.
//
// Include FFmpeg's headers first: the stand-ins are checked against
// FFmpeg's own declarations.

#define TAVRIN_FFMPEG_FUNCTIONS(F) \
    F(AvUtil, AVAudioFifo*, av_audio_fifo_alloc, (enum AVSampleFormat a, int b, int c), (a, b, c)) \
    F(AvUtil, void, av_audio_fifo_free, (AVAudioFifo* a), (a)) \
    F(AvUtil, int, av_audio_fifo_read, (AVAudioFifo* a, void** b, int c), (a, b, c)) \
    F(AvUtil, int, av_audio_fifo_size, (AVAudioFifo* a), (a)) \
    F(AvUtil, int, av_audio_fifo_write, (AVAudioFifo* a, void** b, int c), (a, b, c)) \
    F(AvUtil, int, av_channel_layout_compare, (const AVChannelLayout* a, const AVChannelLayout* b), (a, b)) \
    F(AvUtil, int, av_channel_layout_copy, (AVChannelLayout* a, const AVChannelLayout* b), (a, b)) \
    F(AvUtil, void, av_channel_layout_default, (AVChannelLayout* a, int b), (a, b)) \
    F(AvUtil, void, av_channel_layout_uninit, (AVChannelLayout* a), (a)) \
    F(AvUtil, int, av_dict_copy, (AVDictionary** a, const AVDictionary* b, int c), (a, b, c)) \
    F(AvUtil, void, av_dict_free, (AVDictionary** a), (a)) \
    F(AvUtil, int, av_dict_set, (AVDictionary** a, const char* b, const char* c, int d), (a, b, c, d)) \
    F(AvUtil, AVFrame*, av_frame_alloc, (void), ()) \
    F(AvUtil, void, av_frame_free, (AVFrame** a), (a)) \
    F(AvUtil, int, av_frame_get_buffer, (AVFrame* a, int b), (a, b)) \
    F(AvUtil, int, av_frame_make_writable, (AVFrame* a), (a)) \
    F(AvUtil, void, av_frame_unref, (AVFrame* a), (a)) \
    F(AvUtil, void, av_free, (void* a), (a)) \
    F(AvUtil, void, av_freep, (void* a), (a)) \
    F(AvUtil, void, av_log_set_level, (int a), (a)) \
    F(AvUtil, void*, av_malloc, (size_t a), (a)) \
    F(AvUtil, int64_t, av_rescale, (int64_t a, int64_t b, int64_t c), (a, b, c)) \
    F(AvUtil, int64_t, av_rescale_q, (int64_t a, AVRational b, AVRational c), (a, b, c)) \
    F(AvUtil, int64_t, av_rescale_rnd, (int64_t a, int64_t b, int64_t c, enum AVRounding d), (a, b, c, d)) \
    F(AvUtil, int, av_samples_alloc_array_and_samples, (uint8_t*** a, int* b, int c, int d, enum AVSampleFormat e, int f), (a, b, c, d, e, f)) \
    F(AvUtil, int, av_samples_set_silence, (uint8_t** a, int b, int c, int d, enum AVSampleFormat e), (a, b, c, d, e)) \
    F(AvUtil, int, av_strerror, (int a, char* b, size_t c), (a, b, c)) \
    F(AvCodec, AVPacket*, av_packet_alloc, (void), ()) \
    F(AvCodec, void, av_packet_free, (AVPacket** a), (a)) \
    F(AvCodec, void, av_packet_rescale_ts, (AVPacket* a, AVRational b, AVRational c), (a, b, c)) \
    F(AvCodec, void, av_packet_unref, (AVPacket* a), (a)) \
    F(AvCodec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* a), (a)) \
    F(AvCodec, const AVCodec*, avcodec_find_decoder, (enum AVCodecID a), (a)) \
    F(AvCodec, const AVCodec*, avcodec_find_encoder, (enum AVCodecID a), (a)) \
    F(AvCodec, const AVCodec*, avcodec_find_encoder_by_name, (const char* a), (a)) \
    F(AvCodec, void, avcodec_free_context, (AVCodecContext** a), (a)) \
    F(AvCodec, int, avcodec_open2, (AVCodecContext* a, const AVCodec* b, AVDictionary** c), (a, b, c)) \
    F(AvCodec, int, avcodec_parameters_from_context, (AVCodecParameters* a, const AVCodecContext* b), (a, b)) \
    F(AvCodec, int, avcodec_parameters_to_context, (AVCodecContext* a, const AVCodecParameters* b), (a, b)) \
    F(AvCodec, int, avcodec_receive_frame, (AVCodecContext* a, AVFrame* b), (a, b)) \
    F(AvCodec, int, avcodec_receive_packet, (AVCodecContext* a, AVPacket* b), (a, b)) \
    F(AvCodec, int, avcodec_send_frame, (AVCodecContext* a, const AVFrame* b), (a, b)) \
    F(AvCodec, int, avcodec_send_packet, (AVCodecContext* a, const AVPacket* b), (a, b)) \
    F(AvFormat, int, av_find_best_stream, (AVFormatContext* a, enum AVMediaType b, int c, int d, const AVCodec** e, int f), (a, b, c, d, e, f)) \
    F(AvFormat, const AVOutputFormat*, av_guess_format, (const char* a, const char* b, const char* c), (a, b, c)) \
    F(AvFormat, int, av_interleaved_write_frame, (AVFormatContext* a, AVPacket* b), (a, b)) \
    F(AvFormat, int, av_read_frame, (AVFormatContext* a, AVPacket* b), (a, b)) \
    F(AvFormat, int, av_write_trailer, (AVFormatContext* a), (a)) \
    F(AvFormat, AVFormatContext*, avformat_alloc_context, (void), ()) \
    F(AvFormat, int, avformat_alloc_output_context2, (AVFormatContext** a, const AVOutputFormat* b, const char* c, const char* d), (a, b, c, d)) \
    F(AvFormat, void, avformat_close_input, (AVFormatContext** a), (a)) \
    F(AvFormat, int, avformat_find_stream_info, (AVFormatContext* a, AVDictionary** b), (a, b)) \
    F(AvFormat, void, avformat_free_context, (AVFormatContext* a), (a)) \
    F(AvFormat, AVStream*, avformat_new_stream, (AVFormatContext* a, const AVCodec* b), (a, b)) \
    F(AvFormat, int, avformat_open_input, (AVFormatContext** a, const char* b, const AVInputFormat* c, AVDictionary** d), (a, b, c, d)) \
    F(AvFormat, int, avformat_write_header, (AVFormatContext* a, AVDictionary** b), (a, b)) \
    F(AvFormat, AVIOContext*, avio_alloc_context, (unsigned char* a, int b, int c, void* d, int (*e)(void*, uint8_t*, int), int (*f)(void*, uint8_t*, int), int64_t (*g)(void*, int64_t, int)), (a, b, c, d, e, f, g)) \
    F(AvFormat, int, avio_closep, (AVIOContext** a), (a)) \
    F(AvFormat, void, avio_context_free, (AVIOContext** a), (a)) \
    F(AvFormat, int, avio_open, (AVIOContext** a, const char* b, int c), (a, b, c)) \
    F(AvFormat, int64_t, avio_size, (AVIOContext* a), (a)) \
    F(SwResample, int, swr_alloc_set_opts2, (struct SwrContext** a, AVChannelLayout* b, enum AVSampleFormat c, int d, AVChannelLayout* e, enum AVSampleFormat f, int g, int h, void* i), (a, b, c, d, e, f, g, h, i)) \
    F(SwResample, int, swr_convert, (struct SwrContext* a, uint8_t** b, int c, const uint8_t** d, int e), (a, b, c, d, e)) \
    F(SwResample, void, swr_free, (struct SwrContext** a), (a)) \
    F(SwResample, int64_t, swr_get_delay, (struct SwrContext* a, int64_t b), (a, b)) \
    F(SwResample, int, swr_get_out_samples, (struct SwrContext* a, int b), (a, b)) \
    F(SwResample, int, swr_init, (struct SwrContext* a), (a))

