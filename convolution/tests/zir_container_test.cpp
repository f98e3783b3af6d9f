/*
 * These tests cover ZirContainer, which holds metadata strings, a float header value, an RGB
 * picture and a set of float IR buffers, and saves or loads them in a big-endian record layout
 * from a file or a memory block. fillSample fills a container with a known Sample. snapshot turns
 * a container into a comparable value, so "content unchanged after a failed load" is a single
 * equality check. Offsets predicts where each record of a saved Sample begins, so tests can patch
 * one field with putBE and check the load result. The replaced nothrow array new can fail a chosen
 * allocation, which lets loads and copies be checked for failing without side effects.
 */
#include "zir_container.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

// Allocation failure on demand for the nothrow array allocations the
// container makes: the n-th such allocation from now (0 = the next) fails.
namespace {
// Minus one disables injection. Each nothrow array allocation counts it down, and the one that
// sees 0 fails. The post-decrement then leaves -1, which is how a test tells that the failure
// happened. For example, a value of 2 lets two allocations through and fails the third.
thread_local long g_failNothrowArrayIn = -1;
}

// Only the nothrow array form is replaced, so the container's other allocations behave as usual. A
// non-injected call defers to the throwing operator and turns any exception into nullptr, as the
// nothrow form must.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  // The first condition short-circuits, so while injection is off the counter stays at -1 and is
  // never decremented.
  if (g_failNothrowArrayIn >= 0 && g_failNothrowArrayIn-- == 0) {
    return nullptr;
  }
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace zir_container_test {

using Bytes = std::vector<unsigned char>;

// A small container with every field set to something recognisable.
struct Sample {
  // The last byte is outside ASCII, so the round trip covers a code unit whose low byte has its
  // high bit set.
  std::string name = "SMALL\xE9";
  std::string collection = "Rooms";
  // The newline shows that strings are stored by count, not ended by a terminator.
  std::string description = "two\nlines";
  float headerValue = 0.68f;
  int irLength = 7; // odd: the last sample is never enciphered
  // Five IRs, fewer than the 18 a default container claims, so the count really comes from the
  // file.
  int irCount = 5;
  // 4 x 3 pixels x 3 bytes gives a 36-byte picture record.
  int width = 4;
  int height = 3;
  int sampleRate = 44100;
  int inputs = 1;
  int outputs = 5;
};

// SetIrLayout has to come before the IR writes because GetIrBuffer is only valid once it has
// allocated the buffers. The seed makes different containers hold different floats. An ASSERT
// failing here only leaves this helper, so callers go on with a partly filled container.
void fillSample(ZirContainer& c, const Sample& s, float seed = 1.0f) {
  c.SetName(s.name);
  c.SetCollection(s.collection);
  c.SetDescription(s.description);
  c.SetHeaderValue(s.headerValue);
  c.SetSampleRate(s.sampleRate);
  c.SetInputCount(s.inputs);
  c.SetOutputCount(s.outputs);
  // The cast to size_t comes before the multiplication, so the byte count is computed without int
  // overflow.
  std::vector<unsigned char> rgb(std::size_t(s.width) * s.height * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    // The byte pattern is (i*7+3) mod 256, so a misplaced or dropped pixel byte changes the
    // comparison.
    rgb[i] = static_cast<unsigned char>(i * 7 + 3);
  }
  ASSERT_TRUE(c.SetPicture(s.width, s.height, rgb.data()));
  ASSERT_TRUE(c.SetIrLayout(s.irLength, s.irCount));
  for (int i = 0; i < s.irCount; ++i) {
    for (int n = 0; n < s.irLength; ++n) {
      // With seed 1, IR 0 sample 0 is 1.0f, which the layout test reads back from the file; IR 2
      // sample 3 is 3.003f.
      c.GetIrBuffer(i)[n] = seed * float(i + 1) + 0.001f * float(n);
    }
  }
}

// Everything a container holds, for "unchanged" comparisons.
struct Snapshot {
  float headerValue;
  std::string name, description, collection;
  int irLength, sampleRate, outputCount, inputCount, irCount, width, height;
  Bytes picture;
  std::vector<std::vector<float>> slots;
  // The defaulted comparison is member-wise, vectors included, so a single differing float or
  // pixel byte makes two snapshots unequal.
  bool operator==(const Snapshot&) const = default;
};

// The aggregate initialiser relies on the field order of Snapshot. Each slot is copied with its
// own GetIrBufferLength rather than the IR length, so slots left over from an earlier load are
// compared at their real size. An empty slot becomes an empty vector.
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

// Field offsets of a saved Sample, from the layout.
struct Offsets {
  // The fixed header is 126 bytes: the magic count and 15 two-byte units (34 bytes), a uint32, the
  // 's' format record at 38, and the 'd' tag at 115 followed by its 10-byte value. A string record
  // is a tag, a 4-byte count and 2 bytes per unit. An integer record is a tag and 4 bytes.
  std::size_t name = 126, collection, description, width, height, picture, sampleRate, irLength, inputs, outputs,
              irCount, firstIr, size;
  explicit Offsets(const Sample& s) {
    // For the default Sample, the 6-unit name puts the collection at 126+5+12=143, the 5-unit
    // collection puts the description at 158, and the 9-unit description puts the width at 181.
    collection = name + 5 + 2 * s.name.size();
    description = collection + 5 + 2 * s.collection.size();
    width = description + 5 + 2 * s.description.size();
    height = width + 5;
    picture = height + 5;
    const std::size_t pictureBytes = std::size_t(s.width) * s.height * 3;
    // A zero-byte picture has no record at all, so the sample rate directly follows the height.
    // For the default Sample the width is at 181, the height at 186 and the picture at 191, and
    // the 36 picture bytes put the sample rate at 232.
    sampleRate = picture + (pictureBytes ? 5 + pictureBytes : 0);
    irLength = sampleRate + 5;
    inputs = irLength + 5;
    outputs = inputs + 5;
    irCount = outputs + 5;
    firstIr = irCount + 5;
    // Each IR record is a tag, a 4-byte count and 4 bytes per sample. For the default Sample the
    // first IR is at 257 and there are 5 records of 5+28 bytes, so the total is 257+165 = 422.
    size = firstIr + std::size_t(s.irCount) * (5 + 4 * std::size_t(s.irLength));
  }
};

// putBE and getBE use the same big-endian order as the file's counts and integers, so a patched
// value reads back as the loader sees it.
void putBE(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<unsigned char>(v >> 24);
  b[at + 1] = static_cast<unsigned char>(v >> 16);
  b[at + 2] = static_cast<unsigned char>(v >> 8);
  b[at + 3] = static_cast<unsigned char>(v);
}

std::uint32_t getBE(const Bytes& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}

class ZirContainerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and test name make the folder unique, so parallel runs and different tests
    // never share files.
    _dir = std::filesystem::temp_directory_path() /
           ("zir_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(_dir);
  }
  void TearDown() override { std::filesystem::remove_all(_dir); }

  std::string path(const std::string& name) const { return (_dir / name).string(); }

  // Every save uses the same file name, so a later Load of "saved.zir" reads the latest save.
  // EXPECT rather than ASSERT lets the caller go on with whatever bytes are on disk.
  Bytes save(const ZirContainer& c) {
    const std::string p = path("saved.zir");
    EXPECT_EQ(c.Save(p), 0);
    return readFile(p);
  }
  static Bytes readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    // Reading a missing file gives an empty vector rather than an error.
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void writeFile(const std::string& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  Bytes sampleBytes(const Sample& s = {}) {
    ZirContainer c;
    fillSample(c, s);
    return save(c);
  }

  std::filesystem::path _dir;
};

TEST_F(ZirContainerTest, ConstructionDefaults) {
  const ZirContainer c;
  EXPECT_EQ(c.GetHeaderValue(), 0.0f);
  EXPECT_TRUE(c.GetName().empty());
  EXPECT_EQ(c.GetIrLength(), 0);
  EXPECT_EQ(c.GetSampleRate(), 0);
  // A fresh container already claims 9 outputs, 2 inputs and 18 IRs but holds no buffers; the Save
  // test depends on that mismatch.
  EXPECT_EQ(c.GetOutputCount(), 9);
  EXPECT_EQ(c.GetInputCount(), 2);
  EXPECT_EQ(c.GetIrCount(), 18);
  EXPECT_EQ(c.GetPicture(), nullptr);
  for (unsigned i = 0; i < ZirContainer::kSlotCount; ++i) {
    EXPECT_EQ(c.GetIrBuffer(i), nullptr);
  }
}

TEST_F(ZirContainerTest, WriteThenReadReproducesEveryField) {
  const Sample s;
  ZirContainer written;
  fillSample(written, s);
  const Bytes bytes = save(written);
  // The saved size matches the layout Offsets predicts (422 bytes for the default Sample), so no
  // bytes are written that the layout does not know about.
  EXPECT_EQ(bytes.size(), Offsets(s).size);

  ZirContainer fromFile;
  ASSERT_EQ(fromFile.Load(path("saved.zir"), true), 0);
  EXPECT_EQ(snapshot(fromFile), snapshot(written));

  ZirContainer fromMemory;
  ASSERT_EQ(fromMemory.LoadFromMem(bytes.data(), int(bytes.size()), true), 0);
  EXPECT_EQ(snapshot(fromMemory), snapshot(written));
  // A read position equal to the block size shows that the loader used every byte, including the
  // last IR sample.
  EXPECT_EQ(fromMemory.GetReadPosition(), std::int64_t(bytes.size()));

  // Without the picture: the same apart from the picture itself.
  ZirContainer noPicture;
  ASSERT_EQ(noPicture.LoadFromMem(bytes.data(), int(bytes.size()), false), 0);
  Snapshot expected = snapshot(written);
  expected.picture.clear();
  // Only the pixel bytes go; width and height stay as recorded.
  EXPECT_EQ(snapshot(noPicture), expected);
}

TEST_F(ZirContainerTest, LayoutMagicVersionAndOffsets) {
  const Sample s;
  const Bytes b = sampleBytes(s);
  const Offsets o(s);
  // The magic is stored like a string record without a tag: a count of 15, then two bytes per unit
  // with a zero high byte.
  EXPECT_EQ(getBE(b, 0), 15u);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(b[4 + 2 * i], 0);
    EXPECT_EQ(b[5 + 2 * i], static_cast<unsigned char>(ZirContainer::kMagic[i]));
  }
  EXPECT_EQ(getBE(b, 34), 1000u);
  EXPECT_EQ(b[38], 's');
  // 36 two-byte units take bytes 43 to 114, which is why the 'd' tag sits at 115.
  EXPECT_EQ(getBE(b, 39), 36u);
  // Byte 44 is the low byte of the first unit of the format string.
  EXPECT_EQ(b[43 + 1], '3');
  EXPECT_EQ(b[115], 'd');
  unsigned char header[10];
  ZirContainer::ConvertToIeeeExtended(double(s.headerValue), header);
  EXPECT_EQ(0, std::memcmp(&b[116], header, 10));
  EXPECT_EQ(b[126], 's');
  EXPECT_EQ(getBE(b, 127), std::uint32_t(s.name.size()));
  EXPECT_EQ(b[o.collection], 's');
  EXPECT_EQ(b[o.description], 's');
  EXPECT_EQ(b[o.width], 'l');
  EXPECT_EQ(getBE(b, o.width + 1), std::uint32_t(s.width));
  EXPECT_EQ(b[o.picture], 'r');
  EXPECT_EQ(getBE(b, o.picture + 1), std::uint32_t(s.width * s.height * 3));
  EXPECT_EQ(getBE(b, o.sampleRate + 1), std::uint32_t(s.sampleRate));
  EXPECT_EQ(getBE(b, o.irLength + 1), std::uint32_t(s.irLength));
  EXPECT_EQ(getBE(b, o.inputs + 1), std::uint32_t(s.inputs));
  EXPECT_EQ(getBE(b, o.outputs + 1), std::uint32_t(s.outputs));
  EXPECT_EQ(getBE(b, o.irCount + 1), std::uint32_t(s.irCount));
  EXPECT_EQ(b[o.firstIr], 'r');
  EXPECT_EQ(getBE(b, o.firstIr + 1), std::uint32_t(4 * s.irLength));
  // IR samples are stored as held, little-endian.
  float first = 0;
  // The float is copied in host byte order, so this check reads 1.0f only on a little-endian host.
  std::memcpy(&first, &b[o.firstIr + 5], 4);
  EXPECT_EQ(first, 1.0f);
  // Without a picture there is no picture record.
  Sample flat;
  // A zero width is enough to give zero picture bytes even though the height stays 3.
  flat.width = 0;
  const Bytes f = sampleBytes(flat);
  EXPECT_EQ(f.size(), Offsets(flat).size);
  EXPECT_EQ(f[Offsets(flat).sampleRate], 'l');
  ZirContainer c;
  ASSERT_EQ(c.LoadFromMem(f.data(), int(f.size()), true), 0);
  EXPECT_EQ(c.GetSampleRate(), flat.sampleRate);
  EXPECT_EQ(c.GetPicture(), nullptr);
}

TEST_F(ZirContainerTest, ExtendedConversions) {
  struct Case {
    double value;
    unsigned char bytes[10];
  };
  // The NaN row holds the same bytes as the +infinity row, and -0.0 writes the same bytes as 0.0.
  // So writing loses NaN-ness and the sign of zero, while reading (below) keeps the sign bit.
  const Case cases[] = {
    {48000.0, {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
    {1.0, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    {-1.5, {0xBF, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
    {0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {-0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {HUGE_VAL, {0x7F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
    {-HUGE_VAL, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
    {std::numeric_limits<double>::quiet_NaN(), {0x7F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    unsigned char out[10];
    ZirContainer::ConvertToIeeeExtended(c.value, out);
    EXPECT_EQ(0, std::memcmp(out, c.bytes, 10));
  }
  // Finite doubles pass through 80 bits exactly, denormals and extremes too.
  for (double v : {48000.0, 0.68, -3.25e-7, 1e300, -DBL_MAX, DBL_MIN, 4.9406564584124654e-324, 0.1}) {
    unsigned char b[10];
    ZirContainer::ConvertToIeeeExtended(v, b);
    EXPECT_EQ(ZirContainer::ConvertFromIeeeExtended(b), v);
  }
  // Bytes to double: a NaN pattern reads as infinity, the sign bit always counts.
  const unsigned char nan[10] = {0x7F, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(ZirContainer::ConvertFromIeeeExtended(nan), HUGE_VAL);
  const unsigned char minusZero[10] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::signbit(ZirContainer::ConvertFromIeeeExtended(minusZero)));
  // An exponent far beyond float range gives an infinite header value.
  const unsigned char huge[10] = {0x7F, 0xF0, 0x80, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ZirContainer::ConvertFromIeeeExtended(huge), HUGE_VAL);
  // Byte 116 is where the header value's 10 bytes start, so the patch replaces only that value.
  Bytes b = sampleBytes();
  std::memcpy(&b[116], huge, 10);
  ZirContainer c;
  ASSERT_EQ(c.LoadFromMem(b.data(), int(b.size()), false), 0);
  // The load narrows the double to float, and a value beyond float range becomes infinity without
  // failing the load.
  EXPECT_EQ(c.GetHeaderValue(), std::numeric_limits<float>::infinity());
}

// The magic and format checks: result 2 and the previous content untouched,
// from a file and from memory.
TEST_F(ZirContainerTest, ForeignMagicOrFormatGivesTwoAndKeepsContent) {
  // Each case changes one part of a valid file. The target container first holds different content
  // ("OTHER", seed 3), so an unchanged snapshot shows that nothing was partly overwritten.
  const Bytes good = sampleBytes();
  struct Case {
    const char* what;
    void (*patch)(Bytes&);
  };
  const Case cases[] = {
    {"magic count 0", [](Bytes& b) { putBE(b, 0, 0); }},
    {"magic count 14", [](Bytes& b) { putBE(b, 0, 14); }},
    {"magic letter", [](Bytes& b) { b[5] = 'N'; }},
    {"magic high byte", [](Bytes& b) { b[4] = 1; }}, // still reads as "MERLOXA..."; must load
    {"format count 35", [](Bytes& b) { putBE(b, 39, 35); }},
    {"format letter", [](Bytes& b) { b[114] = 'E'; }},
    {"format empty", [](Bytes& b) { b.resize(39); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    c.patch(bad);
    // Only the low byte of each magic unit is compared, so changing a high byte leaves a loadable
    // file.
    const int expected = std::string(c.what) == "magic high byte" ? 0 : 2;
    ZirContainer mem;
    Sample other;
    other.name = "OTHER";
    fillSample(mem, other, 3.0f);
    const Snapshot before = snapshot(mem);
    EXPECT_EQ(mem.LoadFromMem(bad.data(), int(bad.size()), true), expected);
    if (expected != 0) {
      EXPECT_EQ(snapshot(mem), before);
    }
    writeFile(path("bad.zir"), bad);
    ZirContainer file;
    fillSample(file, other, 3.0f);
    EXPECT_EQ(file.Load(path("bad.zir"), true), expected);
    if (expected != 0) {
      EXPECT_EQ(snapshot(file), before);
    }
  }
}

TEST_F(ZirContainerTest, EveryTruncationFailsAndKeepsContent) {
  // Every prefix from 0 bytes up to one byte short is tried, with and without the picture, so each
  // record boundary and each mid-record cut is hit.
  const Bytes good = sampleBytes();
  ZirContainer c;
  Sample other;
  // Three IRs make the earlier content differ from any partial load of the five-IR file.
  other.irCount = 3;
  fillSample(c, other, 5.0f);
  const Snapshot before = snapshot(c);
  for (const bool keepPicture : {true, false}) {
    for (std::size_t n = 0; n < good.size(); ++n) {
      // An exact-size copy, so that the sanitizers see any read past the end.
      const Bytes cut(good.begin(), good.begin() + std::ptrdiff_t(n));
      // ASSERT stops at the first failing length, so one bad cut does not flood the log.
      ASSERT_EQ(c.LoadFromMem(cut.data(), int(cut.size()), keepPicture), 2) << n;
      ASSERT_EQ(snapshot(c), before) << n;
    }
  }
  for (std::size_t n : {std::size_t(0), std::size_t(30), std::size_t(120), good.size() / 2, good.size() - 1}) {
    writeFile(path("cut.zir"), Bytes(good.begin(), good.begin() + std::ptrdiff_t(n)));
    EXPECT_EQ(c.Load(path("cut.zir"), true), 2) << n;
    EXPECT_EQ(snapshot(c), before);
  }
  // A file that cannot be opened gives 1, while data that cannot form a container gives 2.
  EXPECT_EQ(c.Load(path("missing.zir"), true), 1);
  EXPECT_NE(c.Load(_dir.string(), true), 0); // a folder
  // A null pointer or a negative size is refused with 2 before any read.
  EXPECT_EQ(c.LoadFromMem(nullptr, 10, true), 2);
  EXPECT_EQ(c.LoadFromMem(good.data(), -1, true), 2);
  EXPECT_EQ(snapshot(c), before);
}

// A masked read copies only the IRs asked for (the same floats as a whole
// read), leaves the other slots empty, still checks every record, and hands
// a buffer over with TakeIrBuffer.
TEST_F(ZirContainerTest, MaskedReadCopiesOnlyTheIrsAskedFor) {
  // Bit 20 lies beyond the five IRs in the file and is ignored rather than rejected.
  Sample s;
  s.irCount = 5;
  const Bytes good = sampleBytes(s);
  ZirContainer whole, part;
  ASSERT_EQ(whole.LoadFromMem(good.data(), int(good.size()), false), 0);
  ASSERT_EQ(part.LoadFromMem(good.data(), int(good.size()), false, (1u << 1) | (1u << 3) | (1u << 20)), 0);
  EXPECT_EQ(part.GetIrCount(), 5);
  EXPECT_EQ(part.GetIrLength(), whole.GetIrLength());
  for (unsigned i = 0; i < ZirContainer::kSlotCount; ++i) {
    if (i == 1 || i == 3) {
      ASSERT_NE(part.GetIrBuffer(i), nullptr) << i;
      ASSERT_EQ(part.GetIrBufferLength(i), s.irLength);
      EXPECT_EQ(std::memcmp(part.GetIrBuffer(i), whole.GetIrBuffer(i), 4 * std::size_t(s.irLength)), 0) << i;
    } else {
      EXPECT_EQ(part.GetIrBuffer(i), nullptr) << i;
      EXPECT_EQ(part.GetIrBufferLength(i), 0) << i;
    }
  }
  EXPECT_FALSE(part.HandleBuffer(0, true)); // an empty slot
  // A record outside the mask is still checked: a wrong count fails the read.
  const Offsets o(s);
  Bytes bad = good;
  // The first record's count grows by 4 bytes, and the load still fails although only IR 4 is
  // requested, so unrequested records are still checked.
  putBE(bad, o.firstIr + 1, getBE(bad, o.firstIr + 1) + 4);
  ZirContainer other;
  EXPECT_EQ(other.LoadFromMem(bad.data(), int(bad.size()), false, 1u << 4), 2);
  const Bytes cut(good.begin(), good.end() - 1);
  // Cutting the last byte fails even a load that asks only for IR 0, because the loader reads
  // through to the last record.
  EXPECT_EQ(other.LoadFromMem(cut.data(), int(cut.size()), false, 1u), 2);
  // Taken over: the slot is empty afterwards.
  std::unique_ptr<float[]> taken = part.TakeIrBuffer(3);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken[std::size_t(s.irLength) - 1], whole.GetIrBuffer(3)[s.irLength - 1]);
  EXPECT_EQ(part.GetIrBuffer(3), nullptr);
  EXPECT_EQ(part.GetIrBufferLength(3), 0);
  EXPECT_EQ(part.TakeIrBuffer(3), nullptr);
  EXPECT_EQ(part.TakeIrBuffer(ZirContainer::kSlotCount), nullptr);
}

// Counts and lengths that do not hold together with the data.
TEST_F(ZirContainerTest, InconsistentCountsAreRejected) {
  // Each case writes one big-endian value into a valid file. The two results are for keeping and
  // for skipping the picture, because skipping sizes the picture from width x height rather than
  // from the record's own count.
  const Sample s;
  const Offsets o(s);
  const Bytes good = sampleBytes(s);
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    int keepPictureResult;
    int skipPictureResult;
  };
  const Case cases[] = {
    {"IR count 23", o.irCount + 1, 23, 2, 2},
    {"IR count max", o.irCount + 1, 0xFFFFFFFFu, 2, 2},
    {"IR count fewer", o.irCount + 1, 2, 0, 0}, // trailing records are ignored
    {"IR length longer than records", o.irLength + 1, 8, 2, 2},
    {"IR length beyond slots", o.irLength + 1, 0x7FFFFFFFu, 2, 2},
    {"IR record longer", o.firstIr + 1, 4 * 7 + 4, 2, 2},
    {"IR record shorter", o.firstIr + 1, 4 * 7 - 4, 2, 2},
    {"IR record huge", o.firstIr + 1, 0xFFFFFFFFu, 2, 2},
    {"name count huge", o.name + 1, 0xFFFFFFFFu, 2, 2},
    {"name count past end", o.name + 1, 0x7FFFFFFFu, 2, 2},
    {"description count off by one", o.description + 1, std::uint32_t(s.description.size() + 1), 2, 2},
    {"picture huge", o.width + 1, 0x7FFFFFFFu, 2, 2},
    {"picture width negative", o.width + 1, 0x80000000u, 2, 2},
    {"picture record count", o.picture + 1, 12, 2, 0}, // skipping goes by width x height
    {"picture record count huge", o.picture + 1, 0xFFFFFFFFu, 2, 0},
    {"sample rate negative", o.sampleRate + 1, 0x80000000u, 2, 2},
    {"inputs negative", o.inputs + 1, 0xFFFFFFFFu, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    putBE(bad, c.at, c.value);
    for (const bool keep : {true, false}) {
      ZirContainer z;
      Sample other;
      // An IR length of 9 makes the prior content differ from anything the patched file could
      // give.
      other.irLength = 9;
      fillSample(z, other, 2.0f);
      const Snapshot before = snapshot(z);
      const int result = z.LoadFromMem(bad.data(), int(bad.size()), keep);
      EXPECT_EQ(result, keep ? c.keepPictureResult : c.skipPictureResult) << "keepPicture " << keep;
      if (result != 0) {
        EXPECT_EQ(snapshot(z), before);
      } else {
        // A load that succeeds must still carry the file's real fields, which the sample rate
        // stands for here.
        EXPECT_EQ(z.GetSampleRate(), s.sampleRate);
      }
    }
  }
}

TEST_F(ZirContainerTest, CodeUnitsKeepTheirLowByte) {
  Sample s;
  // The name "AB" keeps the first unit's high byte at 126+5, just after the record tag and count.
  s.name = "AB";
  Bytes b = sampleBytes(s);
  b[126 + 5] = 0x01; // 0x0141
  ZirContainer c;
  ASSERT_EQ(c.LoadFromMem(b.data(), int(b.size()), false), 0);
  EXPECT_EQ(c.GetName(), "AB");
}

// A later load replaces the first IR count slots; the others keep their
// buffers with their own lengths, out of HandleBuffer's reach.
TEST_F(ZirContainerTest, FewerIrsKeepLaterSlotsSafely) {
  // Eighteen IRs of 4 samples, then 9 of 100. The second load reallocates only slots 0-8, so slot
  // 12 keeps its 4-sample buffer and its pointer.
  Sample many;
  many.irCount = 18;
  many.irLength = 4;
  Sample few;
  few.irCount = 9;
  few.irLength = 100;
  const Bytes manyBytes = sampleBytes(many);
  const Bytes fewBytes = sampleBytes(few);
  ZirContainer c;
  ASSERT_EQ(c.LoadFromMem(manyBytes.data(), int(manyBytes.size()), true), 0);
  const float* slot12 = c.GetIrBuffer(12);
  ASSERT_EQ(c.LoadFromMem(fewBytes.data(), int(fewBytes.size()), true), 0);
  EXPECT_EQ(c.GetIrCount(), 9);
  EXPECT_EQ(c.GetIrBufferLength(8), 100);
  EXPECT_EQ(c.GetIrBuffer(12), slot12);
  EXPECT_EQ(c.GetIrBufferLength(12), 4);
  // Slot 12 is beyond the current IR count, so HandleBuffer refuses it even though it holds a
  // buffer.
  EXPECT_FALSE(c.HandleBuffer(12, true));
  // Copies and saves stay within each buffer's own length.
  ZirContainer copy;
  ASSERT_TRUE(copy.CopyData(&c));
  EXPECT_EQ(snapshot(copy), snapshot(c));
  const Bytes saved = save(c);
  // Save writes only the first IR-count slots, so the leftover buffers never reach the file.
  EXPECT_EQ(saved, fewBytes);
}

TEST_F(ZirContainerTest, PictureKeptOrDropped) {
  Sample flat;
  flat.width = 0;
  flat.height = 0;
  const Bytes pictured = sampleBytes();
  const Bytes plain = sampleBytes(flat);
  ZirContainer c;
  ASSERT_EQ(c.LoadFromMem(pictured.data(), int(pictured.size()), true), 0);
  ASSERT_NE(c.GetPicture(), nullptr);
  // Loading a file without a picture frees the picture held from the earlier load.
  ASSERT_EQ(c.LoadFromMem(plain.data(), int(plain.size()), true), 0);
  EXPECT_EQ(c.GetPicture(), nullptr);

  // Skipping the picture drops the one held; saving then writes black pixels
  // of the recorded size, so the file stays readable.
  ASSERT_EQ(c.LoadFromMem(pictured.data(), int(pictured.size()), true), 0);
  ASSERT_EQ(c.LoadFromMem(pictured.data(), int(pictured.size()), false), 0);
  EXPECT_EQ(c.GetPicture(), nullptr);
  EXPECT_EQ(c.GetPictureWidth(), 4);
  const Bytes resaved = save(c);
  // The pixel bytes are missing, but the picture record keeps its recorded size, so the file has
  // the same length.
  EXPECT_EQ(resaved.size(), pictured.size());
  ZirContainer back;
  ASSERT_EQ(back.Load(path("saved.zir"), true), 0);
  ASSERT_NE(back.GetPicture(), nullptr);
  EXPECT_EQ(Bytes(back.GetPicture(), back.GetPicture() + 36), Bytes(36, 0));
}

TEST_F(ZirContainerTest, HandleBufferRoundTripsAndChecksItsIndex) {
  Sample s;
  s.irLength = 1000;
  s.irCount = 3;
  ZirContainer c;
  fillSample(c, s);
  const Snapshot plain = snapshot(c);
  // Passing false changes the floats and true restores them. The other slots are not touched.
  ASSERT_TRUE(c.HandleBuffer(1, false));
  EXPECT_NE(snapshot(c).slots[1], plain.slots[1]);
  EXPECT_EQ(snapshot(c).slots[0], plain.slots[0]);
  ASSERT_TRUE(c.HandleBuffer(1, true));
  EXPECT_EQ(snapshot(c), plain);
  // Deciphering first, then enciphering, restores the stored bytes too.
  ASSERT_TRUE(c.HandleBuffer(2, true));
  ASSERT_TRUE(c.HandleBuffer(2, false));
  EXPECT_EQ(snapshot(c), plain);
  // The container holds 3 IRs, so index 3 is already out of range, and much larger indices must be
  // refused just the same.
  for (unsigned bad : {3u, 17u, 21u, 22u, 1000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(c.HandleBuffer(bad, true)) << bad;
  }
  EXPECT_EQ(snapshot(c), plain);

  // One sample (4 bytes): nothing to process. Three samples: the first 8
  // bytes change, the last sample stays.
  for (const int length : {1, 3}) {
    ZirContainer z;
    // A layout of one IR is enough to test the odd-length tail on its own.
    ASSERT_TRUE(z.SetIrLayout(length, 1));
    for (int n = 0; n < length; ++n) {
      z.GetIrBuffer(0)[n] = float(n + 1);
    }
    ASSERT_TRUE(z.HandleBuffer(0, true));
    EXPECT_EQ(z.GetIrBuffer(0)[length - 1], float(length));
    if (length == 3) {
      EXPECT_FALSE(z.GetIrBuffer(0)[0] == 1.0f && z.GetIrBuffer(0)[1] == 2.0f);
    }
  }
}

TEST_F(ZirContainerTest, GetFileInfoReadsTheHeaderOnly) {
  const Sample s;
  const Bytes good = sampleBytes(s);
  // The header alone is enough: cut right after the IR count.
  writeFile(path("head.zir"), Bytes(good.begin(), good.begin() + std::ptrdiff_t(Offsets(s).firstIr)));
  ZirContainer c;
  const Snapshot before = snapshot(c);
  tagIrInfo info;
  ASSERT_EQ(c.GetFileInfo(path("head.zir"), &info), 0);
  EXPECT_EQ(info.headerValue, s.headerValue);
  EXPECT_EQ(info.name, s.name);
  EXPECT_EQ(info.collection, s.collection);
  EXPECT_EQ(info.description, s.description);
  EXPECT_EQ(info.irLength, s.irLength);
  EXPECT_EQ(info.sampleRate, s.sampleRate);
  EXPECT_EQ(info.inputCount, s.inputs);
  EXPECT_EQ(info.outputCount, s.outputs);
  EXPECT_EQ(info.irCount, s.irCount);
  EXPECT_EQ(info.pictureWidth, s.width);
  EXPECT_EQ(info.pictureHeight, s.height);
  EXPECT_EQ(snapshot(c), before);
  EXPECT_EQ(c.Load(path("head.zir"), true), 2);
  EXPECT_EQ(c.GetFileInfo(path("missing.zir"), &info), 1);
  // A null output pointer is refused with 2, the same code as malformed data.
  EXPECT_EQ(c.GetFileInfo(path("head.zir"), nullptr), 2);
  Bytes bad = good;
  bad[5] = 'X';
  writeFile(path("bad.zir"), bad);
  EXPECT_EQ(c.GetFileInfo(path("bad.zir"), &info), 2);
  EXPECT_EQ(snapshot(c), before);
}

TEST_F(ZirContainerTest, CopyDataIsDeepAndIndependent) {
  ZirContainer source;
  fillSample(source, Sample{});
  ZirContainer copy;
  ASSERT_TRUE(copy.CopyData(&source));
  EXPECT_EQ(snapshot(copy), snapshot(source));
  // Different pointers and the later write into source show that CopyData allocates new buffers
  // instead of sharing them.
  EXPECT_NE(copy.GetIrBuffer(0), source.GetIrBuffer(0));
  EXPECT_NE(copy.GetPicture(), source.GetPicture());
  source.GetIrBuffer(0)[0] = 99.0f;
  EXPECT_NE(copy.GetIrBuffer(0)[0], 99.0f);
  const Snapshot before = snapshot(copy);
  // Copying a container into itself reports success and leaves it unchanged.
  EXPECT_TRUE(copy.CopyData(&copy));
  EXPECT_FALSE(copy.CopyData(nullptr));
  EXPECT_EQ(snapshot(copy), before);
}

TEST_F(ZirContainerTest, SaveRefusesWhatCannotFormAContainer) {
  ZirContainer c;
  fillSample(c, Sample{});
  EXPECT_EQ(c.Save(path("no/such/folder/x.zir")), 1);
  // /dev/full accepts the open but fails every write, so this covers the write-error path rather
  // than the open path.
  EXPECT_EQ(c.Save("/dev/full"), 1); // opens, then every write fails
  c.SetSampleRate(-1);
  EXPECT_EQ(c.Save(path("negative.zir")), 1);
  // A negative sample rate is refused before the file is created, so no partial file is left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(path("negative.zir")));
  // The default container claims 18 IRs but holds none.
  const ZirContainer empty;
  EXPECT_EQ(empty.Save(path("empty.zir")), 1);
  EXPECT_FALSE(c.SetPicture(-1, 2, nullptr));
  EXPECT_FALSE(c.SetPicture(2, 2, nullptr));
  // SetIrLayout refuses 23 IRs; both setters return false on bad arguments rather than clamping
  // them.
  EXPECT_FALSE(c.SetIrLayout(10, 23));
  EXPECT_FALSE(c.SetIrLayout(-1, 2));
}

// Allocation failures anywhere in a load or a copy: failure code, content
// as it was; the first run without an injected failure succeeds.
TEST_F(ZirContainerTest, AllocationFailureKeepsContent) {
  // Run k fails the k-th allocation of the load. When the load makes fewer than k+1 allocations,
  // the counter never reaches 0 and the loop ends on a clean load.
  const Bytes good = sampleBytes();
  ZirContainer c;
  Sample other;
  other.irCount = 2;
  fillSample(c, other, 4.0f);
  const Snapshot before = snapshot(c);
  int failures = 0;
  for (long k = 0;; ++k) {
    g_failNothrowArrayIn = k;
    const int result = c.LoadFromMem(good.data(), int(good.size()), true);
    const bool injected = g_failNothrowArrayIn < 0;
    g_failNothrowArrayIn = -1;
    if (!injected) {
      EXPECT_EQ(result, 0);
      break;
    }
    ++failures;
    ASSERT_EQ(result, 2) << k;
    ASSERT_EQ(snapshot(c), before) << k;
  }
  // The default Sample's file needs six allocations (the picture and five IRs), so runs 0-5 fail
  // and run 6 succeeds.
  EXPECT_EQ(failures, 1 + Sample{}.irCount); // the picture and every IR

  ZirContainer copy;
  fillSample(copy, other, 6.0f);
  const Snapshot copyBefore = snapshot(copy);
  // After the last clean load, c holds a picture and five IRs, so the copy needs six allocations
  // and the fourth one fails.
  g_failNothrowArrayIn = 3;
  EXPECT_FALSE(copy.CopyData(&c));
  g_failNothrowArrayIn = -1;
  EXPECT_EQ(snapshot(copy), copyBefore);
}

// The record helpers: writing and reading back each kind, and the bounds.
TEST_F(ZirContainerTest, RecordHelpers) {
  // Each Save/Write call is read back by its Load/Read counterpart in the same order from one
  // binary stream.
  std::stringstream s(std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(ZirContainer::SaveString(s, "abc"));
  ASSERT_TRUE(ZirContainer::SaveUint32(s, 0xA1B2C3D4u));
  ASSERT_TRUE(ZirContainer::WriteString(s, "room"));
  ASSERT_TRUE(ZirContainer::WriteUint32(s, 48000));
  ASSERT_TRUE(ZirContainer::WriteDouble(s, -2.5));
  const unsigned char raw[3] = {1, 2, 3};
  ASSERT_TRUE(ZirContainer::WriteRaw(s, raw, 3));
  ASSERT_TRUE(ZirContainer::WriteRaw(s, raw, 3));
  s.seekg(0);
  std::string text;
  std::uint32_t v = 0;
  double d = 0;
  unsigned char back[3] = {};
  EXPECT_TRUE(ZirContainer::LoadString(s, text));
  EXPECT_EQ(text, "abc");
  EXPECT_TRUE(ZirContainer::LoadUInt32(s, v));
  EXPECT_EQ(v, 0xA1B2C3D4u);
  EXPECT_TRUE(ZirContainer::ReadString(s, text));
  EXPECT_EQ(text, "room");
  EXPECT_TRUE(ZirContainer::ReadUInt32(s, v));
  EXPECT_EQ(v, 48000u);
  EXPECT_TRUE(ZirContainer::ReadDouble(s, d));
  EXPECT_EQ(d, -2.5);
  EXPECT_TRUE(ZirContainer::ReadRaw(s, back, 3));
  EXPECT_EQ(0, std::memcmp(back, raw, 3));
  // This reads the second raw record, whose count of 3 does not match the 2 asked for.
  EXPECT_FALSE(ZirContainer::ReadRaw(s, back, 2)); // record holds 3
  // At the end every reader refuses.
  s.seekg(0, std::ios::end);
  EXPECT_FALSE(ZirContainer::LoadUInt32(s, v));
  // clear() resets the end-of-file and fail flags, so the string read fails because there is no
  // data, not because of an earlier failure.
  s.clear();
  EXPECT_FALSE(ZirContainer::LoadString(s, text));

  // Memory forms read at the read position; after a complete load that is
  // the end of the block, where each of them refuses.
  const Bytes good = sampleBytes();
  ZirContainer c;
  ASSERT_EQ(c.LoadFromMem(good.data(), int(good.size()), true), 0);
  unsigned char byte = 0;
  EXPECT_FALSE(c.readMem(&byte, 1));
  EXPECT_FALSE(c.LoadUInt32(v));
  EXPECT_FALSE(c.ReadString(text));
  EXPECT_FALSE(c.ReadDouble(d));
  EXPECT_FALSE(c.ReadRaw(back, 3));
  // A block that holds only a string: the load stops on the magic, the read
  // position is past its count.
  const Bytes strings = {0, 0, 0, 2, 0, 'h', 0, 'i'};
  // The count of 2 does not match the magic's 15, so the load stops just after reading that count.
  EXPECT_EQ(c.LoadFromMem(strings.data(), int(strings.size()), true), 2);
  EXPECT_EQ(c.GetReadPosition(), 4);
  // The byte at position 4 is the zero high byte of the 'h' unit. Four bytes from position 5 would
  // run past the 8-byte block, so that read is refused.
  EXPECT_TRUE(c.readMem(&byte, 1));
  EXPECT_EQ(byte, 0);
  EXPECT_FALSE(c.readMem(back, 4));
}

} // namespace zir_container_test
