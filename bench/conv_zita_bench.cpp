// The rooms' shape through our engine and through zita-convolver, same input,
// same IRs, one run: 2 inputs, 9 outputs, 18 IRs per room (40800, 87463 and
// 60525 samples), zero latency, blocks 64 to 1024; then our 4096-sample
// latency mode beside zita with its first partition at 4096.
//
// CPU time per block is the process CPU clock (all threads, so zita's level
// threads count) read around each call; zita runs in its synchronous mode so
// that every block's work is done, not skipped. Mean over the run after a
// warm-up, worst block, and the ratio of the means.
#include "SConvolution.h"

#include <zita-convolver.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <sched.h>
#include <vector>

namespace {

constexpr int kInputs = 2, kOutputs = 9, kIRs = kInputs * kOutputs;
constexpr int kSamples = 48000 * 6; // six seconds at 48 kHz per case
constexpr int kWarmup = 48000;      // not timed

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec * 1e-3; // microseconds
}

struct Stats {
  double mean = 0, worst = 0, p99 = 0;
  int late = 0; // blocks the peer reported late
  void from(std::vector<double>& v) {
    if (v.empty())
      return;
    double s = 0;
    for (double x : v)
      s += x;
    mean = s / v.size();
    std::sort(v.begin(), v.end());
    worst = v.back();
    p99 = v[v.size() * 99 / 100];
  }
};

struct Room {
  const char* name;
  int length;
};

std::vector<std::vector<float>> make_irs(int length, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<std::vector<float>> irs(kIRs, std::vector<float>(static_cast<size_t>(length)));
  const double k = std::log(0.001) / length;
  for (auto& ir : irs)
    for (int t = 0; t < length; ++t)
      ir[t] = d(rng) * static_cast<float>(std::exp(k * t)) * 0.05f;
  return irs;
}

// Ours: the effect units' call.
Stats run_ours(std::vector<std::vector<float>>& irs, int length, int block, int latencyMode,
               const std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out) {
  SConvolution conv;
  std::vector<float*> irp;
  for (auto& ir : irs)
    irp.push_back(ir.data());
  if (conv.set(kInputs, kIRs, kOutputs, block, 4, length, irp.data(), 1, true, latencyMode) != 0) {
    std::fprintf(stderr, "set failed\n");
    std::exit(1);
  }
  std::vector<double> times;
  float* ip[kInputs];
  float* op[kOutputs];
  for (int t = 0; t + block <= kSamples; t += block) {
    for (int i = 0; i < kInputs; ++i)
      ip[i] = const_cast<float*>(in[i].data()) + t;
    for (int o = 0; o < kOutputs; ++o)
      op[o] = out[o].data() + t;
    const double t0 = cpu_now();
    conv.process(true, block, ip, op);
    const double t1 = cpu_now();
    if (t >= kWarmup)
      times.push_back(t1 - t0);
  }
  Stats s;
  s.from(times);
  return s;
}

Stats run_zita(std::vector<std::vector<float>>& irs, int length, int block, int minpart,
               const std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out) {
  Convproc zita;
  if (zita.configure(kInputs, kOutputs, static_cast<uint32_t>(length), static_cast<uint32_t>(block),
                     static_cast<uint32_t>(minpart), Convproc::MAXPART, 1.0f) != 0) {
    std::fprintf(stderr, "zita configure failed\n");
    std::exit(1);
  }
  for (int o = 0; o < kOutputs; ++o)
    for (int i = 0; i < kInputs; ++i)
      zita.impdata_create(i, o, 1, irs[o * kInputs + i].data(), 0, length);
  if (zita.start_process(0, SCHED_OTHER) != 0) {
    std::fprintf(stderr, "zita start failed\n");
    std::exit(1);
  }
  std::vector<double> times;
  int late = 0;
  for (int t = 0; t + block <= kSamples; t += block) {
    for (int i = 0; i < kInputs; ++i)
      std::memcpy(zita.inpdata(i), in[i].data() + t, sizeof(float) * block);
    const double t0 = cpu_now();
    const int flags = zita.process(true);
    const double t1 = cpu_now();
    if (flags != 0 && t >= kWarmup)
      ++late;
    for (int o = 0; o < kOutputs; ++o)
      std::memcpy(out[o].data() + t, zita.outdata(o), sizeof(float) * block);
    if (t >= kWarmup)
      times.push_back(t1 - t0);
  }
  zita.stop_process();
  while (!zita.check_stop()) {
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
  }
  zita.cleanup();
  Stats s;
  s.from(times);
  s.late = late;
  return s;
}

// Largest difference between the two outputs relative to their RMS, with
// zita's output shifted by `shift` samples.
double difference(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b, int shift) {
  double maxd = 0, ss = 0;
  long n = 0;
  for (int o = 0; o < kOutputs; ++o)
    for (int t = kWarmup; t + shift < kSamples; ++t) {
      const double x = a[o][t], y = b[o][t + shift];
      maxd = std::max(maxd, std::fabs(x - y));
      ss += x * x;
      ++n;
    }
  return maxd / std::sqrt(ss / n);
}

// Our output against a double-precision direct convolution at a spread of
// sample times (largest error relative to the reference RMS).
double direct_error(const std::vector<std::vector<float>>& in, const std::vector<std::vector<float>>& irs,
                    const std::vector<std::vector<float>>& out, int length, int delay) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> pick(delay, kSamples - 1);
  double maxe = 0, ss = 0;
  int n = 0;
  for (int c = 0; c < 12; ++c) {
    const int t = pick(rng);
    for (int o = 0; o < kOutputs; ++o) {
      double s = 0;
      for (int i = 0; i < kInputs; ++i) {
        const auto& h = irs[o * kInputs + i];
        for (int j = 0; j < length && j <= t - delay; ++j)
          s += static_cast<double>(h[j]) * in[i][t - delay - j];
      }
      maxe = std::max(maxe, std::fabs(s - out[o][t]));
      ss += s * s;
      ++n;
    }
  }
  return maxe / std::sqrt(ss / n);
}

} // namespace

int main() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<std::vector<float>> in(kInputs, std::vector<float>(kSamples));
  for (auto& c : in)
    for (float& x : c)
      x = d(rng) * 0.5f;
  std::vector<std::vector<float>> outA(kOutputs, std::vector<float>(kSamples)),
      outB(kOutputs, std::vector<float>(kSamples));
  const Room rooms[] = {{"Small/Medium", 40800}, {"Large", 87463}, {"Open", 60525}};

  std::printf("CPU time per block in microseconds (process clock, all threads), %d s of audio per case\n",
              kSamples / 48000);
  std::printf("%-13s %5s | %9s %9s %9s | %9s %9s %9s | %6s %8s %8s %5s\n", "room", "block", "ours mean", "ours p99",
              "ours max", "zita mean", "zita p99", "zita max", "ratio", "ours err", "zita-us", "late");
  for (const Room& r : rooms) {
    auto irs = make_irs(r.length, static_cast<unsigned>(r.length));
    for (int block : {64, 128, 256, 512, 1024}) {
      const Stats ours = run_ours(irs, r.length, block, 0, in, outA);
      const double err = direct_error(in, irs, outA, r.length, 0);
      const Stats zita = run_zita(irs, r.length, block, std::max(block, 64), in, outB);
      std::printf("%-13s %5d | %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f | %6.2f %8.1e %8.1e %5d\n", r.name, block,
                  ours.mean, ours.p99, ours.worst, zita.mean, zita.p99, zita.worst, ours.mean / zita.mean, err,
                  difference(outA, outB, 0), zita.late);
    }
  }
  // zita takes a first partition of at most 16 quanta: 4096 from block 256 on.
  std::printf("\nlatency 4096: ours in latency mode 12, zita with its first partition at 4096 (block >= 256)\n");
  for (const Room& r : rooms) {
    auto irs = make_irs(r.length, static_cast<unsigned>(r.length));
    for (int block : {64, 256, 1024}) {
      const Stats ours = run_ours(irs, r.length, block, 12, in, outA);
      const double err = direct_error(in, irs, outA, r.length, 4096);
      if (block * 16 < 4096) {
        std::printf("%-13s %5d | %9.1f %9.1f %9.1f | %9s %9s %9s | %6s %8.1e\n", r.name, block, ours.mean, ours.p99,
                    ours.worst, "-", "-", "-", "-", err);
        continue;
      }
      const Stats zita = run_zita(irs, r.length, block, 4096, in, outB);
      std::printf("%-13s %5d | %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f | %6.2f %8.1e\n", r.name, block, ours.mean,
                  ours.p99, ours.worst, zita.mean, zita.p99, zita.worst, ours.mean / zita.mean, err);
    }
  }
  return 0;
}
