#include "host/HostEntry.h"

#include "host/GraphHost.h"
#include "host/HostSignals.h"
#include "lipc/lct_log.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <thread>

namespace Q3D {

namespace {

constexpr const char* kBuildDate = __DATE__;

constexpr const char* kUsage = "usage: Q3DHost [-v | -d | -h]\n"
                               "The Kivo 3D plug-in graph host: serves the shared-memory session (LIPC)\n"
                               "until a stop signal.\n"
                               "\n"
                               "options (only the first argument is looked at):\n"
                               "  (none)          serve the session\n"
                               "  -v, -version    print the version and exit (any argument starting with -v)\n"
                               "  -d, -date       print the build date and exit (any argument starting with -d)\n"
                               "  -h, --help      print this help and exit\n"
                               "\n"
                               "environment:\n"
                               "  LIPC_ROOT            folder of the session's key files (default /tmp)\n"
                               "  LIPC_SESSION_PREFIX  prefix of the session's object names (default LIPC);\n"
                               "                       the host and its plug-ins must agree on both\n"
                               "  QP_LIBRARY_ROOT      replaces /Library in the processor folder\n"
                               "                       /Library/Application Support/Kivo Technologies/Processors\n"
                               "\n"
                               "signals:\n"
                               "  SIGINT (Ctrl-C), SIGTERM, SIGHUP   stop in order: clients are told to leave,\n"
                               "                                     every session object is removed\n"
                               "\n"
                               "exit status:\n"
                               "  0  an option answered, or an orderly stop\n"
                               "  1  the host could not start (one ERRO line names the cause), or a session\n"
                               "     segment could not be removed at the stop\n"
                               "  2  an unknown option or argument (nothing of the session is touched)\n";

} // namespace

Command commandOf(int argc, const char* const* argv)
{
    if (argc < 2 || argv[1] == nullptr)
        return Command::Run;
    const char* first = argv[1];
    // Only the first two characters count: "-version" answers as "-v".
    if (std::strncmp(first, "-v", 2) == 0)
        return Command::Version;
    if (std::strncmp(first, "-d", 2) == 0)
        return Command::Date;
    if (std::strcmp(first, "-h") == 0 || std::strcmp(first, "--help") == 0)
        return Command::Help;
    return Command::Unknown;
}

const char* usageText() { return kUsage; }

int runHost(int argc, char** argv)
{
    switch (commandOf(argc, argv))
    {
    case Command::Version:
        std::printf("%d.%d.%d.%d\n", kVersion[0], kVersion[1], kVersion[2], kVersion[3]);
        std::fflush(stdout);
        return kExitOk;
    case Command::Date:
        std::printf("%s\n", kBuildDate);
        std::fflush(stdout);
        return kExitOk;
    case Command::Help:
        std::fputs(kUsage, stdout);
        std::fflush(stdout);
        return kExitOk;
    case Command::Unknown:
        std::fprintf(stderr, "Q3DHost: unknown argument '%s'\n%s", argv[1], kUsage);
        return kExitUsage;
    case Command::Run: break;
    }

    Lct::Log(Lct::INFO, nullptr, "Q3DHost Version = %d.%d.%d.%d", kVersion[0], kVersion[1], kVersion[2], kVersion[3]);
    Lct::Log(Lct::INFO, nullptr, "Q3DHost built on : %s", kBuildDate);
    installStopHandlers();
    Lct::Log(Lct::INFO, nullptr, "Kivo 3D plugin graph host running...");

    // Each registration reads the connection pool into heap buffers of some
    // hundred kilobytes (a thousand clients' lists). glibc gave them back to
    // the system after each use and faulted them in again the next time, and
    // every give-back interrupts the CPUs the frame threads run on. The heap
    // keeps them now; what clients that left used goes back in the session
    // thread's housekeeping (malloc_trim).
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);

    std::unique_ptr<GraphHost> host;
    try
    {
        host = std::make_unique<GraphHost>();
    }
    catch (const StartError&)
    {
        return kExitFailed; // logged, and what was made is removed
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "start", "Q3DHost could not start: %s", e.what());
        return kExitFailed;
    }
    catch (...)
    {
        Lct::Log(Lct::ERRO, "start", "Q3DHost could not start");
        return kExitFailed;
    }

    // Polled, never waited on: the handler only sets the flag.
    while (!stopRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Lct::Log(Lct::INFO, nullptr, "Interruption signal caught (%d), stopping host...", stopSignal());
    host->leaveAttachmentsToExit();
    host->stop();
    // A session segment that could not be removed is the one stop that
    // fails: the next host would find it in the way.
    const bool removalFailed = host->removalFailed();
    host.reset();
    return removalFailed ? kExitFailed : kExitOk;
}

} // namespace Q3D
