// Session objects that another party removed, replaced, shrank or damaged
// under the host are made again, so that clients can join: once per
// housekeeping pass, on the session thread (the only thread that replaces
// them). A replaced semaphore stays open, unused, until every other thread
// that may use one has left it (HandleEpochs.h), then goes; a replaced
// segment stays attached until every thread has ended.

#include "GraphHost.h"

#include "lipc/lct_log.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace Q3D {

namespace repair {

// The segment is still the one the key names, and nobody marked it for
// removal.
bool heldUnderItsName(const LIPC::ShmManaged& holder) noexcept
{
    if (!holder.isAttached() || holder.mKey == -1 || holder.mShmId == -1)
        return false;
    shmid_ds ds{};
    return ::shmget(holder.mKey, 0, 0) == holder.mShmId && ::shmctl(holder.mShmId, IPC_STAT, &ds) == 0
           && (ds.shm_perm.mode & SHM_DEST) == 0;
}

// A segment that took the key of ours is a stranger's: it goes, or it would
// outlive the session.
void removeReplacement(int key, int ours) noexcept
{
    if (key == -1)
        return;
    const int id = ::shmget(key, 0, 0);
    shmid_ds ds{};
    if (id != -1 && id != ours && ::shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_perm.uid == ::geteuid())
        ::shmctl(id, IPC_RMID, nullptr);
}

// A lost segment that is gone or marked for removal needs no removal of
// ours: the holder forgets its id (a removal would fail and be logged).
void forgetIfRemoved(LIPC::ShmManaged& holder) noexcept
{
    shmid_ds ds{};
    if (holder.mShmId != -1 && (::shmctl(holder.mShmId, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST) != 0))
        holder.mShmId = -1;
}

} // namespace repair

void GraphHost::repairSessionObjects()
{
    try
    {
        releaseRetiredSemaphores();
        repairSemaphores();
        repairVersion();
        repairSession();
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "sessionLoop", "session objects not made again: %s", e.what());
    }
}

void GraphHost::repairSemaphores()
{
    struct Held
    {
        std::unique_ptr<LIPC::SemaphoreHandle>& handle;
        const char* suffix;
        unsigned count;
    };
    std::vector<std::unique_ptr<LIPC::SemaphoreHandle>> retired;
    for (const Held& h : {Held{mRegistrationLock, LIPC::SessionBuffer::kClientsCanRegisterSuffix, 1},
                          Held{mRegistrationWake, LIPC::SessionBuffer::kRegistrationSuffix, 0},
                          Held{mRegistrationEnded, LIPC::SessionBuffer::kRegistrationEndedSuffix, 0},
                          Held{mNewAudioData, LIPC::SessionBuffer::kNewAudioDataSuffix, 0}})
    {
        const std::string name = LIPC::SessionBuffer::semaphoreName(mNames, h.suffix);
        // Damaged counts (beyond what the session can have posted) and
        // changed modes count as a removal.
        if (h.handle != nullptr && !h.handle->damaged() && h.handle->stillNamed() && h.handle->plausible())
            continue;
        // Shrunk, removed, replaced or damaged: a new one under the name.
        // Every client checks on its passes that its handles still name the
        // session's semaphores; one that finds this one made again leaves
        // (through the new ones) and registers again with them, and a
        // client queued for the lock opens them anew.
        LIPC::Semaphore::unlinkDerived(name);
        // The lock is made taken, and given out once the lost one's holders
        // are fenced off (below).
        const bool lock = &h.handle == &mRegistrationLock;
        auto fresh = std::make_unique<LIPC::SemaphoreHandle>(name, lock ? 0 : h.count);
        if (!fresh->isOpen())
        {
            LIPC::Semaphore::unlinkDerived(name); // nothing half made; tried again next pass
            if (mUnmadeSemaphores.insert(name).second)
                Lct::Log(Lct::ERRO, "sessionLoop", "semaphore %s cannot be made again: %s (trying again on every pass)",
                         name.c_str(), std::strerror(fresh->openError()));
            continue;
        }
        if (mUnmadeSemaphores.erase(name) > 0)
            Lct::Log(Lct::INFO, "sessionLoop", "semaphore %s can be created again", name.c_str());
        Lct::Log(Lct::WARN, "sessionLoop", "semaphore %s shrunk, removed, replaced or damaged: made again",
                 name.c_str());
        if (h.handle != nullptr)
            retired.push_back(std::move(h.handle));
        h.handle = std::move(fresh);
        if (lock)
        {
            // Whoever holds the lost lock (its holder then, or everyone a
            // damaged count let in) must not write beside the new one's
            // holder, nor take its answer: the generation breaks after the
            // name holds the new lock, so a holder that read the generation
            // before finds it moved, and one that reads it after finds its
            // handle no longer named (the clients check in that order).
            // Their requests are not served; they register again.
            if (mSession != nullptr)
                mSession->get()->breakLockGeneration();
            h.handle->post();
        }
    }
    mNewAudioDataLive.store(mNewAudioData.get(), std::memory_order_release);
    mRegistrationWakeLive.store(mRegistrationWake.get(), std::memory_order_release);
    if (retired.empty())
        return;
    // Published first: a thread that enters the new epoch loads the new ones.
    const std::uint64_t epoch = mHandleEpochs.advance();
    for (auto& handle : retired)
        mRetiredSemaphores.push_back({std::move(handle), epoch});
}

void GraphHost::releaseRetiredSemaphores() noexcept
{
    std::erase_if(mRetiredSemaphores,
                  [this](const RetiredSemaphore& r) { return mHandleEpochs.released(r.retiredAt); });
}

bool GraphHost::repairNowForTest(unsigned ms)
{
    const unsigned asked = mRepairPassesAsked.fetch_add(1, std::memory_order_acq_rel) + 1;
    // Wakes the session thread through the handle it waits on (the wake is
    // no request: it costs the loop nothing more than the pass).
    {
        const EpochScope held(mHandleEpochs, HandleEpochs::testWake);
        if (LIPC::SemaphoreHandle* wake = mRegistrationWakeLive.load(std::memory_order_acquire))
            wake->post();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (static_cast<int>(mRepairPassesDone.load(std::memory_order_acquire) - asked) < 0)
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

void GraphHost::repairVersion()
{
    if (mVersion == nullptr || repair::heldUnderItsName(*mVersion))
        return;
    repair::removeReplacement(mVersion->mKey, mVersion->mShmId);
    auto fresh = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::VersionBuffer>>(mNames.version().c_str());
    if (!fresh->isAttached())
        return; // logged by the holder; tried again next pass
    fresh->get()->mVersion = LIPC::VersionBuffer::kVersion;
    Lct::Log(Lct::WARN, "sessionLoop", "version segment %s removed or replaced: made again", mNames.version().c_str());
    repair::forgetIfRemoved(*mVersion);
    mVersion = std::move(fresh); // the old one is detached (nobody else reads it)
}

void GraphHost::repairSession()
{
    if (mSession == nullptr || repair::heldUnderItsName(*mSession))
        return;
    repair::removeReplacement(mSession->mKey, mSession->mShmId);
    // A copy of what the lost segment holds (entries, semaphore records,
    // heartbeat); the semaphores stay as they are.
    auto fresh =
        std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::SessionBuffer>>(mNames.session().c_str(), *mSession->get());
    if (!fresh->isAttached())
        return; // logged by the holder; tried again next pass
    LIPC::SessionBuffer& session = *fresh->get();
    session.mRequestClientID.clear();
    session.markRequestServed();
    Lct::Log(Lct::WARN, "sessionLoop", "session segment %s removed or replaced: made again, clients register again",
             mNames.session().c_str());
    repair::forgetIfRemoved(*mSession);
    mRetiredSessions.push_back(std::move(mSession));
    mSession = std::move(fresh);
    mSessionLive.store(&session, std::memory_order_release);
    // Registered clients still read the lost segment: they leave and join
    // the new one on their next pass.
    tellLiveClientsToDisconnect(session, mNames);
}

} // namespace Q3D
