/*
 * Implements a frame-strip rotary knob with a centred value label. Rotary checks its setup, clamps
 * each value into range, formats it by the display scale and picks the strip frame from the
 * value's position in the range. Drags, an option-click reset and typed text all change the value
 * and report it to listeners as drag-start, value-changed and drag-end calls. RotaryLabel forwards
 * presses and drags to its knob and sends edited text back to textWasEntered. A listener call may
 * delete the knob, so each step after a notification checks a BailOutChecker first.
 */
#include "Rotary.h"

#include "KitColours.h"
#include "KitModifiers.h"
#include "KitResources.h"
#include "KivoFont.h"
#include "lipc/lct_log.h"
#include "lipc/lipc_gain.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace Kivo {

namespace {

// floor(v + 0.5) as text without decimals; far values saturate instead of
// overflowing the int.
juce::String wholeText(float v)
{
    // For example, 2.4 gives "2" and -2.5 gives floor(-2.0), which is "-2".
    const float r = std::floor(v + 0.5f);
    if (r >= 2.0e9f)
        return juce::String(INT_MAX);
    if (r <= -2.0e9f)
        return juce::String(INT_MIN);
    return juce::String(static_cast<int>(r));
}

// For example, 1.26 becomes floor(13.1) * 0.1, which is 1.3.
float roundTenth(float v) { return std::floor(v * 10.0f + 0.5f) * 0.1f; }
float roundHundredth(float v) { return std::floor(v * 100.0f + 0.5f) * 0.01f; }

} // namespace

// --- RotaryLabel -------------------------------------------------------------

RotaryLabel::RotaryLabel(const juce::String& name, const juce::String& text, Rotary* ownerKnob)
    : juce::Label(name, text), owner(ownerKnob)
{
    setColour(juce::Label::textColourId, juce::Colours::white);
    setColour(juce::Label::backgroundColourId, juce::Colour(0x00000000u));
    setColour(juce::TextEditor::backgroundColourId, juce::Colours::white);
    setColour(juce::TextEditor::highlightColourId, kitColour(0.65f, 0.65f, 0.65f));
    setColour(juce::TextEditor::highlightedTextColourId, juce::Colours::black);
    setColour(juce::TextEditor::focusedOutlineColourId, juce::Colour(0x00FFFFFFu));
}

RotaryLabel::~RotaryLabel() = default;

void RotaryLabel::mouseDown(const juce::MouseEvent& e)
{
    // The event is forwarded unchanged, so its coordinates are relative to the label. Only
    // vertical differences within one gesture are used, and both press and drag arrive through the
    // same label, so the differences stay consistent.
    if (owner != nullptr)
        owner->mouseDown(e);
}

void RotaryLabel::mouseDrag(const juce::MouseEvent& e)
{
    if (owner != nullptr)
        owner->mouseDrag(e);
}

void RotaryLabel::mouseUp(const juce::MouseEvent& e)
{
    if (owner != nullptr)
        owner->mouseUp(e);
}

void RotaryLabel::mouseDoubleClick(const juce::MouseEvent& e)
{
    // The editor opens straight away, whatever the label's editable flag, unless the label is
    // disabled or the click is an automation gesture.
    if (isEnabled() && !Modifiers::isAutomationGesture(Modifiers::of(e)))
        showEditor();
}

void RotaryLabel::textWasEdited()
{
    // The raw text goes to the knob, which parses it and restores the previous text if it cannot.
    if (owner != nullptr)
        owner->textWasEntered(getText());
}

void RotaryLabel::setTheDisplayText(const juce::String& text)
{
    // Showing a value sends no change message, so updating the display cannot loop back into the
    // knob.
    setText(text, juce::dontSendNotification);
}

// --- Rotary ------------------------------------------------------------------

Rotary::Rotary(const juce::String& name, RotarySetup s, eScale sc)
    : juce::Component(name),
      setup(checkedSetup(s)),
      scale(sc),
      imagePositiveBig(imageFromBlock(BinaryData::knob_positive_big_png, BinaryData::knob_positive_big_pngSize)),
      imagePositiveSmall(imageFromBlock(BinaryData::knob_positive_small_png, BinaryData::knob_positive_small_pngSize)),
      imagePosNegSmall(imageFromBlock(BinaryData::knob_posneg_small_png, BinaryData::knob_posneg_small_pngSize))
{
    // An unknown scale falls back to whole numbers, so getDisplayString and framePosition only
    // ever see a known scale.
    if (scale < eScaleWhole || scale > eScaleGainLaw)
    {
        Lct::Log(Lct::WARN, "Rotary", "display scale %d unknown, whole numbers shown", static_cast<int>(scale));
        scale = eScaleWhole;
    }
    label = std::make_unique<RotaryLabel>(juce::String(), "0", this);
    label->setFont(getFont(Fonts::PF_DinDisplay_Pro_reg_dat, static_cast<std::size_t>(Fonts::PF_DinDisplay_Pro_reg_datSize),
                           12.0f));
    label->setEditable(false, false, false);
    label->setColour(juce::Label::textColourId, juce::Colour(0xFFFFC000u));
    label->setJustificationType(juce::Justification::centred);
    addAndMakeVisible(*label);
    // Forced, so the label text and the frame are set even if the default equals the stored value.
    setValue(setup.defaultValue, true);
}

Rotary::~Rotary() = default;

RotarySetup Rotary::checkedSetup(RotarySetup s)
{
    if (s.numFrames <= 0)
    {
        Lct::Log(Lct::WARN, "Rotary", "%d frames, taken as 1", s.numFrames);
        s.numFrames = 1;
    }
    s.frameWidth = std::max(0, s.frameWidth);
    s.frameHeight = std::max(0, s.frameHeight);
    if (!std::isfinite(s.minValue))
    {
        Lct::Log(Lct::WARN, "Rotary", "lowest value not a finite number, taken as 0");
        s.minValue = 0.0f;
    }
    // If the highest value is not above the lowest, the range collapses to a single value.
    // framePosition then returns 0 and every value clamps to the lowest.
    if (!std::isfinite(s.maxValue) || !(s.maxValue > s.minValue))
    {
        Lct::Log(Lct::WARN, "Rotary", "highest value %g not above the lowest %g: the knob holds the lowest",
                 static_cast<double>(s.maxValue), static_cast<double>(s.minValue));
        s.maxValue = s.minValue;
    }
    if (std::isnan(s.defaultValue))
    {
        Lct::Log(Lct::WARN, "Rotary", "default value not a number, taken as the lowest");
        s.defaultValue = s.minValue;
    }
    // The frame is recomputed by the setValue that follows every use of this function.
    s.currentFrame = 0;
    return s;
}

void Rotary::initialise(RotarySetup newSetup)
{
    setup = checkedSetup(newSetup);
    // Forced, so the text and frame are rebuilt under the new setup even when the value is
    // unchanged.
    setValue(setup.defaultValue, true);
}

float Rotary::framePosition(float v) const
{
    if (scale == eScaleGainLaw)
        return LIPC::dBToPTGainParameter(v);
    const float range = setup.maxValue - setup.minValue;
    // For example, with a range of -12 to 12, v = 0 gives 0.5.
    return range > 0.0f ? (v - setup.minValue) / range : 0.0f;
}

juce::String Rotary::getDisplayString(float v) const
{
    switch (scale)
    {
    case eScaleTenths:
        return juce::String(roundTenth(v), 1);
    case eScaleHundredths:
        return juce::String(roundHundredth(v), 2);
    case eScaleMinusInf:
        if (v < setup.minusInfThreshold)
            return "-inf";
        return juce::String(roundTenth(v), 1);
    case eScaleGainLaw:
    {
        const float r = roundTenth(v);
        // Values at or below the gain law's floor show "-inf".
        if (!(r > LIPC::kMinDb)) // also NaN
            return "-inf";
        // Above -10 dB one decimal is kept, so -3.46 shows "-3.5"; lower values show whole
        // numbers, so -24.3 shows "-24".
        if (r > -10.0f)
            return juce::String(r, 1);
        return wholeText(v);
    }
    case eScaleWhole:
    default:
        return wholeText(v);
    }
}

void Rotary::setValue(float newValue, bool force)
{
    if (std::isnan(newValue))
    {
        Lct::Log(Lct::WARN, "Rotary", "%s: value not a number, kept", getName().toRawUTF8());
        // A NaN keeps the current value; with force set, the display is still refreshed.
        newValue = value;
    }
    if (newValue == value && !force)
        return;
    value = std::clamp(newValue, setup.minValue, setup.maxValue);
    displayText = getDisplayString(value);
    label->setTheDisplayText(displayText);

    // For example, with 64 frames, position 0.5 gives frame 32, and position 1.0 gives 64, which
    // is clamped to the last frame, 63.
    const float f = framePosition(value) * static_cast<float>(setup.numFrames);
    const float frame = std::floor(f + 0.5f);
    setup.currentFrame = std::isfinite(frame)
                             ? static_cast<int>(std::clamp(frame, 0.0f, static_cast<float>(setup.numFrames - 1)))
                             : 0;
    repaint();
}

void Rotary::addListener(Listener* listener)
{
    if (listener != nullptr)
        listeners.addIfNotAlreadyThere(listener);
}

void Rotary::removeListener(Listener* listener)
{
    listeners.removeFirstMatchingValue(listener);
}

// Last registered first, over the listeners registered when the call began:
// one removed during the loop (itself or another) is not called afterwards,
// and none is called twice. A call may delete the knob.
template <typename Call>
void Rotary::callListeners(Call&& call)
{
    juce::Component::BailOutChecker checker(this);
    // The loop runs over a copy, so listeners added or removed during a call do not disturb it.
    const juce::Array<Listener*> registered(listeners);
    for (int i = registered.size(); --i >= 0;)
    {
        Listener* l = registered.getUnchecked(i);
        if (!listeners.contains(l))
            continue;
        call(*l);
        if (checker.shouldBailOut())
            return;
    }
}

void Rotary::sendDragStart()
{
    callListeners([this](Listener& l) { l.rotaryDragStarted(this); });
}

void Rotary::sendValueChanged()
{
    callListeners([this](Listener& l) { l.rotaryValueChanged(this); });
}

void Rotary::sendDragEnd()
{
    callListeners([this](Listener& l) { l.rotaryDragEnded(this); });
}

void Rotary::sendMouseUp(const juce::ModifierKeys& mods)
{
    callListeners([this, mods](Listener& l) { l.rotaryMouseUp(this, mods); });
}

void Rotary::mouseDown(const juce::MouseEvent& e)
{
    if (!isEnabled())
        return;
    const int keys = Modifiers::of(e);
    if (Modifiers::isAutomationGesture(keys))
    {
        // The whole gesture is ignored: drag and double-click check this flag, and mouseUp clears
        // it.
        ignoreGesture = true;
        return;
    }
    // An option-click resets the knob as a complete start, change and end sequence. resetDone then
    // makes the rest of the gesture do nothing.
    if ((keys & Modifiers::option) != 0 && !setup.noOptionReset)
    {
        juce::Component::BailOutChecker checker(this);
        sendDragStart();
        if (checker.shouldBailOut())
            return;
        // Not forced, so a knob already at its default keeps its text, but listeners are still
        // notified.
        setValue(setup.defaultValue, false);
        sendValueChanged();
        if (checker.shouldBailOut())
            return;
        sendDragEnd();
        if (checker.shouldBailOut())
            return;
        resetDone = true;
        return;
    }
    lastMouseX = e.x;
    lastMouseY = e.y;
    dragStarted = true;
    sendDragStart();
}

void Rotary::mouseDrag(const juce::MouseEvent& e)
{
    if (!isEnabled() || ignoreGesture || resetDone)
        return;
    // Holding command scales the drag down to 0.18 of its normal speed.
    const float speed = (Modifiers::of(e) & Modifiers::command) != 0 ? 0.18f : 1.0f;
    const float dy = static_cast<float>(lastMouseY - e.y);
    const float frames = static_cast<float>(setup.numFrames);
    float newValue;
    if (scale == eScaleGainLaw)
    {
        // The gain law moves in the mapped parameter domain and converts back to dB, so equal
        // drags give equal steps of the mapped value.
        const float span = LIPC::dBToPTGainParameter(setup.maxValue) - LIPC::dBToPTGainParameter(setup.minValue);
        const float p = LIPC::dBToPTGainParameter(value) + speed * dy * span / frames;
        newValue = LIPC::PTgainParameterTodB(p);
    }
    else
        newValue = value + speed * dy * (setup.maxValue - setup.minValue) / frames;
    lastMouseX = e.x;
    lastMouseY = e.y;
    setValue(newValue, false);
    sendValueChanged();
}

void Rotary::mouseUp(const juce::MouseEvent& e)
{
    // Ignored and reset gestures end here without any notification.
    if (ignoreGesture)
    {
        ignoreGesture = false;
        return;
    }
    if (resetDone)
    {
        resetDone = false;
        return;
    }
    // A press this knob ignored (it was disabled) started nothing to end.
    if (!dragStarted)
        return;
    dragStarted = false;
    lastMouseX = 0;
    lastMouseY = 0;
    // A drag-end listener may delete the knob, so sendMouseUp runs only if it still exists.
    juce::Component::BailOutChecker checker(this);
    sendDragEnd();
    if (checker.shouldBailOut())
        return;
    sendMouseUp(e.mods);
}

void Rotary::mouseDoubleClick(const juce::MouseEvent& e)
{
    const int keys = Modifiers::of(e);
    // An option double-click that has already reset the knob does not open the editor.
    if (!isEnabled() || ignoreGesture || Modifiers::isAutomationGesture(keys)
        || ((keys & Modifiers::option) != 0 && !setup.noOptionReset))
        return;
    label->setEditable(true, false, false);
    label->showEditor();
}

void Rotary::textWasEntered(juce::String text)
{
    // Commas become points and d, D, b and B are dropped. For example, "-3,5 dB" becomes "-3.5 ",
    // which passes isNumeric and reads as -3.5.
    text = text.replaceCharacter(',', '.').removeCharacters("dDbB");
    float entered;
    if (text == "-inf" || text == "min")
        entered = setup.minValue;
    else if (text == "inf" || text == "+inf" || text == "max")
        entered = setup.maxValue;
    else if (!isNumeric(text.toRawUTF8()))
    {
        // Unparsable text, such as "12a", puts back the last displayed value.
        label->setTheDisplayText(displayText);
        return;
    }
    else
        entered = text.getFloatValue();
    juce::Component::BailOutChecker checker(this);
    // Forced, so listeners hear a full start, change and end sequence even when the entered value
    // equals the current one.
    setValue(entered, true);
    sendDragStart();
    if (checker.shouldBailOut())
        return;
    sendValueChanged();
    if (checker.shouldBailOut())
        return;
    sendDragEnd();
}

void Rotary::resized()
{
    label->setBounds(5, 14, 30, 12);
}

void Rotary::paint(juce::Graphics& g)
{
    const juce::Image* strip = nullptr;
    // Image kinds 1 to 3 choose a strip; any other kind draws nothing.
    switch (setup.imageKind)
    {
    case 1: strip = &imagePositiveBig; break;
    case 2: strip = &imagePositiveSmall; break;
    case 3: strip = &imagePosNegSmall; break;
    default: return;
    }
    if (strip->isNull())
        return;
    // The source x is frameWidth * currentFrame. For example, a 40 px frame at frame 5 starts at x
    // = 200.
    g.drawImage(*strip, 0, 0, setup.frameWidth, setup.frameHeight, setup.frameWidth * setup.currentFrame, 0,
                setup.frameWidth, setup.frameHeight);
}

bool isNumeric(const char* text)
{
    // A null pointer counts as numeric, and so does an empty string, because the loop never runs.
    if (text == nullptr)
        return true;
    for (; *text != 0; ++text)
        if (std::strchr(" +-.0123456789", *text) == nullptr)
            return false;
    return true;
}

} // namespace Kivo
