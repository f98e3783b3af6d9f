/*
 * Tests the fader table scPT11GainTodB and the functions built on it: the position-to-dB law
 * PTgainParameterTodB and its inverse dBToPTGainParameter, the amplitude and dB conversions with
 * their -144 dB floor, rounding with boolean conversion, and linear range mappings. Table rows are
 * checked against knotLine, a piecewise-linear line through kKnots, and against the fixed values
 * in kRows. The law tests build positions as index/1023 with position(), so each position falls on
 * a table row. Edge cases cover NaN of either sign, infinities, signed zero, denormals and
 * out-of-range inputs.
 */
#include "lipc/lipc_gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace lipc_gain_test {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A table index paired with the dB value the table must hold there; kKnots and kRows both use it.
struct Knot
{
    int index;
    float db;
};

// The fader law's fixed points.
const std::vector<Knot> kKnots = {
    {0, -144}, {1, -138}, {2, -133}, {3, -127}, {4, -122},   {5, -117},   {6, -111}, {7, -106}, {8, -100}, {9, -95.4f},
    {10, -90}, {16, -84}, {33, -72}, {132, -40}, {380, -19.9f}, {735, -1.6f}, {767, 0},  {783, 0.8f}, {1023, 12},
};

// Rows of the stored table that DAW faders are known to show.
const std::vector<Knot> kRows = {
    {32, -72.7f}, {64, -62},     {128, -41.3f}, {256, -29.95f}, {384, -19.7f},  {512, -13.1f}, {640, -6.5f},
    {736, -1.55f}, {766, -0.05f}, {768, 0.05f},  {800, 1.57f},   {896, 6.05f}, {1022, 11.95f},
};

// Linear interpolation between the two knots whose indices bracket i. For example, i=20 lies in
// {16,-84}..{33,-72}, so t=4/17 and the result is about -81.18. An index on a shared knot matches
// the earlier bracket, which gives the same value. Any i outside 0..1023 returns NaN, which fails
// every EXPECT_NEAR it reaches.
float knotLine(int i)
{
    for (std::size_t k = 0; k + 1 < kKnots.size(); ++k)
    {
        if (i >= kKnots[k].index && i <= kKnots[k + 1].index)
        {
            const float t = float(i - kKnots[k].index) / float(kKnots[k + 1].index - kKnots[k].index);
            return kKnots[k].db + (kKnots[k + 1].db - kKnots[k].db) * t;
        }
    }
    return kNaN;
}

// Row 1023 maps to exactly 1.0. Row 767 maps to about 0.74976, not 0.75.
float position(int index) { return float(index) / 1023.0f; }

TEST(FaderTable, ShapeAndResolution)
{
    const auto& t = LIPC::scPT11GainTodB;
    ASSERT_EQ(t.size(), 1024u);
    EXPECT_EQ(t[0], -144.0f);
    EXPECT_EQ(t[767], 0.0f);
    EXPECT_EQ(t[1023], 12.0f);
    // Each row must be strictly above the one before it, be a whole number of hundredths of a dB,
    // and lie within 0.05 dB (plus float slack) of the knot line.
    for (int i = 0; i < 1024; ++i)
    {
        if (i > 0)
        {
            EXPECT_GT(t[i], t[i - 1]) << "index " << i;
        }
        // hundredths of a dB, close to the line through the knots
        EXPECT_NEAR(t[i] * 100.0f, std::round(t[i] * 100.0f), 2e-3f) << "index " << i;
        EXPECT_NEAR(t[i], knotLine(i), 0.05f + 1e-4f) << "index " << i;
    }
}

TEST(FaderTable, KnotsAndKnownRows)
{
    for (const auto& k : kKnots)
        EXPECT_FLOAT_EQ(LIPC::scPT11GainTodB[k.index], k.db) << "knot " << k.index;
    for (const auto& r : kRows)
        EXPECT_FLOAT_EQ(LIPC::scPT11GainTodB[r.index], r.db) << "row " << r.index;
}

TEST(FaderLaw, PositionToDbAtReferencePoints)
{
    // Positions i/1023 land on the table row (within float position rounding,
    // which moves at most a few thousandths of a row).
    for (const auto& k : kKnots)
        EXPECT_NEAR(LIPC::PTgainParameterTodB(position(k.index)), k.db, 0.01f) << "knot " << k.index;
    for (const auto& r : kRows)
        EXPECT_NEAR(LIPC::PTgainParameterTodB(position(r.index)), r.db, 0.01f) << "row " << r.index;
}

TEST(FaderLaw, PositionToDbEdges)
{
    struct Case
    {
        float p;
        float db;
    };
    // Positions at or below 0, NaN of either sign and -inf give the -144 floor. Positions of 1 and
    // above, +inf and float max give 12. The largest float below 1 still lies in row 1022 and
    // returns its 11.95 exactly.
    const Case cases[] = {
        {0.75f, 0.0f},     {0.0f, -144.0f},    {-1.0f, -144.0f}, {-0.0f, -144.0f}, {1.0f, 12.0f},
        {1.5f, 12.0f},     {kNaN, -144.0f},    {-kNaN, -144.0f}, {kInf, 12.0f},    {-kInf, -144.0f},
        {std::numeric_limits<float>::max(), 12.0f}, {std::nextafter(1.0f, 0.0f), 11.95f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LIPC::PTgainParameterTodB(c.p), c.db) << "p = " << c.p;

    // From row 1022 up to just below 1 there is no interpolation.
    EXPECT_NEAR(LIPC::PTgainParameterTodB(1022.0f / 1023.0f), 11.95f, 1e-4f);
    // 0.9995 is about 1022.49 rows and still returns row 1022's value exactly, so the top interval
    // is held rather than blended toward 12.
    EXPECT_EQ(LIPC::PTgainParameterTodB(0.9995f), 11.95f);
    // 0.75 is exactly 0 dB, not the interpolated neighbourhood of row 767.
    EXPECT_EQ(LIPC::PTgainParameterTodB(0.75f), 0.0f);
    // Halfway between rows interpolates linearly.
    EXPECT_NEAR(LIPC::PTgainParameterTodB(735.5f / 1023.0f), -1.575f, 1e-3f);
    // The smallest positive position sits just above the floor.
    const float tiny = LIPC::PTgainParameterTodB(std::numeric_limits<float>::denorm_min());
    // The tiniest positive position must land within a hundredth of a dB above the floor: it must
    // neither fall below -144 nor jump toward row 1.
    EXPECT_GE(tiny, -144.0f);
    EXPECT_LT(tiny, -143.99f);
}

TEST(FaderLaw, PositionToDbIsMonotonicApartFromTheUnityPin)
{
    // 0.75 is pinned to 0 dB although it lies a quarter row past row 767
    // (0.74976); the positions just below it interpolate up to 0.0125 dB.
    // That small step back is the law as DAW faders use it.
    float last = -145.0f;
    // 200001 evenly spaced positions from 0 to 1. At k=150000 the quotient is exactly 0.75.
    for (int k = 0; k <= 200000; ++k)
    {
        const float p = float(k) / 200000.0f;
        const float db = LIPC::PTgainParameterTodB(p);
        // The pinned point is checked on its own and leaves last unchanged. The next position is
        // therefore compared with the interpolated value just below 0.75, not with 0.
        if (p == 0.75f)
        {
            EXPECT_EQ(db, 0.0f);
            EXPECT_LE(last, 0.0125f + 1e-6f);
            continue;
        }
        ASSERT_GE(db, last) << "k = " << k;
        last = db;
    }
}

TEST(FaderLaw, DbToPositionEdges)
{
    struct Case
    {
        float db;
        float p;
    };
    // At or below -144, NaN and -inf give 0. At or above 12 and +inf give 1. 0 dB gives exactly
    // 0.75 rather than 767/1023. A dB value equal to a table row returns that row over 1023.
    const Case cases[] = {
        {0.0f, 0.75f}, {-144.0f, 0.0f}, {-200.0f, 0.0f}, {12.0f, 1.0f}, {20.0f, 1.0f},
        {kNaN, 0.0f},  {kInf, 1.0f},    {-kInf, 0.0f},   {-40.0f, 132.0f / 1023.0f}, {-90.0f, 10.0f / 1023.0f},
        {0.8f, 783.0f / 1023.0f}, {11.95f, 1022.0f / 1023.0f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LIPC::dBToPTGainParameter(c.db), c.p) << "dB = " << c.db;
    // Between rows 1022 (11.95) and 1023 (12) the search interpolates.
    EXPECT_NEAR(LIPC::dBToPTGainParameter(11.975f), 1022.5f / 1023.0f, 1e-5f);
    // -143.5 is a twelfth of the way from row 0 (-144) to row 1 (-138), since 0.5/6 = 1/12, so the
    // position is a twelfth of a row.
    EXPECT_NEAR(LIPC::dBToPTGainParameter(-143.5f), (1.0f / 12.0f) / 1023.0f, 1e-6f);
}

TEST(FaderLaw, RoundTrips)
{
    // 2e-5 in position is about 0.02 of a row (2e-5 × 1023).
    for (int k = 10; k <= 990; ++k)
    {
        const float p = float(k) / 1000.0f;
        EXPECT_NEAR(LIPC::dBToPTGainParameter(LIPC::PTgainParameterTodB(p)), p, 2e-5f) << "p = " << p;
    }
    // Steps of 0.37 dB from -143 stay below 11.9, clear of the 12 dB clamp.
    for (float db = -143.0f; db <= 11.9f; db += 0.37f)
        EXPECT_NEAR(LIPC::PTgainParameterTodB(LIPC::dBToPTGainParameter(db)), db, 2e-3f) << "dB = " << db;
}

TEST(Decibels, ConversionsAndFloor)
{
    // Zero, negative, NaN and kMinAmplitude itself all give the floor. The next float above
    // kMinAmplitude is within 1e-4 of -144, so the floor has no jump at that boundary.
    EXPECT_EQ(LIPC::amplitude2db(0.0f), -144.0f);
    EXPECT_EQ(LIPC::amplitude2db(-1.0f), -144.0f);
    EXPECT_EQ(LIPC::amplitude2db(kNaN), -144.0f);
    EXPECT_EQ(LIPC::amplitude2db(LIPC::kMinAmplitude), -144.0f);
    EXPECT_EQ(LIPC::amplitude2db(1.0f), 0.0f);
    EXPECT_NEAR(LIPC::amplitude2db(0.5f), -6.0206f, 1e-4f);
    EXPECT_NEAR(LIPC::amplitude2db(std::nextafter(LIPC::kMinAmplitude, 1.0f)), -144.0f, 1e-4f);

    // At or below -144, NaN and -inf give exactly 0, so the floor maps back to silence.
    EXPECT_EQ(LIPC::db2amplitude(-144.0f), 0.0f);
    EXPECT_EQ(LIPC::db2amplitude(-300.0f), 0.0f);
    EXPECT_EQ(LIPC::db2amplitude(kNaN), 0.0f);
    EXPECT_EQ(LIPC::db2amplitude(-kInf), 0.0f);
    EXPECT_EQ(LIPC::db2amplitude(0.0f), 1.0f);
    EXPECT_NEAR(LIPC::db2amplitude(-3.0f), 0.70795f, 1e-5f);
    EXPECT_NEAR(LIPC::db2amplitude(12.0f), 3.98107f, 1e-4f);

    // The round trip starts at -140, above the floor where db2amplitude returns 0.
    for (float db = -140.0f; db <= 20.0f; db += 1.25f)
        EXPECT_NEAR(LIPC::amplitude2db(LIPC::db2amplitude(db)), db, 1e-3f);
}

TEST(Rounding, HalvesAwayFromZeroAndSafeExtremes)
{
    struct Case
    {
        float x;
        long r;
        bool b;
    };
    // Halves round away from zero (2.5 to 3, -2.5 to -3). NaN gives 0 and false. Magnitudes beyond
    // long's range, including +inf, saturate at long's max or min. In every case here toBool is
    // true exactly when the rounded value is nonzero.
    const Case cases[] = {
        {0.0f, 0, false},  {0.49f, 0, false}, {0.5f, 1, true},    {-0.5f, -1, true}, {-0.49f, 0, false},
        {2.5f, 3, true},   {-2.5f, -3, true}, {1e6f, 1000000, true}, {kNaN, 0, false},
        {1e30f, std::numeric_limits<long>::max(), true}, {-1e30f, std::numeric_limits<long>::min(), true},
        {kInf, std::numeric_limits<long>::max(), true},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(LIPC::round(c.x), c.r) << "x = " << c.x;
        EXPECT_EQ(LIPC::toBool(c.x), c.b) << "x = " << c.x;
    }
}

TEST(Ranges, LinearMappings)
{
    // Output is not clamped. A reversed target range flips the direction: 0.25 into {20,10} gives
    // 20 - 2.5 = 17.5.
    const float from[2] = {0.0f, 1.0f};
    const float to[2] = {10.0f, 20.0f};
    const float down[2] = {20.0f, 10.0f};
    EXPECT_FLOAT_EQ(LIPC::linearRescale(0.5f, from, to), 15.0f);
    EXPECT_FLOAT_EQ(LIPC::linearRescale(2.0f, from, to), 30.0f); // not clamped
    EXPECT_FLOAT_EQ(LIPC::linearRescale(0.25f, from, down), 17.5f);
    EXPECT_FLOAT_EQ(LIPC::linearRescale(15.0f, to, from), 0.5f);

    // dB maps linearly onto [0,1] over the range, so 0.5 of -60..12 is -60 + 36 = -24.
    const float range[2] = {-60.0f, 12.0f};
    EXPECT_FLOAT_EQ(LIPC::db2param(-60.0f, range), 0.0f);
    EXPECT_FLOAT_EQ(LIPC::db2param(12.0f, range), 1.0f);
    EXPECT_FLOAT_EQ(LIPC::param2db(0.5f, range), -24.0f);
    for (float d = -60.0f; d <= 12.0f; d += 3.0f)
        EXPECT_NEAR(LIPC::param2db(LIPC::db2param(d, range), range), d, 1e-4f);
}

} // namespace lipc_gain_test
