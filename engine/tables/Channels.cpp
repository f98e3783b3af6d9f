/*
 * Defines the constant channel tables declared in Channels.h and the look-ups that read them. Each
 * look-up checks its argument before indexing and returns a sentinel outside the table's range:
 * LSS::kNoMixLayout for output modes and -1 for LFE inputs, labels and buffers. The late
 * reverberation's signs are built at compile time from rows of '+' and '-' and copied element by
 * element into the exported float array, so the table needs no run-time initialisation. The two
 * dummy buffers are zero-initialised, one block long and 64-byte aligned.
 */
#include "Channels.h"

#include "SpeakerLayouts.h"

const char g_szChannelsShort[kNumLabels][4] = {
    "L", "R", "C", "LFE", "Ls", "Rs", "Lb", "Rb", "Cs", "HL", "HR", "HC", "HLs", "HRs", "HCs", "T", "LF2",
};

// Row order must match EEffGroup, because FindEffGroupOfLabel reports the row index as the group;
// reordering rows would renumber the groups every caller uses.
const SEffChannels g_EffChannels[kNumEffectGroups] = {
    {2, {"L", "R"}, {"L", "R"}, {kLabelL, kLabelR}, {0, 1}, 0},
    {1, {"C", ""}, {"L", "R"}, {kLabelC, -1}, {2, -1}, 0},
    {2, {"LS", "RS"}, {"L", "R"}, {kLabelLs, kLabelRs}, {3, 4}, 1},
    {2, {"HL", "HR"}, {"L", "R"}, {kLabelHL, kLabelHR}, {7, 8}, 0},
    {2, {"HLS", "HRS"}, {"L", "R"}, {kLabelHLs, kLabelHRs}, {9, 10}, 1},
    {1, {"T", ""}, {"L", "R"}, {kLabelT, -1}, {kTopGroupBuffer, -1}, 1},
    {1, {"HC", ""}, {"L", "R"}, {kLabelHC, -1}, {kHeightCentreGroupBuffer, -1}, 0},
    {1, {"HCS", ""}, {"L", "R"}, {kLabelHCs, -1}, {13, -1}, 1},
    {1, {"CS", ""}, {"L", "R"}, {kLabelCs, -1}, {14, -1}, 1},
};

const int g_nMaxEffectChannel[8] = {2, 4, 5, 6, 6, 6, 6, 0};

const int outputModeLayout[kNumOutputModes] = {4, 11, 12, 13, 17, 14, 15};

int OutputModeLayoutIndex(int outputMode) noexcept
{
    // Checked before indexing, so -1 or 7 gives LSS::kNoMixLayout instead of reading past the
    // seven entries.
    if (outputMode < 0 || outputMode >= kNumOutputModes)
        return LSS::kNoMixLayout;
    return outputModeLayout[outputMode];
}

const int proToolsLfeInput[3] = {5, 6, 7};

int ProToolsLfeInput(int numInputs) noexcept
{
    // Counts 6, 7 and 8 select entries 0 to 2. For example, 7 inputs give proToolsLfeInput[1],
    // which is 6; any other count gives -1.
    if (numInputs < 6 || numInputs > 8)
        return -1;
    return proToolsLfeInput[numInputs - 6];
}

//                                            L  R  C LFE Ls Rs  Lb  Rb  Cs  HL  HR  HC HLs HRs HCs   T LF2
const int s_nProToolsInputs_7x[kNumLabels] = {0, 2, 1, 7, 3, 4, 5, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1};
// Each entry is the host channel that carries a label. With fewer than 7 channels, Pro Tools has C
// on channel 1 and LFE on channel 5, and Lb and Rb have no channel.
const int s_nProToolsInputs[kNumLabels] = {0, 2, 1, 5, 3, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
const int s_nProToolsOutputs_7x[kNumLabels] = {0, 2, 1, 7, 3, 4, 5, 6, 14, 8, 10, 9, 11, 12, 15, 13, -1};
const int s_nProToolsOutputs[kNumLabels] = {0, 2, 1, 5, 3, 4, -1, -1, 14, 8, 10, 9, 11, 12, 15, 13, -1};
const int s_nLogicInputs[kNumLabels] = {0, 1, 4, 5, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
const int s_nLogicOutputs[kNumLabels] = {0, 1, 4, 5, 2, 3, -1, -1, -1, 6, 7, -1, -1, -1, -1, -1, -1};

namespace {

// Wraps the array so that a constexpr function can return it by value, which a bare array cannot
// be.
struct SignMatrix
{
    float rows[14][16];
};

// Builds the sign matrix from rows written as '+' and '-', so the table reads
// the way it is designed.
constexpr SignMatrix MakeSigns(const char (&text)[14][17])
{
    SignMatrix m{};
    for (int r = 0; r < 14; ++r)
        for (int j = 0; j < 16; ++j)
            m.rows[r][j] = text[r][j] == '+' ? 1.0f : -1.0f;
    return m;
}

constexpr char kSignText[14][17] = {
    "++++++++--------", // 0
    "++++----++++----", // 1
    "----++++++++----", // 2
    "++--++--++--++--", // 3
    "--++--++++--++--", // 4
    "--++++----++++--", // 5
    "++----++--++++--", // 6
    "-++--++--++--++-", // 7
    "-+-+-+-++-+-+-+-", // 8
    "-+-++-+--+-++-+-", // 9
    "+-+--+-+-+-++-+-", // 10
    "+--++--+-++--++-", // 11
    "+--+-++-+--+-++-", // 12
    "-++-+--++--+-++-", // 13
};

constexpr SignMatrix kSigns = MakeSigns(kSignText);

} // namespace

// An array cannot be initialised from another array, so the macro spells out each row's 16
// elements from the compile-time matrix.
const float s_fOutputFac[14][16] = {
#define QP_ROW(r)                                                                                                      \
    {kSigns.rows[r][0], kSigns.rows[r][1], kSigns.rows[r][2], kSigns.rows[r][3], kSigns.rows[r][4],                  \
     kSigns.rows[r][5], kSigns.rows[r][6], kSigns.rows[r][7], kSigns.rows[r][8], kSigns.rows[r][9],                  \
     kSigns.rows[r][10], kSigns.rows[r][11], kSigns.rows[r][12], kSigns.rows[r][13], kSigns.rows[r][14],             \
     kSigns.rows[r][15]}
    QP_ROW(0), QP_ROW(1), QP_ROW(2),  QP_ROW(3),  QP_ROW(4),  QP_ROW(5),  QP_ROW(6),
    QP_ROW(7), QP_ROW(8), QP_ROW(9), QP_ROW(10), QP_ROW(11), QP_ROW(12), QP_ROW(13),
#undef QP_ROW
};

// Zero-initialised and never written, so reading it gives silence for any block length up to
// kMaxBlockSize.
alignas(64) float s_fDummyIn[kMaxBlockSize] = {};
alignas(64) float s_fDummyOut[kMaxBlockSize] = {};

bool FindEffGroupOfLabel(int label, int& group, int& side) noexcept
{
    // Scans only the first `count` labels of each group, so a -1 in an unused second slot never
    // matches. The first match wins, and group and side are left untouched when nothing matches.
    for (int g = 0; g < kNumEffectGroups; ++g)
        for (int s = 0; s < g_EffChannels[g].count; ++s)
            if (g_EffChannels[g].labels[s] == label)
            {
                group = g;
                side = s;
                return true;
            }
    return false;
}

int EffectBufferOfLabel(int label) noexcept
{
    int group = 0;
    int side = 0;
    // For example, kLabelRs is found in group 2 on side 1, which gives buffer 4; kLabelT gives
    // kTopGroupBuffer.
    if (!FindEffGroupOfLabel(label, group, side))
        return -1;
    return g_EffChannels[group].buffers[side];
}
