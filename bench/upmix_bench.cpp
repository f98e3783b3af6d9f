// The whole processor as a DAW runs it, beside zita-convolver alone on the
// same room's responses in the same run: stereo in, Kivo 13.1 out (output
// mode 4), centre mode "Adv Medium", Ambience "Large 1" (the Large room by
// convolution, with the tap delays, the advanced centre and everything else
// the chain does), 48 kHz, host blocks 64, 256, 512, 1024 and 4096.
//
// The yardstick is one zita Convproc with the room's whole matrix (2 inputs x
// 9 outputs, 18 responses of 87463 samples) in its synchronous mode, so that
// every block's work is done inside the call. The plug-in convolves 16 of
// those responses (the surround and the two upper groups with their extra
// centres) and does everything else on top.
//
// A third column times the plug-in's convolution units alone (the same three
// units the chain runs, on the same input), to show what of the whole is the
// convolution.
//
// Per block size: CPU per second of audio (process CPU clock, all threads,
// so zita's partition threads count), and the worst block's wall time
// against the block's duration. Each case runs three rounds of four seconds
// of audio (after one second of warm-up), the three contenders taking turns
// so that a busy moment of the machine does not fall on one of them alone;
// the table gives the best round's CPU and the median round's worst block.
//
// For profiling: UPMIX_BENCH_BLOCK=N runs only that block size,
// UPMIX_BENCH_PLUGIN_ONLY=1 leaves the yardstick out, and
// UPMIX_BENCH_CENTRE=M runs centre mode M instead of "Adv Medium".
#include "EffConvolution.h"
#include "PluginProcessor.h"

#include "convolution/zir_container.h"

#include <juce_events/juce_events.h>
#include <zita-convolver.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <sched.h>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kSeconds = 4;  // per round
constexpr int kRounds = 3;
constexpr int kWarmup = kRate;    // samples not timed
constexpr int kOutputMode = 4;    // Kivo 13.1
constexpr int kCentreMode = 4;    // "Adv Medium"
constexpr float kLarge1 = 4.5f / 8.0f; // Ambience index 4: Large, convolution
constexpr int kChannels = 14;

double CpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

double WallNow()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Result
{
    double cpuPerSecond = 0; // microseconds of CPU per second of audio
    double worst = 0;        // microseconds, wall time of the slowest block
    int blocks = 0;
};

using Buffers = std::vector<std::vector<float>>;

Buffers Noise(int channels, int samples, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    Buffers b(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(samples)));
    for (auto& c : b)
        for (float& x : c)
            x = d(rng);
    return b;
}

// One contender: set up once per block size, then timed over rounds of the
// same input stream.
class Contender
{
public:
    virtual ~Contender() = default;
    // Processes samples [from, to) of the input; times the blocks from
    // `timedFrom` on.
    Result Run(const Buffers& in, int from, int to, int timedFrom)
    {
        Result r;
        double cpu = 0;
        for (int t = from; t + block <= to; t += block)
        {
            const double c0 = CpuNow();
            const double w0 = WallNow();
            Block(in, t);
            const double w1 = WallNow();
            const double c1 = CpuNow();
            if (t >= timedFrom)
            {
                cpu += c1 - c0;
                r.worst = std::max(r.worst, w1 - w0);
                ++r.blocks;
            }
        }
        r.cpuPerSecond = r.blocks > 0 ? cpu / (static_cast<double>(r.blocks) * block / kRate) : 0.0;
        return r;
    }

protected:
    explicit Contender(int blockSize) : block(blockSize) {}
    virtual void Block(const Buffers& in, int t) = 0;
    const int block;
};

// The whole processor.
class Plugin : public Contender
{
public:
    explicit Plugin(int blockSize) : Contender(blockSize), buffer(kChannels, blockSize)
    {
        p.prepareToPlay(kRate, block);
        p.setParameter(kParamAmbience, kLarge1);
        const char* centre = std::getenv("UPMIX_BENCH_CENTRE");
        p.getControl()->SetCenterMode(centre != nullptr ? std::atoi(centre) : kCentreMode);
        p.SetOutputMode(kOutputMode);
        const bool ready = p.getControl()->WaitForPresetThread();
        buffer.clear();
        p.processBlock(buffer, midi); // the units installed above take over here
        if (!ready || p.getConvolution(kGroupHLHR) == nullptr || p.getTapDelay(kGroupHLHR) == nullptr
            || (p.getCenterMode() >= 3 && p.getAdvCenter() == nullptr))
        {
            std::fprintf(stderr, "the processor did not set up the room\n");
            std::exit(1);
        }
    }

private:
    void Block(const Buffers& in, int t) override
    {
        buffer.clear();
        for (int c = 0; c < 2; ++c)
            std::memcpy(buffer.getWritePointer(c), in[static_cast<size_t>(c)].data() + t,
                        sizeof(float) * static_cast<size_t>(block));
        p.processBlock(buffer, midi);
    }

    CQPProcessor p;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

// The chain's convolution units of this setting, alone: the surround pair and
// the two upper groups with their extra centres (T, HC).
class Units : public Contender
{
public:
    explicit Units(int blockSize) : Contender(blockSize), out(3, std::vector<float>(static_cast<size_t>(blockSize)))
    {
        for (int g : kUnitGroups)
        {
            units.push_back(std::make_unique<CEffConvolution>(nullptr, kRate, block, g));
            units.back()->SetAddCenter(g != kGroupLsRs);
            if (!units.back()->LoadIR("QPLarge.zir", 2))
            {
                std::fprintf(stderr, "LoadIR failed\n");
                std::exit(1);
            }
        }
    }

private:
    static constexpr int kUnitGroups[3] = {kGroupLsRs, kGroupHLHR, kGroupHLsHRs};

    void Block(const Buffers& in, int t) override
    {
        float* ins[2] = {const_cast<float*>(in[0].data()) + t, const_cast<float*>(in[1].data()) + t};
        float* outs[3] = {out[0].data(), out[1].data(), out[2].data()};
        for (size_t u = 0; u < units.size(); ++u)
            units[u]->TriggerProcessBlock(ins, outs, 2,
                                          CEffConvolution::GroupOutputs(kUnitGroups[u], kUnitGroups[u] != kGroupLsRs),
                                          block);
    }

    std::vector<std::unique_ptr<CEffConvolution>> units;
    Buffers out;
};

// The yardstick: one zita Convproc with the room's whole matrix.
class Zita : public Contender
{
public:
    Zita(int blockSize, const Buffers& irs, int length) : Contender(blockSize)
    {
        const int outputs = static_cast<int>(irs.size()) / kInputs;
        const auto minPart = static_cast<uint32_t>(std::max(block, static_cast<int>(Convproc::MINPART)));
        if (zita.configure(kInputs, static_cast<uint32_t>(outputs), static_cast<uint32_t>(length),
                           static_cast<uint32_t>(block), minPart, Convproc::MAXPART, 1.0f)
            != 0)
        {
            std::fprintf(stderr, "zita configure failed at block %d\n", block);
            std::exit(1);
        }
        // The room's order: response p + s * outputs is side s into position p.
        for (int o = 0; o < outputs; ++o)
            for (int side = 0; side < static_cast<int>(kInputs); ++side)
                zita.impdata_create(static_cast<uint32_t>(side), static_cast<uint32_t>(o), 1,
                                    const_cast<float*>(irs[static_cast<size_t>(o + side * outputs)].data()), 0, length);
        if (zita.start_process(0, SCHED_OTHER) != 0)
        {
            std::fprintf(stderr, "zita start failed\n");
            std::exit(1);
        }
    }
    ~Zita() override
    {
        zita.stop_process();
        zita.cleanup();
    }

private:
    static constexpr uint32_t kInputs = 2;

    void Block(const Buffers& in, int t) override
    {
        for (uint32_t i = 0; i < kInputs; ++i)
            std::memcpy(zita.inpdata(i), in[i].data() + t, sizeof(float) * static_cast<size_t>(block));
        zita.process(true);
    }

    Convproc zita;
};

Buffers LargeRoom(int& length)
{
    int size = 0;
    const unsigned char* data = CEffConvolution::GetZirResource("QPLarge.zir", size);
    ZirContainer c;
    if (data == nullptr || c.LoadFromMem(data, size, false) != ZirContainer::kOk)
    {
        std::fprintf(stderr, "cannot read the Large room\n");
        std::exit(1);
    }
    Buffers irs;
    for (int k = 0; k < c.GetIrCount(); ++k)
    {
        c.HandleBuffer(static_cast<unsigned>(k), true);
        const float* p = c.GetIrBuffer(static_cast<unsigned>(k));
        irs.emplace_back(p, p + c.GetIrLength());
    }
    length = c.GetIrLength();
    return irs;
}

} // namespace

int main()
{
    // The embedded rooms and presets, and a settings file of the bench's own.
    setenv("QP_BUNDLE_FOLDER", "/nonexistent-qp-bundle", 1);
    const auto config = std::filesystem::temp_directory_path() / "qp-upmix-bench-config";
    std::filesystem::create_directories(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const juce::ScopedJuceInitialiser_GUI gui; // the units' timers need a message manager

    int length = 0;
    const Buffers irs = LargeRoom(length);
    const Buffers in = Noise(2, kWarmup + kRounds * kSeconds * kRate, 7);

    std::printf("Whole processor: stereo in, Kivo 13.1 out, Adv Medium, Large 1, %d Hz, %d rounds of %d s per case\n",
                kRate, kRounds, kSeconds);
    std::printf("Yardstick: zita-convolver alone, Large room 2 x %zu responses of %d samples, synchronous\n",
                irs.size() / 2, length);
    std::printf("CPU per second of audio in ms (process clock, all threads; best round); worst block wall time / block\n"
                "duration (median round)\n\n");
    std::printf("%6s | %12s %8s %10s | %12s %8s %10s | %10s | %13s %10s\n", "block", "plug-in ms/s", "% RT",
                "worst/blk", "zita ms/s", "% RT", "worst/blk", "plug/zita", "conv units ms/s", "units/zita");
    std::vector<int> blocks = {64, 256, 512, 1024, 4096};
    if (const char* only = std::getenv("UPMIX_BENCH_BLOCK"))
        blocks = {std::max(1, std::min(4096, std::atoi(only)))};
    const bool pluginOnly = std::getenv("UPMIX_BENCH_PLUGIN_ONLY") != nullptr;
    const int round = kSeconds * kRate;
    for (int block : blocks)
    {
        std::vector<std::unique_ptr<Contender>> contenders;
        contenders.push_back(std::make_unique<Plugin>(block));
        if (!pluginOnly)
        {
            contenders.push_back(std::make_unique<Zita>(block, irs, length));
            contenders.push_back(std::make_unique<Units>(block));
        }
        // Warm-up, then the rounds, the contenders taking turns.
        for (auto& c : contenders)
            c->Run(in, 0, kWarmup, kWarmup);
        std::vector<std::vector<Result>> results(contenders.size());
        for (int r = 0; r < kRounds; ++r)
            for (size_t c = 0; c < contenders.size(); ++c)
                results[c].push_back(contenders[c]->Run(in, kWarmup + r * round, kWarmup + (r + 1) * round, 0));
        auto best = [&](size_t c) {
            double v = results[c][0].cpuPerSecond;
            for (const Result& x : results[c])
                v = std::min(v, x.cpuPerSecond);
            return v;
        };
        auto medianWorst = [&](size_t c) {
            std::vector<double> w;
            for (const Result& x : results[c])
                w.push_back(x.worst);
            std::sort(w.begin(), w.end());
            return w[w.size() / 2];
        };
        const double blockUs = 1e6 * block / kRate;
        const double plugin = best(0);
        const double zita = pluginOnly ? 1.0 : best(1);
        const double units = pluginOnly ? 1.0 : best(2);
        std::printf("%6d | %12.1f %7.1f%% %10.3f | %12.1f %7.1f%% %10.3f | %10.2f | %15.1f %10.2f\n", block,
                    plugin / 1e3, plugin / 1e4, medianWorst(0) / blockUs, zita / 1e3, zita / 1e4,
                    pluginOnly ? 0.0 : medianWorst(1) / blockUs, plugin / zita, units / 1e3, units / zita);
        std::fflush(stdout);
    }
    return 0;
}
