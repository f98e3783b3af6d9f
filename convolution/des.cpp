#include "des.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QP_DES_HAVE_AVX512 1
#else
#define QP_DES_HAVE_AVX512 0
#endif


namespace {

// FIPS 46-3 S-boxes, row by row (4 rows of 16 columns each).
constexpr unsigned char kSBox[8][64] = {
  {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
   0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
   4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
   15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
  {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
   3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
   0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
   13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
  {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
   13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
   13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
   1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
  {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
   13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
   10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
   3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
  {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
   14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
   4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
   11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
  {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
   10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
   9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
   4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
  {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
   13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
   1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
   6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
  {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
   1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
   7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
   2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11},
};

// FIPS 46-3 permutation P, one-based: output bit i is input bit kP[i - 1].
constexpr unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
                                  2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25};

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Bit numbering of the standard: bit 1 is the most significant of a word.
constexpr std::uint32_t bitOf(int oneBased) { return 1u << (32 - oneBased); }

constexpr std::array<std::uint32_t, 64> makeSP(int box) {
  std::array<std::uint32_t, 64> sp{};
  for (int v = 0; v < 64; ++v) {
    const int row = ((v >> 4) & 2) | (v & 1);
    const int column = (v >> 1) & 15;
    const std::uint32_t sboxOut = std::uint32_t(kSBox[box][row * 16 + column]) << (28 - 4 * box);
    std::uint32_t permuted = 0;
    for (int i = 1; i <= 32; ++i) {
      if (sboxOut & bitOf(kP[i - 1])) {
        permuted |= bitOf(i);
      }
    }
    sp[v] = rotl(permuted, 1);
  }
  return sp;
}

// The two 32-bit halves of a block, big-endian.
inline std::uint32_t loadBE(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline void storeBE(std::uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Initial permutation by swap-and-mask steps; leaves both halves rotated left
// by one bit, the form the round function works on.
inline void initialPermutation(std::uint32_t& l, std::uint32_t& r) {
  std::uint32_t w = ((l >> 4) ^ r) & 0x0F0F0F0Fu;
  r ^= w;
  l ^= w << 4;
  w = ((l >> 16) ^ r) & 0x0000FFFFu;
  r ^= w;
  l ^= w << 16;
  w = ((r >> 2) ^ l) & 0x33333333u;
  l ^= w;
  r ^= w << 2;
  w = ((r >> 8) ^ l) & 0x00FF00FFu;
  l ^= w;
  r ^= w << 8;
  r = rotl(r, 1);
  w = (l ^ r) & 0xAAAAAAAAu;
  l ^= w;
  r ^= w;
  l = rotl(l, 1);
}

// Inverse of initialPermutation with the halves exchanged (the swap after
// the last round is folded in): the ciphertext is (r, l) afterwards.
inline void finalPermutation(std::uint32_t& l, std::uint32_t& r) {
  r = rotr(r, 1);
  std::uint32_t w = (l ^ r) & 0xAAAAAAAAu;
  l ^= w;
  r ^= w;
  l = rotr(l, 1);
  w = ((l >> 8) ^ r) & 0x00FF00FFu;
  r ^= w;
  l ^= w << 8;
  w = ((l >> 2) ^ r) & 0x33333333u;
  r ^= w;
  l ^= w << 2;
  w = ((r >> 16) ^ l) & 0x0000FFFFu;
  l ^= w;
  r ^= w << 16;
  w = ((r >> 4) ^ l) & 0x0F0F0F0Fu;
  l ^= w;
  r ^= w << 4;
}

// f(R, K) on the rotated half: the first key word meets R rotated right by 4
// (groups 1, 3, 5, 7), the second R itself (groups 2, 4, 6, 8).
inline std::uint32_t feistel(std::uint32_t r, std::uint32_t k0, std::uint32_t k1) {
  std::uint32_t w = rotr(r, 4) ^ k0;
  std::uint32_t f = DES::m_SP7[w & 0x3F] | DES::m_SP5[(w >> 8) & 0x3F] | DES::m_SP3[(w >> 16) & 0x3F] |
                    DES::m_SP1[(w >> 24) & 0x3F];
  w = r ^ k1;
  f |= DES::m_SP8[w & 0x3F] | DES::m_SP6[(w >> 8) & 0x3F] | DES::m_SP4[(w >> 16) & 0x3F] |
       DES::m_SP2[(w >> 24) & 0x3F];
  return f;
}

// Sixteen rounds over N independent blocks side by side, so that the table
// lookups of one block overlap those of the others.
template <int N>
inline void sixteenRounds(std::uint32_t (&l)[N], std::uint32_t (&r)[N], const std::uint32_t* k) {
  for (int i = 0; i < 8; ++i, k += 4) {
    for (int j = 0; j < N; ++j) {
      l[j] ^= feistel(r[j], k[0], k[1]);
    }
    for (int j = 0; j < N; ++j) {
      r[j] ^= feistel(l[j], k[2], k[3]);
    }
  }
}

// Triple DES over N blocks at p. Between two stages the final and the initial
// permutation cancel and only exchange the halves, so each block goes through
// one initial permutation, 48 rounds and one final permutation.
template <int N>
inline void tripleBlocks(unsigned char* p, const std::uint32_t* k1, const std::uint32_t* k2,
                         const std::uint32_t* k3) {
  std::uint32_t l[N];
  std::uint32_t r[N];
  for (int j = 0; j < N; ++j) {
    l[j] = loadBE(p + 8 * j);
    r[j] = loadBE(p + 8 * j + 4);
    initialPermutation(l[j], r[j]);
  }
  sixteenRounds<N>(l, r, k1);
  sixteenRounds<N>(r, l, k2);
  sixteenRounds<N>(l, r, k3);
  for (int j = 0; j < N; ++j) {
    finalPermutation(l[j], r[j]);
    storeBE(r[j], p + 8 * j);
    storeBE(l[j], p + 8 * j + 4);
  }
}

#if QP_DES_HAVE_AVX512
// Sixteen blocks at a time on AVX-512: each 32-bit lane of a vector holds the
// half of one block, and an S-box lookup is two 32-entry permutes over the
// combined S-box and P table and a blend on the index's sixth bit. Same
// tables, same rounds, same result as the scalar path.
#define QP_AVX512BW __attribute__((target("avx512f,avx512bw")))

bool haveAvx512() {
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return have;
}

struct SpVectors {
  __m512i q[8][4]; // table k, entries 16 i ... 16 i + 15
};

// Shifts and rotations through their zero-masking forms: the unmasked
// intrinsics of GCC 12 trip its uninitialised-value warning in functions
// compiled for a target of their own.
constexpr __mmask16 kAll = 0xFFFF;
QP_AVX512BW inline __m512i srl(__m512i x, unsigned n) { return _mm512_maskz_srli_epi32(kAll, x, n); }
QP_AVX512BW inline __m512i sll(__m512i x, unsigned n) { return _mm512_maskz_slli_epi32(kAll, x, n); }
template <int N>
QP_AVX512BW inline __m512i ror(__m512i x) {
  return _mm512_maskz_ror_epi32(kAll, x, N);
}
template <int N>
QP_AVX512BW inline __m512i rol(__m512i x) {
  return _mm512_maskz_rol_epi32(kAll, x, N);
}
QP_AVX512BW inline __m512i bswap(__m512i x, __m512i order) {
  return _mm512_maskz_shuffle_epi8(~__mmask64(0), x, order);
}

QP_AVX512BW inline __m512i lookup(const __m512i* t, __m512i index, __m512i w, std::uint32_t sixthBit) {
  const __m512i low = _mm512_permutex2var_epi32(t[0], index, t[1]);
  const __m512i high = _mm512_permutex2var_epi32(t[2], index, t[3]);
  return _mm512_mask_blend_epi32(_mm512_test_epi32_mask(w, _mm512_set1_epi32(int(sixthBit))), low, high);
}

QP_AVX512BW inline __m512i feistel16(const SpVectors& sp, __m512i r, std::uint32_t k0, std::uint32_t k1) {
  __m512i w = _mm512_xor_si512(ror<4>(r), _mm512_set1_epi32(int(k0)));
  // Only the low five bits of a permute index count, so no masking is needed.
  __m512i f = _mm512_or_si512(lookup(sp.q[6], w, w, 0x20u), lookup(sp.q[4], srl(w, 8), w, 0x2000u));
  f = _mm512_ternarylogic_epi32(f, lookup(sp.q[2], srl(w, 16), w, 0x200000u),
                                lookup(sp.q[0], srl(w, 24), w, 0x20000000u), 0xFE);
  w = _mm512_xor_si512(r, _mm512_set1_epi32(int(k1)));
  f = _mm512_ternarylogic_epi32(f, lookup(sp.q[7], w, w, 0x20u),
                                lookup(sp.q[5], srl(w, 8), w, 0x2000u), 0xFE);
  return _mm512_ternarylogic_epi32(f, lookup(sp.q[3], srl(w, 16), w, 0x200000u),
                                   lookup(sp.q[1], srl(w, 24), w, 0x20000000u), 0xFE);
}

QP_AVX512BW inline void sixteenRounds16(const SpVectors& sp, __m512i& l, __m512i& r, const std::uint32_t* k) {
  for (int i = 0; i < 8; ++i, k += 4) {
    l = _mm512_xor_si512(l, feistel16(sp, r, k[0], k[1]));
    r = _mm512_xor_si512(r, feistel16(sp, l, k[2], k[3]));
  }
}

// One swap-and-mask step on vectors: exchanges the bits of a >> shift and b
// selected by mask.
template <int Shift>
QP_AVX512BW inline void swapMask(__m512i& a, __m512i& b, std::uint32_t mask) {
  const __m512i w = _mm512_and_si512(_mm512_xor_si512(srl(a, Shift), b), _mm512_set1_epi32(int(mask)));
  b = _mm512_xor_si512(b, w);
  a = _mm512_xor_si512(a, sll(w, Shift));
}

QP_AVX512BW void tripleBlocksAvx512(unsigned char* p, std::size_t groups, const std::uint32_t* k1,
                                    const std::uint32_t* k2, const std::uint32_t* k3) {
  SpVectors sp;
  const std::array<std::uint32_t, 64>* tables[8] = {&DES::m_SP1, &DES::m_SP2, &DES::m_SP3, &DES::m_SP4,
                                                    &DES::m_SP5, &DES::m_SP6, &DES::m_SP7, &DES::m_SP8};
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 4; ++i) {
      sp.q[t][i] = _mm512_loadu_si512(tables[t]->data() + 16 * i);
    }
  }
  // Big-endian words to lanes and back, and the split of 16 blocks into their
  // halves and back.
  const __m512i byteSwap = _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203);
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __m512i zipLow = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i zipHigh = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  const __m512i mixAlt = _mm512_set1_epi32(int(0xAAAAAAAAu));
  for (; groups > 0; --groups, p += 128) {
    const __m512i a = bswap(_mm512_loadu_si512(p), byteSwap);
    const __m512i b = bswap(_mm512_loadu_si512(p + 64), byteSwap);
    __m512i l = _mm512_permutex2var_epi32(a, even, b);
    __m512i r = _mm512_permutex2var_epi32(a, odd, b);
    swapMask<4>(l, r, 0x0F0F0F0Fu);
    swapMask<16>(l, r, 0x0000FFFFu);
    swapMask<2>(r, l, 0x33333333u);
    swapMask<8>(r, l, 0x00FF00FFu);
    r = rol<1>(r);
    __m512i w = _mm512_and_si512(_mm512_xor_si512(l, r), mixAlt);
    l = rol<1>(_mm512_xor_si512(l, w));
    r = _mm512_xor_si512(r, w);
    sixteenRounds16(sp, l, r, k1);
    sixteenRounds16(sp, r, l, k2);
    sixteenRounds16(sp, l, r, k3);
    r = ror<1>(r);
    w = _mm512_and_si512(_mm512_xor_si512(l, r), mixAlt);
    l = ror<1>(_mm512_xor_si512(l, w));
    r = _mm512_xor_si512(r, w);
    swapMask<8>(l, r, 0x00FF00FFu);
    swapMask<2>(l, r, 0x33333333u);
    swapMask<16>(r, l, 0x0000FFFFu);
    swapMask<4>(r, l, 0x0F0F0F0Fu);
    _mm512_storeu_si512(p, bswap(_mm512_permutex2var_epi32(r, zipLow, l), byteSwap));
    _mm512_storeu_si512(p + 64, bswap(_mm512_permutex2var_epi32(r, zipHigh, l), byteSwap));
  }
}
#endif

} // namespace

const std::array<std::uint32_t, 64> DES::m_SP1 = makeSP(0);
const std::array<std::uint32_t, 64> DES::m_SP2 = makeSP(1);
const std::array<std::uint32_t, 64> DES::m_SP3 = makeSP(2);
const std::array<std::uint32_t, 64> DES::m_SP4 = makeSP(3);
const std::array<std::uint32_t, 64> DES::m_SP5 = makeSP(4);
const std::array<std::uint32_t, 64> DES::m_SP6 = makeSP(5);
const std::array<std::uint32_t, 64> DES::m_SP7 = makeSP(6);
const std::array<std::uint32_t, 64> DES::m_SP8 = makeSP(7);

// FIPS 46-3 PC-1 and PC-2, zero-based.
const std::array<unsigned char, 56> DES::m_pc1 = {
  56, 48, 40, 32, 24, 16, 8, 0, 57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18, 10, 2, 59, 51, 43, 35,
  62, 54, 46, 38, 30, 22, 14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 60, 52, 44, 36, 28, 20, 12, 4, 27, 19, 11, 3};
const std::array<unsigned char, 48> DES::m_pc2 = {
  13, 16, 10, 23, 0, 4, 2, 27, 14, 5, 20, 9, 22, 18, 11, 3, 25, 7, 15, 6, 26, 19, 12, 1,
  40, 51, 30, 36, 46, 54, 29, 39, 50, 44, 32, 47, 43, 48, 38, 55, 33, 52, 45, 41, 49, 35, 28, 31};
const std::array<unsigned char, 16> DES::m_totrot = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};
const std::array<std::uint32_t, 8> DES::m_bytebit = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
const std::array<std::uint32_t, 24> DES::m_bigbyte = {
  0x800000, 0x400000, 0x200000, 0x100000, 0x80000, 0x40000, 0x20000, 0x10000, 0x8000, 0x4000, 0x2000, 0x1000,
  0x800, 0x400, 0x200, 0x100, 0x80, 0x40, 0x20, 0x10, 0x8, 0x4, 0x2, 0x1};

DES::DES() : _keys{} {}

DES::DES(const char* key, char decrypt) : _keys{} { InitDES(key, decrypt); }

void DES::InitDES(const char* key, char decrypt) {
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  // The 56 key bits PC-1 selects (C in 0-27, D in 28-55); parity bits drop out.
  unsigned char cd[56];
  for (int j = 0; j < 56; ++j) {
    const int bit = m_pc1[j];
    cd[j] = (k[bit >> 3] & m_bytebit[bit & 7]) ? 1 : 0;
  }
  for (int i = 0; i < 16; ++i) {
    unsigned char rotated[56];
    for (int j = 0; j < 28; ++j) {
      rotated[j] = cd[(j + m_totrot[i]) % 28];
      rotated[28 + j] = cd[28 + (j + m_totrot[i]) % 28];
    }
    // PC-2: groups 1-4 into the 24 bits of a, groups 5-8 into b.
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    for (int j = 0; j < 24; ++j) {
      if (rotated[m_pc2[j]]) {
        a |= m_bigbyte[j];
      }
      if (rotated[m_pc2[j + 24]]) {
        b |= m_bigbyte[j];
      }
    }
    auto group = [&](int g) { // g = 1 ... 8
      const std::uint32_t half = g <= 4 ? a : b;
      return (half >> (6 * (3 - (g - 1) % 4))) & 0x3F;
    };
    const int slot = decrypt == 1 ? 15 - i : i;
    _keys[2 * slot] = (group(1) << 24) | (group(3) << 16) | (group(5) << 8) | group(7);
    _keys[2 * slot + 1] = (group(2) << 24) | (group(4) << 16) | (group(6) << 8) | group(8);
  }
}

void DES::ProcessBlock(const char* in, char* out) const {
  const auto* src = reinterpret_cast<const unsigned char*>(in);
  std::uint32_t l[1] = {loadBE(src)};
  std::uint32_t r[1] = {loadBE(src + 4)};
  initialPermutation(l[0], r[0]);
  sixteenRounds<1>(l, r, _keys.data());
  finalPermutation(l[0], r[0]);
  auto* dst = reinterpret_cast<unsigned char*>(out);
  storeBE(r[0], dst);
  storeBE(l[0], dst + 4);
}

bool DES::CheckParityByte(char c) {
  unsigned v = static_cast<unsigned char>(c);
  unsigned ones = 0;
  for (; v; v >>= 1) {
    ones += v & 1u;
  }
  return (ones & 1u) != 0;
}

bool DES::CheckKeyParityBlock(const char* block) {
  for (int i = 0; i < 8; ++i) {
    if (!CheckParityByte(block[i])) {
      return false;
    }
  }
  return true;
}

void DES::CorrectKeyParityBlock(char* block) {
  for (int i = 0; i < 8; ++i) {
    if (!CheckParityByte(block[i])) {
      block[i] = static_cast<char>(static_cast<unsigned char>(block[i]) ^ 1u);
    }
  }
}

TripleDES::TripleDES(const char* key, bool decrypt)
    : _first(key, decrypt ? 1 : 0), _second(key + 8, decrypt ? 0 : 1), _third(key + 16, decrypt ? 1 : 0),
      _decrypt(decrypt) {}

void TripleDES::ProcessBlock(const char* in, char* out) const {
  if (_decrypt) {
    _third.ProcessBlock(in, out);
    _second.ProcessBlock(out, out);
    _first.ProcessBlock(out, out);
  } else {
    _first.ProcessBlock(in, out);
    _second.ProcessBlock(out, out);
    _third.ProcessBlock(out, out);
  }
}

void TripleDES::ProcessBuffer(unsigned char* data, std::size_t size) const {
  const DES& a = _decrypt ? _third : _first;
  const DES& c = _decrypt ? _first : _third;
  const std::uint32_t* k1 = a.roundKeys();
  const std::uint32_t* k2 = _second.roundKeys();
  const std::uint32_t* k3 = c.roundKeys();
  std::size_t blocks = size / 8;
#if QP_DES_HAVE_AVX512
  if (blocks >= 16 && haveAvx512()) {
    const std::size_t wide = blocks / 16;
    tripleBlocksAvx512(data, wide, k1, k2, k3);
    data += wide * 128;
    blocks -= wide * 16;
  }
#endif
  constexpr int kLanes = 8;
  for (; blocks >= kLanes; blocks -= kLanes, data += 8 * kLanes) {
    tripleBlocks<kLanes>(data, k1, k2, k3);
  }
  for (; blocks > 0; --blocks, data += 8) {
    tripleBlocks<1>(data, k1, k2, k3);
  }
}
