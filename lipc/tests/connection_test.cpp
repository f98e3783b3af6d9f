// Connections, the pool lists between processes (and the memory a process
// keeps to read and build them in), the session's connection queries with the
// registration lock, the auto-connection rules and unique display names.

#include "lipc/lipc_client.h"
#include "lipc/lipc_connection.h"
#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_records_client.h"
#include "lipc/lipc_records_daw_values.h"
#include "lipc/lipc_records_session.h"
#include "lipc/lipc_records_slices.h"
#include "shm_test_support.h"

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

using namespace lipctest;
// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace connection_test {
using namespace LIPC;

namespace {

constexpr RegistrationLockState kTake = RegistrationLockState::take;

// Builds a direct connection from three ids. The owner defaults to an empty id, and `disconnected`
// is stored as given in `mDisconnected`; the tests pass 1 to mark a connection as switched off.
Connection directConnection(const char* source, const char* target, const char* owner = "", int disconnected = 0)
{
    Connection c{ClientID(source), ClientID(target), ClientID(owner)};
    // Every connection this helper makes is direct. A test that needs a non-direct record clears
    // the flag afterwards, as the cross-process test does.
    c.setDirect(true);
    c.mDisconnected = disconnected;
    return c;
}

// A default record has every flag false and every wire unset at both ends. It is also
// byte-for-byte equal to `mscNull`, so memcmp against the null record recognises it.
TEST(ConnectionRecord, EmptyStateAndReplace)
{
    const Connection c;
    EXPECT_FALSE(c.isDefined());
    EXPECT_FALSE(c.isDirect());
    EXPECT_FALSE(c.isDisconnected());
    EXPECT_FALSE(c.isTransient());
    for (const Connection::Wire& w : c.mWires)
        EXPECT_TRUE(w.from == -1 && w.to == -1);
    EXPECT_EQ(std::memcmp(&c, &Connection::mscNull, sizeof c), 0);

    // Each case starts from me→other owned by me, replaces `oldId` with "NEW", and lists the three
    // fields expected afterwards. In the first case "me" is both source and owner, yet only the
    // source changes.
    struct Case
    {
        const char* oldId;
        const char* source;
        const char* target;
        const char* owner;
    } cases[] = {
        {"me", "NEW", "other", "me"},       // source and owner: only the source changes
        {"other", "me", "NEW", "me"},       // the target
        {"Default", "me", "other", "me"},   // undefined old id: nothing
        {"", "me", "other", "me"},
        {"absent", "me", "other", "me"},
    };
    // A fresh record for each case, so one replacement never carries into the next case.
    for (const Case& k : cases)
    {
        Connection r = directConnection("me", "other", "me");
        r.replace(ClientID(k.oldId), ClientID("NEW"));
        EXPECT_EQ(r.mSource, k.source) << k.oldId;
        EXPECT_EQ(r.mTarget, k.target) << k.oldId;
        EXPECT_EQ(r.mOwner, k.owner) << k.oldId;
    }
    // Here the old id appears only as owner, so the owner is replaced. Compare the first case,
    // where a source match left the owner alone.
    Connection owned = directConnection("a", "b", "me");
    owned.replace(ClientID("me"), ClientID("NEW"));
    EXPECT_EQ(owned.mOwner, "NEW");
}

TEST(ConnectionRecord, Wires)
{
    Connection c;
    // The array index is the to-channel and the value is the from-channel; -1 entries are skipped.
    // So {-1, 3, -1, 5} fills slot 0 with 3→1 and slot 1 with 5→3, and leaves every later slot
    // unset.
    const int map[] = {-1, 3, -1, 5};
    c.setWiresFromChannels(map, 4);
    EXPECT_EQ(c.mWires[0].from, 3);
    EXPECT_EQ(c.mWires[0].to, 1);
    EXPECT_EQ(c.mWires[1].from, 5);
    EXPECT_EQ(c.mWires[1].to, 3);
    for (int w = 2; w < Connection::kWireCount; ++w)
        EXPECT_EQ(c.mWires[w].from, -1);

    // The side names which end the channel is looked up on, and the other end is returned. Channel
    // 5 as from gives 3 (wire 5→3), and channel 1 as to gives 3 (wire 3→1). Unwired 7 and -1 give
    // -1.
    struct Lookup
    {
        int channel;
        Connection::Direction side;
        int expected;
    } lookups[] = {{5, Connection::eFrom, 3}, {1, Connection::eTo, 3}, {7, Connection::eFrom, -1}, {-1, Connection::eTo, -1}};
    for (const Lookup& l : lookups)
        EXPECT_EQ(c.getWiredChannel(l.channel, l.side), l.expected) << l.channel;

    // The copy keeps `c` intact. With to-channels 1 and 3 present, `clearChannels(2, eTo)` keeps
    // the wire into channel 1 and drops the one into 3.
    Connection cleared = c;
    cleared.clearChannels(2, Connection::eTo);
    EXPECT_EQ(cleared.getWiredChannel(3, Connection::eFrom), 1);
    EXPECT_EQ(cleared.getWiredChannel(5, Connection::eFrom), -1);
    // Clearing 3→1 by its from-channel frees slot 0 again, so `findUnusedIndex` reports 0 rather
    // than a later slot.
    cleared.clearChannel(3, Connection::eFrom);
    EXPECT_EQ(cleared.findUnusedIndex(), 0);

    // Only 32 wires are kept; addWire stops when all are used.
    Connection full;
    // Forty one-to-one channels give wires i→i. Only slots 0 to 31 are filled, so slot 31 holds
    // 31→31 and no slot is left free (-1).
    int many[40];
    for (int i = 0; i < 40; ++i)
        many[i] = i;
    full.setWiresFromChannels(many, 40);
    EXPECT_EQ(full.mWires[31].to, 31);
    EXPECT_EQ(full.findUnusedIndex(), -1);
    // On a full record the wire 99→99 is dropped without error. After `clearWires` empties every
    // slot, `addWire` works again.
    full.addWire(99, 99);
    EXPECT_EQ(full.getWiredChannel(99, Connection::eFrom), -1);
    full.clearWires();
    full.addWire(4, 6);
    EXPECT_EQ(full.getWiredChannel(6, Connection::eTo), 4);
}

TEST(ConnectionRecord, RuleApplication)
{
    // An `eTo` rule makes the client the source and the match the target. Owner type 0 leaves the
    // owner undefined, and the result is always direct.
    const AutoConnection asSource(fourCC("KBUS"), Connection::eTo, 0);
    const Connection out = asSource.apply(ClientID("me"), ClientID("bus"));
    EXPECT_EQ(out.mSource, "me");
    EXPECT_EQ(out.mTarget, "bus");
    EXPECT_TRUE(out.isDirect());
    EXPECT_FALSE(out.mOwner.isDefined());

    // An `eFrom` rule swaps the ends, so the match becomes the source.
    const AutoConnection asTarget(fourCC("KBUS"), Connection::eFrom, 0);
    EXPECT_EQ(asTarget.apply(ClientID("me"), ClientID("bus")).mSource, "bus");

    // A direction value outside the enum yields an undefined connection rather than either
    // orientation.
    const AutoConnection broken(fourCC("KBUS"), static_cast<Connection::Direction>(7), 0);
    const Connection none = broken.apply(ClientID("me"), ClientID("bus"));
    EXPECT_FALSE(none.isDefined());

    // Copying a rule keeps its child list, including each child's owner type; `mAllMatches` is 0
    // on the copy.
    AutoConnection parent(fourCC("KBUS"), Connection::eTo, 0);
    parent.addChild(fourCC("KMIX"), Connection::eTo, fourCC("KBUS"));
    const AutoConnection copy = parent;
    ASSERT_EQ(copy.mChildren.size(), 1u);
    EXPECT_EQ(copy.mChildren.front().mOwnerType, fourCC("KBUS"));
    EXPECT_EQ(copy.mAllMatches, 0);
}

// A host process with a session and a pool; tests add entries and lists.
class SessionPoolTest : public ShmTest
{
protected:
    // The session segment is created and attached before the pool is built. If the ASSERT fails,
    // gtest skips the test body, and `mPool` stays empty.
    void SetUp() override
    {
        ShmTest::SetUp();
        mNames = std::make_unique<SessionNames>(uniquePrefix());
        mSession = std::make_unique<ShmManagedCreateOpen<SessionBuffer>>(mNames->session().c_str());
        ASSERT_TRUE(mSession->isAttached());
        mPool = std::make_unique<ConnectionPool>(mNames->pool(), mNames->connectionList());
    }
    // Releases the pool before the session, the reverse of the order `SetUp` built them in.
    void TearDown() override
    {
        mPool.reset();
        mSession.reset();
    }

    // Dereferences without a check; it relies on `SetUp` having attached the session.
    SessionBuffer& session() { return *mSession->get(); }

    // Writes the id and type straight into slot `index` with no registration step. The entry's
    // display name is left as it was.
    void addEntry(int index, const char* id, int type)
    {
        ClientEntry* e = session().getClientEntry(index);
        e->mClientID.setTo(id);
        e->mClientType = type;
    }

    // Opens the session's connection list in the pool by name and appends one record. A failing
    // ASSERT here ends only this helper, not the calling test.
    void addSessionConnection(const Connection& c)
    {
        ConnectionListPtr list(mNames->connectionList(), mNames->pool());
        ASSERT_TRUE(list.append(c));
    }

    // Names of every shared object of the session, derived from a prefix made fresh for each test.
    std::unique_ptr<SessionNames> mNames;
    std::unique_ptr<ShmManagedCreateOpen<SessionBuffer>> mSession;
    std::unique_ptr<ConnectionPool> mPool;
};

// The child builds a new list named after the client and appends two records. The first is a
// direct client→mixer; the second is non-direct, owned, wired 2→5 and switched off. The child
// exits 0 only if both appends succeed.
TEST_F(SessionPoolTest, ListWrittenByOneProcessIsReadByAnother)
{
    const std::string pool = mNames->pool();
    const std::string id = uniqueName("client");
    const int code = runInChild([&] {
        ConnectionListPtr list(id, pool, ConnectionListPtr::Mode::constructNew);
        Connection wired = directConnection(id.c_str(), "bus", id.c_str());
        wired.setDirect(false);
        wired.addWire(2, 5);
        wired.mDisconnected = 1;
        return list.append(directConnection(id.c_str(), "mixer")) && list.append(wired) ? 0 : 1;
    });
    ASSERT_EQ(code, 0);

    // Read after the child has exited: the list outlives the process that wrote it. `copyTo`
    // returns the count and keeps append order, so front is the mixer record and back is the wired
    // one.
    ConnectionListPtr list(id, pool);
    ASSERT_TRUE(list.exists());
    std::list<Connection> read;
    EXPECT_EQ(list.copyTo(read), 2u);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.front().mTarget, "mixer");
    EXPECT_TRUE(read.front().isDirect());
    EXPECT_EQ(read.back().mOwner, id.c_str());
    EXPECT_EQ(read.back().getWiredChannel(2, Connection::eFrom), 5);
    EXPECT_TRUE(read.back().isDisconnected());

    // A second list of the same name is refused; destroying frees the name.
    EXPECT_THROW(ConnectionListPtr(id, pool, ConnectionListPtr::Mode::constructNew), std::exception);
    list.destroy();
    EXPECT_FALSE(ConnectionListPtr(id, pool).exists());
}

// Two identical a→b records are appended. `setDisconnected` marks only the first match and returns
// false when nothing matches; `eraseIf` returns how many it removed (2 here), leaving c→d.
TEST_F(SessionPoolTest, ListEditsStayBoundedAndMatchFirst)
{
    ConnectionListPtr list(mNames->connectionList(), mNames->pool());
    ASSERT_TRUE(list.exists());
    list.append(directConnection("a", "b"));
    list.append(directConnection("a", "b"));
    list.append(directConnection("c", "d"));
    EXPECT_TRUE(list.setDisconnected(ClientID("a"), ClientID("b")));
    EXPECT_FALSE(list.setDisconnected(ClientID("x"), ClientID("y")));
    std::list<Connection> read;
    list.copyTo(read);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_TRUE(read.front().isDisconnected());
    EXPECT_FALSE(std::next(read.begin())->isDisconnected());
    EXPECT_EQ(list.eraseIf([](const Connection& c) { return c.mSource == "a"; }), 2u);
    EXPECT_EQ(list.size(), 1u);

    // A name that would leave the pool's directory throws. An unknown plain name does not throw;
    // it gives a list that does not exist.
    EXPECT_THROW(ConnectionListPtr("../escape", mNames->pool()), std::exception);
    EXPECT_FALSE(ConnectionListPtr("no-such-list", mNames->pool()).exists());
}

// Four entries, then six connections around bus-1, each case noted on its line.
TEST_F(SessionPoolTest, ConnectedClientsAndClientConnections)
{
    addEntry(0, "plugin", fourCC("QPRO"));
    addEntry(1, "bus-1", fourCC("KBUS"));
    addEntry(2, "mix-1", fourCC("KMIX"));
    addEntry(3, "mix-2", fourCC("KMIX"));
    addSessionConnection(directConnection("mix-1", "bus-1"));
    addSessionConnection(directConnection("bus-1", "mix-2", "", 1)); // switched off
    addSessionConnection(directConnection("plugin", "bus-1"));
    addSessionConnection(directConnection("mix-2", "gone"));    // other end not in the session
    addSessionConnection(directConnection("x", "y", "plugin")); // owned by the plug-in
    addSessionConnection(directConnection("bus-1", ""));        // an empty end is no client

    std::deque<ClientEntry> clients;
    // `getConnectedClients` collects the client at the other end of each of bus-1's connections,
    // in list order. The switched-off record, the empty end and the unknown client "gone" are left
    // out, which leaves mix-1 and plugin; the KMIX filter keeps 1. "Default" is an undefined id
    // and matches nothing.
    EXPECT_EQ(session().getConnectedClients(ClientID("bus-1"), clients, 0, kTake, *mNames), 2);
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0].mClientID, "mix-1");
    EXPECT_EQ(clients[1].mClientID, "plugin");
    EXPECT_EQ(session().getConnectedClients(ClientID("bus-1"), clients, fourCC("KMIX"), kTake, *mNames), 1);
    EXPECT_EQ(session().getConnectedClients(ClientID("Default"), clients, 0, kTake, *mNames), 0);

    std::list<Connection> connections;
    // Without the flag, only plugin→bus-1 comes back. With it, the record owned by the plug-in is
    // added too. The returned count is the list's size, not the number added: 1 kept plus 2
    // appended gives 3.
    EXPECT_EQ(session().getClientConnections(ClientID("plugin"), connections, 0, false, kTake, *mNames), 1);
    EXPECT_EQ(session().getClientConnections(ClientID("plugin"), connections, 0, true, kTake, *mNames), 3); // appended
    connections.clear();
    // With the flag and a KMIX filter, bus-1 gets mix-1 and also the switched-off bus-1→mix-2: 2
    // records, mix-1 first. An empty id yields nothing.
    EXPECT_EQ(session().getClientConnections(ClientID("bus-1"), connections, fourCC("KMIX"), true, kTake, *mNames), 2);
    EXPECT_EQ(connections.front().mSource, "mix-1");
    connections.clear();
    EXPECT_EQ(session().getClientConnections(ClientID(""), connections, 0, true, kTake, *mNames), 0);
}

// Lists are read only under the registration lock: held elsewhere, a query
// that must take it waits its time-out and reads nothing; a caller that
// holds it reads at once.
TEST_F(SessionPoolTest, QueriesTakeTheRegistrationLock)
{
    addEntry(0, "bus-1", fourCC("KBUS"));
    addEntry(1, "mix-1", fourCC("KMIX"));
    addSessionConnection(directConnection("mix-1", "bus-1"));

    const std::string name = mNames->session();
    Pipe taken, release;
    // The child opens the same session by name and takes the registration semaphore without
    // waiting. It reports through `taken`, then holds the semaphore until the parent writes to
    // `release`. Exit codes 1 and 2 separate an attach failure from a busy lock.
    const pid_t registering = startChild([&] {
        ShmManagedOpen<SessionBuffer> other(name.c_str());
        if (!other.isAttached())
            return 1;
        SemaphoreHandle lock(other->mClientsCanRegisterMutex);
        if (!lock.try_wait())
            return 2;
        taken.send();
        release.receive();
        lock.post();
        return 0;
    });
    // The parent waits until the child holds the lock before it queries.
    ASSERT_EQ(taken.receive(), 'x');

    std::deque<ClientEntry> clients;
    const auto start = std::chrono::steady_clock::now();
    // With `take`, the query waits out `kRegistrationLockWaitMS` and returns 0. The 1 ms slack
    // allows for clock rounding. With `held`, the same query reads at once and finds mix-1.
    EXPECT_EQ(session().getConnectedClients(ClientID("bus-1"), clients, 0, RegistrationLockState::take, *mNames), 0);
    EXPECT_GE(millisecondsSince(start), static_cast<long long>(SessionBuffer::kRegistrationLockWaitMS) - 1);
    EXPECT_EQ(session().getConnectedClients(ClientID("bus-1"), clients, 0, RegistrationLockState::held, *mNames), 1);

    release.send();
    EXPECT_EQ(waitChild(registering), 0);
    // Once the child has posted and exited, `take` succeeds again.
    EXPECT_EQ(session().getConnectedClients(ClientID("bus-1"), clients, 0, RegistrationLockState::take, *mNames), 1);
    // The query gave the lock back.
    SemaphoreHandle lock(session().mClientsCanRegisterMutex);
    EXPECT_TRUE(lock.try_wait());
    lock.post();
}

TEST_F(SessionPoolTest, AutoConnectionRules)
{
    // The plug-in's rule: the first bus, and below it every mixer connected to it.
    std::list<AutoConnection> rules;
    rules.emplace_back(fourCC("KBUS"), Connection::eTo, 0);
    rules.back().addChild(fourCC("KMIX"), Connection::eTo, 0);

    // The entries leave gaps on purpose: bus-1 at slot 3 is the first KBUS, ahead of bus-2 at slot
    // 5.
    addEntry(0, "me", fourCC("QPRO"));
    addEntry(3, "bus-1", fourCC("KBUS"));
    addEntry(5, "bus-2", fourCC("KBUS"));
    addEntry(6, "mix-1", fourCC("KMIX"));
    addEntry(7, "mix-2", fourCC("KMIX"));
    addEntry(8, "mix-3", fourCC("KMIX"));
    addSessionConnection(directConnection("mix-1", "bus-1"));
    addSessionConnection(directConnection("bus-1", "mix-2"));
    addSessionConnection(directConnection("mix-3", "bus-1", "", 1)); // switched off
    addSessionConnection(directConnection("mix-3", "bus-2"));

    std::list<Connection> out;
    out.push_back(directConnection("me", "bus-1")); // already configured: no duplicate test
    // The return counts records added (3), while the list grows from 1 to 4. bus-1 is added even
    // though me→bus-1 was already there. The children follow bus-1's connections in either
    // direction, giving mix-1 and mix-2. mix-3 is left out: its link to bus-1 is switched off, and
    // bus-2 is not the first bus.
    EXPECT_EQ(applyAutoConnections(session(), ClientID("me"), fourCC("QPRO"), rules, out, RegistrationLockState::take, *mNames), 3);
    ASSERT_EQ(out.size(), 4u);
    auto it = std::next(out.begin());
    EXPECT_EQ(it->mTarget, "bus-1");
    EXPECT_EQ((++it)->mTarget, "mix-1");
    EXPECT_EQ((++it)->mTarget, "mix-2");
    for (const Connection& c : out)
    {
        EXPECT_EQ(c.mSource, "me");
        EXPECT_TRUE(c.isDirect());
        EXPECT_FALSE(c.mOwner.isDefined());
    }

    // Owners named by type: this client, the match, the connected client.
    std::list<AutoConnection> owned;
    owned.emplace_back(fourCC("KBUS"), Connection::eFrom, fourCC("QPRO"));
    owned.back().addChild(fourCC("KMIX"), Connection::eTo, fourCC("KMIX"));
    owned.back().addChild(fourCC("KMIX"), Connection::eTo, fourCC("KBUS"));
    out.clear();
    applyAutoConnections(session(), ClientID("me"), fourCC("QPRO"), owned, out, RegistrationLockState::take, *mNames);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out.front().mSource, "bus-1");
    EXPECT_EQ(out.front().mOwner, "me");
    EXPECT_EQ(std::next(out.begin())->mOwner, "mix-1");
    EXPECT_EQ(out.back().mOwner, "bus-1");

    // No entry of the type, or a first entry with a free id: nothing.
    std::list<AutoConnection> nothing;
    // Type NONE has no entry. Type 0 first matches slot 1, which is cleared and so has a free id;
    // that gives nothing.
    nothing.emplace_back(fourCC("NONE"), Connection::eTo, 0);
    nothing.emplace_back(0, Connection::eTo, 0);
    out.clear();
    EXPECT_EQ(applyAutoConnections(session(), ClientID("me"), fourCC("QPRO"), nothing, out, RegistrationLockState::take, *mNames), 0);
    // Slot 1 now carries type KBUS but no id, and it comes before bus-1. The rule stops at this
    // first entry of the type and adds nothing, instead of moving on to bus-1.
    session().getClientEntry(1)->mClientType = fourCC("KBUS"); // type left in a freed entry, before bus-1
    EXPECT_EQ(applyAutoConnections(session(), ClientID("me"), fourCC("QPRO"), rules, out, RegistrationLockState::take, *mNames), 0);
    EXPECT_TRUE(out.empty());
}

TEST_F(ShmTest, PoolThatIsNotOursAloneIsRefused)
{
    // Each case creates the pool file itself under /dev/shm, with O_EXCL, so it is fresh. The file
    // has the full size but a group-readable mode, or the right mode but another size, or another
    // owning user.
    const SessionNames names(uniquePrefix());
    const std::string file = "/dev/shm/" + names.pool();
    struct Case
    {
        const char* what;
        mode_t mode;
        off_t size;
        bool foreign;
    } cases[] = {
        {"group readable", 0640, static_cast<off_t>(kConnectionPoolSize), false},
        {"wrong size", 0600, 4096, false},
        {"owned by another user", 0600, static_cast<off_t>(kConnectionPoolSize), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Changing the owner needs root, so that case runs only with an effective uid of 0.
        if (c.foreign && ::geteuid() != 0)
            continue;
        const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(::fchmod(fd, c.mode), 0);
        ASSERT_EQ(::ftruncate(fd, c.size), 0);
        if (c.foreign)
        {
            ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
        }
        ::close(fd);
        // Opening a list over such a file throws. For the foreign file, building a pool throws as
        // well and leaves the file in place.
        EXPECT_THROW(ConnectionListPtr(names.connectionList(), names.pool()), std::exception);
        if (c.foreign)
        {
            EXPECT_THROW(ConnectionPool(names.pool(), names.connectionList()), std::exception);
            EXPECT_TRUE(fileExists(file));
        }
        ::unlink(file.c_str());
    }
    // With no pool file at all, opening a list throws. Compare a missing list inside an existing
    // pool, which does not throw.
    EXPECT_THROW(ConnectionListPtr(names.connectionList(), names.pool()), std::exception); // no pool at all
}

// Every object of a session, created and opened, then released: nothing is
// left in the system.
TEST_F(ShmTest, NothingIsLeftAfterEveryHolderIsGone)
{
    // Records each segment id and semaphore system name while the holders live, so that after the
    // scope closes the test can check that none of them remains.
    const SessionNames names(uniquePrefix());
    const std::string client = uniqueName("client");
    std::vector<int> shmIds;
    std::vector<std::string> semaphores;
    {
        ShmManagedCreateOpen<VersionBuffer> version(names.version().c_str());
        ShmManagedCreateOpen<NoConnectBuffer> noConnect(names.noConnect().c_str());
        ShmManagedCreateOpen<SessionBuffer> sessionHolder(names.session().c_str());
        ShmManagedCreateOpen<SHM_Panner_DAW_Values> daw(names.dawValues().c_str());
        ConnectionPool pool(names.pool(), names.connectionList());
        ShmManagedCreateOpen<ClientBuffer> clientBuffer(client.c_str());
        ShmManagedCreateOpen<SHMSlices> send((client + "-send").c_str(), SHMSlices::sizeOfStruct(16));
        ShmManagedCreateOpen<SHMSlices> ret((client + "-return").c_str(), SHMSlices::sizeOfStruct(0));
        for (const ShmManaged* h : std::initializer_list<const ShmManaged*>{&version, &noConnect, &sessionHolder, &daw,
                                                                             &clientBuffer, &send, &ret})
        {
            ASSERT_TRUE(h->isAttached());
            shmIds.push_back(h->mShmId);
        }
        version->mVersion = VersionBuffer::kVersion;

        SessionBuffer& s = *sessionHolder.get();
        // Opens a handle on each semaphore in the session and client records. Each must open; its
        // system-wide name is recorded for the final check.
        const Semaphore* records[] = {&s.mRegistrationSemaphore, &s.mRegistrationEndedSemaphore, &s.mNewAudioDataAvailable,
                                      &s.mClientsCanRegisterMutex, &clientBuffer->mClientMustDisconnect,
                                      &clientBuffer->mKeepAliveTimestampMutex};
        std::vector<std::unique_ptr<SemaphoreHandle>> handles;
        for (const Semaphore* r : records)
        {
            handles.push_back(std::make_unique<SemaphoreHandle>(*r));
            ASSERT_TRUE(handles.back()->isOpen());
            semaphores.push_back(r->systemName());
        }
        {
            // The request list's handle closes at the end of this scope, but the list stays in the
            // pool: the child still finds it with `exists`.
            ConnectionListPtr request(client, names.pool(), ConnectionListPtr::Mode::constructNew);
            request.append(directConnection(client.c_str(), "bus"));
        }
        // Another process attaches to everything too, and goes away.
        EXPECT_EQ(runInChild([&] {
                      ShmManagedOpen<SessionBuffer> a(names.session().c_str());
                      ShmManagedOpen<ClientBuffer> b(client.c_str());
                      ShmManagedOpen<SHMSlices> c((client + "-send").c_str());
                      ConnectionListPtr d(client, names.pool());
                      SemaphoreHandle e(a->mRegistrationSemaphore);
                      return a.isAttached() && b.isAttached() && c.isAttached() && d.exists() && e.isOpen() ? 0 : 1;
                  }),
                  0);
    }
    // Once every holder in both processes is gone, no recorded segment, semaphore file or pool
    // file is left.
    for (int id : shmIds)
        EXPECT_FALSE(segmentWithIdExists(id)) << id;
    for (const std::string& s : semaphores)
        EXPECT_FALSE(semaphoreFileExists(s)) << s;
    EXPECT_FALSE(fileExists("/dev/shm/" + names.pool()));
}

// Display names are made unique by one pass over the entries: the result is
// the first free candidate, " (n)" counted from the depth asked for; a freed
// entry's leftover name and names that only begin alike take nothing.
TEST_F(SessionPoolTest, DisplayNamesAreMadeUniqueInOnePass)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> shown; // the entries' names, ids given in order
        std::string name;
        int depth;
        std::string expected;
    } cases[] = {
        {"free name", {}, "X", 0, "X"},
        {"taken once", {"X"}, "X", 0, "X (1)"},
        {"first gap", {"X", "X (1)", "X (3)"}, "X", 0, "X (2)"},
        {"only the suffix taken", {"X (1)"}, "X", 0, "X"},
        {"alike but not equal", {"Xa", "X (1)x", "X(1)"}, "X", 0, "X"},
        {"from a depth", {}, "X", 2, "X (2)"},
        {"from a depth, taken", {"X (2)", "X (3)"}, "X", 2, "X (4)"},
    };
    // Clears every entry, then gives entry i the id "id-i" and the i-th name. Ids are always set,
    // so only the names differ between cases.
    const auto fill = [&](const std::vector<std::string>& shown) {
        for (int i = 0; i < SessionBuffer::kClientCount; ++i)
            session().getClientEntry(i)->clear();
        for (std::size_t i = 0; i < shown.size(); ++i)
        {
            addEntry(static_cast<int>(i), ("id-" + std::to_string(i)).c_str(), 1);
            session().getClientEntry(static_cast<int>(i))->setName(shown[i].c_str());
        }
    };
    // For example "first gap": X, "X (1)" and "X (3)" are taken, so the first free candidate is "X
    // (2)". With depth 2, counting starts at " (2)": a free "X" still becomes "X (2)", and with
    // (2) and (3) taken it becomes "X (4)".
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fill(c.shown);
        std::string name = c.name;
        Client::makeNameUnique(&session(), name, c.depth);
        EXPECT_EQ(name, c.expected);
    }

    // A freed entry keeps its name bytes: they are no one's.
    fill({"X"});
    // Emptying the id frees entry 0 while its name bytes stay "X". That name no longer counts, so
    // "X" is free.
    session().getClientEntry(0)->mClientID.setTo("");
    std::string name = "X";
    Client::makeNameUnique(&session(), name, 0);
    EXPECT_EQ(name, "X");

    // A full session of one name, as a thousand plug-ins give it.
    std::vector<std::string> crowd{"clientd"};
    // Fills one entry fewer than `kClientCount`: "clientd" and then "clientd (1)" up to "clientd
    // (kClientCount-2)". The first free candidate is therefore "clientd (kClientCount-1)".
    for (int i = 1; i < SessionBuffer::kClientCount - 1; ++i)
        crowd.push_back("clientd (" + std::to_string(i) + ")");
    fill(crowd);
    name = "clientd";
    Client::makeNameUnique(&session(), name, 0);
    EXPECT_EQ(name, "clientd (" + std::to_string(SessionBuffer::kClientCount - 1) + ")");
}

// Reads and builds of a pool go through memory the process keeps between
// them: nothing of an earlier, larger pool may show in a later read or be
// written into a later pool, also when two threads read and build at once.
TEST_F(ShmTest, NothingOfAnEarlierPoolShowsInALaterOne)
{
    const SessionNames names(uniquePrefix());
    ConnectionPool pool(names.pool(), names.connectionList());
    // n direct records from `source` to targets t-0 … t-(n-1).
    const auto records = [](int n, const char* source) {
        std::vector<Connection> out;
        for (int k = 0; k < n; ++k)
            out.push_back(directConnection(source, ("t-" + std::to_string(k)).c_str()));
        return out;
    };
    // `st_blocks` counts 512-byte units, so this is the storage actually backing the pool file,
    // not its length.
    const auto allocatedBytes = [&] {
        struct stat st
        {
        };
        EXPECT_EQ(::stat(("/dev/shm/" + names.pool()).c_str(), &st), 0);
        return static_cast<long long>(st.st_blocks) * 512;
    };
    // 100 connections are a few pages, cleared after each use; 3000 are
    // more than a process keeps, given back instead.
    for (int large : {100, 3000})
    {
        SCOPED_TRACE(large);
        // Publishes two lists, `large` records and half as many. For 3000 that is 3000 and 1500,
        // and the read returns both lists at full size.
        ConnectionPool::publish(names.pool(), {PoolList{names.connectionList(), records(large, "a")},
                                               PoolList{"other", records(large / 2, "b")}});
        PoolSnapshot big = readPool(names.pool(), names.connectionList());
        ASSERT_EQ(big.lists.size(), 2u);
        EXPECT_EQ(big.lists[0].records.size(), static_cast<std::size_t>(large));
        EXPECT_EQ(big.lists[1].records.size(), static_cast<std::size_t>(large / 2));

        // Republishing one list of one record replaces the whole pool. The read shows one list
        // with source "c" and no unsound entries, and the pool description agrees.
        ConnectionPool::publish(names.pool(), {PoolList{names.connectionList(), records(1, "c")}});
        const PoolSnapshot small = readPool(names.pool(), names.connectionList());
        ASSERT_EQ(small.lists.size(), 1u);
        ASSERT_EQ(small.lists[0].records.size(), 1u);
        EXPECT_EQ(small.lists[0].records[0].mSource.str(), "c");
        EXPECT_TRUE(small.unsound.empty());
        EXPECT_EQ(describePool(names.pool()).lists.size(), 1u);
        // Only the small pool's pages were written: the earlier build's
        // records did not go along in the kept memory.
        EXPECT_LE(allocatedBytes(), 64 * 1024);
    }

    // Two threads at once, each on a pool of its own: one of them works in
    // memory of its own.
    const SessionNames second(uniquePrefix());
    ConnectionPool pool2(second.pool(), second.connectionList());
    std::atomic<int> wrong{0};
    // Each round publishes `size + round % 3` records and reads them back; for example, round 4 of
    // thread a gives 5 + 1 = 6. A wrong list count, record count or first source counts as a
    // fault.
    const auto churn = [&](const SessionNames& n, const char* source, int size) {
        for (int round = 0; round < 40; ++round)
        {
            const int count = size + round % 3;
            ConnectionPool::publish(n.pool(), {PoolList{n.connectionList(), records(count, source)}});
            const PoolSnapshot read = readPool(n.pool(), n.connectionList());
            if (read.lists.size() != 1 || read.lists[0].records.size() != static_cast<std::size_t>(count)
                || read.lists[0].records[0].mSource.str() != source)
                wrong.fetch_add(1);
        }
    };
    // Each thread works on its own pool: a with 5 to 7 records from "x", b with 40 to 42 from "y".
    std::thread a(churn, std::cref(names), "x", 5);
    std::thread b(churn, std::cref(second), "y", 40);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

} // namespace connection_test
