/*
 * Tests DLineStruct, which plans how an impulse response is split into up to three DLineConf
 * segments, reached through head, middle and tail. Each segment has an on flag, a power, a
 * position in the IR and a length. set takes a mode, a block size B, a latency L, the IR length
 * and a threshold, and the table test compares every resulting segment. Further tests cover the
 * head-power rule, refused argument combinations, single DLineConf records and get_mid_dlp.
 */
#include "sconv_planner.h"

#include <gtest/gtest.h>

// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace planner_test {
using namespace SCONVOLUTION;

namespace {

// Expected values for one segment. When on is false, the other fields are not checked.
struct Seg {
  bool on;
  int power, position, length;
};

void expect_seg(const DLineConf& c, const Seg& s, const char* what, int B, int L, int ir) {
  SCOPED_TRACE(testing::Message() << what << " B=" << B << " L=" << L << " ir=" << ir);
  EXPECT_EQ(c.isOn(), s.on);
  // An off segment is only checked for being off.
  if (!s.on)
    return;
  EXPECT_EQ(c.getPower(), s.power);
  EXPECT_EQ(c.getPositionInIR(), s.position);
  EXPECT_EQ(c.getIRLength(), s.length);
}

} // namespace

TEST(Planner, PlanTable) {
  struct Case {
    int B, L, ir;
    Seg head;
    int realBlock;
    Seg middle, tail;
  } cases[] = {
      // zero latency, the four block ranges, with and without a tail
      {1, 0, 65536, {true, 6, 0, 512}, 1, {true, 9, 512, 16384 - 512}, {true, 14, 16384, 49152}},
      {63, 0, 65536, {true, 7, 0, 512}, 63, {true, 9, 512, 15872}, {true, 14, 16384, 49152}},
      {64, 0, 65536, {true, 7, 0, 1024}, 64, {true, 10, 1024, 15360}, {true, 14, 16384, 49152}},
      {128, 0, 65536, {true, 8, 0, 2048}, 128, {true, 11, 2048, 14336}, {true, 14, 16384, 49152}},
      {256, 0, 65536, {true, 9, 0, 2048}, 256, {true, 11, 2048, 14336}, {true, 14, 16384, 49152}},
      {257, 0, 65536, {true, 10, 0, 16384}, 257, {false, 0, 0, 0}, {true, 14, 16384, 49152}},
      {512, 0, 65536, {true, 10, 0, 16384}, 512, {false, 0, 0, 0}, {true, 14, 16384, 49152}},
      {512, 0, 40800, {true, 10, 0, 40800}, 512, {false, 0, 0, 0}, {false, 0, 0, 0}},
      {8193, 0, 40800, {true, 14, 0, 40800}, 8192, {false, 0, 0, 0}, {false, 0, 0, 0}},
      // the bench decides the tail
      {512, 0, 49151, {true, 10, 0, 49151}, 512, {false, 0, 0, 0}, {false, 0, 0, 0}},
      {512, 0, 49152, {true, 10, 0, 16384}, 512, {false, 0, 0, 0}, {true, 14, 16384, 32768}},
      // short IRs: later segments are cut or left out
      {64, 0, 100, {true, 7, 0, 100}, 64, {false, 0, 0, 0}, {false, 0, 0, 0}},
      {64, 0, 3000, {true, 7, 0, 1024}, 64, {true, 10, 1024, 1976}, {false, 0, 0, 0}},
      // constant latency: no head
      {512, 12, 65536, {false, 0, 0, 0}, -1, {true, 12, 0, 12288}, {true, 14, 12288, 53248}},
      {64, 9, 65536, {false, 0, 0, 0}, -1, {true, 9, 0, 15872}, {true, 14, 15872, 49664}},
      {64, 13, 30000, {false, 0, 0, 0}, -1, {true, 13, 0, 30000}, {false, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    DLineStruct p;
    // L == 0 selects zero latency; any other L selects constant latency. The last argument is the
    // threshold that decides whether there is a tail: an IR of 49151 gets none, while 49152 does.
    ASSERT_TRUE(p.set(c.L == 0 ? DLineStruct::zero_latency : DLineStruct::constant_latency, c.B, c.L, c.ir, 49152));
    // Slot 0 is never on in these plans; the named segments live in other slots.
    EXPECT_FALSE(p.conf[0].isOn());
    expect_seg(p.head(), c.head, "head", c.B, c.L, c.ir);
    if (c.head.on) {
      // The real block size equals B, except that B = 8193 gives 8192.
      EXPECT_EQ(p.head().get_realBlockSize(), c.realBlock) << "B=" << c.B;
    }
    expect_seg(p.middle(), c.middle, "middle", c.B, c.L, c.ir);
    expect_seg(p.tail(), c.tail, "tail", c.B, c.L, c.ir);
  }
}

TEST(Planner, HeadPowerIsTheSmallestPowerOfTwoAtLeastTwiceTheBlock) {
  // N = 2^power is at least 2B and is either 64 or the smallest such power. For B = 33, 2B = 66,
  // so N = 128.
  for (int B = 2; B <= 8192; ++B) {
    DLineStruct p;
    ASSERT_TRUE(p.set(DLineStruct::zero_latency, B, 0, 100000, 49152));
    const int N = 1 << p.head().getPower();
    EXPECT_GE(N, 2 * B);
    EXPECT_TRUE(N == 64 || N / 2 < 2 * B) << B;
  }
  // Inputs at or below 1 give 6. Otherwise the result is the smallest p with 2^p >= 2B: 2 gives 2,
  // 257 gives 10 (1024 >= 514), and 0x7fffffff gives 32.
  EXPECT_EQ(head_power_raw(1), 6);
  EXPECT_EQ(head_power_raw(0), 6);
  EXPECT_EQ(head_power_raw(-5), 6);
  EXPECT_EQ(head_power_raw(2), 2);
  EXPECT_EQ(head_power_raw(257), 10);
  EXPECT_EQ(head_power_raw(0x7fffffff), 32);
}

TEST(Planner, InvalidModeCombinationsAreRefused) {
  DLineStruct p;
  // A refused set leaves planned false.
  EXPECT_FALSE(p.set(DLineStruct::constant_latency, 512, 0, 65536, 49152));
  EXPECT_FALSE(p.planned);
  EXPECT_FALSE(p.set(DLineStruct::zero_latency, 512, 12, 65536, 49152));
  // Mode 7 is neither zero_latency nor constant_latency.
  EXPECT_FALSE(p.set(7, 512, 0, 65536, 49152));
  // Constant latency is refused with L = 40 and accepted with L = 10.
  EXPECT_FALSE(p.set(DLineStruct::constant_latency, 512, 40, 65536, 49152));
  EXPECT_TRUE(p.set(DLineStruct::constant_latency, 512, 10, 65536, 49152));
  EXPECT_TRUE(p.planned);
}

TEST(Planner, RecordKinds) {
  DLineConf halved;
  // A record made with init(false, true) cannot be set, stays uninitialised, and ignores a real
  // block size, reporting -1.
  halved.init(false, true);
  EXPECT_FALSE(halved.set(true, 10));
  EXPECT_FALSE(halved.isInit());
  halved.setRealBlocksize(77);
  EXPECT_EQ(halved.get_realBlockSize(), -1);

  DLineConf c;
  c.init(true, true);
  ASSERT_TRUE(c.set(true, 10));
  // With power 10 (1024), the three init forms report latencies of 512, 0 and 1024.
  EXPECT_EQ(c.getLatency(), 512);
  c.init(true, false);
  c.set(true, 10);
  EXPECT_EQ(c.getLatency(), 0);
  c.init(false, false);
  c.set(true, 10);
  EXPECT_EQ(c.getLatency(), 1024);
  c.setIRLength(-3);
  // A negative length is stored as 0.
  EXPECT_EQ(c.getIRLength(), 0);
  c.setPositionInIr(100);
  c.setIRLength(50);
  // The segment covers 100 to 150, and strip(120) cuts it to end at 120, leaving 20. strip(100)
  // leaves nothing, so the record turns off.
  c.strip(120);
  EXPECT_TRUE(c.isOn());
  EXPECT_EQ(c.getIRLength(), 20);
  c.strip(100);
  EXPECT_FALSE(c.isOn());

  int power = 0;
  // These powers match the middle segments in the plan table: block 128 gives 11, 64 gives 10, and
  // 63 gives 9.
  DLineStruct::get_mid_dlp(128, power);
  EXPECT_EQ(power, 11);
  DLineStruct::get_mid_dlp(64, power);
  EXPECT_EQ(power, 10);
  DLineStruct::get_mid_dlp(63, power);
  EXPECT_EQ(power, 9);
}

} // namespace planner_test
