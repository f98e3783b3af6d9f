// The advanced centre's transforms against KissFFT's real transforms, the
// reference they replace: the unit beside a sample-by-sample unit whose frames
// run on kiss_fftr / kiss_fftri, on the plug-in tests' stereo material (pink
// noise peaking at -6 dBFS, L = R and independent) and a panned mix, in the
// three advanced centre modes. Every output stays within float rounding of
// the reference.

#include "EffAdvCenter.h"
#include "pink_noise.h"

#include <gtest/gtest.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace advc_kiss_reference_test {

using Buffers = std::vector<std::vector<float>>;
// Each frame spans 4096 samples, so a real transform of it has 4096 / 2 + 1 = 2049 bins.
constexpr int kN = 4096;
constexpr int kRefBins = kN / 2 + 1;
constexpr int kHop = 256;
// Fourteen blocks of 256 make the 3584-sample analysis window; the synthesis window is 512 samples
// longer, 4096, which fills the whole frame.
constexpr int kOverlap = 14;
constexpr int kRing = CEffAdvCenter::kRingSize;

// The triangle window of a frame: `length` samples rising to `peak` and back.
std::vector<float> Triangle(int length, float peak)
{
    std::vector<float> w(kN, 0.0f);
    // The length is rounded up to even and capped at kN; samples from m on stay 0. For a length of
    // 3584, half is 1792: the window rises from 0 to peak * 1791 / 1792, then falls from peak to
    // peak / 1792.
    const int m = std::min((length + 1) & ~1, kN);
    const int half = m / 2;
    for (int j = 0; j < half; ++j)
    {
        w[static_cast<size_t>(j)] = static_cast<float>(j) * peak / static_cast<float>(half);
        w[static_cast<size_t>(half + j)] = peak - static_cast<float>(j) * peak / static_cast<float>(half);
    }
    return w;
}

// The unit one sample at a time, each frame computed the moment its block is
// complete with KissFFT's real transforms (two forward, two inverse).
class KissCentre : public CEffDelayBase
{
public:
    KissCentre(float centreGain, float mono, float removal)
        : CEffDelayBase(nullptr, 48000),
          cg(centreGain),
          mo(mono),
          r(removal),
          fwd(kiss_fftr_alloc(kN, 0, nullptr, nullptr)),
          inv(kiss_fftr_alloc(kN, 1, nullptr, nullptr)),
          winA(Triangle(kOverlap * kHop, 2.0f)),
          winS(Triangle(kOverlap * kHop + 512, 2.0f * kOverlap * kHop / (kOverlap * kHop + 512.0f))),
          tl(kN),
          tr(kN),
          L(kRefBins),
          R(kRefBins),
          C(kRefBins),
          H(kRefBins),
          bass(kRefBins),
          frames(kRing, Frame{std::vector<float>(kN), std::vector<float>(kN), {}, {}})
    {
        // The delay line holds the two input lanes, read at lrDelay, and the centre lane, read at
        // kCentreDelay.
        _AllocDrum(CEffAdvCenter::kDrumLength);
        std::vector<float> taps(kN);
        // The bass filter taps are transformed once here, and every frame reuses that spectrum.
        CEffAdvCenterThread::MakeBassTaps(taps.data(), kN, CEffAdvCenterThread::kFirSpan - 2, 70.0f, 48000);
        kiss_fftr(fwd, taps.data(), reinterpret_cast<kiss_fft_cpx*>(bass.data()));
        for (auto& f : frames)
        {
            // The frames were built as {C, Chp, left, right}: C and Chp hold kN samples and the
            // two inputs start empty. Each ring slot keeps one 256-sample block of input, zeroed
            // so that the first frames see silence.
            f.left.assign(kHop, 0.0f);
            f.right.assign(kHop, 0.0f);
        }
    }
    ~KissCentre() override
    {
        kiss_fftr_free(fwd);
        kiss_fftr_free(inv);
    }
    KissCentre(const KissCentre&) = delete;
    KissCentre& operator=(const KissCentre&) = delete;

    void Reset() noexcept override {}

    void ProcessBlock(float** in, float** out, int, int numOut, int numSamples) noexcept override
    {
        // This is the delay of left and right: 13 blocks plus half the FIR span less one.
        const int lrDelay = (kOverlap - 1) * kHop + CEffAdvCenterThread::kFirSpan / 2 - 1;
        // (256 * 15 + 255) / 256 = 15 frames can overlap one output sample.
        const int ovOut = (kHop * (kOverlap + 1) + 255) / kHop;
        for (int i = 0; i < numSamples; ++i)
        {
            // writeIndex starts two slots ahead of readIndex. The block being written is therefore
            // two blocks newer than the one fed to the delay line, which gives the frames their
            // look-ahead.
            Frame& w = frames[static_cast<size_t>(writeIndex)];
            const Frame& rd = frames[static_cast<size_t>(readIndex)];
            w.left[static_cast<size_t>(pos)] = in[0][i];
            w.right[static_cast<size_t>(pos)] = in[1][i];
            _ToDrum(0, rd.left[static_cast<size_t>(pos)]);
            _ToDrum(CEffAdvCenter::kRightLane, rd.right[static_cast<size_t>(pos)]);
            float o[7] = {};
            // warmUp starts at 2, so the first two blocks, 512 samples, put out zeros on every
            // output.
            if (warmUp < 1)
            {
                const float Ld = _FromDrum(lrDelay);
                const float Rd = _FromDrum(CEffAdvCenter::kRightLane + lrDelay);
                float cov = 0.0f, chp = 0.0f;
                // This overlap-adds the inverse frames: the frame k slots behind the read slot
                // adds its sample k * 256 + pos. Frames whose offset reaches kN add nothing.
                for (int k = 0; k < ovOut && k * kHop + pos < kN; ++k)
                {
                    const Frame& f = frames[static_cast<size_t>((readIndex - k + kRing) % kRing)];
                    cov += f.C[static_cast<size_t>(k * kHop + pos)];
                    chp += f.Chp[static_cast<size_t>(k * kHop + pos)];
                }
                _ToDrum(CEffAdvCenter::kCentreLane, cov);
                const float Cd = _FromDrum(CEffAdvCenter::kCentreLane + CEffAdvCenter::kCentreDelay);
                // Left and right lose the high-passed centre, scaled by the removal factor. The
                // centre output mixes the mono share of both inputs with the delayed windowed
                // centre.
                o[0] = Ld - r * chp;
                o[1] = Rd - r * chp;
                o[2] = mo * (Ld + Rd) + cg * Cd;
                o[3] = Ld;
                o[4] = Rd;
                o[5] = Cd;
                o[6] = chp;
            }
            for (int c = 0; c < numOut; ++c)
                out[c][i] = o[c];
            // When a block is complete, the frame is computed for the slot just filled. Only after
            // that do both indices advance, so ProcessFrame sees that slot as a.
            if (++pos == kHop)
            {
                ProcessFrame(writeIndex);
                writeIndex = (writeIndex + 1) % kRing;
                readIndex = (readIndex + 1) % kRing;
                pos = 0;
                if (warmUp > 0)
                    --warmUp;
            }
            // The delay line moves once per sample, after every read and write of that sample.
            _AdvanceDrum();
        }
    }

private:
    struct Frame
    {
        std::vector<float> C, Chp, left, right;
    };

    void ProcessFrame(int a)
    {
        std::fill(tl.begin(), tl.end(), 0.0f);
        std::fill(tr.begin(), tr.end(), 0.0f);
        for (int k = 0; k < kOverlap; ++k)
        {
            // This gathers the 14 newest blocks ending at slot a, oldest first. The outer modulo
            // keeps the index non-negative when a - 13 is below zero.
            const Frame& f = frames[static_cast<size_t>(((a - kOverlap + 1 + k) % kRing + kRing) % kRing)];
            std::copy(f.left.begin(), f.left.end(), tl.begin() + k * kHop);
            std::copy(f.right.begin(), f.right.end(), tr.begin() + k * kHop);
        }
        for (int j = 0; j < kN; ++j)
        {
            tl[static_cast<size_t>(j)] *= winA[static_cast<size_t>(j)];
            tr[static_cast<size_t>(j)] *= winA[static_cast<size_t>(j)];
        }
        kiss_fftr(fwd, tl.data(), Cpx(L));
        kiss_fftr(fwd, tr.data(), Cpx(R));
        // The inverse transform is unscaled, so the scale 1 / (14 * 4096) = 1 / 57344 is passed to
        // SolveBins.
        CEffAdvCenterThread::SolveBins(L.data(), R.data(), bass.data(), C.data(), H.data(), 0, kRefBins,
                                       1.0 / (static_cast<double>(kOverlap) * kN));
        Frame& out = frames[static_cast<size_t>(a)];
        kiss_fftri(inv, Cpx(C), out.C.data());
        kiss_fftri(inv, Cpx(H), out.Chp.data());
        // Only the centre gets the synthesis window; the high-passed centre Chp is overlap-added
        // without one.
        for (int j = 0; j < kN; ++j)
            out.C[static_cast<size_t>(j)] *= winS[static_cast<size_t>(j)];
    }

    static kiss_fft_cpx* Cpx(std::vector<SAdvCenterBin>& v) { return reinterpret_cast<kiss_fft_cpx*>(v.data()); }

    float cg, mo, r;
    kiss_fftr_cfg fwd, inv;
    std::vector<float> winA, winS, tl, tr;
    std::vector<SAdvCenterBin> L, R, C, H, bass;
    std::vector<Frame> frames;
    int writeIndex = 2, readIndex = 0, pos = 0, warmUp = 2;
};

static_assert(sizeof(SAdvCenterBin) == sizeof(kiss_fft_cpx));

Buffers RenderReference(CEffDelayBase& unit, const std::vector<float>& l, const std::vector<float>& r, int block)
{
    const int total = static_cast<int>(l.size());
    Buffers out(7, std::vector<float>(static_cast<size_t>(total)));
    // The last block is shortened to what remains; for 96000 samples in blocks of 333, the last
    // block is 96000 - 288 * 333 = 96 samples.
    for (int done = 0; done < total; done += block)
    {
        const int n = std::min(block, total - done);
        float* ip[2] = {const_cast<float*>(l.data()) + done, const_cast<float*>(r.data()) + done};
        float* op[7];
        for (size_t c = 0; c < 7; ++c)
            op[c] = out[c].data() + done;
        unit.ProcessBlock(ip, op, 2, 7, n);
    }
    return out;
}

float FromDb(float x) { return std::pow(10.0f, x / 20.0f); }

TEST(AdvCenterKissReference, OutputsMatchTheKissTransformsWithinFloatRounding)
{
    constexpr size_t kTotal = 96000;
    const std::vector<float> pinkL = TestSupport::CPinkNoise(5).Next(kTotal),
                             pinkR = TestSupport::CPinkNoise(6).Next(kTotal);
    std::vector<float> mixL(kTotal), mixR(kTotal);
    for (size_t i = 0; i < kTotal; ++i)
    {
        // A centre, a source panned left and a stretch of opposite phase.
        const float c = 0.5f * pinkL[i], side = 0.4f * pinkR[i];
        // Samples 60001 to 69999 carry the centre in opposite phase on the right.
        const bool opposite = i > 60000 && i < 70000;
        mixL[i] = c + side;
        mixR[i] = (opposite ? -c : c) + 0.3f * side;
    }
    struct SMaterial
    {
        const char* name;
        const std::vector<float>& l;
        const std::vector<float>& r;
    };
    const SMaterial materials[] = {{"stereo L=R", pinkL, pinkL}, {"stereo", pinkL, pinkR}, {"mix", mixL, mixR}};
    struct SMode
    {
        int mode;
        float centreDb, monoDb, c2lr; // c2lr as a factor
    };
    const SMode modes[] = {{3, -7.5f, -11.5f, 1.0f}, {4, -6.6f, -8.6f, FromDb(-6.0f)}, {5, 2.0f, -999.0f, 0.0f}};
    for (const SMode& m : modes)
    {
        float worst = 0.0f;
        for (const SMaterial& s : materials)
        {
            CEffAdvCenter unit(nullptr, 48000);
            unit.SetCGain(FromDb(m.centreDb));
            unit.SetMono(m.monoDb < -300.0f ? 0.0f : FromDb(m.monoDb));
            unit.SetC2LR(m.c2lr);
            // The reference takes the gains back from the unit's getters, so both paths run on the
            // same values.
            KissCentre ref(unit.GetCGain(), unit.GetMono(), unit.GetRemoval());
            // One case drives the unit in blocks of 333, which do not divide the 256-sample hop.
            // The reference always runs in blocks of 512.
            const int block = m.mode == 4 && s.l.data() == mixL.data() ? 333 : 512;
            const Buffers a = RenderReference(unit, s.l, s.r, block);
            const Buffers b = RenderReference(ref, s.l, s.r, 512);
            for (size_t c = 0; c < 7; ++c)
            {
                float diff = 0.0f, level = 0.0f;
                for (size_t i = 0; i < kTotal; ++i)
                {
                    diff = std::max(diff, std::fabs(a[c][i] - b[c][i]));
                    level = std::max(level, std::fabs(b[c][i]));
                }
                // The difference is an absolute peak over all 96000 samples, warm-up included.
                EXPECT_LE(diff, 1e-5f) << "mode " << m.mode << ", " << s.name << ", output " << c;
                if (c != 3 && c != 4) // the delayed inputs are copies: the centre outputs must carry something
                {
                    EXPECT_GT(level, 1e-3f) << "mode " << m.mode << ", " << s.name << ", output " << c;
                }
                worst = std::max(worst, diff);
            }
        }
        // This prints the worst difference over all three materials and all seven outputs of the
        // mode.
        std::printf("centre mode %d: largest difference from the KissFFT path %.3g\n", m.mode, worst);
    }
}

} // namespace advc_kiss_reference_test
