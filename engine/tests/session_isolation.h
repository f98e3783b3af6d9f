#pragma once
// Every processor joins the graph host's session from its constructor on. The
// processors of these tests join a session of this process's own, which
// nothing serves, unless a test starts a host on it: never the machine's.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace proctest {

struct SessionIsolation
{
    SessionIsolation()
    {
        char pattern[] = "/tmp/qp-engine-tests-XXXXXX";
        if (const char* dir = ::mkdtemp(pattern))
        {
            root = dir;
            ::setenv("LIPC_ROOT", dir, 1);
        }
        const std::string prefix = "QPET" + std::to_string(::getpid());
        ::setenv("LIPC_SESSION_PREFIX", prefix.c_str(), 1);
        // No graph host program is installed for these processors.
        ::setenv("QP_LIBRARY_ROOT", (root.empty() ? std::string("/nonexistent") : root).c_str(), 1);
    }
    ~SessionIsolation()
    {
        if (!root.empty())
            ::rmdir(root.c_str()); // empty unless a test made key files, which it removes
    }
    std::string root;
};

// Once per test program, before main: every program that includes this.
inline const SessionIsolation sessionIsolation;

} // namespace proctest
