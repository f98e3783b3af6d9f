#pragma once
// How many semaphore files a process has mapped (live handles and replaced
// ones not yet closed; a file made but not yet linked shows under the name
// it was written under): what a repair or a remake must not let add up.
#include <fstream>
#include <string>
#include <sys/types.h>

namespace lipctest {

// Of this process, or of `pid` when given.
inline int semaphoreMappings(pid_t pid = 0)
{
    std::ifstream maps(pid == 0 ? std::string("/proc/self/maps") : "/proc/" + std::to_string(pid) + "/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        n += line.find("/dev/shm/sem.") != std::string::npos ? 1 : 0;
    return n;
}

} // namespace lipctest
