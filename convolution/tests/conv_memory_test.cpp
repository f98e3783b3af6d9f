#include "lipc/lipc_sanitizers.h"
#include "sconv_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace conv_memory_test {
using namespace SCONVOLUTION;

namespace {

bool zeroed(const void* p, int bytes) {
  const auto* c = static_cast<const unsigned char*>(p);
  for (int i = 0; i < bytes; ++i)
    if (c[i])
      return false;
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

#if defined(QP_ASAN)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

// In a child limited to a small address space, one allocation that cannot be
// served; returns the child's exit code (0: the allocation returned null).
int fail_allocation_in_child() {
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit lim {256L << 20, 256L << 20};
    setrlimit(RLIMIT_AS, &lim);
    MemoryManager m;
    void* p = m.getAlignedMemory(1 << 30, "too big");
    _exit(p == nullptr ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FatalLog : public testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/conv_fatal_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv(kFatalLogRootEnv, dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kFatalLogRootEnv);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)std::system(cmd.c_str());
  }
  std::string dir;
};

} // namespace

TEST(AlignedMemory, BlocksAreAlignedZeroedAndCounted) {
  const int64_t before = total_allocated_bytes();
  MemoryManager m;
  void* p0 = m.getAlignedMemory(0, "zero");
  ASSERT_NE(p0, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p0) % 16, 0u);
  EXPECT_EQ(total_allocated_bytes() - before, 16);
  for (int size : {1, 20, 100, 4096, 100000}) {
    void* p = m.getAlignedMemory(size, "x");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_TRUE(zeroed(p, size));
  }
  // A request of 20 bytes becomes a block of 40.
  const int64_t mid = total_allocated_bytes();
  void* p20 = m.getAlignedMemory(20, "twenty");
  EXPECT_EQ(total_allocated_bytes() - mid, 40);
  EXPECT_EQ(m.get_list_count(), 7);
  EXPECT_EQ(m.get_allmem(), total_allocated_bytes() - before);
  EXPECT_TRUE(m.freeAlignedMemory(p20));
  EXPECT_EQ(total_allocated_bytes(), mid);
  EXPECT_EQ(m.getAlignedMemory(-1, "negative"), nullptr);
}

// Large blocks are pages of their own: counted like any block, zeroed and
// resident when handed out, usable to their last byte, back with the system
// as soon as they are freed, and zero again when a dirty one is replaced.
TEST(AlignedMemory, LargeBlocksAreResidentAndGoBackWhenFreed) {
  auto resident_mb = [] {
    long pages = 0, rss = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr || std::fscanf(f, "%ld %ld", &pages, &rss) != 2)
      rss = -1;
    if (f != nullptr)
      std::fclose(f);
    return static_cast<double>(rss) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
  };
  MemoryManager m;
  const int64_t before = total_allocated_bytes();
  const int size = 32 << 20;
  const double r0 = resident_mb();
  auto* p = static_cast<unsigned char*>(m.getAlignedMemory(size, "large"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  EXPECT_EQ(total_allocated_bytes() - before, size + 16);
  EXPECT_EQ(m.get_allmem(), size + 16);
  EXPECT_GT(resident_mb() - r0, 30.0); // resident before anything touched it
  EXPECT_TRUE(zeroed(p, size));
  std::memset(p, 0x5a, static_cast<size_t>(size));
  const double held = resident_mb();
  EXPECT_TRUE(m.freeAlignedMemory(p));
  EXPECT_EQ(total_allocated_bytes(), before);
  EXPECT_GT(held - resident_mb(), 30.0); // the pages, not a sanitizer's shadow of them
  for (int bytes : {MemoryManager::kMappedBlockBytes - 17, MemoryManager::kMappedBlockBytes, 1 << 20}) {
    auto* q = static_cast<unsigned char*>(m.getAlignedMemory(bytes, "again"));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(zeroed(q, bytes)) << bytes;
    std::memset(q, 0x5a, static_cast<size_t>(bytes));
    EXPECT_TRUE(m.freeAlignedMemory(q));
  }
}

// Set-up code writes fresh memory after mapping its pages in one pass: the
// whole pages of the range become resident with their contents, writing them
// then takes no fault, and the pages the range only cuts stay untouched.
TEST(AlignedMemory, FreshPagesAreMappedWholeAndKeepTheirContents) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  constexpr size_t kPages = 8;
  auto* base = static_cast<unsigned char*>(
      ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  if (::madvise(base + 7 * page, page, MADV_POPULATE_WRITE) != 0) {
    ::munmap(base, kPages * page);
    GTEST_SKIP() << "no MADV_POPULATE_WRITE on this system";
  }
  base[page + 5] = 0x5a; // resident already, with something in it
  auto resident = [&] {
    std::vector<unsigned char> v(kPages);
    EXPECT_EQ(::mincore(base, kPages * page, v.data()), 0);
    std::string s;
    for (unsigned char c : v)
      s += (c & 1) ? 'r' : '-';
    return s;
  };
  ASSERT_EQ(resident(), "-r-----r");
  map_fresh_pages(base + 100, 6 * page); // pages 1 to 5 whole, 0 and 6 cut
  EXPECT_EQ(resident(), "-rrrrr-r");
  EXPECT_EQ(base[page + 5], 0x5a);
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  for (size_t p = 2; p <= 5; ++p)
    base[p * page + 7] = 1;
  ::getrusage(RUSAGE_THREAD, &after);
  EXPECT_EQ(after.ru_minflt, before.ru_minflt);
  map_fresh_pages(nullptr, page);
  map_fresh_pages(base, 0);
  map_fresh_pages(base + 1, page - 1);
  EXPECT_EQ(resident(), "-rrrrr-r");
  ::munmap(base, kPages * page);
}

TEST(AlignedMemory, FreeingTwiceOrForeignPointersIsRefused) {
  MemoryManager a, b;
  void* p = a.getAlignedMemory(64, "p");
  const int64_t total = total_allocated_bytes();
  const int64_t calls = total_memory_calls();
  EXPECT_FALSE(b.freeAlignedMemory(p));
  EXPECT_EQ(total_allocated_bytes(), total);
  EXPECT_EQ(total_memory_calls(), calls);
  EXPECT_TRUE(a.freeAlignedMemory(p));
  EXPECT_FALSE(a.freeAlignedMemory(p));
  EXPECT_FALSE(a.freeAlignedMemory(nullptr));
  EXPECT_EQ(a.get_allmem(), 0);
}

TEST(AlignedMemory, DestroyedManagerFreesItsBlocksAndLeavesTheTotals) {
  auto* m = new MemoryManager;
  m->getAlignedMemory(1000, "a");
  m->getAlignedMemory(2000, "b");
  const int64_t total = total_allocated_bytes();
  delete m; // leak checkers see the blocks go; the totals stay as they were
  EXPECT_EQ(total_allocated_bytes(), total);
}

TEST(SampleBuffers, ResizeKeepsOrReplacesBuffers) {
  MemoryManager m;
  SampleBufferArray arr(&m);
  EXPECT_EQ(arr.get(0, 0), nullptr);
  ASSERT_TRUE(arr.set(2, 3, 16));
  float* p = arr.get(1, 2);
  ASSERT_NE(p, nullptr);
  p[5] = 7.0f;
  EXPECT_EQ(arr.get(1, 3), nullptr);
  EXPECT_EQ(arr.get(2, 0), nullptr);
  EXPECT_EQ(arr.get(-1, 0), nullptr);
  ASSERT_TRUE(arr.set(2, 3, 16));
  EXPECT_EQ(arr.get(1, 2), p);
  EXPECT_EQ(p[5], 7.0f);
  ASSERT_TRUE(arr.set(2, 4, 16));
  EXPECT_EQ(arr.get(1, 2)[5], 0.0f);
  // One block holds the eight buffers, each on 64 bytes, none overlapping.
  EXPECT_EQ(m.get_list_count(), 1);
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 4; ++b) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(arr.get(c, b)) % 64, 0u);
      if (c * 4 + b > 0) {
        EXPECT_GE(arr.get(c, b) - arr.get((c * 4 + b - 1) / 4, (c * 4 + b - 1) % 4), 16);
      }
    }
  // Exchanging pointers does not free; clear zeroes.
  float* a = arr.get(0, 0);
  float* b = arr.get(0, 1);
  a[0] = 1.0f;
  arr.set(b, 0, 0);
  arr.set(a, 0, 1);
  EXPECT_EQ(arr.get(0, 1)[0], 1.0f);
  arr.clear();
  EXPECT_EQ(a[0], 0.0f);
  ASSERT_TRUE(arr.set(0, 0, 0));
  EXPECT_EQ(m.get_list_count(), 0);
}

TEST(SpectrumHelpers, TimeAndComplexCopies) {
  const float t[3] = {1, 2, 3};
  float c[6];
  copy_time_to_complex(3, t, c);
  EXPECT_EQ(c[2], 2.0f);
  EXPECT_EQ(c[3], 0.0f);
  float d[6] = {0, 9, 0, 9, 0, 9};
  copy_real_to_img_complex_to_complex(3, c, d);
  EXPECT_EQ(d[3], 2.0f);
  EXPECT_EQ(d[2], 0.0f);
  copy_img_to_real_complex_to_complex(3, d, c);
  EXPECT_EQ(c[4], 3.0f);
  float out[3];
  copydiv_complex_to_time(3, c, out, 0.5f);
  EXPECT_EQ(out[2], 1.5f);
  copyadddiv_complex_to_time(3, c, out, 0.5f);
  EXPECT_EQ(out[2], 3.0f);
  copy2div_complex_to_time(3, c, c, out, 0.25f);
  EXPECT_EQ(out[1], 1.0f);
  copyadd2div_complex_to_time(3, c, c, out, 0.25f);
  EXPECT_EQ(out[1], 2.0f);
  EXPECT_EQ(ntsi(-42), "-42");
  EXPECT_EQ(singletostring2(1.0f / 3.0f), "0.333333");
  EXPECT_DOUBLE_EQ(SCONVOLUTION::log2(8.0), 3.0);
  EXPECT_EQ(SCONVOLUTION::round(2.5), 3.0);
}

TEST_F(FatalLog, PathFollowsTheRootOverride) {
  EXPECT_EQ(fatal_log_path(), dir + "/qrixo_fatal_errors.txt");
  unsetenv(kFatalLogRootEnv);
  EXPECT_EQ(fatal_log_path(), "/tmp/qrixo_fatal_errors.txt");
}

TEST_F(FatalLog, FailedAllocationAppendsOneOwnerOnlyLine) {
  if (kAsan)
    GTEST_SKIP() << "an address-space limit does not mix with the address sanitizer";
  ASSERT_EQ(fail_allocation_in_child(), 0);
  ASSERT_EQ(fail_allocation_in_child(), 0);
  const std::string path = fatal_log_path();
  const std::string text = read_file(path);
  EXPECT_NE(text.find(" : SCConvolution : Can't allocate mem of size = 1073741840 (total allocated = "),
            std::string::npos)
      << text;
  size_t lines = 0;
  for (size_t p = text.find("***\n"); p != std::string::npos; p = text.find("***\n", p + 1))
    ++lines;
  EXPECT_EQ(lines, 2u); // appended, not replaced
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FatalLog, ASymlinkInPlaceOfTheLogIsNotFollowed) {
  if (kAsan)
    GTEST_SKIP() << "an address-space limit does not mix with the address sanitizer";
  const std::string victim = dir + "/victim.txt";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(symlink(victim.c_str(), fatal_log_path().c_str()), 0);
  ASSERT_EQ(fail_allocation_in_child(), 0); // the allocation still fails cleanly
  EXPECT_EQ(read_file(victim), "keep");
}

} // namespace conv_memory_test
