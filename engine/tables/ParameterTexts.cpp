/*
 * Keeps one table row per parameter, holding its kind, and dispatches both text conversions on
 * that kind. Value to text rounds in single precision, then prints an integer with a point
 * inserted, so printf's own rounding applies only to the center level. Text to value reads the
 * leading number with LeadingNumber, inverts the kind's linear map, and passes the result through
 * finiteValue. Ambience text is built from AmbienceIndex and read back from a room prefix and a
 * variant digit. No function keeps state.
 */
#include "ParameterTexts.h"

#include "lipc/lipc_gain.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace QPParams {

namespace {

// How a parameter maps its value to a number in its text, and back.
enum class EKind
{
    volume,      // fader law in dB, "-inf" at 0
    dbSpan12,    // 12x - 6, one decimal
    dbSpan6,     // 6x - 3, one decimal
    centerLevel, // 12x - 6, "%.1f"
    plain,       // x, two decimals
    ambience,    // room and variant
    eqSwitch,    // "On"/"Off", any text containing a yes word is on
    exactSwitch, // "On"/"Off", only a yes word itself is on
    spare,       // "---"
};

struct SParameter
{
    const char* name;
    float defaultValue;
    int numSteps;
    bool continuous;
    bool automatable;
    EKind kind;
};

// The default Volume is the 0 dB position of the fader law.
constexpr float kVolumeDefault = 0.75f;

// Indexed directly by EParameter after valid() checks the index, so the row order must match that
// enum.
constexpr SParameter s_parameters[kNumParameters] = {
    {"Volume", kVolumeDefault, kContinuousSteps, true, true, EKind::volume},
    {"Strength", 0.5f, kContinuousSteps, true, true, EKind::dbSpan12},
    {"Ambience", 0.3f, kNumAmbienceIndexes, true, true, EKind::ambience},
    {"Space", 0.5f, kContinuousSteps, true, true, EKind::dbSpan12},
    {"Depth", 0.5f, kContinuousSteps, true, true, EKind::plain},
    {"F/R", 0.5f, kContinuousSteps, true, true, EKind::dbSpan6},
    {"Height", 0.5f, kContinuousSteps, true, true, EKind::dbSpan6},
    {"CenterLevel", 0.5f, kContinuousSteps, true, true, EKind::centerLevel},
    {"Divergence", 0.0f, kContinuousSteps, true, true, EKind::plain},
    {"EQ", 1.0f, 2, false, true, EKind::eqSwitch}, // on: what a fresh instance plays
    {"Bass", 0.5f, kContinuousSteps, true, true, EKind::dbSpan12},
    {"Treble", 0.5f, kContinuousSteps, true, true, EKind::dbSpan12},
    {"Mute", 0.0f, 2, false, false, EKind::exactSwitch},
    {"Solo", 0.0f, 2, false, false, EKind::exactSwitch},
    {"---", 0.0f, 2, false, false, EKind::spare},
};

// Indexed by AmbienceIndex / 2; the order must match the bases 0, 2, 4 and 6 that ambienceFromText
// assigns.
constexpr const char* s_roomNames[kNumAmbienceIndexes / 2] = {"Small", "Medium", "Large", "Open"};

bool valid(int index) noexcept { return index >= 0 && index < kNumParameters; }

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoreCase(const char* text, const char* prefix) noexcept
{
    // The loop ends at the end of the prefix. A shorter text mismatches at its terminator, so the
    // loop never reads past it.
    for (; *prefix != '\0'; ++text, ++prefix)
        if (lower(*text) != lower(*prefix))
            return false;
    return true;
}

bool equalsIgnoreCase(const char* a, const char* b) noexcept
{
    // Equal lengths plus a matching prefix mean full equality; for example, "ON" equals "on" but
    // "one" does not.
    return std::strlen(a) == std::strlen(b) && startsWithIgnoreCase(a, b);
}

bool containsIgnoreCase(const char* text, const char* word) noexcept
{
    for (; *text != '\0'; ++text)
        if (startsWithIgnoreCase(text, word))
            return true;
    return false;
}

// Accepts space and tab through carriage return, independent of the locale.
bool isWhitespace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Integer r with the point inserted before its last `decimals` digits; the
// magnitude is zero-padded to decimals + 1 digits.
std::string withPoint(long long r, int decimals)
{
    char digits[32];
    // The sign counts in the field width of "%0*lld". For example, r = -5 with 1 decimal prints
    // "-05", which becomes "-0.5".
    const int width = decimals + 1 + (r < 0 ? 1 : 0);
    const int length = std::snprintf(digits, sizeof digits, "%0*lld", width, r);
    char text[sizeof digits + 1];
    // The zero padding leaves at least one digit before the point; for example, 1234 with 1
    // decimal gives "123.4".
    const std::size_t head = static_cast<std::size_t>(length - decimals);
    std::memcpy(text, digits, head);
    text[head] = '.';
    std::memcpy(text + head + 1, digits + head, static_cast<std::size_t>(decimals) + 1); // with the NUL
    return text;
}

// Truncates toward zero; NaN reads as 0 and the magnitude is limited so that
// the conversion to an integer is always defined.
long long truncated(float y) noexcept
{
    constexpr double kLimit = 1e15;
    if (std::isnan(y))
        return 0;
    const double d = static_cast<double>(y);
    // Clamps to ±1e15 before truncating, so the cast to long long is always defined.
    return static_cast<long long>(std::trunc(d > kLimit ? kLimit : (d < -kLimit ? -kLimit : d)));
}

// Scaled by 10^decimals, rounded half away from zero in single precision
// (as the value was computed), printed with the point put back.
std::string decimalText(float v, float scale, int decimals, const char* zero)
{
    const float y = v * scale;
    // Anything that would round to zero returns the zero text, so no "-0.0" appears. Otherwise a
    // half is added away from zero: 4.6 becomes 5.1, then 5, then "0.5", and -4.6 gives "-0.5".
    if (std::isnan(y) || (y >= -0.5f && y < 0.5f))
        return zero;
    return withPoint(truncated(y > 0 ? y + 0.5f : y - 0.5f), decimals);
}

// A value read from a text is never left infinite or NaN.
float finiteValue(float v) noexcept
{
    if (std::isnan(v))
        return 0.0f;
    if (std::isinf(v))
        return v > 0 ? 1.0f : 0.0f;
    return v;
}

float ambienceFromText(const char* text) noexcept
{
    int base = 0;
    // Text with no room prefix keeps base 0, the first room.
    if (startsWithIgnoreCase(text, "Small"))
        base = 0;
    else if (startsWithIgnoreCase(text, "Medium"))
        base = 2;
    else if (startsWithIgnoreCase(text, "Large"))
        base = 4;
    else if (startsWithIgnoreCase(text, "Open"))
        base = 6;
    // Variant 2 applies only when a '2' appears and no '1' does. For example, "Medium 2" gives 3,
    // that is 0.375, which AmbienceIndex reads back as 3, while "Large 12" stays at 4.
    if (std::strchr(text, '1') == nullptr && std::strchr(text, '2') != nullptr)
        base += 1;
    return static_cast<float>(base) / static_cast<float>(kNumAmbienceIndexes);
}

} // namespace

const char* GetParameterName(int index) noexcept { return valid(index) ? s_parameters[index].name : ""; }

float GetParameterDefaultValue(int index) noexcept { return valid(index) ? s_parameters[index].defaultValue : 0.0f; }

int GetParameterNumSteps(int index) noexcept { return valid(index) ? s_parameters[index].numSteps : kContinuousSteps; }

bool GetParameterIsContinuous(int index) noexcept { return valid(index) ? s_parameters[index].continuous : true; }

bool IsParameterAutomatable(int index) noexcept { return valid(index) ? s_parameters[index].automatable : true; }

int AmbienceIndex(float x) noexcept
{
    // 2 * 4 is kNumAmbienceIndexes. For example, 0.3 gives 2.4, then 2 ("Medium 1"); 1.0 gives 8,
    // limited to 7; a negative value or NaN gives 0; +inf gives 7.
    const double k = std::trunc(static_cast<double>(x) * 2 * 4);
    if (std::isnan(k) || k < 0)
        return 0;
    return k > kNumAmbienceIndexes - 1 ? kNumAmbienceIndexes - 1 : static_cast<int>(k);
}

std::string FloatDot1(float v) { return decimalText(v, 10.0f, 1, "0.0"); }

std::string FloatDot2(float v) { return decimalText(v, 100.0f, 2, "0.00"); }

std::string GetParameterTextForValue(int index, float x)
{
    if (!valid(index))
        return {};
    switch (s_parameters[index].kind)
    {
    case EKind::volume:
        // Only an exact 0 shows "-inf"; any other value is converted to dB by LIPC and printed
        // with one decimal.
        return x == 0.0f ? "-inf" : FloatDot1(LIPC::PTgainParameterTodB(x));
    case EKind::dbSpan12:
        // Examples: 0 gives "-6.0", 0.5 gives "0.0" and 1 gives "6.0".
        return FloatDot1(12.0f * x - 6.0f);
    case EKind::dbSpan6:
        return FloatDot1(6.0f * x - 3.0f);
    case EKind::centerLevel:
    {
        char text[64];
        // Formatted by snprintf from the double rather than by decimalText. Any finite float
        // printed with "%.1f" fits in the 64 bytes.
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(12.0f * x - 6.0f));
        return text;
    }
    case EKind::plain:
        return FloatDot2(x);
    case EKind::ambience:
    {
        const int k = AmbienceIndex(x);
        // An even index gives variant " 1" and an odd index gives " 2"; for example, 0.3 gives
        // index 2, "Medium 1".
        return std::string(s_roomNames[k / 2]) + (k % 2 != 0 ? " 2" : " 1");
    }
    case EKind::eqSwitch:
    case EKind::exactSwitch:
        return x >= 0.5f ? "On" : "Off";
    case EKind::spare:
        return "---";
    }
    return {};
}

float GetParameterValueForText(int index, const char* text) noexcept
{
    if (!valid(index))
        return 0.0f;
    if (text == nullptr)
        text = "";
    switch (s_parameters[index].kind)
    {
    case EKind::volume:
        // The case-sensitive exact match of "-inf" or "Off" gives 0 before any number is read;
        // other text goes through LeadingNumber and the LIPC conversion.
        if (std::strcmp(text, "-inf") == 0 || std::strcmp(text, "Off") == 0)
            return 0.0f;
        return finiteValue(LIPC::dBToPTGainParameter(LeadingNumber(text)));
    case EKind::dbSpan12:
    case EKind::centerLevel:
        // Inverts 12x - 6 without clamping: "6" gives 1, "-6" gives 0 and "9" gives 1.25.
        return finiteValue((LeadingNumber(text) + 6.0f) / 12.0f);
    case EKind::dbSpan6:
        return finiteValue((LeadingNumber(text) + 3.0f) / 6.0f);
    case EKind::plain:
        return finiteValue(LeadingNumber(text));
    case EKind::ambience:
        return ambienceFromText(text);
    case EKind::eqSwitch:
        // Case-insensitive "on" or "yes" anywhere, or any '1', turns the switch on; "Enabled 1"
        // gives 1 and "Off" gives 0.
        return containsIgnoreCase(text, "on") || std::strchr(text, '1') != nullptr || containsIgnoreCase(text, "yes")
                   ? 1.0f
                   : 0.0f;
    case EKind::exactSwitch:
        // Only the whole text counts here, so " on" and "On!" give 0.
        return equalsIgnoreCase(text, "on") || std::strcmp(text, "1") == 0 || equalsIgnoreCase(text, "yes") ? 1.0f
                                                                                                           : 0.0f;
    case EKind::spare:
        return 0.0f;
    }
    return 0.0f;
}

float LeadingNumber(const char* text) noexcept
{
    if (text == nullptr)
        return 0.0f;
    const char* p = text;
    while (isWhitespace(*p))
        ++p;
    bool negative = false;
    // The sign is taken here so that only unsigned digits reach std::from_chars, which does not
    // accept a leading '+'; the sign is applied at the end.
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    // Tested after the sign, by prefix: "-nan" gives 0 and "-Infinity" gives -inf.
    if (startsWithIgnoreCase(p, "nan"))
        return 0.0f;
    if (startsWithIgnoreCase(p, "inf"))
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();

    // Digits with at most one point, then an exponent when digits follow it.
    const char* start = p;
    bool point = false;
    bool digits = false;
    // Accepts digits and only the first point: "1.2.3" reads as 1.2, and "." alone has no digits
    // and gives 0.
    for (; isDigit(*p) || (*p == '.' && !point); ++p)
    {
        point = point || *p == '.';
        digits = digits || isDigit(*p);
    }
    if (!digits)
        return 0.0f;
    const char* mantissaEnd = p;
    // The exponent is consumed only when digits follow it, so "2e" and "2e+" read as 2.
    if (*p == 'e' || *p == 'E')
    {
        const char* q = p + 1;
        if (*q == '-' || *q == '+')
            ++q;
        if (isDigit(*q))
        {
            while (isDigit(*q))
                ++q;
            p = q;
        }
    }

    double value = 0.0;
    // Parses exactly start..p; a parse that stops early, or any error other than out of range,
    // gives 0.
    const auto [end, ec] = std::from_chars(start, p, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range)
    {
        // Too large or too small for a double: tell them apart by the
        // exponent sign and where the first significant digit stands.
        long long decimalExponent = 0;
        if (p != mantissaEnd)
        {
            const char* e = mantissaEnd + 1;
            const bool negativeExponent = *e == '-';
            if (*e == '-' || *e == '+')
                ++e;
            // Accumulation stops once the exponent reaches 100000, which keeps the long long from
            // overflowing on very long exponents.
            for (; e != p && decimalExponent < 100000; ++e)
                decimalExponent = decimalExponent * 10 + (*e - '0');
            decimalExponent = negativeExponent ? -decimalExponent : decimalExponent;
        }
        long long leading = 0; // digits before the point, or minus the zeros after it
        const char* d = start;
        while (d != mantissaEnd && (*d == '0' || *d == '.'))
            ++d;
        const char* dot = static_cast<const char*>(std::memchr(start, '.', static_cast<std::size_t>(mantissaEnd - start)));
        if (dot == nullptr)
            dot = mantissaEnd;
        // For example, "123.4" gives 3 and "0.001" gives -2. Then "1e400" gives 1 + 400 > 0, which
        // is infinity, and "0.001e-400" gives -402, which is 0.
        leading = d < dot ? dot - d : -(d - dot - 1);
        value = leading + decimalExponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    else if (ec != std::errc() || end != p)
    {
        return 0.0f;
    }
    // Beyond the float range the result becomes infinite rather than overflowing in the cast; for
    // example, "1e39" gives +inf.
    if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        value = std::numeric_limits<double>::infinity();
    return static_cast<float>(negative ? -value : value);
}

} // namespace QPParams
