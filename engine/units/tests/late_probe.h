#pragma once
// Test probes for the late reverberation and the advanced centre: what their
// drums hold, how busy their worker threads are (from /proc), and the noise
// both are fed.

#include "EffLate.h"
#include "RingBuffer.h"
#include "lipc/linux_denormals.h"

#include <chrono>
#include <cmath>
#include <dirent.h>
#include <gtest/gtest.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace LateProbe {

// A late unit's room table and reverberation times.
struct SRoomSetting
{
    int room;
    float rt60, lowFac, hiFac;
};

// A unit configured as the control model does, with unity gains so that
// what comes out is the network itself.
inline void Configure(CEffLate& late, const SRoomSetting& s, const std::vector<int>& outputs)
{
    late.SetMS(0.0f);
    late.SetCS(0.0f);
    late.SetFB(0.0f);
    late.SetRoom(s.room);
    late.SetPreDelay(0.0f);
    late.SetXFeedDelay(1.0f);
    for (int g = 0; g < 9; ++g)
        late.SetPostDelay(g, 0.0f);
    late.SetRT60(s.rt60);
    late.SetLowFac(s.lowFac);
    late.SetHiFac(s.hiFac);
    for (int g = 0; g < 9; ++g)
        late.SetGain(g, 1.0f);
    late.SetMasterGain(1.0f);
    late.SetOutConfig(outputs.data(), static_cast<int>(outputs.size()));
}

// Reverberation time from a Schroeder energy decay curve (edc[0] the total):
// a least-squares line through the part between fromDb and toDb (both below
// 0), extended to 60 dB; 0 when fewer than 100 samples lie there.
inline double DecayTimeOfCurve(const std::vector<double>& edc, int rate, double fromDb, double toDb)
{
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int count = 0;
    for (size_t i = 0; i + 1 < edc.size(); ++i)
    {
        const double db = 10.0 * std::log10(edc[i] / edc[0] + 1e-300);
        if (db > fromDb)
            continue;
        if (db < toDb)
            break; // the curve only falls
        const double t = static_cast<double>(i) / rate;
        sx += t;
        sy += db;
        sxx += t * t;
        sxy += t * db;
        ++count;
    }
    if (count < 100)
        return 0.0;
    return -60.0 / ((count * sxy - sx * sy) / (count * sxx - sx * sx));
}

inline bool CallerFlushesDenormals() { return LIPC::denormalsAreOff(); }

inline int CountSubnormals(const CEffDelayBase& unit)
{
    int n = 0;
    const float* d = unit._DrumPtr(0);
    for (int i = 0; i < unit.GetDrumLength(); ++i)
        n += d[i] != 0.0f && std::fpclassify(d[i]) == FP_SUBNORMAL;
    return n;
}

inline int CountNonZero(const CEffDelayBase& unit)
{
    int n = 0;
    const float* d = unit._DrumPtr(0);
    for (int i = 0; i < unit.GetDrumLength(); ++i)
        n += d[i] != 0.0f;
    return n;
}

struct SActivity
{
    int threads = 0;            // threads of that name
    long long switches = 0;     // context switches, voluntary and not
    long long cpuTicks = 0;     // user + system time in clock ticks
};

// Sums the scheduler counters of every thread of this process with the name.
inline SActivity ThreadActivity(const std::string& name)
{
    SActivity a;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return a;
    while (dirent* e = readdir(dir))
    {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name)
            continue;
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        const size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos)
            continue; // the thread ended since its name was read
        ++a.threads;
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                a.switches += std::stoll(line.substr(line.find(':') + 1));
        // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
        std::istringstream rest(stat.substr(nameEnd + 2));
        std::string field;
        for (int f = 3; f <= 15 && rest >> field; ++f)
            if (f == 14 || f == 15)
                a.cpuTicks += std::stoll(field);
    }
    closedir(dir);
    return a;
}

// The activity once the threads have settled: `threads` of them named
// (a thread names itself once it runs, which a loaded machine may delay),
// and two snapshots 50 ms apart that agree (fresh threads need a moment to
// reach their first wait). Bounded against a hang only.
inline SActivity SettledActivity(const std::string& name, int threads)
{
    SActivity last = ThreadActivity(name);
    for (int i = 0; i < 600; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const SActivity now = ThreadActivity(name);
        if (now.threads == threads && now.switches == last.switches && now.cpuTicks == last.cpuTicks
            && now.threads == last.threads)
            return now;
        last = now;
    }
    return last;
}

// The `count` workers named `name` exist and sleep: none of them is
// scheduled while `work` runs on the calling thread, nor for a while after.
template <class Work>
void ExpectIdleWorkersCostNothing(const std::string& name, int count, const Work& work)
{
    const auto before = SettledActivity(name, count);
    ASSERT_EQ(before.threads, count);
    work();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto after = ThreadActivity(name);
    EXPECT_EQ(after.threads, count);
    EXPECT_EQ(after.switches, before.switches);
    EXPECT_EQ(after.cpuTicks, before.cpuTicks);
}

// White noise, uniform in +-amplitude: the same samples for the same seed.
inline std::vector<float> Noise(size_t n, unsigned seed, float amplitude = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> v(n);
    for (auto& x : v)
        x = d(rng);
    return v;
}

} // namespace LateProbe
