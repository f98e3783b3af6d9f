/*
 * Tests a complex FFT library: transforms in interleaved and grouped layouts, a form that
 * transforms two real signals in one call, step-wise execution, 16-wide against 8-wide kernels,
 * forms for zero-padded input, and table sharing through FFTLibInterface. Every call takes an ip
 * integer table and a w float table, sized by fft_table_ints and fft_table_floats and filled by
 * fft_tables_init before first use. The size n counts floats, so a buffer holds N = n / 2 complex
 * samples as re, im pairs. Results are checked against a double-precision DFT, against known
 * spectra, through round trips that return N times the input, and bit for bit between paths that
 * must agree.
 */
#include "sconv_fft.h"
#include "sconv_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace fft_test {
using namespace SCONVOLUTION;

namespace {

struct Tables {
  std::vector<int> ip;
  std::vector<float> w;
  // The vectors are sized first and then filled, because fft_tables_init writes through their data
  // pointers. Each Tables object owns its own copy.
  explicit Tables(int n) : ip(fft_table_ints(n)), w(fft_table_floats(n)) { fft_tables_init(n, ip.data(), w.data()); }
};

std::vector<float> random_signal(int n, unsigned seed) {
  // Each seed gives repeatable values in [-1, 1).
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v)
    x = d(rng);
  return v;
}

// Real signal of N samples in the real parts of an interleaved buffer.
std::vector<float> real_buffer(int N, unsigned seed) {
  auto x = random_signal(N, seed);
  // Imaginary parts stay 0, so b holds 2N floats, the n-float layout the transforms take.
  std::vector<float> b(static_cast<size_t>(2 * N), 0.0f);
  for (int k = 0; k < N; ++k)
    b[2 * k] = x[k];
  return b;
}

// Double-precision DFT of bin k (sign -1 forward), with a table of the N
// roots of unity.
struct Dft {
  int N;
  std::vector<std::complex<double>> roots;
  // roots[j] is e^(2*pi*i*j/N).
  explicit Dft(int n) : N(n), roots(static_cast<size_t>(n)) {
    for (int j = 0; j < n; ++j)
      roots[j] = std::polar(1.0, 2.0 * M_PI * j / n);
  }
  // Sums a_j times the root for j*k. idx grows by k per sample, and idx % N picks the matching
  // table entry without any trigonometry. For example, with N = 8, k = 3 and j = 3, idx = 9
  // selects roots[1]. A sign below 0 uses the conjugate, giving e^(-2*pi*i*j*k/N).
  std::complex<double> bin(const std::vector<float>& a, int k, int sign) const {
    std::complex<double> s = 0;
    long long idx = 0;
    for (int j = 0; j < N; ++j, idx += k) {
      const auto& r = roots[static_cast<size_t>(idx % N)];
      s += std::complex<double>(a[2 * j], a[2 * j + 1]) * (sign < 0 ? std::conj(r) : r);
    }
    return s;
  }
};

// A buffer on a cache line, where the 16-wide kernels run (they leave other
// data to the 8-wide ones).
struct LineBuffer {
  float* p;
  size_t n;
  explicit LineBuffer(const std::vector<float>& v)
      : p(static_cast<float*>(std::aligned_alloc(64, (v.size() * sizeof(float) + 63) / 64 * 64))), n(v.size()) {
    std::copy(v.begin(), v.end(), p);
  }
  // A copy gets its own aligned block through the vector constructor. With assignment deleted, two
  // objects never hold and free the same pointer.
  LineBuffer(const LineBuffer& o) : LineBuffer(std::vector<float>(o.p, o.p + o.n)) {}
  LineBuffer& operator=(const LineBuffer&) = delete;
  // std::free releases memory from std::aligned_alloc.
  ~LineBuffer() { std::free(p); }
  float* data() { return p; }
  const float* data() const { return p; }
};

// Serves as a scale for absolute tolerances, so they track the size of the data.
double max_abs(const std::vector<float>& v) {
  double m = 0;
  for (float x : v)
    m = std::max(m, static_cast<double>(std::fabs(x)));
  return m;
}

} // namespace

TEST(Fft, BackwardOfForwardIsNTimesInput) {
  // Both passes are unnormalised, so forward then backward returns N = n / 2 times the input.
  for (int n = 4; n <= 32768; n *= 2) {
    Tables t(n);
    const auto x = random_signal(n, static_cast<unsigned>(n));
    auto a = x;
    cdft_without_reorg(n, -1, a.data(), t.ip.data(), t.w.data());
    cdft_without_reorg(n, 1, a.data(), t.ip.data(), t.w.data());
    const double N = n / 2;
    double err = 0;
    for (int j = 0; j < n; ++j)
      err = std::max(err, static_cast<double>(std::fabs(a[j] / N - x[j])));
    // The bound grows with the number of radix-2 stages. For n = 1024 (N = 512) it is 2e-6 * 9 +
    // 1e-6 = 1.9e-5.
    EXPECT_LT(err, 2e-6 * std::log2(N) + 1e-6) << "n=" << n;
  }
}

TEST(Fft, MatchesDoubleDftBothDirections) {
  for (int n = 64; n <= 32768; n *= 2) {
    const int N = n / 2;
    Tables t(n);
    const auto x = random_signal(n, 7u + static_cast<unsigned>(n));
    const Dft dft(N);
    for (int sign : {-1, 1}) {
      auto a = x;
      cdft_without_reorg(n, sign < 0 ? -1 : 1, a.data(), t.ip.data(), t.w.data());
      // Every bin for the smaller sizes, a spread of bins for the larger ones.
      const int stride = N <= 512 ? 1 : N / 251;
      double err = 0, ref = 0;
      for (int k = 0; k < N; k += stride) {
        const auto d = dft.bin(x, k, sign);
        err = std::max(err, std::abs(d - std::complex<double>(a[2 * k], a[2 * k + 1])));
        ref = std::max(ref, std::abs(d));
      }
      // The error is relative to the largest reference magnitude, so it does not depend on how
      // large the spectrum is.
      EXPECT_LT(err / ref, 3e-6) << "n=" << n << " sign=" << sign;
    }
  }
}

TEST(Fft, ImpulsesGiveKnownSpectra) {
  const int n = 256, N = n / 2;
  Tables t(n);
  std::vector<float> a(n, 0.0f);
  // An impulse at sample 0 has a flat spectrum of 1 + 0i.
  a[0] = 1.0f;
  cdft_without_reorg(n, -1, a.data(), t.ip.data(), t.w.data());
  for (int k = 0; k < N; ++k) {
    EXPECT_FLOAT_EQ(a[2 * k], 1.0f);
    EXPECT_NEAR(a[2 * k + 1], 0.0f, 1e-7);
  }
  std::fill(a.begin(), a.end(), 0.0f);
  a[2] = 1.0f; // sample 1
  // An impulse at sample 1 gives e^(-2*pi*i*k/N), that is cos and -sin. This shows that sign -1
  // uses the negative exponent.
  cdft_without_reorg(n, -1, a.data(), t.ip.data(), t.w.data());
  for (int k = 0; k < N; ++k) {
    EXPECT_NEAR(a[2 * k], std::cos(2 * M_PI * k / N), 1e-6);
    EXPECT_NEAR(a[2 * k + 1], -std::sin(2 * M_PI * k / N), 1e-6);
  }
}

TEST(Fft, TwoForOneMatchesTwoSingleTransforms) {
  for (int n : {16, 64, 1024, 8192}) {
    const int N = n / 2;
    Tables t(n);
    auto x = real_buffer(N, 1), y = real_buffer(N, 2);
    auto a = x, b = y, sx = x, sy = y;
    // Both spectra come out in the grouped layout, compared against two single-signal transforms
    // of the same inputs.
    classic_cdft_241_simd_reorg_in(n, a.data(), b.data(), t.ip.data(), t.w.data());
    classic_cdft_simd_reorg(n, -1, sx.data(), t.ip.data(), t.w.data());
    classic_cdft_simd_reorg(n, -1, sy.data(), t.ip.data(), t.w.data());
    // Bins 0 .. N/2 live in the grouped floats 0 .. N+7; compare those bins.
    const double scale = max_abs(sx) + max_abs(sy);
    for (int bin = 0; bin <= N / 2; ++bin) {
      // Each group of 8 floats holds four real parts, then four imaginary parts. Bin 6, for
      // example, has g = 8 and l = 2, so its real part is at 10 and its imaginary part at 14. Only
      // bins up to N/2 are compared, since a real signal's spectrum mirrors above that.
      const int g = (bin / 4) * 8, l = bin % 4;
      EXPECT_NEAR(a[g + l], sx[g + l], 2e-6 * scale) << n << " re " << bin;
      EXPECT_NEAR(a[g + 4 + l], sx[g + 4 + l], 2e-6 * scale) << n << " im " << bin;
      EXPECT_NEAR(b[g + l], sy[g + l], 2e-6 * scale) << n << " re " << bin;
      EXPECT_NEAR(b[g + 4 + l], sy[g + 4 + l], 2e-6 * scale) << n << " im " << bin;
    }
    // y = 0: the second spectrum is zero.
    auto a2 = x;
    std::vector<float> zero(n, 0.0f);
    // A zero second signal must stay zero, so nothing of x shows up in the second output.
    classic_cdft_241_simd_reorg_in(n, a2.data(), zero.data(), t.ip.data(), t.w.data());
    for (int bin = 0; bin <= N / 2; ++bin) {
      const int g = (bin / 4) * 8, l = bin % 4;
      EXPECT_NEAR(zero[g + l], 0.0f, 1e-6 * scale);
      EXPECT_NEAR(zero[g + 4 + l], 0.0f, 1e-6 * scale);
    }
  }
}

TEST(Fft, TwoForOneRoundTripGivesNTimesBothSignals) {
  for (int n : {16, 128, 2048, 32768}) {
    const int N = n / 2;
    Tables t(n);
    const auto x = real_buffer(N, 3), y = real_buffer(N, 4);
    auto a = x, b = y;
    classic_cdft_241_simd_reorg_in(n, a.data(), b.data(), t.ip.data(), t.w.data());
    classic_cdft_241_simd_reorg_out(n, a.data(), b.data(), t.ip.data(), t.w.data());
    double err = 0;
    for (int k = 0; k < N; ++k) {
      // Only real parts are compared; the inputs' imaginary parts were zero.
      err = std::max(err, static_cast<double>(std::fabs(a[2 * k] / N - x[2 * k])));
      err = std::max(err, static_cast<double>(std::fabs(b[2 * k] / N - y[2 * k])));
    }
    EXPECT_LT(err, 1e-5) << n;
    // The single-signal form as well.
    auto s = x;
    classic_cdft_simd_reorg(n, -1, s.data(), t.ip.data(), t.w.data());
    classic_cdft_simd_reorg(n, 1, s.data(), t.ip.data(), t.w.data());
    err = 0;
    for (int k = 0; k < N; ++k)
      err = std::max(err, static_cast<double>(std::fabs(s[2 * k] / N - x[2 * k])));
    EXPECT_LT(err, 1e-5) << n;
  }
}

TEST(Fft, GroupedLayoutRoundTripsAHermitianSpectrum) {
  const int n = 512, N = n / 2;
  Tables t(n);
  auto s = real_buffer(N, 5);
  // This produces an interleaved spectrum of a real signal for simd_reorg_in to regroup.
  cdft_without_reorg(n, -1, s.data(), t.ip.data(), t.w.data());
  auto g = s;
  simd_reorg_in(g.data(), n);
  // Group 1 holds bins 4..7 as four real parts, then four imaginary parts.
  for (int l = 0; l < 4; ++l) {
    EXPECT_EQ(g[8 + l], s[2 * (4 + l)]);
    EXPECT_EQ(g[12 + l], s[2 * (4 + l) + 1]);
  }
  simd_reorg_out(g.data(), n);
  for (int k = 0; k < N; ++k) {
    // The way back is checked within 1e-4 rather than bit for bit.
    EXPECT_NEAR(g[2 * k], s[2 * k], 1e-4) << k;
    // Bins 0 and N/2 of a real signal's spectrum are real up to rounding.
    EXPECT_NEAR(g[2 * k + 1], s[2 * k + 1], 1e-4) << k;
  }
}

TEST(Fft, StepCountsAndLeafBlocks) {
  struct Case {
    // S is the step count and T the value written through the pointer. Each fourfold size step
    // adds one step and maps T to 4T + 3: 3, 15, 63, 255. Each pair of sizes 1024 and 2048, 4096
    // and 8192, and so on share their values.
    int n, S, T;
  } cases[] = {{1024, 16, 3}, {2048, 16, 3}, {4096, 17, 15}, {8192, 17, 15}, {16384, 18, 63}, {32768, 18, 63},
               {131072, 19, 255}};
  for (const auto& c : cases) {
    int T = -1;
    EXPECT_EQ(cdft_get_sub_ffts_241(c.n, &T), c.S) << c.n;
    EXPECT_EQ(T, c.T) << c.n;
  }
}

// Running every step in order reproduces the whole transform bit for bit.
TEST(Fft, StepWiseIsBitIdenticalToWhole) {
  for (int n = 1024; n <= 131072; n *= 2) {
    const int N = n / 2;
    Tables t(n);
    int T = 0;
    const int S = cdft_get_sub_ffts_241(n, &T);
    const auto x = real_buffer(N, 11), y = real_buffer(N, 12);
    // forward, two signals
    auto a = x, b = y, sa = x, sb = y;
    classic_cdft_241_simd_reorg_in(n, a.data(), b.data(), t.ip.data(), t.w.data());
    // The steps must run in order from 0 to S - 1. memcmp demands identical bits, so the split
    // path has to do the same float operations as the whole transform.
    for (int s = 0; s < S; ++s)
      cdft_split_241(s, S, T, n, -1, sa.data(), sb.data(), t.ip.data(), t.w.data());
    EXPECT_EQ(0, std::memcmp(a.data(), sa.data(), n * sizeof(float))) << n;
    EXPECT_EQ(0, std::memcmp(b.data(), sb.data(), n * sizeof(float))) << n;
    // backward, two signals, from those spectra
    auto a2 = a, b2 = b;
    classic_cdft_241_simd_reorg_out(n, a.data(), b.data(), t.ip.data(), t.w.data());
    for (int s = 0; s < S; ++s)
      cdft_split_241(s, S, T, n, 1, a2.data(), b2.data(), t.ip.data(), t.w.data());
    EXPECT_EQ(0, std::memcmp(a.data(), a2.data(), n * sizeof(float))) << n;
    EXPECT_EQ(0, std::memcmp(b.data(), b2.data(), n * sizeof(float))) << n;
    // solo, both directions
    auto c = x, sc = x;
    classic_cdft_simd_reorg(n, -1, c.data(), t.ip.data(), t.w.data());
    for (int s = 0; s < S; ++s)
      cdft_split_241_solo(s, S, T, n, -1, sc.data(), t.ip.data(), t.w.data());
    EXPECT_EQ(0, std::memcmp(c.data(), sc.data(), n * sizeof(float))) << n;
    classic_cdft_simd_reorg(n, 1, c.data(), t.ip.data(), t.w.data());
    for (int s = 0; s < S; ++s)
      cdft_split_241_solo(s, S, T, n, 1, sc.data(), t.ip.data(), t.w.data());
    EXPECT_EQ(0, std::memcmp(c.data(), sc.data(), n * sizeof(float))) << n;
    // the shorter single-signal numbering
    int T2 = 0;
    const int S2 = cdft_get_sub_ffts(n, &T2);
    // For the same n, the single-signal numbering has three fewer steps than the 241 numbering.
    EXPECT_EQ(S2, S - 3);
    auto d = x, sd = x;
    classic_cdft_simd_reorg(n, -1, d.data(), t.ip.data(), t.w.data());
    for (int s = 0; s < S2; ++s)
      cdft_split(s, S2, T2, n, -1, sd.data(), t.ip.data(), t.w.data());
    EXPECT_EQ(0, std::memcmp(d.data(), sd.data(), n * sizeof(float))) << n;
  }
}

// The 16-wide stages against the 8-wide ones, bit for bit, for every size
// and form of transform (the step-wise ones run the same kernels).
TEST(Fft, SixteenWideMatchesEightWideBitForBit) {
  // Requesting the 16-wide kernels and reading the flag back shows whether this CPU has them. The
  // wide setting is restored before the test ends, and the next test restores it as well.
  set_wide512_kernels(true);
  if (!wide512_kernels_enabled())
    GTEST_SKIP() << "no 16-wide kernels on this CPU";
  for (int n = 16; n <= 131072; n *= 2) {
    const int N = n / 2;
    Tables t(n);
    // x and y are real signals for the pair form, and z is a full complex signal. All of them are
    // aligned so the 16-wide kernels actually run.
    const LineBuffer x(real_buffer(N, 21)), y(real_buffer(N, 22)), z(random_signal(n, 23));
    std::vector<std::vector<float>> out[2];
    for (int wide = 0; wide < 2; ++wide) {
      set_wide512_kernels(wide == 1);
      // Fresh aligned copies for each width, so both widths start from the same bits.
      LineBuffer a(x), b(y), c(z);
      classic_cdft_241_simd_reorg_in(n, a.data(), b.data(), t.ip.data(), t.w.data());
      // The six results are stored in the same order for both widths, so index k names the same
      // form in out[0] and out[1].
      out[wide].emplace_back(a.data(), a.data() + n);
      out[wide].emplace_back(b.data(), b.data() + n);
      classic_cdft_241_simd_reorg_out(n, a.data(), b.data(), t.ip.data(), t.w.data());
      out[wide].emplace_back(a.data(), a.data() + n);
      out[wide].emplace_back(b.data(), b.data() + n);
      cdft_without_reorg(n, -1, c.data(), t.ip.data(), t.w.data());
      out[wide].emplace_back(c.data(), c.data() + n);
      cdft_without_reorg(n, 1, c.data(), t.ip.data(), t.w.data());
      out[wide].emplace_back(c.data(), c.data() + n);
    }
    set_wide512_kernels(true);
    for (size_t k = 0; k < out[0].size(); ++k)
      EXPECT_EQ(0, std::memcmp(out[0][k].data(), out[1][k].data(), n * sizeof(float))) << n << " form " << k;
  }
}

// The forward forms for zero-padded buffers give the bits of the plain forms
// on a zeroed upper half, whatever that half holds, at either width (b: its
// grouped spectrum, all that the pair form writes of it).
TEST(Fft, UpperZeroFormsIgnoreTheUpperHalf) {
  for (const bool wide : {false, true}) {
    set_wide512_kernels(wide);
    for (int n = 16; n <= 65536; n *= 2) {
      const int N = n / 2;
      Tables t(n);
      auto x = real_buffer(N, 31), y = real_buffer(N, 32);
      // Zeroing floats from N onward clears samples N/2 to N-1, the padding half.
      std::fill(x.begin() + N, x.end(), 0.0f);
      std::fill(y.begin() + N, y.end(), 0.0f);
      auto a = x, b = y, c = x;
      classic_cdft_241_simd_reorg_in(n, a.data(), b.data(), t.ip.data(), t.w.data());
      classic_cdft_simd_reorg(n, -1, c.data(), t.ip.data(), t.w.data());
      // The same signals with noise where the padding is, on cache lines.
      auto ja = x, jb = y;
      const auto junk = random_signal(N, 33);
      std::copy(junk.begin(), junk.end(), ja.begin() + N);
      std::copy(junk.begin(), junk.end(), jb.begin() + N);
      LineBuffer pa(ja), pb(jb), pc(ja);
      classic_cdft_241_simd_reorg_in_upper_zero(n, pa.data(), pb.data(), t.ip.data(), t.w.data());
      classic_cdft_simd_reorg_in_upper_zero(n, pc.data(), t.ip.data(), t.w.data());
      EXPECT_EQ(0, std::memcmp(a.data(), pa.data(), n * sizeof(float))) << n << " wide " << wide;
      // For b, only the first N + 8 floats are compared.
      EXPECT_EQ(0, std::memcmp(b.data(), pb.data(), (N + 8) * sizeof(float))) << n << " wide " << wide;
      EXPECT_EQ(0, std::memcmp(c.data(), pc.data(), n * sizeof(float))) << n << " wide " << wide;
      // The grouped spectra written elsewhere: the same first N + 8 floats.
      LineBuffer qa(x), qb(y), qc(x);
      // n zeros, used only to build three aligned output buffers.
      const std::vector<float> none(static_cast<size_t>(n));
      LineBuffer oa(none), ob(none), oc(none);
      // These overloads write the grouped spectra to oa, ob and oc instead of into the inputs.
      classic_cdft_241_simd_reorg_in_upper_zero(n, qa.data(), qb.data(), t.ip.data(), t.w.data(), oa.data(), ob.data());
      classic_cdft_simd_reorg_in_upper_zero(n, qc.data(), t.ip.data(), t.w.data(), oc.data());
      EXPECT_EQ(0, std::memcmp(a.data(), oa.data(), (N + 8) * sizeof(float))) << n << " wide " << wide;
      EXPECT_EQ(0, std::memcmp(b.data(), ob.data(), (N + 8) * sizeof(float))) << n << " wide " << wide;
      EXPECT_EQ(0, std::memcmp(c.data(), oc.data(), (N + 8) * sizeof(float))) << n << " wide " << wide;
    }
  }
  set_wide512_kernels(true);
}

TEST(Fft, EmptyStepsOf2048LeaveTheArraysAlone) {
  const int n = 2048, N = n / 2;
  Tables t(n);
  int T = 0;
  const int S = cdft_get_sub_ffts_241(n, &T);
  auto a = real_buffer(N, 21), b = real_buffer(N, 22);
  // For n = 2048, exactly steps 4, 5, 9, 10 and 11 leave both arrays bit-identical, and every
  // other step changes at least one of them.
  for (int s = 0; s < S; ++s) {
    const auto ba = a, bb = b;
    cdft_split_241(s, S, T, n, -1, a.data(), b.data(), t.ip.data(), t.w.data());
    const bool same = ba == a && bb == b;
    const bool empty = s == 4 || s == 5 || (s >= 9 && s <= 11);
    EXPECT_EQ(same, empty) << "step " << s;
  }
}

TEST(Fft, TablesTooSmallForASizeLeaveTheArrayAlone) {
  Tables t(256);
  std::vector<float> a(1024, 1.0f);
  const auto before = a;
  // Tables built for 256 cannot serve size 1024, and the call returns with the data untouched.
  cdft_without_reorg(1024, -1, a.data(), t.ip.data(), t.w.data());
  EXPECT_EQ(a, before);
  // A smaller size rebuilds within the capacity and works.
  std::vector<float> s(64, 0.0f);
  s[0] = 1.0f;
  cdft_without_reorg(64, -1, s.data(), t.ip.data(), t.w.data());
  // An impulse gives an all-ones spectrum, and float 10 is the real part of bin 5.
  EXPECT_FLOAT_EQ(s[10], 1.0f);
}

// Interfaces of one size share the process's tables (made once, counted by
// no interface), which go with the last interface that holds them.
TEST(Fft, InterfacesShareTheTablesOfTheirSize) {
  // total_allocated_bytes acts as a process-wide counter, and every check is a difference from
  // this baseline.
  const int64_t before = total_allocated_bytes();
  {
    FFTLibInterface f(0, 4096);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.get_mem(), 0);
    const int64_t one = total_allocated_bytes() - before;
    // The table bytes are at least 4 per table int and per table float.
    EXPECT_GE(one, static_cast<int64_t>(fft_table_ints(4096) + fft_table_floats(4096)) * 4);
    {
      FFTLibInterface g(0, 4096);
      EXPECT_TRUE(g.ok());
      // A second interface of size 4096 adds no bytes; one of size 8192 adds its own tables.
      EXPECT_EQ(total_allocated_bytes() - before, one);
      FFTLibInterface h(0, 8192);
      EXPECT_TRUE(h.ok());
      EXPECT_GT(total_allocated_bytes() - before, one);
    }
    // Leaving the inner scope frees the 8192 tables, while f still holds the 4096 ones.
    EXPECT_EQ(total_allocated_bytes() - before, one);
    // Interface size 4096 counts floats, so it holds N = 2048 complex samples.
    const int N = 2048;
    auto x = real_buffer(N, 31), y = real_buffer(N, 32);
    auto a = x, b = y;
    f.fft_forward_simd_reorg_241(a.data(), b.data());
    f.fft_backward_simd_reorg_241(a.data(), b.data());
    for (int k = 0; k < N; k += 97)
      EXPECT_NEAR(a[2 * k] / N, x[2 * k], 1e-5);
  }
  // With f gone, the last holder of the 4096 tables is gone, and the counter is back to the
  // baseline.
  EXPECT_EQ(total_allocated_bytes(), before);
}

} // namespace fft_test
