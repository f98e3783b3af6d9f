// The connection pool raced and overloaded against a real Q3DHost: a link
// of the session list or the allocator's header flips between its good
// value and a far offset while clients join (each flip lasts microseconds,
// so an audit that passed says nothing about the next read), a client's
// request list holds a node of the session list, and a client hands in
// 8,000 requests. A sender (lipc_clientd, mode 1) streams into a receiver
// (mode 3) wired {0 to 0}, {1 to 1} throughout. After each: the host lives
// (its heartbeat advances), takes a new client, the pair is sample-exact
// again within 2 s, SIGTERM ends the host within 5 s and nothing of the
// session is left.

#include "host_test_support.h"

#include "lipc/lipc_records_session.h"
#include "lipc/lipc_sanitizers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace hostile_pool_race_test {

using hosttest::msSince;
using hosttest::nowMS;
using hosttest::Process;
using hosttest::sanitizerReported;

class PoolRace : public hosttest::HostTest
{
public:
    using HostTest::mNames;
    using HostTest::newClientId;
    using HostTest::startClient;
    using HostTest::startProbe;

    Process& startTool(const std::string& program, const std::vector<std::string>& args)
    {
        mProcesses.push_back(std::make_unique<Process>());
        Process& p = *mProcesses.back();
        p.start(program, args, mLogs + "/tool-" + std::to_string(mProcesses.size()) + ".log");
        return p;
    }

    // lipc_hostile to its end; its output.
    std::string hostile(const std::vector<std::string>& args, int ms = 30000)
    {
        Process& p = startTool(QP_LIPC_HOSTILE_PATH, args);
        EXPECT_EQ(p.wait(ms), 0) << p.output();
        return p.output();
    }

    bool startSession()
    {
        mHost = &startHost();
        if (!mHost->waitFor("start Audio process start requested"))
            return false;
        mReceiverId = newClientId();
        const std::string sender = newClientId();
        mReceiver = &startClient(mReceiverId, {"--mode", "3", "--send", "2", "--return", "2", "--audio"});
        mSender = &startClient(sender, {"--mode", "1", "--send", "2", "--connect", "self," + mReceiverId, "--wires",
                                        "0:0,1:1", "--audio"});
        return mReceiver->waitFor("established", hosttest::kJoinMs)
               && mSender->waitFor("established", hosttest::kJoinMs) && mReceiver->waitFor("audio answered", 10000);
    }

    std::uint64_t heartbeat() const
    {
        LIPC::ShmManagedOpen<LIPC::SessionBuffer> session(mNames.session().c_str());
        return session.isAttached() ? session->heartbeat() : 0;
    }

    // A client joins wired to the receiver (its requests are merged: where
    // the host meets the pool) and leaves again.
    void join(int ms = hosttest::kJoinMs)
    {
        Process& joiner =
            startClient(newClientId(), {"--mode", "1", "--send", "2", "--connect", "self," + mReceiverId});
        EXPECT_TRUE(joiner.waitFor("established", ms)) << joiner.output() << mHost->output();
        joiner.signal(SIGTERM);
        EXPECT_EQ(joiner.wait(5000), 0) << joiner.output();
    }

    // The host lives, the pair is sample-exact from 2 s after `at` on, a
    // new client joins, SIGTERM ends everything in order, nothing is left.
    void expectSessionWhole(long long at)
    {
        const std::uint64_t beat = heartbeat();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_GT(heartbeat(), beat) << "the heartbeat stood still\n" << mHost->output();
        const PlayWindow w = playWindowAfter(*mReceiver, at);
        EXPECT_GE(w.last.row, kPlayRow) << mReceiver->output();
        EXPECT_EQ(w.wrong(), 0) << "every block heard is the sender's\n" << mReceiver->output();
        join();
        const auto start = std::chrono::steady_clock::now();
        mHost->signal(SIGTERM);
        EXPECT_EQ(mHost->wait(5000), 0) << "after " << msSince(start) << " ms\n" << mHost->output();
        EXPECT_FALSE(sanitizerReported(mHost->output())) << mHost->output();
        for (Process* client : {mReceiver, mSender})
        {
            client->signal(SIGTERM);
            EXPECT_EQ(client->wait(5000), 0) << client->output();
            EXPECT_FALSE(sanitizerReported(client->output())) << client->output();
        }
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_FALSE(hosttest::fileExists("/dev/shm/" + mNames.pool() + ".new"));
    }

    std::string mReceiverId;
    Process* mHost = nullptr;
    Process* mReceiver = nullptr;
    Process* mSender = nullptr;
};

struct Race
{
    const char* name;
    std::function<void(PoolRace&)> act;
};

// How long each flip runs at least; QP_POOL_RACE_SECONDS sets another.
double flipSeconds()
{
    const char* v = std::getenv("QP_POOL_RACE_SECONDS");
    return v != nullptr && std::atof(v) > 0 ? std::atof(v) : 20.0;
}

// Flips last microseconds and the host reads the pool only as clients come
// and go, so whether a given join meets one is chance: clients join for the
// set time, then until three have joined and the host has met a flip (found
// the pool corrupt and rebuilt it), at most 60 s more.
void flipWhileJoining(PoolRace& t, const char* what)
{
    const double least = flipSeconds(), most = least + 60.0;
    Process& flipper = t.startTool(QP_LIPC_HOSTILE_PATH, {"flip", "pool", what, std::to_string(most)});
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&] { return static_cast<double>(msSince(start)) / 1000.0; };
    int joined = 0;
    while (!flipper.ended() && !t.HasFailure()
           && (seconds() < least || joined < 3 || t.mHost->count("rebuilt from the graph") == 0))
    {
        t.join();
        ++joined;
    }
    flipper.signal(SIGTERM);
    EXPECT_EQ(flipper.wait(10000), 0) << flipper.output();
    EXPECT_TRUE(flipper.has("flipped")) << flipper.output();
    EXPECT_GE(joined, 3) << t.mHost->output();
    const int rebuilds = t.mHost->count("rebuilt from the graph");
    EXPECT_GE(rebuilds, 1) << "in " << seconds() << " s\n" << t.mHost->output();
    std::printf("%s: %d clients joined in %.1f s, %d rebuilds, %s", what, joined, seconds(), rebuilds,
                flipper.output().c_str());
}

class PoolRaceRows : public PoolRace, public ::testing::WithParamInterface<Race>
{
};

TEST_P(PoolRaceRows, HostAndGoodPairSurvive)
{
    ASSERT_TRUE(startSession()) << hosttest::outputOf(mHost) << hosttest::outputOf(mReceiver)
                                << hosttest::outputOf(mSender);
    GetParam().act(*this);
    expectSessionWhole(nowMS());
}

const Race kRaces[] = {
    {"SessionNodeNextFlipsWhileClientsJoin", [](PoolRace& t) { flipWhileJoining(t, "node-next"); }},
    {"SessionRootPrevFlipsWhileClientsJoin", [](PoolRace& t) { flipWhileJoining(t, "root-prev"); }},
    {"AllocatorHeaderFlipsWhileTheHostRebuilds", [](PoolRace& t) { flipWhileJoining(t, "free-tree"); }},
    {"RequestListHoldsASessionNode",
     [](PoolRace& t) {
         // A request list nobody will hand in is made to hold the session
         // list's node: the host leaves it out of a new pool, with one line.
         const std::string ghost = t.newClientId();
         EXPECT_NE(t.hostile({"steal", ghost}).find("stolen"), std::string::npos);
         EXPECT_TRUE(t.mHost->waitFor("list " + ghost + " of connection pool", 5000)) << t.mHost->output();
         // The list of a client yet to come, the same: the client replaces
         // it as it hands in its requests, and the host merges them.
         const std::string id = t.newClientId();
         EXPECT_NE(t.hostile({"steal", id}).find("stolen"), std::string::npos);
         Process& victim = t.startClient(id, {"--mode", "1", "--send", "2", "--connect", "self," + t.mReceiverId});
         EXPECT_TRUE(victim.waitFor("established", hosttest::kJoinMs)) << victim.output() << t.mHost->output();
         EXPECT_EQ(t.mHost->count("list " + ghost + " of connection pool"), 1) << t.mHost->output();
         victim.signal(SIGTERM);
         EXPECT_EQ(victim.wait(5000), 0) << victim.output();
     }},
    {"EightThousandRequestsAndTheirRebuild",
     [](PoolRace& t) {
// One registration merges 8,000 requests; a link written far away
// then makes the host rebuild the pool with all of them. The thread
// sanitizer slows the host's list work tenfold and more, past the
// probe's answer wait: there the row looks at the same paths with
// a list one eighth as long (speed is the benchmark's concern).
#if defined(QP_TSAN)
         const int requests = 1000;
#else
         const int requests = 8000;
#endif
         // The list is written under the pool's mutex: on a busy machine the
         // writer may hold it past the host's patience, and the host then
         // rebuilds the pool from its graph, without the list not yet merged.
         // That is the host doing its job, not the row's case: write again.
         std::string id;
         for (int attempt = 0; attempt < 5; ++attempt)
         {
             const int rebuildsBefore = t.mHost->count("rebuilt from the graph");
             id = t.newClientId();
             EXPECT_NE(
                 t.hostile({"requests", id, std::to_string(requests)}).find("requests " + std::to_string(requests)),
                 std::string::npos);
             if (t.mHost->count("rebuilt from the graph") == rebuildsBefore)
                 break;
         }
         Process& big = t.startProbe("cycle", id, 6000);
         EXPECT_TRUE(big.waitFor("registered", 10000)) << big.output() << t.mHost->output();
         std::string located = t.hostile({"locate", "pool"});
         const std::regex first("node " + t.mNames.connectionList() + " 0 ([0-9]+)");
         std::smatch m;
         ASSERT_TRUE(std::regex_search(located, m, first)) << located;
         const long long node = std::stoll(m[1]) - 16;
         t.hostile({"write", "pool", std::to_string(node), "i64", std::to_string(1LL << 44)});
         // Waited for by its count: on a loaded machine a party preempted
         // while it holds the pool's mutex may make the host rebuild before
         // the write (from the graph as it was then), which is no answer.
         // However long the rebuild of them all takes a busy machine.
         EXPECT_TRUE(t.mHost->waitFor(
             "rebuilt from the graph: " + std::to_string(requests + 1) + " session connections", hosttest::kEventMs))
             << t.mHost->output();
         EXPECT_EQ(big.wait(hosttest::kEventMs), 0) << big.output();
         EXPECT_TRUE(big.has("unregistered")) << big.output();
     }},
};

INSTANTIATE_TEST_SUITE_P(Races, PoolRaceRows, ::testing::ValuesIn(kRaces),
                         [](const ::testing::TestParamInfo<Race>& row) { return std::string(row.param.name); });

} // namespace hostile_pool_race_test
