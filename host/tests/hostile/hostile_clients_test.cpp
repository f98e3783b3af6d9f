// Clients that misbehave against a real Q3DHost and a good pair (a sender
// wired {0 to 0}, {1 to 1} into a receiver): a client on another block
// clock, an unregistration handed in for another client's id, a holder of
// the registration lock stopped past the host's break, an id whose derived
// names are the session's, a corrupt ring index, overwritten
// version word, heartbeat, entry mode and slice layout, and clients killed
// while they join. In each row the host lives on, a new client joins, the
// pair is sample-exact again within 2 s (or never disturbed), SIGTERM ends
// the host within 5 s and nothing of the session is left.

#include "host_test_support.h"

#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_records_client.h"
#include "lipc/lipc_records_session.h"
#include "lipc/lipc_records_slices.h"
#include "lipc/lipc_semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <atomic>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace hostile_clients_test {

using hosttest::msSince;
using hosttest::nowMS;
using hosttest::Process;
using hosttest::sanitizerReported;

class ClientsSession : public hosttest::PairTest
{
public:
    using HostTest::command;
    using HostTest::mClientIds;
    using HostTest::mNames;
    using HostTest::newClientId;
    using HostTest::sessionSemaphores;
    using HostTest::startClient;
    using HostTest::startHost;
    using HostTest::startProbe;
    using HostTest::waitForCount;
    using PairTest::mHost;
    using PairTest::mReceiver;
    using PairTest::mReceiverId;
    using PairTest::mSender;
    using PairTest::mSenderId;

    LIPC::ShmManagedOpen<LIPC::SessionBuffer> session() const
    {
        return LIPC::ShmManagedOpen<LIPC::SessionBuffer>(mNames.session().c_str());
    }

    std::uint64_t heartbeat() const
    {
        LIPC::ShmManagedOpen<LIPC::SessionBuffer> s(mNames.session().c_str());
        return s.isAttached() ? s->heartbeat() : 0;
    }

    // Hands in a request for `id` as a client would: the lock, the header,
    // the post, the answer; with `takeList`, `id`'s request list leaves the
    // pool first, as that client's own leave takes it.
    bool handIn(const std::string& id, bool registerIt, bool takeList = false)
    {
        LIPC::SemaphoreHandle lock(
            LIPC::SessionBuffer::semaphoreName(mNames, LIPC::SessionBuffer::kClientsCanRegisterSuffix), 1);
        LIPC::SemaphoreHandle wake(LIPC::SessionBuffer::semaphoreName(mNames, LIPC::SessionBuffer::kRegistrationSuffix),
                                   0);
        LIPC::SemaphoreHandle ended(
            LIPC::SessionBuffer::semaphoreName(mNames, LIPC::SessionBuffer::kRegistrationEndedSuffix), 0);
        LIPC::ShmManagedOpen<LIPC::SessionBuffer> s(mNames.session().c_str());
        if (!s.isAttached() || lock.timedTake(5000) != LIPC::WaitResult::taken)
            return false;
        ended.clear();
        if (takeList)
            LIPC::ConnectionPool::setList(mNames.pool(), mNames.connectionList(), id, nullptr);
        s->setRequest(LIPC::ClientID(id), registerIt);
        wake.post();
        return ended.timedTake(5000) == LIPC::WaitResult::taken;
    }

    void expectHostLives()
    {
        const std::uint64_t before = heartbeat();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_NE(heartbeat(), before) << "the heartbeat stood still\n" << mHost->output();
    }

    void expectJoin()
    {
        Process& joiner = startClient(newClientId(), {"--mode", "1", "--send", "2"});
        EXPECT_TRUE(joiner.waitFor("established", hosttest::kJoinMs)) << joiner.output() << mHost->output();
        joiner.signal(SIGTERM);
        EXPECT_EQ(joiner.wait(5000 * hosttest::kSlow), 0) << joiner.output();
    }

    void expectOrderlyStop(const std::vector<Process*>& others = {})
    {
        const auto start = std::chrono::steady_clock::now();
        mHost->signal(SIGTERM);
        EXPECT_EQ(mHost->wait(5000 * hosttest::kSlow), 0) << "after " << msSince(start) << " ms\n" << mHost->output();
        EXPECT_FALSE(sanitizerReported(mHost->output())) << mHost->output();
        std::vector<Process*> clients{mReceiver, mSender};
        clients.insert(clients.end(), others.begin(), others.end());
        for (Process* client : clients)
        {
            client->signal(SIGTERM);
            EXPECT_EQ(client->wait(5000 * hosttest::kSlow), 0) << client->output();
            EXPECT_FALSE(sanitizerReported(client->output())) << client->output();
        }
    }

    // Index of the entry holding `id`, -1 when none does.
    int entryOf(const std::string& id) const
    {
        LIPC::ShmManagedOpen<LIPC::SessionBuffer> s(mNames.session().c_str());
        if (!s.isAttached())
            return -1;
        const int i = s->getClientIndex(LIPC::ClientID(id));
        return i < LIPC::SessionBuffer::kClientCount ? i : -1;
    }

    std::vector<Process*> mExtra; // stopped with the pair
};

struct ClientsRow
{
    const char* name;
    std::function<void(ClientsSession&)> act;
    std::function<void(ClientsSession&)> afterPair = {}; // checked once the pair was heard
};

class ClientsRows : public ClientsSession, public ::testing::WithParamInterface<ClientsRow>
{
};

TEST_P(ClientsRows, OnlyTheMisbehavingClientPays)
{
    ASSERT_TRUE(startPair()) << mHost->output() << mReceiver->output() << mSender->output();
    GetParam().act(*this);
    const long long at = nowMS();
    expectHostLives();
    expectPairExact(at);
    if (GetParam().afterPair)
        GetParam().afterPair(*this);
    expectJoin();
    expectOrderlyStop(mExtra);
}

void aheadBy(ClientsSession& t, const std::string& offset)
{
    Process& flood = t.startClient(t.newClientId(), {"--mode", "3", "--send", "2", "--return", "2", "--flood", offset});
    ASSERT_TRUE(flood.waitFor("established", hosttest::kJoinMs)) << flood.output();
    EXPECT_TRUE(t.mHost->waitFor("run on another clock", hosttest::kJoinMs)) << t.mHost->output();
    EXPECT_EQ(t.mHost->count("run on another clock"), 1) << "one WARN per registration\n" << t.mHost->output();
    t.mExtra.push_back(&flood);
}

// Writes `value` into the int32 at `offset` of the receiver's session entry.
void writeEntryInt(ClientsSession& t, const std::string& id, std::size_t offset, std::int32_t value)
{
    const int index = t.entryOf(id);
    ASSERT_GE(index, 0);
    LIPC::ShmManagedOpen<LIPC::SessionBuffer> s(t.mNames.session().c_str());
    ASSERT_TRUE(s.isAttached());
    auto* field = reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(s->getClientEntry(index)) + offset);
    std::atomic_ref<std::int32_t>(*field).store(value);
}

const ClientsRow kClientsRows[] = {
    {"ClockTenSecondsAhead", [](ClientsSession& t) { aheadBy(t, "480000"); }},
    {"ClockTwoToTheFortySamplesAhead", [](ClientsSession& t) { aheadBy(t, std::to_string(1LL << 40)); }},
    {"UnregistrationForAnotherClientsId",
     [](ClientsSession& t) {
         // The receiver lives and holds its request list: it did not ask.
         ASSERT_TRUE(t.handIn(t.mReceiverId, false));
         EXPECT_TRUE(t.mHost->waitFor("unregistration of " + t.mReceiverId + " refused", hosttest::kJoinMs))
             << t.mHost->output();
         EXPECT_GE(t.entryOf(t.mReceiverId), 0);
     },
     [](ClientsSession& t) {
         EXPECT_EQ(t.mReceiver->count("altered by another party"), 0) << t.mReceiver->output();
         EXPECT_EQ(t.mReceiver->count("established id="), 1) << t.mReceiver->output();
     }},
    {"UnregistrationForAnotherClientsIdWithItsListTaken",
     [](ClientsSession& t) {
         // Written exactly as the receiver's own leave: the host cannot tell
         // it, the receiver finds its entry gone and registers again, and
         // the sender's connection to it waited in the session list.
         ASSERT_TRUE(t.handIn(t.mReceiverId, false, true));
         EXPECT_TRUE(t.mReceiver->waitFor("altered by another party (entry gone)", hosttest::kJoinMs))
             << t.mReceiver->output();
         EXPECT_TRUE(ClientsSession::waitForCount(*t.mReceiver, "established", 2, hosttest::kJoinMs))
             << t.mReceiver->output();
     }},
    {"EntryClearedUnderTheClient",
     [](ClientsSession& t) {
         const int index = t.entryOf(t.mReceiverId);
         ASSERT_GE(index, 0);
         {
             LIPC::ShmManagedOpen<LIPC::SessionBuffer> s(t.mNames.session().c_str());
             s->getClientEntry(index)->clear();
         }
         EXPECT_TRUE(t.mReceiver->waitFor("altered by another party (entry gone)", hosttest::kJoinMs))
             << t.mReceiver->output();
         EXPECT_TRUE(ClientsSession::waitForCount(*t.mReceiver, "established", 2, hosttest::kJoinMs))
             << t.mReceiver->output();
     }},
    {"EntryModeOverwritten",
     [](ClientsSession& t) {
         writeEntryInt(t, t.mReceiverId, offsetof(LIPC::ClientEntry, mMode), 0);
         EXPECT_TRUE(t.mReceiver->waitFor("(entry mode)", hosttest::kJoinMs)) << t.mReceiver->output();
         EXPECT_TRUE(ClientsSession::waitForCount(*t.mReceiver, "established", 2, hosttest::kJoinMs))
             << t.mReceiver->output();
     }},
    {"SliceChannelOffsetOverwritten",
     [](ClientsSession& t) {
         LIPC::ShmManagedOpen<LIPC::SHMSlices> send((t.mSenderId + LIPC::SHMSlices::kSendSuffix).c_str());
         ASSERT_TRUE(send.isAttached());
         std::atomic_ref<std::int32_t>(send->mSlices[1].mChannelOffset).store(8);
         EXPECT_TRUE(t.mSender->waitFor("(send slices)", hosttest::kJoinMs)) << t.mSender->output();
         EXPECT_TRUE(ClientsSession::waitForCount(*t.mSender, "established", 2, hosttest::kJoinMs))
             << t.mSender->output();
     }},
    {"RingWriteIndexIntMax",
     [](ClientsSession& t) {
         {
             LIPC::ShmManagedOpen<LIPC::ClientBuffer> buffer(t.mReceiverId.c_str());
             ASSERT_TRUE(buffer.isAttached());
             std::atomic_ref<std::int32_t>(buffer->mWriteIndex).store(INT_MAX);
         }
         LIPC::SemaphoreHandle(LIPC::SessionBuffer::semaphoreName(t.mNames, LIPC::SessionBuffer::kNewAudioDataSuffix),
                               0)
             .post();
         EXPECT_TRUE(t.mReceiver->waitFor("(block-time ring)", hosttest::kJoinMs)) << t.mReceiver->output();
     }},
    {"VersionWordSetToFour",
     [](ClientsSession& t) {
         {
             LIPC::ShmManagedOpen<LIPC::VersionBuffer> version(t.mNames.version().c_str());
             ASSERT_TRUE(version.isAttached());
             std::atomic_ref<std::int32_t>(version->mVersion).store(4);
         }
         EXPECT_TRUE(t.mHost->waitFor("version segment altered: rewritten", hosttest::kJoinMs)) << t.mHost->output();
     }},
    {"HeartbeatZeroThenNearTheTop",
     [](ClientsSession& t) {
         for (const std::uint64_t v : {std::uint64_t{0}, ~std::uint64_t{0} - 5})
         {
             {
                 LIPC::ShmManagedOpen<LIPC::SessionBuffer> s(t.mNames.session().c_str());
                 s->setHeartbeat(v);
             }
             std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         }
         EXPECT_FALSE(t.mReceiver->has("disconnected")) << t.mReceiver->output();
         EXPECT_EQ(t.mReceiver->count("established id="), 1) << t.mReceiver->output();
     }},
    {"LockHolderStoppedPastTheBreak",
     [](ClientsSession& t) {
         // A holder stopped (a debugger, SIGSTOP) with the registration lock:
         // the host breaks the lock after 5 s and a newcomer registers; the
         // holder, continued, claims an entry and hands in its request under
         // the generation it took the lock at. The host serves it not, the
         // newcomer keeps its entry and its registration.
         const std::string holderId = t.newClientId();
         Process& holder = t.startProbe("stale-holder", holderId, 10000);
         ASSERT_TRUE(holder.waitFor("holding generation", 10000)) << holder.output();
         ASSERT_TRUE(t.mHost->waitFor("registration lock held 5 s without a request, released", 15000))
             << t.mHost->output();
         const std::string newcomerId = t.newClientId();
         Process& newcomer = t.startClient(newcomerId, {"--mode", "1", "--send", "2"});
         ASSERT_TRUE(newcomer.waitFor("established", hosttest::kJoinMs)) << newcomer.output() << t.mHost->output();
         const int index = t.entryOf(newcomerId);
         ASSERT_GE(index, 0);
         holder.signal(SIGCONT);
         EXPECT_TRUE(holder.waitFor("no answer", hosttest::kJoinMs)) << holder.output();
         EXPECT_EQ(holder.wait(5000), 0) << holder.output();
         EXPECT_FALSE(holder.has("entry " + std::to_string(index) + "\n")) << holder.output();
         EXPECT_TRUE(t.mHost->has("written under a registration lock broken since: ignored")) << t.mHost->output();
         // Three of the newcomer's passes (500 ms each) check its entry.
         const int passes = newcomer.count("established");
         std::this_thread::sleep_for(std::chrono::milliseconds(1600));
         EXPECT_EQ(t.entryOf(newcomerId), index);
         EXPECT_EQ(newcomer.count("established"), passes) << newcomer.output();
         EXPECT_FALSE(newcomer.has("altered by another party")) << newcomer.output();
         EXPECT_FALSE(t.mHost->has("BUT NO such id")) << t.mHost->output();
         EXPECT_FALSE(t.mHost->has("CLIENT REGISTRATION (" + holderId + ")")) << t.mHost->output();
         t.mExtra.push_back(&newcomer);
     }},
    {"IdNamingASessionSegment",
     [](ClientsSession& t) {
         // Platform names keep the whole name, so no id names a session
         // semaphore any more; one that is a session segment's name is
         // still refused.
         const std::string id = t.mNames.noConnect();
         ASSERT_TRUE(LIPC::isValidClientId(id.c_str()));
         ASSERT_TRUE(LIPC::SessionBuffer::clientIdCollides(t.mNames, id));
         // Our client takes another id; a request handed in by hand is refused.
         Process& c = t.startClient(id, {"--mode", "1", "--send", "2"});
         EXPECT_TRUE(c.waitFor("established", hosttest::kJoinMs)) << c.output();
         EXPECT_TRUE(c.has("refused client id") || c.has("names a session object: a fresh id taken")) << c.output();
         EXPECT_FALSE(c.has("established id=" + id)) << c.output();
         ASSERT_TRUE(t.handIn(id, true));
         EXPECT_TRUE(t.mHost->waitFor("client id " + id + " names a session object: refused", hosttest::kJoinMs))
             << t.mHost->output();
         c.kill(SIGKILL);
         std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a reaping pass
         for (const std::string& name : t.sessionSemaphores())
             EXPECT_TRUE(hosttest::fileExists(hosttest::semaphoreFile(name))) << name << " was removed";
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClientsRows, ::testing::ValuesIn(kClientsRows),
                         [](const ::testing::TestParamInfo<ClientsRow>& row) { return std::string(row.param.name); });

// Ten processes of 20 clients each, killed 0.2 to 1.5 s after they start
// while some still queue to register; then the host stops in order, and
// nothing of the session is left (the fixture checks segments, semaphores,
// the pool and the lock file as it tears down).
TEST_F(ClientsSession, ClientsKilledWhileTheyJoinLeaveNothing)
{
    ASSERT_TRUE(startPair()) << mHost->output();
    std::mt19937 random(11);
    std::vector<Process*> killed;
    for (int p = 0; p < 10; ++p)
    {
        const std::string base = newClientId();
        for (int k = 0; k < 20; ++k)
            mClientIds.insert(base + "-" + std::to_string(k));
        killed.push_back(&startClient(base, {"--mode", "1", "--send", "2", "--clients", "20"}, false));
    }
    const auto started = std::chrono::steady_clock::now();
    std::vector<int> at;
    for (std::size_t i = 0; i < killed.size(); ++i)
        at.push_back(200 + static_cast<int>(random() % 1300));
    for (std::size_t i = 0; i < killed.size(); ++i)
    {
        while (msSince(started) < at[i])
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        killed[i]->kill(SIGKILL);
    }
    const long long at2 = nowMS();
    expectHostLives();
    expectPairExact(at2);
    expectJoin();
    // The orderly stop reaps what the kills left.
    const auto start = std::chrono::steady_clock::now();
    mHost->signal(SIGINT);
    EXPECT_EQ(mHost->wait(5000 * hosttest::kSlow), 0) << "after " << msSince(start) << " ms\n" << mHost->output();
    for (Process* client : {mReceiver, mSender})
    {
        client->signal(SIGTERM);
        EXPECT_EQ(client->wait(5000), 0) << client->output();
    }
    EXPECT_TRUE(leftovers().empty()) << join(leftovers());
}

// A client whose host stops answering (stopped, not ended) ends its stop
// within 2 s.
TEST_F(ClientsSession, ClientStopEndsWithinTwoSecondsWhenTheHostIsSilent)
{
    ASSERT_TRUE(startPair()) << mHost->output();
    mHost->signal(SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    mReceiver->signal(SIGTERM);
    EXPECT_EQ(mReceiver->wait(10000), 0) << mReceiver->output();
    const long long took = msSince(start);
    // The promise is the client's own stop: its leave gives up within 2 s.
    // The process around it (the signal's delivery, the audio thread's end,
    // the exit) takes what the machine's load gives it, so the whole is only
    // bounded loosely.
    const std::string out = mReceiver->output();
    const std::size_t at = out.find("session stop ms=");
    ASSERT_NE(at, std::string::npos) << out;
    const long sessionStop = std::atol(out.c_str() + at + 16);
    EXPECT_LE(sessionStop, 2000) << out;
    EXPECT_LE(took, 8000) << out;
    RecordProperty("stop_ms", static_cast<int>(took));
    RecordProperty("session_stop_ms", static_cast<int>(sessionStop));
    mHost->signal(SIGCONT);
    mSender->signal(SIGTERM);
    EXPECT_EQ(mSender->wait(5000), 0) << mSender->output();
    mHost->signal(SIGTERM);
    EXPECT_EQ(mHost->wait(5000), 0) << mHost->output();
}

} // namespace hostile_clients_test
