// The block-wise and vectorised paths against the sample-by-sample routines
// they replaced, kept here as references: the outputs must be the same bit
// for bit, whatever the block sizes, channel counts, aliasing and resets.

#include "Delay.h"
#include "EffConvolution.h"
#include "EffEQ.h"
#include "EffAdvCenter.h"
#include "tap_fixture.h"
#include "conv_unit_fixture.h"

#include "convolution/sconv_dline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace block_paths_exact_test {

using Buffers = std::vector<std::vector<float>>;

bool SameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Index of the first sample whose bits differ, or -1.
long FirstDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (!SameBits(a[i], b[i]))
            return static_cast<long>(i);
    return -1;
}

std::vector<int> BlockPattern(unsigned seed, int count, int maxBlock)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(1, maxBlock);
    std::vector<int> v;
    for (int i = 0; i < count; ++i)
        v.push_back(d(rng));
    return v;
}

// ---------------------------------------------------------------- the delay

// The multichannel delay as it was: one virtual call per sample, each
// writing every lane's input and reading every lane's output.
class RefDelay : public CEffDelayBaseBin
{
public:
    RefDelay(int channels, int lane, const std::vector<int>& delays)
        : CEffDelayBaseBin(nullptr, 48000), mLane(lane), mChannels(channels), mDelays(delays)
    {
        _AllocDrum(channels * lane);
    }

protected:
    void _ProcessSample(float** in, float** out, int numIn, int numOut, int index) noexcept override
    {
        const int ins = std::min(std::max(numIn, 0), mChannels);
        for (int c = 0; c < ins; ++c)
            _ToDrum(c * mLane, in[c] != nullptr ? in[c][index] : 0.0f);
        for (int c = ins; c < mChannels; ++c)
            _ToDrum(c * mLane, 0.0f);
        const int outs = std::min(std::max(numOut, 0), mChannels);
        for (int c = 0; c < outs; ++c)
        {
            const int d = std::min(mDelays[static_cast<size_t>(c)], mLane - 1);
            const float v = _FromDrum(c * mLane + d);
            if (out[c] != nullptr)
                out[c][index] = v;
        }
        for (int c = outs; c < numOut; ++c)
            if (out[c] != nullptr)
                out[c][index] = 0.0f;
    }

private:
    int mLane;
    int mChannels;
    std::vector<int> mDelays;
};

struct SDelayCase
{
    const char* name;
    int channels;
    int maxSamples;     // lanes of maxSamples + 1 places; < 0: 20 ms lanes
    std::vector<int> delays;
    int numIn, numOut;
    bool inPlace;       // out[c] == in[c]
    bool crossed;       // out[c] == in[c + 1] (the next lane's input)
    int nullInput = -1; // this input is a null pointer
};

// Renders `total` samples through a delay in the given block pattern. Inputs
// live in `io` (numIn channels of noise); outputs go to `io` itself or to
// separate buffers, as the case asks. Returns the outputs.
Buffers RenderDelay(CEffBase& d, const SDelayCase& k, const Buffers& source, const std::vector<int>& blocks,
                    int resetAt)
{
    const int total = static_cast<int>(source[0].size());
    const int width = std::max(k.numIn, k.numOut) + 1;
    Buffers io(static_cast<size_t>(width), std::vector<float>(static_cast<size_t>(total)));
    for (size_t c = 0; c < source.size() && c < io.size(); ++c)
        io[c] = source[c];
    Buffers sep(static_cast<size_t>(k.numOut), std::vector<float>(static_cast<size_t>(total)));
    Buffers result(static_cast<size_t>(k.numOut), std::vector<float>(static_cast<size_t>(total)));
    size_t which = 0;
    for (int done = 0; done < total;)
    {
        const int n = std::min(blocks[which++ % blocks.size()], total - done);
        if (done <= resetAt && resetAt < done + n)
            d.Reset();
        std::vector<float*> ip, op;
        for (int c = 0; c < k.numIn; ++c)
            ip.push_back(c == k.nullInput ? nullptr : io[static_cast<size_t>(c)].data() + done);
        for (int c = 0; c < k.numOut; ++c)
        {
            if (k.inPlace)
                op.push_back(io[static_cast<size_t>(c)].data() + done);
            else if (k.crossed)
                op.push_back(io[static_cast<size_t>(c + 1)].data() + done);
            else
                op.push_back(sep[static_cast<size_t>(c)].data() + done);
        }
        d.ProcessBlock(ip.data(), op.data(), k.numIn, k.numOut, n);
        for (int c = 0; c < k.numOut; ++c)
            std::memcpy(result[static_cast<size_t>(c)].data() + done, op[static_cast<size_t>(c)],
                        sizeof(float) * static_cast<size_t>(n));
        done += n;
    }
    return result;
}

// Every shape the engine uses (17-channel dry delay, 5- and 4-channel
// compensation delays, the one-channel 4095 delay whose lane fills the whole
// power-of-two drum, the millisecond centre delays whose lanes are shorter
// than a block) and the edges (delay 0, the longest, one beyond the lane,
// more outputs than lanes, a null input, in place and crossed aliasing).
TEST(BlockPathsExact, DelayMatchesTheSampleBySampleDelay)
{
    const std::vector<SDelayCase> cases = {
        {"dry 17", 17, 4095, std::vector<int>(17, 4095), 17, 17, true, false},
        {"comp 5 separate", 5, 4095, {4095, 0, 1, 4094, 300}, 5, 5, false, false},
        {"comp 4 crossed", 4, 4095, {4095, 17, 4095, 0}, 5, 4, false, true},
        {"one lane fills the drum", 1, 4095, {4095}, 1, 1, true, false},
        {"two lanes fill the drum", 2, 4095, {4095, 4095}, 2, 2, true, false},
        {"centre 20 ms lanes", 1, -1, {720}, 1, 1, true, false},
        {"short lanes, more outputs", 3, 9, {0, 9, 25}, 3, 5, false, false},
        {"zero maximum", 2, 0, {0, 0}, 2, 2, true, false},
        {"fewer inputs, a null one", 3, 200, {5, 199, 100}, 2, 3, false, false, 1},
    };
    const std::vector<std::vector<int>> patterns = {{1}, {64}, {256}, {4096}, {333, 1, 4096, 17, 255, 1000},
                                                    BlockPattern(5, 40, 700)};
    constexpr int kTotal = 24000;
    for (const SDelayCase& k : cases)
    {
        Buffers source(static_cast<size_t>(k.numIn + 1), std::vector<float>(kTotal));
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (auto& ch : source)
            for (float& x : ch)
                x = u(rng);
        for (size_t p = 0; p < patterns.size(); ++p)
        {
            std::unique_ptr<CEffDelay> fresh =
                k.maxSamples >= 0 ? std::make_unique<CEffDelay>(nullptr, 48000, k.channels, k.maxSamples)
                                  : std::make_unique<CEffDelay>(nullptr, 48000, k.channels, 20.0f);
            for (int c = 0; c < k.channels; ++c)
                ASSERT_TRUE(fresh->SetDelay(k.delays[static_cast<size_t>(c)], c)) << k.name;
            RefDelay ref(k.channels, fresh->GetLaneLength(), k.delays);
            ASSERT_EQ(ref.GetAllocatedLength(), fresh->GetAllocatedLength());
            const int resetAt = p == 4 ? 9000 : -1;
            const Buffers a = RenderDelay(*fresh, k, source, patterns[p], resetAt);
            const Buffers b = RenderDelay(ref, k, source, patterns[p], resetAt);
            for (int c = 0; c < k.numOut; ++c)
                EXPECT_EQ(FirstDifference(a[static_cast<size_t>(c)], b[static_cast<size_t>(c)]), -1)
                    << k.name << ", pattern " << p << ", output " << c;
        }
    }
}

// ---------------------------------------------------------------- the centre

namespace {

// The per-bin solution as it was, one bin at a time in double precision.
void RefSolveBins(const SAdvCenterBin* L, const SAdvCenterBin* R, const SAdvCenterBin* H, SAdvCenterBin* Cs,
                  SAdvCenterBin* Hs, int bins, double scale)
{
    for (int k = 0; k < bins; ++k)
    {
        Cs[k] = {0.0f, 0.0f};
        Hs[k] = {0.0f, 0.0f};
        const double lr = L[k].r, li = L[k].i;
        const double rr = R[k].r, ri = R[k].i;
        const double PL = lr * lr + li * li;
        const double PR = rr * rr + ri * ri;
        if (PL < 1e-20 || PR < 1e-20)
            continue;
        const double h = lr * rr + li * ri;
        const double mr = (h / PR) * rr + (h / PL) * lr;
        const double mi = (h / PR) * ri + (h / PL) * li;
        const double u = mr * mr + mi * mi;
        if (u <= 1e-12)
            continue;
        const double v = -((lr + rr) * mr + (li + ri) * mi);
        double w = (-v - std::sqrt(std::max(0.0, v * v - 4.0 * u * h))) / (2.0 * u) * scale;
        if (h < -1e-20)
            w *= 1.0 - h * h / (PL * PR);
        const float cr = static_cast<float>(w * mr);
        const float ci = static_cast<float>(w * mi);
        Cs[k] = {cr, ci};
        Hs[k] = {cr * H[k].r - ci * H[k].i, cr * H[k].i + ci * H[k].r};
    }
}

// The unit as it was: one sample at a time, worker 0 computing a block's
// whole frame the moment the block is complete. Its worker is the unit's own
// class (whose per-bin step is checked against RefSolveBins above).
class RefAdvCenter : public CEffDelayBase
{
public:
    RefAdvCenter() : CEffDelayBase(nullptr, 48000)
    {
        _AllocDrum(CEffAdvCenter::kDrumLength);
        ring = std::make_unique<SAdvCenterBuf[]>(CEffAdvCenter::kRingSize);
        for (int i = 0; i < CEffAdvCenter::kRingSize; ++i)
            ring[i].Clear();
        worker = std::make_unique<CEffAdvCenterThread>(ring.get(), CEffAdvCenter::kRingSize, 4096, 48000, 70.0f, 256);
        worker->SetOverlap(14);
        lrDelay = worker->GetLRDelay();
        outputOverlap = worker->GetOutputOverlap();
    }
    ~RefAdvCenter() override { worker.reset(); }

    float cg = 1.0f, mo = 0.0f, r = 1.0f, we = 1.0f, dr = 0.0f;

    void Reset() noexcept override
    {
        _ClearDrum();
        for (int i = 0; i < CEffAdvCenter::kRingSize; ++i)
            ring[i].Clear();
    }

    void ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept override
    {
        if (numIn < 2 || numOut < 2)
            return;
        const int nOut = std::min(numOut, 7);
        const int kRingSize = CEffAdvCenter::kRingSize;
        const int b = 256;
        const int ovOut = std::min(outputOverlap, kRingSize - 3);
        for (int i = 0; i < numSamples; ++i)
        {
            SAdvCenterBuf& w = ring[writeIndex];
            const SAdvCenterBuf& rd = ring[readIndex];
            w.left[sampleIndex] = in[0][i];
            w.right[sampleIndex] = in[1][i];
            _ToDrum(0, rd.left[sampleIndex]);
            _ToDrum(CEffAdvCenter::kRightLane, rd.right[sampleIndex]);
            if (warmUp < 1)
            {
                const float Ld = _FromDrum(lrDelay);
                const float Rd = _FromDrum(CEffAdvCenter::kRightLane + lrDelay);
                float cov = 0.0f, chp = 0.0f;
                for (int k = 0; k < ovOut; ++k)
                {
                    const int at = k * b + sampleIndex;
                    if (at >= 4096)
                        break;
                    const SAdvCenterBuf& f = ring[(readIndex - k + kRingSize) % kRingSize];
                    cov += f.C[at];
                    chp += f.Chp[at];
                }
                _ToDrum(CEffAdvCenter::kCentreLane, cov);
                const float Cd = _FromDrum(CEffAdvCenter::kCentreLane + CEffAdvCenter::kCentreDelay);
                out[0][i] = dr * Ld + we * (Ld - r * chp);
                out[1][i] = dr * Rd + we * (Rd - r * chp);
                if (nOut >= 3)
                    out[2][i] = we * (mo * (Ld + Rd) + cg * Cd);
                if (nOut >= 5)
                {
                    out[3][i] = Ld;
                    out[4][i] = Rd;
                }
                if (nOut >= 6)
                    out[5][i] = Cd;
                if (nOut >= 7)
                    out[6][i] = chp;
            }
            else
            {
                for (int c = 0; c < nOut; ++c)
                    if (c != 3 || nOut >= 5)
                        out[c][i] = 0.0f;
            }
            if (++sampleIndex == b)
            {
                worker->ProcessBuf(writeIndex, b);
                writeIndex = (writeIndex + 1) % kRingSize;
                readIndex = (readIndex + 1) % kRingSize;
                sampleIndex = 0;
                if (warmUp > 0)
                    --warmUp;
            }
            _AdvanceDrum();
        }
    }

private:
    std::unique_ptr<SAdvCenterBuf[]> ring;
    std::unique_ptr<CEffAdvCenterThread> worker;
    int lrDelay = 0, outputOverlap = 0;
    int writeIndex = 2, readIndex = 0, sampleIndex = 0, warmUp = 2;
};

SAdvCenterBin RandomBin(std::mt19937& rng)
{
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> exponent(-30, 30);
    const float scale = std::ldexp(1.0f, exponent(rng));
    switch (kind(rng))
    {
    case 0:
        return {0.0f, 0.0f};
    case 1:
        return {1e-11f * u(rng), 1e-11f * u(rng)}; // around the power floor
    default:
        return {scale * u(rng), scale * u(rng)};
    }
}

// The centre's vector kernels at most `bins` wide while it lives. Each width
// has a kernel of its own (and the scalar loops), so each is checked, not
// only the widest this machine runs.
class CKernelWidth
{
public:
    explicit CKernelWidth(int bins) : before(CEffAdvCenterThread::LimitKernelWidth(bins)) {}
    ~CKernelWidth() { CEffAdvCenterThread::LimitKernelWidth(before); }
    CKernelWidth(const CKernelWidth&) = delete;
    CKernelWidth& operator=(const CKernelWidth&) = delete;

private:
    int before;
};

constexpr int kKernelWidths[] = {8, 4, 1};

} // namespace

// Random spectra with every kind of bin the solution treats apart: empty or
// below the power floor on either side, identical, opposite, near-opposite,
// tiny and huge, and odd ranges so the scalar tail runs too; at every kernel
// width.
TEST(BlockPathsExact, PerBinSolutionMatchesTheScalarOne)
{
    constexpr int kBins = 2049;
    std::mt19937 rng(3);
    std::vector<SAdvCenterBin> L(kBins), R(kBins), H(kBins);
    std::vector<SAdvCenterBin> c1(kBins), h1(kBins), c2(kBins), h2(kBins);
    std::uniform_int_distribution<int> relation(0, 5);
    for (int round = 0; round < 40; ++round)
    {
        for (int k = 0; k < kBins; ++k)
        {
            L[static_cast<size_t>(k)] = RandomBin(rng);
            H[static_cast<size_t>(k)] = RandomBin(rng);
            const SAdvCenterBin l = L[static_cast<size_t>(k)];
            switch (relation(rng))
            {
            case 0:
                R[static_cast<size_t>(k)] = l; // pure centre
                break;
            case 1:
                R[static_cast<size_t>(k)] = {-l.r, -l.i}; // opposite phase
                break;
            case 2:
                R[static_cast<size_t>(k)] = {-l.r * 0.999f, -l.i * 1.001f};
                break;
            default:
                R[static_cast<size_t>(k)] = RandomBin(rng);
            }
        }
        const double scale = 1.0 / (14.0 * 4096.0);
        RefSolveBins(L.data(), R.data(), H.data(), c1.data(), h1.data(), kBins, scale);
        const int from = round % 7;
        const int to = kBins - (round % 5);
        for (int width : kKernelWidths)
        {
            const CKernelWidth limit(width);
            std::fill(c2.begin(), c2.end(), c1[0]);
            std::fill(h2.begin(), h2.end(), h1[0]);
            CEffAdvCenterThread::SolveBins(L.data(), R.data(), H.data(), c2.data(), h2.data(), from, to, scale);
            for (int k = from; k < to; ++k)
            {
                const size_t i = static_cast<size_t>(k);
                ASSERT_TRUE(SameBits(c1[i].r, c2[i].r) && SameBits(c1[i].i, c2[i].i) && SameBits(h1[i].r, h2[i].r)
                            && SameBits(h1[i].i, h2[i].i))
                    << "width " << width << ", round " << round << ", bin " << k << ": " << c1[i].r << " " << c2[i].r
                    << " " << c1[i].i << " " << c2[i].i << " " << h1[i].r << " " << h2[i].r << " " << h1[i].i << " "
                    << h2[i].i;
            }
            // Bins outside [from, to) are left alone.
            for (int k = 0; k < from; ++k)
                ASSERT_TRUE(SameBits(c2[static_cast<size_t>(k)].r, c1[0].r)) << "width " << width << ", bin " << k;
            for (int k = to; k < kBins; ++k)
                ASSERT_TRUE(SameBits(c2[static_cast<size_t>(k)].r, c1[0].r)) << "width " << width << ", bin " << k;
        }
    }
}

// The passes that split a complex transform into a real one's half spectrum
// and join it back, against the bin-at-a-time formulas, on random data with
// half lengths that leave every vector width a scalar tail.
TEST(BlockPathsExact, RealTransformPassesMatchTheScalarOnes)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int half : {2048, 1037, 17, 9, 2})
    {
        std::vector<float> z(static_cast<size_t>(2 * half)), z1(z.size()), z2(z.size());
        std::vector<SAdvCenterBin> w(static_cast<size_t>(half)), spec(static_cast<size_t>(half + 1));
        std::vector<SAdvCenterBin> s1(spec.size()), s2(spec.size());
        for (float& x : z)
            x = u(rng) * 1000.0f;
        for (auto& b : spec)
            b = {u(rng), u(rng)};
        for (int k = 0; k < half; ++k)
        {
            const double phase = -3.14159265358979323846 * k / half;
            w[static_cast<size_t>(k)] = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
        }
        for (int k = 1; k < half; ++k)
        {
            const auto i = static_cast<size_t>(k);
            const auto j = static_cast<size_t>(half - k);
            {
                const float er = z[2 * i] + z[2 * j], ei = z[2 * i + 1] + -z[2 * j + 1];
                const float dr = z[2 * i] - z[2 * j], di = z[2 * i + 1] - -z[2 * j + 1];
                const float tr = w[i].r * di + w[i].i * dr;
                const float ti = w[i].i * di - w[i].r * dr;
                s1[i] = {0.5f * (er + tr), 0.5f * (ei + ti)};
            }
            const float er = spec[i].r + spec[j].r, ei = spec[i].i + -spec[j].i;
            const float dr = spec[i].r - spec[j].r, di = spec[i].i - -spec[j].i;
            const float orr = dr * w[i].r + di * w[i].i;
            const float oi = di * w[i].r - dr * w[i].i;
            z1[2 * i] = er - oi;
            z1[2 * i + 1] = ei + orr;
        }
        for (int width : kKernelWidths)
        {
            const CKernelWidth limit(width);
            std::fill(s2.begin(), s2.end(), SAdvCenterBin{});
            std::fill(z2.begin(), z2.end(), 0.0f);
            CEffAdvCenterThread::SplitHalves(z.data(), w.data(), s2.data(), half);
            CEffAdvCenterThread::JoinHalves(spec.data(), w.data(), z2.data(), half);
            for (int k = 1; k < half; ++k)
            {
                const auto i = static_cast<size_t>(k);
                ASSERT_TRUE(SameBits(s1[i].r, s2[i].r) && SameBits(s1[i].i, s2[i].i))
                    << "width " << width << ", split, half " << half << ", bin " << k << ": " << s1[i].r << " "
                    << s2[i].r;
                ASSERT_TRUE(SameBits(z1[2 * i], z2[2 * i]) && SameBits(z1[2 * i + 1], z2[2 * i + 1]))
                    << "width " << width << ", join, half " << half << ", bin " << k << ": " << z1[2 * i] << " "
                    << z2[2 * i];
            }
        }
    }
}

// The whole unit: frames spread over the blocks before they are due, the
// output computed in runs, against the sample-by-sample unit, over host
// blocks from 1 to 4096 samples, every output count, and a Reset in the
// middle of a frame's steps.
TEST(BlockPathsExact, AdvancedCentreMatchesTheSampleBySampleUnit)
{
    constexpr int kTotal = 72000;
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> l(kTotal), r(kTotal);
    for (int i = 0; i < kTotal; ++i)
    {
        // A shared centre, panned sides and a stretch of opposite phase.
        const float c = u(rng), a = u(rng), b = u(rng);
        const bool opposite = i > 40000 && i < 50000;
        l[static_cast<size_t>(i)] = c + 0.5f * a;
        r[static_cast<size_t>(i)] = (opposite ? -c : c) + 0.5f * b;
    }
    const std::vector<std::vector<int>> patterns = {{64}, {1}, {256}, {4096}, {100, 37, 1000, 255, 257, 3},
                                                    BlockPattern(9, 60, 1500)};
    for (size_t p = 0; p < patterns.size(); ++p)
        for (int numOut : {7, 5, 4, 3, 2})
        {
            if (numOut != 7 && p != 0 && p != 4)
                continue;
            CEffAdvCenter unit(nullptr, 48000);
            RefAdvCenter ref;
            unit.SetCGain(0.4677f);
            unit.SetMono(0.3715f);
            unit.SetC2LR(0.5012f);
            ref.cg = unit.GetCGain();
            ref.mo = unit.GetMono();
            ref.r = unit.GetRemoval();
            Buffers a(7, std::vector<float>(kTotal, 9.0f)), b(7, std::vector<float>(kTotal, 9.0f));
            size_t which = 0;
            const int resetAt = p == 0 ? 30000 + 64 * 2 : (p == 4 ? 50001 : -1);
            for (int done = 0; done < kTotal;)
            {
                const int n = std::min(patterns[p][which++ % patterns[p].size()], kTotal - done);
                if (done <= resetAt && resetAt < done + n)
                {
                    unit.Reset();
                    ref.Reset();
                }
                float* ip[2] = {l.data() + done, r.data() + done};
                float* oa[7];
                float* ob[7];
                for (size_t c = 0; c < 7; ++c)
                {
                    oa[c] = a[c].data() + done;
                    ob[c] = b[c].data() + done;
                }
                unit.ProcessBlock(ip, oa, 2, numOut, n);
                ref.ProcessBlock(ip, ob, 2, numOut, n);
                done += n;
            }
            for (size_t c = 0; c < 7; ++c)
                EXPECT_EQ(FirstDifference(a[c], b[c]), -1) << "pattern " << p << ", " << numOut << " outputs, output " << c;
        }
}

// ---------------------------------------------------------------- the taps

namespace {

class TapRunsExact : public qp_test::BundleFolder
{
};

} // namespace

// The tap-delay unit's per-sample path, now computed in runs of samples,
// against its sample-by-sample operation (the base class's loop over
// _ProcessSample, which filters and taps one sample at a time), over more
// than one turn of the drum, with one and two table inputs, three sets,
// other rates and spreads, and host blocks up to the largest of the path.
TEST_F(TapRunsExact, TapRunsMatchTheSampleBySampleOperation)
{
    struct SCase
    {
        int group, numIn, rate;
        float spread;
        bool addCenter;
        int table;
        int sets;
    };
    const SCase cases[] = {
        {kGroupLR, 2, 48000, 1.0f, false, 1, 2},
        {kGroupLR, 1, 48000, 1.0f, false, 2, 2},
        {kGroupHLHR, 2, 44100, 1.7f, true, 1, 3},
        {kGroupHLsHRs, 1, 96000, 3.0f, true, 2, 3},
        {kGroupC, 2, 48000, 0.5f, false, 1, 1},
    };
    const std::vector<std::vector<int>> patterns = {{511}, {64}, {1, 255, 100, 3}, BlockPattern(17, 50, 511)};
    constexpr int kTotal = 120000; // past the end of the two-lane drum (104508)
    for (const SCase& c : cases)
        for (size_t p = 0; p < patterns.size(); ++p)
        {
            SCOPED_TRACE(testing::Message() << "group " << c.group << ", " << c.numIn << " inputs, pattern " << p);
            CEffTapDelay a(nullptr, c.rate, 256, c.group);
            CEffTapDelay b(nullptr, c.rate, 256, c.group);
            for (CEffTapDelay* u : {&a, &b})
            {
                u->SetGlobalDry(0.8f);
                u->SetGlobalEarly(1.3f);
                u->SetDry(0.9f);
                u->SetEarly(0.7f);
                ASSERT_TRUE(u->ReadAmbienceFile(c.table, c.numIn, false));
                u->SetAddCenter(c.addCenter, false);
                u->SetSpread(c.spread, false);
            }
            Buffers in = qp_test::NoiseChannels(c.numIn, static_cast<size_t>(kTotal), static_cast<unsigned>(p) + 5);
            Buffers ya(3, std::vector<float>(kTotal, 5.0f)), yb(3, std::vector<float>(kTotal, 5.0f));
            auto pointers = [&](Buffers& bufs, int at) {
                std::vector<float*> v;
                for (auto& ch : bufs)
                    v.push_back(ch.data() + at);
                return v;
            };
            // One sample through the block path takes the gains over in both.
            {
                auto ip = pointers(in, 0);
                auto oa = pointers(ya, 0);
                auto ob = pointers(yb, 0);
                a.ProcessBlock(ip.data(), oa.data(), c.numIn, c.sets, 1);
                b.ProcessBlock(ip.data(), ob.data(), c.numIn, c.sets, 1);
            }
            size_t which = 0;
            for (int done = 1; done < kTotal;)
            {
                const int n = std::min(patterns[p][which++ % patterns[p].size()], kTotal - done);
                auto ip = pointers(in, done);
                auto oa = pointers(ya, done);
                a.ProcessBlock(ip.data(), oa.data(), c.numIn, c.sets, n);
                done += n;
            }
            {
                auto ip = pointers(in, 1);
                auto ob = pointers(yb, 1);
                b.CEffDelayBase::ProcessBlock(ip.data(), ob.data(), c.numIn, c.sets, kTotal - 1);
            }
            for (int s = 0; s < c.sets; ++s)
                EXPECT_EQ(FirstDifference(ya[static_cast<size_t>(s)], yb[static_cast<size_t>(s)]), -1) << "set " << s;
            EXPECT_GT(tap_test::MaxAbs(ya[static_cast<size_t>(c.sets - 1)]), 0.01f);
        }
}

// ---------------------------------------------------------------- the filter

// The filter runs up to four channels in one loop; each channel must come out
// as when it is filtered alone (one channel per call is the plain
// one-channel recursion): every type, 1 to 15 channels, in place, separate,
// crossed (a channel's output is another's input: filtered one at a time),
// a null channel, blocks of every size.
TEST(BlockPathsExact, FilterChannelsTogetherMatchOneAtATime)
{
    constexpr int kTotal = 6000;
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const std::vector<int> blocks = BlockPattern(2, 30, 700);
    for (int type = 1; type <= 8; ++type)
        for (int channels : {1, 2, 3, 4, 5, 8, 15})
            for (int layout = 0; layout < 4; ++layout) // 0 in place, 1 separate, 2 crossed, 3 a null channel
            {
                SCOPED_TRACE(testing::Message() << "type " << type << ", " << channels << " channels, layout " << layout);
                CEffIIR together(nullptr, 48000, type);
                together.SetParameters(700.0f + 300.0f * static_cast<float>(type), 4.5f, 0.8f);
                std::vector<std::unique_ptr<CEffIIR>> alone;
                for (int c = 0; c < channels; ++c)
                {
                    alone.push_back(std::make_unique<CEffIIR>(nullptr, 48000, type));
                    alone.back()->SetParameters(700.0f + 300.0f * static_cast<float>(type), 4.5f, 0.8f);
                }
                Buffers src(static_cast<size_t>(channels + 1), std::vector<float>(kTotal));
                for (auto& ch : src)
                    for (float& x : ch)
                        x = d(rng);
                Buffers a = src, b = src;
                Buffers sepA(static_cast<size_t>(channels), std::vector<float>(kTotal, 3.0f));
                Buffers sepB = sepA;
                size_t which = 0;
                for (int done = 0; done < kTotal;)
                {
                    const int n = std::min(blocks[which++ % blocks.size()], kTotal - done);
                    std::vector<float*> ia, oa, ib, ob;
                    for (int c = 0; c < channels; ++c)
                    {
                        const size_t k = static_cast<size_t>(c);
                        ia.push_back(a[k].data() + done);
                        ib.push_back(b[k].data() + done);
                        if (layout == 1)
                        {
                            oa.push_back(sepA[k].data() + done);
                            ob.push_back(sepB[k].data() + done);
                        }
                        else if (layout == 2)
                        {
                            oa.push_back(a[k + 1].data() + done);
                            ob.push_back(b[k + 1].data() + done);
                        }
                        else
                        {
                            oa.push_back(ia.back());
                            ob.push_back(ib.back());
                        }
                    }
                    if (layout == 3 && channels > 2)
                        ia[1] = ib[1] = nullptr;
                    together.ProcessBlock(ia.data(), oa.data(), channels, channels, n);
                    for (int c = 0; c < channels; ++c)
                        if (ib[static_cast<size_t>(c)] != nullptr)
                            alone[static_cast<size_t>(c)]->ProcessBlock(&ib[static_cast<size_t>(c)],
                                                                        &ob[static_cast<size_t>(c)], 1, 1, n);
                    done += n;
                }
                for (size_t c = 0; c < a.size(); ++c)
                    ASSERT_EQ(FirstDifference(a[c], b[c]), -1) << "buffer " << c;
                for (size_t c = 0; c < sepA.size(); ++c)
                    ASSERT_EQ(FirstDifference(sepA[c], sepB[c]), -1) << "output " << c;
            }
}

// ---------------------------------------------------------------- the drums

namespace {

// Both drums with their block operations beside the per-sample ones.
template <class Drum>
class DrumProbe : public Drum
{
public:
    explicit DrumProbe(int length) : Drum(nullptr, 48000) { Drum::_AllocDrum(length); }
    using Drum::_AdvanceDrum;
    using Drum::_AdvanceDrumBy;
    using Drum::_FromDrum;
    using Drum::_FromDrumRun;
    using Drum::_ToDrum;
    using Drum::_ToDrumRun;
};

// The same random runs of writes and of reads on two drums, one sample at a
// time and as block operations: every read and, at the end, every place of
// the drum must agree.
template <class Drum>
void CompareDrums(int length, int places, unsigned seed)
{
    DrumProbe<Drum> one(length), runs(length);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> v(-1.0f, 1.0f);
    std::uniform_int_distribution<int> offset(0, places - 1);
    std::uniform_int_distribution<int> runLength(1, places);
    std::vector<float> buf(static_cast<size_t>(places)), a(static_cast<size_t>(places)), b(static_cast<size_t>(places));
    for (int step = 0; step < 300; ++step)
    {
        const int m = runLength(rng);
        const int k = offset(rng);
        if (step % 2 == 0)
        {
            for (int j = 0; j < m; ++j)
                buf[static_cast<size_t>(j)] = v(rng);
            for (int j = 0; j < m; ++j)
            {
                one._ToDrum(k, buf[static_cast<size_t>(j)]);
                one._AdvanceDrum();
            }
            runs._ToDrumRun(k, buf.data(), m);
        }
        else
        {
            for (int j = 0; j < m; ++j)
            {
                a[static_cast<size_t>(j)] = one._FromDrum(k);
                one._AdvanceDrum();
            }
            runs._FromDrumRun(k, b.data(), m);
            ASSERT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * static_cast<size_t>(m)))
                << "step " << step << ", offset " << k << ", run " << m;
        }
        runs._AdvanceDrumBy(m);
    }
    for (int k = 0; k < places; ++k)
        ASSERT_TRUE(SameBits(one._FromDrum(k), runs._FromDrum(k))) << "place " << k;
}

} // namespace

// The block operations of both drums, on which the delay, the centre and the
// taps stand, against the per-sample ones: runs from one sample to a whole
// drum, at every offset, across the wrap.
TEST(BlockPathsExact, DrumRunsMatchSampleBySampleOperations)
{
    CompareDrums<CEffDelayBase>(1, 1, 1);
    CompareDrums<CEffDelayBase>(7, 7, 2);
    CompareDrums<CEffDelayBase>(1000, 1000, 3);
    CompareDrums<CEffDelayBaseBin>(2, 2, 4);
    CompareDrums<CEffDelayBaseBin>(1000, 1024, 5); // allocated 1024
    CompareDrums<CEffDelayBaseBin>(4096, 4096, 6);
}

// The convolution path's direct taps, now read in runs: with the early gain
// at 0 the outputs are the direct taps times the dry gain, filtered; against
// the same sums taken from the input history with the unit's own tables.
TEST_F(TapRunsExact, EnginePathDirectTapsMatchTheHistory)
{
    const CKeepTapEngineAtStart keepEngine;
    constexpr int kBlock = 1024;
    constexpr int kTotal = 110 * kBlock; // past the end of the two-lane drum
    for (int numIn : {2, 1})
    {
        SCOPED_TRACE(testing::Message() << numIn << " inputs");
        CEffTapDelay unit(nullptr, 48000, kBlock, kGroupHLHR);
        unit.SetGlobalDry(1.0f);
        unit.SetDry(0.75f);
        unit.SetGlobalEarly(1.0f);
        unit.SetEarly(0.0f);
        ASSERT_TRUE(unit.ReadAmbienceFile(1, numIn, false));
        unit.SetAddCenter(true, false);
        unit.SetSpread(1.3f, true);
        const STapCoeffs c = unit.GetCoeffs();
        ASSERT_EQ(c.sets, 3);
        Buffers in = qp_test::NoiseChannels(numIn, static_cast<size_t>(kTotal), static_cast<unsigned>(numIn));
        Buffers y(3, std::vector<float>(kTotal));
        for (int done = 0; done < kTotal; done += kBlock)
        {
            float* ip[2] = {in[0].data() + done, in[static_cast<size_t>(numIn - 1)].data() + done};
            float* op[3] = {y[0].data() + done, y[1].data() + done, y[2].data() + done};
            unit.ProcessBlock(ip, op, numIn, 3, kBlock);
        }
        // The expected: per set, the two direct taps of the history (side 1
        // lies a lane further on), times the dry gain (dry B for set 2).
        Buffers e(3, std::vector<float>(kTotal));
        auto history = [&](int offset, int i) {
            const int side = offset >= CEffTapDelay::kLaneOffset ? 1 : 0;
            const int back = offset - side * CEffTapDelay::kLaneOffset;
            return i - back >= 0 ? in[static_cast<size_t>(std::min(side, numIn - 1))][static_cast<size_t>(i - back)] : 0.0f;
        };
        for (int s = 0; s < 3; ++s)
        {
            const float dry = 0.75f * 1.0f * unit.GetGainFactors()[s < 2 ? 0 : 2];
            for (int i = 0; i < kTotal; ++i)
            {
                const float direct = history(c.direct[s][0].offset, i) * c.direct[s][0].gain
                                     + history(c.direct[s][1].offset, i) * c.direct[s][1].gain;
                e[static_cast<size_t>(s)][static_cast<size_t>(i)] = direct * dry;
            }
        }
        CEffIIR filter(nullptr, 48000, CEffIIR::kPeaking);
        filter.SetParameters(9000.0f, -1.5f, 1.0f);
        float* ep[3] = {e[0].data(), e[1].data(), e[2].data()};
        filter.ProcessBlock(ep, ep, 3, 3, kTotal);
        for (size_t s = 0; s < 3; ++s)
        {
            long bad = -1;
            for (size_t i = 0; i < static_cast<size_t>(kTotal) && bad < 0; ++i)
                if (!(y[s][i] == e[s][i]))
                    bad = static_cast<long>(i);
            EXPECT_EQ(bad, -1) << "set " << s;
        }
    }
}

// ------------------------------------------------ the convolution unit

// The engine's spread stages close each sum a quarter of the bins per call
// (the products with the newest spectrum, then the inverse transform) instead
// of in the call that completes the forward transform. The Large room through
// the upper group with its extra centre (the tail stage's 9 partitions, a
// middle stage below 257 samples), the one-pass close as the reference.
class ConvSpreadCloseExact : public qp_test::BundleFolder
{
};

TEST_F(ConvSpreadCloseExact, LargeRoomMatchesTheOnePassClose)
{
    constexpr int kTotal = 60000; // the tail's latency and several of its partitions
    Buffers in = qp_test::NoiseChannels(2, static_cast<size_t>(kTotal), 17);
    for (int block : {64, 200, 512})
    {
        Buffers out[2];
        for (int spread = 0; spread < 2; ++spread)
        {
            SCONVOLUTION::TDLine::set_spread_close(spread == 1);
            CEffConvolution unit(nullptr, 48000, block, kGroupHLHR);
            unit.SetAddCenter(true);
            ASSERT_TRUE(unit.LoadIR("QPLarge.zir", 2));
            out[spread] = conv_unit_test::Render(unit, in, 3, block, true);
        }
        SCONVOLUTION::TDLine::set_spread_close(true);
        for (size_t o = 0; o < 3; ++o)
        {
            EXPECT_EQ(FirstDifference(out[0][o], out[1][o]), -1) << "block " << block << " output " << o;
            EXPECT_GT(conv_unit_test::Peak(out[1][o], kTotal), 1e-3) << "block " << block << " output " << o;
        }
    }
}

} // namespace block_paths_exact_test
