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
//   stale-holder   take the lock, report "holding", stop itself (SIGSTOP);
//                  once continued, write as a holder stopped just after its
//                  last check would: claim an entry, hand in the request
//                  under the lock generation it took, report "answered" or
//                  "no answer", then clear its entry and never post the lock
//   bad-id         hand in a request whose id is the argument ("@long" for
//                  65 characters without a terminator); report the answer
//   bad-size       register with a client buffer of the wrong size
//   bad-mode       register with a client buffer that others may read
//   send-stream    register with a request for a connection to the client
//                  LIPC_PROBE_TARGET (wires 0 to 0, 1 to 1); for ms write a
//                  ramp into a ready send slice per block (block times
//                  k x 512 on the shared 48 kHz clock); never touches its
//                  ring; then unregister
//   return-stream  register; for ms stamp a return slice per block, push the
//                  block time and post "NewAudioDataAvailable"; check each
//                  block four blocks later against the sender's ramp; then
//                  unregister and report "checked <ok> <bad> <missing>"
//                  Both streams run at SCHED_FIFO 20 where allowed, as a
//                  DAW's audio thread does.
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
#include <pthread.h>
#include <sched.h>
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

    // Leaves as a client does: the request list goes first, under the lock
    // (the host refuses a leave of a live client that still holds one).
    bool unregister(const std::string& id)
    {
        if (!takeLock())
            return false;
        try
        {
            LIPC::ConnectionPool::setList(names.pool(), names.connectionList(), id, nullptr);
        }
        catch (const std::exception&)
        {
        }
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
        // Channel blocks laid out as a client does before it registers.
        return send->get()->allocateChannelCount(kChannels, send->mSize)
            && ret->get()->allocateChannelCount(kChannels, ret->mSize);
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
    if (const char* target = std::getenv("LIPC_PROBE_TARGET"))
    {
        try
        {
            LIPC::Connection c(LIPC::ClientID(id.c_str()), LIPC::ClientID(target), LIPC::ClientID(id.c_str()));
            c.addWire(0, 0);
            c.addWire(1, 1);
            LIPC::ConnectionListPtr list(id, session.names.pool());
            list.append(c);
        }
        catch (const std::exception&)
        {
        }
    }
    if (!session.handIn())
        return 5;
    say("registered " + std::to_string(slot));
    (void)objects;
    return 0;
}

// --- streams --------------------------------------------------------------------------

constexpr std::int64_t kBlockFrames = 512;
constexpr std::int64_t kBlockNS = kBlockFrames * 1000000000LL / 48000;

// The ramp a sender writes: exact in float, a function of the block time.
float rampSample(std::int64_t blockTime, unsigned channel, std::int64_t i)
{
    return static_cast<float>((blockTime + i) % 65536) + 0.25f * static_cast<float>(channel + 1);
}

// The stream's thread at SCHED_FIFO 20 where allowed (busy programs of the
// machine then do not take its blocks); as it was otherwise.
void raiseStreamThread()
{
    sched_param p{};
    p.sched_priority = 20;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

// Sleeps to the next block boundary of the shared clock; its block time.
std::int64_t nextBlockTime()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const std::int64_t k = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / kBlockNS + 1;
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(k * kBlockNS)));
    return k * kBlockFrames;
}

int sendStream(const ClientObjects& objects, unsigned ms)
{
    raiseStreamThread();
    LIPC::SHMSlices& send = *objects.send->get();
    const std::size_t size = objects.send->mSize;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!gQuit.load() && std::chrono::steady_clock::now() < end)
    {
        const std::int64_t t = nextBlockTime();
        const int slice = static_cast<int>((t / kBlockFrames) % LIPC::SHMSlices::kSliceCount);
        LIPC::SHMSliceBuffer& h = *send.getSliceBuffer(slice);
        h.setReady(false);
        for (unsigned c = 0; c < kChannels; ++c)
            if (float* samples = send.channelSamples(slice, c, size))
                for (std::int64_t i = 0; i < kBlockFrames; ++i)
                    samples[i] = rampSample(t, c, i);
        h.setBlockTime(t);
        h.setFrameCount(kBlockFrames);
        h.setReady(true);
        send.setCurrentSlice(slice);
    }
    return 0;
}

int returnStream(const Session& session, const ClientObjects& objects, unsigned ms)
{
    raiseStreamThread();
    LIPC::SHMSlices& ret = *objects.ret->get();
    const std::size_t size = objects.ret->mSize;
    LIPC::ClientBuffer& ring = *objects.buffer->get();
    LIPC::SemaphoreHandle newData(session.segment->get()->mNewAudioDataAvailable);
    long ok = 0, bad = 0, missing = 0;
    std::int64_t first = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!gQuit.load() && std::chrono::steady_clock::now() < end)
    {
        const std::int64_t t = nextBlockTime();
        if (first < 0)
            first = t;
        const int slice = static_cast<int>((t / kBlockFrames) % LIPC::SHMSlices::kSliceCount);
        LIPC::SHMSliceBuffer& h = *ret.getSliceBuffer(slice);
        h.setReady(false);
        h.setBlockTime(t);
        h.setFrameCount(kBlockFrames);
        ret.setCurrentSlice(slice);
        ring.pushBlockTime(t);
        newData.post();

        const std::int64_t checked = t - 4 * kBlockFrames;
        if (checked < first)
            continue;
        const int old = static_cast<int>((checked / kBlockFrames) % LIPC::SHMSlices::kSliceCount);
        const LIPC::SHMSliceBuffer& o = *ret.getSliceBuffer(old);
        if (o.blockTime() != checked || !o.isReady())
        {
            ++missing;
            continue;
        }
        bool same = true;
        for (unsigned c = 0; c < kChannels; ++c)
        {
            const float* samples = ret.channelSamples(old, c, size);
            for (std::int64_t i = 0; samples != nullptr && i < kBlockFrames; ++i)
                same = same && samples[i] == rampSample(checked, c, i);
        }
        ++(same ? ok : bad);
    }
    say("checked " + std::to_string(ok) + " " + std::to_string(bad) + " " + std::to_string(missing));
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

    if (mode == "stale-holder")
    {
        if (!session.takeLock())
            return 4;
        LIPC::SessionBuffer& s = *session.segment->get();
        const std::uint32_t generation = s.lockGeneration();
        say("holding generation " + std::to_string(generation));
        ::raise(SIGSTOP);
        say("resumed generation " + std::to_string(s.lockGeneration()));
        LIPC::ClientEntry* entry = s.claimEmptyEntry(LIPC::ClientID(id.c_str()));
        if (entry != nullptr)
        {
            entry->mClientType = probeType();
            entry->setName("probe");
            entry->mMode = probeMode();
            say("entry " + std::to_string(s.getClientIndex(LIPC::ClientID(id.c_str()))));
        }
        s.setRequest(LIPC::ClientID(id.c_str()), true, generation);
        session.registration->post();
        say(session.ended->timedTake(2000) == LIPC::WaitResult::taken ? "answered" : "no answer");
        if (entry != nullptr && entry->mClientID == id.c_str())
            entry->clear();
        return 0;
    }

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
    else if (mode == "send-stream" || mode == "return-stream")
    {
        status = mode == "send-stream" ? sendStream(objects, ms) : returnStream(session, objects, ms);
        if (session.unregister(id))
            say("unregistered");
        else
            status = 5;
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
