/*
 * Parses and checks the options both render tools share, cuts the render into blocks, prints
 * latency lines, moves samples between interleaved and per-channel buffers, writes the output
 * files and turns failures into exit statuses. parseCommandLine offers each argument to the tool's
 * own parser first, then to parseCommonOption. checkCommonOptions must follow once every argument
 * is read, because it checks the files together and sorts the parameter changes. RenderOutputs
 * opens its files before the render, and commit renames them over their names only at the end.
 * runTool wraps a tool's body and maps Stopped, Failure and any other exception to 128 + signal or
 * 1.
 */
#include "renderrun.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

namespace qprender {

// The Failure has fromHelper false, so runTool prefixes the line with the tool's name.
void fail(const std::string& what) { throw Failure(what); }

namespace {

// Returns false when `a` is none of the common options, so that parseCommandLine can refuse it; a
// value out of range throws through fail instead.
bool parseCommonOption(const std::string& a, const NextValue& next, CommonOptions& o)
{
    using O = CommonOptions;
    // Files, taken as given (checked together once all are read).
    static const std::pair<const char*, std::string O::*> files[] = {
        {"--in", &O::in},
        {"--out", &O::out},
        {"--state", &O::state},
        {"--state-xml", &O::stateXml},
        {"--load-state", &O::loadState},
        {"--save-state", &O::saveState},
    };
    // Flags take no value, so `next` is never called for them.
    static const std::pair<const char*, bool O::*> flags[] = {
        {"--any-rate", &O::anyRate},
        {"--list", &O::list},
        {"--print-latency", &O::printLatency},
    };
    for (const auto& [name, file] : files)
        if (a == name)
        {
            o.*file = next();
            return true;
        }
    for (const auto& [name, flag] : flags)
        if (a == name)
        {
            o.*flag = true;
            return true;
        }
    if (a == "--block")
    {
        const std::string v = next();
        // A length below 1 is refused, 0 included, whereas --frames lets 0 through.
        if ((o.block = static_cast<int>(parseWhole(v, 1 << 20))) < 1)
            fail("--block " + v + ": a block is a whole number of frames, 1 to 1048576");
    }
    else if (a == "--frames")
    {
        const std::string v = next();
        // The default of -1 marks --frames as not given, which checkCommonOptions relies on.
        if ((o.frames = parseWhole(v, std::numeric_limits<uint32_t>::max())) < 0)
            fail("--frames " + v + ": a whole number of frames, 0 to 4294967295");
    }
    else if (a == "--vary")
    {
        o.vary = true;
        o.seedText = next();
        const long long seed = parseWhole(o.seedText, std::numeric_limits<uint32_t>::max());
        if (seed < 0)
            fail("--vary " + o.seedText + ": a seed is a whole number, 0 to 4294967295");
        o.seed = static_cast<unsigned>(seed);
    }
    else if (a == "--rate")
    {
        // The text is kept so that checkCommonOptions checks the rate only when --rate was given,
        // and names it as given in the message.
        o.rateText = next();
        if (const std::string why = parseRateOption(o.rateText, o.rate); !why.empty())
            fail(why);
    }
    else if (a == "--param" || a == "--param-at")
    {
        const std::string v = next();
        if (const std::string why = parseParamChange(v, a == "--param-at", o.params); !why.empty())
            fail(why);
        // Both the option and its value are kept in order, e.g. "--param-at", "100:3=0.5".
        o.paramArgs.insert(o.paramArgs.end(), {a, v});
    }
    else
        return false;
    return true;
}

} // namespace

void parseCommandLine(int argc, char** argv, const char* tool, CommonOptions& o,
                      const std::function<bool(const std::string& a, const NextValue& next)>& own)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // Each call moves `i` onto the value, so the loop's ++i steps past it; a value missing at
        // the end of argv fails.
        const NextValue next = [&]() -> std::string {
            if (i + 1 >= argc)
                fail("missing value after " + a);
            return argv[++i];
        };
        // The tool's own parser is asked first, so an option it takes is never read as a common
        // one.
        if (!own(a, next) && !parseCommonOption(a, next, o))
            fail("unknown argument " + a + " (" + tool + " --help prints the usage)");
    }
}

void checkCommonOptions(CommonOptions& o)
{
    // With --list neither an output nor a length is needed; frames < 0 means --frames was not
    // given.
    if (!o.list && (o.out.empty() || (o.in.empty() && o.frames < 0)))
        fail("--out and one of --in or --frames are required");
    if (!o.in.empty() && o.frames >= 0)
        fail("--frames goes without --in: the input file gives the length");
    if (!o.rateText.empty())
        if (const std::string why = rateProblem(o.rate, "--rate " + o.rateText, "", o.anyRate); !why.empty())
            fail(why);
    if (const std::string why = fileProblem({o.in, o.state, o.stateXml, o.loadState, o.out, o.saveState}, o.list);
        !why.empty())
        fail(why);
    // A stable sort keeps changes at one frame in the order given.
    std::stable_sort(o.params.begin(), o.params.end(), [](auto& x, auto& y) { return x.frame < y.frame; });
}

// The rate is truncated, so 44100.7 gives 44100; a rate below 1, such as the 0 that --any-rate
// lets through, gives 48000.
int wavRateFor(double rate) { return rate >= 1.0 ? static_cast<int>(rate) : 48000; }

BlockCutter::BlockCutter(int blockLength, bool varied, unsigned seed)
    : block(blockLength),
      vary(varied),
      rng(seed),
      lengths(1, blockLength)
{
}

// Fixed cuts of frames 1000 with block 512 give 512, then min(488, 512) = 488 at pos 512.
long BlockCutter::next(long pos, long frames) { return std::min<long>(frames - pos, vary ? lengths(rng) : block); }

void LatencyLines::after(long pos, long end, long latency)
{
    // The first block always prints; `last` is compared only from the second block on.
    if (pos == 0)
        std::printf("latency %ld\n", latency);
    else if (latency != last)
        std::printf("latency %ld at %ld\n", latency, end);
    last = latency;
}

// Frame pos + i of channel c sits at (pos + i) * channels + c: with 2 channels, c 1 and pos 3,
// that is element 7.
void takeChannel(const std::vector<float>& interleaved, size_t channels, size_t c, long pos, long n, float* to)
{
    for (long i = 0; i < n; ++i)
        to[i] = interleaved[static_cast<size_t>(pos + i) * channels + c];
}

void putChannel(std::vector<float>& interleaved, size_t channels, size_t c, long pos, long n, const float* from)
{
    for (long i = 0; i < n; ++i)
        interleaved[static_cast<size_t>(pos + i) * channels + c] = from[i];
}

RenderOutputs::RenderOutputs(const CommonOptions& o)
{
    if (o.list)
        return;
    try
    {
        wav.emplace(o.out);
        if (!o.saveState.empty())
            state.emplace(o.saveState);
    }
    catch (const std::runtime_error& e)
    {
        // The error becomes a Failure, so it reaches runTool as a refusal before the render
        // starts.
        fail(e.what());
    }
}

namespace {

void writeOrFail(ReplacingFile& file, const void* data, size_t bytes)
{
    if (const std::string why = file.write(data, bytes); !why.empty())
        fail(why);
}

} // namespace

void RenderOutputs::writeState(const void* data, size_t bytes) { writeOrFail(*state, data, bytes); }

void RenderOutputs::writeWav(const std::vector<float>& interleaved, size_t frames, int channels, int rate,
                             uint32_t mask)
{
    const std::vector<unsigned char> header = floatWavHeader(frames, channels, rate, mask);
    writeOrFail(*wav, header.data(), header.size());
    writeOrFail(*wav, interleaved.data(), interleaved.size() * sizeof(float));
}

void RenderOutputs::commit()
{
    // Checked before any rename, so a stop that has come in replaces no file.
    stopIfAsked();
    // The state goes first, so a WAV file that has been replaced means the whole render was
    // committed.
    for (auto* file : {&state, &wav})
        if (*file)
            if (const std::string why = (*file)->commit(); !why.empty())
                fail(why);
}

void RenderOutputs::finish(const std::vector<float>& interleaved, size_t frames, int channels, int rate, uint32_t mask,
                           const char* tool, const std::string& warning)
{
    writeWav(interleaved, frames, channels, rate, mask);
    commit();
    if (!warning.empty())
        std::fprintf(stderr, "%s: %s\n", tool, warning.c_str());
}

int runTool(const char* tool, const std::function<int()>& body)
{
    // Before anything is made that a signal could leave behind.
    catchStopSignals();
    bool helperLines = false;
    std::string failure;
    try
    {
        return body();
    }
    catch (const Stopped& e)
    {
        std::fprintf(stderr, "%s: %s\n", tool, e.what());
        return 128 + e.signal;
    }
    catch (const Failure& e)
    {
        failure = e.what();
        helperLines = e.fromHelper;
    }
    catch (const std::exception& e)
    {
        failure = e.what();
    }
    // A failure that a stop signal caused is reported as the stop rather than as its own message.
    if (const int signal = stopSignal(); signal != 0)
    {
        std::fprintf(stderr, "%s: %s\n", tool, stoppedLine(signal).c_str());
        return 128 + signal;
    }
    // A helper's lines already carry their own form, so they are printed without the tool's
    // prefix.
    if (helperLines)
        std::fprintf(stderr, "%s\n", failure.c_str());
    else
        std::fprintf(stderr, "%s: %s\n", tool, failure.c_str());
    return 1;
}

} // namespace qprender
