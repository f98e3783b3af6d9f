#include "lipc/lipc_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace LIPC {

namespace {

// The state letter of /proc/<pid>/stat: the field after the command, which
// sits in parentheses and may itself hold ')' and spaces, so it is found
// from the last ')'. '?' when it cannot be read.
char procState(pid_t pid) noexcept
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd == -1)
        return '?';
    // pid, up to 16 bytes of command in parentheses, the state: well within.
    char line[128];
    ssize_t n = -1;
    do
        n = ::read(fd, line, sizeof line - 1);
    while (n == -1 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return '?';
    line[n] = '\0';
    const char* close = std::strrchr(line, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0')
        return '?';
    return close[2];
}

} // namespace

bool processIsGone(pid_t pid) noexcept
{
    if (pid <= 0)
        return false;
    if (::kill(pid, 0) == -1 && errno == ESRCH)
        return true;
    // Z: ended, waiting for its parent; X: being reaped right now.
    const char state = procState(pid);
    return state == 'Z' || state == 'X';
}

} // namespace LIPC
