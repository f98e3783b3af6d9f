/*
 * Widgets built on JUCE classes. CImageList cuts a horizontal strip into equal frames, which
 * CBitmapButton and CLed paint from. CustomLabel can edit its text in a separate always-on-top
 * desktop editor run modally. CFader is a slider with a CFaderReadout label that shows and edits
 * its value: the fader listens to the readout, so typed text becomes the value through
 * labelTextChanged, and setValue refreshes the text except while it is being edited. CBitmapButton
 * chooses frames by button state and can blink between two states, and CLed lights a frame on Clip
 * and then fades it out.
 */
#include "KnobWidgets.h"

#include "KitColours.h"
#include "KitModifiers.h"

#include <cmath>

// ---------------------------------------------------------------------------
// CImageList

juce::Rectangle<int> CImageList::frame(int k) const noexcept
{
    // Frames sit side by side from x = 0, each frameSize wide and the full image height: with
    // frameSize 20, frame 3 is (60, 0, 20, h). An out-of-range index, a non-positive size or an
    // invalid image gives an empty rectangle.
    if (k < 0 || k >= frameCount || frameSize <= 0 || !image.isValid())
        return {};
    return {k * frameSize, 0, frameSize, image.getHeight()};
}

// ---------------------------------------------------------------------------
// CustomLabel

CustomLabel::CustomLabel(const juce::String& name, const juce::String& text) : juce::Label(name, text) {}

CustomLabel::~CustomLabel()
{
    // The editor goes with its label; its modal callback finds the label gone.
    if (desktopEditor != nullptr)
    {
        // Removed first so the editor sends no further callbacks to this label.
        desktopEditor->removeListener(this);
        desktopEditor.reset();
    }
}

void CustomLabel::mouseDoubleClick(const juce::MouseEvent& e)
{
    // Without useModalEditor, the base Label's inline editing applies.
    if (!useModalEditor)
    {
        juce::Label::mouseDoubleClick(e);
        return;
    }
    // Only one desktop editor can be open at a time; a double-click while one is open does
    // nothing.
    if (!isEditableOnDoubleClick() || !isEnabled() || desktopEditor != nullptr)
        return;
    // Double-clicks with the kit's control bit or the right button are left alone.
    if ((Kivo::Modifiers::of(e) & Kivo::Modifiers::control) != 0 || e.mods.isRightButtonDown())
        return;

    // Remembers the top-level window that had focus, so editorClosed can bring it back to the
    // front.
    focusTopLevel = nullptr;
    if (auto* focused = juce::Component::getCurrentlyFocusedComponent())
        focusTopLevel = focused->getTopLevelComponent();

    // The Label's own editor factory builds the editor, and the label owns it through
    // desktopEditor until editorClosed.
    desktopEditor.reset(createEditorComponent());
    auto& ed = *desktopEditor;
    ed.setColour(juce::Label::textColourId, juce::Colours::white);
    ed.setColour(juce::Label::backgroundColourId, juce::Colour(0x00000000u));
    ed.setColour(juce::TextEditor::focusedOutlineColourId, juce::Colour(0x00FFFFFFu));
    ed.setColour(juce::TextEditor::highlightedTextColourId, juce::Colours::black);
    ed.setColour(juce::TextEditor::backgroundColourId, juce::Colours::white);
    ed.setColour(juce::TextEditor::highlightColourId, Kivo::kitColour(0.65f, 0.65f, 0.65f));
    ed.setAlwaysOnTop(true);
    ed.setInputRestrictions(maxEditorCharacters, editorCharacters);

    auto bounds = getScreenBounds();
    // The editor is the font height plus 4 pixels tall. A taller label is shrunk to that height
    // around its centre, while a shorter one keeps its own height. Example: a 40-pixel label with
    // a 14-pixel font gives an 18-pixel editor centred vertically.
    const int editorHeight = static_cast<int>(ed.getFont().getHeight()) + 4;
    if (bounds.getHeight() > editorHeight)
        bounds = bounds.withSizeKeepingCentre(bounds.getWidth(), editorHeight);
    ed.setBounds(bounds);

    ed.setText(getText(), false);
    ed.selectAll();
    ed.setVisible(true);
    // The editor is its own temporary desktop window placed at the label's screen bounds, so it is
    // not clipped by the parent.
    ed.addToDesktop(juce::ComponentPeer::windowIsTemporary);
    ed.addListener(this);
    // editorDone stops finishEditing from running twice for one editor, for example on Return
    // followed by a focus loss.
    editorDone = false;

    // Modal without a nested loop: this returns at once and the callback
    // deletes the editor once it has left the modal state.
    juce::Component::SafePointer<CustomLabel> self(this);
    juce::Component::SafePointer<juce::TextEditor> opened(&ed);
    // The callback runs after exitModalState. The SafePointers and the identity check make it do
    // nothing if the label or editor is gone, or if a different editor is open by then.
    ed.enterModalState(false, juce::ModalCallbackFunction::create([self, opened](int) {
                           if (self != nullptr && opened != nullptr && self->desktopEditor.get() == opened.getComponent())
                               self->editorClosed();
                       }),
                       false);
    ed.grabKeyboardFocus();
}

void CustomLabel::finishEditing(bool commit)
{
    // Return, Escape and focus loss all end up here, and only the first of them acts.
    if (desktopEditor == nullptr || editorDone)
        return;
    editorDone = true;
    juce::Component::SafePointer<CustomLabel> self(this);
    // Listeners hear the new text before the editor leaves the modal state.
    if (commit)
        setText(desktopEditor->getText(), juce::sendNotification);
    // A listener may have deleted the label (and with it the editor).
    if (self != nullptr && desktopEditor != nullptr)
        desktopEditor->exitModalState(0);
}

void CustomLabel::editorClosed()
{
    // Ownership moves out of desktopEditor first, so the editor is deleted when this returns
    // whatever happens below, and a new double-click can open another editor.
    std::unique_ptr<juce::TextEditor> ed(std::move(desktopEditor));
    ed->removeListener(this);
    juce::Component::SafePointer<CustomLabel> self(this);
    // The check after toFront covers the label being deleted while the window is raised.
    if (auto* top = focusTopLevel.get())
        top->toFront(true);
    if (self == nullptr)
        return;
    // This is the Label hook; CFaderReadout uses it to set its visibility again.
    editorAboutToBeHidden(ed.get());
}

void CustomLabel::textEditorReturnKeyPressed(juce::TextEditor& ed)
{
    // Only the desktop editor is handled here; any other editor, such as the Label's inline one,
    // gets the base behaviour.
    if (&ed == desktopEditor.get())
        finishEditing(true);
    else
        juce::Label::textEditorReturnKeyPressed(ed);
}

void CustomLabel::textEditorEscapeKeyPressed(juce::TextEditor& ed)
{
    if (&ed == desktopEditor.get())
        finishEditing(false);
    else
        juce::Label::textEditorEscapeKeyPressed(ed);
}

void CustomLabel::textEditorFocusLost(juce::TextEditor& ed)
{
    // Clicking away commits the text, as Return does.
    if (&ed == desktopEditor.get())
        finishEditing(true);
    else
        juce::Label::textEditorFocusLost(ed);
}

// ---------------------------------------------------------------------------
// CFaderReadout

CFaderReadout::~CFaderReadout() = default;

void CFaderReadout::editorAboutToBeHidden(juce::TextEditor*)
{
    // The readout of a linear fader stays shown, and any other readout hides once editing ends.
    setVisible(alwaysVisible);
}

// ---------------------------------------------------------------------------
// CFader

CFader::CFader(const juce::String& name) : juce::Slider(name)
{
    setWantsKeyboardFocus(false);
    setMouseCursor(juce::MouseCursor::NormalCursor);
    // The readout starts hidden. setSliderStyle shows it for linear styles, and mouseDoubleClick
    // opens it for other styles.
    readout = std::make_unique<CFaderReadout>(juce::String(), juce::String());
    readout->alwaysVisible = false;
    readout->setJustificationType(juce::Justification::centred);
    addChildComponent(readout.get());
    // The fader listens to its own readout so that typed text becomes the value.
    readout->addListener(this);
    readout->setVisible(false);
    readout->setBounds(readoutBounds);
}

CFader::~CFader()
{
    // The fader unregisters before the readout is destroyed.
    if (readout != nullptr)
        readout->removeListener(this);
    readout.reset();
}

bool CFader::isLinearStyle() const noexcept
{
    const auto style = getSliderStyle();
    return style == juce::Slider::LinearHorizontal || style == juce::Slider::LinearVertical;
}

void CFader::refreshReadoutText()
{
    if (readout != nullptr)
        readout->setText(getTextFromValue(getValue()), juce::dontSendNotification);
}

void CFader::setValue(double newValue, juce::NotificationType notification)
{
    if (readout == nullptr)
    {
        juce::Slider::setValue(newValue, notification);
        return;
    }
    // While the readout is being edited, value changes from outside are dropped rather than
    // deferred, so the text being typed is not overwritten.
    if (readout->isBeingEdited())
        return;
    juce::Slider::setValue(newValue, notification);
    // Refreshed after the base call so the text shows the value after it has been fitted to the
    // range.
    refreshReadoutText();
}

void CFader::setRange(double newMinimum, double newMaximum, double newInterval)
{
    juce::Slider::setRange(newMinimum, newMaximum, newInterval);
    // A new range or interval can move the value, so the text is refreshed.
    refreshReadoutText();
}

void CFader::setSliderStyle(juce::Slider::SliderStyle style)
{
    juce::Slider::setSliderStyle(style);
    if (readout == nullptr)
        return;
    // Linear faders show the readout permanently, and other styles keep it hidden until a
    // double-click. Switching from linear to another style clears alwaysVisible but leaves the
    // readout shown until its next edit ends.
    if (isLinearStyle())
    {
        readout->alwaysVisible = true;
        readout->setVisible(true);
    }
    else
        readout->alwaysVisible = false;
}

void CFader::CenterCustomLabel()
{
    // Centring uses integer division: a 100x40 fader with a 50x15 readout places it at (25, 12).
    readoutBounds.setPosition((getWidth() - readoutBounds.getWidth()) / 2,
                              (getHeight() - readoutBounds.getHeight()) / 2);
    if (readout != nullptr)
        readout->setBounds(readoutBounds);
}

void CFader::SetExternalLabel(juce::Component* parent)
{
    if (parent == nullptr || readout == nullptr)
        return;
    // Adding the readout to parent takes it out of this fader, and it keeps the same bounds in
    // parent's coordinates; the fader still owns it through readout.
    parent->addAndMakeVisible(readout.get());
    readout->setBounds(readoutBounds);
}

juce::MouseCursor CFader::getMouseCursor()
{
    return juce::MouseCursor::NormalCursor;
}

void CFader::mouseDown(const juce::MouseEvent& e)
{
    // A control+command press is ignored for the whole gesture, because ignoreGesture also makes
    // the following drag and mouse-up do nothing.
    if (Kivo::Modifiers::isAutomationGesture(Kivo::Modifiers::of(e)))
    {
        ignoreGesture = true; // the automation trigger on the knob serves it
        return;
    }
    // Option is read from the live keyboard state, not from the event's modifiers, and it resets
    // the value to defaultValue with no drag started.
    const int current = Kivo::Modifiers::fromJuce(juce::ModifierKeys::getCurrentModifiers());
    if ((current & Kivo::Modifiers::option) != 0)
    {
        // No drag starts, so no drag-start or drag-end reaches the listeners.
        if (isEnabled())
            setValue(defaultValue, juce::sendNotificationSync);
        return;
    }
    juce::Slider::mouseDown(e);
}

void CFader::mouseDrag(const juce::MouseEvent& e)
{
    if (ignoreGesture)
        return;
    // The value only moves while the left button is held, so right or middle drags change nothing.
    if (juce::ModifierKeys::getCurrentModifiers().isLeftButtonDown())
        juce::Slider::mouseDrag(e);
}

void CFader::mouseUp(const juce::MouseEvent& e)
{
    if (ignoreGesture)
    {
        ignoreGesture = false;
        return;
    }
    juce::Slider::mouseUp(e);
}

bool CFader::keyPressed(const juce::KeyPress& key)
{
    // Shift selects fineKeyStep. The step is added to the current value and then goes through this
    // class's setValue, so it is ignored while the readout is being edited. Example: value 0.5
    // with keyStep 0.1 gives 0.6.
    const bool fine = juce::ModifierKeys::getCurrentModifiers().isShiftDown();
    const double step = fine ? fineKeyStep : keyStep;
    if (key.getKeyCode() == juce::KeyPress::upKey)
    {
        setValue(getValue() + step, juce::sendNotificationAsync);
        return true;
    }
    if (key.getKeyCode() == juce::KeyPress::downKey)
    {
        setValue(getValue() - step, juce::sendNotificationAsync);
        return true;
    }
    // Other keys are left unhandled so they pass on to other handlers.
    return false;
}

void CFader::mouseDoubleClick(const juce::MouseEvent& e)
{
    // Only faders whose readout is not permanently shown open it on double-click.
    if (!isEnabled() || readout == nullptr || readout->alwaysVisible)
        return;
    const auto at = e.getMouseDownPosition();
    const auto& r = readoutBounds;
    // The press must fall strictly inside readoutBounds; points on the edge count as outside.
    if (!(at.x > r.getX() && at.x < r.getRight() && at.y > r.getY() && at.y < r.getBottom()))
        return;
    refreshReadoutText();
    // The event is re-expressed relative to the readout so that CustomLabel's double-click
    // handling runs there.
    readout->mouseDoubleClick(e.getEventRelativeTo(readout.get()));
}

void CFader::labelTextChanged(juce::Label* label)
{
    if (readout == nullptr || label != readout.get())
        return;
    // Guards the readout access below in case setValue leads to this fader being deleted.
    juce::Component::SafePointer<CFader> self(this);
    setValue(getValueFromText(readout->getText()), juce::sendNotificationAsync);
    if (self != nullptr && readout != nullptr && !isLinearStyle())
        readout->setVisible(false);
}

// ---------------------------------------------------------------------------
// CBitmapButton

CBitmapButton::CBitmapButton(const juce::String& name) : juce::Button(name) {}

CBitmapButton::~CBitmapButton()
{
    stopTimer();
}

int CBitmapButton::currentStateIndex() const noexcept
{
    // A non-negative forcedState overrides the live state.
    if (forcedState >= 0)
        return forcedState;
    // The state indices are 0 for up, 1 for down or toggled on, 2 for disabled up, and 3 for
    // disabled down or on.
    int index = (isDown() || getToggleState()) ? 1 : 0;
    if (!isEnabled())
        index += 2;
    return index;
}

int CBitmapButton::frameForState(int stateIndex) const noexcept
{
    // frameMap maps a state index to a frame number; a missing entry or a frame past the strip
    // falls back to frame 0.
    if (imageList == nullptr || stateIndex < 0 || stateIndex >= frameMap.size())
        return 0;
    const int frame = frameMap[stateIndex];
    return frame < imageList->frameCount ? frame : 0;
}

void CBitmapButton::paintButton(juce::Graphics& g, bool isMouseOver, bool)
{
    if (imageList == nullptr || imageList->frameCount == 0)
        return;
    juce::Colour colour = findColour(juce::TextButton::textColourOnId);
    g.setColour(colour);

    const auto drawFrame = [&](int frameIndex) {
        const auto r = imageList->frame(frameIndex);
        if (!r.isEmpty())
            g.drawImage(imageList->image, 0, 0, r.getWidth(), r.getHeight(), r.getX(), r.getY(), r.getWidth(),
                        r.getHeight());
    };
    drawFrame(frameForState(currentStateIndex()));
    // hoverState is another index into frameMap, and 255 turns the overlay off; otherwise that
    // frame is drawn over the state frame while the mouse is over an enabled button.
    if (hoverState != 255 && isMouseOver && isEnabled())
        drawFrame(frameForState(hoverState));

    const juce::String caption = getButtonText();
    if (caption.isEmpty())
        return;
    // A temporary TextButton only serves as the argument the look-and-feel font call needs, with
    // the font sized from this button's height.
    juce::TextButton sizer;
    juce::Font font = getLookAndFeel().getTextButtonFont(sizer, getHeight());
    // A zero textHeight keeps the look-and-feel's height.
    if (textHeight != 0.0f)
        font.setHeight(textHeight);
    font.setBold(boldText);
    int shift = (isDown() || getToggleState()) ? 1 : 0;
    // With shiftTextWhenDown off, a pressed or toggled button draws unshifted text in the off
    // colour instead of the on colour.
    if (!shiftTextWhenDown && shift == 1)
    {
        colour = findColour(juce::TextButton::textColourOffId);
        shift = 0;
    }
    if (!isEnabled())
        colour = colour.withMultipliedAlpha(0.5f);
    g.setColour(colour);
    g.setFont(font);
    // The text is inset by textMargin on each side and kept to one line, squeezing horizontally to
    // as little as 70% before it is truncated.
    g.drawFittedText(caption, textMargin + shift, shift, getWidth() - 2 * textMargin, getHeight(), textJustification, 1,
                     0.7f);
}

bool CBitmapButton::hitTest(int x, int y)
{
    // Without frames, the whole bounds count as a hit.
    if (imageList == nullptr || imageList->frameCount == 0)
        return true;
    const auto r = imageList->frame(0);
    // Hits are tested against frame 0 whatever state is shown: a pixel counts when its alpha is
    // above 128.
    if (x < 0 || y < 0 || x >= r.getWidth() || y >= r.getHeight())
        return false;
    return imageList->image.getPixelAt(r.getX() + x, r.getY() + y).getAlpha() > 128;
}

juce::MouseCursor CBitmapButton::getMouseCursor()
{
    return juce::MouseCursor::NormalCursor;
}

void CBitmapButton::timerCallback()
{
    // Alternates between blinkStateA and blinkStateB; from any other value, including -1, the
    // first tick goes to A.
    forcedState = static_cast<std::int8_t>(forcedState == static_cast<std::int8_t>(blinkStateA) ? blinkStateB
                                                                                                 : blinkStateA);
    repaint();
}

// ---------------------------------------------------------------------------
// Kivo::Qrixo::CLed

namespace Kivo::Qrixo {

CLed::CLed() = default;

CLed::~CLed()
{
    stopTimer();
}

void CLed::Clip()
{
    // Each clip restores full brightness. A timer that is already running is not restarted, so a
    // clip during a fade jumps back to full and keeps fading at the fade rate.
    brightness = 1.0f;
    if (!isTimerRunning())
        startTimer(holdTime);
}

void CLed::timerCallback()
{
    // The hold and fade phases are told apart only by the timer interval, so holdTime and
    // fadeInterval must differ.
    if (getTimerInterval() == holdTime)
    {
        startTimer(fadeInterval);
        return;
    }
    // Example: a fadeStep of 0.1 takes about ten fade ticks to get from 1 down to 0.
    brightness -= fadeStep;
    if (brightness <= 0.0f)
        stopTimer();
    repaint();
}

void CLed::paint(juce::Graphics& g)
{
    if (imageList == nullptr)
        return;
    // A frame number past the strip falls back to frame 0.
    const auto frameOf = [this](std::uint8_t k) { return imageList->frame(k < imageList->frameCount ? k : 0); };
    const auto off = frameOf(offFrame);
    if (!off.isEmpty())
        g.drawImage(imageList->image, 0, 0, off.getWidth(), off.getHeight(), off.getX(), off.getY(), off.getWidth(),
                    off.getHeight());
    if (brightness > 0.0f)
    {
        const auto on = frameOf(onFrame);
        if (on.isEmpty())
            return;
        // The on frame is blended over the off frame at the current brightness.
        g.setOpacity(std::min(1.0f, brightness));
        g.drawImage(imageList->image, 0, 0, on.getWidth(), on.getHeight(), on.getX(), on.getY(), on.getWidth(),
                    on.getHeight());
    }
}

} // namespace Kivo::Qrixo
