// The whole processor as a DAW runs it, beside zita-convolver alone on the
// same room's responses in the same run: stereo in, 48 kHz, host blocks 64 to
// 4096, in eight settings: centre mode 2 (the default) and "Adv Medium",
// output modes 3 (Kivo 11.1) and 4 (Kivo 13.1), Ambience "Large 1" (the
// Large room by convolution) and "Large 2" (late reverberation), each with
// the tap delays and everything else the chain does.
//
// The yardstick is one zita Convproc with the Large room's whole matrix (2
// inputs x 9 outputs, 18 responses of 87463 samples) in its synchronous mode,
// so that every block's work is done inside the call. The plug-in convolves
// 16 of those responses in "Large 1" (the surround and the two upper groups
// with their extra centres) and does everything else on top.
//
// Beside them, as parts of the whole: the plug-in's convolution units alone
// (the same three units the chain runs, on the same input), the advanced
// centre alone and the late reverberation alone (each the unit a processor
// set to "Adv Medium", "Large 2", Kivo 13.1 holds, called on its own), and
// the floor of "Adv Medium" in "Large 1": the convolution units plus the
// advanced centre's fixed transforms (two forward and two inverse real
// transforms of 4096 points per 256 samples), the work no setting of
// the centre can do without. Last, the Small and Medium rooms at 512: their convolution units and the whole
// processor against zita on that room's responses.
//
// Per contender: CPU per second of audio (process CPU clock, all threads, so
// zita's partition threads count), and the worst block's wall time against
// the block's duration. Each case runs three rounds of four seconds of audio
// (after one second of warm-up), all contenders of a block size taking turns
// so that a busy moment of the machine does not fall on one of them alone;
// the table gives the best round's CPU and the median round's worst block,
// both as wall time (what a DAW sees, preemption included) and as the
// calling thread's CPU time (the block's own work, whatever else the machine
// does; zita's work runs in its own threads and is not in its figure).
// "median" is the median over the rounds of each round's CPU against the
// yardstick's in that round (UPMIX_BENCH_ROUNDS=7: the median of 7
// alternations).
//
// Environment: UPMIX_BENCH_BLOCK=N only that block size; UPMIX_BENCH_CENTRE
// (one centre mode or a list, "2,3,4,5", in every output mode and room),
// UPMIX_BENCH_MODE, UPMIX_BENCH_AMBIENCE (index: 4 "Large 1", 5 "Large 2")
// keep the settings with that value; UPMIX_BENCH_PLUGIN_ONLY=1 leaves out the
// yardstick and the parts (for profiling); UPMIX_BENCH_SECONDS and
// UPMIX_BENCH_ROUNDS change the rounds; UPMIX_BENCH_NO_ROOMS=1 skips the
// smaller rooms; UPMIX_BENCH_TRACE=1 lists each contender's heaviest blocks
// of its last round (thread CPU time @ first sample, modulo 65536);
// UPMIX_BENCH_DUMP=DIR writes each setting's outputs, every block's 14
// channels one after the other as raw floats, into DIR/bB-cC-mM-aA.f32 (to
// compare the output of two builds; the timing then includes the writes);
// UPMIX_BENCH_ONE_PASS_CLOSE=1 has the convolution engines close each sum in
// one call, as they did before the close was spread (the same output).
#include "EffConvolution.h"
#include "PluginProcessor.h"

#include "convolution/sconv_dline.h"
#include "convolution/sconv_fft.h"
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
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kSeconds = 4;  // per round
constexpr int kRounds = 3;
constexpr int kWarmup = kRate;    // samples not timed
constexpr int kOutputMode = 4;    // Kivo 13.1
constexpr int kChannels = 14;

double CpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

double ThreadCpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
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
    double worstCpu = 0;     // microseconds, the calling thread's CPU time in its heaviest block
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
        // The process CPU clock sums every thread of the process, which costs
        // a system call that walks them all: it is read once per round, the
        // blocks themselves only take the (cheap) wall clock.
        Result r;
        double cpu0 = 0;
        blockCpu.clear();
        blockCpu.reserve(static_cast<size_t>((to - from) / block + 1));
        for (int t = from; t + block <= to; t += block)
        {
            if (t >= timedFrom && r.blocks == 0)
                cpu0 = CpuNow();
            const double w0 = WallNow();
            const double t0 = ThreadCpuNow();
            Block(in, t);
            const double t1 = ThreadCpuNow();
            const double w1 = WallNow();
            if (t >= timedFrom)
            {
                if (trace)
                    blockCpu.push_back({t1 - t0, t});
                r.worst = std::max(r.worst, w1 - w0);
                r.worstCpu = std::max(r.worstCpu, t1 - t0);
                ++r.blocks;
            }
        }
        const double cpu = r.blocks > 0 ? CpuNow() - cpu0 : 0.0;
        r.cpuPerSecond = r.blocks > 0 ? cpu / (static_cast<double>(r.blocks) * block / kRate) : 0.0;
        return r;
    }

    // With UPMIX_BENCH_TRACE: the heaviest blocks of the last round, by the
    // calling thread's CPU time, with their place in the stream.
    void PrintHeaviest(const char* name) const
    {
        std::vector<std::pair<double, int>> b = blockCpu;
        if (b.empty())
            return;
        std::sort(b.begin(), b.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
        const double median = b[b.size() / 2].first;
        std::printf("  %s: median %.1f us, 99.9th percentile %.1f us; heaviest:", name, median,
                    b[b.size() / 1000].first);
        for (size_t k = 0; k < std::min<size_t>(12, b.size()); ++k)
            std::printf(" %.0f@%d", b[k].first, b[k].second % 65536);
        std::printf("\n");
        // Mean per place in a 16384-sample cycle: work that comes due
        // together stands out from the noise of single blocks.
        const int cycle = std::max(1, 16384 / block);
        std::vector<double> sum(static_cast<size_t>(cycle)), count(static_cast<size_t>(cycle));
        for (const auto& x : blockCpu)
        {
            const auto at = static_cast<size_t>((x.second / block) % cycle);
            sum[at] += x.first;
            count[at] += 1;
        }
        std::vector<std::pair<double, int>> mean;
        for (int k = 0; k < cycle; ++k)
            if (count[static_cast<size_t>(k)] > 0)
                mean.push_back({sum[static_cast<size_t>(k)] / count[static_cast<size_t>(k)], k * block});
        std::sort(mean.begin(), mean.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
        std::printf("    mean by place in 16384:");
        for (size_t k = 0; k < std::min<size_t>(10, mean.size()); ++k)
            std::printf(" %.0f@%d", mean[k].first, mean[k].second);
        std::printf(" ... %.0f\n", mean[mean.size() / 2].first);
    }

protected:
    explicit Contender(int blockSize) : block(blockSize) {}
    virtual void Block(const Buffers& in, int t) = 0;
    const int block;
    const bool trace = std::getenv("UPMIX_BENCH_TRACE") != nullptr;
    std::vector<std::pair<double, int>> blockCpu; // CPU microseconds, first sample
};

// The whole processor in one setting.
struct Setting
{
    int centre;     // centre mode
    int outputMode; // 3 Kivo 11.1, 4 Kivo 13.1
    int ambience;   // Ambience index: 2k room k by convolution ("... 1"), 2k + 1 late ("... 2")
};

const char* AmbienceName(int index)
{
    static const char* names[8] = {"Small 1",  "Small 2", "Medium 1", "Medium 2",
                                   "Large 1",  "Large 2", "Open 1",   "Open 2"};
    return names[std::clamp(index, 0, 7)];
}

class Plugin : public Contender
{
public:
    Plugin(int blockSize, const Setting& s) : Contender(blockSize), buffer(kChannels, blockSize)
    {
        if (const char* dir = std::getenv("UPMIX_BENCH_DUMP"))
        {
            char name[64];
            std::snprintf(name, sizeof name, "/b%d-c%d-m%d-a%d.f32", block, s.centre, s.outputMode, s.ambience);
            dump.reset(std::fopen((std::string(dir) + name).c_str(), "wb"));
        }
        p.prepareToPlay(kRate, block);
        p.setParameter(kParamAmbience, (static_cast<float>(s.ambience) + 0.5f) / 8.0f);
        p.getControl()->SetCenterMode(s.centre);
        p.SetOutputMode(s.outputMode);
        const bool ready = p.getControl()->WaitForPresetThread();
        buffer.clear();
        p.processBlock(buffer, midi); // the units installed above take over here
        const bool convolution = s.ambience % 2 == 0;
        if (!ready || (convolution && p.getConvolution(kGroupHLHR) == nullptr)
            || (!convolution && p.getLate() == nullptr) || p.getTapDelay(kGroupHLHR) == nullptr
            || (p.getCenterMode() >= 3 && p.getAdvCenter() == nullptr))
        {
            std::fprintf(stderr, "the processor did not set up the room\n");
            std::exit(1);
        }
    }

    CQPProcessor& Processor() { return p; }

private:
    void Block(const Buffers& in, int t) override
    {
        buffer.clear();
        for (int c = 0; c < 2; ++c)
            std::memcpy(buffer.getWritePointer(c), in[static_cast<size_t>(c)].data() + t,
                        sizeof(float) * static_cast<size_t>(block));
        p.processBlock(buffer, midi);
        if (dump)
            for (int c = 0; c < kChannels; ++c)
                std::fwrite(buffer.getReadPointer(c), sizeof(float), static_cast<size_t>(block), dump.get());
    }

    struct SClose
    {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    CQPProcessor p;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    std::unique_ptr<std::FILE, SClose> dump; // UPMIX_BENCH_DUMP: every block's outputs, channel by channel
};

// One unit of a processor set up as the plug-in runs it ("Adv Medium",
// "Large 2", Kivo 13.1), called alone on buffers of its own; the processor
// itself processes nothing while timed.
class UnitAlone : public Contender
{
public:
    enum Kind
    {
        kAdvCentre,
        kLate
    };

    UnitAlone(int blockSize, Kind kind)
        : Contender(blockSize), owner(blockSize, Setting{4, kOutputMode, 5}),
          out(16, std::vector<float>(static_cast<size_t>(blockSize)))
    {
        unit = kind == kAdvCentre ? owner.Processor().getAdvCenter() : owner.Processor().getLate();
        outputs = kind == kAdvCentre ? 7 : owner.Processor().getLateOutConfig(list);
    }

private:
    void Block(const Buffers& in, int t) override
    {
        float* ins[2] = {const_cast<float*>(in[0].data()) + t, const_cast<float*>(in[1].data()) + t};
        float* outs[16];
        for (size_t c = 0; c < out.size(); ++c)
            outs[c] = out[c].data();
        unit->ProcessBlock(ins, outs, 2, outputs, block);
    }

    Plugin owner;
    CEffBase* unit = nullptr;
    int list[16] = {};
    int outputs = 0;
    Buffers out;
};

// The chain's convolution units of this setting, alone: the surround pair and
// the two upper groups with their extra centres (T, HC).
class Units : public Contender
{
public:
    Units(int blockSize, const char* room)
        : Contender(blockSize), out(3, std::vector<float>(static_cast<size_t>(blockSize)))
    {
        for (int g : kUnitGroups)
        {
            units.push_back(std::make_unique<CEffConvolution>(nullptr, kRate, block, g));
            units.back()->SetAddCenter(g != kGroupLsRs);
            if (!units.back()->LoadIR(room, 2))
            {
                std::fprintf(stderr, "LoadIR failed\n");
                std::exit(1);
            }
        }
    }

private:
    static constexpr int kUnitGroups[3] = {kGroupLsRs, kGroupHLHR, kGroupHLsHRs};

protected:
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

// The floor of "Adv Medium" in "Large 1": the convolution units above plus
// the advanced centre's fixed transforms (its four real transforms of 4096
// points per 256 samples, each a 2048-point complex transform of the
// convolution engine; the passes that split and join their halves are left
// out), spread over the samples as the centre spreads them, on the same
// thread.
class Floor : public Units
{
public:
    Floor(int blockSize, const char* room)
        : Units(blockSize, room),
          ip(static_cast<size_t>(SCONVOLUTION::fft_table_ints(kN))),
          w(static_cast<size_t>(SCONVOLUTION::fft_table_floats(kN))),
          z(Noise(1, kN, 11)[0])
    {
        SCONVOLUTION::fft_tables_init(kN, ip.data(), w.data());
    }

private:
    static constexpr int kN = 4096;
    static constexpr int kHop = 256;
    static constexpr int kTransforms = 4; // per hop

    void Block(const Buffers& in, int t) override
    {
        Units::Block(in, t);
        for (credit += block * kTransforms; credit >= kHop; credit -= kHop)
        {
            // Forward and back (N/2 complex points in kN floats): the values
            // stay bounded.
            SCONVOLUTION::cdft_without_reorg(kN, next++ % 2 == 0 ? -1 : 1, z.data(), ip.data(), w.data());
            if (next % 2 == 0)
                for (float& x : z)
                    x *= 2.0f / kN;
        }
    }

    std::vector<int> ip;
    std::vector<float> w;
    std::vector<float> z;
    int credit = 0;
    unsigned next = 0;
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

Buffers Room(const char* name, int& length)
{
    int size = 0;
    const unsigned char* data = CEffConvolution::GetZirResource(name, size);
    ZirContainer c;
    if (data == nullptr || c.LoadFromMem(data, size, false) != ZirContainer::kOk)
    {
        std::fprintf(stderr, "cannot read %s\n", name);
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

// Best round's CPU and median round's worst block of one contender.
struct Summary
{
    double cpu = 0;      // microseconds per second of audio
    double worst = 0;    // microseconds
    double worstCpu = 0; // microseconds
    std::vector<double> rounds; // each round's CPU per second of audio
};

// The median over the rounds of a contender's CPU against the yardstick's in
// the same round: a busy moment of the machine falls on both of a round.
double MedianRatio(const Summary& s, const Summary& yardstick)
{
    std::vector<double> r;
    for (size_t k = 0; k < std::min(s.rounds.size(), yardstick.rounds.size()); ++k)
        if (yardstick.rounds[k] > 0)
            r.push_back(s.rounds[k] / yardstick.rounds[k]);
    if (r.empty())
        return 0.0;
    std::sort(r.begin(), r.end());
    return r.size() % 2 == 1 ? r[r.size() / 2] : 0.5 * (r[r.size() / 2 - 1] + r[r.size() / 2]);
}

Summary Summarise(const std::vector<Result>& results)
{
    Summary s;
    s.cpu = results.empty() ? 0.0 : results[0].cpuPerSecond;
    std::vector<double> w, wc;
    for (const Result& x : results)
    {
        s.cpu = std::min(s.cpu, x.cpuPerSecond);
        s.rounds.push_back(x.cpuPerSecond);
        w.push_back(x.worst);
        wc.push_back(x.worstCpu);
    }
    std::sort(w.begin(), w.end());
    std::sort(wc.begin(), wc.end());
    s.worst = w.empty() ? 0.0 : w[w.size() / 2];
    s.worstCpu = wc.empty() ? 0.0 : wc[wc.size() / 2];
    return s;
}

// Warm-up, then the rounds, the contenders taking turns.
std::vector<Summary> RunTogether(std::vector<std::unique_ptr<Contender>>& contenders, const Buffers& in, int seconds,
                                 int rounds)
{
    for (auto& c : contenders)
        c->Run(in, 0, kWarmup, kWarmup);
    const int round = seconds * kRate;
    std::vector<std::vector<Result>> results(contenders.size());
    for (int r = 0; r < rounds; ++r)
        for (size_t c = 0; c < contenders.size(); ++c)
            results[c].push_back(contenders[c]->Run(in, kWarmup + r * round, kWarmup + (r + 1) * round, 0));
    std::vector<Summary> s;
    for (const auto& r : results)
        s.push_back(Summarise(r));
    return s;
}

int EnvInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

} // namespace

int main()
{
    // The embedded rooms and presets, and a settings file of the bench's own.
    setenv("QP_BUNDLE_FOLDER", "/nonexistent-qp-bundle", 1);
    std::string pattern = (std::filesystem::temp_directory_path() / "qp-upmix-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
    {
        std::perror("upmix_bench: mkdtemp");
        return 1;
    }
    const std::filesystem::path config = pattern;
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    struct SRemoveAtEnd
    {
        std::filesystem::path folder;
        ~SRemoveAtEnd()
        {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } removeConfig{config};
    const juce::ScopedJuceInitialiser_GUI gui; // the units' timers need a message manager

    if (std::getenv("UPMIX_BENCH_ONE_PASS_CLOSE") != nullptr)
        SCONVOLUTION::TDLine::set_spread_close(false);
    const int seconds = std::clamp(EnvInt("UPMIX_BENCH_SECONDS", kSeconds), 1, 60);
    const int rounds = std::clamp(EnvInt("UPMIX_BENCH_ROUNDS", kRounds), 1, 15);
    int length = 0;
    const Buffers irs = Room("QPLarge.zir", length);
    const Buffers in = Noise(2, kWarmup + rounds * seconds * kRate, 7);

    std::vector<Setting> settings;
    for (int centre : {2, 4})
        for (int mode : {3, 4})
            for (int ambience : {4, 5})
                settings.push_back({centre, mode, ambience});
    if (const char* c = std::getenv("UPMIX_BENCH_CENTRE"))
    {
        // One mode or a list ("2,3,4,5"), each with every output mode and room.
        settings.clear();
        for (const char* p = c; *p != '\0';)
        {
            char* end = nullptr;
            const long centre = std::strtol(p, &end, 10);
            if (end == p)
                break;
            for (int mode : {3, 4})
                for (int ambience : {4, 5})
                    settings.push_back({static_cast<int>(std::clamp(centre, 0L, 5L)), mode, ambience});
            p = *end == ',' ? end + 1 : end;
        }
    }
    if (const char* m = std::getenv("UPMIX_BENCH_MODE"))
        std::erase_if(settings, [&](const Setting& s) { return s.outputMode != std::atoi(m); });
    if (const char* a = std::getenv("UPMIX_BENCH_AMBIENCE"))
        std::erase_if(settings, [&](const Setting& s) { return s.ambience != std::atoi(a); });
    const bool pluginOnly = std::getenv("UPMIX_BENCH_PLUGIN_ONLY") != nullptr;
    std::vector<int> blocks = {64, 128, 256, 512, 1024, 4096};
    if (const char* only = std::getenv("UPMIX_BENCH_BLOCK"))
        blocks = {std::max(1, std::min(4096, std::atoi(only)))};

    std::printf("Whole processor: stereo in, %d Hz, %d rounds of %d s per case, contenders interleaved\n", kRate,
                rounds, seconds);
    std::printf("Yardstick: zita-convolver alone, Large room 2 x %zu responses of %d samples, synchronous\n",
                irs.size() / 2, length);
    std::printf("CPU per second of audio (process clock, all threads; best round) as a ratio to the yardstick;\n"
                "worst block wall time / block duration (median round)\n\n");
    for (int block : blocks)
    {
        std::vector<std::unique_ptr<Contender>> contenders;
        if (!pluginOnly)
            contenders.push_back(std::make_unique<Zita>(block, irs, length));
        for (const Setting& s : settings)
            contenders.push_back(std::make_unique<Plugin>(block, s));
        if (!pluginOnly)
        {
            contenders.push_back(std::make_unique<Units>(block, "QPLarge.zir"));
            contenders.push_back(std::make_unique<UnitAlone>(block, UnitAlone::kAdvCentre));
            contenders.push_back(std::make_unique<UnitAlone>(block, UnitAlone::kLate));
            contenders.push_back(std::make_unique<Floor>(block, "QPLarge.zir"));
        }
        const std::vector<Summary> s = RunTogether(contenders, in, seconds, rounds);
        const double blockUs = 1e6 * block / kRate;
        const size_t first = pluginOnly ? 0 : 1;
        const double zita = pluginOnly ? 1.0 : s[0].cpu;
        std::printf("block %d: zita %.1f ms/s (%.1f%% RT), worst block %.3f\n", block, zita / 1e3, zita / 1e4,
                    pluginOnly ? 0.0 : s[0].worst / blockUs);
        std::printf("  %-6s %-4s %-8s | %10s %8s %8s | %10s %10s\n", "centre", "mode", "ambience", "ms/s", "x zita",
                    "median", "worst/blk", "cpu/blk");
        for (size_t k = 0; k < settings.size(); ++k)
        {
            const Summary& r = s[first + k];
            std::printf("  %-6d %-4d %-8s | %10.1f %8.2f %8.2f | %10.3f %10.3f\n", settings[k].centre,
                        settings[k].outputMode, AmbienceName(settings[k].ambience), r.cpu / 1e3, r.cpu / zita,
                        pluginOnly ? 0.0 : MedianRatio(r, s[0]), r.worst / blockUs, r.worstCpu / blockUs);
        }
        if (!pluginOnly)
        {
            const char* names[4] = {"conv units (Large 1)", "adv centre alone", "late reverb alone (Large 2)",
                                    "floor: units + 4 FFT/256"};
            for (size_t k = 0; k < 4; ++k)
            {
                const Summary& r = s[first + settings.size() + k];
                std::printf("  %-20s | %10.1f %8.2f %8.2f | %10.3f %10.3f\n", names[k], r.cpu / 1e3, r.cpu / zita,
                            MedianRatio(r, s[0]), r.worst / blockUs, r.worstCpu / blockUs);
            }
        }
        if (std::getenv("UPMIX_BENCH_TRACE") != nullptr)
            for (size_t k = 0; k < contenders.size(); ++k)
                contenders[k]->PrintHeaviest(std::to_string(k).c_str());
        std::fflush(stdout);
    }

    // The smaller rooms at 512, where the plan table's uniform head leaves the
    // engine closest to its peer: each room's convolution units against zita
    // on that room's responses, and the whole processor in that room.
    if (!pluginOnly && std::getenv("UPMIX_BENCH_BLOCK") == nullptr && std::getenv("UPMIX_BENCH_NO_ROOMS") == nullptr)
    {
        constexpr int kBlock = 512;
        std::printf("\nSmaller rooms at block %d (centre 2, Kivo 13.1)\n", kBlock);
        std::printf("  %-8s | %10s | %10s %8s | %10s %8s\n", "room", "zita ms/s", "units ms/s", "x zita",
                    "plug ms/s", "x zita");
        const struct
        {
            const char* file;
            int ambience;
        } rooms[2] = {{"QPSmall.zir", 0}, {"QPMedium.zir", 2}};
        for (const auto& room : rooms)
        {
            int roomLength = 0;
            const Buffers roomIrs = Room(room.file, roomLength);
            std::vector<std::unique_ptr<Contender>> contenders;
            contenders.push_back(std::make_unique<Zita>(kBlock, roomIrs, roomLength));
            contenders.push_back(std::make_unique<Units>(kBlock, room.file));
            contenders.push_back(std::make_unique<Plugin>(kBlock, Setting{2, 4, room.ambience}));
            const std::vector<Summary> s = RunTogether(contenders, in, seconds, rounds);
            std::printf("  %-8s | %10.1f | %10.1f %8.2f | %10.1f %8.2f\n", AmbienceName(room.ambience),
                        s[0].cpu / 1e3, s[1].cpu / 1e3, s[1].cpu / s[0].cpu, s[2].cpu / 1e3, s[2].cpu / s[0].cpu);
        }
    }
    return 0;
}
