// CPU per block of the late reverberation (CEffLate) and the advanced centre
// (CEffAdvCenter) at 48 kHz, blocks of 64 to 1024 samples, each beside a peer
// run on the same input in the same process:
//   late reverberation  vs  juce::Reverb (Freeverb, stereo), the JUCE reverb
//                           a plug-in would otherwise reach for;
//   advanced centre     vs  its bare transforms: two forward and two inverse
//                           4096-point real transforms per 256 samples, each
//                           a 2048-point complex transform of the convolution
//                           engine (without the split and join passes), the
//                           floor of any unit of this design.
// Then: the cost of a centre block that takes a restart request against a
// plain one, the cost of a finished late tail against a unit that only ever heard
// silence (both called from a thread that leaves denormals on), and the CPU
// time that idle units' worker threads take while the process sleeps.
//
// Figures: mean (of the fastest 98 % of blocks), median, 99th percentile and
// maximum microseconds per block, the mean as a share of the block's real
// time (the centre's work comes in bursts, one frame per 256 samples, so the
// mean is its load), and the ratio of the means.

#include "EffAdvCenter.h"
#include "EffLate.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include "convolution/sconv_fft.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kMaxBlock = 1024;

struct Stats
{
    double mean, median, p99, max;
};

// Times `block` over about `seconds` of audio at this block size.
Stats Measure(int blockSize, double seconds, const std::function<void()>& block)
{
    const int runs = std::max(200, static_cast<int>(seconds * kRate / blockSize));
    std::vector<double> us;
    us.reserve(static_cast<size_t>(runs));
    for (int i = 0; i < 32; ++i)
        block();
    for (int i = 0; i < runs; ++i)
    {
        const auto t0 = std::chrono::steady_clock::now();
        block();
        const auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    // Mean of the fastest 98 %: the blocks a busy machine preempted say
    // nothing about the unit.
    const size_t kept = us.size() * 98 / 100;
    double sum = 0.0;
    for (size_t i = 0; i < kept; ++i)
        sum += us[i];
    return {sum / static_cast<double>(kept), us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

void Row(const char* what, int blockSize, Stats ours, Stats peer)
{
    const double blockUs = 1e6 * blockSize / kRate;
    std::printf("%-6s %5d  ours mean %8.2f median %8.2f p99 %8.2f max %8.2f us (%5.2f %% RT) | peer mean %8.2f "
                "p99 %8.2f us (%5.2f %% RT) | ratio %.2f\n",
                what, blockSize, ours.mean, ours.median, ours.p99, ours.max, 100.0 * ours.mean / blockUs, peer.mean,
                peer.p99, 100.0 * peer.mean / blockUs, ours.mean / peer.mean);
}

// Stereo noise, refilled per block from a long buffer.
struct Source
{
    std::vector<float> l, r;
    size_t at = 0;
    Source() : l(kRate * 4), r(kRate * 4)
    {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-0.5f, 0.5f);
        for (size_t i = 0; i < l.size(); ++i)
        {
            l[i] = d(rng);
            r[i] = 0.6f * l[i] + 0.4f * d(rng);
        }
    }
    void Fill(float* a, float* b, int n)
    {
        if (at + static_cast<size_t>(n) > l.size())
            at = 0;
        std::copy_n(l.data() + at, n, a);
        std::copy_n(r.data() + at, n, b);
        at += static_cast<size_t>(n);
    }
};

// The late unit as the control model sets it up for stereo input and the
// 13.1 layout (ten effect buffers), with the default state's values.
std::unique_ptr<CEffLate> MakeLate()
{
    auto late = std::make_unique<CEffLate>(nullptr, kRate);
    late->SetMS(-0.6f);
    late->SetCS(0.92f);
    late->SetFB(0.0f);
    late->SetRoom(1);
    late->SetPreDelay(2.0f);
    late->SetXFeedDelay(1.0f);
    const float post[9] = {10, 0, 20, 15, 25, 25, 15, 25, 20};
    const float gainDb[9] = {-3, -9, 0, -5, 2, 2, -5, 2, 0};
    for (int g = 0; g < 9; ++g)
    {
        late->SetPostDelay(g, post[g]);
        late->SetGain(g, std::pow(10.0f, gainDb[g] / 20.0f));
    }
    late->SetRT60(0.92f);
    late->SetLowFac(1.2f);
    late->SetHiFac(0.2f);
    late->SetMasterGain(1.0f);
    const int list[10] = {3, 4, 7, 8, 9, 10, 11, 12, 13, 14};
    late->SetOutConfig(list, 10);
    return late;
}

double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

} // namespace

int main()
{
    const int sizes[] = {64, 128, 256, 512, 1024};
    Source src;
    std::vector<float> inL(kMaxBlock), inR(kMaxBlock);
    std::vector<std::vector<float>> out(15, std::vector<float>(kMaxBlock));
    float* ip[2] = {inL.data(), inR.data()};
    float* op[15];
    for (int k = 0; k < 15; ++k)
        op[k] = out[static_cast<size_t>(k)].data();

    // LATE_CENTRE_BENCH_CENTRE_ONLY=1: the centre's rows alone (for profiling).
    const bool centreOnly = std::getenv("LATE_CENTRE_BENCH_CENTRE_ONLY") != nullptr;
    std::printf("Late reverberation: medium room, stereo input, 10 outputs (13.1); peer juce::Reverb stereo\n");
    for (int n : sizes)
    {
        if (centreOnly)
            break;
        auto late = MakeLate();
        const Stats ours = Measure(n, 10.0, [&] {
            src.Fill(inL.data(), inR.data(), n);
            late->TriggerProcessBlock(ip, op, 2, 10, n);
        });
        juce::Reverb reverb;
        reverb.setSampleRate(kRate);
        juce::Reverb::Parameters p;
        p.roomSize = 0.7f;
        reverb.setParameters(p);
        const Stats peer = Measure(n, 10.0, [&] {
            src.Fill(inL.data(), inR.data(), n);
            reverb.processStereo(inL.data(), inR.data(), n);
        });
        Row("late", n, ours, peer);
    }

    std::printf("\nAdvanced centre: stereo input, 7 outputs; peer: its bare transforms\n");
    for (int n : sizes)
    {
        CEffAdvCenter centre(nullptr, kRate);
        centre.SetCGain(0.4677f);
        centre.SetMono(0.3715f);
        centre.SetC2LR(0.5012f);
        const Stats ours = Measure(n, 10.0, [&] {
            src.Fill(inL.data(), inR.data(), n);
            centre.ProcessBlock(ip, op, 2, 7, n);
        });
        constexpr int kFloats = 4096; // 2048 complex points
        std::vector<int> fip(static_cast<size_t>(SCONVOLUTION::fft_table_ints(kFloats)));
        std::vector<float> fw(static_cast<size_t>(SCONVOLUTION::fft_table_floats(kFloats)));
        SCONVOLUTION::fft_tables_init(kFloats, fip.data(), fw.data());
        std::vector<float> frame(kFloats);
        int pos = 0;
        const Stats peer = Measure(n, 10.0, [&] {
            src.Fill(inL.data(), inR.data(), n);
            for (pos += n; pos >= 256; pos -= 256)
            {
                std::fill(frame.begin(), frame.end(), 0.0f);
                std::copy_n(inL.data(), std::min(n, 256), frame.data());
                SCONVOLUTION::cdft_without_reorg(kFloats, -1, frame.data(), fip.data(), fw.data());
                SCONVOLUTION::cdft_without_reorg(kFloats, -1, frame.data(), fip.data(), fw.data());
                SCONVOLUTION::cdft_without_reorg(kFloats, 1, frame.data(), fip.data(), fw.data());
                SCONVOLUTION::cdft_without_reorg(kFloats, 1, frame.data(), fip.data(), fw.data());
            }
        });
        Row("centre", n, ours, peer);
    }
    // A block that takes a restart request (the unit clears its ring and
    // drum on the audio thread, as after a muted stretch) against a plain one.
    {
        constexpr int n = 256;
        CEffAdvCenter centre(nullptr, kRate);
        const Stats restart = Measure(n, 1.0, [&] {
            centre.RequestRestart();
            src.Fill(inL.data(), inR.data(), n);
            centre.ProcessBlock(ip, op, 2, 7, n);
        });
        const Stats plain = Measure(n, 1.0, [&] {
            src.Fill(inL.data(), inR.data(), n);
            centre.ProcessBlock(ip, op, 2, 7, n);
        });
        Row("restrt", n, restart, plain);
    }
    if (centreOnly)
        return 0;

    // A finished tail against silence. The caller leaves denormals on; the
    // unit must flush them itself for the two to cost the same.
    std::printf("\nLate tail after 30 s of silence vs a unit that only heard silence (block 256)\n");
    {
        auto tail = MakeLate();
        auto quiet = MakeLate();
        constexpr int n = 256;
        for (int b = 0; b < kRate / n; ++b) // one second of noise
        {
            src.Fill(inL.data(), inR.data(), n);
            tail->TriggerProcessBlock(ip, op, 2, 10, n);
        }
        std::fill(inL.begin(), inL.end(), 0.0f);
        std::fill(inR.begin(), inR.end(), 0.0f);
        const Stats early = Measure(n, 1.0, [&] { tail->TriggerProcessBlock(ip, op, 2, 10, n); });
        for (int b = 0; b < 30 * kRate / n; ++b)
            tail->TriggerProcessBlock(ip, op, 2, 10, n);
        const Stats finished = Measure(n, 10.0, [&] { tail->TriggerProcessBlock(ip, op, 2, 10, n); });
        const Stats silent = Measure(n, 10.0, [&] { quiet->TriggerProcessBlock(ip, op, 2, 10, n); });
        Row("tail1s", n, early, silent);
        Row("tail31", n, finished, silent);
    }

    // Idle workers: process CPU time while sleeping, with and without units.
    std::printf("\nIdle worker threads: process CPU time over 2 s of sleep\n");
    {
        const auto sleepCpu = [] {
            const double c0 = ProcessCpuSeconds();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            return ProcessCpuSeconds() - c0;
        };
        const double none = sleepCpu();
        std::vector<std::unique_ptr<CEffAdvCenter>> centres;
        std::vector<std::unique_ptr<CEffLate>> lates;
        for (int i = 0; i < 4; ++i)
        {
            centres.push_back(std::make_unique<CEffAdvCenter>(nullptr, kRate));
            lates.push_back(MakeLate());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let the threads reach their wait
        const double withUnits = sleepCpu();
        std::printf("no units: %.6f s   4 centres + 4 late units (48 idle threads): %.6f s\n", none, withUnits);
    }
    return 0;
}
