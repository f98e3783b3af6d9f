// lv2render: a small offline LV2 host, the render command of the main job.
// Renders a WAV file through one plug-in bundle at a chosen block size and
// sample rate, with parameters set by index; `lv2render --help` prints the
// usage (kUsage below).
//
// The LV2 build has fixed ports, stereo in. The plug-in also takes mono, 5.1
// and 7.1, through its VST3 build, whose input bus takes those layouts: an
// input file of 1, 6 or 8 channels is handed to vst3render with the VST3
// bundle beside the LV2 one, so the plug-in sees the file's layout (a mono
// file runs in its mono input mode). Any other channel count is refused.
//
// Parameters travel as patch:Set messages on the plug-in's atom input, which
// is what lv2apply cannot send. The output is WAVE_FORMAT_EXTENSIBLE with the
// channel mask of the speakers on the outputs (tools/renderio.h). Exit code 0
// on success, 1 on any failure, with one line on stderr and nothing written:
// what the plug-in would not render as asked (a rate it silences, a state or
// parameter value it would clamp, an output that is the input) is refused
// before it starts. The plug-in runs in a private session
// (qprender::PrivateSession), so a graph host running on the user's session
// neither sees the render nor changes it.
//
// Nothing is left behind (tools/renderguard.h): the outputs are written
// beside their names and renamed over them at the end; an input read once
// (standard input, a FIFO, a device) is kept in the session's folder, where
// the VST3 helper reads it too, and only up to what the output can hold
// (tools/renderinput.h); the helper makes its own session inside this one's
// folder and ends with this process; and a stop signal
// (SIGINT, SIGTERM, SIGHUP) ends the helper, unwinds the render from the
// block loop or the wait for the helper, so that the session, its folder and
// the unfinished outputs are removed, and exits with 128 + signal.

#include "lv2host.h"
#include "renderguard.h"
#include "renderinput.h"
#include "renderio.h"
#include "renderrun.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/patch/patch.h>
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char kUsage[] = R"(usage: lv2render --bundle DIR.lv2 [--in IN | --frames N] --out OUT.wav
                 [--block N] [--vary SEED] [--rate HZ] [--param I=V ...]
                 [--param-at FRAME:I=V ...] [--inputs N] [--state FILE]
                 [--state-xml FILE] [--load-state FILE] [--save-state FILE]
                 [--vst3 DIR.vst3] [--vst3render PATH] [--any-rate]
                 [--print-latency] [--list] [--help]

Renders IN through the plug-in into OUT.wav (32-bit float, one channel per
plug-in output, WAVE_FORMAT_EXTENSIBLE with the speakers' channel mask).
IN is a sound file as libsndfile reads it: WAV (PCM or float, also
WAVE_FORMAT_EXTENSIBLE, RF64 and W64), AIFF, FLAC, Ogg Vorbis, Ogg Opus, CAF
and AU among others; "-" (or /dev/stdin) reads it from standard input, and
a pipe, FIFO or device may be given too: its first bytes must be a sound
file, and it is kept (in the private folder) only up to what OUT.wav can
hold. A file shorter than its header says renders what it holds, with a
warning giving both counts. OUT.wav "-" writes to standard output (a pipe
or a file, not a terminal). This libsndfile reads the formats of the
extensions
%s
The input file's channel count picks the input layout: 2 stereo (the LV2
build's ports); 1 mono, 6 5.1, 8 7.1 through the VST3 build (vst3render),
whose input bus takes them. A surround file's channels reach the plug-in's
inputs by the speakers the file names (WAVE_FORMAT_EXTENSIBLE), else in the
WAV order: L R C LFE Ls Rs, and for 7.1 L R C LFE Lb Rb Ls Rs (backs before
sides); a 5.1 file's backs take the surround inputs when it has no sides, and
a speaker that no input of the layout takes is refused. A state given with
--state-xml may route them otherwise. Other counts are refused.

  --block N     the block length (1 to 1048576, default 512), announced as
                maxBlockLength. The plug-in processes a block of any length;
                one longer than its own largest block runs in pieces inside
                it, with the result of shorter blocks.
  --vary SEED   cut the input into blocks of random length 1..N instead
                (SEED: a whole number, 0 to 4294967295).
  --rate HZ     the sample rate given to the plug-in (default: the input's),
                a decimal number rounded to whole Hz, which OUT.wav's header
                gives. The plug-in plays 1 to 48000 Hz; other rates, given or
                the file's, are refused (resample the file, e.g.
                sox in.wav -r 48000 in-48k.wav).
  --any-rate    hands the plug-in any rate of 0 or more instead, as a test of
                its own rules (it silences 0 and rates above 48000 Hz).
  --frames N    no input file: N frames of silence on the stereo inputs
                (refused with --in, whose file gives the length).
  --param I=V   sets parameter I (0-based) to the normalised value V (0 to 1)
                before the first block; --param-at does so at the block
                holding FRAME, which must lie before the end. I and FRAME
                are decimal digits, V a decimal number (no sign, blank or
                hex; 1e-6 is taken).
  --inputs N    feeds only the first N channels of a stereo file (LV2 only).
  --state FILE  restores the plug-in's state before it is activated: FILE holds
                the text of its "<plugin URI>:StateString" property (the way
                JUCE's LV2 wrapper saves a state chunk). LV2 only.
  --state-xml FILE  the same from an XML document (the plug-in's state
                element), made into the state chunk JUCE writes for it.
                A state that is not the plug-in's, or holds a value it would
                clamp, is refused.
  --load-state FILE  restores a state saved by --save-state through lilv's
                state API before activation (and before --state/--state-xml).
  --save-state FILE  after the last block, saves the instance's state as
                lilv's Turtle text, as a host's session would. LV2 only.
  --vst3 DIR    the VST3 bundle for 1, 6 and 8 channels (default: the bundle
                of the LV2's name in ../VST3/ beside the LV2 folder, else in
                ~/.vst3/).
  --vst3render PATH  the VST3 host (default: the build's vst3render).
  --print-latency  prints "latency N" on stdout after the first block: the
                latency the plug-in reports (its lv2:latency port, as the host
                reads it), then "latency N at FRAME" for each block after which
                it reads otherwise.
  --list        prints the ports and the parameters' URIs, renders nothing.
  --help        prints this text.
The plug-in runs in a session of its own, whatever LIPC_ROOT,
LIPC_SESSION_PREFIX and QP_LIBRARY_ROOT say: a graph host never sees it.
Exit status 0 on success, 1 on any failure (one line on stderr, no output
written: an existing OUT.wav stays as it was). SIGINT, SIGTERM or SIGHUP
stops the render, removes what it made and exits with 128 + signal.
)";

// The formats this libsndfile reads, by their extensions, in lines of the
// usage's width (RAW needs a format given, which the render command has no
// option for).
std::string readableFormats()
{
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    std::vector<std::string> extensions;
    for (int i = 0; i < count; ++i)
    {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 || info.extension == nullptr
            || (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW)
            continue;
        const std::string extension = std::string(".") + info.extension;
        if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end())
            extensions.push_back(extension);
    }
    std::string text, line = " ";
    for (const std::string& extension : extensions)
    {
        if (line.size() + 1 + extension.size() > 77)
        {
            text.append(line).push_back('\n');
            line.erase(1); // the indent
        }
        line.push_back(' ');
        line.append(extension);
    }
    return text.append(line).append(".");
}

struct Options : qprender::CommonOptions
{
    std::string bundle, vst3, vst3render;
    int inputs = -1;
};

using qprender::fail;
using Outputs = qprender::RenderOutputs;

Options parseArgs(int argc, char** argv)
{
    Options o;
    qprender::parseCommandLine(argc, argv, "lv2render", o, [&](const std::string& a, const qprender::NextValue& next) {
        if (a == "--help" || a == "-h")
        {
            std::string usage = kUsage;
            usage.replace(usage.find("%s"), 2, readableFormats());
            std::fputs(usage.c_str(), stdout);
            std::exit(0);
        }
        else if (a == "--bundle")
            o.bundle = next();
        else if (a == "--inputs")
        {
            const std::string v = next();
            if ((o.inputs = static_cast<int>(qprender::parseWhole(v, 2))) < 0)
                fail("--inputs " + v + ": the count of stereo inputs fed, 0 to 2");
        }
        else if (a == "--vst3")
            o.vst3 = next();
        else if (a == "--vst3render")
            o.vst3render = next();
        else
            return false;
        return true;
    });
    if (o.bundle.empty())
        fail("--bundle is required (lv2render --help prints the usage)");
    qprender::checkCommonOptions(o);
    return o;
}

bool executable(const std::filesystem::path& p)
{
    return !p.empty() && access(p.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(p);
}

std::string findVst3render(const Options& opt)
{
    if (!opt.vst3render.empty())
        return opt.vst3render;
#ifdef QP_VST3RENDER_PATH
    if (executable(QP_VST3RENDER_PATH))
        return QP_VST3RENDER_PATH;
#endif
    std::error_code ec;
    const auto beside = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "vst3render";
    return executable(beside) ? beside.string() : std::string();
}

std::string findVst3Bundle(const Options& opt)
{
    if (!opt.vst3.empty())
        return opt.vst3;
    std::filesystem::path lv2 = opt.bundle;
    if (!lv2.has_filename())
        lv2 = lv2.parent_path();
    const std::string name = lv2.stem().string() + ".vst3";
    std::vector<std::filesystem::path> candidates{lv2.parent_path().parent_path() / "VST3" / name};
    if (const char* home = std::getenv("HOME"))
        candidates.push_back(std::filesystem::path(home) / ".vst3" / name);
    for (const auto& c : candidates)
        if (std::filesystem::is_directory(c))
            return c.string();
    return {};
}

// What the helper wrote on its stderr, read to the end, without the last line
// ends; "" when it wrote nothing (a refused read ends it).
std::string helperMessage(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// A mono, 5.1 or 7.1 file: the VST3 build renders it through vst3render,
// with as many outputs as the LV2 build has. The helper writes into the
// session's folder; its file becomes the output only when the helper ended
// well and wrote a file of those outputs. A helper that fails gives its own
// line, or one naming how it ended.
int renderThroughVst3(const Options& opt, const std::string& input, const qprender::PrivateSession& session,
                      int channels, size_t outputs, Outputs& files)
{
    const std::string what = std::to_string(channels) + "-channel input";
    for (const auto& [given, option] :
         {std::pair{!opt.state.empty(), "--state (give it as --state-xml)"},
          std::pair{!opt.loadState.empty(), "--load-state"}, std::pair{!opt.saveState.empty(), "--save-state"},
          std::pair{opt.inputs >= 0, "--inputs"}})
        if (given)
            fail("a " + what + " renders through the VST3 build, which does not take " + option);
    const std::string host = findVst3render(opt);
    if (host.empty())
        fail("a " + what
             + " renders through the VST3 build: vst3render not found (build the target vst3render or "
               "give --vst3render)");
    const std::string vst3 = findVst3Bundle(opt);
    if (vst3.empty())
        fail("a " + what + " renders through the VST3 build: no VST3 bundle found beside " + opt.bundle
             + " or in ~/.vst3 (give --vst3)");

    const std::string rendered = session.folder() + "/vst3render.wav";
    std::vector<std::string> args{host,
                                  "--plugin",
                                  vst3,
                                  "--in",
                                  input,
                                  "--in-name",
                                  opt.in,
                                  "--parent",
                                  std::to_string(::getpid()),
                                  "--out",
                                  rendered,
                                  "--block",
                                  std::to_string(opt.block),
                                  "--outputs",
                                  std::to_string(outputs)};
    if (opt.vary)
        args.insert(args.end(), {"--vary", opt.seedText});
    if (!opt.rateText.empty())
        args.insert(args.end(), {"--rate", opt.rateText});
    if (opt.anyRate)
        args.emplace_back("--any-rate");
    if (opt.printLatency)
        args.emplace_back("--print-latency");
    if (!opt.stateXml.empty())
        args.insert(args.end(), {"--state-xml", opt.stateXml});
    args.insert(args.end(), opt.paramArgs.begin(), opt.paramArgs.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its stderr is a pipe, read here to its end while it runs: a file would
    // need room in the session's folder, and a full one would lose the very
    // line that says so. It reads nothing from stdin (its input is a file of
    // its own).
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0)
        fail(std::string("cannot start ") + host + ": " + std::strerror(errno));
    // Its private session goes inside this one's folder (its TMPDIR), so
    // that whatever ends it, its folder goes with this one's.
    std::vector<std::string> vars{"TMPDIR=" + session.folder()};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0)
            vars.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard output may be the render's WAV file (--out -).
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(errors[1]);
    if (spawned != 0)
    {
        ::close(errors[0]);
        fail("cannot start " + host + ": " + std::strerror(spawned));
    }
    // A stop signal from here on reaches the helper too (which also ends
    // with this process). The helper is waited for without being reaped
    // until the handler no longer names it, so that its id is never another
    // process's when the handler sends to it. Its stderr ends when it does.
    qprender::setHelper(pid);
    const std::string message = helperMessage(errors[0]);
    ::close(errors[0]);
    siginfo_t ended{};
    while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR)
    {
    }
    qprender::setHelper(0);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail("lost " + host);
    // What a helper killed outright left of its session.
    session.removeNested("QPRendV3", pid);
    qprender::stopIfAsked();
    const bool exitedWell = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!exitedWell)
    {
        // The helper's own line names the cause; the render adds its own
        // only when there is none.
        if (!message.empty())
            throw qprender::Failure(message, true);
        fail(host
             + (WIFSIGNALED(status) ? " was killed by signal " + std::to_string(WTERMSIG(status))
                                    : " failed with exit status " + std::to_string(WEXITSTATUS(status)))
             + " and no message");
    }
    SF_INFO info{};
    if (SNDFILE* f = sf_open(rendered.c_str(), SFM_READ, &info))
        sf_close(f);
    if (info.channels != static_cast<int>(outputs))
        fail(host + " ended well but wrote no output of " + std::to_string(outputs) + " channels");
    if (const std::string why = files.wav->copyFrom(rendered); !why.empty())
        fail(why);
    files.commit();
    if (!message.empty())
        std::fprintf(stderr, "%s\n", message.c_str()); // the helper's warnings
    return 0;
}

// The state text of --state or the document of --state-xml, once it is
// known to be the plug-in's state as it takes it.
std::string checkedState(const Options& opt)
{
    const std::string& file = opt.stateXml.empty() ? opt.state : opt.stateXml;
    const std::string text = qprender::readWholeFile(file);
    std::string why;
    if (!opt.stateXml.empty())
        why = qprender::checkStateXml(text);
    else
    {
        std::string_view trimmed = text;
        while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r'))
            trimmed.remove_suffix(1);
        const std::string bytes = qphost::juceBase64Decode(trimmed);
        why = bytes.empty() ? "not the state text of JUCE's LV2 wrapper (give an XML state as --state-xml)"
                            : qprender::checkStateChunk(bytes);
    }
    if (!why.empty())
        fail(file + ": " + why);
    return text;
}

int render(const Options& opt, const qprender::PrivateSession& session, Outputs& files)
{
    // Input: the file itself, or what a pipe, FIFO or device gave, kept in
    // the session's folder for the VST3 helper. Its first bytes give the
    // rate and layout; the rest is kept once the outputs are known.
    std::vector<float> inData;
    long frames = opt.frames;
    int inChannels = 0;
    double fileRate = 48000.0;
    std::optional<qprender::RenderInput> input;
    std::string warning;
    if (!opt.list && !opt.in.empty())
    {
        input.emplace(opt.in, session.folder());
        const SF_INFO& info = input->info();
        inChannels = info.channels;
        if (inChannels != 1 && inChannels != 2 && inChannels != 6 && inChannels != 8)
            fail(opt.in + " has " + std::to_string(inChannels)
                 + " channels; the plug-in takes 1 (mono), 2 (stereo), 6 (5.1) or 8 (7.1)");
        fileRate = info.samplerate;
        if (opt.rateText.empty())
            if (const std::string why = qprender::rateProblem(
                    fileRate, opt.in + " is at " + std::to_string(info.samplerate) + " Hz", opt.in, opt.anyRate);
                !why.empty())
                fail(why);
    }
    // The plug-in runs at whole Hz; the file's header says the same rate.
    const double rate = std::round(opt.rate >= 0.0 ? opt.rate : fileRate);

    qphost::Plugin plugin(opt.bundle, rate, opt.block, opt.vary ? 1 : opt.block);
    const std::vector<qphost::Port>& ports = plugin.ports();
    const auto numPorts = static_cast<uint32_t>(ports.size());
    const std::vector<uint32_t>& audioIns = plugin.audioInputs();
    const std::vector<uint32_t>& audioOuts = plugin.audioOutputs();
    const std::vector<std::string>& paramUris = plugin.parameters();

    if (opt.list)
    {
        std::printf("plugin %s\n", plugin.uri().c_str());
        for (uint32_t p = 0; p < numPorts; ++p)
            std::printf("port %u %s kind %d default %g\n", p, ports[p].symbol.c_str(), static_cast<int>(ports[p].kind),
                        ports[p].freeWheel ? 1.0 : static_cast<double>(ports[p].value));
        for (size_t i = 0; i < paramUris.size(); ++i)
            std::printf("param %zu %s\n", i, paramUris[i].c_str());
        return 0;
    }
    for (const qprender::ParamChange& c : opt.params)
        if (static_cast<size_t>(c.index) >= paramUris.size())
            fail("parameter index " + std::to_string(c.index) + " out of range (the plug-in has "
                 + std::to_string(paramUris.size()) + ")");
    const std::string state = opt.state.empty() && opt.stateXml.empty() ? std::string() : checkedState(opt);
    if (input)
    {
        input->keepAll(static_cast<int>(audioOuts.size()));
        SF_INFO info{};
        SNDFILE* f = sf_open(input->file().c_str(), SFM_READ, &info);
        if (f == nullptr)
            fail("cannot read " + opt.in + ": " + sf_strerror(nullptr));
        frames = static_cast<long>(info.frames);
        if (inChannels == 2)
        {
            // The VST3 helper checks and reads the other layouts itself.
            const std::string why = qprender::plainSpeakerProblem(f, inChannels, opt.in);
            if (why.empty())
            {
                frames = qprender::readFrames(f, info, inData);
                warning = qprender::shortFileWarning(input->file(), opt.in, info, frames);
            }
            sf_close(f);
            if (!why.empty())
                fail(why);
        }
        else
            sf_close(f);
    }
    if (const std::string why = qprender::paramPastEnd(opt.params, frames); !why.empty())
        fail(why);
    const int wavRate = qprender::wavRateFor(rate);
    if (const std::string why =
            qprender::floatWavProblem(static_cast<size_t>(frames), static_cast<int>(audioOuts.size()), wavRate);
        !why.empty())
        fail(why);
    qprender::stopIfAsked();
    if (inChannels != 0 && inChannels != static_cast<int>(audioIns.size()))
        return renderThroughVst3(opt, input->file(), session, inChannels, audioOuts.size(), files);

    constexpr size_t kAtomBytes = 1 << 16;
    qphost::Instance instance = plugin.instantiate(static_cast<size_t>(opt.block), kAtomBytes);
    for (uint32_t p = 0; p < numPorts; ++p)
        if (ports[p].freeWheel)
            instance.controls[p] = 1.0f; // offline render

    if (!opt.loadState.empty())
    {
        const std::string turtle = qprender::readWholeFile(opt.loadState);
        try
        {
            plugin.restoreStateTurtle(instance, turtle);
        }
        catch (const std::runtime_error& e)
        {
            fail("--load-state " + opt.loadState + ": " + e.what());
        }
    }
    if (!state.empty())
    {
        const std::string& file = opt.stateXml.empty() ? opt.state : opt.stateXml;
        try
        {
            plugin.restoreStateText(instance, opt.stateXml.empty() ? state : qphost::juceStateText(state));
        }
        catch (const std::runtime_error& e)
        {
            fail(std::string(e.what()) + " in " + file);
        }
    }

    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, plugin.mapFeature());
    const LV2_URID patchSet = plugin.map(LV2_PATCH__Set), patchProperty = plugin.map(LV2_PATCH__property),
                   patchValue = plugin.map(LV2_PATCH__value), chunkType = plugin.map(LV2_ATOM__Chunk);

    const int useInputs = opt.inputs >= 0 ? opt.inputs : inChannels;
    const size_t outChannels = audioOuts.size();
    std::vector<float> outData = qprender::stoppableZeroes(static_cast<size_t>(frames) * outChannels);
    qprender::BlockCutter blocks(opt.block, opt.vary, opt.seed);
    size_t nextParam = 0;

    lilv_instance_activate(instance.lilv);
    // Deactivated before it is freed, however the render ends.
    struct Active
    {
        LilvInstance* lilv;
        ~Active() { lilv_instance_deactivate(lilv); }
    } active{instance.lilv};
    // The port a host reads the plug-in's latency from (lv2:latency).
    long latencyPort = -1;
    qprender::LatencyLines latencyLines;
    if (opt.printLatency)
        for (uint32_t p = 0; p < numPorts; ++p)
            if (ports[p].kind == qphost::PortKind::controlOut && ports[p].symbol == "latency")
                latencyPort = static_cast<long>(p);
    for (long pos = 0; pos < frames;)
    {
        qprender::stopIfAsked();
        const long n = blocks.next(pos, frames);

        for (uint32_t p = 0; p < numPorts; ++p)
        {
            if (ports[p].kind == qphost::PortKind::atomIn)
            {
                lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(instance.atoms[p].get()), kAtomBytes);
                LV2_Atom_Forge_Frame seqFrame;
                lv2_atom_forge_sequence_head(&forge, &seqFrame, 0);
                while (nextParam < opt.params.size() && opt.params[nextParam].frame < pos + n)
                {
                    const qprender::ParamChange& c = opt.params[nextParam++];
                    LV2_Atom_Forge_Frame objFrame;
                    lv2_atom_forge_frame_time(&forge, 0);
                    lv2_atom_forge_object(&forge, &objFrame, 0, patchSet);
                    lv2_atom_forge_key(&forge, patchProperty);
                    lv2_atom_forge_urid(&forge, plugin.map(paramUris[static_cast<size_t>(c.index)].c_str()));
                    lv2_atom_forge_key(&forge, patchValue);
                    lv2_atom_forge_float(&forge, c.value);
                    lv2_atom_forge_pop(&forge, &objFrame);
                }
                lv2_atom_forge_pop(&forge, &seqFrame);
            }
            else if (ports[p].kind == qphost::PortKind::atomOut)
                instance.offerAtomOutput(p, chunkType);
        }

        for (size_t c = 0; c < audioIns.size(); ++c)
        {
            float* dst = instance.audio[audioIns[c]].data();
            if (static_cast<int>(c) < std::min(useInputs, inChannels))
                qprender::takeChannel(inData, static_cast<size_t>(inChannels), c, pos, n, dst);
            else
                std::fill_n(dst, n, 0.0f);
        }

        lilv_instance_run(instance.lilv, static_cast<uint32_t>(n));
        if (latencyPort >= 0)
            latencyLines.after(pos, pos + n, std::lround(instance.controls[static_cast<size_t>(latencyPort)]));
        for (size_t c = 0; c < outChannels; ++c)
            qprender::putChannel(outData, outChannels, c, pos, n, instance.audio[audioOuts[c]].data());
        pos += n;
    }
    if (!opt.saveState.empty())
    {
        std::string text;
        try
        {
            text = plugin.saveStateTurtle(instance, "urn:qp:lv2render:state");
        }
        catch (const std::runtime_error& e)
        {
            fail(e.what());
        }
        files.writeState(text.data(), text.size());
    }
    // The speakers on the outputs, as the state the render ended with places
    // them.
    const uint32_t mask =
        qprender::speakerMask(qphost::juceStateXml(plugin.saveStateText(instance)), static_cast<int>(outChannels));

    files.finish(outData, static_cast<size_t>(frames), static_cast<int>(outChannels), wavRate, mask, "lv2render",
                 warning);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return qprender::runTool("lv2render", [&] {
        const Options opt = parseArgs(argc, argv);
        Outputs files(opt);
        // Before the plug-in library is loaded: it reads the session's names
        // from the environment.
        const qprender::PrivateSession session("QPRender");
        return render(opt, session, files);
    });
}
