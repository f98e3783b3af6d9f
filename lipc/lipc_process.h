#pragma once
// Process liveness for the session's reapers. A process is its pid and its
// start: a pid the system handed to another process since does not keep a
// gone client alive. A process that has ended counts as gone, also while its
// parent has not reaped it (a zombie keeps its pid, so kill(pid, 0) still
// succeeds for it).

#include <cstdint>
#include <ctime>
#include <sys/types.h>

namespace LIPC {

// A process as a reaper recorded it: its pid and its start in clock ticks
// after boot (/proc/<pid>/stat, field 22); start 0 when it was not known.
struct ProcessIdentity
{
    pid_t pid = 0;
    std::uint64_t start = 0;
};

// The process `pid` names now; start 0 when it cannot be read (no such
// process, or no /proc).
ProcessIdentity processIdentity(pid_t pid) noexcept;

// True when `pid` names no process or a zombie (or a process past its
// zombie state). False for pid <= 0 and whenever it cannot be told.
bool processIsGone(pid_t pid) noexcept;
// The same for a recorded process: also true when its pid now names a
// process of another start. With start 0 only the pid is judged.
bool processIsGone(const ProcessIdentity& process) noexcept;
// For the creator of an object made at `createdAt` (wall clock, seconds):
// true when `pid` is gone or now names a process started after that time
// (the creator's pid was handed on), with a second's slack for the
// clocks' rounding.
bool processIsGoneSince(pid_t pid, std::time_t createdAt) noexcept;

} // namespace LIPC
