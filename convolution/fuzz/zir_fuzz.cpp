// libFuzzer target for the IR container reader: arbitrary bytes through
// ZirContainer::LoadFromMem (both picture modes) and, for the same bytes, Load
// from a file, over a container that already holds content.
//
// Checked on every input: the result is 0 or 2; the file reader agrees with
// the memory reader; a failed load leaves the earlier content exactly as it
// was; a successful one holds at most 22 IRs, each of the IR length, and a
// picture of width x height x 3 bytes when it kept one; deciphering and
// enciphering an IR restores its bytes; a copy equals its source. Any
// out-of-bounds access is the sanitizers' to report.
#include "zir_container.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

struct Snapshot {
  float headerValue;
  std::string name, description, collection;
  int irLength, sampleRate, outputCount, inputCount, irCount, width, height;
  std::vector<unsigned char> picture;
  std::vector<std::vector<float>> slots;
  bool operator==(const Snapshot& o) const {
    // Header values compare by bits: a NaN must equal itself here.
    return std::memcmp(&headerValue, &o.headerValue, sizeof headerValue) == 0 && name == o.name &&
           description == o.description && collection == o.collection && irLength == o.irLength &&
           sampleRate == o.sampleRate && outputCount == o.outputCount && inputCount == o.inputCount &&
           irCount == o.irCount && width == o.width && height == o.height && picture == o.picture &&
           slots.size() == o.slots.size() &&
           std::equal(slots.begin(), slots.end(), o.slots.begin(), [](const auto& a, const auto& b) {
             return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
           });
  }
};

Snapshot snapshot(const ZirContainer& c) {
  Snapshot s{c.GetHeaderValue(), c.GetName(), c.GetDescription(), c.GetCollection(), c.GetIrLength(),
             c.GetSampleRate(), c.GetOutputCount(), c.GetInputCount(), c.GetIrCount(), c.GetPictureWidth(),
             c.GetPictureHeight(), {}, {}};
  if (c.GetPicture()) {
    s.picture.assign(c.GetPicture(), c.GetPicture() + std::size_t(c.GetPictureWidth()) * c.GetPictureHeight() * 3);
  }
  for (unsigned i = 0; i < ZirContainer::kSlotCount; ++i) {
    const float* b = c.GetIrBuffer(i);
    s.slots.emplace_back(b ? std::vector<float>(b, b + c.GetIrBufferLength(i)) : std::vector<float>{});
  }
  return s;
}

// Content the inputs are loaded over: 20 IRs of 3 samples and a 2 x 1 picture.
void prefill(ZirContainer& c) {
  c.SetName("BASE");
  c.SetSampleRate(44100);
  const unsigned char rgb[6] = {1, 2, 3, 4, 5, 6};
  require(c.SetPicture(2, 1, rgb));
  require(c.SetIrLayout(3, 20));
  for (unsigned i = 0; i < 20; ++i) {
    for (int n = 0; n < 3; ++n) {
      c.GetIrBuffer(i)[n] = float(i) + 0.25f * float(n);
    }
  }
}

void checkLoaded(ZirContainer& c, bool keepPicture) {
  require(c.GetIrCount() >= 0 && c.GetIrCount() <= ZirContainer::kSlotCount);
  require(c.GetIrLength() >= 0 && c.GetIrLength() <= ZirContainer::kMaxIrLength);
  require(c.GetPictureWidth() >= 0 && c.GetPictureHeight() >= 0);
  const bool pictureExpected = keepPicture && c.GetPictureWidth() != 0 && c.GetPictureHeight() != 0;
  require((c.GetPicture() != nullptr) == pictureExpected);
  for (int i = 0; i < c.GetIrCount(); ++i) {
    require(c.GetIrBuffer(unsigned(i)) != nullptr && c.GetIrBufferLength(unsigned(i)) == c.GetIrLength());
  }
  if (c.GetIrCount() > 0 && c.GetIrLength() > 0) {
    const unsigned last = unsigned(c.GetIrCount() - 1);
    const std::size_t bytes = std::size_t(c.GetIrLength()) * sizeof(float);
    std::vector<unsigned char> before(bytes);
    std::memcpy(before.data(), c.GetIrBuffer(last), bytes);
    require(c.HandleBuffer(last, true) && c.HandleBuffer(last, false));
    require(std::memcmp(before.data(), c.GetIrBuffer(last), bytes) == 0);
  }
  require(!c.HandleBuffer(unsigned(c.GetIrCount()), true));
  ZirContainer copy;
  require(copy.CopyData(&c));
  require(snapshot(copy) == snapshot(c));
}

int g_file = -1;           // memory-backed file for the Load path
std::string g_filePath;    // its /proc path

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = memfd_create("zir_fuzz", 0);
  require(g_file >= 0);
  g_filePath = "/proc/self/fd/" + std::to_string(g_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > std::size_t(INT_MAX)) {
    return 0;
  }
  int memoryResult = -1;
  for (const bool keepPicture : {false, true}) {
    ZirContainer c;
    prefill(c);
    const Snapshot before = snapshot(c);
    const int result = c.LoadFromMem(data, int(size), keepPicture);
    require(result == 0 || result == 2);
    if (result == 0) {
      checkLoaded(c, keepPicture);
    } else {
      require(snapshot(c) == before);
    }
    memoryResult = result;
  }
  // The file reader on the same bytes.
  require(ftruncate(g_file, 0) == 0);
  require(size == 0 || pwrite(g_file, data, size, 0) == ssize_t(size));
  ZirContainer f;
  prefill(f);
  const Snapshot before = snapshot(f);
  const int fileResult = f.Load(g_filePath, true);
  require(fileResult == memoryResult);
  if (fileResult != 0) {
    require(snapshot(f) == before);
  }
  tagIrInfo info;
  const int infoResult = f.GetFileInfo(g_filePath, &info);
  require(infoResult == 0 || infoResult == 2);
  require(fileResult != 0 || infoResult == 0);
  return 0;
}
