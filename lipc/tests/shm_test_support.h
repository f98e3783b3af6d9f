#pragma once
// Helpers for the shared-memory tests: a private key-file folder, names unique
// to the run, child processes, and probes for what is left in the system.

#include "lipc/tests/test_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lipctest {

// Sets LIPC_ROOT to a private folder, once per process, and removes the
// folder with its key files when the process ends.
inline const std::string& isolatedRoot()
{
    static const std::string root = [] {
        char pattern[] = "/tmp/lipc-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr)
            std::abort();
        std::string dir = made;
        ::setenv("LIPC_ROOT", dir.c_str(), 1);
        static std::string toRemove;
        toRemove = dir;
        std::atexit([] {
            if (DIR* d = ::opendir(toRemove.c_str()))
            {
                while (dirent* e = ::readdir(d))
                    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    {
                        const std::string path = toRemove + "/" + e->d_name;
                        if (::unlink(path.c_str()) != 0)
                            ::rmdir(path.c_str());
                    }
                ::closedir(d);
            }
            ::rmdir(toRemove.c_str());
        });
        return dir;
    }();
    return root;
}

// A name unique within the machine for this run, its semaphores' too (see
// test_names.h): a valid client id and object name.
inline std::string uniqueName(const char* stem) { return processUniqueName(stem); }

// Session-name prefix unique to the run.
inline std::string uniquePrefix() { return processUniqueName("T"); }

// A one-byte signalling channel between a parent and a forked child.
struct Pipe
{
    Pipe()
    {
        if (::pipe(fds) != 0)
            std::abort();
    }
    ~Pipe()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void send(char c = 'x') const
    {
        while (::write(fds[1], &c, 1) == -1 && errno == EINTR)
        {
        }
    }
    // The next byte, or 0 after `timeoutMs` without one.
    char receive(int timeoutMs = 10000) const
    {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return 0;
        char c = 0;
        return ::read(fds[0], &c, 1) == 1 ? c : 0;
    }
    int fds[2];
};

// Runs `body` in a forked child, which ends with _exit(body()).
inline pid_t startChild(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        int code = 1;
        try
        {
            code = body();
        }
        catch (...)
        {
            code = 99;
        }
        ::_exit(code);
    }
    return pid;
}

// The child's exit code; -1 when it was killed or did not end in time.
inline int waitChild(pid_t pid, int timeoutMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;)
    {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r == -1 || std::chrono::steady_clock::now() > deadline)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::usleep(1000);
    }
}

inline int runInChild(const std::function<int()>& body)
{
    return waitChild(startChild(body));
}

// True when a System V segment with this key exists (what ipcs lists) and,
// when `creator` is given, was created by that process. A key alone does not
// name a segment of ours: ftok keeps 16 bits of a key file's inode, so a key
// file in another folder (another test run, a plug-in) can share it.
inline bool segmentWithKeyExists(int key, pid_t creator = 0)
{
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        long long k = 0, id = 0, perms = 0, size = 0, cpid = 0;
        if (fields >> k >> id >> perms >> size >> cpid && static_cast<int>(k) == key
            && (creator == 0 || static_cast<pid_t>(cpid) == creator))
            return true;
    }
    return false;
}

// True while the segment with this id exists. Ids are never reused at once
// (the kernel bumps a sequence number), so unlike a key this names one
// segment whatever else runs on the machine.
inline bool segmentWithIdExists(int shmId)
{
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        long long k = 0, id = -1;
        if (fields >> k >> id && static_cast<int>(id) == shmId)
            return true;
    }
    return false;
}

inline bool fileExists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

inline bool semaphoreFileExists(const std::string& systemName)
{
    return fileExists("/dev/shm/sem." + systemName);
}

inline long long millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Base fixture: every test runs with the private key-file folder.
class ShmTest : public ::testing::Test
{
protected:
    void SetUp() override { isolatedRoot(); }
};

} // namespace lipctest
