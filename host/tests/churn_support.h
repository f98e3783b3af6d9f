#pragma once
// A session under churn, for the churn tests and the churn benchmark: a real
// Q3DHost, a sender A wired {0 to 0}, {1 to 1} into a receiver B (both
// lipc_clientd with audio threads at SCHED_FIFO 20), and processes of many
// clients each that join and leave in a loop (half end with SIGTERM, half
// with SIGKILL). B's counters are read before and after a quiet phase and a
// churn phase of the same run; the host's log gives its frame-queue lines.

#include "host_test_support.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace hosttest {

struct AudioCounters
{
    long blocks = -1, answered = -1, silent = -1, wrong = -1, maxLateUS = -1, p99LateUS = -1, late = -1;
};

// B's blocks over one phase. late: blocks of A's and B's audio threads that
// missed their boundary or began two blocks late (lipc_clientd's "late"), a
// cost of the machine, not of the host.
struct PhaseFigures
{
    long blocks = 0, silent = 0, wrong = 0, p99LateUS = 0, late = 0;
    double silentPercent() const
    {
        return blocks > 0 ? 100.0 * static_cast<double>(silent) / static_cast<double>(blocks) : 100.0;
    }
    // The silent blocks that late audio threads do not account for.
    double unexplainedSilentPercent() const
    {
        const long unexplained = std::max(0L, silent - late);
        return blocks > 0 ? 100.0 * static_cast<double>(unexplained) / static_cast<double>(blocks) : 100.0;
    }
};

struct ChurnFigures
{
    PhaseFigures quiet, churn;
    int processesStarted = 0;
    int noFrameLines = 0; // "processFrame but no input and output frames"
    int queueLines = 0;   // the queue sizes lines on standard output
    int maxBacklog = 0;   // the largest backlog an overflow line showed
    int cycleErrors = 0;  // "Graph build error"
};

class ChurnSession : public PairClients
{
protected:
    static AudioCounters lastReport(const Process& p)
    {
        static const std::regex line("audio blocks=([0-9]+) answered=([0-9]+) silent=([0-9]+) wrong=([0-9]+) "
                                     "maxlateus=([0-9]+) p99lateus=([0-9]+) late=([0-9]+)");
        AudioCounters r;
        const std::string out = p.output();
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
            r = {std::stol((*it)[1]), std::stol((*it)[2]), std::stol((*it)[3]), std::stol((*it)[4]),
                 std::stol((*it)[5]), std::stol((*it)[6]), std::stol((*it)[7])};
        return r;
    }

    // The audio thread's counters, asked for now (the p99 is of the blocks
    // since the previous report).
    AudioCounters report(Process& p)
    {
        const int before = p.count("audio blocks=");
        command(p, "audio report");
        EXPECT_TRUE(waitForCount(p, "audio blocks=", before + 1, 5000)) << p.output();
        return lastReport(p);
    }

    static PhaseFigures between(const AudioCounters& a, const AudioCounters& b)
    {
        return {b.blocks - a.blocks, b.silent - a.silent, b.wrong - a.wrong, b.p99LateUS, b.late - a.late};
    }

    // Host, receiver and sender; true once the receiver hears the sender.
    bool startPair(Process*& host)
    {
        host = &startHost();
        if (!host->waitFor("start Audio process start requested", hosttest::kJoinMs))
            return false;
        startPairClients(kFifoAudio);
        return pairHears();
    }

    // A process of `clients` clients without audio; their ids are this
    // test's.
    Process& startChurner(int clients, int generation)
    {
        const std::string id = lipctest::processUniqueName("j") + "g" + std::to_string(generation);
        for (int i = 0; i < clients; ++i)
            mClientIds.insert(id + "-" + std::to_string(i));
        return startClient(id, {"--clients", std::to_string(clients), "--loop-ms", "100"}, false);
    }

    // `processes` churning processes of `clients` clients for `ms`: each
    // lives 300 to 1500 ms from its start, then ends by SIGTERM or SIGKILL
    // (alternating) and is replaced.
    // Churns for `ms`, and on until `atLeast` processes have started (a busy
    // machine starts them slower), at most a minute more.
    int churn(int processes, int clients, int ms, int atLeast = 0)
    {
        struct Slot
        {
            Process* p = nullptr;
            std::chrono::steady_clock::time_point until;
            bool signalled = false;
        };
        std::mt19937 random(12345);
        std::uniform_int_distribution<int> life(300, 1500);
        std::vector<Slot> slots(static_cast<std::size_t>(processes));
        int started = 0;
        const auto start = std::chrono::steady_clock::now();
        while (msSince(start) < ms || (started < atLeast && msSince(start) < ms + 60000))
        {
            const auto now = std::chrono::steady_clock::now();
            for (Slot& s : slots)
            {
                if (s.p == nullptr || (s.signalled && s.p->ended()))
                {
                    s.p = &startChurner(clients, started);
                    s.until = now + std::chrono::milliseconds(life(random));
                    s.signalled = false;
                    ++started;
                }
                else if (!s.signalled && now >= s.until)
                {
                    s.p->signal(started % 2 == 0 ? SIGTERM : SIGKILL);
                    s.signalled = true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (Slot& s : slots)
            if (s.p != nullptr)
                s.p->signal(SIGTERM);
        for (Slot& s : slots)
            if (s.p != nullptr)
                s.p->wait(15000);
        return started;
    }

    // Quiet, then churn, in one run.
    ChurnFigures runChurn(int quietMS, int churnMS, int processes, int clients, int atLeast = 0)
    {
        ChurnFigures f;
        Process* host = nullptr;
        if (!startPair(host))
        {
            ADD_FAILURE() << "the pair never played: " << hosttest::outputOf(mReceiver) << hosttest::outputOf(host);
            return f;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const AudioCounters q0 = report(*mReceiver), a0 = report(*mSender);
        std::this_thread::sleep_for(std::chrono::milliseconds(quietMS));
        const AudioCounters q1 = report(*mReceiver), a1 = report(*mSender);
        f.processesStarted = churn(processes, clients, churnMS, atLeast);
        const AudioCounters c1 = report(*mReceiver), a2 = report(*mSender);
        f.quiet = between(q0, q1);
        f.quiet.late += a1.late - a0.late;
        f.churn = between(q1, c1);
        f.churn.late += a2.late - a1.late;
        const std::string log = host->output();
        f.noFrameLines = host->count("processFrame but no input and output frames");
        f.queueLines = host->count("queue pushed") + host->count("queue popped");
        f.cycleErrors = host->count("Graph build error");
        static const std::regex overflow("Shm Audio Slices overflow \\((-?[0-9]+)");
        for (std::sregex_iterator it(log.begin(), log.end(), overflow), end; it != end; ++it)
            f.maxBacklog = std::max(f.maxBacklog, std::abs(std::stoi((*it)[1])));
        return f;
    }

    // What /proc says of a process.
    static int openFiles(pid_t pid)
    {
        int n = 0;
        if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str()))
        {
            while (dirent* e = ::readdir(d))
                n += e->d_name[0] != '.' ? 1 : 0;
            ::closedir(d);
        }
        return n;
    }

    // What the host holds, as against what it uses for a moment as it works
    // (it opens the pool for its check and /proc for a client's state, and
    // a registration's work allocates for a while): the least of each seen
    // over a second.
    struct Held
    {
        int files;
        long residentKB;
    };
    static Held held(pid_t pid)
    {
        Held least{openFiles(pid), residentKB(pid)};
        for (int i = 0; i < 20; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            least.files = std::min(least.files, openFiles(pid));
            least.residentKB = std::min(least.residentKB, residentKB(pid));
        }
        return least;
    }

    static long residentKB(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        return -1;
    }
};

} // namespace hosttest
