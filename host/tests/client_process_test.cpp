// Real LIPC clients (lipc_clientd processes, and a client in this process)
// against a real Q3DHost: joining, keep-alive, leaving and rejoining.

#include "host_test_support.h"

#include "lipc/lipc_client.h"
#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_records_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

namespace client_process_test {

using hosttest::msSince;
using hosttest::Process;

using hosttest::kStarted;

// Expected byte size of one slice segment (send or return) for a channel count; it grows by a
// fixed step per channel. For example, 3 channels give 3656 + 3 × 24576 = 77384 bytes and 1
// channel gives 28232, which is what segmentSize must report for a client started with "--send 3
// --return 1".
constexpr std::size_t kSliceBytes(unsigned channels)
{
    return 3656 + 24576 * std::size_t(channels);
}

// Builds on HostTest, which starts processes, sends commands and waits for output. It adds readers
// for a client's printed id and dump answer, the host's session buffer, its shared connection
// list, and segment sizes by name.
class ClientProcess : public hosttest::HostTest
{
protected:
    // The id of the client's last registration ("" when none); remembered
    // for the leftover check.
    std::string registeredId(const Process& p)
    {
        // Captures everything after "established id=" up to the next space. It is static, so it is
        // compiled once for all calls.
        static const std::regex line("established id=([^ ]+) ");
        std::string id;
        const std::string out = p.output();
        // Walks every match so the last one is kept. A client that established twice under
        // different ids yields the later id.
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
            id = (*it)[1];
        // Only a real id is added to mClientIds, the set that the leftover check goes through.
        if (!id.empty())
            mClientIds.insert(id);
        return id;
    }

    // The lines of a "dump" command's answer.
    std::vector<std::string> dump(Process& p)
    {
        // Counting the markers before sending the command lets the wait target this answer's
        // "dump-end" rather than one from an earlier dump.
        const int before = p.count("dump-end");
        command(p, "dump");
        EXPECT_TRUE(waitForCount(p, "dump-end", before + 1));
        const std::string out = p.output();
        // The last "dump-end" marks this answer. The block starts at the last "\nid " before it,
        // so the result begins with the "id" line and stops before the marker.
        std::size_t end = out.rfind("dump-end");
        std::size_t begin = out.rfind("\nid ", end);
        std::vector<std::string> lines;
        // begin + 1 skips the newline. The length end - begin - 1 keeps everything up to the
        // marker's line.
        std::istringstream in(out.substr(begin + 1, end - begin - 1));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    // Heap-held so a test can open the session inside a scope and drop it at a chosen point. It
    // attaches by the session name from mNames.
    std::unique_ptr<LIPC::ShmManagedOpen<LIPC::SessionBuffer>> openSession()
    {
        return std::make_unique<LIPC::ShmManagedOpen<LIPC::SessionBuffer>>(mNames.session().c_str());
    }

    // Plays the host's graph: adds a connection to the session list.
    void addSessionConnection(LIPC::SessionBuffer& session, const std::string& source, const std::string& target)
    {
        // The host's registration mutex also guards the connection list. Holding it keeps this
        // append from interleaving with a host or client rewriting the list. A failed take ends
        // the helper through the assert before the list is touched.
        LIPC::SemaphoreHandle lock(session.mClientsCanRegisterMutex);
        ASSERT_EQ(lock.timedTake(5000), LIPC::WaitResult::taken);
        {
            // The inner scope closes the list before the post, so the list is given up while the
            // lock is still held.
            LIPC::ConnectionListPtr list(mNames.connectionList(), mNames.pool());
            // The third id is left empty. setDirect(true) makes the connection show as "direct=1"
            // in a client's dump.
            LIPC::Connection c{LIPC::ClientID(source), LIPC::ClientID(target), LIPC::ClientID()};
            c.setDirect(true);
            EXPECT_TRUE(list.append(c));
        }
        lock.post();
    }

    // Whether the session list holds source -> target.
    bool sessionHolds(LIPC::SessionBuffer& session, const std::string& source, const std::string& target)
    {
        // Same lock as addSessionConnection, but a timeout returns false so the caller's ASSERT
        // reports it.
        LIPC::SemaphoreHandle lock(session.mClientsCanRegisterMutex);
        if (lock.timedTake(5000) != LIPC::WaitResult::taken)
            return false;
        std::list<LIPC::Connection> held;
        {
            LIPC::ConnectionListPtr list(mNames.connectionList(), mNames.pool());
            // Only the copy is made under the lock. Matching runs on the copy after the post,
            // which keeps the lock held briefly.
            list.copyTo(held);
        }
        lock.post();
        for (const LIPC::Connection& c : held)
            if (c.mSource == source.c_str() && c.mTarget == target.c_str())
                return true;
        return false;
    }

    // Finds the System V segment whose key keyOf derives from the name. A result of 0 means no
    // such segment, which the stop tests use to show a segment is gone.
    std::size_t segmentSize(const std::string& name)
    {
        const int key = keyOf(name);
        for (const hosttest::Segment& s : hosttest::segments())
            if (s.key == key)
                return s.size;
        return 0;
    }

};

// --- no host, versions --------------------------------------------------------------

struct VersionCase
{
    // Written into the version segment before the client starts, when it is 0 or more.
    int version; // -1: no version segment
    // The number expected in the client's "version N" line; 0 means the client must print no
    // version line at all.
    int state;
};

// Runs one test per VersionCase, with the ClientProcess helpers available.
class ClientVersion : public ClientProcess, public ::testing::WithParamInterface<VersionCase>
{
};

// Without a host, a client started beside a missing or preset version segment must never connect,
// warn or log an error, and must exit 0 on "stop".
TEST_P(ClientVersion, WithoutAServingHostTheClientStaysOutAndQuiet)
{
    const VersionCase c = GetParam();
    // The segment is created only for version 0 or above. The unique_ptr keeps it attached until
    // the test ends.
    std::unique_ptr<LIPC::ShmManagedCreateOpen<LIPC::VersionBuffer>> version;
    if (c.version >= 0)
    {
        version = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::VersionBuffer>>(mNames.version().c_str());
        ASSERT_TRUE(version->isAttached());
        version->get()->mVersion = c.version;
    }
    Process& client = startClient(newClientId());
    // With state 0 there is no line to wait for, so the test goes straight to the quiet period.
    if (c.state != 0)
    {
        EXPECT_TRUE(client.waitFor("version " + std::to_string(c.state), 5000)) << client.output();
    }
    // The full second gives the client passes in which it could try to connect, so the absence of
    // "connected" below is meaningful.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    command(client, "stop");
    EXPECT_EQ(client.wait(), 0);
    const std::string out = client.output();
    EXPECT_EQ(out.find("connected\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("<WARN>"), std::string::npos) << out;
    EXPECT_EQ(out.find("<ERRO>"), std::string::npos) << out;
    if (c.state == 0)
    {
        // With no version segment, the client must not mention a version at all.
        EXPECT_EQ(out.find("version"), std::string::npos) << out;
    }
}

// Three cases: no segment and no line; version 4, expecting "version 3"; version 6, expecting
// "version 2".
INSTANTIATE_TEST_SUITE_P(Versions, ClientVersion,
                         ::testing::Values(VersionCase{-1, 0}, VersionCase{4, 3}, VersionCase{6, 2}));

// --- registration and stop ------------------------------------------------------------

TEST_F(ClientProcess, RegistersItsEntryAndSegmentsAndRemovesThemOnStop)
{
    // The host must be running before the client, because the client registers on its first
    // passes.
    Process& host = startHost();
    const std::string id = newClientId();
    // Every field set here by a flag is checked in the entry below.
    Process& client = startClient(id, {"--name", "Alpha", "--type", "TST1", "--mode", "3", "--send", "3", "--return", "1"});
    ASSERT_TRUE(client.waitFor("established", hosttest::kJoinMs)) << client.output();
    EXPECT_TRUE(host.waitFor("CLIENT REGISTRATION (" + id + ")", 3000)) << host.output();
    // Said by the client's main loop after "established", on its next turn.
    EXPECT_TRUE(client.waitFor("version 1", hosttest::kJoinMs)) << client.output();

    {
        auto session = openSession();
        ASSERT_TRUE(session->isAttached());
        const LIPC::ClientEntry* e = session->get()->getClientEntry(id.c_str());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->mClientType, LIPC::fourCC("TST1"));
        EXPECT_EQ(e->name(), "Alpha");
        EXPECT_EQ(e->mMode, 3);
        EXPECT_EQ(e->mSendChannelCount, 3);
        EXPECT_EQ(e->mReturnChannelCount, 1);
        // This test writes no offline parameter, so the 5.0 is what registration left in the
        // entry.
        EXPECT_EQ(e->offlineParameter(6), 5.0f);
    }
    // The client buffer is 1248 bytes under the bare id. The slices follow kSliceBytes for 3 send
    // channels and 1 return channel.
    EXPECT_EQ(segmentSize(id), 1248u);
    EXPECT_EQ(segmentSize(id + "-send"), kSliceBytes(3));
    EXPECT_EQ(segmentSize(id + "-return"), kSliceBytes(1));
    EXPECT_TRUE(hosttest::fileExists(hosttest::semaphoreFile(id + "SHMSliceBufferAccessMutex")));

    // A clean stop must undo every object the registration made: the segments, the semaphores, the
    // session entry and the request list.
    command(client, "stop");
    EXPECT_EQ(client.wait(), 0);
    EXPECT_TRUE(host.waitFor("CLIENT UNREGISTRATION (" + id + ")", 3000)) << host.output();
    for (const std::string& name : {id, id + "-send", id + "-return"})
        EXPECT_EQ(segmentSize(name), 0u) << name;
    for (const std::string& s : clientSemaphores(id))
        EXPECT_FALSE(hosttest::fileExists(hosttest::semaphoreFile(s))) << s;
    auto session = openSession();
    EXPECT_EQ(session->get()->getClientEntry(id.c_str()), nullptr);
    // The request list lives in the pool under the client's own id; exists() being false shows the
    // stop removed it.
    LIPC::ConnectionListPtr requests(id, mNames.pool());
    EXPECT_FALSE(requests.exists());
}

// A second client asking for an id that a live client holds is registered under a new UUID. Its
// configured "self" end is rewritten to that UUID.
TEST_F(ClientProcess, IdOfALiveClientIsReplacedByAFreshUuidInItsConnections)
{
    startHost();
    const std::string id = newClientId();
    Process& first = startClient(id);
    ASSERT_TRUE(first.waitFor("established", hosttest::kJoinMs)) << first.output();
    Process& second = startClient(id, {"--connect", "self,peer-x"});
    ASSERT_TRUE(second.waitFor("established", hosttest::kJoinMs)) << second.output();
    const std::string fresh = registeredId(second);
    // Checks the form of a random (version 4) UUID: lowercase hex, a "4" at the start of the third
    // group, and 8, 9, a or b at the start of the fourth.
    EXPECT_TRUE(std::regex_match(fresh, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
        << fresh;
    const std::vector<std::string> lines = dump(second);
    // "self" from --connect appears as the fresh id, with peer-x kept as given.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "conn " + fresh + " peer-x - direct=1 disc=0"), lines.end())
        << ::testing::PrintToString(lines);
    // The first client's last registration still uses the id it asked for.
    EXPECT_EQ(registeredId(first), id);
}

// SIGKILL gives the first client no chance to unregister. The next client with the same id is
// still registered under that id, not a fresh UUID.
TEST_F(ClientProcess, KilledClientsIdRegistersAgain)
{
    startHost();
    const std::string id = newClientId();
    Process& first = startClient(id);
    ASSERT_TRUE(first.waitFor("established", hosttest::kJoinMs)) << first.output();
    first.kill(SIGKILL);
    Process& again = startClient(id);
    ASSERT_TRUE(again.waitFor("established", hosttest::kJoinMs)) << again.output();
    EXPECT_EQ(registeredId(again), id);
}

TEST_F(ClientProcess, TakenNamesGetANumberSuffix)
{
    startHost();
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i)
    {
        Process& c = startClient(newClientId(), {"--name", "X"});
        ASSERT_TRUE(c.waitFor("established", hosttest::kJoinMs)) << c.output();
        const std::string out = c.output();
        // Takes the text after the first "name=" up to the end of its line; the 5 skips "name="
        // itself.
        const auto at = out.find("name=");
        names.push_back(out.substr(at + 5, out.find('\n', at) - at - 5));
    }
    // The first client keeps "X"; each later one gets the next free number suffix.
    EXPECT_EQ(names, (std::vector<std::string>{"X", "X (1)", "X (2)"}));
    // A rename while connected goes through the same rule.
    Process& last = *mProcesses.back();
    command(last, "name X (1)");
    // Renaming to "X (1)", which the second client holds, yields "X (1) (1)"; -1 is the result
    // code the client prints.
    EXPECT_TRUE(last.waitFor("name-result -1 X (1) (1)", 3000)) << last.output();
}

// --- host stop, host death ------------------------------------------------------------

TEST_F(ClientProcess, StoppedHostIsLeftWithinAPassAndANewHostIsJoined)
{
    Process& host = startHost();
    const std::string id = newClientId();
    Process& client = startClient(id);
    ASSERT_TRUE(client.waitFor("established", hosttest::kJoinMs)) << client.output();
    const auto start = std::chrono::steady_clock::now();
    // SIGINT asks the host to stop normally, so it can answer the client's leave.
    host.signal(SIGINT);
    // The wait is for the line; the bound is the promise: a told client
    // leaves within one pass (500 ms), and the stopping host answers its
    // leave at once.
    ASSERT_TRUE(client.waitFor("disconnected", 20000)) << client.output();
    const long long left = msSince(start);
    // A stopping host must be left in under 2 s. The wait bound above only limits a failing run.
    EXPECT_LT(left, 2000) << client.output() << host.output();
    EXPECT_EQ(host.wait(), 0);
    // Even while stopping, the host logged the client's unregistration.
    EXPECT_TRUE(host.has("CLIENT UNREGISTRATION (" + id + ")")) << host.output();

    startHost();
    // The same client process, never restarted, establishes a second time once a new host serves.
    EXPECT_TRUE(waitForCount(client, "established", 2, 10000)) << client.output();
    std::printf("[ figures ] left a stopped host after %lld ms\n", left);
}

TEST_F(ClientProcess, KilledHostIsNoticedByItsHeartbeatAndANewHostIsJoined)
{
    Process& host = startHost();
    Process& client = startClient(newClientId());
    ASSERT_TRUE(client.waitFor("established", hosttest::kJoinMs)) << client.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto start = std::chrono::steady_clock::now();
    // A killed host sends nothing, so the client can learn of it only through its heartbeat.
    host.kill(SIGKILL);
    ASSERT_TRUE(client.waitFor("disconnected", 15000)) << client.output();
    const long long left = msSince(start);
    // The window of 4.5 to 10 s bounds the heartbeat check from both sides.
    EXPECT_GE(left, 4500);
    EXPECT_LE(left, 10000);

    startHost();
    EXPECT_TRUE(waitForCount(client, "established", 2, 15000)) << client.output();
    std::printf("[ figures ] left a killed host after %lld ms\n", left);
}

// --- reconnects ---------------------------------------------------------------------------

TEST_F(ClientProcess, CountChangeReconnectsWithNewSliceSizes)
{
    Process& host = startHost();
    const std::string id = newClientId();
    Process& client = startClient(id, {"--send", "2", "--return", "2"});
    ASSERT_TRUE(client.waitFor("established", hosttest::kJoinMs)) << client.output();
    EXPECT_EQ(segmentSize(id + "-send"), kSliceBytes(2));
    // A new channel count needs new slice sizes, so the client leaves and registers again.
    command(client, "count 5 1");
    ASSERT_TRUE(waitForCount(client, "established", 2, 5000)) << client.output();
    // "removed id=" shows that the old registration was taken down before the new one was made.
    EXPECT_TRUE(client.has("removed id=" + id));
    // The slices were remade at the new counts: 5 send channels give 126536 bytes and 1 return
    // channel gives 28232.
    EXPECT_EQ(segmentSize(id + "-send"), kSliceBytes(5));
    EXPECT_EQ(segmentSize(id + "-return"), kSliceBytes(1));
    // The host sees a second registration under the same id, not a fresh one.
    EXPECT_TRUE(waitForCount(host, "CLIENT REGISTRATION (" + id + ")", 2, 5000)) << host.output();
}

TEST_F(ClientProcess, AutoConnectionRuleConnectsToTheFirstBusAndItsMixersOnce)
{
    startHost();
    // Ids of this process only: a test tree running beside this one uses
    // the same names for its semaphores.
    const std::string bus1 = lipctest::processUniqueName("bus-1"), bus2 = lipctest::processUniqueName("bus-2"),
                      mix1 = lipctest::processUniqueName("mix-1"), mix2 = lipctest::processUniqueName("mix-2");
    // In entry order: bus-1 before bus-2.
    for (const std::string& id : {bus1, bus2, mix1, mix2})
    {
        // The client type follows the id: "bus" ids register as KBUS, the rest as KMIX.
        Process& p = startClient(id, {"--type", id.starts_with("bus") ? "KBUS" : "KMIX"});
        ASSERT_TRUE(p.waitFor("established", hosttest::kJoinMs)) << p.output();
    }
    {
        auto session = openSession();
        ASSERT_TRUE(session->isAttached());
        // Ends of the first bus in either direction; mix-2 hangs on the second bus.
        addSessionConnection(*session->get(), mix1, bus1);
        addSessionConnection(*session->get(), bus2, mix2);
    }
    const std::string id = newClientId();
    // The rule names a bus type and then a mixer type for the new client to connect to.
    Process& plug = startClient(id, {"--type", "QPRO", "--rule", "KBUS,KMIX"});
    ASSERT_TRUE(plug.waitFor("established", hosttest::kJoinMs)) << plug.output();
    // Expected: a connection to bus-1, the first bus in entry order, and one to mix-1, which is
    // tied to bus-1; nothing to bus-2 or mix-2.
    const std::vector<std::string> expected = {"id " + id, "rules 0", "conn " + id + " " + bus1 + " - direct=1 disc=0",
                                               "conn " + id + " " + mix1 + " - direct=1 disc=0"};
    EXPECT_EQ(dump(plug), expected);
    // Applied once: a reconnect keeps the connections and adds none.
    command(plug, "count 4 2");
    ASSERT_TRUE(waitForCount(plug, "established", 2, 5000)) << plug.output();
    EXPECT_EQ(dump(plug), expected);
}

TEST_F(ClientProcess, HostsConnectionsAreMergedAndDroppedOnesAreFlaggedAtTheLeave)
{
    startHost();
    const std::string id = newClientId();
    Process& plug = startClient(id, {"--connect", "self,peer-a"});
    ASSERT_TRUE(plug.waitFor("established", hosttest::kJoinMs)) << plug.output();
    {
        // The host's graph merged the configured connection from the request;
        // it gets one of its own beside it.
        auto session = openSession();
        // The connection from --connect reached the session list through the client's request.
        ASSERT_TRUE(sessionHolds(*session->get(), id, "peer-a"));
        // This one exists only on the host side, so the client can learn of it only by syncing.
        addSessionConnection(*session->get(), id, "peer-b");
    }
    command(plug, "sync");
    ASSERT_TRUE(plug.waitFor("synced", 3000));
    // The client logs each connection it takes from the session list, naming the source id, its
    // name and the target.
    EXPECT_TRUE(plug.has("syncClientConnections ADD con from client id = " + id + " (name = clientd) to tar = peer-b"))
        << plug.output();
    // Four lines: id, rules, and the connections to peer-a and peer-b.
    EXPECT_EQ(dump(plug).size(), 4u);

    // Dropping peer-a: flagged in the session at the leave, gone from the
    // configuration; peer-b stays.
    command(plug, "disconnect self peer-a");
    // Dropping a connection goes through a reconnect, hence the second "established".
    ASSERT_TRUE(waitForCount(plug, "established", 2, 5000)) << plug.output();
    const std::vector<std::string> expected = {"id " + id, "rules 0", "conn " + id + " peer-b - direct=1 disc=0"};
    EXPECT_EQ(dump(plug), expected);
    auto session = openSession();
    LIPC::SemaphoreHandle lock(session->get()->mClientsCanRegisterMutex);
    // The list is read under the same registration lock that the helpers take.
    ASSERT_EQ(lock.timedTake(5000), LIPC::WaitResult::taken);
    std::list<LIPC::Connection> held;
    {
        LIPC::ConnectionListPtr list(mNames.connectionList(), mNames.pool());
        list.copyTo(held);
    }
    lock.post();
    int flagged = 0;
    for (const LIPC::Connection& c : held)
        if (c.mTarget == "peer-a" && c.isDisconnected())
            ++flagged;
    // Exactly one peer-a connection stays in the session list, marked disconnected rather than
    // removed.
    EXPECT_EQ(flagged, 1);
}

TEST_F(ClientProcess, HostWrittenOfflineParametersAreTakenOverOnlyInTheirRanges)
{
    startHost();
    const std::string id = newClientId();
    // A 100 ms loop makes the client's passes come quickly.
    Process& client = startClient(id, {"--loop-ms", "100"});
    ASSERT_TRUE(client.waitFor("established", hosttest::kJoinMs)) << client.output();
    {
        auto session = openSession();
        LIPC::ClientEntry* e = session->get()->getClientEntry(id.c_str());
        ASSERT_NE(e, nullptr);
        e->setOfflineParameter(1, 2.0f);
        // Parameter 10 belongs to the client, so the host's write must not be taken over and the
        // client keeps 0.
        e->setOfflineParameter(10, 3.0f);  // the client's own range
        e->setOfflineParameter(33, 4.0f);
    }
    // One pass takes over all three: asked until the first is taken, the
    // other two are then what that pass made of them.
    const auto asked = std::chrono::steady_clock::now();
    // Each round asks once and waits up to 1 s for one more answer. The loop ends when "value 1 2"
    // appears or after 10 s.
    while (!client.has("value 1 2\n") && msSince(asked) < 10000)
    {
        const int answers = client.count("value 1 ");
        command(client, "get 1");
        waitForCount(client, "value 1 ", answers + 1, 1000);
    }
    // Asked only after parameter 1 is taken; by then the same pass has handled 10 and 33.
    for (const char* line : {"get 10", "get 33"})
        command(client, line);
    EXPECT_TRUE(client.waitFor("value 1 2\n", 3000)) << client.output();
    EXPECT_TRUE(client.waitFor("value 10 0\n", 3000)) << client.output();
    EXPECT_TRUE(client.waitFor("value 33 4\n", 3000)) << client.output();
}

// --- failed attempts give the registration lock back ---------------------------------

TEST_F(ClientProcess, FullEntryTableIsLoggedAndTheLockIsFreeAfterwards)
{
    ASSERT_TRUE(startHost().waitFor(kStarted));
    ASSERT_TRUE(hostServes());
    auto session = openSession();
    ASSERT_TRUE(session->isAttached());
    std::vector<LIPC::ClientEntry*> planted;
    // Plants fake ids in every empty entry until the session has none left.
    while (LIPC::ClientEntry* e = session->get()->getEmptyEntry())
    {
        e->clear();
        e->mClientID.setTo(("fake-" + std::to_string(planted.size())).c_str());
        planted.push_back(e);
    }
    // The table holds 1024 entries.
    ASSERT_EQ(planted.size(), 1024u);
    Process& client = startClient(newClientId());
    ASSERT_TRUE(client.waitFor("No empty entry available, the array is full", 5000)) << client.output();
    // The lock can be taken right after the failed attempt, which shows the attempt gave it back.
    LIPC::SemaphoreHandle lock(session->get()->mClientsCanRegisterMutex);
    ASSERT_EQ(lock.timedTake(2000), LIPC::WaitResult::taken);
    lock.post();
    // Freeing one entry lets the client's next attempt succeed.
    planted[700]->clear();
    EXPECT_TRUE(client.waitFor("established", hosttest::kJoinMs)) << client.output();
    // Clears only entries still named "fake-". The freed slot may now hold the real client, which
    // must be left alone.
    for (LIPC::ClientEntry* e : planted)
        if (e->mClientID.view().starts_with("fake-"))
            e->clear();
}

TEST_F(ClientProcess, ClientBufferThatCannotBeMadeIsLoggedAndTheLockIsFreeAfterwards)
{
    ASSERT_TRUE(startHost().waitFor(kStarted));
    ASSERT_TRUE(hostServes());
    const std::string id = newClientId();
    // Someone else's idea of our client buffer: readable by others, refused.
    const int shmId = ::shmget(keyOf(id), 1248, IPC_CREAT | IPC_EXCL | 0640);
    ASSERT_NE(shmId, -1);
    Process& client = startClient(id);
    const bool logged = client.waitFor("Could not access ClientBuffer", 5000);
    ::shmctl(shmId, IPC_RMID, nullptr);
    ASSERT_TRUE(logged) << client.output();
    EXPECT_TRUE(client.waitFor("established", hosttest::kJoinMs)) << client.output();
    auto session = openSession();
    LIPC::SemaphoreHandle lock(session->get()->mClientsCanRegisterMutex);
    ASSERT_EQ(lock.timedTake(2000), LIPC::WaitResult::taken);
    lock.post();
}

// A client that waits for the registration lock makes what is its own
// alone before it holds it (the lock serves the machine's clients one after
// the other), drops it all when it stops queueing, and registers with it
// once the lock comes.
TEST_F(ClientProcess, QueuedClientMakesItsOwnObjectsBeforeItHoldsTheLock)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStarted));
    ASSERT_TRUE(hostServes());
    auto session = openSession();
    ASSERT_TRUE(session->isAttached());
    // The test holds the registration lock, so clients started below can only queue.
    LIPC::SemaphoreHandle lock(session->get()->mClientsCanRegisterMutex);
    ASSERT_EQ(lock.timedTake(5000), LIPC::WaitResult::taken);
    // Polled: the client makes them on a pass of its own.
    const auto made = [&](const std::string& id) {
        // Polls for up to 10 s in 20 ms steps. Both slices are expected at two channels.
        for (int waited = 0; waited < 10000; waited += 20)
        {
            if (segmentSize(id) == 1248u && segmentSize(id + "-send") == kSliceBytes(2)
                && segmentSize(id + "-return") == kSliceBytes(2)
                && hosttest::fileExists(hosttest::semaphoreFile(id + "SHMSliceBufferAccessMutex")))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };

    const std::string stopped = newClientId();
    Process& first = startClient(stopped, {"--send", "2"});
    ASSERT_TRUE(made(stopped)) << first.output();
    // Stopped while still queued: it never established, and everything it made is removed.
    command(first, "stop");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_FALSE(first.has("established"));
    for (const std::string& name : {stopped, stopped + "-send", stopped + "-return"})
        EXPECT_EQ(segmentSize(name), 0u) << name;
    for (const std::string& sem : clientSemaphores(stopped))
        EXPECT_FALSE(hosttest::fileExists(hosttest::semaphoreFile(sem))) << sem;

    const std::string id = newClientId();
    Process& client = startClient(id, {"--send", "2"});
    ASSERT_TRUE(made(id)) << client.output();
    EXPECT_FALSE(client.has("established"));
    // The queued client has made its objects but has no entry while the lock is held.
    EXPECT_EQ(session->get()->getClientEntry(id.c_str()), nullptr);
    // Once the lock is released, the queued client registers using the objects it already made.
    lock.post();
    EXPECT_TRUE(client.waitFor("established", hosttest::kJoinMs)) << client.output();
    EXPECT_TRUE(host.waitFor("CLIENT REGISTRATION (" + id + ")", 3000)) << host.output();
    EXPECT_NE(session->get()->getClientEntry(id.c_str()), nullptr);
}

// --- queries while others register ------------------------------------------------------

TEST_F(ClientProcess, QueriesNeitherWaitNorAnswerEmptyWhileOthersRegister)
{
    startHost();
    // Ids of this process only.
    const std::string busId = lipctest::processUniqueName("qbus"), mixId = lipctest::processUniqueName("qmix"),
                      stem = lipctest::processUniqueName("q");
    Process& bus = startClient(busId, {"--type", "KBUS"});
    Process& mixer = startClient(mixId, {"--type", "KMIX"});
    ASSERT_TRUE(bus.waitFor("established", hosttest::kJoinMs));
    ASSERT_TRUE(mixer.waitFor("established", hosttest::kJoinMs));
    {
        auto session = openSession();
        addSessionConnection(*session->get(), mixId, busId);
    }
    // One process runs all 32 querying clients.
    constexpr int kQueriers = 32;
    for (int i = 0; i < kQueriers; ++i)
        mClientIds.insert(stem + "-" + std::to_string(i));
    Process& queriers =
        startClient("", {"--id", stem, "--clients", std::to_string(kQueriers), "--query", "0," + busId + ",20"});
    ASSERT_TRUE(waitForCount(queriers, "established", kQueriers, 30000)) << queriers.output(); // all in and asking

    // A client that took the registration lock and died: the host frees it
    // after 5 s. Queries meanwhile neither wait for it nor answer empty.
    Process& holder = startProbe("hold-lock", newClientId());
    ASSERT_TRUE(holder.waitFor("holding", 5000)) << holder.output();
    // 1.5 s into that hold, so the registrations below start while the lock is still taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    constexpr int kRegistrants = 8;
    const auto start = std::chrono::steady_clock::now();
    std::vector<Process*> registrants;
    for (int i = 0; i < kRegistrants; ++i)
        registrants.push_back(&startClient(newClientId(), {"--loop-ms", "100"}));
    for (Process* p : registrants)
        ASSERT_TRUE(p->waitFor("established", 20000)) << p->output();
    const long long registered = msSince(start);

    // SIGTERM makes the querying process print its summary and exit 0.
    queriers.signal(SIGTERM);
    ASSERT_EQ(queriers.wait(), 0);
    static const std::regex summary("queries total=([0-9]+) empty=([0-9]+) maxms=([0-9]+)");
    std::smatch m;
    const std::string out = queriers.output();
    ASSERT_TRUE(std::regex_search(out, m, summary)) << out;
    const long total = std::stol(m[1]), empty = std::stol(m[2]), maxMS = std::stol(m[3]);
    // Over 1000 queries show the querying never stalled, none came back empty, and the longest one
    // stayed far below the dead holder's 5 s.
    EXPECT_GT(total, 1000);
    EXPECT_EQ(empty, 0);
    EXPECT_LT(maxMS, 500 * hosttest::kSlow) << "the dead holder's 5 s are not waited for";
    std::printf("[ figures ] %d registrations under %d querying clients: %lld ms; %ld queries, longest %ld ms\n",
                kRegistrants, kQueriers, registered, total, maxMS);
}

// --- leaving while the audio thread is in the slices ----------------------------------------

class SliceClient : public LIPC::Client
{
public:
    // Registers as type TST2 with two send and two return channels, and exposes the slice entry
    // and exit that the audio thread uses.
    SliceClient() : LIPC::Client(LIPC::fourCC("TST2"), "slices")
    {
        configSetMode(LIPC::eClientMode(3));
        configBeginEdit();
        configSetIOChannelCount(2, 2);
        configEndEdit();
    }
    using LIPC::Client::enterSlices;
    using LIPC::Client::exitSlices;
    // Address of the send slice's mCurrentSlice. It is volatile so that each loop read really
    // touches the mapped memory.
    volatile std::int32_t* sliceWord() { return &mSendSlices->get()->mCurrentSlice; }
};

TEST_F(ClientProcess, LeavingWaitsForTheAudioThreadToLeaveTheSlices)
{
    ASSERT_TRUE(startHost().waitFor(kStarted));
    ASSERT_TRUE(hostServes());
    SliceClient client;
    mClientIds.insert(client.configGetClientID());
    client.startLIPCSession(0);
    const auto start = std::chrono::steady_clock::now();
    // Polls up to 10 s, every 10 ms, for the connection thread to register.
    while (!client.isConnected() && msSince(start) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(client.isConnected());

    std::atomic<bool> inside{false};
    std::atomic<long long> leftAt{0};
    std::thread audio([&] {
        ASSERT_TRUE(client.enterSlices());
        volatile std::int32_t* word = client.sliceWord();
        inside.store(true);
        const auto t0 = std::chrono::steady_clock::now();
        std::int32_t sum = 0;
        // Keeps reading the slice for 400 ms, a block long enough for the stop below to start
        // while it runs.
        while (msSince(t0) < 400) // a long block, reading the send slices
            sum += *word;
        (void)sum;
        // Stamped before exitSlices, so it is never later than the moment the slices are free.
        leftAt.store(msSince(start));
        client.exitSlices();
    });
    // Spins until the audio thread is inside, so the stop always starts while the slices are in
    // use.
    while (!inside.load())
        std::this_thread::yield();
    client.stopLIPCSession(); // leaves: unmaps the slices
    const long long stoppedAt = msSince(start);
    audio.join();
    // The stop returned no earlier than the audio thread's leave, so the unmapping waited for it.
    EXPECT_GE(stoppedAt, leftAt.load());
    EXPECT_FALSE(client.isConnected());
    // After the leave, the slices refuse entry because they are no longer mapped.
    EXPECT_FALSE(client.enterSlices()); // disconnected: the slices stay closed
}

// --- a mode change while registered ---------------------------------------------------------

class PassCountingClient : public LIPC::Client
{
public:
    // Registers as type TST3 with two send and two return channels, and counts registrations and
    // connection-thread passes.
    PassCountingClient() : LIPC::Client(LIPC::fourCC("TST3"), "passes")
    {
        configSetMode(LIPC::eClientMode(3));
        configBeginEdit();
        configSetIOChannelCount(2, 2);
        configEndEdit();
    }
    void onLIPCConnectionEstablished() override { ++established; }
    void onLIPCConnectionTick() override { ++passes; }
    // True once `n` more passes of the connection thread have run.
    bool awaitPasses(int n)
    {
        // The target is relative to the count at the call, so passes made before the call do not
        // count.
        const int target = passes.load() + n;
        const auto start = std::chrono::steady_clock::now();
        // The 10 s bound is scaled by kSlow.
        while (passes.load() < target && msSince(start) < 10000 * hosttest::kSlow)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return passes.load() >= target;
    }
    std::atomic<int> established{0};
    std::atomic<int> passes{0};
};

// The client's own mode change (the processed bit, same channel counts) is
// written to its entry and its buffer: its check of the registration does
// not take it for another party's write, so it stays registered.
TEST_F(ClientProcess, ModeChangeWhileRegisteredKeepsTheRegistration)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStarted));
    PassCountingClient client;
    const std::string id = client.configGetClientID();
    mClientIds.insert(id);
    client.startLIPCSession(0);
    const auto start = std::chrono::steady_clock::now();
    // Polls until the first registration or the scaled bound.
    while (client.established.load() == 0 && msSince(start) < 10000 * hosttest::kSlow)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(client.established.load(), 1);
    auto session = openSession();
    ASSERT_TRUE(session->isAttached());
    // The client's own buffer, attached under its id, so the test can read the mode it holds.
    LIPC::ShmManagedOpen<LIPC::ClientBuffer> buffer(id.c_str());
    ASSERT_TRUE(buffer.isAttached());
    // 7 and 3 alternate, so each step changes the mode.
    for (const int mode : {7, 3, 7})
    {
        SCOPED_TRACE(mode);
        client.configSetMode(LIPC::eClientMode(mode));
        // Three passes give the connection thread time to write the change to both places.
        ASSERT_TRUE(client.awaitPasses(3));
        const LIPC::ClientEntry* entry = (*session)->getClientEntry(id.c_str());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->mMode, mode);
        EXPECT_EQ(buffer->mMode, mode);
        EXPECT_TRUE(client.isConnected());
    }
    // A single registration over all three changes shows that no mode change was taken for another
    // party's write.
    EXPECT_EQ(client.established.load(), 1) << "never registered again";
    client.stopLIPCSession();
    EXPECT_EQ(host.count("CLIENT REGISTRATION (" + id + ")"), 1) << host.output();
}

} // namespace client_process_test
