#pragma once
// The connection pool: a managed shared-memory segment
// ("LIPC_SESSION_CONNECTION_POOL", 8601600 bytes) holding named lists of
// Connection records: the session's active list
// ("LIPC_SESSION_CONNECTION_LIST", built by the host) and one request list
// per registered client, named by its client id.
//
// Boost.Interprocess stays inside the .cpp; both deliverables are built from
// it, so they share its layout.
//
// Safety rules:
// - The host creates the pool owner-only (0600) and exclusively; a client
//   opens it only when it belongs to us, is private to us and has the pool's
//   size, and when the name still names that same file once it is mapped.
// - List names are object names (a client id: 1 to 64 letters, digits, '-'
//   and '_').
// - Any client can write the pool, its bookkeeping included, at any moment.
//   Before anything is followed, written or freed, the pool is audited
//   (allocator header, every block header, the free-block tree, the
//   named-object index) and so is the list (every link in the pool, agreeing
//   both ways, ending at its root after exactly its length): see
//   lipc_pool_audit.h. Lists are found, walked and linked by the offsets
//   that audit read, never by a link read again (Boost's own list and index
//   code would). A pool or list that fails throws PoolCorrupt and is left
//   as it is: the host rebuilds the pool from its own graph, clients leave
//   it alone and retry on a later pass. The problem is logged at ERRO once
//   per process.
// - The host never runs Boost's code on a pool a client can open: it reads
//   a pool through readPool and changes it by building a whole new one in a
//   file without a name, auditing it and putting it in place of the old one
//   in one rename (ConnectionPool::publish). Clients still allocate their
//   request list's nodes through Boost's allocator.
// - No wait on the pool is unbounded: its state word is read before Boost
//   opens it (Boost would spin on 0 or 1 for ever), its two mutexes are
//   taken with kPoolLockProbeMS each for every audit (so that no other
//   party's edit is seen half-done), and every lock Boost takes inside gives
//   up after kPoolLockTimeoutMS (a party killed while holding one leaves it
//   locked). A wait that gives up counts as a corrupt pool.
// - A new pool is built in private memory and its pages written into its
//   file, never first touched through a mapping: a full /dev/shm throws
//   PoolNoSpace where the file is made. Every mapping of a pool is
//   registered with the fault guard (lipc_fault_guard.h): a pool shrunk
//   under it reads as zeros, and the operation throws PoolCorrupt.
// - Lists are edited and walked only under the session's registration lock;
//   the callers here hold it (see SessionBuffer).

#include "lipc/lipc_connection.h"
#include "lipc/lipc_shm.h"

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace LIPC {

inline constexpr std::size_t kConnectionPoolSize = 8601600;
// More connections than the pool can hold: a bound for every walk.
inline constexpr std::size_t kMaxPoolConnections = kConnectionPoolSize / sizeof(Connection);
// How long each of the pool's two mutexes is waited for by an operation.
inline constexpr int kPoolLockProbeMS = 250;
// How long any lock Boost takes inside the pool is waited for (set for every
// unit in lipc/CMakeLists.txt).
inline constexpr int kPoolLockTimeoutMS = 1000;

// The pool, or a list in it, failed its audit or a lock in it was not to be
// had: nothing was changed. what() names the pool, the object and what was
// found.
class PoolCorrupt : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The lists put into a new pool do not fit it: nothing was changed.
class PoolFull : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The file system of the pool (/dev/shm) cannot hold a new pool: nothing
// was changed. Logged once (ERRO, naming the free and the needed bytes)
// until a pool is built again; callers need not log it.
class PoolNoSpace : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A named list of the pool as read, or as it is to be written.
struct PoolList
{
    std::string name;
    std::vector<Connection> records;
};

// The host's ownership of the pool: created at construction with the empty
// session list, removed at destruction.
class ConnectionPool
{
public:
    // Removes a stale pool of ours under that name, creates the pool and
    // constructs the empty list `listName`. Throws on failure (a pool of
    // another user under the name, no memory).
    ConnectionPool(const std::string& poolName, const std::string& listName);
    ~ConnectionPool();

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Removes the pool of that name when it is ours; true when none is left.
    static bool remove(const std::string& poolName);

    // Builds a pool holding exactly `lists` in a file no client can open,
    // audits it and puts it in place of the pool of that name in one step.
    // Clients that still map the old pool keep it until they let go. Throws
    // PoolFull when the lists do not fit, PoolNoSpace when /dev/shm cannot
    // hold the new pool's pages, std::runtime_error on any other
    // failure (the old pool stays then). Time in proportion to the lists.
    // Unless `mayCreate`, only a pool that is there is replaced.
    static void publish(const std::string& poolName, const std::vector<PoolList>& lists, bool mayCreate = true);
    // Publishes the pool with the list `name` set to `records` (taken out
    // when null), `first` (the session list) walked first: how a client
    // hands in or takes back its request list without running Boost's
    // allocator on a pool others write. The pool is read into private
    // memory and audited, that one list changed in the copy by the copy's
    // own allocator, and the copy put in place as publish does: time in
    // proportion to the pool read, not to a build of every list. A list of
    // that name that fails its walk is replaced (the other lists built
    // anew); any other that fails throws PoolCorrupt (the host rebuilds).
    // The caller holds the registration lock.
    static void setList(const std::string& poolName, const std::string& first, const std::string& name,
                        const std::vector<Connection>* records);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// Tag for the pool's list of Connection records.
struct ConnectionList;

template <class T>
class ShmPtr;

// One named list of connections in the pool.
template <>
class ShmPtr<ConnectionList>
{
public:
    enum class Mode
    {
        find,         // the list when it exists
        constructNew, // a new empty list; throws when one of the name exists
    };

    // Opens the pool (open-only, checked as above; throws when it cannot be
    // opened or is refused, PoolCorrupt when it fails its audit) and finds or
    // constructs the list `objectName`. Every operation below audits the pool
    // and the list again first and throws PoolCorrupt when they fail.
    explicit ShmPtr(const std::string& objectName, const std::string& poolName = SessionNames().pool(),
                    Mode mode = Mode::find);
    ~ShmPtr(); // unmaps the pool

    ShmPtr(const ShmPtr&) = delete;
    ShmPtr& operator=(const ShmPtr&) = delete;

    bool exists() const noexcept;
    explicit operator bool() const noexcept { return exists(); }

    // Appends copies of the list's records to `out`, in list order; returns
    // how many were appended (0 when the list does not exist).
    std::size_t copyTo(std::list<Connection>& out) const;
    std::size_t size() const;
    // Appends a record; false when the list does not exist or the pool is full.
    bool append(const Connection& connection);
    // Appends the records in order under one audit; returns how many went in
    // (fewer when the pool is full, 0 when the list does not exist).
    std::size_t appendAll(const std::vector<Connection>& connections);
    // Visits the records in order until `visit` returns false; returns how
    // many it visited.
    std::size_t forEach(const std::function<bool(Connection&)>& visit);
    // Erases the records `match` accepts; returns how many.
    std::size_t eraseIf(const std::function<bool(const Connection&)>& match);
    // Sets the disconnected flag of the first record with that source and
    // target; false when there is none.
    bool setDisconnected(const ClientID& source, const ClientID& target);
    // Destroys the list in the pool.
    void destroy();
    // The pool's free bytes, as its allocator counts them.
    std::size_t poolFreeBytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

using ConnectionListPtr = ShmPtr<ConnectionList>;

// Where the pool keeps its bookkeeping and its lists, as byte offsets from
// the start of the pool's file: what a tool or a test needs to look at (or
// write into) the real objects. Read from a pool that passed its audit.
struct PoolOffsets
{
    struct ListAt
    {
        std::string name;
        std::size_t indexNode = 0;      // its entry in the named-object index (tree links first)
        std::size_t list = 0;           // the list object
        std::size_t root = 0;           // its root node: next, then previous link
        std::vector<std::size_t> nodes; // each node: next, previous link, then the record;
                                        // its block's size word is the 8 bytes in front
    };
    std::size_t stateWord = 0;        // 32-bit: 2 once the pool is built
    std::size_t allocatorMutex = 0;   // the allocator's process-shared mutex
    std::size_t indexMutex = 0;       // the named-object index's mutex
    std::size_t freeTreeHeader = 0;   // the free-block tree's header node (parent, left, right)
    std::size_t namedIndexHeader = 0; // the named-object index's header node
    std::vector<ListAt> lists;        // in index order
};

// Every list of a pool, read once under one audit.
struct PoolSnapshot
{
    struct Unsound
    {
        std::string name;
        std::string problem;
    };
    std::vector<PoolList> lists;  // the lists that passed, `first` first, then in index order
    std::vector<Unsound> unsound; // lists whose walk failed (a node of another list among them)
};

// Reads every list of the pool `poolName` (opened as ShmPtr does); the list
// `first` is walked first, so a node it holds counts as its own. Throws as
// ShmPtr does, PoolCorrupt when the pool fails its audit.
PoolSnapshot readPool(const std::string& poolName, const std::string& first);

// The offsets of the pool `poolName` (opened as ShmPtr does). Throws as
// ShmPtr does, PoolCorrupt when it fails its audit.
PoolOffsets describePool(const std::string& poolName = SessionNames().pool());

} // namespace LIPC
