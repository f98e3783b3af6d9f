// CControlLink: the control model's view of the processor. Every call
// forwards to the processor's core (ProcessorCore.h), which never calls the
// control model: a call of the model's returns without re-entering it.
// Control threads, as IQPControlProcessor's tags say.
#include "ControlLink.h"

#include "HostIdentity.h"
#include "ProcessorCore.h"
#include "QPControlProcessor.h"

#include <array>
#include <thread>

// Holds only a reference to the core, so the core must outlive the link.
class CControlLink final : public IQPControlProcessor
{
public:
    explicit CControlLink(CQPProcessorCore& owner) : p(owner) {}

    CKivoProcessor* GetUnitOwner() override { return &p; }
    // The host identity is worked out from the core's wrapperType on each call, not stored.
    HostIdentity GetHostIdentity() override { return currentHostIdentity(p.wrapperType); }
    juce::String GetHostName() override { return CKivoProcessor::GetHostName(); }
    int GetSampleRate() override { return p.sampleRate; }
    int GetBlockSize() override { return p.blockSize; }
    bool IsPlayingInRealTime() override { return p._RealtimeBlocksRunning(); }
    bool HasPlayed() override { return p._BlocksPlayed(); }
    // True in two cases: an offline render that has already played blocks, or a call from the
    // thread the core recorded as restoring. The relaxed load is only compared with the calling
    // thread's own id.
    bool LoadsRoomsHere() override
    {
        return (p.isNonRealtime() && p._BlocksPlayed())
               || p.restoringThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    bool IsConstantLatency() override { return p.constantLatency; }
    void SetHostFlags(bool proTools, bool logic, bool nuendo) override { p._SetHostFlags(proTools, logic, nuendo); }
    void SetShelves(float bassDb, float trebleDb) override { p._SetShelves(bassDb, trebleDb); }

    // One bracket gathers the setters' edits into one version of the block
    // state, published at its outermost end.
    unsigned BeginEdit(unsigned kind) override { return p._BeginEdit(kind); }
    void EndEdit(unsigned opened) override { p._EndEdit(opened); }

    void WaitUntilPlayed() override { p._WaitUntilPlayed(); }
    void RestoreMade() override { p.notifyEditor(EditorNotifications::fullUpdate); }
    bool GetDecidedModes(SDecidedModes& modes) override
    {
        // Reads a copy of the editing state, so the modes include edits that are not yet
        // published; it always returns true.
        const SBlockState s = p._EditingState();
        modes = {s.inputMode, s.outputMode, s.centerMode, s.engineLatency};
        return true;
    }
    void SetRoomTail(double seconds) override { p._SetRoomTail(seconds); }
    void TakeParameterEdit(const QPMapping::SParameterEdit& edit) override { p._TakeParameterEdit(edit); }
    void SetInputModeCopy(int mode) override { p._SetInputModeCopy(mode); }
    void SetOutputModeCopy(int mode) override { p._SetOutputModeCopy(mode); }
    void SetCenterModeCopy(int mode) override { p._SetCenterModeCopy(mode); }
    void SetEQOn(bool on) override { p.SetEQOn(on); }
    void SetTapDelaysOn(bool on) override { p._SetTapDelaysOn(on); }
    void SetConvolutionsOn(bool on) override { p._SetConvolutionsOn(on); }
    void SetLateOn(bool on) override { p._SetLateOn(on); }
    void SetRoutingMirrors(const int32_t* labelToInput, const int32_t* labelToOutput) override
    {
        // Each table holds kNumLabels entries. A null pointer gives all -1 (no routes), and the
        // int32 values are copied into int arrays for the core.
        std::array<int, kNumLabels> in{};
        std::array<int, kNumLabels> out{};
        for (size_t l = 0; l < in.size(); ++l)
        {
            in[l] = labelToInput != nullptr ? labelToInput[l] : -1;
            out[l] = labelToOutput != nullptr ? labelToOutput[l] : -1;
        }
        p._SetRouting(in.data(), out.data());
    }
    void SetGroupCS(int group, float value) override { p._SetCS(group, value); }
    void SetGroupMS(int group, float value) override { p._SetMS(group, value); }
    void SetLateOutList(const int* list, int count) override { p._SetLateOutConfig(list, count); }
    CEffDelay* GetSurroundDelay(int which) override { return p.getSurroundDelay(which); }
    void SetSurroundDelay(int which, std::unique_ptr<CEffDelay> delay) override
    {
        // Ownership of the delay passes to the core.
        p._SetSurroundDelay(which, std::move(delay));
    }
    void SetSurroundGains(float frontGain, float backGain) override { p._SetSurroundGains(frontGain, backGain); }
    CProcessorRamps& GetRamps() override { return p.ramps; }
    CFixedUnits& GetFixedUnits() override { return p.fixedUnits; }
    void ResetFixedUnits(unsigned which) override
    {
        // For each bit k below kResetKinds that is set in which, counter k goes up; higher bits
        // are ignored. For example, which = 0b101 bumps counters 0 and 2. The next version's
        // ResetsSince then reports bits 0 and 2, and the change is made at silence.
        p._EditState([&](SBlockState& s) {
            for (int k = 0; k < SBlockState::kResetKinds; ++k)
                if ((which & (1u << k)) != 0)
                    ++s.resetsAsked[static_cast<size_t>(k)];
        });
    }

    CEffBase* Unit(EUnit kind, int i) override { return p._Unit(kind, i); }
    void _NewTapDelay(int i, CEffBase* unit) override { p._NewTapDelay(i, unit); }
    void _NewConvolution(int i, CEffBase* unit) override { p._NewConvolution(i, unit); }
    void _NewLate(CEffBase* unit) override { p._NewLate(unit); }
    void _NewAdvCenter(CEffBase* unit, CEffBase* centreFilter) override { p._NewAdvCenter(unit, centreFilter); }
    void SetPendingCentreInputs(int mode) override { p._SetCentreInputs(mode); }
    void TakeOverCentreWhenFilled(const CEffAdvCenter* unit) override { p._TakeOverCentreWhenFilled(unit); }
    void _RemoveUnit(EUnit kind, int i) override { p._RemoveUnit(kind, i); }
    void RestartRoomUnitInputs() override { p._RestartRoomUnitInputs(); }

    // A negative request announces the core's current output mode instead.
    void AnnounceOutputLayout(int asked) override { p._AnnounceOutputLayout(asked >= 0 ? asked : p.getOutputMode()); }
    // The frame is built from the core's input count and routing host at the time of the call.
    SRoutingFrame GetRoutingFrame() override { return {p.numInputs, p.getRoutingHost()}; }
    void SetEngineLatency(int latency) override { p._SetEngineLatency(latency); }
    void updateHostDisplay() override { p.updateHostDisplay(); }
    float GetOfflineParameter(int index) override { return p.getOfflineParameter(index); }
    void SetOfflineParameter(int index, float value) override { p.setOfflineParameter(index, value); }
    void setBus(const LIPC::ClientID& bus) override { p.setBus(bus); }
    void configBeginEdit() override { p.configBeginEdit(); }
    void configEndEdit() override { p.configEndEdit(); }
    void configSetName(const char* name) override { p.configSetName(name); }
    void configSetClientID(const char* id) override { p.configSetClientID(id); }

private:
    CQPProcessorCore& p;
};

std::unique_ptr<IQPControlProcessor> MakeControlLink(CQPProcessorCore& core)
{
    // The caller owns the returned link; the link only refers to the core.
    return std::make_unique<CControlLink>(core);
}
