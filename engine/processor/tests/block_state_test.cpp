// The block state's publisher: the block always takes a whole version, the
// newest one, and the control side never waits for it.
#include "BlockState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace block_state_test {

// Every field of version v, so that a version read half old, half new shows.
void fill(SBlockState& s, std::uint64_t v)
{
    const int x = static_cast<int>(v % 1000);
    s.inputMode = x % 4;
    s.outputMode = x % 7;
    s.centerMode = x % 6;
    s.labelToInput.fill(x);
    s.labelToOutput.fill(x + 1);
    s.eqOn = (x & 1) != 0;
    s.lateList.fill(x + 2);
    s.lateCount = x % 16;
    s.cs.fill(static_cast<float>(x));
    s.ms.fill(static_cast<float>(-x));
    s.engineLatency = x;
    s.bassDb = static_cast<float>(x) * 0.5f;
    s.trebleDb = static_cast<float>(-x) * 0.5f;
    s.gateOn = (x & 2) != 0;
    s.host = {(x & 4) != 0, (x & 8) != 0, (x & 16) != 0};
    s.lfeInput = x % 9 - 1;
}

bool whole(const SBlockState& s)
{
    SBlockState expected;
    // Version v holds the fill of edit v - 1: the first Publish after fill(…, 0) yields version 1,
    // so whole() rebuilds it from fill(…, 0).
    fill(expected, s.version - 1); // Publish numbers the edit it publishes
    expected.version = s.version;
    // Version 0 is the default state that plays before anything is published; it was never filled,
    // so it passes as it is.
    return s.version == 0 || s.SameAs(expected);
}

TEST(BlockState, TheReaderTakesTheNewestVersionWholeWhileTheWriterNeverWaits)
{
    CBlockStatePublisher publisher;
    constexpr std::uint64_t kVersions = 200000;
    std::atomic<bool> done{false};
    // The writer publishes every version back to back and never waits for the reader; the reader
    // may skip any number of them.
    std::thread writer([&] {
        for (std::uint64_t v = 0; v < kVersions; ++v)
        {
            fill(publisher.Editing(), v);
            publisher.Publish();
        }
        done = true;
    });
    std::uint64_t last = 0;
    int torn = 0;
    int backwards = 0;
    int takes = 0;
    for (bool finished = false; !finished;)
    {
        // `done` is read before the take, so the pass that sees it true still takes whatever the
        // writer published last, and the loop ends only after that.
        finished = done.load();
        const SBlockState* next = publisher.TakeNewest();
        // Null means nothing newer than the last version taken; the loop simply tries again.
        if (next == nullptr)
            continue;
        ++takes;
        if (!whole(*next))
            ++torn;
        // Each take must be strictly newer than the one before: an equal or older version counts
        // as going backwards.
        if (next->version <= last)
            ++backwards;
        last = next->version;
        // Every other version plays at once; the rest wait as the next one
        // and are replaced by a newer one, as a fade in progress does.
        if ((takes & 1) != 0)
            publisher.Promote();
        // The playing state must be whole too, whether this pass promoted or left the taken
        // version waiting.
        if (!whole(publisher.Playing()))
            ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_GT(takes, 0);
    // Versions run 1 to kVersions, so the final take must be the final publish.
    EXPECT_EQ(last, kVersions) << "the last version published is the last one taken";
}

TEST(BlockState, TheOldestVersionHeldFollowsThePlayingAndTheNextOne)
{
    CBlockStatePublisher publisher;
    // Nothing published yet: only version 0 is held, as the one playing.
    EXPECT_EQ(publisher.OldestHeld(), 0u);
    publisher.Publish(); // 1
    ASSERT_NE(publisher.TakeNewest(), nullptr);
    // Taking a version does not make it play; the oldest version held is the lower of the playing
    // one and the waiting one.
    EXPECT_EQ(publisher.OldestHeld(), 0u) << "version 0 still plays while 1 waits";
    publisher.Promote();
    EXPECT_EQ(publisher.OldestHeld(), 1u);
    EXPECT_EQ(publisher.PlayingVersion(), 1u);
    publisher.Publish(); // 2
    // Version 2 is passed over unseen, because TakeNewest only returns the newest.
    publisher.Publish(); // 3: 2 is never taken
    const SBlockState* next = publisher.TakeNewest();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->version, 3u);
    EXPECT_EQ(publisher.OldestHeld(), 1u);
    // Version 3 is already taken and nothing newer exists, so a second take returns null.
    EXPECT_EQ(publisher.TakeNewest(), nullptr) << "nothing newer";
    publisher.Promote();
    EXPECT_EQ(publisher.OldestHeld(), 3u);
}

// What is heard differs and what glides or crosses over does not; resets
// count per kind.
TEST(BlockState, HeardDifferencesAndResetsSince)
{
    SBlockState a;
    struct SCase
    {
        const char* name;
        void (*edit)(SBlockState&);
        bool heard;
    };
    const SCase cases[] = {
        {"input mode", [](SBlockState& s) { s.inputMode = 2; }, true},
        {"route", [](SBlockState& s) { s.labelToOutput[3] = 5; }, true},
        {"EQ", [](SBlockState& s) { s.eqOn = true; }, false},
        {"centre mode 0 -> 2", [](SBlockState& s) { s.centerMode = 2; }, false},
        {"centre mode 0 -> 3", [](SBlockState& s) { s.centerMode = 3; }, true},
        {"late list", [](SBlockState& s) { s.lateCount = 1; }, true},
        {"latency", [](SBlockState& s) { s.engineLatency = 4095; }, true},
        {"reset", [](SBlockState& s) { ++s.resetsAsked[1]; }, true},
        {"weight", [](SBlockState& s) { s.cs[2] = 0.5f; }, false},
        {"surround gain", [](SBlockState& s) { s.frontToBack = 0.3f; }, false},
        {"stage", [](SBlockState& s) { s.stages[1] = true; }, false},
        {"latency asked again", [](SBlockState& s) { ++s.latencyRequests; }, false},
        {"bass", [](SBlockState& s) { s.bassDb = 3.0f; }, false},
        {"treble", [](SBlockState& s) { s.trebleDb = -3.0f; }, false},
        {"centre gate", [](SBlockState& s) { s.gateOn = true; }, false},
        {"host flag", [](SBlockState& s) { s.host.nuendo = true; }, false},
        {"LFE input", [](SBlockState& s) { s.lfeInput = 3; }, false},
    };
    for (const auto& c : cases)
    {
        // Each case edits a fresh copy of the default, so exactly one field differs: SameAs must
        // always see that difference, while IsHeardFrom reports only the cases marked heard.
        SBlockState b = a;
        c.edit(b);
        EXPECT_EQ(b.IsHeardFrom(a), c.heard) << c.name;
        EXPECT_FALSE(b.SameAs(a)) << c.name;
    }
    SBlockState advanced = a;
    advanced.centerMode = 3;
    SBlockState other = advanced;
    other.centerMode = 5;
    // Centre mode 3 to 5 is expected not to be heard, but 5 back to 0 is.
    EXPECT_FALSE(other.IsHeardFrom(advanced)) << "centre mode 3 -> 5";
    EXPECT_TRUE(a.IsHeardFrom(other)) << "centre mode 5 -> 0";
    SBlockState b = a;
    ++b.resetsAsked[0];
    b.resetsAsked[4] += 3;
    // ResetsSince gives one bit per reset kind whose count changed, whatever the amount: kind 4
    // rose by 3 and still sets only bit 4, giving 0b10001.
    EXPECT_EQ(b.ResetsSince(a), (1u << 0) | (1u << 4));
    EXPECT_TRUE(a.SameAs(SBlockState{})) << "weights never set compare equal";
}

} // namespace block_state_test
