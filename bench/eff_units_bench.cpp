// Per-block time of CEffIIR (Bass and Treble shelves on five channels) and of
// CEffDelay (the 17-channel dry delay, one virtual call per sample) against
// plain loops doing the same arithmetic, on the same input in the same run.
// Prints median and 99th-percentile microseconds per 512-sample block and the
// ratio engine / reference.

#include "Delay.h"
#include "EffEQ.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr int kBlock = 512;
constexpr int kRuns = 2000;

struct Stats
{
    double median, p99;
};

Stats Measure(const std::function<void()>& block)
{
    std::vector<double> us;
    us.reserve(kRuns);
    for (int i = 0; i < 50; ++i)
        block();
    for (int i = 0; i < kRuns; ++i)
    {
        const auto t0 = std::chrono::steady_clock::now();
        block();
        const auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void Report(const char* what, Stats engine, Stats reference)
{
    std::printf("%-34s engine %8.2f us (p99 %8.2f)  reference %8.2f us (p99 %8.2f)  ratio %.2f\n", what,
                engine.median, engine.p99, reference.median, reference.p99, engine.median / reference.median);
}

// Reference biquad: the same Direct Form II recursion on raw coefficients.
struct RefBiquad
{
    float b0, b1, b2, a1, a2;
    float w1[8] = {}, w2[8] = {};
    void Process(float* const* io, int channels, int n)
    {
        for (int c = 0; c < channels; ++c)
        {
            float s1 = w1[c], s2 = w2[c];
            float* x = io[c];
            for (int i = 0; i < n; ++i)
            {
                const float w = x[i] - a1 * s1 - a2 * s2;
                x[i] = b0 * w + b1 * s1 + b2 * s2;
                s2 = s1;
                s1 = w;
            }
            w1[c] = s1;
            w2[c] = s2;
        }
    }
};

} // namespace

int main()
{
    std::vector<std::vector<float>> buf(17, std::vector<float>(kBlock));
    for (int c = 0; c < 17; ++c)
        for (int i = 0; i < kBlock; ++i)
            buf[static_cast<size_t>(c)][static_cast<size_t>(i)] = 0.1f * std::sin(0.01f * static_cast<float>(i + c));
    std::vector<float*> ptr;
    for (auto& b : buf)
        ptr.push_back(b.data());

    // EQ: bass then treble shelf, in place on five channels.
    CEffIIR bass(nullptr, 48000, CEffIIR::kLowShelf), treble(nullptr, 48000, CEffIIR::kHighShelf);
    bass.SetParameters(150.0f, 3.0f, 1.0f);
    treble.SetParameters(4000.0f, -2.0f, 1.0f);
    const Stats eq = Measure([&] {
        bass.ProcessBlock(ptr.data(), ptr.data(), 5, 5, kBlock);
        treble.ProcessBlock(ptr.data(), ptr.data(), 5, 5, kBlock);
    });
    RefBiquad rb{1.01f, -1.98f, 0.97f, -1.98f, 0.98f}, rt{0.8f, -1.2f, 0.5f, -0.9f, 0.2f};
    const Stats eqRef = Measure([&] {
        rb.Process(ptr.data(), 5, kBlock);
        rt.Process(ptr.data(), 5, kBlock);
    });
    Report("IIR bass+treble, 5 ch", eq, eqRef);

    // Dry delay: 17 channels, 4095 samples.
    CEffDelay dry(nullptr, 48000, 17, 4095);
    dry.SetDelay(4095, -1);
    std::vector<std::vector<float>> out(17, std::vector<float>(kBlock));
    std::vector<float*> optr;
    for (auto& b : out)
        optr.push_back(b.data());
    const Stats dl = Measure([&] { dry.ProcessBlock(ptr.data(), optr.data(), 17, 17, kBlock); });
    // Reference: one power-of-two ring per channel, block copies in and out.
    constexpr int kRing = 8192;
    std::vector<std::vector<float>> rings(17, std::vector<float>(kRing, 0.0f));
    int wpos = 0;
    const Stats dlRef = Measure([&] {
        for (int c = 0; c < 17; ++c)
        {
            float* r = rings[static_cast<size_t>(c)].data();
            for (int i = 0; i < kBlock; ++i)
            {
                r[(wpos + i) & (kRing - 1)] = ptr[static_cast<size_t>(c)][i];
                optr[static_cast<size_t>(c)][i] = r[(wpos + i - 4095) & (kRing - 1)];
            }
        }
        wpos = (wpos + kBlock) & (kRing - 1);
    });
    Report("delay 17 ch x 4095 samples", dl, dlRef);
    std::printf("block of %d samples = %.1f us of audio at 48 kHz\n", kBlock, kBlock * 1e6 / 48000.0);
    return 0;
}
