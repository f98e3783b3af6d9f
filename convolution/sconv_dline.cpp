#include "sconv_dline.h"

#include "sconv_fft.h"
#include "sconv_memory.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

namespace SCONVOLUTION {

// --- multiply-add -----------------------------------------------------------

void MulAddFunction::process(int mode, bool overwrite, int groups, const float* a, const float* b,
                             float* acc) {
  if (mode == 0) {
    for (int g = 0; g < groups; ++g, a += 8, b += 8, acc += 8) {
      for (int j = 0; j < 4; ++j) {
        const float re = a[j] * b[j] - a[j + 4] * b[j + 4];
        const float im = a[j] * b[j + 4] + a[j + 4] * b[j];
        acc[j] = overwrite ? re : acc[j] + re;
        acc[j + 4] = overwrite ? im : acc[j + 4] + im;
      }
    }
    return;
  }
  if (overwrite) {
    for (int g = 0; g < groups; ++g, a += 8, b += 8, acc += 8) {
      const __m128 ar = _mm_load_ps(a), ai = _mm_load_ps(a + 4);
      const __m128 br = _mm_load_ps(b), bi = _mm_load_ps(b + 4);
      _mm_store_ps(acc, _mm_sub_ps(_mm_mul_ps(ar, br), _mm_mul_ps(ai, bi)));
      _mm_store_ps(acc + 4, _mm_add_ps(_mm_mul_ps(ar, bi), _mm_mul_ps(ai, br)));
    }
  } else {
    for (int g = 0; g < groups; ++g, a += 8, b += 8, acc += 8) {
      const __m128 ar = _mm_load_ps(a), ai = _mm_load_ps(a + 4);
      const __m128 br = _mm_load_ps(b), bi = _mm_load_ps(b + 4);
      const __m128 re = _mm_sub_ps(_mm_mul_ps(ar, br), _mm_mul_ps(ai, bi));
      const __m128 im = _mm_add_ps(_mm_mul_ps(ar, bi), _mm_mul_ps(ai, br));
      _mm_store_ps(acc, _mm_add_ps(_mm_load_ps(acc), re));
      _mm_store_ps(acc + 4, _mm_add_ps(_mm_load_ps(acc + 4), im));
    }
  }
}

void MulAddFunction::process2(bool overwrite, int groups, const float* a0, const float* b0, const float* a1,
                              const float* b1, float* acc) {
  for (int g = 0; g < groups; ++g, a0 += 8, b0 += 8, a1 += 8, b1 += 8, acc += 8) {
    const __m128 ar = _mm_load_ps(a0), ai = _mm_load_ps(a0 + 4);
    const __m128 br = _mm_load_ps(b0), bi = _mm_load_ps(b0 + 4);
    const __m128 cr = _mm_load_ps(a1), ci = _mm_load_ps(a1 + 4);
    const __m128 dr = _mm_load_ps(b1), di = _mm_load_ps(b1 + 4);
    __m128 re = _mm_sub_ps(_mm_mul_ps(ar, br), _mm_mul_ps(ai, bi));
    __m128 im = _mm_add_ps(_mm_mul_ps(ar, bi), _mm_mul_ps(ai, br));
    re = _mm_add_ps(re, _mm_sub_ps(_mm_mul_ps(cr, dr), _mm_mul_ps(ci, di)));
    im = _mm_add_ps(im, _mm_add_ps(_mm_mul_ps(cr, di), _mm_mul_ps(ci, dr)));
    if (!overwrite) {
      re = _mm_add_ps(_mm_load_ps(acc), re);
      im = _mm_add_ps(_mm_load_ps(acc + 4), im);
    }
    _mm_store_ps(acc, re);
    _mm_store_ps(acc + 4, im);
  }
}

// --- wide multiply-add ---------------------------------------------------------

bool WideMulAdd::available() {
  static const bool ok = wide_kernels_enabled();
  return ok;
}

namespace {

// Sum of C products of one group, as (P part, Q part), in two independent
// chains so that the fused multiply-adds overlap.
template <int C>
__attribute__((target("avx2,fma"), always_inline)) inline void wide_group(const float* const* a,
                                                                          const float* const* b, int off,
                                                                          __m256& p, __m256& q) {
  const __m256 A0 = _mm256_loadu_ps(a[0] + off), B0 = _mm256_loadu_ps(b[0] + off);
  p = _mm256_mul_ps(A0, B0);
  q = _mm256_mul_ps(A0, _mm256_permute2f128_ps(B0, B0, 1));
  if (C >= 2) {
    const __m256 A1 = _mm256_loadu_ps(a[1] + off), B1 = _mm256_loadu_ps(b[1] + off);
    __m256 p1 = _mm256_mul_ps(A1, B1);
    __m256 q1 = _mm256_mul_ps(A1, _mm256_permute2f128_ps(B1, B1, 1));
    if (C >= 3) {
      const __m256 A2 = _mm256_loadu_ps(a[2] + off), B2 = _mm256_loadu_ps(b[2] + off);
      p = _mm256_fmadd_ps(A2, B2, p);
      q = _mm256_fmadd_ps(A2, _mm256_permute2f128_ps(B2, B2, 1), q);
    }
    if (C >= 4) {
      const __m256 A3 = _mm256_loadu_ps(a[3] + off), B3 = _mm256_loadu_ps(b[3] + off);
      p1 = _mm256_fmadd_ps(A3, B3, p1);
      q1 = _mm256_fmadd_ps(A3, _mm256_permute2f128_ps(B3, B3, 1), q1);
    }
    p = _mm256_add_ps(p, p1);
    q = _mm256_add_ps(q, q1);
  }
}

template <int C>
__attribute__((target("avx2,fma"))) void wide_mac(bool overwrite, int groups, const float* const* a,
                                                  const float* const* b, float* P, float* Q) {
  const float* ap[4] = {a[0], C > 1 ? a[1] : a[0], C > 2 ? a[2] : a[0], C > 3 ? a[3] : a[0]};
  const float* bp[4] = {b[0], C > 1 ? b[1] : b[0], C > 2 ? b[2] : b[0], C > 3 ? b[3] : b[0]};
  const int end = 8 * groups;
  if (overwrite) {
    for (int off = 0; off < end; off += 8) {
      __m256 p, q;
      wide_group<C>(ap, bp, off, p, q);
      _mm256_storeu_ps(P + off, p);
      _mm256_storeu_ps(Q + off, q);
    }
  } else {
    for (int off = 0; off < end; off += 8) {
      __m256 p, q;
      wide_group<C>(ap, bp, off, p, q);
      _mm256_storeu_ps(P + off, _mm256_add_ps(_mm256_loadu_ps(P + off), p));
      _mm256_storeu_ps(Q + off, _mm256_add_ps(_mm256_loadu_ps(Q + off), q));
    }
  }
}

// The same sums two groups at a time in 16-wide registers (AVX-512): each
// 256-bit half does exactly what wide_group does, so the bits agree.
#define QP_WIDE512 __attribute__((target("avx512f,avx512dq,avx2,fma")))

// B with the 128-bit halves of each group swapped. (The masked form names
// every lane's source: GCC 12's unmasked one starts from an "undefined"
// register that it then warns about.)
QP_WIDE512 inline __m512 swap_halves16(__m512 b) { return _mm512_mask_shuffle_f32x4(b, 0xFFFF, b, b, 0xB1); }

template <int C>
QP_WIDE512 __attribute__((always_inline)) inline void wide_group16(const float* const* a, const float* const* b,
                                                                   int off, __m512& p, __m512& q) {
  const __m512 A0 = _mm512_loadu_ps(a[0] + off), B0 = _mm512_loadu_ps(b[0] + off);
  p = _mm512_mul_ps(A0, B0);
  q = _mm512_mul_ps(A0, swap_halves16(B0));
  if (C >= 2) {
    const __m512 A1 = _mm512_loadu_ps(a[1] + off), B1 = _mm512_loadu_ps(b[1] + off);
    __m512 p1 = _mm512_mul_ps(A1, B1);
    __m512 q1 = _mm512_mul_ps(A1, swap_halves16(B1));
    if (C >= 3) {
      const __m512 A2 = _mm512_loadu_ps(a[2] + off), B2 = _mm512_loadu_ps(b[2] + off);
      p = _mm512_fmadd_ps(A2, B2, p);
      q = _mm512_fmadd_ps(A2, swap_halves16(B2), q);
    }
    if (C >= 4) {
      const __m512 A3 = _mm512_loadu_ps(a[3] + off), B3 = _mm512_loadu_ps(b[3] + off);
      p1 = _mm512_fmadd_ps(A3, B3, p1);
      q1 = _mm512_fmadd_ps(A3, swap_halves16(B3), q1);
    }
    p = _mm512_add_ps(p, p1);
    q = _mm512_add_ps(q, q1);
  }
}

template <int C>
QP_WIDE512 void wide_mac16(bool overwrite, int groups, const float* const* a, const float* const* b, float* P,
                           float* Q) {
  const float* ap[4] = {a[0], C > 1 ? a[1] : a[0], C > 2 ? a[2] : a[0], C > 3 ? a[3] : a[0]};
  const float* bp[4] = {b[0], C > 1 ? b[1] : b[0], C > 2 ? b[2] : b[0], C > 3 ? b[3] : b[0]};
  const int pairs = 16 * (groups / 2);
  if (overwrite) {
    for (int off = 0; off < pairs; off += 16) {
      __m512 p, q;
      wide_group16<C>(ap, bp, off, p, q);
      _mm512_storeu_ps(P + off, p);
      _mm512_storeu_ps(Q + off, q);
    }
  } else {
    for (int off = 0; off < pairs; off += 16) {
      __m512 p, q;
      wide_group16<C>(ap, bp, off, p, q);
      _mm512_storeu_ps(P + off, _mm512_add_ps(_mm512_loadu_ps(P + off), p));
      _mm512_storeu_ps(Q + off, _mm512_add_ps(_mm512_loadu_ps(Q + off), q));
    }
  }
  if (groups % 2 != 0) {
    const float* at[4] = {ap[0] + pairs, ap[1] + pairs, ap[2] + pairs, ap[3] + pairs};
    const float* bt[4] = {bp[0] + pairs, bp[1] + pairs, bp[2] + pairs, bp[3] + pairs};
    wide_mac<C>(overwrite, 1, at, bt, P + pairs, Q + pairs);
  }
}

// finish(): the 4-wide product (re = ar*br - ai*bi, im = ar*bi + ai*br, each
// product rounded, then one subtraction or addition) for two groups per
// register: with M = A*B and M' = A*swap(B), the low half of each group takes
// M - swap(M) and the high half M' + swap(M'). No fused multiply-add may
// creep in, or the bits would differ from the 4-wide ones.
// (Clang fuses only within one expression, and these kernels keep every
// product and sum an intrinsic of its own; GCC is told.)
#if defined(__clang__)
#define QP_FINISH512 __attribute__((target("avx512f,avx512dq,avx2,fma")))
#else
#define QP_FINISH512 __attribute__((target("avx512f,avx512dq,avx2,fma"), optimize("fp-contract=off")))
#endif

QP_FINISH512 inline __m512 swap_halves16_exact(__m512 v) { return _mm512_mask_shuffle_f32x4(v, 0xFFFF, v, v, 0xB1); }

// Low four floats of each group from x, high four from y.
QP_FINISH512 inline __m512 low_high16(__m512 x, __m512 y) { return _mm512_mask_blend_ps(0xF0F0, x, y); }

QP_FINISH512 inline __m512 product16(const float* a, const float* b) {
  const __m512 A = _mm512_loadu_ps(a), B = _mm512_loadu_ps(b);
  const __m512 m = _mm512_mul_ps(A, B);
  const __m512 mx = _mm512_mul_ps(A, swap_halves16_exact(B));
  return low_high16(_mm512_sub_ps(m, swap_halves16_exact(m)), _mm512_add_ps(mx, swap_halves16_exact(mx)));
}

QP_FINISH512 void finish16(int groups, const float* P, const float* Q, bool add, int count, const float* const* a,
                           const float* const* b, float* acc) {
  const int end = 8 * groups;
  int off = 0;
  for (; off + 16 <= end; off += 16) {
    __m512 v;
    int j = 0;
    if (P) {
      const __m512 p = _mm512_loadu_ps(P + off), q = _mm512_loadu_ps(Q + off);
      v = low_high16(_mm512_sub_ps(p, swap_halves16_exact(p)), _mm512_add_ps(q, swap_halves16_exact(q)));
    } else if (add) {
      v = _mm512_loadu_ps(acc + off);
    } else {
      v = product16(a[0] + off, b[0] + off);
      j = 1;
    }
    for (; j < count; ++j)
      v = _mm512_add_ps(v, product16(a[j] + off, b[j] + off));
    _mm512_storeu_ps(acc + off, v);
  }
  if (off < end) { // an odd group: the 4-wide kernels themselves
    if (P) {
      if (acc != P)
        std::memcpy(acc + off, P + off, 8 * sizeof(float));
      WideMulAdd::combine(1, acc + off, Q + off);
    }
    for (int j = 0; j < count; ++j)
      MulAddFunction::process(1, P == nullptr && !add && j == 0, 1, a[j] + off, b[j] + off, acc + off);
  }
}

} // namespace

namespace {

// The 16-wide kernels only on data that starts on cache lines (see
// sconv_fft.cpp): the same bits, and off them the 8-wide ones are faster.
inline bool line_aligned(const float* p) { return (reinterpret_cast<uintptr_t>(p) & 63) == 0; }

bool wide512_on(int count, const float* const* a, const float* const* b, const float* P, const float* Q) {
  if (!wide512_kernels_enabled() || !line_aligned(P) || !line_aligned(Q))
    return false;
  for (int j = 0; j < count; ++j)
    if (!line_aligned(a[j]) || !line_aligned(b[j]))
      return false;
  return true;
}

} // namespace

void WideMulAdd::process(bool overwrite, int groups, int count, const float* const* a, const float* const* b,
                         float* P, float* Q) {
  if (wide512_on(count, a, b, P, Q)) {
    switch (count) {
      case 1:
        wide_mac16<1>(overwrite, groups, a, b, P, Q);
        break;
      case 2:
        wide_mac16<2>(overwrite, groups, a, b, P, Q);
        break;
      case 3:
        wide_mac16<3>(overwrite, groups, a, b, P, Q);
        break;
      case 4:
        wide_mac16<4>(overwrite, groups, a, b, P, Q);
        break;
      default:
        break;
    }
    return;
  }
  switch (count) {
  case 1: wide_mac<1>(overwrite, groups, a, b, P, Q); break;
  case 2: wide_mac<2>(overwrite, groups, a, b, P, Q); break;
  case 3: wide_mac<3>(overwrite, groups, a, b, P, Q); break;
  case 4: wide_mac<4>(overwrite, groups, a, b, P, Q); break;
  default: break;
  }
}

bool WideMulAdd::finish(int groups, const float* P, const float* Q, bool add, int count, const float* const* a,
                        const float* const* b, float* acc) {
  if (!wide512_kernels_enabled())
    return false;
  if (P != nullptr || count > 0)
    finish16(groups, P, Q, add, count, a, b, acc);
  return true;
}

void WideMulAdd::combine(int groups, float* P, const float* Q) {
  for (int g = 0; g < groups; ++g, P += 8, Q += 8) {
    const __m128 re = _mm_sub_ps(_mm_load_ps(P), _mm_load_ps(P + 4));
    const __m128 im = _mm_add_ps(_mm_load_ps(Q), _mm_load_ps(Q + 4));
    _mm_store_ps(P, re);
    _mm_store_ps(P + 4, im);
  }
}

// --- shared IR spectra --------------------------------------------------------

// The spectra of one IR segment for one stage shape, made once per process
// and read by every stage that convolves the same samples (instances of a
// plug-in loading the same room). The block is read-only once made.
struct IrSpectra {
  IrSpectra() : spectra(&mm) {}
  MemoryManager mm;
  SampleBufferArray spectra; // 1 x U spectra
};

namespace {

// What the spectra are made from: the stage shape and the samples, known by
// their count and two independent 64-bit hashes of their bits.
struct IrSpectraKey {
  int power, partition, parts, length;
  uint64_t hash[2];
  bool operator<(const IrSpectraKey& o) const {
    return std::tie(power, partition, parts, length, hash[0], hash[1]) <
           std::tie(o.power, o.partition, o.parts, o.length, o.hash[0], o.hash[1]);
  }
};

IrSpectraKey make_key(int power, int partition, int parts, int length, const float* data) {
  IrSpectraKey key{power, partition, parts, length, {0xcbf29ce484222325ull, 0x9e3779b97f4a7c15ull}};
  uint64_t a = key.hash[0], b = key.hash[1];
  for (int t = 0; t < length; ++t) {
    uint32_t bits;
    std::memcpy(&bits, data + t, sizeof bits);
    a = (a ^ bits) * 0x100000001b3ull;
    b = (b + bits) * 0xff51afd7ed558ccdull;
    b ^= b >> 29;
  }
  key.hash[0] = a;
  key.hash[1] = b;
  return key;
}

// An entry is either held by the stages that took its spectra (the weak
// pointer) or being made by one thread (`building`): a stage that finds
// the same key being made waits for it instead of making it too, so
// instances that load the same room at once transform its responses once.
// Only configuration threads wait, never the audio thread.
struct IrSpectraSlot {
  std::weak_ptr<const IrSpectra> made;
  bool building = false;
};

std::mutex gIrSpectraMutex;
std::condition_variable gIrSpectraDone;
std::map<IrSpectraKey, IrSpectraSlot> gIrSpectra;
std::atomic<int64_t> gIrSpectraBuilds{0};

// Entries nobody holds or makes go, so the map stays as small as what plays.
void forget_unheld_ir_spectra() {
  for (auto it = gIrSpectra.begin(); it != gIrSpectra.end();)
    it = !it->second.building && it->second.made.expired() ? gIrSpectra.erase(it) : std::next(it);
}

// The spectra in force for `key`; or null, and the caller now makes them
// and must end with publish or abandon. Waits while another thread makes them.
std::shared_ptr<const IrSpectra> find_or_claim_ir_spectra(const IrSpectraKey& key) {
  std::unique_lock<std::mutex> lock(gIrSpectraMutex);
  for (;;) {
    IrSpectraSlot& slot = gIrSpectra[key];
    if (std::shared_ptr<const IrSpectra> held = slot.made.lock())
      return held;
    if (!slot.building) {
      slot.building = true;
      return nullptr;
    }
    gIrSpectraDone.wait(lock);
  }
}

// Ends a claim: with the spectra made, or with none (memory ran out; the
// next stage to want them makes them itself).
void end_ir_spectra_claim(const IrSpectraKey& key, const std::shared_ptr<const IrSpectra>& made) {
  {
    const std::lock_guard<std::mutex> lock(gIrSpectraMutex);
    const auto it = gIrSpectra.find(key);
    if (it != gIrSpectra.end()) {
      it->second.building = false;
      if (made)
        it->second.made = made;
    }
    forget_unheld_ir_spectra();
  }
  gIrSpectraDone.notify_all();
}

// Holds a claim until the spectra are published; a throw on the way
// (allocation) gives the claim up so that waiters go on.
class IrSpectraClaim {
public:
  explicit IrSpectraClaim(const IrSpectraKey& key) : _key(key) {}
  ~IrSpectraClaim() {
    if (!_ended)
      end_ir_spectra_claim(_key, nullptr);
  }
  IrSpectraClaim(const IrSpectraClaim&) = delete;
  IrSpectraClaim& operator=(const IrSpectraClaim&) = delete;
  void publish(const std::shared_ptr<const IrSpectra>& made) {
    _ended = true;
    end_ir_spectra_claim(_key, made);
  }

private:
  IrSpectraKey _key;
  bool _ended = false;
};

} // namespace

namespace {

// 16-wide forms of the stages' moves in and out of the transform buffers,
// element for element the operations of the 4-wide loops they precede.
// Each returns how many samples it did (a multiple of 16).
QP_FINISH512 int write_chunk16(const float* x, float* d, int count) {
  const __m512i lo = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
  const __m512i hi = _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
  const __m512 zero = _mm512_setzero_ps();
  int t = 0;
  for (; t + 16 <= count; t += 16) {
    const __m512 v = _mm512_loadu_ps(x + t);
    _mm512_storeu_ps(d + 2 * t, _mm512_permutex2var_ps(v, lo, zero));
    _mm512_storeu_ps(d + 2 * t + 16, _mm512_permutex2var_ps(v, hi, zero));
  }
  return t;
}

// y (+)= (a + b) * scale over the real parts of a and b.
QP_FINISH512 int fill_out16(bool overwrite, const float* a, const float* b, float* y, int n, float scale) {
  const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  const __m512 sc = _mm512_set1_ps(scale);
  int t = 0;
  for (; t + 16 <= n; t += 16) {
    const __m512 ar = _mm512_permutex2var_ps(_mm512_loadu_ps(a + 2 * t), even, _mm512_loadu_ps(a + 2 * t + 16));
    const __m512 br = _mm512_permutex2var_ps(_mm512_loadu_ps(b + 2 * t), even, _mm512_loadu_ps(b + 2 * t + 16));
    const __m512 v = _mm512_mul_ps(_mm512_add_ps(ar, br), sc);
    _mm512_storeu_ps(y + t, overwrite ? v : _mm512_add_ps(_mm512_loadu_ps(y + t), v));
  }
  return t;
}

} // namespace

// --- DLine ---------------------------------------------------------------------

DLine::DLine(int power, int inputs, int irs, int outputs, int partSize, int simd, int fftSelector,
             const RoutingMatrix& matrix, bool compactResults)
    : _mm(new MemoryManager), _fft(nullptr), _simd(0), _power(0), _N(0), _half(0), _len(0), _fill(0), _splitIp(nullptr),
      _splitW(nullptr), _buffers(nullptr), _inputs(0), _irs(0), _outputs(0), _inPairs(0), _outPairs(0),
      _complete(false), _empty(false), _U(0), _quarters(0), _progress(0), _inSteps(0), _outSteps(0), _scale(0),
      _latency(0), _history(nullptr), _zero(nullptr), _zeroSpectrum(nullptr), _stale(0), _ring(0), _accBase(0),
      _accStart(0), _closeStep(-1), _closeFrom(0), _closeBase(0), _closeDone(0), _S(0), _T(0), _irLength(-1), _P(0),
      _ok(false) {
  _wide = false;
  _padUnread = false;
  _compact = compactResults;
  std::memset(_sum, 0, sizeof _sum);
  std::memset(_late, 0, sizeof _late);
  std::memset(_inBuf, 0, sizeof _inBuf);
  std::memset(_convIn, 0, sizeof _convIn);
  std::memset(_work, 0, sizeof _work);
  std::memset(_convOut, 0, sizeof _convOut);
  std::memset(_out1, 0, sizeof _out1);
  std::memset(_out2, 0, sizeof _out2);
  std::memset(_workQ, 0, sizeof _workQ);
  std::memset(_closeQ, 0, sizeof _closeQ);
  std::memset(_first, 1, sizeof _first);
  std::memset(_closeFirst, 1, sizeof _closeFirst);
  std::memset(_irPtr, 0, sizeof _irPtr);
  _history = new SampleBufferArray(_mm);
  _zero = new SampleBufferArray(_mm);
  std::memset(_irBase, 0, sizeof _irBase);
  reset_all_params(power, inputs, irs, outputs, partSize, true, simd, fftSelector, matrix);
}

DLine::~DLine() {
  delete _history;
  delete _zero;
  free_buffers();
  delete _mm;
  delete _fft;
}

void DLine::free_buffers() {
  if (_buffers)
    _mm->freeAlignedMemory(_buffers);
  _buffers = nullptr;
  _tables.reset();
  _splitIp = nullptr;
  _splitW = nullptr;
  for (int c = 0; c < kMaxChannels; ++c)
    _inBuf[c] = _convIn[c] = _work[c] = _convOut[c] = _out1[c] = _out2[c] = _workQ[c] = _closeQ[c] = nullptr;
  std::memset(_sum, 0, sizeof _sum);
  std::memset(_late, 0, sizeof _late);
}

bool DLine::allocate_buffers() {
  // The step-wise transforms read the process's tables of this size (the
  // whole transforms' too).
  _tables = shared_fft_tables(_len);
  if (!_tables)
    return false;
  _splitIp = _tables->ip();
  _splitW = _tables->w();
  // Every buffer in one zeroed block: time data and sums that are
  // transformed in place hold 2N floats, the second halves of the deferred
  // sums (wide mode) only their grouped bins.
  const int64_t whole = _len, half = spectrum_floats();
  // Compact results: two runs of P real samples (on cache lines) instead
  // of two whole transforms.
  const int64_t run = (static_cast<int64_t>(_P) + 15) / 16 * 16;
  const int64_t results = _compact ? 2 * run : 2 * whole;
  const int64_t floats = ((_compact ? run : whole) + whole) * _inputs +
                         ((_compact ? half : whole) + whole + results) * _outputs + (_wide ? 2 * _outputs * half : 0);
  // 64 bytes more, to start on a cache line: a small block comes from malloc
  // (16-byte aligned), and the 16-wide kernels only run on whole lines.
  if (floats * 4 > INT_MAX - 128)
    return false;
  _buffers = _mm->getAlignedMemory(static_cast<int>(floats * 4 + 64),
                                   "Basis " + std::to_string(_power) + " buffers, Singles: " + std::to_string(_len));
  if (!_buffers)
    return false;
  float* next = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(_buffers) + 63) & ~static_cast<uintptr_t>(63));
  auto take = [&next](int64_t count) {
    float* p = next;
    next += count;
    return p;
  };
  // The spread stage receives a partition as its P real samples and lays
  // it out for the transform when it is complete.
  for (int i = 0; i < _inputs; ++i) {
    _inBuf[i] = take(_compact ? run : whole);
    _convIn[i] = take(whole);
  }
  for (int o = 0; o < _outputs; ++o) {
    // The spread stage copies a finished sum into the whole buffer it is
    // transformed back in, so its sums need only their grouped bins.
    _work[o] = take(_compact ? half : whole);
    if (_compact) {
      _sum[o] = take(run);
      _late[o] = take(run);
    } else {
      _out1[o] = take(whole);
      _out2[o] = take(whole);
    }
    _convOut[o] = take(whole);
    if (_wide) {
      _workQ[o] = take(half);
      _closeQ[o] = take(half);
    }
  }
  return true;
}

bool DLine::reset_all_params(int power, int inputs, int irs, int outputs, int partSize, bool keep, int simd,
                             int fftSelector, const RoutingMatrix& matrix) {
  int detect1 = 0, detect2 = 0;
  DetectSIMD::process(detect1, detect2);
  _simd = (detect1 == 1 || detect2 == 1) ? simd : 0;
  _wide = _simd != 0 && WideMulAdd::available();
  _padUnread = _wide && wide512_kernels_enabled();
  _ok = false;
  // FFT sizes 16 .. 65536 points; channel counts within the matrix.
  const bool valid = power >= 4 && power <= 16 && inputs >= 1 && inputs <= kMaxChannels && irs >= 1 &&
                     irs <= kMaxChannels && outputs >= 1 && outputs <= kMaxChannels;
  _power = valid ? power : 4;
  _N = 1 << _power;
  _half = _N / 2;
  _len = 2 * _N;
  _S = cdft_get_sub_ffts_241(_len, &_T);
  _fill = _ring = _accBase = _accStart = _closeDone = 0;
  _closeStep = -1;
  _P = (partSize == -1 || partSize < 1 || partSize > _half) ? _half : partSize;
  _scale = 1.0f / static_cast<float>(_N);
  _complete = false;
  _empty = false;
  _latency = _N;

  // Buffers are sized for the old counts: always free them before a rebuild.
  if (!keep || _inputs != inputs || _outputs != outputs || _fft) {
    free_buffers();
    delete _fft;
    _fft = nullptr;
  }
  _inputs = valid ? inputs : 0;
  _irs = valid ? irs : 0;
  _outputs = valid ? outputs : 0;
  _inPairs = (_inputs + 1) / 2;
  _outPairs = (_outputs + 1) / 2;
  _U = _quarters = _progress = _inSteps = _outSteps = 0;
  _irLength = -1;
  _matrix = matrix;
  _knots.clear();
  for (int i = 0; i < _inputs; ++i)
    for (int k = 0; k < _irs; ++k) {
      const int o = matrix.cell[i][k];
      if (o >= 0 && o < _outputs)
        _knots.push_back({i, k, o});
    }
  // Knots grouped by output, in knot order within each output.
  _outKnotOrder.clear();
  _outKnotStart.assign(static_cast<size_t>(_outputs) + 1, 0);
  for (int o = 0; o < _outputs; ++o) {
    _outKnotStart[o] = static_cast<int>(_outKnotOrder.size());
    for (size_t x = 0; x < _knots.size(); ++x)
      if (_knots[x].output == o)
        _outKnotOrder.push_back(static_cast<int>(x));
  }
  _outKnotStart[_outputs] = static_cast<int>(_outKnotOrder.size());
  std::memset(_first, 1, sizeof _first);
  if (!valid)
    return false;
  _fft = new FFTLibInterface(fftSelector, _len);
  _ok = _fft->ok() && allocate_buffers();
  return _ok;
}

bool DLine::setirlength(int length) {
  _irLength = length;
  if (length <= 0) {
    _empty = true;
    _U = _quarters = 0;
    _history->set(0, 0, 0);
    _zero->set(0, 0, 0);
    _written.clear();
    _zeroSpectrum = nullptr;
    release_ir_spectra();
    return true;
  }
  const long long parts = (static_cast<long long>(length) + _P - 1) / _P;
  if (parts > (1 << 26)) { // far beyond any memory; keeps 4U within int
    _ok = false;
    _empty = true;
    _U = _quarters = 0;
    return false;
  }
  _U = static_cast<int>(parts);
  _quarters = 4 * _U;
  // Spectra keep only their grouped bins (N/8 + 1 groups), so that the
  // products stream through compact, nearly contiguous memory.
  release_ir_spectra();
  // Slots of a history replaced by a zeroed one read zero whatever their
  // flag says; those of a kept one keep their flags with their contents.
  _written.resize(static_cast<size_t>(_U), 0);
  bool ok = _history->set(_inputs, _U, spectrum_floats()) && _zero->set(1, 1, spectrum_floats());
  _zeroSpectrum = _zero->get(0, 0);
  if (!ok) {
    _ok = false;
    _empty = true;
    _U = _quarters = 0;
  }
  return ok;
}

int DLine::assignirchannel(int k, const float* data, int /*position*/) {
  if (_empty || !_ok || k < 0 || k >= _irs || !data)
    return 0;
  _irPtr[k] = data;
  const IrSpectraKey key = make_key(_power, _P, _U, _irLength, data);
  std::shared_ptr<const IrSpectra> spectra = find_or_claim_ir_spectra(key);
  if (!spectra) {
    IrSpectraClaim claim(key);
    auto made = std::make_shared<IrSpectra>();
    if (!made->spectra.set(1, _U, spectrum_floats())) {
      _ok = false;
      return 0;
    }
    // Each pair of partitions is transformed in two full-size scratch
    // buffers (the first output's converted buffer and its work buffer, or
    // the first input's converted one where sums are compact; zeroed again
    // after).
    float* scratch[2] = {_compact ? _convIn[0] : _work[0], _convOut[0]};
    const size_t bytes = static_cast<size_t>(_len) * sizeof(float);
    for (int j = 0; j < _U; j += 2) {
      const int count = std::min(2, _U - j);
      for (int c = 0; c < count; ++c) {
        std::memset(scratch[c], 0, bytes);
        const long long base = static_cast<long long>(j + c) * _P;
        for (int t = 0; t < _P && base + t < _irLength; ++t)
          scratch[c][2 * t] = data[base + t];
      }
      if (count == 2)
        _fft->fft_forward_simd_reorg_241(scratch[0], scratch[1]);
      else
        _fft->fft_forward_simd_reorg(scratch[0]);
      for (int c = 0; c < count; ++c)
        std::memcpy(made->spectra.get(0, j + c), scratch[c], static_cast<size_t>(spectrum_floats()) * sizeof(float));
    }
    std::memset(scratch[0], 0, bytes);
    std::memset(scratch[1], 0, bytes);
    gIrSpectraBuilds.fetch_add(1, std::memory_order_relaxed);
    spectra = made;
    claim.publish(spectra);
  }
  _irSpectra[k] = spectra;
  _irBase[k] = spectra->spectra.get(0, 0);
  return 0;
}

int64_t ir_spectra_builds() { return gIrSpectraBuilds.load(std::memory_order_relaxed); }

int ir_spectra_held() {
  const std::lock_guard<std::mutex> lock(gIrSpectraMutex);
  int held = 0;
  for (const auto& entry : gIrSpectra)
    held += entry.second.made.expired() ? 0 : 1;
  return held;
}

void DLine::release_ir_spectra() {
  for (int k = 0; k < kMaxChannels; ++k) {
    _irSpectra[k].reset();
    _irBase[k] = nullptr;
  }
}

namespace {
std::atomic<bool> gLazyReset{true};
} // namespace

void DLine::set_lazy_reset(bool on) { gLazyReset.store(on, std::memory_order_relaxed); }

// What a reset must clear at once: the partition a spread stage transforms
// first (the one before the reset, silent now). The rest is left as it is,
// as everything else is written before it is read: the input buffers fill
// from the start of a partition, and the sums start with an overwriting
// product (the first-write flags). The results that fill_out reads before
// the stage has made new ones are zeroed there (zero_stale_reads), and
// history slots read as zero until the stage stores a spectrum in them.
void DLine::reset() {
  // The sum's schedule starts over too: left at the last close's fill
  // position, a spread stage would make most of its products in the first
  // block after the reset.
  _fill = _progress = _inSteps = _outSteps = _closeDone = _accStart = 0;
  _closeStep = -1;
  const size_t bytes = static_cast<size_t>(_len) * sizeof(float);
  for (int i = 0; i < _inputs; ++i)
    if (_convIn[i])
      std::memset(_convIn[i], 0, bytes);
  std::memset(_first, 1, sizeof _first);
  std::fill(_written.begin(), _written.end(), 0);
  _stale = 2;
  if (gLazyReset.load(std::memory_order_relaxed))
    return;
  for (int i = 0; i < _inputs; ++i)
    if (_inBuf[i])
      std::memset(_inBuf[i], 0, _compact ? static_cast<size_t>(_P) * sizeof(float) : bytes);
  for (int o = 0; o < _outputs; ++o) {
    for (float* p : {_convOut[o], _out1[o], _out2[o]})
      if (p)
        std::memset(p, 0, bytes);
    if (_work[o])
      std::memset(_work[o], 0, (_compact ? static_cast<size_t>(spectrum_floats()) * sizeof(float) : bytes));
    for (float* p : {_workQ[o], _closeQ[o]})
      if (p)
        std::memset(p, 0, static_cast<size_t>(spectrum_floats()) * sizeof(float));
    for (float* p : {_sum[o], _late[o]})
      if (p)
        std::memset(p, 0, static_cast<size_t>(_P) * sizeof(float));
  }
  _history->clear();
}

const float* DLine::hist(int i, int slot) const {
  return _written[static_cast<size_t>(slot)] ? _history->get(i, slot) : _zeroSpectrum;
}

// Until the stage has rotated twice since a reset, fill_out may read what was
// there before it: output 1 before the first rotation, output 2 (the former
// output 1) before the second.
void DLine::zero_stale_reads(int pos, int n) {
  const size_t bytes = static_cast<size_t>(n) * 2 * sizeof(float);
  for (int o = 0; o < _outputs; ++o) {
    if (_stale >= 2)
      std::memset(_out1[o] + 2 * pos, 0, bytes);
    if (_stale >= 1)
      std::memset(_out2[o] + 2 * (_P + pos), 0, bytes);
  }
}

int DLine::get_all_mem() const { return _mm->get_allmem() + (_fft ? _fft->get_mem() : 0); }

// Writes count samples of each input at complex positions pos.. and, with
// upperZero, zeroes the matching positions of the second half.
void DLine::write_chunk(int pos, int count, float* const* inputs, int offset, bool upperZero) {
  for (int i = 0; i < _inputs; ++i) {
    float* buf = _inBuf[i];
    const float* x = inputs[i] + offset;
    float* d = buf + 2 * pos;
    int t = wide512_kernels_enabled() && line_aligned(d) ? write_chunk16(x, d, count) : 0;
    const __m128 zero = _mm_setzero_ps();
    for (; t + 4 <= count; t += 4) {
      const __m128 v = _mm_loadu_ps(x + t);
      _mm_storeu_ps(d + 2 * t, _mm_unpacklo_ps(v, zero));
      _mm_storeu_ps(d + 2 * t + 4, _mm_unpackhi_ps(v, zero));
    }
    for (; t < count; ++t) {
      d[2 * t] = x[t];
      d[2 * t + 1] = 0.0f;
    }
    if (upperZero)
      std::memset(buf + 2 * (_half + pos), 0, static_cast<size_t>(count) * 2 * sizeof(float));
  }
}

void DLine::zero_tail(int fill, bool upperZero) {
  if (fill >= _half)
    return;
  for (int i = 0; i < _inputs; ++i) {
    std::memset(_inBuf[i] + 2 * fill, 0, static_cast<size_t>(_half - fill) * 2 * sizeof(float));
    if (upperZero)
      std::memset(_inBuf[i] + 2 * (_half + fill), 0, static_cast<size_t>(_half - fill) * 2 * sizeof(float));
  }
}

void DLine::forward_inputs(float* const* bufs) {
  int i = 0;
  for (; i + 1 < _inputs; i += 2)
    _fft->fft_forward_simd_reorg_241(bufs[i], bufs[i + 1]);
  if (i < _inputs)
    _fft->fft_forward_simd_reorg(bufs[i]);
}

void DLine::forward_inputs_to_history() {
  int i = 0;
  for (; i + 1 < _inputs; i += 2)
    _fft->fft_forward_simd_reorg_241_upper_zero(_convIn[i], _convIn[i + 1], _history->get(i, _ring),
                                                _history->get(i + 1, _ring));
  if (i < _inputs)
    _fft->fft_forward_simd_reorg_upper_zero(_convIn[i], _history->get(i, _ring));
  _written[static_cast<size_t>(_ring)] = 1;
}

void DLine::inverse_outputs(float* const* bufs) {
  int o = 0;
  for (; o + 1 < _outputs; o += 2)
    _fft->fft_backward_simd_reorg_241(bufs[o], bufs[o + 1]);
  if (o < _outputs)
    _fft->fft_backward_simd_reorg(bufs[o]);
}

void DLine::muladd(int i, int k, int o, int slot, int m, int q1, int q2) {
  muladd_to(i, k, o, slot, m, q1, q2, _work, _workQ, _first);
}

void DLine::muladd_to(int i, int k, int o, int slot, int m, int q1, int q2, float* const* P, float* const* Q,
                      unsigned char (*first)[4]) {
  const bool overwrite = first[o][q1] != 0;
  for (int q = q1; q <= q2; ++q)
    first[o][q] = 0;
  const int perQuarter = _N / 32;
  const int groups = (q2 - q1 + 1) * perQuarter + (q2 == 3 ? 1 : 0);
  const int off = q1 * perQuarter * 8;
  if (_wide) {
    const float* a = hist(i, slot) + off;
    const float* b = ir_spectrum(k, m) + off;
    WideMulAdd::process(overwrite, groups, 1, &a, &b, P[o] + off, Q[o] + off);
    return;
  }
  MulAddFunction::process(_simd, overwrite, groups, hist(i, slot) + off, ir_spectrum(k, m) + off, P[o] + off);
}

void DLine::store_history() {
  const size_t bytes = static_cast<size_t>(spectrum_floats()) * sizeof(float);
  for (int i = 0; i < _inputs; ++i)
    std::memcpy(_history->get(i, _ring), _convIn[i], bytes);
  _written[static_cast<size_t>(_ring)] = 1;
}

void DLine::combine_all() {
  for (int o = 0; o < _outputs; ++o)
    WideMulAdd::combine(_N / 8 + 1, _work[o], _workQ[o]);
}

void DLine::fill_out(bool overwrite, int pos, int n, float* const* outputs, int offset) {
  for (int o = 0; o < _outputs; ++o) {
    const float* a = _out1[o] + 2 * pos;
    const float* b = _out2[o] + 2 * (_P + pos);
    float* y = outputs[o] + offset;
    const __m128 sc = _mm_set1_ps(_scale);
    int t =
        wide512_kernels_enabled() && line_aligned(a) && line_aligned(b) ? fill_out16(overwrite, a, b, y, n, _scale) : 0;
    if (overwrite) {
      for (; t + 4 <= n; t += 4) {
        const __m128 a0 = _mm_loadu_ps(a + 2 * t), a1 = _mm_loadu_ps(a + 2 * t + 4);
        const __m128 b0 = _mm_loadu_ps(b + 2 * t), b1 = _mm_loadu_ps(b + 2 * t + 4);
        const __m128 s = _mm_add_ps(_mm_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm_shuffle_ps(b0, b1, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(y + t, _mm_mul_ps(s, sc));
      }
      for (; t < n; ++t)
        y[t] = (a[2 * t] + b[2 * t]) * _scale;
    } else {
      for (; t + 4 <= n; t += 4) {
        const __m128 a0 = _mm_loadu_ps(a + 2 * t), a1 = _mm_loadu_ps(a + 2 * t + 4);
        const __m128 b0 = _mm_loadu_ps(b + 2 * t), b1 = _mm_loadu_ps(b + 2 * t + 4);
        const __m128 s = _mm_add_ps(_mm_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm_shuffle_ps(b0, b1, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(y + t, _mm_add_ps(_mm_loadu_ps(y + t), _mm_mul_ps(s, sc)));
      }
      for (; t < n; ++t)
        y[t] += (a[2 * t] + b[2 * t]) * _scale;
    }
  }
}

// --- HDLine ----------------------------------------------------------------------

// Older partitions in the deferred wide form, four products per pass over the
// sum; the sums are combined at the end, so the newest product and a
// continued partition work on the ordinary layout.
void HDLine::madds_deferred(int first, int last, bool combine) {
  const int groups = _N / 8 + 1;
  bool touched[kMaxChannels] = {};
  const float* a[4];
  const float* b[4];
  for (const Knot& kn : _knots) {
    for (int m = first; m <= last;) {
      const int count = std::min(4, last - m + 1);
      for (int j = 0; j < count; ++j) {
        a[j] = hist(kn.input, ((_ring - 1 - m - j) % _U + _U) % _U);
        b[j] = ir_spectrum(kn.ir, m + j);
      }
      const bool overwrite = _first[kn.output][0] != 0;
      std::memset(_first[kn.output], 0, 4);
      WideMulAdd::process(overwrite, groups, count, a, b, _work[kn.output], _workQ[kn.output]);
      touched[kn.output] = true;
      m += count;
    }
  }
  if (combine)
    for (int o = 0; o < _outputs; ++o)
      if (touched[o])
        WideMulAdd::combine(groups, _work[o], _workQ[o]);
  _progress = _quarters;
}

bool HDLine::finish_newest() {
  if (!wide512_kernels_enabled())
    return false;
  const int groups = _N / 8 + 1;
  const int slot = ((_ring - 1) % _U + _U) % _U;
  constexpr int kBatch = 8; // products per pass
  const float* a[kBatch];
  const float* b[kBatch];
  for (int o = 0; o < _outputs; ++o) {
    // Deferred sums wait uncombined in the work buffers of the outputs they touched.
    bool deferred = _first[o][0] == 0;
    bool add = false;
    int x = _outKnotStart[o];
    const int end = _outKnotStart[o + 1];
    while (deferred || x < end) {
      int count = 0;
      for (; x < end && count < kBatch; ++x, ++count) {
        const Knot& kn = _knots[_outKnotOrder[x]];
        a[count] = hist(kn.input, slot);
        b[count] = ir_spectrum(kn.ir, 0);
      }
      WideMulAdd::finish(groups, deferred ? _work[o] : nullptr, _workQ[o], add, count, a, b, _work[o]);
      deferred = false;
      add = true;
    }
    if (add)
      std::memset(_first[o], 0, 4);
  }
  _progress = _quarters;
  return true;
}

void HDLine::madds_quarter_all(int first, int last) {
  const int groups = _N / 8 + 1;
  for (const Knot& kn : _knots) {
    int m = first;
    // Two partitions per pass over the sum halve its memory traffic.
    for (; m + 1 <= last && _simd != 0; m += 2) {
      const bool overwrite = _first[kn.output][0] != 0;
      std::memset(_first[kn.output], 0, 4);
      const int s0 = ((_ring - 1 - m) % _U + _U) % _U;
      const int s1 = ((_ring - 2 - m) % _U + _U) % _U;
      MulAddFunction::process2(overwrite, groups, hist(kn.input, s0), ir_spectrum(kn.ir, m), hist(kn.input, s1),
                               ir_spectrum(kn.ir, m + 1), _work[kn.output]);
    }
    for (; m <= last; ++m) {
      const bool overwrite = _first[kn.output][0] != 0;
      std::memset(_first[kn.output], 0, 4);
      const int s = ((_ring - 1 - m) % _U + _U) % _U;
      MulAddFunction::process(_simd, overwrite, groups, hist(kn.input, s), ir_spectrum(kn.ir, m), _work[kn.output]);
    }
  }
  _progress = _quarters;
}

bool HDLine::input_block(bool overwrite, int n, float* const* inputs, float* const* outputs, bool withOutput) {
  if (n < 1 || _empty || !_ok || _U < 1 || _fill + n <= 0)
    return true;
  const size_t bytes = static_cast<size_t>(_len) * sizeof(float);
  // With the 16-wide kernels (chosen when the stage was built) the forward
  // transform takes the upper half of the input buffers (all padding, as
  // P <= N/2) as zero without reading it: it is neither zeroed nor kept.
  const bool writePadding = !_padUnread;
  const size_t kept = writePadding ? bytes : bytes / 2;
  int offset = 0;
  bool complete = true;
  while (offset < n) {
    const int start = _fill;
    const int c = std::min(_P - start, n - offset);
    // a, b: the partition so far, zero-padded
    write_chunk(start, c, inputs, offset, writePadding);
    _fill = start + c;
    zero_tail(_fill, writePadding);
    // c: hand the partition to the transform
    for (int i = 0; i < _inputs; ++i)
      std::swap(_inBuf[i], _convIn[i]);
    complete = _fill == _P;
    if (complete)
      _fill = 0;
    else
      for (int i = 0; i < _inputs; ++i)
        std::memcpy(_inBuf[i], _convIn[i], kept);
    // d, e: transform and store in the history ring
    if (_padUnread) {
      forward_inputs_to_history();
    } else {
      forward_inputs(_convIn);
      store_history();
    }
    _ring = (_ring + 1) % _U;
    // f: older partitions once per partition; a continued one adds to their sum
    // A whole partition in one chunk ends its sums in one pass per output.
    const bool whole = start == 0 && complete && _wide && wide512_kernels_enabled();
    if (start == 0 && _U >= 2) {
      if (_wide)
        madds_deferred(1, _U - 1, !whole);
      else
        madds_quarter_all(1, _U - 1);
    }
    else if (start > 0 && _U >= 2)
      std::memset(_first, 0, sizeof _first);
    // g: keep the older sum for the next part of this partition
    if (!complete)
      for (int o = 0; o < _outputs; ++o)
        std::memcpy(_convOut[o], _work[o], bytes);
    // h: newest partition
    if (!whole || !finish_newest())
      madds_quarter_all(0, 0);
    // i: a partial partition will be stored in the same slot again
    if (!complete)
      _ring = (_ring + _U - 1) % _U;
    // j: transform the sum back
    for (int o = 0; o < _outputs; ++o) {
      std::swap(_convOut[o], _work[o]);
      std::memset(_first[o], 1, 4);
    }
    inverse_outputs(_convOut);
    // k: rotate the results
    if (start == 0 && _stale > 0)
      --_stale;
    for (int o = 0; o < _outputs; ++o) {
      if (start == 0) {
        float* old2 = _out2[o];
        _out2[o] = _out1[o];
        _out1[o] = _convOut[o];
        _convOut[o] = old2;
      } else {
        std::swap(_out1[o], _convOut[o]);
      }
    }
    // l: this chunk's output
    if (withOutput) {
      if (_stale > 0)
        zero_stale_reads(start, c);
      fill_out(overwrite, start, c, outputs, offset);
    }
    offset += c;
  }
  return complete;
}

} // namespace SCONVOLUTION

namespace SCONVOLUTION {

// --- TDLine -----------------------------------------------------------------------

void TDLine::input_block_basis(bool overwrite, int n, float* const* inputs, float* const* outputs,
                               bool withOutput) {
  if (n < 1 || _empty || !_ok || _U < 1)
    return;
  int offset = 0;
  while (offset < n) {
    const int f = _fill;
    const int rem = n - offset;
    const int c = f + rem > _half ? _half - f : rem;
    for (int i = 0; i < _inputs; ++i)
      std::memcpy(_inBuf[i] + f, inputs[i] + offset, static_cast<size_t>(c) * sizeof(float));
    if (_stale > 1)
      zero_stale_sums(f, c);
    if (withOutput)
      fill_sums(overwrite, f, c, outputs, offset);
    _fill = f + c;
    complex_switch();
    if (_fill == _half) {
      // Partition boundary: the completed partition waits in the converted
      // buffer for its transform; the finished result becomes output 1.
      take_partition();
      _inSteps = 0;
      _fill = 0;
      if (_stale > 0)
        --_stale;
      take_result();
      _outSteps = 0;
    }
    offset += c;
  }
}

// The complete partition laid out for the transform as write_chunk lays it
// out: real samples with zero imaginary parts, the upper half zero.
void TDLine::take_partition() {
  for (int i = 0; i < _inputs; ++i) {
    const float* x = _inBuf[i];
    float* d = _convIn[i];
    int t = wide512_kernels_enabled() ? write_chunk16(x, d, _P) : 0;
    const __m128 zero = _mm_setzero_ps();
    for (; t + 4 <= _P; t += 4) {
      const __m128 v = _mm_load_ps(x + t);
      _mm_store_ps(d + 2 * t, _mm_unpacklo_ps(v, zero));
      _mm_store_ps(d + 2 * t + 4, _mm_unpackhi_ps(v, zero));
    }
    for (; t < _P; ++t) {
      d[2 * t] = x[t];
      d[2 * t + 1] = 0.0f;
    }
    std::memset(d + 2 * _P, 0, static_cast<size_t>(_len - 2 * _P) * sizeof(float));
  }
}

// What fill_out would read after rotating whole results (the newest's first
// half plus the one before's second half, before scaling), summed here in
// the same order, so the samples are the same bits; the newest's second half
// waits in _late. The whole result buffer is free again at once.
void TDLine::take_result() {
  for (int o = 0; o < _outputs; ++o) {
    const float* r = _convOut[o];
    float* sum = _sum[o];
    float* late = _late[o];
    int t = 0;
    for (; t + 4 <= _P; t += 4) {
      const __m128 a = _mm_shuffle_ps(_mm_load_ps(r + 2 * t), _mm_load_ps(r + 2 * t + 4), _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 b =
          _mm_shuffle_ps(_mm_load_ps(r + 2 * (_P + t)), _mm_load_ps(r + 2 * (_P + t) + 4), _MM_SHUFFLE(2, 0, 2, 0));
      _mm_store_ps(sum + t, _mm_add_ps(a, _mm_load_ps(late + t)));
      _mm_store_ps(late + t, b);
    }
    for (; t < _P; ++t) {
      sum[t] = r[2 * t] + late[t];
      late[t] = r[2 * (_P + t)];
    }
  }
}

// Until the first result since a reset is taken, the stage sounds silence,
// and that result meets a silent second half before it.
void TDLine::zero_stale_sums(int pos, int n) {
  const size_t bytes = static_cast<size_t>(n) * sizeof(float);
  for (int o = 0; o < _outputs; ++o) {
    std::memset(_sum[o] + pos, 0, bytes);
    std::memset(_late[o] + pos, 0, bytes);
  }
}

void TDLine::fill_sums(bool overwrite, int pos, int n, float* const* outputs, int offset) {
  const __m128 sc = _mm_set1_ps(_scale);
  for (int o = 0; o < _outputs; ++o) {
    const float* s = _sum[o] + pos;
    float* y = outputs[o] + offset;
    int t = 0;
    if (overwrite) {
      for (; t + 4 <= n; t += 4)
        _mm_storeu_ps(y + t, _mm_mul_ps(_mm_loadu_ps(s + t), sc));
      for (; t < n; ++t)
        y[t] = s[t] * _scale;
    } else {
      for (; t + 4 <= n; t += 4)
        _mm_storeu_ps(y + t, _mm_add_ps(_mm_loadu_ps(y + t), _mm_mul_ps(_mm_loadu_ps(s + t), sc)));
      for (; t < n; ++t)
        y[t] += s[t] * _scale;
    }
  }
}

namespace {
std::atomic<bool> gSpreadClose{true};
} // namespace

void TDLine::set_spread_close(bool on) { gSpreadClose.store(on, std::memory_order_relaxed); }

void TDLine::complex_switch() {
  const int pos = _fill;
  if (calc_fft_some_in(pos)) {
    store_history();
    // The sum moves on to be closed (its products with the spectrum just
    // stored) and transformed back in the whole buffer, free since the last
    // result was taken; the next sum starts over in the work buffers.
    _closeFrom = _progress;
    _closeBase = _accBase;
    for (int o = 0; o < _outputs; ++o) {
      std::memcpy(_convOut[o], _work[o], static_cast<size_t>(spectrum_floats()) * sizeof(float));
      if (_wide)
        std::swap(_closeQ[o], _workQ[o]);
      std::memcpy(_closeFirst[o], _first[o], 4);
      std::memset(_first[o], 1, 4);
    }
    _ring = (_ring + 1) % _U;
    _progress = 0;
    _accBase = _ring + 1;
    _accStart = pos;
    _closeStep = 0;
  } else {
    const int h = _half - 1;
    const int s = _accStart;
    const int r = (pos - s - 1 + h) % h;
    const int T = static_cast<int>(static_cast<long long>(r) * (_quarters - 1) / h);
    if (s != 0)
      madds_quarter_from_last_to_a(T, false);
    else
      madds_quarter_from_last_to_a(2 * T >= _quarters ? _quarters - 1 : 2 * T, false);
  }
  if (_closeStep >= 0) {
    // A quarter per call; the rest when the partition ends (its output is due).
    const bool all = pos >= _half || !gSpreadClose.load(std::memory_order_relaxed);
    do
      close_quarter(_closeStep++);
    while (_closeStep < 4 && all);
    if (_closeStep == 4) {
      _closeStep = -1;
      _closeDone = pos;
    }
  }
  calc_fft_some_out(pos);
}

void TDLine::close_quarter(int q) {
  madds_range(_closeFrom, _quarters - 1, _closeBase, _convOut, _closeQ, _closeFirst, q);
  if (_wide) {
    const int perQuarter = _N / 32;
    const int off = q * perQuarter * 8;
    for (int o = 0; o < _outputs; ++o)
      WideMulAdd::combine(perQuarter + (q == 3 ? 1 : 0), _convOut[o] + off, _closeQ[o] + off);
  }
}

bool TDLine::calc_fft_some_in(int pos) {
  const long long pairs = _inPairs + _outPairs;
  long long target = static_cast<long long>(pos) * _S * pairs / _half;
  const long long cap = static_cast<long long>(_S) * _inPairs;
  if (target > cap)
    target = cap;
  bool done = false;
  while (_inSteps + _outSteps < target) {
    const int k = _inSteps + _outSteps;
    const int j = k / _S;
    if (2 * j + 1 < _inputs)
      cdft_split_241(k % _S, _S, _T, _len, -1, _convIn[2 * j], _convIn[2 * j + 1], _splitIp, _splitW);
    else
      cdft_split_241_solo(k % _S, _S, _T, _len, -1, _convIn[2 * j], _splitIp, _splitW);
    ++_inSteps;
    if (_inSteps == cap)
      done = true;
  }
  return done;
}

void TDLine::calc_fft_some_out(int pos) {
  // The closed sum is transformed back over the rest of the partition.
  if (_closeStep >= 0 || _inSteps < _S * _inPairs)
    return;
  const long long total = static_cast<long long>(_S) * _outPairs;
  const long long span = _half - _closeDone;
  const long long target = pos >= _half || span <= 0 ? total : (pos - _closeDone) * total / span;
  while (_outSteps < target) {
    const int k = _outSteps;
    const int j = k / _S;
    if (2 * j + 1 < _outputs)
      cdft_split_241(k % _S, _S, _T, _len, 1, _convOut[2 * j], _convOut[2 * j + 1], _splitIp, _splitW);
    else
      cdft_split_241_solo(k % _S, _S, _T, _len, 1, _convOut[2 * j], _splitIp, _splitW);
    ++_outSteps;
  }
}

void TDLine::madds_quarter_from_last_to_a(int T, bool final) {
  const int p = _progress;
  if (p > T)
    return;
  if (!final && T / 4 == _U - 1) {
    if (_U == 1)
      return;
    T = 4 * (_U - 1) - 1;
    if (p > T)
      return;
  }
  madds_range(p, T, _accBase, _work, _workQ, _first, -1);
  _progress = T + 1;
}

void TDLine::madds_range(int p, int T, int base, float* const* P, float* const* Q, unsigned char (*first)[4],
                         int window) {
  if (p > T)
    return;
  const int mFirst = p / 4, mLast = T / 4;
  if (!_wide) {
    for (const Knot& kn : _knots)
      for (int m = mFirst; m <= mLast; ++m) {
        int q1 = m == mFirst ? p % 4 : 0;
        int q2 = m == mLast ? T % 4 : 3;
        if (window >= 0) {
          if (window < q1 || window > q2)
            continue;
          q1 = q2 = window;
        }
        muladd_to(kn.input, kn.ir, kn.output, (m + base) % _U, _U - 1 - m, q1, q2, P, Q, first);
      }
    return;
  }
  // Wide form: per output, the products of all its knots over each stretch
  // of quarters go through the sum up to four at a time. Products in one pass
  // share their quarter range, so the first-write flag of its first quarter
  // holds for all of them. A window keeps the passes and takes their bins in
  // that quarter only.
  const int perQuarter = _N / 32;
  const float* a[4];
  const float* b[4];
  for (int o = 0; o < _outputs; ++o) {
    int count = 0, q1 = 0, q2 = 0;
    auto flush = [&] {
      if (count == 0)
        return;
      int w1 = q1, w2 = q2;
      if (window >= 0) {
        if (window < q1 || window > q2) {
          count = 0;
          return;
        }
        w1 = w2 = window;
      }
      const bool overwrite = first[o][w1] != 0;
      for (int q = w1; q <= w2; ++q)
        first[o][q] = 0;
      const int groups = (w2 - w1 + 1) * perQuarter + (w2 == 3 ? 1 : 0);
      const int off = w1 * perQuarter * 8;
      for (int j = 0; j < count; ++j) {
        a[j] += off;
        b[j] += off;
      }
      WideMulAdd::process(overwrite, groups, count, a, b, P[o] + off, Q[o] + off);
      count = 0;
    };
    for (int m = mFirst; m <= mLast; ++m) {
      const int r1 = m == mFirst ? p % 4 : 0;
      const int r2 = m == mLast ? T % 4 : 3;
      if (count > 0 && (r1 != q1 || r2 != q2))
        flush();
      q1 = r1;
      q2 = r2;
      for (int x = _outKnotStart[o]; x < _outKnotStart[o + 1]; ++x) {
        const Knot& kn = _knots[_outKnotOrder[x]];
        a[count] = hist(kn.input, (m + base) % _U);
        b[count] = ir_spectrum(kn.ir, _U - 1 - m);
        if (++count == 4)
          flush();
      }
    }
    flush();
  }
}

} // namespace SCONVOLUTION
