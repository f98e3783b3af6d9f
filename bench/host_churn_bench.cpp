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
// Storm: the pair plays a quiet phase, then QP_STORM_PROCESSES processes of
// 20 clients (1,000 by default) all ask to join at once; prints B's silent
// blocks of both phases, how many of the storm were established after 5,
// 10 and QP_STORM_MS, how long a new client started 2 s into the storm took
// to join, how long the host took to stop (SIGTERM) with all of them, and
// the machine's load beside each.
//
// Environment: QP_CHURN_HOST (a Q3DHost to measure instead of the one built
// here, e.g. an older build as the peer), QP_CHURN_CLIENTD (the same for
// lipc_clientd), QP_CHURN_QUIET_MS (10000), QP_CHURN_MS (30000),
// QP_CHURN_PROCESSES (10), QP_CHURN_ROUNDS (20), QP_CHURN_GROUP_MS (60000),
// QP_STORM_PROCESSES (50), QP_STORM_MS (20000), QP_STORM_HOST_LOG (a file the
// storm writes the host's log into, to see where its time went).

#include <cstdlib>
#include <string>

namespace {

const char* hostPath()
{
    const char* chosen = std::getenv("QP_CHURN_HOST");
    return chosen != nullptr && *chosen != 0 ? chosen : QP_Q3DHOST_PATH;
}

const char* clientdPath()
{
    const char* chosen = std::getenv("QP_CHURN_CLIENTD");
    return chosen != nullptr && *chosen != 0 ? chosen : QP_LIPC_CLIENTD_PATH;
}

int setting(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}

} // namespace

#undef QP_Q3DHOST_PATH
#define QP_Q3DHOST_PATH hostPath()
#undef QP_LIPC_CLIENTD_PATH
#define QP_LIPC_CLIENTD_PATH clientdPath()

#include "churn_support.h"

#include "lipc/lipc_connection_pool.h"

#include <cstdio>
#include <fstream>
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

TEST_F(ChurnBench, Storm)
{
    const auto load = [] {
        std::ifstream in("/proc/loadavg");
        double one = 0;
        in >> one;
        return one;
    };
    Process* host = nullptr;
    ASSERT_TRUE(startPair(host)) << mReceiver->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double quietLoad = load();
    const hosttest::AudioCounters q0 = report(*mReceiver);
    std::this_thread::sleep_for(std::chrono::milliseconds(setting("QP_CHURN_QUIET_MS", 10000)));
    const hosttest::AudioCounters q1 = report(*mReceiver);

    const int processes = setting("QP_STORM_PROCESSES", 50);
    std::vector<Process*> storm;
    for (int p = 0; p < processes; ++p)
    {
        const std::string id = lipctest::processUniqueName("s") + "g" + std::to_string(p);
        for (int i = 0; i < 20; ++i)
            mClientIds.insert(id + "-" + std::to_string(i));
        storm.push_back(&startClient(id, {"--mode", "1", "--send", "2", "--clients", "20"}, false));
    }
    const auto started = std::chrono::steady_clock::now();
    const auto established = [&] {
        int n = 0;
        for (const Process* p : storm)
            n += p->count("established id=");
        return n;
    };
    Process* newcomer = nullptr;
    std::chrono::steady_clock::time_point newcomerStart;
    long long joinMS = -1;
    int at5 = -1, at10 = -1;
    const int stormMS = setting("QP_STORM_MS", 20000);
    while (hosttest::msSince(started) < stormMS)
    {
        if (newcomer == nullptr && hosttest::msSince(started) >= 2000)
        {
            newcomer = &startClient(newClientId(), {"--mode", "1", "--send", "2"}, false);
            newcomerStart = std::chrono::steady_clock::now();
        }
        if (newcomer != nullptr && joinMS < 0 && newcomer->has("established"))
            joinMS = hosttest::msSince(newcomerStart);
        if (at5 < 0 && hosttest::msSince(started) >= 5000)
            at5 = established();
        if (at10 < 0 && hosttest::msSince(started) >= 10000)
            at10 = established();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const hosttest::AudioCounters c1 = report(*mReceiver);
    const double stormLoad = load();
    const int atEnd = established();

    const auto stopping = std::chrono::steady_clock::now();
    host->signal(SIGTERM);
    const int status = host->wait(60000);
    const long long stopMS = hosttest::msSince(stopping);

    if (const char* log = std::getenv("QP_STORM_HOST_LOG"); log != nullptr && *log != 0)
        std::ofstream(log) << host->output();
    const hosttest::PhaseFigures quiet = between(q0, q1), during = between(q1, c1);
    std::printf("host %s, clients %s\n%d processes of 20 clients waiting to register\n", hostPath(), clientdPath(),
                processes);
    std::printf("%-8s %8s %8s %8s %10s %12s %6s\n", "phase", "blocks", "silent", "wrong", "silent %", "p99 late us",
                "load");
    std::printf("%-8s %8ld %8ld %8ld %10.2f %12ld %6.1f\n", "quiet", quiet.blocks, quiet.silent, quiet.wrong,
                quiet.silentPercent(), quiet.p99LateUS, quietLoad);
    std::printf("%-8s %8ld %8ld %8ld %10.2f %12ld %6.1f\n", "storm", during.blocks, during.silent, during.wrong,
                during.silentPercent(), during.p99LateUS, stormLoad);
    std::printf("established of %d: %d after 5 s, %d after 10 s, %d after %d s\n", processes * 20, at5, at10, atEnd,
                stormMS / 1000);
    std::printf("new client 2 s into the storm joined after %lld ms\n", joinMS);
    std::printf("host stopped (SIGTERM) after %lld ms, status %d\n", stopMS, status);
    std::fflush(stdout);
}

} // namespace
