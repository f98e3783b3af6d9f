// The IIR equaliser: magnitude responses measured on sine waves against the
// analog prototypes of the design, block and channel handling, rate changes.

#include "DelayFixedUnits.h"
#include "EffEQ.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace eq_iir_test {

constexpr double kPi = 3.14159265358979323846;

// Steady-state gain in dB of the filter at frequency f: a sine runs through it
// in blocks, and the last whole periods are correlated with the sine.
double MeasureDb(CEffIIR& filter, double f, int rate)
{
    filter.Reset();
    const int settle = rate; // one second
    const int periods = std::max(4, static_cast<int>(f * 0.25));
    const int measure = static_cast<int>(std::lround(periods * rate / f));
    const int total = settle + measure;
    std::vector<float> x(static_cast<size_t>(total)), y(static_cast<size_t>(total));
    for (int i = 0; i < total; ++i)
        x[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::sin(2.0 * kPi * f * i / rate));
    for (int pos = 0; pos < total; pos += 512)
    {
        float* in[1] = {x.data() + pos};
        float* out[1] = {y.data() + pos};
        filter.ProcessBlock(in, out, 1, 1, std::min(512, total - pos));
    }
    std::complex<double> cx = 0, cy = 0;
    for (int i = settle; i < total; ++i)
    {
        const std::complex<double> e = std::polar(1.0, -2.0 * kPi * f * i / rate);
        cx += static_cast<double>(x[static_cast<size_t>(i)]) * e;
        cy += static_cast<double>(y[static_cast<size_t>(i)]) * e;
    }
    return 20.0 * std::log10(std::abs(cy) / std::abs(cx));
}

// Analog prototypes of the second-order designs: the digital response at f
// equals the prototype at Ω = tan(π f / rate) / tan(π f0 / rate).
double PrototypeDb(int type, double f0, double gainDb, double q, double f, int rate)
{
    const double w = std::tan(kPi * f / rate) / std::tan(kPi * f0 / rate);
    const std::complex<double> s(0.0, w);
    const double A = std::pow(10.0, gainDb / 40.0);
    const double rA = std::sqrt(A);
    std::complex<double> h;
    switch (type)
    {
    case CEffIIR::kHighPass:
        h = s * s / (s * s + s / q + 1.0);
        break;
    case CEffIIR::kLowPass:
        h = 1.0 / (s * s + s / q + 1.0);
        break;
    case CEffIIR::kLowShelf:
        h = A * (s * s + (rA / q) * s + A) / (A * s * s + (rA / q) * s + 1.0);
        break;
    case CEffIIR::kHighShelf:
        h = A * (A * s * s + (rA / q) * s + 1.0) / (s * s + (rA / q) * s + A);
        break;
    case CEffIIR::kPeaking:
        h = (s * s + s * (A / q) + 1.0) / (s * s + s / (A * q) + 1.0);
        break;
    case CEffIIR::kNotch:
        h = (s * s + 1.0) / (s * s + s / q + 1.0);
        break;
    default:
        return 0.0;
    }
    return 20.0 * std::log10(std::abs(h));
}

// First-order sections without pre-warping: the bilinear map s = 2(z-1)/(z+1)
// with the corner ω = 2π f0 / rate used as is.
double FirstOrderDb(int type, double f0, double f, int rate)
{
    const double wc = 2.0 * kPi * f0 / rate;
    const double W = 2.0 * std::tan(kPi * f / rate);
    const double mag = type == CEffIIR::kLowPass1 ? wc / std::hypot(W, wc) : W / std::hypot(W, wc);
    return 20.0 * std::log10(mag);
}

// The rates the engine runs at, from the lowest it accepts to 48 kHz.
constexpr int kEngineRates[] = {8000, 11025, 12000, 14000, 16000, 22050, 24000, 32000, 44100, 48000};

struct SImpulse
{
    bool finite = true;
    float peak = 0.0f; // the largest |y| of the whole response
    float tail = 0.0f; // the largest |y| of its last tenth
};

// The filter's response to a unit impulse over `total` samples, in blocks of
// 512, in place in `y`.
SImpulse ImpulseResponse(CEffIIR& filter, std::vector<float>& y, int total)
{
    filter.Reset();
    y.assign(static_cast<size_t>(total), 0.0f);
    y[0] = 1.0f;
    for (int pos = 0; pos < total; pos += 512)
    {
        float* ch[1] = {y.data() + pos};
        filter.ProcessBlock(ch, ch, 1, 1, std::min(512, total - pos));
    }
    SImpulse r;
    for (int i = 0; i < total; ++i)
    {
        const float v = y[static_cast<size_t>(i)];
        r.finite = r.finite && std::isfinite(v);
        r.peak = std::max(r.peak, std::abs(v));
        if (i >= total - total / 10)
            r.tail = std::max(r.tail, std::abs(v));
    }
    return r;
}

TEST(EqIIR, EveryTypeDecaysOnAnImpulseAtEveryRate)
{
    // The engine's own sections (corners in Hz), then every type with corners
    // at or below 0 Hz, below, at and above half the rate and far above it
    // (as fractions of the rate), over a range of Q and gain.
    struct Design
    {
        int type;
        float hz, gain, q;
        bool ofRate; // hz is a fraction of the rate
    };
    std::vector<Design> designs = {
        {CEffIIR::kHighPass, 30.0f, 0.0f, 2.0f, false},     {CEffIIR::kLowShelf, 150.0f, 6.0f, 1.0f, false},
        {CEffIIR::kHighShelf, 4000.0f, -6.0f, 1.0f, false}, {CEffIIR::kHighShelf, 5000.0f, 2.5f, 1.0f, false},
        {CEffIIR::kPeaking, 9000.0f, -1.5f, 1.0f, false},   {CEffIIR::kLowPass1, 8000.0f, 0.0f, 0.0f, false},
    };
    for (int type = CEffIIR::kLowPass1; type <= CEffIIR::kNotch; ++type)
    {
        const bool gains = type == CEffIIR::kLowShelf || type == CEffIIR::kHighShelf || type == CEffIIR::kPeaking;
        for (float gain : {-12.0f, 12.0f})
        {
            if (!gains && gain > 0.0f)
                continue;
            for (float q : {0.5f, 1.0f, 10.0f})
            {
                // At the lowest corner a high Q rings for longer than the
                // render; Q 1 shows the floor holds.
                if (q <= 1.0f)
                    for (float hz : {-100.0f, 0.0f})
                        designs.push_back({type, hz, gain, q, false});
                for (float fraction : {0.3f, 0.449f, 0.5f, 0.75f, 3.0f})
                    designs.push_back({type, fraction, gain, q, true});
            }
        }
    }

    // 48000 samples: 1 s at 48 kHz, 6 s at 8 kHz; the slowest of the designs
    // (the lowest corner, Q 1) falls by 120 dB in about 22000 samples.
    constexpr int kSamples = 48000;
    std::vector<float> y;
    for (int rate : kEngineRates)
        for (const Design& d : designs)
        {
            const float hz = d.ofRate ? d.hz * static_cast<float>(rate) : d.hz;
            CEffIIR f(nullptr, rate, d.type);
            f.SetParameters(hz, d.gain, d.q);
            const auto what = testing::Message() << "type " << d.type << " at " << hz << " Hz, " << d.gain << " dB, Q "
                                                 << d.q << ", rate " << rate;
            ASSERT_EQ(d.type <= CEffIIR::kHighPass1 ? 1 : 2, f.GetOrder()) << what;
            const SImpulse r = ImpulseResponse(f, y, kSamples);
            ASSERT_TRUE(r.finite) << what;
            // The largest gain of these designs is +12 dB with Q 10.
            EXPECT_LT(r.peak, 50.0f) << what;
            EXPECT_LT(r.tail, 1e-6f) << what;
        }
}

TEST(EqIIR, CornersAboveWhatTheRateHoldsActAtTheTopOfItsBand)
{
    // At 16 kHz the tap delay's 9 kHz peak is placed at 0.45 of the rate; at
    // 8 kHz the centre's 5 kHz shelf (and the Treble shelf's 4 kHz) too.
    CEffIIR peak(nullptr, 16000, CEffIIR::kPeaking);
    peak.SetParameters(9000.0f, -1.5f, 1.0f);
    EXPECT_NEAR(-1.5, MeasureDb(peak, 7200.0, 16000), 0.02);
    EXPECT_NEAR(PrototypeDb(CEffIIR::kPeaking, 7200.0, -1.5, 1.0, 2000.0, 16000), MeasureDb(peak, 2000.0, 16000), 0.02);
    CEffIIR shelf(nullptr, 8000, CEffIIR::kHighShelf);
    shelf.SetParameters(5000.0f, 2.5f, 1.0f);
    EXPECT_NEAR(1.25, MeasureDb(shelf, 3600.0, 8000), 0.02);
    EXPECT_NEAR(0.0, MeasureDb(shelf, 100.0, 8000), 0.02);
    CEffIIR treble(nullptr, 8000, CEffIIR::kHighShelf);
    treble.SetParameters(4000.0f, 6.0f, 1.0f);
    EXPECT_NEAR(3.0, MeasureDb(treble, 3600.0, 8000), 0.02);

    // Below the ceiling nothing moves: 5 kHz at 11025 Hz is 0.4535 of the
    // rate, above it; at 22050 Hz the 9 kHz peak sits where it was asked.
    CEffIIR atRate(nullptr, 22050, CEffIIR::kPeaking);
    atRate.SetParameters(9000.0f, -1.5f, 1.0f);
    EXPECT_NEAR(-1.5, MeasureDb(atRate, 9000.0, 22050), 0.02);

    // The corner asked for is kept: back at 48 kHz the design is the
    // original one.
    EXPECT_EQ(9000.0f, peak.GetFrequency());
    peak.SetSampleRate(48000);
    EXPECT_NEAR(-1.5, MeasureDb(peak, 9000.0, 48000), 0.02);
    EXPECT_NEAR(PrototypeDb(CEffIIR::kPeaking, 9000.0, -1.5, 1.0, 3000.0, 48000), MeasureDb(peak, 3000.0, 48000), 0.02);
}

TEST(EqIIR, MagnitudeResponsesMatchTheDesign)
{
    struct Case
    {
        int type;
        float f0, gain, q;
        std::vector<double> freqs;
    };
    const Case cases[] = {
        {CEffIIR::kHighPass, 30.0f, 0.0f, 2.0f, {10.0, 25.0, 30.0, 33.0, 60.0, 1000.0}}, // the fixed high-pass
        {CEffIIR::kLowShelf, 150.0f, 6.0f, 1.0f, {20.0, 80.0, 150.0, 300.0, 2000.0}},    // Bass at maximum
        {CEffIIR::kLowShelf, 150.0f, -6.0f, 1.0f, {20.0, 150.0, 1000.0}},                // Bass at minimum
        {CEffIIR::kHighShelf, 4000.0f, 6.0f, 1.0f, {200.0, 2000.0, 4000.0, 8000.0, 20000.0}}, // Treble
        {CEffIIR::kHighShelf, 5000.0f, 2.5f, 1.0f, {1000.0, 5000.0, 15000.0}},           // centre filter
        {CEffIIR::kPeaking, 9000.0f, -1.5f, 1.0f, {1000.0, 9000.0, 18000.0}},            // tap-delay peak
        {CEffIIR::kLowPass, 2000.0f, 0.0f, 0.707f, {500.0, 2000.0, 8000.0}},
        {CEffIIR::kNotch, 1000.0f, 0.0f, 2.0f, {300.0, 900.0, 3000.0}},
    };
    for (const Case& c : cases)
    {
        CEffIIR f(nullptr, 48000, c.type);
        f.SetParameters(c.f0, c.gain, c.q);
        for (double hz : c.freqs)
            EXPECT_NEAR(PrototypeDb(c.type, c.f0, c.gain, c.q, hz, 48000), MeasureDb(f, hz, 48000), 0.02)
                << "type " << c.type << " f0 " << c.f0 << " at " << hz << " Hz";
    }

    // Anchors of the designs, independent of the prototypes.
    CEffIIR hp(nullptr, 48000, CEffIIR::kHighPass);
    hp.SetParameters(30.0f, 0.0f, 2.0f);
    EXPECT_NEAR(20.0 * std::log10(2.0), MeasureDb(hp, 30.0, 48000), 0.02); // gain Q at the corner
    EXPECT_GT(MeasureDb(hp, 33.0, 48000), 6.1);                               // the resonance sits above it
    EXPECT_LT(MeasureDb(hp, 10.0, 48000), -15.0);
    CEffIIR bass(nullptr, 48000, CEffIIR::kLowShelf);
    bass.SetParameters(150.0f, ShelfGainDb(1.0f), 1.0f);
    EXPECT_NEAR(3.0, MeasureDb(bass, 150.0, 48000), 0.02); // half the shelf gain at the corner
    EXPECT_NEAR(6.0, MeasureDb(bass, 10.0, 48000), 0.1);
    EXPECT_NEAR(0.0, MeasureDb(bass, 5000.0, 48000), 0.02);
    CEffIIR peak(nullptr, 48000, CEffIIR::kPeaking);
    peak.SetParameters(9000.0f, -1.5f, 1.0f);
    EXPECT_NEAR(-1.5, MeasureDb(peak, 9000.0, 48000), 0.02);
}

TEST(EqIIR, FirstOrderSectionsAreNotPrewarped)
{
    CEffIIR lp(nullptr, 48000, CEffIIR::kLowPass1);
    lp.SetParameters(8000.0f, 0.0f, 0.0f); // as the late reverberation sets it
    for (double hz : {1000.0, 5000.0, 7365.0, 8000.0, 16000.0})
        EXPECT_NEAR(FirstOrderDb(CEffIIR::kLowPass1, 8000.0, hz, 48000), MeasureDb(lp, hz, 48000), 0.02) << hz;
    // Without pre-warping the -3 dB point falls well below 8 kHz.
    EXPECT_NEAR(-3.01, MeasureDb(lp, 7365.0, 48000), 0.05);
    EXPECT_LT(MeasureDb(lp, 8000.0, 48000), -3.4);

    CEffIIR hp(nullptr, 48000, CEffIIR::kHighPass1);
    hp.SetParameters(100.0f, 0.0f, 1.0f);
    for (double hz : {20.0, 100.0, 1000.0})
        EXPECT_NEAR(FirstOrderDb(CEffIIR::kHighPass1, 100.0, hz, 48000), MeasureDb(hp, hz, 48000), 0.02) << hz;
}

TEST(EqIIR, FlatShelvesPassTheSignal)
{
    for (int type : {CEffIIR::kLowShelf, CEffIIR::kHighShelf})
    {
        CEffIIR f(nullptr, 48000, type);
        f.SetParameters(type == CEffIIR::kLowShelf ? 150.0f : 4000.0f, 0.0f, 1.0f);
        std::vector<float> x(4096), y(4096);
        for (int i = 0; i < 4096; ++i)
            x[static_cast<size_t>(i)] = std::sin(0.37f * static_cast<float>(i)) * 0.8f;
        float* in[1] = {x.data()};
        float* out[1] = {y.data()};
        f.ProcessBlock(in, out, 1, 1, 4096);
        for (int i = 0; i < 4096; ++i)
            ASSERT_NEAR(x[static_cast<size_t>(i)], y[static_cast<size_t>(i)], 1e-5f) << i;
    }
}

TEST(EqIIR, BlocksAndChannels)
{
    CEffIIR f(nullptr, 48000, CEffIIR::kHighShelf);
    f.SetParameters(4000.0f, 5.0f, 1.0f);
    std::vector<float> x(1000);
    for (int i = 0; i < 1000; ++i)
        x[static_cast<size_t>(i)] = (i % 37 == 0) ? 1.0f : -0.01f * static_cast<float>(i % 5);

    // One block or single samples: the state carries over.
    std::vector<float> whole(1000), bits(1000);
    float* in[1] = {x.data()};
    float* out[1] = {whole.data()};
    f.ProcessBlock(in, out, 1, 1, 1000);
    f.Reset();
    for (int i = 0; i < 1000; ++i)
    {
        float* ii[1] = {x.data() + i};
        float* oo[1] = {bits.data() + i};
        f.ProcessBlock(ii, oo, 1, 1, 1);
    }
    EXPECT_EQ(whole, bits);

    // Only min(numIn, numOut) channels are filtered; in place works.
    f.Reset();
    std::vector<float> a = x, b(1000, 3.0f), c(1000, 3.0f);
    float* ins[2] = {a.data(), x.data()};
    float* outs[3] = {a.data(), b.data(), c.data()};
    f.ProcessBlock(ins, outs, 2, 3, 1000);
    EXPECT_EQ(whole, a);
    EXPECT_EQ(whole, b);
    EXPECT_EQ(3.0f, c[500]);

    // More than 15 channels: the first 15 are filtered, the rest untouched.
    f.Reset();
    std::vector<std::vector<float>> many(20, x);
    std::vector<float*> mp;
    for (auto& ch : many)
        mp.push_back(ch.data());
    f.ProcessBlock(mp.data(), mp.data(), 20, 20, 1000);
    EXPECT_EQ(whole, many[14]);
    EXPECT_EQ(x, many[15]);

    // Type 0 writes nothing to separate outputs.
    CEffIIR off(nullptr, 48000, CEffIIR::kOff);
    std::vector<float> o(1000, 9.0f);
    float* op[1] = {o.data()};
    off.ProcessBlock(in, op, 1, 1, 1000);
    EXPECT_EQ(9.0f, o[0]);
    EXPECT_EQ(0, off.GetOrder());
}

TEST(EqIIR, RateChangeRecomputesAndKeepsTheState)
{
    CEffIIR f(nullptr, 48000, CEffIIR::kLowShelf);
    f.SetParameters(150.0f, 6.0f, 1.0f);
    std::vector<float> imp(256, 0.0f), y(256);
    imp[0] = 1.0f;
    float* in[1] = {imp.data()};
    float* out[1] = {y.data()};
    f.ProcessBlock(in, out, 1, 1, 256);
    f.SetSampleRate(96000);
    std::vector<float> zero(16, 0.0f), tail(16);
    float* zi[1] = {zero.data()};
    float* to[1] = {tail.data()};
    f.ProcessBlock(zi, to, 1, 1, 16);
    EXPECT_NE(0.0f, tail[0]); // the ringing goes on
    EXPECT_NEAR(3.0, MeasureDb(f, 150.0, 96000), 0.02);
    EXPECT_NEAR(PrototypeDb(CEffIIR::kLowShelf, 150.0, 6.0, 1.0, 40.0, 96000), MeasureDb(f, 40.0, 96000), 0.02);
}

TEST(EqIIR, DegenerateDesignsKeepTheLastGoodFilter)
{
    CEffIIR f(nullptr, 48000, CEffIIR::kPeaking);
    f.SetParameters(1000.0f, 6.0f, 1.0f);
    const double before = MeasureDb(f, 1000.0, 48000);
    f.SetParameters(1000.0f, 6.0f, 0.0f); // Q 0 would divide by zero
    EXPECT_NEAR(before, MeasureDb(f, 1000.0, 48000), 1e-6);
    f.SetParameters(1000.0f, 6.0f, -1.0f); // a negative Q, poles outside the unit circle
    EXPECT_NEAR(before, MeasureDb(f, 1000.0, 48000), 1e-6);
    f.SetParameters(1000.0f, 6.0f, std::numeric_limits<float>::infinity()); // poles on the circle
    EXPECT_NEAR(before, MeasureDb(f, 1000.0, 48000), 1e-6);
    f.SetParameters(std::numeric_limits<float>::quiet_NaN(), 6.0f, 1.0f);
    EXPECT_NEAR(before, MeasureDb(f, 1000.0, 48000), 1e-6);
    CEffIIR r0(nullptr, 0, CEffIIR::kHighPass); // no rate yet
    EXPECT_EQ(0, r0.GetOrder());
    std::vector<float> x(64, 1.0f);
    float* p[1] = {x.data()};
    r0.ProcessBlock(p, p, 1, 1, 64);
    EXPECT_EQ(1.0f, x[63]);
    r0.SetSampleRate(48000);
    EXPECT_EQ(2, r0.GetOrder());
}

} // namespace eq_iir_test
