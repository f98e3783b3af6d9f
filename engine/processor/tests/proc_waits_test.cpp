// Calls an editor or a host makes on its own thread wait for no one: right
// after a preparation, with no block running, while another thread holds the
// control model's mutex for a long while (here: building an advanced
// centre), a mode or routing click returns at once, and the change is made
// after that thread is done, in the order asked; and what the editor's
// timer and a host read of the model comes back while the holder still
// holds it.
#include "proc_fixture.h"

#include "QPControl.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

namespace proc_waits_test {

using namespace proctest;

// Holds the control mutex from a thread of its own, inside a centre build,
// until let go.
class MutexHolder
{
public:
    // `patience`: how long the holder holds when nobody lets it go (a call
    // that waits for it then returns late instead of hanging the test).
    explicit MutexHolder(CQPControl& c, std::chrono::seconds patience = std::chrono::seconds(60)) : control(c)
    {
        control.beforeCentreBuildForTests = [this, patience] {
            std::unique_lock<std::mutex> lock(m);
            holding = true;
            changed.notify_all();
            changed.wait_for(lock, patience, [this] { return released; });
            holding = false;
        };
        holder = std::async(std::launch::async, [this] { control.SetCenterMode(3); });
    }
    ~MutexHolder()
    {
        letGo();
        holder.wait();
        control.beforeCentreBuildForTests = nullptr;
    }
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;

    bool waitUntilHolding()
    {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, std::chrono::seconds(60), [this] { return holding; });
    }
    // Still inside the build, the control mutex held.
    bool stillHolding()
    {
        const std::lock_guard<std::mutex> lock(m);
        return holding;
    }
    void letGo()
    {
        const std::lock_guard<std::mutex> lock(m);
        released = true;
        changed.notify_all();
    }

private:
    CQPControl& control;
    std::mutex m;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    std::future<void> holder;
};

class ProcWaits : public ProcessorTest
{
};

// A state chunk with these attributes, as a host hands it over.
juce::MemoryBlock stateChunk(const std::function<void(juce::XmlElement&)>& attributes)
{
    juce::XmlElement xml("Quin-Tara-Pro");
    attributes(xml);
    juce::MemoryBlock chunk;
    juce::AudioProcessor::copyXmlToBinary(xml, chunk);
    return chunk;
}

TEST_F(ProcWaits, AClickRightAfterThePreparationWaitsForNoHolderOfTheControlMutex)
{
    struct SCase
    {
        const char* name;
        std::function<void(CQPProcessor&)> click;
        std::function<bool(CQPProcessor&)> made;
    };
    const SCase cases[] = {
        {"output mode", [](CQPProcessor& p) { p.SetOutputMode(6); },
         [](CQPProcessor& p) { return p.getOutputMode() == 6; }},
        {"input mode", [](CQPProcessor& p) { p.getControl()->SetInputMode(2); },
         [](CQPProcessor& p) { return p.getInputMode() == 2; }},
        {"centre mode", [](CQPProcessor& p) { p.getControl()->SetCenterMode(1); },
         [](CQPProcessor& p) { return p.getCenterMode() == 1; }},
        {"editor page", [](CQPProcessor& p) { p.getControl()->SetPanelIndex(1); },
         [](CQPProcessor& p) { return p.getControl()->GetPanelIndex() == 1; }},
        {"output routing", [](CQPProcessor& p) { p.getControl()->SetOutChannel(13, 0); },
         [](CQPProcessor& p) { return p.getControl()->GetOutChannel(nullptr, 13) == 0; }},
        {"state restore",
         [](CQPProcessor& p) {
             const juce::MemoryBlock chunk = stateChunk([](juce::XmlElement& x) {
                 x.setAttribute("Center_Mode", 1);
                 x.setAttribute("Output_Mode", 6);
                 x.setAttribute("Param_" + juce::String(kParamAmbience), 0.8);
             });
             p.setStateInformation(chunk.getData(), static_cast<int>(chunk.getSize()));
         },
         [](CQPProcessor& p) {
             // The value the chunk holds reaches the model's record with it.
             SQPState s{};
             p.getControl()->_GetState(s);
             return p.getCenterMode() == 1 && p.getOutputMode() == 6
                    && std::abs(s.fParams[kParamAmbience] - 0.8f) < 1e-6f;
         }},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto p = makeControlledProcessor();
        p->prepareToPlay(48000.0, 256);
        CQPControl& control = *p->getControl();
        ASSERT_TRUE(control.WaitForPresetThread());
        ASSERT_LT(p->getCenterMode(), 3);
        bool returned = false;
        {
            MutexHolder hold(control);
            ASSERT_TRUE(hold.waitUntilHolding());
            auto call = std::async(std::launch::async, [&] { c.click(*p); });
            returned = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            hold.letGo();
        }
        EXPECT_TRUE(returned) << "the click waited for the holder of the control mutex";
        ASSERT_TRUE(control.WaitForPresetThread());
        // A value set on a thread other than the message thread reaches the
        // model through the applier thread's next pass.
        ASSERT_TRUE(p->waitForParameterApplier(60000));
        ASSERT_TRUE(control.WaitUntilParametersApplied(60000));
        EXPECT_TRUE(c.made(*p)) << "the click was not made once the holder was done";
    }
}

TEST_F(ProcWaits, WhatTheEditorAndAHostReadComesBackWhileAnotherThreadHoldsTheControlMutex)
{
    // Each read is made on this thread while the holder waits to be let go:
    // one that waited for the mutex would come back only once the holder
    // gave up, no longer holding.
    struct SCase
    {
        const char* name;
        std::function<void(CQPProcessor&)> read;
    };
    const SCase cases[] = {
        {"page index (processor)", [](CQPProcessor& p) { (void)p.GetPanelIndex(); }},
        {"page index", [](CQPProcessor& p) { (void)p.getControl()->GetPanelIndex(); }},
        {"input label", [](CQPProcessor& p) { (void)p.getControl()->GetInChannel(nullptr, 0); }},
        {"output label", [](CQPProcessor& p) { (void)p.getControl()->GetOutChannel(nullptr, 0); }},
        {"routing unknown", [](CQPProcessor& p) { (void)p.getControl()->IsRtUnknown(); }},
        {"routing presets",
         [](CQPProcessor& p) {
             const CQPControl& c = *p.getControl();
             (void)(c.IsRtC24() || c.IsRtSMPTE() || c.IsRtDTS() || c.IsRtD());
         }},
        {"bus name", [](CQPProcessor& p) { (void)p.getControl()->GetBusName(); }},
        {"bus choice", [](CQPProcessor& p) { p.getControl()->setBus(""); }},
        {"saved modes", [](CQPProcessor& p) { (void)p.getControl()->GetSavedModes(); }},
        {"requested modes", [](CQPProcessor& p) { (void)p.getControl()->GetRequestedModes(); }},
        {"room tail",
         [](CQPProcessor& p) {
             double seconds = 0.0;
             (void)p.getControl()->TryGetRoomTail(seconds);
         }},
        {"parameter text", [](CQPProcessor& p) { (void)p.getParameterText(kParamSpace); }},
        {"state chunk",
         [](CQPProcessor& p) {
             juce::MemoryBlock block;
             p.getStateInformation(block);
         }},
        {"channel counts again", [](CQPProcessor& p) { p.numChannelsChanged(); }},
    };
    auto p = makeControlledProcessor();
    p->prepareToPlay(48000.0, 256);
    CQPControl& control = *p->getControl();
    ASSERT_TRUE(control.WaitForPresetThread());
    ASSERT_LT(p->getCenterMode(), 3);
    std::chrono::steady_clock::duration worst{};
    {
        MutexHolder hold(control, std::chrono::seconds(20));
        ASSERT_TRUE(hold.waitUntilHolding());
        for (const SCase& c : cases)
        {
            SCOPED_TRACE(c.name);
            const auto start = std::chrono::steady_clock::now();
            c.read(*p);
            worst = std::max(worst, std::chrono::steady_clock::now() - start);
            ASSERT_TRUE(hold.stillHolding()) << "the read waited for the holder of the control mutex";
        }
        hold.letGo();
    }
    std::cout << "[ info ] slowest read while the control mutex was held: "
              << std::chrono::duration<double, std::milli>(worst).count() << " ms\n";
    ASSERT_TRUE(control.WaitForPresetThread());
    EXPECT_EQ(p->getCenterMode(), 3) << "the holder's change was not made";
}

} // namespace proc_waits_test
