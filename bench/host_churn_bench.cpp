// The session under churn, the long runs of host/tests/churn_process_test:
//
//   host_churn_bench [--gtest_filter=ChurnBench.Churn|GroupKeys|Soak]
//
// Churn: sender A into receiver B (2 channels wired 0:0,1:1, audio threads at
// SCHED_FIFO 20), a quiet phase, then N processes of 20 clients joining and
// leaving in a loop (half SIGTERM, half SIGKILL); prints B's silent blocks
// and p99 lateness of both phases side by side with the host's frame-queue
// lines. GroupKeys: four clients change their group key every ms for 60 s
// while the pair plays; prints the host's resident memory every 10 s. Soak:
// 20 rounds of 200 clients; prints after each round the host's open files and
// resident memory (the least over a second, what it holds as against what a
// moment's work takes) and the pool's free space.
//
// Environment: QP_CHURN_HOST (a Q3DHost to measure instead of the one built
// here, e.g. an older build as the peer), QP_CHURN_QUIET_MS (10000),
// QP_CHURN_MS (30000), QP_CHURN_PROCESSES (10), QP_CHURN_ROUNDS (20),
// QP_CHURN_GROUP_MS (60000).

#include <cstdlib>
#include <string>

namespace {

const char* hostPath()
{
    const char* chosen = std::getenv("QP_CHURN_HOST");
    return chosen != nullptr && *chosen != 0 ? chosen : QP_Q3DHOST_PATH;
}

int setting(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}

} // namespace

#undef QP_Q3DHOST_PATH
#define QP_Q3DHOST_PATH hostPath()

#include "churn_support.h"

#include "lipc/lipc_connection_pool.h"

#include <cstdio>
#include <thread>

namespace {

using hosttest::Process;

class ChurnBench : public hosttest::ChurnSession
{
protected:
    std::size_t poolFree() const
    {
        return LIPC::ConnectionListPtr(mNames.connectionList(), mNames.pool()).poolFreeBytes();
    }
};

TEST_F(ChurnBench, Churn)
{
    const int processes = setting("QP_CHURN_PROCESSES", 10);
    const hosttest::ChurnFigures f =
        runChurn(setting("QP_CHURN_QUIET_MS", 10000), setting("QP_CHURN_MS", 30000), processes, 20);
    std::printf("host %s\n%d processes of 20 clients, %d started\n", hostPath(), processes, f.processesStarted);
    std::printf("%-8s %8s %8s %8s %10s %12s\n", "phase", "blocks", "silent", "wrong", "silent %", "p99 late us");
    for (const auto& [name, p] : {std::pair{"quiet", f.quiet}, std::pair{"churn", f.churn}})
        std::printf("%-8s %8ld %8ld %8ld %10.2f %12ld\n", name, p.blocks, p.silent, p.wrong, p.silentPercent(),
                    p.p99LateUS);
    std::printf(
        "host log: %d \"no input and output frames\", %d queue-size lines, largest backlog %d, %d graph build errors\n",
        f.noFrameLines, f.queueLines, f.maxBacklog, f.cycleErrors);
}

TEST_F(ChurnBench, GroupKeys)
{
    Process* host = nullptr;
    ASSERT_TRUE(startPair(host));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(startClient(newClientId(), {"--mode", "1", "--return", "0", "--group-churn", "1"})
                        .waitFor("established", 10000));
    const int total = setting("QP_CHURN_GROUP_MS", 60000);
    std::printf("host %s\n%8s %12s\n", hostPath(), "s", "resident kB");
    for (int ms = 0; ms <= total; ms += 10000)
    {
        std::printf("%8d %12ld\n", ms / 1000, residentKB(host->pid()));
        std::fflush(stdout);
        if (ms < total)
            std::this_thread::sleep_for(std::chrono::milliseconds(10000));
    }
}

TEST_F(ChurnBench, Soak)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor("start Audio process start requested", 10000));
    const int rounds = setting("QP_CHURN_ROUNDS", 20);
    std::printf("host %s\n%6s %6s %12s %12s %10s\n", hostPath(), "round", "files", "resident kB", "pool free", "ms");
    int generation = 0;
    for (int round = 1; round <= rounds; ++round)
    {
        const auto start = std::chrono::steady_clock::now();
        std::vector<Process*> churners;
        for (int p = 0; p < 10; ++p)
            churners.push_back(&startChurner(20, generation++));
        for (Process* p : churners)
            ASSERT_TRUE(waitForCount(*p, "established", 20, 300000)) << p->output();
        for (std::size_t i = 0; i < churners.size(); ++i)
            churners[i]->signal(i % 2 == 0 ? SIGTERM : SIGKILL);
        for (Process* p : churners)
            p->wait(15000);
        while (hosttest::msSince(start) < 120000
               && host.count("CLIENT UNREGISTRATION (") < host.count("CLIENT REGISTRATION ("))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long long ms = hosttest::msSince(start);
        const Held now = held(host.pid());
        std::printf("%6d %6d %12ld %12zu %10lld\n", round, now.files, now.residentKB, poolFree(), ms);
        std::fflush(stdout);
    }
}

} // namespace
