#include "SConvolution.h"
#include "lipc/lipc_sanitizers.h"
#include "sconv_dline.h"
#include "sconv_fft.h"
#include "sconv_memory.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace conv_engine_test {
using namespace SCONVOLUTION;

namespace {

using Signal = std::vector<float>;

std::vector<Signal> noise(int channels, int length, unsigned seed, float decayTo = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<Signal> s(static_cast<size_t>(channels), Signal(static_cast<size_t>(length)));
  const double k = length > 1 ? std::log(decayTo) / (length - 1) : 0.0;
  for (auto& c : s)
    for (int t = 0; t < length; ++t)
      c[t] = d(rng) * static_cast<float>(std::exp(k * t));
  return s;
}

std::vector<float*> pointers(std::vector<Signal>& s) {
  std::vector<float*> p;
  for (auto& c : s)
    p.push_back(c.data());
  return p;
}

// Runs `total` samples through the engine in blocks chosen by `nextBlock`.
std::vector<Signal> run(SConvolution& conv, const std::vector<Signal>& in, int outputs, int total,
                        const std::function<int()>& nextBlock) {
  std::vector<Signal> out(static_cast<size_t>(outputs), Signal(static_cast<size_t>(total), 0.0f));
  std::vector<const float*> ip(in.size());
  std::vector<float*> ipm(in.size()), op(static_cast<size_t>(outputs));
  int t = 0;
  while (t < total) {
    const int n = std::min(nextBlock(), total - t);
    for (size_t i = 0; i < in.size(); ++i)
      ipm[i] = const_cast<float*>(in[i].data()) + t;
    for (int o = 0; o < outputs; ++o)
      op[static_cast<size_t>(o)] = out[static_cast<size_t>(o)].data() + t;
    conv.process(true, n, ipm.data(), op.data());
    t += n;
  }
  return out;
}

// Direct convolution in double precision at one output time, for the routing
// of matrix type 4 (IR o * inputs + i: input i into output o), delayed by d.
double direct(const std::vector<Signal>& in, const std::vector<Signal>& irs, int inputs, int o, int t, int d = 0) {
  double s = 0;
  const int tt = t - d;
  for (int i = 0; i < inputs; ++i) {
    const Signal& h = irs[static_cast<size_t>(o * inputs + i)];
    const Signal& x = in[static_cast<size_t>(i)];
    const int jmax = std::min(static_cast<int>(h.size()) - 1, tt);
    for (int j = 0; j <= jmax; ++j)
      s += static_cast<double>(h[j]) * x[tt - j];
  }
  return s;
}

// Largest error at a spread of sample times, relative to the reference's RMS.
double relative_error(const std::vector<Signal>& out, const std::vector<Signal>& in, const std::vector<Signal>& irs,
                      int inputs, int outputs, int total, int checks, int delay = 0) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> pick(0, total - 1);
  double maxErr = 0, sumSq = 0;
  int count = 0;
  for (int c = 0; c < checks; ++c) {
    const int t = c < 16 ? c : pick(rng); // the first samples always
    for (int o = 0; o < outputs; ++o) {
      const double ref = direct(in, irs, inputs, o, t, delay);
      maxErr = std::max(maxErr, std::fabs(ref - out[static_cast<size_t>(o)][static_cast<size_t>(t)]));
      sumSq += ref * ref;
      ++count;
    }
  }
  const double rms = std::sqrt(sumSq / count);
  return maxErr / (rms > 0 ? rms : 1.0);
}

struct Config {
  int inputs, outputs, irLength, block;
};

} // namespace

// Zero latency against a double-precision direct convolution, for plans with
// a head alone, head and middle, and all three stages, with calls of the
// configured size and with calls of random sizes.
TEST(ConvEngine, ZeroLatencyMatchesDirectConvolution) {
  const Config configs[] = {
      {1, 1, 3000, 512},   // head alone
      {2, 3, 5000, 64},    // head and middle, odd output count
      {3, 2, 20000, 128},  // head and middle, odd input count
      {2, 2, 60000, 256},  // head, middle and tail
      {2, 1, 52000, 1000}, // head and tail
  };
  for (const auto& c : configs) {
    SCOPED_TRACE(testing::Message() << c.inputs << "x" << c.outputs << " ir " << c.irLength << " block " << c.block);
    const int total = c.irLength + 20000;
    auto in = noise(c.inputs, total, 1);
    auto irs = noise(c.inputs * c.outputs, c.irLength, 2, 0.01f);
    auto irp = pointers(irs);
    for (int pattern = 0; pattern < 2; ++pattern) {
      SConvolution conv;
      // The scalar multiply-add (SIMD flag 0) takes the random cut.
      ASSERT_EQ(conv.set(c.inputs, c.inputs * c.outputs, c.outputs, c.block, 4, c.irLength, irp.data(),
                         pattern == 0 ? 1 : 0, true, 0),
                0);
      std::mt19937 rng(5);
      std::uniform_int_distribution<int> size(1, 3 * c.block);
      auto out = run(conv, in, c.outputs, total, [&] { return pattern == 0 ? c.block : size(rng); });
      EXPECT_LT(relative_error(out, in, irs, c.inputs, c.outputs, total, 120), 3e-6) << "pattern " << pattern;
    }
  }
}

TEST(ConvEngine, OneTapIsTheIdentityAtZeroLatency) {
  for (int block : {1, 7, 64, 300, 4096}) {
    SConvolution conv;
    Signal one{1.0f};
    float* ir[] = {one.data()};
    ASSERT_EQ(conv.set(1, 1, 1, block, 4, 1, ir, 1, true, 0), 0);
    auto in = noise(1, 20000, 3);
    auto out = run(conv, in, 1, 20000, [&] { return block; });
    for (int t = 0; t < 20000; ++t)
      ASSERT_NEAR(out[0][t], in[0][t], 1e-6) << "block " << block << " t " << t;
  }
}

TEST(ConvEngine, LatencyModesDelayByTheirPowerOfTwo) {
  for (int mode : {9, 12, 13}) {
    SConvolution conv;
    Signal one{1.0f};
    float* ir[] = {one.data()};
    ASSERT_EQ(conv.set(1, 1, 1, 256, 4, 1, ir, 1, true, mode), 0);
    const int total = 30000, delay = 1 << mode;
    auto in = noise(1, total, 4);
    std::mt19937 rng(6);
    std::uniform_int_distribution<int> size(1, 8192);
    auto out = run(conv, in, 1, total, [&] { return size(rng); });
    for (int t = 0; t < total; ++t)
      ASSERT_NEAR(out[0][t], t >= delay ? in[0][t - delay] : 0.0f, 1e-6) << "mode " << mode << " t " << t;
  }
}

// Latency mode 12 with a long IR: the delayed convolution through middle and
// tail; the cut of the input changes every call, 1 to 8192 samples.
TEST(ConvEngine, ConstantLatencyLongIrAnyBlockCut) {
  const int inputs = 2, outputs = 2, irLength = 70000, total = 100000;
  auto in = noise(inputs, total, 7);
  auto irs = noise(inputs * outputs, irLength, 8, 0.01f);
  auto irp = pointers(irs);
  SConvolution conv;
  ASSERT_EQ(conv.set(inputs, inputs * outputs, outputs, 512, 4, irLength, irp.data(), 1, true, 12), 0);
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> size(1, 8192);
  auto out = run(conv, in, outputs, total, [&] { return size(rng); });
  EXPECT_LT(relative_error(out, in, irs, inputs, outputs, total, 60, 4096), 3e-6);
}

// The 200000-sample IR: the whole run goes through the engine, the check
// takes a spread of output samples.
TEST(ConvEngine, TwoHundredThousandSampleIr) {
  const int irLength = 200000, total = 230000;
  auto in = noise(1, total, 10);
  auto irs = noise(1, irLength, 11, 0.001f);
  auto irp = pointers(irs);
  SConvolution conv;
  ASSERT_EQ(conv.set(1, 1, 1, 128, 4, irLength, irp.data(), 1, true, 0), 0);
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> size(1, 8192);
  auto out = run(conv, in, 1, total, [&] { return size(rng); });
  EXPECT_LT(relative_error(out, in, irs, 1, 1, total, 40), 3e-6);
}

TEST(ConvEngine, SetResultCodes) {
  Signal ir(100, 0.5f);
  std::vector<float*> irp(64, ir.data());
  struct Case {
    int inputs, irs, outputs, block, type, length, latency;
    int expected;
  } cases[] = {
      {1, 1, 1, 64, 4, 100, 8, kSetBadLatencyMode},
      {1, 1, 1, 64, 4, 100, 14, kSetBadLatencyMode},
      {1, 1, 1, 64, 4, 100, -1, kSetBadLatencyMode},
      {1, 1, 1, 0, 4, 100, 0, kSetBadBlockSize},
      {1, 1, 1, 64, 4, 0, 0, kSetBadIRLength},
      {64, 64, 1, 64, 4, 100, 0, kSetBadInputCount},
      {0, 1, 1, 64, 4, 100, 0, kSetBadInputCount},
      {-3, 1, 1, 64, 4, 100, 0, kSetBadInputCount},
      {1, 64, 1, 64, 4, 100, 0, kSetBadIRCount},
      {1, 0, 1, 64, 4, 100, 0, kSetBadIRCount},
      {1, 1, 64, 64, 4, 100, 0, kSetBadOutputCount},
      {1, 1, 0, 64, 4, 100, 0, kSetBadOutputCount},
      {1, 1, 2, 64, 1, 100, 0, kSetOutputNotFed},
      {2, 2, 2, 64, 0, 100, 0, kSetOutputNotFed},
      {1, 2, 2, 64, 1, 100, 0, kSetOk},
      {2, 6, 3, 64, 4, 100, 12, kSetOk},
  };
  for (const auto& c : cases) {
    SConvolution conv;
    EXPECT_EQ(conv.set(c.inputs, c.irs, c.outputs, c.block, c.type, c.length, irp.data(), 1, true, c.latency),
              c.expected)
        << c.inputs << " " << c.irs << " " << c.outputs << " " << c.block << " " << c.latency;
    EXPECT_EQ(conv.getOptimumBlocksizeUsed(), c.block);
  }
  SConvolution conv;
  EXPECT_EQ(conv.set(1, 1, 1, 64, 4, 100, nullptr, 1, true, 0), kSetMissingIR);
  float* withNull[] = {ir.data(), nullptr};
  EXPECT_EQ(conv.set(1, 2, 1, 64, 5, 100, withNull, 1, true, 0), kSetMissingIR);
}

// A failed set leaves the engine as it was; a re-set without re-init must
// match the stored configuration.
TEST(ConvEngine, FailedSetLeavesTheEngineWorking) {
  Signal one{1.0f}, two{2.0f};
  float* irp[] = {one.data(), two.data()};
  SConvolution conv;
  ASSERT_EQ(conv.set(1, 1, 1, 64, 4, 1, irp, 1, true, 0), 0);
  EXPECT_EQ(conv.set(1, 2, 1, 64, 4, 1, irp, 1, false, 0), kSetIRsChanged);
  EXPECT_EQ(conv.set(2, 1, 1, 64, 4, 1, irp, 1, false, 0), kSetInputsChanged);
  EXPECT_EQ(conv.set(1, 1, 2, 64, 4, 1, irp, 1, false, 0), kSetOutputsChanged);
  EXPECT_EQ(conv.set(1, 1, 1, 64, 4, 1, irp, 0, false, 0), kSetSimdChanged);
  EXPECT_EQ(conv.set(1, 1, 1, 64, 4, 1, irp, 1, false, 12), kSetLatencyChanged);
  EXPECT_EQ(conv.set(1, 1, 1, 64, 4, 2, irp, 1, false, 0), kSetIRLengthChanged);
  EXPECT_EQ(conv.set(1, 1, 2, 64, 1, 1, irp, 1, true, 0), kSetOutputNotFed);
  EXPECT_EQ(conv.getNumOutputChannels(), 1);
  auto in = noise(1, 1000, 13);
  auto out = run(conv, in, 1, 1000, [] { return 64; });
  for (int t = 0; t < 1000; ++t)
    ASSERT_NEAR(out[0][t], in[0][t], 1e-6);
}

// set without re-init keeps the history and primes the rebuilt stages, so the
// output goes on without a gap; with constant latency it changes nothing.
TEST(ConvEngine, ReSetWithoutReInitContinuesTheOutput) {
  const int irLength = 60000, total = 90000, split = 37000;
  auto in = noise(1, total, 14);
  auto irs = noise(1, irLength, 15, 0.01f);
  auto irp = pointers(irs);
  SConvolution conv;
  ASSERT_EQ(conv.set(1, 1, 1, 128, 4, irLength, irp.data(), 1, true, 0), 0);
  std::vector<Signal> out(1, Signal(total));
  float* ip[1];
  float* op[1];
  for (int t = 0; t < total; t += 128) {
    if (t == split / 128 * 128) {
      ASSERT_EQ(conv.set(1, 1, 1, 128, 4, irLength, irp.data(), 1, false, 0), 0);
    }
    ip[0] = in[0].data() + t;
    op[0] = out[0].data() + t;
    conv.process(true, std::min(128, total - t), ip, op);
  }
  EXPECT_LT(relative_error(out, in, irs, 1, 1, total, 80), 3e-6);

  SConvolution delayed;
  Signal one{1.0f};
  float* oneIr[] = {one.data()};
  ASSERT_EQ(delayed.set(1, 1, 1, 64, 4, 1, oneIr, 1, true, 12), 0);
  auto first = run(delayed, in, 1, 5000, [] { return 100; });
  EXPECT_EQ(delayed.set(1, 1, 1, 64, 4, 1, oneIr, 1, false, 12), 0);
  std::vector<Signal> tail(1, Signal(in[0].begin() + 5000, in[0].begin() + 10000));
  auto second = run(delayed, tail, 1, 5000, [] { return 100; });
  for (int t = 0; t < 5000; ++t)
    ASSERT_NEAR(second[0][t], in[0][5000 + t - 4096], 1e-6);
}

// A later set may bring more inputs than the first one: their history rings
// are added, and every input is convolved.
TEST(ConvEngine, MoreInputsOnALaterSet) {
  Signal one{1.0f};
  std::vector<float*> irp(9, one.data());
  SConvolution conv;
  ASSERT_EQ(conv.set(1, 1, 1, 64, 4, 1, irp.data(), 1, true, 0), 0);
  ASSERT_EQ(conv.set(3, 9, 3, 64, 2, 1, irp.data(), 1, true, 0), 0);
  EXPECT_EQ(conv.getNumInputChannels(), 3);
  auto in = noise(3, 3000, 26);
  auto out = run(conv, in, 3, 3000, [] { return 100; });
  for (int c = 0; c < 3; ++c)
    for (int t = 0; t < 3000; ++t)
      ASSERT_NEAR(out[c][t], in[c][t], 1e-6) << c << " " << t;
  // Without re-init the same configuration primes the rebuilt stages from the
  // rings of all three inputs.
  ASSERT_EQ(conv.set(3, 9, 3, 64, 2, 1, irp.data(), 1, false, 0), 0);
  std::vector<Signal> more = noise(3, 1000, 27);
  auto out2 = run(conv, more, 3, 1000, [] { return 64; });
  for (int c = 0; c < 3; ++c)
    for (int t = 0; t < 1000; ++t)
      ASSERT_NEAR(out2[c][t], more[c][t], 1e-6) << c << " " << t;
}

// Without the input history an engine convolves exactly as with it (bit for
// bit, blocks of any length), holds no rings, and refuses a set that would
// prime rebuilt stages from them; a set with re-init still works.
TEST(ConvEngine, WithoutInputHistory) {
  const int irLength = 70000, total = 60000;
  auto in = noise(2, total, 40);
  auto irs = noise(6, irLength, 41, 0.01f);
  auto irp = pointers(irs);
  SConvolution kept, bare;
  bare.setInputHistory(false);
  ASSERT_EQ(kept.set(2, 6, 3, 256, 4, irLength, irp.data(), 1, true, 0), 0);
  ASSERT_EQ(bare.set(2, 6, 3, 256, 4, irLength, irp.data(), 1, true, 0), 0);
  const int rings = 2 * (kRingLength + kRingGuard) * 4;
  EXPECT_GE(kept.get_all_mem() - bare.get_all_mem(), rings);
  std::mt19937 a(5), b(5);
  std::uniform_int_distribution<int> len(1, 700);
  const auto x = run(kept, in, 3, total, [&] { return len(a); });
  const auto y = run(bare, in, 3, total, [&] { return len(b); });
  for (int o = 0; o < 3; ++o)
    ASSERT_EQ(std::memcmp(x[o].data(), y[o].data(), sizeof(float) * total), 0) << o;

  // Refused: the engine goes on as it was, in step with the other one.
  EXPECT_EQ(bare.set(2, 6, 3, 256, 4, irLength, irp.data(), 1, false, 0), kSetNoHistory);
  const auto more = noise(2, 3000, 42);
  const auto x2 = run(kept, more, 3, 3000, [] { return 256; });
  const auto y2 = run(bare, more, 3, 3000, [] { return 256; });
  // A re-init starts from silence, as a new engine does.
  EXPECT_EQ(bare.set(2, 6, 3, 256, 4, irLength, irp.data(), 1, true, 0), 0);
  SConvolution fresh;
  fresh.setInputHistory(false);
  ASSERT_EQ(fresh.set(2, 6, 3, 256, 4, irLength, irp.data(), 1, true, 0), 0);
  const auto z = run(bare, more, 3, 3000, [] { return 256; });
  const auto w = run(fresh, more, 3, 3000, [] { return 256; });
  for (int o = 0; o < 3; ++o) {
    ASSERT_EQ(std::memcmp(x2[o].data(), y2[o].data(), sizeof(float) * 3000), 0) << o;
    ASSERT_EQ(std::memcmp(z[o].data(), w[o].data(), sizeof(float) * 3000), 0) << o;
  }

  // History on again: the next set brings the rings back, and a set without
  // re-init primes from them.
  bare.setInputHistory(true);
  ASSERT_EQ(bare.set(2, 6, 3, 256, 4, irLength, irp.data(), 1, true, 0), 0);
  EXPECT_EQ(bare.get_all_mem(), kept.get_all_mem());
  EXPECT_EQ(bare.set(2, 6, 3, 256, 4, irLength, irp.data(), 1, false, 0), 0);
}

TEST(ConvEngine, ResetStartsFromSilence) {
  const int irLength = 52000, total = 70000;
  auto irs = noise(1, irLength, 16, 0.01f);
  auto irp = pointers(irs);
  SConvolution conv;
  ASSERT_EQ(conv.set(1, 1, 1, 64, 4, irLength, irp.data(), 1, true, 0), 0);
  auto junk = noise(1, 30000, 17);
  run(conv, junk, 1, 30000, [] { return 333; });
  conv.reset();
  auto in = noise(1, total, 18);
  auto out = run(conv, in, 1, total, [] { return 64; });
  EXPECT_LT(relative_error(out, in, irs, 1, 1, total, 60), 3e-6);
}

// A reset engine sounds, bit for bit, as a fresh one given the same input
// afterwards: nothing heard before the reset reaches its output, whether it
// waits in the history (read by older partitions' products), in a result
// buffer or in a partition under way. The reset lands inside partitions of
// every stage (random cuts before it); the head alone, head and middle, and
// all three stages; the lazy reset and one that clears everything at once.
TEST(ConvEngine, ResetEngineSoundsAsAFreshOne) {
  constexpr int inputs = 2, outputs = 3, before = 50000, total = 70000;
  const auto junk = noise(inputs, before, 61);
  const auto in = noise(inputs, total, 62);
  const struct {
    int irLength, block, latency;
    bool randomCuts;
  } cases[] = {{3000, 256, 0, false}, {30000, 64, 0, true},   {60000, 64, 0, false},
               {60000, 512, 0, true}, {60000, 200, 12, true}, {60000, 4096, 0, false}};
  for (const auto& c : cases) {
    auto irs = noise(inputs * outputs, c.irLength, 63, 0.01f);
    auto irp = pointers(irs);
    SConvolution fresh;
    ASSERT_EQ(fresh.set(inputs, inputs * outputs, outputs, c.block, 4, c.irLength, irp.data(), 1, true, c.latency), 0);
    std::mt19937 rng(10);
    std::uniform_int_distribution<int> cut(1, 3 * c.block);
    auto next = [&] { return c.randomCuts ? cut(rng) : c.block; };
    const auto expected = run(fresh, in, outputs, total, next);
    for (const bool lazy : {true, false}) {
      SConvolution conv;
      ASSERT_EQ(conv.set(inputs, inputs * outputs, outputs, c.block, 4, c.irLength, irp.data(), 1, true, c.latency), 0);
      std::mt19937 junkCuts(11);
      std::uniform_int_distribution<int> junkCut(1, 2 * c.block + 7);
      run(conv, junk, outputs, before, [&] { return junkCut(junkCuts); });
      DLine::set_lazy_reset(lazy);
      conv.reset();
      DLine::set_lazy_reset(true);
      rng.seed(10);
      const auto y = run(conv, in, outputs, total, next);
      for (int o = 0; o < outputs; ++o)
        ASSERT_EQ(std::memcmp(expected[o].data(), y[o].data(), sizeof(float) * total), 0)
            << "IR " << c.irLength << " block " << c.block << " latency " << c.latency << " cuts " << c.randomCuts
            << " lazy " << lazy << " output " << o;
    }
  }
}

TEST(ConvEngine, MatrixTypesRouteAsDescribed) {
  RoutingMatrix m;
  Multiconv_setupMatrix(m, 4, 2, 3, 6);
  EXPECT_EQ(m.cell[0][0], 0);
  EXPECT_EQ(m.cell[1][1], 0);
  EXPECT_EQ(m.cell[0][2], 1);
  EXPECT_EQ(m.cell[1][3], 1);
  EXPECT_EQ(m.cell[0][4], 2);
  EXPECT_EQ(m.cell[1][5], 2);
  EXPECT_EQ(m.cell[1][0], -1);
  EXPECT_EQ(m.cell[2][0], -1);
  Multiconv_setupMatrix(m, 3, 2, 2, 4);
  EXPECT_EQ(m.cell[0][0], 0);
  EXPECT_EQ(m.cell[0][1], 1);
  EXPECT_EQ(m.cell[1][2], 0);
  EXPECT_EQ(m.cell[1][3], 1);
  Multiconv_setupMatrix(m, 2, 3, 3, 2);
  EXPECT_EQ(m.cell[0][0], 0);
  EXPECT_EQ(m.cell[1][1], 1);
  EXPECT_EQ(m.cell[2][0], 2);
  Multiconv_setupMatrix(m, 5, 2, 8, 3);
  EXPECT_EQ(m.cell[1][2], 5);
  Multiconv_setupMatrix(m, 4, 0, 3, 6); // no inputs: nothing routed
  EXPECT_EQ(MultiConvGetMatrixXml(m), "<matrix></matrix>");
  EXPECT_EQ(MultiConvGetMatrixXmlFromParameters(1, 1, 2, 3),
            "<matrix><node in=\"0\" out=\"0\" ir=\"0\" /><node in=\"0\" out=\"1\" ir=\"1\" /></matrix>");

  // Through the engine: input 1 through IR 3 lands in output 1 only.
  std::vector<Signal> irs(6, Signal{0.0f});
  irs[3][0] = 1.0f;
  auto irp = pointers(irs);
  SConvolution conv;
  ASSERT_EQ(conv.set(2, 6, 3, 64, 4, 1, irp.data(), 1, true, 0), 0);
  auto in = noise(2, 640, 19);
  auto out = run(conv, in, 3, 640, [] { return 64; });
  for (int t = 0; t < 640; ++t) {
    ASSERT_NEAR(out[1][t], in[1][t], 1e-6);
    ASSERT_NEAR(out[0][t], 0.0f, 1e-6);
    ASSERT_NEAR(out[2][t], 0.0f, 1e-6);
  }
}

TEST(ConvEngine, KnotsDriveANegativeMatrixType) {
  SConvolution conv;
  EXPECT_FALSE(conv.addKnot(64, 0, 0));
  EXPECT_FALSE(conv.addKnot(-1, 0, 0));
  EXPECT_FALSE(conv.addKnot(0, -1, 0));
  EXPECT_FALSE(conv.addKnot(0, 0, -1));
  EXPECT_FALSE(conv.removeKnot(0, -2));
  EXPECT_EQ(conv.getMaxChannelsAllowed(), 64);
  Signal half{0.5f}, two{2.0f};
  float* irp[] = {half.data(), two.data()};
  EXPECT_EQ(conv.set(1, 2, 1, 32, -1, 1, irp, 1, true, 0), kSetOutputNotFed);
  ASSERT_TRUE(conv.addKnot(0, 1, 0));
  ASSERT_EQ(conv.set(1, 2, 1, 32, -1, 1, irp, 1, true, 0), 0);
  auto in = noise(1, 256, 20);
  auto out = run(conv, in, 1, 256, [] { return 32; });
  for (int t = 0; t < 256; ++t)
    ASSERT_NEAR(out[0][t], 2.0f * in[0][t], 1e-6);
}

TEST(ConvEngine, UnconfiguredAndEmptyCallsWriteNothing) {
  SConvolution conv;
  Signal x(64, 1.0f), y(64, 7.0f);
  float* ip[] = {x.data()};
  float* op[] = {y.data()};
  EXPECT_TRUE(conv.process(true, 64, ip, op));
  EXPECT_EQ(y[10], 7.0f);
  conv.reset();
  Signal one{1.0f};
  float* irp[] = {one.data()};
  ASSERT_EQ(conv.set(1, 1, 1, 64, 4, 1, irp, 1, true, 0), 0);
  EXPECT_TRUE(conv.process(true, 0, ip, op));
  EXPECT_EQ(y[10], 7.0f);
  // Overwrite false adds to what the outputs hold.
  EXPECT_TRUE(conv.process(false, 64, ip, op));
  EXPECT_NEAR(y[10], 8.0f, 1e-6);
  // A partial partition is reported.
  EXPECT_FALSE(conv.process(true, 10, ip, op));
  EXPECT_TRUE(conv.process(true, 54, ip, op));
}

// An allocation that fails during set is a failure: the old configuration
// keeps working. Run in a child under an address-space limit.
TEST(ConvEngine, AllocationFailureIsReportedAndHarmless) {
#if defined(QP_ASAN)
  GTEST_SKIP() << "an address-space limit does not mix with the address sanitizer";
#endif
  char tmpl[] = "/tmp/conv_alloc_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv(kFatalLogRootEnv, tmpl, 1);
  pid_t pid = fork();
  if (pid == 0) {
    Signal one{1.0f};
    float* irp[] = {one.data()};
    Signal big(16384, 0.25f);
    std::vector<float*> bigp(8, big.data());
    SConvolution conv;
    if (conv.set(1, 1, 1, 64, 4, 1, irp, 1, true, 0) != 0)
      _exit(2);
    struct rlimit lim {512L << 20, 512L << 20};
    setrlimit(RLIMIT_AS, &lim);
    // 2 x 4 IRs of 300 million samples: far beyond the limit (only the first
    // 16384 samples are read before the tail's allocation fails).
    if (conv.set(2, 8, 4, 64, 4, 300000000, bigp.data(), 1, true, 0) != kSetNoMemory)
      _exit(3);
    if (conv.getNumInputChannels() != 1)
      _exit(4);
    Signal x(64, 0.5f), y(64, 0.0f);
    float* ip[] = {x.data()};
    float* op[] = {y.data()};
    conv.process(true, 64, ip, op);
    _exit(std::fabs(y[5] - 0.5f) < 1e-6 ? 0 : 5);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  unsetenv(kFatalLogRootEnv);
  std::string cmd = std::string("rm -rf '") + tmpl + "'";
  (void)std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Head stage on its own: a partition of 8192 fed 8193 samples leaves one
// pending; a block delivered in halves gives the output of the whole block.
TEST(ConvStages, HeadPartialPartitions) {
  RoutingMatrix m;
  Multiconv_setupMatrix(m, 4, 1, 1, 1);
  auto ir = noise(1, 100, 23);
  HDLine whole(14, 1, 1, 1, 8192, 1, 0, m), halves(14, 1, 1, 1, 8192, 1, 0, m);
  for (HDLine* h : {&whole, &halves}) {
    ASSERT_TRUE(h->setirlength(100));
    h->assignirchannel(0, ir[0].data(), 0);
    h->completeassign();
  }
  EXPECT_EQ(whole.get_used_blocks(), 1);
  auto in = noise(1, 8193, 24);
  Signal a(8193), b(8193);
  float* ip[] = {in[0].data()};
  float* oa[] = {a.data()};
  EXPECT_FALSE(whole.input_block(true, 8193, ip, oa, true));
  float* ob[] = {b.data()};
  EXPECT_FALSE(halves.input_block(true, 4000, ip, ob, true));
  float* ip2[] = {in[0].data() + 4000};
  float* ob2[] = {b.data() + 4000};
  EXPECT_FALSE(halves.input_block(true, 4193, ip2, ob2, true));
  for (int t = 0; t < 8193; ++t)
    ASSERT_NEAR(a[t], b[t], 1e-5) << t;

  // An IR of 100 samples with partition 64: two partitions.
  HDLine small(7, 1, 1, 1, 64, 1, 0, m);
  ASSERT_TRUE(small.setirlength(100));
  EXPECT_EQ(small.get_used_blocks(), 2);
  EXPECT_EQ(small.get_int_ir_size(), 128);
}

// Spread stage: one sample per call gives the output of whole partitions, and
// an impulse comes out exactly N samples later.
TEST(ConvStages, SpreadStageLatencyAndCallSize) {
  RoutingMatrix m;
  Multiconv_setupMatrix(m, 4, 1, 1, 1);
  for (int power : {10, 12}) {
    const int N = 1 << power;
    auto ir = noise(1, 3 * N, 25);
    ir[0][0] = 0.75f;
    TDLine perSample(power, 1, 1, 1, 1, 0, m), perPartition(power, 1, 1, 1, 1, 0, m);
    for (TDLine* d : {&perSample, &perPartition}) {
      ASSERT_TRUE(d->setirlength(3 * N));
      d->assignirchannel(0, ir[0].data(), 0);
    }
    const int total = 5 * N;
    Signal x(total, 0.0f), a(total), b(total);
    x[0] = 1.0f;
    for (int t = 0; t < total; ++t) {
      float* ip[] = {x.data() + t};
      float* op[] = {a.data() + t};
      perSample.input_block(true, 1, ip, op);
    }
    for (int t = 0; t < total; t += N / 2) {
      float* ip[] = {x.data() + t};
      float* op[] = {b.data() + t};
      perPartition.input_block(true, N / 2, ip, op);
    }
    for (int t = 0; t < N; ++t)
      ASSERT_NEAR(a[t], 0.0f, 1e-6) << t;
    EXPECT_NEAR(a[N], 0.75f, 1e-6);
    for (int t = 0; t < total; ++t)
      ASSERT_NEAR(a[t], b[t], 1e-5) << t;
    for (int t = N; t < total && t < N + 3 * N; ++t)
      ASSERT_NEAR(a[t], ir[0][t - N], 1e-5) << t;
  }
}

// The spread stages close a sum (its products with the newest spectrum) a
// quarter of the bins per call while the next sum starts; closed in one pass
// instead, the outputs are the same bit for bit. The Large room's shape: 2
// inputs, 6 IRs, 3 outputs, an IR long enough for a tail; engine blocks with
// a middle stage and without, called at the block size and in random cuts.
TEST(ConvStages, SpreadCloseIsBitExact) {
  constexpr int inputs = 2, outputs = 3, irLength = 60000, total = 65536;
  const auto in = noise(inputs, total, 41);
  auto irs = noise(inputs * outputs, irLength, 42, 0.01f);
  auto irp = pointers(irs);
  const struct {
    int block, latency;
    bool randomCuts;
  } cases[] = {{64, 0, false}, {64, 0, true}, {256, 0, false}, {512, 0, false}, {4096, 0, false}, {128, 12, true}};
  for (const auto& c : cases) {
    std::vector<Signal> results[2];
    for (int spread = 0; spread < 2; ++spread) {
      TDLine::set_spread_close(spread == 1);
      SConvolution conv;
      ASSERT_EQ(conv.set(inputs, inputs * outputs, outputs, c.block, 4, irLength, irp.data(), 1, true, c.latency), 0);
      std::mt19937 rng(7);
      std::uniform_int_distribution<int> cut(1, 3 * c.block);
      results[spread] = run(conv, in, outputs, total, [&] { return c.randomCuts ? cut(rng) : c.block; });
    }
    TDLine::set_spread_close(true);
    for (int o = 0; o < outputs; ++o)
      ASSERT_EQ(std::memcmp(results[0][o].data(), results[1][o].data(), sizeof(float) * total), 0)
          << "block " << c.block << " latency " << c.latency << " cuts " << c.randomCuts << " output " << o;
    // Not silent: the tail's sums were closed and heard.
    double energy = 0;
    for (int t = 20000; t < total; ++t)
      energy += results[1][0][t] * results[1][0][t];
    EXPECT_GT(energy, 1e-3) << c.block;
  }
}

// Engines that convolve with the same samples share the IR spectra of their
// stages (a second engine makes none of its own) and sound bit for bit as an
// engine that made its own; the spectra outlive the engine that made them.
// Other samples, or the same samples cut at another length, make spectra of
// their own (per response and stage).
TEST(ConvEngine, SameResponsesShareTheirSpectra) {
  const int irLength = 70000, total = 30000;
  auto in = noise(2, total, 50);
  auto irs = noise(4, irLength, 51, 0.01f);
  auto copies = irs; // the same samples elsewhere in memory
  auto irp = pointers(irs), cp = pointers(copies);
  // About two floats per IR sample: the least one response's spectra take.
  const int64_t perIr = static_cast<int64_t>(irLength) * 2 * 4;
  auto cost = [](const std::function<void()>& make) {
    const int64_t before = total_allocated_bytes();
    make();
    return total_allocated_bytes() - before;
  };
  std::mt19937 a(8), b(8);
  std::uniform_int_distribution<int> len(1, 900);
  std::vector<Signal> y;
  int64_t alone = 0;
  {
    SConvolution reference;
    alone = cost([&] { ASSERT_EQ(reference.set(2, 4, 2, 256, 4, irLength, irp.data(), 1, true, 0), 0); });
    y = run(reference, in, 2, total, [&] { return len(b); });
  }

  auto first = std::make_unique<SConvolution>();
  ASSERT_EQ(cost([&] { ASSERT_EQ(first->set(2, 4, 2, 256, 4, irLength, irp.data(), 1, true, 0), 0); }), alone);
  SConvolution second;
  const int64_t shared = cost([&] { ASSERT_EQ(second.set(2, 4, 2, 256, 4, irLength, cp.data(), 1, true, 0), 0); });
  EXPECT_LE(shared, alone - 4 * perIr);
  EXPECT_EQ(cost([&] { first.reset(); }), -shared); // the spectra stay with the second
  const auto x = run(second, in, 2, total, [&] { return len(a); });
  for (int o = 0; o < 2; ++o)
    ASSERT_EQ(std::memcmp(x[o].data(), y[o].data(), sizeof(float) * total), 0) << o;

  auto changed = irs;
  for (float& v : changed[2]) // input 0 into output 1
    v *= 0.5f;
  auto chp = pointers(changed);
  SConvolution other, shorter;
  EXPECT_GE(cost([&] { ASSERT_EQ(other.set(2, 4, 2, 256, 4, irLength, chp.data(), 1, true, 0), 0); }), shared + perIr);
  EXPECT_GE(cost([&] { ASSERT_EQ(shorter.set(2, 4, 2, 256, 4, irLength - 1, irp.data(), 1, true, 0), 0); }),
            shared + 2 * perIr);
  std::mt19937 c(8);
  const auto z = run(other, in, 2, total, [&] { return len(c); });
  // Output 0 takes unchanged responses (its rounding follows output 1, which
  // shares its inverse transform); output 1 sounds the changed one.
  float d0 = 0, d1 = 0, peak = 0;
  for (int t = 0; t < total; ++t) {
    d0 = std::max(d0, std::fabs(z[0][t] - y[0][t]));
    d1 = std::max(d1, std::fabs(z[1][t] - y[1][t]));
    peak = std::max(peak, std::fabs(y[1][t]));
  }
  EXPECT_LT(d0, 1e-6f * peak);
  EXPECT_GT(d1, 0.1f * peak);
}

// Engines configured at the same moment on several threads with the same
// samples (instances restoring one room at once) make each stage's spectra
// once: the others wait for them rather than make their own. Every engine
// sounds as one alone, and the cache holds nothing once the last goes.
TEST(ConvEngine, EnginesSetAtOnceMakeTheSpectraOnce) {
  const int irLength = 120000, total = 20000, block = 128;
  constexpr int kEngines = 4;
  auto in = noise(2, total, 60);
  auto irs = noise(4, irLength, 61, 0.01f);
  auto irp = pointers(irs);
  const int heldBefore = ir_spectra_held();

  std::vector<Signal> alone;
  int64_t perEngine = 0;
  {
    SConvolution reference;
    const int64_t before = ir_spectra_builds();
    ASSERT_EQ(reference.set(2, 4, 2, block, 4, irLength, irp.data(), 1, true, 0), 0);
    perEngine = ir_spectra_builds() - before;
    alone = run(reference, in, 2, total, [&] { return block; });
  }
  ASSERT_GT(perEngine, 4); // more than one stage
  EXPECT_EQ(ir_spectra_held(), heldBefore);

  // Each engine reads its own copy of the samples, so only their bits match.
  std::vector<std::vector<Signal>> copies(kEngines, irs);
  std::vector<std::unique_ptr<SConvolution>> engines;
  for (int e = 0; e < kEngines; ++e)
    engines.push_back(std::make_unique<SConvolution>());
  const int64_t before = ir_spectra_builds();
  std::barrier start(kEngines);
  std::vector<int> results(kEngines, -1);
  std::vector<std::thread> threads;
  for (int e = 0; e < kEngines; ++e)
    threads.emplace_back([&, e] {
      auto p = pointers(copies[static_cast<size_t>(e)]);
      start.arrive_and_wait();
      results[static_cast<size_t>(e)] =
          engines[static_cast<size_t>(e)]->set(2, 4, 2, block, 4, irLength, p.data(), 1, true, 0);
    });
  for (auto& t : threads)
    t.join();
  for (int e = 0; e < kEngines; ++e)
    ASSERT_EQ(results[static_cast<size_t>(e)], 0) << e;
  EXPECT_EQ(ir_spectra_builds() - before, perEngine);
  EXPECT_EQ(ir_spectra_held(), heldBefore + perEngine);

  // The first freed while the others play on: theirs stay whole.
  engines.front().reset();
  for (int e = 1; e < kEngines; ++e) {
    const auto y = run(*engines[static_cast<size_t>(e)], in, 2, total, [&] { return block; });
    for (int o = 0; o < 2; ++o)
      ASSERT_EQ(std::memcmp(y[o].data(), alone[o].data(), sizeof(float) * total), 0) << e << " " << o;
  }
  EXPECT_EQ(ir_spectra_held(), heldBefore + perEngine);
  engines.clear();
  EXPECT_EQ(ir_spectra_held(), heldBefore);
}

// The 16-wide kernels (FFT stages, products, the one-pass end of the head's
// sums) against the 8-wide and 4-wide ones: the same bits at every stage and
// block size, with solo transforms (three inputs and outputs), more products
// per output than one pass takes (ten inputs into one output), a head of a
// single partition, latency modes and random cuts.
TEST(ConvStages, SixteenWideIsBitExact) {
  set_wide512_kernels(true);
  if (!wide512_kernels_enabled())
    GTEST_SKIP() << "no 16-wide kernels on this CPU";
  constexpr int total = 40000;
  const struct {
    int inputs, outputs, irLength, block, latency;
    bool randomCuts;
  } cases[] = {{3, 3, 60000, 64, 0, false},   {3, 3, 60000, 200, 0, true},  {3, 3, 60000, 512, 0, false},
               {3, 3, 60000, 4096, 0, false}, {3, 3, 60000, 128, 12, true}, {10, 1, 5000, 1024, 0, false},
               {2, 3, 2000, 4096, 0, false}};
  for (const auto& c : cases) {
    const auto in = noise(c.inputs, total, 51);
    auto irs = noise(c.inputs * c.outputs, c.irLength, 52, 0.01f);
    auto irp = pointers(irs);
    std::vector<Signal> results[2];
    for (int wide = 0; wide < 2; ++wide) {
      set_wide512_kernels(wide == 1);
      SConvolution conv;
      ASSERT_EQ(
          conv.set(c.inputs, c.inputs * c.outputs, c.outputs, c.block, 4, c.irLength, irp.data(), 1, true, c.latency),
          0);
      std::mt19937 rng(9);
      std::uniform_int_distribution<int> cut(1, 3 * c.block);
      results[wide] = run(conv, in, c.outputs, total, [&] { return c.randomCuts ? cut(rng) : c.block; });
    }
    set_wide512_kernels(true);
    for (int o = 0; o < c.outputs; ++o)
      ASSERT_EQ(std::memcmp(results[0][o].data(), results[1][o].data(), sizeof(float) * total), 0)
          << "inputs " << c.inputs << " block " << c.block << " latency " << c.latency << " cuts " << c.randomCuts
          << " output " << o;
  }
}

} // namespace conv_engine_test
