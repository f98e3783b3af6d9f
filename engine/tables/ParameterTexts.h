#pragma once
// The 15 DAW parameters as a table: names, defaults, step counts, the
// continuous and automatable flags, and the two text conversions (text for a
// value, value for a typed text).
//
// Values are normalised floats. Every function answers any index: one outside
// 0..14 has an empty name and text, default 0, value 0 for any text and the
// continuous step count, and counts as continuous and automatable (what the
// framework assumes of a parameter it does not know). Texts for values
// outside 0..1 are well defined too; a NaN or infinity never reaches an
// integer conversion. Values read from a text are not clamped to 0..1, but
// they are always finite: an infinite result becomes the end of the range it
// points to (1 or 0), a NaN 0.
//
// Pure functions without state: any thread. The text functions allocate (they
// return std::string) and so stay off the audio thread; AmbienceIndex and
// the table look-ups do not allocate.

#include <string>

namespace QPParams {

enum EParameter : int
{
    kVolume = 0,
    kStrength = 1,
    kAmbience = 2,
    kSpace = 3,
    kDepth = 4,
    kFrontRear = 5,
    kHeight = 6,
    kCenterLevel = 7,
    kDivergence = 8,
    kEQ = 9,
    kBass = 10,
    kTreble = 11,
    kMute = 12,
    kSolo = 13,
    kSpare = 14,
    kNumParameters = 15,
};

// Step count of a continuous parameter (the framework's default, the largest
// 32-bit signed integer).
inline constexpr int kContinuousSteps = 2147483647;
// Number of Ambience positions (4 rooms x 2 variants).
inline constexpr int kNumAmbienceIndexes = 8;

// "Volume", "Strength", ..., "---"; "" outside 0..14.
const char* GetParameterName(int index) noexcept;
// Volume 0.75 (0 dB on the fader law), Ambience 0.3 ("Medium 1"), EQ 1
// (on), Divergence and the other switches 0, the rest 0.5.
float GetParameterDefaultValue(int index) noexcept;
// Ambience 8, EQ, Mute, Solo and the spare 2, the rest kContinuousSteps.
int GetParameterNumSteps(int index) noexcept;
// False for EQ, Mute, Solo and the spare.
bool GetParameterIsContinuous(int index) noexcept;
// False for Mute, Solo and the spare.
bool IsParameterAutomatable(int index) noexcept;

// The text the DAW shows for a value.
std::string GetParameterTextForValue(int index, float value);
// The value of a typed text; a null text reads as "".
float GetParameterValueForText(int index, const char* text) noexcept;

// Ambience position of a value: trunc(8x) in double precision, limited to
// 0..7 (a NaN gives 0). Room = index / 2; variant 1 (convolution) when the
// index is even.
int AmbienceIndex(float x) noexcept;

// One decimal, halves away from zero: 0.46 "0.5", -0.46 "-0.5", 12.34
// "12.3", -6 "-6.0", anything in (-0.05, 0.05) "0.0".
std::string FloatDot1(float v);
// Two decimals, halves away from zero: 0.5 "0.50", 1 "1.00", 0.004 "0.00".
std::string FloatDot2(float v);

// The number at the start of a text the way the framework's string reads it:
// leading white space, a sign, digits with one decimal point and an exponent,
// or "inf" / "nan" in any case; 0 when no number starts the text. A NaN
// reads as 0; an infinity (written out, or a number beyond the float range)
// stays infinite.
float LeadingNumber(const char* text) noexcept;

} // namespace QPParams
