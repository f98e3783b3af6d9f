// The connection pool against a writer that can write anything anywhere in
// it: raw bytes at the real objects' offsets (list links, block headers, the
// named-object index, the state word, the mutexes), a process killed while
// it holds the pool's lock, and random writes. Every operation either works
// or throws PoolCorrupt, never crashes, and no wait outlasts its bound.

#include "lipc/lipc_connection.h"
#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_sanitizers.h"
#include "raw_pool.h"
#include "shm_test_support.h"

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <random>
#include <string>

using namespace lipctest;
// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace pool_audit_test {
using namespace LIPC;

namespace {

// A pool as the host leaves it with two registered clients: the session
// list with three connections, a request list with two.
class PoolAuditTest : public ShmTest
{
protected:
    void SetUp() override
    {
        ShmTest::SetUp();
        makePool();
    }

    void makePool()
    {
        mPool.reset();
        mNames = std::make_unique<SessionNames>(uniquePrefix());
        mRequester = uniqueName("req");
        mPool = std::make_unique<ConnectionPool>(mNames->pool(), mNames->connectionList());
        ConnectionListPtr session(mNames->connectionList(), mNames->pool());
        for (const char* t : {"b", "c", "d"})
            ASSERT_TRUE(session.append(directLink("a", t)));
        ConnectionListPtr requests(mRequester, mNames->pool(), ConnectionListPtr::Mode::constructNew);
        ASSERT_TRUE(requests.append(directLink(mRequester, "x")));
        ASSERT_TRUE(requests.append(directLink(mRequester, "y")));
    }

    const PoolOffsets::ListAt& listAt(const PoolOffsets& layout, const std::string& name)
    {
        for (const auto& l : layout.lists)
            if (l.name == name)
                return l;
        ADD_FAILURE() << "no list " << name;
        return layout.lists.front();
    }

    // Every operation on one list: 0 when all worked, 1 when each threw
    // PoolCorrupt, 2 for anything else (some worked, other exceptions).
    static int tryEverything(const std::string& list, const std::string& pool, bool destroy)
    {
        int corrupt = 0, worked = 0, other = 0;
        const auto attempt = [&](const std::function<void()>& op) {
            try
            {
                op();
                ++worked;
            }
            catch (const PoolCorrupt&)
            {
                ++corrupt;
            }
            catch (const std::exception&)
            {
                ++other;
            }
        };
        attempt([&] { ConnectionListPtr l(list, pool); });
        attempt([&] {
            std::list<Connection> out;
            ConnectionListPtr(list, pool).copyTo(out);
        });
        attempt([&] { ConnectionListPtr(list, pool).size(); });
        attempt([&] { ConnectionListPtr(list, pool).forEach([](Connection&) { return true; }); });
        attempt([&] { ConnectionListPtr(list, pool).setDisconnected(ClientID("nobody"), ClientID("none")); });
        attempt([&] { ConnectionListPtr(list, pool).append(directLink("p", "q")); });
        attempt([&] { ConnectionListPtr(list, pool).eraseIf([](const Connection& c) { return c.mSource == "p"; }); });
        if (destroy)
            attempt([&] { ConnectionListPtr(list, pool).destroy(); });
        if (other != 0 || (worked != 0 && corrupt != 0))
            return 2;
        return worked == 0 ? 1 : 0;
    }

    std::unique_ptr<SessionNames> mNames;
    std::string mRequester;
    std::unique_ptr<ConnectionPool> mPool;
};

TEST_F(PoolAuditTest, EveryWriteIntoTheBookkeepingIsFoundBeforeItIsFollowed)
{
    enum Scope
    {
        sessionList = 1, // only the session list fails
        requestList = 2, // only the request list fails
        wholePool = 3,   // every list fails
    };
    struct Case
    {
        const char* what;
        Scope scope;
        std::function<void(RawPool&, const PoolOffsets&, const PoolOffsets::ListAt& session,
                           const PoolOffsets::ListAt& requests)>
            write;
    };
    constexpr std::uint64_t kFar = std::uint64_t(1) << 44;
    const Case cases[] = {
        {"session node's next link far away", sessionList,
         [&](RawPool& p, auto&, auto& s, auto&) { p.setWord(s.nodes[1], p.word(s.nodes[1]) + kFar); }},
        {"session node's previous link far away", sessionList,
         [&](RawPool& p, auto&, auto& s, auto&) { p.setWord(s.nodes[1] + 8, p.word(s.nodes[1] + 8) + kFar); }},
        {"session node's previous link on the root", sessionList,
         [&](RawPool& p, auto&, auto& s, auto&) { p.setWord(s.nodes[1] + 8, s.root - (s.nodes[1] + 8)); }},
        {"session node's next link on itself", sessionList,
         [&](RawPool& p, auto&, auto& s, auto&) { p.setWord(s.nodes[1], 0); }},
        {"session list's length", sessionList, [&](RawPool& p, auto&, auto& s, auto&) { p.setWord(s.list + 8, 1000); }},
        {"request node's next link far back", requestList,
         [&](RawPool& p, auto&, auto&, auto& r) { p.setWord(r.nodes[0], p.word(r.nodes[0]) - kFar); }},
        {"request root's previous link null", requestList,
         [&](RawPool& p, auto&, auto&, auto& r) { p.setWord(r.root + 8, 1); }},
        {"request node's next link into a record", requestList,
         [&](RawPool& p, auto&, auto&, auto& r) { p.setWord(r.nodes[0], p.word(r.nodes[0]) + 64); }},
        {"block size word huge", wholePool,
         [&](RawPool& p, auto&, auto& s, auto&) {
             p.setWord(s.nodes[0] - 8, p.word(s.nodes[0] - 8) | (std::uint64_t(1) << 40));
         }},
        {"block size word one unit more", wholePool,
         [&](RawPool& p, auto&, auto& s, auto&) { p.setWord(s.nodes[0] - 8, p.word(s.nodes[0] - 8) + 1); }},
        {"block marked free", wholePool,
         [&](RawPool& p, auto&, auto&, auto& r) {
             p.setWord(r.nodes[1] - 8, p.word(r.nodes[1] - 8) & ~(std::uint64_t(1) << 63));
         }},
        {"state word 0", wholePool, [&](RawPool& p, auto& l, auto&, auto&) { p.setWord32(l.stateWord, 0); }},
        {"state word 1", wholePool, [&](RawPool& p, auto& l, auto&, auto&) { p.setWord32(l.stateWord, 1); }},
        {"state word 3", wholePool, [&](RawPool& p, auto& l, auto&, auto&) { p.setWord32(l.stateWord, 3); }},
        {"named index root far away", wholePool,
         [&](RawPool& p, auto& l, auto&, auto&) { p.setWord(l.namedIndexHeader, p.word(l.namedIndexHeader) + kFar); }},
        {"named index entry's left link", wholePool,
         [&](RawPool& p, auto&, auto& s, auto&) { p.setWord(s.indexNode + 8, 0x12340); }},
        {"named index entry's parent link", wholePool,
         [&](RawPool& p, auto&, auto&, auto& r) { p.setWord(r.indexNode, 1); }},
        {"named index entry's value size", wholePool,
         [&](RawPool& p, auto&, auto& s, auto&) { p.setWord(s.indexNode + 24, 1 << 20); }},
        {"list's allocator pointer", wholePool,
         [&](RawPool& p, auto&, auto& s, auto&) { p.setWord(s.list, p.word(s.list) + 4096); }},
        {"free-block tree root far away", wholePool,
         [&](RawPool& p, auto& l, auto&, auto&) { p.setWord(l.freeTreeHeader, kFar); }},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.what);
        makePool();
        const PoolOffsets layout = describePool(mNames->pool());
        {
            RawPool raw(mNames->pool());
            ASSERT_TRUE(raw);
            k.write(raw, layout, listAt(layout, mNames->connectionList()), listAt(layout, mRequester));
        }
        const int expectSession = (k.scope & sessionList) != 0 ? 1 : 0;
        const int expectRequests = (k.scope & requestList) != 0 ? 1 : 0;
        // A child does the work, so that a crash or a hang is a failed case and
        // not the end of the run; each case's waits stay bounded.
        const auto start = std::chrono::steady_clock::now();
        const int code = runInChild([&] {
            const int s = tryEverything(mNames->connectionList(), mNames->pool(), false);
            const int r = tryEverything(mRequester, mNames->pool(), true);
            return s + 4 * r;
        });
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(code, expectSession + 4 * expectRequests)
            << "-1: crashed or hung; else session + 4 x requests, each 0 "
               "(worked), 1 (found corrupt), 2 (mixed)";
        EXPECT_LT(elapsed, std::chrono::seconds(5)); // no lock is held: nothing waits
        // The host's way out: a new pool under the name.
        makePool();
        EXPECT_EQ(tryEverything(mNames->connectionList(), mNames->pool(), false), 0);
    }
}

TEST_F(PoolAuditTest, PoolLockedByAKilledProcessDelaysOthersByTheBound)
{
    const PoolOffsets layout = describePool(mNames->pool());
    for (const std::size_t mutex : {layout.allocatorMutex, layout.indexMutex})
        for (const bool killed : {true, false})
        {
            SCOPED_TRACE(mutex == layout.allocatorMutex ? "allocator mutex" : "named-object mutex");
            SCOPED_TRACE(killed ? "held by a killed process" : "locked value written");
            makePool();
            if (killed)
            {
                // A process killed while it holds the pool's lock (inside an
                // allocation) never releases it.
                const pid_t child = startChild([&] {
                    RawPool raw(mNames->pool());
                    if (!raw || ::pthread_mutex_lock(raw.mutexAt(mutex)) != 0)
                        return 1;
                    ::raise(SIGKILL);
                    return 2;
                });
                EXPECT_EQ(waitChild(child), -1);
            }
            else
            {
                RawPool(mNames->pool()).setWord32(mutex, 1);
            }

            // The wait is a deadline on the realtime clock (that of
            // pthread_mutex_timedlock): it is at least the bound on that
            // clock, and given up for the lock, not for another error.
            const auto start = std::chrono::steady_clock::now();
            const auto wallStart = std::chrono::system_clock::now();
            std::string why;
            try
            {
                ConnectionListPtr(mNames->connectionList(), mNames->pool());
            }
            catch (const PoolCorrupt& e)
            {
                why = e.what();
            }
            const auto waited = std::chrono::steady_clock::now() - start;
            const auto wallWaited = std::chrono::system_clock::now() - wallStart;
            EXPECT_NE(why.find("not free within"), std::string::npos) << "thrown: " << why;
            EXPECT_GE(wallWaited, std::chrono::milliseconds(kPoolLockProbeMS - 10))
                << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms on the steady clock";
            // One probe's wait, not two and not Boost's own second (which
            // would throw something else): the rest is the open and the
            // audit, several times slower under a sanitizer.
#if defined(QP_ASAN) || defined(QP_TSAN)
            constexpr int kWorkMS = 2000;
#else
            constexpr int kWorkMS = 500;
#endif
            EXPECT_LT(waited, std::chrono::milliseconds(2 * kPoolLockProbeMS + kWorkMS));
            // The host's rebuild gives everyone a pool with free locks.
            makePool();
            EXPECT_NO_THROW(ConnectionListPtr(mNames->connectionList(), mNames->pool()).append(directLink("a", "z")));
        }
}

TEST_F(PoolAuditTest, BusyPoolsPassTheirAudit)
{
    // Many lists grown and shrunk in a shuffled order leave a fragmented heap
    // and a deep free-block tree: the audit must accept every state Boost
    // leaves behind.
    std::mt19937 random(1234);
    std::vector<std::string> names;
    for (int i = 0; i < 24; ++i)
        names.push_back(uniqueName("list"));
    for (int step = 0; step < 400; ++step)
    {
        const std::string& name = names[random() % names.size()];
        ConnectionListPtr list(name, mNames->pool());
        switch (random() % 4)
        {
        case 0:
            if (!list.exists())
                ConnectionListPtr(name, mNames->pool(), ConnectionListPtr::Mode::constructNew);
            break;
        case 1:
            for (int n = static_cast<int>(random() % 8); n >= 0 && list.exists(); --n)
                ASSERT_TRUE(list.append(directLink(name, std::to_string(random() % 5))));
            break;
        case 2: {
            const std::string drop = std::to_string(random() % 5);
            list.eraseIf([&](const Connection& c) { return c.mTarget == drop.c_str(); });
            break;
        }
        default:
            if (random() % 4 == 0)
                list.destroy();
            break;
        }
    }
    const PoolOffsets layout = describePool(mNames->pool());
    EXPECT_GE(layout.lists.size(), 3u);
}

TEST_F(PoolAuditTest, RandomWritesIntoTheBookkeepingNeverCrash)
{
    // Values a stray write leaves: zero, all ones, extremes, far and near
    // offsets, small changes of what was there.
    const std::uint64_t values[] = {0,
                                    ~std::uint64_t(0),
                                    1,
                                    2,
                                    3,
                                    std::uint64_t(INT64_MAX),
                                    std::uint64_t(INT64_MIN),
                                    std::uint64_t(1) << 44,
                                    std::uint64_t(-(std::int64_t(1) << 44)),
                                    0x7ff8000000000000ull /* NaN */,
                                    16,
                                    std::uint64_t(-16)};
    const int rounds = 100;
    const pid_t child = startChild([&] {
        std::mt19937_64 random(77);
        for (int round = 0; round < rounds; ++round)
        {
            makePool();
            const PoolOffsets layout = describePool(mNames->pool());
            std::vector<std::size_t> targets = {layout.stateWord,
                                                layout.freeTreeHeader,
                                                layout.freeTreeHeader + 8,
                                                layout.freeTreeHeader + 16,
                                                layout.namedIndexHeader,
                                                layout.namedIndexHeader + 8,
                                                layout.namedIndexHeader + 16};
            for (std::size_t o = 16 + 40; o < 16 + 200; o += 8)
                if (o < layout.indexMutex || o >= layout.indexMutex + 40)
                    targets.push_back(o); // the managers' counts, sizes and trees (the mutexes have their own test)
            for (const auto& l : layout.lists)
            {
                for (std::size_t o = 0; o < 64; o += 8)
                    targets.push_back(l.indexNode + o); // index links, block header, list object
                targets.push_back(l.indexNode - 8);
                for (std::size_t n : l.nodes)
                    for (std::size_t o :
                         {std::size_t(0), std::size_t(8), n == l.nodes.front() ? std::size_t(-8) : std::size_t(-16)})
                        targets.push_back(n + o);
            }
            {
                RawPool raw(mNames->pool());
                for (int w = 0; w < 1 + static_cast<int>(random() % 3); ++w)
                {
                    const std::size_t at = targets[random() % targets.size()];
                    std::uint64_t v = values[random() % std::size(values)];
                    if (random() % 3 == 0)
                        v = raw.word(at) + (random() % 65) - 32;
                    raw.setWord(at, v);
                }
            }
            tryEverything(mNames->connectionList(), mNames->pool(), false);
            tryEverything(mRequester, mNames->pool(), true);
        }
        mPool.reset(); // the child ends without destructors
        return 0;
    });
    // A few seconds alone; the bound is for a loaded machine, a hang is for
    // ever. The thread sanitizer's run took over 60 s on two busy cores.
#if defined(QP_ASAN) || defined(QP_TSAN)
    constexpr int kBoundMS = 240000;
#else
    constexpr int kBoundMS = 60000;
#endif
    EXPECT_EQ(waitChild(child, kBoundMS), 0) << "-1: a write crashed or hung an operation";
}

} // namespace

} // namespace pool_audit_test
