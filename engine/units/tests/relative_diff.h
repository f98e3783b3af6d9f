#pragma once
// Two renders compared: the largest difference of any sample, relative to
// the reference's peak (the plain difference when the reference is silent).

#include <algorithm>
#include <cmath>
#include <vector>

namespace qp_test {

inline double RelativeDiff(const std::vector<std::vector<float>>& got, const std::vector<std::vector<float>>& reference)
{
    double peak = 0.0, diff = 0.0;
    for (size_t c = 0; c < got.size() && c < reference.size(); ++c)
        for (size_t t = 0; t < got[c].size() && t < reference[c].size(); ++t)
        {
            peak = std::max(peak, std::fabs(static_cast<double>(reference[c][t])));
            diff = std::max(diff, std::fabs(static_cast<double>(got[c][t]) - reference[c][t]));
        }
    return peak > 0.0 ? diff / peak : diff;
}

} // namespace qp_test
