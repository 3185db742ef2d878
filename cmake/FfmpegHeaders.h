// FFmpeg's headers as the decoding and encoding code includes them, gathered
// so the build can precompile them once per target.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}
