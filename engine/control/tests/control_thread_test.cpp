// The control thread: room changes, preset requests that meet a running or
// ending load, and presets beside the bundle.
#include "control_fixture.h"

#include "EffConvolution.h"
#include "EffLate.h"
#include "ParameterTexts.h"

#include <chrono>
#include <cstring>
#include <future>
#include <random>

using namespace controltest;
using namespace std::chrono_literals;

namespace control_thread_test {

// Holds the control thread inside a preset application (it holds the control
// mutex there) until released.
class ThreadGate
{
public:
    void Install(FakeProcessor& p, CQPControl& c)
    {
        p.onTapDelaysOn = [this, &c] {
            if (juce::Thread::getCurrentThread() != &c)
                return;
            std::unique_lock<std::mutex> lock(mutex);
            if (used)
                return;
            used = true;
            held = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
        };
    }
    bool WaitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [this] { return held; });
    }
    void Release()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool used = false, held = false, released = false;
};

std::string ConvolutionRoom(FakeProcessor& p, int i)
{
    auto* u = dynamic_cast<CEffConvolution*>(p.AnyConvolution(i));
    return u != nullptr ? u->GetRoomFileName() : std::string();
}

TEST_F(ControlTest, ARoomChangeIsAppliedOnTheControlThread)
{
    Prepare();
    const int loads = control->GetPresetLoadCount();
    {
        const std::lock_guard<std::mutex> lock(processor->installMutex);
        processor->installThreads.clear();
    }
    // Within one Ambience position nothing starts.
    control->SetParameter(QPParams::kAmbience, 0.26f);
    control->SetParameter(QPParams::kAmbience, 0.27f);
    ASSERT_TRUE(control->WaitForPresetThread());
    EXPECT_EQ(control->GetPresetLoadCount(), loads);

    // Medium 1 -> Medium 2: the late reverberation replaces the rooms.
    control->SetParameter(QPParams::kAmbience, 0.4f);
    ASSERT_TRUE(control->WaitForPresetThread());
    EXPECT_EQ(control->GetPresetLoadCount(), loads + 1);
    processor->Promote();
    EXPECT_NE(processor->late, nullptr);
    EXPECT_TRUE(processor->lateOn);
    EXPECT_FALSE(processor->convolutionsOn);
    for (int i : {0, 2, 3, 4})
        EXPECT_EQ(processor->AnyConvolution(i), nullptr) << i;
    EXPECT_EQ(State().bConvolutionVariant, 0);
    EXPECT_EQ(State().nRoomIndex, 1);
    // The late unit got the Medium room's values, its low-pass included.
    auto* late = dynamic_cast<CEffLate*>(processor->late);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->GetRoom(), 1);
    EXPECT_FLOAT_EQ(late->GetRT60(), 0.86f);
    // Every unit was installed by the control thread, none by the caller.
    const std::lock_guard<std::mutex> lock(processor->installMutex);
    EXPECT_EQ(processor->installThreads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(processor->installThreads.size(), 1u);
}

// A value whose pass finds the control mutex held is applied by that holder
// as it lets go: no later call of the model is needed for it, whoever held
// the mutex. Read from the stand-in's ramps, which take no lock: a read of
// the model would hold the mutex and make the pass itself.
TEST_F(ControlTest, AValueSetWhileTheMutexIsHeldIsAppliedAsItsHolderLetsGo)
{
    struct SCase
    {
        const char* holder;
        bool onControlThread;
        std::function<void(CQPControl&)> hold; // ends up in SetTapDelaysOn
    };
    const SCase cases[] = {
        {"the control thread applying a room", true, [](CQPControl& c) { c.SetParameter(QPParams::kAmbience, 0.4f); }},
        {"the developer window's tap-delay switch", false, [](CQPControl& c) { c._SetTapDelay(true); }},
    };
    for (const SCase& k : cases)
    {
        SCOPED_TRACE(k.holder);
        control.reset();
        processor.reset();
        Prepare();
        std::mutex m;
        std::condition_variable changed;
        bool held = false, released = false;
        processor->onTapDelaysOn = [&] {
            if (k.onControlThread && juce::Thread::getCurrentThread() != control.get())
                return;
            std::unique_lock<std::mutex> lock(m);
            if (held)
                return;
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        auto holder = std::async(std::launch::async, [&] { k.hold(*control); });
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return held; }));
        }
        control->SetParameter(QPParams::kStrength, 1.0f); // +6 dB
        EXPECT_NE(processor->ramps.kivoGainFade.GetNext(), CQPControl::dBToFac(6.0f)) << "applied beside the holder";
        {
            const std::lock_guard<std::mutex> lock(m);
            released = true;
            changed.notify_all();
        }
        holder.wait();
        ASSERT_TRUE(control->WaitForPresetThread());
        processor->onTapDelaysOn = nullptr;
        EXPECT_FLOAT_EQ(processor->ramps.kivoGainFade.GetNext(), CQPControl::dBToFac(6.0f))
            << "the value waits for a holder that never comes";
    }
}

TEST_F(ControlTest, ChangesDuringALoadLeadToOneLoadOfTheNewest)
{
    Prepare();
    ThreadGate gate;
    gate.Install(*processor, *control);
    const int loads = control->GetPresetLoadCount();
    control->SetParameter(QPParams::kAmbience, 0.4f); // Medium 2
    ASSERT_TRUE(gate.WaitUntilHeld());
    // The thread holds the control mutex: these return at once.
    const auto t0 = std::chrono::steady_clock::now();
    control->SetParameter(QPParams::kAmbience, 0.0f);   // Small 1
    control->SetParameter(QPParams::kAmbience, 0.9f);   // Open 2
    control->SetParameter(QPParams::kAmbience, 0.55f);  // Large 1
    control->SetParameter(QPParams::kStrength, 0.75f);  // +3 dB
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FLOAT_EQ(control->GetParameter(QPParams::kAmbience), 0.55f);
    gate.Release();
    ASSERT_TRUE(control->WaitForPresetThread());
    EXPECT_EQ(control->GetPresetLoadCount(), loads + 2);
    processor->Promote();
    EXPECT_EQ(State().nRoomIndex, 2);
    EXPECT_EQ(State().bConvolutionVariant, 1);
    EXPECT_EQ(ConvolutionRoom(*processor, 3), "QPLarge.zir");
    EXPECT_EQ(processor->late, nullptr);
    EXPECT_FLOAT_EQ(State().fStrengthDb, 3.0f);
    EXPECT_FLOAT_EQ(processor->ramps.kivoGainFade.GetNext(), CQPControl::dBToFac(3.0f));
}

TEST_F(ControlTest, AVariantChangeWithinTheRoomBeingLoadedIsApplied)
{
    Prepare();
    ThreadGate gate;
    gate.Install(*processor, *control);
    control->SetParameter(QPParams::kAmbience, 0.4f); // Medium 2
    ASSERT_TRUE(gate.WaitUntilHeld());
    control->SetParameter(QPParams::kAmbience, 0.3f); // Medium 1: same room
    gate.Release();
    ASSERT_TRUE(control->WaitForPresetThread());
    processor->Promote();
    EXPECT_EQ(State().bConvolutionVariant, 1);
    EXPECT_TRUE(processor->convolutionsOn);
    EXPECT_FALSE(processor->lateOn);
    EXPECT_EQ(processor->late, nullptr);
    EXPECT_EQ(ConvolutionRoom(*processor, 2), "QPMedium.zir");
}

// Makes one request from another thread in the gap where the preset thread
// has seen no newer request and is about to end.
class EndingGapControl : public CQPControl
{
public:
    std::function<void()> onEnding;

protected:
    void _OnRunEnding() override
    {
        if (!onEnding)
            return;
        auto f = std::move(onEnding);
        onEnding = nullptr;
        f();
    }
};

TEST_F(ControlTest, ARequestInTheGapBeforeTheThreadEndsIsServed)
{
    processor = std::make_unique<FakeProcessor>();
    auto* gap = new EndingGapControl;
    control.reset(gap);
    processor->Link(*gap);
    gap->SetProcessor(processor.get());
    ASSERT_TRUE(gap->WaitForPresetThread());
    gap->onEnding = [gap] { std::thread([gap] { gap->_LoadAmbience(3, false, false); }).join(); };
    gap->_LoadAmbience(2, true, false);
    ASSERT_TRUE(gap->WaitForPresetThread());
    EXPECT_EQ(State().nRoomIndex, 3);
    EXPECT_EQ(State().bConvolutionVariant, 0);
}

TEST_F(ControlTest, RequestsMeetingTheThreadsEndAreNotLost)
{
    Link();
    std::mt19937 random(7);
    for (int i = 0; i < 100; ++i)
    {
        const int first = i % 4;
        const int second = (i + 1 + static_cast<int>(random() % 3)) % 4;
        control->_LoadAmbience(first, true, false);
        // Wait for the run to hand back its flag, then ask again while it is
        // on its way out.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (control->IsPresetThreadBusy() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (random() % 2 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
        control->_LoadAmbience(second, true, false);
        ASSERT_TRUE(control->WaitForPresetThread());
        ASSERT_EQ(State().nRoomIndex, second) << i;
    }
}

TEST_F(ControlTest, ParameterWritersOnManyThreadsLeaveTheNewestValues)
{
    Prepare();
    std::atomic<bool> go{false};
    auto writer = [&](int index, int seed) {
        std::mt19937 random(static_cast<unsigned>(seed));
        while (!go.load())
            std::this_thread::yield();
        for (int n = 0; n < 300; ++n)
            control->SetParameter(index, static_cast<float>(random() % 1000) / 1000.0f);
        control->SetParameter(index, 0.25f);
    };
    std::thread a(writer, QPParams::kStrength, 1);
    std::thread b(writer, QPParams::kDepth, 2);
    std::thread c(writer, QPParams::kAmbience, 3);
    go.store(true);
    for (int n = 0; n < 20; ++n)
        control->SetCenterMode(n % 2 == 0 ? 2 : 1);
    a.join();
    b.join();
    c.join();
    ASSERT_TRUE(control->WaitForPresetThread());
    const SQPState s = State();
    EXPECT_FLOAT_EQ(s.fStrengthDb, -3.0f);
    EXPECT_FLOAT_EQ(s.fDepthValue, 0.25f);
    EXPECT_EQ(s.nRoomIndex, 1); // 0.25 is Medium 1
    EXPECT_EQ(s.bConvolutionVariant, 1);
    for (int i : {QPParams::kStrength, QPParams::kDepth, QPParams::kAmbience})
        EXPECT_FLOAT_EQ(s.fParams[i], 0.25f) << i;
}

TEST_F(ControlTest, DestroyingTheModelWaitsForALoadInProgress)
{
    Prepare();
    control->SetParameter(QPParams::kAmbience, 0.9f);
    control.reset(); // must not leave the thread running on a dead model
    SUCCEED();
}

// --- presets beside the bundle ----------------------------------------------------------------

SQPState PresetWithRT60(float rt60)
{
    SQPState s = QPState::s_StateDefault;
    s.fLateRT60 = rt60;
    return s;
}

TEST_F(ControlTest, APresetFileBesideTheBundleWinsAndOnlyItsPresetFieldsCount)
{
    SQPState preset = PresetWithRT60(2.5f);
    std::strcpy(preset.szZirFile, "QPLarge.zir");
    preset.nInputMode = 0;             // a preset's modes ...
    preset.nOutputRouting[0] = 9;      // ... routing ...
    preset.fParams[QPParams::kDepth] = 0.9f; // ... and parameters are ignored
    preset.fLateGainDb[8] = 7.0f;      // CS follows LS/RS
    preset.fDryDb[3] = -1.0f;          // HC follows HL/HR
    WriteFile("QPMediumStereo.amb", &preset, sizeof preset);
    Link();
    const SQPState s = State();
    EXPECT_FLOAT_EQ(s.fLateRT60, 2.5f);
    EXPECT_STREQ(s.szZirFile, "QPLarge.zir");
    EXPECT_EQ(s.nInputMode, 1);
    EXPECT_EQ(s.nOutputRouting[0], 0);
    EXPECT_FLOAT_EQ(s.fParams[QPParams::kDepth], QPParams::GetParameterDefaultValue(QPParams::kDepth));
    EXPECT_FLOAT_EQ(s.fLateGainDb[8], s.fLateGainDb[2]);
    EXPECT_FLOAT_EQ(s.fDryDb[6], -1.0f);
}

TEST_F(ControlTest, PresetSizesDecideWhatALoadChanges)
{
    Link(); // the embedded Medium Stereo: RT60 0.86
    struct Case
    {
        const char* what;
        std::size_t size;
        float expected;
    };
    const Case cases[] = {
        {"whole record", 2020, 2.5f},
        {"ten bytes: the rest from the default record", 10, QPState::s_StateDefault.fLateRT60},
        {"empty: ignored", 0, -1.0f},
        {"one byte too long: ignored", 2021, -1.0f},
    };
    float previous = State().fLateRT60;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> bytes(std::max<std::size_t>(c.size, 1), 0);
        SQPState preset = PresetWithRT60(2.5f);
        std::memcpy(bytes.data(), &preset, std::min(c.size, sizeof preset));
        WriteFile("QPMediumStereo.amb", bytes.data(), c.size);
        control->_LoadAmbience(1, true, false);
        ASSERT_TRUE(control->WaitForPresetThread());
        const float now = State().fLateRT60;
        EXPECT_FLOAT_EQ(now, c.expected < 0.0f ? previous : c.expected);
        previous = now;
    }
}

TEST_F(ControlTest, APresetCannotPointOutsideTheBundleFolderOrOutOfRange)
{
    SQPState preset = QPState::s_StateDefault;
    std::strcpy(preset.szZirFile, "../../elsewhere/QPLarge.zir");
    preset.nTapTableIndex = 7;
    preset.nLateRoom = -4;
    preset.fLateRT60 = std::numeric_limits<float>::infinity();
    WriteFile("QPMediumStereo.amb", &preset, sizeof preset);
    Link();
    SQPState s = State();
    EXPECT_STREQ(s.szZirFile, QPState::s_StateDefault.szZirFile);
    EXPECT_EQ(s.nTapTableIndex, 2);
    EXPECT_EQ(s.nLateRoom, 0);
    EXPECT_FLOAT_EQ(s.fLateRT60, QPState::s_StateDefault.fLateRT60);

    // A name that fills all 256 bytes keeps 255 of them.
    std::memset(preset.szZirFile, 'A', sizeof preset.szZirFile);
    WriteFile("QPMediumStereo.amb", &preset, sizeof preset);
    control->_LoadAmbience(1, true, false);
    ASSERT_TRUE(control->WaitForPresetThread());
    s = State();
    EXPECT_EQ(std::strlen(s.szZirFile), 255u);

    // The developer path to a room name is held to the same rule.
    fs::remove(folder / "QPMediumStereo.amb");
    Prepare();
    control->_SetConvZirFile("/etc/QPOpen.zir");
    EXPECT_STREQ(State().szZirFile, "QPMedium.zir");
    EXPECT_EQ(ConvolutionRoom(*processor, 2), "QPMedium.zir");
    control->_SetConvZirFile("QPOpen.zir");
    EXPECT_EQ(ConvolutionRoom(*processor, 2), "QPOpen.zir");
}

} // namespace control_thread_test
