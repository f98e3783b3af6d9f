#pragma once
// Shared pieces of the tap-delay tests: a private bundle folder for placed
// tables, block rendering, and the unit's input filter as a reference.

#include "EffEQ.h"
#include "Channels.h"
#include "EffTapDelay.h"

#include "block_cutter.h"
#include "bundle_folder_fixture.h"
#include "noise_channels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tap_test
{
using Buffers = std::vector<std::vector<float>>;

using BundleFolder = qp_test::BundleFolder;

// The generated text table of the build.
inline std::string GeneratedText(int index)
{
    std::ifstream in(std::string(QP_TAPTABLES_DIR) + "/QPAmbience" + std::to_string(index) + ".txt",
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Renders `in` through the unit in blocks of `block` samples.
inline Buffers Render(CEffTapDelay& unit, const Buffers& in, int numOut, int block)
{
    Buffers inCopy = in;
    Buffers out(static_cast<size_t>(numOut), std::vector<float>(in[0].size(), 7.0f));
    qp_test::ForEachBlock(inCopy, out, block, [&](float** ip, float** op, int n) {
        unit.TriggerProcessBlock(ip, op, static_cast<int>(inCopy.size()), numOut, n);
        unit.WaitForDone();
    });
    return out;
}

inline Buffers Impulse(int channels, int length, int channel, float value = 1.0f)
{
    Buffers in(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(length), 0.0f));
    in[static_cast<size_t>(channel)][0] = value;
    return in;
}

// The unit's input filter alone, for the expected responses.
inline std::vector<float> FilterResponse(int sampleRate, int length)
{
    CEffIIR filter(nullptr, sampleRate, CEffIIR::kPeaking);
    filter.SetParameters(9000.0f, -1.5f, 1.0f);
    std::vector<float> h(static_cast<size_t>(length), 0.0f);
    h[0] = 1.0f;
    float* p[1] = {h.data()};
    filter.ProcessBlock(p, p, 1, 1, length);
    return h;
}

// Unity dry and early gains.
inline void UnityGains(CEffTapDelay& unit)
{
    unit.SetGlobalDry(1.0f);
    unit.SetGlobalEarly(1.0f);
    unit.SetDry(1.0f);
    unit.SetEarly(1.0f);
}

inline float MaxAbs(const std::vector<float>& v)
{
    float m = 0.0f;
    for (float x : v)
        m = std::max(m, std::fabs(x));
    return m;
}
} // namespace tap_test
