// lipc_probe: one LIPC client whose handshake is done by hand from the
// session records, for the host's process tests. It finds its session the
// way every party does (LIPC_ROOT, LIPC_SESSION_PREFIX).
//
//   lipc_probe <mode> <client id> [ms]
//
// modes:
//   answer         register; on ClientMustDisconnect unregister and exit 0;
//                  exit 0 after ms (default 60000) without being asked
//   ignore         register; ignore ClientMustDisconnect; exit after ms
//   cycle          register, wait ms, unregister, report, wait ms, exit
//   hold-lock      take the registration lock and exit holding it
//   post-and-exit  take the lock, write the entry and the request, post it
//                  and exit at once, leaving every object behind
//   bad-id         hand in a request whose id is the argument ("@long" for
//                  65 characters without a terminator); report the answer
//   bad-size       register with a client buffer of the wrong size
//   bad-mode       register with a client buffer that others may read
// The two bad-segment modes report the buffer's attach count after the
// answer and stay ms. LIPC_PROBE_TYPE (four characters) and LIPC_PROBE_MODE
// (a number) replace the entry's client type "PRB1" and mode 3.
//
// Lines on standard output: "registered <slot>", "disconnect requested",
// "unregistered", "answered", "nattch <n>", "no session", "barred",
// "lock busy", "no answer". Exit status 0 on success; 2 no session, 3
// barred, 4 lock busy, 5 no answer, 6 own objects could not be made.

#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_records_client.h"
#include "lipc/lipc_records_session.h"
#include "lipc/lipc_records_slices.h"
#include "lipc/lipc_semaphore.h"
#include "lipc/lipc_shm.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr unsigned kAnswerWaitMS = 5000;
constexpr std::uint16_t kChannels = 2;
constexpr std::int32_t kProbeMode = 3; // sends and receives audio

std::int32_t probeType()
{
    const char* type = std::getenv("LIPC_PROBE_TYPE");
    if (type == nullptr || std::strlen(type) != 4)
        return LIPC::fourCC("PRB1");
    char code[5] = {type[0], type[1], type[2], type[3], 0};
    return LIPC::fourCC(code);
}

std::int32_t probeMode()
{
    const char* mode = std::getenv("LIPC_PROBE_MODE");
    return mode != nullptr && mode[0] != '\0' ? static_cast<std::int32_t>(std::atoi(mode)) : kProbeMode;
}

// SIGTERM and SIGINT end the waiting, so the probe leaves as a client does.
std::atomic<bool> gQuit{false};

extern "C" void onQuit(int)
{
    gQuit.store(true);
}

// Sleeps `ms`, or less when asked to quit.
void pause(unsigned ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!gQuit.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Session
{
    LIPC::SessionNames names;
    std::unique_ptr<LIPC::ShmManagedOpen<LIPC::SessionBuffer>> segment;
    std::unique_ptr<LIPC::SemaphoreHandle> lock, registration, ended;

    // 0, or the exit status when the session cannot be joined.
    int open()
    {
        LIPC::ShmManagedOpen<LIPC::NoConnectBuffer> barred(names.noConnect().c_str());
        if (barred.isAttached())
        {
            say("barred");
            return 3;
        }
        segment = std::make_unique<LIPC::ShmManagedOpen<LIPC::SessionBuffer>>(names.session().c_str());
        if (!segment->isAttached())
        {
            say("no session");
            return 2;
        }
        LIPC::SessionBuffer& s = *segment->get();
        lock = std::make_unique<LIPC::SemaphoreHandle>(s.mClientsCanRegisterMutex);
        registration = std::make_unique<LIPC::SemaphoreHandle>(s.mRegistrationSemaphore);
        ended = std::make_unique<LIPC::SemaphoreHandle>(s.mRegistrationEndedSemaphore);
        return 0;
    }

    bool takeLock()
    {
        if (lock->timedTake(kAnswerWaitMS) == LIPC::WaitResult::taken)
            return true;
        say("lock busy");
        return false;
    }

    // Hands in the request already in the header and waits for the answer.
    bool handIn()
    {
        registration->post();
        if (ended->timedTake(kAnswerWaitMS) == LIPC::WaitResult::taken)
            return true;
        say("no answer");
        lock->post();
        return false;
    }

    // Takes the lock, fills a free entry and writes the request; the entry's
    // slot, or -1.
    int writeRegistration(const std::string& id)
    {
        if (!takeLock())
            return -1;
        LIPC::SessionBuffer& s = *segment->get();
        LIPC::ClientEntry* entry = s.getEmptyEntry();
        if (entry == nullptr)
        {
            lock->post();
            return -1;
        }
        entry->clear();
        entry->mClientID.setTo(id.c_str());
        entry->mClientType = probeType();
        entry->setName("probe");
        entry->mMode = probeMode();
        entry->mSendChannelCount = kChannels;
        entry->mReturnChannelCount = kChannels;
        s.setRequest(LIPC::ClientID(id.c_str()), true);
        return s.getClientIndex(LIPC::ClientID(id.c_str()));
    }

    bool unregister(const std::string& id)
    {
        if (!takeLock())
            return false;
        segment->get()->setRequest(LIPC::ClientID(id.c_str()), false);
        return handIn();
    }
};

// The objects a client creates for itself.
struct ClientObjects
{
    std::unique_ptr<LIPC::ShmManagedCreateOpen<LIPC::ClientBuffer>> buffer;
    std::unique_ptr<LIPC::ShmManagedCreateOpen<LIPC::SHMSlices>> send, ret;
    std::unique_ptr<LIPC::Semaphore> sliceAccess;
    std::unique_ptr<LIPC::SemaphoreHandle> sliceAccessHandle;

    bool make(const std::string& id)
    {
        buffer = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::ClientBuffer>>(id.c_str());
        send = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::SHMSlices>>((id + "-send").c_str(),
                                                                              LIPC::SHMSlices::sizeOfStruct(kChannels));
        ret = std::make_unique<LIPC::ShmManagedCreateOpen<LIPC::SHMSlices>>((id + "-return").c_str(),
                                                                             LIPC::SHMSlices::sizeOfStruct(kChannels));
        sliceAccess = std::make_unique<LIPC::Semaphore>((id + "SHMSliceBufferAccessMutex").c_str(), 0);
        sliceAccessHandle = std::make_unique<LIPC::SemaphoreHandle>(*sliceAccess);
        if (!buffer->isAttached() || !send->isAttached() || !ret->isAttached() || !sliceAccessHandle->isOpen())
            return false;
        buffer->get()->mClientType = probeType();
        buffer->get()->mMode = probeMode();
        return true;
    }
};

// A request list in the pool, as a client keeps one (made under the lock).
void makeRequestList(const Session& session, const std::string& id)
{
    try
    {
        LIPC::ConnectionListPtr list(id, session.names.pool(), LIPC::ConnectionListPtr::Mode::constructNew);
    }
    catch (const std::exception&)
    {
    }
}

void dropRequestList(const Session& session, const std::string& id)
{
    try
    {
        LIPC::ConnectionListPtr list(id, session.names.pool());
        if (list.exists())
            list.destroy();
    }
    catch (const std::exception&)
    {
    }
}

// Waits up to `ms` for ClientMustDisconnect; true when it came.
bool waitForDisconnect(const ClientObjects& objects, unsigned ms)
{
    LIPC::SemaphoreHandle mustDisconnect(objects.buffer->get()->mClientMustDisconnect);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!gQuit.load() && std::chrono::steady_clock::now() < end)
        if (mustDisconnect.timedTake(50) == LIPC::WaitResult::taken)
            return true;
    return false;
}

int registered(Session& session, ClientObjects& objects, const std::string& id)
{
    const int slot = session.writeRegistration(id);
    if (slot < 0)
        return 4;
    makeRequestList(session, id);
    if (!session.handIn())
        return 5;
    say("registered " + std::to_string(slot));
    (void)objects;
    return 0;
}

int badSegment(Session& session, const std::string& id, int mode, unsigned ms)
{
    const int key = LIPC::shmKey(id.c_str());
    const std::size_t size = mode == 0600 ? sizeof(LIPC::ClientBuffer) + 16 : sizeof(LIPC::ClientBuffer);
    const int shmId = ::shmget(key, size, IPC_CREAT | IPC_EXCL | mode);
    if (shmId == -1)
        return 6;
    void* address = ::shmat(shmId, nullptr, 0);
    int status = 0;
    if (session.writeRegistration(id) < 0)
        status = 4;
    else if (!session.handIn())
        status = 5;
    else
    {
        say("answered");
        shmid_ds ds{};
        ::shmctl(shmId, IPC_STAT, &ds);
        say("nattch " + std::to_string(ds.shm_nattch));
        pause(ms);
    }
    if (address != reinterpret_cast<void*>(-1))
        ::shmdt(address);
    ::shmctl(shmId, IPC_RMID, nullptr);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: lipc_probe <mode> <client id> [ms]\n");
        return 64;
    }
    std::signal(SIGTERM, onQuit);
    std::signal(SIGINT, onQuit);
    const std::string mode = argv[1];
    const std::string id = argv[2];
    const unsigned ms = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 60000u;

    Session session;
    if (const int status = session.open(); status != 0)
        return status;

    if (mode == "hold-lock")
    {
        if (!session.takeLock())
            return 4;
        say("holding");
        ::_exit(0); // the lock stays taken
    }
    if (mode == "bad-id")
    {
        if (!session.takeLock())
            return 4;
        LIPC::SessionBuffer& s = *session.segment->get();
        std::memset(s.mRequestClientID.mText, 0, sizeof s.mRequestClientID.mText);
        if (id == "@long")
            std::memset(s.mRequestClientID.mText, 'a', sizeof s.mRequestClientID.mText);
        else
            std::strncpy(s.mRequestClientID.mText, id.c_str(), LIPC::ClientID::kLength);
        s.mRequest = 1;
        if (!session.handIn())
            return 5;
        say("answered");
        return 0;
    }
    if (mode == "bad-size")
        return badSegment(session, id, 0600, ms);
    if (mode == "bad-mode")
        return badSegment(session, id, 0640, ms);

    ClientObjects objects;
    if (!objects.make(id))
        return 6;

    if (mode == "post-and-exit")
    {
        if (session.writeRegistration(id) < 0)
            return 4;
        makeRequestList(session, id);
        session.registration->post();
        say("posted");
        ::_exit(0); // no answer awaited, nothing removed
    }

    if (const int status = registered(session, objects, id); status != 0)
        return status;

    int status = 0;
    if (mode == "answer")
    {
        if (waitForDisconnect(objects, ms))
        {
            say("disconnect requested");
            if (session.unregister(id))
                say("unregistered");
            else
                status = 5;
        }
    }
    else if (mode == "ignore")
    {
        if (waitForDisconnect(objects, ms))
            say("disconnect requested");
        pause(ms);
    }
    else if (mode == "cycle")
    {
        pause(ms);
        if (session.unregister(id))
            say("unregistered");
        else
            status = 5;
        pause(ms);
    }
    else
    {
        std::fprintf(stderr, "lipc_probe: unknown mode %s\n", mode.c_str());
        status = 64;
    }
    // The request list goes under the lock, as a client edits it.
    if (session.lock->timedTake(1000) == LIPC::WaitResult::taken)
    {
        dropRequestList(session, id);
        session.lock->post();
    }
    return status;
}
