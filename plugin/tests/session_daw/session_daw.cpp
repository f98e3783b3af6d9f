// A DAW-like process for the session's hostile tests: loads the real LV2
// through lilv and runs it in real time, blocks of 512 frames at 48 kHz on a
// thread of its own (SCHED_FIFO where the user may, as a DAW's audio thread),
// joined to the session its environment names (LIPC_ROOT,
// LIPC_SESSION_PREFIX), until SIGTERM or SIGINT; then deactivates and frees
// the plug-in and ends with 0.
// Usage: session_daw BUNDLE_DIR
// Lines on standard output: "running" after the first block, then every
// 250 ms "blocks=<n> late=<n> nonfinite=<n>" (late: blocks begun a block or
// more after their time; nonfinite: output samples that are not numbers),
// and "stopped" at the end.

#include "lv2host.h"

#include <lv2/atom/atom.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace session_daw {
namespace {

constexpr int kBlock = 512;
constexpr double kRate = 48000.0;

std::atomic<bool> gQuit{false};
void onQuit(int) { gQuit.store(true); }

struct Counts
{
    std::atomic<long> blocks{0}, late{0}, nonfinite{0};
};

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The audio thread: a block each 512 frames of the steady clock.
void play(qphost::Plugin& plugin, qphost::Instance& instance, Counts& counts)
{
    sched_param param{};
    param.sched_priority = 20;
    (void)::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param); // refused without the right: runs as it is
    const LV2_URID sequence = plugin.map(LV2_ATOM__Sequence), chunk = plugin.map(LV2_ATOM__Chunk);
    const auto period = std::chrono::nanoseconds(static_cast<long long>(kBlock * 1e9 / kRate));
    auto next = std::chrono::steady_clock::now();
    long frame = 0;
    while (!gQuit.load())
    {
        std::this_thread::sleep_until(next);
        if (std::chrono::steady_clock::now() - next >= period)
            counts.late.fetch_add(1);
        next += period;
        for (std::uint32_t p = 0; p < plugin.ports().size(); ++p)
        {
            if (plugin.ports()[p].kind == qphost::PortKind::atomIn)
                instance.clearAtomInput(p, sequence);
            else if (plugin.ports()[p].kind == qphost::PortKind::atomOut)
                instance.offerAtomOutput(p, chunk);
        }
        for (std::uint32_t in : plugin.audioInputs())
            for (int i = 0; i < kBlock; ++i)
                instance.audio[in][static_cast<std::size_t>(i)] =
                    0.25f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(frame + i) / kRate));
        lilv_instance_run(instance.lilv, kBlock);
        long bad = 0;
        for (std::uint32_t out : plugin.audioOutputs())
            for (float v : instance.audio[out])
                bad += std::isfinite(v) ? 0 : 1;
        counts.nonfinite.fetch_add(bad);
        frame += kBlock;
        if (counts.blocks.fetch_add(1) == 0)
            say("running");
    }
}

int run(const std::string& bundle)
{
    // The plug-in's library and settings in a folder of our own.
    std::string work = (std::filesystem::temp_directory_path() / "qp-session-daw-XXXXXX").string();
    if (::mkdtemp(work.data()) == nullptr)
        return 2;
    ::setenv("QP_LIBRARY_ROOT", (work + "/library").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work + "/config").c_str(), 1);
    for (const char* dir : {"/library", "/config"})
        std::filesystem::create_directories(work + dir);
    int status = 0;
    try
    {
        qphost::Plugin plugin(bundle, kRate, kBlock, kBlock);
        qphost::Instance instance = plugin.instantiate(kBlock, 8192);
        lilv_instance_activate(instance.lilv);
        Counts counts;
        std::thread audio([&] { play(plugin, instance, counts); });
        while (!gQuit.load())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            say("blocks=" + std::to_string(counts.blocks.load()) + " late=" + std::to_string(counts.late.load())
                + " nonfinite=" + std::to_string(counts.nonfinite.load()));
        }
        audio.join();
        lilv_instance_deactivate(instance.lilv);
    }
    catch (const std::exception& e)
    {
        std::printf("session_daw: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    say("stopped");
    return status;
}

} // namespace
} // namespace session_daw

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s BUNDLE_DIR\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, session_daw::onQuit);
    std::signal(SIGINT, session_daw::onQuit);
    return session_daw::run(argv[1]);
}
