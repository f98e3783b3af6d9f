#pragma once
// Every processor joins the graph host's session from its constructor on. The
// processors of a test program (and the plug-ins of the hosts it starts) join
// a session of the program's own, which nothing serves unless a test starts a
// host on it: never the machine's. The engine, editor and plug-in tests share it.
#include "lipc/tests/test_names.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace proctest {

struct SessionIsolation
{
    SessionIsolation()
    {
        char pattern[] = "/tmp/qp-tests-XXXXXX";
        if (const char* dir = ::mkdtemp(pattern))
        {
            root = dir;
            ::setenv("LIPC_ROOT", dir, 1);
        }
        const std::string prefix = lipctest::processUniqueName("QPT");
        ::setenv("LIPC_SESSION_PREFIX", prefix.c_str(), 1);
        // No graph host program is installed for these processors.
        ::setenv("QP_LIBRARY_ROOT", (root.empty() ? std::string("/nonexistent") : root).c_str(), 1);
    }
    ~SessionIsolation()
    {
        if (root.empty())
            return;
        // The key files the clients made (they are never removed by them).
        if (DIR* d = ::opendir(root.c_str()))
        {
            while (dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    ::unlink((root + "/" + e->d_name).c_str());
            ::closedir(d);
        }
        ::rmdir(root.c_str());
    }
    std::string root;
};

// Once per test program, before main: every program that includes this.
inline const SessionIsolation sessionIsolation;

} // namespace proctest
