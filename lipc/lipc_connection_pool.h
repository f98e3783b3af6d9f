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
// - Walks are bounded (a corrupt list cannot loop), and every node is checked
//   to lie inside the mapped pool before it is read.
// - Lists are edited and walked only under the session's registration lock;
//   the callers here hold it (see SessionBuffer).

#include "lipc/lipc_connection.h"
#include "lipc/lipc_shm.h"

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace LIPC {

inline constexpr std::size_t kConnectionPoolSize = 8601600;
// More connections than the pool can hold: a bound for every walk.
inline constexpr std::size_t kMaxPoolConnections = kConnectionPoolSize / sizeof(Connection);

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
    // opened or is refused) and finds or constructs the list `objectName`.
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

} // namespace LIPC
