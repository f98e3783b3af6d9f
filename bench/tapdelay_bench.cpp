// CPU per block of the tap-delay unit for the L/R group with two table
// inputs (two outputs, embedded table 1, 48 kHz). Each block size runs on
// the per-sample path, which a unit takes at every block size when its
// table allows, and, as its peer in the same run, on the engine path (a
// unit built for a host block of at least 512 that keeps its engine from the
// start, as units did before, fed the blocks as they come; below 512 it
// moves to the per-sample path after its first blocks all the same). A second table sets the blocks that
// glide (a gain moved before each) against steady ones, a third the blocks
// that carry out a restart (RestartInput before each, as every unit gets at
// a switch's take-over: the history forgotten, the input fading in).
#include "Channels.h"
#include "EffTapDelay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kRate = 48000;

std::unique_ptr<CEffTapDelay> MakeUnit(int hostBlock)
{
    auto unit = std::make_unique<CEffTapDelay>(nullptr, kRate, hostBlock, kGroupLR);
    unit->SetGlobalDry(1.0f);
    unit->SetGlobalEarly(1.0f);
    unit->SetDry(0.7f);
    unit->SetEarly(0.5f);
    unit->ReadAmbienceFile(1, 2, false);
    unit->SetSpread(1.0f, true);
    return unit;
}

enum class EBefore
{
    nothing,
    glide,   // the dry gain moves before every block, so every block glides
    restart, // every block restarts the unit
};

// Median microseconds per block over 9 timed batches of about 0.2 s audio each.
double TimeBlock(CEffTapDelay& unit, int block, EBefore before = EBefore::nothing)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x0(static_cast<size_t>(block)), x1(static_cast<size_t>(block));
    std::vector<float> y0(static_cast<size_t>(block)), y1(static_cast<size_t>(block));
    for (int i = 0; i < block; ++i)
    {
        x0[static_cast<size_t>(i)] = dist(rng);
        x1[static_cast<size_t>(i)] = dist(rng);
    }
    float* in[2] = {x0.data(), x1.data()};
    float* out[2] = {y0.data(), y1.data()};
    const int reps = std::max(8, 9600 / block);
    for (int i = 0; i < reps; ++i)
        unit.TriggerProcessBlock(in, out, 2, 2, block);
    std::vector<double> runs;
    for (int r = 0; r < 9; ++r)
    {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i)
        {
            if (before == EBefore::glide)
                unit.SetDry(i % 2 == 0 ? 0.6f : 0.7f);
            else if (before == EBefore::restart)
                unit.RestartInput();
            unit.TriggerProcessBlock(in, out, 2, 2, block);
        }
        const auto t1 = std::chrono::steady_clock::now();
        runs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / reps);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

// A steady unit against one that `before` touches before every block, each
// on the path the block size chooses.
void CompareBlocks(const char* title, const char* column, const char* ratio, EBefore before)
{
    std::printf("\n%s before every block (us per block, median of 9)\n", title);
    std::printf("%6s %10s %12s %12s %10s\n", "block", "path", "steady us", column, ratio);
    for (int block : {64, 256, 1024})
    {
        const bool engine = block > CEffTapDelay::kMaxPerSampleBlock;
        auto steady = MakeUnit(engine ? block : 256);
        auto touched = MakeUnit(engine ? block : 256);
        const CKeepTapEngineAtStart keepEngine; // the rows above 511 time the engine path
        const double tSteady = TimeBlock(*steady, block);
        const double tTouched = TimeBlock(*touched, block, before);
        std::printf("%6d %10s %12.2f %12.2f %10.2f\n", block, engine ? "engine" : "per-sample", tSteady, tTouched,
                    tTouched / tSteady);
    }
}

} // namespace

int main()
{
    // The embedded table, whatever lies beside this program.
    setenv("QP_BUNDLE_FOLDER", "/nonexistent-qp-bench", 1);
    std::printf("tap-delay unit, group L/R, 2 inputs -> 2 outputs, 48 kHz (us per block, median of 9)\n");
    std::printf("%6s %14s %12s %10s %14s\n", "block", "per-sample us", "engine us", "ps/engine", "per-sample %RT");
    for (int block : {64, 256, 511, 512, 1024, 2048, 4096})
    {
        auto perSample = MakeUnit(std::max(block, 512)); // built for the engine, it takes the per-sample path
        auto conv = MakeUnit(std::max(block, 512));
        const double tPerSample = TimeBlock(*perSample, block);
        double tEngine = 0;
        {
            const CKeepTapEngineAtStart keepEngine;
            tEngine = TimeBlock(*conv, block);
        }
        const double blockUs = 1e6 * block / kRate;
        std::printf("%6d %14.2f %12.2f %10.2f %13.2f%%\n", block, tPerSample, tEngine, tPerSample / tEngine,
                    100.0 * tPerSample / blockUs);
    }

    // A gain moved before every block: the gliding path against the steady
    // one; a restart before every block: what the take-over block of a switch
    // pays for each tap-delay unit.
    CompareBlocks("dry gain moved", "gliding us", "glide/std", EBefore::glide);
    CompareBlocks("restart", "restart us", "rst/std", EBefore::restart);

    // A host that announces a large block and then sends small ones (a
    // validator, a host that splits its cycle at automation points): the
    // engine built for the announced block, fed blocks of 64.
    std::printf("\nannounced block, fed blocks of 64 (us per block, median of 9)\n");
    std::printf("%9s %12s %10s\n", "announced", "us", "%RT");
    for (int announced : {1024, 2048, 4096, 8192})
    {
        auto unit = MakeUnit(announced);
        const double t = TimeBlock(*unit, 64);
        std::printf("%9d %12.2f %9.2f%%\n", announced, t, 100.0 * t / (1e6 * 64 / kRate));
    }
    return 0;
}
