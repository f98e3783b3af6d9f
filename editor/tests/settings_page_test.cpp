// The Settings page on a real processor with its control model: its boxes
// and their ids, the surround presets over channel counts, the routing lock
// of hosts with a channel order of their own (put in place through the
// injectable host identity), the knob mode in the user settings file, and a
// paint that only draws.
#include "Channels.h"
#include "ControlPanelLayout.h"
#include "HostIdentity.h"
#include "OutputRouting.h"
#include "PluginEditor.h"
#include "ProcessorLinks.h"
#include "UserSettings.h"
#include "short_rooms_fixture.h"

#include <array>
#include <cstdlib>
#include <vector>

using namespace proctest;

namespace settings_page_test {

// Host display messages and change messages of the page's boxes.
class MessageCounter : public juce::AudioProcessorListener, public juce::ComboBox::Listener
{
public:
    // Parameter changes are not counted; only audioProcessorChanged below counts as a host display
    // message.
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    // Each audioProcessorChanged call counts once, whatever its ChangeDetails hold. Tests read the
    // count before an action and compare it after.
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override { ++hostDisplay; }
    // Counts change messages from any box this counter has been added to. Only the paint test adds
    // it to boxes, so elsewhere this stays 0.
    void comboBoxChanged(juce::ComboBox*) override { ++boxChanges; }
    int hostDisplay = 0;
    int boxChanges = 0;
};

// A snapshot of the control's sixteen input and sixteen output channel assignments. The defaulted
// == compares both arrays element by element, so one EXPECT can show that a whole routing did not
// change.
struct Routing
{
    std::array<int, 16> in{}, out{};
    bool operator==(const Routing&) const = default;
};

class SettingsPage : public ShortRoomsProcessorTest
{
protected:
    void TearDown() override
    {
        close();
        clearHostIdentityOverride();
        ShortRoomsProcessorTest::TearDown();
    }
    // A processor in `host` with n inputs and m outputs, and its window; the
    // test stands in for the window's tick.
    void open(const HostIdentity& host, int n, int m)
    {
        // Set before the processor is made, so the processor made next sees this identity; the
        // locking test checks p->isHostProTools() against it.
        setHostIdentityOverride(host);
        p = makeControlledProcessor();
        using S = juce::AudioChannelSet;
        // n discrete inputs and m discrete outputs. A failed ASSERT here returns from open() only,
        // but gtest still records the failure for the test.
        ASSERT_TRUE(p->setBusesLayout(makeLayout(S::discreteChannels(n), S::discreteChannels(m))));
        // 48 kHz with 256-sample blocks, the same figures prepareToPlay gets elsewhere in these
        // tests.
        p->setRateAndBufferSizeDetails(48000.0, 256);
        // dynamic_cast yields null if the editor is not a CQPEditor, and the next line stops the
        // test's use of it.
        editor = dynamic_cast<CQPEditor*>(p->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        // The window's timer is stopped so nothing changes between steps unless the test calls
        // timerCallback itself, as the snapshot test does.
        editor->stopTimer();
        editor->setVisible(true);
        page = editor->getSettingsPanel();
        // Added last, so the counter only sees messages sent after the window is open.
        p->addListener(&counter);
    }
    void close()
    {
        // close() may run twice, once in a test and again from TearDown. p is null after reset, so
        // the second call does nothing.
        if (p == nullptr)
            return;
        p->removeListener(&counter);
        // The processor is told before the editor is deleted, so it holds no pointer to a dead
        // editor.
        p->editorBeingDeleted(editor);
        delete editor;
        // Waits for the control's preset thread before the processor is destroyed; the call's
        // result becomes part of the test's outcome.
        EXPECT_TRUE(p->getControl()->WaitForPresetThread());
        p.reset();
    }
    Routing routing() const
    {
        // Reads host channels 0 to 15 on both sides through the control, passing nullptr as the
        // first argument.
        Routing r;
        for (int i = 0; i < 16; ++i)
        {
            r.in[static_cast<std::size_t>(i)] = p->getControl()->GetInChannel(nullptr, i);
            r.out[static_cast<std::size_t>(i)] = p->getControl()->GetOutChannel(nullptr, i);
        }
        return r;
    }
    // The user's choice in a box: a synchronous change message.
    static void choose(juce::ComboBox& box, int id)
    {
        // JUCE sends no change message when the id is already selected. Clearing to 0 silently
        // first makes even a re-choice of the shown entry (say SMPTE while SMPTE is shown) reach
        // the page's handler.
        box.setSelectedId(0, juce::dontSendNotification);
        // The synchronous notification runs comboBoxChanged before this returns, so checks right
        // after see its effect.
        box.setSelectedId(id, juce::sendNotificationSync);
    }
    static juce::Image render(juce::Component& c)
    {
        // A transparent ARGB image the size of the component. paintEntireComponent draws into it
        // whether or not the component is visible, which the paint test relies on with the page
        // hidden.
        juce::Image image(juce::Image::ARGB, c.getWidth(), c.getHeight(), true);
        juce::Graphics g(image);
        c.paintEntireComponent(g, false);
        return image;
    }
    static juce::File snapshotFile(const char* name)
    {
        // Snapshots go to QP_BINARY_DIR/editor/snapshots, or ./editor/snapshots when the variable
        // is unset; the directory is made if missing.
        const char* bin = std::getenv("QP_BINARY_DIR");
        const juce::File dir(juce::String(bin != nullptr ? bin : ".") + "/editor/snapshots");
        dir.createDirectory();
        return dir.getChildFile(name);
    }

    // Box i of the page: inputs, outputs, preset, knob mode.
    juce::ComboBox& box(int i) const
    {
        // The preset and knob-mode indices are tested first, so they take precedence. Any other i
        // below numInputBoxes is an input box, and the rest are outputs counted from zero, e.g. i
        // = numInputBoxes gives output box 0.
        if (i == CSettingsPanel::presetBoxIndex)
            return page->presetBox();
        if (i == CSettingsPanel::knobModeBoxIndex)
            return page->knobModeBox();
        return i < CSettingsPanel::numInputBoxes ? page->inputBox(i)
                                                 : page->outputBox(i - CSettingsPanel::numInputBoxes);
    }

    // The fixture owns the processor. editor is deleted by hand in close(), and page belongs to
    // the editor, so both are only used while p is open.
    std::unique_ptr<CQPProcessor> p;
    CQPEditor* editor = nullptr;
    CSettingsPanel* page = nullptr;
    MessageCounter counter;
};

// Short names for the labels the maps below use. off is -1, the value GetInChannel and
// GetOutChannel return for an unrouted host channel.
constexpr int L = kLabelL, R = kLabelR, C = kLabelC, LFE = kLabelLFE, Ls = kLabelLs, Rs = kLabelRs, Lb = kLabelLb,
              Rb = kLabelRb, off = -1;

TEST_F(SettingsPage, BoxesListTheirEntriesUnderTheirIdsWhereTheLayoutPutsThem)
{
    open({}, 2, 2);
    for (int i = 0; i < CSettingsPanel::numInputBoxes + CSettingsPanel::numOutputBoxes; ++i)
    {
        SCOPED_TRACE(i);
        const juce::ComboBox& routingBox = box(i);
        // Input boxes hold "Off" plus 8 labels (9 items) and output boxes hold "Off" plus 17 (18
        // items). Item k > 0 carries id k + 1 and shows label k - 1, so label 0 has id 2, which is
        // why choices below pass 2 + label.
        ASSERT_EQ(routingBox.getNumItems(), i < CSettingsPanel::numInputBoxes ? 9 : 18);
        EXPECT_EQ(routingBox.getItemId(0), 1);
        EXPECT_EQ(routingBox.getItemText(0), "Off");
        for (int item = 1; item < routingBox.getNumItems(); ++item)
        {
            EXPECT_EQ(routingBox.getItemId(item), item + 1);
            EXPECT_EQ(routingBox.getItemText(item), juce::String(g_szChannelsShort[item - 1]));
        }
        // Routing boxes never take keyboard focus.
        EXPECT_FALSE(routingBox.getWantsKeyboardFocus());
    }
    // The preset ids do not follow list order: "Custom" is listed first but carries id 5, and the
    // four named orders carry ids 1 to 4.
    const std::vector<std::pair<const char*, int>> presets = {
        {"Custom", 5}, {"C|24/Film", 1}, {"SMPTE/ITU", 2}, {"DTS/ProControl", 3}, {"D-Ctrl/D-Cmd", 4}};
    ASSERT_EQ(page->presetBox().getNumItems(), 5);
    for (int item = 0; item < 5; ++item)
    {
        EXPECT_EQ(page->presetBox().getItemText(item), presets[static_cast<std::size_t>(item)].first);
        EXPECT_EQ(page->presetBox().getItemId(item), presets[static_cast<std::size_t>(item)].second);
    }
    const char* modes[] = {"Rotary", "Horizontal Drag", "Vertical Drag", "Horizontal+Vertical Drag"};
    ASSERT_EQ(page->knobModeBox().getNumItems(), 4);
    for (int item = 0; item < 4; ++item)
    {
        EXPECT_EQ(page->knobModeBox().getItemText(item), modes[item]);
        EXPECT_EQ(page->knobModeBox().getItemId(item), item + 1);
    }
    EXPECT_EQ(page->getAboutBox().versionLabel.getText(), "version 2.3.1");

    // Places: h = 209 at 650 x 445; input boxes 8..13 are never seen.
    EXPECT_EQ(page->presetBox().getBounds(), juce::Rectangle<int>(129, 90, 100, 24));
    // At 650 x 445 the knob-mode box sits in the same column as the preset box, 213 px lower.
    EXPECT_EQ(page->knobModeBox().getBounds(), juce::Rectangle<int>(129, 303, 157, 24));
    EXPECT_EQ(page->getAboutBox().getBounds(), juce::Rectangle<int>(331, 283, 294, 137));
    for (int i = 0; i < CSettingsPanel::numInputBoxes; ++i)
    {
        // Input boxes step 38 px but are 39 wide, so neighbours overlap by one pixel. Box 3, for
        // example, is at x = 129 + 114 = 243. Boxes 8 and up get empty bounds.
        EXPECT_EQ(page->inputBox(i).getBounds(),
                  i < 8 ? juce::Rectangle<int>(129 + 38 * i, 132, 39, 24) : juce::Rectangle<int>()) << i;
    }
    for (int i = 0; i < CSettingsPanel::numOutputBoxes; ++i)
    {
        // Outputs are laid out in two rows of eight: column i % 8, row y 174 for outputs 0 to 7
        // and 216 for 8 to 15. Output 9, for example, is at (167, 216).
        EXPECT_EQ(page->outputBox(i).getBounds(), juce::Rectangle<int>(129 + 38 * (i % 8), i < 8 ? 174 : 216, 39, 24))
            << i;
    }
}

TEST_F(SettingsPage, OnlyTheControlsTabLeadsBack)
{
    struct Case
    {
        int x, y;
        int page; // 0 Controls, 1 still Settings
    };
    // The hits and misses bracket the tab: x 475 and 578 and y 6 and 48 lead back, while x 474 and
    // 579 and y 5 and 49 stay on Settings, along with x 620.
    const Case cases[] = {{475, 6, 0},  {578, 48, 0}, {520, 30, 0}, {474, 30, 1},
                          {579, 30, 1}, {620, 30, 1}, {520, 5, 1},  {520, 49, 1}};
    open({}, 2, 2);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        // Reset to Settings before every click, since a hit in the previous case switched to
        // Controls.
        editor->SetTab(1);
        const juce::Point<float> at(static_cast<float>(c.x), static_cast<float>(c.y));
        const juce::Time now = juce::Time::getCurrentTime();
        // A left-button press is built by hand and handed straight to the page's mouseDown, with
        // the page as both event and original component, so no real mouse dispatch is involved.
        page->mouseDown(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at,
                                         juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 0.0f, 0.0f, 0.0f,
                                         0.0f, 0.0f, page, page, now, at, now, 1, false));
        // Panel index 0 is Controls, and the page is hidden exactly when it is no longer the shown
        // tab.
        EXPECT_EQ(p->GetPanelIndex(), c.page);
        EXPECT_EQ(page->isVisible(), c.page == 1);
    }
}

TEST_F(SettingsPage, PresetsPutEveryLabelOnTheHostChannelTheyNameAndEachSideOnItsOwn)
{
    // Host channel 0, 1, ... to label for 8 and for 6 channels.
    const std::vector<std::vector<int>> maps8 = {{L, C, R, Ls, Rs, Lb, Rb, LFE}, {L, R, C, LFE, Ls, Rs},
                                                 {L, R, Ls, Rs, C, LFE}, {L, off, C, off, R, Ls, Rs, LFE}};
    // The six-label film order, used by the first preset on a side with 5 or 6 channels.
    const std::vector<int> film6 = {L, C, R, Ls, Rs, LFE};
    struct Case
    {
        int n, m;
    };
    // The counts sit around the map rules: 5 against 6 and 7 against 8 channels, plus stereo into
    // 16 outputs.
    const Case cases[] = {{6, 5}, {6, 6}, {8, 7}, {8, 8}, {2, 16}};
    for (const Case& c : cases)
    {
        // Each count gets a fresh processor with that layout; it is closed at the end of the case.
        open({}, c.n, c.m);
        for (int preset = 0; preset < 4; ++preset)
        {
            SCOPED_TRACE(testing::Message() << "inputs " << c.n << ", outputs " << c.m << ", preset " << preset);
            // Start from a routing no preset makes: the host's channels in reverse.
            for (int i = 0; i < 6; ++i)
            {
                // Input i gets label 5 - i, and -1 past the host's inputs; outputs 0 to 5 always
                // get 5 - i. For n = 2, for example, inputs 0 and 1 carry labels 5 and 4, and
                // inputs 2 to 5 are off.
                p->getControl()->SetInChannel(i, i < c.n ? 5 - i : -1);
                p->getControl()->SetOutChannel(i, 5 - i);
            }
            // Refreshes the boxes so the page starts from this routing before the preset is
            // chosen.
            editor->UpdateFromProcessor(false);
            const Routing before = routing();
            // preset + 1 is the preset id: 1 C|24/Film, 2 SMPTE/ITU, 3 DTS/ProControl, 4
            // D-Ctrl/D-Cmd.
            choose(page->presetBox(), preset + 1);
            const Routing after = routing();

            // The first preset takes the eight-label map at 7 or more channels and film6 at 5 or
            // 6. SMPTE and DTS need at least 6. D-Ctrl needs exactly 8 on outputs but at least 8
            // on inputs. In case {8, 7}, for example, both sides get maps8[0]; in {2, 16} the
            // inputs get no map, and only the first preset maps the outputs.
            auto mapFor = [&](int channels, bool outputs) -> std::vector<int> {
                switch (preset)
                {
                    case 0: return channels >= 7 ? maps8[0] : channels >= 5 ? film6 : std::vector<int>{};
                    case 1:
                    case 2: return channels >= 6 ? maps8[static_cast<std::size_t>(preset)] : std::vector<int>{};
                    default:
                        return (outputs ? channels == 8 : channels >= 8) ? maps8[3] : std::vector<int>{};
                }
            };
            const std::vector<int> inMap = mapFor(c.n, false);
            const std::vector<int> outMap = mapFor(c.m, true);
            // A preset whose rule a side fails leaves that side exactly as it was.
            if (inMap.empty())
            {
                EXPECT_EQ(after.in, before.in) << "the input side keeps its routing";
            }
            // Checks stop at the shorter of the map and the host's channels. With film6 on 5
            // outputs, for example, only outputs 0 to 4 are checked; the sixth entry is covered by
            // the next test.
            for (std::size_t i = 0; i < inMap.size() && static_cast<int>(i) < c.n; ++i)
            {
                EXPECT_EQ(after.in[i], inMap[i]) << "host input " << i;
            }
            if (outMap.empty())
            {
                EXPECT_EQ(after.out, before.out) << "the output side keeps its routing";
            }
            // Completing the output routing unroutes labels the layout does not use.
            const int outMode = ProcessorLinks::modes(*p).output;
            for (std::size_t i = 0; i < outMap.size() && static_cast<int>(i) < c.m; ++i)
            {
                // Entries marked off are not checked.
                if (outMap[i] >= 0)
                {
                    // A mapped label the current output mode does not need is expected to end
                    // unrouted (-1) rather than on its mapped output.
                    EXPECT_EQ(after.out[i], COutputRouting::IsLabelNeeded(outMode, outMap[i]) ? outMap[i] : -1)
                        << "host output " << i << " in output mode " << outMode;
                }
            }
            // The boxes show the new routing, as do the processor's mirrors of it.
            for (int i = 0; i < 8; ++i)
            {
                // For the first eight host channels, the processor's label mirrors and the boxes'
                // selected ids must agree with the control's routing.
                const int in = after.in[static_cast<std::size_t>(i)];
                const int out = after.out[static_cast<std::size_t>(i)];
                EXPECT_EQ(p->getInputLabel(i), in) << i;
                EXPECT_EQ(p->getOutputLabel(i), out) << i;
                EXPECT_EQ(page->inputBox(i).getSelectedId(), CSettingsPanel::inputIdFor(in)) << i;
                EXPECT_EQ(page->outputBox(i).getSelectedId(), CSettingsPanel::outputIdFor(out)) << i;
            }
        }
        close();
    }
}

TEST_F(SettingsPage, FilmWithFiveOutputsRoutesLfePastTheLastOutput)
{
    // Six inputs but five outputs, so film6 is the output map.
    open({}, 6, 5);
    choose(page->presetBox(), CSettingsPanel::presetC24);
    // The six-label map names output 5, which a 5-output host lacks: LFE goes
    // nowhere the host hears.
    EXPECT_EQ(p->getControl()->GetOutChannel(nullptr, 5), LFE);
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_NE(p->getControl()->GetOutChannel(nullptr, i), LFE) << i;
    }
}

TEST_F(SettingsPage, RoutingBoxesRouteUnrouteAndShowWhatTheEngineHolds)
{
    open({}, 6, 6);
    // Prepared: the state is applied and the boxes read the processor's mirrors.
    p->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    ASSERT_TRUE(p->getControl()->IsStateApplied());
    // SMPTE puts L on host input 0 and R on input 1, by maps8[1].
    choose(page->presetBox(), CSettingsPanel::presetSMPTE);
    ASSERT_EQ(routing().in[0], L);
    // "Off" unroutes host input 0 and output 2.
    choose(page->inputBox(0), CSettingsPanel::offId);
    EXPECT_EQ(p->getControl()->GetInChannel(nullptr, 0), -1);
    EXPECT_EQ(page->inputBox(0).getSelectedId(), CSettingsPanel::offId);
    choose(page->outputBox(2), CSettingsPanel::offId);
    EXPECT_EQ(p->getControl()->GetOutChannel(nullptr, 2), -1);
    // A label another input carries moves; that input's box then shows "Off".
    choose(page->inputBox(0), 2 + R);
    EXPECT_EQ(p->getControl()->GetInChannel(nullptr, 0), R);
    EXPECT_EQ(page->inputBox(1).getSelectedId(), CSettingsPanel::offId);
    // HL is outside the eight input labels and is offered only by output boxes.
    choose(page->outputBox(2), 2 + kLabelHL);
    EXPECT_EQ(p->getControl()->GetOutChannel(nullptr, 2), kLabelHL);
    EXPECT_EQ(page->outputBox(2).getText(), "HL");

    // Labels the boxes do not list show "Off".
    struct Case
    {
        int label, inputId, outputId;
    };
    // A label maps to id label + 2 within a box's range (inputs 0 to 7, outputs 0 to 16), and to 1
    // ("Off") otherwise. Label 8, for example, is input id 1 but output id 10; 16 is output id 18;
    // 17, -2 and ±2^20 are "Off" on both sides.
    const Case cases[] = {{-1, 1, 1}, {0, 2, 2}, {7, 9, 9}, {8, 1, 10}, {16, 1, 18},
                          {17, 1, 1}, {-2, 1, 1}, {1 << 20, 1, 1}, {-(1 << 20), 1, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(CSettingsPanel::inputIdFor(c.label), c.inputId);
        EXPECT_EQ(CSettingsPanel::outputIdFor(c.label), c.outputId);
        // The page's own display path for output 3 must pick the same id as outputIdFor.
        page->showOutputLabel(3, c.label);
        EXPECT_EQ(page->outputBox(3).getSelectedId(), c.outputId);
    }
}

TEST_F(SettingsPage, HostsWithTheirOwnOrderLockTheRouting)
{
    enum Host
    {
        none,
        proTools,
        logic,
        nuendo
    };
    struct Case
    {
        Host host;
        int n, m;
        int preset;            // applied before the check (0: none)
        int shownInputs;       // boxes 0..shownInputs-1 visible (14: all)
        int shownOutputs;      // the same for outputs
        int enabledInputs;     // boxes 0..k-1 enabled, the rest disabled
        int enabledOutputs;
        bool presetEnabled;
    };
    const Case cases[] = {
        {proTools, 8, 8, CSettingsPanel::presetC24, 8, 8, 0, 0, false},
        {proTools, 6, 6, CSettingsPanel::presetSMPTE, 6, 6, 6, 6, true},
        {logic, 6, 6, CSettingsPanel::presetDTS, 14, 16, 14, 16, false},
        {logic, 6, 6, CSettingsPanel::presetSMPTE, 14, 16, 14, 16, true},
        {nuendo, 6, 6, CSettingsPanel::presetSMPTE, 14, 16, 14, 16, false},
        {none, 2, 2, 0, 14, 16, 14, 16, false},
        {none, 1, 2, 0, 14, 16, 14, 16, false},
        {none, 2, 6, CSettingsPanel::presetDTS, 14, 16, 14, 16, true},
    };
    // Pro Tools shows only as many boxes as the host has channels. With 8 x 8 and C|24/Film every
    // box and the preset box are disabled; 6 x 6 with SMPTE leaves the first six of each side and
    // the preset box enabled. Other hosts show all 14 inputs and 16 outputs, enable all of them,
    // and differ only in whether the preset box is enabled.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "host " << c.host << ", " << c.n << " in, " << c.m << " out");
        // One flag per host; the none case leaves all three false.
        HostIdentity id;
        id.proTools = c.host == proTools;
        id.logic = c.host == logic;
        id.nuendo = c.host == nuendo;
        open(id, c.n, c.m);
        ASSERT_EQ(p->isHostProTools(), c.host == proTools);
        // Preset 0 means no preset is chosen in that case.
        if (c.preset != 0)
        {
            choose(page->presetBox(), c.preset);
            EXPECT_EQ(page->presetBox().getSelectedId(), c.preset) << "the preset found in the routing";
        }
        // Showing the Settings tab runs the page's update, which sets the boxes' visibility and
        // enabled states from the lock.
        editor->SetTab(1);
        for (int i = 0; i < CSettingsPanel::numInputBoxes; ++i)
        {
            EXPECT_EQ(page->inputBox(i).isVisible(), i < c.shownInputs) << "input " << i;
            EXPECT_EQ(page->inputBox(i).isEnabled(), i < c.enabledInputs) << "input " << i;
        }
        for (int i = 0; i < CSettingsPanel::numOutputBoxes; ++i)
        {
            EXPECT_EQ(page->outputBox(i).isVisible(), i < c.shownOutputs) << "output " << i;
            EXPECT_EQ(page->outputBox(i).isEnabled(), i < c.enabledOutputs) << "output " << i;
        }
        EXPECT_EQ(page->presetBox().isEnabled(), c.presetEnabled);
        // Channel numbers above the boxes are shown only in Pro Tools.
        EXPECT_EQ(page->showsChannelNumbers(), c.host == proTools);
        close();
        // Cleared between cases so each case's open() starts from its own identity alone.
        clearHostIdentityOverride();
    }
}

TEST_F(SettingsPage, APaintOnlyDrawsTheLockAndTheCustomDefaultComeFromTheUpdate)
{
    open({}, 6, 6);
    // numBoxes covers the routing, preset and knob-mode boxes, so the counter hears a change
    // message from any of them.
    for (int i = 0; i < CSettingsPanel::numBoxes; ++i)
        box(i).addListener(&counter);
    // As a window with nothing chosen yet: no preset, a box the lock would enable.
    page->presetBox().setSelectedId(0, juce::dontSendNotification);
    page->inputBox(0).setEnabled(false);
    const Routing before = routing();
    // Recorded so the paint can be shown to leave the control's RtSMPTE flag alone.
    const bool rtSmpte = p->getControl()->IsRtSMPTE();
    const int hostDisplay = counter.hostDisplay;

    // The page is hidden (Controls tab); render still paints it.
    editor->SetTab(0);
    const juce::Image snapshot = render(*page);
    // Checks that the paint drew an opaque pixel at (325, 222) of the page.
    EXPECT_EQ(snapshot.getPixelAt(325, 222).getAlpha(), 255);
    EXPECT_EQ(routing(), before);
    EXPECT_EQ(p->getControl()->IsRtSMPTE(), rtSmpte);
    // The paint made no selection and did not re-enable box 0.
    EXPECT_EQ(page->presetBox().getSelectedId(), 0);
    EXPECT_FALSE(page->inputBox(0).isEnabled());
    // Nor did it send any message to the host or from a box.
    EXPECT_EQ(counter.hostDisplay, hostDisplay);
    EXPECT_EQ(counter.boxChanges, 0);

    // Showing the page runs the update: "Custom", tells the host, routes nothing.
    editor->SetTab(1);
    // The update selects "Custom", re-enables box 0, and sends exactly one host message. Its
    // selections send no box change messages, and the routing stays as it was.
    EXPECT_EQ(page->presetBox().getSelectedId(), CSettingsPanel::presetCustom);
    EXPECT_TRUE(page->inputBox(0).isEnabled());
    EXPECT_EQ(counter.hostDisplay, hostDisplay + 1);
    EXPECT_EQ(counter.boxChanges, 0);
    EXPECT_EQ(routing(), before);
    // A refresh selects without change messages.
    editor->UpdateFromProcessor(true);
    EXPECT_EQ(counter.boxChanges, 0);
    for (int i = 0; i < CSettingsPanel::numBoxes; ++i)
        box(i).removeListener(&counter);
}

TEST_F(SettingsPage, EveryChangeEndsInAHostDisplayMessageAndTheKnobModeIsKeptInTheSettingsFile)
{
    open({}, 6, 6);
    struct Case
    {
        const char* what;
        juce::ComboBox* box;
        int id;
    };
    // The cases are preset DTS, knob mode 2 ("Horizontal Drag"), LFE on input 2, and label T on
    // output 7.
    const Case cases[] = {{"preset", &page->presetBox(), CSettingsPanel::presetDTS},
                          {"knob mode", &page->knobModeBox(), 2},
                          {"input", &page->inputBox(2), 2 + kLabelLFE},
                          {"output", &page->outputBox(7), 2 + kLabelT}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const int before = counter.hostDisplay;
        choose(*c.box, c.id);
        // At least one host message per choice; more are allowed.
        EXPECT_GE(counter.hostDisplay, before + 1);
    }
    // After mode 2 every knob in the control layout uses the horizontal-drag rotary style.
    for (const auto& entry : ControlLayout::controls)
        if (entry.kind == ControlLayout::Kind::knob)
        {
            EXPECT_EQ(dynamic_cast<juce::Slider*>(editor->getControlPanel()->control(entry.id))->getSliderStyle(),
                      juce::Slider::RotaryHorizontalDrag);
        }
    // Saved and parsed from disk, and required to lie under testConfigRoot, so the check reads a
    // file of the test's own.
    ASSERT_NE(p->getSettingsFile(), nullptr);
    ASSERT_TRUE(p->getSettingsFile()->saveIfNeeded());
    const juce::File file = UserSettings::settingsFile();
    EXPECT_TRUE(file.isAChildOf(testConfigRoot())) << file.getFullPathName();
    const auto xml = juce::parseXML(file);
    ASSERT_NE(xml, nullptr);
    bool found = false;
    // Scans the saved entries for DragMode. The last matching entry decides, since found is
    // overwritten on each match.
    for (auto* value : xml->getChildIterator())
        if (value->getStringAttribute("name") == "DragMode")
            found = value->getStringAttribute("val") == "2";
    EXPECT_TRUE(found) << xml->toString();
    // Puts the default mode back, since the file outlives this processor and the next test reads
    // it.
    UserSettings::setDragMode(*p->getSettingsFile(), UserSettings::kDragModeDefault);
}

TEST_F(SettingsPage, AStoredKnobModeThatIsMissingOrNotOneToFourShowsAndAppliesThree)
{
    struct Case
    {
        const char* stored; // null: no such key
        int shown;
    };
    // Missing, empty, non-numeric, 0, 5 and -1 all show and apply 3; 1 and 4 are kept as stored.
    const Case cases[] = {{nullptr, 3}, {"", 3}, {"abc", 3}, {"0", 3}, {"5", 3}, {"-1", 3}, {"1", 1}, {"4", 4}};
    // Writes through the open processor's settings file and saves, so a processor made afterwards
    // reads the value.
    auto store = [this](const char* value) {
        juce::PropertiesFile& settings = *p->getSettingsFile();
        if (value == nullptr)
            settings.removeValue(UserSettings::kDragModeKey);
        else
            settings.setValue(UserSettings::kDragModeKey, juce::String(value));
        ASSERT_TRUE(settings.saveIfNeeded());
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.stored != nullptr ? c.stored : "(none)");
        open({}, 2, 2);
        // Store, close, then open again, so the value reaches the window only through the saved
        // file.
        store(c.stored);
        close();
        open({}, 2, 2);
        EXPECT_EQ(page->knobModeBox().getSelectedId(), c.shown);
        EXPECT_EQ(editor->getDragMode(), c.shown);
        // Mode 1 is plain Rotary, 4 is horizontal-plus-vertical drag, and the fallback 3 is
        // vertical drag, matching the mode names at the top of the Settings tests.
        const auto style = c.shown == 1 ? juce::Slider::Rotary
                         : c.shown == 4 ? juce::Slider::RotaryHorizontalVerticalDrag
                                        : juce::Slider::RotaryVerticalDrag;
        EXPECT_EQ(editor->getControlPanel()->sliderForParameter(kParamSpace)->getSliderStyle(), style);
        close();
    }
    // Leaves 3 stored when the test ends; TearDown then closes this last window.
    open({}, 2, 2);
    store("3");
}

TEST_F(SettingsPage, ThePresetBoxNamesTheRoutingFromTheStartAfterARestoreAndAfterABusChange)
{
    // The processor as a host makes it and never resizes it: stereo into 14
    // outputs, L R C LFE Ls Rs on outputs 1 to 6.
    p = makeControlledProcessor();
    EXPECT_EQ(p->getControl()->GetLastInputCount(), 2);
    EXPECT_EQ(p->getControl()->GetLastOutputCount(), 14);
    // Like open() but with no layout, host identity or setVisible, so the window is seen exactly
    // as the processor was made.
    auto show = [this] {
        editor = dynamic_cast<CQPEditor*>(p->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        editor->stopTimer();
        page = editor->getSettingsPanel();
        p->addListener(&counter);
    };
    show();
    // The fresh window already names the preset its routing matches.
    EXPECT_EQ(page->presetBox().getText(), "SMPTE/ITU") << "a fresh window";
    p->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    editor->UpdateFromProcessor(true);
    EXPECT_EQ(page->presetBox().getText(), "SMPTE/ITU") << "prepared";

    // A state with the DTS order on the outputs, restored into a new
    // instance, before its window opens and into its open window.
    choose(page->presetBox(), CSettingsPanel::presetDTS);
    ASSERT_EQ(page->presetBox().getText(), "DTS/ProControl");
    juce::MemoryBlock dts;
    p->getStateInformation(dts);
    choose(page->presetBox(), CSettingsPanel::presetSMPTE);
    juce::MemoryBlock smpte;
    p->getStateInformation(smpte);
    close();

    // A new instance restores DTS before any window exists, so the window must read the preset on
    // creation.
    p = makeControlledProcessor();
    p->setStateInformation(dts.getData(), static_cast<int>(dts.getSize()));
    show();
    EXPECT_EQ(page->presetBox().getText(), "DTS/ProControl") << "restored, then opened";
    p->setStateInformation(smpte.getData(), static_cast<int>(smpte.getSize()));
    // Runs the processor's message-thread work, then flushes the editor's pending update, so the
    // restore reaches the open window without a dispatch loop.
    Inside(p)._ServiceMessageThread();
    editor->handleUpdateNowIfNeeded();
    EXPECT_EQ(page->presetBox().getText(), "SMPTE/ITU") << "restored into the open window";

    // The film order on six outputs is "C|24/Film"; the same routing on
    // eight outputs puts no LFE where the film order has it: "Custom".
    p->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    using S = juce::AudioChannelSet;
    // Stereo in and six outputs.
    auto layout = makeLayout(S::stereo(), S::discreteChannels(6));
    ASSERT_TRUE(p->setBusesLayout(layout));
    Inside(p)._ServiceMessageThread();
    editor->handleUpdateNowIfNeeded();
    EXPECT_EQ(page->presetBox().getText(), "SMPTE/ITU") << "six outputs";
    choose(page->presetBox(), CSettingsPanel::presetC24);
    EXPECT_EQ(page->presetBox().getText(), "C|24/Film");
    // Same film routing, but eight outputs now.
    layout.outputBuses.getReference(0) = S::discreteChannels(8);
    ASSERT_TRUE(p->setBusesLayout(layout));
    // The control has seen the new output count before the window is updated.
    EXPECT_EQ(p->getControl()->GetLastOutputCount(), 8);
    Inside(p)._ServiceMessageThread();
    editor->handleUpdateNowIfNeeded();
    EXPECT_EQ(page->presetBox().getText(), "Custom") << "eight outputs";
    // A preset whose rule the layout fails routes nothing and shows what is.
    choose(page->presetBox(), CSettingsPanel::presetD);
    EXPECT_EQ(page->presetBox().getText(), "D-Ctrl/D-Cmd") << "exactly eight outputs";
    // Ten outputs fail D-Ctrl's exactly-eight rule.
    layout.outputBuses.getReference(0) = S::discreteChannels(10);
    ASSERT_TRUE(p->setBusesLayout(layout));
    Inside(p)._ServiceMessageThread();
    editor->handleUpdateNowIfNeeded();
    // SMPTE is chosen first so D-Ctrl is a real change; D-Ctrl then routes nothing and the box
    // falls back to the routing's own name.
    choose(page->presetBox(), CSettingsPanel::presetSMPTE);
    choose(page->presetBox(), CSettingsPanel::presetD);
    EXPECT_EQ(page->presetBox().getText(), "SMPTE/ITU") << "D-Ctrl needs exactly eight outputs";
}

// The manual below a library root of the test's own, and an opener on PATH
// that writes down what it was given.
class ManualLink : public SettingsPage
{
protected:
    void SetUp() override
    {
        SettingsPage::SetUp();
        // A fresh temporary root that does not exist yet, removed again in TearDown.
        root = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getNonexistentChildFile("qp-manual-root", "", false);
        bin = root.getChildFile("bin");
        ASSERT_TRUE(bin.createDirectory());
        opened = root.getChildFile("opened.txt");
        const juce::File opener = bin.getChildFile("xdg-open");
        // The fake opener appends its first argument and a newline to opened.txt. No Unicode
        // header is written and lines end in "\n", so the shebang line comes first in the file.
        ASSERT_TRUE(opener.replaceWithText("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.getFullPathName() + "'\n",
                                           false, false, "\n"));
        ASSERT_TRUE(opener.setExecutePermission(true));
        // Both variables are saved before being changed; index 1 is PATH, used on the next line
        // but one.
        for (const char* name : {"QP_LIBRARY_ROOT", "PATH"})
            saved.emplace_back(name, std::getenv(name) != nullptr ? std::getenv(name) : "");
        setenv("QP_LIBRARY_ROOT", root.getFullPathName().toRawUTF8(), 1);
        // The fake bin goes in front of the saved PATH, so the opener found first is the fake one.
        setenv("PATH", (bin.getFullPathName() + ":" + juce::String(saved[1].second)).toRawUTF8(), 1);
    }
    void TearDown() override
    {
        // The window is closed before the environment is restored and the root removed.
        SettingsPage::TearDown();
        for (const auto& [name, value] : saved)
            setenv(name.c_str(), value.c_str(), 1);
        root.deleteRecursively();
    }
    juce::File manual() const
    {
        return root.getChildFile("Application Support/Kivo Technologies/Documentation/QuinTaraPro-Documentation.pdf");
    }
    // What the opener was given, waiting a little for its whole line (it
    // runs on by itself).
    juce::StringArray openedPaths() const
    {
        // Waits up to 100 times 20 ms (2 s) for a line ending in a newline, since the opener runs
        // on its own. A missing file reads as empty, so the wait covers the file not existing yet.
        for (int i = 0; i < 100 && !opened.loadFileAsString().endsWithChar('\n'); ++i)
            juce::Thread::sleep(20);
        juce::StringArray lines;
        // One path per line, with empty lines dropped, so two openings would show as two entries.
        lines.addLines(opened.loadFileAsString());
        lines.removeEmptyStrings();
        return lines;
    }

    juce::File root, bin, opened;
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(ManualLink, OpensTheManualWithTheDesktopsOpenerOrSaysWhereItLooked)
{
    open({}, 2, 2);
    Kivo::AboutBox& about = page->getAboutBox();
    juce::HyperlinkButton& link = *about.manualLink;
    const juce::String path = manual().getFullPathName();
    EXPECT_EQ(CSettingsPanel::manualFile(), path) << "the fixed path below the library root";

    // Not installed: disabled, the tooltip names the place; a click does nothing.
    EXPECT_FALSE(about.isManualFound());
    EXPECT_FALSE(link.isEnabled());
    EXPECT_EQ(link.getTooltip(), "User manual not installed. Looked for: " + path);
    // A click on the disabled link followed by 50 ms of message dispatch and 200 ms of waiting
    // must start no opener.
    link.triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    juce::Thread::sleep(200);
    EXPECT_FALSE(opened.existsAsFile());

    // Installed while the window is open: the page shown again finds it, and
    // a click hands it to the opener.
    ASSERT_TRUE(manual().getParentDirectory().createDirectory());
    ASSERT_TRUE(manual().replaceWithText("%PDF-1.4\n"));
    // Leaving and reshowing the page runs its update again, which finds the newly installed file.
    editor->SetTab(0);
    editor->SetTab(1);
    EXPECT_TRUE(about.isManualFound());
    EXPECT_TRUE(link.isEnabled());
    EXPECT_EQ(link.getTooltip(), "Opens the user manual: " + path);
    link.triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    // A started opener leaves the tooltip as it was.
    EXPECT_EQ(link.getTooltip(), "Opens the user manual: " + path) << "the opener started";
    EXPECT_EQ(openedPaths(), juce::StringArray(path));

    // Removed since: the click finds it gone and says so instead.
    ASSERT_TRUE(manual().deleteFile());
    ASSERT_TRUE(opened.deleteFile());
    // Called directly; it sees the file gone, disables the link and names where it looked, without
    // starting the opener.
    about.openManual();
    EXPECT_FALSE(link.isEnabled());
    EXPECT_EQ(link.getTooltip(), "User manual not installed. Looked for: " + path);
    juce::Thread::sleep(200);
    EXPECT_FALSE(opened.existsAsFile());

    // Without any opener on PATH the click is not silent either.
    ASSERT_TRUE(manual().replaceWithText("%PDF-1.4\n"));
    // No opener can be found on this PATH; refreshManualLink then sees the reinstalled file before
    // openManual is tried.
    setenv("PATH", "/nonexistent-qp-bin", 1);
    about.refreshManualLink();
    about.openManual();
    EXPECT_EQ(link.getTooltip(), "The desktop's opener (xdg-open) could not be started for " + path);
    EXPECT_FALSE(Kivo::AboutBox::openWithDesktop(manual()));
}

TEST_F(SettingsPage, SnapshotsOfTheRoutingInTwoHosts)
{
    // The text of every shown routing box, in box order.
    auto texts = [this] {
        juce::StringArray out;
        for (int i = 0; i < CSettingsPanel::numInputBoxes + CSettingsPanel::numOutputBoxes; ++i)
            if (box(i).isVisible() && !box(i).getBounds().isEmpty())
                out.add(box(i).getText());
        return out.joinIntoString(" ");
    };
    open({}, 8, 8);
    choose(page->presetBox(), CSettingsPanel::presetSMPTE);
    editor->SetTab(1);
    editor->timerCallback(); // the status row as the window's tick sets it
    EXPECT_EQ(page->presetBox().getText(), "SMPTE/ITU");
    // Eight inputs with SMPTE and two left over as "Off", then sixteen output boxes.
    EXPECT_EQ(texts(), "L R C LFE Ls Rs Off Off L R C LFE Ls Rs HL T HR HLs HRs LF2 HC Cs HCs Off");
    const juce::Image plain = render(*editor);
    close();
    HostIdentity pt;
    pt.proTools = true;
    open(pt, 6, 8);
    // The editor's routing-layout handling with 0 and then a refresh, before the page is shown.
    editor->HandleRoutingLayout(0);
    editor->UpdateFromProcessor(false);
    editor->SetTab(1);
    editor->timerCallback();
    EXPECT_EQ(page->presetBox().getText(), "C|24/Film");
    // Six input and eight output boxes, as Pro Tools shows only the host's channels.
    EXPECT_EQ(texts(), "L C R Ls Rs LFE L C R Ls Rs Off Off LFE");
    const juce::Image locked = render(*editor);
    // Pro Tools' channel numbers above the boxes: "1" over the first input
    // box, where the plain page has only its background.
    const juce::Rectangle<int> number(page->inputBox(0).getX(), page->inputBox(0).getY() - 16,
                                      page->inputBox(0).getWidth(), 14);
    int differing = 0;
    for (int y = number.getY(); y < number.getBottom(); ++y)
        for (int x = number.getX(); x < number.getRight(); ++x)
            differing += locked.getPixelAt(x, y) != plain.getPixelAt(x, y) ? 1 : 0;
    // More than five differing pixels in that strip count as a drawn number.
    EXPECT_GT(differing, 5) << "the channel number";
    for (const auto& [image, name] : {std::pair{plain, "editor_settings_routing.png"},
                                      std::pair{locked, "editor_settings_protools.png"}})
    {
        const juce::File file = snapshotFile(name);
        // Deleted first because a juce::FileOutputStream writes after any existing content of the
        // file.
        file.deleteFile();
        juce::FileOutputStream out(file);
        juce::PNGImageFormat png;
        ASSERT_TRUE(out.openedOk() && png.writeImageToStream(image, out)) << file.getFullPathName();
    }
}

} // namespace settings_page_test
