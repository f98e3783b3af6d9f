// Q3DHost as a real process: options, the session it holds, registrations by
// real probe processes, stop, restart after SIGKILL, and the faults it mends.
// Every test runs its own session (key-file folder and prefix) and leaves
// nothing in ipcs or /dev/shm (checked in TearDown).

#include "host_test_support.h"

#include "host/GraphHost.h"

#include "lipc/lipc_connection_pool.h"
#include "lipc/lipc_records_daw_values.h"
#include "lipc/lipc_records_slices.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <regex>

using namespace hosttest;

namespace host_process_test {

constexpr uid_t kNobody = 65534;
const char* const kStartRequested = "Audio process start requested...";

std::string taskNames(pid_t pid)
{
    std::string names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(dir.c_str()))
    {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names += readFile(dir + "/" + e->d_name + "/comm");
        ::closedir(d);
    }
    return names;
}

bool folderIsEmpty(const std::string& dir)
{
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool empty = true;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            empty = false;
    ::closedir(d);
    return empty;
}

// --- the test support ------------------------------------------------------------------

// True while `pid` runs (a zombie waiting for its new parent's wait does not).
bool running(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return false;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A process a test starts outlives the thread that started it, but not the
// test process: a test that dies leaves no Q3DHost or client running.
TEST(TestSupport, ChildrenOutliveTheirThreadButNotTheTestProcess)
{
#if defined(QP_TSAN)
    GTEST_SKIP() << "the thread sanitizer starts no thread in a process forked from threads";
#endif
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    char log[] = "/tmp/qp-tied-XXXXXX";
    const int logFd = ::mkstemp(log);
    ASSERT_NE(logFd, -1);
    ::close(logFd);
    const pid_t test = ::fork();
    if (test == 0)
    {
        // The dying test: its child is started from a thread that ends.
        pid_t child = -1;
        std::thread([&] {
            auto* p = new Process(); // never destroyed: the process dies with it
            p->start("/bin/sleep", {"60"}, log);
            child = p->pid();
        }).join();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int alive = child > 0 && running(child) ? 1 : 0;
        const int message[2] = {static_cast<int>(child), alive};
        (void)!::write(report[1], message, sizeof message);
        ::_exit(0); // as a crash would: no destructor runs
    }
    ::close(report[1]);
    int message[2] = {-1, 0};
    EXPECT_EQ(::read(report[0], message, sizeof message), static_cast<ssize_t>(sizeof message));
    ::close(report[0]);
    int status = 0;
    ::waitpid(test, &status, 0);
    ::unlink(log);
    const pid_t child = message[0];
    ASSERT_GT(child, 0);
    EXPECT_EQ(message[1], 1) << "the child died with the thread that started it";
    // Killed once its parent is gone.
    const auto start = std::chrono::steady_clock::now();
    while (running(child) && msSince(start) < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running(child)) << "the child outlived the test process";
}

// --- options --------------------------------------------------------------------------

class HostOptions : public HostTest
{
protected:
    // An answered or refused command line leaves no trace of the session.
    void expectNothingMade(const Process& host)
    {
        for (const Segment& s : segments())
            EXPECT_NE(s.creator, host.pid()) << "segment " << s.id;
        EXPECT_TRUE(folderIsEmpty(mRoot)) << "a key file was made";
        EXPECT_FALSE(fileExists(hostLockFile()));
        EXPECT_FALSE(fileExists("/dev/shm/" + mNames.pool()));
        for (const std::string& sem : sessionSemaphores())
            EXPECT_FALSE(fileExists(semaphoreFile(sem))) << sem;
    }
};

TEST_F(HostOptions, VersionAndDateAnswerAndCreateNothing)
{
    // The host prints its own build date, which can be a day apart from this
    // test's when a build runs across midnight: "-d" is checked by its form.
    const std::string date = "<date>";
    const std::regex dateLine("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4}\n");
    struct Case
    {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{"-v"}, "2.3.1.0\n"},
        {{"-version"}, "2.3.1.0\n"},
        {{"-d"}, date},
        {{"-date", "-v"}, date}, // a second argument is never looked at
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.args[0]);
        Process& host = startHost(c.args);
        EXPECT_EQ(host.wait(10000), 0);
        if (c.output == date)
            EXPECT_TRUE(std::regex_match(host.output(), dateLine)) << host.output();
        else
            EXPECT_EQ(host.output(), c.output);
        expectNothingMade(host);
    }
}

// Help goes to standard output with status 0; an argument the host does not
// know gets the same text on standard error, status 2, and no session.
TEST_F(HostOptions, HelpAndUnknownArgumentsAnswerWithoutASession)
{
    struct Case
    {
        std::vector<std::string> args;
        int status;
        bool help; // the usage on standard output, else on standard error
    } cases[] = {
        {{"-h"}, 0, true},       {{"--help"}, 0, true},     {{"-h", "--bogus"}, 0, true}, // a second argument is never looked at
        {{"--bogus"}, 2, false}, {{"--version"}, 2, false}, // only "-v..." answers with the version
        {{"-help"}, 2, false},   {{"-x"}, 2, false},        {{"serve"}, 2, false},        {{""}, 2, false},
    };
    std::string usage;
    for (const Case& c : cases)
    {
        SCOPED_TRACE("'" + c.args[0] + "'");
        const std::string errors = mLogs + "/stderr-" + std::to_string(&c - cases);
        Process& host = startHostSplit(c.args, errors);
        EXPECT_EQ(host.wait(10000), c.status);
        const std::string out = host.output();
        const std::string err = readFile(errors);
        if (usage.empty())
            usage = c.help ? out : "";
        if (c.help)
        {
            EXPECT_EQ(out, usage);
            EXPECT_EQ(err, "");
        }
        else
        {
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "Q3DHost: unknown argument '" + c.args[0] + "'\n" + usage);
        }
        EXPECT_EQ(out.find("<INFO>"), std::string::npos) << "the host ran: " << out;
        expectNothingMade(host);
    }
    // What the usage tells: options, environment, signals, exit statuses.
    for (const char* part : {"usage: Q3DHost [-v | -d | -h]", "-v, -version", "-d, -date", "-h, --help", "LIPC_ROOT",
                             "LIPC_SESSION_PREFIX", "QP_LIBRARY_ROOT", "SIGINT (Ctrl-C), SIGTERM, SIGHUP",
                             "exit status:", "\n  0  ", "\n  1  ", "\n  2  "})
        EXPECT_NE(usage.find(part), std::string::npos) << part << " missing from:\n" << usage;
}

// --- a running host -------------------------------------------------------------------

class RunningHost : public HostTest
{
};

TEST_F(RunningHost, HoldsItsSessionObjectsAndStopsOnSigterm)
{
    Process& host = startHost();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.waitFor(kStartRequested)) << host.output();
    const long long sinceStart = msSince(started);

    struct Expected
    {
        std::string name;
        std::size_t size;
    } objects[] = {{mNames.version(), 4}, {mNames.session(), 1508456}, {mNames.dawValues(), 41012}};
    for (const Expected& e : objects)
    {
        SCOPED_TRACE(e.name);
        Segment s;
        ASSERT_TRUE(findSegment(keyOf(e.name), host.pid(), s));
        EXPECT_EQ(s.size, e.size);
        EXPECT_EQ(s.mode & 0777, 0600u);
    }
    Segment unused;
    EXPECT_FALSE(findSegment(keyOf(mNames.noConnect()), host.pid(), unused)) << "clients would be barred";

    struct stat pool{};
    ASSERT_EQ(::stat(("/dev/shm/" + mNames.pool()).c_str(), &pool), 0);
    EXPECT_EQ(pool.st_size, 8601600);
    EXPECT_EQ(pool.st_mode & 0777, 0600u);
    for (const std::string& sem : sessionSemaphores())
    {
        struct stat st{};
        if (sem.find(LIPC::SessionBuffer::kNewAudioDataSuffix) != std::string::npos && ::stat(semaphoreFile(sem).c_str(), &st) != 0)
            continue; // opened by the frame threads, which come with the graph
        ASSERT_EQ(::stat(semaphoreFile(sem).c_str(), &st), 0) << sem;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << sem;
    }

    {
        LIPC::ShmManagedOpen<LIPC::VersionBuffer> version(mNames.version().c_str());
        ASSERT_TRUE(version.isAttached());
        EXPECT_EQ(version->mVersion, 5);

        LIPC::ShmManagedOpen<LIPC::SHM_Panner_DAW_Values> daw(mNames.dawValues().c_str());
        ASSERT_TRUE(daw.isAttached());
        const auto* words = static_cast<const std::int32_t*>(daw.mAddress);
        for (int w = 10240; w <= 10252; ++w)
            EXPECT_EQ(words[w], (w == 10241 || w == 10252) ? 1 : 0) << "word " << w;

        // The heartbeat counts from 0 at start, at least 8 a second.
        LIPC::ShmManagedOpen<LIPC::SessionBuffer> session(mNames.session().c_str());
        ASSERT_TRUE(session.isAttached());
        const long long elapsed = msSince(started);
        const std::uint64_t first = session->heartbeat();
        EXPECT_LE(first, static_cast<std::uint64_t>(elapsed / 100 + 2)) << "after " << elapsed << " ms";
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const std::uint64_t second = session->heartbeat();
        EXPECT_GE(second - first, 8u);
        RecordProperty("heartbeats_per_second", static_cast<int>(second - first));
        RecordProperty("start_ms", static_cast<int>(sinceStart));
    }

    const std::string threads = taskNames(host.pid());
    EXPECT_NE(threads.find("LIPC Session\n"), std::string::npos) << threads;
    EXPECT_NE(threads.find("LIPC updateOffl\n"), std::string::npos) << threads;

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(10000), 0);
    EXPECT_TRUE(host.has("Interruption signal caught (15), stopping host...")) << host.output();
    for (const char* line : {"Q3DHost Version = 2.3.1.0", "Q3DHost built on : ", "Kivo 3D plugin graph host running..."})
        EXPECT_TRUE(host.has(line)) << line;
    EXPECT_TRUE(leftovers().empty()) << join(leftovers());
    EXPECT_TRUE(fileExists(LIPC::keyFilePath(mNames.session().c_str()))) << "key files stay";
}

TEST_F(RunningHost, ProbeRegistersAndUnregisters)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStartRequested));
    const std::string id = newClientId();
    Process& probe = startProbe("cycle", id, 1500);
    ASSERT_TRUE(probe.waitFor("registered ")) << probe.output();
    EXPECT_TRUE(host.waitFor("CLIENT REGISTRATION (" + id + ")")) << host.output();
    const int slot = std::stoi(probe.output().substr(probe.output().find("registered ") + 11));

    const std::string names[] = {id, id + "-send", id + "-return"};
    for (const std::string& name : names)
    {
        Segment s;
        ASSERT_TRUE(findSegment(keyOf(name), probe.pid(), s)) << name;
        EXPECT_EQ(s.attached, 2) << name << ": the probe and the host";
    }

    ASSERT_TRUE(probe.waitFor("unregistered", 10000)) << probe.output();
    EXPECT_TRUE(host.waitFor("CLIENT UNREGISTRATION (" + id + ")")) << host.output();
    for (const std::string& name : names)
    {
        Segment s;
        ASSERT_TRUE(findSegment(keyOf(name), probe.pid(), s)) << name;
        EXPECT_EQ(s.attached, 1) << name << ": the host detached";
    }
    {
        LIPC::ShmManagedOpen<LIPC::SessionBuffer> session(mNames.session().c_str());
        ASSERT_TRUE(session.isAttached());
        const auto* entry = reinterpret_cast<const unsigned char*>(session->getClientEntry(slot));
        EXPECT_EQ(entry[0], 0) << "id emptied";
        for (int b = 68; b < 656; ++b)
            ASSERT_EQ(entry[b], 0) << "byte " << b;
    }
    EXPECT_EQ(probe.wait(), 0);

    host.signal(SIGINT);
    EXPECT_EQ(host.wait(10000), 0);
    EXPECT_TRUE(host.has("Interruption signal caught (2), stopping host..."));
}

// --- stop ------------------------------------------------------------------------------

// Ctrl-C, a service manager's SIGTERM and a closed terminal's SIGHUP all stop
// the host in order: its client is told to leave and answers, and nothing of
// the session is left.
TEST_F(RunningHost, EveryStopSignalStopsInOrder)
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
    {
        SCOPED_TRACE(::strsignal(sig));
        Process& host = startHost();
        ASSERT_TRUE(host.waitFor(kStartRequested)) << host.output();
        Process& client = startProbe("answer", newClientId());
        ASSERT_TRUE(client.waitFor("registered ")) << client.output();
        host.signal(sig);
        EXPECT_EQ(host.wait(15000), 0) << host.output();
        EXPECT_TRUE(host.has("Interruption signal caught (" + std::to_string(sig) + "), stopping host..."))
            << host.output();
        EXPECT_TRUE(host.has("CLIENT UNREGISTRATION (")) << host.output();
        EXPECT_EQ(client.wait(), 0) << client.output();
        EXPECT_TRUE(leftovers().empty()) << join(leftovers());
    }
}

// The terminal the host runs in is closed: the kernel hangs it up (SIGHUP)
// and the host stops in order, though its log lines reach no one any more.
TEST_F(RunningHost, ClosedTerminalStopsItInOrder)
{
    Process& host = startHostOnTerminal();
    ASSERT_TRUE(host.waitFor(kStartRequested)) << host.output();
    Process& client = startProbe("answer", newClientId());
    ASSERT_TRUE(client.waitFor("registered ")) << client.output();
    host.hangUp();
    EXPECT_EQ(host.wait(15000), 0) << host.output();
    EXPECT_TRUE(client.waitFor("unregistered")) << client.output();
    EXPECT_EQ(client.wait(), 0) << client.output();
    EXPECT_TRUE(leftovers().empty()) << join(leftovers());
}

struct ShutdownCase
{
    int answering;
    int ignoring;
    long long minMs; // from SIGINT to exit
};

class HostShutdown : public HostTest, public ::testing::WithParamInterface<ShutdownCase>
{
};

// Live clients are told to leave; each answer is taken as it comes and the
// first client not heard from within 3 s ends the waiting.
TEST_P(HostShutdown, WaitsForAnsweringClientsAtMostOnce)
{
    const ShutdownCase c = GetParam();
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStartRequested));
    std::vector<Process*> answering, ignoring;
    for (int i = 0; i < c.answering; ++i)
        answering.push_back(&startProbe("answer", newClientId()));
    for (int i = 0; i < c.ignoring; ++i)
        ignoring.push_back(&startProbe("ignore", newClientId(), 20000));
    for (Process* p : answering)
        ASSERT_TRUE(p->waitFor("registered ")) << p->output();
    for (Process* p : ignoring)
        ASSERT_TRUE(p->waitFor("registered ")) << p->output();

    const auto stopAt = std::chrono::steady_clock::now();
    host.signal(SIGINT);
    EXPECT_EQ(host.wait(20000), 0) << host.output();
    const long long took = msSince(stopAt);
    EXPECT_GE(took, c.minMs);
    RecordProperty("stop_ms", static_cast<int>(took));
    // One deadline for all, told once when it passes: a busy machine may
    // stretch the stop, never make it wait twice.
    const int waits = host.count("clients answered within");
    if (c.ignoring == 0)
        EXPECT_EQ(waits, 0) << host.output();
    else
    {
        EXPECT_EQ(waits, 1) << host.output();
        EXPECT_TRUE(host.has(std::to_string(c.answering) + " of " + std::to_string(c.answering + c.ignoring)
                             + " clients answered within"))
            << host.output();
    }

    EXPECT_EQ(host.count("CLIENT UNREGISTRATION ("), c.answering) << host.output();
    for (Process* p : answering)
    {
        EXPECT_EQ(p->wait(), 0) << p->output();
        EXPECT_TRUE(p->has("unregistered"));
    }
    for (Process* p : ignoring)
    {
        EXPECT_TRUE(p->waitFor("disconnect requested")) << p->output();
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0);
    }
    EXPECT_TRUE(leftovers().empty()) << join(leftovers());
}

INSTANTIATE_TEST_SUITE_P(Clients, HostShutdown,
                         ::testing::Values(ShutdownCase{0, 0, 0},      // nobody to wait for: at once
                                           ShutdownCase{2, 1, 2900},   // two answers, then one 3 s wait
                                           ShutdownCase{0, 3, 2900})); // the first time-out ends the waiting

// --- restart after SIGKILL ---------------------------------------------------------------

class HostRestart : public HostTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(HostRestart, StaleSessionIsTakenDownAndTheNewOneServes)
{
    const bool liveClient = GetParam();
    Process& first = startHost();
    ASSERT_TRUE(first.waitFor(kStartRequested));
    ASSERT_TRUE(hostServes());
    Process* client = nullptr;
    if (liveClient)
    {
        client = &startProbe("answer", newClientId());
        ASSERT_TRUE(client->waitFor("registered ")) << client->output();
    }
    first.kill(SIGKILL);
    EXPECT_FALSE(leftovers().empty()) << "a killed host leaves its session behind";

    const auto restart = std::chrono::steady_clock::now();
    Process& second = startHost();
    ASSERT_TRUE(second.waitFor(kStartRequested, 15000)) << second.output();
    const long long took = msSince(restart);
    EXPECT_TRUE(second.has("Taking down the session a previous host left...")) << second.output();
    if (liveClient)
    {
        EXPECT_GE(took, 2900) << "live clients get 3 s to leave";
        EXPECT_TRUE(client->waitFor("disconnect requested")) << client->output();
        client->wait(); // its unregistration went to the old session: no answer
    }
    else
    {
        EXPECT_LT(took, 2500) << "no live entry, no pause";
    }
    RecordProperty("restart_ms", static_cast<int>(took));
    // Nothing of the first host's session is left, and the new one serves.
    for (const Segment& s : segments())
        EXPECT_NE(s.creator, first.pid()) << "segment " << s.id;
    EXPECT_TRUE(hostServes());

    second.signal(SIGINT);
    EXPECT_EQ(second.wait(10000), 0);
}

INSTANTIATE_TEST_SUITE_P(LiveClient, HostRestart, ::testing::Bool());

// --- faults mended ---------------------------------------------------------------------

class HostFaults : public HostTest
{
};

// Two hosts on one session: the second one leaves the first one's session
// alone.
TEST_F(HostFaults, SecondHostTouchesNothing)
{
    Process& first = startHost();
    ASSERT_TRUE(first.waitFor(kStartRequested));
    std::vector<int> before;
    for (const Segment& s : segments())
        if (s.creator == first.pid())
            before.push_back(s.id);
    ASSERT_EQ(before.size(), 3u);

    Process& second = startHost();
    EXPECT_EQ(second.wait(10000), 1);
    // Named by the process id the first host wrote into its lock file, in
    // one ERRO line.
    EXPECT_TRUE(
        second.has("<ERRO> start another Q3DHost serves this session (process " + std::to_string(first.pid()) + ")"))
        << second.output();
    EXPECT_EQ(second.count("<ERRO>"), 1) << second.output();
    for (const Segment& s : segments())
        EXPECT_NE(s.creator, second.pid());
    std::vector<int> after;
    for (const Segment& s : segments())
        if (s.creator == first.pid())
            after.push_back(s.id);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(hostServes());

    first.signal(SIGINT);
    EXPECT_EQ(first.wait(10000), 0);
}

// A key-file folder (LIPC_ROOT) that cannot hold the session's key files:
// the host names the folder and why, removes its lock file and exits with 1.
TEST_F(HostFaults, KeyFileFolderThatCannotServeIsNamed)
{
    const std::string missing = mRoot + "/missing";
    const std::string notAFolder = mRoot + "/file";
    const std::string locked = mRoot + "/locked";
    std::ofstream(notAFolder) << "x";
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    // Root writes anywhere: the host then runs as nobody, for whom a folder
    // of root's is read-only.
    const bool asNobody = ::geteuid() == 0;
    ASSERT_EQ(::chmod(mRoot.c_str(), 0711), 0); // nobody may pass through
    const bool nobodyRuns = !asNobody || startHostAs(kNobody, {"-v"}).wait(10000) == 0;
    if (!asNobody)
    {
        ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    }
    struct Case
    {
        std::string root;
        std::string message;
        bool nobody;
    } cases[] = {
        {missing, "the LIPC_ROOT folder " + missing + " does not exist", false},
        {notAFolder, "the LIPC_ROOT folder " + notAFolder + " is not a folder", false},
        {locked, "the LIPC_ROOT folder " + locked + " is not writable: Permission denied", asNobody},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.root);
        if (c.nobody && !nobodyRuns)
            continue; // said below
        ::setenv("LIPC_ROOT", c.root.c_str(), 1);
        Process& host = c.nobody ? startHostAs(kNobody) : startHost();
        ::setenv("LIPC_ROOT", mRoot.c_str(), 1);
        EXPECT_EQ(host.wait(15000), 1) << host.output();
        EXPECT_TRUE(host.has("<ERRO> start Could not create session object (" + c.root + "/LIPC_" + mNames.session()
                             + "): " + c.message))
            << host.output();
        EXPECT_EQ(host.count("<ERRO>"), 1) << host.output();
        EXPECT_FALSE(host.has(kStartRequested));
        EXPECT_TRUE(leftovers().empty()) << join(leftovers());
    }
    ::chmod(locked.c_str(), 0755);
    ::rmdir(locked.c_str());
    ::unlink(notAFolder.c_str());
    if (!nobodyRuns)
        GTEST_SKIP() << "nobody cannot run " << QP_Q3DHOST_PATH << ": the unwritable folder was not tried";
}

// The session in another user's hands: a lock file of theirs left behind,
// and their live host, which root can name by its process.
TEST_F(HostFaults, AnotherUsersSessionIsNamed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const std::string lockFile = hostLockFile();
    const std::string owner = lockFile + " belongs to another user (uid " + std::to_string(kNobody) + "), whose ";
    {
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(::fchown(fd, kNobody, kNobody), 0);
        ::close(fd);
        Process& host = startHost();
        EXPECT_EQ(host.wait(15000), 1) << host.output();
        EXPECT_TRUE(host.has("<ERRO> start Could not lock the session: " + owner
                             + "Q3DHost serves this session or left it behind; host and plug-ins must run as one user"))
            << host.output();
        EXPECT_EQ(host.count("<ERRO>"), 1) << host.output();
        EXPECT_TRUE(fileExists(lockFile)) << "the other user's file stays";
        ::unlink(lockFile.c_str());
    }

    if (startHostAs(kNobody, {"-v"}).wait(10000) != 0)
        GTEST_SKIP() << "nobody cannot run " << QP_Q3DHOST_PATH;
    ASSERT_EQ(::chmod(mRoot.c_str(), 0711), 0); // nobody may pass through
    const std::string theirs = mRoot + "/nobody";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    ::setenv("LIPC_ROOT", theirs.c_str(), 1);
    Process& other = startHostAs(kNobody);
    ::setenv("LIPC_ROOT", mRoot.c_str(), 1);
    ASSERT_TRUE(other.waitFor(kStartRequested)) << other.output();
    Process& host = startHost();
    EXPECT_EQ(host.wait(15000), 1) << host.output();
    EXPECT_TRUE(host.has("<ERRO> start Could not lock the session: " + owner + "Q3DHost (process "
                         + std::to_string(other.pid()) + ") serves this session"))
        << host.output();
    EXPECT_EQ(host.count("<ERRO>"), 1) << host.output();
    for (const Segment& s : segments())
        EXPECT_NE(s.creator, host.pid());
    other.signal(SIGINT);
    EXPECT_EQ(other.wait(15000), 0) << other.output();
    EXPECT_TRUE(leftovers().empty()) << join(leftovers());
    removeFolder(theirs);
}

// A session key file the host cannot use (not a file, another user's): one
// ERRO line at "start" names it, the host exits with 1 and leaves the file.
TEST_F(HostFaults, UnusableKeyFileIsOneErroLine)
{
    const std::string keyFile = LIPC::keyFilePath(mNames.session().c_str());
    const std::string what = "<ERRO> start Could not create session object (" + keyFile + "): ";
    struct Case
    {
        const char* name;
        std::function<bool()> plant;
        std::string message;
        bool needsRoot;
    } cases[] = {
        {"a folder", [&] { return ::mkdir(keyFile.c_str(), 0700) == 0; }, what + "it is not a regular file", false},
        {"a symlink", [&] { return ::symlink("/dev/null", keyFile.c_str()) == 0; }, what + "it is not a regular file",
         false},
        {"another user's",
         [&] {
             const int fd = ::open(keyFile.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
             const bool given = fd != -1 && ::fchown(fd, kNobody, kNobody) == 0;
             if (fd != -1)
                 ::close(fd);
             return given;
         },
         "<ERRO> start Could not lock the session: " + keyFile + " belongs to another user (uid "
             + std::to_string(kNobody) + "), whose Q3DHost serves this session or left it behind",
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        ASSERT_TRUE(c.plant()) << std::strerror(errno);
        Process& host = startHost();
        EXPECT_EQ(host.wait(15000), 1) << host.output();
        EXPECT_TRUE(host.has(c.message)) << host.output();
        EXPECT_EQ(host.count("<ERRO>"), 1) << host.output();
        EXPECT_FALSE(host.has(kStartRequested));
        EXPECT_TRUE(leftovers().empty()) << join(leftovers());
        struct stat st
        {
        };
        EXPECT_EQ(::lstat(keyFile.c_str(), &st), 0) << "the file stays";
        if (::rmdir(keyFile.c_str()) != 0)
            ::unlink(keyFile.c_str());
    }
}

// A session prefix that cannot name the session's objects: one ERRO line
// that names the prefix and the rule, status 1, nothing made (not even a key
// file), where a '/' had named a folder of /dev/shm and a long prefix had
// given four ERRO lines, the last blaming another user's segment.
TEST_F(HostFaults, PrefixThatCannotNameTheSessionIsOneErroLine)
{
    const std::string longest = mPrefix + std::string(73 - mPrefix.size(), 'x');
    for (const std::string& prefix : {mPrefix + "/x", mPrefix + " x", mPrefix + ".x", longest})
    {
        SCOPED_TRACE(prefix);
        ::setenv("LIPC_SESSION_PREFIX", prefix.c_str(), 1);
        Process& host = startHost();
        ::setenv("LIPC_SESSION_PREFIX", mPrefix.c_str(), 1);
        EXPECT_EQ(host.wait(15000), 1) << host.output();
        EXPECT_TRUE(host.has("<ERRO> start LIPC_SESSION_PREFIX " + prefix
                             + " cannot name the session: a prefix is letters, digits, - and _, at most 72 characters"))
            << host.output();
        EXPECT_EQ(host.count("<ERRO>"), 1) << host.output();
        EXPECT_FALSE(host.has(kStartRequested));
        EXPECT_TRUE(std::filesystem::is_empty(mRoot)) << "a key file was made";
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
            EXPECT_EQ(entry.path().filename().string().find(mPrefix), std::string::npos) << entry.path();
    }
}

// A no-connect segment left by a host killed while it stopped would bar
// every client for good.
TEST_F(HostFaults, LeftoverNoConnectSegmentIsRemovedBeforeClientsCome)
{
    const int leftover = ::shmget(keyOf(mNames.noConnect()), 4, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(leftover, -1);
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStartRequested));
    shmid_ds ds{};
    EXPECT_EQ(::shmctl(leftover, IPC_STAT, &ds), -1) << "still there";
    EXPECT_TRUE(hostServes());
    host.signal(SIGINT);
    EXPECT_EQ(host.wait(10000), 0);
    ::shmctl(leftover, IPC_RMID, nullptr);
}

// A session object that cannot be made (another user's object under its
// name): the host names it, removes what it made and exits with 1.
TEST_F(HostFaults, SessionObjectThatCannotBeCreatedEndsTheStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant another user's objects";
    struct Case
    {
        std::string object;
        std::size_t size; // 0: the pool file
        std::string message;
    } cases[] = {
        {mNames.version(), 4, "Could not create session object (" + mNames.version() + ")"},
        {mNames.dawValues(), 41012, "Could not create session object (" + mNames.dawValues() + ")"},
        {mNames.session(), 1508456,
         "Could not create session object (" + mNames.session() + "): a segment of that name is not ours"},
        {mNames.pool(), 0, "Could not create session object (" + mNames.pool() + ")"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.object);
        int squatter = -1;
        const std::string poolFile = "/dev/shm/" + c.object;
        if (c.size != 0)
        {
            squatter = ::shmget(keyOf(c.object), c.size, IPC_CREAT | IPC_EXCL | 0600);
            ASSERT_NE(squatter, -1);
            shmid_ds ds{};
            ASSERT_EQ(::shmctl(squatter, IPC_STAT, &ds), 0);
            ds.shm_perm.uid = kNobody;
            ASSERT_EQ(::shmctl(squatter, IPC_SET, &ds), 0);
        }
        else
        {
            const int fd = ::open(poolFile.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ASSERT_NE(fd, -1);
            ASSERT_EQ(::fchown(fd, kNobody, kNobody), 0);
            ::close(fd);
        }
        Process& host = startHost();
        EXPECT_EQ(host.wait(15000), 1) << host.output();
        EXPECT_TRUE(host.has("<ERRO>")) << host.output();
        EXPECT_TRUE(host.has(c.message)) << host.output();
        EXPECT_EQ(host.count("<ERRO>"), 1) << host.output();
        EXPECT_TRUE(leftovers().empty() || (c.size == 0 && leftovers().size() == 1)) << join(leftovers());
        if (squatter != -1)
        {
            shmid_ds ds{};
            EXPECT_EQ(::shmctl(squatter, IPC_STAT, &ds), 0) << "the other user's segment stays";
            ::shmctl(squatter, IPC_RMID, nullptr);
        }
        else
        {
            EXPECT_TRUE(fileExists(poolFile)) << "the other user's pool stays";
            ::unlink(poolFile.c_str());
        }
        for (const Segment& s : segments())
            EXPECT_NE(s.creator, host.pid()) << "segment " << s.id;
    }
}

// A client that died holding the registration lock: given back after 5 s
// without a request, and registrations go on.
TEST_F(HostFaults, RegistrationLockHeldWithoutARequestIsReleased)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStartRequested));
    Process& holder = startProbe("hold-lock", newClientId());
    EXPECT_EQ(holder.wait(), 0);
    ASSERT_TRUE(holder.has("holding"));
    const auto lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.waitFor("<WARN> sessionLoop registration lock held 5 s without a request, released", 12000))
        << host.output();
    const long long took = msSince(lost);
    EXPECT_GE(took, 3900);
    RecordProperty("lock_release_ms", static_cast<int>(took));
    EXPECT_TRUE(hostServes());
    host.signal(SIGINT);
    EXPECT_EQ(host.wait(10000), 0);
}

struct DeathCase
{
    const char* name;
    const char* mode;
};

class DeadClients : public HostTest, public ::testing::WithParamInterface<DeathCase>
{
};

// A registered client whose process is gone is unregistered and its
// segments, semaphores and request list are removed.
TEST_P(DeadClients, AreReapedWithTheirObjects)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStartRequested));
    const std::string id = newClientId();
    Process& probe = startProbe(GetParam().mode, id);
    if (std::string(GetParam().mode) == "ignore")
    {
        ASSERT_TRUE(probe.waitFor("registered ")) << probe.output();
        probe.kill(SIGKILL); // reaped by us at once: its pid is gone, not a zombie
    }
    else
    {
        EXPECT_EQ(probe.wait(), 0);
        ASSERT_TRUE(probe.has("posted"));
        ASSERT_TRUE(host.waitFor("CLIENT REGISTRATION (" + id + ")")) << host.output();
    }
    const auto died = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.waitFor("CLIENT UNREGISTRATION (" + id + ")", 5000)) << host.output();
    const long long took = msSince(died);
    EXPECT_LE(took, 2500);
    RecordProperty("reap_ms", static_cast<int>(took));
    EXPECT_TRUE(host.waitFor("is gone (process " + std::to_string(probe.pid()) + ")"));

    // Segments, semaphores and the request list are gone; the entry is free.
    // The line comes before the removal: give the host a moment.
    const auto reaped = std::chrono::steady_clock::now();
    const auto probeObjects = [&] {
        int n = 0;
        for (const Segment& s : segments())
            n += s.creator == probe.pid() ? 1 : 0;
        for (const std::string& sem : clientSemaphores(id))
            n += fileExists(semaphoreFile(sem)) ? 1 : 0;
        n += LIPC::ConnectionListPtr(id, mNames.pool()).exists() ? 1 : 0;
        return n;
    };
    while (probeObjects() != 0 && msSince(reaped) < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const Segment& s : segments())
        EXPECT_NE(s.creator, probe.pid()) << "segment " << s.id;
    for (const std::string& sem : clientSemaphores(id))
        EXPECT_FALSE(fileExists(semaphoreFile(sem))) << sem;
    {
        LIPC::ConnectionListPtr requests(id, mNames.pool());
        EXPECT_FALSE(requests.exists());
        LIPC::ShmManagedOpen<LIPC::SessionBuffer> session(mNames.session().c_str());
        ASSERT_TRUE(session.isAttached());
        EXPECT_EQ(session->getClientIndex(LIPC::ClientID(id.c_str())), LIPC::SessionBuffer::kClientCount);
    }
    EXPECT_TRUE(hostServes());
    host.signal(SIGINT);
    EXPECT_EQ(host.wait(10000), 0);
}

// A client's key files ("<root>/LIPC_<its names>") go with it: at once when
// it leaves, and when it was killed (its host killed with it), once the next
// host found them abandoned: no segment under their key, older than a
// creator takes to make its segment.
class KeyFiles : public HostTest
{
};

TEST_F(KeyFiles, OfClientsGoneDoNotAccumulate)
{
    const auto keyFiles = [&](const std::string& id) {
        int n = 0;
        for (const std::string& name : {id, id + LIPC::SHMSlices::kSendSuffix, id + LIPC::SHMSlices::kReturnSuffix})
            n += fileExists(LIPC::keyFilePath(name.c_str())) ? 1 : 0;
        return n;
    };
    Process& first = startHost();
    ASSERT_TRUE(first.waitFor(kStartRequested));
    const std::string leaver = newClientId();
    const std::string killed = newClientId();
    Process& leaving = startClient(leaver, {"--mode", "1", "--send", "2"});
    Process& dying = startClient(killed, {"--mode", "1", "--send", "2"});
    ASSERT_TRUE(leaving.waitFor("established", kJoinMs)) << leaving.output();
    ASSERT_TRUE(dying.waitFor("established", kJoinMs)) << dying.output();
    EXPECT_EQ(keyFiles(leaver), 3);
    EXPECT_EQ(keyFiles(killed), 3);
    leaving.signal(SIGTERM);
    EXPECT_EQ(leaving.wait(5000), 0) << leaving.output();
    EXPECT_EQ(keyFiles(leaver), 0) << "a client that left keeps no key file";

    dying.kill(SIGKILL);
    first.kill(SIGKILL);
    Process& next = startHost();
    ASSERT_TRUE(next.waitFor(kStartRequested)) << next.output();
    const auto started = std::chrono::steady_clock::now();
    const int bound = (Q3D::GraphHost::kAbandonedKeyFileSeconds + 10) * 1000 * kSlow;
    while (keyFiles(killed) != 0 && msSince(started) < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(keyFiles(killed), 0) << next.output();
    std::printf("[ figures ] a killed client's key files gone %lld ms after the next host's start\n", msSince(started));
    // The session's own key files stay while it runs.
    EXPECT_TRUE(fileExists(LIPC::keyFilePath(mNames.session().c_str())));
    EXPECT_TRUE(hostServes());
    next.signal(SIGINT);
    EXPECT_EQ(next.wait(10000), 0) << next.output();
}

INSTANTIATE_TEST_SUITE_P(Deaths, DeadClients,
                         ::testing::Values(DeathCase{"KilledWhileRegistered", "ignore"},
                                           DeathCase{"GoneRightAfterItsRequest", "post-and-exit"}),
                         [](const auto& deathCase) { return std::string(deathCase.param.name); });

// --- bad input ----------------------------------------------------------------------------

class BadInput : public HostTest
{
};

TEST_F(BadInput, InvalidIdsAreAnsweredAndAttachNothing)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStartRequested));
    const std::string bad[] = {"bad/id", "", "@long", "dot.ted", "white space"};
    for (const std::string& id : bad)
    {
        SCOPED_TRACE(id);
        Process& probe = startProbe("bad-id", id);
        EXPECT_EQ(probe.wait(), 0) << probe.output();
        EXPECT_TRUE(probe.has("answered"));
    }
    EXPECT_EQ(host.count("<WARN> handleRegistration invalid client id"), 5) << host.output();
    EXPECT_EQ(host.count("CLIENT REGISTRATION"), 0);
    EXPECT_TRUE(hostServes()) << "the lock came back";
    host.signal(SIGINT);
    EXPECT_EQ(host.wait(10000), 0);
}

TEST_F(BadInput, ClientSegmentOfTheWrongSizeOrModeIsNotAttached)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStartRequested));
    for (const char* mode : {"bad-size", "bad-mode"})
    {
        SCOPED_TRACE(mode);
        Process& probe = startProbe(mode, newClientId(), 200);
        EXPECT_EQ(probe.wait(), 0) << probe.output();
        EXPECT_TRUE(probe.has("nattch 1")) << probe.output();
    }
    EXPECT_EQ(host.count("Refused shm object"), 2) << host.output();
    EXPECT_TRUE(hostServes());
    host.signal(SIGINT);
    EXPECT_EQ(host.wait(10000), 0);
}

// --- audio through the host ---------------------------------------------------------

struct StreamCase
{
    const char* name;
    bool lockHeld; // a client takes "ClientsCanRegisterMutex" and never answers
};

class AudioStreams : public HostTest, public ::testing::WithParamInterface<StreamCase>
{
};

// A sender wired {0 to 0}, {1 to 1} to a receiver: every block the receiver
// gets back is the sender's block of the same block time, sample for sample.
// The receiver alone announces block times; the sender never posts.
TEST_P(AudioStreams, SendSlicesReachTheConnectedReturnSlices)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStartRequested));
    const std::string receiverId = newClientId();
    const std::string senderId = newClientId();
    ::setenv("LIPC_PROBE_MODE", "2", 1);
    constexpr int kProbeStreamMS = 3000;
    Process& receiver = startProbe("return-stream", receiverId, kProbeStreamMS);
    ASSERT_TRUE(receiver.waitFor("registered ")) << receiver.output();
    const auto streamEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeStreamMS);
    ::setenv("LIPC_PROBE_MODE", "1", 1);
    ::setenv("LIPC_PROBE_TARGET", receiverId.c_str(), 1);
    Process& sender = startProbe("send-stream", senderId, 4000);
    ::unsetenv("LIPC_PROBE_MODE");
    ::unsetenv("LIPC_PROBE_TARGET");
    ASSERT_TRUE(sender.waitFor("registered ")) << sender.output();
    // The blocks of the receiver's stream after the sender was seen in.
    constexpr double kBlocksPerMS = 48.0 / 512.0;
    const long heardFrom = static_cast<long>(kBlocksPerMS * static_cast<double>(std::max(0LL, -msSince(streamEnd))));
    if (GetParam().lockHeld)
    {
        Process& holder = startProbe("hold-lock", newClientId());
        EXPECT_EQ(holder.wait(), 0);
        ASSERT_TRUE(holder.has("holding"));
    }
    EXPECT_EQ(receiver.wait(15000), 0) << receiver.output();
    EXPECT_EQ(sender.wait(15000), 0) << sender.output();
    const std::string out = receiver.output();
    const std::size_t at = out.find("checked ");
    ASSERT_NE(at, std::string::npos) << out;
    long ok = -1, bad = -1, missing = -1;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "checked %ld %ld %ld", &ok, &bad, &missing), 3);
    EXPECT_EQ(bad, 0);
    // Most blocks of the time both streamed (under 280 in 3 s; a machine
    // that starts the sender late leaves fewer).
    EXPECT_GE(ok, heardFrom / 2) << "missing " << missing << " of " << heardFrom << " streamed together";
    RecordProperty("blocks_ok", static_cast<int>(ok));
    RecordProperty("blocks_missing", static_cast<int>(missing));
    // The one bounded wait on a held lock may leave a short backlog, which
    // the overflow line reports, and so may a machine too busy to run the
    // host's thread in time (CI runs several of these at once on 2 cores);
    // nothing else goes wrong.
    EXPECT_EQ(host.count("<ERRO>"), host.count("Shm Audio Slices overflow")) << host.output();
    host.signal(SIGINT);
    EXPECT_EQ(host.wait(15000), 0);
}

INSTANTIATE_TEST_SUITE_P(Host, AudioStreams,
                         ::testing::Values(StreamCase{"plain", false}, StreamCase{"registration_lock_held", true}),
                         [](const ::testing::TestParamInfo<StreamCase>& p) { return std::string(p.param.name); });

// A sender killed mid-stream: the host reaps it and goes on serving the
// receiver's frames (which then carry no send slice for it); a new sender
// of the same wiring is heard again, sample-exact.
TEST_F(RunningHost, SenderKilledMidStreamLeavesTheReceiverServed)
{
    Process& host = startHost();
    ASSERT_TRUE(host.waitFor(kStartRequested));
    const std::string receiverId = newClientId();
    ::setenv("LIPC_PROBE_MODE", "2", 1);
    constexpr int kProbeStreamMS = 6000;
    Process& receiver = startProbe("return-stream", receiverId, kProbeStreamMS);
    ASSERT_TRUE(receiver.waitFor("registered ")) << receiver.output();
    const auto streamEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeStreamMS);
    ::setenv("LIPC_PROBE_MODE", "1", 1);
    ::setenv("LIPC_PROBE_TARGET", receiverId.c_str(), 1);
    const std::string firstId = newClientId();
    Process& first = startProbe("send-stream", firstId, 10000);
    ASSERT_TRUE(first.waitFor("registered ")) << first.output();
    const auto firstIn = std::chrono::steady_clock::now();
    // Half way between two of the host's reaping passes: they come once a
    // second from the last request it served, so a kill 1 s after the
    // registration met the next pass (reaped at once, a gap of a few blocks)
    // as often as not.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    first.kill(SIGKILL);
    const long firstMS = msSince(firstIn);
    ASSERT_TRUE(host.waitFor("CLIENT UNREGISTRATION (" + firstId + ")", 5000)) << host.output();
    const std::string secondId = newClientId();
    Process& second = startProbe("send-stream", secondId, 10000);
    ::unsetenv("LIPC_PROBE_MODE");
    ::unsetenv("LIPC_PROBE_TARGET");
    ASSERT_TRUE(second.waitFor("registered ")) << second.output();
    // The blocks of the receiver's stream while a sender was seen in.
    constexpr double kBlocksPerMS = 48.0 / 512.0;
    const long streamed =
        static_cast<long>(kBlocksPerMS * static_cast<double>(firstMS + std::max(0LL, -msSince(streamEnd))));
    EXPECT_EQ(receiver.wait(15000), 0) << receiver.output();
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(15000), 0) << second.output();
    long ok = -1, bad = -1, missing = -1;
    const std::string out = receiver.output();
    ASSERT_NE(out.find("checked "), std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + out.find("checked "), "checked %ld %ld %ld", &ok, &bad, &missing), 3);
    EXPECT_EQ(bad, 0);
    // 1.5 s of the first sender and about 2.5 s of the second (fewer where
    // the machine is slow to start it), of some 560 blocks.
    EXPECT_GE(ok, streamed * 2 / 3) << "missing " << missing << " of " << streamed << " streamed together";
    EXPECT_GE(missing, 30) << "the gap after the kill";
    RecordProperty("blocks_ok", static_cast<int>(ok));
    RecordProperty("blocks_missing", static_cast<int>(missing));
    EXPECT_EQ(host.count("<ERRO>"), host.count("Shm Audio Slices overflow")) << host.output();
    host.signal(SIGINT);
    EXPECT_EQ(host.wait(15000), 0);
}

} // namespace host_process_test
