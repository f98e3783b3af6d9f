#pragma once
// Shared pieces of the convolution-unit tests: a private bundle folder,
// synthetic room containers, the embedded rooms deciphered as a reference,
// and block rendering.

#include "EffConvolution.h"

#include "BinaryData_rooms.h"
#include "convolution/zir_container.h"

#include "block_cutter.h"
#include "bundle_folder_fixture.h"
#include "noise_channels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace conv_unit_test
{
using Buffers = std::vector<std::vector<float>>;

using BundleFolder = qp_test::BundleFolder;

// A synthetic room: IR k is decaying noise of its own seed, so every IR is
// told apart from every other by its first samples.
struct SyntheticRoom
{
    int inputs = 2;
    int outputs = 9;
    int irCount = 18;
    int length = 512;
    unsigned seed = 1;
};

inline Buffers SyntheticResponses(const SyntheticRoom& room)
{
    Buffers irs(static_cast<size_t>(room.irCount), std::vector<float>(static_cast<size_t>(room.length)));
    for (int k = 0; k < room.irCount; ++k)
    {
        std::mt19937 rng(room.seed * 1000u + static_cast<unsigned>(k));
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (int t = 0; t < room.length; ++t)
            irs[static_cast<size_t>(k)][static_cast<size_t>(t)] =
                d(rng) * std::exp(-3.0f * static_cast<float>(t) / static_cast<float>(room.length));
    }
    return irs;
}

// Writes the room, enciphered as a container file is; returns its IRs.
inline Buffers WriteSyntheticRoom(const std::string& path, const SyntheticRoom& room)
{
    const Buffers irs = SyntheticResponses(room);
    ZirContainer c;
    c.SetName("TEST");
    c.SetSampleRate(48000);
    c.SetInputCount(room.inputs);
    c.SetOutputCount(room.outputs);
    EXPECT_TRUE(c.SetIrLayout(room.length, room.irCount));
    for (int k = 0; k < room.irCount; ++k)
    {
        std::copy(irs[static_cast<size_t>(k)].begin(), irs[static_cast<size_t>(k)].end(),
                  c.GetIrBuffer(static_cast<unsigned>(k)));
        EXPECT_TRUE(c.HandleBuffer(static_cast<unsigned>(k), false));
    }
    EXPECT_EQ(c.Save(path), ZirContainer::kOk);
    return irs;
}

// Short rooms (64 samples) in `folder` under the four real rooms' names, so
// that building units stays quick even in sanitizer trees; each of a seed
// of its own when `distinct`, else all alike.
inline void WriteShortRooms(const std::string& folder, bool distinct)
{
    SyntheticRoom room;
    room.length = 64;
    for (const char* name : {"QPSmall.zir", "QPMedium.zir", "QPLarge.zir", "QPOpen.zir"})
    {
        WriteSyntheticRoom(folder + "/" + name, room);
        if (distinct)
            ++room.seed;
    }
}

// The 18 deciphered IRs of an embedded room, read once per test program.
inline const Buffers& EmbeddedResponses(const std::string& name)
{
    static std::map<std::string, Buffers> cache;
    auto it = cache.find(name);
    if (it != cache.end())
        return it->second;
    int size = 0;
    const unsigned char* data = CEffConvolution::GetZirResource(name.c_str(), size);
    Buffers irs;
    ZirContainer c;
    if (data != nullptr && c.LoadFromMem(data, size, false) == ZirContainer::kOk)
        for (int k = 0; k < c.GetIrCount(); ++k)
        {
            c.HandleBuffer(static_cast<unsigned>(k), true);
            const float* p = c.GetIrBuffer(static_cast<unsigned>(k));
            irs.emplace_back(p, p + c.GetIrLength());
        }
    return cache.emplace(name, std::move(irs)).first->second;
}

// Feeds `in` (one vector per input, equal lengths) through the unit in blocks
// and returns numOut outputs of the same length.
inline Buffers Render(CEffConvolution& unit, const Buffers& in, int numOut, int block, bool trigger = false)
{
    return qp_test::RenderBlocks(unit, in, numOut, block, trigger);
}

// An impulse on input `which` of `inputs`, silence elsewhere.
inline Buffers Impulse(int inputs, int which, size_t length, size_t at = 0)
{
    Buffers in(static_cast<size_t>(inputs), std::vector<float>(length, 0.0f));
    in[static_cast<size_t>(which)][at] = 1.0f;
    return in;
}

// Largest |a[t] - g x b[t]| over the first n samples (b shorter counts as 0).
inline double MaxDiff(const std::vector<float>& a, const std::vector<float>& b, size_t n, double g = 1.0)
{
    double worst = 0.0;
    for (size_t t = 0; t < n && t < a.size(); ++t)
    {
        const double ref = t < b.size() ? g * b[t] : 0.0;
        worst = std::max(worst, std::fabs(a[t] - ref));
    }
    return worst;
}

inline double Peak(const std::vector<float>& a, size_t n)
{
    double p = 0.0;
    for (size_t t = 0; t < n && t < a.size(); ++t)
        p = std::max(p, static_cast<double>(std::fabs(a[t])));
    return p;
}
} // namespace conv_unit_test
