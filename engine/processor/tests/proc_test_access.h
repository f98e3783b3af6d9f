#pragma once
// What the tests reach of the processor's inside, and nothing more: the
// setters the control model drives through its link (so that a bare processor
// can be set up without one), the unit slots, the message thread's service
// (no timer runs in a test) and the session's stand-ins. The processor
// befriends this one struct; a test writes Inside(p)._NewLate(unit) where the
// control link would call p._NewLate(unit). It lives at file scope because
// the friend declaration names it there.

#include "PluginProcessor.h"

#include <memory>

struct CQPProcessorTestAccess
{
    CQPProcessor& p;

    // Units: installed into the block state's copy, read back from it.
    using EUnit = CQPProcessor::EUnit;
    void _NewTapDelay(int i, CEffBase* unit) { p._NewTapDelay(i, unit); }
    void _NewConvolution(int i, CEffBase* unit) { p._NewConvolution(i, unit); }
    void _NewLate(CEffBase* unit) { p._NewLate(unit); }
    void _NewAdvCenter(CEffBase* unit, CEffBase* centerFilter) { p._NewAdvCenter(unit, centerFilter); }
    void _RemoveUnit(EUnit kind, int i = 0) { p._RemoveUnit(kind, i); }
    CEffBase* _Unit(EUnit kind, int i = 0) const { return p._Unit(kind, i); }
    // Waits of the calling thread for the blocks so far.
    static unsigned _BlockWaitsHere() { return CQPProcessor::_BlockWaitsHere(); }
    void _BeginUnitChange() { p._BeginEdit(IQPControlProcessor::kEditUnits); }
    void _EndUnitChange() { p._EndEdit(IQPControlProcessor::kEditUnits); }

    // Modes, routes, stages and the settings of the chains.
    void _SetModeCopies(int inputMode, int outputMode) { p._SetModeCopies(inputMode, outputMode); }
    void _SetCenterModeCopy(int centerMode) { p._SetCenterModeCopy(centerMode); }
    void setInputChannelsFromMode() { p.setInputChannelsFromMode(); }
    bool _SetInputRoute(int channel, int label) { return p._SetInputRoute(channel, label); }
    bool _SetOutputRoute(int channel, int label) { return p._SetOutputRoute(channel, label); }
    void _SetTapDelaysOn(bool on) { p._SetTapDelaysOn(on); }
    void _SetConvolutionsOn(bool on) { p._SetConvolutionsOn(on); }
    void _SetLateOn(bool on) { p._SetLateOn(on); }
    void SetEQOn(bool on) { p.SetEQOn(on); }
    void _SetShelves(float bassDb, float trebleDb) { p._SetShelves(bassDb, trebleDb); }
    void _SetCS(int group, float x) { p._SetCS(group, x); }
    void _SetMS(int group, float x) { p._SetMS(group, x); }
    void _SetLateOutConfig(const int* list, int count) { p._SetLateOutConfig(list, count); }
    void _SetSurroundGains(float frontToBack, float backToFront) { p._SetSurroundGains(frontToBack, backToFront); }
    CProcessorRamps& getRamps() noexcept { return p.getRamps(); }
    CFixedUnits& getFixedUnits() noexcept { return p.getFixedUnits(); }

    // Latency, the session and the message thread.
    void _SetEngineLatency(int samples) { p._SetEngineLatency(samples); }
    // The delay the engine plays the last block with (on the block's thread).
    int _EngineDelay() const noexcept
    {
        return p._DelayPathActive(p.blockStates.Playing()) ? CQPProcessor::kCompensationLatency : 0;
    }
    void _ServiceMessageThread() { p._ServiceMessageThread(); }
    float checkDAWparameters() { return p.checkDAWparameters(); }
    void _SetDawSlot(int slot) noexcept { p._SetDawSlot(slot); }
    void _TakeMixerScan(const PluginLatency::SMixerScan& scan) { p._TakeMixerScan(scan); }
    void _PublishLatencies(bool dawToo) { p._PublishLatencies(dawToo); }

    // The block's own state, read on its thread between blocks.
    bool _CentreFilling() const noexcept { return p._CentreFilling(); }
    // The advanced centre the block plays, the one the next version brings
    // (null for none), and the one that version fills ahead.
    CEffBase* _PlayingCentre() const noexcept { return p.blockStates.Playing().units.advCenter; }
    CEffBase* _NextCentre() const noexcept
    {
        return p.blockStates.HasNext() ? p.blockStates.Next().units.advCenter : nullptr;
    }
    // Samples the centre to fill has run ahead (the blocks' own count).
    int _CentreFillSamples() const noexcept { return p.centreFillSamples.load(); }
    const CEffAdvCenter* _CentreToFill() const noexcept
    {
        return p.blockStates.HasNext() ? p.blockStates.Next().units.centreToFill : nullptr;
    }
};

inline CQPProcessorTestAccess Inside(CQPProcessor& p) { return {p}; }
inline CQPProcessorTestAccess Inside(CQPProcessor* p) { return {*p}; }
inline CQPProcessorTestAccess Inside(const std::unique_ptr<CQPProcessor>& p) { return {*p}; }
