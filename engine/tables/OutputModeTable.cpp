/*
 * Keeps one row per output mode, holding bit sets over the internal labels and the last group the
 * mode's stages serve, and answers label queries by testing bits. Row() maps any mode outside 0..6
 * to row 0, and Has() rejects invalid labels before shifting, so every query is defined.
 * StageGroups joins the input mode's groups to the row's group range. LateOutList expands those
 * groups into effect buffers through g_EffChannels.
 */
#include "OutputModeTable.h"

#include <cstdint>
#include <initializer_list>

namespace OutputModeTable {

namespace {

constexpr std::uint32_t Labels(std::initializer_list<int> labels) noexcept
{
    // Sets one bit per label. All 17 labels fit in a 32-bit word; for example, {kLabelL, kLabelR}
    // gives 0b11.
    std::uint32_t bits = 0;
    for (int l : labels)
        bits |= 1u << l;
    return bits;
}

constexpr std::uint32_t kBase = Labels({kLabelL, kLabelR, kLabelC, kLabelLFE, kLabelLs, kLabelRs});
constexpr std::uint32_t kBacks = Labels({kLabelLb, kLabelRb});
constexpr std::uint32_t kHeights = Labels({kLabelHL, kLabelHR, kLabelHLs, kLabelHRs});
constexpr std::uint32_t kT = Labels({kLabelT});
constexpr std::uint32_t kHC = Labels({kLabelHC});
constexpr std::uint32_t kCentres = Labels({kLabelCs, kLabelHCs});

struct SRow
{
    std::uint32_t needed;   // labels given an output channel
    std::uint32_t written;  // effect labels written besides the input mode's
    std::uint32_t silenced; // labels zeroed (Lb and Rb: sideBacks)
    bool sideBacks;         // Lb and Rb carry the 7.1 input's backs
    int lastGroup;          // the mode's stages serve groups kGroupHLHR..lastGroup
};

constexpr SRow kRows[kNumOutputModes] = {
    // 0 "Surround 5.1"
    {kBase, 0, kCentres | kHC | kT | kHeights, false, kGroupLsRs},
    // 1 "Kivo 9.1"
    {kBase | kHeights, kHeights, kCentres | kHC | kT, false, kGroupHLsHRs},
    // 2 "Kivo 10.1"
    {kBase | kHeights | kT, kHeights | kT, kCentres | kHC, false, kGroupT},
    // 3 "Kivo 11.1"
    {kBase | kHeights | kT | kHC, kHeights | kT | kHC, kCentres, false, kGroupHC},
    // 4 "Kivo 13.1"
    {kBase | kHeights | kT | kHC | kCentres, kHeights | kT | kHC | kCentres, 0, false, kGroupCs},
    // 5 "Kivo 11.1 (7+4)"
    {kBase | kBacks | kHeights | kT, kHeights, kCentres | kHC | kT, true, kGroupCs},
    // 6 "Kivo 13.1 (7+5+1)"
    {kBase | kBacks | kHeights | kT | kHC, kHeights | kT | kHC, kCentres | kHC, true, kGroupCs},
};

const SRow& Row(int outputMode) noexcept
{
    return kRows[outputMode >= 0 && outputMode < kNumOutputModes ? outputMode : 0];
}

// The label is validated first, so 1u << label never shifts by a negative amount or by 32 or more.
bool Has(std::uint32_t bits, int label) noexcept { return IsValidLabel(label) && (bits & (1u << label)) != 0; }

// The labels the input mode writes itself: L and R with mono input, Ls and
// Rs with mono or stereo input.
std::uint32_t InputModeLabels(int inputMode) noexcept
{
    // Input mode 0 writes L, R, Ls and Rs; mode 1 writes only Ls and Rs; every other input mode
    // writes none.
    switch (inputMode)
    {
    case 0: return Labels({kLabelL, kLabelR, kLabelLs, kLabelRs});
    case 1: return Labels({kLabelLs, kLabelRs});
    default: return 0;
    }
}

} // namespace

bool IsLabelNeeded(int outputMode, int label) noexcept { return Has(Row(outputMode).needed, label); }

bool IsLabelWritten(int inputMode, int outputMode, int label) noexcept
{
    return Has(Row(outputMode).written | InputModeLabels(inputMode), label);
}

bool IsLabelSilenced(int inputMode, int outputMode, int label) noexcept
{
    const SRow& row = Row(outputMode);
    // Lb and Rb are decided before the silenced bits are checked: they are zeroed unless the input
    // mode is 3 and the row has side backs. For example, output mode 5 with input 3 keeps them,
    // but with input 0 it zeroes them.
    if (label == kLabelLb || label == kLabelRb)
        return !(inputMode == 3 && row.sideBacks);
    return Has(row.silenced, label);
}

bool HasSideBacks(int outputMode) noexcept { return Row(outputMode).sideBacks; }

int StageGroups(int inputMode, int outputMode, int* groups) noexcept
{
    int n = 0;
    if (inputMode == 0)
        groups[n++] = kGroupLR;
    if (inputMode == 0 || inputMode == 1)
        groups[n++] = kGroupLsRs;
    // Runs from group 3 to lastGroup, so for mode 0 (lastGroup 2) it adds nothing. The most it
    // writes is 2 + 6 = 8 entries, which fits the 9-entry array.
    for (int g = kGroupHLHR; g <= Row(outputMode).lastGroup; ++g)
        groups[n++] = g;
    return n;
}

int LateOutList(int inputMode, int outputMode, int* list) noexcept
{
    int groups[kNumEffectGroups];
    const int count = StageGroups(inputMode, outputMode, groups);
    int n = 0;
    for (int i = 0; i < count; ++i)
        for (int buffer : g_EffChannels[groups[i]].buffers)
            if (buffer >= 0 && n < kMaxLateOutputs)
                list[n++] = buffer;
    return n;
}

} // namespace OutputModeTable
