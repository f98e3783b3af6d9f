// LIPC::Client's session thread, "LIPC Client AutoConnect": everything here
// runs on it. One pass every 100 to 500 ms: while disconnected, an attempt to
// join (version, session, the registration handed to the host and its answer
// awaited); while connected, the pass's checks (heartbeat, disconnect
// request, registration altered by another party), the keep-alive and the
// offline parameters taken over from the session. A stop, a vanished host or
// an altered registration leaves. The functions named WithoutLock run with
// the client mutex held; every wait on the host is bounded.

#include "lipc/lipc_client.h"

#include "lipc/lct_log.h"
#include "lipc/lipc_client_detail.h"
#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_process.h"
#include "lipc/lipc_thread_utils.h"

#include <algorithm>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <chrono>
#include <cmath>
#include <thread>

namespace LIPC {

namespace {

using namespace ClientDetail; // the helpers the client's two files share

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

} // namespace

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
        // The slices open to the audio thread before the client counts as
        // connected: whoever sees it connected can send its next block.
        if (SemaphoreHandle* access = mSHMSliceBufferAccessMutex.load())
            access->post();
        mConnected.store(true);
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
        // Handed in as a whole new pool (we hold the lock), replacing a
        // list of our id left by a process that ended without leaving: no
        // allocator of a pool others can write is run.
        const std::vector<Connection> handedIn(mConnections.begin(), mConnections.end());
        ConnectionPool::setList(mNames.pool(), mNames.connectionList(), id, &handedIn);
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
                    ConnectionPool::setList(mNames.pool(), mNames.connectionList(), mConnectedClientID, nullptr);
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

} // namespace LIPC
