#pragma once
// Test input: channels of white noise, uniform in +-amplitude, drawn one
// channel after the other from one generator: the same samples for the same
// seed.

#include <cstddef>
#include <random>
#include <vector>

namespace qp_test {

inline std::vector<std::vector<float>> NoiseChannels(int channels, std::size_t length, unsigned seed,
                                                     float amplitude = 0.5f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<std::vector<float>> out(static_cast<std::size_t>(channels), std::vector<float>(length));
    for (auto& channel : out)
        for (float& x : channel)
            x = d(rng);
    return out;
}

} // namespace qp_test
