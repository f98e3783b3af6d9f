#pragma once
// Process liveness for the session's reapers: a process that has ended
// counts as gone, also while its parent has not reaped it (a zombie keeps
// its pid, so kill(pid, 0) still succeeds for it).

#include <sys/types.h>

namespace LIPC {

// True when `pid` names no process or a zombie (or a process past its
// zombie state). False for pid <= 0 and whenever it cannot be told.
bool processIsGone(pid_t pid) noexcept;

} // namespace LIPC
