#pragma once
// What the real-time harness counts on its audio threads: every allocation
// (the malloc family, which operator new ends in) and every call that may
// block on another thread (mutex lock and trylock, reader-writer locks,
// semaphore and condition waits, futex waits), through definitions in the
// harness binary that stand in front of the C library's.
//
// Only a thread inside an AudioScope counts; inside a ListenerScope (the
// harness's call of JUCE's parameter listeners, as the VST3 and LV2 wrappers
// make it on the audio thread) a lock call goes to its own count, since that
// lock is JUCE's and allowed. A counted lock call also records its call
// stack (a few frames) in a fixed table, so that the report can name where
// the locks come from. The same calls, and sleeps, made inside a CallScope
// are timed (see Wait).
#include <array>
#include <cstdint>

namespace RtHooks {

struct Counts
{
    std::uint64_t allocations = 0;
    std::uint64_t locks = 0;         // outside JUCE's listener call
    std::uint64_t tries = 0;         // those of them that only tried (trylock, trywait)
    std::uint64_t listenerLocks = 0; // inside it
};

inline constexpr int kFrames = 8;
struct Site
{
    std::array<void*, kFrames> frames{};
    int depth = 0;
    std::uint64_t count = 0;
};

// The counts so far (all audio threads together).
Counts Read() noexcept;
// Clears the counts and the site table. Call while no audio thread runs.
void Clear() noexcept;
// The recorded lock sites, most frequent first (at most `max`).
int Sites(Site* out, int max) noexcept;
// Prepares the stack walker (it loads a library on its first use).
void Init() noexcept;

class AudioScope
{
public:
    AudioScope() noexcept;
    ~AudioScope();
    AudioScope(const AudioScope&) = delete;
    AudioScope& operator=(const AudioScope&) = delete;
};

// Inside a CallScope (a call the message thread makes, timed) every
// blocking call and sleep is timed too: the longest since ClearWait, with
// its call stack, names what a blocked call waited for. One thread at a
// time.
struct Wait
{
    double ms = 0;
    Site site;
};
Wait LongestWait() noexcept;
void ClearWait() noexcept;

class CallScope
{
public:
    CallScope() noexcept;
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

class ListenerScope
{
public:
    ListenerScope() noexcept;
    ~ListenerScope();
    ListenerScope(const ListenerScope&) = delete;
    ListenerScope& operator=(const ListenerScope&) = delete;
};

} // namespace RtHooks
