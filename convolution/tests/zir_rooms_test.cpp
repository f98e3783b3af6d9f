// The four rooms built into the plug-in: they load from memory, carry the
// sizes and formats the convolution unit relies on, and decipher under the
// build's key into responses that behave like rooms.
#include "BinaryData_rooms.h"
#include "zir_container.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zir_rooms_test {

struct EmbeddedRoom {
  const unsigned char* data;
  int size;
  int expectedSize;
  const char* name;
  int irLength;
  double rt60;       // of the room's preset
  double lowFactor;  // bass decay time / RT60
};

const EmbeddedRoom kRooms[] = {
  {BinaryData::QPSmall_zir, BinaryData::QPSmall_zirSize, 3027973, "SMALL", 40800, 0.68, 2.6},
  {BinaryData::QPMedium_zir, BinaryData::QPMedium_zirSize, 3027979, "MEDIUM", 40800, 0.86, 4.1},
  {BinaryData::QPLarge_zir, BinaryData::QPLarge_zirSize, 6387707, "LARGE", 87463, 1.0, 6.0},
  {BinaryData::QPOpen_zir, BinaryData::QPOpen_zirSize, 4448223, "OPEN", 60525, 0.76, 1.0},
};

double energyBetween(const float* x, int from, int to) {
  double e = 0;
  for (int i = from; i < to; ++i) {
    e += double(x[i]) * x[i];
  }
  return e;
}

// Decay time from the backward-integrated energy: the -5 to -25 dB slope,
// extrapolated to 60 dB.
double decayTime(const std::vector<double>& x) {
  std::vector<double> edc(x.size() + 1, 0.0);
  for (std::size_t i = x.size(); i-- > 0;) {
    edc[i] = edc[i + 1] + x[i] * x[i];
  }
  auto firstBelow = [&](double db) {
    const double level = edc[0] * std::pow(10.0, db / 10.0);
    std::size_t i = 0;
    while (i < x.size() && edc[i] > level) {
      ++i;
    }
    return double(i);
  };
  return 3.0 * (firstBelow(-25.0) - firstBelow(-5.0)) / 48000.0;
}

// One octave-wide band around centreHz (a band-pass biquad, Q = 1.4).
std::vector<double> band(const std::vector<double>& x, double centreHz) {
  const int n = int(x.size());
  const double w = 2.0 * 3.14159265358979323846 * centreHz / 48000.0;
  const double alpha = std::sin(w) / (2.0 * 1.4);
  const double a0 = 1.0 + alpha;
  const double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
  std::vector<double> y(static_cast<std::size_t>(n));
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (int i = 0; i < n; ++i) {
    const double in = x[std::size_t(i)];
    const double out = b0 * in + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = in;
    y2 = y1;
    y1 = out;
    y[std::size_t(i)] = out;
  }
  return y;
}

std::vector<double> band(const float* x, int n, double centreHz) {
  return band(std::vector<double>(x, x + n), centreHz);
}

TEST(ZirRooms, EmbeddedContainersLoadWithTheirSizesAndFormat) {
  std::string collection;
  for (const auto& room : kRooms) {
    SCOPED_TRACE(room.name);
    EXPECT_EQ(room.size, room.expectedSize);
    ZirContainer c;
    ASSERT_EQ(c.LoadFromMem(room.data, room.size, true), 0);
    EXPECT_EQ(c.GetReadPosition(), room.size); // nothing trails the last IR
    EXPECT_EQ(c.GetName(), room.name);
    EXPECT_EQ(c.GetSampleRate(), 48000);
    EXPECT_EQ(c.GetInputCount(), 2);
    EXPECT_EQ(c.GetOutputCount(), 9);
    EXPECT_EQ(c.GetIrCount(), 18);
    EXPECT_EQ(c.GetIrLength(), room.irLength);
    EXPECT_EQ(c.GetPictureWidth(), 200);
    EXPECT_EQ(c.GetPictureHeight(), 150);
    EXPECT_NE(c.GetPicture(), nullptr);
    EXPECT_FALSE(c.GetDescription().empty());
    if (collection.empty()) {
      collection = c.GetCollection();
    }
    EXPECT_EQ(c.GetCollection(), collection);
    EXPECT_FALSE(collection.empty());
  }
}

TEST(ZirRooms, DecipheredResponsesBehaveLikeRooms) {
  for (const auto& room : kRooms) {
    SCOPED_TRACE(room.name);
    ZirContainer c;
    ASSERT_EQ(c.LoadFromMem(room.data, room.size, false), 0);
    const int n = c.GetIrLength();
    for (unsigned i = 0; i < 18; ++i) {
      ASSERT_TRUE(c.HandleBuffer(i, true));
      const float* x = c.GetIrBuffer(i);
      // Under a foreign key these would be random bit patterns.
      for (int k = 0; k < n; ++k) {
        ASSERT_TRUE(std::isfinite(x[k]) && std::fabs(x[k]) < 1.0f) << "IR " << i << " sample " << k;
      }
      // Nothing before the first reflection; most of the energy early on.
      EXPECT_EQ(x[0], 0.0f);
      EXPECT_GT(energyBetween(x, 0, n / 4), 100.0 * energyBetween(x, 3 * n / 4, n)) << "IR " << i;
    }
    // Decay times by octave band: the middle follows the preset's RT60, the
    // treble dies sooner, the bass of the rooms with a slow bass later.
    for (unsigned i : {0u, 4u, 11u, 17u}) {
      SCOPED_TRACE(i);
      const float* x = c.GetIrBuffer(i);
      const double bass = decayTime(band(band(x, n, 40.0), 40.0));
      const double mid = decayTime(band(band(x, n, 1000.0), 1000.0));
      const double treble = decayTime(band(band(x, n, 8000.0), 8000.0));
      EXPECT_NEAR(mid, room.rt60, 0.15 * room.rt60);
      EXPECT_LT(treble, 0.6 * mid);
      if (room.lowFactor > 2) {
        EXPECT_GT(bass, 1.3 * mid);
      }
    }
  }
}

// A two-pole section of the RBJ cookbook (high- or low-pass at cornerHz).
void biquad(std::vector<double>& x, double cornerHz, double q, bool highPass) {
  const double w = 2.0 * 3.14159265358979323846 * cornerHz / 48000.0;
  const double alpha = std::sin(w) / (2.0 * q);
  const double c = std::cos(w);
  const double a0 = 1.0 + alpha;
  const double b1 = (highPass ? -(1.0 + c) : (1.0 - c)) / a0;
  const double b0 = (highPass ? (1.0 + c) / 2.0 : (1.0 - c) / 2.0) / a0;
  const double a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (double& v : x) {
    const double out = b0 * v + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = out;
    v = out;
  }
}

// The octave band around centreHz: fourth-order Butterworth high- and
// low-pass at its edges (centre / sqrt 2, centre x sqrt 2).
std::vector<double> octave(const float* x, int n, double centreHz) {
  std::vector<double> y(x, x + n);
  for (bool highPass : {true, false}) {
    const double corner = highPass ? centreHz / std::sqrt(2.0) : centreHz * std::sqrt(2.0);
    biquad(y, corner, 0.54119610, highPass);
    biquad(y, corner, 1.30656296, highPass);
  }
  return y;
}

// Where the backward-integrated (Schroeder) energy of x first lies `db` below
// the whole, in samples; x.size() when it never does before the end.
std::size_t schroederCrossing(const std::vector<double>& x, double db) {
  double total = 0.0;
  for (double v : x) {
    total += v * v;
  }
  const double level = total * std::pow(10.0, db / 10.0);
  double remaining = total;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (remaining <= level) {
      return i;
    }
    remaining -= x[i] * x[i];
  }
  return x.size();
}

// Every response dies away inside its own length: in every octave band from
// 125 Hz to 8 kHz the energy decay reaches -60 dB before the last 5 % of the
// IR (a response cut while its bass still sounds ends in an audible click of
// the tail), and the 1 kHz band keeps the room's reverberation time.
TEST(ZirRooms, EveryResponseDecaysBy60dBInEveryOctaveBandBeforeItsEnd) {
  const double kBands[] = {125, 250, 500, 1000, 2000, 4000, 8000};
  for (const auto& room : kRooms) {
    SCOPED_TRACE(room.name);
    ZirContainer c;
    ASSERT_EQ(c.LoadFromMem(room.data, room.size, false), 0);
    const int n = c.GetIrLength();
    const auto limit = static_cast<std::size_t>(0.95 * n);
    for (unsigned i = 0; i < 18; ++i) {
      ASSERT_TRUE(c.HandleBuffer(i, true));
      const float* x = c.GetIrBuffer(i);
      for (double f : kBands) {
        const std::vector<double> y = octave(x, n, f);
        const std::size_t at = schroederCrossing(y, -60.0);
        EXPECT_LE(at, limit) << "IR " << i << ", " << f << " Hz: -60 dB at " << double(at) / 48000.0 << " s of "
                             << double(n) / 48000.0 << " s";
        if (f == 1000) {
          EXPECT_NEAR(decayTime(y), room.rt60, 0.15 * room.rt60) << "IR " << i;
        }
      }
    }
  }
}

// Each output's response is its own: left and right sources, and different
// outputs, are close to uncorrelated.
TEST(ZirRooms, ResponsesAreDecorrelated) {
  ZirContainer c;
  ASSERT_EQ(c.LoadFromMem(BinaryData::QPMedium_zir, BinaryData::QPMedium_zirSize, false), 0);
  const int n = c.GetIrLength();
  for (unsigned i = 0; i < 18; ++i) {
    ASSERT_TRUE(c.HandleBuffer(i, true));
  }
  auto correlation = [&](unsigned a, unsigned b) {
    const float* x = c.GetIrBuffer(a);
    const float* y = c.GetIrBuffer(b);
    double xy = 0;
    for (int k = 0; k < n; ++k) {
      xy += double(x[k]) * y[k];
    }
    return xy / std::sqrt(energyBetween(x, 0, n) * energyBetween(y, 0, n));
  };
  for (unsigned a = 0; a < 18; ++a) {
    for (unsigned b = a + 1; b < 18; ++b) {
      EXPECT_LT(std::fabs(correlation(a, b)), 0.15) << a << " " << b;
    }
  }
}

} // namespace zir_rooms_test
