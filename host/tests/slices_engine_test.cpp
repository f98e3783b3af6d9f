// Audio slices between LIPC clients and a host, all in this process: the
// clients' blocks go through processLIPC (offline, with waitForReturn, so the
// test sets the pace), the host's engine threads assemble and process the
// frames. Faults are put where they matter: a graph that throws, a
// clearance that stays taken, a routing entry of -1, a client that registers
// again with other channel counts while frames of its old segments wait.

#include "in_process_host.h"

#include "host/AudioEngine.h"
#include "host/GraphHost.h"
#include "lipc/lct_log.h"
#include "lipc/lipc_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace slices_engine_test {

constexpr int kSliceFrames = 512;

float rampSample(std::int64_t blockTime, int channel, std::int64_t i)
{
    return static_cast<float>((blockTime + i) % 65536) + 0.25f * static_cast<float>(channel + 1);
}

// A client of this process with its own block buffers.
class BlockClient : public LIPC::Client
{
public:
    BlockClient(const std::string& id, int mode, int sendCount, int returnCount)
        : LIPC::Client(LIPC::fourCC("TST3"), id.c_str()),
          mData(8, std::vector<float>(kSliceFrames))
    {
        configSetMode(LIPC::eClientMode(mode));
        configBeginEdit();
        configSetClientID(id.c_str());
        configSetIOChannelCount(sendCount, returnCount);
        configEndEdit();
        setAutoConnectLoopDurationMS(100);
        for (auto& d : mData)
            mChannels.push_back(d.data());
    }
    ~BlockClient() override { stopLIPCSession(); }

    void wire(const std::string& target, const std::vector<std::pair<int, int>>& wires)
    {
        configBeginEdit();
        LIPC::Connection& c = configEditConnection(LIPC::ClientID(configGetClientID()), LIPC::ClientID(target));
        for (const auto& [from, to] : wires)
            c.addWire(from, to);
        configEndEdit();
    }
    void setRouting(const std::vector<int>& routing)
    {
        configBeginEdit();
        configGetOutputRouting() = routing;
        configEndEdit();
    }
    void setCounts(int sendCount, int returnCount)
    {
        configBeginEdit();
        configSetIOChannelCount(sendCount, returnCount);
        configEndEdit();
    }

    // One block at t: the ramp out on every channel, the answer in
    // channel(c) afterwards.
    void block(std::int64_t t, bool waitForReturn)
    {
        for (int c = 0; c < 8; ++c)
            for (int i = 0; i < kSliceFrames; ++i)
                mData[std::size_t(c)][std::size_t(i)] = rampSample(t, c, i);
        processLIPC(mChannels.data(), kSliceFrames, getSendChannelCount(), 0, t, nullptr, 0, nullptr, 0, waitForReturn);
    }
    const std::vector<float>& channel(int c) const { return mData[std::size_t(c)]; }

    // Stamps all six send (or return) slices with later block times from t
    // on, as six further blocks would, without announcing them.
    void takeOverSlices(std::int64_t t, bool send)
    {
        ASSERT_TRUE(enterSlices());
        for (int i = 0; i < LIPC::SHMSlices::kSliceCount; ++i, t += kSliceFrames)
            ASSERT_NE(send ? prepareSendBuffer(t, 0, kSliceFrames) : prepareReturnBuffer(t, 0, kSliceFrames), nullptr);
        exitSlices();
    }
    // The audio path may use the slices: a client counts itself connected
    // a moment before it opens them, and a block meanwhile is not sent.
    bool slicesOpen()
    {
        if (!enterSlices())
            return false;
        exitSlices();
        return true;
    }
    // Return slices holding an answer.
    int readyReturnSlices() const
    {
        int n = 0;
        for (int i = 0; i < LIPC::SHMSlices::kSliceCount; ++i)
            n += mReturnSlices->get()->getSliceBuffer(i)->isReady() ? 1 : 0;
        return n;
    }

    // True when output c holds the ramp of block t, channel `source`.
    bool holds(int c, std::int64_t t, int source) const
    {
        for (int i = 0; i < kSliceFrames; ++i)
            if (mData[std::size_t(c)][std::size_t(i)] != rampSample(t, source, i))
                return false;
        return true;
    }
    bool silent(int c) const
    {
        for (float v : mData[std::size_t(c)])
            if (v != 0.0f)
                return false;
        return true;
    }

private:
    std::vector<std::vector<float>> mData;
    std::vector<float*> mChannels;
};

class SlicesEngine : public hosttest::CapturedHostTest
{
protected:
    void TearDown() override
    {
        mClients.clear(); // they leave while the host serves
        CapturedHostTest::TearDown();
    }

    static int countOf(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    static bool waitFor(const std::function<bool()>& condition, int ms = 10000)
    {
        return CapturedHostTest::waitFor(condition, ms);
    }

    BlockClient& join(const std::string& id, int mode, int sendCount, int returnCount,
                      const std::string& target = {}, const std::vector<std::pair<int, int>>& wires = {})
    {
        mClientIds.insert(id);
        mClients.push_back(std::make_unique<BlockClient>(id, mode, sendCount, returnCount));
        BlockClient& c = *mClients.back();
        if (!target.empty())
            c.wire(target, wires);
        c.startLIPCSession(0);
        EXPECT_TRUE(waitFor([&] { return c.isConnected() && c.slicesOpen(); })) << id;
        return c;
    }

    std::vector<std::unique_ptr<BlockClient>> mClients;
};

// A sender (mode 1) wired {0 to 0}, {1 to 1} to a receiver (mode 3); each
// block of the receiver at t plays the sender's block t - 2048 through its
// routing. Faults between the blocks decide which blocks are heard.
TEST_F(SlicesEngine, OfflineBlocksAreAnsweredThroughTheRoutingAndFaultsCostOnlyTheirBlocks)
{
    struct Case
    {
        const char* name;
        std::vector<int> routing;
        enum Fault
        {
            none,
            graphThrows,     // the frame of the checked block throws inside the graph
            clearanceHeld,   // the host cannot process while the checked block waits
        } fault;
        bool out0, out1;     // the checked block's outputs heard (else silence)
    };
    const std::vector<Case> cases = {
        {"identity", {0, 1}, Case::none, true, true},
        {"crossed", {1, 0}, Case::none, true, true},
        {"routing -1 silences one output", {-1, 1}, Case::none, false, true},
        {"exception escaping the graph costs one block", {0, 1}, Case::graphThrows, false, false},
        {"unanswered offline block is silence after about 10 ms", {0, 1}, Case::clearanceHeld, false, false},
    };
    BlockClient& receiver = join(newClientId(), 3, 2, 2);
    BlockClient& sender = join(newClientId(), 1, 2, 0, receiver.configGetClientID(), {{0, 0}, {1, 1}});
    std::int64_t t = 1 << 20;
    std::uint64_t announced = 0;
    // Every frame assembled so far is processed (the first two distinct
    // block times assemble nothing).
    const auto settle = [&] {
        ASSERT_TRUE(waitFor([&] { return engine().framesProcessed() == announced - 2; }))
            << engine().framesProcessed() << " of " << announced - 2;
    };
    // Paced, each block waits until the host has processed its frame: an
    // answer is then ready long before the receiver's 10-ms poll for it, on
    // a loaded machine too. Faults decide what is heard, not the scheduler.
    bool paced = true;
    const auto play = [&] {
        sender.block(t, false);
        receiver.block(t, true);
        ++announced;
        t += kSliceFrames;
        if (paced && announced > 2)
            settle();
    };
    const auto run = [&](int blocks) {
        for (int b = 0; b < blocks; ++b)
            play();
    };
    // The pair plays once the host's graph holds the sender's connection.
    receiver.setRouting({0, 1});
    ASSERT_TRUE(waitFor([&] {
        play();
        return receiver.holds(0, t - kSliceFrames - 2048, 0);
    })) << "the receiver never heard the sender\n"
        << log();
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        receiver.setRouting(k.routing);
        run(6); // the answers of these blocks arrive from the fifth on
        ASSERT_TRUE(receiver.holds(0, t - kSliceFrames - 2048, k.routing[0] < 0 ? 0 : k.routing[0])
                    || k.routing[0] < 0);

        // The frame of block c = t - 1024 is assembled when the receiver
        // announces t; its answer is played at c + 2048.
        const std::int64_t checked = t - 1024;
        settle();
        std::unique_lock<Q3D::Clearance> clearance(engine().clearance(), std::defer_lock);
        if (k.fault == Case::graphThrows)
            engine().graph().failFramesForTest(1);
        if (k.fault == Case::clearanceHeld)
        {
            clearance.lock();
            paced = false; // nothing is processed until it is given back
        }
        // Blocks up to the one that plays `checked`.
        run(1);
        if (k.fault == Case::graphThrows)
        {
            ASSERT_TRUE(waitFor([&] { return countOf(log(), "<ERRO> processLoop graph fault injected by a test") == 1; }))
                << log();
        }
        std::int64_t elapsedMS = 0;
        while (t <= checked + 2048)
        {
            const auto start = std::chrono::steady_clock::now();
            play();
            elapsedMS = hosttest::msSince(start);
        }
        EXPECT_TRUE(k.out0 ? receiver.holds(0, checked, k.routing[0]) : receiver.silent(0));
        EXPECT_TRUE(k.out1 ? receiver.holds(1, checked, k.routing[1]) : receiver.silent(1));
        if (k.fault == Case::clearanceHeld)
        {
            EXPECT_GE(elapsedMS, 10) << "ten polls of 1 ms";
            RecordProperty("unanswered_block_ms", static_cast<int>(elapsedMS));
            clearance.unlock();
            settle();
            paced = true;
        }
        // The next blocks are heard again.
        run(6);
        if (k.fault == Case::none)
        {
            EXPECT_TRUE(k.out0 ? receiver.holds(0, t - kSliceFrames - 2048, k.routing[0]) : receiver.silent(0));
        }
        else
        {
            run(6);
            EXPECT_TRUE(receiver.holds(0, t - kSliceFrames - 2048, 0));
            EXPECT_TRUE(receiver.holds(1, t - kSliceFrames - 2048, 1));
        }
    }
    EXPECT_EQ(countOf(log(), "<ERRO>"), 1) << log();
}

// Frames wait in the queues while the receiver leaves and registers again
// with other channel counts (new, larger segments; the old ones detached):
// the waiting frames leave its old slices alone, and the next frames serve
// its new ones. Under AddressSanitizer a touch of the detached segments
// fails the run.
TEST_F(SlicesEngine, FramesOfAReceiverThatRegisteredAgainSkipItsOldSegments)
{
    BlockClient& receiver = join(newClientId(), 3, 2, 2);
    BlockClient& sender = join(newClientId(), 1, 2, 0, receiver.configGetClientID(), {{0, 0}, {1, 1}});
    const std::string id = receiver.configGetClientID();
    // One block each: announced once, nothing is assembled by the host.
    const std::int64_t t0 = 1 << 20;
    sender.block(t0, false);
    receiver.block(t0, false);
    ASSERT_TRUE(waitFor([&] { return engine().assembleFrameForTest(t0, true).slices.size() == 2; }))
        << "both send slices are ready";
    constexpr int kWaiting = 3;
    for (int i = 0; i < kWaiting; ++i)
    {
        Q3D::Frame in = engine().assembleFrameForTest(t0, true);
        Q3D::Frame out = engine().assembleFrameForTest(t0, false);
        ASSERT_EQ(in.slices.size(), 2u) << "both send slices are ready";
        ASSERT_EQ(out.slices.size(), 1u);
        ASSERT_EQ(engine().queueFrameForTest(&in, &out, false), 0);
    }
    const std::uint64_t processed = engine().framesProcessed();

    receiver.setCounts(6, 8);
    ASSERT_TRUE(waitFor([&] {
        return countOf(log(), "CLIENT REGISTRATION (" + id + ")") == 2 && receiver.isConnected()
               && receiver.slicesOpen();
    })) << log();
    engine().wakeForTest(kWaiting);
    ASSERT_TRUE(waitFor([&] { return engine().framesProcessed() == processed + kWaiting; }));
    EXPECT_EQ(engine().staleSlicesSkipped(), 2u * kWaiting) << "its send and return slice in every waiting frame";

    // The new segments are served: eight returns, two of them wired, once
    // the host's graph holds the sender's connection again (a loaded or
    // instrumented run may take more than the first blocks for that).
    std::int64_t t = t0 + kSliceFrames;
    const auto play = [&] {
        sender.block(t, false);
        receiver.block(t, true);
        t += kSliceFrames;
    };
    for (int b = 0; b < 10; ++b)
        play();
    ASSERT_TRUE(waitFor([&] {
        play();
        return receiver.holds(0, t - kSliceFrames - 2048, 0);
    })) << "the receiver never heard the sender again\n"
        << log();
    const std::int64_t played = t - kSliceFrames - 2048;
    EXPECT_TRUE(receiver.holds(1, played, 1));
    for (int c = 2; c < 8; ++c)
        EXPECT_TRUE(receiver.silent(c)) << c;
    EXPECT_EQ(countOf(log(), "<ERRO>"), 0) << log();
}

// Frames wait while the sender leaves and another sender, wired the same
// way, registers and takes over the slot the first one held: the waiting
// frames name the old registration, so they play none of the old sender's
// samples (its segments are detached: under AddressSanitizer a touch fails
// the run) and none of the new one's, and the receiver hears the new sender
// from its next blocks on.
TEST_F(SlicesEngine, FramesOfASenderThatLeftSkipItWhenAnotherClientTakesItsSlot)
{
    BlockClient& receiver = join(newClientId(), 3, 2, 2);
    const std::string receiverId = receiver.configGetClientID();
    const std::string goneId = newClientId();
    join(goneId, 1, 2, 0, receiverId, {{0, 0}, {1, 1}});
    const std::int64_t t0 = 1 << 22;
    mClients.back()->block(t0, false);
    receiver.block(t0, false); // announced once: the host assembles nothing
    ASSERT_TRUE(waitFor([&] { return engine().assembleFrameForTest(t0, true).slices.size() == 2; }));
    constexpr int kWaiting = 3;
    std::uint32_t slot = Q3D::SliceRef::kNoSlot;
    for (int i = 0; i < kWaiting; ++i)
    {
        Q3D::Frame in = engine().assembleFrameForTest(t0, true);
        Q3D::Frame out = engine().assembleFrameForTest(t0, false);
        ASSERT_EQ(in.slices.size(), 2u);
        ASSERT_EQ(out.slices.size(), 1u);
        slot = in.slices.find(LIPC::ClientID(goneId))->second.slot;
        ASSERT_EQ(engine().queueFrameForTest(&in, &out, false), 0);
    }
    const std::uint64_t processed = engine().framesProcessed();
    const std::uint64_t stale = engine().staleSlicesSkipped();

    mClients.pop_back(); // leaves
    ASSERT_TRUE(waitFor([&] { return countOf(log(), "CLIENT UNREGISTRATION (" + goneId + ")") == 1; })) << log();
    const std::string nextId = newClientId();
    BlockClient& next = join(nextId, 1, 2, 0, receiverId, {{0, 0}, {1, 1}});
    next.block(t0, false); // a repeat of t0: nothing assembled
    const Q3D::Frame probe = engine().assembleFrameForTest(t0, true);
    const auto taken = probe.slices.find(LIPC::ClientID(nextId));
    ASSERT_NE(taken, probe.slices.end());
    ASSERT_EQ(taken->second.slot, slot) << "the new sender holds the old one's slot";

    engine().wakeForTest(kWaiting);
    ASSERT_TRUE(waitFor([&] { return engine().framesProcessed() == processed + kWaiting; }));
    EXPECT_EQ(engine().staleSlicesSkipped(), stale + kWaiting) << "the old sender's slice in every waiting frame";
    EXPECT_EQ(receiver.readyReturnSlices(), 0) << "nothing answered from the waiting frames";

    std::int64_t t = t0 + kSliceFrames;
    for (int b = 0; b < 10; ++b, t += kSliceFrames)
    {
        next.block(t, false);
        receiver.block(t, true);
    }
    const std::int64_t played = t - kSliceFrames - 2048;
    EXPECT_TRUE(receiver.holds(0, played, 0));
    EXPECT_TRUE(receiver.holds(1, played, 1));
    EXPECT_EQ(countOf(log(), "<ERRO>"), 0) << log();
}

// A frame that waited while its clients went on (a backlog) finds a slice
// taken over by a later block: the sender's samples are not the frame's, and
// an answer written into the receiver's slice would be played for the later
// block. Either way that client sits the frame out.
TEST_F(SlicesEngine, WaitingFrameLeavesOutSlicesTakenOverByLaterBlocks)
{
    for (const bool senderMoved : {false, true})
    {
        SCOPED_TRACE(senderMoved ? "sender's send slices taken over" : "receiver's return slices taken over");
        BlockClient& receiver = join(newClientId(), 3, 2, 2);
        BlockClient& sender = join(newClientId(), 1, 2, 0, receiver.configGetClientID(), {{0, 0}, {1, 1}});
        const std::int64_t t0 = 1 << 21;
        sender.block(t0, false);
        receiver.block(t0, false); // announced once: the host assembles nothing
        Q3D::Frame in = engine().assembleFrameForTest(t0, true);
        Q3D::Frame out = engine().assembleFrameForTest(t0, false);
        ASSERT_EQ(out.slices.size(), 1u);
        ASSERT_EQ(engine().queueFrameForTest(&in, &out, false), 0);
        (senderMoved ? sender : receiver).takeOverSlices(t0 + 2 * kSliceFrames, senderMoved);

        const std::uint64_t processed = engine().framesProcessed();
        const std::uint64_t stale = engine().staleSlicesSkipped();
        engine().wakeForTest(1);
        ASSERT_TRUE(waitFor([&] { return engine().framesProcessed() == processed + 1; }));
        EXPECT_EQ(engine().staleSlicesSkipped(), stale + 1);
        EXPECT_EQ(receiver.readyReturnSlices(), 0) << "nothing answered";
        mClients.clear(); // the next case starts with fresh clients
    }
    EXPECT_EQ(countOf(log(), "<ERRO>"), 0) << log();
}

// The data-update thread assembles both frames in one pass over the
// clients: the same entries (slice, segment, registration, slot) as a pass
// per direction, for senders, receivers and clients doing both, and nothing
// for a block time no client stamped; frames reused across passes keep none
// of the last pass's entries.
TEST_F(SlicesEngine, OnePassAssemblyGivesBothFramesOfTheTwoPasses)
{
    BlockClient& both = join(newClientId(), 3, 2, 2);
    BlockClient& receiver = join(newClientId(), 2, 0, 2);
    BlockClient& sender = join(newClientId(), 1, 2, 0, both.configGetClientID(), {{0, 0}, {1, 1}});
    const std::int64_t t0 = 1 << 23;
    for (BlockClient* c : {&both, &receiver, &sender})
        c->block(t0, false); // announced once: the host assembles nothing
    const auto same = [](const Q3D::Frame& a, const Q3D::Frame& b) {
        if (a.blockTime != b.blockTime || a.slices.size() != b.slices.size())
            return false;
        return std::equal(a.slices.begin(), a.slices.end(), b.slices.begin(), [](const auto& x, const auto& y) {
            return x.first == y.first && x.second.slices == y.second.slices && x.second.header == y.second.header
                   && x.second.segmentSize == y.second.segmentSize && x.second.generation == y.second.generation
                   && x.second.slot == y.second.slot;
        });
    };
    Q3D::Frame in, out;
    const struct
    {
        std::int64_t t;
        std::size_t sends, returns;
    } cases[] = {{t0, 2, 2}, {t0 + 8 * kSliceFrames, 0, 0}, {t0, 2, 2}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.t);
        engine().assembleFramesForTest(in, out, c.t);
        EXPECT_EQ(in.slices.size(), c.sends);
        EXPECT_EQ(out.slices.size(), c.returns);
        EXPECT_TRUE(same(in, engine().assembleFrameForTest(c.t, true)));
        EXPECT_TRUE(same(out, engine().assembleFrameForTest(c.t, false)));
        for (const auto& [id, slice] : in.slices)
            EXPECT_NE(id, LIPC::ClientID(receiver.configGetClientID())) << "a receiver sends nothing";
        for (const auto& [id, slice] : out.slices)
            EXPECT_NE(id, LIPC::ClientID(sender.configGetClientID())) << "a sender is answered nothing";
    }
    EXPECT_EQ(countOf(log(), "<ERRO>"), 0) << log();
}

// Consecutive frames with other senders in them, some of the same size as
// the frame before: every send slice reaches its own sender's receiver
// through its own wires, whatever the last frame bound. S1 feeds R1 straight,
// S2 feeds R2 crossed.
TEST_F(SlicesEngine, EachFrameBindsItsOwnSendersWhateverTheLastFrameHeld)
{
    BlockClient& r1 = join(newClientId(), 2, 0, 2);
    BlockClient& r2 = join(newClientId(), 2, 0, 2);
    BlockClient& s1 = join(newClientId(), 1, 2, 0, r1.configGetClientID(), {{0, 0}, {1, 1}});
    BlockClient& s2 = join(newClientId(), 1, 2, 0, r2.configGetClientID(), {{0, 1}, {1, 0}});
    const std::int64_t t0 = 1 << 24;
    for (BlockClient* c : {&r1, &r2, &s1, &s2})
        c->block(t0, false); // announced once: the host assembles nothing
    Q3D::Frame all, out;
    engine().assembleFramesForTest(all, out, t0);
    ASSERT_EQ(all.slices.size(), 2u);
    ASSERT_EQ(out.slices.size(), 2u);
    const Q3D::SliceRef& ret1 = out.slices.find(LIPC::ClientID(r1.configGetClientID()))->second;
    const Q3D::SliceRef& ret2 = out.slices.find(LIPC::ClientID(r2.configGetClientID()))->second;
    // Channel c of a return slice: 0 silent, 1 the ramp's channel 0, 2 its
    // channel 1, -1 anything else.
    const auto heard = [=](const Q3D::SliceRef& ret, unsigned c) {
        const float* x = ret.channel(c);
        for (int source = 0; source < 2; ++source)
        {
            int i = 0;
            while (i < kSliceFrames && x[i] == rampSample(t0, source, i))
                ++i;
            if (i == kSliceFrames)
                return source + 1;
        }
        return std::all_of(x, x + kSliceFrames, [](float v) { return v == 0.0f; }) ? 0 : -1;
    };
    const struct
    {
        const char* name;
        bool withS1, withS2;
        int r1c0, r1c1, r2c0, r2c1;
    } cases[] = {
        {"both", true, true, 1, 2, 2, 1},
        {"S1 alone", true, false, 1, 2, 0, 0},
        {"S2 alone, the size of the last frame", false, true, 0, 0, 2, 1},
        {"S2 again", false, true, 0, 0, 2, 1},
        {"S1 alone again", true, false, 1, 2, 0, 0},
        {"both again", true, true, 1, 2, 2, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Q3D::SliceMap sends;
        for (const auto& [id, slice] : all.slices)
            if ((id == LIPC::ClientID(s1.configGetClientID()) && c.withS1)
                || (id == LIPC::ClientID(s2.configGetClientID()) && c.withS2))
                sends.insert(id, slice);
        for (const Q3D::SliceRef* ret : {&ret1, &ret2})
            for (unsigned ch = 0; ch < 2; ++ch)
                std::fill(ret->channel(ch), ret->channel(ch) + kSliceFrames, 0.0f);
        {
            std::lock_guard<Q3D::Clearance> clearance(engine().clearance());
            engine().graph().process(sends, out.slices);
        }
        EXPECT_EQ(heard(ret1, 0), c.r1c0);
        EXPECT_EQ(heard(ret1, 1), c.r1c1);
        EXPECT_EQ(heard(ret2, 0), c.r2c0);
        EXPECT_EQ(heard(ret2, 1), c.r2c1);
    }
    EXPECT_EQ(countOf(log(), "<ERRO>"), 0) << log();
}

} // namespace slices_engine_test
