#pragma once

// How the engine's stereo mix reaches a device of any channel count: one
// channel gets (L + R) / 2; two or more get left, right and silence on the
// rest. `stereo` holds `frames` interleaved stereo frames, `output` receives
// `frames` frames of `channels` (1..8) interleaved channels. Allocates
// nothing; made for the audio thread.
void mapStereoToChannels(const float* stereo, int frames, float* output, int channels);
