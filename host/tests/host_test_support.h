#pragma once
// Helpers for the host's process tests: a session of its own per test (a
// private key-file folder and session prefix, passed to every child through
// LIPC_ROOT and LIPC_SESSION_PREFIX), real Q3DHost and lipc_probe processes
// with their output in files, and probes for what is left in the system.

#include "lipc/lipc_sanitizers.h"
#include "lipc/lipc_records_session.h"
#include "lipc/lipc_semaphore.h"
#include "lipc/lipc_shm.h"
#include "lipc/tests/test_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <regex>
#include <string>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hosttest {

// The host's log line once its audio thread has been asked to start.
inline constexpr const char* kStarted = "start Audio process start requested";

// A sanitized host and its clients run several times slower: bounds that
// hold the machine's scheduling rather than the design's waits scale by this.
#if defined(QP_ASAN) || defined(QP_TSAN)
inline constexpr int kSlow = 4;
#else
inline constexpr int kSlow = 1;
#endif

// How long a client may take to join the host it was started beside: on
// two busy cores a sanitized host took 6 s to start, its clients after it.
inline constexpr int kJoinMs = 10000 * kSlow;

// How long a test waits for an event it asserts (a rebuild, a process's
// end) where the time is the machine's, not the design's: however long a
// busy machine takes, within the test program's own CTest timeout.
inline constexpr int kEventMs = 300000;

inline long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Milliseconds on the steady clock, to stamp events and compare them.
inline long long nowMS()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether a process's output holds a sanitizer's report.
inline bool sanitizerReported(const std::string& out)
{
    return out.find("AddressSanitizer") != std::string::npos || out.find("runtime error") != std::string::npos
           || out.find("ThreadSanitizer") != std::string::npos || out.find("LeakSanitizer") != std::string::npos;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Empties and removes a folder of files.
inline void removeFolder(const std::string& dir)
{
    if (DIR* d = ::opendir(dir.c_str()))
    {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlink((dir + "/" + e->d_name).c_str());
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

inline bool fileExists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// One System V segment as /proc/sysvipc/shm shows it.
struct Segment
{
    int key = 0;
    int id = -1;
    unsigned mode = 0;
    std::size_t size = 0;
    pid_t creator = 0;
    int attached = 0;
};

inline std::vector<Segment> segments()
{
    std::vector<Segment> out;
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        long long key = 0, id = 0, size = 0, cpid = 0, lpid = 0, nattch = 0;
        std::string perms;
        if (fields >> key >> id >> perms >> size >> cpid >> lpid >> nattch)
            out.push_back({static_cast<int>(key), static_cast<int>(id), static_cast<unsigned>(std::stoul(perms, nullptr, 8)),
                           static_cast<std::size_t>(size), static_cast<pid_t>(cpid), static_cast<int>(nattch)});
    }
    return out;
}

// The segment of this key created by `creator`, if there is one.
inline bool findSegment(int key, pid_t creator, Segment& out)
{
    for (const Segment& s : segments())
        if (s.key == key && s.creator == creator)
        {
            out = s;
            return true;
        }
    return false;
}

// The platform file of the semaphore a record of `fullName` names.
inline std::string semaphoreFile(const std::string& fullName)
{
    char system[LIPC::Semaphore::kMaxSystemNameLength + 1];
    LIPC::Semaphore::deriveSystemName(fullName.c_str(), system);
    return std::string("/dev/shm/sem.") + system;
}

// Forks on one thread that lives as long as the test process, and has the
// child killed when that thread (the process) ends: a test that dies takes
// its Q3DHost and clients with it. The kernel sends PR_SET_PDEATHSIG when
// the thread that forked ends, so a child forked on a test's own thread
// would die with that thread. `inChild` runs in the child (async-signal-safe
// calls only) and does not return.
inline pid_t forkTiedToThisProcess(const std::function<void()>& inChild)
{
    struct Spawner
    {
        pid_t owner = ::getpid();
        std::mutex oneAtATime;
        std::mutex lock;
        std::condition_variable cv;
        const std::function<void()>* job = nullptr;
        pid_t result = -1;
        bool done = false;
    };
    // One per process: a process forked from a test has no thread of its
    // parent's, so it starts its own. Each lives as long as its process.
    static std::mutex made;
    static Spawner* current = nullptr;
    Spawner* s = nullptr;
    {
        std::lock_guard<std::mutex> hold(made);
        if (current == nullptr || current->owner != ::getpid())
        {
            current = new Spawner();
            std::thread([s = current] {
                std::unique_lock<std::mutex> serving(s->lock);
                for (;;)
                {
                    s->cv.wait(serving, [s] { return s->job != nullptr; });
                    const std::function<void()>& body = *s->job;
                    std::fflush(nullptr);
                    const pid_t pid = ::fork();
                    if (pid == 0)
                    {
                        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                        if (::getppid() != s->owner) // the parent ended before the call
                            ::_exit(127);
                        body();
                        ::_exit(127);
                    }
                    s->result = pid;
                    s->job = nullptr;
                    s->done = true;
                    s->cv.notify_all();
                }
            }).detach();
        }
        s = current;
    }
    std::lock_guard<std::mutex> turn(s->oneAtATime);
    std::unique_lock<std::mutex> hold(s->lock);
    s->done = false;
    s->job = &inChild;
    s->cv.notify_all();
    s->cv.wait(hold, [s] { return s->done; });
    return s->result;
}

class Process;
// The output of a process the test may not have started (a step before it
// failed): never read through a missing handle.
inline std::string outputOf(const Process* p);

// A child process (Q3DHost or lipc_probe) with its output in a file.
class Process
{
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process()
    {
        kill(SIGKILL);
        hangUp();
    }

    // execv's argument vector: the program, then its arguments.
    static std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        return argv;
    }

    void start(const std::string& program, const std::vector<std::string>& args, const std::string& logPath)
    {
        mLog = logPath;
        std::vector<char*> argv = argvOf(program, args);
        const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_NE(fd, -1);
        mPid = forkTiedToThisProcess([&] {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(program.c_str(), argv.data());
        });
        ::close(fd);
        mStarted = std::chrono::steady_clock::now();
        ASSERT_GT(mPid, 0);
    }

    // As start(), on a terminal of its own: the process leads a new session
    // whose controlling terminal is a pseudo-terminal, and what it writes
    // there is copied into the log until hangUp().
    void startOnTerminal(const std::string& program, const std::vector<std::string>& args, const std::string& logPath)
    {
        mLog = logPath;
        std::vector<char*> argv = argvOf(program, args);
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_NE(master, -1);
        char slave[128] = {};
        if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slave, sizeof slave) != 0)
        {
            ::close(master);
            FAIL() << "no pseudo-terminal";
        }
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_NE(log, -1);
        mPid = forkTiedToThisProcess([&] {
            // The first terminal a session leader opens becomes its own.
            ::setsid();
            const int tty = ::open(slave, O_RDWR);
            if (tty == -1)
                ::_exit(127);
            for (int fd = 0; fd < 3; ++fd)
                ::dup2(tty, fd);
            ::execv(program.c_str(), argv.data());
        });
        mTerminal = master;
        mCopier = std::thread([this, master, log] {
            char buffer[4096];
            while (!mHangUp.load())
            {
                pollfd ready{master, POLLIN, 0};
                if (::poll(&ready, 1, 20) <= 0)
                    continue;
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0 || ::write(log, buffer, static_cast<std::size_t>(n)) != n)
                    break;
            }
            ::close(log);
        });
        mStarted = std::chrono::steady_clock::now();
        ASSERT_GT(mPid, 0);
    }

    // Closes the terminal of startOnTerminal: the kernel hangs it up, which
    // sends SIGHUP to the process that leads its session.
    void hangUp()
    {
        if (mTerminal == -1)
            return;
        mHangUp.store(true);
        mCopier.join();
        ::close(mTerminal);
        mTerminal = -1;
    }

    pid_t pid() const { return mPid; }
    std::string output() const { return readFile(mLog); }
    bool has(const std::string& text) const { return output().find(text) != std::string::npos; }
    int count(const std::string& text) const
    {
        const std::string all = output();
        int n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }

    // Waits until the output holds `text`; false after `ms` without it.
    bool waitFor(const std::string& text, int ms = 10000 * kSlow) const
    {
        const auto start = std::chrono::steady_clock::now();
        while (msSince(start) < ms)
        {
            if (has(text))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return has(text);
    }

    void signal(int sig) const
    {
        if (mPid > 0 && !mReaped)
            ::kill(mPid, sig);
    }

    // The exit status; 128 + n after signal n; -1 when it did not end (it is
    // then killed). How long a process takes to end is the machine's time:
    // `ms` is what it takes on an idle machine, and it is waited for up to
    // kEventMs all the same; a stop the design bounds is timed by the caller.
    int wait(int ms = 20000 * kSlow)
    {
        const long long bound = std::max<long long>(ms, kEventMs);
        if (mPid <= 0)
            return -1;
        if (mReaped)
            return mStatus;
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        for (;;)
        {
            const pid_t r = ::waitpid(mPid, &status, WNOHANG);
            if (r == mPid)
                break;
            if (r == -1 || msSince(start) > bound)
            {
                ::kill(mPid, SIGKILL);
                ::waitpid(mPid, &status, 0);
                mReaped = true;
                mStatus = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        mReaped = true;
        mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return mStatus;
    }

    // True once the process has ended; reaps it without waiting.
    bool ended()
    {
        if (mPid <= 0 || mReaped)
            return true;
        int status = 0;
        if (::waitpid(mPid, &status, WNOHANG) != mPid)
            return false;
        mReaped = true;
        mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    void kill(int sig)
    {
        if (mPid > 0 && !mReaped)
        {
            ::kill(mPid, sig);
            wait();
        }
    }

private:
    pid_t mPid = -1;
    std::string mLog;
    bool mReaped = false;
    int mStatus = -1;
    std::chrono::steady_clock::time_point mStarted;
    int mTerminal = -1; // the pseudo-terminal's master side
    std::atomic<bool> mHangUp{false};
    std::thread mCopier; // terminal to log
};

inline std::string outputOf(const Process* p) { return p != nullptr ? p->output() : std::string("(not started)\n"); }

// A test's own session: key-file folder, session prefix, and the processes
// it started. TearDown checks that nothing of ours is left in ipcs or
// /dev/shm, and removes whatever is.
class HostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/q3dhost-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mRoot = pattern;
        char logPattern[] = "/tmp/q3dhost-log-XXXXXX";
        ASSERT_NE(::mkdtemp(logPattern), nullptr);
        mLogs = logPattern;
        mPrefix = lipctest::processUniqueName("H");
        ::setenv("LIPC_ROOT", mRoot.c_str(), 1);
        ::setenv("LIPC_SESSION_PREFIX", mPrefix.c_str(), 1);
        mNames = LIPC::SessionNames(mPrefix);
    }

    void TearDown() override
    {
        // Whatever still runs leaves as it would under a service manager.
        for (auto& p : mProcesses)
            p->signal(SIGTERM);
        std::vector<int> statuses;
        for (auto& p : mProcesses)
            statuses.push_back(p->wait(15000));
        const std::vector<std::string> left = leftovers();
        EXPECT_TRUE(left.empty()) << "left behind: " << join(left) << endingsOf(statuses);
        removeEverything();
        removeFolder(mRoot);
        // A failed test keeps its processes' whole logs, and its failures
        // say where (the leftovers check lists the folder apart).
        if (HasFailure())
            ADD_FAILURE() << "the processes' whole logs are kept in " << mLogs;
        else
            removeFolder(mLogs);
        ::unsetenv("LIPC_ROOT");
        ::unsetenv("LIPC_SESSION_PREFIX");
    }

    // How each process ended, with the end of its output: where something is
    // left behind, the process that should have removed it says why not.
    std::string endingsOf(const std::vector<int>& statuses) const
    {
        std::string out;
        for (std::size_t i = 0; i < mProcesses.size() && i < statuses.size(); ++i)
        {
            const std::string log = mProcesses[i]->output();
            out += "\n--- process " + std::to_string(mProcesses[i]->pid()) + " ended with " + std::to_string(statuses[i])
                   + "; its output ends:\n" + log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
        }
        return out;
    }

    static std::string join(const std::vector<std::string>& items)
    {
        std::string out;
        for (const std::string& s : items)
            out += s + "; ";
        return out;
    }

    Process& startHost(const std::vector<std::string>& args = {})
    {
        return start(QP_Q3DHOST_PATH, args, "host");
    }

    // Q3DHost with its standard error apart, in `errorLog`: output() holds
    // its standard output only. The shell execs the host, so the process id
    // is the host's.
    Process& startHostSplit(const std::vector<std::string>& args, const std::string& errorLog)
    {
        std::vector<std::string> all = {"-c", "e=$1; shift; exec \"$0\" \"$@\" 2>\"$e\"", QP_Q3DHOST_PATH, errorLog};
        all.insert(all.end(), args.begin(), args.end());
        return start("/bin/sh", all, "host");
    }

    // Q3DHost on a pseudo-terminal of its own (Process::startOnTerminal).
    Process& startHostOnTerminal()
    {
        mProcesses.push_back(std::make_unique<Process>());
        Process& p = *mProcesses.back();
        p.startOnTerminal(QP_Q3DHOST_PATH, {}, mLogs + "/host-" + std::to_string(mProcesses.size()) + ".log");
        return p;
    }

    // Q3DHost as another user (root only), through util-linux's setpriv,
    // which becomes the host: the process id is the host's.
    Process& startHostAs(uid_t uid, const std::vector<std::string>& args = {})
    {
        const std::string id = std::to_string(uid);
        std::vector<std::string> all = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", QP_Q3DHOST_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return start("/usr/bin/setpriv", all, "host");
    }

    // A lipc_clientd with the given id ("" leaves it to the options) and
    // options; with `commands`, a command file that command() appends to.
    Process& startClient(const std::string& id, std::vector<std::string> args = {}, bool commands = true)
    {
        if (!id.empty())
        {
            mClientIds.insert(id);
            args.insert(args.begin(), {"--id", id});
        }
        std::string file;
        if (commands)
        {
            file = mLogs + "/commands-" + std::to_string(mProcesses.size() + 1);
            std::ofstream(file).flush();
            args.insert(args.end(), {"--commands", file});
        }
        Process& p = start(QP_LIPC_CLIENTD_PATH, args, "clientd");
        if (commands)
            mCommandFiles[&p] = file;
        return p;
    }

    void command(const Process& p, const std::string& line)
    {
        std::ofstream(mCommandFiles[&p], std::ios::app) << line << "\n";
    }

    // A lipc_clientd's audio counters (started with commands), asked for
    // now: its next "audio blocks=" report (-1 each when none came in 5 s).
    struct AudioCounts
    {
        long blocks = -1, answered = -1, wrong = -1, row = -1;
    };
    AudioCounts audioCounts(Process& p)
    {
        const int before = p.count("audio blocks=");
        command(p, "audio report");
        const auto start = std::chrono::steady_clock::now();
        while (p.count("audio blocks=") <= before && msSince(start) < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        static const std::regex line(
            "audio blocks=([0-9]+) answered=([0-9]+) silent=[0-9]+ wrong=([0-9]+) .* row=([0-9]+)");
        AudioCounts counts;
        const std::string out = p.output();
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
            counts = {std::stol((*it)[1]), std::stol((*it)[2]), std::stol((*it)[3]), std::stol((*it)[4])};
        return counts;
    }

    // Blocks a receiver answers in a row once audio flows (about 170 ms of
    // 512 frames at 48 kHz): a loaded machine that makes blocks late breaks
    // rows (rows of 7 to 51 seen at a load of four processes per core), but
    // never keeps a working pair from one for long.
    static constexpr long kPlayRow = 16;

    // How a receiver plays from 2 s after `at` on: waits (20 s, scaled for
    // the sanitizer trees) until it has answered `row` blocks in a row,
    // counting from then, and gives its counters at the start and the end
    // of the wait. The pair is sample-exact when the row came (last.row)
    // and no block was wrong meanwhile. Counting blocks over a fixed window
    // instead failed on a machine whose load starved the pair of most of it.
    struct PlayWindow
    {
        AudioCounts first, last;
        long blocks() const { return last.blocks - first.blocks; }
        long answered() const { return last.answered - first.answered; }
        long wrong() const { return last.wrong - first.wrong; }
    };
    PlayWindow playWindowAfter(Process& receiver, long long at, long row = kPlayRow)
    {
        while (nowMS() < at + 2000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        command(receiver, "audio row");
        PlayWindow w;
        w.first = audioCounts(receiver);
        const auto start = std::chrono::steady_clock::now();
        do
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            w.last = audioCounts(receiver);
        } while (w.last.row >= 0 && w.last.row < row && msSince(start) < 20000 * kSlow);
        return w;
    }

    // Waits until the output holds `text` `n` times.
    static bool waitForCount(const Process& p, const std::string& text, int n, int ms = 10000 * kSlow)
    {
        const auto start = std::chrono::steady_clock::now();
        while (msSince(start) < ms)
        {
            if (p.count(text) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return p.count(text) >= n;
    }

    // A probe with a fresh client id of this test.
    Process& startProbe(const std::string& mode, const std::string& id, unsigned ms = 60000)
    {
        mClientIds.insert(id);
        return start(QP_LIPC_PROBE_PATH, {mode, id, std::to_string(ms)}, "probe");
    }

    std::string newClientId() { return lipctest::processUniqueName("c"); }

    // Waits until the host serves: a probe registers and unregisters.
    bool hostServes(int ms = 10000)
    {
        Process& probe = startProbe("cycle", newClientId(), 10);
        return probe.wait(ms) == 0 && probe.has("unregistered");
    }

    int keyOf(const std::string& name) const { return LIPC::shmKey(name.c_str()); }

    std::vector<std::string> sessionSemaphores() const
    {
        std::vector<std::string> out;
        for (const char* suffix : {LIPC::SessionBuffer::kRegistrationSuffix, LIPC::SessionBuffer::kRegistrationEndedSuffix,
                                   LIPC::SessionBuffer::kNewAudioDataSuffix, LIPC::SessionBuffer::kClientsCanRegisterSuffix})
            out.push_back(mNames.session() + suffix);
        return out;
    }

    static std::vector<std::string> clientSemaphores(const std::string& id)
    {
        return {id + "ClientMustDisconnect", id + "mKeepAliveTimestampMutex", id + "SHMSliceBufferAccessMutex"};
    }

    // Everything of this test's session and processes still in the system.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> left;
        std::set<pid_t> ours;
        for (const auto& p : mProcesses)
            ours.insert(p->pid());
        for (const Segment& s : segments())
            if (ours.count(s.creator) != 0)
                left.push_back("segment " + std::to_string(s.id) + " of process " + std::to_string(s.creator));
        std::vector<std::string> semaphores = sessionSemaphores();
        for (const std::string& id : mClientIds)
            for (const std::string& s : clientSemaphores(id))
                semaphores.push_back(s);
        for (const std::string& s : semaphores)
            if (fileExists(semaphoreFile(s)))
                left.push_back("semaphore " + s);
        if (fileExists("/dev/shm/" + mNames.pool()))
            left.push_back("pool " + mNames.pool());
        if (fileExists(hostLockFile()))
            left.push_back("lock file " + hostLockFile());
        return left;
    }

    void removeEverything() const
    {
        std::set<pid_t> ours;
        for (const auto& p : mProcesses)
            ours.insert(p->pid());
        for (const Segment& s : segments())
            if (ours.count(s.creator) != 0)
                ::shmctl(s.id, IPC_RMID, nullptr);
        std::vector<std::string> semaphores = sessionSemaphores();
        for (const std::string& id : mClientIds)
            for (const std::string& s : clientSemaphores(id))
                semaphores.push_back(s);
        for (const std::string& s : semaphores)
            ::unlink(semaphoreFile(s).c_str());
        ::unlink(("/dev/shm/" + mNames.pool()).c_str());
        ::unlink(hostLockFile().c_str());
    }

    // The lock file of one host per session prefix.
    std::string hostLockFile() const { return "/dev/shm/" + mNames.session() + "_HOST.lock"; }

    std::string mRoot; // key files
    std::string mLogs; // the processes' output
    std::string mPrefix;
    LIPC::SessionNames mNames{"unset"};
    std::set<std::string> mClientIds;
    std::vector<std::unique_ptr<Process>> mProcesses;
    std::map<const Process*, std::string> mCommandFiles; // clients' command files

    // Any program, its output in the test's logs.
    Process& start(const std::string& program, const std::vector<std::string>& args, const std::string& logName)
    {
        mProcesses.push_back(std::make_unique<Process>());
        Process& p = *mProcesses.back();
        p.start(program, args, mLogs + "/" + logName + "-" + std::to_string(mProcesses.size()) + ".log");
        return p;
    }
};

// A good pair: a sender wired {0 to 0}, {1 to 1} into a receiver, both of
// this session.
class PairClients : public HostTest
{
protected:
    // Audio threads at SCHED_FIFO, as a DAW runs them (busy programs of the
    // machine then cost the host, not the clients, their blocks).
    static inline const std::vector<std::string> kFifoAudio = {"--fifo", "20"};

    // Starts the receiver and the sender, each with `extra` arguments too.
    void startPairClients(const std::vector<std::string>& extra = {})
    {
        mReceiverId = newClientId();
        mSenderId = newClientId();
        std::vector<std::string> receiver = {"--mode", "3", "--send", "2", "--return", "2", "--audio"};
        std::vector<std::string> sender = {"--mode",  "1",       "--send", "2", "--connect", "self," + mReceiverId,
                                           "--wires", "0:0,1:1", "--audio"};
        receiver.insert(receiver.end(), extra.begin(), extra.end());
        sender.insert(sender.end(), extra.begin(), extra.end());
        mReceiver = &startClient(mReceiverId, receiver);
        mSender = &startClient(mSenderId, sender);
    }

    // True once both have joined and the receiver hears the sender.
    bool pairHears() const
    {
        return mReceiver->waitFor("established", hosttest::kJoinMs)
               && mSender->waitFor("established", hosttest::kJoinMs) && mReceiver->waitFor("audio answered", 10000);
    }

    std::string mReceiverId, mSenderId;
    Process* mReceiver = nullptr;
    Process* mSender = nullptr;
};

// A host of the test's own and a good pair under it.
class PairTest : public PairClients
{
protected:
    // True once the host has started and the receiver hears the sender.
    bool startPair()
    {
        mHost = &startHost();
        if (!mHost->waitFor(kStarted, kJoinMs))
            return false;
        startPairClients();
        return pairHears();
    }

    // From 2 s after `at` on, the receiver answers kPlayRow blocks in a row
    // and none is wrong meanwhile.
    void expectPairExact(long long at)
    {
        const PlayWindow w = playWindowAfter(*mReceiver, at);
        EXPECT_GE(w.last.row, kPlayRow) << mReceiver->output() << mHost->output();
        EXPECT_EQ(w.wrong(), 0) << mReceiver->output();
    }

    Process* mHost = nullptr;
};

} // namespace hosttest
