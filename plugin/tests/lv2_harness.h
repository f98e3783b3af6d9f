#pragma once
// Runs the built plug-in through our own hosts on WAV files the test writes
// and reads the rendered channels back: the LV2 bundle through lv2render, the
// VST3 bundle through vst3render (for the input layouts the LV2's fixed ports
// do not offer). A plug-in state chunk (what a DAW restores with a session)
// can be handed to either.
#include "lv2host.h"

#include <lv2/atom/atom.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace qptest
{

using Channels = std::vector<std::vector<float>>;

// The default layout's outputs (stereo in, Kivo 13.1 out), the rate every
// test renders at, and the first frame past the 15 ms ramps from silence.
constexpr size_t kOutputs = 14;
constexpr size_t kRate = 48000;
constexpr size_t kSettled = 2048;

// One scratch folder per test program, removed with everything in it when
// the program ends.
inline std::filesystem::path scratchDir()
{
    struct Scratch
    {
        std::filesystem::path dir;
        Scratch()
        {
            std::string templ = (std::filesystem::temp_directory_path() / "qp-lv2-XXXXXX").string();
            if (mkdtemp(templ.data()) == nullptr)
                std::abort();
            dir = templ;
        }
        ~Scratch()
        {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    };
    static const Scratch scratch;
    return scratch.dir;
}

inline bool writeWav(const std::filesystem::path& path, const Channels& ch, int rate = 48000)
{
    SF_INFO info {};
    info.channels = static_cast<int>(ch.size());
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        return false;
    const size_t frames = ch.empty() ? 0 : ch[0].size();
    std::vector<float> inter(frames * ch.size());
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < ch.size(); ++c)
            inter[i * ch.size() + c] = ch[c][i];
    sf_writef_float(f, inter.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
    return true;
}

inline Channels readWav(const std::filesystem::path& path)
{
    SF_INFO info {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return {};
    std::vector<float> inter(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(f, inter.data(), info.frames);
    sf_close(f);
    Channels ch(static_cast<size_t>(info.channels), std::vector<float>(static_cast<size_t>(info.frames)));
    for (size_t i = 0; i < static_cast<size_t>(info.frames); ++i)
        for (size_t c = 0; c < ch.size(); ++c)
            ch[c][i] = inter[i * ch.size() + c];
    return ch;
}

inline Channels noise(size_t channels, size_t frames, unsigned seed, float amplitude = 0.5f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    Channels ch(channels, std::vector<float>(frames));
    for (auto& c : ch)
        for (auto& s : c)
            s = d(rng);
    return ch;
}

// Renders `input` through the bundle; `args` are extra lv2render arguments
// (e.g. "--block 4097 --any-rate --rate 0 --param 12=1"). Returns an empty set on failure.
inline Channels render(const Channels& input, const std::string& args)
{
    static int counter = 0;
    const auto dir = scratchDir();
    const auto in = dir / ("in" + std::to_string(counter) + ".wav");
    const auto out = dir / ("out" + std::to_string(counter++) + ".wav");
    if (! writeWav(in, input))
        return {};
    std::string cmd = "'"; // appended, not chained: GCC 12 sees a false overrun in the chain
    for (const std::string& part :
         {std::string(QP_LV2RENDER), std::string("' --bundle '"), std::string(QP_LV2_BUNDLE), std::string("' --in '"),
          in.string(), std::string("' --out '"), out.string(), std::string("' "), args})
        cmd += part;
    if (std::system(cmd.c_str()) != 0)
        return {};
    return readWav(out);
}

// The plug-in's state chunk: its XML element "Quin-Tara-Pro" with the given
// attributes (e.g. `Output_Mode="4" Center_Mode="1"`), in the framework's
// binary form (magic, length, text, NUL).
inline std::string stateChunk(const std::string& attributes)
{
    return qphost::juceStateChunk("<Quin-Tara-Pro " + attributes + "/>");
}

// One instance of the LV2 bundle (the plug-in `uri`, the first one when
// empty) in a plain lilv host at 48 kHz, with blocks of up to `block` frames:
// activated before its first block and deactivated at its end. Before each
// block its atom inputs are emptied and its atom outputs offered, as a host
// does.
class LilvHost
{
public:
    explicit LilvHost(size_t block, size_t atomBytes = 16384, const std::string& uri = {})
        : plugin(QP_LV2_BUNDLE, 48000.0, static_cast<int32_t>(block), 1, uri),
          instance(plugin.instantiate(block, atomBytes))
    {
    }
    ~LilvHost()
    {
        if (active)
            lilv_instance_deactivate(instance.lilv);
    }
    LilvHost(const LilvHost&) = delete;
    LilvHost& operator=(const LilvHost&) = delete;

    // A state of the element "Quin-Tara-Pro" with the given attributes,
    // through the plug-in's state interface.
    void restore(const std::string& attributes)
    {
        plugin.restoreStateText(instance, qphost::juceStateText("<Quin-Tara-Pro " + attributes + "/>"));
    }

    // One block of `frames` of what the audio inputs hold.
    void run(size_t frames)
    {
        if (!active)
        {
            lilv_instance_activate(instance.lilv);
            active = true;
        }
        const auto& ports = plugin.ports();
        for (uint32_t p = 0; p < ports.size(); ++p)
            if (ports[p].kind == qphost::PortKind::atomIn)
                instance.clearAtomInput(p, sequence);
            else if (ports[p].kind == qphost::PortKind::atomOut)
                instance.offerAtomOutput(p, chunk);
        lilv_instance_run(instance.lilv, static_cast<uint32_t>(frames));
    }

    qphost::Plugin plugin;
    qphost::Instance instance;
    const LV2_URID sequence = plugin.map(LV2_ATOM__Sequence);

private:
    const LV2_URID chunk = plugin.map(LV2_ATOM__Chunk);
    bool active = false;
};

inline std::filesystem::path writeText(const std::string& name, const std::string& text)
{
    const auto path = scratchDir() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Renders `input` through the LV2 bundle with a state restored first (the
// element "Quin-Tara-Pro" with the given attributes).
inline Channels renderWithState(const Channels& input, const std::string& args, const std::string& attributes)
{
    static int counter = 0;
    const auto state = writeText("lv2state" + std::to_string(counter++) + ".xml", "<Quin-Tara-Pro " + attributes + "/>");
    return render(input, args + " --state-xml '" + state.string() + "'");
}

#ifdef QP_VST3RENDER
// The VST3 bundle folder (the build gives the folder of its binary).
inline std::string vst3Bundle()
{
    return std::filesystem::path(QP_VST3_BINARY_DIR).parent_path().parent_path().string();
}

// Renders `input` through the VST3 bundle with the input layout of its
// channel count (1 mono, 2 stereo, 6 5.1, 8 7.1), `outputs` output channels,
// a state chunk with `attributes` when not empty, and extra arguments. The
// inputs keep the plug-in's own routing (a DAW's, not the render command's).
inline Channels renderVst3(const Channels& input, int outputs, const std::string& attributes,
                           const std::string& args = "")
{
    static int counter = 0;
    const auto dir = scratchDir();
    const int n = counter++;
    const auto in = dir / ("vin" + std::to_string(n) + ".wav");
    const auto out = dir / ("vout" + std::to_string(n) + ".wav");
    if (! writeWav(in, input))
        return {};
    std::string cmd = std::string("'") + QP_VST3RENDER + "' --plugin '" + vst3Bundle() + "' --in '" + in.string()
                      + "' --out '" + out.string() + "' --outputs " + std::to_string(outputs) + " --plugin-routing "
                      + args; // the plug-in's own routing, as a DAW gets it
    if (! attributes.empty())
        cmd += " --state '" + writeText("vstate" + std::to_string(n) + ".bin", stateChunk(attributes)).string() + "'";
    if (std::system(cmd.c_str()) != 0)
        return {};
    return readWav(out);
}
#endif

// Sum of squares of x[from, to).
inline double energy(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX)
{
    const size_t end = std::min(to, x.size());
    double e = 0.0;
    for (const float* p = x.data() + std::min(from, end); p < x.data() + end; ++p)
        e += static_cast<double>(*p) * *p;
    return e;
}

inline float peak(const std::vector<float>& x)
{
    float p = 0.0f;
    for (float s : x)
        p = std::max(p, std::abs(s));
    return p;
}

} // namespace qptest
