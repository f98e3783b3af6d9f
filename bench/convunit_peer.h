// Timing and the zita-convolver peer of the convolution-unit benchmark, in
// the manner of conv_zita_bench.cpp: CPU time per block from the process
// clock (all threads, so zita's level threads count), zita in its synchronous
// mode so that every block's work is done rather than skipped.
#pragma once

#include <zita-convolver.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <vector>

namespace convunit_bench
{
// Process CPU time in microseconds.
inline double CpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

// Mean, 99th percentile and worst of per-block times.
struct Stats
{
    double mean = 0, p99 = 0, worst = 0;
    int late = 0; // blocks the peer reported late

    void From(std::vector<double> v)
    {
        if (v.empty())
            return;
        double s = 0;
        for (double x : v)
            s += x;
        mean = s / static_cast<double>(v.size());
        std::sort(v.begin(), v.end());
        worst = v.back();
        p99 = v[v.size() * 99 / 100];
    }
};

// One zita Convproc with the unit's routing: IR o x inputs + i from input i
// to output o.
class ZitaPeer
{
public:
    ZitaPeer(int inputs, int outputs, const std::vector<const float*>& irs, int length, int block)
        : nIn(inputs), nOut(outputs)
    {
        if (conv.configure(static_cast<uint32_t>(inputs), static_cast<uint32_t>(outputs),
                           static_cast<uint32_t>(length), static_cast<uint32_t>(block),
                           static_cast<uint32_t>(std::max(block, 64)), Convproc::MAXPART, 1.0f)
            != 0)
            Fail("configure");
        for (int o = 0; o < outputs; ++o)
            for (int i = 0; i < inputs; ++i)
                conv.impdata_create(static_cast<uint32_t>(i), static_cast<uint32_t>(o), 1,
                                    const_cast<float*>(irs[static_cast<size_t>(o * inputs + i)]), 0, length);
        if (conv.start_process(0, SCHED_OTHER) != 0)
            Fail("start");
    }
    ~ZitaPeer()
    {
        conv.stop_process();
        while (!conv.check_stop())
        {
            timespec ts{0, 1000000};
            nanosleep(&ts, nullptr);
        }
        conv.cleanup();
    }
    ZitaPeer(const ZitaPeer&) = delete;
    ZitaPeer& operator=(const ZitaPeer&) = delete;

    // One block: inputs in, outputs scaled by gain out (the unit's gain).
    // Returns zita's late flags.
    int Process(float* const* in, float* const* out, int n, float gain)
    {
        for (int i = 0; i < nIn; ++i)
            std::memcpy(conv.inpdata(static_cast<uint32_t>(i)), in[i], sizeof(float) * static_cast<size_t>(n));
        const int flags = conv.process(true);
        for (int o = 0; o < nOut; ++o)
        {
            const float* src = conv.outdata(static_cast<uint32_t>(o));
            for (int t = 0; t < n; ++t)
                out[o][t] = src[t] * gain;
        }
        return flags;
    }

private:
    static void Fail(const char* what)
    {
        std::fprintf(stderr, "zita %s failed\n", what);
        std::exit(1);
    }

    Convproc conv;
    int nIn, nOut;
};
} // namespace convunit_bench
