#include "lipc/lipc_client.h"

#include "lipc/lct_log.h"
#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_process.h"
#include "lipc/lipc_thread_utils.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace LIPC {

namespace {

constexpr const char* kSliceAccessSuffix = ClientBuffer::kSliceAccessSuffix;
constexpr int kDisconnectedPassMS = 100;
constexpr int kRegistrationWaitMS = 2500;
constexpr int kUnregistrationWaitMS = 1500;
constexpr int kLeaveLockWaitMS = 3000;
// A stop leaves within 2 s even when the host no longer answers: both of
// its waits are bounded by these (the host reaps what a missed answer left).
constexpr int kStopLockWaitMS = 800;
constexpr int kStopUnregistrationWaitMS = 800;
constexpr int kAnswerSliceMS = 50;
// A heartbeat that moves backwards or this far forwards in one pass was
// written by someone else: the host's own beats never do.
constexpr std::uint64_t kHeartbeatJump = std::uint64_t{1} << 32;
constexpr int kHeartbeatUnchangedPasses = 10; // the 11th unchanged pass leaves
constexpr int kSliceAccessTries = 50;
// How long an attempt waits for a registration lock that queries of other
// clients hold for a moment; a registration in progress holds it far longer.
constexpr unsigned kRegistrationLockTryMS = 20;

void identityRouting(std::vector<int>& routing)
{
    for (std::size_t i = 0; i < routing.size(); ++i)
        routing[i] = static_cast<int>(i);
}

bool validOfflineIndex(int index)
{
    return index >= 0 && index < Client::kOfflineParameterCount;
}

void noSession(const char* op)
{
    Lct::Log(Lct::WARN, op, "\n!!! %s : CAN'T get shared mem Session !!! \n", op);
}

// Posts the registration lock back unless the request was handed to the host
// (which gives it back after handling it).
class RegistrationLockGuard
{
public:
    explicit RegistrationLockGuard(SemaphoreHandle* handle) noexcept : mHandle(handle) {}
    ~RegistrationLockGuard()
    {
        if (mHandle != nullptr)
            mHandle->post();
    }
    RegistrationLockGuard(const RegistrationLockGuard&) = delete;
    RegistrationLockGuard& operator=(const RegistrationLockGuard&) = delete;
    void handedToHost() noexcept { mHandle = nullptr; }

private:
    SemaphoreHandle* mHandle;
};

// A client buffer whose creating process has ended belongs to no live
// client, however young its keep-alive stamp (a killed client's is up to a
// pass old).
bool creatorIsGone(int shmId)
{
    shmid_ds ds{};
    if (shmId == -1 || ::shmctl(shmId, IPC_STAT, &ds) == -1 || ds.shm_cpid <= 0)
        return false;
    return processIsGone(ds.shm_cpid);
}

bool sameEnds(const Connection& c, const ClientID& source, const ClientID& target)
{
    return c.mSource == source && c.mTarget == target;
}

// Clients at the other end of the active connections of id (of that type,
// or all for 0), read from a copy of the session list.
std::deque<ClientEntry> connectedEntries(const SessionBuffer& session, const std::list<Connection>& connections,
                                         const ClientID& id, int clientType)
{
    std::deque<ClientEntry> out;
    session.connectedEntries(connections, id, out, clientType);
    return out;
}

// Connections of id (as source or target, or as owner when includeOwned).
std::list<Connection> connectionsOf(const std::list<Connection>& connections, const ClientID& id, bool includeOwned)
{
    std::list<Connection> out;
    if (!id.isDefined())
        return out;
    for (const Connection& c : connections)
        if (c.mSource == id || c.mTarget == id || (includeOwned && c.mOwner == id))
            out.push_back(c);
    return out;
}

} // namespace

Client::Client(int clientType, const char* name)
    : mClientType(clientType), mClientName(name != nullptr ? name : "")
{
    mAsyncData[0].mClientID = generateUUID();
    mAsyncData[1].mClientID = generateUUID();
    std::fill(std::begin(mOfflineParameters), std::end(mOfflineParameters), 0.0f);
    mOfflineParameters[3] = std::bit_cast<float>(std::int32_t{1});
    mOfflineParameters[4] = 3.0f;
    mOfflineParameters[5] = std::bit_cast<float>(static_cast<std::int32_t>(clientType));
    mOfflineParameters[6] = 1.0f;
    // The slice access semaphore is named at registration, once the id is
    // final: a client killed before it leaves no name of a random id.
}

Client::~Client()
{
    // The owner has stopped the session; a thread still running is stopped
    // here rather than left to run on a dead object.
    stopLIPCSession();
    dropSliceAccessSemaphore();
}

void Client::dropSliceAccessSemaphore()
{
    mSHMSliceBufferAccessMutex.store(nullptr);
    while (mAudioInside.load() != 0)
        std::this_thread::yield();
    mSHMSliceBufferAccessHandle.reset();
    mSHMSliceBufferAccessRecord.reset(); // unlinks the name
}

void Client::nameSliceAccessSemaphore(const std::string& id)
{
    const std::string name = id + kSliceAccessSuffix;
    if (mSHMSliceBufferAccessRecord != nullptr && mSHMSliceBufferAccessRecord->name() == name)
        return;
    // Unpublish, wait for the audio thread to leave the handle, then replace.
    mSHMSliceBufferAccessMutex.store(nullptr);
    while (mAudioInside.load() != 0)
        std::this_thread::yield();
    mSHMSliceBufferAccessHandle.reset();
    mSHMSliceBufferAccessRecord.reset();
    mSHMSliceBufferAccessRecord = std::make_unique<Semaphore>(name.c_str(), 0);
    mSHMSliceBufferAccessHandle = std::make_unique<SemaphoreHandle>(*mSHMSliceBufferAccessRecord);
    mSHMSliceBufferAccessMutex.store(mSHMSliceBufferAccessHandle.get());
}

bool Client::enterSlices() noexcept
{
    mAudioInside.fetch_add(1);
    SemaphoreHandle* handle = mSHMSliceBufferAccessMutex.load();
    if (handle != nullptr && mConnected.load() && handle->tryTake() == WaitResult::taken)
        return true; // mAudioInside stays raised until exitSlices
    mAudioInside.fetch_sub(1);
    return false;
}

void Client::exitSlices() noexcept
{
    if (SemaphoreHandle* handle = mSHMSliceBufferAccessMutex.load())
        handle->release();
    mAudioInside.fetch_sub(1);
}

Client::LiveSetReader::LiveSetReader(const Client& client) noexcept : mClient(client), mIndex(0)
{
    for (;;)
    {
        const int live = 1 - mClient.mEditIndex.load();
        mClient.mSetReaders[live].fetch_add(1);
        if (1 - mClient.mEditIndex.load() == live)
        {
            mIndex = live;
            return;
        }
        mClient.mSetReaders[live].fetch_sub(1);
    }
}

Client::LiveSetReader::~LiveSetReader()
{
    mClient.mSetReaders[mIndex].fetch_sub(1);
}

Client::AsyncData& Client::editSet()
{
    const int edit = mEditIndex.load();
    // The audio thread may still be in the set that was live until the last
    // configEndEdit; it leaves it within one block.
    while (mSetReaders[edit].load() != 0)
        std::this_thread::yield();
    return mAsyncData[edit];
}


int Client::configSetName(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return -2;
    if (configGetName() == name)
        return 1;
    if (std::strspn(name, " ") == std::strlen(name))
        return -3;
    setClientName(name);
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load())
        return 0;
    SessionBuffer* session = sessionFor("configSetName");
    if (session == nullptr)
        return -3;
    const std::string wanted = name;
    std::string unique = wanted;
    makeNameUnique(session, unique, 0);
    setClientName(unique);
    if (ClientEntry* entry = session->getClientEntry(mConnectedClientID.c_str()))
        entry->setName(unique.c_str());
    return unique == wanted ? 0 : -1;
}

std::string Client::configGetDefaultName() const
{
    return "No name";
}

int Client::getOfflineParameterCount() const
{
    return kOfflineParameterCount;
}

void Client::offlineParameterChanged(std::queue<std::pair<unsigned, float>>, const float*) {}
void Client::onLIPCConnectionEstablished() {}
void Client::onLIPCConnectionTick() {}
void Client::onLIPCConnectionToBeRemoved() {}
void Client::updateDAWvaluesCallback(SHM_Panner_DAW_Values*, int) {}

int Client::configBeginEdit()
{
    if (mEditDepth == 0)
        editSet() = liveSet();
    return ++mEditDepth;
}

void Client::configEndEdit()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEditDepth <= 0)
        return; // unpaired end: nothing to publish
    if (--mEditDepth == 0)
    {
        const bool changed = mConfigChanged;
        mConfigChanged = false;
        mEditIndex.store(1 - mEditIndex.load());
        // The connection thread leaves and registers again with the new set.
        if (changed && mConnected.load() && mClientMustDisconnectSemaphore != nullptr)
        {
            mClientMustDisconnectSemaphore->clear();
            mClientMustDisconnectSemaphore->post();
        }
    }
}

std::string Client::configGetClientID() const
{
    return liveSet().mClientID;
}

std::string& Client::configGetEditClientID()
{
    return editSet().mClientID;
}

void Client::configSetClientID(const char* id)
{
    if (id == nullptr)
        return;
    const std::string live = liveSet().mClientID;
    // An id that begins with the whole live id counts as the same id.
    if (std::strncmp(id, live.c_str(), live.size()) == 0)
        return;
    // Ids come from saved states and other processes, and become segment,
    // semaphore and list names.
    if (!isValidClientId(id) || SessionBuffer::clientIdCollides(mNames, id))
    {
        Lct::Log(Lct::WARN, "configSetClientID", "refused client id");
        return;
    }
    editSet().mClientID = id;
    mConfigChanged = true;
    std::lock_guard<std::mutex> lock(mMutex);
    const ClientID oldId(live);
    const ClientID newId(id);
    for (Connection& c : mConnections)
        c.replace(oldId, newId);
}

std::string Client::configGetName() const
{
    std::lock_guard<std::mutex> lock(mNameMutex);
    return mClientName;
}

void Client::setClientName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mNameMutex);
    mClientName = name;
}

int Client::configGetMode() const
{
    return mMode;
}

void Client::configSetMode(eClientMode mode)
{
    if (mode == mMode)
        return;
    {
        // Under the client mutex: the connection thread's check of the
        // registration sees our mode and what we wrote of it as one.
        std::lock_guard<std::mutex> lock(mMutex);
        // Read by the audio thread (processLIPC).
        std::atomic_ref<int>(mMode).store((mode & eClientModeExclusive) != 0 ? eClientModeExclusive : mode,
                                          std::memory_order_relaxed);
        if (mConnected.load())
        {
            SessionBuffer* session = sessionFor("configSetMode");
            if (session == nullptr)
                return;
            if (ClientEntry* entry = session->getClientEntry(mConnectedClientID.c_str()))
                std::atomic_ref<std::int32_t>(entry->mMode).store(mMode, std::memory_order_relaxed);
            if (mClientBuffer != nullptr && mClientBuffer->isAttached())
                std::atomic_ref<std::int32_t>(mClientBuffer->get()->mMode).store(mMode, std::memory_order_relaxed);
        }
    }
    AsyncData& set = editSet();
    configSetIOChannelCount(set.mSendChannelCount, set.mReturnChannelCount);
}

bool Client::configSetIOChannelCount(int sendCount, int returnCount)
{
    AsyncData& set = editSet();
    const auto clampCount = [](int n) { return static_cast<std::uint16_t>(std::clamp(n, 0, 0xffff)); };
    const std::uint16_t send = (mMode & eClientModeSend) != 0 ? clampCount(sendCount) : 0;
    const std::uint16_t ret = (mMode & eClientModeReturn) != 0 ? clampCount(returnCount) : 0;
    bool changed = false;
    if (send != set.mSendChannelCount)
    {
        set.mSendChannelCount = send;
        mConfigChanged = true;
        changed = true;
    }
    if (ret != set.mReturnChannelCount)
    {
        set.mReturnChannelCount = ret;
        set.mOutputRouting.resize(ret);
        identityRouting(set.mOutputRouting);
        mConfigChanged = true;
        changed = true;
    }
    return changed;
}

void Client::configResetOutputRouting()
{
    identityRouting(editSet().mOutputRouting);
}

std::vector<int>& Client::configGetOutputRouting()
{
    return editSet().mOutputRouting;
}

int Client::getSendChannelCount() const
{
    return liveSet().mSendChannelCount;
}

int Client::getReturnChannelCount() const
{
    return liveSet().mReturnChannelCount;
}

// --- connections -----------------------------------------------------------------
// The editors take the client mutex: the connection thread edits the list
// during its attempts and leaves.

Connection& Client::configEditConnection(const ClientID& source, const ClientID& target)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mConfigChanged = true;
    for (Connection& c : mConnections)
        if (sameEnds(c, source, target))
        {
            c.mDisconnected = 0;
            return c;
        }
    mConnections.emplace_back(source, target, ClientID());
    return mConnections.back();
}

void Client::configDisconnect(const ClientID& source, const ClientID& target)
{
    Connection& c = configEditConnection(source, target);
    std::lock_guard<std::mutex> lock(mMutex);
    c.mDisconnected = 1;
}

const Connection& Client::configGetConnection(const ClientID& source, const ClientID& target) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Connection& c : mConnections)
        if (sameEnds(c, source, target))
            return c;
    return Connection::mscNull;
}

Connection& Client::configEditConnection(const ClientID& id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mConfigChanged = true;
    if (id.isDefined())
        for (Connection& c : mConnections)
            if (c.mSource == id || c.mTarget == id)
            {
                c.mDisconnected = 0;
                return c;
            }
    mConnections.emplace_back();
    return mConnections.back();
}

const Connection& Client::configGetConnection(const ClientID& id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (id.isDefined())
        for (const Connection& c : mConnections)
            if (c.mSource == id || c.mTarget == id)
                return c;
    return Connection::mscNull;
}

void Client::configDisconnect(const ClientID& id)
{
    Connection& c = configEditConnection(id);
    std::lock_guard<std::mutex> lock(mMutex);
    c.mDisconnected = 1;
}

const std::list<Connection>& Client::configGetConnections() const
{
    return mConnections;
}

std::list<Connection>& Client::configGetConnections()
{
    mConfigChanged = true;
    return mConnections;
}

int Client::configGetConnectionCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mConnections.size());
}

void Client::configAutoConnect(const AutoConnection& rule)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAutoConnections.push_back(rule); // a deep copy: the children are a list of values
}

void Client::clearAutoConnect()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAutoConnections.clear();
}

int Client::configGetAutoConnectCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mAutoConnections.size());
}

// --- offline parameters and strings -------------------------------------------------

SessionBuffer* Client::sessionFor(const char* op) const
{
    if (mSessionBuffer == nullptr || !mSessionBuffer->isAttached())
    {
        noSession(op);
        return nullptr;
    }
    return mSessionBuffer->get();
}

void Client::setOfflineParameter(int index, float value)
{
    if (!validOfflineIndex(index))
        return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load())
    {
        std::atomic_ref<float>(mOfflineParameters[index]).store(value, std::memory_order_relaxed);
        return;
    }
    if (mSessionBuffer == nullptr || !mSessionBuffer->isAttached())
    {
        noSession("setOfflineParameter");
        return;
    }
    ClientEntry* entry = mSessionBuffer->get()->getClientEntry(mConnectedClientID.c_str());
    if (entry == nullptr)
    {
        Lct::Log(Lct::WARN, "setOfflineParameter", "\n!!! setOfflineParameter : CAN'T get shared mem client lEntry !!! \n");
        return;
    }
    entry->setOfflineParameter(index, value);
    std::atomic_ref<float>(mOfflineParameters[index]).store(value, std::memory_order_relaxed);
}

float Client::getOfflineParameter(int index) const
{
    if (!validOfflineIndex(index))
        return 0.0f;
    // atomic_ref needs a non-const object; the load does not modify it.
    return std::atomic_ref<float>(const_cast<float&>(mOfflineParameters[index])).load(std::memory_order_relaxed);
}

float Client::getOfflineParameter(const std::string& clientID, int index) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load())
        return 0.0f;
    const SessionBuffer* session = sessionFor("getOfflineParameter");
    if (session == nullptr)
        return 0.0f;
    const ClientEntry* entry = session->getClientEntry(ClientID(clientID).c_str());
    return entry != nullptr ? entry->offlineParameter(index) : 0.0f;
}

void Client::setString(int index, const char* text)
{
    if (index < 0 || index >= kStringCount)
        return;
    const char* t = text != nullptr ? text : "";
    std::lock_guard<std::mutex> lock(mMutex);
    mStrings[index].assign(t, ::strnlen(t, kMaxStringLength));
    if (!mConnected.load())
        return;
    SessionBuffer* session = sessionFor("setString");
    if (session == nullptr)
        return;
    if (ClientEntry* entry = session->getClientEntry(mConnectedClientID.c_str()))
        entry->mStrings[index].put(mStrings[index].c_str(), static_cast<int>(mStrings[index].size()));
}

std::string Client::getString(int index) const
{
    if (index < 0 || index >= kStringCount)
        return {};
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load())
        return mStrings[index];
    const SessionBuffer* session = sessionFor("getString");
    if (session == nullptr)
        return {};
    // Own entry not found: the local copy.
    const ClientEntry* entry = session->getClientEntry(mConnectedClientID.c_str());
    return entry != nullptr ? entry->mStrings[index].get() : mStrings[index];
}

std::string Client::getString(const std::string& clientID, int index) const
{
    if (index < 0 || index >= kStringCount)
        return {};
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load())
        return {};
    const SessionBuffer* session = sessionFor("getString");
    if (session == nullptr)
        return {};
    const ClientEntry* entry = session->getClientEntry(ClientID(clientID).c_str());
    return entry != nullptr ? entry->mStrings[index].get() : std::string();
}

// --- session queries -------------------------------------------------------------------

std::deque<ClientEntry> Client::getClientEntries(int clientType) const
{
    std::deque<ClientEntry> out;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load())
        return out;
    if (const SessionBuffer* session = sessionFor("getClientEntries"))
        session->getClientEntries(clientType, out);
    return out;
}

void Client::readSessionConnections(std::list<Connection>& out, bool lockHeld) const
{
    // A registering client holds the registration lock up to 2.5 s: a query
    // neither waits for it nor answers empty meanwhile, it uses the last list.
    std::optional<RegistrationLockGuard> guard;
    if (!lockHeld)
    {
        SemaphoreHandle* registrationLock = mSessionBufferClientsCanRegisterSemaphore.get();
        if (registrationLock == nullptr || registrationLock->tryTake() != WaitResult::taken)
        {
            out = mSessionConnectionsCache;
            return;
        }
        guard.emplace(registrationLock);
    }
    try
    {
        std::list<Connection> fresh;
        ConnectionListPtr list(mNames.connectionList(), mNames.pool());
        if (list.exists())
            list.copyTo(fresh);
        mSessionConnectionsCache = std::move(fresh);
    }
    catch (const std::exception&)
    {
        // No pool: the last list stands.
    }
    out = mSessionConnectionsCache;
}

std::deque<ClientEntry> Client::getConnectedClients(int clientType, ClientID id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load())
        return {};
    const SessionBuffer* session = sessionFor("getConnectedClients");
    if (session == nullptr)
        return {};
    if (!id.isDefined())
        id = ClientID(mConnectedClientID);
    std::list<Connection> connections;
    readSessionConnections(connections, false);
    return connectedEntries(*session, connections, id, clientType);
}

bool Client::getClientEntryCopy(const char* id, ClientEntry& out) const
{
    if (id == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load())
        return false;
    const SessionBuffer* session = sessionFor("getClientEntryCopy");
    if (session == nullptr)
        return false;
    const ClientEntry* entry = session->getClientEntry(ClientID(id).c_str());
    if (entry == nullptr)
        return false;
    out = *entry;
    return true;
}

bool Client::getClientEntryCopy(int index, ClientEntry& out) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load())
        return false;
    const SessionBuffer* session = sessionFor("getClientEntryCopy");
    if (session == nullptr)
        return false;
    const ClientEntry* entry = session->getClientEntry(index);
    if (entry == nullptr)
        return false;
    out = *entry;
    return true;
}

int Client::getClientIndex(const ClientID& id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load())
        return -1;
    const SessionBuffer* session = sessionFor("getClientIndex");
    return session != nullptr ? session->getClientIndex(id) : -1;
}

void Client::scanClientEntries(ClientEntry::Predicate& predicate) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load())
        return;
    if (const SessionBuffer* session = sessionFor("scanClientEntries"))
        session->scanClientEntries(predicate);
}

void Client::scanClientEntryAt(int index, ClientEntry::Predicate& predicate) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load())
        return;
    if (const SessionBuffer* session = sessionFor("scanClientEntryAt"))
        session->scanClientEntryAt(index, predicate);
}

// --- session ------------------------------------------------------------------------------

void Client::startLIPCSession(int startDelayMS)
{
    std::lock_guard<std::mutex> lock(mThreadLock);
    if (mThreadStarted)
        return;
    mStartDelayMS = startDelayMS;
    mThreadStarted = true;
    mThread = std::thread([this] { autoConnectExec(); });
}

void Client::stopLIPCSession()
{
    mStopRequested.store(true);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mConnected.load() && mClientMustDisconnectSemaphore != nullptr)
        {
            mClientMustDisconnectSemaphore->clear();
            mClientMustDisconnectSemaphore->post();
        }
    }
    std::lock_guard<std::mutex> lock(mThreadLock);
    if (mThread.joinable())
        mThread.join();
}

bool Client::isConnected() const
{
    return mConnected.load();
}

int Client::getVersionState() const
{
    return mVersionState.load();
}

int Client::setAutoConnectLoopDurationMS(int ms)
{
    const int stored = std::clamp(ms, 100, 500);
    mAutoConnectLoopDurationMS.store(stored);
    return stored;
}

void Client::autoConnectExec()
{
    setCurrentThreadName("LIPC Client AutoConnect");
    for (int waited = 0; waited < mStartDelayMS && !mStopRequested.load(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::unique_lock<std::mutex> lock(mMutex, std::defer_lock);
    try
    {
        while (!mStopRequested.load())
        {
            lock.lock();
            if (!mConnected.load())
                tryConnectWithoutLock();
            if (mConnected.load())
                keepAliveWithoutLock();
            const bool connected = mConnected.load();
            lock.unlock();

            if (connected)
            {
                std::queue<std::pair<unsigned, float>> changes = syncOfflineParameters();
                if (!changes.empty())
                    offlineParameterChanged(std::move(changes), mOfflineParameters);
            }
            onLIPCConnectionTick();

            SemaphoreHandle* mustDisconnect = connected ? mClientMustDisconnectSemaphore.get() : nullptr;
            if (mustDisconnect == nullptr)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(kDisconnectedPassMS));
            }
            else if (mTimedWaiter.timed_wait(*mustDisconnect, mAutoConnectLoopDurationMS.load(), "ClientMustDisconnect") == 1)
            {
                // Seen by the next pass's check (or by the stop path).
                mustDisconnect->clear();
                mustDisconnect->post();
            }
        }
        lock.lock();
        if (mConnected.load())
            disconnectWithoutLock();
        lock.unlock();
    }
    catch (const std::exception& e)
    {
        if (lock.owns_lock())
            lock.unlock();
        mConnected.store(false);
        Lct::Log(Lct::ERRO, "autoConnectExec", "%s", e.what());
    }
    catch (...)
    {
        if (lock.owns_lock())
            lock.unlock();
        mConnected.store(false);
        Lct::Log(Lct::ERRO, "autoConnectExec", "unknown exception");
    }
}

void Client::keepAliveWithoutLock()
{
    if (mClientBuffer == nullptr || !mClientBuffer->isAttached() || mSessionBuffer == nullptr || !mSessionBuffer->isAttached())
    {
        disconnectWithoutLock();
        return;
    }
    const std::uint64_t heartbeat = mSessionBuffer->get()->heartbeat();
    // A beat that jumps is not the host's (it rewrites its own within
    // 100 ms): it counts as no beat.
    const bool jumped = heartbeat < mLastHeartbeat || heartbeat - mLastHeartbeat > kHeartbeatJump;
    if (!jumped && heartbeat != mLastHeartbeat)
    {
        mLastHeartbeat = heartbeat;
        mHeartbeatUnchangedCount = 0;
    }
    else if (mHeartbeatUnchangedCount++ >= kHeartbeatUnchangedPasses)
    {
        disconnectWithoutLock(); // the host stopped without telling us
        return;
    }
    if (mClientMustDisconnectSemaphore != nullptr && mClientMustDisconnectSemaphore->tryTake() == WaitResult::taken)
    {
        mClientMustDisconnectSemaphore->clear();
        disconnectWithoutLock();
        return;
    }
    if (const char* altered = registrationAltered())
    {
        // Someone else wrote over what we registered (or handed in our
        // unregistration): leave and register again on the next pass.
        Lct::Log(Lct::WARN, "keepAlive", "registration of %s altered by another party (%s): registering again",
                 mConnectedClientID.c_str(), altered);
        disconnectWithoutLock();
        return;
    }
    mClientBuffer->get()->keepAlive();
}

const char* Client::registrationAltered() const
{
    const SessionBuffer& session = *mSessionBuffer->get();
    const ClientEntry* entry = session.getClientEntry(mConnectedClientID.c_str());
    if (entry == nullptr)
        return "entry gone";
    const auto load = [](const std::int32_t& v) {
        return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(v)).load(std::memory_order_relaxed);
    };
    const int mode = std::atomic_ref<int>(const_cast<int&>(mMode)).load(std::memory_order_relaxed);
    if (load(entry->mMode) != mode)
        return "entry mode";
    const ClientBuffer& buffer = *mClientBuffer->get();
    if (!(buffer.mClientID == mConnectedClientID.c_str()) || load(buffer.mMode) != mode)
        return "client buffer";
    const int r = buffer.readIndex(), w = buffer.writeIndex();
    if (r < 0 || r >= ClientBuffer::kRingSize || w < 0 || w >= ClientBuffer::kRingSize)
        return "block-time ring";
    if (mSendSlices != nullptr && mSendSlices->isAttached()
        && !mSendSlices->get()->layoutHolds(mRegisteredSendChannels))
        return "send slices";
    if (mReturnSlices != nullptr && mReturnSlices->isAttached()
        && !mReturnSlices->get()->layoutHolds(mRegisteredReturnChannels))
        return "return slices";
    return nullptr;
}

bool Client::awaitAnswer(SemaphoreHandle& ended, int ms)
{
    for (int waited = 0; waited < ms; waited += kAnswerSliceMS)
    {
        if (mStopRequested.load() && waited >= kStopUnregistrationWaitMS)
            return false;
        const WaitResult r = ended.timedTake(static_cast<unsigned>(std::min(kAnswerSliceMS, ms - waited)));
        if (r == WaitResult::taken)
            return true;
        if (r == WaitResult::failed)
            return false;
    }
    return false;
}

void Client::tryConnectWithoutLock()
{
    if (SessionBuffer::clientIdCollides(mNames, liveSet().mClientID))
    {
        // Its names would be the session's own: a fresh id instead.
        Lct::Log(Lct::WARN, "tryConnectWithoutLock", "client id %s names a session object: a fresh id taken",
                 liveSet().mClientID.c_str());
        if (mEditDepth++ == 0)
            editSet() = liveSet();
        const std::string old = liveSet().mClientID;
        const std::string fresh = generateUUID();
        editSet().mClientID = fresh;
        for (Connection& c : mConnections)
            c.replace(ClientID(old), ClientID(fresh));
        if (--mEditDepth == 0)
        {
            mConfigChanged = false;
            mEditIndex.store(1 - mEditIndex.load());
        }
    }
    mConnectedClientID = liveSet().mClientID;
    const std::string& id = mConnectedClientID;

    {
        ShmManagedOpen<NoConnectBuffer> noConnect(mNames.noConnect().c_str());
        if (noConnect.isAttached())
        {
            mConnected.store(false);
            return;
        }
    }
    {
        ShmManagedOpen<VersionBuffer> version(mNames.version().c_str());
        if (!version.isAttached())
        {
            mVersionState.store(0);
            mConnected.store(false);
            return;
        }
        const std::int32_t v = std::atomic_ref<std::int32_t>(version->mVersion).load(std::memory_order_relaxed);
        if (v != VersionBuffer::kVersion)
        {
            mVersionState.store(v < 6 ? 3 : 2);
            mConnected.store(false);
            return;
        }
        mVersionState.store(1);
    }

    try
    {
        mSessionBuffer = std::make_unique<ShmManagedOpen<SessionBuffer>>(mNames.session().c_str());
        if (!mSessionBuffer->isAttached())
        {
            mSessionBuffer.reset();
            mConnected.store(false);
            noSession("tryConnectWithoutLock");
            return;
        }
        SessionBuffer& session = *mSessionBuffer->get();
        // A host that is still building its session (records, semaphores,
        // threads) has not yet moved the heartbeat; a request handed in now
        // could be lost while we counted ourselves registered.
        if (session.heartbeat() == 0)
        {
            deleteManagedPtrs();
            return;
        }
        // By the names our own session name gives: a record some writer
        // renamed or recounted must not turn our waits onto a semaphore
        // nobody posts (the host opens the same names).
        const auto sessionSemaphore = [&](const char* suffix, const Semaphore& record, unsigned count) {
            const std::string name = SessionBuffer::semaphoreName(mNames, suffix);
            char derived[Semaphore::kMaxSystemNameLength + 1];
            Semaphore::deriveSystemName(name.c_str(), derived);
            if (record.systemName() != derived || record.mInitialValue != count)
                Lct::Log(Lct::WARN, "tryConnectWithoutLock",
                         "session header's semaphore record %s altered; opened by its name", name.c_str());
            return std::make_unique<SemaphoreHandle>(name, count);
        };
        mSessionBufferNewAudioDataAvailableSemaphore =
            sessionSemaphore(SessionBuffer::kNewAudioDataSuffix, session.mNewAudioDataAvailable, 0);
        mSessionBufferClientsCanRegisterSemaphore =
            sessionSemaphore(SessionBuffer::kClientsCanRegisterSuffix, session.mClientsCanRegisterMutex, 1);
        mSessionBufferRegistrationEndedSemaphore =
            sessionSemaphore(SessionBuffer::kRegistrationEndedSuffix, session.mRegistrationEndedSemaphore, 0);
        mSessionBufferRegistrationSemaphore =
            sessionSemaphore(SessionBuffer::kRegistrationSuffix, session.mRegistrationSemaphore, 0);

        // Queries of other clients hold the lock for a moment only; a busy
        // lock beyond that is a registration in progress: try next pass.
        if (mSessionBufferClientsCanRegisterSemaphore->timedTake(kRegistrationLockTryMS) != WaitResult::taken)
        {
            mRegistrationLockBusyCount.fetch_add(1);
            deleteManagedPtrs();
            return;
        }
        bool requestHandedIn = false;
        {
            RegistrationLockGuard lockGuard(mSessionBufferClientsCanRegisterSemaphore.get());

            ClientEntry* entry = session.getClientEntry(id.c_str());
            if (entry != nullptr)
            {
                int alive = ClientBuffer::eStale; // no client buffer: no live client holds the id
                {
                    ShmManagedOpen<ClientBuffer> other(id.c_str());
                    if (other.isAttached())
                        alive = creatorIsGone(other.mShmId) ? int(ClientBuffer::eStale) : other->isAlive();
                }
                if (alive == ClientBuffer::eStale)
                {
                    entry->clear(); // the whole entry: a type query must not find a dead client
                }
                else if (alive == ClientBuffer::eAlive)
                {
                    // Another client uses this id: take a fresh one.
                    if (mEditDepth++ == 0)
                        editSet() = liveSet();
                    const std::string fresh = generateUUID();
                    editSet().mClientID = fresh;
                    for (Connection& c : mConnections)
                        c.replace(ClientID(id), ClientID(fresh));
                    if (--mEditDepth == 0)
                    {
                        mConfigChanged = false;
                        mEditIndex.store(1 - mEditIndex.load());
                    }
                }
                // Released here; the next pass tries with a free entry or the new id.
            }
            else if ((entry = session.getEmptyEntry()) == nullptr)
            {
                Lct::Log(Lct::ERRO, "tryConnectWithoutLock", "No empty entry available, the array is full");
            }
            else
            {
                if (registerWithoutLock(session, *entry))
                {
                    mSessionBufferRegistrationEndedSemaphore->clear();
                    lockGuard.handedToHost();
                    mSessionBufferRegistrationSemaphore->post();
                    requestHandedIn = true;
                }
            }
        }
        if (!requestHandedIn)
        {
            deleteManagedPtrs();
            return;
        }
        if (!awaitAnswer(*mSessionBufferRegistrationEndedSemaphore, kRegistrationWaitMS))
        {
            // Not answered: we may or may not be registered. Our objects
            // go; the host reaps an entry whose buffer is gone, and the next
            // attempt finds ours stale.
            Lct::Log(Lct::WARN, "tryConnectWithoutLock",
                     "registration of %s not confirmed by the host: not established, trying again", id.c_str());
            deleteManagedPtrs();
            return;
        }

        mLastHeartbeat = session.heartbeat();
        mHeartbeatUnchangedCount = 0;
        mConnected.store(true);
        if (SemaphoreHandle* access = mSHMSliceBufferAccessMutex.load())
            access->post(); // opens the slices to the audio thread
        onLIPCConnectionEstablished();
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "tryConnectWithoutLock", "%s", e.what());
        deleteManagedPtrs();
    }
}

bool Client::registerWithoutLock(SessionBuffer& session, ClientEntry& entry)
{
    const std::string& id = mConnectedClientID;
    const ClientID clientId(id);
    const AsyncData& live = liveSet();

    mClientBuffer = std::make_unique<ShmManagedCreateOpen<ClientBuffer>>(id.c_str());
    if (!mClientBuffer->isAttached())
    {
        Lct::Log(Lct::ERRO, "tryConnectWithoutLock", "Could not access ClientBuffer");
        return false;
    }
    ClientBuffer& buffer = *mClientBuffer->get();
    buffer.mClientID = clientId;
    buffer.mClientType = mClientType;
    buffer.mMode = mMode;
    mClientMustDisconnectSemaphore = std::make_unique<SemaphoreHandle>(buffer.mClientMustDisconnect);

    struct SliceSide
    {
        std::unique_ptr<ShmManagedCreateOpen<SHMSlices>>& holder;
        const char* suffix;
        std::uint16_t channels;
        const char* allocFailed;
        const char* accessFailed;
    };
    for (SliceSide side : {SliceSide{mSendSlices, SHMSlices::kSendSuffix, live.mSendChannelCount,
                                     "Memory allocation failed for SHMSlices (send)", "Could not access SHMSlices (send)"},
                           SliceSide{mReturnSlices, SHMSlices::kReturnSuffix, live.mReturnChannelCount,
                                     "Memory allocation failed for SHMSlices (return)", "Could not access SHMSlices (return)"}})
    {
        const std::size_t size = SHMSlices::sizeOfStruct(side.channels);
        try
        {
            side.holder = std::make_unique<ShmManagedCreateOpen<SHMSlices>>((id + side.suffix).c_str(), size);
        }
        catch (const std::bad_alloc&)
        {
            Lct::Log(Lct::ERRO, "tryConnectWithoutLock", "%s", side.allocFailed);
            return false;
        }
        if (!side.holder->isAttached() || !side.holder->get()->allocateChannelCount(side.channels, side.holder->mSize))
        {
            Lct::Log(Lct::ERRO, "tryConnectWithoutLock", "%s", side.accessFailed);
            return false;
        }
    }

    mRegisteredSendChannels = live.mSendChannelCount;
    mRegisteredReturnChannels = live.mReturnChannelCount;
    // The id is ours from here: the slice access semaphore takes its name.
    nameSliceAccessSemaphore(id);

    {
        std::string unique = configGetName();
        makeNameUnique(&session, unique, 0);
        setClientName(unique);
    }

    try
    {
        // A request list of our id left by a process that ended without
        // leaving: we hold the lock and no live client has the id.
        {
            ConnectionListPtr stale(id, mNames.pool());
            if (stale.exists())
                stale.destroy();
        }
        ConnectionListPtr requests(id, mNames.pool(), ConnectionListPtr::Mode::constructNew);
        try
        {
            std::list<Connection> generated;
            applyAutoConnections(session, clientId, mClientType, mAutoConnections, generated, RegistrationLockState::held, mNames);
            mConnections.splice(mConnections.end(), generated);
        }
        catch (const std::exception& e)
        {
            Lct::Log(Lct::WARN, "tryConnectWithoutLock", "auto-connection rules not applied: %s", e.what());
        }
        mAutoConnections.clear();
        // One audit for the whole hand-in: a client with many requests
        // would otherwise audit the pool once per request.
        const std::vector<Connection> handedIn(mConnections.begin(), mConnections.end());
        requests.appendAll(handedIn);
    }
    catch (const PoolCorrupt&)
    {
        // Logged once where it was found. Registering without our requests
        // would cost us our connections: the host rebuilds the pool, we try
        // again on a later pass.
        return false;
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::WARN, "tryConnectWithoutLock", "connection requests not handed in: %s", e.what());
    }

    {
        float& p6 = mOfflineParameters[6];
        const float v = static_cast<float>(static_cast<int>(std::lround(getOfflineParameter(6))) | 4);
        std::atomic_ref<float>(p6).store(v, std::memory_order_relaxed);
    }

    entry.mClientID = clientId;
    entry.mClientType = mClientType;
    entry.mMode = mMode;
    entry.mSendChannelCount = live.mSendChannelCount;
    entry.mReturnChannelCount = live.mReturnChannelCount;
    entry.setName(configGetName().c_str());
    for (int i = 0; i < kOfflineParameterCount; ++i)
        entry.setOfflineParameter(i, getOfflineParameter(i));
    for (int i = 0; i < kStringCount; ++i)
        entry.mStrings[i].put(mStrings[i].c_str(), static_cast<int>(mStrings[i].size()));

    mClientIndex = session.getClientIndex(clientId);
    mPannerDAWValues = std::make_unique<ShmManagedOpen<SHM_Panner_DAW_Values>>(mNames.dawValues().c_str());

    session.setRequest(clientId, true);
    return true;
}

void Client::disconnectWithoutLock()
{
    try
    {
        onLIPCConnectionToBeRemoved();

        // Keep the audio thread out of the slices before anything is unmapped.
        // It holds the semaphore for one block at most; one that fails rather
        // than is busy counts as taken.
        if (SemaphoreHandle* access = mSHMSliceBufferAccessMutex.load())
        {
            bool taken = false;
            for (int i = 0; i < kSliceAccessTries && !taken; ++i)
            {
                const WaitResult r = access->tryTake();
                taken = r != WaitResult::timedOut;
                if (!taken)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (!taken)
            {
                Lct::Log(Lct::ERRO, "disconnectWithoutLock", "*** disconnectWithoutLock : Could not get SHMSliceBufferAccessMutex ***");
                access->take();
            }
        }
        mConnected.store(false);
        mSessionBufferNewAudioDataAvailableSemaphore.reset();

        if (mSessionBuffer != nullptr && !mSessionBuffer->isAttached())
        {
            noSession("disconnectWithoutLock");
            deleteManagedPtrs();
            return;
        }
        if (mSessionBuffer != nullptr)
        {
            SessionBuffer& session = *mSessionBuffer->get();
            const ClientID clientId(mConnectedClientID);
            SemaphoreHandle* registrationLock = mSessionBufferClientsCanRegisterSemaphore.get();
            const int lockWaitMS = mStopRequested.load() ? kStopLockWaitMS : kLeaveLockWaitMS;
            const bool locked =
                registrationLock != nullptr
                && mTimedWaiter.timed_wait(*registrationLock, lockWaitMS, "SessionBufferClientsCanRegister") == 1;
            RegistrationLockGuard lockGuard(locked ? registrationLock : nullptr);

            // Keep across the leave every connection the host holds for us;
            // drop those we flagged disconnected.
            std::list<Connection> sessionConnections;
            readSessionConnections(sessionConnections, locked);
            for (const Connection& held : connectionsOf(sessionConnections, clientId, false))
            {
                auto configured = std::find_if(mConnections.begin(), mConnections.end(),
                                               [&](const Connection& c) { return sameEnds(c, held.mSource, held.mTarget); });
                if (configured == mConnections.end())
                {
                    if (!held.isDisconnected())
                        mConnections.push_back(held);
                    continue;
                }
                if (!configured->isDefined() || !configured->isDisconnected())
                    continue;
                if (locked)
                {
                    try
                    {
                        ConnectionListPtr list(mNames.connectionList(), mNames.pool());
                        list.setDisconnected(held.mSource, held.mTarget);
                    }
                    catch (const std::exception&)
                    {
                    }
                }
                const ClientID source = held.mSource, target = held.mTarget;
                mConnections.remove_if([&](const Connection& c) { return sameEnds(c, source, target); });
            }

            // The request list goes while we hold the lock (lists are edited
            // under it); it is named by the id we registered under.
            if (locked)
            {
                try
                {
                    ConnectionListPtr requests(mConnectedClientID, mNames.pool());
                    if (requests.exists())
                        requests.destroy();
                }
                catch (const std::exception&)
                {
                }
                session.setRequest(clientId, false);
                mSessionBufferRegistrationEndedSemaphore->clear();
                lockGuard.handedToHost();
                mSessionBufferRegistrationSemaphore->post();
                awaitAnswer(*mSessionBufferRegistrationEndedSemaphore, kUnregistrationWaitMS);
            }
            else
            {
                if (ClientEntry* entry = session.getClientEntry(mConnectedClientID.c_str()))
                    entry->clear();
                Lct::Log(Lct::WARN, "disconnectWithoutLock", "\n client mSessionBufferClientsCanRegisterSemaphore got timeout \n");
            }
        }
        deleteManagedPtrs();
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "disconnectWithoutLock", "%s", e.what());
        mConnected.store(false);
        deleteManagedPtrs();
    }
}

void Client::deleteManagedPtrs()
{
    mSessionBufferNewAudioDataAvailableSemaphore.reset();
    mSessionBufferRegistrationEndedSemaphore.reset();
    mSessionBufferRegistrationSemaphore.reset();
    mSessionBufferClientsCanRegisterSemaphore.reset();
    mClientMustDisconnectSemaphore.reset();
    mPannerDAWValues.reset();
    mReturnSlices.reset();
    mSendSlices.reset();
    mClientBuffer.reset();
    mSessionBuffer.reset();
    mConnected.store(false);
    dropSliceAccessSemaphore();
}

std::queue<std::pair<unsigned, float>> Client::syncOfflineParameters()
{
    std::queue<std::pair<unsigned, float>> changes;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load())
        return changes;
    const SessionBuffer* session = sessionFor("syncOfflineParameters");
    if (session == nullptr)
        return changes;
    const ClientEntry* entry = session->getClientEntry(mConnectedClientID.c_str());
    if (entry == nullptr)
        return changes;
    const int count = std::clamp(getOfflineParameterCount(), 0, kOfflineParameterCount);
    for (int i = 0; i < count; ++i)
    {
        if (i == 8)
            i = 32; // 8 to 31 are the client's to write
        if (i >= count)
            break;
        const float shared = entry->offlineParameter(i);
        const float local = getOfflineParameter(i);
        if (shared != local || std::isnan(shared) || std::isnan(local))
        {
            std::atomic_ref<float>(mOfflineParameters[i]).store(shared, std::memory_order_relaxed);
            changes.emplace(static_cast<unsigned>(i), local);
        }
    }
    return changes;
}

void Client::syncClientConnections()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConnected.load())
        return;
    if (sessionFor("syncClientConnections") == nullptr)
        return;
    try
    {
        const ClientID clientId(mConnectedClientID);
        std::list<Connection> sessionConnections;
        readSessionConnections(sessionConnections, false);
        for (const Connection& held : connectionsOf(sessionConnections, clientId, true))
        {
            if (!held.isDefined())
                continue;
            auto configured = std::find_if(mConnections.begin(), mConnections.end(),
                                           [&](const Connection& c) { return sameEnds(c, held.mSource, held.mTarget); });
            if (configured == mConnections.end())
            {
                if (!held.isDisconnected())
                {
                    mConnections.push_back(held);
                    std::printf("\nsyncClientConnections ADD con from client id = %s (name = %s) to tar = %.64s",
                                liveSet().mClientID.c_str(), configGetName().c_str(), held.mTarget.c_str());
                }
                else
                {
                    std::printf("\nsyncClientConnections DISCONNECTED con NOT added from client id = %s (name = %s) to tar = %.64s",
                                liveSet().mClientID.c_str(), configGetName().c_str(), held.mTarget.c_str());
                }
            }
            else if (held.isDisconnected())
            {
                mConnections.erase(configured);
                std::printf("\nsyncClientConnections ERASE Disconnected con from client id = %s (name = %s) to tar = %.64s",
                            liveSet().mClientID.c_str(), configGetName().c_str(), held.mTarget.c_str());
            }
        }
        std::fflush(stdout);
    }
    catch (const std::exception&)
    {
        mConnected.store(false);
    }
}

void Client::makeNameUnique(SessionBuffer* session, std::string& name, int depth)
{
    if (session == nullptr)
        return;
    struct ClientNameFinder : ClientEntry::Predicate
    {
        std::string candidate;
        bool found = false;
        bool test(const ClientEntry& entry) override
        {
            if (!entry.isFree() && entry.name() == candidate)
            {
                found = true;
                return false;
            }
            return true;
        }
    };
    // Iterative, bounded by the number of entries: at most 1024 names can be taken.
    for (; depth <= SessionBuffer::kClientCount + 1; ++depth)
    {
        ClientNameFinder finder;
        finder.candidate = depth == 0 ? name : name + " (" + std::to_string(depth) + ")";
        session->scanClientEntries(finder);
        if (!finder.found)
        {
            name = finder.candidate;
            return;
        }
    }
}

void Client::updateDAWvaluesFromShMem() noexcept
{
    if (!enterSlices())
    {
        updateDAWvaluesCallback(nullptr, 0);
        return;
    }
    if (mPannerDAWValues != nullptr && mPannerDAWValues->isAttached())
        updateDAWvaluesCallback(mPannerDAWValues->get(), 1);
    else
        updateDAWvaluesCallback(nullptr, -1);
    exitSlices();
}

} // namespace LIPC
