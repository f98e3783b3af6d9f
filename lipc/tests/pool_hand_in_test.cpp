// A client's request list handed in and taken back (ConnectionPool::setList):
// the pool is read into private memory, that one list changed there and the
// copy put in place. Many joins and leaves keep a pool that passes its audit,
// every list as it was last handed in and the pool's free space; a list of
// another party that fails its walk, or mutexes another party wrote into,
// never reach the new pool.

#include "lipc/lipc_connection.h"
#include "lipc/lipc_connection_pool.h"
#include "raw_pool.h"
#include "shm_test_support.h"

#include <cstdio>
#include <map>
#include <pthread.h>
#include <random>
#include <string>
#include <vector>

using namespace lipctest;
// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace pool_hand_in_test {
using namespace LIPC;

namespace {

// A plug-in's id has a UUID's 36 characters.
std::string clientId(int k)
{
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", 0xc0de0000u + static_cast<unsigned>(k), k);
    return id;
}

using Model = std::map<std::string, std::vector<Connection>>;

// The pool's lists against the model: names, order of the records, their
// ends. "" when they agree.
std::string differences(const PoolSnapshot& read, const std::string& sessionList, const Model& model)
{
    if (!read.unsound.empty())
        return "unsound list " + read.unsound.front().name + ": " + read.unsound.front().problem;
    if (read.lists.empty() || read.lists.front().name != sessionList)
        return "session list not first";
    if (read.lists.size() != model.size())
        return std::to_string(read.lists.size()) + " lists, expected " + std::to_string(model.size());
    for (const PoolList& l : read.lists)
    {
        const auto expected = model.find(l.name);
        if (expected == model.end())
            return "list " + l.name + " not expected";
        if (l.records.size() != expected->second.size())
            return "list " + l.name + " holds " + std::to_string(l.records.size()) + " records, expected "
                   + std::to_string(expected->second.size());
        for (std::size_t i = 0; i < l.records.size(); ++i)
            if (l.records[i].mSource != expected->second[i].mSource
                || l.records[i].mTarget != expected->second[i].mTarget)
                return "list " + l.name + " record " + std::to_string(i) + " is " + l.records[i].mSource.str() + " -> "
                       + l.records[i].mTarget.str();
    }
    return {};
}

class PoolHandInTest : public ShmTest
{
protected:
    void SetUp() override
    {
        ShmTest::SetUp();
        makePool();
    }

    // A pool of its own with a session list of three connections.
    void makePool()
    {
        mPool.reset();
        mModel.clear();
        mNames = std::make_unique<SessionNames>(uniquePrefix());
        mPool = std::make_unique<ConnectionPool>(mNames->pool(), mNames->connectionList());
        mModel[mNames->connectionList()] = {directLink("a", "b"), directLink("a", "c"), directLink("b", "c")};
        ConnectionPool::publish(mNames->pool(), {PoolList{mNames->connectionList(), mModel[mNames->connectionList()]}});
    }

    void handIn(const std::string& id, const std::vector<Connection>* records)
    {
        ConnectionPool::setList(mNames->pool(), mNames->connectionList(), id, records);
        if (records != nullptr)
            mModel[id] = *records;
        else
            mModel.erase(id);
    }
    std::string check() const
    {
        return differences(readPool(mNames->pool(), mNames->connectionList()), mNames->connectionList(), mModel);
    }
    std::size_t freeBytes() const
    {
        return ConnectionListPtr(mNames->connectionList(), mNames->pool()).poolFreeBytes();
    }

    std::unique_ptr<SessionNames> mNames;
    std::unique_ptr<ConnectionPool> mPool;
    Model mModel;
};

TEST_F(PoolHandInTest, JoinsAndLeavesKeepEveryListAndTheFreeSpace)
{
    const std::size_t freeAtStart = freeBytes();
    std::mt19937 random(51);
    // Lists of 0 to 6 records for 60 ids: handed in, handed in again with
    // other records (a client that registers again), taken back, taken back
    // when there is none. Now and then the host puts a whole new pool of the
    // same lists in place, as its merges do: edits go on in that one.
    for (int step = 0; step < 600; ++step)
    {
        SCOPED_TRACE(step);
        const std::string id = clientId(static_cast<int>(random() % 60));
        if (random() % 3 == 0)
        {
            handIn(id, nullptr);
        }
        else
        {
            std::vector<Connection> records;
            for (int k = static_cast<int>(random() % 7); k > 0; --k)
                records.push_back(directLink(id, "t" + std::to_string(step) + "-" + std::to_string(k)));
            handIn(id, &records);
        }
        if (step % 97 == 0)
        {
            std::vector<PoolList> lists;
            for (const PoolList& l : readPool(mNames->pool(), mNames->connectionList()).lists)
                lists.push_back(l);
            ConnectionPool::publish(mNames->pool(), lists);
        }
        ASSERT_EQ(check(), "");
    }
    // The bookkeeping of the pool (allocator, free blocks, named index) as
    // another party's audit sees it.
    const PoolOffsets layout = describePool(mNames->pool());
    EXPECT_EQ(layout.lists.size(), mModel.size());

    // Every list taken back: every node and name handed in was freed.
    for (const auto& [name, records] : Model(mModel))
        if (name != mNames->connectionList())
            handIn(name, nullptr);
    EXPECT_EQ(check(), "");
    EXPECT_EQ(freeBytes(), freeAtStart);
}

TEST_F(PoolHandInTest, ListsThatFailTheirWalkAndWrittenMutexesStayOutOfTheNewPool)
{
    const std::string own = clientId(1), other = clientId(2), bystander = clientId(3);
    struct Case
    {
        const char* what;
        const char* hostile; // the list whose root is aimed at the session list's first node
        bool corruptMutexes; // the pool's mutexes hold another party's bytes (their lock words free)
        bool handInWorks;    // else PoolCorrupt, and the pool stays as it was
    };
    const Case cases[] = {
        {"own list holds a node of the session list: replaced", "own", false, true},
        {"another list holds a node of the session list: left to the host", "other", false, false},
        {"mutexes written into, lock words free", nullptr, true, true},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.what);
        makePool();
        const std::vector<Connection> two{directLink(own, "x"), directLink(own, "y")}, one{directLink(bystander, "z")};
        handIn(own, &two);
        handIn(other, &one);
        handIn(bystander, &one);
        const PoolOffsets layout = describePool(mNames->pool());
        {
            RawPool raw(mNames->pool());
            ASSERT_TRUE(raw);
            if (k.hostile != nullptr)
            {
                std::size_t root = 0, node = 0;
                for (const auto& l : layout.lists)
                {
                    if (l.name == (std::string(k.hostile) == "own" ? own : other))
                        root = l.root;
                    if (l.name == mNames->connectionList())
                        node = l.nodes.front();
                }
                ASSERT_NE(root, 0u);
                raw.setWord(root, node - root);
                raw.setWord(root + 8, node - (root + 8));
            }
            if (k.corruptMutexes)
                for (std::size_t at : {layout.allocatorMutex, layout.indexMutex})
                    for (std::size_t word = 4; word < sizeof(pthread_mutex_t); word += 4)
                        raw.setWord32(at + word, 0x7fffff00u + static_cast<std::uint32_t>(word));
        }
        const std::vector<Connection> three{directLink(own, "p"), directLink(own, "q"), directLink(own, "r")};
        // In a child: a crash or a hang is a failed case, not the end of the run.
        const int code = runInChild([&] {
            try
            {
                ConnectionPool::setList(mNames->pool(), mNames->connectionList(), own, &three);
            }
            catch (const PoolCorrupt&)
            {
                return 1;
            }
            // The new pool's locks as Boost takes them, and its audit.
            ConnectionListPtr(bystander, mNames->pool()).append(directLink(bystander, "w"));
            return describePool(mNames->pool()).lists.size() == 4 ? 0 : 2;
        });
        ASSERT_EQ(code, k.handInWorks ? 0 : 1)
            << "-1: crashed or hung; 1: PoolCorrupt; 2: lists lost; 99: another exception";
        if (k.handInWorks)
        {
            mModel[own] = three;
            mModel[bystander].push_back(directLink(bystander, "w"));
            EXPECT_EQ(check(), "");
        }
        else
        {
            const PoolSnapshot read = readPool(mNames->pool(), mNames->connectionList());
            ASSERT_EQ(read.unsound.size(), 1u);
            EXPECT_EQ(read.unsound.front().name, other);
        }
    }
}

} // namespace

} // namespace pool_hand_in_test
