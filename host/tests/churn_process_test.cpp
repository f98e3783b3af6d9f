// Audio keeps flowing while other clients come, go or misbehave: a real
// Q3DHost, a sender A wired {0 to 0}, {1 to 1} into a receiver B, and real
// lipc_clientd processes around them (see churn_support.h). The long runs
// (30 s of churn, 60 s of group keys, 20 rounds of 200 clients) are in
// bench/host_churn_bench.

#include "churn_support.h"

#include "lipc/lipc_connection_pool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

namespace churn_process_test {

using hosttest::ChurnFigures;
using hosttest::PhaseFigures;
using hosttest::Process;

// The host and clients of a sanitizer tree run several times slower, and
// their allocator keeps freed memory back (quarantine, shadow): there the
// runs are smaller, the waits longer, and the host's memory and B's silent
// blocks are compared in release only (a sanitized B still has to keep
// playing, with no wrong block).
using hosttest::kSlow;
constexpr bool kReleaseTree = kSlow == 1;
constexpr bool kMemoryComparable = kReleaseTree;

class Churn : public hosttest::ChurnSession
{
protected:
    // B's blocks over `ms` while whatever the row set up goes on.
    PhaseFigures pairOver(int ms)
    {
        const hosttest::AudioCounters a = report(*mReceiver);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return between(a, report(*mReceiver));
    }

    // B keeps playing: a session that lost its order or its block times
    // would leave it silent throughout; a loaded machine costs a few blocks.
    static void expectPlays(const PhaseFigures& f, double maxSilentPercent = 25.0)
    {
        EXPECT_GT(f.blocks, 0);
        EXPECT_LE(f.silentPercent(), maxSilentPercent) << f.silent << " of " << f.blocks << " blocks silent";
        EXPECT_EQ(f.wrong, 0) << "wrong or torn blocks";
    }

    // A client killed while it held the pool's lock leaves the pool to the
    // host's rebuild (within about 1.5 s): a read meanwhile tries again.
    template <class Read>
    std::size_t readPool(Read&& read) const
    {
        const auto start = std::chrono::steady_clock::now();
        for (;;)
        {
            try
            {
                LIPC::ConnectionListPtr list(mNames.connectionList(), mNames.pool());
                return read(list);
            }
            catch (const LIPC::PoolCorrupt&)
            {
                if (hosttest::msSince(start) > 5000 * kSlow)
                    throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    std::size_t poolFree() const
    {
        return readPool([](LIPC::ConnectionListPtr& list) { return list.poolFreeBytes(); });
    }

    std::size_t sessionConnections() const
    {
        return readPool([](LIPC::ConnectionListPtr& list) { return list.size(); });
    }
};

// The short version of bench/host_churn_bench: B loses no more blocks while
// clients join and leave than while nobody does, and none arrives wrong.
TEST_F(Churn, ReceiverKeepsPlayingWhileClientsJoinAndLeave)
{
    // Nine processes at the least: the churn lasts until they have come and
    // gone, not a fixed time that a busy machine fills with fewer.
    const ChurnFigures f = runChurn(3000, 7000, 4, 10, 9);
    std::printf("[ figures ] churn of %d processes: B silent %.2f %% quiet, %.2f %% churn; A and B late %ld / %ld "
                "blocks; p99 late %ld / %ld us; no-frame lines %d, queue lines %d, largest backlog %d\n",
                f.processesStarted, f.quiet.silentPercent(), f.churn.silentPercent(), f.quiet.late, f.churn.late,
                f.quiet.p99LateUS, f.churn.p99LateUS, f.noFrameLines, f.queueLines, f.maxBacklog);
    EXPECT_GT(f.processesStarted, 8);
    if (kReleaseTree)
    {
        // The host's share: a machine too busy to run A's or B's audio
        // thread on time silences blocks in either phase.
        EXPECT_LE(f.churn.unexplainedSilentPercent(), f.quiet.unexplainedSilentPercent() + 1.0)
            << f.churn.silent << " of " << f.churn.blocks << " churn blocks silent, " << f.churn.late << " late";
    }
    else
    {
        expectPlays(f.churn);
    }
    EXPECT_EQ(f.quiet.wrong, 0);
    EXPECT_EQ(f.churn.wrong, 0) << "wrong or torn blocks during the churn";
    EXPECT_EQ(f.cycleErrors, 0);
}

// The short version of bench/host_churn_bench's storm: 100 clients ask to
// join at once. A new client still joins while they queue (they wait on
// the registration lock rather than taking the machine's time), the pair
// keeps playing, and the host stops in order with all of them.
TEST_F(Churn, QueueOfJoiningClientsStarvesNobody)
{
    Process* host = nullptr;
    ASSERT_TRUE(startPair(host)) << hosttest::outputOf(host) << hosttest::outputOf(mReceiver);
    std::vector<Process*> storm;
    for (int p = 0; p < 5; ++p)
    {
        const std::string id = lipctest::processUniqueName("q") + "g" + std::to_string(p);
        for (int i = 0; i < 20; ++i)
            mClientIds.insert(id + "-" + std::to_string(i));
        storm.push_back(&startClient(id, {"--mode", "1", "--send", "2", "--clients", "20"}, false));
    }
    const hosttest::AudioCounters before = report(*mReceiver);
    Process& newcomer = startClient(newClientId(), {"--mode", "1", "--send", "2"}, false);
    EXPECT_TRUE(newcomer.waitFor("established", 20000 * hosttest::kSlow)) << newcomer.output();
    for (Process* p : storm)
        EXPECT_TRUE(waitForCount(*p, "established id=", 20, 30000 * hosttest::kSlow)) << p->output();
    expectPlays(between(before, report(*mReceiver)));
    const auto stopping = std::chrono::steady_clock::now();
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(15000), 0) << host->output();
    std::printf("[ figures ] 100 joining clients: host stopped after %lld ms\n", hosttest::msSince(stopping));
}

// A client whose ring is always full of block times of its own clock, and
// which posts often, neither starves B nor moves the frames off B's clock;
// its full ring is logged once.
TEST_F(Churn, FullRingOfAnotherClientStarvesNobody)
{
    Process* host = nullptr;
    ASSERT_TRUE(startPair(host)) << hosttest::outputOf(host) << hosttest::outputOf(mReceiver);
    const std::string flooder = "a" + newClientId(); // visited before B in id order
    Process& f = startClient(flooder, {"--flood", "-48000000"});
    ASSERT_TRUE(f.waitFor("established", hosttest::kJoinMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    expectPlays(pairOver(3000));
    EXPECT_EQ(host->count("<WARN> updateData block-time ring of " + flooder + " is full"), 1) << host->output();
}

// A request that would close a cycle is refused with a WARN naming the
// requester and the connection; A -> B keeps playing.
TEST_F(Churn, CycleRequestIsRefusedAndThePairPlays)
{
    Process* host = nullptr;
    ASSERT_TRUE(startPair(host)) << hosttest::outputOf(host) << hosttest::outputOf(mReceiver);
    struct Row
    {
        const char* name;
        std::string source, target; // "self": the requester
    };
    const Row rows[] = {{"self-connection", "self", "self"}, {"B to A by a third client", mReceiverId, mSenderId}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string id = newClientId();
        Process& c = startClient(id, {"--connect", row.source + "," + row.target});
        ASSERT_TRUE(c.waitFor("established", hosttest::kJoinMs));
        const std::string source = row.source == "self" ? id : row.source;
        const std::string target = row.target == "self" ? id : row.target;
        EXPECT_TRUE(host->waitFor("<WARN> addClient connections requested by " + id
                                      + " left out, they would close a cycle: " + source + " -> " + target,
                                  5000))
            << host->output();
        expectPlays(pairOver(2000));
        EXPECT_FALSE(host->has("Graph build error"));
        c.kill(SIGTERM);
    }
}

// 10,000 connections between ids that never register: once the client that
// handed them in is gone, the pool's free space is back and a later pair's
// request arrives.
TEST_F(Churn, GhostConnectionsLeaveWithTheirRequester)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor("start Audio process start requested", 10000));
    ASSERT_TRUE(hostServes());
    const std::size_t before = poolFree();
    const int count = kReleaseTree ? 10000 : 2000;
    Process& ghosts = startClient(newClientId(), {"--mode", "1", "--return", "0", "--ghosts", std::to_string(count)});
    ASSERT_TRUE(ghosts.waitFor("established", 30000 * kSlow)) << ghosts.output();
    ASSERT_TRUE(host.waitFor("con added , src = ghost", 10000 * kSlow));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t during = poolFree();
    const std::size_t held = sessionConnections();
    EXPECT_LT(during + static_cast<std::size_t>(count) * 100, before) << "the requests took room in the pool";
    ghosts.kill(SIGKILL);
    const auto start = std::chrono::steady_clock::now();
    // Thousands of removals by the host's session thread, which a busy
    // machine shares out with everything else: waited for, not timed.
    while (hosttest::msSince(start) < 30000 * kSlow && poolFree() < before)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("[ figures ] pool free %zu before, %zu with %zu ghost connections, %zu %lld ms after the kill\n",
                before, during, held, poolFree(), hosttest::msSince(start));
    EXPECT_EQ(poolFree(), before);
    EXPECT_EQ(sessionConnections(), 0u);

    mReceiverId = newClientId();
    mSenderId = newClientId();
    mReceiver = &startClient(mReceiverId, {"--mode", "3", "--audio"});
    mSender =
        &startClient(mSenderId, {"--mode", "1", "--connect", "self," + mReceiverId, "--wires", "0:0,1:1", "--audio"});
    EXPECT_TRUE(mReceiver->waitFor("audio answered", 10000 * kSlow)) << host.output().substr(0, 4000);
    EXPECT_EQ(sessionConnections(), 1u);
}

// Clients changing their group key in a loop: the host's memory stays flat
// (a group without members is freed).
TEST_F(Churn, GroupKeysChangingInALoopKeepTheHostFlat)
{
    Process* host = nullptr;
    ASSERT_TRUE(startPair(host)) << hosttest::outputOf(host) << hosttest::outputOf(mReceiver);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(startClient(newClientId(), {"--mode", "1", "--return", "0", "--group-churn", "1"})
                        .waitFor("established", hosttest::kJoinMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const long first = residentKB(host->pid());
    expectPlays(pairOver(8000));
    const long last = residentKB(host->pid());
    std::printf("[ figures ] group-key churn: host resident %ld kB, %ld kB 8 s later\n", first, last);
    if (kMemoryComparable)
    {
        EXPECT_LT(last - first, 160) << "the host grew";
    }
}

// Rounds of clients joining and leaving (half SIGTERM, half SIGKILL): the
// host's open files, memory and the pool's free space after the last round
// are those after the first; nothing is left (TearDown).
TEST_F(Churn, SoakLeavesTheHostAsAfterTheFirstRound)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor("start Audio process start requested", 10000));
    int generation = 0;
    Held first{};
    std::size_t free = 0;
    const int rounds = kReleaseTree ? 4 : 3;
    const int clients = kReleaseTree ? 20 : 8;
    for (int round = 0; round < rounds; ++round)
    {
        std::vector<Process*> churners;
        for (int p = 0; p < 2; ++p)
            churners.push_back(&startChurner(clients, 1000 + generation++));
        for (Process* p : churners)
            ASSERT_TRUE(waitForCount(*p, "established", clients, 20000 * kSlow)) << p->output();
        churners[0]->signal(SIGTERM);
        churners[1]->signal(SIGKILL);
        for (Process* p : churners)
            p->wait(15000);
        const auto start = std::chrono::steady_clock::now();
        while (hosttest::msSince(start) < hosttest::kEventMs
               && host.count("CLIENT UNREGISTRATION (") < host.count("CLIENT REGISTRATION ("))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(host.count("CLIENT UNREGISTRATION ("), host.count("CLIENT REGISTRATION (")) << "round " << round;
        if (round == 0)
        {
            first = held(host.pid());
            free = poolFree();
        }
    }
    const Held last = held(host.pid());
    std::printf("[ figures ] soak of %d rounds: host files %d -> %d, resident %ld -> %ld kB, pool free %zu -> %zu\n",
                rounds, first.files, last.files, first.residentKB, last.residentKB, free, poolFree());
    EXPECT_EQ(last.files, first.files);
    if (kMemoryComparable)
    {
        EXPECT_LT(last.residentKB - first.residentKB, 512);
    }
    EXPECT_EQ(poolFree(), free);
    EXPECT_FALSE(host.ended()) << "the host still runs";
}

} // namespace churn_process_test
