// Encodes a generated 5-minute stereo track to each output format through
// the library and through the ffmpeg command line with the same encoder and
// settings, and prints both times and their ratio (library / command line).
#include "core.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string writeWav(const std::string& folder, unsigned* dataBytes)
{
    const int frames = 44100 * 300;
    std::vector<int16_t> pcm(size_t(frames) * 2);
    uint32_t noise = 12345;
    for (int i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = double(i) / 44100.0;
        const double n = double(int32_t(noise) >> 20) / 2048.0;
        pcm[2 * size_t(i)] = int16_t(9000.0 * std::sin(2 * M_PI * 220.0 * t) + 3000.0 * n);
        pcm[2 * size_t(i) + 1] = int16_t(9000.0 * std::sin(2 * M_PI * 330.0 * t * (1.0 + 0.001 * t)) - 3000.0 * n);
    }
    const std::string path = folder + "/source.wav";
    FILE* f = tvn_cd_fopen(path.c_str(), "wb");
    *dataBytes = unsigned(pcm.size() * 2);
    tvn_cd_write_wav_header(f, 0);
    fwrite(pcm.data(), 2, pcm.size(), f);
    tvn_cd_patch_wav_sizes(f, *dataBytes, 0);
    fclose(f);
    return path;
}

} // namespace

int main()
{
    char folderTemplate[] = "/tmp/bench_encode_XXXXXX";
    if (!mkdtemp(folderTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = folderTemplate;
    unsigned dataBytes = 0;
    const std::string wav = writeWav(folder, &dataBytes);

    struct Case {
        const char* format;
        const char* ffmpegArgs;
    };
    const Case cases[] = {
        {"flac", "-c:a flac -compression_level 8 -f flac"},
        {"mp3", "-c:a libmp3lame -b:a 245k -f mp3"},
        {"ogg", "-c:a libvorbis -b:a 192k -f ogg"},
        {"m4a", "-c:a aac -b:a 256k -f ipod"},
        {"aac", "-c:a aac -b:a 256k -f adts"},
    };
    std::unique_ptr<tvn_cd_disc_info> disc(new tvn_cd_disc_info{});
    std::strcpy(disc->album, "bench album");
    std::strcpy(disc->album_artist, "bench artist");
    disc->tracks[0].number = 1;
    std::strcpy(disc->tracks[0].title, "bench track");
    tvn_cd_options options{};

    std::printf("encoding a 5-minute 44.1 kHz stereo track\n");
    std::printf("%-6s %12s %12s %8s\n", "format", "library s", "ffmpeg cli s", "ratio");
    int failures = 0;
    for (const Case& c : cases) {
        const std::string ours = folder + "/lib." + c.format;
        const std::string theirs = folder + "/cli." + c.format;
        char err[512] = "";
        auto start = std::chrono::steady_clock::now();
        const int ok = tvn_cd_encode_ffmpeg(wav.c_str(), ours.c_str(), c.format, dataBytes, &options, disc.get(),
                                            &disc->tracks[0], err, sizeof err);
        const double library = seconds(start);
        const std::string command = std::string("ffmpeg -nostdin -y -v error -i '") + wav + "' " + c.ffmpegArgs +
                                    " '" + theirs + "'";
        start = std::chrono::steady_clock::now();
        const int rc = std::system(command.c_str());
        const double cli = seconds(start);
        if (!ok || rc != 0) {
            std::printf("%-6s failed: %s\n", c.format, ok ? "ffmpeg command line" : err);
            ++failures;
            continue;
        }
        std::printf("%-6s %12.3f %12.3f %8.2f\n", c.format, library, cli, library / cli);
        std::remove(ours.c_str());
        std::remove(theirs.c_str());
    }
    std::remove(wav.c_str());
    rmdir(folder.c_str());
    return failures ? 1 : 0;
}
