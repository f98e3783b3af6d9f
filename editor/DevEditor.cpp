/*
 * A two-sided developer editor: the left side holds engine controls and the right side holds
 * customer controls. The whole editor is driven by static tables of sections, and each slider or
 * toggle row has two plain functions: one reads its value from an SQPState snapshot, the other
 * writes a change through the CQPControl model or through the processor's DAW parameter objects.
 * Construction walks the tables to create and place every control. A timer polls the control
 * model's change flag and repaints every row from a fresh snapshot. Slider and button callbacks
 * search the sections in a fixed order and run the first row whose control matches.
 */
#include "DevEditor.h"

#include "Channels.h"
#include "DevLookAndFeel.h"
#include "KitResources.h"
#include "KivoProcessor.h"
#include "PluginProcessor.h"
#include "QPControl.h"
#include "lipc/lipc_gain.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

using E = CDevEditor;
using Row = CDevEditor::SSliderRow;
using Toggle = CDevEditor::SToggleRow;
using Section = CDevEditor::SSection;
constexpr auto kH = CDevEditor::EKind::horizontal;
constexpr auto kV = CDevEditor::EKind::vertical;
constexpr auto kKnob = CDevEditor::EKind::knob;
// The default floorDb of a row: a fader value at or below it counts as off.
constexpr float kF = CDevEditor::kFloorDb;

// A state string field read as text: never past its array.
template <std::size_t N>
std::string_view boundedText(const char (&field)[N]) noexcept
{
    // strnlen stops at N, so a field that fills its array with no terminator reads as all N
    // characters.
    return {field, ::strnlen(field, N)};
}

// Radio-group helper: on when the value names this toggle, else leave it.
constexpr int onIf(bool names) noexcept { return names ? 1 : -1; }
// Unlike onIf, both results are 0 or more, so _FromState always sets a toggle that uses flag.
constexpr int flag(bool on) noexcept { return on ? 1 : 0; }

// The customer side sends DAW parameters through the parameter objects, as
// a DAW's own control would.
void sendParameter(CDevEditor& e, int index, float value)
{
    // An index outside the processor's parameter list is dropped without effect.
    const auto& params = e.getProcessor()->getParameters();
    if (index >= 0 && index < params.size())
        params[index]->setValueNotifyingHost(value);
}

// Reads the current toggle states of the four rooms and HQ, so a click is sent with the state it
// has just set; all five go out as DAW parameter 2.
void sendAmbience(CDevEditor& e)
{
    sendParameter(e, 2,
                  CDevEditor::_AmbienceParameter(e.roomSmall.getToggleState(), e.roomMedium.getToggleState(),
                                                 e.roomLarge.getToggleState(), e.roomOpen.getToggleState(),
                                                 e.hq.getToggleState()));
}

// Dereferenced without a check; the dispatchers that reach the row functions return first when the
// editor's control is null.
CQPControl& ctl(CDevEditor& e) { return *e.getControl(); }

// A radio group of toggles over one mode: its JUCE radio id and click rules
// (as SToggleRow has them), the mode it shows, and how a click selects one.
struct SModeGroup
{
    // JUCE radio group id; 0 means no group.
    int radio;
    // onlyWhenOn: a click that turns the toggle off does nothing (see buttonClicked).
    // refreshVisibility: _HideShow runs after the click.
    bool onlyWhenOn, refreshVisibility;
    // Reads the mode the group currently holds, from the snapshot or, for threading, from
    // elsewhere.
    int (*held)(const CDevEditor& e, const SQPState& s);
    void (*select)(CDevEditor& e, int mode);
};

// onlyWhenOn is set, so clicking the lit room toggle off sends nothing.
constexpr SModeGroup kLateRooms{3, true, false, [](const E&, const SQPState& s) { return int{s.nLateRoom}; },
                                [](E& e, int m) { ctl(e)._SetLateRoom(m); }};
constexpr SModeGroup kCentreModes{1, false, true, [](const E&, const SQPState& s) { return int{s.nCenterMode}; },
                                  [](E& e, int m) { ctl(e).SetCenterMode(m); }};
// The rooms and HQ are one DAW parameter: a click sends them all.
constexpr SModeGroup kCustomerRooms{8, false, false, [](const E&, const SQPState& s) { return int{s.nRoomIndex}; },
                                    [](E& e, int) { sendAmbience(e); }};
// Threading is read from the global g_nThreading rather than from the state snapshot.
constexpr SModeGroup kThreadings{9, false, false, [](const E&, const SQPState&) { return g_nThreading; },
                                 [](E& e, int m) { e.getProcessor()->SetThreading(m); }};
constexpr SModeGroup kInputModes{5, false, true, [](const E&, const SQPState& s) { return int{s.nInputMode}; },
                                 [](E& e, int m) { ctl(e).SetInputMode(m); }};
// Through the processor, so the session's layout parameter and send count
// follow the mode.
constexpr SModeGroup kOutputModes{6, false, true, [](const E&, const SQPState& s) { return int{s.nOutputMode}; },
                                  [](E& e, int m) { e.getProcessor()->SetOutputMode(m); }};

// The toggle of `mode` in `group`: on while the group holds it. The mode is
// a template argument so that the row gets plain functions of its own.
template <const SModeGroup& group, int mode>
constexpr Toggle modeToggle(const char* caption, juce::ToggleButton E::*member, int x, int y, int w, int h)
{
    // The two nulls are the shown and click slots, filled in on the next two lines.
    Toggle row{caption, member, x, y, w, h, group.radio, group.onlyWhenOn, group.refreshVisibility, nullptr, nullptr};
    // Gives 1 when the held mode is this toggle's mode and -1 otherwise, so _FromState only ever
    // lights the matching toggle and never clears one directly.
    row.shown = [](const E& e, const SQPState& s) { return onIf(group.held(e, s) == mode); };
    // The clicked toggle's mode is passed to the group's select function, whatever the toggle's
    // new state.
    row.click = [](E& e, bool) { group.select(e, mode); };
    return row;
}

// A slider of one effect group's value in a state array (the added
// centres' trims and gains): shown from (s.*field)[group], set with
// (control.*set)(group, v).
template <auto field, void (CQPControl::*set)(int, float), int group>
Row groupSlider(const char* name, juce::Slider E::*member, int x, int y, int w, int h, CDevEditor::EKind kind,
                double minimum, double maximum)
{
    // A fader row with step 0.1: it is not skipped in any group, it shows through _SetFader
    // against floor kF, and its text box is 28 wide. shown and change are filled in below.
    Row row{name, member, nullptr, x, y, w, h, kind, minimum, maximum, 0.1, false, false, kF, 28, nullptr, nullptr};
    // field points to an array member of SQPState; group picks the element, e.g. fTrimDb[6] for
    // "Trim HC".
    row.shown = [](const SQPState& s, int) { return (s.*field)[group]; };
    row.change = [](E& e, int, float v) { (ctl(e).*set)(group, v); };
    return row;
}
template <int group>
Row trimKnob(const char* name, juce::Slider E::*member, int x, int y, int w, int h)
{
    // Trims run from -6 to 6 dB and are written with _SetTrim for the same group index they are
    // read from.
    return groupSlider<&SQPState::fTrimDb, &CQPControl::_SetTrim, group>(name, member, x, y, w, h, kKnob, -6.0, 6.0);
}
template <int group>
Row gainFader(const char* name, juce::Slider E::*member, int x, int y, int w, int h)
{
    // Effect gains run from -10 to 6 dB and are written with _SetEffGain.
    return groupSlider<&SQPState::fEffGainDb, &CQPControl::_SetEffGain, group>(name, member, x, y, w, h, kV, -10.0,
                                                                               6.0);
}

// Channel maps of the surround-layout presets: host channel k gets label m[k].
constexpr int kMapC24[] = {kLabelL, kLabelC, kLabelR, kLabelLs, kLabelRs, kLabelLFE};
// A six-channel preset: host channel 2 gets C here, while in the C|24 map it gets R.
constexpr int kMapSMPTE[] = {kLabelL, kLabelR, kLabelC, kLabelLFE, kLabelLs, kLabelRs};
constexpr int kMapDTS[] = {kLabelL, kLabelR, kLabelLs, kLabelRs, kLabelC, kLabelLFE};
// -1 is the label the routing menu shows as "Off", so host channels 1 and 3 carry nothing in this
// preset.
constexpr int kMapD[] = {kLabelL, -1, kLabelC, -1, kLabelR, kLabelLs, kLabelRs, kLabelLFE};

} // namespace

// --- section tables --------------------------------------------------------------------------------------------------

std::span<const CDevEditor::SSection* const> CDevEditor::allSections()
{
    // Gate is read from and written to the processor itself, not the control model; radio 0 means
    // it is in no group.
    static const Toggle infoToggles[] = {
        {"Gate", &E::gate, 514, 6, 50, 16, 0, false, false,
         [](const E& e, const SQPState&) { return flag(e.getProcessor()->isGateOn()); },
         [](E& e, bool on) { e.getProcessor()->setGateOn(on); }},
    };

    // Spread is a plain-value row (no floor), so its full 0.5 to 3.0 range is shown as is.
    static const Row earlySliders[] = {
        {"Spread", &E::spread, nullptr, 20, 121, 30, 50, kKnob, 0.5, 3.0, 0.05, false, true, kF, 28,
         [](const SQPState& s, int) { return s.fTapSpread; }, [](E& e, int, float v) { ctl(e)._SetTDSpread(v); }},
        {"Dry", &E::globalDry, nullptr, 20, 179, 28, 181, kV, -20.0, 6.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int) { return s.fGlobalDryDb; }, [](E& e, int, float v) { ctl(e)._SetGlobalDry(v); }},
        {"Early", &E::globalEarly, nullptr, 50, 179, 28, 181, kV, -20.0, 6.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int) { return s.fGlobalEarlyDb; },
         [](E& e, int, float v) { ctl(e)._SetGlobalEarly(v); }},
    };
    // Ambience 1 lights for every table index except 2, so any unknown index shows as Ambience 1.
    static const Toggle earlyToggles[] = {
        {"On", &E::earlyOn, 20, 56, 80, 25, 0, false, false,
         [](const E&, const SQPState& s) { return flag(s.bTapDelayOn != 0); },
         [](E& e, bool on) { ctl(e)._SetTapDelay(on); }},
        {"Ambience 1", &E::ambience1, 20, 78, 80, 25, 2, false, false,
         [](const E&, const SQPState& s) { return onIf(s.nTapTableIndex != 2); },
         [](E& e, bool) { ctl(e)._SetTDAmbienceFile(1); }},
        {"Ambience 2", &E::ambience2, 20, 96, 80, 25, 2, false, false,
         [](const E&, const SQPState& s) { return onIf(s.nTapTableIndex == 2); },
         [](E& e, bool) { ctl(e)._SetTDAmbienceFile(2); }},
    };

    // The Mono/Stereo/Sides row negates in both directions: a state of 0.4 shows as -0.4, and
    // dragging to -0.4 sends 0.4. The knob therefore runs opposite to the stored sign, and the
    // round trip stays consistent.
    static const Row lateSliders[] = {
        {"Center / Stereo / Sides", &E::lateCS, nullptr, 118, 92, 163, 16, kH, -1.0, 1.0, 0.05, false, true, kF, 28,
         [](const SQPState& s, int) { return s.fLateCS; }, [](E& e, int, float v) { ctl(e)._SetLateCS(v); }},
        {"Mono / Stereo / Sides", &E::lateMS, nullptr, 118, 125, 163, 16, kH, -1.0, 1.0, 0.05, false, true, kF, 28,
         [](const SQPState& s, int) { return -s.fLateMS; }, [](E& e, int, float v) { ctl(e)._SetLateMS(-v); }},
        {"Lowpass", &E::lateLowpass, nullptr, 118, 158, 163, 16, kH, 4.0, 20.0, 1.0, false, true, kF, 28,
         [](const SQPState& s, int) { return s.fLateLowpassKHz; },
         [](E& e, int, float v) { ctl(e)._SetLateLowpass(v); }},
        {"High", &E::lateHigh, nullptr, 168, 186, 50, 50, kKnob, 0.05, 1.0, 0.01, false, true, kF, 48,
         [](const SQPState& s, int) { return s.fLateRTHiFac; }, [](E& e, int, float v) { ctl(e)._SetLateRTHiFac(v); }},
        {"RT 60", &E::lateRT60, nullptr, 168, 246, 50, 50, kKnob, 0.1, 2.0, 0.02, false, true, kF, 48,
         [](const SQPState& s, int) { return s.fLateRT60; }, [](E& e, int, float v) { ctl(e)._SetLateRT60(v); }},
        {"Low", &E::lateLow, nullptr, 168, 306, 50, 50, kKnob, 1.0, 10.0, 0.1, false, true, kF, 48,
         [](const SQPState& s, int) { return s.fLateRTLowFac; },
         [](E& e, int, float v) { ctl(e)._SetLateRTLowFac(v); }},
        {"Master", &E::lateMaster, nullptr, 253, 179, 28, 181, kV, -20.0, 6.0, 0.5, false, false, kF, 28,
         [](const SQPState& s, int) { return s.fGlobalLateDb; }, [](E& e, int, float v) { ctl(e)._SetGlobalLate(v); }},
    };
    // Modes run top to bottom from 2 (Large) to 0 (Small); "On" is a plain switch outside the
    // radio group.
    static const Toggle lateToggles[] = {
        {"On", &E::lateOn, 118, 56, 80, 25, 0, false, false,
         [](const E&, const SQPState& s) { return flag(s.bLateOn != 0); }, [](E& e, bool on) { ctl(e)._SetLate(on); }},
        modeToggle<kLateRooms, 2>("Large", &E::lateLarge, 118, 226, 50, 25),
        modeToggle<kLateRooms, 1>("Medium", &E::lateMedium, 118, 251, 50, 25),
        modeToggle<kLateRooms, 0>("Small", &E::lateSmall, 118, 276, 50, 25),
    };

    // Engine 3 has a single fader; its room choice is made through the file-name toggles below.
    static const Row convSliders[] = {
        {"Master", &E::convMaster, nullptr, 299, 179, 28, 181, kV, -20.0, 6.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int) { return s.fGlobalConvDb; }, [](E& e, int, float v) { ctl(e)._SetGlobalConv(v); }},
    };
    // The container name is compared exactly: another spelling lights nothing.
    static const Toggle convToggles[] = {
        {"On", &E::convOn, 299, 56, 80, 25, 0, false, false,
         [](const E&, const SQPState& s) { return flag(s.bConvolutionOn != 0); },
         [](E& e, bool on) { ctl(e)._SetConvolution(on); }},
        {"Open", &E::convOpen, 299, 83, 80, 25, 7, false, false,
         [](const E&, const SQPState& s) { return onIf(boundedText(s.szZirFile) == "QPOpen.zir"); },
         [](E& e, bool) { ctl(e)._SetConvZirFile("QPOpen.zir"); }},
        {"Large", &E::convLarge, 299, 103, 80, 25, 7, false, false,
         [](const E&, const SQPState& s) { return onIf(boundedText(s.szZirFile) == "QPLarge.zir"); },
         [](E& e, bool) { ctl(e)._SetConvZirFile("QPLarge.zir"); }},
        {"Medium", &E::convMedium, 299, 123, 80, 25, 7, false, false,
         [](const E&, const SQPState& s) { return onIf(boundedText(s.szZirFile) == "QPMedium.zir"); },
         [](E& e, bool) { ctl(e)._SetConvZirFile("QPMedium.zir"); }},
        {"Small", &E::convSmall, 299, 143, 80, 25, 7, false, false,
         [](const E&, const SQPState& s) { return onIf(boundedText(s.szZirFile) == "QPSmall.zir"); },
         [](E& e, bool) { ctl(e)._SetConvZirFile("QPSmall.zir"); }},
    };

    // Developer-side surround input rows; none of them is plain, so values at or below kF park at
    // the slider's minimum.
    static const Row srndSliders[] = {
        {"Front<->Rear Gain", &E::frontBackGain, nullptr, 383, 78, 163, 16, kH, -20.0, -10.0, 1.0, false, false, kF,
         28, [](const SQPState& s, int) { return s.fFrontGainDb; },
         [](E& e, int, float v) { ctl(e)._SetFrontBackGain(v); }},
        {"Front<->Rear Delay", &E::frontBackDelay, nullptr, 383, 111, 163, 16, kH, 0.0, 50.0, 1.0, false, false, kF,
         28, [](const SQPState& s, int) { return s.fFrontDelayMs; },
         [](E& e, int, float v) { ctl(e)._SetFrontBackDelay(v); }},
        {"Front / Late In / Rear", &E::lateFB, nullptr, 383, 144, 163, 16, kH, -1.0, 1.0, 0.05, false, false, kF, 28,
         [](const SQPState& s, int) { return s.fLateFB; }, [](E& e, int, float v) { ctl(e)._SetLateFB(v); }},
    };

    // One row a line (clang-format would pack two).
    // clang-format off
    static const Row addCSliders[] = {
        trimKnob<6>("Trim HC", &E::trimHC, 413, 199, 30, 50),
        trimKnob<5>("Trim T", &E::trimT, 445, 199, 30, 50),
        trimKnob<7>("Trim HCS", &E::trimHCS, 477, 199, 30, 50),
        trimKnob<8>("Trim CS", &E::trimCS, 509, 199, 30, 50),
        gainFader<1>("C", &E::gainC, 383, 251, 28, 109),
        gainFader<6>("HC", &E::gainHC, 415, 251, 28, 109),
        gainFader<5>("T", &E::gainT, 447, 251, 28, 109),
        gainFader<7>("HCS", &E::gainHCS, 479, 251, 28, 109),
        gainFader<8>("CS", &E::gainCS, 511, 251, 28, 109),
    };
    // clang-format on

    // One table for the four stereo groups; x is relative to the group's x0.
    static const Row stereoSliders[] = {
        {"Center / Stereo / Sides", nullptr, &_SStereo::centerBalance, 0, 428, 152, 16, kH, -1.0, 1.0, 0.05, true,
         true, kF, 28, [](const SQPState& s, int g) { return s.fGroupCS[g]; },
         [](E& e, int g, float v) { ctl(e)._SetCS(v, g); }},
        {"Mono / Stereo / Sides", nullptr, &_SStereo::monoBalance, 0, 460, 152, 16, kH, -1.0, 1.0, 0.05, true, true,
         kF, 28, [](const SQPState& s, int g) { return -s.fGroupMS[g]; },
         [](E& e, int g, float v) { ctl(e)._SetMS(-v, g); }},
        {"Delay Late Part", nullptr, &_SStereo::lateDelay, 0, 492, 152, 16, kH, 0.0, 50.0, 1.0, false, true, kF, 28,
         [](const SQPState& s, int g) { return s.fLatePostDelayMs[g]; },
         [](E& e, int g, float v) { ctl(e)._SetLatePostDelay(g, v); }},
        {"Dry", nullptr, &_SStereo::dryFader, 0, 514, 28, 148, kV, -20.0, 6.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int g) { return s.fDryDb[g]; }, [](E& e, int g, float v) { ctl(e)._SetDry(v, g); }},
        {"Early", nullptr, &_SStereo::earlyFader, 30, 514, 28, 148, kV, -20.0, 6.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int g) { return s.fEarlyDb[g]; }, [](E& e, int g, float v) { ctl(e)._SetEarly(v, g); }},
        {"Late", nullptr, &_SStereo::lateFader, 60, 514, 28, 148, kV, -20.0, 6.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int g) { return s.fLateGainDb[g]; },
         [](E& e, int g, float v) { ctl(e)._SetLateGains(g, v); }},
        {"Convltn", nullptr, &_SStereo::convolutionFader, 90, 514, 28, 148, kV, -20.0, 6.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int g) { return s.fConvGainDb[g]; },
         [](E& e, int g, float v) { ctl(e)._SetConvGain(g, v); }},
        {"Master", nullptr, &_SStereo::masterFader, 124, 514, 28, 148, kV, -20.0, 6.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int g) { return s.fEffGainDb[g]; },
         [](E& e, int g, float v) { ctl(e)._SetEffGain(g, v); }},
    };
    // These two switches sit where the first stereo group's two balance sliders would be; those
    // sliders are skipped for stereo group 0.
    static const Toggle lrToggles[] = {
        {"front / rear balance", &E::lrcFrontRear, 20, 428, 152, 20, 0, false, false,
         [](const E&, const SQPState& s) { return flag(s.bLRCFrontRear != 0); },
         [](E& e, bool on) { ctl(e)._SetLRCFrontRear(on); }},
        {"strength compensation", &E::lrcStrength, 20, 444, 152, 20, 0, false, false,
         [](const E&, const SQPState& s) { return flag(s.bLRCStrength != 0); },
         [](E& e, bool on) { ctl(e)._SetLRCStrength(on); }},
    };

    // Trim is read from fTrimDb[1] but sent as DAW parameter 7 normalised by (v + 6) / 12: -6 dB
    // gives 0, 0 dB gives 0.5, and 6 dB gives 1.
    static const Row centerSliders[] = {
        {"Trim", &E::centerTrim, nullptr, 720, 514, 28, 148, kV, -6.0, 6.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int) { return s.fTrimDb[1]; },
         [](E& e, int, float v) { sendParameter(e, 7, (v + 6.0f) / 12.0f); }},
        {"C->Soundfield", &E::centerToSoundfield, nullptr, 838, 514, 28, 148, kV, 0.0, 1.0, 0.01, false, false, kF, 28,
         [](const SQPState& s, int) { return s.fDivergenceValue; }, [](E& e, int, float v) { sendParameter(e, 8, v); }},
    };
    // Centre modes 0 to 5; a click also refreshes visibility, since the advanced modes decide
    // whether C->Soundfield shows.
    static const Toggle centerToggles[] = {
        modeToggle<kCentreModes, 0>("Bypass", &E::cmBypass, 752, 514, 113, 20),
        modeToggle<kCentreModes, 1>("Classic", &E::cmClassic, 752, 534, 113, 20),
        modeToggle<kCentreModes, 2>("Standard", &E::cmStandard, 752, 554, 113, 20),
        modeToggle<kCentreModes, 3>("Adv Music", &E::cmAdvMusic, 752, 574, 113, 20),
        modeToggle<kCentreModes, 4>("Adv General", &E::cmAdvGeneral, 752, 594, 113, 20),
        modeToggle<kCentreModes, 5>("Adv Dialog", &E::cmAdvDialog, 752, 614, 113, 20),
    };

    // Customer rows write DAW parameters, each scaled to 0..1 from its own range: front/rear 1.5
    // dB gives (1.5 + 3) / 6 = 0.75. Tone's display inverts its send, so a stored 0.25 shows as
    // 0.25 * 12 - 6 = -3. Output alone has its own floor and a 48-wide text box, and it converts
    // through LIPC::dBToPTGainParameter.
    static const Row kivoSliders[] = {
        {"Strength", &E::strength, nullptr, 756, 344, 38, 58, kKnob, -6.0, 6.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int) { return s.fStrengthDb; },
         [](E& e, int, float v) { sendParameter(e, 1, (v + 6.0f) / 12.0f); }},
        {"Front <-> Rear", &E::frontRear, nullptr, 714, 424, 152, 16, kH, -3.0, 3.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int) { return s.fFrontRearDb; },
         [](E& e, int, float v) { sendParameter(e, 5, (v + 3.0f) / 6.0f); }},
        {"Height", &E::height, nullptr, 838, 298, 28, 126, kV, -3.0, 3.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int) { return s.fHeightDb; },
         [](E& e, int, float v) { sendParameter(e, 6, (v + 3.0f) / 6.0f); }},
        {"Tone", &E::tone, nullptr, 920, 344, 38, 58, kKnob, -6.0, 6.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int) { return s.fToneValue * 12.0f - 6.0f; },
         [](E& e, int, float v) { sendParameter(e, 3, (v + 6.0f) / 12.0f); }},
        {"Depth", &E::depth, nullptr, 1010, 344, 38, 58, kKnob, 0.0, 1.0, 0.05, false, false, kF, 28,
         [](const SQPState& s, int) { return s.fDepthValue; }, [](E& e, int, float v) { sendParameter(e, 4, v); }},
        {"Bass", &E::bass, nullptr, 924, 532, 30, 50, kKnob, -6.0, 6.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int) { return s.fBassDb; },
         [](E& e, int, float v) { sendParameter(e, 10, (v + 6.0f) / 12.0f); }},
        {"Treble", &E::treble, nullptr, 1014, 532, 30, 50, kKnob, -6.0, 6.0, 0.1, false, false, kF, 28,
         [](const SQPState& s, int) { return s.fTrebleDb; },
         [](E& e, int, float v) { sendParameter(e, 11, (v + 6.0f) / 12.0f); }},
        {"Output", &E::output, nullptr, 999, 612, 60, 70, kKnob, -144.0, 12.0, 0.5, false, false,
         CDevEditor::kOutputFloorDb, 48, [](const SQPState& s, int) { return s.fVolumeDb; },
         [](E& e, int, float v) { sendParameter(e, 0, LIPC::dBToPTGainParameter(v)); }},
    };
    // The rooms form radio group 8 and HQ stands apart, but each click sends all five together as
    // one ambience value.
    static const Toggle kivoToggles[] = {
        modeToggle<kCustomerRooms, 0>("Small", &E::roomSmall, 777, 254, 55, 14),
        modeToggle<kCustomerRooms, 1>("Medium", &E::roomMedium, 837, 254, 55, 14),
        modeToggle<kCustomerRooms, 2>("Large", &E::roomLarge, 897, 254, 55, 14),
        modeToggle<kCustomerRooms, 3>("Open", &E::roomOpen, 957, 254, 55, 14),
        {"HQ", &E::hq, 1040, 254, 40, 14, 0, false, false,
         [](const E&, const SQPState& s) { return flag(s.bConvolutionVariant != 0); },
         [](E& e, bool) { sendAmbience(e); }},
    };

    // Which threading toggles can be clicked is set once from the CPU count in _ApplyCpuCount.
    static const Toggle thrdToggles[] = {
        modeToggle<kThreadings, 0>("Leave to host", &E::thrdHost, 564, 185, 118, 14),
        modeToggle<kThreadings, 1>("Light", &E::thrdLight, 564, 201, 118, 14),
        modeToggle<kThreadings, 2>("Agressive", &E::thrdAgressive, 564, 217, 118, 14),
    };

    // Customer modes.
    static const Toggle inToggles[] = {
        modeToggle<kInputModes, 0>("Mono", &E::inMono, 720, 58, 50, 20),
        modeToggle<kInputModes, 1>("Stereo", &E::inStereo, 720, 78, 50, 20),
        modeToggle<kInputModes, 2>("5.1", &E::in51, 720, 98, 50, 20),
    };
    // Output modes 0 to 4, selected through the processor (see kOutputModes).
    static const Toggle outToggles[] = {
        modeToggle<kOutputModes, 0>("5.1", &E::out51, 788, 58, 88, 20),
        modeToggle<kOutputModes, 1>("Kivo 3D 9.1", &E::out91, 788, 78, 88, 20),
        modeToggle<kOutputModes, 2>("Kivo 3D 10.1", &E::out101, 788, 98, 88, 20),
        modeToggle<kOutputModes, 3>("Kivo 3D 11.1", &E::out111, 788, 118, 88, 20),
        modeToggle<kOutputModes, 4>("Kivo 3D 13.1", &E::out131, 788, 138, 88, 20),
    };
    // Each layout toggle is set by its own test of the live routing.
    static const Toggle layoutToggles[] = {
        {"L C R Ls Rs LFE (C|24/Film)", &E::rtC24, 894, 58, 190, 20, 4, false, false,
         [](const E& e, const SQPState&) { return flag(e.getControl()->IsRtC24()); },
         [](E& e, bool) { e._ApplyRoutingPreset(kMapC24, std::size(kMapC24)); }},
        {"L R C LFE Ls Rs (SMPTE/ITU)", &E::rtSMPTE, 894, 78, 190, 20, 4, false, false,
         [](const E& e, const SQPState&) { return flag(e.getControl()->IsRtSMPTE()); },
         [](E& e, bool) { e._ApplyRoutingPreset(kMapSMPTE, std::size(kMapSMPTE)); }},
        {"L R Ls Rs C LFE (DTS/ProControl)", &E::rtDTS, 894, 98, 190, 20, 4, false, false,
         [](const E& e, const SQPState&) { return flag(e.getControl()->IsRtDTS()); },
         [](E& e, bool) { e._ApplyRoutingPreset(kMapDTS, std::size(kMapDTS)); }},
        {"L x C x R Ls Rs LFE (D-Ctrl/D-Cmd)", &E::rtD, 894, 118, 190, 20, 4, false, false,
         [](const E& e, const SQPState&) { return flag(e.getControl()->IsRtD()); },
         [](E& e, bool) { e._ApplyRoutingPreset(kMapD, std::size(kMapD)); }},
    };

    // Each section has a name, its slider rows, its toggle rows, two group numbers and a side
    // flag. In the four stereo sections, one number picks the on-screen column (0 to 3) and the
    // other the state index the rows read and write (0, 2, 3, 4). -1 in both marks a section whose
    // rows ignore the group.
    static const Section info{"Info", {}, infoToggles, -1, -1, true};
    static const Section early{"Early", earlySliders, earlyToggles, -1, -1, true};
    static const Section late{"Late", lateSliders, lateToggles, -1, -1, true};
    static const Section conv{"Engine 3", convSliders, convToggles, -1, -1, true};
    static const Section srnd{"Surround In", srndSliders, {}, -1, -1, true};
    static const Section addC{"Centers", addCSliders, {}, -1, -1, true};
    // Left/Right, S, H and HS share one row table; the group numbers alone make each section point
    // at its own sliders and values.
    static const Section lr{"Left/Right", stereoSliders, lrToggles, 0, 0, true};
    static const Section s{"Surround (S)", stereoSliders, {}, 1, 2, true};
    static const Section h{"Front Height (H)", stereoSliders, {}, 2, 3, true};
    static const Section hs{"Rear Height (HS)", stereoSliders, {}, 3, 4, true};
    static const Section center{"Center (C)", centerSliders, centerToggles, -1, -1, false};
    static const Section kivo{"Customer", kivoSliders, kivoToggles, -1, -1, false};
    static const Section thrd{"Threading", {}, thrdToggles, -1, -1, true};
    static const Section in{"Input", {}, inToggles, -1, -1, false};
    static const Section out{"Output", {}, outToggles, -1, -1, false};
    static const Section layout{"Surround Layout", {}, layoutToggles, -1, -1, false};

    // Slider dispatch order first; the sections after `kivo` hold toggles only.
    static const Section* const all[] = {&early, &late, &conv, &srnd, &addC, &lr, &s, &h, &hs, &center, &kivo,
                                         &info, &thrd, &in, &out, &layout};
    // all has static storage, so the returned span stays valid for the whole program.
    return all;
}

std::span<const CDevEditor::SSection* const> CDevEditor::sliderSections()
{
    // The first 11 entries, early through kivo, are exactly the sections that hold sliders; adding
    // a slider section elsewhere in all means changing this count.
    return allSections().first(11);
}

std::span<const CDevEditor::SSection* const> CDevEditor::toggleSections()
{
    const auto s = allSections();
    // Linear search by exact name; a name that matches no section gives null.
    auto find = [&](std::string_view name) {
        for (const Section* x : s)
            if (name == x->name)
                return x;
        return static_cast<const Section*>(nullptr);
    };
    // Click dispatch order; the ambience save and routing buttons are tried
    // between them (buttonClicked).
    static const Section* const order[] = {find("Info"),   find("Early"),          find("Late"),
                                           find("Engine 3"), find("Threading"),    find("Left/Right"),
                                           find("Input"),  find("Output"),         find("Surround Layout"),
                                           find("Customer"), find("Center (C)")};
    // buttonClicked splits these 11 as the first 4, the next 5 and the last 2.
    return order;
}

// --- construction ----------------------------------------------------------------------------------------------------

CDevEditor::CDevEditor(CQPProcessor* p, int cpuCount)
    : juce::AudioProcessorEditor(p), processor(p), control(p != nullptr ? p->getControl() : nullptr)
{
    lookAndFeel = std::make_unique<CDevLookAndFeel>();
    // The look and feel is set before the controls exist, so every child is created under it.
    setLookAndFeel(lookAndFeel.get());
    developerBackground = Kivo::imageFromBlock(BinaryData::BackRed3D_png, BinaryData::BackRed3D_pngSize);
    customerBackground = Kivo::imageFromBlock(BinaryData::BackGrey3D_png, BinaryData::BackGrey3D_pngSize);
    // Size is set before the controls are built, and the timer starts last, so the first tick
    // finds every control in place.
    setSize(kWidth, kHeight);
    _CreateControls(cpuCount);
    startTimer(kTimerMs);
}

CDevEditor::~CDevEditor()
{
    // The timer stops first so that no tick runs during teardown. The look and feel is detached
    // before it is destroyed, so no component is left pointing at a deleted one.
    stopTimer();
    setLookAndFeel(nullptr);
    lookAndFeel.reset();
}

// Shared setup for linear rows: developer rows get a dark red track and customer rows a dark grey
// one. Double-click returns to 0.0. The 28 by 15 text box is read-only, above vertical faders and
// to the right of horizontal ones.
void CDevEditor::_CreateSlider(juce::Slider& slider, juce::Slider::SliderStyle style, double minimum, double maximum,
                               double step, bool developerSide)
{
    addAndMakeVisible(slider);
    slider.setSliderStyle(style);
    slider.addListener(this);
    slider.setRange(minimum, maximum, step);
    slider.setColour(juce::Slider::thumbColourId, juce::Colour(224, 224, 224));
    slider.setColour(juce::Slider::trackColourId, developerSide ? juce::Colour(64, 0, 0) : juce::Colour(32, 32, 32));
    slider.setColour(juce::Slider::textBoxTextColourId, juce::Colours::yellow);
    slider.setColour(juce::Slider::textBoxBackgroundColourId, juce::Colours::darkblue);
    slider.setColour(juce::Slider::textBoxHighlightColourId, juce::Colours::white);
    slider.setColour(juce::Slider::textBoxOutlineColourId, juce::Colours::black);
    slider.setDoubleClickReturnValue(true, 0.0);
    slider.setSliderSnapsToMousePosition(false);
    slider.setTextBoxStyle(style == juce::Slider::LinearVertical ? juce::Slider::TextBoxAbove
                                                                 : juce::Slider::TextBoxRight,
                           true, 28, 15);
}

// The same setup for knobs, with the text box below, and fill and outline colours chosen by side.
void CDevEditor::_CreateRotary(juce::Slider& slider, double minimum, double maximum, double step, bool developerSide)
{
    addAndMakeVisible(slider);
    slider.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    slider.addListener(this);
    slider.setRange(minimum, maximum, step);
    slider.setColour(juce::Slider::thumbColourId, juce::Colour(224, 224, 224));
    slider.setColour(juce::Slider::rotarySliderFillColourId,
                     developerSide ? juce::Colours::yellow : juce::Colour(32, 32, 32));
    slider.setColour(juce::Slider::rotarySliderOutlineColourId,
                     developerSide ? juce::Colours::white : juce::Colours::black);
    slider.setColour(juce::Slider::textBoxTextColourId, juce::Colours::yellow);
    slider.setColour(juce::Slider::textBoxBackgroundColourId, juce::Colours::darkblue);
    slider.setColour(juce::Slider::textBoxHighlightColourId, juce::Colours::white);
    slider.setColour(juce::Slider::textBoxOutlineColourId, juce::Colours::black);
    slider.setDoubleClickReturnValue(true, 0.0);
    slider.setSliderSnapsToMousePosition(false);
    slider.setTextBoxStyle(juce::Slider::TextBoxBelow, true, 28, 15);
}

void CDevEditor::_CreateControls(int cpuCount)
{
    // Info labels come first, then the sections in allSections order, then the routing and save
    // buttons. CPU limits come last because the threading toggles must already exist.
    _CreateInfoControls();
    for (const Section* s : allSections())
        _CreateSection(*s);
    _CreateRoutingControls();
    _CreateAmbControls();
    _ApplyCpuCount(cpuCount);
}

void CDevEditor::_CreateInfoControls()
{
    // A label member with its bounds and starting text; the timer overwrites the counts and the
    // rate later.
    struct SInfo
    {
        juce::Label CDevEditor::*label;
        int x, y, w, h;
        const char* text;
    };
    static const SInfo rows[] = {
        {&CDevEditor::sampleRateLabel, 6, 6, 60, 16, "? Hz"},
        {&CDevEditor::inputsLabel, 66, 6, 45, 16, "In: ?"},
        {&CDevEditor::outputsLabel, 111, 6, 45, 16, "Out: ?"},
        {&CDevEditor::blockSizeLabel, 156, 6, 70, 16, "Block: ?"},
        {&CDevEditor::buildLabel, 564, 6, 50, 16, "Release"},
        {&CDevEditor::versionLabel, 614, 6, 80, 16, "v2.3.1 (0)"},
    };
    for (const SInfo& r : rows)
    {
        juce::Label& l = this->*r.label;
        addAndMakeVisible(l);
        l.setColour(juce::Label::textColourId, juce::Colours::white);
        l.setText(r.text, juce::dontSendNotification);
        l.setBounds(r.x, r.y, r.w, r.h);
    }
}

void CDevEditor::_CreateSection(const SSection& section)
{
    for (const SToggleRow& t : section.toggles)
    {
        juce::ToggleButton& b = this->*t.member;
        addAndMakeVisible(b);
        b.addListener(this);
        if (t.radio != 0)
            b.setRadioGroupId(t.radio);
        if (section.developerSide)
            b.setColour(juce::ToggleButton::textColourId, juce::Colours::white);
        b.setBounds(t.x, t.y, t.w, t.h);
    }
    for (const SSliderRow& r : section.sliders)
    {
        // In the Left/Right group, the two balance rows have no slider on screen;
        // hasSliderOnScreen applies the same test when the sliders are refreshed and when changes
        // are dispatched.
        if (r.notFirstGroup && section.stereoGroup == 0)
            continue; // the Left/Right group's two toggles stand in their place
        juce::Slider& s = sliderOf(r, section.stereoGroup);
        if (r.kind == EKind::knob)
            _CreateRotary(s, r.minimum, r.maximum, r.step, section.developerSide);
        else
            _CreateSlider(s, r.kind == EKind::vertical ? juce::Slider::LinearVertical : juce::Slider::LinearHorizontal,
                          r.minimum, r.maximum, r.step, section.developerSide);
        // Only a width other than the default 28 restyles the box, keeping the position
        // _CreateSlider or _CreateRotary chose.
        if (r.textBoxWidth != 28)
            s.setTextBoxStyle(s.getTextBoxPosition(), true, r.textBoxWidth, 15);
        // Stereo rows hold x relative to their column; e.g. "Early" at x 30 lands 30 pixels right
        // of stereoX(group).
        const int x0 = section.stereoGroup >= 0 ? stereoX(section.stereoGroup) : 0;
        s.setBounds(x0 + r.x, r.y, r.w, r.h);
    }
    // Per-section tweaks run after the generic setup so that they override it: Spread
    // double-clicks back to 1.0, inside its 0.5 to 3.0 range, instead of 0.
    if (std::string_view(section.name) == "Early")
    {
        spread.setDoubleClickReturnValue(true, 1.0);
        spread.setSliderSnapsToMousePosition(true);
    }
    if (std::string_view(section.name) == "Late")
        lateLowpass.setTextValueSuffix(" k");
    if (std::string_view(section.name) == "Customer")
        output.setSkewFactorFromMidPoint(-6.0);
}

void CDevEditor::_CreateRoutingControls()
{
    // Each index gets one input button (y 188) and one output button (y 218). Buttons step 23
    // pixels while 24 wide, so neighbours overlap by one pixel; index 2 sits at x 760.
    for (int i = 0; i < kRoutingButtons; ++i)
    {
        for (auto* buttons : {&inputRoutingButtons, &outputRoutingButtons})
        {
            juce::TextButton& b = (*buttons)[static_cast<size_t>(i)];
            addAndMakeVisible(b);
            b.addListener(this);
            b.setBounds(714 + 23 * i, buttons == &inputRoutingButtons ? 188 : 218, 24, 16);
        }
    }
}

void CDevEditor::_CreateAmbControls()
{
    struct SSave
    {
        juce::TextButton CDevEditor::*button;
        int x, y;
    };
    // Save button order here only sets layout; which room each saves is decided in buttonClicked.
    static const SSave rows[] = {{&CDevEditor::saveSmall, 566, 86},
                                 {&CDevEditor::saveLarge, 625, 86},
                                 {&CDevEditor::saveMedium, 566, 114},
                                 {&CDevEditor::saveOpen, 625, 114}};
    for (const SSave& r : rows)
    {
        juce::TextButton& b = this->*r.button;
        addAndMakeVisible(b);
        b.addListener(this);
        b.setBounds(r.x, r.y, 53, 18);
    }
}

void CDevEditor::_ApplyCpuCount(int cpus)
{
    // "Agressive" needs at least 8 CPUs and "Light" at least 4; "Leave to host" is always enabled.
    thrdAgressive.setEnabled(cpus >= 8);
    thrdLight.setEnabled(cpus > 3);
}

juce::Slider& CDevEditor::sliderOf(const SSliderRow& row, int stereoGroup) noexcept
{
    // Rows with a member own one slider. Part rows pick the slider from the column's stereoGroups
    // entry, and the clamp keeps any group number inside 0 to 3.
    if (row.member != nullptr)
        return this->*row.member;
    return stereoGroups[static_cast<size_t>(std::clamp(stereoGroup, 0, 3))].*row.part;
}

bool CDevEditor::hasSliderOnScreen(const SSliderRow& row, int stereoGroup) const noexcept
{
    // Only the Left/Right column lacks the notFirstGroup rows.
    return !(row.notFirstGroup && stereoGroup == 0);
}

// --- timer and refresh -----------------------------------------------------------------------------------------------

void CDevEditor::timerCallback()
{
    // Asked on every tick, so a change flag raised before the first tick is
    // consumed by it too.
    const bool changed = control != nullptr && control->_HasStateChanged();
    // refreshPending forces one refresh without a change flag; it is cleared only at the end of
    // the tick.
    if ((changed || refreshPending) && control != nullptr)
    {
        SQPState state;
        control->_GetState(state);
        _FromState(state);
    }
    // Counts are passed on every tick, but _ShowInputCount and _ShowOutputCount return early when
    // nothing changed.
    _ShowInputCount(processor->getTotalNumInputChannels());
    _ShowOutputCount(processor->getTotalNumOutputChannels());
    // Rate and block size are relabelled only when they differ from what was last shown.
    if (const int rate = processor->getCachedSampleRate(); rate != shownSampleRate)
    {
        shownSampleRate = rate;
        sampleRateLabel.setText(juce::String(rate) + " Hz", juce::dontSendNotification);
    }
    if (const int block = processor->getCachedBlockSize(); block != shownBlockSize)
    {
        shownBlockSize = block;
        blockSizeLabel.setText("Block: " + juce::String(block), juce::dontSendNotification);
    }
    refreshPending = false;
}

void CDevEditor::_ShowInputCount(int count)
{
    if (count == shownInputs)
        return;
    shownInputs = count;
    inputsLabel.setText("In: " + juce::String(count), juce::dontSendNotification);
    // With 6 inputs the first 6 input buttons are enabled and grey and the rest are disabled and
    // dark; a negative count enables none.
    const int enabled = std::clamp(count, 0, kRoutingButtons);
    for (int i = 0; i < kRoutingButtons; ++i)
    {
        juce::TextButton& b = inputRoutingButtons[static_cast<size_t>(i)];
        const bool on = i < enabled;
        b.setEnabled(on);
        const juce::Colour c = on ? juce::Colours::lightgrey : juce::Colours::darkgrey;
        b.setColour(juce::TextButton::buttonColourId, c);
        b.setColour(juce::TextButton::buttonOnColourId, c);
    }
}

void CDevEditor::_ShowOutputCount(int count)
{
    if (count == shownOutputs)
        return;
    shownOutputs = count;
    outputsLabel.setText("Out: " + juce::String(count), juce::dontSendNotification);
    // Output buttons stay clickable whatever the count; only the ones past the count turn light
    // sky blue.
    const int used = std::clamp(count, 0, kRoutingButtons);
    for (int i = 0; i < kRoutingButtons; ++i)
    {
        juce::TextButton& b = outputRoutingButtons[static_cast<size_t>(i)];
        const juce::Colour c = i < used ? juce::Colours::lightgrey : juce::Colours::lightskyblue;
        b.setColour(juce::TextButton::buttonColourId, c);
        b.setColour(juce::TextButton::buttonOnColourId, c);
    }
}

juce::String CDevEditor::_RoutingText(int label)
{
    // Labels outside 0..kNumLabels-1, including the -1 of "Off", show as an empty caption.
    return label >= 0 && label < kNumLabels ? juce::String(g_szChannelsShort[label]) : juce::String();
}

void CDevEditor::_FromState(const SQPState& state)
{
    if (control == nullptr)
        return; // a processor without a control model has no state to show
    for (const Section* section : allSections())
    {
        for (const SToggleRow& t : section->toggles)
            if (const int shown = t.shown(*this, state); shown >= 0)
                (this->*t.member).setToggleState(shown != 0, juce::dontSendNotification);
        // The rows' group index for state arrays; -1 in sections whose rows ignore it.
        const int g = section->effectGroup;
        for (const SSliderRow& r : section->sliders)
        {
            if (!hasSliderOnScreen(r, section->stereoGroup))
                continue;
            juce::Slider& s = sliderOf(r, section->stereoGroup);
            // Shown without notification: an echo would round the value to
            // the slider's step and write it back into the engine.
            if (r.plainValue)
                s.setValue(r.shown(state, g), juce::dontSendNotification);
            else
                _SetFader(s, r.shown(state, g), r.floorDb);
        }
    }
    // Routing captions are read from the same snapshot, so they match the sliders just shown.
    for (int i = 0; i < kRoutingButtons; ++i)
    {
        inputRoutingButtons[static_cast<size_t>(i)].setButtonText(_RoutingText(control->GetInChannel(&state, i)));
        outputRoutingButtons[static_cast<size_t>(i)].setButtonText(_RoutingText(control->GetOutChannel(&state, i)));
    }
    // Visibility is recomputed after the toggles are set, because it reads their new states.
    _HideShow();
}

void CDevEditor::_HideShow()
{
    // C->Soundfield shows for 5.1 input, or for stereo input with an advanced centre mode. Depth
    // hides for mono input, Height hides for 5.1 output, and the six centre-mode toggles show only
    // for stereo input.
    const bool advanced = cmAdvMusic.getToggleState() || cmAdvGeneral.getToggleState() || cmAdvDialog.getToggleState();
    centerToSoundfield.setVisible(in51.getToggleState() || (inStereo.getToggleState() && advanced));
    depth.setVisible(!inMono.getToggleState());
    height.setVisible(!out51.getToggleState());
    for (juce::ToggleButton* b : {&cmBypass, &cmClassic, &cmStandard, &cmAdvMusic, &cmAdvGeneral, &cmAdvDialog})
        b->setVisible(inStereo.getToggleState());
}

// A value at or below the floor parks the slider at its minimum and turns the text dark blue, the
// text box's own background, so the number disappears. The return is the slider's value after
// range and step are applied, not the value passed in.
float CDevEditor::_SetFader(juce::Slider& slider, float value, float floorDb)
{
    if (value <= floorDb)
    {
        slider.setColour(juce::Slider::textBoxTextColourId, juce::Colours::darkblue);
        slider.setValue(slider.getMinimum(), juce::dontSendNotification);
    }
    else
    {
        slider.setColour(juce::Slider::textBoxTextColourId, juce::Colours::yellow);
        slider.setValue(value, juce::dontSendNotification);
    }
    return static_cast<float>(slider.getValue());
}

// The reverse of _SetFader: a slider at or below the floor reports kOffDb and hides its text; any
// value above passes through unchanged.
float CDevEditor::_FaderValue(juce::Slider& slider, float floorDb)
{
    const float v = static_cast<float>(slider.getValue());
    if (v <= floorDb)
    {
        slider.setColour(juce::Slider::textBoxTextColourId, juce::Colours::darkblue);
        return kOffDb;
    }
    slider.setColour(juce::Slider::textBoxTextColourId, juce::Colours::yellow);
    return v;
}

// --- dispatch --------------------------------------------------------------------------------------------------------

void CDevEditor::sliderValueChanged(juce::Slider* slider)
{
    if (slider == nullptr || control == nullptr)
        return;
    for (const Section* section : sliderSections())
    {
        for (const SSliderRow& r : section->sliders)
        {
            if (!hasSliderOnScreen(r, section->stereoGroup) || &sliderOf(r, section->stereoGroup) != slider)
                continue;
            // Every value is first tested against kFloorDb. A row with its own floor, such as
            // Output, is tested again, and the second result decides both the colour and the value
            // sent.
            float v = _FaderValue(*slider, kFloorDb);
            if (r.floorDb != kFloorDb)
                v = _FaderValue(*slider, r.floorDb);
            // Only the first row whose slider matches is run; the sections are searched in
            // sliderSections order.
            r.change(*this, section->effectGroup, v);
            return;
        }
    }
}

void CDevEditor::buttonClicked(juce::Button* button)
{
    if (button == nullptr || control == nullptr)
        return;
    const auto sections = toggleSections();
    auto tryToggles = [&](std::span<const Section* const> part) {
        for (const Section* section : part)
            for (const SToggleRow& t : section->toggles)
            {
                if (&(this->*t.member) != button)
                    continue;
                // The state is read after the click has already toggled it, so on is the new
                // state.
                const bool on = button->getToggleState();
                if (!t.onlyWhenOn || on)
                    t.click(*this, on);
                // Visibility is refreshed even when onlyWhenOn suppressed the click.
                if (t.refreshVisibility)
                    _HideShow();
                return true;
            }
        return false;
    };
    // Gate, Early, Late, Engine 3; then the ambience save buttons; then
    // threading, the Left/Right toggles, modes and layouts; then the routing
    // buttons; then the customer toggles and centre modes.
    if (tryToggles(sections.first(4)))
        return;
    // Room numbers passed to _SaveState: 0 Small, 1 Medium, 2 Large, 3 Open.
    const std::pair<juce::TextButton*, int> saves[] = {
        {&saveSmall, 0}, {&saveMedium, 1}, {&saveLarge, 2}, {&saveOpen, 3}};
    for (const auto& [b, room] : saves)
        if (b == button)
        {
            control->_SaveState(room);
            return;
        }
    // Threading, Left/Right, Input, Output and Surround Layout.
    if (tryToggles(sections.subspan(4, 5)))
        return;
    for (int i = 0; i < kRoutingButtons; ++i)
    {
        if (&inputRoutingButtons[static_cast<size_t>(i)] == button)
            return _ShowRoutingMenu(true, i);
        if (&outputRoutingButtons[static_cast<size_t>(i)] == button)
            return _ShowRoutingMenu(false, i);
    }
    // The remaining two: Customer, then Center (C).
    tryToggles(sections.subspan(9));
}

void CDevEditor::_ApplyRoutingPreset(const int* map, int count)
{
    // Inputs are remapped only when the last shown input count is at least 6; outputs are always
    // remapped. A map shorter than the host's channel count leaves the higher channels as they
    // were.
    const bool inputs = shownInputs >= 6;
    for (int k = 0; k < count; ++k)
    {
        if (inputs)
            control->SetInChannel(k, map[k]);
        control->SetOutChannel(k, map[k]);
    }
}

// --- routing menu ----------------------------------------------------------------------------------------------------

juce::PopupMenu CDevEditor::_BuildRoutingMenu(int current)
{
    juce::PopupMenu menu;
    // Item ids are offset by 2, so no item uses 0, which a dismissed JUCE menu returns: id 1 is
    // Off (-1) and id j + 2 is label j.
    menu.addItem(1, "Off", true, current == -1);
    for (int j = 0; j < kNumLabels; ++j)
        menu.addItem(j + 2, g_szChannelsShort[j], true, current == j);
    return menu;
}

void CDevEditor::_ShowRoutingMenu(bool input, int channel)
{
    // The current routing comes from the control model here, not from a snapshot, and only marks
    // which item is ticked.
    const int current = input ? control->GetInChannel(nullptr, channel) : control->GetOutChannel(nullptr, channel);
    // Without a display there is nothing to show a menu on.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        return;
    // The menu is asynchronous; the SafePointer makes a result arriving after the editor is gone
    // do nothing.
    _BuildRoutingMenu(current).showMenuAsync(
        juce::PopupMenu::Options().withMousePosition(),
        [safe = juce::Component::SafePointer<CDevEditor>(this), input, channel](int result) {
            if (safe != nullptr)
                safe->_HandleRoutingResult(input, channel, result);
        });
}

void CDevEditor::_HandleRoutingResult(bool input, int channel, int result)
{
    // Valid ids run from 1 to kNumLabels + 1; result - 2 turns id 1 into -1 (Off) and id 2 into
    // label 0.
    if (control == nullptr || result < 1 || result > kNumLabels + 1)
        return; // dismissed, or not an item of the menu
    if (input)
        control->SetInChannel(channel, result - 2);
    else
        control->SetOutChannel(channel, result - 2);
}

// The first set flag wins, in the order small, medium, large, open; with none set, the base stays
// 0.0625.
float CDevEditor::_AmbienceParameter(bool small, bool medium, bool large, bool open, bool hq) noexcept
{
    float base = 0.0625f;
    if (small)
        base = 0.0625f;
    else if (medium)
        base = 0.3125f;
    else if (large)
        base = 0.5625f;
    else if (open)
        base = 0.8125f;
    // HQ keeps the base and no HQ adds 0.125: Medium with HQ sends 0.3125, and Medium without it
    // sends 0.4375.
    return hq ? base : base + 0.125f;
}

// --- painting --------------------------------------------------------------------------------------------------------

namespace {

// A static text drawn in paint, with its bounds and alignment.
struct SLabel
{
    const char* text;
    int x, y, w, h;
    juce::Justification::Flags just;
};

constexpr auto kAlignLeft = juce::Justification::left;
constexpr auto kAlignRight = juce::Justification::right;
constexpr auto kAlignCentre = juce::Justification::centred;

// dx shifts every label by one stereo column's x; each text is fitted on one line and squeezed to
// no less than 0.7 of its width.
void drawLabels(juce::Graphics& g, std::span<const SLabel> labels, int dx = 0)
{
    for (const SLabel& l : labels)
        g.drawFittedText(l.text, l.x + dx, l.y, l.w, l.h, l.just, 1, 0.7f);
}

const SLabel kEarlyLabels[] = {{"Spread", 55, 129, 50, 14, kAlignLeft},
                               {"Dry", 20, 362, 28, 14, kAlignCentre},
                               {"Early", 50, 362, 28, 14, kAlignCentre}};
const SLabel kLateLabels[] = {{"Room", 118, 362, 60, 14, kAlignLeft},      {"Reverb", 178, 362, 75, 14, kAlignLeft},
                              {"Master", 253, 362, 28, 14, kAlignCentre},  {"Center", 118, 78, 60, 12, kAlignLeft},
                              {"Stereo", 155, 78, 60, 12, kAlignCentre},   {"Sides", 193, 78, 60, 12, kAlignRight},
                              {"Mono", 118, 111, 60, 12, kAlignLeft},      {"Stereo", 155, 111, 60, 12, kAlignCentre},
                              {"Sides", 193, 111, 60, 12, kAlignRight},    {"4 k", 118, 144, 60, 12, kAlignLeft},
                              {"Lowpass", 155, 144, 60, 12, kAlignCentre}, {"20 k", 193, 144, 60, 12, kAlignRight},
                              {"High", 213, 193, 50, 14, kAlignLeft},      {"RT 60", 213, 253, 50, 14, kAlignLeft},
                              {"Low", 213, 313, 50, 14, kAlignLeft}};
const SLabel kConvLabels[] = {{"Master", 299, 362, 28, 14, kAlignCentre}};
const SLabel kSrndLabels[] = {{"Front<->Rear Gain", 380, 64, 140, 12, kAlignCentre},
                              {"Front<->Rear Delay", 380, 97, 140, 12, kAlignCentre},
                              {"Front", 383, 130, 60, 12, kAlignLeft},
                              {"Late In", 420, 130, 60, 12, kAlignCentre},
                              {"Rear", 458, 130, 60, 12, kAlignRight}};
const SLabel kAmbLabels[] = {{"--- Save ---", 558, 64, 130, 12, kAlignCentre}};
const SLabel kAddCLabels[] = {{"Trim", 383, 209, 30, 14, kAlignCentre}, {"C", 383, 362, 28, 14, kAlignCentre},
                              {"HC", 415, 362, 28, 14, kAlignCentre},   {"T", 447, 362, 28, 14, kAlignCentre},
                              {"HCS", 479, 362, 28, 14, kAlignCentre},  {"CS", 511, 362, 28, 14, kAlignCentre}};
const SLabel kCenterLabels[] = {{"Trim", 720, 668, 32, 14, kAlignCentre},
                                {"C->Soundfield", 752, 668, 120, 14, kAlignRight}};
const SLabel kKivoLabels[] = {{"Ambience", 714, 254, 60, 14, kAlignRight},
                              {"Strength", 754, 330, 40, 14, kAlignCentre},
                              {"Front <-> Rear", 714, 440, 122, 14, kAlignCentre},
                              {"Height", 833, 284, 38, 14, kAlignCentre},
                              {"Tone", 920, 330, 38, 14, kAlignCentre},
                              {"Depth", 1010, 330, 38, 14, kAlignCentre},
                              {"Bass", 920, 518, 38, 14, kAlignCentre},
                              {"Treble", 1010, 518, 38, 14, kAlignCentre},
                              {"Output", 1010, 598, 38, 14, kAlignCentre}};
// Stereo groups, x relative to the group's x0.
const SLabel kStereoFirst[] = {{"Include L/R/C(/LS/RS) in", 0, 412, 120, 12, kAlignLeft}};
// The balance captions of columns 1 to 3; column 0 shows kStereoFirst in their place, over its two
// switches.
const SLabel kStereoOthers[] = {{"Center", 0, 412, 60, 12, kAlignLeft},    {"Stereo", 32, 412, 60, 12, kAlignCentre},
                                {"Sides", 64, 412, 60, 12, kAlignRight},   {"Mono", 0, 444, 60, 12, kAlignLeft},
                                {"Stereo", 32, 444, 60, 12, kAlignCentre}, {"Sides", 64, 444, 60, 12, kAlignRight}};
// Captions every stereo column shows, each shifted by stereoX.
const SLabel kStereoAll[] = {
    {"Delay Late Part", 0, 476, 90, 12, kAlignLeft}, {"ms", 64, 476, 60, 12, kAlignRight},
    {"Dry", 0, 668, 28, 14, kAlignCentre},           {"Early", 30, 668, 28, 14, kAlignCentre},
    {"Late", 60, 668, 28, 14, kAlignCentre},         {"Convltn", 90, 668, 28, 14, kAlignCentre},
    {"Master", 124, 668, 28, 14, kAlignCentre}};

// A box title: its text, left edge, top, width, and the side that picks its colour.
struct STitle
{
    const char* title;
    int x, y, w;
    bool developerSide;
};
// Ambience appears here without a section of its own; its box holds the save buttons.
const STitle kTitles[] = {
    {"Early", 14, 36, 92, true},           {"Late", 112, 36, 175, true},
    {"Engine 3", 293, 36, 78, true},       {"Surround In", 377, 36, 175, true},
    {"Ambience", 558, 36, 130, true},      {"Threading", 558, 157, 130, true},
    {"Centers", 377, 177, 175, true},      {"Left/Right", 14, 386, 164, true},
    {"Surround (S)", 184, 386, 164, true}, {"Front Height (H)", 354, 386, 164, true},
    {"Rear Height (HS)", 524, 386, 164, true}, {"Input", 714, 36, 62, false},
    {"Output", 782, 36, 100, false},       {"Surround Layout", 888, 36, 196, false},
    {"Center (C)", 714, 492, 163, false}};

} // namespace

// Only the title is drawn, centred in width and set 6 pixels down; the height argument is not
// used.
void CDevEditor::_DrawBox(juce::Graphics& g, const char* title, int x, int y, int width, int /*height*/,
                          bool developerSide) const
{
    g.setColour(developerSide ? juce::Colours::white : juce::Colours::black);
    g.setFont(14.0f);
    g.drawFittedText(title, x, y + 6, width, 14, juce::Justification::centred, 1, 0.7f);
}

void CDevEditor::paint(juce::Graphics& g)
{
    // Each background is scaled into its half: developer across x 0 to 700 and customer across 700
    // to 1100, both 700 high.
    g.drawImage(developerBackground, 0, 0, 700, 700, 0, 0, developerBackground.getWidth(),
                developerBackground.getHeight());
    g.drawImage(customerBackground, 700, 0, 400, 700, 0, 0, customerBackground.getWidth(),
                customerBackground.getHeight());

    g.setFont(16.0f);
    g.setColour(juce::Colours::white);
    g.drawFittedText("Developer Parameters", 0, 6, 700, 20, juce::Justification::centred, 1, 0.7f);
    g.setColour(juce::Colours::black);
    g.drawFittedText("Customer Parameters", 700, 6, 400, 20, juce::Justification::centred, 1, 0.7f);

    // Every title goes through _DrawBox, which sets its own colour and font, so the label colour
    // must be set again afterwards.
    for (const STitle& t : kTitles)
        _DrawBox(g, t.title, t.x, t.y, t.w, 0, t.developerSide);

    // White for developer-side labels, drawn on the red background.
    g.setColour(juce::Colours::white);
    g.setFont(12.0f);
    drawLabels(g, kEarlyLabels);
    drawLabels(g, kLateLabels);
    drawLabels(g, kConvLabels);
    drawLabels(g, kSrndLabels);
    drawLabels(g, kAmbLabels);
    drawLabels(g, kAddCLabels);
    // Column 0 gets the inclusion caption over its switches; columns 1 to 3 get the balance
    // captions; all four get the shared captions.
    for (int a = 0; a < 4; ++a)
    {
        if (a == 0)
            drawLabels(g, kStereoFirst, stereoX(a));
        else
            drawLabels(g, kStereoOthers, stereoX(a));
        drawLabels(g, kStereoAll, stereoX(a));
    }

    // Black for customer-side labels, drawn on the grey background.
    g.setColour(juce::Colours::black);
    drawLabels(g, kCenterLabels);
    drawLabels(g, kKivoLabels);
}
