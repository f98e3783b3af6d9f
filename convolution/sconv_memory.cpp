#include "sconv_memory.h"

#include "sconv_fft.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <immintrin.h>
#include <new>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>

namespace SCONVOLUTION {

namespace {

std::atomic<int64_t> sTotalMemory{0}; // bytes of all blocks currently allocated
std::atomic<int64_t> sMemCalled{0};   // allocations plus frees so far

// Appends the failure line. The file is opened without following a symlink,
// append-only and owner-only, so another user cannot redirect the write.
void write_fatal_line(int blockSize) {
  const std::string path = fatal_log_path();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  char line[160];
  int len = std::snprintf(line, sizeof line,
                          "\n*** %ld : SCConvolution : Can't allocate mem of size = %d (total allocated = %lld) ***\n",
                          static_cast<long>(sMemCalled.load()), blockSize,
                          static_cast<long long>(sTotalMemory.load()));
  if (len > 0) {
    size_t left = static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1;
    const char* p = line;
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        break;
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  ::close(fd);
}

// A large block: its own zeroed, resident pages (null when the system has
// none). The mapping starts on a page, so it is its own aligned address.
// The zeros are written here as well as by the kernel: pages the kernel
// clears bypass the caches, so an engine's first blocks on the audio thread
// met its whole history and spectra cold, at five to ten times their usual
// cost; written here, they wait in the shared cache. The kernel still maps
// them all in one pass (MAP_POPULATE): a fault per page as the zeros are
// written cost about twice as much, most of an engine's set-up.
void* map_block(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  std::memset(p, 0, bytes);
  return p;
}

void release_block(void* block, size_t mappedBytes) {
  if (mappedBytes > 0)
    ::munmap(block, mappedBytes);
  else
    std::free(block);
}

} // namespace

std::string fatal_log_path() {
  const char* root = std::getenv(kFatalLogRootEnv);
  std::string dir = (root && *root) ? root : "/tmp";
  if (dir.back() != '/')
    dir += '/';
  return dir + kFatalLogName;
}

int64_t total_allocated_bytes() { return sTotalMemory.load(); }
int64_t total_memory_calls() { return sMemCalled.load(); }

MemoryManager::MemoryManager() : _first(nullptr), _last(nullptr), _count(0) {}

MemoryManager::~MemoryManager() {
  Record* r = _first;
  while (r) {
    Record* next = r->next;
    release_block(r->block, r->mappedBytes);
    delete r;
    r = next;
  }
}

void* MemoryManager::getAlignedMemory(int size, std::string label) {
  // Sizes past this would overflow the int block size below.
  if (size < 0 || size > INT_MAX - 64)
    return nullptr;
  const int rounded = size + (size % 16);
  const int blockSize = rounded + 16;
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t mappedBytes = blockSize >= kMappedBlockBytes && page > 0
                                 ? (static_cast<size_t>(rounded) + static_cast<size_t>(page) - 1) /
                                       static_cast<size_t>(page) * static_cast<size_t>(page)
                                 : 0;
  void* block = mappedBytes > 0 ? map_block(mappedBytes) : std::malloc(static_cast<size_t>(blockSize));
  Record* record = block ? new (std::nothrow) Record : nullptr;
  if (!record) {
    if (block)
      release_block(block, mappedBytes);
    write_fatal_line(blockSize);
    return nullptr;
  }
  sTotalMemory += blockSize;
  ++sMemCalled;
  if (mappedBytes == 0)
    std::memset(block, 0, static_cast<size_t>(blockSize));
  record->label = std::move(label);
  record->block = block;
  record->aligned = align16(block);
  record->blockSize = blockSize;
  record->roundedRequest = rounded;
  record->mappedBytes = mappedBytes;
  record->prev = _last;
  record->next = nullptr;
  if (_last)
    _last->next = record;
  else
    _first = record;
  _last = record;
  ++_count;
  return record->aligned;
}

bool MemoryManager::freeAlignedMemory(void* pointer) {
  if (!pointer)
    return false;
  for (Record* r = _first; r; r = r->next) {
    if (r->aligned != pointer)
      continue;
    release_block(r->block, r->mappedBytes);
    sTotalMemory -= r->blockSize;
    ++sMemCalled;
    (r->prev ? r->prev->next : _first) = r->next;
    (r->next ? r->next->prev : _last) = r->prev;
    delete r;
    --_count;
    return true;
  }
  return false;
}

int MemoryManager::get_allmem() const {
  int64_t sum = 0;
  for (Record* r = _first; r; r = r->next)
    sum += r->blockSize;
  return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

int MemoryManager::get_list_count() const { return static_cast<int>(_count); }

void* align16(void* pointer) {
  auto v = reinterpret_cast<uintptr_t>(pointer);
  return reinterpret_cast<void*>((v + 15) & ~static_cast<uintptr_t>(15));
}

void map_fresh_pages(void* begin, size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  static const long page = ::sysconf(_SC_PAGESIZE);
  if (!begin || page <= 0)
    return;
  const auto size = static_cast<uintptr_t>(page);
  const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + size - 1) / size * size;
  const uintptr_t to = (reinterpret_cast<uintptr_t>(begin) + bytes) / size * size;
  if (to > from)
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)bytes;
#endif
}

// --- SampleBufferArray ------------------------------------------------------

SampleBufferArray::SampleBufferArray(MemoryManager* manager)
    : _channels(0), _blocks(0), _length(0), _count(0), _buffers(nullptr), _block(nullptr), _manager(manager) {}

SampleBufferArray::~SampleBufferArray() { set(0, 0, 0); }

void SampleBufferArray::release() {
  if (_block && _manager->freeAlignedMemory(_block))
    _count = 0;
  _block = nullptr;
  delete[] _buffers;
  _buffers = nullptr;
}

bool SampleBufferArray::set(int channels, int blocks, int length) {
  if (channels == _channels && blocks == _blocks && length == _length)
    return true;
  release();
  _channels = channels;
  _blocks = blocks;
  _length = length;
  if (channels <= 0 || blocks <= 0 || length <= 0)
    return true;
  // One zeroed block holds every buffer, each starting on 64 bytes: one
  // allocation (pages of its own when large) instead of one per buffer.
  const int64_t cells = static_cast<int64_t>(channels) * blocks;
  const int64_t stride = (static_cast<int64_t>(length) + 15) / 16 * 16;
  const int64_t bytes = cells * stride * 4 + 64;
  bool ok = cells <= INT_MAX && bytes <= INT_MAX - 64;
  if (ok) {
    _buffers = new (std::nothrow) float*[static_cast<size_t>(cells)]();
    ok = _buffers != nullptr;
  }
  if (ok) {
    _block = _manager->getAlignedMemory(static_cast<int>(bytes), "SB " + std::to_string(channels) + " x " +
                                                                     std::to_string(blocks) + " x " +
                                                                     std::to_string(length));
    ok = _block != nullptr;
  }
  if (ok) {
    const auto start = reinterpret_cast<uintptr_t>(_block);
    float* base = reinterpret_cast<float*>((start + 63) & ~static_cast<uintptr_t>(63));
    for (int64_t i = 0; i < cells; ++i)
      _buffers[i] = base + i * stride;
    _count = static_cast<int>(cells);
  }
  if (!ok) {
    release();
    _channels = _blocks = _length = 0;
  }
  return ok;
}

float* SampleBufferArray::get(int channel, int block) const {
  if (!_buffers || channel < 0 || channel >= _channels || block < 0 || block >= _blocks)
    return nullptr;
  return _buffers[channel * _blocks + block];
}

void SampleBufferArray::set(float* buffer, int channel, int block) {
  if (!_buffers || channel < 0 || channel >= _channels || block < 0 || block >= _blocks)
    return;
  _buffers[channel * _blocks + block] = buffer;
}

void SampleBufferArray::clear() {
  if (!_buffers)
    return;
  for (int i = 0; i < _channels * _blocks; ++i)
    if (_buffers[i])
      std::memset(_buffers[i], 0, static_cast<size_t>(_length) * sizeof(float));
}

void SampleBufferArray::clear(int channel, int block) {
  float* p = get(channel, block);
  if (p)
    std::memset(p, 0, static_cast<size_t>(_length) * sizeof(float));
}

// --- helpers -----------------------------------------------------------------

void copy_time_to_complex(int n, const float* time, float* complex) {
  for (int k = 0; k < n; ++k) {
    complex[2 * k] = time[k];
    complex[2 * k + 1] = 0.0f;
  }
}

void copy_real_to_img_complex_to_complex(int n, const float* a, float* b) {
  for (int k = 0; k < n; ++k)
    b[2 * k + 1] = a[2 * k];
}

void copy_img_to_real_complex_to_complex(int n, const float* a, float* b) {
  for (int k = 0; k < n; ++k)
    b[2 * k] = a[2 * k + 1];
}

void copydiv_complex_to_time(int n, const float* complex, float* time, float scale) {
  for (int k = 0; k < n; ++k)
    time[k] = complex[2 * k] * scale;
}

void copyadddiv_complex_to_time(int n, const float* complex, float* time, float scale) {
  for (int k = 0; k < n; ++k)
    time[k] += complex[2 * k] * scale;
}

void copy2div_complex_to_time(int n, const float* a, const float* b, float* time, float scale) {
  for (int k = 0; k < n; ++k)
    time[k] = (a[2 * k] + b[2 * k]) * scale;
}

void copyadd2div_complex_to_time(int n, const float* a, const float* b, float* time, float scale) {
  for (int k = 0; k < n; ++k)
    time[k] += (a[2 * k] + b[2 * k]) * scale;
}

namespace {

// simd_reorg_in's moves, two groups per 16-wide register; returns the
// first group left.
__attribute__((target("avx512f"))) int reorg_in_groups_wide(float* buffer, int length, int limit) {
  const __m512i split = _mm512_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
  int g = 0;
  for (; g + 16 <= length && g + 8 < limit; g += 16) {
    const __m512 v = _mm512_loadu_ps(buffer + g);
    _mm512_storeu_ps(buffer + g, _mm512_mask_permutexvar_ps(v, 0xFFFF, split, v));
  }
  return g;
}

} // namespace

void simd_reorg_in(float* buffer, int length) {
  const int limit = length / 2 + 8;
  const int from = wide512_kernels_enabled() ? reorg_in_groups_wide(buffer, length, limit) : 0;
  for (int g = from; g + 8 <= length && g < limit; g += 8) {
    float* p = buffer + g;
    const float r0 = p[0], i0 = p[1], r1 = p[2], i1 = p[3], r2 = p[4], i2 = p[5], r3 = p[6], i3 = p[7];
    p[0] = r0; p[1] = r1; p[2] = r2; p[3] = r3;
    p[4] = i0; p[5] = i1; p[6] = i2; p[7] = i3;
  }
}

void simd_reorg_in_to(const float* buffer, int length, float* out) {
  const int limit = length / 2 + 8;
  for (int g = 0; g + 8 <= length && g < limit; g += 8) {
    const __m128 lo = _mm_loadu_ps(buffer + g), hi = _mm_loadu_ps(buffer + g + 4); // (r0 i0 r1 i1), (r2 i2 r3 i3)
    _mm_storeu_ps(out + g, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(out + g + 4, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
  }
}

namespace {

// The loop of simd_reorg_out() below with whole registers, for the 16-wide
// kernel set: the same moves and sign flips. Two groups per 16-wide pass
// while both are in the loop's range: their mirrors are adjacent and lie
// beyond everything the pass reads (g <= N - 24), as in the group loop.
__attribute__((target("avx512f,avx512dq,avx2,fma"))) void reorg_out_groups_wide(float* a, int h, int N) {
  // In place: each group's (r0..r3, i0..i3) interleaved.
  const __m512i interleave = _mm512_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  // Mirrors of groups B (second) then A (first), bins falling, from the pass
  // (0 .. 15) and the next group (16 ..): (r4, i4, r3, i3, r2, i2, r1, i1).
  const __m512i mirror = _mm512_setr_epi32(16, 20, 11, 15, 10, 14, 9, 13, 8, 12, 3, 7, 2, 6, 1, 5);
  const __m512 negOdd16 = _mm512_castsi512_ps(_mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL)));
  int g = 0;
  for (; g + 8 < h - 8; g += 16) {
    float* p = a + g;
    const __m512 v = _mm512_loadu_ps(p), next = _mm512_loadu_ps(p + 16);
    _mm512_storeu_ps(p, _mm512_mask_permutexvar_ps(v, 0xFFFF, interleave, v));
    _mm512_storeu_ps(a + 2 * (N - 8 - g / 2), _mm512_xor_ps(_mm512_permutex2var_ps(v, mirror, next), negOdd16));
  }
  const __m128 negOdd = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));
  for (; g < h - 8; g += 8) {
    float* p = a + g;
    const __m128 re = _mm_loadu_ps(p), im = _mm_loadu_ps(p + 4);
    const __m128 next = _mm_unpacklo_ps(_mm_load_ss(p + 8), _mm_load_ss(p + 12)); // (r4, i4, 0, 0)
    const __m128 lo = _mm_unpacklo_ps(re, im); // (r0, i0, r1, i1)
    const __m128 hi = _mm_unpackhi_ps(re, im); // (r2, i2, r3, i3)
    _mm_storeu_ps(p, lo);
    _mm_storeu_ps(p + 4, hi);
    // Bins N-4-b .. N-1-b: (r4, -i4), (r3, -i3), (r2, -i2), (r1, -i1).
    float* m4 = a + 2 * (N - 4 - g / 2);
    const __m128 swappedHi = _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(1, 0, 3, 2)); // (r3, i3, r2, i2)
    _mm_storeu_ps(m4, _mm_xor_ps(_mm_shuffle_ps(next, swappedHi, _MM_SHUFFLE(1, 0, 1, 0)), negOdd));
    _mm_storeu_ps(m4 + 4, _mm_xor_ps(_mm_shuffle_ps(swappedHi, lo, _MM_SHUFFLE(3, 2, 3, 2)), negOdd));
  }
}

} // namespace

void simd_reorg_out(float* buffer, int length) {
  const int h = length / 2;  // N: floats in bins 0 .. N/2-1
  const int N = h;           // bins in the full spectrum
  if (h < 8 || length < h + 8)
    return;
  float* a = buffer;
  // Group by group from the front: the group at float g holds bins g/2 .. g/2+3.
  // Its mirror bins N-1-g/2 .. N-4-g/2 lie far behind in the interleaved
  // layout, beyond anything still grouped, so writing them is safe.
  if (wide512_kernels_enabled()) {
    reorg_out_groups_wide(a, h, N);
  } else {
    for (int g = 0; g < h - 8; g += 8) {
      float* p = a + g;
      const float r0 = p[0], r1 = p[1], r2 = p[2], r3 = p[3];
      const float i0 = p[4], i1 = p[5], i2 = p[6], i3 = p[7];
      const float r4 = p[8], i4 = p[12]; // first bin of the next group
      p[0] = r0;
      p[1] = i0;
      p[2] = r1;
      p[3] = i1;
      p[4] = r2;
      p[5] = i2;
      p[6] = r3;
      p[7] = i3;
      const int b = g / 2;
      float* m1 = a + 2 * (N - 1 - b);
      float* m2 = a + 2 * (N - 2 - b);
      float* m3 = a + 2 * (N - 3 - b);
      float* m4 = a + 2 * (N - 4 - b);
      m1[0] = r1;
      m1[1] = -i1;
      m2[0] = r2;
      m2[1] = -i2;
      m3[0] = r3;
      m3[1] = -i3;
      m4[0] = r4;
      m4[1] = -i4;
    }
  }
  // Last group below h, then bin N/2 and its neighbours.
  {
    float* p = a + (h - 8);
    const float r0 = p[0], r1 = p[1], r2 = p[2], r3 = p[3];
    const float i0 = p[4], i1 = p[5], i2 = p[6], i3 = p[7];
    p[0] = r0; p[1] = i0; p[2] = r1; p[3] = i1; p[4] = r2; p[5] = i2; p[6] = r3; p[7] = i3;
    const float rn = a[h], in = a[h + 4];
    a[h] = rn;
    a[h + 1] = in;
    // bins N/2+1 .. N/2+3 mirror N/2-1 .. N/2-3 (the last three bins of the group above)
    a[h + 2] = r3; a[h + 3] = -i3;
    a[h + 4] = r2; a[h + 5] = -i2;
    a[h + 6] = r1; a[h + 7] = -i1;
  }
}

double log2(double x) { return std::log(x) / std::log(2.0); }
double round(double x) { return std::floor(x + 0.5); }

std::string to_string(long value) {
  std::ostringstream s;
  s << std::dec << value;
  return s.str();
}

std::string to_string(float value) {
  std::ostringstream s;
  s << std::dec << value;
  return s.str();
}

std::string ntsi(int value) { return to_string(static_cast<long>(value)); }
std::string nts(int value) { return to_string(static_cast<long>(value)); }
std::string ntsl(long value) { return to_string(value); }
std::string singletostring2(float value) { return to_string(value); }

} // namespace SCONVOLUTION
