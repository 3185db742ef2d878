// Encodes a generated 5-minute stereo track to each output format through
// the library and through the ffmpeg command line with the same encoder and
// settings, and prints both sides' medians and their ratio (library /
// command line).
//
// Each case runs ROUNDS times (BENCH_ENCODE_ROUNDS, 5 unless set), the two
// sides taking turns to go first, so that a burst of load from elsewhere
// falls on both alike. Wall-clock time is what a listener waits; processor
// time (the library's thread, the command line's process) is the work each
// side does, and hardly moves with the machine's load. FFmpeg's libraries
// are loaded, and the command line run once, before anything is timed.
#include "core.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double cpuSeconds(const rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Processor time of the calling thread so far.
double threadCpu()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return cpuSeconds(usage);
}

// Processor time of the finished child processes so far.
double childrenCpu()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return cpuSeconds(usage);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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

struct Side
{
    std::vector<double> wall;
    std::vector<double> cpu;
};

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
    const char* roundsText = std::getenv("BENCH_ENCODE_ROUNDS");
    const int rounds = std::max(1, roundsText ? std::atoi(roundsText) : 5);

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

    // Loading happens once in a program's life; neither side is charged.
    for (const Case& c : cases) {
        char err[512] = "";
        if (!tvn_cd_can_write_format(c.format, err, sizeof err))
            std::printf("%-6s cannot be written: %s\n", c.format, err);
    }
    if (std::system("ffmpeg -nostdin -v error -version > /dev/null") != 0)
        std::printf("the ffmpeg command line did not run\n");

    std::printf("encoding a 5-minute 44.1 kHz stereo track, medians of %d runs each, load %.1f at the start\n",
                rounds, [] {
                    double load[1] = {0};
                    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
                }());
    std::printf("%-6s %10s %10s %7s   %10s %10s %7s\n", "format", "library s", "ffmpeg s", "ratio", "lib cpu s",
                "ffmpeg cpu", "ratio");
    int failures = 0;
    for (const Case& c : cases) {
        const std::string ours = folder + "/lib." + c.format;
        const std::string theirs = folder + "/cli." + c.format;
        const std::string command = std::string("ffmpeg -nostdin -y -v error -i '") + wav + "' " + c.ffmpegArgs +
                                    " '" + theirs + "'";
        Side library;
        Side cli;
        bool failed = false;
        auto runLibrary = [&] {
            char err[512] = "";
            const double cpuBefore = threadCpu();
            const auto start = std::chrono::steady_clock::now();
            const int ok = tvn_cd_encode_ffmpeg(wav.c_str(), ours.c_str(), c.format, dataBytes, &options, disc.get(),
                                                &disc->tracks[0], err, sizeof err);
            library.wall.push_back(seconds(start));
            library.cpu.push_back(threadCpu() - cpuBefore);
            if (!ok) {
                std::printf("%-6s failed: %s\n", c.format, err);
                failed = true;
            }
        };
        auto runCli = [&] {
            const double cpuBefore = childrenCpu();
            const auto start = std::chrono::steady_clock::now();
            const int rc = std::system(command.c_str());
            cli.wall.push_back(seconds(start));
            cli.cpu.push_back(childrenCpu() - cpuBefore);
            if (rc != 0) {
                std::printf("%-6s failed: ffmpeg command line\n", c.format);
                failed = true;
            }
        };
        for (int round = 0; round < rounds && !failed; ++round) {
            if (round % 2 == 0) {
                runLibrary();
                runCli();
            } else {
                runCli();
                runLibrary();
            }
        }
        if (failed) {
            ++failures;
            continue;
        }
        const double libWall = median(library.wall);
        const double cliWall = median(cli.wall);
        const double libCpu = median(library.cpu);
        const double cliCpu = median(cli.cpu);
        std::printf("%-6s %10.3f %10.3f %7.2f   %10.3f %10.3f %7.2f\n", c.format, libWall, cliWall, libWall / cliWall,
                    libCpu, cliCpu, libCpu / cliCpu);
        std::remove(ours.c_str());
        std::remove(theirs.c_str());
    }
    std::remove(wav.c_str());
    rmdir(folder.c_str());
    return failures ? 1 : 0;
}
