// Key files, segment holders, identifiers and the thread layer.

#include "lipc/lipc_records_session.h"
#include "lipc/lipc_shm.h"
#include "lipc/lipc_thread_utils.h"
#include "shm_test_support.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <thread>
#include <utility>
#include <vector>

using namespace lipctest;

namespace shm_test {

// A small record for holder tests.
struct Probe
{
    explicit Probe(const char* name) noexcept
    {
        std::snprintf(mText, sizeof mText, "made for %s", name);
        mValue = 0x5eed;
    }
    std::int32_t mValue;
    char mText[60];
};

constexpr uid_t kNobody = 65534;

class ShmKeyTest : public ShmTest
{
};

TEST_F(ShmKeyTest, SameNameSameKeyAsFtokAndAnEmptyPrivateKeyFile)
{
    const std::string name = uniqueName("key");
    const int first = LIPC::shmKey(name.c_str());
    const int second = LIPC::shmKey(name.c_str());
    ASSERT_NE(first, -1);
    EXPECT_EQ(first, second);

    const std::string path = isolatedRoot() + "/LIPC_" + name;
    EXPECT_EQ(LIPC::keyFilePath(name.c_str()), path);
    EXPECT_EQ(first, static_cast<int>(::ftok(path.c_str(), 1)));
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    const std::string other = uniqueName("key");
    EXPECT_NE(LIPC::shmKey(other.c_str()), first);
}

// A new key file never takes a key that a segment already holds: ftok keeps
// 16 bits of the inode, so another folder's key file (another test run, a
// plug-in's session under /tmp) can share it. The freed inode of a scratch
// file is what the file system hands out next, which provokes the collision.
TEST_F(ShmKeyTest, NewKeyFileAvoidsAKeyASegmentHolds)
{
    int provoked = 0;
    std::vector<int> spacers; // inodes whose key someone else holds, kept busy
    for (int attempt = 0; attempt < 64 && provoked < 4; ++attempt)
    {
        const std::string scratch = isolatedRoot() + "/scratch";
        const int fd = ::open(scratch.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_NE(fd, -1);
        const int squatted = static_cast<int>(::ftok(scratch.c_str(), 1));
        ::unlink(scratch.c_str());
        const int squatter = ::shmget(squatted, 64, IPC_CREAT | IPC_EXCL | 0600);
        if (squatter == -1)
        {
            // Another party's segment holds this key already (the very
            // collision at hand); keep the inode busy and try the next one.
            spacers.push_back(fd);
            continue;
        }
        ::close(fd); // frees the inode for the key file made next

        const std::string name = uniqueName("fresh");
        const int key = LIPC::shmKey(name.c_str());
        ::shmctl(squatter, IPC_RMID, nullptr);
        ASSERT_NE(key, -1);
        EXPECT_NE(key, squatted) << "attempt " << attempt;
        EXPECT_EQ(key, static_cast<int>(::ftok(LIPC::keyFilePath(name.c_str()).c_str(), 1)));
        struct stat st{};
        ASSERT_EQ(::lstat(LIPC::keyFilePath(name.c_str()).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ++provoked;
    }
    for (int fd : spacers)
        ::close(fd);
    EXPECT_GT(provoked, 0);
    // No staging file is left beside the key files.
    DIR* d = ::opendir(isolatedRoot().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d))
        EXPECT_EQ(std::strstr(e->d_name, ".new-"), nullptr) << e->d_name;
    ::closedir(d);
}

TEST_F(ShmKeyTest, ExistingKeyFileIsNeverTruncated)
{
    const std::string name = uniqueName("keep");
    const std::string path = LIPC::keyFilePath(name.c_str());
    {
        std::ofstream out(path);
        out << "contents";
    }
    ::chmod(path.c_str(), 0600);
    EXPECT_NE(LIPC::shmKey(name.c_str()), -1);
    std::ifstream in(path);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "contents");
}

TEST_F(ShmKeyTest, UnsafeKeyFilesAndNamesAreRefused)
{
    const std::string victim = isolatedRoot() + "/victim";
    {
        std::ofstream out(victim);
        out << "do not touch";
    }
    const std::string link = uniqueName("link");
    ASSERT_EQ(::symlink(victim.c_str(), LIPC::keyFilePath(link.c_str()).c_str()), 0);
    EXPECT_EQ(LIPC::shmKey(link.c_str()), -1);
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "do not touch");

    const std::string dir = uniqueName("dir");
    ASSERT_EQ(::mkdir(LIPC::keyFilePath(dir.c_str()).c_str(), 0700), 0);
    EXPECT_EQ(LIPC::shmKey(dir.c_str()), -1);

    const std::string fifo = uniqueName("fifo");
    ASSERT_EQ(::mkfifo(LIPC::keyFilePath(fifo.c_str()).c_str(), 0600), 0);
    EXPECT_EQ(LIPC::shmKey(fifo.c_str()), -1); // and does not block on it

    if (::geteuid() == 0)
    {
        const std::string foreign = uniqueName("foreign");
        const std::string path = LIPC::keyFilePath(foreign.c_str());
        std::ofstream(path).close();
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        EXPECT_EQ(LIPC::shmKey(foreign.c_str()), -1);
    }

    const std::string longName(LIPC::kMaxObjectNameLength + 1, 'a');
    for (const char* bad : {"", "../escape", "a/b", "with space", "dot.ted", "percent%s", longName.c_str()})
    {
        EXPECT_EQ(LIPC::shmKey(bad), -1) << bad;
        EXPECT_FALSE(LIPC::isValidObjectName(bad)) << bad;
    }
}

TEST_F(ShmKeyTest, RootDefaultsToTmpAndFollowsTheOverride)
{
    const std::string saved = ::getenv("LIPC_ROOT");
    ::unsetenv("LIPC_ROOT");
    EXPECT_EQ(LIPC::keyFilePath("LIPC_SESSION"), "/tmp/LIPC_LIPC_SESSION");
    ::setenv("LIPC_ROOT", "/some/where", 1);
    EXPECT_EQ(LIPC::keyFilePath("x"), "/some/where/LIPC_x");
    ::setenv("LIPC_ROOT", saved.c_str(), 1);
}

TEST(ShmNames, ClientIdsAreShortPlainNames)
{
    const std::string max(64, 'z');
    const std::string over(65, 'z');
    struct Case
    {
        const char* id;
        bool valid;
    } cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true}, {"KivoSettings", true}, {"a_b-C9", true}, {max.c_str(), true},
        {over.c_str(), false}, {"", false}, {nullptr, false}, {"a/b", false}, {"..", false}, {"tab\tid", false},
        {"ümlaut", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LIPC::isValidClientId(c.id), c.valid) << (c.id != nullptr ? c.id : "(null)");

    const char* savedPrefix = ::getenv("LIPC_SESSION_PREFIX");
    const std::string saved = savedPrefix != nullptr ? savedPrefix : "";
    ::unsetenv("LIPC_SESSION_PREFIX");
    const LIPC::SessionNames standard;
    EXPECT_EQ(standard.version(), "LIPC_VERSION");
    EXPECT_EQ(standard.session(), "LIPC_SESSION");
    EXPECT_EQ(standard.noConnect(), "LIPC_SESSION_NOCONNECT");
    EXPECT_EQ(standard.dawValues(), "LIPC_SESSION_PANNER_DAW_VALS");
    EXPECT_EQ(standard.pool(), "LIPC_SESSION_CONNECTION_POOL");
    EXPECT_EQ(standard.connectionList(), "LIPC_SESSION_CONNECTION_LIST");

    // LIPC_SESSION_PREFIX gives every party of the process its own session.
    ::setenv("LIPC_SESSION_PREFIX", "T1x2", 1);
    EXPECT_EQ(LIPC::SessionNames().session(), "T1x2_SESSION");
    EXPECT_EQ(LIPC::SessionNames().pool(), "T1x2_SESSION_CONNECTION_POOL");
    EXPECT_EQ(LIPC::SessionNames("LIPC").version(), "LIPC_VERSION");
    ::setenv("LIPC_SESSION_PREFIX", "", 1);
    EXPECT_EQ(LIPC::SessionNames().version(), "LIPC_VERSION");
    if (savedPrefix != nullptr)
        ::setenv("LIPC_SESSION_PREFIX", saved.c_str(), 1);
    else
        ::unsetenv("LIPC_SESSION_PREFIX");
}

TEST(ShmUUID, VersionFourTextAndUnique)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i)
    {
        const std::string id = LIPC::generateUUID();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k = 0; k < id.size(); ++k)
        {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(id[k], '-');
            else
                EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
        }
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_TRUE(LIPC::isValidClientId(id.c_str()));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

class ShmHolderTest : public ShmTest
{
};

TEST_F(ShmHolderTest, SegmentCreatedByOneProcessIsFoundAndReadByAnother)
{
    const std::string name = uniqueName("seg");
    Pipe ready, done;
    const pid_t child = startChild([&] {
        LIPC::ShmManagedCreateOpen<Probe> holder(name.c_str());
        if (!holder.isAttached())
            return 1;
        holder->mValue = 4242;
        ready.send();
        return done.receive() == 'x' ? 0 : 2; // the destructor removes the segment
    });
    ASSERT_EQ(ready.receive(), 'x');

    int shmId = -1;
    {
        LIPC::ShmManagedOpen<Probe> reader(name.c_str());
        ASSERT_TRUE(reader.isAttached());
        shmId = reader.mShmId;
        EXPECT_EQ(reader.mSize, sizeof(Probe));
        EXPECT_EQ(reader->mValue, 4242);
        EXPECT_STREQ(reader->mText, ("made for " + name).c_str());

        done.send();
        EXPECT_EQ(waitChild(child), 0);
        // Removed by its creator, still readable while we stay attached.
        EXPECT_EQ(reader->mValue, 4242);
        LIPC::ShmManagedOpen<Probe> late(name.c_str());
        EXPECT_FALSE(late.isAttached());
    }
    EXPECT_FALSE(segmentWithIdExists(shmId));
}

TEST_F(ShmHolderTest, OpenOfAnAbsentSegmentHasNoAddressAndLeavesNothing)
{
    const std::string name = uniqueName("absent");
    {
        LIPC::ShmManagedOpen<Probe> holder(name.c_str());
        EXPECT_FALSE(holder.isAttached());
        EXPECT_EQ(holder.mShmId, -1);
        EXPECT_EQ(holder.mKey, -1); // no key file: no segment can be under it
    }
    EXPECT_EQ(LIPC::existingShmKey(name.c_str()), -1) << "the opener made a key file";
    EXPECT_FALSE(segmentWithKeyExists(LIPC::shmKey(name.c_str()), ::getpid()));
    EXPECT_EQ(LIPC::ShmManaged::remove(name.c_str()), 0);
}

// Segments that a holder must refuse rather than use.
TEST_F(ShmHolderTest, ForeignOrCollidingSegmentsAreRefused)
{
    struct Case
    {
        const char* what;
        std::size_t size;
        int mode;
        bool foreignOwner;
        bool staysAttached; // some process still has it attached
    };
    const Case cases[] = {
        {"wrong size", sizeof(Probe) + 8, 0600, false, true},
        {"group readable", sizeof(Probe), 0640, false, true},
        {"world writable", sizeof(Probe), 0666, false, true},
        {"owned by another user", sizeof(Probe), 0600, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.foreignOwner && ::geteuid() != 0)
            continue;
        const std::string name = uniqueName("squat");
        const int key = LIPC::shmKey(name.c_str());
        const int id = ::shmget(key, c.size, IPC_CREAT | IPC_EXCL | c.mode);
        ASSERT_NE(id, -1);
        void* pinned = c.staysAttached ? ::shmat(id, nullptr, 0) : nullptr;
        if (c.foreignOwner)
        {
            shmid_ds ds{};
            ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
            ds.shm_perm.uid = kNobody;
            ASSERT_EQ(::shmctl(id, IPC_SET, &ds), 0);
        }
        {
            LIPC::ShmManagedOpen<Probe> open(name.c_str());
            EXPECT_FALSE(open.isAttached());
            LIPC::ShmManagedCreateOpen<Probe> create(name.c_str());
            EXPECT_FALSE(create.isAttached());
        }
        // Refusing did not remove or change the other party's segment.
        shmid_ds after{};
        EXPECT_EQ(::shmctl(id, IPC_STAT, &after), 0);
        EXPECT_EQ(after.shm_segsz, c.size);
        if (c.foreignOwner)
        {
            EXPECT_EQ(LIPC::ShmManaged::remove(name.c_str()), -1);
        }
        if (pinned != nullptr)
            ::shmdt(pinned);
        ::shmctl(id, IPC_RMID, nullptr);
    }
}

TEST_F(ShmHolderTest, StaleSegmentOfOursIsReplacedAndCreatedPrivate)
{
    const std::string name = uniqueName("stale");
    const int key = LIPC::shmKey(name.c_str());
    const int old = ::shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(old, -1); // a leftover of a process that died: nobody attached

    LIPC::ShmManagedCreateOpen<Probe> holder(name.c_str());
    ASSERT_TRUE(holder.isAttached());
    EXPECT_NE(holder.mShmId, old);
    EXPECT_EQ(holder->mValue, 0x5eed);
    shmid_ds ds{};
    ASSERT_EQ(::shmctl(holder.mShmId, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_segsz, sizeof(Probe));
    EXPECT_EQ(::shmctl(old, IPC_STAT, &ds), -1);
}

TEST_F(ShmHolderTest, RemoveMarksOurSegmentAndFailedRemovalDoesNotEndTheProcess)
{
    const std::string name = uniqueName("rm");
    int shmId = -1;
    {
        LIPC::ShmManagedCreateOpen<Probe> holder(name.c_str());
        ASSERT_TRUE(holder.isAttached());
        shmId = holder.mShmId;
        EXPECT_EQ(LIPC::ShmManaged::remove(name.c_str()), 0);
        EXPECT_EQ(LIPC::ShmManaged::remove(name.c_str()), 0); // already gone
        // The holder's own removal now fails; it is logged and we carry on.
    }
    EXPECT_FALSE(segmentWithIdExists(shmId));
    SUCCEED();
}

TEST_F(ShmHolderTest, CreateOpenRefusesBadNamesAndSizes)
{
    LIPC::ShmManagedCreateOpen<Probe> badName("../x");
    EXPECT_FALSE(badName.isAttached());
    EXPECT_EQ(badName.mShmId, -1);
    LIPC::ShmManagedCreateOpen<Probe> badSize(uniqueName("size").c_str(), sizeof(Probe) * 2);
    EXPECT_FALSE(badSize.isAttached());
    EXPECT_EQ(badSize.mShmId, -1);
}

TEST(ShmThreads, NamesAreCutTo15Characters)
{
    char got[32] = {};
    std::thread t([&] {
        EXPECT_TRUE(LIPC::setCurrentThreadName("LIPC Posix Semaphore timed waiter"));
        pthread_getname_np(pthread_self(), got, sizeof got);
    });
    t.join();
    EXPECT_STREQ(got, "LIPC Posix Sema");
}

// A running thread of its own raised as the host raises its audio threads:
// whether the call succeeded, and the scheduling policy the thread then has.
std::pair<bool, int> raisedThreadPolicy()
{
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const bool ok = LIPC::setThreadHighPriority(&worker);
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(worker.native_handle(), &policy, &param);
    stop = true;
    worker.join();
    return {ok, policy};
}

// What the host asks for its audio threads must work for an ordinary user:
// the call succeeds and the thread keeps running.
TEST(ShmThreads, HighPriorityWorksWithoutPrivileges)
{
    EXPECT_TRUE(LIPC::setThreadHighPriority(static_cast<std::thread*>(nullptr)));

    const int code = runInChild([] {
        if (::geteuid() == 0)
        {
            rlimit none{0, 0};
            if (::setrlimit(RLIMIT_RTPRIO, &none) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                return 10;
        }
        const auto [ok, policy] = raisedThreadPolicy();
        return ok && policy == SCHED_OTHER ? 0 : 1;
    });
    EXPECT_EQ(code, 0);

    if (::geteuid() == 0)
    {
        // With the privilege the thread becomes real-time, where the system
        // grants real-time scheduling at all (some containers do not).
        std::atomic<bool> probed{false};
        std::thread probe([&] {
            while (!probed.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        sched_param rt{};
        rt.sched_priority = 1;
        const bool realTimeGranted = pthread_setschedparam(probe.native_handle(), SCHED_FIFO, &rt) == 0;
        probed = true;
        probe.join();

        const auto [ok, policy] = raisedThreadPolicy();
        EXPECT_TRUE(ok);
        EXPECT_EQ(policy, realTimeGranted ? SCHED_FIFO : SCHED_OTHER);
    }
}

// How the calling thread is scheduled: policy, nice value and, where the
// kernel shows it, its time slice (0 otherwise).
struct Scheduling
{
    int policy = -1;
    int nice = 0;
    long long slice = 0;
};

Scheduling schedulingOfThisThread()
{
    Scheduling s;
    s.policy = ::sched_getscheduler(0);
    s.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    std::ifstream in("/proc/thread-self/sched");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("se.slice", 0) == 0)
            s.slice = std::atoll(line.substr(line.find(':') + 1).c_str());
    return s;
}

// Whether this process may move a thread to SCHED_FIFO, asked by trying it
// on a thread that ends with the try: rights, the RTPRIO limit and the
// cgroup's real-time budget all decide, so no single one is read.
bool mayRunRealtime()
{
    bool allowed = false;
    std::thread probe([&] {
        sched_param lowest{};
        lowest.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
        allowed = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &lowest) == 0;
    });
    probe.join();
    return allowed;
}

// A thread that held the registration lock at a real-time priority goes
// back to exactly what it was: left real-time, or at another nice value or
// slice, it would take CPUs from the machine's ordinary work from then on.
// Inside, the thread is real-time where the process may be; for an ordinary
// user without real-time rights nothing changes at all.
TEST(ShmThreads, RealtimeScopeGivesBackWhatTheThreadHad)
{
    struct Case
    {
        const char* name;
        bool shortSlices;
        int nice;
        bool unprivileged;
    };
    for (const Case c : {Case{"default slices", false, 0, false}, Case{"short slices", true, 0, false},
                         Case{"nice 5, short slices", true, 5, false}, Case{"no real-time rights", true, 5, true}})
    {
        SCOPED_TRACE(c.name);
        const int code = runInChild([&] {
            if (c.unprivileged && ::geteuid() == 0)
            {
                rlimit none{0, 0};
                if (::setrlimit(RLIMIT_RTPRIO, &none) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                    return 10;
            }
            const bool granted = mayRunRealtime();
            if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), c.nice) != 0)
                return 11;
            if (c.shortSlices && !LIPC::requestShortTimeSlices())
                return 12;
            const Scheduling before = schedulingOfThisThread();
            int inside = -1;
            {
                const LIPC::RealtimeScope scope;
                inside = ::sched_getscheduler(0);
            }
            const Scheduling after = schedulingOfThisThread();
            // Real-time inside where this process may have it, which is where
            // the scope matters (root in CI); untouched where it may not.
            if (inside != (granted ? SCHED_FIFO : SCHED_OTHER))
                return granted ? 16 : 13;
            if (after.policy != SCHED_OTHER || after.nice != c.nice || after.slice != before.slice)
                return 14;
            // The scope leaves a thread that is real-time already alone.
            sched_param fifo{};
            fifo.sched_priority = 2;
            if (granted && ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &fifo) == 0)
            {
                {
                    const LIPC::RealtimeScope scope;
                }
                sched_param now{};
                int policy = -1;
                ::pthread_getschedparam(::pthread_self(), &policy, &now);
                if (policy != SCHED_FIFO || now.sched_priority != 2)
                    return 15;
            }
            return 0;
        });
        EXPECT_EQ(code, 0);
    }
}

} // namespace shm_test
