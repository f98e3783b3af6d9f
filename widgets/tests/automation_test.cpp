// Automation gestures: the trigger on a control, the editor's listener list
// and what a format wrapper would hand on.
#include "AutomationGestures.h"
#include "product_fixture.h"

#include <limits>
#include <utility>

using namespace widgettest;
namespace KM = Kivo::Modifiers;

namespace automation_test {

// A processor that does nothing, needed only because an AudioProcessorEditor must be built on one.
class NullProcessor : public juce::AudioProcessor
{
public:
    const juce::String getName() const override { return "null"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};

// Mixing in AutomationRequests gives the editor the listener list and the two request calls that
// the tests below drive.
class Editor : public juce::AudioProcessorEditor, public Kivo::AutomationRequests
{
public:
    explicit Editor(juce::AudioProcessor& p) : juce::AudioProcessorEditor(p) {}
};

// One request as the forwarder hands it on; equality on both fields lets whole vectors of requests
// be compared at once.
struct Request
{
    juce::String identifier;
    int modifiers;
    bool operator==(const Request& o) const { return identifier == o.identifier && modifiers == o.modifiers; }
};

TEST(AutomationGestures, TriggerModifiersTable)
{
    NullProcessor processor;
    Editor editor(processor);
    std::vector<Request> got;
    // The forwarder stands in for a format wrapper: each request it hears is recorded as the
    // identifier text and the modifier value.
    Kivo::AutomationRequestForwarder wrapper([&](const juce::String& id, int mods) { got.push_back({id, mods}); });
    editor.addListener(&wrapper);

    juce::Slider control;
    control.setBounds(0, 0, 40, 40);
    struct Case
    {
        const char* what;
        int mods;
        int buttons;
        int expect; // 0 nothing, else the modifier value
    };
    // Each case holds the modifiers, the mouse buttons and the expected modifier value, with 0
    // meaning that no request may arrive.
    const Case cases[] = {
        {"control+option+command opens the menu", KM::control | KM::option | KM::command, 16, 14},
        {"with shift too", KM::control | KM::option | KM::command | KM::shift, 16, 14},
        {"with the right button", KM::control | KM::option | KM::command, 32, 14},
        {"control+command shows the automation", KM::control | KM::command, 16, 10},
        {"option+command does nothing", KM::option | KM::command, 16, 0},
        {"control alone does nothing", KM::control, 16, 0},
        {"command alone does nothing", KM::command, 16, 0},
        {"a plain click does nothing", 0, 16, 0},
    };
    // Three indices show that the identifier is always the decimal text of the trigger's index,
    // for example 13 gives "13".
    for (int index : {0, 7, 13})
    {
        Kivo::AutomationMenuTrigger trigger(&editor, index);
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.what);
            got.clear();
            trigger.mouseDown(mouseAt(control, {5, 5}, c.mods, 1, false, c.buttons));
            if (c.expect == 0)
            {
                EXPECT_TRUE(got.empty());
            }
            else
            {
                // A gesture that counts yields exactly one request, carrying the index as text and
                // the case's expected value.
                EXPECT_EQ(got, (std::vector<Request>{{juce::String(index), c.expect}}));
            }
        }
    }

    editor.removeListener(&wrapper);

    // A trigger without a mixin editor or after the editor went does nothing.
    Kivo::AutomationMenuTrigger orphan(nullptr, 1);
    // A trigger made with a null editor must return from a qualifying gesture without doing
    // anything.
    orphan.mouseDown(mouseAt(control, {5, 5}, KM::control | KM::command));
}

TEST(AutomationGestures, ListenerListRules)
{
    NullProcessor processor;
    Editor editor(processor);
    std::vector<std::string> order;
    // Each listener writes its name into the shared order and can run an extra action inside its
    // own call, so changes to the list during a dispatch can be tested.
    struct Named : Kivo::AutomationRequests::Listener
    {
        std::string name;
        std::vector<std::string>* order = nullptr;
        std::function<void()> during;
        void openParameterAutomationMenu(int) override
        {
            order->push_back(name);
            if (during)
                during();
        }
        // Both request kinds go through the same recording, so either call shows the dispatch
        // order.
        void displayAutomation(int i) override { openParameterAutomationMenu(i); }
    };
    Named a, b, c;
    for (auto [l, n] : {std::pair{&a, "a"}, std::pair{&b, "b"}, std::pair{&c, "c"}})
    {
        l->name = n;
        l->order = &order;
    }
    editor.addListener(&a);
    editor.addListener(&b);
    // The null pointer and the second registration of a are both ignored, which leaves a, b and c.
    editor.addListener(nullptr);
    editor.addListener(&a);
    editor.addListener(&c);
    EXPECT_EQ(editor.getNumListeners(), 3) << "no null, no duplicate";

    editor.openParameterAutomationMenu(2);
    // Dispatch runs from the last registered listener to the first.
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"})) << "last registered first";

    // c removes itself and b during its call: the loop goes on from the new end.
    order.clear();
    c.during = [&] {
        editor.removeListener(&c);
        editor.removeListener(&b);
    };
    // While c runs, c and b are removed, so only a is left and the loop goes on with it; b is
    // never called.
    editor.displayAutomation(2);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(editor.getNumListeners(), 1);
    // Removing a listener that is not registered changes nothing.
    editor.removeListener(&c); // not registered: nothing happens
    EXPECT_EQ(editor.getNumListeners(), 1);
}

TEST(AutomationGestures, AListenerThatDeletesTheEditorStopsTheCalls)
{
    NullProcessor processor;
    auto editor = std::make_unique<Editor>(processor);
    int firstCalls = 0;
    Kivo::AutomationRequestForwarder first([&](const juce::String&, int) { ++firstCalls; });
    // The deleter is registered last, so it runs first, and it destroys the editor inside the
    // editor's own dispatch.
    Kivo::AutomationRequestForwarder deleter([&](const juce::String&, int) { editor.reset(); });
    editor->addListener(&first);
    editor->addListener(&deleter);

    juce::Slider control;
    Kivo::AutomationMenuTrigger trigger(editor.get(), 5);
    // This gesture qualifies, so the request reaches the deleter first; first must not be called
    // after the editor is gone.
    trigger.mouseDown(mouseAt(control, {1, 1}, KM::control | KM::option | KM::command));
    EXPECT_EQ(editor, nullptr);
    EXPECT_EQ(firstCalls, 0) << "nothing called after the editor went";
    // The trigger still holds the raw editor pointer it was given; a second gesture after the
    // deletion must do nothing.
    trigger.mouseDown(mouseAt(control, {1, 1}, KM::control | KM::command)); // the trigger outlives it safely
}

TEST(AutomationGestures, ParameterIdentifiers)
{
    for (int i = 0; i <= 13; ++i)
        EXPECT_EQ(Kivo::AutomationRequests::parameterIdentifier(i), juce::String(i));
    EXPECT_EQ(Kivo::AutomationRequests::parameterIdentifier(7), "7");
    EXPECT_EQ(Kivo::AutomationRequests::parameterIdentifier(13), "13");

    // The decimal text without sign or leading zeros, whatever the index.
    const std::pair<int, const char*> texts[] = {
        {-1, "1"},
        {-13, "13"},
        {-100, "100"},
        {100, "100"},
        {2147483647, "2147483647"},
        {-2147483647, "2147483647"},
        {std::numeric_limits<int>::min(), "2147483648"},
    };
    for (const auto& [index, text] : texts)
        EXPECT_EQ(Kivo::AutomationRequests::parameterIdentifier(index), juce::String(text)) << index;
}

} // namespace automation_test
