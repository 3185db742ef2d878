// Stereo to the device's channel layout.

#include "ChannelMap.h"

#include <cstddef>

void mapStereoToChannels(const float* stereo, int frames, float* output, int channels)
{
    for (int i = 0; i < frames; ++i) {
        const float left = stereo[2 * size_t(i)];
        const float right = stereo[2 * size_t(i) + 1];
        float* frame = output + size_t(i) * size_t(channels);
        // Averaging keeps mono within range: 0.8 and 0.4 give 0.6, and two full-scale sides give
        // 1.0 rather than 2.0.
        if (channels == 1) {
            frame[0] = (left + right) * 0.5f;
        } else {
            frame[0] = left;
            frame[1] = right;
            for (int c = 2; c < channels; ++c)
                frame[c] = 0.0f;
        }
    }
}
