// The engine's frame timing: the window, the timestamp tracker, the shared
// clock, the frame ring, the overflow value, the slice lookup of frame
// assembly; then a real host in this process: heartbeat without clients, a
// frame held up by the clearance, the overflow lines.

#include "in_process_host.h"

#include "host/AudioEngine.h"
#include "host/FrameTiming.h"
#include "host/GraphHost.h"
#include "lipc/lct_log.h"
#include "lipc/lipc_connection_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine_test {

using Q3D::FrameWindow;

// --- window ------------------------------------------------------------------------

struct WindowCase
{
    const char* name;
    std::vector<std::int64_t> announced;
    std::vector<std::int64_t> due; // FrameWindow::kNothing: nothing assembled
};

// Each case feeds its times into a fresh window and records what next() returns. In "steady
// blocks", 0 and 512 give nothing; at 1024 two newer distinct times lie above 0, so 0 is due; 1536
// then makes 512 due. A repeat adds no new time. A step back to 256 restarts the count, so 256
// comes out only once 768 and 1280 have arrived.
TEST(FrameWindow, AssemblesABlockTimeOnceTwoNewerDistinctOnesCame)
{
    // kNothing is the value next() returns when no block time is due yet.
    constexpr std::int64_t no = FrameWindow::kNothing;
    const std::vector<WindowCase> cases = {
        {"steady blocks", {0, 512, 1024, 1536}, {no, no, 0, 512}},
        {"a repeat moves nothing", {0, 512, 512, 1024, 1024, 1536}, {no, no, no, 0, no, 512}},
        {"a step back waits for two more", {0, 512, 1024, 256, 768, 1280, 1792}, {no, no, 0, no, no, 256, 768}},
        {"a repeat of the older one", {0, 512, 0, 1024}, {no, no, no, 0}},
        {"-1 at the start is a repeat", {-1, 0, 512, 1024}, {no, no, no, 0}},
    };
    // A new window per case keeps times from earlier cases out of the count.
    for (const WindowCase& c : cases)
    {
        // SCOPED_TRACE puts the case name on every failure inside the loop.
        SCOPED_TRACE(c.name);
        FrameWindow window;
        std::vector<std::int64_t> due;
        for (std::int64_t t : c.announced)
            due.push_back(window.next(t));
        EXPECT_EQ(due, c.due);
    }
    // After the step back from 1024 to 256, newest() is the last time announced, not the largest,
    // and previous() is the one before it.
    FrameWindow window;
    for (std::int64_t t : {0, 512, 1024, 256})
        window.next(t);
    EXPECT_EQ(window.newest(), 256);
    EXPECT_EQ(window.previous(), 1024);
}

// --- timestamp tracker ----------------------------------------------------------------

struct HeldStep
{
    std::int64_t t;
    int times;
    std::int64_t heldBefore; // held time before the last arrival
    std::int64_t heldAfter;  // and after it
};

// The held time starts at -10000000. A time becomes held only at its 42nd arrival in a row. A run
// of -1 is taken at its 12th arrival. After -1, the next time is taken at once (2048), while 2560
// after that is not. A negative time that follows a held -1 is held as 0.
TEST(TimestampTracker, HoldsAStandingPositionAndFollowsMinusOne)
{
    const std::vector<std::pair<const char*, std::vector<HeldStep>>> cases = {
        {"start value during progress", {{0, 1, -10000000, -10000000}, {512, 1, -10000000, -10000000}}},
        {"held at the 42nd arrival, not the 41st", {{4096, 41, -10000000, -10000000}, {4096, 1, -10000000, 4096}}},
        {"-1 at the 12th arrival, then the next time", {{-1, 11, -10000000, -10000000}, {-1, 1, -10000000, -1},
                                                      {2048, 1, -1, 2048}, {2560, 1, 2048, 2048}}},
        {"a negative time leaving -1 becomes 0", {{-1, 12, -10000000, -1}, {-512, 1, -1, 0}}},
        {"steady progress keeps the held time", {{300, 42, -10000000, 300}, {812, 1, 300, 300}, {1324, 1, 300, 300}}},
    };
    for (const auto& [name, steps] : cases)
    {
        SCOPED_TRACE(name);
        Q3D::TimestampTracker tracker;
        for (const HeldStep& s : steps)
        {
            // All arrivals but the last are fed first, so the check can see the held time just
            // before and just after the last one.
            for (int i = 0; i + 1 < s.times; ++i)
                tracker.feed(s.t);
            EXPECT_EQ(tracker.heldTime(), s.heldBefore) << "t " << s.t;
            tracker.feed(s.t);
            EXPECT_EQ(tracker.heldTime(), s.heldAfter) << "t " << s.t;
        }
    }
}

// --- shared clock ----------------------------------------------------------------------

struct ClockStep
{
    // The client's slot. A different slot with a far-off time is judged against the shared clock.
    std::uint32_t slot;
    // A new generation in the same slot counts as a new registration, so its first foreign time is
    // reported as foreignFirst again, as in the case with generation 4.
    std::uint64_t generation;
    std::int64_t t;
    std::int64_t reference; // the window's newest time (-1: none yet)
    // Milliseconds are passed in, so the two-second takeover can be tested without sleeping.
    long long nowMs;
    Q3D::SharedClock::Verdict verdict;
};

// The first client's time sets the shared clock. A time more than kSpan from the reference is
// foreign: foreignFirst the first time, then foreign. A distance of exactly kSpan is still
// accepted. A jump by a slot that was already accepted is taken. In the takeover case the shared
// clock was last accepted at 0 ms, so the foreign slot is still foreign at 2000 ms and accepted at
// 2001 ms.
TEST(SharedClock, AnotherClockIsIgnoredWhileTheSharedOneIsKeptAndATransportJumpIsNot)
{
    using V = Q3D::SharedClock::Verdict;
    constexpr std::int64_t span = Q3D::SharedClock::kSpan;
    const std::vector<std::pair<const char*, std::vector<ClockStep>>> cases = {
        {"ten seconds ahead: foreign, logged once",
         {{0, 1, 0, -1, 0, V::accepted},
          {0, 1, 512, 0, 10, V::accepted},
          {1, 2, 480000, 512, 20, V::foreignFirst},
          {1, 2, 480512, 1024, 30, V::foreign},
          {0, 1, 1024, 512, 40, V::accepted}}},
        {"2^40 samples ahead", {{0, 1, 0, -1, 0, V::accepted}, {1, 2, std::int64_t{1} << 40, 0, 5, V::foreignFirst}}},
        {"far behind", {{0, 1, 48000000, -1, 0, V::accepted}, {1, 2, 0, 48000000, 5, V::foreignFirst}}},
        {"the span itself is the shared clock, one past it is not",
         {{0, 1, 0, -1, 0, V::accepted}, {1, 2, span, 0, 5, V::accepted}, {2, 3, span + 1, 0, 6, V::foreignFirst}}},
        {"a jump of a client that kept the clock moves the window",
         {{0, 1, 0, -1, 0, V::accepted},
          {1, 2, 0, 0, 5, V::accepted},
          {0, 1, 512, 0, 7, V::accepted},
          {1, 2, 10000000, 512, 10, V::accepted}}},
        {"a lone client follows its own jump", {{0, 1, 0, -1, 0, V::accepted}, {0, 1, 10000000, 0, 10, V::accepted}}},
        {"the foreign clock takes over after 2 s without the shared one",
         {{0, 1, 0, -1, 0, V::accepted},
          {1, 2, 480000, 0, 100, V::foreignFirst},
          {1, 2, 480512, 0, 2000, V::foreign},
          {1, 2, 481024, 0, 2001, V::accepted}}},
        {"a new registration in the slot is logged again",
         {{0, 1, 0, -1, 0, V::accepted},
          {1, 2, 480000, 0, 5, V::foreignFirst},
          {1, 2, 480512, 0, 6, V::foreign},
          {1, 4, 480000, 0, 7, V::foreignFirst}}},
        {"a slot far past the others", {{0, 1, 0, -1, 0, V::accepted}, {5000, 2, 480000, 0, 5, V::foreignFirst}}},
    };
    for (const auto& [name, steps] : cases)
    {
        SCOPED_TRACE(name);
        // A new clock per case, so slots and generations seen before do not carry over.
        Q3D::SharedClock clock;
        for (std::size_t i = 0; i < steps.size(); ++i)
        {
            const ClockStep& s = steps[i];
            EXPECT_EQ(clock.judge(s.slot, s.generation, s.t, s.reference, s.nowMs), s.verdict) << "step " << i;
        }
    }
}

// --- frame ring and overflow value --------------------------------------------------------

TEST(FrameQueue, HoldsSixtyThreeFramesInOrder)
{
    // Capacity is 63 frames: the 64th push fails while 63 are queued.
    Q3D::FrameQueue queue;
    Q3D::Frame out;
    EXPECT_FALSE(queue.pop(out)); // empty pops nothing
    for (int round = 0; round < 2; ++round) // the second round wraps the indexes
    {
        // This fills the ring exactly to capacity. Each frame carries one slice entry keyed "c<i>"
        // so the pop order can be checked by key as well as by block time.
        for (int i = 0; i < 63; ++i)
        {
            Q3D::Frame f;
            f.blockTime = 512 * i;
            std::string id = "c"; // appended: GCC 12 -O3 sees a bogus overflow in "c" + ...
            id += std::to_string(i);
            f.slices[LIPC::ClientID(id)] = Q3D::SliceRef{};
            ASSERT_TRUE(queue.push(f)) << i;
        }
        Q3D::Frame extra;
        extra.blockTime = 99;
        // A refused push leaves the frame the caller passed in as it was; the test checks this
        // through its block time.
        EXPECT_FALSE(queue.push(extra)) << "the 64th push is refused";
        EXPECT_EQ(extra.blockTime, 99);
        // count() stays at capacity after the refused push.
        EXPECT_EQ(queue.count(), 63);
        for (int i = 0; i < 63; ++i)
        {
            ASSERT_TRUE(queue.pop(out));
            EXPECT_EQ(out.blockTime, 512 * i);
            ASSERT_EQ(out.slices.size(), 1u);
            EXPECT_EQ(out.slices.begin()->first.str(), "c" + std::to_string(i));
        }
        // Once drained, pop reports empty again and count() is 0, ready for the wrapping second
        // round.
        EXPECT_FALSE(queue.pop(out));
        EXPECT_EQ(queue.count(), 0);
    }
}

// One thread pushes 20000 frames while this thread pops them, so the 63-slot ring wraps many
// times. Each frame carries its index both as its block time and as the slice's segmentSize. A
// lost, repeated or reordered frame therefore fails the check at once.
TEST(FrameQueue, OneProducerOneConsumerKeepEveryFrame)
{
    Q3D::FrameQueue queue;
    constexpr int kFrames = 20000;
    std::thread producer([&queue] {
        Q3D::Frame f;
        for (int i = 0; i < kFrames;)
        {
            f.blockTime = i;
            f.slices.clear();
            // SliceRef is built positionally here: the second member, segmentSize, carries the
            // index and the other members are null or 0.
            f.slices[LIPC::ClientID("p")] = Q3D::SliceRef{nullptr, static_cast<std::size_t>(i), nullptr, 0};
            // i advances only when the push succeeds, so a full ring makes the producer retry the
            // same frame rather than skip it.
            if (queue.push(f))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    Q3D::Frame out;
    for (int i = 0; i < kFrames;)
    {
        // An empty ring is not an error here: the consumer yields and tries again until every
        // frame has come.
        if (!queue.pop(out))
        {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(out.blockTime, i);
        ASSERT_EQ(out.slices.begin()->second.segmentSize, static_cast<std::size_t>(i));
        ++i;
    }
    producer.join();
}

// The cases fit this rule: an input backlog over 5 is returned as it is; otherwise an output
// backlog over 5 is returned negated; otherwise 0. For example, (6, 9) gives 6 because input is
// checked first, and (5, 7) gives -7.
TEST(OverflowValue, InputBacklogFirstThenMinusTheOutputBacklog)
{
    struct Case
    {
        int in, out, value;
    };
    for (const Case& c : std::vector<Case>{{0, 0, 0}, {5, 5, 0}, {6, 0, 6}, {6, 9, 6}, {5, 7, -7}, {0, 6, -6}, {63, 63, 63}})
        EXPECT_EQ(Q3D::overflowValueFor(c.in, c.out), c.value) << c.in << " " << c.out;
}

// --- slice lookup ---------------------------------------------------------------------------

// A slice segment in ordinary memory.
struct LocalSlices
{
    // The vector of 64-bit words gives 8-byte-aligned storage. size / 8 + 1 words always cover
    // size bytes; for example, 100 bytes get 13 words.
    explicit LocalSlices(std::uint16_t channels)
        : size(LIPC::SHMSlices::sizeOfStruct(channels)), storage(size / 8 + 1)
    {
        // The SHMSlices header is constructed in place at the start of the storage, the way it
        // would sit at the start of a shared segment.
        slices = ::new (storage.data()) LIPC::SHMSlices("local");
        // This lays out the given channels' sample buffers within the size bytes that sizeOfStruct
        // reported.
        slices->allocateChannelCount(channels, size);
    }
    // Sets one slice's block time and ready flag, which are the two things frameSlice matches on.
    void stamp(int slice, std::int64_t t, bool ready)
    {
        LIPC::SHMSliceBuffer* h = slices->getSliceBuffer(slice);
        h->setBlockTime(t);
        h->setReady(ready);
    }
    // The byte size the layout was computed for. It is passed to frameSlice as the segment size,
    // and the test also passes it reduced by 8.
    std::size_t size;
    std::vector<std::uint64_t> storage;
    LIPC::SHMSlices* slices = nullptr;
};

// Every slice is stamped 512 * i and ready, then slice 3 gets the case's stamp. Block times within
// 2 of b match and 4 off is refused. A send slice must be ready; a return slice is taken unready.
TEST(FrameSlice, MatchesTheBlockTimeWithinTwoAndNeedsReadySendSlices)
{
    struct Case
    {
        const char* name;
        std::int64_t stamp;
        bool ready;
        bool send;
        bool found;
    };
    const std::int64_t b = 10240;
    const std::vector<Case> cases = {
        {"exact, ready send", b, true, true, true},
        {"B + 2 accepted", b + 2, true, true, true},
        {"B - 2 accepted", b - 2, true, true, true},
        {"B + 4 refused", b + 4, true, true, false},
        {"unready send left out", b, false, true, false},
        {"unready return taken", b, false, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LocalSlices s(2);
        for (int i = 0; i < LIPC::SHMSlices::kSliceCount; ++i)
            s.stamp(i, 512 * i, true);
        s.stamp(3, c.stamp, c.ready);
        // The current slice is set after slice 3, so slice 3 sits among the older slices that the
        // lookup searches.
        s.slices->setCurrentSlice(5);
        // The generation, 7, is not checked against anything here; it is copied into the SliceRef.
        const Q3D::SliceRef ref = Q3D::AudioEngine::frameSlice(s.slices, s.size, b, c.send, 7);
        EXPECT_EQ(ref.present(), c.found);
        if (c.found)
        {
            EXPECT_EQ(ref.header, s.slices->getSliceBuffer(3));
            EXPECT_EQ(ref.generation, 7u);
            // With two channels, channel(1) is the last valid one and channel(2) gives null, so
            // channels are numbered from 0.
            EXPECT_NE(ref.channel(1), nullptr);
            EXPECT_EQ(ref.channel(2), nullptr);
        }
    }
    // The newest matching slice decides: an unready one is not passed over
    // for an older ready one.
    LocalSlices s(1);
    s.stamp(1, b, true);
    s.stamp(4, b, false);
    s.slices->setCurrentSlice(4);
    EXPECT_FALSE(Q3D::AudioEngine::frameSlice(s.slices, s.size, b, true, 1).present());
    // A segment size the layout does not allow is refused whole.
    EXPECT_FALSE(Q3D::AudioEngine::frameSlice(s.slices, s.size - 8, b, false, 1).present());
}

// --- a real host in this process ------------------------------------------------------------

class EngineTest : public hosttest::CapturedHostTest
{
};

// With no client registered the host still advances the session heartbeat: at least 8 ticks in one
// second. RecordProperty writes the measured rate into the test report.
TEST_F(EngineTest, HeartbeatMovesWithoutClients)
{
    LIPC::SessionBuffer* session = mHost->sessionRecord();
    ASSERT_NE(session, nullptr);
    const std::uint64_t before = session->heartbeat();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::uint64_t after = session->heartbeat();
    EXPECT_GE(after - before, 8u);
    RecordProperty("heartbeats_per_second", static_cast<int>(after - before));
    // All three start lines must be in the captured host log.
    const std::string text = log();
    for (const char* line : {"<INFO> start Audio process start requested...", "processLoop Audio process thread started...",
                             "updateData Data update thread started..."})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// While the test holds the clearance the queued frame waits. The queue still holds it 150 ms later
// and nothing has been processed. Once the lock is released the frame is processed exactly once
// and both queues are empty.
TEST_F(EngineTest, FrameHeldUpByTheClearanceIsRetriedNotLost)
{
    // Waiting for the data update thread makes sure the processing loop is running before the
    // frame is queued.
    ASSERT_TRUE(waitFor([&] { return log().find("Data update thread started") != std::string::npos; }));
    const std::uint64_t before = engine().framesProcessed();
    {
        // Clearance meets the lock and unlock interface, so a lock_guard holds it. While it is
        // held, the loop's own attempt to obtain it fails.
        std::lock_guard<Q3D::Clearance> registration(engine().clearance());
        Q3D::Frame in, out;
        in.blockTime = out.blockTime = 4096;
        // 0 means the pair was queued.
        EXPECT_EQ(engine().queueFrameForTest(&in, &out), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(engine().framesProcessed(), before);
        EXPECT_EQ(engine().inputFrameCount(), 1);
    }
    ASSERT_TRUE(waitFor([&] { return engine().framesProcessed() == before + 1; }));
    EXPECT_EQ(engine().inputFrameCount(), 0);
    EXPECT_EQ(engine().outputFrameCount(), 0);
    const std::string text = log();
    // The loop logs, at INFO level, that it could not obtain the clearance.
    EXPECT_NE(text.find("<INFO> processLoop Could not obtain audio processing clearance"), std::string::npos);
    EXPECT_EQ(text.find("no input and output frames"), std::string::npos) << "the frame was processed once";
}

// The frames are queued while the clearance is held, so the loop meets the whole backlog when it
// is released. Each line gives the overflow value and then the two backlog counts one lower than
// queued. For example, 5 inputs and 7 outputs print (-7  4  6), and 6 inputs with no output print
// (6  5  0).
TEST_F(EngineTest, BacklogGivesTheOverflowValueAndItsLine)
{
    struct Case
    {
        const char* name;
        int inputs, outputs;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"six input frames", 6, 0, "<ERRO> processFrame !!!!! Shm Audio Slices overflow (6  5  0) at timestamp 0 !!!!!!"},
        {"five input, seven output", 5, 7, "<ERRO> processFrame !!!!! Shm Audio Slices overflow (-7  4  6) at timestamp 0 !!!!!!"},
        {"five of each", 5, 5, nullptr},
    };
    // t runs on across cases, so each case's frames have block times that no earlier frame used.
    std::int64_t t = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        clearLog();
        const std::uint64_t before = engine().framesProcessed();
        // The larger count is queued. The side that has run out passes null, so for 5 inputs and 7
        // outputs the last two frames have no input.
        const int frames = std::max(c.inputs, c.outputs);
        {
            std::lock_guard<Q3D::Clearance> registration(engine().clearance());
            const std::int64_t first = t;
            for (int i = 0; i < frames; ++i, t += 512)
            {
                Q3D::Frame in, out;
                in.blockTime = out.blockTime = t;
                EXPECT_EQ(engine().queueFrameForTest(i < c.inputs ? &in : nullptr, i < c.outputs ? &out : nullptr), 0);
            }
            (void)first;
        }
        // Every queued frame must be processed before the log is read.
        ASSERT_TRUE(waitFor([&] { return engine().framesProcessed() == before + frames; }));
        const std::string text = log();
        if (c.line != nullptr)
        {
            // The block time in the line is the frame's own.
            std::string expected = c.line;
            // t has moved 512 per frame, so t - 512 * frames is this case's first block time. The
            // second case, for example, starts at 6 * 512 = 3072.
            const std::string firstTime = std::to_string(t - 512 * frames);
            // 11 is the length of "timestamp 0", which is replaced by the actual first block time.
            expected.replace(expected.find("timestamp 0"), 11, "timestamp " + firstTime);
            EXPECT_NE(text.find(expected), std::string::npos) << text;
        }
        else
        {
            // Backlogs of 5 and 5 are at most 5, so no overflow line is written.
            EXPECT_EQ(text.find("Shm Audio Slices overflow"), std::string::npos) << text;
        }
    }
}

// A frame assembled before its clients left (or registered again) names
// segments the host no longer holds: its entries are skipped. Here the graph
// knows a sender wired to a receiver, but neither holds a registration of
// the host, so every entry of the frame is stale and nothing is copied.
TEST_F(EngineTest, FrameOfClientsNoLongerRegisteredTouchesNoSlice)
{
    // The session record is the buffer the host reads its client entries from.
    LIPC::SessionBuffer* session = mHost->sessionRecord();
    ASSERT_NE(session, nullptr);
    const std::string src = newClientId(), dst = newClientId();
    // The sender gets mode 1 and the receiver mode 2, each with two send and two return channels.
    for (const auto& [id, mode] : {std::pair{src, 1}, std::pair{dst, 2}})
    {
        // Entries are written straight into the session buffer. The host never registers these
        // ids, so it holds no segments for them.
        LIPC::ClientEntry* entry = session->getEmptyEntry();
        ASSERT_NE(entry, nullptr);
        entry->clear();
        entry->mClientID.setTo(id.c_str());
        entry->setName("ghost");
        entry->mMode = mode;
        entry->mSendChannelCount = entry->mReturnChannelCount = 2;
        // Constructing with constructNew creates the empty request list under the id; the object
        // itself is dropped at once.
        LIPC::ConnectionListPtr requests(id, mNames.pool(), LIPC::ConnectionListPtr::Mode::constructNew);
    }
    {
        LIPC::ConnectionListPtr requests(src, mNames.pool());
        // The connection runs from src to dst, is owned by src, and wires channel 0 to 0 and 1 to
        // 1.
        LIPC::Connection c(LIPC::ClientID(src.c_str()), LIPC::ClientID(dst.c_str()), LIPC::ClientID(src.c_str()));
        c.addWire(0, 0);
        c.addWire(1, 1);
        ASSERT_TRUE(requests.append(c));
    }
    {
        // The graph is changed under the clearance, so the processing loop cannot run a frame
        // while it changes.
        std::lock_guard<Q3D::Clearance> registration(engine().clearance());
        engine().graph().addClient(LIPC::ClientID(dst.c_str()));
        engine().graph().addClient(LIPC::ClientID(src.c_str()));
    }
    // These segments live in this process's memory only, so the host holds no registration for
    // them.
    LocalSlices send(2), ret(2);
    send.stamp(0, 8192, true);
    send.slices->getSliceBuffer(0)->setFrameCount(512);
    // The 0.5 sample in the send slice would show up in the return slice if any copy took place.
    send.slices->channelSamples(0, 0, send.size)[0] = 0.5f;
    // The return slice starts unready. A processed entry would mark it ready and write the sample.
    ret.stamp(0, 8192, false);
    ret.slices->getSliceBuffer(0)->setFrameCount(512);

    // None of these generations belongs to a registration the host holds, so each frame's entries
    // are stale whatever the generation.
    for (const std::uint64_t generation : {0ull, 1ull, 99ull})
    {
        SCOPED_TRACE(generation);
        Q3D::Frame in, out;
        in.blockTime = out.blockTime = 8192;
        in.slices[LIPC::ClientID(src.c_str())] = Q3D::AudioEngine::frameSlice(send.slices, send.size, 8192, true, generation);
        out.slices[LIPC::ClientID(dst.c_str())] = Q3D::AudioEngine::frameSlice(ret.slices, ret.size, 8192, false, generation);
        // Both references must be present. That way an untouched return slice shows the entries
        // were skipped, not that the lookup failed.
        ASSERT_TRUE(in.slices.begin()->second.present() && out.slices.begin()->second.present());
        const std::uint64_t before = engine().framesProcessed();
        engine().queueFrameForTest(&in, &out);
        ASSERT_TRUE(waitFor([&] { return engine().framesProcessed() == before + 1; }));
        EXPECT_FALSE(ret.slices->getSliceBuffer(0)->isReady());
        EXPECT_EQ(ret.slices->channelSamples(0, 0, ret.size)[0], 0.0f);
    }
    {
        // The graph is emptied under the clearance again, before the entries are cleared.
        std::lock_guard<Q3D::Clearance> registration(engine().clearance());
        engine().graph().removeClient(LIPC::ClientID(src.c_str()));
        engine().graph().removeClient(LIPC::ClientID(dst.c_str()));
    }
    for (const std::string& id : {src, dst})
        if (LIPC::ClientEntry* entry = session->getClientEntry(id.c_str()))
            entry->clear(); // no client to tell at shutdown
}

} // namespace engine_test
