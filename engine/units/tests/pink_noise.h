#pragma once
// Pink noise for the tests that measure the engine the way a listener would
// (the plug-in's levels, the centre extraction against its reference): Paul
// Kellet's filter on Gaussian white noise, each channel scaled to a peak.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace TestSupport {

// One seeded source; each call of Next is a new channel: the filter starts
// at rest, the white noise continues where the previous channel ended.
class CPinkNoise
{
public:
    explicit CPinkNoise(unsigned seed) : _rng(seed) {}

    // `frames` samples whose largest magnitude lies at peakDb dBFS.
    std::vector<float> Next(std::size_t frames, double peakDb = -6.0)
    {
        std::vector<double> y(frames);
        double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, peak = 0;
        for (std::size_t i = 0; i < frames; ++i)
        {
            const double w = _white(_rng);
            b0 = 0.99886 * b0 + w * 0.0555179;
            b1 = 0.99332 * b1 + w * 0.0750759;
            b2 = 0.96900 * b2 + w * 0.1538520;
            b3 = 0.86650 * b3 + w * 0.3104856;
            b4 = 0.55000 * b4 + w * 0.5329522;
            b5 = -0.7616 * b5 - w * 0.0168980;
            y[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
            b6 = w * 0.115926;
            peak = std::max(peak, std::abs(y[i]));
        }
        std::vector<float> out(frames);
        const double scale = std::pow(10.0, peakDb / 20.0) / peak;
        for (std::size_t i = 0; i < frames; ++i)
            out[i] = static_cast<float>(y[i] * scale);
        return out;
    }

private:
    std::mt19937 _rng;
    std::normal_distribution<double> _white{0.0, 1.0};
};

} // namespace TestSupport
