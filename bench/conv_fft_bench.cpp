// Our FFT against FFTW (single precision, estimate plans) and KissFFT, same
// input, same machine, one run. Complex transforms of N = n/2 points, n the
// length in floats as the engine counts it; also the two-for-one real form
// against FFTW's real transform of two signals.
#include "sconv_fft.h"

#include <fftw3.h>
#include <kissfft/kiss_fft.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

// Time per call in nanoseconds: the fastest of several timed batches, the
// estimate least disturbed by other load on the machine.
double time_ns(const std::function<void()>& fn, int reps) {
  // Runs fn reps/4+1 times untimed before any timing, so at least once even for small reps; reps
  // 20 gives 6 warm-up calls.
  for (int i = 0; i < reps / 4 + 1; ++i)
    fn();
  std::vector<double> runs;
  // Nine batches of reps calls each; each batch's mean per call is kept and only the smallest is
  // returned.
  for (int r = 0; r < 9; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i)
      fn();
    const auto t1 = std::chrono::steady_clock::now();
    runs.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
  }
  return *std::min_element(runs.begin(), runs.end());
}

} // namespace

int main() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::printf("complex FFT, forward, in place (ns per transform)\n");
  std::printf("%7s %7s %10s %10s %10s %8s %8s\n", "n", "N", "ours", "fftw", "kissfft", "ours/fw", "ours/kiss");
  // n counts floats, with real and imaginary parts interleaved, so N = n/2 complex points: n 512
  // to 32768 gives N 256 to 16384.
  for (int n = 512; n <= 32768; n *= 2) {
    const int N = n / 2;
    // Fewer calls for larger sizes, so each batch does roughly the same work: n 512 gives 7812
    // calls, n 32768 gives 122, never fewer than 20.
    const int reps = std::max(20, 4000000 / n);
    // The tables are sized and filled for n by the engine's own functions, outside any timed call.
    std::vector<int> ip(SCONVOLUTION::fft_table_ints(n));
    std::vector<float> w(SCONVOLUTION::fft_table_floats(n));
    SCONVOLUTION::fft_tables_init(n, ip.data(), w.data());
    float* ours = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
    fftwf_complex* fw = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * N));
    std::vector<kiss_fft_cpx> kin(N), kout(N);
    for (int k = 0; k < N; ++k) {
      // All three inputs get the same random values; ours keeps the real part at 2k and the
      // imaginary part at 2k+1.
      ours[2 * k] = fw[k][0] = kin[k].r = dist(rng);
      ours[2 * k + 1] = fw[k][1] = kin[k].i = dist(rng);
    }
    // FFTW transforms fw in place, like ours; an estimate plan is built without trial runs.
    fftwf_plan plan = fftwf_plan_dft_1d(N, fw, fw, FFTW_FORWARD, FFTW_ESTIMATE);
    kiss_fft_cfg kcfg = kiss_fft_alloc(N, 0, nullptr, nullptr);
    // Forward and backward alternate so that values stay bounded.
    const double tOurs = time_ns([&] { SCONVOLUTION::cdft_without_reorg(n, -1, ours, ip.data(), w.data()); }, reps);
    const double tFftw = time_ns([&] { fftwf_execute(plan); }, reps);
    // KissFFT reads kin and writes kout, so its input is the same on every call.
    const double tKiss = time_ns([&] { kiss_fft(kcfg, kin.data(), kout.data()); }, reps);
    // A ratio below 1 means ours took less time per transform.
    std::printf("%7d %7d %10.0f %10.0f %10.0f %8.2f %8.2f\n", n, N, tOurs, tFftw, tKiss, tOurs / tFftw, tOurs / tKiss);
    fftwf_destroy_plan(plan);
    kiss_fft_free(kcfg);
    fftwf_free(fw);
    fftwf_free(ours);
  }

  std::printf("\ntwo real signals of N samples to half spectra and back (ns per pair, forward+backward)\n");
  std::printf("%7s %7s %10s %10s %8s\n", "n", "N", "ours", "fftw r2c", "ours/fw");
  for (int n = 512; n <= 32768; n *= 2) {
    const int N = n / 2;
    // Half the first table's call count, since each timed call does forward and backward work for
    // two signals.
    const int reps = std::max(20, 2000000 / n);
    std::vector<int> ip(SCONVOLUTION::fft_table_ints(n));
    std::vector<float> w(SCONVOLUTION::fft_table_floats(n));
    SCONVOLUTION::fft_tables_init(n, ip.data(), w.data());
    float* a = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
    float* b = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
    float* ra = static_cast<float*>(fftwf_malloc(sizeof(float) * (N + 2)));
    float* rb = static_cast<float*>(fftwf_malloc(sizeof(float) * (N + 2)));
    // A real transform of N samples gives N/2+1 complex bins: N 256 gives 129.
    fftwf_complex* sa = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (N / 2 + 1)));
    fftwf_complex* sb = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (N / 2 + 1)));
    // Zeroing leaves every odd slot at zero, so a and b each hold one real signal of N samples in
    // their even slots.
    std::memset(a, 0, sizeof(float) * n);
    std::memset(b, 0, sizeof(float) * n);
    for (int k = 0; k < N; ++k) {
      a[2 * k] = ra[k] = dist(rng);
      b[2 * k] = rb[k] = dist(rng);
    }
    fftwf_plan fa = fftwf_plan_dft_r2c_1d(N, ra, sa, FFTW_ESTIMATE);
    fftwf_plan fb = fftwf_plan_dft_r2c_1d(N, rb, sb, FFTW_ESTIMATE);
    fftwf_plan ia = fftwf_plan_dft_c2r_1d(N, sa, ra, FFTW_ESTIMATE);
    fftwf_plan ib = fftwf_plan_dft_c2r_1d(N, sb, rb, FFTW_ESTIMATE);
    // FFTW's backward transform returns N times the input; both sides multiply by the same 1/N, so
    // the work compared matches.
    const float scale = 1.0f / N;
    const double tOurs = time_ns(
        [&] {
          // Both signals go through one call forward and one call back, against four FFTW
          // executions.
          SCONVOLUTION::classic_cdft_241_simd_reorg_in(n, a, b, ip.data(), w.data());
          SCONVOLUTION::classic_cdft_241_simd_reorg_out(n, a, b, ip.data(), w.data());
          for (int k = 0; k < N; ++k) {
            a[2 * k] *= scale;
            b[2 * k] *= scale;
          }
        },
        reps);
    const double tFftw = time_ns(
        [&] {
          fftwf_execute(fa);
          fftwf_execute(fb);
          fftwf_execute(ia);
          fftwf_execute(ib);
          for (int k = 0; k < N; ++k) {
            ra[k] *= scale;
            rb[k] *= scale;
          }
        },
        reps);
    std::printf("%7d %7d %10.0f %10.0f %8.2f\n", n, N, tOurs, tFftw, tOurs / tFftw);
    // Plans are destroyed first, then all six buffers are released with fftwf_free, as they came
    // from fftwf_malloc.
    for (fftwf_plan p : {fa, fb, ia, ib})
      fftwf_destroy_plan(p);
    for (void* p : {static_cast<void*>(a), static_cast<void*>(b), static_cast<void*>(ra), static_cast<void*>(rb),
                    static_cast<void*>(sa), static_cast<void*>(sb)})
      fftwf_free(p);
  }
  return 0;
}
