/*
 * Opens the file, picks its best audio stream and feeds that stream's packets to a decoder, adding
 * up the frames that come out. A single call does it all and returns a plain value, whose frame
 * count also tells how far decoding got.
 */
#pragma once

// Decodes an audio file with the FFmpeg libraries: its length in frames and,
// for decoders giving interleaved 16-bit samples, the samples themselves.

#include <QByteArray>
#include <QFile>
#include <QString>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

struct Decoded {
    // Stays -1 unless a decoder was opened; 0 means one opened but gave no frames.
    qint64 frames = -1;
    int rate = 0;
    QByteArray s16; // interleaved, only for 16-bit interleaved decoders
    QString codec;
};

inline Decoded decode(const QString& path)
{
    Decoded result;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return result;
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int index = -1;
    if (avformat_find_stream_info(input, nullptr) >= 0)
        index = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index >= 0) {
        const AVCodec* codec = avcodec_find_decoder(input->streams[index]->codecpar->codec_id);
        ctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(ctx, input->streams[index]->codecpar);
        if (avcodec_open2(ctx, codec, nullptr) >= 0) {
            result.frames = 0;
            result.rate = ctx->sample_rate;
            result.codec = QString::fromUtf8(codec->name);
            // Takes frames until the decoder has none ready, which leaves it able to accept the
            // next packet.
            auto drain = [&] {
                while (avcodec_receive_frame(ctx, frame) >= 0) {
                    result.frames += frame->nb_samples;
                    // Four bytes per frame assumes stereo: 1152 frames append 4608 bytes. Planar
                    // and float formats are counted but not stored.
                    if (frame->format == AV_SAMPLE_FMT_S16)
                        result.s16.append(reinterpret_cast<const char*>(frame->data[0]), frame->nb_samples * 4);
                    av_frame_unref(frame);
                }
            };
            while (av_read_frame(input, packet) >= 0) {
                if (packet->stream_index == index && avcodec_send_packet(ctx, packet) >= 0)
                    drain();
                av_packet_unref(packet);
            }
            // A null packet marks the end of the stream, so the decoder releases the frames it
            // still holds.
            avcodec_send_packet(ctx, nullptr);
            drain();
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    avformat_close_input(&input);
    return result;
}

