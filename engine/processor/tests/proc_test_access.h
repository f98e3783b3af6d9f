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

    // Units and their slots.
    void _NewTapDelay(int i, CEffBase* unit) { p._NewTapDelay(i, unit); }
    void _NewConvolution(int i, CEffBase* unit) { p._NewConvolution(i, unit); }
    void _NewLate(CEffBase* unit) { p._NewLate(unit); }
    void _NewAdvCenter(CEffBase* unit, CEffBase* centerFilter) { p._NewAdvCenter(unit, centerFilter); }
    void _DeleteProcessor(CEffBase** slot, bool lock) { p._DeleteProcessor(slot, lock); }
    CEffBase** _TapDelaySlot(int i, bool pending) noexcept { return p._TapDelaySlot(i, pending); }
    CEffBase** _ConvolutionSlot(int i, bool pending) noexcept { return p._ConvolutionSlot(i, pending); }
    CEffBase** _LateSlot(bool pending) noexcept { return p._LateSlot(pending); }
    CEffBase** _AdvCenterSlot(bool pending) noexcept { return p._AdvCenterSlot(pending); }
    void _BeginUnitChange() noexcept { p._BeginUnitChange(); }
    void _EndUnitChange() noexcept { p._EndUnitChange(); }
    bool _LeavesAtTakeOver(CEffBase** slot) const noexcept { return p._LeavesAtTakeOver(slot); }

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
    void _SetCS(int group, float x) { p._SetCS(group, x); }
    void _SetMS(int group, float x) { p._SetMS(group, x); }
    void _SetLateOutConfig(const int* list, int count) { p._SetLateOutConfig(list, count); }
    void _SetSurroundGains(float frontToBack, float backToFront) { p._SetSurroundGains(frontToBack, backToFront); }
    CProcessorRamps& getRamps() noexcept { return p.getRamps(); }

    // Latency, the session and the message thread.
    void _SetEngineLatency(int samples) { p._SetEngineLatency(samples); }
    void _ServiceMessageThread() { p._ServiceMessageThread(); }
    float checkDAWparameters() { return p.checkDAWparameters(); }
    void _SetDawSlot(int slot) noexcept { p._SetDawSlot(slot); }
    void _TakeMixerScan(const PluginLatency::SMixerScan& scan) { p._TakeMixerScan(scan); }
    void _PublishLatencies(bool dawToo) { p._PublishLatencies(dawToo); }
};

inline CQPProcessorTestAccess Inside(CQPProcessor& p) { return {p}; }
inline CQPProcessorTestAccess Inside(CQPProcessor* p) { return {*p}; }
inline CQPProcessorTestAccess Inside(const std::unique_ptr<CQPProcessor>& p) { return {*p}; }
