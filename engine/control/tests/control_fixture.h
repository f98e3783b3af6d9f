/*
 * Test support for the control model. FakeProcessor implements IQPControlProcessor by recording
 * what CQPControl drives: modes, switches, routing mirrors, group weights, latencies and config
 * calls. It keeps each unit slot as a current and a pending pointer under one recursive mutex.
 * Units the model installs go to the pending place through handOver, and Promote, run where a
 * block would start, moves each pending unit to current and deletes the one it replaces, counting
 * installs, deletions and installing threads. ControlTest gives each test a fresh bundle folder
 * with short rooms; Link builds the processor and model, and Prepare also applies the state and
 * promotes.
 */
#pragma once
// The control model's tests: a stand-in processor that keeps what the model
// drives (unit slots with a pending place the blocks promote from, ramps, fixed units, routing mirrors,
// switches, calls and the threads they came from), and a fixture that links a
// model to it with the bundle folder pointed at a fresh empty folder.

#include "Delay.h"
#include "DelayFixedUnits.h"
#include "EffBase.h"
#include "Fades.h"
#include "OutputRouting.h"
#include "QPControl.h"
#include "conv_unit_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace controltest {

namespace fs = std::filesystem;

class FakeProcessor : public IQPControlProcessor
{
public:
    static constexpr int kSlots = kNumEffectGroups;

    // Prepared at the same rate that GetSampleRate reports by default.
    FakeProcessor() { fixed.Prepare(48000); }
    // Both the current and the pending place of every slot are freed through deleteUnit, so these
    // deletions are counted too.
    ~FakeProcessor() override
    {
        for (int i = 0; i < kSlots; ++i)
            for (CEffBase** s : {&tapDelays[i], &pendingTapDelays[i], &convolutions[i], &pendingConvolutions[i]})
                deleteUnit(*s);
        for (CEffBase** s : {&late, &pendingLate, &advCenter, &pendingAdvCenter, &centerFilter, &pendingCenterFilter})
            deleteUnit(*s);
    }

    void Link(CQPControl& c) { control = &c; }

    // --- what the audio thread would do at the start of a block -----------------
    void Promote()
    {
        // Promotion runs under the processor mutex, so readers of a slot never see a unit in both
        // places or in neither.
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        for (int i = 0; i < kSlots; ++i)
        {
            promote(tapDelays[i], pendingTapDelays[i]);
            promote(convolutions[i], pendingConvolutions[i]);
        }
        promote(advCenter, pendingAdvCenter);
        promote(centerFilter, pendingCenterFilter);
        promote(late, pendingLate);
    }

    CEffBase* TapDelay(int i, bool pending = false)
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        return pending ? pendingTapDelays[i] : tapDelays[i];
    }
    CEffBase* Convolution(int i, bool pending = false)
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        return pending ? pendingConvolutions[i] : convolutions[i];
    }
    // A pending unit wins because it is what the next block will run. For example, current A with
    // pending B gives B, and current A with no pending unit gives A.
    CEffBase* Newest(CEffBase* current, CEffBase* pending) { return pending != nullptr ? pending : current; }
    CEffBase* AnyTapDelay(int i)
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        return Newest(tapDelays[i], pendingTapDelays[i]);
    }
    CEffBase* AnyConvolution(int i)
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        return Newest(convolutions[i], pendingConvolutions[i]);
    }
    CEffBase* AnyLate()
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        return Newest(late, pendingLate);
    }
    CEffBase* AnyAdvCenter()
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        return Newest(advCenter, pendingAdvCenter);
    }

    // --- IQPControlProcessor ----------------------------------------------------------
    CKivoProcessor* GetUnitOwner() override { return nullptr; }
    HostIdentity GetHostIdentity() override { return identity; }
    juce::String GetHostName() override { return hostName; }
    int GetSampleRate() override { return sampleRate; }
    int GetBlockSize() override { return blockSize; }
    bool IsPlayingInRealTime() override { return realTime.load(); }
    // Without a hook this returns at once, as if the blocks had already played.
    void WaitUntilPlayed() override
    {
        if (onWaitUntilPlayed)
            onWaitUntilPlayed();
    }
    bool IsConstantLatency() override { return false; }
    void SetHostFlags(bool proTools, bool logic, bool nuendo) override
    {
        hostProTools = proTools;
        hostLogic = logic;
        hostNuendo = nuendo;
    }

    // No block takes the state here: a heard switch holds the output at
    // silence instead, and the processor lock is a recursive mutex.
    unsigned BeginEdit(unsigned kind) override
    {
        // Requests are checked in order. kEditUnits wins over everything. A heard edit without
        // kEditSilence opens nothing, and with it only silence is opened, even if kEditLock was
        // also asked for. The returned bits are what EndEdit later undoes; for example,
        // kEditHeard|kEditLock returns 0 and takes no lock.
        if ((kind & kEditUnits) != 0)
            return kEditUnits;
        if ((kind & kEditHeard) != 0)
        {
            if ((kind & kEditSilence) == 0)
                return 0;
            BeginSilence();
            return kEditSilence;
        }
        if ((kind & kEditLock) != 0)
            mutex.lock();
        return kind & kEditLock;
    }
    void EndEdit(unsigned opened) override
    {
        // Only the bits BeginEdit returned are undone, so passing kEditUnits or 0 does nothing.
        if ((opened & kEditLock) != 0)
            mutex.unlock();
        if ((opened & kEditSilence) != 0)
            EndSilence();
    }
    // These are hooks for the test-defined processors that Link<Processor> can build.
    virtual void BeginSilence() {}
    virtual void EndSilence() {}

    void TakeParameterEdit(const QPMapping::SParameterEdit& edit) override
    {
        // Ramp targets are set for every edit. The lock is taken only for edits that change block
        // state, and each weight goes to the mid-side or centre-side group by its flag.
        QPMapping::SetRampTargets(edit, ramps);
        if (!QPMapping::EditsBlockState(edit))
            return;
        const unsigned opened = BeginEdit(kEditLock);
        QPMapping::ForEachWeight(
            edit, [this](bool midSide, int g, float v) { midSide ? SetGroupMS(g, v) : SetGroupCS(g, v); });
        if (edit.eqOn)
            SetEQOn(*edit.eqOn);
        EndEdit(opened);
    }
    void SetInputModeCopy(int mode) override { inputMode = mode; }
    void SetOutputModeCopy(int mode) override { outputMode = mode; }
    void SetCenterModeCopy(int mode) override { centerMode = mode; }
    void SetEQOn(bool on) override { eqOn = on; }
    void SetTapDelaysOn(bool on) override
    {
        tapDelaysOn = on;
        if (onTapDelaysOn)
            onTapDelaysOn();
    }
    void SetConvolutionsOn(bool on) override { convolutionsOn = on; }
    void SetLateOn(bool on) override { lateOn = on; }
    void SetRoutingMirrors(const int32_t* in, const int32_t* out) override
    {
        // Exactly kNumLabels entries are read from each pointer, so both arrays must hold at least
        // that many.
        std::copy(in, in + kNumLabels, labelToInput.begin());
        std::copy(out, out + kNumLabels, labelToOutput.begin());
    }
    // at() throws on a group outside 0..kNumEffectGroups-1, so a bad index fails the test instead
    // of writing past the array.
    void SetGroupCS(int g, float v) override { groupCS.at(static_cast<size_t>(g)) = v; }
    void SetGroupMS(int g, float v) override { groupMS.at(static_cast<size_t>(g)) = v; }
    void SetLateOutList(const int* list, int count) override { lateOut.assign(list, list + count); }
    // Only indexes 0 and 1 exist; any other index throws.
    CEffDelay* GetSurroundDelay(int which) override { return surroundDelays.at(static_cast<size_t>(which)).get(); }
    void SetSurroundDelay(int which, std::unique_ptr<CEffDelay> d) override
    {
        surroundDelays.at(static_cast<size_t>(which)) = std::move(d);
    }
    void SetSurroundGains(float front, float back) override
    {
        frontGain = front;
        backGain = back;
    }
    CProcessorRamps& GetRamps() override { return ramps; }
    CFixedUnits& GetFixedUnits() override { return fixed; }

    CEffBase* Unit(EUnit kind, int i) override
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        // The model sees a pending unit before its promotion, just as the Any* readers do.
        const auto slots = Slots(kind, i);
        return Newest(*slots.first, *slots.second);
    }

    void _NewTapDelay(int i, CEffBase* unit) override { handOver(pendingTapDelays.at(static_cast<size_t>(i)), unit); }
    void _NewConvolution(int i, CEffBase* unit) override
    {
        handOver(pendingConvolutions.at(static_cast<size_t>(i)), unit);
    }
    void _NewLate(CEffBase* unit) override { handOver(pendingLate, unit); }
    void SetPendingCentreInputs(int) override {}
    void _NewAdvCenter(CEffBase* unit, CEffBase* filter) override
    {
        {
            const std::lock_guard<std::recursive_mutex> lock(mutex);
            // Installing a running unit as pending would retire (free) it at
            // the next block while it is still the current one.
            if ((unit != nullptr && unit == advCenter) || (filter != nullptr && filter == centerFilter))
                runningUnitInstalled = true;
        }
        handOver(pendingAdvCenter, unit);
        handOver(pendingCenterFilter, filter);
    }
    void _RemoveUnit(EUnit kind, int i) override
    {
        // Both places are emptied under the lock, and the units are deleted after it is released.
        CEffBase* units[2] = {};
        {
            const std::lock_guard<std::recursive_mutex> lock(mutex);
            const auto slots = Slots(kind, i);
            units[0] = std::exchange(*slots.first, nullptr);
            units[1] = std::exchange(*slots.second, nullptr);
        }
        for (CEffBase* unit : units)
            deleteUnit(unit);
    }
    // Every tap delay, convolution and late unit, current and pending, is restarted; the
    // adv-center and its filter are not.
    void RestartRoomUnitInputs() override
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        for (int i = 0; i < kSlots; ++i)
            for (CEffBase* unit : {tapDelays[i], pendingTapDelays[i], convolutions[i], pendingConvolutions[i]})
                if (unit != nullptr)
                    unit->RestartInput();
        for (CEffBase* unit : {late, pendingLate})
            if (unit != nullptr)
                unit->RestartInput();
    }
    // A slot's current and pending place.
    std::pair<CEffBase**, CEffBase**> Slots(EUnit kind, int i)
    {
        const auto g = static_cast<size_t>(i);
        // EUnit::centerFilter, and any value outside the listed cases, falls through to the centre
        // filter's pair.
        switch (kind)
        {
        case EUnit::tapDelay: return {&tapDelays.at(g), &pendingTapDelays.at(g)};
        case EUnit::convolution: return {&convolutions.at(g), &pendingConvolutions.at(g)};
        case EUnit::late: return {&late, &pendingLate};
        case EUnit::advCenter: return {&advCenter, &pendingAdvCenter};
        case EUnit::centerFilter: break;
        }
        return {&centerFilter, &pendingCenterFilter};
    }

    void AnnounceOutputLayout(int asked) override { announcedLayouts.push_back(asked); }
    // The host is derived from the Pro Tools and Nuendo flags only; hostLogic is not passed.
    SRoutingFrame GetRoutingFrame() override { return {numInputs, RoutingHostFrom(hostProTools, hostNuendo)}; }
    void SetEngineLatency(int latency) override { latencyCalls.push_back(latency); }
    void updateHostDisplay() override { ++hostDisplayUpdates; }
    float GetOfflineParameter(int index) override { return offline.at(static_cast<size_t>(index)); }
    void SetOfflineParameter(int index, float value) override { offline.at(static_cast<size_t>(index)) = value; }
    void setBus(const LIPC::ClientID& bus) override { busId = bus.c_str(); }
    // Begins and ends are counted against each other, so a balanced sequence leaves configEdits at
    // 0.
    void configBeginEdit() override { ++configEdits; }
    void configEndEdit() override { --configEdits; }
    void configSetName(const char* name) override { configName = name; }
    void configSetClientID(const char* id) override { configClientId = id; }

    // --- state kept for the tests --------------------------------------------------------
    std::recursive_mutex mutex;
    CQPControl* control = nullptr;
    HostIdentity identity;
    juce::String hostName = "TestHost";
    int sampleRate = 48000;
    int blockSize = 512;
    int numInputs = 2;
    bool hostProTools = false, hostLogic = false, hostNuendo = false;

    int inputMode = -1, outputMode = -1, centerMode = -1;
    bool eqOn = false, tapDelaysOn = false, convolutionsOn = false, lateOn = false;
    std::array<int, kNumLabels> labelToInput{}, labelToOutput{};
    std::array<float, kNumEffectGroups> groupCS{}, groupMS{};
    std::vector<int> lateOut;
    std::array<std::unique_ptr<CEffDelay>, 2> surroundDelays;
    float frontGain = 0.0f, backGain = 0.0f;
    CProcessorRamps ramps;
    CFixedUnits fixed;

    std::array<CEffBase*, kSlots> tapDelays{}, pendingTapDelays{}, convolutions{}, pendingConvolutions{};
    CEffBase* late = nullptr;
    CEffBase* pendingLate = nullptr;
    CEffBase* advCenter = nullptr;
    CEffBase* pendingAdvCenter = nullptr;
    CEffBase* centerFilter = nullptr;
    CEffBase* pendingCenterFilter = nullptr;

    std::vector<int> latencyCalls;
    std::vector<int> announcedLayouts; // AnnounceOutputLayout's arguments
    std::atomic<int> hostDisplayUpdates{0};
    // The index must be below 128; at() throws otherwise.
    std::array<float, 128> offline{};
    std::string busId;
    int configEdits = 0;
    std::string configName, configClientId;
    bool runningUnitInstalled = false;
    std::function<void()> onTapDelaysOn; // called on the thread that switches the tap delays
    std::atomic<bool> realTime{false};   // blocks play in real time (what the model leaves to its thread)
    // Called where the control thread waits for the blocks (before a preset
    // application), without the control mutex.
    std::function<void()> onWaitUntilPlayed;

    // Threads that installed units (by name: the control thread is "CQPControl Thre").
    std::mutex installMutex;
    // A set, so each thread is recorded once however many units it installs.
    std::set<std::thread::id> installThreads;
    // Every handOver call counts as an install, including one that hands over a null unit.
    std::atomic<int> installs{0};
    std::atomic<int> deletions{0};

private:
    // A second install before Promote replaces the earlier pending unit, and that unit is deleted
    // and counted. The delete runs after the processor mutex is released.
    void handOver(CEffBase*& pendingSlot, CEffBase* unit)
    {
        {
            const std::lock_guard<std::mutex> lock(installMutex);
            installThreads.insert(std::this_thread::get_id());
        }
        ++installs;
        CEffBase* replaced = nullptr;
        {
            const std::lock_guard<std::recursive_mutex> lock(mutex);
            replaced = pendingSlot;
            pendingSlot = unit;
        }
        deleteUnit(replaced);
    }
    // Called by Promote with the mutex held. The current unit is deleted only when a pending one
    // exists to take its place.
    void promote(CEffBase*& current, CEffBase*& pending)
    {
        if (pending == nullptr)
            return;
        deleteUnit(current);
        current = pending;
        pending = nullptr;
    }
    // Only non-null units are counted. The pointer is reset, so a later clean-up of the same place
    // finds it empty.
    void deleteUnit(CEffBase*& unit)
    {
        if (unit != nullptr)
            ++deletions;
        delete unit;
        unit = nullptr;
    }
};

// Points QP_BUNDLE_FOLDER at a fresh folder that holds four short synthetic
// rooms under the real rooms' names (so that building units stays quick
// even in sanitizer trees), then links a model to a stand-in processor.
class ControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // If no folder could be made, the ASSERT leaves SetUp early, and no rooms are written and
        // folder stays empty.
        const std::string path = qp_test::UseFreshBundleFolder(bundle);
        ASSERT_FALSE(path.empty());
        folder = path;
        conv_unit_test::WriteShortRooms(path, true);
    }
    // The preset thread must finish before anything is destroyed. The model goes before the
    // processor because it was given a raw pointer to it, and the bundle folder goes last.
    void TearDown() override
    {
        if (control)
        {
            EXPECT_TRUE(control->WaitForPresetThread());
        }
        control.reset();
        processor.reset();
        bundle.reset();
    }

    // A linked model over a FakeProcessor or a test's own kind of it; its
    // default-room load has finished when this returns.
    template <class Processor = FakeProcessor>
    void Link()
    {
        // The processor is linked to the model before the model gets the processor, and the wait
        // covers the default-room load started by SetProcessor.
        processor = std::make_unique<Processor>();
        control = std::make_unique<CQPControl>();
        processor->Link(*control);
        control->SetProcessor(processor.get());
        ASSERT_TRUE(control->WaitForPresetThread());
    }
    // Linked and prepared: units installed and the preset applied; pending
    // units promoted as a block would.
    template <class Processor = FakeProcessor>
    void Prepare()
    {
        Link<Processor>();
        // The applied preset's units are installed as pending, so Promote after the wait makes
        // them current.
        control->ApplyState();
        ASSERT_TRUE(control->WaitForPresetThread());
        processor->Promote();
    }
    SQPState State() const
    {
        SQPState s;
        // The model fills a copy, so later changes to the model do not alter the returned state.
        control->_GetState(s);
        return s;
    }
    void WriteFile(const std::string& name, const void* data, std::size_t size)
    {
        // The file is written in binary into the fresh folder, replacing any file of the same
        // name.
        std::ofstream out(folder / name, std::ios::binary);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    // Held in an optional so that TearDown can end the folder's scope after the model and
    // processor are gone.
    std::optional<qp_test::ScopedBundleFolder> bundle;
    fs::path folder;
    std::unique_ptr<FakeProcessor> processor;
    std::unique_ptr<CQPControl> control;
};

} // namespace controltest
