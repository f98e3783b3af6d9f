#pragma once
// Session prefixes and client ids for tests, unique on the machine in what
// their semaphores are named. A platform semaphore name keeps only a 32-bit
// sum of the full name and the name's bytes 8 to 28: two test programs whose
// names differ only in their first eight bytes (the sessions "H6867x13" and
// "H6857x14") can land on one semaphore, and each then removes the other's.
// So the stem fills bytes 0 to 7 and the process id and count follow from
// byte 8.
#include <atomic>
#include <string>
#include <unistd.h>

namespace lipctest {

// "<stem, padded to 8 with '-'><pid>x<n>": letters, digits and '-' only (a
// valid client id and object name). `stem` has at most 8 characters.
inline std::string processUniqueName(const std::string& stem)
{
    static std::atomic<int> counter{0};
    std::string name = stem;
    if (name.size() < 8)
        name.append(8 - name.size(), '-');
    name += std::to_string(::getpid());
    name += 'x';
    name += std::to_string(counter.fetch_add(1));
    return name;
}

} // namespace lipctest
