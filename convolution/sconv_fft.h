// Single-precision in-place complex FFT of power-of-two size, its two-for-one
// real form, the grouped spectrum layout and the step-wise schedule that lets
// a stage spread one transform over many audio blocks.
//
// Sizes: n is the array length in floats (N = n/2 complex values, interleaved
// real, imaginary). Forward: X[k] = sum x[j] e^(-2 pi i jk/N); backward uses
// e^(+2 pi i jk/N); neither scales, so backward(forward(x)) = N x.
//
// Work tables: `ip` (ints) and `w` (floats), sized by fft_table_ints(n) and
// fft_table_floats(n). fft_tables_init() marks their capacity and builds them
// for one size; a transform of another size up to that capacity rebuilds
// them, a transform beyond it does nothing. Build them outside the audio
// thread (the engine does so while configuring). No routine allocates.
#pragma once

#include <memory>

namespace SCONVOLUTION {

class MemoryManager;

// Set (to anything but "0") to keep the transforms and products on the 4-wide
// SSE kernels even where AVX2 and FMA exist (tests cover both paths).
inline constexpr const char* kNoWideKernelsEnv = "QP_CONV_NO_AVX";
// True when the CPU has AVX2 and FMA and the variable above does not veto them.
bool wide_kernels_enabled();
// Where the 8-wide kernels run and the CPU has AVX-512 (F and DQ), the FFT
// stages and the deferred products run 16 wide: lane for lane the same
// operations, so the output is the same bit for bit. Set this variable (to
// anything but "0") to stay 8 wide.
inline constexpr const char* kNo512KernelsEnv = "QP_CONV_NO_AVX512";
bool wide512_kernels_enabled();
// Tests: false keeps the 8-wide kernels from now on, true returns to what the
// CPU and the variable allow. Process-wide and read per call, since both
// widths give the same bits; only a head stage keeps the choice it was built
// with (its input padding is left unwritten under the 16-wide kernels).
void set_wide512_kernels(bool on);

int fft_table_ints(int n);
int fft_table_floats(int n);
// Marks the capacity (largest n) of the tables and builds them for n.
void fft_tables_init(int n, int* ip, float* w);

// The tables of one size, built once and shared by every transform of that
// size in the process: no transform of size n writes tables built for n, so
// they stay read-only once made. They live while someone holds them.
class FftTables {
public:
  explicit FftTables(int n);
  ~FftTables();
  FftTables(const FftTables&) = delete;
  FftTables& operator=(const FftTables&) = delete;
  bool ok() const { return _ip != nullptr && _w != nullptr; }
  int n() const { return _n; }
  // For the transforms' signatures; they only read tables built for n.
  int* ip() const { return _ip; }
  float* w() const { return _w; }

private:
  MemoryManager* _mm; // owns both tables
  int _n;
  int* _ip;
  float* _w;
};
// The process's tables for n (built on first use; null when memory ran
// out). Takes a mutex: configuration only, never on the audio thread.
std::shared_ptr<const FftTables> shared_fft_tables(int n);

// Whole transforms ---------------------------------------------------------
// Plain transform on the interleaved layout: backward for isgn >= 0.
void cdft_without_reorg(int n, int isgn, float* a, int* ip, float* w);
// isgn == -1: forward, then to the grouped layout; other negative isgn:
// forward only; isgn >= 0: from the grouped layout, then backward.
void classic_cdft_simd_reorg(int n, int isgn, float* a, int* ip, float* w);
// Two real signals (real parts of a and b) in one complex transform, to and
// from the grouped half spectra.
void classic_cdft_241_simd_reorg_in(int n, float* a, float* b, int* ip, float* w);
void classic_cdft_241_simd_reorg_out(int n, float* a, float* b, int* ip, float* w);
// Forward, to the grouped layout, of a buffer whose upper half (complex values
// N/2 .. N-1, and b's too in the pair form) counts as zero, whatever it holds:
// the bits of the plain forms on a zeroed upper half. With the 16-wide
// kernels that half is never read (the first stage takes its zeros from a
// register); else it is zeroed first (a's only: the pair form never reads b's,
// and writes b's grouped spectrum only, leaving the rest of b as it was).
// With outA (outB), that grouped spectrum goes there instead (its first
// n/2 + 8 floats) and a (b) keeps the interleaved one.
void classic_cdft_241_simd_reorg_in_upper_zero(int n, float* a, float* b, int* ip, float* w, float* outA = nullptr,
                                               float* outB = nullptr);
void classic_cdft_simd_reorg_in_upper_zero(int n, float* a, int* ip, float* w, float* outA = nullptr);
// The same on interleaved half spectra (bins 0 .. N/2 used).
void classic_cdft_241_pure_in(int n, float* a, float* b, int* ip, float* w);
void classic_cdft_241_pure_out(int n, float* a, float* b, int* ip, float* w);
// Split of Z = X + iY into the spectra of the two real signals, and back.
void reconstruct_fft(int n, float* a, float* b);
void dereconstruct_fft(int n, float* a, float* b);

// Step-wise transforms -----------------------------------------------------
// Number of steps S of a two-signal or solo step-wise transform of n floats;
// `blocks` receives T, the number of leaf blocks after the first.
int cdft_get_sub_ffts_241(int n, int* blocks);
// Step `step` (0 .. S-1) of the two-signal transform (isgn < 0 forward to
// grouped spectra, isgn >= 0 backward from them). Running every step in order
// gives bit for bit the whole transform.
void cdft_split_241(int step, int steps, int blocks, int n, int isgn, float* a, float* b, int* ip,
                    float* w);
void cdft_split_241_solo(int step, int steps, int blocks, int n, int isgn, float* a, int* ip,
                         float* w);
// Single-signal step-wise form with its own, shorter numbering.
int cdft_get_sub_ffts(int n, int* blocks);
void cdft_split(int step, int steps, int blocks, int n, int isgn, float* a, int* ip, float* w);

// A stage's handle on its transform size and tables.
class FFTLibInterface {
public:
  // n: array length in floats. Tables are built here, not on first use.
  FFTLibInterface(int selector, int n);
  virtual ~FFTLibInterface();
  FFTLibInterface(const FFTLibInterface&) = delete;
  FFTLibInterface& operator=(const FFTLibInterface&) = delete;

  bool ok() const { return ip != nullptr && w != nullptr; }
  void classic_init_fft();
  void classic_free_fft();
  void fft_prepare();

  void fft_forward_simd_reorg(float* a);
  void fft_backward_simd_reorg(float* a);
  void fft_forward_simd_reorg_241(float* a, float* b);
  void fft_backward_simd_reorg_241(float* a, float* b);
  void fft_forward_simd_reorg_upper_zero(float* a, float* outA = nullptr);
  void fft_forward_simd_reorg_241_upper_zero(float* a, float* b, float* outA = nullptr, float* outB = nullptr);
  void classic_fft_forward_simd_reorg(float* a) { fft_forward_simd_reorg(a); }
  void classic_fft_backward_simd_reorg(float* a) { fft_backward_simd_reorg(a); }
  void classic_fft_forward_simd_reorg_241(float* a, float* b) { fft_forward_simd_reorg_241(a, b); }
  void classic_fft_backward_simd_reorg_241(float* a, float* b) { fft_backward_simd_reorg_241(a, b); }
  void fft_forward_pure_241(float* a, float* b);
  void fft_backward_pure_241(float* a, float* b);

  int get_selector() const { return selector; }
  int get_n() const { return n; }
  int get_mem() const; // 0: the tables are the process's (shared_fft_tables)

private:
  std::shared_ptr<const FftTables> tables; // the process's tables for n
  int selector;        // recorded only
  int n;               // transform length in floats
  int* ip; // integer table (bit reversal), tables' own
  float* w; // twiddle table, tables' own
};

} // namespace SCONVOLUTION
