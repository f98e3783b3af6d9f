#include "host/HostEntry.h"

#include "host/GraphHost.h"
#include "host/HostSignals.h"
#include "lipc/lct_log.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace Q3D {

namespace {

constexpr const char* kBuildDate = __DATE__;

} // namespace

int runHost(int argc, char** argv)
{
    if (argc > 1 && argv[1] != nullptr)
    {
        // Only the first two characters count: "-version" answers as "-v".
        if (std::strncmp(argv[1], "-v", 2) == 0)
        {
            std::printf("%d.%d.%d.%d\n", kVersion[0], kVersion[1], kVersion[2], kVersion[3]);
            std::fflush(stdout);
            return 0;
        }
        if (std::strncmp(argv[1], "-d", 2) == 0)
        {
            std::printf("%s\n", kBuildDate);
            std::fflush(stdout);
            return 0;
        }
    }

    Lct::Log(Lct::INFO, nullptr, "Q3DHost Version = %d.%d.%d.%d", kVersion[0], kVersion[1], kVersion[2], kVersion[3]);
    Lct::Log(Lct::INFO, nullptr, "Q3DHost built on : %s", kBuildDate);
    installStopHandlers();
    Lct::Log(Lct::INFO, nullptr, "Kivo 3D plugin graph host running...");

    std::unique_ptr<GraphHost> host;
    try
    {
        host = std::make_unique<GraphHost>();
    }
    catch (const StartError&)
    {
        return 1; // logged, and what was made is removed
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, "start", "Q3DHost could not start: %s", e.what());
        return 1;
    }
    catch (...)
    {
        Lct::Log(Lct::ERRO, "start", "Q3DHost could not start");
        return 1;
    }

    // Polled, never waited on: the handler only sets the flag.
    while (!stopRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Lct::Log(Lct::INFO, nullptr, "Interruption signal caught (%d), stopping host...", stopSignal());
    host->stop();
    // A session segment that could not be removed is the one stop that
    // fails: the next host would find it in the way.
    const bool removalFailed = host->removalFailed();
    host.reset();
    return removalFailed ? 1 : 0;
}

} // namespace Q3D
