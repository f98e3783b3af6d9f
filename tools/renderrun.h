#pragma once
// The run of a render as both our offline hosts (lv2render, vst3render) make
// it: the options they take alike, the blocks they cut the input into, the
// latency lines, the files they write, and how main reports a failure or a
// stop. Each tool keeps its own options, usage and plug-in calls.

#include "renderguard.h"
#include "renderio.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qprender {

// A refusal or failure: main prints it as the one line on stderr, once the
// plug-in and its session are gone.
struct Failure : std::runtime_error
{
    explicit Failure(const std::string& what, bool helperLines = false)
        : std::runtime_error(what),
          fromHelper(helperLines)
    {
    }
    bool fromHelper; // a helper's own lines, printed as they came
};

[[noreturn]] void fail(const std::string& what);

// The options both tools take with the same meaning and messages.
struct CommonOptions
{
    std::string in, out, state, stateXml, loadState, saveState;
    int block = 512;
    long frames = -1;
    bool vary = false, anyRate = false, list = false, printLatency = false;
    std::string seedText;
    unsigned seed = 0;
    double rate = -1.0;
    std::string rateText;
    std::vector<ParamChange> params;
    std::vector<std::string> paramArgs; // --param and --param-at as given
};

// An option's value, the next argument (a missing one is refused).
using NextValue = std::function<std::string()>;

// Reads the command line of `tool`: each option `own` takes (it returns
// true, taking its value from `next`), else one of CommonOptions, else it is
// refused as unknown. Refuses a value out of range with Failure.
void parseCommandLine(int argc, char** argv, const char* tool, CommonOptions& o,
                      const std::function<bool(const std::string& a, const NextValue& next)>& own);

// The checks once the command line is read, after the tool's own required
// options: an output and an input or a length, the rate, the files; then
// orders the parameter changes by frame.
void checkCommonOptions(CommonOptions& o);

// The rate a WAV header of a render at `rate` says: 0 Hz (--any-rate) has
// none, so it says 48000.
int wavRateFor(double rate);

// The lengths of the blocks a render cuts `frames` frames into: `block`
// each (the last one shorter), or with `vary` random lengths 1..block from
// a generator seeded with `seed`, so a seed gives the same cuts each run.
class BlockCutter
{
public:
    BlockCutter(int block, bool vary, unsigned seed);
    // The length of the block at `pos`.
    long next(long pos, long frames);

private:
    int block;
    bool vary;
    std::mt19937 rng;
    std::uniform_int_distribution<int> lengths;
};

// Prints the plug-in's latency on stdout: "latency N" after the first block,
// then "latency N at FRAME" after each block it differs at, FRAME its end.
class LatencyLines
{
public:
    void after(long pos, long end, long latency);

private:
    long last = 0;
};

// Copies frames [pos, pos + n) of channel `c` of `channels` interleaved
// into `to`, and back.
void takeChannel(const std::vector<float>& interleaved, size_t channels, size_t c, long pos, long n, float* to);
void putChannel(std::vector<float>& interleaved, size_t channels, size_t c, long pos, long n, const float* from);

// The files a render writes (renderguard.h): their folders checked when
// made, before the render starts (none for --list), written beside their
// names and renamed over them at the end; gone, with nothing replaced, when
// the render fails or stops.
struct RenderOutputs
{
    explicit RenderOutputs(const CommonOptions& o);

    void writeState(const void* data, size_t bytes);
    // The WAV file of `channels` interleaved outputs, with the speakers'
    // channel mask.
    void writeWav(const std::vector<float>& interleaved, size_t frames, int channels, int rate, uint32_t mask);
    // Renames both over their names, the state first: the WAV file is the
    // render's result.
    void commit();
    // Writes and commits the WAV file, then prints the render's `warning`
    // (if any) as "TOOL: warning".
    void finish(const std::vector<float>& interleaved, size_t frames, int channels, int rate, uint32_t mask,
                const char* tool, const std::string& warning);

    std::optional<ReplacingFile> wav, state;
};

// A tool's main: catches the stop signals, runs `body` and returns its
// status, or prints its failure as one line "TOOL: why" (a helper's lines as
// they came) and returns 1; a failure a stop signal caused (a read it cut
// short, a helper it ended) is reported as the stop, 128 + signal.
int runTool(const char* tool, const std::function<int()>& body);

} // namespace qprender
