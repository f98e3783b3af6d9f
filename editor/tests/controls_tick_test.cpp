// The Controls page's tick and its speaker plan on a real processor: what
// each call of the tick updates (phase of the speaker step injected), the
// DAW-volume link word, which lights a layout and an input format show, the
// brightness the channel peaks give (NaN, infinite and over-full peaks
// included), and the plan's repaint area. Peaks and link words come from
// readers the test puts in place of the processor's.
#include "Channels.h"
#include "ControlPanelLayout.h"
#include "KitResources.h"
#include "MuteSolo.h"
#include "PluginEditor.h"
#include "ProcessorLinks.h"
#include "Speaker.h"
#include "VuMeter.h"
#include "short_rooms_fixture.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

using namespace proctest;

namespace controls_tick_test {

std::array<float, SpeakerPlan::numChannels> g_peaks{};
int g_link = 0;

float testPeak(const CQPProcessor&, int label)
{
    return label >= 0 && label < SpeakerPlan::numChannels ? g_peaks[static_cast<std::size_t>(label)] : 0.0f;
}

int testLink(const CQPProcessor&)
{
    return g_link;
}

bool samePixels(const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}

bool sameImage(const juce::Image& a, const juce::Image& b)
{
    return a.isValid() && b.isValid() && a.getBounds() == b.getBounds() && samePixels(a, b, a.getBounds());
}

// One light per character: '.' hidden, 'a' amber, 'r' red.
std::string lights(const std::array<CSpeaker, SpeakerPlan::numLights>& speakers)
{
    std::string s;
    for (const CSpeaker& l : speakers)
        s += !l.visible ? '.' : l.kind == CSpeaker::output ? 'a' : l.kind == CSpeaker::input ? 'r' : '?';
    return s;
}

class ControlsTick : public ShortRoomsProcessorTest
{
protected:
    void SetUp() override
    {
        ShortRoomsProcessorTest::SetUp();
        g_peaks.fill(0.0f);
        g_link = 0;
        p = makeControlledProcessor();
        p->setRateAndBufferSizeDetails(48000.0, 256);
        openWindow();
    }
    void openWindow()
    {
        editor = dynamic_cast<CQPEditor*>(p->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        editor->stopTimer(); // the test stands in for the window's tick
        editor->setVisible(true);
        page = editor->getControlPanel();
        page->setPeakReader(testPeak);
        page->setLinkReader(testLink);
    }
    void closeWindow()
    {
        p->editorBeingDeleted(editor);
        delete editor;
        editor = nullptr;
    }
    void TearDown() override
    {
        closeWindow();
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        p.reset();
        ShortRoomsProcessorTest::TearDown();
    }
    template <typename T>
    T& get(ControlLayout::EControl id)
    {
        auto* c = dynamic_cast<T*>(page->control(id));
        EXPECT_NE(c, nullptr) << id;
        return *c;
    }
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            page->timerCallback();
    }
    static juce::Image render(juce::Component& c)
    {
        juce::Image image(juce::Image::ARGB, c.getWidth(), c.getHeight(), true);
        juce::Graphics g(image);
        c.paintEntireComponent(g, false);
        return image;
    }
    const CSpeaker& light(int i) const { return page->getSpeakers()[static_cast<std::size_t>(i)]; }

    std::unique_ptr<CQPProcessor> p;
    CQPEditor* editor = nullptr;
    CControlPanel* page = nullptr;
};

TEST(SpeakerPlan, LayoutsAndInputFormatsShowTheirLights)
{
    struct Case
    {
        int out, in;
        const char* shown; // lights 0..14
    };
    const Case cases[] = {
        {1, 1, "rraaa..aaaa...."},  // stereo on 9.1
        {5, 2, "rr..rrraaaa...."},  // 5.1 on 11.1 (7+4): the sides carry the surrounds
        {2, 3, "rrrrr..aaaaa..."},  // 7.1 on 10.1: 2 and 3 carry the backs
        {0, 0, "aaaar.........."},  // mono on 5.1
        {3, 2, "rrrrr..aaaaaa.."},  // 5.1 on 11.1
        {4, 1, "rraaa..aaaaaaaa"},  // stereo on 13.1
        {6, 3, "rrrrrrraaaaaa.."},  // 7.1 on 13.1 (7+5+1)
        {6, 0, "aaaaraaaaaaaa.."},  // mono on 13.1 (7+5+1)
        {7, 1, "rraaa.........."},  // unknown layout: 5.1 lights
        {-1, 1, "rraaa.........."},
        {1, 4, "aaaaa..aaaa...."},  // unknown input format: no input lights
        {2, -3, "aaaaa..aaaaa..."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "out " << c.out << ", in " << c.in);
        std::array<CSpeaker, SpeakerPlan::numLights> speakers;
        SpeakerPlan::layout(speakers, c.out, c.in);
        EXPECT_EQ(lights(speakers), c.shown);
        for (int i = 0; i < SpeakerPlan::numLights; ++i)
        {
            const auto& s = speakers[static_cast<std::size_t>(i)];
            const SpeakerPlan::Place at = c.out == 0 && i < 5 ? SpeakerPlan::planarPos[static_cast<std::size_t>(i)]
                                                              : SpeakerPlan::speakerPos[static_cast<std::size_t>(i)];
            if (c.out != 0 || i < 5)
            {
                EXPECT_TRUE(s.x == at.x && s.y == at.y) << "light " << i;
            }
        }
    }
}

TEST(SpeakerPlan, EveryLightLiesInsideTheRepaintedRectangleAndEveryLevelGivesAFrame)
{
    const juce::Rectangle<int> area(SpeakerPlan::areaX, SpeakerPlan::areaY, SpeakerPlan::areaW, SpeakerPlan::areaH);
    EXPECT_EQ(area, juce::Rectangle<int>(121, 155, 171, 170));
    for (int out = -1; out <= 8; ++out)
        for (int in = -1; in <= 4; ++in)
        {
            std::array<CSpeaker, SpeakerPlan::numLights> speakers;
            SpeakerPlan::layout(speakers, out, in);
            for (const CSpeaker& s : speakers)
                if (s.visible)
                {
                    EXPECT_TRUE(area.contains(juce::Rectangle<int>(s.x, s.y, 23, 23)))
                        << "out " << out << ", in " << in << " at " << s.x << "," << s.y;
                }
        }

    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, int> steps[] = {{std::nanf(""), 0}, {-inf, 0},   {-1.0f, 0},      {0.0f, 0},
                                           {0.5f, 32},         {0.01f, 0},  {63.0f / 64.0f, 63}, {0.999f, 63},
                                           {1.0f, 63},         {2.0f, 63},  {inf, 63}};
    for (const auto& [level, step] : steps)
    {
        EXPECT_EQ(CSpeaker::stepFor(level), step) << level;
    }
    EXPECT_FLOAT_EQ(CSpeaker::stepOpacity(0), 0.11f);
    EXPECT_NEAR(CSpeaker::stepOpacity(32), 0.555f, 1e-6);
    EXPECT_NEAR(CSpeaker::stepOpacity(63), 0.986f, 5e-4);
}

TEST_F(ControlsTick, ThePageShowsTheLightsOfTheProcessorsModes)
{
    for (int out : {1, 2, 5})
    {
        p->SetOutputMode(out);
        page->updateSpeakers();
        const ProcessorLinks::Modes modes = ProcessorLinks::modes(*p);
        ASSERT_EQ(modes.output, out);
        std::array<CSpeaker, SpeakerPlan::numLights> expected;
        SpeakerPlan::layout(expected, modes.output, modes.input);
        EXPECT_EQ(lights(page->getSpeakers()), lights(expected)) << out;
    }
}

TEST_F(ControlsTick, EachPartOfTheTickComesAtItsCall)
{
    // The speaker step at the page's phase, the meter on even calls.
    for (int phase : {0, 1, 2})
    {
        SCOPED_TRACE(phase);
        closeWindow();
        openWindow();
        page->setSpeakerPhase(phase);
        g_peaks[kLabelL] = 0.5f;
        auto& vu = get<Kivo::VuMeter>(ControlLayout::vuMeter);
        const int firstStep = phase == 0 ? 3 : phase;
        for (int call = 1; call <= 6; ++call)
        {
            page->timerCallback();
            EXPECT_EQ(light(0).level != 1.0f, call >= firstStep) << "call " << call;
            EXPECT_EQ(vu.getValue() > 0.0f, call >= 2) << "call " << call;
        }
        EXPECT_EQ(page->getSpeakerPhase(), phase);
    }
    // Left alone the phase is chosen on the first call and kept.
    closeWindow();
    openWindow();
    EXPECT_EQ(page->getSpeakerPhase(), -1);
    page->timerCallback();
    const int chosen = page->getSpeakerPhase();
    EXPECT_TRUE(chosen >= 0 && chosen <= 2) << chosen;
    ticks(7);
    EXPECT_EQ(page->getSpeakerPhase(), chosen);
}

TEST_F(ControlsTick, ABlinkingSoloStopsWhileTheSettingsPageShows)
{
    auto& solo = get<Kivo::SoloButton>(ControlLayout::soloButton);
    solo.setState(Kivo::SoloButton::blinking);
    solo.blinkCount = 0;
    p->setRateAndBufferSizeDetails(48000.0, 256);
    for (int i = 0; i < 3; ++i)
        editor->timerCallback();
    EXPECT_EQ(solo.blinkCount, 3);
    editor->SetTab(1);
    for (int i = 0; i < 3; ++i)
        editor->timerCallback();
    EXPECT_EQ(solo.blinkCount, 3);
    editor->SetTab(0);
    editor->timerCallback();
    EXPECT_EQ(solo.blinkCount, 4);
}

TEST_F(ControlsTick, TheLinkWordTakesTheLevelFaderAwayAndClaimsMuteAndSolo)
{
    auto& fader = get<juce::Slider>(ControlLayout::levelFader);
    auto& mute = get<juce::Button>(ControlLayout::muteButton);
    auto& solo = get<juce::Button>(ControlLayout::soloButton);
    auto* lnf = dynamic_cast<Kivo::GeneralLNF*>(&fader.getLookAndFeel());
    ASSERT_NE(lnf, nullptr);
    const juce::Image linkThumb = Kivo::imageFromBlock(Kivo::BinaryData::sliderknob_faderlink1x_png,
                                                       Kivo::BinaryData::sliderknob_faderlink1x_pngSize);
    Kivo::GeneralLNF plain;
    plain.setSliderThumbDisabledImage(nullptr, 0);
    const juce::Image defaultThumb = plain.sliderThumbDisabledImage;
    ASSERT_FALSE(sameImage(linkThumb, defaultThumb));

    enum Thumb
    {
        any,
        linked,
        standard
    };
    struct Case
    {
        int word;
        bool enabled;
        Thumb thumb;
        bool pinned;
        bool claimed; // offline parameter 0 rewritten to 0x110
    };
    const Case cases[] = {{0, true, any, false, false},       {0x6, false, linked, false, true},
                          {0x2, false, standard, true, true}, {0x8, false, standard, false, true},
                          {0xC, false, linked, false, true},  {0, true, any, false, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.word);
        g_link = c.word;
        p->setOfflineParameter(0, 1.0f); // a flag the claim replaces
        ticks(5);
        EXPECT_EQ(fader.isEnabled(), c.enabled);
        if (c.thumb != any)
        {
            EXPECT_TRUE(sameImage(lnf->sliderThumbDisabledImage, c.thumb == linked ? linkThumb : defaultThumb));
        }
        EXPECT_EQ(page->isLevelPinned(), c.pinned);
        EXPECT_EQ(mute.isEnabled(), c.enabled);
        EXPECT_EQ(solo.isEnabled(), c.enabled);
        EXPECT_EQ(p->getOfflineParameter(0), c.claimed ? 272.0f : 1.0f);
        // An unchanged word changes nothing more.
        p->setOfflineParameter(0, 1.0f);
        ticks(5);
        EXPECT_EQ(p->getOfflineParameter(0), 1.0f);
    }
    // Pinned: a level from the DAW leaves the fader at the bottom.
    g_link = 0x2;
    ticks(5);
    page->SetLevel(0.8f, juce::dontSendNotification);
    EXPECT_EQ(fader.valueToProportionOfLength(fader.getValue()), 0.0);
}

TEST_F(ControlsTick, ChannelPeaksSetTheLightsBrightness)
{
    p->SetOutputMode(3); // 11.1: lights 0..4, 7..12
    page->updateSpeakers();
    page->setSpeakerPhase(1);
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        float peak; // of L, the others silent
        int step;   // drawn step of light 0
        bool silent;
    };
    const Case cases[] = {{0.999f, 63, false},       {2.0f, 63, false}, {inf, 63, false},
                          {std::nanf(""), 32, true}, {0.0f, 32, true},  {-inf, 32, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.peak);
        g_peaks.fill(0.0f);
        g_peaks[kLabelL] = c.peak;
        page->updateSpeakerLevels();
        EXPECT_EQ(page->areSpeakersSilent(), c.silent);
        const int step = page->areSpeakersSilent() ? CSpeaker::silentStep : CSpeaker::stepFor(light(0).level);
        EXPECT_EQ(step, c.step);
        EXPECT_TRUE(std::isfinite(light(0).level));
        EXPECT_EQ(light(5).level, 0.0f) << "lights 5 and 6 are dark outside modes 5 and 6";
        EXPECT_EQ(light(6).level, 0.0f);
    }

    // Moves of 0.05 or less are ignored. A level of 0.5 in the meter's scale:
    g_peaks[kLabelL] = 0.25f;
    page->updateSpeakerLevels();
    const float held = light(0).level;
    ASSERT_GT(held, 0.1f);
    float nudged = 0.25f;
    // Raise the peak in steps of 0.1 % until the light takes a new level.
    for (int i = 0; i < 1000; ++i)
    {
        g_peaks.fill(0.0f);
        nudged *= 1.001f;
        g_peaks[kLabelL] = nudged;
        page->updateSpeakerLevels();
        if (light(0).level != held)
            break;
    }
    EXPECT_GT(light(0).level - held, 0.05f) << "the first level taken lies more than 0.05 above";
    EXPECT_LT(light(0).level - held, 0.06f);

    // In 11.1 (7+4) the side lights carry Ls and Rs.
    p->SetOutputMode(5);
    page->updateSpeakers();
    g_peaks.fill(0.0f);
    g_peaks[kLabelLs] = 1.0f;
    g_peaks[kLabelLb] = 1.0f;
    page->updateSpeakerLevels();
    EXPECT_EQ(CSpeaker::stepFor(light(5).level), 63);
    EXPECT_EQ(CSpeaker::stepFor(light(2).level), 63);
    EXPECT_EQ(CSpeaker::stepFor(light(3).level), 0);
}

TEST_F(ControlsTick, AHiddenLightLeavesItsPlaceAsIfItWereNotThere)
{
    p->SetOutputMode(3); // light 14 hidden; nothing else covers its place
    page->updateSpeakers();
    ASSERT_FALSE(light(14).visible);
    const juce::Rectangle<int> place(light(14).x, light(14).y, 23, 23);
    g_peaks.fill(0.0f);
    page->updateSpeakerLevels();
    const juce::Image silent = render(*page);
    g_peaks.fill(1.0f);
    page->updateSpeakerLevels();
    const juce::Image loud = render(*page);
    EXPECT_TRUE(samePixels(silent, loud, place));
    EXPECT_FALSE(samePixels(silent, loud, juce::Rectangle<int>(light(0).x, light(0).y, 23, 23)));

    p->SetOutputMode(4); // now shown
    page->updateSpeakers();
    ASSERT_TRUE(light(14).visible);
    EXPECT_FALSE(samePixels(render(*page), loud, place));
}

TEST_F(ControlsTick, SnapshotOfLitSpeakers)
{
    p->SetOutputMode(6);
    page->SetOutputMode(6 + 1); // 13.1 (7+5+1): every light but 13 and 14
    // From full scale down in steps of 3 dB, so the steps show side by side.
    for (int c = 0; c < SpeakerPlan::numChannels; ++c)
        g_peaks[static_cast<std::size_t>(c)] = std::pow(10.0f, -0.15f * static_cast<float>(c));
    page->updateSpeakerLevels();
    // The status row and the page's refresh, as the window's first ticks set them.
    for (int tick = 0; tick < 5; ++tick)
        editor->timerCallback();
    const juce::Image image = render(*editor);
    // Stereo into 13.1 (7+5+1): L and R red, the rest amber, Cs and HCs
    // hidden. Each light glows with its channel's level: L at full scale
    // outshines Lb (-18 dB), which outshines T (-45 dB).
    EXPECT_EQ(lights(page->getSpeakers()), "rraaaaaaaaaaa..");
    auto glow = [&image](int light) {
        const auto at = SpeakerPlan::speakerPos[static_cast<std::size_t>(light)];
        double sum = 0.0;
        for (int y = at.y; y < at.y + 23; ++y)
            for (int x = at.x; x < at.x + 23; ++x)
            {
                const juce::Colour c = image.getPixelAt(x, y);
                sum += c.getRed() + c.getGreen() + c.getBlue();
            }
        return sum / (23.0 * 23.0);
    };
    EXPECT_GT(glow(0), glow(2) + 10.0) << "L above Lb";
    EXPECT_GT(glow(2), glow(11) + 10.0) << "Lb above T";
    const char* bin = std::getenv("QP_BINARY_DIR");
    const juce::File dir(juce::String(bin != nullptr ? bin : ".") + "/editor/snapshots");
    dir.createDirectory();
    const juce::File file = dir.getChildFile("editor_controls_speakers.png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    ASSERT_TRUE(out.openedOk() && png.writeImageToStream(image, out)) << file.getFullPathName();
}

} // namespace controls_tick_test
