#include "lipc/lipc_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace LIPC {

namespace {

// What /proc/<pid>/stat says of a process: its state letter ('?' when it
// cannot be read) and its start in clock ticks after boot (0 when unknown).
struct ProcStat
{
    char state = '?';
    std::uint64_t start = 0;
};

// The command sits in parentheses and may itself hold ')' and spaces, so
// the fields are counted from the last ')': the state is field 3, the start
// field 22.
ProcStat procStat(pid_t pid) noexcept
{
    ProcStat out;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd == -1)
        return out;
    // pid, up to 16 bytes of command and 20 numeric fields: well within.
    char line[512];
    ssize_t n = -1;
    do
        n = ::read(fd, line, sizeof line - 1);
    while (n == -1 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return out;
    line[n] = '\0';
    const char* close = std::strrchr(line, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0')
        return out;
    out.state = close[2];
    const char* field = close + 2; // field 3
    for (int i = 3; i < 22 && field != nullptr; ++i)
    {
        field = std::strchr(field, ' ');
        if (field != nullptr)
            ++field;
    }
    if (field != nullptr && *field >= '0' && *field <= '9')
        out.start = std::strtoull(field, nullptr, 10);
    return out;
}

bool ended(char state) noexcept
{
    // Z: ended, waiting for its parent; X: being reaped right now.
    return state == 'Z' || state == 'X';
}

// The boot time from /proc/stat ("btime"), 0 when it cannot be read.
std::time_t bootTime() noexcept
{
    static const std::time_t boot = [] {
        std::FILE* f = std::fopen("/proc/stat", "re");
        if (f == nullptr)
            return std::time_t{0};
        char line[256];
        long long value = 0;
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::sscanf(line, "btime %lld", &value) == 1)
                break;
        std::fclose(f);
        return static_cast<std::time_t>(value);
    }();
    return boot;
}

} // namespace

ProcessIdentity processIdentity(pid_t pid) noexcept
{
    ProcessIdentity out;
    out.pid = pid;
    if (pid > 0)
    {
        const ProcStat stat = procStat(pid);
        if (!ended(stat.state))
            out.start = stat.start;
    }
    return out;
}

bool processIsGone(pid_t pid) noexcept
{
    if (pid <= 0)
        return false;
    if (::kill(pid, 0) == -1 && errno == ESRCH)
        return true;
    return ended(procStat(pid).state);
}

bool processIsGone(const ProcessIdentity& process) noexcept
{
    if (process.pid <= 0)
        return false;
    if (::kill(process.pid, 0) == -1 && errno == ESRCH)
        return true;
    const ProcStat stat = procStat(process.pid);
    if (ended(stat.state))
        return true;
    // Another start under the pid: ours ended and the pid went on.
    return process.start != 0 && stat.start != 0 && stat.start != process.start;
}

bool processIsGoneSince(pid_t pid, std::time_t createdAt) noexcept
{
    if (pid <= 0)
        return false;
    if (::kill(pid, 0) == -1 && errno == ESRCH)
        return true;
    const ProcStat stat = procStat(pid);
    if (ended(stat.state))
        return true;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const std::time_t boot = bootTime();
    if (stat.start == 0 || ticks <= 0 || boot == 0 || createdAt <= 0)
        return false;
    const std::time_t started = boot + static_cast<std::time_t>(stat.start / static_cast<std::uint64_t>(ticks));
    return started > createdAt + 1;
}

} // namespace LIPC
