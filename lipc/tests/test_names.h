#pragma once
// Session prefixes and client ids for tests, unique on the machine: the
// process id and a count follow the stem. Platform semaphore names keep the
// whole name now; the stem is still padded to eight bytes, as it was when
// they kept only a 32-bit sum and bytes 8 to 28 (two programs whose names
// differed only in their first eight bytes shared a semaphore then), so the
// names stay what they were.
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
