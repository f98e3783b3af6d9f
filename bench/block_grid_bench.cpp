// What the whole processor costs when the host announces one block and sends
// another: the announced maximum (prepareToPlay) 64 to 8192 against the
// blocks sent, 1 to 4096 (never more than announced), Kivo 11.1, "Large 1",
// the default centre, stereo noise at 48 kHz. A host that announces a large
// block and sends small ones is common: a validator (8192 announced, 64
// sent), a DAW that cuts its cycle at automation points.
//
// Per cell: CPU of the whole process (all threads: the units' own threads
// that build engines of the blocks that arrive count) per second of audio, as
// % of real time. Before the timed part, warm-up audio is paced (a pause
// every quarter second of audio) so that what the units adapt has landed, as
// in a host running in real time. Last, the ratio of each announced block to
// announced 64 at blocks of 64.
//
// Environment: BLOCK_GRID_SECONDS (timed audio per cell, default 3),
// BLOCK_GRID_SENT / BLOCK_GRID_ANNOUNCED (one value each: only those cells).
#include "PluginProcessor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

namespace {
constexpr int kRate = 48000;
constexpr int kChannels = 14;
constexpr int kOutputMode = 3; // Kivo 11.1
constexpr int kAmbience = 4;   // "Large 1"
constexpr int kAnnounced[] = {64, 256, 512, 1024, 2048, 4096, 8192};
constexpr int kSent[] = {1, 16, 64, 256, 1024, 4096};

double CpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int EnvInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

// % of real time for blocks of `sent` under `announced`.
double Cell(int announced, int sent, const std::vector<float>& noise, int seconds)
{
    CQPProcessor p;
    p.prepareToPlay(kRate, announced);
    p.setParameter(kParamAmbience, (static_cast<float>(kAmbience) + 0.5f) / 8.0f);
    p.SetOutputMode(kOutputMode);
    if (!p.getControl()->WaitForPresetThread())
    {
        std::fprintf(stderr, "the processor did not set up\n");
        std::exit(1);
    }
    juce::AudioBuffer<float> buffer(kChannels, sent);
    juce::MidiBuffer midi;
    const int length = static_cast<int>(noise.size()) / 2;
    int at = 0;
    auto block = [&] {
        buffer.clear();
        for (int c = 0; c < 2; ++c)
            for (int t = 0; t < sent; ++t)
                buffer.setSample(c, t, noise[static_cast<size_t>(c * length + (at + t) % length)]);
        p.processBlock(buffer, midi);
        at = (at + sent) % length;
    };
    // Warm-up: 3 s of audio, a pause each quarter second of it.
    for (int done = 0; done < 3 * kRate;)
    {
        for (int q = 0; q < kRate / 4 && done < 3 * kRate; q += sent, done += sent)
            block();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const long long samples = static_cast<long long>(seconds) * kRate;
    const double cpu0 = CpuNow();
    long long done = 0;
    for (; done < samples; done += sent)
        block();
    const double cpu = CpuNow() - cpu0;
    p.releaseResources();
    return 100.0 * cpu / (static_cast<double>(done) / kRate);
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    const int seconds = std::max(1, EnvInt("BLOCK_GRID_SECONDS", 3));
    const int onlySent = EnvInt("BLOCK_GRID_SENT", 0);
    const int onlyAnnounced = EnvInt("BLOCK_GRID_ANNOUNCED", 0);
    std::vector<float> noise(static_cast<size_t>(2 * 5 * kRate));
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    for (float& x : noise)
        x = d(rng);

    std::printf("%% of real time, whole processor, Kivo 11.1, \"Large 1\" (rows: announced, columns: sent)\n");
    std::printf("%9s", "announced");
    for (int sent : kSent)
        if (onlySent == 0 || sent == onlySent)
            std::printf(" %8d", sent);
    std::printf("\n");
    double at64[8] = {};
    for (size_t a = 0; a < std::size(kAnnounced); ++a)
    {
        const int announced = kAnnounced[a];
        if (onlyAnnounced != 0 && announced != onlyAnnounced)
            continue;
        std::printf("%9d", announced);
        for (int sent : kSent)
        {
            if (onlySent != 0 && sent != onlySent)
                continue;
            if (sent > announced)
            {
                std::printf(" %8s", "-");
                continue;
            }
            const double pct = Cell(announced, sent, noise, sent < 16 ? 1 : seconds);
            if (sent == 64)
                at64[a] = pct;
            std::printf(" %8.2f", pct);
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    if (at64[0] > 0.0)
    {
        std::printf("\nblocks of 64: cost against announced 64\n");
        for (size_t a = 0; a < std::size(kAnnounced); ++a)
            if (at64[a] > 0.0)
                std::printf("%9d %6.2fx\n", kAnnounced[a], at64[a] / at64[0]);
    }
    return 0;
}
