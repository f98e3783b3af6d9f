#pragma once
// CThreadScope: a value the calling thread holds for a scope's life; when
// the scope ends the thread has the outer scope's value back (nested scopes
// restore it). The one shape of the "this thread is inside ..." marks: the
// audio callback, a block inside a lock's gate, the engine blocks a render
// holds, the input variant a wrapper instantiates. `Tag` keeps each mark a
// variable of its own.

template <typename Tag, typename T>
class CThreadScope
{
public:
    // `set` false keeps the outer value (the scope restores it all the same).
    explicit CThreadScope(T value, bool set = true) noexcept : mPrevious(sValue)
    {
        if (set)
            sValue = value;
    }
    ~CThreadScope() { sValue = mPrevious; }
    CThreadScope(const CThreadScope&) = delete;
    CThreadScope& operator=(const CThreadScope&) = delete;

    // The value of the innermost scope on this thread (T{} outside any).
    static T Current() noexcept { return sValue; }

private:
    static inline thread_local T sValue{};
    T mPrevious;
};
