// The advanced centre: delays, where sources land, the bass filter, channel
// counts and idle workers.

#include "EffAdvCenter.h"
#include "late_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace advc_centre_test {

using Buffers = std::vector<std::vector<float>>;
constexpr int kSampleRate = 48000;
constexpr int kOuts = 7;

// Renders a stereo pair through the unit in blocks whose sizes cycle through
// `blocks`, into kOuts outputs.
Buffers RenderCentre(CEffAdvCenter& unit, const std::vector<float>& l, const std::vector<float>& r,
                     const std::vector<int>& blocks = {256})
{
    const int total = static_cast<int>(l.size());
    Buffers out(kOuts, std::vector<float>(static_cast<size_t>(total)));
    float* op[kOuts];
    size_t which = 0;
    for (int done = 0; done < total;)
    {
        const int n = std::min(blocks[which++ % blocks.size()], total - done);
        float* ip[2] = {const_cast<float*>(l.data()) + done, const_cast<float*>(r.data()) + done};
        for (int c = 0; c < kOuts; ++c)
            op[c] = out[static_cast<size_t>(c)].data() + done;
        unit.ProcessBlock(ip, op, 2, kOuts, n);
        done += n;
    }
    return out;
}

// The centre's test material: white noise at half scale.
std::vector<float> HalfNoise(size_t n, unsigned seed) { return LateProbe::Noise(n, seed, 0.5f); }

// White noise with its content below about 200 Hz removed (a 4th-order
// Butterworth-like cascade of two one-pole high-passes run twice).
std::vector<float> NoiseAbove200Hz(size_t n, unsigned seed)
{
    std::vector<float> v = HalfNoise(n, seed);
    const double a = std::exp(-2.0 * M_PI * 200.0 / kSampleRate);
    for (int pass = 0; pass < 4; ++pass)
    {
        double x1 = 0, y1 = 0;
        for (auto& x : v)
        {
            const double y = a * (y1 + x - x1);
            x1 = x;
            y1 = y;
            x = static_cast<float>(y);
        }
    }
    return v;
}

// A common tone on a steady level, from sample `phase` on: where the
// output sets in or changes without a fade it jumps by a share of the level.
std::vector<float> ToneOnALevel(size_t n, size_t phase)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] =
            0.3f
            + 0.05f * static_cast<float>(std::sin(2.0 * M_PI * 300.0 * static_cast<double>(i + phase) / kSampleRate));
    return v;
}

std::vector<float> Sine(size_t n, double hz, float amplitude)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / kSampleRate));
    return v;
}

// Energy of a signal from sample `from` on.
double Energy(const std::vector<float>& v, size_t from = 0)
{
    double e = 0.0;
    for (size_t i = from; i < v.size(); ++i)
        e += static_cast<double>(v[i]) * v[i];
    return e;
}

struct SModeCase
{
    const char* name;
    float centreDb, monoDb, c2lrDb; // the mode's row of the centre-mode table
};
// "Adv Dialog" sets mono and centre-to-L/R to 0 (-300 dB).
const SModeCase kModes[] = {
    {"Adv Music", -7.5f, -11.5f, 0.0f},
    {"Adv Medium", -6.6f, -8.6f, -6.0f},
    {"Adv Dialog", 2.0f, -300.0f, -300.0f},
};

float Factor(float db) { return db <= -300.0f ? 0.0f : std::pow(10.0f, db / 20.0f); }

void SetMode(CEffAdvCenter& unit, const SModeCase& m)
{
    unit.SetCGain(Factor(m.centreDb));
    unit.SetMono(Factor(m.monoDb));
    unit.SetC2LR(Factor(m.c2lrDb));
}

// With the right input silent every bin of the right spectrum is empty, no
// centre is found, and the left output is the left input delayed by exactly
// 4095 samples, sample for sample, whatever the block sizes.
TEST(AdvCenter, LeftAloneComesOutDelayedByExactly4095Samples)
{
    const std::vector<int> blockPatterns[] = {{256}, {64}, {1024}, {100, 37, 512, 4096, 1}};
    const size_t n = 3 * kSampleRate / 2;
    const std::vector<float> left = HalfNoise(n, 1);
    const std::vector<float> right(n, 0.0f);
    for (const SModeCase& m : kModes)
        for (const auto& blocks : blockPatterns)
        {
            SCOPED_TRACE(testing::Message() << m.name << ", first block " << blocks[0]);
            CEffAdvCenter unit(nullptr, kSampleRate);
            SetMode(unit, m);
            const Buffers out = RenderCentre(unit, left, right, blocks);
            EXPECT_EQ(unit.GetLRDelay() + 512, CEffAdvCenter::kLatency);
            std::vector<float> expected(n, 0.0f);
            std::copy(left.begin(), left.end() - CEffAdvCenter::kLatency, expected.begin() + CEffAdvCenter::kLatency);
            EXPECT_EQ(out[0], expected);
            EXPECT_EQ(out[3], expected);
            EXPECT_EQ(Energy(out[1]), 0.0);
            EXPECT_EQ(Energy(out[6]), 0.0); // no centre, so no high-passed centre
        }
}

// Where a source lands, per mode, as energy ratios over the settled output
// (white noise above 200 Hz, so the bass that stays in left and right does
// not blur the figures). Measured:
//   middle source (L = R), centre / left output energy:
//     "Adv Music" 0.53 (its centre is added, not taken out of left and
//     right: C2LR is 0 dB), "Adv Medium" 3.4, "Adv Dialog" 7.7e4;
//   hard-left source, left / centre output energy:
//     "Adv Music" 14, "Adv Medium" 7.2 (both from the mono share of left
//     and right in the centre), "Adv Dialog" no centre at all.
TEST(AdvCenter, MiddleSourceGoesToTheCentreHardLeftStaysLeft)
{
    struct SExpect
    {
        double middleMin, middleMax; // centre / left for L = R
        double leftMin;              // left / centre for a hard-left source; 0: no centre at all
    };
    const SExpect expect[] = {
        {0.45, 0.65, 12.0},  // Music
        {2.8, 4.0, 6.5},     // Medium
        {1e4, 1e300, 0.0},   // Dialog: left keeps only what the bass filter holds back
    };
    const size_t n = 2 * kSampleRate;
    const size_t settled = 8192;
    const std::vector<float> source = NoiseAbove200Hz(n, 2);
    const std::vector<float> silence(n, 0.0f);
    for (size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(kModes[i].name);
        CEffAdvCenter middle(nullptr, kSampleRate);
        SetMode(middle, kModes[i]);
        const Buffers m = RenderCentre(middle, source, source);
        const double middleRatio = Energy(m[2], settled) / Energy(m[0], settled);
        EXPECT_GE(middleRatio, expect[i].middleMin);
        EXPECT_LE(middleRatio, expect[i].middleMax);
        EXPECT_DOUBLE_EQ(Energy(m[0], settled), Energy(m[1], settled));

        CEffAdvCenter left(nullptr, kSampleRate);
        SetMode(left, kModes[i]);
        const Buffers h = RenderCentre(left, source, silence);
        const double centre = Energy(h[2], settled);
        if (expect[i].leftMin == 0.0)
        {
            EXPECT_EQ(centre, 0.0);
        }
        else
        {
            EXPECT_GE(Energy(h[0], settled) / centre, expect[i].leftMin);
        }
    }
}

// A pure centre is rebuilt exactly: the high-passed centre equals the
// delayed input (above the bass corner), and the windowed centre Cd follows
// the input delayed by one more sample at the summed window gain (about 1.21).
// Opposite-phase channels give no centre.
TEST(AdvCenter, PureCentreIsRebuiltAndOppositePhaseHasNone)
{
    const size_t n = kSampleRate;
    const size_t settled = 8192;
    const std::vector<float> source = NoiseAbove200Hz(n, 3);
    CEffAdvCenter unit(nullptr, kSampleRate);
    SetMode(unit, kModes[2]);
    const Buffers out = RenderCentre(unit, source, source, {128, 384});
    double err = 0.0, cdErr = 0.0, cdGain = 0.0;
    for (size_t i = settled; i < n; ++i)
    {
        const float ld = out[3][i];
        const float d = out[6][i] - ld;
        err += static_cast<double>(d) * d;
        const double s = source[i - CEffAdvCenter::kLatency - 1];
        cdGain += out[5][i] * s;
        cdErr += s * s;
    }
    EXPECT_LT(err / Energy(out[3], settled), 1e-4); // below -40 dB
    EXPECT_NEAR(cdGain / cdErr, 1.21, 0.02);

    const std::vector<float> inverted = [&] {
        std::vector<float> v(source);
        for (auto& x : v)
            x = -x;
        return v;
    }();
    CEffAdvCenter opposite(nullptr, kSampleRate);
    SetMode(opposite, kModes[1]);
    const Buffers o = RenderCentre(opposite, source, inverted);
    EXPECT_LT(Energy(o[6], settled), 1e-6 * Energy(o[0], settled));
    EXPECT_LT(Energy(o[2], settled), 1e-6 * Energy(o[0], settled));
}

// The bass filter: a 40 Hz tone common to both channels stays in left and
// right ("Adv Dialog" removes only what is above the 70 Hz corner); with a
// low limit of 0 the filter is a pure 255-sample delay and the whole centre
// leaves left and right.
TEST(AdvCenter, BassBelowTheLowLimitStaysInLeftAndRight)
{
    const size_t n = kSampleRate;
    const size_t settled = 12000;
    const std::vector<float> bass = Sine(n, 40.0, 0.5f);
    const std::vector<float> mid = Sine(n, 1000.0, 0.5f);
    for (float limit : {70.0f, 0.0f})
    {
        SCOPED_TRACE(testing::Message() << "low limit " << limit);
        CEffAdvCenter unit(nullptr, kSampleRate);
        SetMode(unit, kModes[2]);
        unit.SetLowLimit(limit);
        const Buffers b = RenderCentre(unit, bass, bass);
        CEffAdvCenter unit2(nullptr, kSampleRate);
        SetMode(unit2, kModes[2]);
        unit2.SetLowLimit(limit);
        const Buffers m = RenderCentre(unit2, mid, mid);
        const double bassKept = Energy(b[0], settled) / Energy(b[3], settled);
        const double midKept = Energy(m[0], settled) / Energy(m[3], settled);
        EXPECT_LT(midKept, 1e-3);
        if (limit > 0.0f)
        {
            EXPECT_GT(bassKept, 0.5);
        }
        else
        {
            EXPECT_LT(bassKept, 1e-3);
        }
    }
}

// Channel counts: fewer than 2 inputs or outputs writes nothing; 4 outputs
// leave output 3 untouched (it is written only together with 4); the first
// 512 samples are silent on every written output. Non-finite gains count as 0.
TEST(AdvCenter, ChannelCountsWarmUpAndBadGains)
{
    constexpr float kUntouched = 5.0f;
    const std::vector<float> l = HalfNoise(2048, 4), r = HalfNoise(2048, 5);
    struct SCase
    {
        int numIn, numOut;
    };
    for (const SCase c : {SCase{1, 7}, SCase{2, 1}, SCase{0, 0}, SCase{2, 4}, SCase{2, 2}, SCase{2, 9}})
    {
        SCOPED_TRACE(testing::Message() << c.numIn << " in, " << c.numOut << " out");
        CEffAdvCenter unit(nullptr, kSampleRate);
        Buffers out(9, std::vector<float>(2048, kUntouched));
        float* op[9];
        for (int k = 0; k < 9; ++k)
            op[k] = out[static_cast<size_t>(k)].data();
        float* ip[2] = {const_cast<float*>(l.data()), const_cast<float*>(r.data())};
        unit.ProcessBlock(ip, op, c.numIn, c.numOut, 2048);
        for (int k = 0; k < 9; ++k)
        {
            const bool written = c.numIn >= 2 && c.numOut >= 2 && k < std::min(c.numOut, 7)
                                 && !(k == 3 && c.numOut < 5);
            const auto& ch = out[static_cast<size_t>(k)];
            if (!written)
            {
                EXPECT_EQ(ch, std::vector<float>(2048, kUntouched)) << "output " << k;
                continue;
            }
            EXPECT_EQ(std::vector<float>(ch.begin(), ch.begin() + 512), std::vector<float>(512, 0.0f))
                << "output " << k;
        }
    }

    CEffAdvCenter unit(nullptr, kSampleRate);
    unit.SetCGain(std::numeric_limits<float>::quiet_NaN());
    unit.SetMono(std::numeric_limits<float>::infinity());
    unit.SetC2LR(-std::numeric_limits<float>::infinity());
    unit.SetWet(std::numeric_limits<float>::quiet_NaN());
    const Buffers out = RenderCentre(unit, HalfNoise(8192, 6), HalfNoise(8192, 7));
    for (const auto& ch : out)
        for (float y : ch)
            ASSERT_TRUE(std::isfinite(y));
}

// The analysis layout: another block size moves the delay of left and right
// with it; layouts that do not fit the frame or the ring are refused; Reset
// empties every frame and the drum.
TEST(AdvCenter, LayoutChangesAndReset)
{
    CEffAdvCenter unit(nullptr, kSampleRate);
    EXPECT_FALSE(unit.SetOverlap(15)); // 15 x 256 + 512 > 4096
    EXPECT_FALSE(unit.SetOverlap(0));
    EXPECT_FALSE(unit.SetBufSize(512));
    EXPECT_FALSE(unit.SetBufSize(8));
    EXPECT_EQ(unit.GetLRDelay(), 3583);

    ASSERT_TRUE(unit.SetBufSize(128));
    const int delay = 2 * 128 + unit.GetLRDelay(); // two blocks of look-ahead, then the drum
    EXPECT_EQ(delay, 2 * 128 + 13 * 128 + 255);
    const size_t n = kSampleRate / 2;
    const std::vector<float> left = HalfNoise(n, 8);
    const Buffers out = RenderCentre(unit, left, std::vector<float>(n, 0.0f), {200, 56});
    std::vector<float> expected(n, 0.0f);
    std::copy(left.begin(), left.end() - delay, expected.begin() + delay);
    EXPECT_EQ(out[0], expected);

    unit.Reset();
    EXPECT_EQ(LateProbe::CountNonZero(unit), 0);
    const Buffers after = RenderCentre(unit, std::vector<float>(2 * kSampleRate / 10, 0.0f),
                                       std::vector<float>(2 * kSampleRate / 10, 0.0f));
    for (const auto& ch : after)
        EXPECT_EQ(Energy(ch), 0.0);
}

// Largest step between neighbouring samples of v in [from, to).
float LargestStep(const std::vector<float>& v, size_t from, size_t to)
{
    float m = 0.0f;
    for (size_t i = std::max<size_t>(from, 1); i < std::min(to, v.size()); ++i)
        m = std::max(m, std::fabs(v[i] - v[i - 1]));
    return m;
}

// Where the history fills, the output sets in: with a fade (20 ms) for a unit
// started for a switch, after a restart request (a muted stretch, then
// unmuting) and after a new core (block size) while playing; without one for
// a unit that runs from the start of a render. Before the fill, left and
// right are silent: a restart leaves nothing of the old history.
TEST(AdvCenter, OutputSetsInWithAFadeWhereTheHistoryFills)
{
    struct SCase
    {
        const char* name;
        bool playFirst; // a second of signal before `action`
        std::function<void(CEffAdvCenter&)> action;
        bool fades;
    };
    const SCase cases[] = {
        {"new unit, as a render starts it", false, [](CEffAdvCenter&) {}, false},
        {"new unit started for a switch", false, [](CEffAdvCenter& u) { u.SetFillFade(true); }, true},
        {"restart after a muted stretch", true, [](CEffAdvCenter& u) { u.RequestRestart(); }, true},
        {"new block size while playing", true, [](CEffAdvCenter& u) { ASSERT_TRUE(u.SetBufSize(128)); }, true},
    };
    // A common tone on a steady level: where the output sets in without a
    // fade it jumps by the level.
    const auto signal = ToneOnALevel;
    const size_t fadeLength = static_cast<size_t>(CEffAdvCenter::kFillFadeMs * kSampleRate / 1000.0f);
    for (const SCase& k : cases)
    {
        SCOPED_TRACE(k.name);
        CEffAdvCenter unit(nullptr, kSampleRate);
        SetMode(unit, kModes[0]);
        if (k.playFirst)
        {
            const auto first = signal(kSampleRate, 0);
            RenderCentre(unit, first, first);
        }
        k.action(unit);
        const auto second = signal(kSampleRate / 2, 12345);
        const Buffers out = RenderCentre(unit, second, second, {unit.GetBlockSize()});
        const size_t fillAt = static_cast<size_t>(2 * unit.GetBlockSize() + unit.GetLRDelay());
        for (int c : {0, 1})
            EXPECT_EQ(LargestStep(out[static_cast<size_t>(c)], 0, fillAt), 0.0f) << "output " << c;
        EXPECT_EQ(out[0][fillAt - 1], 0.0f);
        for (int c : {0, 1, 2})
        {
            const auto& y = out[static_cast<size_t>(c)];
            const float settled = LargestStep(y, fillAt + fadeLength + 4800, y.size());
            const float atFill = LargestStep(y, fillAt - 2, fillAt + fadeLength + 2);
            ASSERT_GT(settled, 0.0f);
            if (k.fades)
            {
                EXPECT_LE(atFill, 1.5f * settled) << "output " << c;
            }
            else if (c != 2)
            {
                EXPECT_GE(atFill, 10.0f * settled) << "output " << c; // the step a fade takes away
            }
        }
    }
}

// A centre mode changed while the unit plays (the same unit, other gains):
// from the next block the gains glide from the old ones to the new over
// kGlideMs (one block at least, as a switch fade crosses), so no output
// steps by the difference of the two modes; before it the output is the old
// mode's and after the block the glide ends in the new mode's, sample for
// sample.
TEST(AdvCenter, GainsChangedWhilePlayingGlideAcrossASwitchFade)
{
    const int glide = kSampleRate * CEffAdvCenter::kGlideMs / 1000;
    const auto signal = ToneOnALevel;
    for (const int block : {64, 256, 1000})
    {
        SCOPED_TRACE(block);
        CEffAdvCenter unit(nullptr, kSampleRate), before(nullptr, kSampleRate), after(nullptr, kSampleRate);
        SetMode(unit, kModes[0]);
        SetMode(before, kModes[0]);
        SetMode(after, kModes[2]);
        const auto first = signal(kSampleRate, 0);
        const Buffers played = RenderCentre(unit, first, first, {block});
        for (CEffAdvCenter* u : {&before, &after})
            RenderCentre(*u, first, first, {block});
        SetMode(unit, kModes[2]);
        const auto second = signal(kSampleRate / 4, kSampleRate);
        const Buffers y = RenderCentre(unit, second, second, {block});
        const Buffers a = RenderCentre(before, second, second, {block});
        const Buffers b = RenderCentre(after, second, second, {block});
        const size_t length = static_cast<size_t>(std::max(glide, block));
        // The block in which the glide ends, and the samples up to its end.
        const size_t end =
            (length + static_cast<size_t>(block) - 1) / static_cast<size_t>(block) * static_cast<size_t>(block);
        for (size_t c = 0; c < 3; ++c)
        {
            SCOPED_TRACE(testing::Message() << "output " << c);
            float jump = 0.0f;
            for (size_t i = 0; i < end; ++i)
                jump = std::max(jump, std::fabs(a[c][i] - b[c][i]));
            const float own = std::max(LargestStep(a[c], 0, end + 1), LargestStep(b[c], 0, end + 1));
            const float allowed = own + 2.0f * jump / static_cast<float>(length);
            ASSERT_GT(jump, 10.0f * allowed); // the step the glide takes away
            EXPECT_LE(LargestStep(y[c], 0, end + 1), allowed);
            EXPECT_LE(std::fabs(y[c][0] - played[c].back()), allowed); // across the block boundary
            EXPECT_TRUE(std::equal(y[c].begin() + static_cast<std::ptrdiff_t>(end), y[c].end(),
                                   b[c].begin() + static_cast<std::ptrdiff_t>(end)));
        }
    }
}

// The eight workers exist and sleep: none of them is scheduled while the
// unit processes on the calling thread or sits idle.
TEST(AdvCenter, IdleWorkersCostNothing)
{
    CEffAdvCenter unit(nullptr, kSampleRate);
    LateProbe::ExpectIdleWorkersCostNothing("AdvCenterThread", CEffAdvCenter::kWorkers, [&] {
        RenderCentre(unit, HalfNoise(kSampleRate / 4, 9), HalfNoise(kSampleRate / 4, 10));
    });
}

} // namespace advc_centre_test
