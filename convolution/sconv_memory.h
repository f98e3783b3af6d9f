// Aligned memory, sample buffer arrays and the spectrum layout helpers shared
// by the convolution stages and the FFT.
//
// Threading: a MemoryManager or SampleBufferArray is used by one thread at a
// time. Allocation happens only while an engine is configured; the audio
// thread only reads and swaps buffers that already exist. The process-wide
// totals are atomic, so managers on different threads may run side by side.
#pragma once

#include <cstdint>
#include <string>

namespace SCONVOLUTION {

// Environment variable that replaces the "/tmp" root of the fatal-allocation
// log (tests point it at a scratch folder).
inline constexpr const char* kFatalLogRootEnv = "QP_TMP_ROOT";
inline constexpr const char* kFatalLogName = "qrixo_fatal_errors.txt";

// Full path of the fatal-allocation log: "/tmp/qrixo_fatal_errors.txt", or the
// same name under $QP_TMP_ROOT when that is set and not empty.
std::string fatal_log_path();

// Process-wide totals over every manager: bytes currently allocated and the
// number of allocations plus frees so far.
int64_t total_allocated_bytes();
int64_t total_memory_calls();

// Hands out labelled, 16-byte aligned, zero-filled blocks and keeps them in a
// list so that a stage frees everything it owns in one go. Blocks of
// kMappedBlockBytes and more are pages of their own, mapped already zeroed
// and resident (the kernel fills them in one pass, where a zeroing loop
// would fault them in page by page) and returned to the system when freed;
// smaller ones come from the heap and are zeroed here. Sizes and totals count
// the same either way.
class MemoryManager {
public:
  static constexpr int kMappedBlockBytes = 64 * 1024;

  MemoryManager();
  virtual ~MemoryManager(); // frees every block still listed; totals unchanged
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  // At least `size` bytes, 16-byte aligned and zeroed, or null on failure (a
  // negative size, or the system allocator failed: then one line goes to the
  // fatal-allocation log). Allocates; never call it on the audio thread.
  void* getAlignedMemory(int size, std::string label);
  // True when `pointer` came from this manager and is now freed.
  bool freeAlignedMemory(void* pointer);
  int get_allmem() const;        // sum of the listed block sizes
  int get_list_count() const;    // number of listed blocks

private:
  struct Record {
    std::string label;        // what the block is for (diagnostics only)
    void* block;              // what the system allocator returned
    void* aligned;            // block rounded up to 16 bytes: the caller's pointer
    int blockSize;            // bytes allocated
    int roundedRequest;       // request after rounding
    size_t mappedBytes; // length of the mapping, 0 for a heap block
    Record* prev;             // older record
    Record* next;             // newer record
  };
  Record* _first;             // oldest record
  Record* _last;              // newest record
  uint64_t _count;            // records listed
};

void* align16(void* pointer);

// Maps the whole pages inside [begin, begin + bytes) for writing, in one
// pass: fresh memory written a page at a time takes a fault per page, most
// of what setting up an engine or a unit costs. Does nothing where the
// system cannot (the writes then fault the pages in). Not on the audio thread.
void map_fresh_pages(void* begin, size_t bytes) noexcept;

// Channel x block array of equal sized float buffers in one block from one
// manager.
class SampleBufferArray {
public:
  explicit SampleBufferArray(MemoryManager* manager);
  ~SampleBufferArray();
  SampleBufferArray(const SampleBufferArray&) = delete;
  SampleBufferArray& operator=(const SampleBufferArray&) = delete;

  // Resizes; unchanged dimensions keep the buffers and their contents, any
  // change replaces every buffer by a zeroed one. Returns false when an
  // allocation failed (the array is then empty).
  bool set(int channels, int blocks, int length);
  float* get(int channel, int block) const;     // null outside the array
  void set(float* buffer, int channel, int block); // stores without freeing
  void clear();
  void clear(int channel, int block);
  int channels() const { return _channels; }
  int blocks() const { return _blocks; }
  int length() const { return _length; }

private:
  void release();

  int _channels;              // channel count
  int _blocks;                // buffers per channel
  int _length;                // floats per buffer
  int _count; // buffers in the block
  float** _buffers;           // channels x blocks pointers, channel-major
  void* _block; // holds every buffer; null when empty
  MemoryManager* _manager;    // allocates and frees the buffers (not owned)
};

// Time samples <-> interleaved complex buffers (k = 0 .. n-1).
void copy_time_to_complex(int n, const float* time, float* complex);
void copy_real_to_img_complex_to_complex(int n, const float* a, float* b);
void copy_img_to_real_complex_to_complex(int n, const float* a, float* b);
void copydiv_complex_to_time(int n, const float* complex, float* time, float scale);
void copyadddiv_complex_to_time(int n, const float* complex, float* time, float scale);
void copy2div_complex_to_time(int n, const float* a, const float* b, float* time, float scale);
void copyadd2div_complex_to_time(int n, const float* a, const float* b, float* time, float scale);

// Interleaved <-> grouped spectrum layout. A buffer of `length` = 2N floats;
// the grouped layout holds bins 0 .. N/2+3 as groups of four bins (four real
// parts, then four imaginary parts).
void simd_reorg_in(float* buffer, int length);
// The same into `out` (its first length/2 + 8 floats); the buffer stays interleaved.
void simd_reorg_in_to(const float* buffer, int length, float* out);
// Grouped half spectrum back to the full interleaved Hermitian spectrum.
void simd_reorg_out(float* buffer, int length);

struct DetectSIMD {
  static void process(int& first, int& second) { first = 1; (void)second; }
};

double log2(double x);
double round(double x);
std::string to_string(long value);
std::string to_string(float value);
std::string ntsi(int value);
std::string nts(int value);
std::string ntsl(long value);
std::string singletostring2(float value);

} // namespace SCONVOLUTION
