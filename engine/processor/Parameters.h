#pragma once
// The 15 DAW parameters.
//
// CQPParameter is the framework-facing object of one parameter index: the
// wrappers see identifiers "0" to "14" ("p0" to "p14" under LV2, whose
// parameter names may not start with a digit), and every value, text and
// property is answered by the processor's index-based operations. CQPParameterBlock holds the table (names, defaults, steps,
// flags) and the normalised values; it stores values as they come (the
// engine's reaction to a change lives in the processor's setParameter).
// Values are atomics: the DAW may set them from its audio thread while the
// editor reads them on the message thread.

#include "ParameterTexts.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>

class CKivoProcessor;

// Parameter indexes: the names the processor and the editor use for the
// table's own indexes.
using EQPParameter = QPParams::EParameter;
inline constexpr EQPParameter kParamVolume = QPParams::kVolume;
inline constexpr EQPParameter kParamStrength = QPParams::kStrength;
inline constexpr EQPParameter kParamAmbience = QPParams::kAmbience;
inline constexpr EQPParameter kParamSpace = QPParams::kSpace;
inline constexpr EQPParameter kParamDepth = QPParams::kDepth;
inline constexpr EQPParameter kParamFR = QPParams::kFrontRear;
inline constexpr EQPParameter kParamHeight = QPParams::kHeight;
inline constexpr EQPParameter kParamCenterLevel = QPParams::kCenterLevel;
inline constexpr EQPParameter kParamDivergence = QPParams::kDivergence;
inline constexpr EQPParameter kParamEQ = QPParams::kEQ;
inline constexpr EQPParameter kParamBass = QPParams::kBass;
inline constexpr EQPParameter kParamTreble = QPParams::kTreble;
inline constexpr EQPParameter kParamMute = QPParams::kMute;
inline constexpr EQPParameter kParamSolo = QPParams::kSolo;
inline constexpr EQPParameter kParamSpare = QPParams::kSpare;
inline constexpr int kNumQPParameters = QPParams::kNumParameters;

// Step count of a continuous parameter (the framework's default).
inline constexpr int kContinuousSteps = QPParams::kContinuousSteps;

// One row of the parameter table (ParameterTexts.h holds the table itself).
struct SQPParameterInfo
{
    const char* name;   // shown to the DAW
    float defaultValue; // normalised
    int numSteps;       // kContinuousSteps when continuous
    bool continuous;    // false for the switches and the spare
    bool automatable;   // the first twelve
};

class CQPParameterBlock
{
public:
    CQPParameterBlock() noexcept; // every value at its default

    // Table row of an index; an index outside 0..14 gets the table's answer
    // for an unknown index (no name, default 0, continuous).
    static const SQPParameterInfo& info(int index) noexcept;

    // Stored normalised value; 0 outside 0..14. Any thread, lock-free.
    float get(int index) const noexcept;
    // Stores a value (NaN is refused); indexes outside 0..14 are ignored.
    void set(int index, float value) noexcept;

    // Text of a value and value of a text (the table's text forms; empty / 0
    // outside 0..14).
    static juce::String textForValue(int index, float value);
    static float valueForText(int index, const juce::String& text);

private:
    std::array<std::atomic<float>, kNumQPParameters> _values; // normalised values
};

// One DAW parameter, forwarding to the processor's index-based operations.
class CQPParameter final : public juce::AudioProcessorParameterWithID
{
public:
    CQPParameter(CKivoProcessor& owner, int index);

    // The identifier for an index under the wrapper that loaded `owner`.
    static juce::String identifierFor(const CKivoProcessor& owner, int index);

    float getValue() const override;
    void setValue(float newValue) override;
    float getDefaultValue() const override;
    juce::String getName(int maximumStringLength) const override;
    juce::String getLabel() const override;
    int getNumSteps() const override;
    bool isDiscrete() const override;
    juce::String getText(float normalisedValue, int maximumStringLength) const override;
    float getValueForText(const juce::String& text) const override;
    bool isAutomatable() const override;

private:
    CKivoProcessor& _processor; // owner of the parameter
    int _index;                 // parameter index, 0..14
};
