// The client's half of the slice exchange on real segments, with the test
// playing the host: what a block writes into the send slice, which return
// slice it reserves and announces, what it plays back, and how it bounds
// what the caller and the live set claim.

#include "local_slices_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace client_slices_test {

using lipctest::Channels;
using lipctest::LocalSlicesClient;

constexpr int kFrames = 512;

// --- send side -----------------------------------------------------------------------

TEST(ClientSlices, BlockIsWrittenIntoAStampedReadySendSlice)
{
    LocalSlicesClient c(3, 2, 2);
    ASSERT_TRUE(c.attach(2, 2));
    LIPC::SHMSlices& send = c.sendSlices();
    float params[11];
    for (int i = 0; i < 11; ++i)
        params[i] = 0.25f * float(i);

    // Same block time twice, and t + 2: one slice; t + 512: the next one.
    struct Step
    {
        long long t;
        float fill;
        int slice; // expected current send slice afterwards
    };
    for (const Step& s : std::vector<Step>{{4096, 1.0f, 1}, {4096, 3.0f, 1}, {4098, 5.0f, 1}, {4608, 7.0f, 2}})
    {
        SCOPED_TRACE(s.t);
        Channels ch(2, kFrames, s.fill);
        c.processLIPC(ch.get(), kFrames, 2, 0, s.t, params, 11, nullptr, 0, false);
        EXPECT_EQ(send.currentSlice(), s.slice);
        const LIPC::SHMSliceBuffer& h = *send.getSliceBuffer(s.slice);
        EXPECT_TRUE(h.isReady());
        EXPECT_EQ(h.frameCount(), unsigned(kFrames));
        EXPECT_EQ(h.blockTime(), s.t == 4098 ? 4096 : s.t) << "a match keeps its stamp";
        EXPECT_EQ(h.mClientType, LIPC::fourCC("QPRO"));
        EXPECT_EQ(h.mClientID.str(), c.configGetClientID());
        for (unsigned ch2 = 0; ch2 < 2; ++ch2)
        {
            const float* block = send.channelSamples(s.slice, ch2, c.sendSize());
            EXPECT_EQ(block[0], s.fill + float(ch2));
            EXPECT_EQ(block[kFrames - 1], s.fill + float(ch2));
            EXPECT_EQ(block[kFrames], 0.0f) << "nothing past the block's frames";
        }
        EXPECT_EQ(h.mParameters[10], 2.5f);
        EXPECT_EQ(h.mParameters[11], 0.0f);
    }
    EXPECT_EQ(c.processCount(), 4);
}

// --- announcement --------------------------------------------------------------------------

TEST(ClientSlices, OnlyReturnOrProcessedModesAnnounceTheirBlocks)
{
    struct Case
    {
        int mode;
        int announced; // of 3 blocks
    };
    for (const Case& k : std::vector<Case>{{1, 0}, {2, 3}, {3, 3}, {4, 3}, {5, 3}})
    {
        SCOPED_TRACE(k.mode);
        LocalSlicesClient c(k.mode, 2, 2);
        ASSERT_TRUE(c.attach(2, 2));
        Channels ch(2, kFrames, 0.5f);
        for (long long t : {0, 512, 1024})
            c.processLIPC(ch.get(), kFrames, 2, 0, t, nullptr, 0, nullptr, 0, false);
        EXPECT_EQ(c.takeAnnouncements(), k.announced);
        EXPECT_EQ(c.clientBuffer().writeIndex(), k.announced) << "a send-only client never touches its ring";
        std::int64_t t = -1;
        for (int i = 0; i < k.announced; ++i)
        {
            ASSERT_TRUE(c.clientBuffer().popBlockTime(t));
            EXPECT_EQ(t, 512 * i);
        }
    }
}

TEST(ClientSlices, FullRingDropsBlockTimesUntilTheHostReads)
{
    LocalSlicesClient c(3, 2, 2);
    ASSERT_TRUE(c.attach(2, 2));
    Channels ch(2, kFrames, 0.5f);
    for (int i = 0; i < 70; ++i)
        c.processLIPC(ch.get(), kFrames, 2, 0, 512LL * i, nullptr, 0, nullptr, 0, false);
    EXPECT_EQ(c.takeAnnouncements(), 63);
    std::int64_t t = -1;
    ASSERT_TRUE(c.clientBuffer().popBlockTime(t));
    EXPECT_EQ(t, 0);
    c.processLIPC(ch.get(), kFrames, 2, 0, 512LL * 70, nullptr, 0, nullptr, 0, false);
    EXPECT_EQ(c.takeAnnouncements(), 1);
}

// --- return side ------------------------------------------------------------------------------

TEST(ClientSlices, AnswerOfFourBlocksBackIsPlayedThroughTheRouting)
{
    struct Case
    {
        const char* name;
        std::vector<int> routing;
        long long stamp;     // the answered slice's block time relative to t - 4 x 512
        bool ready;
        float out0, out1;    // expected output samples
        float param5;        // expected return parameter 5
    };
    // The answer holds 10 in return channel 0, 11 in channel 1; parameter i = 10 + i.
    const std::vector<Case> cases = {
        {"ready, identity", {0, 1}, 0, true, 10, 11, 15},
        {"ready, crossed", {1, 0}, 0, true, 11, 10, 15},
        {"stamped t - 2 matches", {0, 1}, -2, true, 10, 11, 15},
        {"routing -1 silences one output", {-1, 1}, 0, true, 0, 11, 15},
        {"routing past the return slices plays silence", {0, 2}, 0, true, 10, 0, 15},
        {"not ready: silence, parameters still copied", {0, 1}, 0, false, 0, 0, 15},
        {"no slice for the block: silence, parameters zeroed", {0, 1}, 4, true, 0, 0, 0},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        LocalSlicesClient c(3, 2, 2);
        ASSERT_TRUE(c.attach(2, 2));
        c.setRouting(k.routing);
        Channels ch(2, kFrames, 0.5f);
        // Away from 0, the stamp of slices never used.
        const long long base = 1 << 20;
        long long t = base;
        for (; t < base + 4 * kFrames; t += kFrames)
            c.processLIPC(ch.get(), kFrames, 2, 0, t + (t == base ? k.stamp : 0), nullptr, 0, nullptr, 0, false);
        // The slice of the first block (stamped base + stamp) was reserved not ready.
        ASSERT_TRUE(c.answer(base + k.stamp, 10.0f, k.ready) || k.stamp == 4);
        float returned[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        Channels io(2, kFrames, 0.5f);
        c.processLIPC(io.get(), kFrames, 2, 0, t, nullptr, 0, returned, 8, false);
        EXPECT_TRUE(io.all(0, k.out0)) << io.data[0][0];
        EXPECT_TRUE(io.all(1, k.out1)) << io.data[1][0];
        EXPECT_EQ(returned[5], k.param5);
        // The block itself reserved its own return slice, not ready.
        const LIPC::SHMSliceBuffer& reserved = *c.returnSlices().getSliceBuffer(c.returnSlices().currentSlice());
        EXPECT_EQ(reserved.blockTime(), t);
        EXPECT_FALSE(reserved.isReady());
        EXPECT_EQ(reserved.frameCount(), unsigned(kFrames));
    }
}

// Offline rendering: an answer not there yet is polled for, at most 10 times
// 1 ms apart.
TEST(ClientSlices, WaitForReturnPollsAboutTenMillisecondsThenPlaysSilence)
{
    using Clock = std::chrono::steady_clock;
    for (const bool answered : {false, true})
    {
        SCOPED_TRACE(answered ? "answered during the wait" : "never answered");
        // A loaded machine can hold the answering thread past the whole wait,
        // which lasts at least 10 ms from the start; an answer written later
        // shows nothing about the client, so that round is run again.
        bool decided = false;
        for (int round = 0; round < 20 && !decided; ++round)
        {
            LocalSlicesClient c(3, 2, 2);
            ASSERT_TRUE(c.attach(2, 2));
            Channels ch(2, kFrames, 0.5f);
            for (long long t = 0; t < 4 * kFrames; t += kFrames)
                c.processLIPC(ch.get(), kFrames, 2, 0, t, nullptr, 0, nullptr, 0, false);
            std::atomic<bool> go{false};
            Clock::time_point answeredAt{};
            std::thread host([&] {
                while (!go.load())
                    std::this_thread::yield();
                if (answered)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                    c.answer(0, 20.0f);
                    answeredAt = Clock::now();
                }
            });
            Channels io(2, kFrames, 0.5f);
            const auto start = Clock::now();
            go.store(true);
            c.processLIPC(io.get(), kFrames, 2, 0, 4 * kFrames, nullptr, 0, nullptr, 0, true);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            host.join();
            if (answered)
            {
                if (answeredAt - start >= std::chrono::milliseconds(10) && io.all(0, 0.0f))
                    continue;
                EXPECT_TRUE(io.all(0, 20.0f));
                EXPECT_TRUE(io.all(1, 21.0f));
            }
            else
            {
                EXPECT_TRUE(io.all(0, 0.0f));
                EXPECT_TRUE(io.all(1, 0.0f));
                EXPECT_GE(ms, 10) << "ten polls of 1 ms";
                EXPECT_LT(ms, 1000);
                RecordProperty("unanswered_wait_ms", static_cast<int>(ms));
            }
            decided = true;
        }
        EXPECT_TRUE(decided) << "the answer never came within the wait in 20 rounds";
    }
}

// --- bounds ------------------------------------------------------------------------------------

// What the caller passes and what the live set claims is bounded by what the
// segments hold: the send segment is laid out for 2 channels and the return
// segment for 2, whatever the live counts say.
TEST(ClientSlices, CountsAreBoundedByTheSlicesAndTheFixedSizes)
{
    struct Case
    {
        const char* name;
        int liveSend, liveReturn;
        int frames, channelCount, parameterCount, returnParameterCount;
        bool sent;
        int channelsSent;     // channel blocks of the send slice that took the block
        int paramsSent;       // send parameters written
        int returnParamsZeroed;
    };
    const std::vector<Case> cases = {
        {"plain", 2, 2, kFrames, 2, 11, 3, true, 2, 11, 3},
        {"1024 frames fit", 2, 2, 1024, 2, 0, 0, true, 2, 0, 0},
        {"1025 frames are not sent", 2, 2, 1025, 2, 11, 3, false, 0, 0, 3},
        {"negative frames are not sent", 2, 2, -1, 2, 11, 3, false, 0, 0, 3},
        {"live send count beyond the send slices", 4, 2, kFrames, 4, 0, 0, true, 2, 0, 0},
        {"caller has fewer channels than the send count", 2, 2, kFrames, 1, 0, 0, true, 1, 0, 0},
        {"negative channel count", 2, 2, kFrames, -3, 0, 0, true, 0, 0, 0},
        {"parameter counts above 128", 2, 2, kFrames, 2, 500, 500, true, 2, 128, 128},
        {"negative parameter counts", 2, 2, kFrames, 2, -5, -5, true, 2, 0, 0},
        {"live return count beyond the return slices", 2, 4, kFrames, 2, 0, 0, true, 2, 0, 0},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        LocalSlicesClient c(3, k.liveSend, k.liveReturn);
        ASSERT_TRUE(c.attach(2, 2));
        const int buffers = std::max({k.liveSend, k.liveReturn, 2});
        const int length = std::max(k.frames, 1);
        Channels ch(buffers, length, 1.0f);
        std::vector<float> params(600, 3.0f), returned(600, -1.0f);
        // Four earlier blocks, the first answered: a block in range plays it.
        for (long long t = 0; t < 4 * kFrames; t += kFrames)
        {
            Channels warm(buffers, kFrames, 0.0f);
            c.processLIPC(warm.get(), kFrames, 2, 0, t, nullptr, 0, nullptr, 0, false);
        }
        ASSERT_TRUE(c.answer(0, 10.0f));
        LIPC::SHMSlices& send = c.sendSlices();
        const int before = send.currentSlice();
        const long long t = 4 * kFrames;
        c.processLIPC(ch.get(), k.frames, k.channelCount, 0, t, params.data(), k.parameterCount, returned.data(),
                      k.returnParameterCount, false);
        EXPECT_EQ(c.getRefusedBlockCount(), k.sent ? 0 : 1);
        if (!k.sent)
        {
            EXPECT_EQ(send.currentSlice(), before) << "nothing written";
            EXPECT_EQ(c.takeAnnouncements(), 4) << "not announced";
            for (int o = 0; o < k.liveReturn; ++o)
                EXPECT_TRUE(k.frames < 0 || ch.all(o, 0.0f)) << "silence on output " << o;
        }
        else
        {
            const int s = send.currentSlice();
            ASSERT_EQ(send.getSliceBuffer(s)->blockTime(), t);
            for (int b = 0; b < 2; ++b)
            {
                const float* block = send.channelSamples(s, unsigned(b), c.sendSize());
                const float expected = b < k.channelsSent ? 1.0f + float(b) : 0.0f;
                EXPECT_EQ(block[0], expected) << "block " << b;
                EXPECT_EQ(block[k.frames - 1], expected) << "block " << b;
            }
            const LIPC::SHMSliceBuffer& h = *send.getSliceBuffer(s);
            for (int i = 0; i < LIPC::SHMSliceBuffer::kParameterCount; ++i)
                ASSERT_EQ(h.mParameters[i], i < k.paramsSent ? 3.0f : 0.0f) << i;
            EXPECT_EQ(send.channelSamples(s, 0, c.sendSize()), send.channelSamples(h, 0, c.sendSize()))
                << "the header's channel offset is intact";
            // Outputs: return channels 0 and 1 play (the answered block is
            // four of these blocks back only for 512 frames); any output
            // past the return slices plays silence.
            const bool played = k.frames == kFrames;
            EXPECT_TRUE(ch.all(0, played ? 10.0f : 0.0f));
            EXPECT_TRUE(ch.all(1, played ? 11.0f : 0.0f));
            for (int o = 2; o < k.liveReturn; ++o)
                EXPECT_TRUE(ch.all(o, 0.0f)) << "output " << o;
        }
        // Return parameters: copied from the answer (or zeroed when not
        // sent), none past the bounded count.
        for (int i = 0; i < 600; ++i)
        {
            const float expected = i >= k.returnParamsZeroed ? -1.0f : (k.sent ? 10.0f + float(i) : 0.0f);
            ASSERT_EQ(returned[std::size_t(i)], expected) << "return parameter " << i;
        }
    }
}

// --- closed slices ------------------------------------------------------------------------------

TEST(ClientSlices, BusySlicesGiveSilenceAndSendNothing)
{
    LocalSlicesClient c(3, 2, 2);
    ASSERT_TRUE(c.attach(2, 2));
    ASSERT_TRUE(c.holdSlices()); // a leave in progress
    Channels ch(2, kFrames, 1.0f);
    float returned[4] = {-1, -1, -1, -1};
    c.processLIPC(ch.get(), kFrames, 2, 0, 5000, nullptr, 0, returned, 4, true);
    EXPECT_TRUE(ch.all(0, 0.0f));
    EXPECT_TRUE(ch.all(1, 0.0f));
    EXPECT_EQ(returned[3], 0.0f);
    EXPECT_EQ(c.sendSlices().getSliceBuffer(1)->blockTime(), 0);
    EXPECT_FALSE(c.sendSlices().getSliceBuffer(1)->isReady());
    EXPECT_EQ(c.takeAnnouncements(), 0);
    c.releaseSlices();
    c.processLIPC(ch.get(), kFrames, 2, 0, 5000, nullptr, 0, returned, 4, false);
    EXPECT_TRUE(c.sendSlices().getSliceBuffer(1)->isReady());
    EXPECT_EQ(c.takeAnnouncements(), 1);
}

// Before its first registration and after its leave a client has no slice
// access semaphore at all: its blocks are silence, never a crash.
TEST(ClientSlices, UnregisteredClientPlaysSilence)
{
    LocalSlicesClient c(3, 2, 2);
    float returned[4] = {-1, -1, -1, -1};
    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE(pass == 0 ? "never registered" : "after the leave");
        Channels ch(2, kFrames, 1.0f);
        c.processLIPC(ch.get(), kFrames, 2, 0, 5000, nullptr, 0, returned, 4, true);
        EXPECT_TRUE(ch.all(0, 0.0f));
        EXPECT_TRUE(ch.all(1, 0.0f));
        EXPECT_EQ(returned[3], 0.0f);
        if (pass == 0)
        {
            ASSERT_TRUE(c.attach(2, 2));
            c.detach();
        }
    }
    EXPECT_EQ(c.processCount(), 2);
}

// --- the slice operations for clients that fill slices themselves ----------------------------

TEST(ClientSlices, PreparedSlicesSignalAndClearedReturns)
{
    LocalSlicesClient c(3, 2, 2);
    EXPECT_EQ(c.prepareSendBuffer(0, 0, 256), nullptr) << "no segments yet";
    EXPECT_EQ(c.prepareReturnBuffer(0, 0, 256), nullptr);
    ASSERT_TRUE(c.attach(2, 2));

    LIPC::SHMSliceBuffer* s = c.prepareSendBuffer(1000, 0, 256);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, c.sendSlices().getSliceBuffer(1));
    EXPECT_EQ(s->blockTime(), 1000);
    EXPECT_EQ(s->frameCount(), 256u);
    EXPECT_TRUE(s->isReady());
    EXPECT_EQ(c.prepareSendBuffer(1002, 0, 4000), s) << "matched within 2; frames cut to 1024";
    EXPECT_EQ(s->frameCount(), 1024u);

    LIPC::SHMSliceBuffer* r = c.prepareReturnBuffer(1000, 0, 256);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, c.returnSlices().getSliceBuffer(1));
    EXPECT_FALSE(r->isReady());
    EXPECT_EQ(c.prepareReturnBuffer(1000, 0, 256), c.returnSlices().getSliceBuffer(2)) << "always the next slice";

    c.signalBufferAvailable(1000);
    EXPECT_EQ(c.takeAnnouncements(), 1);
    std::int64_t t = 0;
    ASSERT_TRUE(c.clientBuffer().popBlockTime(t));
    EXPECT_EQ(t, 1000);

    ASSERT_TRUE(c.answer(1000, 7.0f));
    c.clearReturnBuffers();
    for (int slice = 0; slice < LIPC::SHMSlices::kSliceCount; ++slice)
    {
        EXPECT_EQ(c.returnSlices().getSliceBuffer(slice)->mParameters[5], 0.0f);
        for (unsigned ch = 0; ch < 2; ++ch)
            EXPECT_EQ(c.returnSlices().channelSamples(slice, ch, c.returnSize())[100], 0.0f);
    }
}

} // namespace client_slices_test
