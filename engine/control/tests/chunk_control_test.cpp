// The control model's part of the plug-in state chunk: its attributes, the
// bounds on what a chunk may set, and the legacy binary state.
#include "control_fixture.h"

#include "ParameterTexts.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>

using namespace controltest;

namespace chunk_control_test {

TEST_F(ControlTest, AttributesRoundTripInTheirOrder)
{
    Link();
    control->UpdateNumInOut(6, 16, true); // 5.1 input
    control->SetOutChannel(7, kLabelHL);
    control->SetInChannel(5, kLabelC);
    control->SetPanelIndex(1);
    juce::XmlElement saved("Quin-Tara-Pro");
    control->GetStateInformation(&saved);

    ASSERT_EQ(saved.getNumAttributes(), 6 + 2 * kNumLabels);
    const char* head[] = {"Input_Mode", "Output_Mode", "Center_Mode", "EQ_On", "Plugin_ID", "PanelIndex",
                          "OutputRouting_16", "InputRouting_16", "OutputRouting_15"};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(saved.getAttributeName(i), head[i]) << i;
    EXPECT_EQ(saved.getAttributeName(6 + 2 * kNumLabels - 1), "InputRouting_0");
    EXPECT_EQ(saved.getIntAttribute("Plugin_ID"), -1);

    // Another instance takes it all back (not prepared: the state only).
    auto otherProcessor = std::make_unique<FakeProcessor>();
    otherProcessor->sampleRate = 0;
    CQPControl other;
    otherProcessor->Link(other);
    other.SetProcessor(otherProcessor.get());
    ASSERT_TRUE(other.WaitForPresetThread());
    saved.setAttribute("Plugin_ID", 77); // never read back
    other.SetStateInformation(&saved, false);
    SQPState a = State();
    SQPState b;
    other._GetState(b);
    EXPECT_EQ(b.nInputMode, 2);
    EXPECT_EQ(b.nPanelIndex, 1);
    EXPECT_EQ(b.nPluginId, -1);
    EXPECT_EQ(std::memcmp(a.nInputRouting, b.nInputRouting, sizeof a.nInputRouting), 0);
    EXPECT_EQ(std::memcmp(a.nOutputRouting, b.nOutputRouting, sizeof a.nOutputRouting), 0);
    EXPECT_EQ(b.nOutputRouting[kLabelHL], 7);
    EXPECT_EQ(b.nInputRouting[kLabelC], 5);
    ASSERT_TRUE(other.WaitForPresetThread());
}

TEST_F(ControlTest, ChunkValuesAreBoundedBeforeTheyAreUsed)
{
    Prepare();
    juce::XmlElement chunk("Quin-Tara-Pro");
    chunk.setAttribute("Input_Mode", 99);
    chunk.setAttribute("Output_Mode", -5);
    chunk.setAttribute("Center_Mode", 42);
    chunk.setAttribute("EQ_On", 0);
    chunk.setAttribute("PanelIndex", 1000);
    chunk.setAttribute("OutputRouting_3", 77);
    chunk.setAttribute("OutputRouting_9", 15);
    chunk.setAttribute("InputRouting_2", -9);
    chunk.setAttribute("InputRouting_0", 16);
    chunk.setAttribute("InputRouting_1", 1);
    const float depth = control->GetParameter(QPParams::kDepth);
    EXPECT_FALSE(control->SetStateInformation(&chunk, false));
    ASSERT_TRUE(control->WaitForPresetThread());
    const SQPState s = State();
    EXPECT_EQ(s.nInputMode, 3);
    EXPECT_EQ(s.nOutputMode, 1); // 0 runs as 1 once applied
    EXPECT_EQ(s.nCenterMode, 5);
    EXPECT_EQ(s.nEqOn, 0);
    EXPECT_FALSE(processor->eqOn);
    EXPECT_EQ(s.nPanelIndex, 1);
    EXPECT_EQ(s.nInputRouting[kLabelL], -1);
    EXPECT_EQ(s.nInputRouting[kLabelC], -1);
    EXPECT_EQ(s.nInputRouting[kLabelR], 1); // restored input routing survives the mode change
    for (int l = 0; l < kNumLabels; ++l)
    {
        EXPECT_GE(s.nInputRouting[l], -1);
        EXPECT_LE(s.nInputRouting[l], 15);
        EXPECT_GE(s.nOutputRouting[l], -1);
        EXPECT_LE(s.nOutputRouting[l], 15);
    }
    EXPECT_EQ(processor->inputMode, 3);
    EXPECT_EQ(processor->centerMode, 5);
    // The chunk carries no parameter value.
    EXPECT_EQ(control->GetParameter(QPParams::kDepth), depth);
    EXPECT_TRUE(control->SetStateInformation(&chunk, true)); // the client configuration changed
}

TEST_F(ControlTest, WithoutInputRoutingTheModeSetsIt)
{
    Prepare();
    processor->numInputs = 1;
    juce::XmlElement chunk("Quin-Tara-Pro");
    chunk.setAttribute("Input_Mode", 0);
    control->SetStateInformation(&chunk, false);
    ASSERT_TRUE(control->WaitForPresetThread());
    EXPECT_EQ(State().nInputRouting[kLabelC], 0);
    EXPECT_EQ(State().nInputRouting[kLabelL], -1);
}

std::vector<unsigned char> LegacyChunk(const SQPState& s, const char* bus, const char* name, const char* id)
{
    std::vector<unsigned char> bytes(CQPControl::kLegacyStateSize, 0);
    std::memcpy(bytes.data(), &s, sizeof s);
    std::strncpy(reinterpret_cast<char*>(bytes.data()) + 2020, bus, 255);
    std::strncpy(reinterpret_cast<char*>(bytes.data()) + 2276, name, 255);
    std::strncpy(reinterpret_cast<char*>(bytes.data()) + 2532, id, 255);
    return bytes;
}

TEST_F(ControlTest, TheLegacyStateIsTakenOnlyAtItsSize)
{
    Link();
    processor->sampleRate = 0; // not prepared: the state only
    SQPState s = QPState::s_StateDefault;
    s.nOutputMode = 5;
    s.fParams[QPParams::kBass] = 0.9f;
    auto bytes = LegacyChunk(s, "Bus 1", "Track 7", "0f0e0d0c-0000-4000-8000-000000000001");

    EXPECT_FALSE(control->SetStateInformation(bytes.data(), 2791));
    EXPECT_FALSE(control->SetStateInformation(nullptr, 2792));
    EXPECT_EQ(State().nOutputMode, 3);
    EXPECT_EQ(processor->configEdits, 0);

    EXPECT_TRUE(control->SetStateInformation(bytes.data(), 2792));
    EXPECT_EQ(State().nOutputMode, 5);
    EXPECT_EQ(control->GetBusName(), "Bus 1");
    EXPECT_EQ(processor->configName, "Track 7");
    EXPECT_EQ(processor->configClientId, "0f0e0d0c-0000-4000-8000-000000000001");
    EXPECT_EQ(processor->configEdits, 0); // every edit opened was closed
    // DAW parameters are the DAW's: the stored Bass is not taken.
    EXPECT_EQ(control->GetParameter(QPParams::kBass), 0.5f);
    EXPECT_EQ(State().fParams[QPParams::kBass], 0.5f);
}

namespace {

// The record's modes, page, room and routing lie in the ranges the model
// bounds them to, whatever a restore was given.
void ExpectBounded(const SQPState& s)
{
    ASSERT_GE(s.nInputMode, 0);
    ASSERT_LE(s.nInputMode, 3);
    ASSERT_GE(s.nOutputMode, 0);
    ASSERT_LE(s.nOutputMode, 6);
    ASSERT_GE(s.nCenterMode, 0);
    ASSERT_LE(s.nCenterMode, 5);
    ASSERT_GE(s.nPanelIndex, 0);
    ASSERT_LE(s.nPanelIndex, 1);
    ASSERT_GE(s.nRoomIndex, 0);
    ASSERT_LE(s.nRoomIndex, 3);
    for (int l = 0; l < kNumLabels; ++l)
    {
        ASSERT_GE(s.nInputRouting[l], -1);
        ASSERT_LE(s.nInputRouting[l], 15);
        ASSERT_GE(s.nOutputRouting[l], -1);
        ASSERT_LE(s.nOutputRouting[l], 15);
    }
}

} // namespace

TEST_F(ControlTest, ALegacyStateOfAnyBytesLeavesABoundedRecord)
{
    Link();
    processor->sampleRate = 0;
    std::mt19937 random(11);
    std::vector<unsigned char> bytes(CQPControl::kLegacyStateSize);
    for (int round = 0; round < 200; ++round)
    {
        for (auto& b : bytes)
            b = static_cast<unsigned char>(random());
        if (round % 3 == 0) // names without any terminator
            std::memset(bytes.data() + 2020, 'x', 3 * 256);
        control->SetStateInformation(bytes.data(), static_cast<int>(bytes.size()));
        const SQPState s = State();
        ExpectBounded(s);
        if (HasFatalFailure())
            return;
        ASSERT_LT(std::strlen(s.szZirFile), 256u);
        ASSERT_TRUE(QPState::IsBareFileName(s.szZirFile, sizeof s.szZirFile));
        ASSERT_LT(control->GetBusName().length(), 256);
        ASSERT_LT(processor->configName.size(), 256u);
    }
    // Prepared, a bounded record builds its units without trouble.
    processor->sampleRate = 48000;
    control->ApplyState();
    ASSERT_TRUE(control->WaitForPresetThread());
}

namespace {

// What a restore does with any bytes: the processor's path (binary XML with
// the right root, else the legacy reader) on the control model. True when
// the bytes were read as an XML chunk.
bool Restore(CQPControl& control, const void* data, int size)
{
    const std::unique_ptr<juce::XmlElement> xml = juce::AudioProcessor::getXmlFromBinary(data, size);
    if (xml != nullptr && xml->hasTagName("Quin-Tara-Pro"))
    {
        control.SetStateInformation(xml.get(), false);
        return true;
    }
    EXPECT_FALSE(control.SetStateInformation(data, size)); // never 2792 bytes here
    return false;
}

TEST_F(ControlTest, CorruptedChunksAreRejectedOrBounded)
{
    Link();
    processor->sampleRate = 0; // the state only, so that many rounds stay fast
    juce::XmlElement saved("Quin-Tara-Pro");
    control->GetStateInformation(&saved);
    saved.setAttribute("HdxAuxTrackInsert", 0);
    juce::MemoryBlock valid;
    juce::AudioProcessor::copyXmlToBinary(saved, valid);
    ASSERT_GT(valid.getSize(), 8u);

    std::mt19937 random(5);
    int parsed = 0;
    for (int round = 0; round < 400; ++round)
    {
        std::vector<char> bytes(static_cast<const char*>(valid.getData()),
                                static_cast<const char*>(valid.getData()) + valid.getSize());
        switch (round % 5)
        {
        case 0: // flipped bytes anywhere, the header included
            for (int k = 0; k < 4; ++k)
                bytes[random() % bytes.size()] = static_cast<char>(random());
            break;
        case 1: // cut short
            bytes.resize(random() % bytes.size());
            break;
        case 2: // a text length beyond the data
        {
            const uint32_t length = 0x7fffffffu - static_cast<uint32_t>(random() % 16);
            std::memcpy(bytes.data() + 4, &length, 4);
            break;
        }
        case 3: // attribute values out of every range
        {
            std::string text(bytes.begin() + 8, bytes.end());
            for (const char* name : {"\"3\"", "\"1\"", "\"-1\"", "\"0\""})
                for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1))
                    text.replace(at, std::strlen(name), random() % 2 ? "\"-2147483648\"" : "\"99999999999\"");
            bytes.resize(8);
            const uint32_t length = static_cast<uint32_t>(text.size() + 1);
            std::memcpy(bytes.data() + 4, &length, 4);
            bytes.insert(bytes.end(), text.begin(), text.end());
            bytes.push_back('\0');
            break;
        }
        default: // bytes that are not UTF-8 inside the text
            for (int k = 0; k < 8; ++k)
                bytes[8 + random() % (bytes.size() - 9)] = static_cast<char>(0x80 | random());
            break;
        }
        if (Restore(*control, bytes.data(), static_cast<int>(bytes.size())))
            ++parsed;
        ExpectBounded(State());
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(parsed, 0); // some rounds still make a chunk, with wild values
    // The state the rounds left behind builds its units when prepared.
    processor->sampleRate = 48000;
    control->ApplyState();
    ASSERT_TRUE(control->WaitForPresetThread());
    ExpectBounded(State());
}

} // namespace

// Holds the control thread where it waits for the blocks before a preset
// application (without the control mutex) until released, so that the mode
// changes and restores asked for meanwhile stay to be made.
class ControlThreadHold
{
public:
    explicit ControlThreadHold(FakeProcessor& p) : processor(p)
    {
        processor.onWaitUntilPlayed = [this] {
            std::unique_lock<std::mutex> lock(m);
            held = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(60), [this] { return released; });
        };
    }
    ~ControlThreadHold() { release(); }
    ControlThreadHold(const ControlThreadHold&) = delete;
    ControlThreadHold& operator=(const ControlThreadHold&) = delete;

    bool waitHeld()
    {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, std::chrono::seconds(60), [this] { return held; });
    }
    void release()
    {
        const std::lock_guard<std::mutex> lock(m);
        released = true;
        changed.notify_all();
    }

private:
    FakeProcessor& processor;
    std::mutex m;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};

// While blocks play in real time, what is asked for and not made yet (mode
// changes behind a centre's build, a restore) is saved as the model will
// hold it once made: a mode whose routing follows it with that routing, not
// the old mode's (restoring such a chunk played the new mode on the old
// routing), a restore as it sets the modes and routes, and the editor's
// routing and page clicks after a restore on top of it (made after it).
TEST_F(ControlTest, WhatIsStillToBeMadeIsSavedAsItWillBeMade)
{
    using Ask = std::function<void(CQPControl&, FakeProcessor&)>;
    const auto restore = [](std::function<void(juce::XmlElement&)> edit) {
        return [edit](CQPControl& c, FakeProcessor&) {
            juce::XmlElement chunk("Quin-Tara-Pro");
            edit(chunk);
            c.SetStateInformation(&chunk, false);
        };
    };
    const auto legacy = [](CQPControl& c, FakeProcessor&) {
        SQPState s = QPState::s_StateDefault;
        s.nInputMode = 3;
        s.nOutputMode = 4;
        s.nCenterMode = 1;
        s.nEqOn = 0;
        s.nPanelIndex = 1;
        const auto bytes = LegacyChunk(s, "Bus 3", "", "");
        c.SetStateInformation(bytes.data(), static_cast<int>(bytes.size()));
    };
    // The editor's clicks after a restore: a route in each map and a page.
    const auto clicks = [](CQPControl& c, FakeProcessor&) {
        c.SetOutChannel(9, kLabelHL);
        c.SetInChannel(5, kLabelC);
        c.SetPanelIndex(0);
    };
    const auto clicked = [](const juce::XmlElement& made) {
        EXPECT_EQ(made.getIntAttribute("OutputRouting_" + juce::String(kLabelHL)), 9);
        EXPECT_EQ(made.getIntAttribute("InputRouting_" + juce::String(kLabelC)), 5);
        EXPECT_EQ(made.getIntAttribute("PanelIndex"), 0);
    };
    struct SCase
    {
        const char* name;
        int fromInput;
        Ask ask;
        bool restoreWaits = false; // a restore is left to the control thread
        std::function<void(const juce::XmlElement&)> check = nullptr;
    };
    const SCase cases[] = {
        {"stereo -> 5.1", 1, [](CQPControl& c, FakeProcessor&) { c.SetInputMode(2); }},
        {"5.1 -> mono", 2, [](CQPControl& c, FakeProcessor&) { c.SetInputMode(0); }},
        {"output 3 -> 6", 1, [](CQPControl& c, FakeProcessor&) { c.SetOutputModeAndAnnounce(6); }},
        {"5.1 -> stereo and output 3 -> 7", 2,
         [](CQPControl& c, FakeProcessor&) {
             c.SetInputMode(1);
             c.SetOutputModeAndAnnounce(7);
         }},
        {"a restore of modes without routing, then output 5", 1,
         [&restore](CQPControl& c, FakeProcessor& p) {
             restore([](juce::XmlElement& x) {
                 x.setAttribute("Input_Mode", 3);
                 x.setAttribute("Output_Mode", 4);
                 x.setAttribute("EQ_On", 0);
             })(c, p);
             c.SetOutputModeAndAnnounce(5);
         },
         true},
        {"a restore that routes an input, then 7.1", 1,
         [&restore](CQPControl& c, FakeProcessor& p) {
             restore([](juce::XmlElement& x) {
                 x.setAttribute("Input_Mode", 2);
                 x.setAttribute("Center_Mode", 1);
                 x.setAttribute("PanelIndex", 1);
                 x.setAttribute("InputRouting_" + juce::String(kLabelC), 7);
                 x.setAttribute("OutputRouting_" + juce::String(kLabelHL), 9);
             })(c, p);
             c.SetInputMode(3);
         },
         true},
        {"a legacy state, then output 5", 1,
         [&legacy](CQPControl& c, FakeProcessor& p) {
             legacy(c, p);
             c.SetOutputModeAndAnnounce(5);
         },
         true,
         [](const juce::XmlElement& made) {
             EXPECT_EQ(made.getIntAttribute("Input_Mode"), 3);
             EXPECT_EQ(made.getIntAttribute("Output_Mode"), 5);
             EXPECT_EQ(made.getIntAttribute("PanelIndex"), 1);
         }},
        {"a restore, then clicks on the routing and the page", 1,
         [&restore, &clicks](CQPControl& c, FakeProcessor& p) {
             restore([](juce::XmlElement& x) {
                 x.setAttribute("Input_Mode", 2);
                 x.setAttribute("Output_Mode", 4);
                 x.setAttribute("PanelIndex", 1);
             })(c, p);
             clicks(c, p);
         },
         true, clicked},
        {"a legacy state, the clicks, then 7.1 in", 1,
         [&legacy, &clicks](CQPControl& c, FakeProcessor& p) {
             legacy(c, p);
             clicks(c, p);
             c.SetInputMode(3);
         },
         true, [](const juce::XmlElement& made) { EXPECT_EQ(made.getIntAttribute("PanelIndex"), 0); }},
        {"clicks, then a restore that routes", 1,
         [&restore, &clicks](CQPControl& c, FakeProcessor& p) {
             clicks(c, p);
             restore([](juce::XmlElement& x) {
                 x.setAttribute("Output_Mode", 5);
                 x.setAttribute("OutputRouting_" + juce::String(kLabelHL), 11);
                 x.setAttribute("PanelIndex", 1);
             })(c, p);
         },
         true,
         [](const juce::XmlElement& made) {
             EXPECT_EQ(made.getIntAttribute("OutputRouting_" + juce::String(kLabelHL)), 11);
             EXPECT_EQ(made.getIntAttribute("PanelIndex"), 1);
         }},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Prepare();
        control->UpdateNumInOut(processor->numInputs, 16, false);
        control->SetInputMode(c.fromInput);
        processor->Promote();
        ASSERT_TRUE(control->WaitForPresetThread());
        juce::XmlElement before("Quin-Tara-Pro");
        control->GetStateInformation(&before);

        ControlThreadHold hold(*processor);
        processor->realTime = true;
        // A room change takes the control thread to the hold; a new centre
        // is left to it, and what follows queues behind.
        control->SetParameter(QPParams::kAmbience, 0.9f);
        ASSERT_TRUE(hold.waitHeld());
        control->SetCenterMode(3);
        c.ask(*control, *processor);
        const CQPControl::SModeRequests asked = control->GetRequestedModes();
        ASSERT_TRUE(asked.input >= 0 || asked.output >= 0) << "made at once";
        EXPECT_EQ(control->IsRestoreWaiting(), c.restoreWaits);
        juce::XmlElement saved("Quin-Tara-Pro");
        control->GetStateInformation(&saved);

        hold.release();
        ASSERT_TRUE(control->WaitForPresetThread());
        juce::XmlElement made("Quin-Tara-Pro");
        control->GetStateInformation(&made);
        EXPECT_FALSE(made.isEquivalentTo(&before, false)) << "nothing was made";
        for (int i = 0; i < made.getNumAttributes(); ++i)
        {
            const juce::String name = made.getAttributeName(i);
            EXPECT_EQ(saved.getStringAttribute(name), made.getAttributeValue(i)) << name;
        }
        if (c.check)
            c.check(made);
        processor->realTime = false;
        processor->onWaitUntilPlayed = nullptr;
        control.reset();
        processor.reset();
    }
}

} // namespace chunk_control_test
