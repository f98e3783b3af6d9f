#include "EffAdvCenterThread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "convolution/sconv_fft.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

void SAdvCenterBuf::Clear() noexcept
{
    std::memset(left, 0, sizeof(left));
    std::memset(right, 0, sizeof(right));
    std::memset(C, 0, sizeof(C));
    std::memset(Chp, 0, sizeof(Chp));
}

namespace {

// Zeroth-order modified Bessel function by its power series, in single
// precision, given half its argument.
float BesselI0(float halfArg) noexcept
{
    float sum = 1.0f;
    float t = 1.0f;
    for (int j = 1; j <= 25; ++j)
    {
        t *= halfArg / static_cast<float>(j);
        const float term = t * t;
        sum += term;
        if (term < 1e-8f * sum)
            break;
    }
    return sum;
}

#if defined(__x86_64__) || defined(__i386__)
bool HasAvx2() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
const bool g_hasAvx2 = HasAvx2();

bool HasAvx512() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")
           && __builtin_cpu_supports("avx512dq");
}

// Bins the widest kernel this CPU runs takes at a time (8, 4, or 1: scalar),
// and the widest in use (tests narrow it).
const int g_cpuWidest = HasAvx512() ? 8 : (g_hasAvx2 ? 4 : 1);
std::atomic<int> g_widest{g_cpuWidest};

// dst[j] = a[j] b[j] for j < n.
__attribute__((target("avx2"))) void MultiplyAvx2(float* dst, const float* a, const float* b, int n) noexcept
{
    int j = 0;
    for (; j + 8 <= n; j += 8)
        _mm256_storeu_ps(dst + j, _mm256_mul_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j)));
    for (; j < n; ++j)
        dst[j] = a[j] * b[j];
}

// The operations of the vector kernels (EffAdvCenterWide.inc) per width:
// those that are one instruction at every width come from
// EffAdvCenterWideOps.inc, the rest are the width's own. F holds kBins bins
// as float pairs, D one part of kBins bins in double precision, H one part
// in single precision, M a per-bin test. No fused multiply-add: AVX-512
// brings it and it would round differently (clang: -ffp-contract=off for
// the whole tree).
#if defined(__clang__)
#define QP_ADVC_WIDE4 __attribute__((target("avx2")))
#define QP_ADVC_WIDE8 __attribute__((target("avx512f,avx512vl,avx512dq")))
#else
#define QP_ADVC_WIDE4 __attribute__((target("avx2"), optimize("fp-contract=off")))
#define QP_ADVC_WIDE8 __attribute__((target("avx512f,avx512vl,avx512dq"), optimize("fp-contract=off")))
#endif
#define QP_ADVC_OPS4 QP_ADVC_WIDE4 __attribute__((always_inline)) static inline
#define QP_ADVC_OPS8 QP_ADVC_WIDE8 __attribute__((always_inline)) static inline

struct SWide4
{
    static constexpr int kBins = 4;
    using F = __m256;
    using D = __m256d;
    using H = __m128;
    using M = __m256d; // all ones where the test holds

#define QP_OPS QP_ADVC_OPS4
#define QP_MM(op) _mm256_##op
#define QP_MMH(op) _mm_##op
#include "EffAdvCenterWideOps.inc"
#undef QP_MMH
#undef QP_MM
#undef QP_OPS

    // The bins at p in reverse order, conjugated. A bin is a 64-bit lane, so
    // the reversal is one lane permutation.
    QP_ADVC_OPS4 F LoadReversedConj(const float* p) noexcept
    {
        const __m256 v = _mm256_loadu_ps(p);
        const __m256 r = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(0, 1, 2, 3)));
        return _mm256_xor_ps(r, _mm256_castsi256_ps(_mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ULL))));
    }
    QP_ADVC_OPS4 F DupReal(F v) noexcept { return _mm256_moveldup_ps(v); }
    QP_ADVC_OPS4 F DupImag(F v) noexcept { return _mm256_movehdup_ps(v); }
    // Real parts from re, imaginary parts from im.
    QP_ADVC_OPS4 F Interleave(F re, F im) noexcept { return _mm256_blend_ps(re, im, 0xAA); }

    QP_ADVC_OPS4 void LoadBins(const SAdvCenterBin* p, D& re, D& im) noexcept
    {
        const __m128 a = _mm_loadu_ps(&p[0].r); // r0 i0 r1 i1
        const __m128 b = _mm_loadu_ps(&p[2].r); // r2 i2 r3 i3
        re = _mm256_cvtps_pd(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        im = _mm256_cvtps_pd(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    QP_ADVC_OPS4 M Less(D a, D b) noexcept { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    QP_ADVC_OPS4 bool Any(M m) noexcept { return _mm256_movemask_pd(m) != 0; }
    QP_ADVC_OPS4 D Select(M m, D yes, D no) noexcept { return _mm256_blendv_pd(no, yes, m); }
    // PL >= tiny, PR >= tiny and u > floor, each false for NaN.
    QP_ADVC_OPS4 M Kept(D PL, D PR, D u, D tiny, D floorU) noexcept
    {
        return _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(PL, tiny, _CMP_NLT_UQ), _mm256_cmp_pd(PR, tiny, _CMP_NLT_UQ)),
                             _mm256_cmp_pd(u, floorU, _CMP_NLE_UQ));
    }
    QP_ADVC_OPS4 H ZeroUnless(M m, H a) noexcept
    {
        // All-ones lanes become NaN: only the sign of the test matters.
        const __m128 keep = _mm_castsi128_ps(_mm_srai_epi32(_mm_castps_si128(_mm256_cvtpd_ps(m)), 31));
        return _mm_and_ps(a, keep);
    }
    QP_ADVC_OPS4 void LoadHalves(const SAdvCenterBin* p, H& re, H& im) noexcept
    {
        const __m128 a = _mm_loadu_ps(&p[0].r);
        const __m128 b = _mm_loadu_ps(&p[2].r);
        re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    }
    QP_ADVC_OPS4 void StoreBins(SAdvCenterBin* p, H re, H im) noexcept
    {
        _mm_storeu_ps(&p[0].r, _mm_unpacklo_ps(re, im));
        _mm_storeu_ps(&p[2].r, _mm_unpackhi_ps(re, im));
    }
};

// GCC 12's AVX-512 conversions and unmasked permutes start from an
// "undefined" register it then reports as maybe uninitialised; the masked
// forms below name every lane's source where they can.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

struct SWide8
{
    static constexpr int kBins = 8;
    using F = __m512;
    using D = __m512d;
    using H = __m256;
    using M = __mmask8;

#define QP_OPS QP_ADVC_OPS8
#define QP_MM(op) _mm512_##op
#define QP_MMH(op) _mm256_##op
#include "EffAdvCenterWideOps.inc"
#undef QP_MMH
#undef QP_MM
#undef QP_OPS

    QP_ADVC_OPS8 F LoadReversedConj(const float* p) noexcept
    {
        const __m512d v = _mm512_castps_pd(_mm512_loadu_ps(p));
        const __m512 r =
            _mm512_castpd_ps(_mm512_mask_permutexvar_pd(v, 0xFF, _mm512_setr_epi64(7, 6, 5, 4, 3, 2, 1, 0), v));
        return _mm512_castsi512_ps(
            _mm512_xor_si512(_mm512_castps_si512(r), _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL))));
    }
    QP_ADVC_OPS8 F DupReal(F v) noexcept { return _mm512_mask_moveldup_ps(v, 0xFFFF, v); }
    QP_ADVC_OPS8 F DupImag(F v) noexcept { return _mm512_mask_movehdup_ps(v, 0xFFFF, v); }
    QP_ADVC_OPS8 F Interleave(F re, F im) noexcept { return _mm512_mask_blend_ps(0xAAAA, re, im); }

    // Eight bins' real parts in the low half, imaginary parts in the high one.
    QP_ADVC_OPS8 __m512 Deinterleave(const SAdvCenterBin* p) noexcept
    {
        const __m512i order = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
        return _mm512_permutexvar_ps(order, _mm512_loadu_ps(&p[0].r));
    }
    QP_ADVC_OPS8 void LoadHalves(const SAdvCenterBin* p, H& re, H& im) noexcept
    {
        const __m512 s = Deinterleave(p);
        re = _mm512_castps512_ps256(s);
        im = _mm512_extractf32x8_ps(s, 1);
    }
    QP_ADVC_OPS8 void LoadBins(const SAdvCenterBin* p, D& re, D& im) noexcept
    {
        H r, i;
        LoadHalves(p, r, i);
        re = _mm512_cvtps_pd(r);
        im = _mm512_cvtps_pd(i);
    }
    QP_ADVC_OPS8 M Less(D a, D b) noexcept { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    QP_ADVC_OPS8 bool Any(M m) noexcept { return m != 0; }
    QP_ADVC_OPS8 D Select(M m, D yes, D no) noexcept { return _mm512_mask_mov_pd(no, m, yes); }
    QP_ADVC_OPS8 M Kept(D PL, D PR, D u, D tiny, D floorU) noexcept
    {
        return _mm512_cmp_pd_mask(PL, tiny, _CMP_NLT_UQ) & _mm512_cmp_pd_mask(PR, tiny, _CMP_NLT_UQ)
               & _mm512_cmp_pd_mask(u, floorU, _CMP_NLE_UQ);
    }
    QP_ADVC_OPS8 H ZeroUnless(M m, H a) noexcept { return _mm256_maskz_mov_ps(m, a); }
    QP_ADVC_OPS8 void StoreBins(SAdvCenterBin* p, H re, H im) noexcept
    {
        const __m512i order = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        _mm512_storeu_ps(&p[0].r,
                         _mm512_permutex2var_ps(_mm512_castps256_ps512(re), order, _mm512_castps256_ps512(im)));
    }
};

// The kernels, once per width from one body.
namespace wide4 {
using W = SWide4;
#define QP_WIDE QP_ADVC_WIDE4
#include "EffAdvCenterWide.inc"
#undef QP_WIDE
} // namespace wide4

namespace wide8 {
using W = SWide8;
#define QP_WIDE QP_ADVC_WIDE8
#include "EffAdvCenterWide.inc"
#undef QP_WIDE
} // namespace wide8

#pragma GCC diagnostic pop
#undef QP_ADVC_WIDE4
#undef QP_ADVC_WIDE8
#undef QP_ADVC_OPS4
#undef QP_ADVC_OPS8
#endif

void Multiply(float* dst, const float* a, const float* b, int n) noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    if (g_hasAvx2)
    {
        MultiplyAvx2(dst, a, b, n);
        return;
    }
#endif
    for (int j = 0; j < n; ++j)
        dst[j] = a[j] * b[j];
}

} // namespace

bool CEffAdvCenterThread::LayoutFits(int blockSize, int blocks, int ringSize) noexcept
{
    if (blockSize < 16 || blockSize > SAdvCenterBuf::kMaxBlock || blocks < 1)
        return false;
    if (blocks * blockSize + kFirSpan > SAdvCenterBuf::kFrame)
        return false;
    // The frame's blocks, and the frames summed for one output sample plus
    // the two blocks of look-ahead, must all be distinct places of the ring.
    const int outputOverlap = (blockSize * (blocks + 1) + 255) / blockSize;
    return blocks < ringSize && outputOverlap + 2 < ringSize;
}

CEffAdvCenterThread::CEffAdvCenterThread(SAdvCenterBuf* ringIn, int ringSizeIn, int fftSizeIn, int sampleRateIn,
                                         float lowLimitIn, int blockSizeIn)
    : juce::Thread("AdvCenterThread"),
      ring(ringIn),
      ringSize(ringSizeIn),
      fftSize(SAdvCenterBuf::kFrame),
      sampleRate(sampleRateIn),
      blockSize(std::clamp(blockSizeIn, 16, SAdvCenterBuf::kMaxBlock)),
      overlap(SAdvCenterBuf::kFrame / (2 * blockSize)),
      lowLimit(lowLimitIn)
{
    jassert(fftSizeIn == SAdvCenterBuf::kFrame);
    juce::ignoreUnused(fftSizeIn);
    const int N = fftSize;
    const int bins = N / 2 + 1;
    fftIp = std::make_unique<int[]>(static_cast<size_t>(SCONVOLUTION::fft_table_ints(N)));
    fftW = std::make_unique<float[]>(static_cast<size_t>(SCONVOLUTION::fft_table_floats(N)));
    SCONVOLUTION::fft_tables_init(N, fftIp.get(), fftW.get());
    twiddle = std::make_unique<SAdvCenterBin[]>(static_cast<size_t>(N / 2));
    for (int k = 0; k < N / 2; ++k)
    {
        const double phase = -2.0 * juce::MathConstants<double>::pi * k / N;
        twiddle[static_cast<size_t>(k)] = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
    }
    for (auto* s : {&specL, &specR, &specC, &specChp})
        *s = std::make_unique<SAdvCenterBin[]>(static_cast<size_t>(bins));
    timeL = std::make_unique<SFrame>(); // value-initialised: zero
    timeR = std::make_unique<SFrame>();
    designWork = std::make_unique<float[]>(static_cast<size_t>(N));
    for (SShape* shape : {&shapes[0], &shapes[1], &shapes[2], &design})
    {
        shape->bass = std::make_unique<SAdvCenterBin[]>(static_cast<size_t>(bins));
        shape->winA = std::make_unique<float[]>(static_cast<size_t>(N));
        shape->winS = std::make_unique<float[]>(static_cast<size_t>(N));
    }

    // Windows for the initial overlap and the filter, installed at once.
    {
        const std::scoped_lock lock(designLock);
        MakeTriangleWindow(design.winA.get(), overlap * blockSize, false, overlap);
        MakeTriangleWindow(design.winS.get(), overlap * blockSize + 512, false, overlap);
        design.overlap = overlap;
    }
    MakeBassFIR(kFirSpan - 2);
    InstallPending();
    startThread();
}

CEffAdvCenterThread::~CEffAdvCenterThread()
{
    StopThread();
}

void CEffAdvCenterThread::StopThread()
{
    signalThreadShouldExit();
    wake.signal();
    stopThread(-1);
}

int CEffAdvCenterThread::GetOutputOverlap() const noexcept
{
    return (blockSize * (overlap + 1) + 255) / blockSize;
}

int CEffAdvCenterThread::GetLRDelay() const noexcept
{
    return (overlap - 1) * blockSize + kFirSpan / 2 - 1;
}

int CEffAdvCenterThread::GetTaskCount() const
{
    const juce::ScopedLock sl(queueLock);
    return taskCount;
}

void CEffAdvCenterThread::MakeTriangleWindow(float* w, int length, bool wide, int blocks) const noexcept
{
    const float peak = 2.0f * static_cast<float>(blockSize * blocks + (wide ? 512 : 0)) / static_cast<float>(length);
    const int m = std::min((length + 1) & ~1, fftSize);
    const int half = m / 2;
    for (int j = 0; j < half; ++j)
    {
        w[j] = static_cast<float>(j) * peak / static_cast<float>(half);
        w[half + j] = peak - static_cast<float>(j) * peak / static_cast<float>(half);
    }
    std::fill(w + m, w + fftSize, 0.0f);
}

bool CEffAdvCenterThread::SetOverlap(int blocks)
{
    if (!LayoutFits(blockSize, blocks, ringSize))
        return false;
    const std::scoped_lock lock(designLock);
    overlap = blocks;
    MakeTriangleWindow(design.winA.get(), blocks * blockSize, false, blocks);
    MakeTriangleWindow(design.winS.get(), blocks * blockSize + 512, false, blocks);
    design.overlap = blocks;
    PublishDesign();
    return true;
}

void CEffAdvCenterThread::SetLowLimit(float hz)
{
    {
        const std::scoped_lock lock(designLock);
        lowLimit = std::isfinite(hz) ? hz : 0.0f;
    }
    MakeBassFIR(kFirSpan - 2);
}

void CEffAdvCenterThread::MakeBassTaps(float* work, int N, int taps, float lowLimit, int sampleRate) noexcept
{
    taps = std::clamp(taps, 2, kFirSpan - 2);
    const int K = (taps + 1) / 2;
    std::fill(work, work + N, 0.0f);

    // A corner at or above a quarter of the rate leaves no useful pass band:
    // such a value (or an unknown rate) gives the pure delay of a zero corner.
    const float fc = sampleRate > 0 ? lowLimit / static_cast<float>(sampleRate) : 0.0f;
    if (!(fc > 0.0f) || fc >= 0.25f)
    {
        work[K] = 1.0f;
        return;
    }
    float h[kFirSpan / 2] = {};
    const float i0Beta = BesselI0(3.92863f);
    for (int k = 0; k < K; ++k)
    {
        const float r = 2.0f * static_cast<float>(k) / static_cast<float>(taps - 1);
        const float s = std::sqrt(std::max(0.0f, 1.0f - r * r));
        h[k] = BesselI0(3.92863f * s) / i0Beta; // Kaiser window, beta 7.85726
    }
    // Windowed-sinc low-pass, normalised to unity gain at 0 Hz.
    h[0] = 2.0f * fc * h[0];
    const float step = 6.2831855f * fc;
    const float pi = 3.14159265f;
    float theta = step;
    float d = pi;
    for (int k = 1; k < K; ++k)
    {
        h[k] = std::sin(theta) * h[k] / d;
        theta += step;
        d += pi;
    }
    float sum = h[0];
    for (int k = 1; k < K; ++k)
        sum += 2.0f * h[k];
    for (int k = 0; k < K; ++k)
        h[k] /= sum;
    // Complement: the high-pass.
    h[0] = 1.0f - h[0];
    for (int k = 1; k < K; ++k)
        h[k] = -h[k];
    float peak = 0.0f;
    for (int k = 0; k < K; ++k)
        peak = std::max(peak, std::fabs(h[k]));
    for (int k = 0; k < K; ++k)
        h[k] *= peak;
    work[K] = h[0];
    for (int k = 1; k < K; ++k)
        work[K + k] = work[K - k] = h[k];
}

void CEffAdvCenterThread::MakeBassFIR(int taps)
{
    const std::scoped_lock lock(designLock);
    float* work = designWork.get();
    MakeBassTaps(work, fftSize, taps, lowLimit, sampleRate);
    RealForward(work, design.bass.get());
    PublishDesign();
}

void CEffAdvCenterThread::PublishDesign() noexcept
{
    // The back set becomes a whole copy of the newest settings, then trades
    // places with the middle one; a set published before and not yet taken
    // comes back as the new back set and is simply overwritten next time.
    const int bins = fftSize / 2 + 1;
    SShape& back = shapes[backShape];
    std::copy(design.bass.get(), design.bass.get() + bins, back.bass.get());
    std::copy(design.winA.get(), design.winA.get() + fftSize, back.winA.get());
    std::copy(design.winS.get(), design.winS.get() + fftSize, back.winS.get());
    back.overlap = design.overlap;
    backShape = middleShape.exchange(backShape | kFreshShape, std::memory_order_acq_rel) & ~kFreshShape;
}

void CEffAdvCenterThread::InstallPending() noexcept
{
    // Never waits: one load, and one exchange when a newer set is there.
    if ((middleShape.load(std::memory_order_acquire) & kFreshShape) == 0)
        return;
    frontShape = middleShape.exchange(frontShape, std::memory_order_acq_rel) & ~kFreshShape;
}

void CEffAdvCenterThread::ProcessBuf(int a, int b) noexcept
{
    if (!BeginFrame(a, b))
        return;
    for (int step = 0; step < kFrameSteps; ++step)
        RunStep(step);
}

bool CEffAdvCenterThread::BeginFrame(int a, int b) noexcept
{
    if (b != blockSize || a < 0 || a >= ringSize)
        return false;
    InstallPending();
    frameBlock = a;
    return true;
}

void CEffAdvCenterThread::SplitHalves(const float* z, const SAdvCenterBin* w, SAdvCenterBin* spec, int half) noexcept
{
    int from = 1;
#if defined(__x86_64__) || defined(__i386__)
    const int widest = g_widest.load(std::memory_order_relaxed);
    if (widest >= 8)
        from = wide8::SplitHalves(z, &w[0].r, &spec[0].r, half, from, half);
    if (widest >= 4)
        from = wide4::SplitHalves(z, &w[0].r, &spec[0].r, half, from, half);
#endif
    for (int k = from; k < half; ++k)
    {
        const SAdvCenterBin a = {z[2 * k], z[2 * k + 1]};
        const SAdvCenterBin b = {z[2 * (half - k)], -z[2 * (half - k) + 1]}; // conj Z[N/2 - k]
        const float er = a.r + b.r, ei = a.i + b.i;                          // 2E
        const float dr = a.r - b.r, di = a.i - b.i;                          // 2iO
        // W^k O = W^k (di - i dr) / 2
        const float tr = w[k].r * di + w[k].i * dr;
        const float ti = w[k].i * di - w[k].r * dr;
        spec[k] = {0.5f * (er + tr), 0.5f * (ei + ti)};
    }
}

void CEffAdvCenterThread::JoinHalves(const SAdvCenterBin* spec, const SAdvCenterBin* w, float* z, int half) noexcept
{
    int from = 1;
#if defined(__x86_64__) || defined(__i386__)
    const int widest = g_widest.load(std::memory_order_relaxed);
    if (widest >= 8)
        from = wide8::JoinHalves(&spec[0].r, &w[0].r, z, half, from, half);
    if (widest >= 4)
        from = wide4::JoinHalves(&spec[0].r, &w[0].r, z, half, from, half);
#endif
    for (int k = from; k < half; ++k)
    {
        const SAdvCenterBin a = spec[k];
        const SAdvCenterBin b = {spec[half - k].r, -spec[half - k].i};
        const float er = a.r + b.r, ei = a.i + b.i;
        const float dr = a.r - b.r, di = a.i - b.i;
        // (d W^-k) = (dr + i di)(wr - i wi)
        const float or_ = dr * w[k].r + di * w[k].i;
        const float oi = di * w[k].r - dr * w[k].i;
        z[2 * k] = er - oi;
        z[2 * k + 1] = ei + or_;
    }
}

void CEffAdvCenterThread::RealForward(float* time, SAdvCenterBin* spec) const noexcept
{
    // Z = DFT of z[m] = x[2m] + i x[2m + 1] (N/2 points); with E and O the
    // spectra of the even and odd samples, Z[k] = E[k] + i O[k] and
    // X[k] = E[k] + W^k O[k], W = e^(-2 pi i / N).
    const int N = fftSize;
    const int half = N / 2;
    SCONVOLUTION::cdft_without_reorg(N, -1, time, fftIp.get(), fftW.get());
    const float* z = time; // interleaved
    spec[0] = {z[0] + z[1], 0.0f};
    spec[half] = {z[0] - z[1], 0.0f};
    SplitHalves(z, twiddle.get(), spec, half);
}

void CEffAdvCenterThread::RealInverse(const SAdvCenterBin* spec, float* time) const noexcept
{
    // The reverse: 2E[k] = X[k] + conj X[N/2 - k], 2O[k] = (X[k] - conj X[N/2 - k]) W^-k,
    // Z = 2E + 2iO, then the inverse DFT of N/2 points gives N x.
    const int N = fftSize;
    const int half = N / 2;
    float* z = time; // interleaved
    z[0] = spec[0].r + spec[half].r;
    z[1] = spec[0].r - spec[half].r;
    JoinHalves(spec, twiddle.get(), z, half);
    SCONVOLUTION::cdft_without_reorg(N, 1, time, fftIp.get(), fftW.get());
}

void CEffAdvCenterThread::RunStep(int step) noexcept
{
    const int a = frameBlock;
    if (a < 0)
        return;
    const int N = fftSize;
    const int b = blockSize;
    const SShape& shape = shapes[frontShape];
    const int ov = shape.overlap;
    const int bins = N / 2 + 1;
    const int split = bins / 2;
    float* tl = timeL->v;
    float* tr = timeR->v;
    SAdvCenterBuf& out = ring[a];
    switch (step)
    {
    case 0:
    {
        // The `ov` blocks ending with block a, oldest first, windowed; the
        // rest is zero. The right channel is read here too: its blocks may
        // be overwritten before step 1 only by a writer ringSize blocks ahead.
        int idx = ((a - ov + 1) % ringSize + ringSize) % ringSize;
        const float* A = shape.winA.get();
        for (int k = 0; k < ov; ++k)
        {
            Multiply(tl + k * b, ring[idx].left, A + k * b, b);
            Multiply(tr + k * b, ring[idx].right, A + k * b, b);
            idx = (idx + 1) % ringSize;
        }
        std::fill(tl + ov * b, tl + N, 0.0f);
        std::fill(tr + ov * b, tr + N, 0.0f);
        RealForward(tl, specL.get());
        break;
    }
    case 1: RealForward(tr, specR.get()); break;
    case 2:
    case 3:
    {
        const double scale = 1.0 / (static_cast<double>(ov) * N);
        SolveBins(specL.get(), specR.get(), shape.bass.get(), specC.get(), specChp.get(), step == 2 ? 0 : split,
                  step == 2 ? split : bins, scale);
        break;
    }
    case 4:
    {
        RealInverse(specC.get(), out.C);
        Multiply(out.C, out.C, shape.winS.get(), N);
        break;
    }
    case 5:
        RealInverse(specChp.get(), out.Chp);
        out.pending.store(false, std::memory_order_release);
        frameBlock = -1;
        // Only a worker thread's frame has a waiter (the threaded design);
        // the event's signal takes a mutex, which the audio thread must not.
        break;
    default:
        break;
    }
}

namespace {

// One bin: the smallest common part C of L and R for which the residuals
// L - C and R - C are orthogonal, in double precision.
inline void SolveBin(const SAdvCenterBin& L, const SAdvCenterBin& R, const SAdvCenterBin& H, SAdvCenterBin& C,
                     SAdvCenterBin& Chp, double scale) noexcept
{
    C = {0.0f, 0.0f};
    Chp = {0.0f, 0.0f};
    const double lr = L.r, li = L.i;
    const double rr = R.r, ri = R.i;
    const double PL = lr * lr + li * li;
    const double PR = rr * rr + ri * ri;
    if (PL < 1e-20 || PR < 1e-20)
        return;
    const double h = lr * rr + li * ri;               // Re(L conj R)
    const double mr = (h / PR) * rr + (h / PL) * lr;  // M = (h/PR) R + (h/PL) L
    const double mi = (h / PR) * ri + (h / PL) * li;
    const double u = mr * mr + mi * mi;
    if (u <= 1e-12)
        return;
    const double v = -((lr + rr) * mr + (li + ri) * mi); // -Re((L + R) conj M)
    double w = (-v - std::sqrt(std::max(0.0, v * v - 4.0 * u * h))) / (2.0 * u) * scale;
    if (h < -1e-20)
        w *= 1.0 - h * h / (PL * PR); // opposite phase: scale by 1 - cos^2
    const float cr = static_cast<float>(w * mr);
    const float ci = static_cast<float>(w * mi);
    C = {cr, ci};
    Chp = {cr * H.r - ci * H.i, cr * H.i + ci * H.r};
}

} // namespace

int CEffAdvCenterThread::LimitKernelWidth(int bins) noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    return g_widest.exchange(std::clamp(bins, 1, g_cpuWidest), std::memory_order_relaxed);
#else
    juce::ignoreUnused(bins);
    return 1;
#endif
}

void CEffAdvCenterThread::SolveBins(const SAdvCenterBin* L, const SAdvCenterBin* R, const SAdvCenterBin* H,
                                    SAdvCenterBin* C, SAdvCenterBin* Chp, int from, int to, double scale) noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    const int widest = g_widest.load(std::memory_order_relaxed);
    if (widest >= 8)
        from = wide8::SolveBins(L, R, H, C, Chp, from, to, scale);
    if (widest >= 4)
        from = wide4::SolveBins(L, R, H, C, Chp, from, to, scale);
#endif
    for (int k = from; k < to; ++k)
        SolveBin(L[k], R[k], H[k], C[k], Chp[k], scale);
}

bool CEffAdvCenterThread::AddTask(int blockIndex)
{
    {
        const juce::ScopedLock sl(queueLock);
        if (taskCount >= kMaxTasks)
            return false;
        tasks[taskCount++] = blockIndex;
    }
    wake.signal();
    return true;
}

bool CEffAdvCenterThread::TaskDone()
{
    const juce::ScopedLock sl(queueLock);
    if (taskCount > 0)
    {
        std::move(tasks + 1, tasks + taskCount, tasks);
        --taskCount;
    }
    return taskCount > 0;
}

void CEffAdvCenterThread::run()
{
    // Sleeps until a task or the stop request arrives, then drains the queue.
    while (!threadShouldExit())
    {
        wake.wait(-1);
        while (!threadShouldExit())
        {
            int task = -1;
            {
                const juce::ScopedLock sl(queueLock);
                if (taskCount == 0)
                    break;
                task = tasks[0];
            }
            ProcessBuf(task, blockSize);
            if (task >= 0 && task < ringSize)
                ring[task].done.signal();
            TaskDone();
        }
    }
}
