// The convolution units of one plug-in instance against zita-convolver, in
// the same run: Large room, stereo input, every group output mode 4 gives a
// unit (L/R 2 outputs, LS/RS 2, HL/HR 3 with HC, HLS/HRS 3 with T: 20
// responses of 87463 samples), 48 kHz, host blocks 64 to 1024.
//
// Ours is the four units' TriggerProcessBlock; the peer is one zita Convproc
// per group with the same responses, routing and gain. CPU time per block
// (all four groups) from the process clock, mean / p99 / worst after a
// warm-up, the ratio of the means, and the largest output difference
// relative to the output RMS as a check that both computed the same thing.
// Then ours alone: the CPU time of a block that carries a Reset of all four
// units, as a room's take-over or a restart does.
#include "convunit_peer.h"

#include "Channels.h"
#include "EffConvolution.h"

#include "convolution/zir_container.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

using namespace convunit_bench;

namespace
{
constexpr int kRate = 48000;
constexpr int kSamples = kRate * 4; // four seconds per case
constexpr int kWarmup = kRate / 2;  // not timed
constexpr int kGroups[] = {kGroupLR, kGroupLsRs, kGroupHLHR, kGroupHLsHRs};
constexpr int kNumGroups = 4;

using Buffers = std::vector<std::vector<float>>;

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

int Outputs(int g) { return CEffConvolution::GroupOutputs(g, true); }

// Output channel pointers of every group into one set of buffers at sample t.
struct Channels
{
    float* in[2];
    float* out[kNumGroups][CEffConvolution::kMaxOutputs];
};

Channels At(Buffers& in, Buffers& out, int t)
{
    Channels c{};
    for (int i = 0; i < 2; ++i)
        c.in[i] = in[static_cast<size_t>(i)].data() + t;
    int channel = 0;
    for (int r = 0; r < kNumGroups; ++r)
        for (int o = 0; o < Outputs(kGroups[r]); ++o)
            c.out[r][o] = out[static_cast<size_t>(channel++)].data() + t;
    return c;
}

// The four groups' units of the Large room, as the plug-in builds them.
std::vector<std::unique_ptr<CEffConvolution>> MakeUnits(int block)
{
    std::vector<std::unique_ptr<CEffConvolution>> units;
    for (int g : kGroups)
    {
        units.push_back(std::make_unique<CEffConvolution>(nullptr, kRate, block, g));
        units.back()->SetAddCenter(true);
        if (!units.back()->LoadIR("QPLarge.zir", 2))
        {
            std::fprintf(stderr, "LoadIR failed\n");
            std::exit(1);
        }
    }
    return units;
}

Stats RunOurs(int block, Buffers& in, Buffers& out)
{
    std::vector<std::unique_ptr<CEffConvolution>> units = MakeUnits(block);
    std::vector<double> times;
    for (int t = 0; t + block <= kSamples; t += block)
    {
        Channels c = At(in, out, t);
        const double t0 = CpuNow();
        for (int r = 0; r < kNumGroups; ++r)
            units[static_cast<size_t>(r)]->TriggerProcessBlock(c.in, c.out[r], 2, Outputs(kGroups[r]), block);
        const double t1 = CpuNow();
        if (t >= kWarmup)
            times.push_back(t1 - t0);
    }
    Stats s;
    s.From(times);
    return s;
}

// The blocks that carry a Reset of all four units (as a room's take-over or a
// restart does), one every quarter second after the warm-up.
Stats RunTakeOver(int block, Buffers& in, Buffers& out)
{
    std::vector<std::unique_ptr<CEffConvolution>> units = MakeUnits(block);
    std::vector<double> times;
    const int every = std::max(1, kRate / 4 / block); // blocks
    for (int t = 0, k = 0; t + block <= kSamples; t += block, ++k)
    {
        const bool reset = t >= kWarmup && k % every == 0;
        if (reset)
            for (auto& u : units)
                u->Reset();
        Channels c = At(in, out, t);
        const double t0 = CpuNow();
        for (int r = 0; r < kNumGroups; ++r)
            units[static_cast<size_t>(r)]->TriggerProcessBlock(c.in, c.out[r], 2, Outputs(kGroups[r]), block);
        const double t1 = CpuNow();
        if (reset)
            times.push_back(t1 - t0);
    }
    Stats s;
    s.From(times);
    return s;
}

Stats RunZita(int block, const Buffers& irs, int length, Buffers& in, Buffers& out)
{
    std::vector<std::unique_ptr<ZitaPeer>> peers;
    for (int g : kGroups)
    {
        std::vector<const float*> list;
        for (int k = 0; k < 2 * Outputs(g); ++k)
            list.push_back(irs[static_cast<size_t>(CEffConvolution::ResponseIndex(g, 2, k))].data());
        peers.push_back(std::make_unique<ZitaPeer>(2, Outputs(g), list, length, block));
    }
    std::vector<double> times;
    int late = 0;
    for (int t = 0; t + block <= kSamples; t += block)
    {
        Channels c = At(in, out, t);
        const double t0 = CpuNow();
        int flags = 0;
        for (int r = 0; r < kNumGroups; ++r)
            flags |= peers[static_cast<size_t>(r)]->Process(c.in, c.out[r], block, CEffConvolution::kBaseGain);
        const double t1 = CpuNow();
        if (t >= kWarmup)
        {
            times.push_back(t1 - t0);
            late += flags != 0 ? 1 : 0;
        }
    }
    Stats s;
    s.From(times);
    s.late = late;
    return s;
}

double Difference(const Buffers& a, const Buffers& b)
{
    double maxd = 0, ss = 0;
    long n = 0;
    for (size_t o = 0; o < a.size(); ++o)
        for (int t = kWarmup; t < kSamples; ++t)
        {
            const double x = a[o][static_cast<size_t>(t)];
            maxd = std::max(maxd, std::fabs(x - b[o][static_cast<size_t>(t)]));
            ss += x * x;
            ++n;
        }
    return maxd / std::sqrt(ss / static_cast<double>(n));
}
} // namespace

int main()
{
    // The embedded room, whatever lies next to this program.
    setenv("QP_BUNDLE_FOLDER", "/nonexistent-qp-bundle", 1);
    int length = 0;
    const Buffers irs = LargeRoom(length);

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    Buffers in(2, std::vector<float>(kSamples));
    for (auto& c : in)
        for (float& x : c)
            x = d(rng) * 0.5f;
    int channels = 0;
    for (int g : kGroups)
        channels += Outputs(g);
    Buffers ours(static_cast<size_t>(channels), std::vector<float>(kSamples)),
        zita(static_cast<size_t>(channels), std::vector<float>(kSamples));

    std::printf("Convolution units of output mode 4, Large room (%d samples), stereo, %d s of audio per case\n",
                length, kSamples / kRate);
    {
        // The control side's cost of a room change (read, decipher, plan, prime).
        const auto w0 = std::chrono::steady_clock::now();
        CEffConvolution unit(nullptr, kRate, 512, kGroupHLHR);
        unit.SetAddCenter(true);
        const bool ok = unit.LoadIR("QPLarge.zir", 2);
        const auto w1 = std::chrono::steady_clock::now();
        std::printf("LoadIR of the Large room for HL/HR with HC (6 responses, block 512): %s, %.1f ms wall\n",
                    ok ? "ok" : "failed", std::chrono::duration<double, std::milli>(w1 - w0).count());
    }
    std::printf("CPU time per block in microseconds (process clock, all threads), all four groups together\n");
    std::printf("%5s | %9s %9s %9s | %9s %9s %9s | %6s %9s %5s\n", "block", "ours mean", "ours p99", "ours max",
                "zita mean", "zita p99", "zita max", "ratio", "diff/rms", "late");
    for (int block : {64, 128, 256, 512, 1024})
    {
        const Stats a = RunOurs(block, in, ours);
        const Stats b = RunZita(block, irs, length, in, zita);
        std::printf("%5d | %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f | %6.2f %9.1e %5d\n", block, a.mean, a.p99, a.worst,
                    b.mean, b.p99, b.worst, a.mean / b.mean, Difference(ours, zita), b.late);
    }
    std::printf("\nCPU time of a block that resets all four units (a take-over), microseconds\n");
    std::printf("%5s | %9s %9s %9s\n", "block", "mean", "p99", "max");
    for (int block : {64, 256, 1024})
    {
        const Stats a = RunTakeOver(block, in, ours);
        std::printf("%5d | %9.1f %9.1f %9.1f\n", block, a.mean, a.p99, a.worst);
    }
    return 0;
}
