// libFuzzer target: arbitrary bytes as the content of a placed ambience tap
// table, read for every group and input count. Every stored tap must lie
// within the bounds the tap-delay unit relies on.
#include "AmbienceTable.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    for (int group = 0; group < Ambience::kTableGroups; ++group)
        for (int numIn = 1; numIn <= 2; ++numIn)
        {
            SAmbienceLayout layout;
            if (!AmbienceLayoutFor(group, numIn, layout))
                std::abort();
            SAmbienceTable table;
            AmbienceParseText(text, size, layout, table);
            for (int s = 0; s < Ambience::kSets; ++s)
                for (int i = 0; i < Ambience::kSides; ++i)
                {
                    const int n = table.counts[s][i];
                    if (n < 0 || n > Ambience::kTapsPerSection)
                        std::abort();
                    for (int t = 0; t < n; ++t)
                    {
                        const SAmbienceTap& tap = table.taps[s][i][t];
                        if (tap.delay < 0 || tap.delay > Ambience::kMaxStoredDelay || !std::isfinite(tap.gain)
                            || std::fabs(tap.gain) < 0.000999f)
                            std::abort();
                    }
                }
            // The binary reader takes the same bytes as an embedded table.
            AmbienceLoadBinary(data, size, layout, table);
            for (int s = 0; s < Ambience::kSets; ++s)
                for (int i = 0; i < Ambience::kSides; ++i)
                    if (table.counts[s][i] < 0 || table.counts[s][i] > Ambience::kTapsPerSection)
                        std::abort();
        }
    return 0;
}
