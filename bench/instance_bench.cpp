// What an instance costs before it plays: the LV2 binary loaded by lilv as a
// DAW loads a session (instantiate, restore the state, activate, first
// block), 1 and 8 instances in one process, and the difference per
// instance; beside it, in the same run, zita-convolver made ready with the
// Large room's 18 responses (read and deciphered from the embedded room, as
// a plug-in on zita would), 1 and 8 of them in one process.
//
//   instance_bench [--bundle DIR.lv2] [--before DIR.lv2] [--rounds R] [--counts A,B]
//                  [--block N] [--ambience V] [--state-xml TEXT]
//
// --before: another build of the plug-in (say main's, copied aside) measured
// in the same rounds, so that a change's figures stand against the previous
// ones on the same machine at the same moment; --counts 1,2 gives the cost
// of a second instance.
//
// Why the LV2 binary and not the processor class: a DAW pays for what the
// shipped binary does, JUCE's wrapper, its message thread and the plug-in's
// timers included, and several instances share one process (embedded rooms
// and code are mapped once). The difference between 8 instances and 1 takes
// out what a process pays once (libraries, JUCE's start-up).
//
// The state is the default one with Ambience "Large 1" (Param_2 0.5625),
// restored before activation as a session restores it: each instance right
// after its instantiation (as Ardour and Carla load a session), the two
// phases of the table adding up over the instances. "Ready to play" is
// the end of the first block, run in free-wheeling (offline) mode: the
// processor then first waits until the control model has installed every
// unit the state asks for, so the figure holds all the work of getting
// there, on every thread. Then one second of audio is played (stereo noise,
// real-time mode) and the resident size is read again.
//
// Each count runs in a process of its own, R rounds (default 3); a column is
// the best round (CPU: least; memory: least). CPU is the process's user +
// system time (all threads), memory the resident set (VmRSS) and its peak
// (VmHWM), page faults the minor faults (a first touch of a zeroed page).
#include "BinaryData_rooms.h"
#include "zir_container.h"

#include "lv2host.h"

#include <lv2/atom/atom.h>
#include <zita-convolver.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef QP_BENCH_LV2_BUNDLE
#define QP_BENCH_LV2_BUNDLE ""
#endif

namespace {

constexpr int kRate = 48000;
constexpr int kMaxInstances = 64;

// One reading of the process.
struct Reading
{
    double cpu = 0;    // seconds, user + system, all threads
    double rss = 0;    // MB resident
    double hwm = 0;    // MB, peak resident
    double faults = 0; // minor page faults
};

Reading Read()
{
    Reading r;
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    r.cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
            + 1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    r.faults = static_cast<double>(u.ru_minflt);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
            r.rss = std::atof(line.c_str() + 6) / 1024.0;
        else if (line.rfind("VmHWM:", 0) == 0)
            r.hwm = std::atof(line.c_str() + 6) / 1024.0;
    }
    return r;
}

// The phases of one run, cumulative readings after each.
constexpr int kPhases = 5;
const char* const kPluginPhases[kPhases] = {"instantiate", "restore state", "activate", "first block (ready)",
                                            "1 s played"};
const char* const kZitaPhases[kPhases] = {"read + decipher room", "configure", "responses + start",
                                          "first block (ready)", "1 s played"};

struct RunResult
{
    std::array<Reading, kPhases + 1> at{}; // [0]: before the first instance
    int ok = 0;
};

struct Options
{
    std::string bundle = QP_BENCH_LV2_BUNDLE;
    std::string before; // a previous build to compare with; empty: none
    int rounds = 3;
    int counts[2] = {1, 8};
    int block = 512;
    float ambience = 0.5625f; // "Large 1"
    std::string stateXml;     // replaces the state; empty: Param_2 = ambience
};

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "instance_bench: %s\n", what.c_str());
    std::_Exit(2);
}

// --- the plug-in through lilv ----------------------------------------------------------------

RunResult RunPlugin(const Options& opt, int count)
{
    RunResult result;
    std::unique_ptr<qphost::Plugin> plugin;
    try
    {
        plugin = std::make_unique<qphost::Plugin>(opt.bundle, kRate, opt.block, opt.block);
    }
    catch (const std::runtime_error& e)
    {
        Fail(e.what());
    }
    const std::vector<qphost::Port>& ports = plugin->ports();
    const auto numPorts = static_cast<uint32_t>(ports.size());
    const std::string stateText = qphost::juceStateText(
        opt.stateXml.empty() ? "<Quin-Tara-Pro Param_2=\"" + std::to_string(opt.ambience) + "\"/>" : opt.stateXml);
    const LV2_URID chunkType = plugin->map(LV2_ATOM__Chunk), sequenceType = plugin->map(LV2_ATOM__Sequence);

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
    constexpr size_t kAtomBytes = 1 << 14;
    auto run = [&](qphost::Instance& in, bool offline) {
        for (uint32_t p = 0; p < numPorts; ++p)
        {
            if (ports[p].kind == qphost::PortKind::audioIn)
                for (float& x : in.audio[p])
                    x = noise(rng);
            else if (ports[p].kind == qphost::PortKind::atomIn)
                in.clearAtomInput(p, sequenceType);
            else if (ports[p].kind == qphost::PortKind::atomOut)
                in.offerAtomOutput(p, chunkType);
            else if (ports[p].freeWheel)
                in.controls[p] = offline ? 1.0f : 0.0f;
        }
        lilv_instance_run(in.lilv, static_cast<uint32_t>(opt.block));
    };

    // Instantiation and restore alternate, one instance after the other, as
    // a DAW loads a session's plug-ins; the readings add up each phase.
    std::vector<qphost::Instance> instances;
    instances.reserve(static_cast<size_t>(count));
    result.at[0] = Read();
    Reading instantiated{}, restored{};
    auto add = [](Reading& sum, const Reading& from, const Reading& to) {
        sum.cpu += to.cpu - from.cpu;
        sum.rss += to.rss - from.rss;
        sum.faults += to.faults - from.faults;
        sum.hwm = to.hwm;
    };
    for (int n = 0; n < count; ++n)
    {
        const Reading before = Read();
        try
        {
            instances.push_back(plugin->instantiate(static_cast<size_t>(opt.block), kAtomBytes));
        }
        catch (const std::runtime_error& e)
        {
            Fail(e.what());
        }
        const Reading made = Read();
        add(instantiated, before, made);
        try
        {
            plugin->restoreStateText(instances.back(), stateText);
        }
        catch (const std::runtime_error& e)
        {
            Fail(e.what());
        }
        add(restored, made, Read());
    }
    const Reading& z = result.at[0];
    result.at[1] = {z.cpu + instantiated.cpu, z.rss + instantiated.rss, instantiated.hwm,
                    z.faults + instantiated.faults};
    result.at[2] = Read();
    for (qphost::Instance& in : instances)
        lilv_instance_activate(in.lilv);
    result.at[3] = Read();
    for (qphost::Instance& in : instances)
        run(in, true);
    result.at[4] = Read();
    for (int b = 0; b < kRate / opt.block; ++b)
        for (qphost::Instance& in : instances)
            run(in, false);
    result.at[5] = Read();

    for (qphost::Instance& in : instances)
        lilv_instance_deactivate(in.lilv);
    instances.clear();
    plugin.reset();
    result.ok = 1;
    return result;
}

// --- the yardstick: zita-convolver with the Large room ----------------------------------------

RunResult RunZita(const Options& opt, int count)
{
    constexpr int kInputs = 2;
    RunResult result;
    std::vector<std::unique_ptr<Convproc>> procs;
    result.at[0] = Read();
    // Each instance reads its own copy of the room, as a plug-in would.
    std::vector<std::unique_ptr<ZirContainer>> rooms;
    for (int n = 0; n < count; ++n)
    {
        auto room = std::make_unique<ZirContainer>();
        if (room->LoadFromMem(BinaryData::QPLarge_zir, BinaryData::QPLarge_zirSize, false) != ZirContainer::kOk)
            Fail("cannot read the Large room");
        for (int k = 0; k < room->GetIrCount(); ++k)
            room->HandleBuffer(static_cast<unsigned>(k), true);
        rooms.push_back(std::move(room));
    }
    result.at[1] = Read();
    const int outputs = rooms[0]->GetIrCount() / kInputs;
    const int length = rooms[0]->GetIrLength();
    for (int n = 0; n < count; ++n)
    {
        auto zita = std::make_unique<Convproc>();
        const auto part = static_cast<uint32_t>(std::max(opt.block, static_cast<int>(Convproc::MINPART)));
        if (zita->configure(kInputs, static_cast<uint32_t>(outputs), static_cast<uint32_t>(length),
                            static_cast<uint32_t>(opt.block), part, Convproc::MAXPART, 1.0f)
            != 0)
            Fail("zita configure failed");
        procs.push_back(std::move(zita));
    }
    result.at[2] = Read();
    for (int n = 0; n < count; ++n)
    {
        Convproc& zita = *procs[static_cast<size_t>(n)];
        ZirContainer& room = *rooms[static_cast<size_t>(n)];
        for (int o = 0; o < outputs; ++o)
            for (int side = 0; side < kInputs; ++side)
                zita.impdata_create(static_cast<uint32_t>(side), static_cast<uint32_t>(o), 1,
                                    room.GetIrBuffer(static_cast<unsigned>(o + side * outputs)), 0, length);
        rooms[static_cast<size_t>(n)].reset(); // the responses live on in zita's partitions
        if (zita.start_process(0, SCHED_OTHER) != 0)
            Fail("zita start failed");
    }
    result.at[3] = Read();
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
    auto run = [&](Convproc& zita) {
        for (int i = 0; i < kInputs; ++i)
            for (int t = 0; t < opt.block; ++t)
                zita.inpdata(static_cast<uint32_t>(i))[t] = noise(rng);
        zita.process(true);
    };
    for (auto& zita : procs)
        run(*zita);
    result.at[4] = Read();
    for (int b = 0; b < kRate / opt.block; ++b)
        for (auto& zita : procs)
            run(*zita);
    result.at[5] = Read();
    // No cleanup (the destructor's included): it waits for every level's
    // thread to stop, and now and then one sleeps on, which hung the run.
    // The child process ends right after, threads and all.
    for (auto& zita : procs)
    {
        zita->stop_process();
        (void)zita.release();
    }
    result.ok = 1;
    return result;
}

// --- rounds in child processes -----------------------------------------------------------------

template <class Run>
RunResult InChild(Run run)
{
    int fds[2];
    if (pipe(fds) != 0)
        Fail("pipe failed");
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        Fail("fork failed");
    if (pid == 0)
    {
        close(fds[0]);
        const RunResult r = run();
        const ssize_t w = write(fds[1], &r, sizeof r);
        close(fds[1]);
        std::_Exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fds[1]);
    RunResult r;
    size_t got = 0;
    while (got < sizeof r)
    {
        const ssize_t n = read(fds[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        r.ok = 0;
    return r;
}

// Per phase and quantity, the least over the rounds of the increase from
// the start of the run.
struct Best
{
    std::array<Reading, kPhases> at{};
};

Best BestOf(const std::vector<RunResult>& runs)
{
    Best b;
    for (int p = 0; p < kPhases; ++p)
    {
        Reading& x = b.at[static_cast<size_t>(p)];
        x.cpu = x.rss = x.hwm = x.faults = 1e300;
        for (const RunResult& r : runs)
        {
            const Reading& a = r.at[static_cast<size_t>(p) + 1];
            const Reading& z = r.at[0];
            x.cpu = std::min(x.cpu, a.cpu - z.cpu);
            x.rss = std::min(x.rss, a.rss - z.rss);
            x.hwm = std::min(x.hwm, a.hwm);
            x.faults = std::min(x.faults, a.faults - z.faults);
        }
    }
    return b;
}

void Report(const char* title, const char* const* phases, const Best& one, const Best& many, int a, int b)
{
    const double k = b - a;
    std::printf("\n%s\n", title);
    std::printf("  %-22s | %8s %8s %8s | %9s %9s %9s | %10s\n", "after", "CPU s", "", "/inst", "RSS MB", "", "/inst",
                "faults/inst");
    std::printf("  %-22s | %8d %8d %8s | %9d %9d %9s | %10s\n", "", a, b, "", a, b, "", "");
    for (int p = 0; p < kPhases; ++p)
    {
        const Reading& x = one.at[static_cast<size_t>(p)];
        const Reading& y = many.at[static_cast<size_t>(p)];
        std::printf("  %-22s | %8.3f %8.3f %8.3f | %9.1f %9.1f %9.1f | %10.0f\n", phases[p], x.cpu, y.cpu,
                    (y.cpu - x.cpu) / k, x.rss, y.rss, (y.rss - x.rss) / k, (y.faults - x.faults) / k);
    }
    const Reading& x = one.at[kPhases - 1];
    const Reading& y = many.at[kPhases - 1];
    std::printf("  peak resident (VmHWM): %.1f MB with %d, %.1f MB with %d: %.1f MB per instance\n", x.hwm, a, y.hwm, b,
                (y.hwm - x.hwm) / k);
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                Fail("missing value after " + a);
            return argv[++i];
        };
        if (a == "--bundle")
            opt.bundle = next();
        else if (a == "--before")
            opt.before = next();
        else if (a == "--rounds")
            opt.rounds = std::clamp(std::atoi(next().c_str()), 1, 20);
        else if (a == "--block")
            opt.block = std::clamp(std::atoi(next().c_str()), 16, 4096);
        else if (a == "--ambience")
            opt.ambience = std::strtof(next().c_str(), nullptr);
        else if (a == "--state-xml")
            opt.stateXml = next();
        else if (a == "--counts")
        {
            const std::string v = next();
            opt.counts[0] = std::atoi(v.c_str());
            const auto comma = v.find(',');
            opt.counts[1] = comma == std::string::npos ? 0 : std::atoi(v.c_str() + comma + 1);
            if (opt.counts[0] < 1 || opt.counts[1] <= opt.counts[0] || opt.counts[1] > kMaxInstances)
                Fail("--counts A,B with 1 <= A < B <= 64");
        }
        else
            Fail("unknown argument " + a);
    }
    if (opt.bundle.empty())
        Fail("--bundle is required");

    // Instances of their own: no session, no host program, the embedded
    // rooms and presets, a settings folder of the bench's own.
    const auto root = std::filesystem::temp_directory_path() / ("qp-instance-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "lipc");
    std::filesystem::create_directories(root / "config");
    setenv("LIPC_ROOT", (root / "lipc").c_str(), 1);
    setenv("LIPC_SESSION_PREFIX", ("QPIB" + std::to_string(getpid())).c_str(), 1);
    setenv("QP_LIBRARY_ROOT", (root / "library").c_str(), 1);
    setenv("QP_BUNDLE_FOLDER", (root / "bundle").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

    std::printf("Instance cost: %d and %d instances in one process, 48 kHz, block %d, stereo in; best of %d rounds\n",
                opt.counts[0], opt.counts[1], opt.block, opt.rounds);
    std::printf("plug-in: %s\n", opt.bundle.c_str());
    Options previous = opt;
    previous.bundle = opt.before;
    const bool compare = !opt.before.empty();
    if (compare)
        std::printf("before: %s\n", opt.before.c_str());
    std::vector<RunResult> plugin[2], zita[2], older[2];
    for (int r = 0; r < opt.rounds; ++r)
        for (int c = 0; c < 2; ++c)
        {
            // The contenders take turns, so that a busy moment of the
            // machine does not fall on one of them alone.
            plugin[c].push_back(InChild([&] { return RunPlugin(opt, opt.counts[c]); }));
            zita[c].push_back(InChild([&] { return RunZita(opt, opt.counts[c]); }));
            if (compare)
                older[c].push_back(InChild([&] { return RunPlugin(previous, opt.counts[c]); }));
            if (!plugin[c].back().ok || !zita[c].back().ok || (compare && !older[c].back().ok))
                Fail("a run failed");
        }
    std::filesystem::remove_all(root);

    const Best p1 = BestOf(plugin[0]), p8 = BestOf(plugin[1]), z1 = BestOf(zita[0]), z8 = BestOf(zita[1]);
    Report("Quin-Tara Pro 3D (LV2 through lilv), default state with Ambience \"Large 1\"", kPluginPhases, p1, p8,
           opt.counts[0], opt.counts[1]);
    Report("zita-convolver, Large room (2 x 9 responses of 87463 samples), synchronous", kZitaPhases, z1, z8,
           opt.counts[0], opt.counts[1]);

    const double k = opt.counts[1] - opt.counts[0];
    const double pc = (p8.at[3].cpu - p1.at[3].cpu) / k, zc = (z8.at[3].cpu - z1.at[3].cpu) / k;
    const double pm = (p8.at[4].rss - p1.at[4].rss) / k, zm = (z8.at[4].rss - z1.at[4].rss) / k;
    std::printf("\nper instance, ready to play: plug-in %.3f CPU s, zita %.3f CPU s (ratio %.2f)\n", pc, zc, pc / zc);
    std::printf("per instance, resident after 1 s: plug-in %.1f MB, zita %.1f MB (ratio %.2f)\n", pm, zm, pm / zm);
    if (compare)
    {
        const Best b1 = BestOf(older[0]), b8 = BestOf(older[1]);
        Report("The same, built before", kPluginPhases, b1, b8, opt.counts[0], opt.counts[1]);
        const double bc = (b8.at[3].cpu - b1.at[3].cpu) / k, bm = (b8.at[4].rss - b1.at[4].rss) / k;
        const double bf = (b8.at[3].faults - b1.at[3].faults) / k, pf = (p8.at[3].faults - p1.at[3].faults) / k;
        const double bh = (b8.at[4].hwm - b1.at[4].hwm) / k, ph = (p8.at[4].hwm - p1.at[4].hwm) / k;
        std::printf("\nper instance, now against before (ratio now / before):\n");
        std::printf("  ready to play      %8.3f CPU s %8.3f CPU s (%.2f)\n", pc, bc, pc / bc);
        std::printf("  faults until ready %8.0f       %8.0f       (%.2f)\n", pf, bf, pf / bf);
        std::printf("  resident after 1 s %8.1f MB    %8.1f MB    (%.2f)\n", pm, bm, pm / bm);
        std::printf("  peak resident      %8.1f MB    %8.1f MB    (%.2f)\n", ph, bh, ph / bh);
    }
    return 0;
}
