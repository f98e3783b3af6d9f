#pragma once
// CAudioCallbackScope: marks the calling thread as inside one of the
// processor's audio callbacks for the scope's life, so that code shared with
// the control threads can tell the audio thread apart (it must not wait,
// lock or free there). Nested scopes restore the outer state.

class CAudioCallbackScope
{
public:
    CAudioCallbackScope() noexcept;
    ~CAudioCallbackScope();
    CAudioCallbackScope(const CAudioCallbackScope&) = delete;
    CAudioCallbackScope& operator=(const CAudioCallbackScope&) = delete;

    // The calling thread is inside such a scope.
    static bool Inside() noexcept;

private:
    bool _previous;
};
