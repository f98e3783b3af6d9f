#pragma once
// The plug-in's internal labels as the state chunk's routing attributes index
// them, each output mode's layout, and the routing that puts a layout on the
// first outputs: shared by the black-box tests.

#include "renderio.h"

#include <algorithm>
#include <string>
#include <vector>

namespace qptest
{

enum Label
{
    L = 0, R, C, LFE, Ls, Rs, Lb, Rb, Cs, HL, HR, HC, HLs, HRs, HCs, T, LF2, kLabels
};

inline const char* const kLabelNames[kLabels] = {"L",  "R",  "C",  "LFE", "Ls",  "Rs",  "Lb", "Rb", "Cs",
                                                 "HL", "HR", "HC", "HLs", "HRs", "HCs", "T",  "LF2"};

// The labels each output mode's layout uses, in the order we route them
// (the offline hosts' table).
inline const std::vector<int>& layoutLabels(int mode) { return qprender::layoutLabels(mode); }

// Routing attributes that put the layout's labels on outputs 0, 1, ... and
// leave every other label without an output.
inline std::string routeLayout(int mode)
{
    const auto& labels = layoutLabels(mode);
    std::string attrs;
    for (int l = 0; l < kLabels; ++l)
    {
        const auto it = std::find(labels.begin(), labels.end(), l);
        const int out = it == labels.end() ? -1 : static_cast<int>(it - labels.begin());
        attrs += " OutputRouting_" + std::to_string(l) + "=\"" + std::to_string(out) + "\"";
    }
    return attrs;
}

} // namespace qptest
