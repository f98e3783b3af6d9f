// The late reverberation at every rate: each octave band decays as fast as
// at 48000 Hz, for the late settings of every room's tap-delay ambience, and
// the loop filter at 48000 Hz is the tabled one.
//
// A band's decay comes from the Schroeder backward integral of the energy of
// every output's impulse response through an octave band-pass (two RBJ
// sections, Q 1.41, designed for the band's centre in Hz at the rate),
// fitted from -5 to -35 dB. Only bands whose upper edge lies below 0.45 of
// the rate are measured. QP_LATE_DECAY_TABLE=1 prints every band's decay per
// room and rate.
#include "EffLate.h"
#include "block_cutter.h"
#include "late_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace late_rates_test {

constexpr int kRates[] = {8000, 11025, 16000, 22050, 32000, 44100};
constexpr double kBands[] = {63.0, 125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0}; // Hz, octave centres
constexpr int kNumBands = 8;

// The late settings of the tap-delay ambiences (the odd Ambience positions).
struct SPreset
{
    const char* name;
    int room;
    float rt60, lowFac, hiFac, lowpassKHz;
};
constexpr SPreset kPresets[] = {
    {"Small", 0, 0.68f, 2.6f, 0.38f, 8.0f},
    {"Medium", 1, 0.86f, 4.1f, 0.27f, 12.0f},
    {"Large", 2, 1.0f, 6.0f, 0.18f, 10.0f},
    {"Open", 2, 0.76f, 1.0f, 0.28f, 13.0f},
};
void PrintTo(const SPreset& p, std::ostream* os) { *os << p.name; }

bool BandFits(double centre, int rate) { return centre * std::sqrt(2.0) <= 0.45 * rate; }

// Two outputs' impulse responses, long enough for the slowest band's -35 dB
// plus the integral's tail.
std::vector<std::vector<float>> ImpulseResponse(const SPreset& p, int rate, int side)
{
    CEffLate late(nullptr, rate);
    // Every output the unit can feed: each reads the lines through its own
    // signs, so together they average the modes' beating in a band.
    const std::vector<int> outputs = {0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14};
    LateProbe::Configure(late, {p.room, p.rt60, p.lowFac, p.hiFac}, outputs);
    late.SetLowpass(p.lowpassKHz * 1000.0f);

    const double longest = std::max({1.0, static_cast<double>(p.lowFac), static_cast<double>(p.hiFac)}) * p.rt60;
    const size_t total = static_cast<size_t>((0.9 * longest + 0.3) * rate);
    std::vector<std::vector<float>> out(outputs.size(), std::vector<float>(total));
    std::vector<std::vector<float>> in(2, std::vector<float>(total, 0.0f));
    in[static_cast<size_t>(side)][0] = 1.0f;
    qp_test::ForEachBlock(in, out, 512, [&](float** ip, float** op, int n) {
        late.ProcessBlock(ip, op, 2, static_cast<int>(out.size()), n);
    });
    return out;
}

// RBJ band-pass (0 dB peak), twice.
std::vector<double> OctaveBand(const std::vector<float>& x, double hz, int rate)
{
    const double w = 2.0 * M_PI * hz / rate, alpha = std::sin(w) / (2.0 * std::sqrt(2.0));
    const double a0 = 1.0 + alpha;
    const double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
    std::vector<double> y(x.begin(), x.end());
    for (int pass = 0; pass < 2; ++pass)
    {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& v : y)
        {
            const double o = b0 * v + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = o;
            v = o;
        }
    }
    return y;
}

// T30 of one band from the outputs, in seconds (0 when the curve never
// reaches -35 dB).
double BandDecay(const std::vector<std::vector<float>>& ir, double hz, int rate)
{
    const size_t n = ir[0].size();
    std::vector<double> energy(n, 0.0);
    for (const auto& channel : ir)
    {
        const auto band = OctaveBand(channel, hz, rate);
        for (size_t i = 0; i < n; ++i)
            energy[i] += band[i] * band[i];
    }
    std::vector<double> edc(n + 1, 0.0);
    for (size_t i = n; i-- > 0;)
        edc[i] = edc[i + 1] + energy[i];
    return LateProbe::DecayTimeOfCurve(edc, rate, -5.0, -35.0);
}

std::vector<double> Decays(const SPreset& p, int rate)
{
    // A stereo impulse on each side in turn: with MS at 0 the left one feeds
    // the even lines and the right one the odd ones, so the energies of the
    // two runs add without the beating between lines of the two halves.
    auto ir = ImpulseResponse(p, rate, 0);
    const auto right = ImpulseResponse(p, rate, 1);
    ir.insert(ir.end(), right.begin(), right.end());
    std::vector<double> t(kNumBands, 0.0);
    for (int k = 0; k < kNumBands; ++k)
        if (BandFits(kBands[k], rate))
            t[static_cast<size_t>(k)] = BandDecay(ir, kBands[k], rate);
    return t;
}

// Every band below Nyquist decays within 3 % of its 48 kHz time, for the
// four tap-delay ambiences at 8, 11.025, 16, 22.05, 32 and 44.1 kHz. With the
// 48 kHz loop filter taken sample for sample, the crossover between the mid
// and high decays moved down with the rate: at 8 kHz the 1 and 2 kHz bands
// decayed up to 70 % faster. With the low term's pole alone mapped to the
// rate, its phase was another: the Large ambience's 250 Hz to 1 kHz bands
// decayed 4.5 % longer at 8 kHz, 3 % at 11.025 kHz.
// One test per ambience, so that the program's parts share them out.
class LateRatesPreset : public testing::TestWithParam<SPreset>
{
};

TEST_P(LateRatesPreset, EveryOctaveBandDecaysAsAt48kHz)
{
    const bool table = std::getenv("QP_LATE_DECAY_TABLE") != nullptr;
    const SPreset& p = GetParam();
    const auto reference = Decays(p, 48000);
    for (int k = 0; k < kNumBands; ++k)
        if (BandFits(kBands[k], 48000))
        {
            ASSERT_GT(reference[static_cast<size_t>(k)], 0.05) << p.name << " " << kBands[k] << " Hz";
        }
    if (table)
    {
        std::printf("%-7s 48000:", p.name);
        for (double t : reference)
            std::printf(" %6.3f", t);
        std::printf("\n");
    }
    for (int rate : kRates)
    {
        const auto t = Decays(p, rate);
        if (table)
        {
            std::printf("%-7s %5d:", p.name, rate);
            for (double v : t)
                std::printf(" %6.3f", v);
            std::printf("\n");
        }
        for (int k = 0; k < kNumBands; ++k)
        {
            if (!BandFits(kBands[k], rate))
                continue;
            const double ratio = t[static_cast<size_t>(k)] / reference[static_cast<size_t>(k)];
            EXPECT_NEAR(ratio, 1.0, 0.03)
                << p.name << " at " << rate << " Hz, band " << kBands[k] << " Hz: " << t[static_cast<size_t>(k)]
                << " s against " << reference[static_cast<size_t>(k)] << " s";
        }
    }
}
INSTANTIATE_TEST_SUITE_P(EveryAmbience, LateRatesPreset, testing::ValuesIn(kPresets));

// At 48 kHz the loop filter is the tabled one, bit for bit, so what the unit
// renders there is what it always rendered; below, the taps still pass
// exactly b at DC, and the low term (the bilinear one-pole on the loop end
// and the sample after it) has the 48 kHz one's response in Hz, phase and
// all (within 0.012 of its DC gain up to an eighth of the rate; the pole's
// power alone was off by 0.047 at 250 Hz at 8 kHz).
TEST(LateRates, TheLoopFilterIsTabledAt48kHzAndFittedBelow)
{
    const CEffLate::SLoopShape tabled;
    const CEffLate::SLoopShape at48 = CEffLate::LoopShapeAt(48000);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(at48.tap[i], tabled.tap[i]) << i;
    EXPECT_EQ(at48.lowPole, kLateLowPole);
    EXPECT_EQ(at48.lowZero, kLateLowZero);
    for (int rate : kRates)
    {
        const CEffLate::SLoopShape s = CEffLate::LoopShapeAt(rate);
        EXPECT_NEAR(2.0 * (s.tap[0] + s.tap[1] + s.tap[2]) + s.tap[3], 1.0, 1e-6) << rate;
        EXPECT_NEAR(s.lowPole + s.lowZero, 1.0f, 1e-7f) << rate;
        // (1 - p) (1 + z) / 2 / (1 - p / z) at 48 kHz (a sample newer, then
        // the loop end), (1 - p) (1 + 1 / z) / 2 / (1 - p / z) below.
        const auto low = [](double pole, double w, bool newer) {
            const std::complex<double> other = std::polar(1.0, newer ? w : -w), delay = std::polar(1.0, -w);
            return (1.0 - pole) * (1.0 + other) * 0.5 / (1.0 - pole * delay);
        };
        for (const double hz : {31.5, 63.0, 125.0, 250.0, 500.0, 1000.0})
        {
            if (hz > rate / 8.0)
                continue;
            const auto there = low(kLateLowPole, 2.0 * M_PI * hz / 48000.0, true);
            const auto here = low(s.lowPole, 2.0 * M_PI * hz / rate, false);
            EXPECT_LT(std::abs(here - there), 0.012)
                << rate << " Hz, at " << hz << " Hz: " << here << " against " << there;
        }
    }
}

} // namespace late_rates_test
