// Audio through a real Q3DHost between real client processes: lipc_clientd
// processes whose audio threads run processLIPC on the 48 kHz block clock. A
// sender (mode 1) is wired {0 to 0}, {1 to 1} to a receiver (mode 3); the
// receiver checks every block against the sender's ramp of 2048 frames
// before. Then each party is killed in turn.

#include "host_test_support.h"

#include "lipc/lipc_records_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace audio_process_test {

using hosttest::msSince;
using hosttest::Process;

using hosttest::kSlow;
using hosttest::kStarted;
// How long the streams run in the sample-exact test (a few seconds keep the
// three test trees quick; the check is per block).
constexpr int kStreamMS = 5000;
constexpr double kBlocksPerSecond = 48000.0 / 512.0;

long long steadyMS()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct AudioReport
{
    long blocks = -1, answered = -1, silent = -1, wrong = -1, maxLateUS = -1, late = -1;
};

class AudioProcesses : public hosttest::PairClients
{
protected:
    // The audio thread's counters, asked for now.
    AudioReport report(Process& p)
    {
        const int before = p.count("audio blocks=");
        command(p, "audio report");
        EXPECT_TRUE(waitForCount(p, "audio blocks=", before + 1, 5000)) << p.output();
        return lastReport(p);
    }

    static AudioReport lastReport(const Process& p)
    {
        static const std::regex line("audio blocks=([0-9]+) answered=([0-9]+) silent=([0-9]+) wrong=([0-9]+) "
                                     "maxlateus=([0-9]+) p99lateus=[0-9]+ late=([0-9]+)");
        AudioReport r;
        const std::string out = p.output();
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
            r = {std::stol((*it)[1]), std::stol((*it)[2]), std::stol((*it)[3]),
                 std::stol((*it)[4]), std::stol((*it)[5]), std::stol((*it)[6])};
        return r;
    }

    // Steady-clock ms of every "audio <state>" line of that state.
    static std::vector<long long> stateTimes(const Process& p, const std::string& state)
    {
        const std::regex line("audio " + state + " ([0-9]+)");
        std::vector<long long> times;
        const std::string out = p.output();
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
            times.push_back(std::stoll((*it)[1]));
        return times;
    }

    // The pair, streaming from audio threads at SCHED_FIFO; true once the
    // receiver hears the sender.
    bool startPair()
    {
        startPairClients(kFifoAudio);
        return pairHears();
    }

    bool segmentExists(const std::string& name) const
    {
        for (const hosttest::Segment& s : hosttest::segments())
            if (s.key == keyOf(name))
                return true;
        return false;
    }
};

TEST_F(AudioProcesses, ReceiverHearsTheSendOnlyClientSampleExact)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStarted));
    ASSERT_TRUE(startPair()) << mReceiver->output() << mSender->output();
    const AudioReport start = report(*mReceiver);
    const AudioReport senderStart = report(*mSender);

    // The send-only client never touches its ring of block times (and so
    // never posts "NewAudioDataAvailable" with it).
    LIPC::ShmManagedOpen<LIPC::ClientBuffer> senderBuffer(mSenderId.c_str());
    ASSERT_TRUE(senderBuffer.isAttached());
    const auto begin = std::chrono::steady_clock::now();
    while (msSince(begin) < kStreamMS)
    {
        EXPECT_EQ(senderBuffer->writeIndex(), 0);
        EXPECT_EQ(senderBuffer->readIndex(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const AudioReport end = report(*mReceiver);
    const AudioReport sender = report(*mSender);

    const long blocks = end.blocks - start.blocks;
    const long answered = end.answered - start.answered;
    // Blocks the machine, not the host, kept from being heard: boundaries a
    // client's audio thread missed or met two blocks late (the host had
    // assembled that block without the sender's slice by then). A loaded
    // machine costs those; the rest must be heard.
    const long late = (end.late - start.late) + (sender.late - senderStart.late);
    EXPECT_EQ(end.wrong, 0) << "every block heard is the sender's, sample for sample";
    // processLIPC never waits: the blocks it played and the boundaries a
    // loaded machine kept its audio thread from cover the stream's time.
    EXPECT_GE(blocks + (end.late - start.late), static_cast<long>(0.8 * kBlocksPerSecond * kStreamMS / 1000))
        << "processLIPC never waits";
    ASSERT_LT(late, blocks / 2) << "the clients ran late for most of the stream: nothing was measured";
    EXPECT_GE(answered, (blocks - late) * 9 / 10) << late << " blocks late\n" << mReceiver->output();
    // The sender streamed the whole time: its blocks since it began, and the
    // boundaries its audio thread missed on a loaded machine, cover the
    // receiver's.
    EXPECT_GE(sender.blocks + sender.late, blocks);
    const int dropouts = static_cast<int>(stateTimes(*mReceiver, "silence").size()) - 1;
    RecordProperty("blocks", static_cast<int>(blocks));
    RecordProperty("answered", static_cast<int>(answered));
    RecordProperty("dropouts", dropouts);
    RecordProperty("late", static_cast<int>(late));
    std::printf("[ figures ] %ld blocks in %d ms, %ld answered sample-exact, %d dropouts, %ld blocks of the clients "
                "late, receiver late at most %ld us\n",
                blocks, kStreamMS, answered, dropouts, late, end.maxLateUS);

    command(*mSender, "stop");
    command(*mReceiver, "stop");
    EXPECT_EQ(mSender->wait(), 0);
    EXPECT_EQ(mReceiver->wait(), 0);
    // A slow start (sanitizers, a loaded machine) may leave a short backlog,
    // which the overflow line reports; nothing else goes wrong.
    EXPECT_EQ(host.count("<ERRO>"), host.count("Shm Audio Slices overflow")) << host.output();
    host.signal(SIGINT);
    EXPECT_EQ(host.wait(), 0);
}

class KilledClient : public AudioProcesses, public ::testing::WithParamInterface<bool>
{
};

// SIGKILL of one party mid-stream: the host reaps it and runs on, the other
// keeps its blocks (the receiver then hears silence, never anything else).
TEST_P(KilledClient, HostReapsItAndTheOtherPartyKeepsItsBlocks)
{
    const bool killSender = GetParam();
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStarted));
    ASSERT_TRUE(startPair()) << mReceiver->output() << mSender->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Process& victim = killSender ? *mSender : *mReceiver;
    Process& survivor = killSender ? *mReceiver : *mSender;
    const std::string victimId = killSender ? mSenderId : mReceiverId;

    const AudioReport before = report(survivor);
    const long long killedAt = steadyMS();
    victim.kill(SIGKILL);
    EXPECT_TRUE(host.waitFor("CLIENT UNREGISTRATION (" + victimId + ")", 5000)) << host.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const AudioReport after = report(survivor);

    EXPECT_FALSE(survivor.has("disconnected")) << survivor.output();
    const long long elapsed = steadyMS() - killedAt;
    // With the boundaries a loaded machine kept its audio thread from.
    EXPECT_GE(after.blocks - before.blocks + (after.late - before.late),
              static_cast<long>(0.7 * kBlocksPerSecond * elapsed / 1000))
        << "the survivor's blocks go on";
    if (killSender)
    {
        // Silent since the answers in flight ran out (or since a dropout
        // just before the kill), and nothing heard since.
        const std::vector<long long> silence = stateTimes(survivor, "silence");
        const std::vector<long long> answered = stateTimes(survivor, "answered");
        ASSERT_FALSE(silence.empty());
        ASSERT_FALSE(answered.empty());
        EXPECT_GT(silence.back(), answered.back()) << "the last state is silence";
        EXPECT_LT(silence.back() - killedAt, 1000) << "silence from the next blocks on";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const AudioReport later = report(survivor);
        EXPECT_EQ(later.answered, after.answered);
        EXPECT_GT(later.silent, after.silent);
        EXPECT_GT(after.silent, before.silent);
        EXPECT_EQ(later.wrong, 0);
    }
    // Reaped with its segments; the host serves on.
    for (const std::string& name : {victimId, victimId + "-send", victimId + "-return"})
        EXPECT_FALSE(segmentExists(name)) << name;
    EXPECT_TRUE(hostServes());
    // A slow start (sanitizers, a loaded machine) may leave a short backlog,
    // which the overflow line reports; nothing else goes wrong.
    EXPECT_EQ(host.count("<ERRO>"), host.count("Shm Audio Slices overflow")) << host.output();
    command(survivor, "stop");
    EXPECT_EQ(survivor.wait(), 0);
    host.signal(SIGINT);
    EXPECT_EQ(host.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Party, KilledClient, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "sender" : "receiver"; });

// SIGKILL of the host: the receiver hears silence from its next blocks on,
// both clients leave once the heartbeat has stood still (about 5.5 s) and
// join the next host, where the receiver hears the sender again.
TEST_F(AudioProcesses, KilledHostSilencesItsClientsWhichJoinTheNextHost)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStarted, 10000 * kSlow));
    ASSERT_TRUE(startPair()) << mReceiver->output() << mSender->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int silences = mReceiver->count("audio silence");
    const long long killedAt = steadyMS();
    host.kill(SIGKILL);

    ASSERT_TRUE(waitForCount(*mReceiver, "audio silence", silences + 1, 2000 * kSlow)) << mReceiver->output();
    const long long silentAfter = stateTimes(*mReceiver, "silence").back() - killedAt;
    EXPECT_GE(silentAfter, 0);
    EXPECT_LT(silentAfter, 500) << "at once: the answers in flight are a few blocks";
    long long left[2] = {0, 0};
    Process* clients[2] = {mReceiver, mSender};
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(clients[i]->waitFor("disconnected", 15000 * kSlow)) << clients[i]->output();
        left[i] = steadyMS() - killedAt;
        EXPECT_GE(left[i], 4500) << "eleven passes of 500 ms without a heartbeat";
        EXPECT_LE(left[i], 8000);
    }
    EXPECT_EQ(report(*mReceiver).wrong, 0);

    // The next host takes the old session down first: it tells the clients
    // that came back to it to leave and gives them 3 s.
    Process& next = startHost();
    ASSERT_TRUE(next.waitFor(kStarted, 10000 * kSlow)) << next.output();
    for (Process* c : clients)
        EXPECT_TRUE(waitForCount(*c, "established", 2, 15000 * kSlow)) << c->output();
    EXPECT_TRUE(waitForCount(*mReceiver, "audio answered", 2, 10000 * kSlow)) << mReceiver->output();
    EXPECT_EQ(report(*mReceiver).wrong, 0);
    std::printf("[ figures ] killed host: receiver silent after %lld ms; clients left after %lld and %lld ms\n",
                silentAfter, left[0], left[1]);
    for (Process* c : clients)
    {
        command(*c, "stop");
        EXPECT_EQ(c->wait(), 0);
    }
    next.signal(SIGINT);
    EXPECT_EQ(next.wait(), 0);
}

} // namespace audio_process_test
