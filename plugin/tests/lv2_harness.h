#pragma once
// Runs the built LV2 bundle through lv2render on WAV files the test writes,
// and reads the rendered channels back.
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace qptest
{

using Channels = std::vector<std::vector<float>>;

inline std::filesystem::path scratchDir()
{
    static const std::filesystem::path dir = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "qp-lv2-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr)
            std::abort();
        return std::filesystem::path(templ);
    }();
    return dir;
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
// (e.g. "--block 4097 --rate 0 --param 12=1"). Returns an empty set on failure.
inline Channels render(const Channels& input, const std::string& args)
{
    static int counter = 0;
    const auto dir = scratchDir();
    const auto in = dir / ("in" + std::to_string(counter) + ".wav");
    const auto out = dir / ("out" + std::to_string(counter++) + ".wav");
    if (! writeWav(in, input))
        return {};
    const std::string cmd = std::string("'") + QP_LV2RENDER + "' --bundle '" + QP_LV2_BUNDLE + "' --in '" + in.string()
                            + "' --out '" + out.string() + "' " + args;
    if (std::system(cmd.c_str()) != 0)
        return {};
    return readWav(out);
}

inline float peak(const std::vector<float>& x)
{
    float p = 0.0f;
    for (float s : x)
        p = std::max(p, std::abs(s));
    return p;
}

} // namespace qptest
