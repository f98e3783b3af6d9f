// The late reverberation: decay time, stability, tail, delays and outputs.

#include "EffLate.h"
#include "block_cutter.h"
#include "lipc/lipc_sanitizers.h"
#include "late_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace late_reverb_test {

using Buffers = std::vector<std::vector<float>>;
using LateProbe::Configure;
using LateProbe::Noise;
using LateProbe::SRoomSetting;

// Renders `in` (numIn channels) through the unit in blocks of `block`.
Buffers RenderLate(CEffLate& late, const Buffers& in, int numOut, int block, bool trigger = false)
{
    return qp_test::RenderBlocks(late, in, numOut, block, trigger);
}

// RBJ band-pass (constant 0 dB peak) run over a signal.
std::vector<float> BandPass(const std::vector<float>& x, double hz, double q, int rate)
{
    const double w = 2.0 * M_PI * hz / rate, alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    const double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
    std::vector<float> y(x.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double v = b0 * x[i] + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x[i];
        y2 = y1;
        y1 = v;
        y[i] = static_cast<float>(v);
    }
    return y;
}

// Reverberation time from the Schroeder decay curve of the summed energy of
// the given signals: a least-squares line through -5 .. -25 dB, extended to
// 60 dB.
double MeasureT60(const std::vector<std::vector<float>>& signals, int rate)
{
    const size_t n = signals[0].size();
    std::vector<double> edc(n + 1, 0.0);
    for (size_t i = n; i-- > 0;)
    {
        double e = 0.0;
        for (const auto& s : signals)
            e += static_cast<double>(s[i]) * s[i];
        edc[i] = edc[i + 1] + e;
    }
    return LateProbe::DecayTimeOfCurve(edc, rate, -5.0, -25.0);
}

bool IsSubnormal(float v) { return v != 0.0f && std::fpclassify(v) == FP_SUBNORMAL; }

// The impulse response decays at the reverberation time the state gives,
// within 10 %, in every room.
//
// The all-pass inside each loop (E samples of the loop L, coefficient g)
// spreads the modes' round trips from L - E + E(1-g)/(1+g) to
// L - E + E(1+g)/(1-g); the slow modes own the later decay, so gains spread
// over the line's delay alone decayed 1.04 (small), 1.23 (medium) and 1.5 x
// (large, whose outputs also read the all-pass) too slowly. The unit spreads
// them over each loop's effective round trip instead.
//
// With flat factors (low and high times equal to RT60) the broadband curve
// is measured; with the state's and presets' factors the mid band (500 Hz),
// where the loop gain is b. Each unit first had another room and time, so
// nothing of an earlier configuration may stick.
TEST(LateReverb, ImpulseResponseDecaysAtTheRoomsReverberationTime)
{
    struct SCase
    {
        int rate;
        SRoomSetting s;
        bool midBand;
    };
    const SCase cases[] = {
        {48000, {0, 0.5f, 1.0f, 1.0f}, false},  {48000, {0, 0.92f, 1.0f, 1.0f}, false},
        {48000, {0, 2.0f, 1.0f, 1.0f}, false},  {44100, {0, 0.68f, 1.0f, 1.0f}, false},
        {96000, {0, 0.68f, 1.0f, 1.0f}, false}, {48000, {1, 0.92f, 1.0f, 1.0f}, false},
        {44100, {1, 0.5f, 1.0f, 1.0f}, false},  {48000, {1, 3.0f, 1.0f, 1.0f}, false},
        {48000, {2, 0.6f, 1.0f, 1.0f}, false},  {48000, {2, 1.5f, 1.0f, 1.0f}, false},
        {96000, {2, 3.0f, 1.0f, 1.0f}, false},
        {48000, {0, 0.68f, 2.6f, 0.38f}, true},  // Small preset
        {48000, {1, 0.92f, 1.2f, 0.2f}, true},   // the default state
        {48000, {1, 0.86f, 4.1f, 0.27f}, true},  // Medium preset
        {48000, {2, 1.0f, 6.0f, 0.18f}, true},   // Large preset
        {44100, {2, 0.76f, 1.0f, 0.28f}, true},  // Open preset
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " room " << c.s.room << " RT60 " << c.s.rt60
                                        << " low " << c.s.lowFac << " high " << c.s.hiFac);
        CEffLate late(nullptr, c.rate);
        Configure(late, {(c.s.room + 2) % 3, 2.0f * c.s.rt60, 1.0f, 1.0f}, {0, 1});
        Configure(late, c.s, {0, 1});
        const size_t n = static_cast<size_t>((2.0 * c.s.rt60 + 0.3) * c.rate);
        Buffers in(1, std::vector<float>(n, 0.0f));
        in[0][0] = 1.0f;
        Buffers out = RenderLate(late, in, 2, 512);
        if (c.midBand)
            for (auto& ch : out)
                ch = BandPass(ch, 500.0, 1.4, c.rate);
        const double t60 = MeasureT60(out, c.rate);
        EXPECT_NEAR(t60 / c.s.rt60, 1.0, 0.1) << "measured " << t60 << " s";
    }
}

// The tables behind the decay: line 0 of the medium room (1109 samples at
// 48 kHz, all-pass part 268) loses the same factor per loop at any rate. Its
// round trip counts longer than its delay, so the factor lies below
// 0.001^(0.0231 / 0.92) = 0.841, and above the slowest mode's
// 0.001^((1109 + 268 (1+g)/(1-g) - 268) / 48000 / 0.92).
TEST(LateReverb, DecayPerLoopFollowsTheLoopsRoundTripAtAnyRate)
{
    const double g = kLateAllpass;
    const double plain = std::pow(0.001, 1109.0 / 48000.0 / 0.92);
    const double slowest = std::pow(0.001, (1109.0 + 268.0 * (1.0 + g) / (1.0 - g) - 268.0) / 48000.0 / 0.92);
    float at48k = 0.0f;
    for (int rate : {48000, 44100})
    {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        CEffLate late(nullptr, rate);
        late.SetRoom(1);
        late.SetRT60(0.92f);
        late.SetLowFac(1.2f);
        late.SetHiFac(0.2f);
        const float b = late.GetLineDecay(0);
        EXPECT_LT(b, plain);
        EXPECT_GT(b, slowest);
        if (rate == 48000)
            at48k = b;
        else
            EXPECT_EQ(b, at48k);
        EXPECT_FLOAT_EQ(late.GetRTLow(), 0.92f * 1.2f);
        EXPECT_FLOAT_EQ(late.GetRTHigh(), 0.92f * 0.2f);
    }
}

// A minute of full-scale noise on every input layout at the extremes of the
// settings (and with values no preset should hold) leaves the output finite
// and its level steady: the last ten seconds are no louder than seconds
// 20 to 30 (the same proportions of a shorter run in debug trees).
TEST(LateReverb, StaysBoundedForAMinuteOfFullScaleNoise)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct SCase
    {
        int numIn;
        SRoomSetting s;
        float ms, cs, fb;
    };
    const SCase cases[] = {
        {1, {0, 30.0f, 10.0f, 2.0f}, 0.0f, 0.0f, 0.0f},   // longest times, small room
        {2, {1, 1e9f, 1e9f, 1e9f}, 1.0f, 0.0f, 0.0f},     // beyond every bound
        {4, {2, 30.0f, 10.0f, 0.01f}, -1.0f, 1.0f, 0.0f}, // large room, surround mix
        {5, {2, 1e-9f, 1e-9f, 1e-9f}, 5.0f, -0.5f, -1.0f}, // shortest times
        {2, {1, -1.0f, -4.0f, -0.2f}, inf, nan, -inf},    // negative and non-finite
        {4, {0, nan, inf, nan}, -5.0f, -0.5f, 7.0f},
    };
    constexpr int kRate = 48000;
#if defined(QP_ASAN) || !defined(NDEBUG)
    constexpr int kSeconds = 12; // sanitizer and debug trees: memory checks, not the full minute
#else
    constexpr int kSeconds = 60;
#endif
    const std::vector<int> outputs = {0, 1, 2, 3};
    std::vector<float> table = Noise(1 << 18, 7); // full scale, -1 .. 1
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.numIn << " inputs, room " << c.s.room << " RT60 " << c.s.rt60);
        CEffLate late(nullptr, kRate);
        Configure(late, c.s, outputs);
        late.SetMS(c.ms);
        late.SetCS(c.cs);
        late.SetFB(c.fb);
        EXPECT_GE(late.GetRT60(), CEffLate::kMinRT60);
        EXPECT_LE(late.GetRT60(), CEffLate::kMaxRT60);

        // Noise from a table, each channel at its own offset: the test's own
        // loops stay cheap next to the unit's.
        constexpr int kBlock = 1024;
        std::vector<float*> ip, op;
        for (int ch = 0; ch < c.numIn; ++ch)
            ip.push_back(nullptr);
        std::vector<std::vector<float>> out(outputs.size(), std::vector<float>(kBlock));
        for (auto& ch : out)
            op.push_back(ch.data());
        double energyMid = 0.0, energyEnd = 0.0;
        float peak = 0.0f;
        bool finite = true;
        const int blocks = kSeconds * kRate / kBlock;
        for (int b = 0; b < blocks; ++b)
        {
            for (int ch = 0; ch < c.numIn; ++ch)
                ip[static_cast<size_t>(ch)] = table.data() + (b * 7919 + ch * 104729) % (table.size() - kBlock);
            late.ProcessBlock(ip.data(), op.data(), c.numIn, static_cast<int>(op.size()), kBlock);
            const double t = static_cast<double>(b) * kBlock / kRate;
            for (const auto& ch : out)
            {
                double e = 0.0;
                float m = 0.0f;
                for (float y : ch)
                {
                    e += static_cast<double>(y) * y;
                    m = std::max(m, std::fabs(y));
                }
                finite = finite && std::isfinite(e);
                peak = std::max(peak, m);
                if (t >= kSeconds / 3.0 && t < kSeconds / 2.0)
                    energyMid += e;
                else if (t >= kSeconds * 5.0 / 6.0)
                    energyEnd += e;
            }
        }
        EXPECT_TRUE(finite);
        EXPECT_LT(peak, 64.0f);
        EXPECT_GT(energyMid, 0.0);
        EXPECT_LT(energyEnd, 1.25 * energyMid);
    }
}

// After the input stops the tail decays to exact zeros: no subnormal number
// ever appears in the drum or the outputs, even though the calling thread
// leaves denormals on, so a finished tail costs what silence costs.
TEST(LateReverb, TailDecaysToExactSilenceWithoutDenormals)
{
    constexpr int kRate = 48000;
    CEffLate late(nullptr, kRate);
    const std::vector<int> outputs = {0, 1, 2, 9, 12};
    Configure(late, {1, 0.92f, 1.2f, 0.2f}, outputs);
    ASSERT_FALSE(LateProbe::CallerFlushesDenormals());

    constexpr int kBlock = 480;
    std::vector<float> in0(kBlock), in1(kBlock);
    float* ip[2] = {in0.data(), in1.data()};
    std::vector<std::vector<float>> out(outputs.size(), std::vector<float>(kBlock));
    std::vector<float*> op;
    for (auto& ch : out)
        op.push_back(ch.data());

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    int subnormals = 0;
    int lastNonZeroBlock = -1;
    const int noiseBlocks = kRate / kBlock;   // one second of noise
    const int totalBlocks = 30 * kRate / kBlock; // exact zeros come after about 21 s
    for (int b = 0; b < totalBlocks; ++b)
    {
        for (int i = 0; i < kBlock; ++i)
        {
            in0[static_cast<size_t>(i)] = b < noiseBlocks ? d(rng) : 0.0f;
            in1[static_cast<size_t>(i)] = b < noiseBlocks ? d(rng) : 0.0f;
        }
        late.ProcessBlock(ip, op.data(), 2, static_cast<int>(op.size()), kBlock);
        bool nonZero = false;
        for (const auto& ch : out)
            for (float y : ch)
            {
                subnormals += IsSubnormal(y);
                nonZero = nonZero || y != 0.0f;
            }
        if (b % 50 == 0 || b == totalBlocks - 1)
            subnormals += LateProbe::CountSubnormals(late.GetDrum());
        if (nonZero)
            lastNonZeroBlock = b;
    }
    EXPECT_EQ(subnormals, 0);
    EXPECT_LT(lastNonZeroBlock, totalBlocks - 1) << "the tail never reached exact silence";
    EXPECT_EQ(LateProbe::CountNonZero(late.GetDrum()), 0);
}

// Delays from presets or the state are bounded by the lines they index: an
// absurd pre-, cross-feed or post delay renders exactly like the longest one
// its line holds, and a negative or non-finite one like the shortest.
TEST(LateReverb, DelaysFromPresetsStayInsideTheirLines)
{
    constexpr int kRate = 48000;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct SCase
    {
        float given;      // pre, cross-feed and post delay as a preset gives it
        float equivalent; // the in-range value it must render like
    };
    const SCase cases[] = {{1e9f, 50.0f}, {inf, 0.0f}, {nan, 0.0f}, {-20.0f, 0.0f}, {51.0f, 50.0f}};
    const std::vector<int> outputs = {0, 1, 2, 3, 4};
    Buffers in = {Noise(kRate / 2, 11), Noise(kRate / 2, 12)};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "delay " << c.given);
        CEffLate given(nullptr, kRate), reference(nullptr, kRate);
        Configure(given, {1, 0.92f, 1.2f, 0.2f}, outputs);
        Configure(reference, {1, 0.92f, 1.2f, 0.2f}, outputs);
        given.SetPreDelay(c.given);
        reference.SetPreDelay(c.equivalent);
        given.SetXFeedDelay(c.given);
        // The cross-feed tap stays within its line's 30 ms segment.
        reference.SetXFeedDelay(c.equivalent > 0 ? 30.0f : 0.0f);
        for (int g = 0; g < 9; ++g)
        {
            given.SetPostDelay(g, c.given);
            reference.SetPostDelay(g, c.equivalent);
        }
        EXPECT_LE(given.GetXFeedSamples(), 1440);
        EXPECT_GE(given.GetXFeedSamples(), 48);
        EXPECT_LE(given.GetPostDelaySamples(0), 2401);
        EXPECT_GE(given.GetPostDelaySamples(0), 48);
        EXPECT_EQ(RenderLate(given, in, 5, 256), RenderLate(reference, in, 5, 256));
    }

    // One output's post delay never reaches into its neighbour's lane: the
    // left output renders the same whether or not a centre output (with a
    // different delay) shares the delay line.
    CEffLate pair(nullptr, kRate), alone(nullptr, kRate);
    Configure(pair, {1, 0.92f, 1.2f, 0.2f}, {0, 2});
    Configure(alone, {1, 0.92f, 1.2f, 0.2f}, {0});
    pair.SetPostDelay(0, 1e9f);
    pair.SetPostDelay(1, 0.0f);
    alone.SetPostDelay(0, 50.0f);
    const Buffers withCentre = RenderLate(pair, in, 2, 300);
    const Buffers leftOnly = RenderLate(alone, in, 1, 300);
    EXPECT_EQ(withCentre[0], leftOnly[0]);
}

// Output positions, input layouts and the trigger's count check.
TEST(LateReverb, OutputListAndInputLayouts)
{
    constexpr int kRate = 48000;
    constexpr float kUntouched = 7.0f;
    const Buffers stereo = {Noise(4000, 21), Noise(4000, 22)};

    const auto energy = [](const std::vector<float>& v) {
        double e = 0.0;
        for (float x : v)
            e += static_cast<double>(x) * x;
        return e;
    };

    // An invalid entry (5, 6, negative or above 14) clears the whole matrix;
    // positions after it are built again.
    for (int bad : {5, 6, -1, 15})
    {
        SCOPED_TRACE(testing::Message() << "entry " << bad);
        CEffLate late(nullptr, kRate);
        Configure(late, {1, 0.92f, 1.2f, 0.2f}, {0, bad, 1});
        const Buffers out = RenderLate(late, stereo, 3, 512);
        EXPECT_EQ(energy(out[0]), 0.0);
        EXPECT_EQ(energy(out[1]), 0.0);
        EXPECT_GT(energy(out[2]), 0.0);
    }

    // Input layouts: 1, 2, 4 and 5 channels are mixed, any other count
    // leaves the outputs as they were.
    for (int numIn = 0; numIn <= 6; ++numIn)
    {
        SCOPED_TRACE(testing::Message() << numIn << " inputs");
        CEffLate late(nullptr, kRate);
        Configure(late, {0, 0.68f, 2.6f, 0.38f}, {0, 1});
        Buffers in(static_cast<size_t>(std::max(numIn, 1)), stereo[0]);
        std::vector<float*> ip;
        for (auto& ch : in)
            ip.push_back(ch.data());
        std::vector<float> o0(4000, kUntouched), o1(4000, kUntouched);
        float* op[2] = {o0.data(), o1.data()};
        late.ProcessBlock(ip.data(), op, numIn, 2, 4000);
        const bool mixed = numIn == 1 || numIn == 2 || numIn == 4 || numIn == 5;
        EXPECT_EQ(o0 == std::vector<float>(4000, kUntouched), !mixed);
        if (mixed)
        {
            EXPECT_GT(energy(o0) + energy(o1), 0.0);
        }
    }

    // The trigger runs the unit only for its own output count and only with
    // a room; otherwise it clears what it was given.
    {
        CEffLate late(nullptr, kRate);
        std::vector<int> list = {0, 1};
        late.SetOutConfig(list.data(), 2);
        std::vector<float> o0(4000, kUntouched), o1(4000, kUntouched);
        float* op[2] = {o0.data(), o1.data()};
        float* ip[2] = {const_cast<float*>(stereo[0].data()), const_cast<float*>(stereo[1].data())};
        late.TriggerProcessBlock(ip, op, 2, 2, 4000); // no room yet
        EXPECT_EQ(o0, std::vector<float>(4000, 0.0f));

        Configure(late, {1, 0.92f, 1.2f, 0.2f}, {0, 1, 2});
        std::fill(o0.begin(), o0.end(), kUntouched);
        late.TriggerProcessBlock(ip, op, 2, 2, 4000); // 2 outputs, list of 3
        EXPECT_EQ(o0, std::vector<float>(4000, 0.0f));
        EXPECT_EQ(o1, std::vector<float>(4000, 0.0f));

        const Buffers triggered = RenderLate(late, stereo, 3, 512, true);
        EXPECT_GT(energy(triggered[2]), 0.0);
    }

    // A block longer than the unit's inner blocks renders like short ones.
    {
        CEffLate a(nullptr, kRate), b(nullptr, kRate);
        Configure(a, {2, 1.0f, 6.0f, 0.18f}, {0, 1, 2});
        Configure(b, {2, 1.0f, 6.0f, 0.18f}, {0, 1, 2});
        const Buffers longIn = {Noise(10000, 31), Noise(10000, 32)};
        EXPECT_EQ(RenderLate(a, longIn, 3, 10000), RenderLate(b, longIn, 3, 64));
    }
}

// A room change or Reset starts the tail again from silence.
TEST(LateReverb, RoomChangeAndResetClearTheTail)
{
    constexpr int kRate = 48000;
    const Buffers noise = {Noise(9600, 41), Noise(9600, 42)};
    const Buffers silence(2, std::vector<float>(9600, 0.0f));
    for (int mode = 0; mode < 2; ++mode)
    {
        CEffLate late(nullptr, kRate);
        Configure(late, {1, 0.92f, 1.2f, 0.2f}, {0, 1});
        RenderLate(late, noise, 2, 256);
        if (mode == 0)
            late.SetRoom(2);
        else
            late.Reset();
        const Buffers after = RenderLate(late, silence, 2, 256);
        EXPECT_EQ(after[0], silence[0]);
        EXPECT_EQ(after[1], silence[1]);
    }
}

// A switch that gives the unit another input restarts it: from the next
// block it plays as a new unit whose input fades in, nothing of the old tail
// left to carry the splice of old and new input past the switch's fade in.
// A unit with nothing heard yet is left as it is: a render that starts in
// the mode plays as it did.
TEST(LateReverb, ARestartedUnitPlaysAsANewOneWhoseInputFadesIn)
{
    constexpr int kRate = 48000;
    const Buffers noise = {Noise(9600, 43), Noise(9600, 44)};
    Buffers sine(2, std::vector<float>(9600));
    for (size_t t = 0; t < sine[0].size(); ++t)
        sine[0][t] = sine[1][t] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(t) / kRate);
    const SRoomSetting room{1, 0.92f, 1.2f, 0.2f};
    CEffLate used(nullptr, kRate), fresh(nullptr, kRate), unheard(nullptr, kRate), plain(nullptr, kRate);
    for (CEffLate* late : {&used, &fresh, &unheard, &plain})
        Configure(*late, room, {0, 1});
    RenderLate(used, noise, 2, 256);
    used.RestartInput();
    fresh.StartWithInputFade();
    unheard.RestartInput();
    const Buffers faded = RenderLate(fresh, sine, 2, 256);
    const Buffers direct = RenderLate(plain, sine, 2, 256);
    EXPECT_EQ(RenderLate(used, sine, 2, 256), faded);
    EXPECT_EQ(RenderLate(unheard, sine, 2, 256), direct);
    EXPECT_NE(direct, faded); // the fade shows
}

// A take-over hands every unit new to the playing version an input fade,
// also one that played before (in an earlier version or a crossfade). Its
// lines hold the input: a fade from nothing there would splice it into the
// whole tail. Such a unit plays on as if never asked; one that has not
// played yet, or was reset, fades.
TEST(LateReverb, AFadeAskedOfAUnitThatPlayedChangesNothing)
{
    constexpr int kRate = 48000;
    const Buffers before = {Noise(9600, 45), Noise(9600, 46)};
    const Buffers after = {Noise(9600, 47), Noise(9600, 48)};
    const SRoomSetting room{1, 0.92f, 1.2f, 0.2f};
    for (bool reset : {false, true})
    {
        SCOPED_TRACE(reset);
        CEffLate asked(nullptr, kRate), alone(nullptr, kRate);
        for (CEffLate* late : {&asked, &alone})
        {
            Configure(*late, room, {0, 1});
            RenderLate(*late, before, 2, 256);
            if (reset)
                late->Reset();
        }
        asked.StartWithInputFade();
        const Buffers a = RenderLate(asked, after, 2, 256);
        const Buffers b = RenderLate(alone, after, 2, 256);
        if (reset)
            EXPECT_NE(a, b); // the fade shows
        else
            EXPECT_EQ(a, b);
    }
}

// Room, cross-feed delay and low-pass take effect at once, so the control
// model replaces a unit that plays on (at a fade) when they would move:
// ChangesAtOnce tells, with the values bounded as the setters bound them.
// Given again unchanged, they and the output list leave the render bit for
// bit as it was (the same output list again once cleared the post delays'
// history: a step on a unit that plays on).
TEST(LateReverb, SettingsThatChangeAtOnceAreToldAndRepeatsChangeNothing)
{
    constexpr int kRate = 48000;
    const auto make = [](CEffLate& late) {
        Configure(late, {1, 0.92f, 1.2f, 0.2f}, {0, 1, 2});
        late.SetXFeedDelay(2.0f);
        late.SetLowpass(6000.0f);
        for (int g = 0; g < 9; ++g)
            late.SetPostDelay(g, 7.0f);
    };
    {
        CEffLate late(nullptr, kRate);
        make(late);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        struct SCase
        {
            int room;
            float xFeedMs, lowpassHz;
            bool changes;
        };
        const SCase cases[] = {
            {1, 2.0f, 6000.0f, false}, {1, 2.0f, nan, false},    // NaN keeps the low-pass
            {0, 2.0f, 6000.0f, true},  {7, 2.0f, 6000.0f, true}, // the large room
            {1, 2.5f, 6000.0f, true},  {1, 2.0f, 5000.0f, true},
            {1, 2.0f, 1e9f, true}, // bounded below the Nyquist rate, still another value
        };
        for (const SCase& c : cases)
        {
            SCOPED_TRACE(testing::Message()
                         << "room " << c.room << ", " << c.xFeedMs << " ms, " << c.lowpassHz << " Hz");
            EXPECT_EQ(late.ChangesAtOnce(c.room, c.xFeedMs, c.lowpassHz), c.changes);
        }
        // The shortest cross-feed delay is 48 samples: below it nothing moves.
        late.SetXFeedDelay(0.0f);
        EXPECT_FALSE(late.ChangesAtOnce(1, 0.5f, 6000.0f));
    }

    using Repeat = void (*)(CEffLate&);
    const std::pair<const char*, Repeat> repeats[] = {
        {"room", [](CEffLate& u) { u.SetRoom(1); }},
        {"output list",
         [](CEffLate& u) {
             const int list[] = {0, 1, 2};
             u.SetOutConfig(list, 3);
         }},
        {"cross-feed delay", [](CEffLate& u) { u.SetXFeedDelay(2.0f); }},
        {"low-pass", [](CEffLate& u) { u.SetLowpass(6000.0f); }},
        {"post delay", [](CEffLate& u) { u.SetPostDelay(0, 7.0f); }},
    };
    const Buffers head = {Noise(9600, 51), Noise(9600, 52)};
    const Buffers tail = {Noise(4800, 53), Noise(4800, 54)};
    const auto render = [&](Repeat repeat) {
        CEffLate late(nullptr, kRate);
        make(late);
        Buffers out = RenderLate(late, head, 3, 256);
        if (repeat != nullptr)
            repeat(late);
        const Buffers after = RenderLate(late, tail, 3, 256);
        for (size_t ch = 0; ch < out.size(); ++ch)
            out[ch].insert(out[ch].end(), after[ch].begin(), after[ch].end());
        return out;
    };
    const Buffers plain = render(nullptr);
    for (const auto& [name, repeat] : repeats)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(render(repeat), plain);
    }
}

// What a sine of angular step w does not explain, sample by sample: a steady
// sine of any level and phase gives y[t] = 2 cos(w) y[t-1] - y[t-2], so the
// largest residual over [from, to) of any channel shows a step, while a level
// that moves smoothly leaves it small.
double MaxResidual(const Buffers& b, double w, size_t from, size_t to)
{
    const double k = 2.0 * std::cos(w);
    double worst = 0.0;
    for (const auto& ch : b)
        for (size_t t = std::max<size_t>(from, 2); t < to && t < ch.size(); ++t)
            worst = std::max(worst, std::fabs(ch[t] - k * ch[t - 1] + ch[t - 2]));
    return worst;
}

double MaxLevel(const Buffers& b, size_t from, size_t to)
{
    double peak = 0.0;
    for (const auto& ch : b)
        for (size_t t = from; t < to && t < ch.size(); ++t)
            peak = std::max(peak, static_cast<double>(std::fabs(ch[t])));
    return peak;
}

// A setting moved while a steady sine plays glides: across the change the
// output stays a sine whose level moves, with no step in it (what a sine does
// not explain stays within 1 % of the output's level, at whatever phase the
// change falls; a value taken at once steps by a good part of the level, as
// the output weights of the lines follow the decay). The same setting given
// again with its value unchanged leaves the render bit for bit as it was.
TEST(LateReverb, MovedSettingsGlideAndUnchangedOnesRenderBitForBit)
{
    constexpr int kRate = 48000;
    constexpr int kBlock = 256;
    constexpr double kHz = 440.0;
    using Setter = void (*)(CEffLate&, float);
    struct SCase
    {
        const char* name;
        Setter set;
        float from, to;
        int numIn;
    };
    const SCase cases[] = {
        {"RT60 up", [](CEffLate& u, float v) { u.SetRT60(v); }, 0.4f, 0.8f, 2},
        {"RT60 down", [](CEffLate& u, float v) { u.SetRT60(v); }, 0.4f, 0.15f, 2},
        {"low factor", [](CEffLate& u, float v) { u.SetLowFac(v); }, 1.0f, 3.0f, 2},
        {"high factor", [](CEffLate& u, float v) { u.SetHiFac(v); }, 1.0f, 0.2f, 2},
        {"group gain", [](CEffLate& u, float v) { u.SetGain(0, v); }, 0.5f, 1.0f, 2},
        {"master gain", [](CEffLate& u, float v) { u.SetMasterGain(v); }, 0.4f, 1.0f, 2},
        {"mid/side", [](CEffLate& u, float v) { u.SetMS(v); }, 0.0f, -0.7f, 2},
        {"centre/surround", [](CEffLate& u, float v) { u.SetCS(v); }, -0.6f, 0.5f, 4},
        {"front/back", [](CEffLate& u, float v) { u.SetFB(v); }, -0.8f, 0.7f, 5},
    };
    const size_t window = kRate / 25; // 40 ms from the change on
    const size_t tailLength = kRate / 2;
    for (const SCase& c : cases)
        for (int phase = 0; phase < 3; ++phase)
        {
            SCOPED_TRACE(testing::Message() << c.name << ", change at block " << 220 + phase);
            const size_t settle = static_cast<size_t>(220 + phase) * kBlock; // about 1.2 s
            const size_t total = settle + tailLength;
            Buffers in(static_cast<size_t>(c.numIn), std::vector<float>(total));
            for (size_t ch = 0; ch < in.size(); ++ch)
                for (size_t t = 0; t < total; ++t)
                    in[ch][t] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * kHz * t / kRate + 0.3 * ch));
            // Renders with the setting given `value` just before the block at
            // `settle`, or left alone.
            const auto render = [&](bool apply, float value) {
                CEffLate late(nullptr, kRate);
                Configure(late, {0, 0.4f, 1.0f, 1.0f}, {0, 1});
                late.SetMasterGain(0.7f);
                c.set(late, c.from);
                Buffers head(in.size()), tail(in.size());
                for (size_t ch = 0; ch < in.size(); ++ch)
                {
                    head[ch].assign(in[ch].begin(), in[ch].begin() + static_cast<long>(settle));
                    tail[ch].assign(in[ch].begin() + static_cast<long>(settle), in[ch].end());
                }
                Buffers out = RenderLate(late, head, 2, kBlock);
                if (apply)
                    c.set(late, value);
                const Buffers after = RenderLate(late, tail, 2, kBlock);
                for (size_t ch = 0; ch < out.size(); ++ch)
                    out[ch].insert(out[ch].end(), after[ch].begin(), after[ch].end());
                return out;
            };
            if (phase == 0)
            {
                EXPECT_EQ(render(true, c.from), render(false, 0.0f));
            }

            const Buffers moved = render(true, c.to);
            const double w = 2.0 * M_PI * kHz / kRate;
            const double level =
                std::min(MaxLevel(moved, settle - window, settle), MaxLevel(moved, total - window, total));
            const double steady = MaxResidual(moved, w, settle - window, settle);
            const double across = MaxResidual(moved, w, settle, settle + window);
            ASSERT_GT(level, 0.0);
            EXPECT_LE(across, std::max(0.01 * level, 2.0 * steady)) << "level " << level << " steady " << steady;
        }
}

// The four workers exist and sleep: none of them is scheduled while the unit
// sits idle.
TEST(LateReverb, IdleWorkersCostNothing)
{
    CEffLate late(nullptr, 48000);
    Configure(late, {1, 0.92f, 1.2f, 0.2f}, {0, 1});
    LateProbe::ExpectIdleWorkersCostNothing("EffLateThread", CEffLate::kWorkers, [] {});
}

} // namespace late_reverb_test
