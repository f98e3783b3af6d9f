// Radix-2^2 decimation-in-frequency FFT with SSE butterflies.
//
// Structure: one radix-4 stage over the whole array, then the same stage on
// each quarter, recursively, until blocks of at most 512 floats ("leaves")
// remain; a leaf finishes its block in cache. Log2 N odd ends with a radix-2
// stage. The output comes out in bit-reversed order and one permutation puts
// it in natural order. Every DIF block of the same size uses the same
// twiddles, so each stage size has one table, laid out for two complex values
// per SSE register: (wr0, wr0, wr1, wr1) and (-wi0, wi0, -wi1, wi1).
//
// The step-wise schedule runs the very same kernels on the same blocks, only
// cut into steps, so it reproduces the whole transform bit for bit.
#include "sconv_fft.h"

#include "sconv_memory.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>
#include <map>
#include <mutex>
#include <string>

namespace SCONVOLUTION {

namespace {

constexpr int kLeafFloats = 512;

inline __m128 load(const float* p) { return _mm_loadu_ps(p); }
inline void store(float* p, __m128 v) { _mm_storeu_ps(p, v); }

inline __m128 sign_mask_odd() { return _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0)); }
inline __m128 sign_mask_even() { return _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN)); }

// v * w for two interleaved complex values; Inv multiplies by conj(w).
template <bool Inv>
inline __m128 cmul(__m128 v, __m128 wdup, __m128 wsgn) {
  const __m128 sw = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
  if (Inv)
    return _mm_sub_ps(_mm_mul_ps(v, wdup), _mm_mul_ps(sw, wsgn));
  return _mm_add_ps(_mm_mul_ps(v, wdup), _mm_mul_ps(sw, wsgn));
}

// -i * t (forward) or +i * t (inverse), two complex values.
template <bool Inv>
inline __m128 rot(__m128 t) {
  const __m128 sw = _mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 3, 0, 1)); // (im, re, ...)
  return _mm_xor_ps(sw, Inv ? sign_mask_even() : sign_mask_odd());
}

// Radix-4 DIF butterfly on two lanes (j, j+1) of the four quarters.
template <bool Inv>
inline void bfly4(__m128& x0, __m128& x1, __m128& x2, __m128& x3, const float* tw) {
  const __m128 t0 = _mm_add_ps(x0, x2), t1 = _mm_sub_ps(x0, x2);
  const __m128 t2 = _mm_add_ps(x1, x3), t3 = rot<Inv>(_mm_sub_ps(x1, x3));
  x0 = _mm_add_ps(t0, t2);
  x1 = cmul<Inv>(_mm_sub_ps(t0, t2), load(tw + 8), load(tw + 12));
  x2 = cmul<Inv>(_mm_add_ps(t1, t3), load(tw), load(tw + 4));
  x3 = cmul<Inv>(_mm_sub_ps(t1, t3), load(tw + 16), load(tw + 20));
}

// One radix-4 DIF stage on one block of M >= 8 complex values. Outputs in
// bit-reversed block order: quarter 1 takes bins 4k+2, quarter 2 bins 4k+1.
template <bool Inv>
void stage_block(float* a, int M, const float* tw) {
  const int s = M / 4;
  float* p0 = a;
  float* p1 = a + 2 * s;
  float* p2 = a + 4 * s;
  float* p3 = a + 6 * s;
  for (int j = 0; j < 2 * s; j += 4, tw += 24) {
    __m128 x0 = load(p0 + j), x1 = load(p1 + j), x2 = load(p2 + j), x3 = load(p3 + j);
    bfly4<Inv>(x0, x1, x2, x3, tw);
    store(p0 + j, x0);
    store(p1 + j, x1);
    store(p2 + j, x2);
    store(p3 + j, x3);
  }
}

// Size-4 DFT of the four complex values in (r0, r1), outputs bit-reversed.
template <bool Inv>
inline void k4(__m128& r0, __m128& r1) {
  const __m128 u = _mm_add_ps(r0, r1); // (t0, t2)
  const __m128 v = _mm_sub_ps(r0, r1); // (t1, t3)
  const __m128 A = _mm_shuffle_ps(u, v, _MM_SHUFFLE(1, 0, 1, 0)); // (t0, t1)
  __m128 B = _mm_shuffle_ps(u, v, _MM_SHUFFLE(2, 3, 3, 2));       // (t2, t3 swapped)
  B = _mm_xor_ps(B, Inv ? _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, 0))
                        : _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, 0, 0)));
  const __m128 P = _mm_add_ps(A, B); // (y0, y2)
  const __m128 Q = _mm_sub_ps(A, B); // (y1, y3)
  r0 = _mm_shuffle_ps(P, Q, _MM_SHUFFLE(1, 0, 1, 0));
  r1 = _mm_shuffle_ps(P, Q, _MM_SHUFFLE(3, 2, 3, 2));
}

// Size-2 DFT of the two complex values in r.
inline __m128 k2(__m128 r) {
  const __m128 lo = _mm_movelh_ps(r, r), hi = _mm_movehl_ps(r, r);
  return _mm_add_ps(lo, _mm_xor_ps(hi, _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, INT32_MIN, 0, 0))));
}

// The last two stages in registers: size 16 then 4, over `count` blocks.
template <bool Inv>
void fused16(float* a, int count, const float* tw) {
  for (int b = 0; b < count; ++b, a += 32) {
    __m128 r0 = load(a), r1 = load(a + 4), r2 = load(a + 8), r3 = load(a + 12);
    __m128 r4 = load(a + 16), r5 = load(a + 20), r6 = load(a + 24), r7 = load(a + 28);
    bfly4<Inv>(r0, r2, r4, r6, tw);
    bfly4<Inv>(r1, r3, r5, r7, tw + 24);
    k4<Inv>(r0, r1);
    k4<Inv>(r2, r3);
    k4<Inv>(r4, r5);
    k4<Inv>(r6, r7);
    store(a, r0); store(a + 4, r1); store(a + 8, r2); store(a + 12, r3);
    store(a + 16, r4); store(a + 20, r5); store(a + 24, r6); store(a + 28, r7);
  }
}

// The last two stages in registers: size 8 then 2, over `count` blocks.
template <bool Inv>
void fused8(float* a, int count, const float* tw) {
  for (int b = 0; b < count; ++b, a += 16) {
    __m128 r0 = load(a), r1 = load(a + 4), r2 = load(a + 8), r3 = load(a + 12);
    bfly4<Inv>(r0, r1, r2, r3, tw);
    store(a, k2(r0)); store(a + 4, k2(r1)); store(a + 8, k2(r2)); store(a + 12, k2(r3));
  }
}

// --- 8-wide path (AVX2 and FMA, chosen at run time) ---------------------------
// Same butterflies on four complex values per register; the table for a
// stage size M >= 16 holds, per four j, (wr, wr) and (-wi, wi) pairs for
// w^j, w^2j, w^3j (48 floats).

bool use_avx() {
  static const bool ok = wide_kernels_enabled();
  return ok;
}

#define QP_AVX __attribute__((target("avx2,fma"), always_inline)) inline

template <bool Inv>
QP_AVX __m256 cmul8(__m256 v, __m256 wdup, __m256 wsgn) {
  const __m256 sw = _mm256_permute_ps(v, 0xB1);
  if (Inv)
    return _mm256_fmsub_ps(v, wdup, _mm256_mul_ps(sw, wsgn));
  return _mm256_fmadd_ps(v, wdup, _mm256_mul_ps(sw, wsgn));
}

template <bool Inv>
QP_AVX __m256 rot8(__m256 t) {
  const __m256 sw = _mm256_permute_ps(t, 0xB1);
  const __m256 mask = Inv ? _mm256_castsi256_ps(_mm256_set_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN))
                          : _mm256_castsi256_ps(_mm256_set_epi32(INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0));
  return _mm256_xor_ps(sw, mask);
}

template <bool Inv>
QP_AVX void bfly8(__m256& x0, __m256& x1, __m256& x2, __m256& x3, const float* tw) {
  const __m256 t0 = _mm256_add_ps(x0, x2), t1 = _mm256_sub_ps(x0, x2);
  const __m256 t2 = _mm256_add_ps(x1, x3), t3 = rot8<Inv>(_mm256_sub_ps(x1, x3));
  x0 = _mm256_add_ps(t0, t2);
  x1 = cmul8<Inv>(_mm256_sub_ps(t0, t2), _mm256_loadu_ps(tw + 16), _mm256_loadu_ps(tw + 24));
  x2 = cmul8<Inv>(_mm256_add_ps(t1, t3), _mm256_loadu_ps(tw), _mm256_loadu_ps(tw + 8));
  x3 = cmul8<Inv>(_mm256_sub_ps(t1, t3), _mm256_loadu_ps(tw + 32), _mm256_loadu_ps(tw + 40));
}

template <bool Inv>
__attribute__((target("avx2,fma"))) void stage_block_avx(float* a, int M, const float* tw) {
  const int s = M / 4;
  float* p0 = a;
  float* p1 = a + 2 * s;
  float* p2 = a + 4 * s;
  float* p3 = a + 6 * s;
  for (int j = 0; j < 2 * s; j += 8, tw += 48) {
    __m256 x0 = _mm256_loadu_ps(p0 + j), x1 = _mm256_loadu_ps(p1 + j);
    __m256 x2 = _mm256_loadu_ps(p2 + j), x3 = _mm256_loadu_ps(p3 + j);
    bfly8<Inv>(x0, x1, x2, x3, tw);
    _mm256_storeu_ps(p0 + j, x0);
    _mm256_storeu_ps(p1 + j, x1);
    _mm256_storeu_ps(p2 + j, x2);
    _mm256_storeu_ps(p3 + j, x3);
  }
}

// --- 16-wide path (AVX-512, chosen at run time) ------------------------------
// The 8-wide butterflies on eight complex values per register, lane for lane
// the same operations, so both paths give the same bits. The twiddles of two
// consecutive 8-wide table records fill one register.

#define QP_AVX512_INLINE __attribute__((target("avx512f,avx512dq,avx2,fma"), always_inline)) inline
#define QP_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))

// (The masked forms of the swaps below name every lane's source: GCC 12's
// unmasked ones start from an "undefined" register that it then warns about.)
QP_AVX512_INLINE __m512 swap_pairs16(__m512 v) { return _mm512_mask_permute_ps(v, 0xFFFF, v, 0xB1); }

QP_AVX512_INLINE __m512 load_tw16(const float* tw) {
  return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(tw)), _mm256_loadu_ps(tw + 48), 1);
}

template <bool Inv>
QP_AVX512_INLINE __m512 cmul16(__m512 v, __m512 wdup, __m512 wsgn) {
  const __m512 sw = swap_pairs16(v);
  if (Inv)
    return _mm512_fmsub_ps(v, wdup, _mm512_mul_ps(sw, wsgn));
  return _mm512_fmadd_ps(v, wdup, _mm512_mul_ps(sw, wsgn));
}

template <bool Inv>
QP_AVX512_INLINE __m512 rot16(__m512 t) {
  const __m512 sw = swap_pairs16(t);
  const __m512i odd = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL));
  const __m512i even = _mm512_set1_epi64(static_cast<long long>(0x0000000080000000ULL));
  return _mm512_xor_ps(sw, _mm512_castsi512_ps(Inv ? even : odd));
}

template <bool Inv>
QP_AVX512 void stage_block_avx512(float* a, int M, const float* tw) {
  const int s = M / 4;
  float* p0 = a;
  float* p1 = a + 2 * s;
  float* p2 = a + 4 * s;
  float* p3 = a + 6 * s;
  for (int j = 0; j < 2 * s; j += 16, tw += 96) {
    __m512 x0 = _mm512_loadu_ps(p0 + j), x1 = _mm512_loadu_ps(p1 + j);
    __m512 x2 = _mm512_loadu_ps(p2 + j), x3 = _mm512_loadu_ps(p3 + j);
    const __m512 t0 = _mm512_add_ps(x0, x2), t1 = _mm512_sub_ps(x0, x2);
    const __m512 t2 = _mm512_add_ps(x1, x3), t3 = rot16<Inv>(_mm512_sub_ps(x1, x3));
    x0 = _mm512_add_ps(t0, t2);
    x1 = cmul16<Inv>(_mm512_sub_ps(t0, t2), load_tw16(tw + 16), load_tw16(tw + 24));
    x2 = cmul16<Inv>(_mm512_add_ps(t1, t3), load_tw16(tw), load_tw16(tw + 8));
    x3 = cmul16<Inv>(_mm512_sub_ps(t1, t3), load_tw16(tw + 32), load_tw16(tw + 40));
    _mm512_storeu_ps(p0 + j, x0);
    _mm512_storeu_ps(p1 + j, x1);
    _mm512_storeu_ps(p2 + j, x2);
    _mm512_storeu_ps(p3 + j, x3);
  }
}

// The 16-wide kernels only on data that starts on a cache line: a 64-byte
// access off one spans two lines, and the 8-wide kernels (the same bits) are
// then faster. Small buffers come from malloc (16-byte aligned), large ones
// are pages of their own.
inline bool use_avx512(const float* a) {
  return wide512_kernels_enabled() && (reinterpret_cast<uintptr_t>(a) & 63) == 0;
}

// The first stage of a forward transform whose upper half (quarters 2 and 3)
// is zero: the zeros come from a register instead of memory, through the
// very operations of stage_block_avx512, so the bits are those of a zeroed
// upper half, whatever it holds.
QP_AVX512 void first_stage_upper_zero_avx512(float* a, int M, const float* tw) {
  const int s = M / 4;
  float* p0 = a;
  float* p1 = a + 2 * s;
  float* p2 = a + 4 * s;
  float* p3 = a + 6 * s;
  const __m512 zero = _mm512_setzero_ps();
  for (int j = 0; j < 2 * s; j += 16, tw += 96) {
    const __m512 x0 = _mm512_loadu_ps(p0 + j), x1 = _mm512_loadu_ps(p1 + j);
    const __m512 t0 = _mm512_add_ps(x0, zero), t1 = _mm512_sub_ps(x0, zero);
    const __m512 t2 = _mm512_add_ps(x1, zero), t3 = rot16<false>(_mm512_sub_ps(x1, zero));
    _mm512_storeu_ps(p0 + j, _mm512_add_ps(t0, t2));
    _mm512_storeu_ps(p1 + j, cmul16<false>(_mm512_sub_ps(t0, t2), load_tw16(tw + 16), load_tw16(tw + 24)));
    _mm512_storeu_ps(p2 + j, cmul16<false>(_mm512_add_ps(t1, t3), load_tw16(tw), load_tw16(tw + 8)));
    _mm512_storeu_ps(p3 + j, cmul16<false>(_mm512_sub_ps(t1, t3), load_tw16(tw + 32), load_tw16(tw + 40)));
  }
}

// Size 16 in 8-wide registers, then the size-4 blocks on their halves.
template <bool Inv>
__attribute__((target("avx2,fma"))) void fused16_avx(float* a, int count, const float* tw) {
  for (int b = 0; b < count; ++b, a += 32) {
    __m256 x0 = _mm256_loadu_ps(a), x1 = _mm256_loadu_ps(a + 8);
    __m256 x2 = _mm256_loadu_ps(a + 16), x3 = _mm256_loadu_ps(a + 24);
    bfly8<Inv>(x0, x1, x2, x3, tw);
    for (__m256* x : {&x0, &x1, &x2, &x3}) {
      __m128 lo = _mm256_castps256_ps128(*x), hi = _mm256_extractf128_ps(*x, 1);
      k4<Inv>(lo, hi);
      *x = _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    }
    _mm256_storeu_ps(a, x0);
    _mm256_storeu_ps(a + 8, x1);
    _mm256_storeu_ps(a + 16, x2);
    _mm256_storeu_ps(a + 24, x3);
  }
}

// Size 8 then 2 on two blocks at a time: lane 0 holds the first block's
// quarter, lane 1 the second's; the size-8 twiddles repeat in both lanes.
template <bool Inv>
__attribute__((target("avx2,fma"))) int fused8_avx(float* a, int count, const float* tw) {
  float wt[48];
  for (int r = 0; r < 6; ++r)
    for (int l = 0; l < 2; ++l)
      for (int e = 0; e < 4; ++e)
        wt[8 * r + 4 * l + e] = tw[4 * r + e];
  const __m256 sign = _mm256_castsi256_ps(_mm256_set_epi32(INT32_MIN, INT32_MIN, 0, 0, INT32_MIN, INT32_MIN, 0, 0));
  int b = 0;
  for (; b + 2 <= count; b += 2, a += 32) {
    const __m256 R0 = _mm256_loadu_ps(a), R1 = _mm256_loadu_ps(a + 8);
    const __m256 R2 = _mm256_loadu_ps(a + 16), R3 = _mm256_loadu_ps(a + 24);
    __m256 x0 = _mm256_permute2f128_ps(R0, R2, 0x20), x1 = _mm256_permute2f128_ps(R0, R2, 0x31);
    __m256 x2 = _mm256_permute2f128_ps(R1, R3, 0x20), x3 = _mm256_permute2f128_ps(R1, R3, 0x31);
    bfly8<Inv>(x0, x1, x2, x3, wt);
    for (__m256* x : {&x0, &x1, &x2, &x3}) {
      const __m256 lo = _mm256_permute_ps(*x, 0x44), hi = _mm256_permute_ps(*x, 0xEE);
      *x = _mm256_add_ps(lo, _mm256_xor_ps(hi, sign));
    }
    _mm256_storeu_ps(a, _mm256_permute2f128_ps(x0, x1, 0x20));
    _mm256_storeu_ps(a + 8, _mm256_permute2f128_ps(x2, x3, 0x20));
    _mm256_storeu_ps(a + 16, _mm256_permute2f128_ps(x0, x1, 0x31));
    _mm256_storeu_ps(a + 24, _mm256_permute2f128_ps(x2, x3, 0x31));
  }
  return b;
}

// Size-4 blocks (no twiddles), over `count` consecutive blocks.
template <bool Inv>
void stage4(float* a, int count) {
  for (int b = 0; b < count; ++b, a += 8) {
    __m128 r0 = load(a), r1 = load(a + 4);
    k4<Inv>(r0, r1);
    store(a, r0);
    store(a + 4, r1);
  }
}

// Size-2 blocks (radix-2 butterflies), over `count` consecutive blocks.
void stage2(float* a, int count) {
  int b = 0;
  for (; b + 2 <= count; b += 2, a += 8) {
    const __m128 r0 = load(a), r1 = load(a + 4);
    const __m128 A = _mm_shuffle_ps(r0, r1, _MM_SHUFFLE(1, 0, 1, 0));
    const __m128 B = _mm_shuffle_ps(r0, r1, _MM_SHUFFLE(3, 2, 3, 2));
    const __m128 S = _mm_add_ps(A, B), D = _mm_sub_ps(A, B);
    store(a, _mm_shuffle_ps(S, D, _MM_SHUFFLE(1, 0, 1, 0)));
    store(a + 4, _mm_shuffle_ps(S, D, _MM_SHUFFLE(3, 2, 3, 2)));
  }
  for (; b < count; ++b, a += 4) {
    const float r0 = a[0], i0 = a[1], r1 = a[2], i1 = a[3];
    a[0] = r0 + r1; a[1] = i0 + i1; a[2] = r0 - r1; a[3] = i0 - i1;
  }
}

// Offset of the twiddle table of stage size M in a table built for N.
int tw_offset(int N, int M) {
  int off = 0;
  for (int m = N; m > M; m /= 4)
    if (m >= 8)
      off += 3 * m;
  return off;
}

// The 8-wide tables follow the 4-wide ones, for stage sizes M >= 16.
int tw_offset_avx(int N, int M) {
  int off = tw_offset(N, 1);
  for (int m = N; m > M; m /= 4)
    if (m >= 16)
      off += 3 * m;
  return off;
}

// Stage of size M on every block of a region of `len` complex values.
template <bool Inv>
void stage_region(float* a, int len, int M, const float* w, int N) {
  if (M >= 32 && use_avx512(a)) {
    const float* tw = w + tw_offset_avx(N, M);
    for (int s = 0; s < len; s += M)
      stage_block_avx512<Inv>(a + 2 * s, M, tw);
  } else if (M >= 16 && use_avx()) {
    const float* tw = w + tw_offset_avx(N, M);
    for (int s = 0; s < len; s += M)
      stage_block_avx<Inv>(a + 2 * s, M, tw);
  } else if (M >= 8) {
    const float* tw = w + tw_offset(N, M);
    for (int s = 0; s < len; s += M)
      stage_block<Inv>(a + 2 * s, M, tw);
  } else if (M == 4) {
    stage4<Inv>(a, len / 4);
  } else if (M == 2) {
    stage2(a, len / 2);
  }
}

// Remaining stages of a block of L complex values whose stages down to
// size `done` are complete (done = 2L: nothing done yet).
template <bool Inv>
void finish_block(float* a, int L, int firstM, const float* w, int N) {
  for (int M = firstM; M >= 2; M /= 4) {
    if (M == 16) {
      if (use_avx())
        fused16_avx<Inv>(a, L / 16, w + tw_offset_avx(N, 16));
      else
        fused16<Inv>(a, L / 16, w + tw_offset(N, 16));
      return;
    }
    if (M == 8) {
      const float* tw = w + tw_offset(N, 8);
      const int done = use_avx() ? fused8_avx<Inv>(a, L / 8, tw) : 0;
      fused8<Inv>(a + 16 * done, L / 8 - done, tw);
      return;
    }
    stage_region<Inv>(a, L, M, w, N);
  }
}

// Shape of the recursion for n floats.
struct Shape {
  int N;      // complex values
  int q;      // quarterings down to the leaf
  int leaf;   // leaf block, complex values
  int T;      // leaf blocks after the last one
  explicit Shape(int n) : N(n / 2), q(0), leaf(0), T(0) {
    int c = n;
    while (c > kLeafFloats) {
      c /= 4;
      ++q;
    }
    leaf = c / 2;
    T = n / c - 1;
  }
};

bool tables_ready(int n, int* ip, float* w) {
  if (!ip || !w || n < 4 || (n & (n - 1)) != 0)
    return false;
  if (ip[0] == n)
    return true;
  if (n > ip[1])
    return false; // tables too small for this size
  fft_tables_init(n, ip, w);
  return ip[0] == n;
}

// Index bits [hi 2 | mid | lo 2]: (hi, m, lo) goes to (rev lo, rev m, rev hi).
// Tiles of 4 x 4 complex values move together: rows of four contiguous values,
// transposed with the 2-bit reversal on both sides. ip[2]: tile pairs, ip[3]:
// quarter size N/4 (0 for the plain pair list of small sizes).
inline void tile_load(const double* t, int q, __m128d r[8]) {
  for (int h = 0; h < 4; ++h) {
    r[2 * h] = _mm_loadu_pd(t + h * q);
    r[2 * h + 1] = _mm_loadu_pd(t + h * q + 2);
  }
}

inline void tile_store_reversed(double* t, int q, const __m128d r[8]) {
  // row L of the result holds (A0[l], A2[l], A1[l], A3[l]) with l = rev(L)
  _mm_storeu_pd(t, _mm_unpacklo_pd(r[0], r[4]));
  _mm_storeu_pd(t + 2, _mm_unpacklo_pd(r[2], r[6]));
  _mm_storeu_pd(t + q, _mm_unpacklo_pd(r[1], r[5]));
  _mm_storeu_pd(t + q + 2, _mm_unpacklo_pd(r[3], r[7]));
  _mm_storeu_pd(t + 2 * q, _mm_unpackhi_pd(r[0], r[4]));
  _mm_storeu_pd(t + 2 * q + 2, _mm_unpackhi_pd(r[2], r[6]));
  _mm_storeu_pd(t + 3 * q, _mm_unpackhi_pd(r[1], r[5]));
  _mm_storeu_pd(t + 3 * q + 2, _mm_unpackhi_pd(r[3], r[7]));
}

// A tile in four 256-bit rows, transposed and reversed as above.
struct Tile4 {
  __m256d r[4];
};

QP_AVX512 inline Tile4 tile4_load(const double* t, int q) {
  // rows in the order A0, A2, A1, A3
  return {{_mm256_loadu_pd(t), _mm256_loadu_pd(t + 2 * q), _mm256_loadu_pd(t + q), _mm256_loadu_pd(t + 3 * q)}};
}

QP_AVX512 inline void tile4_store_reversed(double* t, int q, const Tile4& x) {
  const __m256d t0 = _mm256_unpacklo_pd(x.r[0], x.r[1]), t1 = _mm256_unpackhi_pd(x.r[0], x.r[1]);
  const __m256d t2 = _mm256_unpacklo_pd(x.r[2], x.r[3]), t3 = _mm256_unpackhi_pd(x.r[2], x.r[3]);
  _mm256_storeu_pd(t, _mm256_permute2f128_pd(t0, t2, 0x20));
  _mm256_storeu_pd(t + q, _mm256_permute2f128_pd(t0, t2, 0x31));
  _mm256_storeu_pd(t + 2 * q, _mm256_permute2f128_pd(t1, t3, 0x20));
  _mm256_storeu_pd(t + 3 * q, _mm256_permute2f128_pd(t1, t3, 0x31));
}

QP_AVX512 void bit_reverse_tiles_wide(double* x, int pairs, int q, const int* p) {
  for (int k = 0; k < pairs; ++k, p += 2) {
    double* ta = x + 4 * p[0];
    double* tb = x + 4 * p[1];
    const Tile4 A = tile4_load(ta, q);
    if (p[0] == p[1]) {
      tile4_store_reversed(ta, q, A);
    } else {
      const Tile4 B = tile4_load(tb, q);
      tile4_store_reversed(tb, q, A);
      tile4_store_reversed(ta, q, B);
    }
  }
}

void bit_reverse(float* a, const int* ip) {
  const int pairs = ip[2];
  const int q = ip[3];
  const int* p = ip + 4;
  double* x = reinterpret_cast<double*>(a); // one complex value per element
  if (q != 0 && use_avx512(a)) {
    bit_reverse_tiles_wide(x, pairs, q, p);
    return;
  }
  if (q == 0) {
    for (int k = 0; k < pairs; ++k, p += 2) {
      const __m128d vx = _mm_load_sd(x + p[0]), vy = _mm_load_sd(x + p[1]);
      _mm_store_sd(x + p[0], vy);
      _mm_store_sd(x + p[1], vx);
    }
    return;
  }
  __m128d A[8], B[8];
  for (int k = 0; k < pairs; ++k, p += 2) {
    double* ta = x + 4 * p[0];
    double* tb = x + 4 * p[1];
    tile_load(ta, q, A);
    if (p[0] == p[1]) {
      tile_store_reversed(ta, q, A);
    } else {
      tile_load(tb, q, B);
      tile_store_reversed(tb, q, A);
      tile_store_reversed(ta, q, B);
    }
  }
}

// Pieces of the recursion, shared by the whole and the step-wise forms.
template <bool Inv>
void first_stage(float* a, const Shape& s, const float* w) {
  stage_region<Inv>(a, s.N, s.N, w, s.N);
}

template <bool Inv>
void middle_last(float* a, const Shape& s, int level, const float* w) {
  int M = s.N;
  for (int l = 0; l < level; ++l)
    M /= 4;
  stage_region<Inv>(a + 2 * (s.N - M), M, M, w, s.N);
}

template <bool Inv>
void leaf_at(float* a, const Shape& s, int start, const float* w) {
  finish_block<Inv>(a + 2 * start, s.leaf, s.leaf / 4, w, s.N);
}

// Leaf k counted from the end (k >= 1) with the middle stages it still needs.
template <bool Inv>
void tree_leaf(float* a, const Shape& s, int k, const float* w) {
  int span = 1; // leaves per block at level l, for l = q .. 1
  for (int l = 0; l < s.q - 1; ++l)
    span *= 4;
  int M = s.N / 4; // block size at level 1
  for (int l = 1; l <= s.q; ++l, span /= 4, M /= 4) {
    if (k % span == 0) {
      const int b = k / span; // block index from the end
      stage_region<Inv>(a + 2 * (s.N - (b + 1) * M), M, M, w, s.N);
    }
  }
  leaf_at<Inv>(a, s, s.N - (k + 1) * s.leaf, w);
}

template <bool Inv>
void chunk(float* a, const Shape& s, int c, const float* w) {
  const int u = (s.T + 7) / 8;
  for (int i = c * u; i < (c + 1) * u && i < s.T; ++i)
    tree_leaf<Inv>(a, s, i + 1, w);
}

// Whole complex transform in the same block order as the steps.
template <bool Inv>
void transform_after_first(float* a, const Shape& s, const int* ip, const float* w) {
  for (int l = 1; l <= s.q; ++l)
    middle_last<Inv>(a, s, l, w);
  leaf_at<Inv>(a, s, s.N - s.leaf, w);
  for (int k = 1; k <= s.T; ++k)
    tree_leaf<Inv>(a, s, k, w);
  bit_reverse(a, ip);
}

template <bool Inv>
void transform(float* a, const Shape& s, const int* ip, const float* w) {
  first_stage<Inv>(a, s, w);
  transform_after_first<Inv>(a, s, ip, w);
}

void copy_b_real_to_a_imag(int N, float* a, const float* b) {
  for (int k = 0; k < N; ++k)
    a[2 * k + 1] = b[2 * k];
}

void copy_a_imag_to_b_real(int N, const float* a, float* b) {
  for (int k = 0; k < N; ++k)
    b[2 * k] = a[2 * k + 1];
}

// Forward transform of a buffer whose upper half counts as zero (see
// sconv_fft.h); `b`, when given, is the second signal, as in the pair form.
void forward_upper_zero(float* a, float* b, const Shape& s, const int* ip, const float* w) {
  const int N = s.N;
  if (N >= 32 && use_avx512(a)) {
    if (b)
      copy_b_real_to_a_imag(N / 2, a, b);
    first_stage_upper_zero_avx512(a, N, w + tw_offset_avx(N, N));
  } else {
    std::memset(a + N, 0, sizeof(float) * static_cast<size_t>(N));
    if (b)
      copy_b_real_to_a_imag(N / 2, a, b);
    first_stage<false>(a, s, w);
  }
  transform_after_first<false>(a, s, ip, w);
}

// Z = X + iY (full spectrum in a) into X (a) and Y (b), bins 0 .. N/2; the
// three bins after N/2 that the grouped layout carries are zeroed.
void split_xy(int N, float* a, float* b) {
  const float z0r = a[0], z0i = a[1], zhr = a[N], zhi = a[N + 1];
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 conj = sign_mask_odd();
  int k = 1;
  for (; k + 1 <= N / 2 - 1; k += 2) {
    const __m128 zk = load(a + 2 * k);
    __m128 zm = load(a + 2 * (N - k - 1));
    zm = _mm_xor_ps(_mm_shuffle_ps(zm, zm, _MM_SHUFFLE(1, 0, 3, 2)), conj); // conj(Z[N-k]), conj(Z[N-k-1])
    const __m128 x = _mm_mul_ps(_mm_add_ps(zk, zm), half);
    const __m128 d = _mm_mul_ps(_mm_sub_ps(zk, zm), half);
    const __m128 y = _mm_xor_ps(_mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 3, 0, 1)), conj); // -i d
    store(a + 2 * k, x);
    store(b + 2 * k, y);
  }
  for (; k <= N / 2 - 1; ++k) {
    const float zr = a[2 * k], zi = a[2 * k + 1], mr = a[2 * (N - k)], mi = a[2 * (N - k) + 1];
    a[2 * k] = (zr + mr) * 0.5f;
    a[2 * k + 1] = (zi - mi) * 0.5f;
    b[2 * k] = (zi + mi) * 0.5f;
    b[2 * k + 1] = -(zr - mr) * 0.5f;
  }
  a[0] = z0r; a[1] = 0.0f;
  b[0] = z0i; b[1] = 0.0f;
  a[N] = zhr; a[N + 1] = 0.0f;
  b[N] = zhi; b[N + 1] = 0.0f;
  for (int j = N + 2; j < N + 8 && j < 2 * N; ++j) {
    a[j] = 0.0f;
    b[j] = 0.0f;
  }
}

// Z = A + iB over full Hermitian spectra A (a) and B (b), into a.
void combine_ab(int N, float* a, const float* b) {
  const float a0 = a[0], b0 = b[0], ah = a[N], bh = b[N];
  const __m128 odd = sign_mask_even(); // negate real lanes of the swapped B
  for (int j = 0; j < 2 * N; j += 4) {
    const __m128 av = load(a + j), bv = load(b + j);
    const __m128 ib = _mm_xor_ps(_mm_shuffle_ps(bv, bv, _MM_SHUFFLE(2, 3, 0, 1)), odd); // i*B
    store(a + j, _mm_add_ps(av, ib));
  }
  a[0] = a0; a[1] = b0;
  a[N] = ah; a[N + 1] = bh;
}

// Step-wise schedule. Forward steps: 0 copy, 1 first stage, 2..q+1 middle,
// q+2 last leaf, 6..13 chunks, q+11 bit reversal, q+12 split, q+13 and
// q+14 grouped conversions. Backward: 0, 1 conversions back, 2 combine, 3
// first stage, 4..q+3 middle, q+4 last leaf, 8..15 chunks, q+13 bit
// reversal, q+14 copy to b.
template <bool Inv>
void core_step(int step, int base, float* a, const Shape& s, const int* ip, const float* w) {
  // base: step number of the first stage (1 forward, 3 backward)
  if (step == base)
    first_stage<Inv>(a, s, w);
  if (step > base && step <= base + s.q)
    middle_last<Inv>(a, s, step - base, w);
  if (step == base + s.q + 1)
    leaf_at<Inv>(a, s, s.N - s.leaf, w);
  if (step >= base + 5 && step <= base + 12)
    chunk<Inv>(a, s, step - base - 5, w);
  if (step == base + s.q + 10)
    bit_reverse(a, ip);
}

void split241(int step, int n, int isgn, float* a, float* b, int* ip, float* w, bool solo) {
  if (!tables_ready(n, ip, w) || step < 0)
    return;
  const Shape s(n);
  const int N = s.N;
  if (isgn < 0) {
    if (step == 0 && !solo)
      copy_b_real_to_a_imag(N, a, b);
    core_step<false>(step, 1, a, s, ip, w);
    if (step == s.q + 12 && !solo)
      split_xy(N, a, b);
    if (step == s.q + 13)
      simd_reorg_in(a, n);
    if (step == s.q + 14 && !solo)
      simd_reorg_in(b, n);
  } else {
    if (step == 0)
      simd_reorg_out(a, n);
    if (step == 1 && !solo)
      simd_reorg_out(b, n);
    if (step == 2 && !solo)
      combine_ab(N, a, b);
    core_step<true>(step, 3, a, s, ip, w);
    if (step == s.q + 14 && !solo)
      copy_a_imag_to_b_real(N, a, b);
  }
}

} // namespace

// --- tables ------------------------------------------------------------------

int fft_table_ints(int n) { return 4 + (n > 8 ? n / 2 : 4); }

int fft_table_floats(int n) {
  const int N = n / 2;
  return tw_offset_avx(N, 1) + 4;
}

void fft_tables_init(int n, int* ip, float* w) {
  if (!ip || !w || n < 4 || (n & (n - 1)) != 0)
    return;
  if (ip[1] < n)
    ip[1] = n; // capacity: the caller sized the tables for n
  const int N = n / 2;
  int bits = 0;
  while ((1 << bits) < N)
    ++bits;
  auto reverse = [](int v, int nbits) {
    int r = 0;
    for (int b = 0; b < nbits; ++b)
      if (v & (1 << b))
        r |= 1 << (nbits - 1 - b);
    return r;
  };
  int pairs = 0;
  int* p = ip + 4;
  if (N >= 16) {
    // Tiles: the middle bits index them; pair each with its reversal once.
    const int mid = bits - 4;
    for (int m = 0; m < (1 << mid); ++m) {
      const int r = reverse(m, mid);
      if (m <= r) {
        p[0] = m;
        p[1] = r;
        p += 2;
        ++pairs;
      }
    }
    ip[3] = N / 4;
  } else {
    for (int i = 0; i < N; ++i) {
      const int r = reverse(i, bits);
      if (i < r) {
        p[0] = i;
        p[1] = r;
        p += 2;
        ++pairs;
      }
    }
    ip[3] = 0;
  }
  ip[2] = pairs;
  const double pi = 3.14159265358979323846;
  float* t = w;
  for (int M = N; M >= 8; M /= 4) {
    for (int j = 0; j < M / 4; j += 2) {
      for (int r : {1, 2, 3}) {
        const double a0 = -2.0 * pi * r * j / M, a1 = -2.0 * pi * r * (j + 1) / M;
        const float c0 = static_cast<float>(std::cos(a0)), s0 = static_cast<float>(std::sin(a0));
        const float c1 = static_cast<float>(std::cos(a1)), s1 = static_cast<float>(std::sin(a1));
        t[0] = c0; t[1] = c0; t[2] = c1; t[3] = c1;
        t[4] = -s0; t[5] = s0; t[6] = -s1; t[7] = s1;
        t += 8;
      }
    }
  }
  for (int M = N; M >= 16; M /= 4) {
    for (int j = 0; j < M / 4; j += 4) {
      for (int r : {1, 2, 3}) {
        for (int l = 0; l < 4; ++l) {
          const double ang = -2.0 * pi * r * (j + l) / M;
          const float c = static_cast<float>(std::cos(ang)), sn = static_cast<float>(std::sin(ang));
          t[2 * l] = c;
          t[2 * l + 1] = c;
          t[8 + 2 * l] = -sn;
          t[8 + 2 * l + 1] = sn;
        }
        t += 16;
      }
    }
  }
  ip[0] = n;
}

// --- whole transforms --------------------------------------------------------

void cdft_without_reorg(int n, int isgn, float* a, int* ip, float* w) {
  if (!tables_ready(n, ip, w))
    return;
  const Shape s(n);
  if (isgn >= 0)
    transform<true>(a, s, ip, w);
  else
    transform<false>(a, s, ip, w);
}

void classic_cdft_simd_reorg(int n, int isgn, float* a, int* ip, float* w) {
  if (!tables_ready(n, ip, w))
    return;
  const Shape s(n);
  if (isgn < 0) {
    transform<false>(a, s, ip, w);
    if (isgn == -1)
      simd_reorg_in(a, n);
  } else {
    simd_reorg_out(a, n);
    transform<true>(a, s, ip, w);
  }
}

void classic_cdft_241_simd_reorg_in(int n, float* a, float* b, int* ip, float* w) {
  if (!tables_ready(n, ip, w))
    return;
  const Shape s(n);
  copy_b_real_to_a_imag(s.N, a, b);
  transform<false>(a, s, ip, w);
  split_xy(s.N, a, b);
  simd_reorg_in(a, n);
  simd_reorg_in(b, n);
}

// Into the grouped layout: in place, or into `out` when one is given.
static void reorg_in(float* a, int n, float* out) {
  if (out)
    simd_reorg_in_to(a, n, out);
  else
    simd_reorg_in(a, n);
}

void classic_cdft_241_simd_reorg_in_upper_zero(int n, float* a, float* b, int* ip, float* w, float* outA, float* outB) {
  if (!tables_ready(n, ip, w))
    return;
  const Shape s(n);
  forward_upper_zero(a, b, s, ip, w);
  split_xy(s.N, a, b);
  reorg_in(a, n, outA);
  reorg_in(b, n, outB);
}

void classic_cdft_simd_reorg_in_upper_zero(int n, float* a, int* ip, float* w, float* outA) {
  if (!tables_ready(n, ip, w))
    return;
  const Shape s(n);
  forward_upper_zero(a, nullptr, s, ip, w);
  reorg_in(a, n, outA);
}

void classic_cdft_241_simd_reorg_out(int n, float* a, float* b, int* ip, float* w) {
  if (!tables_ready(n, ip, w))
    return;
  const Shape s(n);
  simd_reorg_out(a, n);
  simd_reorg_out(b, n);
  combine_ab(s.N, a, b);
  transform<true>(a, s, ip, w);
  copy_a_imag_to_b_real(s.N, a, b);
}

void classic_cdft_241_pure_in(int n, float* a, float* b, int* ip, float* w) {
  if (!tables_ready(n, ip, w))
    return;
  const Shape s(n);
  copy_b_real_to_a_imag(s.N, a, b);
  transform<false>(a, s, ip, w);
  split_xy(s.N, a, b);
}

void classic_cdft_241_pure_out(int n, float* a, float* b, int* ip, float* w) {
  if (!tables_ready(n, ip, w))
    return;
  const Shape s(n);
  // Half spectra to full ones by conjugate symmetry, then combine.
  for (int k = 1; k < s.N / 2; ++k) {
    a[2 * (s.N - k)] = a[2 * k];
    a[2 * (s.N - k) + 1] = -a[2 * k + 1];
    b[2 * (s.N - k)] = b[2 * k];
    b[2 * (s.N - k) + 1] = -b[2 * k + 1];
  }
  combine_ab(s.N, a, b);
  transform<true>(a, s, ip, w);
  copy_a_imag_to_b_real(s.N, a, b);
}

void reconstruct_fft(int n, float* a, float* b) {
  if (n >= 8)
    split_xy(n / 2, a, b);
}

void dereconstruct_fft(int n, float* a, float* b) {
  if (n >= 8)
    combine_ab(n / 2, a, b);
}

// --- step-wise transforms ------------------------------------------------------

int cdft_get_sub_ffts_241(int n, int* blocks) {
  const Shape s(n);
  if (blocks)
    *blocks = s.T;
  return s.q + 15;
}

void cdft_split_241(int step, int /*steps*/, int /*blocks*/, int n, int isgn, float* a, float* b,
                    int* ip, float* w) {
  split241(step, n, isgn, a, b, ip, w, false);
}

void cdft_split_241_solo(int step, int /*steps*/, int /*blocks*/, int n, int isgn, float* a, int* ip,
                         float* w) {
  split241(step, n, isgn, a, nullptr, ip, w, true);
}

int cdft_get_sub_ffts(int n, int* blocks) {
  const Shape s(n);
  if (blocks)
    *blocks = s.T;
  return s.q + 12;
}

void cdft_split(int step, int /*steps*/, int /*blocks*/, int n, int isgn, float* a, int* ip, float* w) {
  if (!tables_ready(n, ip, w) || step < 0)
    return;
  const Shape s(n);
  if (isgn < 0) {
    core_step<false>(step, 0, a, s, ip, w);
    if (step == s.q + 11)
      simd_reorg_in(a, n);
  } else {
    if (step == 0)
      simd_reorg_out(a, n);
    core_step<true>(step, 1, a, s, ip, w);
  }
}

// --- FFTLibInterface -------------------------------------------------------------

FftTables::FftTables(int n) : _mm(new MemoryManager), _n(n), _ip(nullptr), _w(nullptr) {
  if (n < 4 || (n & (n - 1)) != 0)
    return;
  _ip = static_cast<int*>(_mm->getAlignedMemory(fft_table_ints(n) * 4, "Workarea, Singles: " + std::to_string(n)));
  _w = static_cast<float*>(_mm->getAlignedMemory(fft_table_floats(n) * 4, "Sintable, Singles: " + std::to_string(n)));
  if (!_ip || !_w)
    return; // not ok(); the destructor frees what was made
  fft_tables_init(n, _ip, _w);
}

FftTables::~FftTables() {
  if (_ip)
    _mm->freeAlignedMemory(_ip);
  if (_w)
    _mm->freeAlignedMemory(_w);
  delete _mm;
}

std::shared_ptr<const FftTables> shared_fft_tables(int n) {
  static std::mutex mutex;
  static std::map<int, std::weak_ptr<const FftTables>> made;
  const std::lock_guard<std::mutex> lock(mutex);
  std::weak_ptr<const FftTables>& slot = made[n];
  if (std::shared_ptr<const FftTables> held = slot.lock())
    return held;
  auto tables = std::make_shared<const FftTables>(n);
  if (!tables->ok())
    return nullptr;
  slot = tables;
  return tables;
}

FFTLibInterface::FFTLibInterface(int sel, int size) : selector(sel), n(size), ip(nullptr), w(nullptr) {
  classic_init_fft();
}

FFTLibInterface::~FFTLibInterface() { classic_free_fft(); }

void FFTLibInterface::classic_init_fft() {
  classic_free_fft();
  if (n < 4 || (n & (n - 1)) != 0)
    return;
  tables = shared_fft_tables(n);
  if (!tables)
    return;
  ip = tables->ip();
  w = tables->w();
}

void FFTLibInterface::classic_free_fft() {
  tables.reset();
  ip = nullptr;
  w = nullptr;
}

void FFTLibInterface::fft_prepare() {
  if (ok() && ip[0] != n)
    fft_tables_init(n, ip, w);
}

void FFTLibInterface::fft_forward_simd_reorg(float* a) {
  if (ok())
    classic_cdft_simd_reorg(n, -1, a, ip, w);
}

void FFTLibInterface::fft_backward_simd_reorg(float* a) {
  if (ok())
    classic_cdft_simd_reorg(n, 1, a, ip, w);
}

void FFTLibInterface::fft_forward_simd_reorg_241(float* a, float* b) {
  if (ok())
    classic_cdft_241_simd_reorg_in(n, a, b, ip, w);
}

void FFTLibInterface::fft_forward_simd_reorg_upper_zero(float* a, float* outA) {
  if (ok())
    classic_cdft_simd_reorg_in_upper_zero(n, a, ip, w, outA);
}

void FFTLibInterface::fft_forward_simd_reorg_241_upper_zero(float* a, float* b, float* outA, float* outB) {
  if (ok())
    classic_cdft_241_simd_reorg_in_upper_zero(n, a, b, ip, w, outA, outB);
}

void FFTLibInterface::fft_backward_simd_reorg_241(float* a, float* b) {
  if (ok())
    classic_cdft_241_simd_reorg_out(n, a, b, ip, w);
}

void FFTLibInterface::fft_forward_pure_241(float* a, float* b) {
  if (ok())
    classic_cdft_241_pure_in(n, a, b, ip, w);
}

void FFTLibInterface::fft_backward_pure_241(float* a, float* b) {
  if (ok())
    classic_cdft_241_pure_out(n, a, b, ip, w);
}

int FFTLibInterface::get_mem() const { return 0; }

bool wide_kernels_enabled() {
  const char* off = std::getenv(kNoWideKernelsEnv);
  if (off && *off && *off != '0')
    return false;
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

namespace {

bool wide512_allowed() {
  static const bool ok = [] {
    __builtin_cpu_init(); // may run before the CPU model's own constructor
    const char* off = std::getenv(kNo512KernelsEnv);
    return wide_kernels_enabled() && !(off && *off && *off != '0') && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512dq");
  }();
  return ok;
}

std::atomic<bool> gWide512{wide512_allowed()};

} // namespace

bool wide512_kernels_enabled() { return gWide512.load(std::memory_order_relaxed); }

void set_wide512_kernels(bool on) { gWide512.store(on && wide512_allowed(), std::memory_order_relaxed); }

} // namespace SCONVOLUTION
