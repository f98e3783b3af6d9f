// Unit base, the two drums, the multichannel delay, the gain ramps and the
// processor's fixed units.

#include "Channels.h"
#include "Delay.h"
#include "DelayFixedUnits.h"
#include "Fades.h"
#include "RingBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace eff_delay_fade_test {

// Runs a delay over a whole signal in blocks; returns the outputs.
std::vector<std::vector<float>> RunDelay(CEffDelay& d, const std::vector<std::vector<float>>& in, int numOut,
                                         int block)
{
    const int len = static_cast<int>(in.empty() ? 0 : in[0].size());
    std::vector<std::vector<float>> out(static_cast<size_t>(numOut), std::vector<float>(static_cast<size_t>(len)));
    for (int pos = 0; pos < len; pos += block)
    {
        const int n = std::min(block, len - pos);
        std::vector<float*> ip, op;
        for (auto& ch : in)
            ip.push_back(const_cast<float*>(ch.data()) + pos);
        for (auto& ch : out)
            op.push_back(ch.data() + pos);
        d.ProcessBlock(ip.data(), op.data(), static_cast<int>(ip.size()), numOut, n);
    }
    return out;
}

std::vector<float> Ramp(int n, float start)
{
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = start + static_cast<float>(i);
    return v;
}

// A mirrored-drum unit that writes its input at offset 0 and reads it at a
// fixed offset, to check the mirror invariant over many wraps.
class MirrorProbe : public CEffDelayBase
{
public:
    MirrorProbe(int length, int tap) : CEffDelayBase(nullptr, 48000), mTap(tap) { _AllocDrum(length); }

protected:
    void _ProcessSample(float** in, float** out, int, int, int index) noexcept override
    {
        _ToDrum(0, in[0][index]);
        out[0][index] = _FromDrum(mTap);
        // The whole run from the read pointer is contiguous.
        out[1][index] = _DrumPtr(0)[mTap];
    }

private:
    int mTap;
};

// ------------------------------------------------------------------ base

TEST(EffBase, ConversionsAndRateChange)
{
    CEffDelay d(nullptr, 48000, 1, 10);
    EXPECT_EQ(754, d._MsToSamples(15.7f));
    EXPECT_EQ(0, d._MsToSamples(0.0f));
    EXPECT_FLOAT_EQ(4.0f, d._SamplesToMs(192));
    EXPECT_TRUE(d.SetSampleRate(48000)); // unchanged
    // Sample counts whose product with 1000 would overflow 32 bits.
    EXPECT_NEAR(44739242.0f, d._SamplesToMs(2147483647), 10.0f);
    EXPECT_TRUE(d.SetSampleRate(0));
    EXPECT_EQ(0.0f, d._SamplesToMs(1000));
}

// ------------------------------------------------------------------ drums

TEST(EffDrums, MirroredDrumReadsHistoryContiguously)
{
    for (int tap : {0, 1, 7, 15})
    {
        MirrorProbe probe(16, tap);
        const auto in = Ramp(100, 1.0f);
        std::vector<float> out0(100), out1(100);
        float* ip[1] = {const_cast<float*>(in.data())};
        float* op[2] = {out0.data(), out1.data()};
        probe.ProcessBlock(ip, op, 1, 2, 100);
        for (int i = 0; i < 100; ++i)
        {
            const float expected = i >= tap ? in[static_cast<size_t>(i - tap)] : 0.0f;
            ASSERT_EQ(expected, out0[static_cast<size_t>(i)]) << "tap " << tap << " i " << i;
            ASSERT_EQ(expected, out1[static_cast<size_t>(i)]) << "tap " << tap << " i " << i;
        }
    }
}

TEST(EffDrums, PowerOfTwoSizes)
{
    class BinProbe : public CEffDelayBaseBin
    {
    public:
        BinProbe() : CEffDelayBaseBin(nullptr, 48000) {}
    };
    const std::pair<int, int> cases[] = {{1, 2}, {2, 2}, {3, 4}, {1025, 2048}, {0, 2}, {-5, 2}, {4096, 4096}};
    for (auto [req, size] : cases)
    {
        EXPECT_EQ(size, CEffDelayBaseBin::_NextBinary(req)) << req;
        BinProbe d;
        d._AllocDrum(req);
        EXPECT_EQ(size, d.GetAllocatedLength()) << req;
    }
    EXPECT_EQ(1 << 30, CEffDelayBaseBin::_NextBinary(2147483647));

    // The delay's own drums: channels x lane, rounded up; rebuilt alike.
    CEffDelay one(nullptr, 48000, 1, 4095);
    EXPECT_EQ(4096, one.GetAllocatedLength());
    CEffDelay dry(nullptr, 48000, 17, 4095);
    EXPECT_EQ(17 * 4096, dry.GetRequestedLength());
    EXPECT_EQ(131072, dry.GetAllocatedLength());
    CEffDelay centre(nullptr, 48000, 1, 20.0f);
    EXPECT_EQ(1024, centre.GetAllocatedLength()); // 962 places
    centre.SetSampleRate(96000);
    EXPECT_EQ(2048, centre.GetAllocatedLength()); // 1922 places
    EXPECT_EQ(1, centre.GetRebuildCount());
}

TEST(EffDrums, NoDrumGivesSilenceAHeldDelayLockDoesNot)
{
    class Empty : public CEffDelayBase
    {
    public:
        Empty() : CEffDelayBase(nullptr, 48000) {}
    } empty;
    std::vector<float> a(32, 1.0f), b(32, 1.0f);
    float* io[2] = {a.data(), b.data()};
    empty.ProcessBlock(io, io, 2, 2, 32);
    EXPECT_EQ(0.0f, a[31]);
    EXPECT_EQ(0.0f, b[0]);

    // The delay's blocks never touch its lock: one a control thread holds
    // neither silences nor holds them up.
    CEffDelay d(nullptr, 48000, 1, 4);
    d.SetDelay(2, 0);
    std::vector<float> in(8, 1.0f), out(8, 5.0f);
    float* ip[1] = {in.data()};
    float* op[1] = {out.data()};
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::scoped_lock lock(d.GetLock());
        held = true;
        while (!release)
            std::this_thread::yield();
    });
    while (!held)
        std::this_thread::yield();
    d.ProcessBlock(ip, op, 1, 1, 8);
    release = true;
    holder.join();
    EXPECT_EQ((std::vector<float>{0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}), out);
}

// ------------------------------------------------------------------ delay

TEST(EffDelay, ZeroMaximumPassesThrough)
{
    CEffDelay d(nullptr, 48000, 1, 0);
    EXPECT_EQ(1, d.GetLaneLength());
    const std::vector<std::vector<float>> in = {Ramp(50, 1.0f)};
    const auto out = RunDelay(d, in, 1, 16);
    EXPECT_EQ(in[0], out[0]);
}

TEST(EffDelay, MillisecondLanesFollowTheRate)
{
    CEffDelay a(nullptr, 48000, 1, 15.7f);
    EXPECT_EQ(756, a.GetLaneLength());
    a.SetSampleRate(96000);
    EXPECT_EQ(1442, a.GetLaneLength());

    CEffDelay d(nullptr, 48000, 2, 10.0f);
    EXPECT_EQ(482, d.GetLaneLength());
    EXPECT_TRUE(d.SetDelay(4.0f, -1));
    EXPECT_EQ(192, d.GetDelay(0));
    EXPECT_EQ(192, d.GetDelay(1));
    d.SetSampleRate(96000);
    EXPECT_EQ(962, d.GetLaneLength());
    EXPECT_EQ(384, d.GetDelay(0));
    EXPECT_EQ(384, d.GetDelay(1));

    // The delay is heard, at the new rate.
    std::vector<float> x(1000, 0.0f);
    x[10] = 1.0f;
    const auto out = RunDelay(d, {x, x}, 2, 128);
    EXPECT_EQ(1.0f, out[0][394]);
    EXPECT_EQ(1.0f, out[1][394]);
}

TEST(EffDelay, SetDelayBounds)
{
    CEffDelay d(nullptr, 48000, 2, 10.0f);
    EXPECT_TRUE(d.SetDelay(100, 2)); // channel 2 < 17 but not in use
    EXPECT_FALSE(d.SetDelay(100, 17));
    EXPECT_FALSE(d.SetDelay(100, -2));
    EXPECT_FALSE(d.SetDelay(965, 0)); // above 2 * 482
    EXPECT_FALSE(d.SetDelay(-1, 0));
    EXPECT_TRUE(d.SetDelay(964, 0));
    EXPECT_EQ(964, d.GetDelay(0));

    // A delay beyond the lane reads as long as the lane holds and never the
    // other channel's audio.
    std::vector<float> silent(2000, 0.0f), loud(2000, 1.0f);
    const auto out = RunDelay(d, {silent, loud}, 2, 256);
    for (float v : out[0])
        ASSERT_EQ(0.0f, v);
    EXPECT_EQ(1.0f, out[1][1999]);
}

TEST(EffDelay, ChannelCountsAndInPlace)
{
    CEffDelay d(nullptr, 48000, 2, 8);
    d.SetDelay(3, 0);
    d.SetDelay(5, 1);
    // Three inputs (the third ignored), four outputs (the extra two silent),
    // first channel in place.
    std::vector<float> a = Ramp(40, 1.0f), b = Ramp(40, 100.0f), c(40, 9.0f);
    std::vector<float> o2(40, 7.0f), o3(40, 7.0f), o1(40);
    const std::vector<float> a0 = a;
    float* ip[3] = {a.data(), b.data(), c.data()};
    float* op[4] = {a.data(), o1.data(), o2.data(), o3.data()};
    d.ProcessBlock(ip, op, 3, 4, 40);
    for (int i = 0; i < 40; ++i)
    {
        EXPECT_EQ(i >= 3 ? a0[static_cast<size_t>(i - 3)] : 0.0f, a[static_cast<size_t>(i)]);
        EXPECT_EQ(i >= 5 ? 100.0f + static_cast<float>(i - 5) : 0.0f, o1[static_cast<size_t>(i)]);
        EXPECT_EQ(0.0f, o2[static_cast<size_t>(i)]);
        EXPECT_EQ(0.0f, o3[static_cast<size_t>(i)]);
    }
    d.Reset();
    std::vector<float> z(10, 0.0f), o(10, 1.0f);
    float* zp[1] = {z.data()};
    float* opp[1] = {o.data()};
    d.ProcessBlock(zp, opp, 1, 1, 10);
    for (float v : o)
        EXPECT_EQ(0.0f, v);
}

TEST(EffDelay, SeventeenChannelDryDelay)
{
    CEffDelay d(nullptr, 48000, 17, 4095);
    d.SetDelay(4095, -1);
    EXPECT_EQ(17, d.GetChannelCount());
    std::vector<std::vector<float>> in(17, std::vector<float>(5000, 0.0f));
    for (int c = 0; c < 17; ++c)
        in[static_cast<size_t>(c)][static_cast<size_t>(c)] = static_cast<float>(c + 1);
    const auto out = RunDelay(d, in, 17, 512);
    for (int c = 0; c < 17; ++c)
        for (int i = 0; i < 5000; ++i)
            ASSERT_EQ(i == c + 4095 ? static_cast<float>(c + 1) : 0.0f,
                      out[static_cast<size_t>(c)][static_cast<size_t>(i)])
                << c << " " << i;
}

TEST(EffDelay, OutOfRangeConstruction)
{
    CEffDelay many(nullptr, 48000, 40, 4);
    EXPECT_EQ(17, many.GetChannelCount());
    CEffDelay none(nullptr, 48000, -3, -10);
    EXPECT_EQ(0, none.GetChannelCount());
    EXPECT_EQ(1, none.GetLaneLength());
    std::vector<float> x(8, 1.0f);
    float* p[1] = {x.data()};
    none.ProcessBlock(p, p, 1, 1, 8);
    EXPECT_EQ(0.0f, x[0]);
}

namespace {

std::vector<float> NoiseSignal(int n, unsigned seed)
{
    std::vector<float> v(static_cast<size_t>(n));
    unsigned x = seed * 2654435761u + 1u;
    for (auto& s : v)
    {
        x = x * 1664525u + 1013904223u;
        s = static_cast<float>(static_cast<int>(x >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
    }
    return v;
}

// Largest step between neighbouring samples in [from, to).
float LargestStep(const std::vector<float>& v, int from, int to)
{
    float m = 0.0f;
    for (int i = std::max(1, from); i < to; ++i)
        m = std::max(m, std::fabs(v[static_cast<size_t>(i)] - v[static_cast<size_t>(i - 1)]));
    return m;
}

} // namespace

// A drum rebuilt while signal plays: the old drum keeps playing until the new
// one holds the delay, then a 15 ms crossfade. Where both hold the same
// history (same lanes) the output is that of a unit never rebuilt, bit for
// bit, also with a second rebuild during a crossfade and with rebuilds whose
// handed-back drum has not been collected yet.
TEST(EffDelay, RebuiltDrumCrossfadesToTheSameOutput)
{
    struct Case
    {
        const char* name;
        int channels;
        int maxSamples;          // < 0: 20 ms maximum
        std::vector<int> delays; // per channel
        int block;
        std::vector<int> rebuildAt; // before these blocks
    };
    const Case cases[] = {
        {"centre 6 ms, 256", 1, -1, {288}, 256, {3, 40}},
        {"centre 15 ms, 64, twice in a fade", 1, -1, {720}, 64, {10, 12, 13, 200}},
        {"comp 5, 4095, 512", 5, 4095, {4095, 0, 1, 4094, 300}, 512, {9, 10, 30}},
        {"short lanes, odd blocks", 3, 9, {0, 9, 25}, 37, {5, 6, 7, 8, 100}},
        {"delay 0 passes through", 2, 100, {0, 0}, 128, {2, 50}},
    };
    constexpr int kTotal = 48000;
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        std::vector<std::vector<float>> in;
        for (int c = 0; c < k.channels; ++c)
            in.push_back(NoiseSignal(kTotal, static_cast<unsigned>(c + 1)));
        auto make = [&] {
            auto d = k.maxSamples >= 0 ? std::make_unique<CEffDelay>(nullptr, 48000, k.channels, k.maxSamples)
                                       : std::make_unique<CEffDelay>(nullptr, 48000, k.channels, 20.0f);
            for (int c = 0; c < k.channels; ++c)
                EXPECT_TRUE(d->SetDelay(k.delays[static_cast<size_t>(c)], c));
            return d;
        };
        auto steady = make();
        auto rebuilt = make();
        const auto expected = RunDelay(*steady, in, k.channels, k.block);
        std::vector<std::vector<float>> out(static_cast<size_t>(k.channels), std::vector<float>(kTotal));
        int blockIndex = 0;
        for (int pos = 0; pos < kTotal; pos += k.block, ++blockIndex)
        {
            for (int at : k.rebuildAt)
                if (at == blockIndex)
                    rebuilt->RebuildDrum();
            const int n = std::min(k.block, kTotal - pos);
            std::vector<float*> ip, op;
            for (int c = 0; c < k.channels; ++c)
            {
                ip.push_back(in[static_cast<size_t>(c)].data() + pos);
                op.push_back(out[static_cast<size_t>(c)].data() + pos);
            }
            rebuilt->ProcessBlock(ip.data(), op.data(), k.channels, k.channels, n);
        }
        EXPECT_EQ(static_cast<int>(k.rebuildAt.size()), rebuilt->GetRebuildCount());
        for (int c = 0; c < k.channels; ++c)
            EXPECT_EQ(expected[static_cast<size_t>(c)], out[static_cast<size_t>(c)]) << "channel " << c;
    }
}

// A rate change while a tone plays moves the delay: the output glides from
// the old drum to the new one without a silent stretch or a step (the largest
// sample-to-sample change stays that of the tone, plus the fade's share). A reset requested from
// another thread empties the delay at the next block.
TEST(EffDelay, RateChangeGlidesAndRequestedResetEmpties)
{
    for (int block : {32, 256, 1024})
    {
        SCOPED_TRACE(block);
        CEffDelay d(nullptr, 48000, 1, 20.0f);
        d.SetDelay(15.0f, -1);
        constexpr int kTotal = 24000;
        std::vector<float> tone(kTotal), out(kTotal);
        for (int i = 0; i < kTotal; ++i)
            tone[static_cast<size_t>(i)] =
                0.5f * std::sin(2.0f * 3.14159265f * 200.0f * static_cast<float>(i) / 48000.0f);
        const int changeAt = 8000 / block * block;
        for (int pos = 0; pos < kTotal; pos += block)
        {
            if (pos == changeAt)
                d.SetSampleRate(44100); // the tone is not resampled: only the drum and the delay change
            float* ip[1] = {tone.data() + pos};
            float* op[1] = {out.data() + pos};
            d.ProcessBlock(ip, op, 1, 1, std::min(block, kTotal - pos));
        }
        EXPECT_EQ(662, d.GetDelay(0));
        const float toneStep = LargestStep(tone, 1, kTotal);
        // A crossfade over 720 samples between two tones of amplitude 0.5
        // adds at most their difference (1.0) over 720 to the tone's step.
        EXPECT_LE(LargestStep(out, 1000, kTotal), toneStep + 1.0f / 720.0f);
        for (int pos = 1000; pos + 64 <= kTotal; pos += 64)
        {
            float peak = 0.0f;
            for (int i = pos; i < pos + 64; ++i)
                peak = std::max(peak, std::fabs(out[static_cast<size_t>(i)]));
            ASSERT_GT(peak, 0.1f) << pos;
        }

        d.RequestReset();
        std::vector<float> zeros(64, 0.0f), after(64, 1.0f);
        float* zp[1] = {zeros.data()};
        float* ap[1] = {after.data()};
        d.ProcessBlock(zp, ap, 1, 1, 64);
        EXPECT_EQ(zeros, after);
    }
}

// What a switch does to a delay while a tone plays: a reset empties it, so
// the tone steps back in once the delay has passed; a restart fades its
// input in instead, and a delay moved while the unit runs crossfades to the
// new read. Neither steps beyond the tone's own slope plus the fade's share,
// and once done the output is the tone at the new delay, bit for bit. Before
// the first block there is nothing to restart or crossfade from: the unit
// plays as a new one from its first sample, unless asked to fade in.
TEST(EffDelay, RestartsAndDelayChangesWhileATonePlaysDoNotStep)
{
    enum EAction
    {
        kReset,        // RequestReset
        kRestart,      // RestartInput
        kMove,         // SetDelay to `to` (and `again` a few blocks later, when set)
        kMoveFirst,    // SetDelay to `to` before the first block
        kRestartFirst, // RestartInput before the first block
        kFadeFirst     // StartWithInputFade before the first block
    };
    struct Case
    {
        const char* name;
        EAction action;
        int from, to, again; // delays in samples; again < 0: none
        bool steps;
    };
    const Case cases[] = {
        {"reset", kReset, 720, 720, -1, true},
        {"restart", kRestart, 720, 720, -1, false},
        {"restart, delay 0", kRestart, 0, 0, -1, false},
        {"8 ms to 0", kMove, 384, 0, -1, false},
        {"2 to 15 ms", kMove, 96, 720, -1, false},
        {"moved again within the crossfade", kMove, 384, 0, 200, false},
        {"moved before the first block", kMoveFirst, 384, 100, -1, false},
        {"restart before the first block", kRestartFirst, 384, 384, -1, false},
        {"fade in from the first block", kFadeFirst, 384, 384, -1, false},
    };
    constexpr int kTotal = 12000;
    constexpr float kAmp = 0.5f;
    constexpr int kFade = 720; // 15 ms at 48 kHz
    std::vector<float> tone(kTotal);
    for (int i = 0; i < kTotal; ++i)
        tone[static_cast<size_t>(i)] = kAmp * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 48000.0f);
    const float toneStep = LargestStep(tone, 1, kTotal);
    for (const Case& k : cases)
        for (int block : {32, 256, 1024})
        {
            SCOPED_TRACE(testing::Message() << k.name << ", blocks of " << block);
            CEffDelay d(nullptr, 48000, 1, 20.0f);
            d.SetDelay(k.action == kMoveFirst ? k.to : k.from, -1);
            const bool first = k.action == kMoveFirst || k.action == kRestartFirst || k.action == kFadeFirst;
            if (k.action == kRestartFirst)
                d.RestartInput();
            if (k.action == kFadeFirst)
                d.StartWithInputFade();
            const int actAt = first ? 0 : 4096 / block * block;
            const int againAt = actAt + block; // within the crossfade for blocks below its length
            std::vector<float> out(kTotal);
            for (int pos = 0; pos < kTotal; pos += block)
            {
                if (pos == actAt && k.action == kReset)
                    d.RequestReset();
                if (pos == actAt && k.action == kRestart)
                    d.RestartInput();
                if (pos == actAt && k.action == kMove)
                    d.SetDelay(k.to, -1);
                if (pos == againAt && k.again >= 0)
                    d.SetDelay(k.again, -1);
                float* ip[1] = {tone.data() + pos};
                float* op[1] = {out.data() + pos};
                d.ProcessBlock(ip, op, 1, 1, std::min(block, kTotal - pos));
            }
            const int last = k.again >= 0 ? k.again : k.to;
            // Two tones of amplitude A crossfaded over the fade differ by 2 A
            // at most; a tone faded in adds A over the fade.
            const float bound = toneStep + 2.0f * kAmp / static_cast<float>(kFade) + 1e-6f;
            // A reset or restart cuts what the delay held at once (a switch
            // does so at silence): judged from the next sample on.
            const bool cuts = k.action == kReset || k.action == kRestart;
            const float worst = LargestStep(out, cuts ? actAt + 1 : std::max(1, actAt - block), kTotal);
            if (k.steps)
                EXPECT_GT(worst, 4.0f * bound);
            else
                EXPECT_LE(worst, bound);
            // A delay set during a crossfade follows at the next chunk after it.
            int settled = (k.again >= 0 ? std::max(againAt, actAt + kFade + CEffDelay::kChunk) : actAt) + kFade + last;
            if (k.action == kMoveFirst || k.action == kRestartFirst)
                settled = last;
            if (k.action == kFadeFirst)
            {
                for (int i = last; i < settled; ++i)
                {
                    const float gain = static_cast<float>(i - last) * (1.0f / static_cast<float>(kFade));
                    ASSERT_EQ(out[static_cast<size_t>(i)], tone[static_cast<size_t>(i - last)] * gain) << i;
                }
            }
            for (int i = settled; i < kTotal; ++i)
                ASSERT_EQ(out[static_cast<size_t>(i)], tone[static_cast<size_t>(i - last)]) << i;
        }
}

// ------------------------------------------------------------------ fades

namespace {

struct RampRun
{
    std::vector<float> values; // the gain applied to each sample
    int reachedAt = -1;        // first sample from which the target holds
};

RampRun RunRamp(CFadeBase& f, float target, int samples)
{
    RampRun r;
    f.SetNext(target);
    f.Swap();
    for (int i = 0; i < samples; ++i)
    {
        r.values.push_back(f.GetValue());
        f.Advance(1);
    }
    for (int i = samples - 1; i >= 0 && r.values[static_cast<size_t>(i)] == target; --i)
        r.reachedAt = i;
    return r;
}

} // namespace

TEST(EffFades, ReachTargetInStatedTimeAndHold)
{
    // 15 ms at 48 kHz: 720 steps; the target holds from sample 719 on.
    struct Case
    {
        bool log;
        float from, to;
        int rate;
        float ms;
        int reached;
    };
    const Case cases[] = {
        {false, 0.0f, 1.0f, 48000, 15.0f, 719}, {false, 1.0f, 0.25f, 48000, 15.0f, 719},
        {true, 0.5f, 1.0f, 48000, 15.0f, 719},  {true, 1.0f, 0.5f, 44100, 10.0f, 440},
        {true, 0.0f, 1.0f, 48000, 15.0f, 719},  {false, 0.3f, 0.6f, 96000, 1.0f, 95},
    };
    for (const Case& c : cases)
    {
        std::unique_ptr<CFadeBase> f;
        if (c.log)
            f = std::make_unique<CFadeLog>(c.rate, c.from, c.ms);
        else
            f = std::make_unique<CFadeLin>(c.rate, c.from, c.ms);
        const RampRun r = RunRamp(*f, c.to, 2000);
        // Allow one sample for single-precision accumulation.
        EXPECT_NEAR(c.reached, r.reachedAt, 1) << (c.log ? "log " : "lin ") << c.from << "->" << c.to;
        EXPECT_FALSE(f->IsRunning());
        // Monotonic on the way.
        for (size_t i = 1; i < r.values.size(); ++i)
        {
            if (c.to > c.from)
                ASSERT_GE(r.values[i], r.values[i - 1]);
            else
                ASSERT_LE(r.values[i], r.values[i - 1]);
        }
        // The next block with the same target keeps it.
        f->Swap();
        EXPECT_EQ(c.to, f->GetValue());
        EXPECT_FALSE(f->Advance(1));
    }
}

TEST(EffFades, LogRampIsStraightInDecibels)
{
    CFadeLog f(48000, 1.0f, 15.0f);
    const RampRun r = RunRamp(f, 0.1f, 720);
    // Equal dB steps: -20 dB over 720 steps.
    const double step = 20.0 * std::log10(r.values[1] / r.values[0]);
    EXPECT_NEAR(-20.0 / 720.0, step, 1e-4);
    EXPECT_NEAR(-10.0, 20.0 * std::log10(r.values[359]), 0.05);
}

TEST(EffFades, LogRampToAndFromZero)
{
    CFadeLog down(48000, 1.0f, 15.0f);
    const RampRun r = RunRamp(down, 0.0f, 1000);
    EXPECT_NEAR(720, r.reachedAt, 2);
    EXPECT_GT(r.values[static_cast<size_t>(r.reachedAt - 1)], 0.0f);
    EXPECT_LT(r.values[static_cast<size_t>(r.reachedAt - 1)], 1.0e-6f);

    CFadeLog up(48000, 0.0f, 15.0f);
    up.SetNext(1.0f);
    up.Swap();
    const float factor = std::pow(1.0f / CFadeLog::kFloor, 1.0f / 720.0f);
    EXPECT_FLOAT_EQ(CFadeLog::kFloor * factor, up.GetValue());
}

TEST(EffFades, SwapAndAdvanceEdgeCases)
{
    CFadeLog f(48000, 0.5f, 15.0f);
    EXPECT_TRUE(f.Swap()); // unchanged next
    EXPECT_FALSE(f.IsRunning());
    EXPECT_FALSE(f.Advance(1));
    EXPECT_FALSE(f.Advance(0));
    EXPECT_EQ(0.5f, f.GetValue());

    f.SetNext(0.8f);
    f.Swap();
    EXPECT_TRUE(f.IsRunning());
    EXPECT_FALSE(f.Advance(0));
    EXPECT_FALSE(f.Advance(-3));
    EXPECT_TRUE(f.IsRunning());
    EXPECT_FALSE(f.Advance(100000)); // many steps at once stop at the target
    EXPECT_EQ(0.8f, f.GetValue());

    // Rate 0 takes the target at once.
    CFadeLin z(0, 0.0f, 15.0f);
    z.SetNext(1.0f);
    EXPECT_TRUE(z.Swap());
    EXPECT_EQ(1.0f, z.GetValue());
    EXPECT_FALSE(z.IsRunning());

    // The log ramp does not cross zero: the value stays, the ramp stops.
    CFadeLog s(48000, 0.5f, 15.0f);
    s.SetNext(0.25f);
    s.Swap();
    s.Advance(10);
    const float held = s.GetValue();
    s.SetNext(-1.0f);
    EXPECT_FALSE(s.Swap());
    EXPECT_EQ(held, s.GetValue());
    EXPECT_FALSE(s.IsRunning());
}

TEST(EffFades, CutShortAndRateChangeEndAtTheTarget)
{
    CFadeLog f(48000, 1.0f, 15.0f);
    f.SetNext(0.5f);
    f.Swap();
    f.Advance(10);
    f.CutShort(); // from another thread in the engine
    EXPECT_FALSE(f.Advance(1));
    EXPECT_EQ(0.5f, f.GetValue());

    f.SetNext(0.25f);
    f.Swap();
    f.Advance(3);
    f.SetSampleRate(44100);
    f.Swap(); // next block: the rate change ended the ramp, same target
    EXPECT_EQ(0.25f, f.GetValue());
    EXPECT_FALSE(f.IsRunning());
    f.SetSampleRate(44100); // unchanged: nothing pending
    f.SetNext(0.5f);
    f.Swap();
    EXPECT_TRUE(f.IsRunning());
}

TEST(EffFades, ProcessorRampSet)
{
    CProcessorRamps ramps;
    EXPECT_EQ(1.0f, ramps.kivoGainFade.GetValue());
    EXPECT_EQ(1.0f, ramps.volumeFade.GetValue());
    EXPECT_EQ(0.0f, ramps.groupFades[4].GetValue());
    for (auto& g : ramps.groupFades)
        g.SetNext(1.0f);
    ramps.kivoGainFade.SetNext(0.5f);
    ramps.SwapAll();
    ramps.AdvanceGroupsAndKivo(720);
    for (auto& g : ramps.groupFades)
        EXPECT_EQ(1.0f, g.GetValue());
    EXPECT_EQ(0.5f, ramps.kivoGainFade.GetValue());
    ramps.volumeFade.SetNext(0.1f);
    ramps.SetSampleRate(96000);
    ramps.SwapAll();
    ramps.volumeFade.Advance(1439);
    EXPECT_EQ(0.1f, ramps.volumeFade.GetValue());
}

// ------------------------------------------------------------------ fixed units

TEST(EffFixedUnits, PrepareCreatesAndFollowsTheRate)
{
    CFixedUnits fixed;
    fixed.Prepare(44100);
    ASSERT_TRUE(fixed.highPass && fixed.bassShelf && fixed.trebleShelf && fixed.delayT && fixed.dryDelay);
    for (auto& d : fixed.compDelays2)
        ASSERT_TRUE(d);
    EXPECT_EQ(4095, fixed.compDelay4->GetDelay(3));
    EXPECT_EQ(4095, fixed.compDelay1->GetDelay(0));
    EXPECT_EQ(4095, fixed.dryDelay->GetDelay(16));
    EXPECT_EQ(fixed.delayT->_MsToSamples(15.0f), fixed.delayT->GetDelay(0));
    EXPECT_EQ(265, fixed.delayHCs->GetDelay(0)); // 6 ms at 44.1 kHz

    // The Bass gain survives a second preparation; the rate is followed.
    fixed.bassShelf->SetParameters(150.0f, 4.5f, 1.0f);
    CEffIIR* bass = fixed.bassShelf.get();
    fixed.Prepare(48000);
    EXPECT_EQ(bass, fixed.bassShelf.get());
    EXPECT_EQ(4.5f, fixed.bassShelf->GetGain());
    EXPECT_EQ(48000, fixed.bassShelf->GetSampleRate());
    EXPECT_EQ(288, fixed.delayHCs->GetDelay(0));
    EXPECT_EQ(720, fixed.delayT->GetDelay(0));
}

TEST(EffFixedUnits, CentreDelaysAndReset)
{
    CFixedUnits fixed;
    fixed.Prepare(48000);
    std::vector<std::vector<float>> eb(15, std::vector<float>(1024, 0.0f));
    std::vector<float*> ptr;
    for (auto& b : eb)
        ptr.push_back(b.data());
    eb[11][0] = 1.0f;
    eb[13][0] = 2.0f;
    eb[14][0] = 3.0f;
    eb[12][0] = 4.0f;
    fixed._DelayCenters(1024, ptr.data());
    EXPECT_EQ(1.0f, eb[11][720]);
    EXPECT_EQ(2.0f, eb[13][288]);
    EXPECT_EQ(3.0f, eb[14][288]);
    EXPECT_EQ(4.0f, eb[12][0]); // other buffers untouched
    EXPECT_EQ(0.0f, eb[11][0]);

    // History survives blocks, and Reset drops it (compDelay4 keeps its own).
    std::vector<float> x(100, 0.0f), y(100, 0.0f);
    x[50] = 1.0f;
    float* in[1] = {x.data()};
    float* o[1] = {y.data()};
    fixed.delayT->ProcessBlock(in, o, 1, 1, 100);
    std::vector<float> four(400, 0.0f);
    four[0] = 1.0f;
    float* i4[4] = {four.data(), four.data(), four.data(), four.data()};
    float* o4[4] = {s_fDummyOut, s_fDummyOut, s_fDummyOut, s_fDummyOut};
    fixed.compDelay4->ProcessBlock(i4, o4, 4, 4, 1);
    fixed.Reset();
    std::vector<float> rest(1000, 0.0f);
    float* r[1] = {rest.data()};
    fixed.delayT->ProcessBlock(r, r, 1, 1, 1000);
    for (float v : rest)
        ASSERT_EQ(0.0f, v);
    std::vector<float> c4(4095, 0.0f);
    std::vector<float> zeros(4095, 0.0f);
    float* cp[4] = {c4.data(), s_fDummyOut, s_fDummyOut, s_fDummyOut};
    float* ci[4] = {zeros.data(), zeros.data(), zeros.data(), zeros.data()};
    fixed.compDelay4->ProcessBlock(ci, cp, 4, 4, 4095);
    EXPECT_EQ(1.0f, c4[4094]); // the impulse of the earlier block, 4095 samples on

    // A latency reset asked for from another thread: the compensation delays
    // of the latency forget at their next block, compDelay4 does not.
    std::vector<float> pulse(5, 0.0f);
    pulse[0] = 1.0f;
    float* p5[5] = {pulse.data(), pulse.data(), pulse.data(), pulse.data(), pulse.data()};
    float* d5[5] = {s_fDummyOut, s_fDummyOut, s_fDummyOut, s_fDummyOut, s_fDummyOut};
    fixed.compDelayA->ProcessBlock(p5, d5, 5, 5, 1);
    fixed.compDelay4->ProcessBlock(p5, d5, 4, 4, 1);
    fixed.RequestLatencyReset();
    std::vector<float> a5(4095, 1.0f);
    float* pa[5] = {a5.data(), s_fDummyOut, s_fDummyOut, s_fDummyOut, s_fDummyOut};
    float* z5[5] = {zeros.data(), zeros.data(), zeros.data(), zeros.data(), zeros.data()};
    fixed.compDelayA->ProcessBlock(z5, pa, 5, 5, 4095);
    EXPECT_EQ(std::vector<float>(4095, 0.0f), a5);
    fixed.compDelay4->ProcessBlock(ci, cp, 4, 4, 4095);
    EXPECT_EQ(1.0f, c4[4094]);
}

} // namespace eff_delay_fade_test
