#include "lipc/lipc_gain.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace LIPC {

namespace {

// Fixed points of the fader law: the curve the DAW faders follow. Between two
// neighbours the table runs on a straight line, stored in hundredths of a dB.
struct FaderKnot
{
    int index;
    double db;
};

constexpr FaderKnot kFaderKnots[] = {
    {0, -144.0},   {1, -138.0},  {2, -133.0},  {3, -127.0},  {4, -122.0},  {5, -117.0},   {6, -111.0},
    {7, -106.0},   {8, -100.0},  {9, -95.4},   {10, -90.0},  {16, -84.0},  {32, -72.7},   {33, -72.0},
    {64, -62.0},   {128, -41.3}, {132, -40.0}, {256, -29.95}, {380, -19.9}, {384, -19.7},  {512, -13.1},
    {640, -6.5},   {735, -1.6},  {736, -1.55}, {766, -0.05}, {767, 0.0},   {768, 0.05},   {783, 0.8},
    {800, 1.57},   {896, 6.05},  {1022, 11.95}, {1023, 12.0},
};

constexpr double roundToHundredths(double v)
{
    const double scaled = v * 100.0;
    const long long whole = static_cast<long long>(scaled < 0.0 ? scaled - 0.5 : scaled + 0.5);
    return static_cast<double>(whole) / 100.0;
}

constexpr std::array<float, kFaderPoints> buildFaderTable()
{
    std::array<float, kFaderPoints> table{};
    constexpr std::size_t knots = sizeof(kFaderKnots) / sizeof(kFaderKnots[0]);
    for (std::size_t k = 0; k + 1 < knots; ++k)
    {
        const FaderKnot a = kFaderKnots[k];
        const FaderKnot b = kFaderKnots[k + 1];
        for (int i = a.index; i <= b.index; ++i)
        {
            const double t = static_cast<double>(i - a.index) / static_cast<double>(b.index - a.index);
            table[static_cast<std::size_t>(i)] = static_cast<float>(roundToHundredths(a.db + (b.db - a.db) * t));
        }
    }
    return table;
}

constexpr bool faderTableIsValid(const std::array<float, kFaderPoints>& t)
{
    if (t[0] != kMinDb || t[kFaderUnityIndex] != 0.0f || t[kFaderPoints - 1] != kMaxFaderDb)
        return false;
    for (int i = 1; i < kFaderPoints; ++i)
        if (!(t[static_cast<std::size_t>(i)] > t[static_cast<std::size_t>(i - 1)]))
            return false;
    return true;
}

static_assert(faderTableIsValid(buildFaderTable()), "fader law must rise strictly from -144 to +12 dB with 0 dB at 767");

} // namespace

constinit const std::array<float, kFaderPoints> scPT11GainTodB = buildFaderTable();

long round(float x) noexcept
{
    if (std::isnan(x))
        return 0;
    // 2^63 as a float: lroundf has no defined result from there on.
    constexpr float limit = static_cast<float>(std::numeric_limits<long>::max());
    if (x >= limit)
        return std::numeric_limits<long>::max();
    if (x < -limit)
        return std::numeric_limits<long>::min();
    return std::lroundf(x);
}

bool toBool(float x) noexcept
{
    return round(x) != 0;
}

float amplitude2db(float a) noexcept
{
    if (a > kMinAmplitude)
        return 20.0f * std::log10(a);
    return kMinDb;
}

float db2amplitude(float d) noexcept
{
    if (d > kMinDb)
        return std::pow(10.0f, d / 20.0f);
    return 0.0f;
}

float PTgainParameterTodB(float p) noexcept
{
    // NaN fails this test too, so it lands on the floor instead of becoming an
    // index.
    if (!(p > 0.0f))
        return kMinDb;
    if (p > 1.0f)
        return kMaxFaderDb;
    if (p == 0.75f)
        return 0.0f;
    // In double the product is exact, so positions just below 1 stay below
    // row 1023 instead of rounding onto it.
    const double x = static_cast<double>(p) * (kFaderPoints - 1);
    int i = static_cast<int>(x); // 0 <= x <= 1023 here
    if (i > kFaderPoints - 1)
        i = kFaderPoints - 1;
    const auto& t = scPT11GainTodB;
    const auto at = static_cast<std::size_t>(i);
    if (i <= kFaderPoints - 3)
        return t[at] + (t[at + 1] - t[at]) * static_cast<float>(x - i);
    return t[at];
}

float dBToPTGainParameter(float d) noexcept
{
    if (std::isnan(d) || d <= kMinDb)
        return 0.0f;
    if (d == 0.0f)
        return 0.75f;
    const auto& t = scPT11GainTodB;
    constexpr float last = static_cast<float>(kFaderPoints - 1);
    std::size_t lo = 0;
    // The steps add up to 1023, so every probe stays inside the table.
    for (std::size_t step = 512; step >= 1; step >>= 1)
    {
        const std::size_t m = lo + step;
        if (d > t[m])
            lo = m;
        else if (d == t[m])
            return static_cast<float>(m) / last;
    }
    if (lo >= static_cast<std::size_t>(kFaderPoints - 1))
        return 1.0f;
    return (static_cast<float>(lo) + (d - t[lo]) / (t[lo + 1] - t[lo])) / last;
}

float linearRescale(float x, const float* from, const float* to) noexcept
{
    return (x - from[0]) * ((to[1] - to[0]) / (from[1] - from[0])) + to[0];
}

float db2param(float d, const float* range) noexcept
{
    return (d - range[0]) * (1.0f / (range[1] - range[0]));
}

float param2db(float p, const float* range) noexcept
{
    return (range[1] - range[0]) * p + range[0];
}

} // namespace LIPC
