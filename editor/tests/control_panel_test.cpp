// The Controls page on a real processor with its control model: what each
// control sends (parameter objects inside gestures, modes, the bus, the
// client's offline flags), what the editor shows on it, and the input it
// refuses. Synthesized input: clicks through the buttons' own click path,
// combos through setSelectedId with a synchronous change message.
#include "ClientComboBox.h"
#include "ControlPanelLayout.h"
#include "KitModifiers.h"
#include "PluginEditor.h"
#include "short_rooms_fixture.h"

#include <string>
#include <vector>

using namespace proctest;
// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace control_panel_test {
using namespace ControlLayout;

namespace {

// What the DAW hears: gesture begins and ends and value changes, in order.
class HostRecorder : public juce::AudioProcessorListener
{
public:
    // One entry per listener callback, kept in arrival order, so that valuesInsideGestures can
    // check how values nest inside gestures.
    struct Event
    {
        char kind; // 'b' begin, 'v' value, 'e' end
        int index;
        float value;
    };
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override
    {
        events.push_back({'v', index, value});
    }
    // Only parameter traffic is recorded; a change to the processor as a whole leaves no event.
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override
    {
        events.push_back({'b', index, 0.0f});
    }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override
    {
        events.push_back({'e', index, 0.0f});
    }
    // Counts the events of one kind for one parameter index: a drag made as a single gesture gives
    // count('b', i) == 1 and count('e', i) == 1.
    int count(char kind, int index) const
    {
        int n = 0;
        for (const Event& e : events)
            n += e.kind == kind && e.index == index ? 1 : 0;
        return n;
    }
    // Every value change of `index` lies between a begin and an end of it.
    bool valuesInsideGestures(int index) const
    {
        // Traced: b, v, e gives true; v, b, e fails at the first v; b, v fails because the gesture
        // is still open at the end. A second b while open keeps it open, and one e then closes it.
        bool open = false;
        for (const Event& e : events)
        {
            if (e.index != index)
                continue;
            if (e.kind == 'b')
                open = true;
            else if (e.kind == 'e')
                open = false;
            else if (!open)
                return false;
        }
        return !open;
    }
    // The tests clear this before the action they check, so the counts cover only that action.
    std::vector<Event> events;
};

// Sets JUCE's global current modifiers from the kit's bit mask and puts the saved ones back on
// destruction, so keys held for one click do not reach later clicks or tests.
class ScopedModifiers
{
public:
    explicit ScopedModifiers(int kitModifiers) : saved(juce::ModifierKeys::currentModifiers)
    {
        juce::ModifierKeys::currentModifiers = Kivo::Modifiers::toJuce(kitModifiers);
    }
    ~ScopedModifiers() { juce::ModifierKeys::currentModifiers = saved; }

private:
    juce::ModifierKeys saved;
};

class ControlPanelTest : public ShortRoomsProcessorTest
{
protected:
    // Only rate and buffer details are set, with no prepareToPlay, so the processor starts
    // unprepared; the mute/solo test asserts that its state is not yet applied.
    void SetUp() override
    {
        ShortRoomsProcessorTest::SetUp();
        p = makeControlledProcessor();
        p->setRateAndBufferSizeDetails(48000.0, 256);
        // The ASSERT ends SetUp at once when the editor is not a CQPEditor.
        editor = dynamic_cast<CQPEditor*>(p->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        // The test stands in for the window's tick.
        editor->stopTimer();
        // Borrowed from the editor: it is valid until the editor is deleted in TearDown.
        page = editor->getControlPanel();
        p->addListener(&host);
    }
    // Undoes SetUp in reverse. The listener goes before the processor, and the editor is announced
    // as deleted before it is deleted. The preset thread is waited for before the processor is
    // destroyed. A failed wait ends TearDown early, as any gtest ASSERT does.
    void TearDown() override
    {
        p->removeListener(&host);
        p->editorBeingDeleted(editor);
        delete editor;
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        p.reset();
        ShortRoomsProcessorTest::TearDown();
    }

    // The id must name a control of type T on the page; otherwise the failure is recorded with the
    // id.
    template <typename T>
    T& get(EControl id)
    {
        auto* c = dynamic_cast<T*>(page->control(id));
        EXPECT_NE(c, nullptr) << id;
        return *c;
    }
    // A click as JUCE delivers it, with the kit's modifier keys held.
    static void click(juce::Button& b, int kitModifiers = 0)
    {
        const ScopedModifiers held(kitModifiers);
        b.triggerClick();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    }
    // Goes through setValueNotifyingHost, so the recorder sees it as a 'v' event; the tests clear
    // the events afterwards when that matters.
    void setParameter(int index, float value) { p->getParameters()[index]->setValueNotifyingHost(value); }
    // The client's flags as a bit mask. The cases below show 0x1 as muted and 0x2 as soloed.
    int offlineFlags() const { return static_cast<int>(p->getOfflineParameter(0)); }
    // A left-button event at local position `at`, with `c` as both event and original component
    // and a click count of 1; `dragged` tells whether the mouse has moved since the press.
    static juce::MouseEvent mouse(juce::Component& c, juce::Point<float> at, bool dragged)
    {
        const juce::Time now = juce::Time::getCurrentTime();
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at,
                                juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 0.0f, 0.0f, 0.0f, 0.0f,
                                0.0f, &c, &c, now, at, now, 1, dragged);
    }

    // Owns the processor; `editor` is a raw pointer that TearDown deletes itself.
    std::unique_ptr<CQPProcessor> p;
    CQPEditor* editor = nullptr;
    CControlPanel* page = nullptr;
    HostRecorder host;
};

} // namespace

TEST_F(ControlPanelTest, TheEqButtonFollowsAndTogglesByTheEnginesHalfwayRule)
{
    struct Case
    {
        float before;
        bool shownBefore;
        float sent;
    };
    const Case cases[] = {{0.0f, false, 1.0f}, {1.0f, true, 0.0f}, {0.3f, false, 1.0f},
                          {0.7f, true, 0.0f},  {0.5f, true, 0.0f}, {0.49f, false, 1.0f}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.before);
        setParameter(kParamEQ, c.before);
        editor->UpdateFromProcessor(true);
        EXPECT_EQ(page->eqButton.getToggleState(), c.shownBefore);
        host.events.clear();
        click(page->eqButton);
        EXPECT_EQ(p->getParameter(kParamEQ), c.sent);
        EXPECT_EQ(page->eqButton.getToggleState(), c.sent >= 0.5f);
        EXPECT_EQ(host.count('v', kParamEQ), 1);
    }
}

// The flags and follow switch start at 1, so any change the chord made would show in them as well
// as in the host's events.
TEST_F(ControlPanelTest, TheAutomationChordOnAButtonChangesNothing)
{
    using namespace Kivo::Modifiers;
    setParameter(kParamEQ, 0.0f);
    p->setOfflineParameter(0, 1.0f);
    host.events.clear();
    for (EControl id : {ControlLayout::eqButton, muteButton, soloButton, clipToggle, followDawVolumeToggle})
    {
        SCOPED_TRACE(id);
        click(get<juce::Button>(id), control | command);
    }
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(offlineFlags(), 1);
    EXPECT_EQ(p->getFollowDAWvolume(), 1);
}

TEST_F(ControlPanelTest, MuteAndSoloClicksWithTheKitsModifiers)
{
    using namespace Kivo::Modifiers;
    struct Case
    {
        EControl button;
        int modifiers;
        int flagsBefore;
        int flagsAfter;
        int parameter;     // that changes, -1 for none
        float value;
    };
    // Option adds a request bit without toggling the state: 0x1 on mute becomes 0x11, and 0x2 on
    // solo becomes 0x102. Command flips 0x10000: 0x0 becomes 0x10000, and 0x10003 becomes 0x3.
    const Case cases[] = {
        // Alt is option: the session's request bits, no DAW parameter.
        {muteButton, option, 0x1, 0x11, -1, 0.0f},
        {soloButton, option, 0x2, 0x102, -1, 0.0f},
        // Ctrl is command (JUCE's own flags read it as command and control
        // alike): the solo-safe bit flips both ways.
        {soloButton, command, 0x0, 0x10000, -1, 0.0f},
        {soloButton, command, 0x10003, 0x3, -1, 0.0f},
        // Plain clicks: the DAW parameter follows the button's new state,
        // and the session's bit with it at once.
        {muteButton, 0, 0x0, 0x1, kParamMute, 1.0f},
        {muteButton, 0, 0x1, 0x0, kParamMute, 0.0f},
        {soloButton, 0, 0x0, 0x2, kParamSolo, 1.0f},
        {soloButton, 0, 0x2, 0x0, kParamSolo, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.button << " mods " << c.modifiers << " flags " << c.flagsBefore);
        p->setOfflineParameter(0, static_cast<float>(c.flagsBefore));
        host.events.clear();
        click(get<juce::Button>(c.button), c.modifiers);
        EXPECT_EQ(offlineFlags(), c.flagsAfter);
        if (c.parameter < 0)
        {
            EXPECT_TRUE(host.events.empty());
        }
        else
        {
            EXPECT_EQ(p->getParameter(c.parameter), c.value);
            EXPECT_EQ(host.count('v', c.parameter), 1);
        }
    }
    // Each button's last plain click turned it off, so both parameters end at 0.
    EXPECT_EQ(p->getParameter(kParamMute), 0.0f);
    EXPECT_EQ(p->getParameter(kParamSolo), 0.0f);
}

// The unprepared pass runs first. Every pass ends with both buttons off, so the prepared pass
// starts from the off state its asserts require.
TEST_F(ControlPanelTest, MuteAndSoloStayAsClickedAndASecondClickUndoesThemPreparedOrNot)
{
    // The page's tick shows the session's flags back every fifth call: a
    // click must hold through it, before the first prepare as after.
    auto& mute = get<Kivo::MuteButton>(muteButton);
    auto& solo = get<Kivo::SoloButton>(soloButton);
    // Ten ticks cover two of the every-fifth refreshes.
    auto ticks = [this] {
        for (int tick = 0; tick < 10; ++tick)
            page->timerCallback();
    };
    for (const bool prepared : {false, true})
    {
        SCOPED_TRACE(prepared ? "prepared" : "not prepared");
        if (prepared)
        {
            p->prepareToPlay(48000.0, 256);
            ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        }
        ASSERT_EQ(p->getControl()->IsStateApplied(), prepared);
        ticks();
        ASSERT_EQ(mute.getState(), Kivo::MuteButton::off);
        ASSERT_EQ(solo.getState(), Kivo::SoloButton::off);

        click(mute);
        EXPECT_EQ(mute.getState(), Kivo::MuteButton::on);
        ticks();
        EXPECT_EQ(mute.getState(), Kivo::MuteButton::on);
        EXPECT_EQ(offlineFlags() & Kivo::ClientFlags::muted, Kivo::ClientFlags::muted);
        EXPECT_EQ(p->getParameter(kParamMute), 1.0f);

        click(solo);
        ticks();
        EXPECT_EQ(solo.getState(), Kivo::SoloButton::on);
        EXPECT_EQ(mute.getState(), Kivo::MuteButton::on);
        // The 0x3 mask checks only the mute and solo bits, leaving any other bits of the flags
        // out.
        EXPECT_EQ(offlineFlags() & 0x3, Kivo::ClientFlags::muted | Kivo::ClientFlags::soloed);

        click(mute);
        ticks();
        EXPECT_EQ(mute.getState(), Kivo::MuteButton::off);
        EXPECT_EQ(offlineFlags() & Kivo::ClientFlags::muted, 0);
        EXPECT_EQ(p->getParameter(kParamMute), 0.0f);
        click(solo);
        ticks();
        EXPECT_EQ(solo.getState(), Kivo::SoloButton::off);
        EXPECT_EQ(offlineFlags() & 0x3, 0);
        EXPECT_EQ(p->getParameter(kParamSolo), 0.0f);
    }
}

// Id n sends the middle of the nth eighth, (n - 1) * 0.125 + 0.0625: id 3 sends 0.3125. Id 8 is
// both first and last in the list.
TEST_F(ControlPanelTest, AmbienceIdsSendTheMiddlesOfTheirEighths)
{
    auto& box = page->ambienceCombo;
    for (int id : {8, 1, 2, 3, 4, 5, 6, 7, 8})
    {
        SCOPED_TRACE(id);
        box.setSelectedId(id, juce::sendNotificationSync);
        EXPECT_FLOAT_EQ(p->getParameter(kParamAmbience), (id - 1) * 0.125f + 0.0625f);
        editor->UpdateFromProcessor(true);
        EXPECT_EQ(box.getSelectedId(), id) << "shown back as the same room";
    }
    box.setSelectedId(1, juce::sendNotificationSync);
    EXPECT_EQ(p->getParameter(kParamAmbience), 0.0625f);
    box.setSelectedId(8, juce::sendNotificationSync);
    EXPECT_EQ(p->getParameter(kParamAmbience), 0.9375f);
    // Values on the band edges and outside show the room they belong to.
    for (auto [value, id] : {std::pair{0.0f, 1}, {0.1249f, 1}, {0.125f, 2}, {0.99f, 8}, {1.0f, 8}})
        EXPECT_EQ(ControlLayout::ambienceId(value), id) << value;
}

// The drag goes up from y 120 to y 50, which raises the vertical fader above 0.5. The press, the
// drags and the release make one gesture, and volume is the only parameter touched.
TEST_F(ControlPanelTest, ALevelDragIsOneGestureOnVolume)
{
    auto& fader = get<juce::Slider>(levelFader);
    setParameter(kParamVolume, 0.5f);
    editor->UpdateFromProcessor(true);
    host.events.clear();
    fader.mouseDown(mouse(fader, {24.0f, 120.0f}, false));
    for (float y : {110.0f, 90.0f, 70.0f, 50.0f})
        fader.mouseDrag(mouse(fader, {24.0f, y}, true));
    fader.mouseUp(mouse(fader, {24.0f, 50.0f}, true));
    EXPECT_EQ(host.count('b', kParamVolume), 1);
    EXPECT_EQ(host.count('e', kParamVolume), 1);
    EXPECT_GE(host.count('v', kParamVolume), 1);
    EXPECT_TRUE(host.valuesInsideGestures(kParamVolume));
    EXPECT_GT(p->getParameter(kParamVolume), 0.5f);
    EXPECT_FLOAT_EQ(p->getParameter(kParamVolume),
                    static_cast<float>(fader.valueToProportionOfLength(fader.getValue())));
    for (const auto& e : host.events)
        EXPECT_EQ(e.index, kParamVolume);
}

// The parameter is the control's normalized proportion, (v - min) / (max - min): the quarter value
// sends 0.25.
TEST_F(ControlPanelTest, KnobsAndFadersSendAndShowTheirProportions)
{
    for (const auto& c : ControlLayout::controls)
    {
        if (c.kind != Kind::knob && c.kind != Kind::fader)
            continue;
        SCOPED_TRACE(c.id);
        auto& s = get<juce::Slider>(c.id);
        const double values[] = {c.maximum, c.minimum, c.minimum + (c.maximum - c.minimum) / 4.0};
        for (double v : values)
        {
            s.setValue(v, juce::sendNotificationSync);
            EXPECT_NEAR(p->getParameter(c.parameter), (v - c.minimum) / (c.maximum - c.minimum), 1e-6);
        }
        // And back: a value the DAW set shows on the control.
        setParameter(c.parameter, 0.75f);
        editor->UpdateFromProcessor(true);
        // The slider snaps to its step, so a value from the DAW may show up to half a step off.
        EXPECT_NEAR(s.getValue(), c.minimum + 0.75 * (c.maximum - c.minimum), c.step / 2.0 + 1e-9);
    }
}

TEST_F(ControlPanelTest, TypedLevelAndStrengthAreOneGestureAndStayInRange)
{
    struct Case
    {
        EControl readout;
        const char* text;
        int parameter;
        float value;
    };
    // The parameter starts at 0.3, which none of the expected values equal, so the one counted 'v'
    // is the typed value itself.
    const Case cases[] = {
        {levelReadout, "-inf", kParamVolume, 0.0f},
        {levelReadout, "Off", kParamVolume, 0.0f},
        {levelReadout, "0", kParamVolume, 0.75f},
        {levelReadout, "+40", kParamVolume, 1.0f}, // past the top of the gain law
        {strengthReadout, "12", kParamStrength, 1.0f}, // the engine reads 1.5
        {strengthReadout, "-12", kParamStrength, 0.0f},
        {strengthReadout, "3", kParamStrength, 0.75f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        setParameter(c.parameter, 0.3f);
        host.events.clear();
        get<juce::Label>(c.readout).setText(c.text, juce::sendNotificationSync);
        EXPECT_NEAR(p->getParameter(c.parameter), c.value, 1e-4);
        EXPECT_EQ(host.count('b', c.parameter), 1);
        EXPECT_EQ(host.count('e', c.parameter), 1);
        EXPECT_EQ(host.count('v', c.parameter), 1);
        EXPECT_TRUE(host.valuesInsideGestures(c.parameter));
    }
}

// The combo is enabled from 3 inputs up; item 4 needs 8 inputs, not 6. For 1 and 2 inputs the item
// is not checked.
TEST_F(ControlPanelTest, InputComboFollowsTheInputChannelCount)
{
    struct Case
    {
        int inputs;
        bool comboEnabled;
        bool item71Enabled;
    };
    for (const Case& c : {Case{2, false, true}, Case{6, true, false}, Case{8, true, true}, Case{1, false, false}})
    {
        SCOPED_TRACE(c.inputs);
        p->setPlayConfigDetails(c.inputs, 14, 48000.0, 256);
        ASSERT_EQ(p->getTotalNumInputChannels(), c.inputs);
        page->updateControls();
        auto& box = get<juce::ComboBox>(inputModeCombo);
        EXPECT_EQ(box.isEnabled(), c.comboEnabled);
        if (c.inputs >= 3)
        {
            EXPECT_EQ(box.isItemEnabled(4), c.item71Enabled);
        }
    }
}

TEST_F(ControlPanelTest, ModeCombosDriveTheProcessorAndTheControlsThatDependOnThem)
{
    // Two inputs and 14 outputs, so that stereo input modes apply.
    p->setPlayConfigDetails(2, 14, 48000.0, 256);
    // A click that finds the model busy (a room the previous one asked for
    // loading) is made by the control thread: the editor does not wait for it.
    const auto made = [this] { return p->getControl()->WaitForPresetThread(); };
    // Combo ids are modes plus one: id 7 sets output mode 6, id 2 sets mode 1.
    get<juce::ComboBox>(outputModeCombo).setSelectedId(7, juce::sendNotificationSync);
    ASSERT_TRUE(made());
    EXPECT_EQ(p->getOutputMode(), 6);
    get<juce::ComboBox>(outputModeCombo).setSelectedId(2, juce::sendNotificationSync);
    ASSERT_TRUE(made());
    EXPECT_EQ(p->getOutputMode(), 1);

    get<juce::ComboBox>(inputModeCombo).setSelectedId(1, juce::sendNotificationSync);
    ASSERT_TRUE(made());
    EXPECT_EQ(p->getInputMode(), 0);
    EXPECT_FALSE(get<juce::Slider>(depthKnob).isEnabled());
    EXPECT_FALSE(get<juce::ComboBox>(centerModeCombo).isEnabled());
    get<juce::ComboBox>(inputModeCombo).setSelectedId(2, juce::sendNotificationSync);
    ASSERT_TRUE(made());
    EXPECT_EQ(p->getInputMode(), 1);
    EXPECT_TRUE(get<juce::Slider>(depthKnob).isEnabled());
    EXPECT_TRUE(get<juce::ComboBox>(centerModeCombo).isEnabled());

    struct Case
    {
        int id;
        bool level, divergence, highLatency;
    };
    // Center modes with ids 1 to 6: id 1 disables both knobs; ids 4 and 6 also enable divergence
    // and show the high-latency light.
    for (const Case& c : {Case{1, false, false, false}, Case{2, true, false, false}, Case{4, true, true, true},
                          Case{6, true, true, true}, Case{3, true, false, false}})
    {
        SCOPED_TRACE(c.id);
        get<juce::ComboBox>(centerModeCombo).setSelectedId(c.id, juce::sendNotificationSync);
        ASSERT_TRUE(made());
        EXPECT_EQ(p->getCenterMode(), c.id - 1);
        EXPECT_EQ(get<juce::Slider>(centerLevelKnob).isEnabled(), c.level);
        EXPECT_EQ(get<juce::Slider>(divergenceKnob).isEnabled(), c.divergence);
        EXPECT_EQ(editor->getHighLatencyLabel().isEnabled(), c.highLatency);
        EXPECT_EQ(editor->getHighLatencyLed().ledState,
                  c.highLatency ? Kivo::BlinkingLed::on : Kivo::BlinkingLed::off);
    }
}

TEST_F(ControlPanelTest, TheBusComboSetsTheControlModelsBus)
{
    p->getControl()->setBus("some bus");
    auto& box = get<ClientComboBox>(busCombo);
    // With an empty client list the combo still holds at least one item, which the ASSERT checks.
    box.updateClients({});
    ASSERT_GT(box.getNumItems(), 0);
    box.setSelectedId(0, juce::dontSendNotification);
    box.setSelectedItemIndex(0, juce::sendNotificationSync); // "<none>"
    EXPECT_EQ(p->getControl()->GetBusName(), "");
}

TEST_F(ControlPanelTest, AFullRefreshShowsRestoredModesAndModesTheCombosLackShowNothing)
{
    // A state with other modes, restored into this instance.
    auto other = makeControlledProcessor();
    // Modes 5, 3 and 0, which the combos show as ids 6, 4 and 1.
    other->SetOutputMode(5);
    other->getControl()->SetInputMode(3);
    other->getControl()->SetCenterMode(0);
    juce::MemoryBlock state;
    other->getStateInformation(state);
    // The state is taken and the preset thread finished before the other processor goes.
    ASSERT_TRUE(other->getControl()->WaitForPresetThread());
    other.reset();

    // Before the first prepare the state waits in the control model's
    // record; after it, it is applied at once.
    for (bool prepared : {false, true})
    {
        SCOPED_TRACE(prepared);
        if (prepared)
        {
            // Other modes are shown first, so the restored modes must replace what the combos
            // display.
            page->SetInputMode(2);
            page->SetOutputMode(4);
            page->SetCenterMode(3);
            p->prepareToPlay(48000.0, 256);
            ASSERT_TRUE(p->getControl()->WaitForPresetThread());
            ASSERT_TRUE(p->getControl()->IsStateApplied());
        }
        // The restore itself asks the editor for a full refresh.
        p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        // The processor's message-thread work is run, then the editor's pending update is handled
        // at once, so the refresh lands before the checks.
        Inside(p)._ServiceMessageThread();
        editor->handleUpdateNowIfNeeded();
        EXPECT_EQ(get<juce::ComboBox>(outputModeCombo).getSelectedId(), 6);
        EXPECT_EQ(get<juce::ComboBox>(inputModeCombo).getSelectedId(), 4);
        EXPECT_EQ(get<juce::ComboBox>(centerModeCombo).getSelectedId(), 1);
    }

    // Output modes 0 and 4 (ids 1 and 5) are not offered: no item shows.
    for (int id : {1, 5, 0, 9})
    {
        SCOPED_TRACE(id);
        page->SetOutputMode(id);
        EXPECT_EQ(get<juce::ComboBox>(outputModeCombo).getSelectedId(), 0);
        EXPECT_EQ(get<juce::ComboBox>(outputModeCombo).getText(), "");
    }
    page->SetOutputMode(4);
    EXPECT_EQ(get<juce::ComboBox>(outputModeCombo).getText(), "Kivo 11.1");
}

// Empty or blank names are refused and the previous one stays. Longer names are cut to 63 bytes,
// and a multi-byte character across the edge is dropped whole: 62 a's plus a 2-byte character is
// 64 bytes and keeps 62; 61 plus a 3-byte one keeps 61.
TEST_F(ControlPanelTest, ANameTheClientRefusesOrCutsShowsTheClientsActualName)
{
    auto& field = get<juce::Label>(trackNameField);
    field.setText("Lead Vocal", juce::sendNotificationSync);
    ASSERT_EQ(p->configGetName(), "Lead Vocal");
    EXPECT_EQ(field.getText(), "Lead Vocal");

    const std::string a62(62, 'a');
    struct Case
    {
        juce::String typed;
        std::string actual;
    };
    const Case cases[] = {
        {"", "Lead Vocal"},
        {"    ", "Lead Vocal"},
        {juce::String(std::string(80, 'b')), std::string(63, 'b')},
        {juce::String::fromUTF8((a62 + "\xC3\xA9").c_str()), a62},          // 2-byte character over the edge
        {juce::String::fromUTF8((a62.substr(1) + "\xE2\x82\xAC").c_str()), a62.substr(1)}, // 3-byte one
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.typed);
        field.setText(c.typed, juce::sendNotificationSync);
        EXPECT_EQ(p->configGetName(), c.actual);
        EXPECT_EQ(field.getText().toStdString(), c.actual);
    }
    // Exactly 63 bytes passes through unchanged.
    EXPECT_EQ(CControlPanel::limitName(juce::String(std::string(63, 'c'))), juce::String(std::string(63, 'c')));
}

TEST_F(ControlPanelTest, ClipLightAndFollowSwitch)
{
    auto& follow = get<juce::ToggleButton>(followDawVolumeToggle);
    // The toggle is set on with no notification, so the click alone turns it off, and sets the
    // processor to 0; a second click sets it to 1.
    follow.setToggleState(true, juce::dontSendNotification);
    click(follow);
    EXPECT_FALSE(follow.getToggleState());
    EXPECT_EQ(p->getFollowDAWvolume(), 0);
    click(follow);
    EXPECT_EQ(p->getFollowDAWvolume(), 1);

    auto& clip = get<juce::ToggleButton>(clipToggle);
    clip.setToggleState(true, juce::dontSendNotification);
    click(clip);
    EXPECT_FALSE(clip.getToggleState());
    EXPECT_FALSE(p->getClipFlag());
}

// Space and volume both change, but the level-only update shows just volume; the full update then
// shows space at 1.0, the knob's maximum.
TEST_F(ControlPanelTest, ALevelOnlyUpdateMovesTheLevelAndNothingElse)
{
    auto& level = get<juce::Slider>(levelFader);
    auto& space = get<juce::Slider>(spaceKnob);
    editor->UpdateFromProcessor(true);
    const double spaceBefore = space.getValue();
    setParameter(kParamSpace, 1.0f);
    setParameter(kParamVolume, 0.25f);

    p->notifyEditor(CQPEditor::levelOnlyUpdate);
    Inside(p)._ServiceMessageThread();
    editor->handleUpdateNowIfNeeded();
    EXPECT_NEAR(level.valueToProportionOfLength(level.getValue()), 0.25, 1e-4);
    // The readout shows the processor's own text for 0.25.
    EXPECT_EQ(get<juce::Label>(levelReadout).getText(), p->getParameterTextForValue(kParamVolume, 0.25f));
    EXPECT_EQ(space.getValue(), spaceBefore);

    p->notifyEditor(CQPEditor::fullUpdate);
    Inside(p)._ServiceMessageThread();
    editor->handleUpdateNowIfNeeded();
    EXPECT_EQ(space.getValue(), space.getMaximum());
}

// Four ticks leave the buttons and the name as they were; the fifth shows the flags and the name
// from the processor.
TEST_F(ControlPanelTest, ThePageTickRefreshesTheClientStateEveryFifthCall)
{
    auto& mute = get<Kivo::MuteButton>(muteButton);
    auto& solo = get<Kivo::SoloButton>(soloButton);
    auto& name = get<juce::Label>(trackNameField);
    p->setOfflineParameter(0, static_cast<float>(Kivo::ClientFlags::muted | Kivo::ClientFlags::soloed));
    p->configSetName("Renamed Elsewhere");
    for (int tick = 1; tick <= 4; ++tick)
        page->timerCallback();
    EXPECT_EQ(mute.getState(), Kivo::MuteButton::off);
    EXPECT_EQ(solo.getState(), Kivo::SoloButton::off);
    EXPECT_NE(name.getText(), "Renamed Elsewhere");
    page->timerCallback();
    EXPECT_EQ(mute.getState(), Kivo::MuteButton::on);
    EXPECT_EQ(solo.getState(), Kivo::SoloButton::on);
    EXPECT_EQ(name.getText(), "Renamed Elsewhere");

    // Typing is never overwritten.
    name.showEditor();
    ASSERT_TRUE(name.isBeingEdited());
    p->configSetName("Third");
    for (int tick = 0; tick < 5; ++tick)
        page->timerCallback();
    EXPECT_EQ(name.getText(), "Renamed Elsewhere");
    // The edit is hidden with its contents discarded, so the field keeps its old text until the
    // next refresh shows "Third".
    name.hideEditor(true);
    for (int tick = 0; tick < 5; ++tick)
        page->timerCallback();
    EXPECT_EQ(name.getText(), "Third");

    // The follow switch shows the processor's flag; without a fader link
    // (no mixer client) it cannot be used, and the status row says so.
    p->setFollowDAWvolume(0);
    for (int tick = 0; tick < 5; ++tick)
        page->timerCallback();
    EXPECT_FALSE(get<juce::Button>(followDawVolumeToggle).getToggleState());
    EXPECT_FALSE(get<juce::Button>(followDawVolumeToggle).isEnabled());
    // The editor's own timer was stopped in SetUp, so its tick is run by hand to update the status
    // row.
    editor->timerCallback();
    EXPECT_EQ(editor->getFaderLinkLed().ledState, Kivo::BlinkingLed::disabled);
    EXPECT_FALSE(editor->getFaderLinkLabel().isEnabled());
}

} // namespace control_panel_test
