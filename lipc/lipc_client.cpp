// LIPC::Client's API, run by the owner's threads: configuration (one editing
// thread at a time), connections and auto-connection rules, offline
// parameters and strings, queries of the session, and the start and stop of
// the session thread. Those that take the client mutex may wait while the
// session thread holds it for a registration or a leave (seconds at most).
//
// The audio thread's share is small and never blocks: enterSlices /
// exitSlices, LiveSetReader and updateDAWvaluesFromShMem. The session thread
// ("LIPC Client AutoConnect") is in lipc_client_session.cpp, the audio slice
// exchange in lipc_client_slices.cpp.

#include "lipc/lipc_client.h"

#include "lipc/lct_log.h"
#include "lipc/lipc_client_detail.h"
#include "lipc/lipc_connection_pool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <bit>
#include <cstdio>
#include <cstring>
#include <optional>

namespace LIPC {

namespace {

using namespace ClientDetail; // the helpers the client's two files share

constexpr const char* kSliceAccessSuffix = ClientBuffer::kSliceAccessSuffix;

void identityRouting(std::vector<int>& routing)
{
    for (std::size_t i = 0; i < routing.size(); ++i)
        routing[i] = static_cast<int>(i);
}

bool validOfflineIndex(int index)
{
    return index >= 0 && index < Client::kOfflineParameterCount;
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

void Client::waitForAudioToLeave() noexcept
{
    // The audio thread raises mAudioInside before it reads mConnected (both
    // sequentially consistent): once the flag is down and the count is seen
    // at 0, no call is inside the slices and none gets in. What the slice
    // access semaphore counts does not enter into it: any party can post it.
    mConnected.store(false);
    while (mAudioInside.load() != 0)
        std::this_thread::yield();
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
    const ClientLock lock(*this);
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
    if (mEditDepth.load() == 0)
    {
        // An end still left to the mutex's holder: its edit set is newer
        // than the live one, and editing goes on in it (copying the live set
        // over it would lose that edit).
        int left = kEndLeft;
        if (!mEndLeft.compare_exchange_strong(left, kNoEndLeft))
        {
            while (mEndLeft.load() == kEndApplying)
                std::this_thread::yield(); // a holder flips the sets this moment
            editSet() = liveSet();
        }
    }
    return mEditDepth.fetch_add(1) + 1;
}

void Client::configEndEdit()
{
    if (mEditDepth.load() <= 0)
        return; // unpaired end: nothing to publish
    if (mEditDepth.fetch_sub(1) != 1)
        return;
    // Made live here when the mutex is free; else by its holder as it lets go.
    mEndLeft.store(kEndLeft);
    if (mMutex.try_lock())
        releaseClientMutex();
}

void Client::applyLeftEndWithoutLock() const noexcept
{
    int left = kEndLeft;
    if (!mEndLeft.compare_exchange_strong(left, kEndApplying))
        return;
    const bool changed = mConfigChanged.exchange(false);
    mEditIndex.store(1 - mEditIndex.load());
    // The connection thread leaves and registers again with the new set.
    if (changed && mConnected.load() && mClientMustDisconnectSemaphore != nullptr)
    {
        mClientMustDisconnectSemaphore->clear();
        mClientMustDisconnectSemaphore->post();
    }
    mEndLeft.store(kNoEndLeft);
}

void Client::writeLeftOfflineParametersWithoutLock() const noexcept
{
    // Each mark is taken before its value is read: a setter that stores a
    // newer value after this read marks it again, for the next holder.
    constexpr std::size_t kWords = kOfflineParameterCount / 64;
    std::uint64_t left[kWords];
    bool any = false;
    for (std::size_t w = 0; w < kWords; ++w)
        any |= (left[w] = mOfflineLeft[w].exchange(0)) != 0;
    if (!any || !mConnected.load())
        return; // a registration copies every local value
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
    for (std::size_t w = 0; w < kWords; ++w)
        for (std::uint64_t bits = left[w]; bits != 0; bits &= bits - 1)
        {
            const int index = static_cast<int>(w * 64) + std::countr_zero(bits);
            entry->setOfflineParameter(index, getOfflineParameter(index));
        }
}

void Client::applyLeftWithoutLock() const noexcept
{
    writeLeftOfflineParametersWithoutLock();
    applyLeftEndWithoutLock();
}

bool Client::anythingLeft() const noexcept
{
    for (const auto& word : mOfflineLeft)
        if (word.load() != 0)
            return true;
    return mEndLeft.load() == kEndLeft;
}

void Client::releaseClientMutex() const noexcept
{
    applyLeftWithoutLock();
    mMutex.unlock();
    applyLeftWhileFree();
}

void Client::applyLeftWhileFree() const noexcept
{
    // A call that found the mutex busy after the holder's last look: whoever
    // takes the mutex next applies it, and so do we when it is free now.
    while (anythingLeft() && mMutex.try_lock())
    {
        applyLeftWithoutLock();
        mMutex.unlock();
    }
}

std::string Client::configGetClientID() const
{
    // An edit whose end is left to the mutex's holder is the client's already
    // (a state saved right after a restore keeps the restored id).
    if (mEndLeft.load() == kEndLeft)
        return mAsyncData[mEditIndex.load()].mClientID;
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
    mIdGenerated.store(false);
    const ClientLock lock(*this);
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
        const ClientLock lock(*this);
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
    const ClientLock lock(*this);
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
    const ClientLock lock(*this);
    c.mDisconnected = 1;
}

const Connection& Client::configGetConnection(const ClientID& source, const ClientID& target) const
{
    const ClientLock lock(*this);
    for (const Connection& c : mConnections)
        if (sameEnds(c, source, target))
            return c;
    return Connection::mscNull;
}

Connection& Client::configEditConnection(const ClientID& id)
{
    const ClientLock lock(*this);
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
    const ClientLock lock(*this);
    if (id.isDefined())
        for (const Connection& c : mConnections)
            if (c.mSource == id || c.mTarget == id)
                return c;
    return Connection::mscNull;
}

void Client::configDisconnect(const ClientID& id)
{
    Connection& c = configEditConnection(id);
    const ClientLock lock(*this);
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
    const ClientLock lock(*this);
    return static_cast<int>(mConnections.size());
}

void Client::configAutoConnect(const AutoConnection& rule)
{
    const ClientLock lock(*this);
    mAutoConnections.push_back(rule); // a deep copy: the children are a list of values
}

void Client::clearAutoConnect()
{
    const ClientLock lock(*this);
    mAutoConnections.clear();
}

int Client::configGetAutoConnectCount() const
{
    const ClientLock lock(*this);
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
    // The value first, then its mark: whoever takes the mark reads this value
    // or a newer one.
    std::atomic_ref<float>(mOfflineParameters[index]).store(value, std::memory_order_relaxed);
    mOfflineLeft[static_cast<std::size_t>(index) / 64].fetch_or(std::uint64_t{1} << (index % 64));
    // Written now when the mutex is free; the connection thread holds it
    // through a whole registration, and then it writes the value itself.
    if (mMutex.try_lock())
        releaseClientMutex();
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
    const ClientLock lock(*this);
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
    const ClientLock lock(*this);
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
    const ClientLock lock(*this);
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
    const ClientLock lock(*this);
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
    const ClientLock lock(*this);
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
    // Nor while a pool it found corrupt waits for the host (see poolLeftToHost).
    std::optional<RegistrationLockGuard> guard;
    if (!lockHeld)
    {
        SemaphoreHandle* registrationLock = mSessionBufferClientsCanRegisterSemaphore.get();
        if (registrationLock == nullptr || poolLeftToHost() || registrationLock->tryTake() != WaitResult::taken)
        {
            out = mSessionConnectionsCache;
            return;
        }
        guard.emplace(registrationLock);
    }
    try
    {
        const PoolSnapshot pool = readPool(mNames.pool(), mNames.connectionList());
        if (!pool.lists.empty() && pool.lists.front().name == mNames.connectionList())
            mSessionConnectionsCache.assign(pool.lists.front().records.begin(), pool.lists.front().records.end());
    }
    catch (const PoolCorrupt&)
    {
        mPoolFoundCorrupt = true; // the last list stands
    }
    catch (const std::exception&)
    {
        // No pool: the last list stands.
    }
    out = mSessionConnectionsCache;
}

std::deque<ClientEntry> Client::getConnectedClients(int clientType, ClientID id) const
{
    const ClientLock lock(*this);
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
    const ClientLock lock(*this);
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
    const ClientLock lock(*this);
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
    const ClientLock lock(*this);
    if (!mConnected.load())
        return -1;
    const SessionBuffer* session = sessionFor("getClientIndex");
    return session != nullptr ? session->getClientIndex(id) : -1;
}

void Client::scanClientEntries(ClientEntry::Predicate& predicate) const
{
    const ClientLock lock(*this);
    if (!mConnected.load())
        return;
    if (const SessionBuffer* session = sessionFor("scanClientEntries"))
        session->scanClientEntries(predicate);
}

void Client::scanClientEntryAt(int index, ClientEntry::Predicate& predicate) const
{
    const ClientLock lock(*this);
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
        const ClientLock lock(*this);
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

void Client::syncClientConnections()
{
    const ClientLock lock(*this);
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
    // The names the entries show, read in one pass: a pass per candidate
    // cost the square of the clients of one name (a thousand plug-ins named
    // alike made each registration scan a million names under the lock).
    // A candidate is `name` (number 0) or `name (N)`: what is kept is the
    // numbers taken, not the names (a thousand strings made and hashed
    // under the lock cost more than the pass itself).
    constexpr int kLast = SessionBuffer::kClientCount + 1;
    struct NumberCollector : ClientEntry::Predicate
    {
        const std::string* prefix = nullptr;
        std::vector<bool> taken = std::vector<bool>(kLast + 1, false);
        bool test(const ClientEntry& entry) override
        {
            if (entry.isFree())
                return true;
            const std::string shown = entry.name();
            const std::size_t p = prefix->size();
            if (shown.compare(0, p, *prefix) != 0)
                return true;
            if (shown.size() == p)
            {
                taken[0] = true;
                return true;
            }
            // " (N)": N as std::to_string writes it, 1 to kLast.
            if (shown.size() < p + 4 || shown.size() > p + 8 || shown[p] != ' ' || shown[p + 1] != '('
                || shown.back() != ')' || shown[p + 2] == '0')
                return true;
            int number = 0;
            for (std::size_t i = p + 2; i + 1 < shown.size(); ++i)
            {
                if (shown[i] < '0' || shown[i] > '9')
                    return true;
                number = number * 10 + (shown[i] - '0');
            }
            if (number <= kLast)
                taken[static_cast<std::size_t>(number)] = true;
            return true;
        }
    };
    NumberCollector names;
    names.prefix = &name;
    session->scanClientEntries(names);
    // Bounded by the number of entries: at most 1024 names can be taken.
    for (; depth <= kLast; ++depth)
    {
        if (depth >= 0 && !names.taken[static_cast<std::size_t>(depth)])
        {
            if (depth > 0)
                name += " (" + std::to_string(depth) + ")";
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
