// The embedded rooms at every rate: taken at a rate other than the stored
// 48000 Hz, a room's responses are resampled so that the room decays as fast
// and sounds as loud per octave band as at 48000 Hz; at 48000 Hz (and at a
// rate the resampler does not serve) they are the stored ones, untouched. A
// unit follows a rate change by taking its room again at the new rate.
//
// A room's decay per octave band (125 Hz to 8 kHz, the bands below 0.9 of
// Nyquist) comes from the Schroeder backward integral of its 18 responses'
// energy in the band, fitted from -5 to -35 dB. QP_ROOM_DECAY_TABLE=1 prints
// every room's decay times per rate, as resampled and as the stored
// responses would give them played at that rate.
#include "conv_unit_fixture.h"

#include "RoomResampler.h"
#include "RoomResponses.h"

#include <gtest/gtest.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace room_rates_test {

using conv_unit_test::Buffers;

constexpr int kStoredRate = 48000;
constexpr int kRates[] = {8000, 22050, 32000, 44100};
constexpr const char* kRooms[] = {"QPSmall.zir", "QPMedium.zir", "QPLarge.zir", "QPOpen.zir"};
constexpr double kBands[] = {125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0}; // Hz, octave centres
constexpr int kNumBands = 7;
constexpr std::uint32_t kAllResponses = (1u << 18) - 1;

std::shared_ptr<CRoomResponses> TakeRoom(const char* name, int rate)
{
    int size = 0;
    const unsigned char* data = CEffConvolution::GetZirResource(name, size);
    return CRoomResponses::Take(name, data, size, rate);
}

// The energy of a room's responses over time in one band (or broadband),
// summed over the responses, and the rate it was sampled at.
struct SEnergy
{
    std::vector<double> e;
    int rate = 0;
};

// The band lies below 0.9 of Nyquist, clear of the resampler's roll-off.
bool BandFits(double centre, int rate) { return centre * std::sqrt(2.0) <= 0.45 * rate; }

// The smallest FFT size of at least m whose factors are 2, 3 and 5 only.
int FftSize(int m)
{
    for (int n = std::max(m + (m & 1), 2);; n += 2)
    {
        int r = n;
        for (int f : {2, 3, 5})
            while (r % f == 0)
                r /= f;
        if (r == 1)
            return n;
    }
}

// Energies of every band (index 0 .. kNumBands - 1) and broadband (index
// kNumBands). Each response is filtered in the spectrum by an octave with
// raised-cosine skirts of a sixth of an octave, the same in Hz at every rate;
// it is padded by a quarter of a second so that the filter's ringing does
// not wrap into it, and cut back to its own length.
std::vector<SEnergy> BandEnergies(const std::vector<const float*>& irs, int length, int rate)
{
    const int n = FftSize(length + rate / 4);
    const int bins = n / 2 + 1;
    std::vector<SEnergy> out(kNumBands + 1);
    for (auto& b : out)
    {
        b.e.assign(static_cast<size_t>(length), 0.0);
        b.rate = rate;
    }
    // Per band: its first bin and the weights from there on.
    std::vector<std::pair<int, std::vector<float>>> weights(kNumBands);
    for (int b = 0; b < kNumBands; ++b)
    {
        if (!BandFits(kBands[b], rate))
            continue;
        for (int k = 1; k < bins; ++k)
        {
            // Octaves from the band's centre: flat to +-1/2, zero from +-2/3.
            const double d = std::fabs(std::log2(static_cast<double>(k) * rate / n / kBands[b]));
            if (d >= 2.0 / 3.0)
                continue;
            auto& [first, w] = weights[static_cast<size_t>(b)];
            if (w.empty())
                first = k;
            w.resize(static_cast<size_t>(k - first));
            w.push_back(d <= 0.5 ? 1.0f : static_cast<float>(0.5 + 0.5 * std::cos(M_PI * (d - 0.5) * 6.0)));
        }
    }
    kiss_fftr_cfg fwd = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    kiss_fftr_cfg inv = kiss_fftr_alloc(n, 1, nullptr, nullptr);
    std::vector<float> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
    std::vector<kiss_fft_cpx> spectrum(static_cast<size_t>(bins)), band(static_cast<size_t>(bins));
    for (const float* ir : irs)
    {
        std::fill(x.begin(), x.end(), 0.0f);
        std::copy(ir, ir + length, x.begin());
        for (int t = 0; t < length; ++t)
            out[kNumBands].e[static_cast<size_t>(t)] += static_cast<double>(ir[t]) * ir[t];
        kiss_fftr(fwd, x.data(), spectrum.data());
        for (int b = 0; b < kNumBands; ++b)
        {
            const auto& [first, w] = weights[static_cast<size_t>(b)];
            if (w.empty())
                continue;
            std::fill(band.begin(), band.end(), kiss_fft_cpx{0.0f, 0.0f});
            for (size_t j = 0; j < w.size(); ++j)
            {
                const size_t k = static_cast<size_t>(first) + j;
                band[k].r = spectrum[k].r * w[j];
                band[k].i = spectrum[k].i * w[j];
            }
            kiss_fftri(inv, band.data(), y.data());
            auto& e = out[static_cast<size_t>(b)].e;
            for (int t = 0; t < length; ++t)
            {
                const double v = y[static_cast<size_t>(t)] / static_cast<double>(n);
                e[static_cast<size_t>(t)] += v * v;
            }
        }
    }
    kiss_fftr_free(fwd);
    kiss_fftr_free(inv);
    return out;
}

// T60 in seconds from the Schroeder backward integral, fitted by least
// squares from -5 to -35 dB; 0 when the energy is empty or never falls so far.
double DecayTime(const SEnergy& energy)
{
    const auto& e = energy.e;
    std::vector<double> edc(e.size() + 1, 0.0);
    for (size_t t = e.size(); t-- > 0;)
        edc[t] = edc[t + 1] + e[t];
    if (edc[0] <= 0.0)
        return 0.0;
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    int count = 0;
    bool reached = false;
    for (size_t t = 0; t < e.size(); ++t)
    {
        const double db = 10.0 * std::log10(std::max(edc[t] / edc[0], 1e-30));
        if (db > -5.0)
            continue;
        if (db < -35.0)
        {
            reached = true;
            break;
        }
        const double s = static_cast<double>(t) / energy.rate;
        sx += s;
        sy += db;
        sxx += s * s;
        sxy += s * db;
        ++count;
    }
    if (!reached || count < 2)
        return 0.0;
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
    return slope < 0.0 ? -60.0 / slope : 0.0;
}

// The energy a band carries as heard, the integral of |H(f)|^2 over the
// band: by Parseval, the sum of the squared samples times the rate.
double BandLevelDb(const SEnergy& energy)
{
    double sum = 0.0;
    for (double v : energy.e)
        sum += v;
    return 10.0 * std::log10(sum * energy.rate);
}

struct SRoomAtRate
{
    std::shared_ptr<CRoomResponses> room;
    std::vector<SEnergy> bands;
};

SRoomAtRate Measure(const char* name, int rate)
{
    SRoomAtRate m;
    m.room = TakeRoom(name, rate);
    if (m.room == nullptr || !m.room->Prepare(kAllResponses) || m.room->GetIrCount() != 18)
        return m;
    std::vector<const float*> irs;
    for (int k = 0; k < 18; ++k)
        irs.push_back(m.room->GetResponse(k));
    m.bands = BandEnergies(irs, m.room->GetIrLength(), rate);
    return m;
}

bool PrintTable()
{
    const char* v = std::getenv("QP_ROOM_DECAY_TABLE");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// Every room decays within 5 % of its 48000 Hz time in every band the rate
// holds, and carries the same energy per band within 0.1 dB, at rates from
// 8000 to 44100 Hz. (The stored responses played at 44100 Hz would decay
// 8.8 % slower, and resampled without the gain be 0.74 dB quieter.)
TEST(RoomRates, EveryRoomDecaysPerBandAsAt48000Hz)
{
    for (const char* name : kRooms)
    {
        const SRoomAtRate reference = Measure(name, kStoredRate);
        ASSERT_EQ(reference.bands.size(), static_cast<size_t>(kNumBands + 1)) << name;
        std::array<double, kNumBands + 1> t48{};
        for (int b = 0; b <= kNumBands; ++b)
        {
            t48[static_cast<size_t>(b)] = DecayTime(reference.bands[static_cast<size_t>(b)]);
            ASSERT_GT(t48[static_cast<size_t>(b)], 0.05) << name << " band " << b;
        }
        if (PrintTable())
        {
            std::printf("%-13s 48000 Hz: broadband T60 %.3f s; bands", name, t48[kNumBands]);
            for (int b = 0; b < kNumBands; ++b)
                std::printf(" %.3f", t48[static_cast<size_t>(b)]);
            std::printf("\n");
        }
        for (int rate : kRates)
        {
            const SRoomAtRate m = Measure(name, rate);
            ASSERT_NE(m.room, nullptr);
            ASSERT_EQ(m.bands.size(), static_cast<size_t>(kNumBands + 1)) << name << " " << rate;
            EXPECT_EQ(m.room->GetSampleRate(), rate);
            EXPECT_EQ(m.room->GetIrLength(), RoomResampler::Length(reference.room->GetIrLength(), kStoredRate, rate));
            // The stored samples played at this rate: every time stretched.
            const double stretch = static_cast<double>(kStoredRate) / rate;
            if (PrintTable())
                std::printf("%-13s %5d Hz: broadband T60 %.3f s (stored responses: %.3f s); bands", name, rate,
                            DecayTime(m.bands[kNumBands]), t48[kNumBands] * stretch);
            for (int b = 0; b < kNumBands; ++b)
            {
                if (!BandFits(kBands[b], rate))
                    continue;
                const SEnergy& band = m.bands[static_cast<size_t>(b)];
                const double t = DecayTime(band);
                const double levelDb = BandLevelDb(band) - BandLevelDb(reference.bands[static_cast<size_t>(b)]);
                if (PrintTable())
                    std::printf(" %.0f:%.3f(%+.3f dB)", kBands[b], t, levelDb);
                EXPECT_NEAR(t, t48[static_cast<size_t>(b)], 0.05 * t48[static_cast<size_t>(b)])
                    << name << " at " << rate << " Hz, band " << kBands[b] << " Hz";
                EXPECT_NEAR(levelDb, 0.0, 0.1) << name << " at " << rate << " Hz, band " << kBands[b] << " Hz";
            }
            if (PrintTable())
                std::printf("\n");
        }
    }
}

// The stored rate, no rate and rates the resampler does not serve give the
// one stored room; every other rate a room of its own, shared by all who
// take it at that rate, that goes with its last holder.
TEST(RoomRates, OneSharedRoomPerRateAndTheStoredOneUntouched)
{
    const auto stored = TakeRoom("QPSmall.zir", 0);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->GetStoredRate(), kStoredRate);
    EXPECT_EQ(stored->GetSampleRate(), kStoredRate);
    for (int rate : {kStoredRate, RoomResampler::kMinRate - 1, RoomResampler::kMaxRate + 1, -44100})
        EXPECT_EQ(TakeRoom("QPSmall.zir", rate), stored) << rate;

    auto at44 = TakeRoom("QPSmall.zir", 44100);
    ASSERT_NE(at44, nullptr);
    EXPECT_NE(at44, stored);
    EXPECT_EQ(TakeRoom("QPSmall.zir", 44100), at44);
    EXPECT_NE(TakeRoom("QPSmall.zir", 22050), at44);
    ASSERT_TRUE(at44->Prepare(1u << 2));
    EXPECT_EQ(at44->GetIrLength(), 37485); // 40800 x 44100 / 48000, rounded up
    EXPECT_EQ(at44->GetHeldCount(), 1);
    EXPECT_EQ(at44->GetResponse(3), nullptr);

    // The stored responses stay exactly the container's.
    ASSERT_TRUE(stored->Prepare(1u << 2));
    const auto& small = conv_unit_test::EmbeddedResponses("QPSmall.zir");
    EXPECT_EQ(std::memcmp(stored->GetResponse(2), small[2].data(), sizeof(float) * small[2].size()), 0);

    const float* kept = at44->GetResponse(2);
    EXPECT_EQ(TakeRoom("QPSmall.zir", 44100)->GetResponse(2), kept);
    EXPECT_EQ(CRoomResponses::Take("QPSmall.zir", nullptr, 0, 44100), nullptr);
    const unsigned char junk[64] = {};
    EXPECT_EQ(CRoomResponses::Take("QPJunk.zir", junk, sizeof(junk), 44100), nullptr);

    const std::weak_ptr<CRoomResponses> last = at44;
    at44.reset();
    EXPECT_TRUE(last.expired());
    EXPECT_EQ(TakeRoom("QPSmall.zir", 44100)->GetHeldCount(), 0);
}

// The resampler keeps a tone's amplitude (times the rate ratio, which keeps a
// convolution's level) and its timing: an impulse lands where its time lands.
TEST(RoomRates, ResamplerKeepsTimingAndScalesByTheRateRatio)
{
    struct SCase
    {
        int from, to, length;
    };
    for (const SCase& c : {SCase{48000, 44100, 4800}, SCase{48000, 8000, 4800}, SCase{48000, 22050, 9600}})
    {
        const int outLength = RoomResampler::Length(c.length, c.from, c.to);
        ASSERT_GT(outLength, 0);
        std::vector<float> in(static_cast<size_t>(c.length), 0.0f), out(static_cast<size_t>(outLength));
        in[960] = 1.0f; // 20 ms
        ASSERT_TRUE(RoomResampler::Resample(in.data(), c.length, c.from, c.to, out.data()));
        size_t peak = 0;
        double sum = 0.0;
        for (size_t t = 0; t < out.size(); ++t)
        {
            sum += out[t];
            if (std::fabs(out[t]) > std::fabs(out[peak]))
                peak = t;
        }
        EXPECT_NEAR(static_cast<double>(peak), 0.02 * c.to, 1.0) << c.to;
        EXPECT_NEAR(sum, 1.0, 1e-3) << c.to; // the response at 0 Hz is kept

        // A 500 Hz tone keeps its amplitude times from / to.
        for (int t = 0; t < c.length; ++t)
            in[static_cast<size_t>(t)] = static_cast<float>(std::sin(2.0 * M_PI * 500.0 * t / c.from));
        ASSERT_TRUE(RoomResampler::Resample(in.data(), c.length, c.from, c.to, out.data()));
        double amplitude = 0.0;
        for (size_t t = out.size() / 4; t < out.size() * 3 / 4; ++t)
            amplitude = std::max(amplitude, static_cast<double>(std::fabs(out[t])));
        EXPECT_NEAR(amplitude, static_cast<double>(c.from) / c.to, 1e-3 * c.from / c.to) << c.to;
    }
    std::vector<float> one(16, 1.0f), out(16);
    EXPECT_EQ(RoomResampler::Length(16, 48000, RoomResampler::kMaxRate + 1), 0);
    EXPECT_FALSE(RoomResampler::Resample(one.data(), 16, 48000, 0, out.data()));
    EXPECT_FALSE(RoomResampler::Resample(one.data(), 0, 48000, 44100, out.data()));
}

// A unit convolves with its room at its own rate, and a rate change takes the
// room again at the new rate (back at 48000 Hz: the stored responses).
TEST(RoomRates, AUnitTakesItsRoomAtItsRateAndFollowsARateChange)
{
    CEffConvolution unit(nullptr, 44100, 256, 0);
    unit.SetGain(1.0f);
    ASSERT_TRUE(unit.LoadIR("QPMedium.zir", 2));
    const auto at44 = TakeRoom("QPMedium.zir", 44100);
    EXPECT_EQ(unit.GetResponseLength(), at44->GetIrLength());
    EXPECT_EQ(unit.GetResponse(0), at44->GetResponse(0));
    EXPECT_EQ(unit.GetResponse(3), at44->GetResponse(10));

    // An impulse on the left input comes out as the resampled responses.
    constexpr size_t n = 4096;
    const Buffers out = conv_unit_test::Render(unit, conv_unit_test::Impulse(2, 0, n), 2, 256);
    for (int o = 0; o < 2; ++o)
    {
        const float* ir = at44->GetResponse(o); // left to L, left to R
        const std::vector<float> expected(ir, ir + n);
        EXPECT_LE(conv_unit_test::MaxDiff(out[static_cast<size_t>(o)], expected, n),
                  2e-5 * conv_unit_test::Peak(expected, n))
            << o;
    }

    // The same room again at the same rate changes nothing.
    while (unit.HasPendingEngine())
        conv_unit_test::Render(unit, conv_unit_test::Impulse(2, 0, 1), 2, 1);
    ASSERT_TRUE(unit.LoadIR("QPMedium.zir", 2));
    EXPECT_FALSE(unit.HasPendingEngine());

    ASSERT_TRUE(unit.SetSampleRate(22050));
    EXPECT_TRUE(unit.HasPendingEngine());
    const auto at22 = TakeRoom("QPMedium.zir", 22050);
    EXPECT_EQ(unit.GetResponse(0), at22->GetResponse(0));
    EXPECT_EQ(unit.GetResponseLength(), RoomResampler::Length(40800, 48000, 22050));

    ASSERT_TRUE(unit.SetSampleRate(48000));
    const auto stored = TakeRoom("QPMedium.zir", 0);
    EXPECT_EQ(unit.GetResponse(0), stored->GetResponse(0));
    EXPECT_EQ(unit.GetResponseLength(), 40800);
}

} // namespace room_rates_test
