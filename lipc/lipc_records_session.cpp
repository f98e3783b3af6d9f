/*
 * Implements the session segment record: its four named semaphores, a single registration request
 * slot with generation counters, a heartbeat counter, and lookups over the fixed client-entry
 * array. A writer posts a request with setRequest, the host marks it served, and the requester
 * confirms with servedRequestOf against the generation it wrote. Connection queries copy the
 * session's connection list from the pool, optionally under the registration lock that
 * RegistrationLock takes and releases, and match its ends against the entries. Name checks compare
 * derived platform semaphore names, so a client id cannot reuse a session object's name.
 */
#include "lipc/lipc_records_session.h"

#include "lipc/lct_log.h"
#include "lipc/lipc_connection.h"
#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_records_client.h"
#include "lipc/lipc_records_slices.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <syslog.h>

namespace LIPC {

namespace {

std::string withSuffix(const char* name, const char* suffix)
{
    // A null name becomes "", so the result is the suffix alone.
    return std::string(name != nullptr ? name : "") + suffix;
}

// Copies the session's connection list, under the registration lock. False
// when the lock could not be had or the list is missing.
bool readSessionConnections(std::list<Connection>& out, RegistrationLockState lock, const SessionNames& names,
                            const char* where)
{
    // The lock is built, and later posted by its destructor, only when the caller asks for it to
    // be taken; for any other state no lock is taken here.
    std::optional<RegistrationLock> guard;
    if (lock == RegistrationLockState::take)
    {
        guard.emplace(names, SessionBuffer::kRegistrationLockWaitMS);
        if (!guard->owns())
        {
            Lct::Log(Lct::WARN, where, "registration lock not free within %u ms; session connections not read",
                     SessionBuffer::kRegistrationLockWaitMS);
            return false;
        }
    }
    try
    {
        // Read once under one audit, without the pool's locks (see readPool).
        const PoolSnapshot pool = readPool(names.pool(), names.connectionList());
        // The list is used only when the first returned list carries exactly the connection-list
        // name; otherwise the call falls through to the failure path.
        if (!pool.lists.empty() && pool.lists.front().name == names.connectionList())
        {
            out.insert(out.end(), pool.lists.front().records.begin(), pool.lists.front().records.end());
            return true;
        }
    }
    catch (const PoolCorrupt&)
    {
        // Logged once where it was found; the pool is left as it is.
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::WARN, where, "connection pool not available: %s", e.what());
    }
    // Reached when the list is missing or reading threw; a lock timeout returns earlier without
    // this message.
    std::printf("\n!! %s : lSessionConnections == 0 !! \n", where);
    std::fflush(stdout);
    return false;
}

} // namespace

// Each semaphore is named session name plus its suffix. The three signals start at 0 and
// ClientsCanRegister starts at 1, meaning the lock is free.
SessionBuffer::SessionBuffer(const char* name)
    : mRegistrationSemaphore(withSuffix(name, kRegistrationSuffix).c_str(), 0),
      mRegistrationEndedSemaphore(withSuffix(name, kRegistrationEndedSuffix).c_str(), 0),
      mNewAudioDataAvailable(withSuffix(name, kNewAudioDataSuffix).c_str(), 0),
      mClientsCanRegisterMutex(withSuffix(name, kClientsCanRegisterSuffix).c_str(), 1)
{
    mRequestClientID.clear();
    mRequest = 0;
    mPadding0[0] = mPadding0[1] = 0;
    mLockGeneration = 0;
    mRequestGeneration = 0;
    for (char& c : mPadding1)
        c = 0;
    // The entries were built by their constructors (free, zeroed, empty strings).
    SemaphoreHandle registration(mRegistrationSemaphore);
    // Clears the registration semaphore only when its handle opens. A failure is only logged, and
    // construction goes on.
    if (registration.isOpen())
        registration.clear();
    else
        ::syslog(LOG_WARNING, "SemaphoreHandle (zero) clear ERROR for %s", registration.name().c_str());
}

std::string SessionBuffer::semaphoreName(const SessionNames& names, const char* suffix)
{
    return names.session() + suffix;
}

bool SessionBuffer::isSessionSemaphore(const SessionNames& names, const std::string& fullName)
{
    // Compares derived platform names rather than full names, so two different full names that
    // derive to the same platform name count as the same semaphore.
    char candidate[Semaphore::kMaxSystemNameLength + 1];
    Semaphore::deriveSystemName(fullName.c_str(), candidate);
    for (const char* suffix :
         {kRegistrationSuffix, kRegistrationEndedSuffix, kNewAudioDataSuffix, kClientsCanRegisterSuffix})
    {
        char own[Semaphore::kMaxSystemNameLength + 1];
        Semaphore::deriveSystemName(semaphoreName(names, suffix).c_str(), own);
        if (std::strcmp(candidate, own) == 0)
            return true;
    }
    return false;
}

bool SessionBuffer::clientIdCollides(const SessionNames& names, const std::string& id)
{
    // Segments (one key-file folder) and lists (one pool) share a namespace
    // with the session's; semaphores collide by their derived platform name.
    const std::string sessionObjects[] = {names.version(),   names.session(), names.noConnect(),
                                          names.dawValues(), names.pool(),    names.connectionList()};
    for (const std::string& own : sessionObjects)
        for (const char* suffix : {"", SHMSlices::kSendSuffix, SHMSlices::kReturnSuffix})
            if (id + suffix == own)
                return true;
    // A client's own semaphore names are id plus these suffixes; each is checked against the four
    // session semaphores.
    for (const char* suffix :
         {ClientBuffer::kMustDisconnectSuffix, ClientBuffer::kKeepAliveSuffix, ClientBuffer::kSliceAccessSuffix})
        if (isSessionSemaphore(names, id + suffix))
            return true;
    return false;
}

void SessionBuffer::setRequest(const ClientID& id, bool registerClient, std::uint32_t lockGeneration) noexcept
{
    // The generation first: a writer stopped half way leaves a request the
    // host does not serve rather than one of another writer's id.
    std::atomic_ref<std::uint32_t>(mRequestGeneration).store(lockGeneration, std::memory_order_relaxed);
    mRequestClientID = id;
    // The request byte last, released: whoever reads it sees the id and the
    // generation written before it (the semaphore post that follows orders
    // it all for the host).
    std::atomic_ref<std::uint8_t>(mRequest).store(registerClient ? 1 : 0, std::memory_order_release);
}

void SessionBuffer::setRequest(const ClientID& id, bool registerClient) noexcept
{
    // Uses the lock generation current at the call. The three-argument overload lets a caller pass
    // the generation it read when it took the lock.
    setRequest(id, registerClient, lockGeneration());
}

bool SessionBuffer::requestPending() const noexcept
{
    // Compares only against kRequestServed, so any other byte, a corrupt one included, reads as
    // pending.
    return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(mRequest)).load(std::memory_order_acquire)
           != kRequestServed;
}

void SessionBuffer::markRequestServed() noexcept
{
    std::atomic_ref<std::uint8_t>(mRequest).store(kRequestServed, std::memory_order_relaxed);
}

bool SessionBuffer::servedRequestOf(const ClientID& id, std::uint32_t generation) const noexcept
{
    // A request later written by another writer, with a different generation or id, does not pass
    // for this caller's own.
    return !requestPending() && requestGeneration() == generation && requestClientID() == id;
}

std::uint32_t SessionBuffer::requestGeneration() const noexcept
{
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(mRequestGeneration))
        .load(std::memory_order_acquire);
}

std::uint32_t SessionBuffer::lockGeneration() const noexcept
{
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(mLockGeneration)).load(std::memory_order_acquire);
}

std::uint32_t SessionBuffer::breakLockGeneration() noexcept
{
    // fetch_add returns the old value, so one is added to give the new one: 4 becomes 5 and 5 is
    // returned. The unsigned counter wraps from its maximum to 0.
    return std::atomic_ref<std::uint32_t>(mLockGeneration).fetch_add(1, std::memory_order_acq_rel) + 1;
}

std::uint64_t SessionBuffer::heartbeat() const noexcept
{
    return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(mHeartbeat)).load(std::memory_order_acquire);
}

void SessionBuffer::setHeartbeat(std::uint64_t value) noexcept
{
    std::atomic_ref<std::uint64_t>(mHeartbeat).store(value, std::memory_order_release);
}

std::uint64_t SessionBuffer::advanceHeartbeat() noexcept
{
    // Returns the new value, as breakLockGeneration does.
    return std::atomic_ref<std::uint64_t>(mHeartbeat).fetch_add(1, std::memory_order_acq_rel) + 1;
}

ClientEntry* SessionBuffer::getClientEntry(const char* id) noexcept
{
    // Forwards to the const lookup so only one implementation exists.
    return const_cast<ClientEntry*>(static_cast<const SessionBuffer*>(this)->getClientEntry(id));
}

const ClientEntry* SessionBuffer::getClientEntry(const char* id) const noexcept
{
    if (id == nullptr)
        return nullptr;
    // Returns the first match, comparing up to 64 characters. An empty id would match a free
    // entry, which is why connectedEntries skips undefined ends.
    for (const ClientEntry& entry : mClients)
        if (entry.mClientID == id)
            return &entry;
    return nullptr;
}

int SessionBuffer::getClientIndex(const ClientID& id) const noexcept
{
    for (int i = 0; i < kClientCount; ++i)
        if (mClients[i].mClientID == id)
            return i;
    // Not found is reported as kClientCount, one past the last valid index.
    return kClientCount;
}

const ClientEntry* SessionBuffer::getClientEntry(int index) const noexcept
{
    return (index >= 0 && index < kClientCount) ? &mClients[index] : nullptr;
}

ClientEntry* SessionBuffer::getClientEntry(int index) noexcept
{
    return (index >= 0 && index < kClientCount) ? &mClients[index] : nullptr;
}

ClientEntry* SessionBuffer::getEmptyEntry() noexcept
{
    // Only finds a free entry and does not take it; claimEmptyEntry is the one that claims an
    // entry atomically.
    for (ClientEntry& entry : mClients)
        if (entry.isFree())
            return &entry;
    return nullptr;
}

ClientEntry* SessionBuffer::claimEmptyEntry(const ClientID& id) noexcept
{
    // An id's first eight bytes alone tell a free entry: a zero first byte,
    // or "Default" and its terminator. The entries are 8-aligned, so are
    // their ids; the word is read through a type that may alias the text.
    using Word = std::uint64_t __attribute__((may_alias));
    // mine holds the id's first eight bytes. deflt holds "Default" with its terminator, exactly
    // eight bytes.
    std::uint64_t mine = 0, deflt = 0;
    std::memcpy(&mine, id.mText, sizeof mine);
    std::memcpy(&deflt, "Default", sizeof deflt);
    for (ClientEntry& entry : mClients)
    {
        Word* head = reinterpret_cast<Word*>(entry.mClientID.mText);
        std::uint64_t seen = __atomic_load_n(head, __ATOMIC_ACQUIRE);
        // On the little-endian layout the low byte is the id's first character, so a zero there
        // means an empty id.
        const bool free = (seen & 0xffu) == 0 || seen == deflt;
        // The compare-exchange fails if another writer changed the head since the load. The loop
        // then moves to the next entry rather than retrying this one.
        if (!free || !__atomic_compare_exchange_n(head, &seen, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            continue;
        // Copies the remaining 57 bytes only after the claim succeeds; until then those bytes
        // still hold whatever the free entry had.
        std::memcpy(entry.mClientID.mText + sizeof mine, id.mText + sizeof mine, sizeof id.mText - sizeof mine);
        return &entry;
    }
    return nullptr;
}

int SessionBuffer::getClientEntriesCount(int clientType) const noexcept
{
    int count = 0;
    for (const ClientEntry& entry : mClients)
        if (!entry.isFree() && (clientType == 0 || entry.mClientType == clientType))
            ++count;
    return count;
}

int SessionBuffer::getClientEntries(int clientType, std::deque<ClientEntry>& out) const
{
    out.clear();
    for (const ClientEntry& entry : mClients)
        if (entry.mClientType == clientType)
            out.push_back(entry);
    return static_cast<int>(out.size());
}

int SessionBuffer::getConnectedClients(const ClientID& id, std::deque<ClientEntry>& out, int clientType,
                                       RegistrationLockState lock, const SessionNames& names) const
{
    out.clear();
    if (!id.isDefined())
        return 0;
    std::list<Connection> connections;
    if (!readSessionConnections(connections, lock, names, "getConnectedClients"))
        return 0;
    // connectedEntries can also be called directly with a list the caller has already read.
    return connectedEntries(connections, id, out, clientType);
}

int SessionBuffer::connectedEntries(const std::list<Connection>& connections, const ClientID& id,
                                    std::deque<ClientEntry>& out, int clientType) const
{
    out.clear();
    if (!id.isDefined())
        return 0;
    for (const Connection& c : connections)
    {
        if (c.isDisconnected())
            continue;
        const ClientID* other = nullptr;
        if (c.mSource == id)
            other = &c.mTarget;
        else if (c.mTarget == id)
            other = &c.mSource;
        else
            continue;
        if (!other->isDefined())
            continue; // an empty end would match a free entry
        const ClientEntry* entry = getClientEntry(other->c_str());
        if (entry == nullptr)
            continue;
        if (clientType != 0 && entry->mClientType != clientType)
            continue;
        // Copying an entry gives the copy empty strings; only id, type, mode, counts, name and
        // offline parameters carry over.
        out.push_back(*entry);
    }
    return static_cast<int>(out.size());
}

int SessionBuffer::getClientConnections(const ClientID& id, std::list<Connection>& out, int clientType, bool includeOwned,
                                        RegistrationLockState lock, const SessionNames& names) const
{
    if (!id.isDefined())
        return 0;
    std::list<Connection> connections;
    if (!readSessionConnections(connections, lock, names, "getClientConnections"))
        return 0;
    for (const Connection& c : connections)
    {
        const bool isSource = c.mSource == id;
        const bool isTarget = c.mTarget == id;
        // With clientType 0, connections the id owns are also included when includeOwned is set.
        // With a type given, ownership is ignored and the other end's entry must have that type.
        if (clientType == 0)
        {
            if (isSource || isTarget || (includeOwned && c.mOwner == id))
                out.push_back(c);
            continue;
        }
        if (!isSource && !isTarget)
            continue;
        // out is not cleared in this function, so results are appended and the returned count
        // includes anything out already held.
        const ClientEntry* entry = getClientEntry((isSource ? c.mTarget : c.mSource).c_str());
        if (entry != nullptr && entry->mClientType == clientType)
            out.push_back(c);
    }
    return static_cast<int>(out.size());
}

void SessionBuffer::scanClientEntries(ClientEntry::Predicate& predicate) const
{
    for (const ClientEntry& entry : mClients)
        if (!predicate.test(entry))
            return;
}

void SessionBuffer::scanClientEntryAt(int index, ClientEntry::Predicate& predicate) const
{
    if (const ClientEntry* entry = getClientEntry(index))
        predicate.test(*entry);
}

RegistrationLock::RegistrationLock(const SessionNames& names, unsigned waitMS)
    : mHandle(SessionBuffer::semaphoreName(names, SessionBuffer::kClientsCanRegisterSuffix), 1)
{
    // mOwned is true only when the semaphore was obtained within waitMS, and the destructor posts
    // only then, so a lock that was never obtained is never released.
    mOwned = mHandle.timed_wait(waitMS);
}

RegistrationLock::~RegistrationLock()
{
    if (mOwned)
        mHandle.post();
}

} // namespace LIPC
