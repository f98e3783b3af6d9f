// Its own executable: it replaces the global operator new to count every
// allocation of the process, which must not clash with other test files.
#include "SConvolution.h"
#include "sconv_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

// Counts every call of the replacement operator new in the process, from any thread.
static std::atomic<long> g_newCount{0};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++g_newCount;
  // Asks for at least one byte, because malloc(0) may return null, which would be taken for a
  // failure.
  if (void* p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
// The array and nothrow forms are routed here or count for themselves, so each allocation counts
// exactly once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++g_newCount;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every form frees with free, matching the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace SCONVOLUTION;

namespace {

using Signal = std::vector<float>;

std::vector<Signal> noise(int channels, int length, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<Signal> s(static_cast<size_t>(channels), Signal(static_cast<size_t>(length)));
  for (auto& c : s)
    for (float& x : c)
      x = d(rng);
  return s;
}

} // namespace

// Processing and reset, in zero and constant latency, with call sizes that
// change every call: no operator new and no engine allocation.
TEST(ConvAlloc, ProcessingAllocatesNothing) {
  const int irLength = 60000;
  auto irs = noise(4, irLength, 21);
  std::vector<float*> irp;
  for (auto& c : irs)
    irp.push_back(c.data());
  // Zero latency and constant latency power 12 plan different stages.
  for (int latency : {0, 12}) {
    SConvolution conv;
    ASSERT_EQ(conv.set(2, 4, 2, 128, 4, irLength, irp.data(), 1, true, latency), 0);
    auto in = noise(2, 40000, 22);
    std::vector<Signal> out(2, Signal(40000));
    float* ip[2];
    float* op[2];
    // Both counts are taken after set and after the buffers exist, so only processing and reset
    // are measured.
    const long before = g_newCount.load();
    const int64_t calls = total_memory_calls();
    // The call size cycles as n % 3000 + 97 (1, 98, 195, and so on), and the loop stops when the
    // next call would not fit in the 40000 samples.
    for (int t = 0, n = 1; t + n <= 40000; t += n, n = n % 3000 + 97) {
      for (int c = 0; c < 2; ++c) {
        ip[c] = in[c].data() + t;
        op[c] = out[c].data() + t;
      }
      conv.process(true, n, ip, op);
    }
    conv.reset();
    EXPECT_EQ(g_newCount.load(), before) << "latency " << latency;
    EXPECT_EQ(total_memory_calls(), calls) << "latency " << latency;
  }
}
