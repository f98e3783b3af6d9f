// pool_rebuild_bench [N]: rebuilds the connection pool with a session list
// of N connections (default 8000) in a private session, three ways:
//   publish     the whole pool built in a file without a name, audited and
//               put in place in one rename (what the host does)
//   read        every list read once under one audit (what the host does
//               before each change)
//   per-append  the peer: a fresh pool filled one record at a time, each
//               append auditing the whole pool first (what a rebuild did)
// Prints the milliseconds of each, the best of a few runs (the peer runs
// once: it grows with the square of N). Then, as a registration storm meets
// it, a pool of 1000 clients' empty request lists beside the session list
// (ids of a UUID's length):
//   hand-in     a client hands in its list (ConnectionPool::setList: the
//               pool read, its list changed in that copy, the copy put in
//               place), under the registration lock
//   read        the host reads it to merge the client's requests

#include "lipc/lipc_connection.h"
#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_shm.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

double msOf(const std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of the process: what a step costs, whatever else the machine runs.
double cpuMS()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A plug-in's id: a UUID's 36 characters (too long for a string's own
// buffer, as the host and the clients meet them).
std::string clientId(int k)
{
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", 0x5eed0000u + static_cast<unsigned>(k), k);
    return id;
}

} // namespace

int main(int argc, char** argv)
{
    const long n = argc > 1 ? std::atol(argv[1]) : 8000;
    const std::string prefix = "PB" + std::to_string(::getpid());
    const LIPC::SessionNames names(prefix);
    std::vector<LIPC::Connection> records;
    for (long k = 0; k < n; ++k)
    {
        LIPC::Connection c(LIPC::ClientID(("src-" + std::to_string(k % 97)).c_str()),
                           LIPC::ClientID(("tgt-" + std::to_string(k)).c_str()), LIPC::ClientID());
        c.setDirect(true);
        records.push_back(c);
    }
    int status = 0;
    try
    {
        LIPC::ConnectionPool pool(names.pool(), names.connectionList());
        double publish = 1e9, read = 1e9, publishCpu = 1e9, readCpu = 1e9;
        for (int run = 0; run < 5; ++run)
        {
            auto start = std::chrono::steady_clock::now();
            double cpu = cpuMS();
            LIPC::ConnectionPool::publish(names.pool(), {LIPC::PoolList{names.connectionList(), records}});
            publish = std::min(publish, msOf(start));
            publishCpu = std::min(publishCpu, cpuMS() - cpu);
            start = std::chrono::steady_clock::now();
            cpu = cpuMS();
            const LIPC::PoolSnapshot snapshot = LIPC::readPool(names.pool(), names.connectionList());
            read = std::min(read, msOf(start));
            readCpu = std::min(readCpu, cpuMS() - cpu);
            if (snapshot.lists.empty() || snapshot.lists.front().records.size() != records.size())
                status = 1;
        }
        LIPC::ConnectionPool::publish(names.pool(), {LIPC::PoolList{names.connectionList(), {}}});
        auto start = std::chrono::steady_clock::now();
        const double cpu = cpuMS();
        {
            LIPC::ConnectionListPtr list(names.connectionList(), names.pool());
            for (const LIPC::Connection& c : records)
                list.append(c);
        }
        const double perAppend = msOf(start);
        const double perAppendCpu = cpuMS() - cpu;
        std::printf("connections %ld\npublish %.1f ms (cpu %.1f)\nread %.1f ms (cpu %.1f)\nper-append (peer) %.1f ms "
                    "(cpu %.1f)\n",
                    n, publish, publishCpu, read, readCpu, perAppend, perAppendCpu);

        std::vector<LIPC::PoolList> lists{{names.connectionList(), {}}};
        constexpr int kClients = 1000;
        for (int k = 0; k < kClients; ++k)
            lists.push_back({clientId(k), {}});
        LIPC::ConnectionPool::publish(names.pool(), lists);
        double handIn = 1e9, handInCpu = 1e9, listsRead = 1e9, listsReadCpu = 1e9;
        for (int run = 0; run < 20; ++run)
        {
            const std::vector<LIPC::Connection> none;
            const std::string id = clientId(kClients + run);
            start = std::chrono::steady_clock::now();
            double c = cpuMS();
            LIPC::ConnectionPool::setList(names.pool(), names.connectionList(), id, &none);
            handIn = std::min(handIn, msOf(start));
            handInCpu = std::min(handInCpu, cpuMS() - c);
            start = std::chrono::steady_clock::now();
            c = cpuMS();
            const LIPC::PoolSnapshot snapshot = LIPC::readPool(names.pool(), names.connectionList());
            listsRead = std::min(listsRead, msOf(start));
            listsReadCpu = std::min(listsReadCpu, cpuMS() - c);
            if (snapshot.lists.size() != lists.size() + 1)
                status = 1;
            LIPC::ConnectionPool::setList(names.pool(), names.connectionList(), id, nullptr);
        }
        std::printf("request lists %d\nhand-in %.2f ms (cpu %.2f)\nread %.2f ms (cpu %.2f)\n", kClients, handIn,
                    handInCpu, listsRead, listsReadCpu);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "pool_rebuild_bench: %s\n", e.what());
        status = 1;
    }
    LIPC::ConnectionPool::remove(names.pool());
    return status;
}
