#pragma once
// CAudioCallbackScope: the one scope each of the processor's audio callbacks
// opens. For its life it marks the calling thread as inside the callback, so
// that code shared with the control threads can tell the audio thread apart
// (it must not wait, lock or free there), and, in an offline render, holds
// the units' engine blocks (CEngineBlocksHeld: a render must not depend on
// when a control-side thread looks). Nested scopes restore the outer state.

#include "EngineBlock.h"
#include "ThreadScope.h"

class CAudioCallbackScope : CThreadScope<CAudioCallbackScope, bool>
{
public:
    // `offline`: the host renders offline (the block's isNonRealtime).
    explicit CAudioCallbackScope(bool offline = false) noexcept : CThreadScope(true), mEngineBlocks(offline) {}

    // The calling thread is inside such a scope.
    static bool Inside() noexcept { return Current(); }

private:
    CEngineBlocksHeld mEngineBlocks;
};
