#pragma once
// A state restored in each centre mode, as a host reopening a session or
// recalling a snapshot restores it: before the first block, or while blocks
// run from a state in either centre class. What the host is told (the LV2's
// latency port, the VST3's getLatencySamples) must be the delay the outputs
// play with, so that its compensation lines up.
//
// `Host` has: void restore(const std::string& attributes) (the state's
// attributes, e.g. Center_Mode="3"), and long run(const std::vector<float>&
// left, std::array<std::vector<float>, 3>& lrc): one block with `left` on
// the left input and silence on the right, L, R and C copied out; returns
// the latency the host reads after the block.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace qptest::restore_latency {

constexpr size_t kBlock = 512;
// A probe: an impulse on the left input at the start of a window this
// long (1.02 s), where the older response (the default room rings 0.84 s to
// -90 dB) has rung down far below the threshold of the new one's arrival.
constexpr size_t kProbeBlocks = 96;
// The impulse comes this many blocks into the window, past the ramp from
// silence a first block plays.
constexpr size_t kProbeLead = 4;
// A switch the blocks make at once or wait for (the control thread, a
// centre that fills): how long the test waits for it, not a time it takes.
constexpr std::chrono::seconds kPatience{60};

struct Case
{
    int mode; // the centre mode restored
    int from; // the centre mode the instance plays before; -1: restored before the first block
};

// Every mode, before the first block, and while running from a mode of each
// class (the other class changes the latency, the same one keeps it).
inline std::vector<Case> cases()
{
    std::vector<Case> all;
    for (int m = 0; m < 6; ++m)
    {
        all.push_back({m, -1});
        all.push_back({m, m == 1 ? 2 : 1});
        all.push_back({m, m == 4 ? 5 : 4});
    }
    return all;
}

inline std::string describe(const Case& c)
{
    return "centre mode " + std::to_string(c.mode)
           + (c.from < 0 ? " restored before the first block" : " restored over mode " + std::to_string(c.from));
}

// How much later than its delay the first arrival of an impulse that meets a
// switch's fade out may be found.
constexpr long kFadeBlur = 64;

// A stereo input in centre modes 3 to 5 runs the advanced centre.
inline long latencyOf(int mode) { return mode >= 3 ? 4095 : 0; }

inline std::string attributes(int mode) { return "Center_Mode=\"" + std::to_string(mode) + "\""; }

// One probe: the latency read after each of its blocks, and the delay of
// the impulse's first arrival on L, R or C (a thousandth of the window's
// peak); -1 when the window is silent (the impulse met a switch's silence).
struct Probe
{
    std::vector<long> reported;
    long delay = -1;
};

template <typename Host>
Probe probe(Host& host)
{
    Probe p;
    std::vector<float> left(kBlock, 0.0f);
    std::array<std::vector<float>, 3> lrc;
    std::array<std::vector<float>, 3> window;
    for (size_t b = 0; b < kProbeBlocks; ++b)
    {
        left[0] = b == kProbeLead ? 0.5f : 0.0f;
        p.reported.push_back(host.run(left, lrc));
        for (size_t o = 0; o < 3; ++o)
            window[o].insert(window[o].end(), lrc[o].begin(), lrc[o].end());
    }
    float top = 0.0f;
    for (const auto& w : window)
        for (float x : w)
            top = std::max(top, std::abs(x));
    if (top == 0.0f)
        return p;
    size_t first = window[0].size();
    for (const auto& w : window)
        for (size_t i = 0; i < first; ++i)
            if (std::abs(w[i]) >= 1e-3f * top)
            {
                first = i;
                break;
            }
    p.delay = static_cast<long>(first) - static_cast<long>(kProbeLead * kBlock);
    return p;
}

// Before the first block: the first block already reports the restored
// mode's latency and every probe plays with it (once the output sounds). While running: every block
// reports the old latency or the new one, and once the new one, never the
// old again; the output's delay follows (old, then new), never ahead of
// what was reported; both reach the new latency.
template <typename MakeHost>
void check(const Case& c, MakeHost&& make)
{
    SCOPED_TRACE(describe(c));
    auto host = make();
    const long now = latencyOf(c.mode);
    const long before = c.from < 0 ? now : latencyOf(c.from);
    if (c.from >= 0)
    {
        host->restore(attributes(c.from));
        // Until the old mode plays.
        const auto until = std::chrono::steady_clock::now() + kPatience;
        Probe p;
        do
            p = probe(*host);
        while (p.delay != before && std::chrono::steady_clock::now() < until);
        ASSERT_EQ(p.delay, before) << "the starting mode never played";
    }
    host->restore(attributes(c.mode));
    bool reportedNew = before == now;
    int probesAtNew = 0;
    bool heard = false;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    // Two probes in a row at the new delay: the switch is over.
    for (int n = 0; probesAtNew < 2; ++n)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the restored mode never played";
        const Probe p = probe(*host);
        for (size_t b = 0; b < p.reported.size(); ++b)
        {
            const long r = p.reported[b];
            if (c.from < 0)
                ASSERT_EQ(r, now) << "probe " << n << ", block " << b;
            else if (reportedNew)
                ASSERT_EQ(r, now) << "the old latency came back: probe " << n << ", block " << b;
            else
                ASSERT_TRUE(r == before || r == now) << "probe " << n << ", block " << b << " reported " << r;
            reportedNew = reportedNew || r == now;
        }
        // A new instance may hold its output silent while it sets up.
        if (c.from < 0 && (p.delay >= 0 || heard))
            ASSERT_EQ(p.delay, now) << "probe " << n;
        else if (probesAtNew > 0)
            ASSERT_EQ(p.delay, now) << "the old delay came back: probe " << n;
        else
        {
            // An impulse that meets the switch's fade out arrives attenuated,
            // its first samples under the threshold: the old delay, a few
            // samples late.
            const auto near = [&](long d) { return p.delay >= d && p.delay <= d + kFadeBlur; };
            ASSERT_TRUE(near(before) || p.delay == now || p.delay < 0)
                << "probe " << n << " played with a delay of " << p.delay;
        }
        // The host compensated the new delay from the impulse's block on.
        if (p.delay == now && before != now)
        {
            ASSERT_EQ(p.reported[kProbeLead], now)
                << "the output's delay changed before the latency reported: probe " << n;
        }
        probesAtNew = p.delay == now ? probesAtNew + 1 : 0;
        heard = heard || p.delay >= 0;
    }
    EXPECT_TRUE(reportedNew);
}

} // namespace qptest::restore_latency
