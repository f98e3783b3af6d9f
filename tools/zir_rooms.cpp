// zir_rooms: writes the four room impulse-response containers that the
// plug-in embeds, QPSmall.zir, QPMedium.zir, QPLarge.zir and QPOpen.zir.
//
//   zir_rooms <output folder>
//
// Each room: 48000 Hz, 2 inputs (source sides left, right) by 9 outputs (L, R,
// C, LS, RS, HL, HR, HLS, HRS), IR i = output position p + 9 x side, a 200 x
// 150 picture, IR payload enciphered under the build's key. The output is a
// function of this program alone (fixed seeds, no clock), byte for byte the
// same on every run; the program fails when a file does not come out at the
// size the plug-in's resource table expects.
//
// An IR is synthesised, not measured: after a delay that grows with the
// output's distance (the room's post delays), a handful of early reflections
// (single-sample spikes of random sign, decaying with the room), then
// decorrelated noise (its own seed per IR) whose every frequency decays at its
// own rate: RT60 x the low factor in the bass, RT60 in the middle, RT60 x the
// high factor in the treble, so the treble dies first; all through the room's
// low-pass corner. Every frequency is 60 dB down well before the last sample:
// one whose own decay is too slow for the IR's length (the bass of Small,
// Medium and Large) gets a smooth fade of its own over the later part, so the
// tail never stops audibly. A short fade ends it; each room is scaled to a
// common energy and each IR then set to the level of its output position and
// side (irLevelDb). The reverberation times, factors, corners and post delays
// are those of the rooms' ambience presets.
#include "zir_container.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;
constexpr int kInputs = 2;
constexpr int kOutputs = 9;
constexpr int kPictureWidth = 200;
constexpr int kPictureHeight = 150;
constexpr const char* kCollection = "Quin-Tara Pro";

enum class Side { left, right, centre };

struct Position {
  double azimuthDeg; // for the picture: 0 front, positive to the right
  int group;         // effect group whose post delay applies
  Side side;
  bool height;
};

// Output positions in container order.
constexpr Position kPositions[kOutputs] = {
  {-30, 0, Side::left, false},   {30, 0, Side::right, false},  {0, 1, Side::centre, false},
  {-110, 2, Side::left, false},  {110, 2, Side::right, false}, {-45, 3, Side::left, true},
  {45, 3, Side::right, true},    {-135, 4, Side::left, true},  {135, 4, Side::right, true},
};

struct RoomSpec {
  const char* file;
  const char* name;
  const char* description;
  int irLength;            // samples
  double rt60;             // s, the room's late-reverberation preset
  double lowFactor;        // bass decay time / RT60
  double highFactor;       // treble decay time / RT60
  double lowpassHz;        // corner of the final low-pass
  double postDelayMs[5];   // per effect group 0-4, from the room's preset
  double earlyMs;          // span of the early reflections
  int earlyCount;          // early reflections per IR
  double wallFraction;     // picture: room outline relative to the frame, 0 none
  unsigned char tint[3];   // picture colour
  std::uint64_t seed;      // noise seed of the room
  std::uintmax_t expectedSize; // bytes of the finished file
};

// Reverberation times, bass and treble factors, low-pass corners and post
// delays are the values of the rooms' ambience presets.
const RoomSpec kRooms[] = {
  {"QPSmall.zir", "SMALL", "Small room, RT60 0.68 s\ndry booth", 40800, 0.68, 2.6, 0.38, 8000,
   {10, 0, 10, 7, 13}, 18, 10, 0.45, {150, 90, 60}, 0x5EED0001u, 3027973},
  {"QPMedium.zir", "MEDIUM", "Medium room, RT60 0.86 s\nlive stage", 40800, 0.86, 4.1, 0.27, 12000,
   {10, 0, 15, 10, 20}, 30, 12, 0.62, {70, 120, 160}, 0x5EED0002u, 3027979},
  {"QPLarge.zir", "LARGE", "Large hall, RT60 1.0 s\nhigh roof", 87463, 1.0, 6.0, 0.18, 10000,
   {10, 0, 20, 15, 25}, 50, 14, 0.85, {120, 70, 150}, 0x5EED0003u, 6387707},
  {"QPOpen.zir", "OPEN", "Open space, RT60 0.76 s\nsparse, late reflections, airy tail", 60525, 0.76, 1.0, 0.28,
   13000, {10, 0, 41, 32, 50}, 80, 8, 0.0, {60, 150, 90}, 0x5EED0004u, 4448223},
};

// splitmix64: small, fast and the same everywhere.
class Random {
public:
  explicit Random(std::uint64_t seed) : _state(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return double(next() >> 11) * 0x1.0p-53; } // [0, 1)
  double bipolar() { return 2.0 * uniform() - 1.0; }               // [-1, 1)

private:
  std::uint64_t _state;
};

// One-pole low-pass.
class OnePole {
public:
  explicit OnePole(double cornerHz) : _a(1.0 - std::exp(-2.0 * kPi * cornerHz / kRate)), _y(0.0) {}
  double operator()(double x) { return _y += _a * (x - _y); }

private:
  double _a; // coefficient
  double _y; // state
};

// In-place radix-2 inverse FFT (unnormalised) of a power-of-two size.
void inverseFft(std::vector<std::complex<double>>& x) {
  const std::size_t n = x.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) {
      j ^= bit;
    }
    j ^= bit;
    if (i < j) {
      std::swap(x[i], x[j]);
    }
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2.0 * kPi / double(len);
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> w(std::cos(angle * double(k)), std::sin(angle * double(k)));
        const std::complex<double> u = x[i + k];
        const std::complex<double> v = x[i + k + len / 2] * w;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
      }
    }
  }
}

// 0 below f0, 1 above f1, a raised-cosine step in log frequency between.
double step(double f, double f0, double f1) {
  if (f <= f0) {
    return 0.0;
  }
  if (f >= f1) {
    return 1.0;
  }
  return 0.5 - 0.5 * std::cos(kPi * std::log(f / f0) / std::log(f1 / f0));
}

// Reverberation time at frequency f: the bass factor up to 75 Hz (where the
// late reverberation keeps its slow low term), RT60 from 300 Hz to 2 kHz, the
// treble factor from 8 kHz on, smooth steps between.
double reverbTime(const RoomSpec& room, double f) {
  const double low = room.lowFactor + (1.0 - room.lowFactor) * step(f, 75.0, 300.0);
  return room.rt60 * (low + (room.highFactor - low) * step(f, 2000.0, 8000.0));
}

// Two-pole Butterworth magnitude at the room's low-pass corner.
double lowpassGain(const RoomSpec& room, double f) {
  const double r = f / room.lowpassHz;
  return 1.0 / std::sqrt(1.0 + r * r * r * r);
}

// Level of each IR (source side, output position) on top of the common room
// energy, dB. The front L and R positions reach the outputs only as the
// height centre (HC: each side's own front) and the top (T: each side's
// opposite front), which the convolution unit sums from both sides.
double irLevelDb(int side, int position) {
  static constexpr double kByPosition[kOutputs] = {
      0.0, 0.0, // L, R: by side below
      -9.0,     // C (the mono source's front pair)
      -8.7, -8.7, // LS, RS
      -9.5, -9.5, // HL, HR
      -7.8, -7.8, // HLS, HRS
  };
  if (position <= 1) {
    const bool ownSide = position == side;
    return ownSide ? -11.6 : -6.6;
  }
  return kByPosition[position];
}

double sideGain(Side source, const Position& out) {
  double g = out.side == Side::centre ? 0.8 : (int(out.side) == int(source) ? 1.0 : 0.6);
  return out.height ? 0.85 * g : g;
}

std::vector<double> synthesise(const RoomSpec& room, int side, int position) {
  const Position& pos = kPositions[position];
  Random rng(room.seed ^ (std::uint64_t(position + 1) * 0xD1B54A32D192ED03ull) ^
             (std::uint64_t(side + 1) * 0x8CB92BA72F3D8DD7ull));
  const int n = room.irLength;
  std::vector<double> ir(std::size_t(n), 0.0);
  const double gain = sideGain(side == 0 ? Side::left : Side::right, pos);
  const int onset = int(std::lround((2.0 + room.postDelayMs[pos.group]) * kRate / 1000.0));
  const double earlySpan = room.earlyMs * kRate / 1000.0;

  // Early reflections: spread over the span with jitter, decaying with the
  // room, through its low-pass.
  const double midDecay = std::pow(10.0, -3.0 / (room.rt60 * kRate));
  for (int k = 0; k < room.earlyCount; ++k) {
    const double offset = earlySpan * (k + 0.5 + 0.8 * (rng.uniform() - 0.5)) / room.earlyCount;
    const double sign = rng.uniform() < 0.5 ? -1.0 : 1.0;
    ir[std::size_t(onset + int(offset))] = sign * gain * 0.55 * std::pow(midDecay, offset);
  }
  OnePole lp1(room.lowpassHz);
  OnePole lp2(room.lowpassHz);
  for (double& v : ir) {
    v = lp2(lp1(v));
  }

  // Diffuse tail: noise frames of random phase whose spectrum is the room's
  // decay at the frame's time, overlapped with a power-complementary window
  // (sine, half overlap), so that every frequency decays at its own rate.
  constexpr int kFrame = 2048;
  constexpr int kHop = kFrame / 2;
  std::vector<double> magnitude(kFrame / 2);
  std::vector<double> decayPerSecond(kFrame / 2);
  for (int k = 1; k < kFrame / 2; ++k) {
    const double f = k * kRate / kFrame;
    magnitude[std::size_t(k)] = lowpassGain(room, f);
    decayPerSecond[std::size_t(k)] = -3.0 * std::log(10.0) / reverbTime(room, f);
  }
  // Where a frequency's own decay would not reach silence before the IR
  // ends (the slow bass of the larger rooms), a fade of its own, quartic in
  // dB, takes it there: from kFadeFrom of the tail on it adds what the
  // frequency lacks to lie kSilenceDb down at kSilenceAt of the tail. A
  // frequency that gets there on its own keeps its decay untouched.
  constexpr double kFadeFrom = 0.65;
  constexpr double kSilenceAt = 0.93;
  constexpr double kSilenceDb = 70.0;
  const double tail = double(n - onset) / kRate;
  std::vector<double> missingDb(kFrame / 2, 0.0);
  for (int k = 1; k < kFrame / 2; ++k) {
    const double reached = -decayPerSecond[std::size_t(k)] * kSilenceAt * tail * 20.0 / std::log(10.0);
    missingDb[std::size_t(k)] = std::max(0.0, kSilenceDb - reached);
  }
  auto fadeDb = [&](int k, double t) {
    const double s = std::max(0.0, (t / tail - kFadeFrom) / (kSilenceAt - kFadeFrom));
    return missingDb[std::size_t(k)] * s * s * s * s;
  };
  const double tailGain = 0.145 * gain * std::sqrt(double(kFrame));
  std::vector<std::complex<double>> frame(kFrame);
  for (int start = onset - kHop; start < n; start += kHop) {
    const double t = std::max(0.0, double(start + kHop - onset)) / kRate;
    frame.assign(kFrame, {0.0, 0.0});
    for (int k = 1; k < kFrame / 2; ++k) {
      const double phase = 2.0 * kPi * rng.uniform();
      const double m = magnitude[std::size_t(k)] * std::exp(decayPerSecond[std::size_t(k)] * t) *
                       std::pow(10.0, -fadeDb(k, t) / 20.0);
      frame[std::size_t(k)] = std::polar(m, phase);
      frame[std::size_t(kFrame - k)] = std::conj(frame[std::size_t(k)]);
    }
    inverseFft(frame);
    for (int i = 0; i < kFrame; ++i) {
      const int at = start + i;
      if (at < onset || at >= n) {
        continue;
      }
      const double window = std::sin(kPi * i / kFrame);
      const double u = double(at - onset) / earlySpan;
      const double fadeIn = u >= 1.0 ? 1.0 : std::sin(0.5 * kPi * u) * std::sin(0.5 * kPi * u);
      ir[std::size_t(at)] += tailGain * fadeIn * window * frame[std::size_t(i)].real() / kFrame;
    }
  }

  // A short fade over the last fiftieth (everything is far down by then):
  // the last sample is silence.
  const int fade = n / 50;
  for (int i = 0; i < fade; ++i) {
    ir[std::size_t(n - fade + i)] *= 0.5 * (1.0 + std::cos(kPi * (i + 1) / fade));
  }
  return ir;
}

// A plan of the room seen from above: walls (none for the open space), the
// listener and the nine speaker positions, on a vertical gradient.
std::vector<unsigned char> picture(const RoomSpec& room) {
  std::vector<unsigned char> rgb(std::size_t(kPictureWidth) * kPictureHeight * 3);
  auto put = [&](int x, int y, double r, double g, double b) {
    if (x < 0 || y < 0 || x >= kPictureWidth || y >= kPictureHeight) {
      return;
    }
    unsigned char* p = &rgb[(std::size_t(y) * kPictureWidth + std::size_t(x)) * 3];
    p[0] = static_cast<unsigned char>(std::clamp(r, 0.0, 255.0));
    p[1] = static_cast<unsigned char>(std::clamp(g, 0.0, 255.0));
    p[2] = static_cast<unsigned char>(std::clamp(b, 0.0, 255.0));
  };
  for (int y = 0; y < kPictureHeight; ++y) {
    const double shade = 0.25 + 0.5 * y / (kPictureHeight - 1.0);
    for (int x = 0; x < kPictureWidth; ++x) {
      put(x, y, room.tint[0] * shade, room.tint[1] * shade, room.tint[2] * shade);
    }
  }
  const int cx = kPictureWidth / 2;
  const int cy = kPictureHeight / 2;
  if (room.wallFraction > 0) {
    const int hw = int(room.wallFraction * kPictureWidth / 2);
    const int hh = int(room.wallFraction * kPictureHeight / 2);
    for (int x = cx - hw; x <= cx + hw; ++x) {
      for (int w = 0; w < 2; ++w) {
        put(x, cy - hh + w, 230, 230, 220);
        put(x, cy + hh - w, 230, 230, 220);
      }
    }
    for (int y = cy - hh; y <= cy + hh; ++y) {
      for (int w = 0; w < 2; ++w) {
        put(cx - hw + w, y, 230, 230, 220);
        put(cx + hw - w, y, 230, 230, 220);
      }
    }
  }
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      if (dx * dx + dy * dy <= 16) {
        put(cx + dx, cy + dy, 255, 255, 255);
      }
    }
  }
  for (const Position& p : kPositions) {
    const double radius = p.height ? 30.0 : 50.0;
    const double a = p.azimuthDeg * kPi / 180.0;
    const int sx = cx + int(std::lround(radius * std::sin(a)));
    const int sy = cy - int(std::lround(radius * 0.75 * std::cos(a)));
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        put(sx + dx, sy + dy, p.height ? 255 : 250, p.height ? 200 : 250, p.height ? 80 : 250);
      }
    }
  }
  return rgb;
}

bool writeRoom(const RoomSpec& room, const std::filesystem::path& folder) {
  ZirContainer c;
  c.SetName(room.name);
  c.SetCollection(kCollection);
  c.SetDescription(room.description);
  c.SetHeaderValue(float(room.rt60));
  c.SetSampleRate(int(kRate));
  c.SetInputCount(kInputs);
  c.SetOutputCount(kOutputs);
  const std::vector<unsigned char> rgb = picture(room);
  if (!c.SetPicture(kPictureWidth, kPictureHeight, rgb.data()) || !c.SetIrLayout(room.irLength, kInputs * kOutputs)) {
    std::fprintf(stderr, "zir_rooms: out of memory\n");
    return false;
  }

  std::vector<std::vector<double>> irs;
  double energy = 0.0;
  for (int side = 0; side < kInputs; ++side) {
    for (int p = 0; p < kOutputs; ++p) {
      irs.push_back(synthesise(room, side, p));
      for (double v : irs.back()) {
        energy += v * v;
      }
    }
  }
  // A common energy for every room, then each IR at the level of its output
  // position and side (kIrLevelDb): with the convolution unit's base gain of
  // -22.5 dB and the presets' gains, each upmixed output of the room lies
  // about 10 dB below the dry front of a stereo source.
  const double scale = std::sqrt(8.0 * double(irs.size()) / energy);
  for (std::size_t i = 0; i < irs.size(); ++i) {
    const int side = int(i) / kOutputs;
    const int position = int(i) % kOutputs;
    const double level = scale * std::pow(10.0, irLevelDb(side, position) / 20.0);
    float* out = c.GetIrBuffer(unsigned(i));
    for (int n = 0; n < room.irLength; ++n) {
      out[n] = float(irs[i][std::size_t(n)] * level);
    }
    c.HandleBuffer(unsigned(i), false);
  }

  const std::filesystem::path file = folder / room.file;
  if (c.Save(file.string()) != ZirContainer::kOk) {
    std::fprintf(stderr, "zir_rooms: cannot write %s\n", file.string().c_str());
    return false;
  }
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size != room.expectedSize) {
    std::fprintf(stderr, "zir_rooms: %s has %ju bytes, expected %ju\n", file.string().c_str(), ec ? 0 : size,
                 room.expectedSize);
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zir_rooms <output folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  for (const RoomSpec& room : kRooms) {
    if (!writeRoom(room, folder)) {
      return 1;
    }
  }
  return 0;
}
