#pragma once
// The session segments: "LIPC_VERSION", "LIPC_SESSION_NOCONNECT" and
// "LIPC_SESSION" with its request header, four semaphore records, 1024 client
// entries and the heartbeat.
//
// The host creates and fills them; clients attach them. Every offset is part
// of the session format and is checked below.
//
// Cross-process rules: the request header is written by the client that
// holds the registration lock and read by the host after the registration
// semaphore; entries and offline parameters are written without a lock; the
// heartbeat is read and advanced atomically (acquire/release).
//
// The connection lists in the pool are edited only under the registration
// lock ("ClientsCanRegisterMutex"). The two connection queries below read the
// session list; a caller that does not hold the lock lets them take it (for
// at most kRegistrationLockWaitMS), and they read nothing when it cannot be
// had.

#include "lipc/lipc_records_entry.h"
#include "lipc/lipc_semaphore.h"
#include "lipc/lipc_shm.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>

namespace LIPC {

struct Connection;

// "LIPC_VERSION": the protocol version the host writes (5).
struct VersionBuffer
{
    static constexpr std::int32_t kVersion = 5;

    std::int32_t mVersion = 0;
};
static_assert(std::is_standard_layout_v<VersionBuffer> && sizeof(VersionBuffer) == 4);

// "LIPC_SESSION_NOCONNECT": only its existence counts.
struct NoConnectBuffer
{
    std::int32_t mUnused = 0;
};
static_assert(std::is_standard_layout_v<NoConnectBuffer> && sizeof(NoConnectBuffer) == 4);

// Whether the caller of a connection query already holds the registration lock.
enum class RegistrationLockState
{
    take, // the query takes it, with a time-out
    held, // the caller holds it (for instance during its registration)
};

struct SessionBuffer
{
    static constexpr int kClientCount = 1024;
    static constexpr unsigned kRegistrationLockWaitMS = 1000;

    static constexpr const char* kRegistrationSuffix = "RegistrationSemaphore";
    static constexpr const char* kRegistrationEndedSuffix = "RegistrationEndedSemaphore";
    static constexpr const char* kNewAudioDataSuffix = "NewAudioDataAvailable";
    static constexpr const char* kClientsCanRegisterSuffix = "ClientsCanRegisterMutex";

    // Builds a fresh session in place: empty request, the four semaphore
    // records (stale platform semaphores of their names removed), all
    // entries free; then drains the registration semaphore. The heartbeat
    // is the host's.
    explicit SessionBuffer(const char* name);
    // Removes the four platform semaphores the records name (the host
    // removes its own by the names it keeps instead; see
    // semaphoreName()).
    ~SessionBuffer() = default;

    // The full name of the session semaphore `suffix` of the session
    // `names`: what its record holds when nobody wrote into it. Parties
    // open the session semaphores by it.
    static std::string semaphoreName(const SessionNames& names, const char* suffix);

    // True when a name that `id` gives (its segments, its request list, the
    // platform names of its semaphores) is one of the session's own: a
    // client under that id would open, post or at its end remove a session
    // object. Such an id is never registered.
    static bool clientIdCollides(const SessionNames& names, const std::string& id);
    // True when the platform semaphore a record of `fullName` names is one
    // of the four session semaphores.
    static bool isSessionSemaphore(const SessionNames& names, const std::string& fullName);

    SessionBuffer(const SessionBuffer&) = delete;
    SessionBuffer& operator=(const SessionBuffer&) = delete;

    // --- request header (registration handshake) -------------------------------
    // Writes the request under the lock generation `lockGeneration` (the one
    // its writer read as it took the lock); the host serves only a request
    // of the current generation.
    void setRequest(const ClientID& id, bool registerClient, std::uint32_t lockGeneration) noexcept;
    // The same under the current generation.
    void setRequest(const ClientID& id, bool registerClient) noexcept;
    std::uint32_t requestGeneration() const noexcept;

    // --- registration lock fence -------------------------------------------------
    // The host bumps the generation each time it breaks the lock (a holder
    // silent for 5 s). A holder reads it as it takes the lock and checks it
    // before each write it makes under the lock: once it changed, the lock
    // is no longer the holder's, and neither its writes nor a post of the
    // lock count.
    std::uint32_t lockGeneration() const noexcept;
    // Host: bumps the generation; returns the new one.
    std::uint32_t breakLockGeneration() noexcept;
    ClientID requestClientID() const noexcept { return mRequestClientID; } // a terminated copy
    bool requestIsRegister() const noexcept { return mRequest != 0; }
    // The host marks the request byte once it served the request (and as
    // it starts): a value no client writes. A wake that finds the mark has
    // no request behind it (a stray count), so it costs the host nothing.
    static constexpr std::uint8_t kRequestServed = 0xff;
    bool requestPending() const noexcept;
    void markRequestServed() noexcept;
    // True when the header holds `id`'s request of `generation`, served:
    // the answer semaphore's count is that request's. A count taken while
    // it holds another's (two clients let in by a write into the lock) is
    // that other client's answer.
    bool servedRequestOf(const ClientID& id, std::uint32_t generation) const noexcept;

    // --- heartbeat ---------------------------------------------------------------
    std::uint64_t heartbeat() const noexcept;
    void setHeartbeat(std::uint64_t value) noexcept;
    // Adds one and returns the new value.
    std::uint64_t advanceHeartbeat() noexcept;

    // --- entries (linear scans from entry 0; ids compared over 64 characters) --
    ClientEntry* getClientEntry(const char* id) noexcept;
    const ClientEntry* getClientEntry(const char* id) const noexcept;
    // 0 to 1023, or 1024 when no entry holds the id.
    int getClientIndex(const ClientID& id) const noexcept;
    // The entry at 0 to 1023, null for any other index.
    const ClientEntry* getClientEntry(int index) const noexcept;
    ClientEntry* getClientEntry(int index) noexcept;
    // The first free entry (id empty or "Default"), null when all are taken.
    ClientEntry* getEmptyEntry() noexcept;
    // Claims the first free entry for `id`: its first eight id bytes (which
    // alone tell a free entry) change from free to `id`'s in one atomic
    // step, so two claimants never share an entry; then the rest of the id
    // is written. Null when no entry is free.
    ClientEntry* claimEmptyEntry(const ClientID& id) noexcept;
    // Occupied entries (type 0) or occupied entries of that type.
    int getClientEntriesCount(int clientType) const noexcept;
    // Copies of the entries whose type equals clientType (0 too: the free
    // entries), in entry order; returns how many.
    int getClientEntries(int clientType, std::deque<ClientEntry>& out) const;

    // Copies of the entries at the other end of the session's active
    // connections of `id` (of that type, or all for 0); see the header
    // comment for the lock. Returns how many.
    int getConnectedClients(const ClientID& id, std::deque<ClientEntry>& out, int clientType,
                            RegistrationLockState lock = RegistrationLockState::take,
                            const SessionNames& names = SessionNames()) const;
    // The same from a copy of the session list the caller already holds.
    int connectedEntries(const std::list<Connection>& connections, const ClientID& id, std::deque<ClientEntry>& out,
                         int clientType) const;
    // Appends copies of the session connections of `id` (see the client
    // library for the filter rules); returns the list's size.
    int getClientConnections(const ClientID& id, std::list<Connection>& out, int clientType, bool includeOwned,
                             RegistrationLockState lock = RegistrationLockState::take,
                             const SessionNames& names = SessionNames()) const;

    void scanClientEntries(ClientEntry::Predicate& predicate) const;
    void scanClientEntryAt(int index, ClientEntry::Predicate& predicate) const;

    ClientID mRequestClientID;                // the requesting client
    std::uint8_t mRequest;                    // 1 register, 0 unregister
    char mPadding0[2];
    Semaphore mRegistrationSemaphore;         // a client hands in a request (0)
    Semaphore mRegistrationEndedSemaphore;    // the host has handled it (0)
    Semaphore mNewAudioDataAvailable;         // a client announces a block (0)
    std::uint32_t mLockGeneration;            // bumped as the host breaks the lock
    std::uint32_t mRequestGeneration;         // the generation the request was written under
    Semaphore mClientsCanRegisterMutex;       // the registration lock (1)
    char mPadding1[4];
    ClientEntry mClients[kClientCount];
    std::uint64_t mHeartbeat;                 // advanced by the host
};

static_assert(std::is_standard_layout_v<SessionBuffer>);
static_assert(sizeof(SessionBuffer) == 1508456 && alignof(SessionBuffer) == 8);
static_assert(offsetof(SessionBuffer, mRequestClientID) == 0);
static_assert(offsetof(SessionBuffer, mRequest) == 65);
static_assert(offsetof(SessionBuffer, mRegistrationSemaphore) == 68);
static_assert(offsetof(SessionBuffer, mRegistrationEndedSemaphore) == 328);
static_assert(offsetof(SessionBuffer, mNewAudioDataAvailable) == 588);
// Once a reserved word that every build kept 0: the fence took it over.
static_assert(offsetof(SessionBuffer, mLockGeneration) == 848);
static_assert(offsetof(SessionBuffer, mRequestGeneration) == 852);
static_assert(offsetof(SessionBuffer, mClientsCanRegisterMutex) == 856);
static_assert(offsetof(SessionBuffer, mClients) == 1120);
static_assert(offsetof(SessionBuffer, mHeartbeat) == 1508448);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);

// Holds the session's registration lock for its lifetime, once taken. The
// semaphore is the one the session's own name gives, whatever the header's
// record holds by now.
class RegistrationLock
{
public:
    RegistrationLock(const SessionNames& names, unsigned waitMS);
    ~RegistrationLock();
    RegistrationLock(const RegistrationLock&) = delete;
    RegistrationLock& operator=(const RegistrationLock&) = delete;

    bool owns() const noexcept { return mOwned; }

private:
    SemaphoreHandle mHandle;
    bool mOwned = false;
};

} // namespace LIPC
