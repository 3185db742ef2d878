// The render callback's cost per 1,024-frame block at 48 kHz stereo with
// every DSP stage on, as a share of the block's real-time budget (21.3 ms),
// and the heap allocations it makes once running.
//
// The benchmark stands in for the output device and calls the engine's
// render block by block on its own thread; the real device runs on SDL's
// disk driver writing to /dev/null once a second, so it hardly competes.
// Allocations are counted by wrapping malloc and its kin, only on this
// thread and only while a measured block runs.
//
// Each block is timed twice: by the thread's CPU clock (what the block
// costs) and by the wall clock (what it cost this time, preemption by a
// busy machine included).

#include "AudioSource.h"
#include "PlaybackEngine.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

thread_local bool counting = false;
std::atomic<long> allocations{0};

double threadCpuNs()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

struct Figures
{
    double median;
    double p99;
    double worst;
};

Figures figures(std::vector<double> costs)
{
    std::sort(costs.begin(), costs.end());
    return {costs[costs.size() / 2], costs[costs.size() * 99 / 100], costs.back()};
}

void countOne()
{
    if (counting)
        allocations.fetch_add(1, std::memory_order_relaxed);
}

// Endless seeded noise from a one-second table.
class NoiseSource : public AudioSource
{
public:
    NoiseSource()
        : m_table(48000 * 2)
    {
        QRandomGenerator random(11);
        for (float& value : m_table)
            value = float(random.generateDouble() - 0.5) * 0.6f;
    }
    qint64 readFrames(float* out, qint64 frames) override
    {
        for (qint64 i = 0; i < frames; ++i) {
            out[2 * i] = m_table[m_at];
            out[2 * i + 1] = m_table[m_at + 1];
            m_at = (m_at + 2) % m_table.size();
        }
        m_position += frames;
        return frames;
    }
    void seekMs(qint64) override {}
    qint64 positionMs() const override { return m_position / 48; }
    qint64 durationMs() const override { return 0; }
    bool isValid() const override { return true; }
    QString errorString() const override { return QString(); }

private:
    std::vector<float> m_table;
    size_t m_at = 0;
    qint64 m_position = 0;
};

DspSettings everyStage()
{
    DspSettings s;
    s.enabled = true;
    s.limiter = true;
    s.preamp = 3.0;
    s.balance = 0.1;
    s.stereoWidth = 1.3;
    s.crossfeed = 0.3;
    s.midGain = 1.5;
    s.sideGain = -1.5;
    s.drive = 0.3;
    s.lowCut = 30.0;
    s.highCut = 18000.0;
    s.bassBoost = 4.0;
    s.trebleBoost = 3.0;
    s.mono = true;
    s.invertPolarity = true;
    s.softClip = true;
    s.swapChannels = true;
    s.vocalCut = true;
    s.dcBlock = true;
    for (int i = 0; i < s.eq.size(); ++i)
        s.eq[i] = (i % 2 ? -3.0 : 4.0);
    return s;
}

} // namespace

extern "C" {
void* malloc(size_t size)
{
    countOne();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    countOne();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size)
{
    countOne();
    return __libc_realloc(pointer, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    countOne();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** pointer, size_t alignment, size_t size)
{
    countOne();
    *pointer = __libc_memalign(alignment, size);
    return *pointer ? 0 : 12;
}
}

int main(int argc, char** argv)
{
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", "/dev/null");
    qputenv("SDL_DISKAUDIODELAY", "1000");
    QCoreApplication app(argc, argv);

    constexpr int kFrames = 1024;
    constexpr int kRate = 48000;
    constexpr int kBlocks = 12000;
    constexpr int kRuns = 3;
    const double budgetNs = 1e9 * kFrames / kRate;

    PlaybackEngine engine;
    engine.setSourceFactory([](const QString&, int) { return std::make_shared<NoiseSource>(); });
    engine.setDspSettings(everyStage());
    engine.setVolume(0.8);
    Track track;
    track.id = 1;
    track.title = QStringLiteral("noise");
    track.path = QStringLiteral("noise");
    engine.playNow(track);
    if (engine.state() != PlaybackEngine::Playing) {
        std::printf("render: the engine did not start playing\n");
        return 1;
    }

    std::vector<float> output(size_t(kFrames) * 2);
    for (int i = 0; i < 200; ++i)  // buffers grown, filters settled
        engine.renderBlock(output.data(), kFrames, 2, kRate);

    // Three runs: on a shared machine a run's worst block is often another
    // program's doing (a preempted or starved core shows in both clocks on a
    // virtual machine), so the quietest run shows what render itself costs.
    std::printf("render, %d runs of %d blocks of %d frames at %d Hz stereo, every dsp stage on, volume 0.8\n", kRuns,
                kBlocks, kFrames, kRate);
    std::printf("  share of the %.2f ms budget per block   (goals: median < 1 %%, worst < 5 %%, no allocations)\n",
                budgetNs / 1e6);
    double quietestWorst = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        std::vector<double> cpu;
        std::vector<double> wall;
        cpu.reserve(kBlocks);
        wall.reserve(kBlocks);
        allocations = 0;
        for (int i = 0; i < kBlocks; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = threadCpuNs();
            counting = true;
            engine.renderBlock(output.data(), kFrames, 2, kRate);
            counting = false;
            cpu.push_back(threadCpuNs() - cpuStart);
            const auto end = std::chrono::steady_clock::now();
            wall.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
        }
        for (const auto& [name, costs] : {std::pair<const char*, const std::vector<double>&>{"thread cpu", cpu},
                                          std::pair<const char*, const std::vector<double>&>{"wall clock", wall}}) {
            const Figures f = figures(costs);
            std::printf("  run %d %-10s  median %6.1f us %6.3f %%   99th %6.1f us %6.3f %%   worst %8.1f us %7.3f %%\n",
                        run + 1, name, f.median / 1000, 100 * f.median / budgetNs, f.p99 / 1000,
                        100 * f.p99 / budgetNs, f.worst / 1000, 100 * f.worst / budgetNs);
        }
        quietestWorst = std::min(quietestWorst, figures(wall).worst);
        std::printf("  run %d heap allocations: %ld\n", run + 1, allocations.load());
    }
    engine.stop();
    std::printf("  worst block of the quietest run: %.1f us (%.3f %%)\n", quietestWorst / 1000,
                100 * quietestWorst / budgetNs);

    // Control: plain arithmetic of about a median block's cost, timed the
    // same way. Its worst is what this machine does to any thread; a render
    // worst near it is the machine's, not render's.
    std::vector<double> control;
    control.reserve(kBlocks);
    volatile double sink = 0;
    for (int i = 0; i < kBlocks; ++i) {
        const auto start = std::chrono::steady_clock::now();
        double x = 0;
        for (int k = 0; k < 60000; ++k)
            x += std::sqrt(double(k));
        sink = sink + x;
        const auto end = std::chrono::steady_clock::now();
        control.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
    }
    const Figures c = figures(control);
    std::printf("  control loop (wall clock)   median %6.1f us   99th %6.1f us   worst %8.1f us\n", c.median / 1000,
                c.p99 / 1000, c.worst / 1000);
    return 0;
}
