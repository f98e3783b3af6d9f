#pragma once
// Loudspeaker layouts known to the system: per layout a table of its speakers,
// the mix layouts with display names and channel counts, the names of the
// output configurations and centre modes for the editor's lists, and the
// parameter vocabulary of the mixer and settings clients.
//
// Everything here is constant-initialised: it exists before the first plug-in
// instance, never changes, and any thread may read it without a lock. Only
// cMixLayouts (through LayoutChannelCount), asConfig and asCenter are read at
// run time; the speaker tables and parameter maps are reference data.

namespace LSS {

// One speaker of a layout.
struct SpeakerLabel
{
    char label[8];    // short name (M, L, C, R, S, Ls, Rs, Cs, Ls(s), ..., T), zero-terminated
    int order;        // sort key: lower layer rear to front and left to right, heights, top, LFE last
    int speakerId;    // position number shared by all layouts (0 L, 1 C/M, 2 R, ... 17 T)
    float azimuth;    // degrees, 0 ahead, positive to the left, 180 behind
    float elevation;  // degrees, 0 ear level, 30 height layer, 90 overhead
    int mapIndex;     // place in the fixed order L R Ls Rs C LFE HL HR HLs HRs T HC Cs HCs, or -1
};

inline constexpr SpeakerLabel cSpeakerLabels_Mono_1_0[] = {
    {"M", 2, 1, 0, 0, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_Stereo_2_0[] = {
    {"L", 2, 0, 30, 0, -1}, {"R", 3, 2, -30, 0, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_LCR_3_0[] = {
    {"L", 0, 0, 30, 0, -1}, {"C", 1, 1, 0, 0, -1}, {"R", 2, 2, -30, 0, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_LCRS_4_0[] = {
    {"L", 1, 0, 30, 0, -1}, {"C", 2, 1, 0, 0, -1}, {"R", 3, 2, -30, 0, -1}, {"S", 0, 6, 180, 0, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_Quad_4_0[] = {
    {"L", 2, 0, 30, 0, -1}, {"R", 3, 2, -30, 0, -1}, {"Ls", 0, 3, 150, 0, -1}, {"Rs", 1, 4, -150, 0, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_Planar_5_0[] = {
    {"L", 2, 0, 30, 0, -1}, {"C", 3, 1, 0, 0, -1}, {"R", 4, 2, -30, 0, -1},
    {"Ls", 0, 3, 110, 0, -1}, {"Rs", 1, 4, -110, 0, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_Planar_5_1[] = {
    {"L", 2, 0, 30, 0, 0}, {"C", 3, 1, 0, 0, 4}, {"R", 4, 2, -30, 0, 1},
    {"Ls", 0, 3, 110, 0, 2}, {"Rs", 1, 4, -110, 0, 3}, {"LFE", 5, 8, 0, 0, 5},
};
inline constexpr SpeakerLabel cSpeakerLabels_Planar_6_0[] = {
    {"L", 3, 0, 30, 0, -1}, {"C", 4, 1, 0, 0, -1}, {"R", 5, 2, -30, 0, -1},
    {"Ls", 0, 3, 110, 0, -1}, {"Cs", 1, 6, 180, 0, -1}, {"Rs", 2, 4, -110, 0, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_Planar_6_1[] = {
    {"L", 3, 0, 30, 0, -1}, {"C", 4, 1, 0, 0, -1}, {"R", 5, 2, -30, 0, -1},
    {"Ls", 0, 3, 110, 0, -1}, {"Cs", 1, 6, 180, 0, -1}, {"Rs", 2, 4, -110, 0, -1},
    {"LFE", 6, 8, 0, 0, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_Planar_7_0[] = {
    {"L", 4, 0, 30, 0, -1}, {"C", 5, 1, 0, 0, -1}, {"R", 6, 2, -30, 0, -1},
    {"Ls(s)", 2, 3, 90, 0, -1}, {"Rs(s)", 3, 4, -90, 0, -1},
    {"Lsr", 0, 5, 150, 0, -1}, {"Rsr", 1, 7, -150, 0, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_Planar_7_1[] = {
    {"L", 4, 0, 30, 0, -1}, {"C", 5, 1, 0, 0, -1}, {"R", 6, 2, -30, 0, -1},
    {"Ls(s)", 2, 3, 110, 0, -1}, {"Rs(s)", 3, 4, -110, 0, -1},
    {"Lsr", 0, 5, 150, 0, -1}, {"Rsr", 1, 7, -150, 0, -1}, {"LFE", 7, 8, 0, 0, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_Kivo_222[] = {
    {"L", 2, 0, 30, 0, -1}, {"R", 3, 2, -30, 0, -1}, {"Ls", 0, 3, 110, 0, -1}, {"Rs", 1, 4, -110, 0, -1},
    {"HL", 4, 9, 30, 30, -1}, {"HR", 5, 11, -30, 30, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_Kivo_8_0[] = {
    {"L", 2, 0, 30, 0, -1}, {"R", 3, 2, -30, 0, -1}, {"Ls", 0, 3, 110, 0, -1}, {"Rs", 1, 4, -110, 0, -1},
    {"HL", 6, 9, 30, 30, -1}, {"HR", 7, 11, -30, 30, -1},
    {"HLs", 4, 12, 110, 30, -1}, {"HRs", 5, 13, -110, 30, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_Decoder_Kivo_8_0[] = {
    {"L", 4, 0, 30, 0, -1}, {"R", 6, 2, -30, 0, -1},
    {"Ls(s)", 2, 3, 110, 0, -1}, {"Rs(s)", 3, 4, -110, 0, -1},
    {"HL", 9, 9, 30, 30, -1}, {"HR", 11, 11, -30, 30, -1},
    {"HLs", 7, 12, 110, 30, -1}, {"HRs", 8, 13, -110, 30, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_Kivo_9_1[] = {
    {"L", 2, 0, 30, 0, 0}, {"C", 3, 1, 0, 0, 4}, {"R", 4, 2, -30, 0, 1},
    {"Ls", 0, 3, 110, 0, 2}, {"Rs", 1, 4, -110, 0, 3}, {"LFE", 9, 8, 0, 0, 5},
    {"HL", 7, 9, 30, 30, 6}, {"HR", 8, 11, -30, 30, 7},
    {"HLs", 5, 12, 110, 30, 8}, {"HRs", 6, 13, -110, 30, 9},
};
inline constexpr SpeakerLabel cSpeakerLabels_Kivo_10_1[] = {
    {"L", 2, 0, 30, 0, 0}, {"C", 3, 1, 0, 0, 4}, {"R", 4, 2, -30, 0, 1},
    {"Ls", 0, 3, 110, 0, 2}, {"Rs", 1, 4, -110, 0, 3}, {"LFE", 10, 8, 0, 0, 5},
    {"HL", 7, 9, 30, 30, 6}, {"HR", 8, 11, -30, 30, 7},
    {"HLs", 5, 12, 110, 30, 8}, {"HRs", 6, 13, -110, 30, 9}, {"T", 9, 17, 0, 90, 10},
};
inline constexpr SpeakerLabel cSpeakerLabels_Decoder_Kivo_10_1[] = {
    {"L", 4, 0, 30, 0, 0}, {"C", 5, 1, 0, 0, 4}, {"R", 6, 2, -30, 0, 1},
    {"Ls(s)", 2, 3, 110, 0, 2}, {"Rs(s)", 3, 4, -110, 0, 3}, {"LFE", 10, 8, 0, 0, 5},
    {"HL", 9, 9, 30, 30, 6}, {"HR", 11, 11, -30, 30, 7},
    {"HLs", 7, 12, 110, 30, 8}, {"HRs", 8, 13, -110, 30, 9}, {"T", 12, 17, 0, 90, 10},
};
inline constexpr SpeakerLabel cSpeakerLabels_Kivo_11_1[] = {
    {"L", 2, 0, 30, 0, 0}, {"C", 3, 1, 0, 0, 4}, {"R", 4, 2, -30, 0, 1},
    {"Ls", 0, 3, 110, 0, 2}, {"Rs", 1, 4, -110, 0, 3}, {"LFE", 11, 8, 0, 0, 5},
    {"HL", 7, 9, 30, 30, 6}, {"HC", 8, 10, 0, 30, 11}, {"HR", 9, 11, -30, 30, 7},
    {"HLs", 5, 12, 110, 30, 8}, {"HRs", 6, 13, -110, 30, 9}, {"T", 10, 17, 0, 90, 10},
};
inline constexpr SpeakerLabel cSpeakerLabels_Decoder_Kivo_11_1[] = {
    {"L", 4, 0, 30, 0, 0}, {"C", 5, 1, 0, 0, 4}, {"R", 6, 2, -30, 0, 1},
    {"Ls(s)", 2, 3, 110, 0, 2}, {"Rs(s)", 3, 4, -110, 0, 3}, {"LFE", 13, 8, 0, 0, 5},
    {"HL", 9, 9, 30, 30, 6}, {"HC", 10, 10, 0, 30, 11}, {"HR", 11, 11, -30, 30, 7},
    {"HLs", 7, 12, 110, 30, 8}, {"HRs", 8, 13, -110, 30, 9}, {"T", 12, 17, 0, 90, 10},
};
inline constexpr SpeakerLabel cSpeakerLabels_Kivo_11_1_740[] = {
    {"L", 4, 0, 30, 0, -1}, {"C", 5, 1, 0, 0, -1}, {"R", 6, 2, -30, 0, -1},
    {"Ls(s)", 2, 3, 90, 0, -1}, {"Rs(s)", 3, 4, -90, 0, -1},
    {"Lsr", 0, 5, 150, 0, -1}, {"Rsr", 1, 7, -150, 0, -1}, {"LFE", 11, 8, 0, 0, 5},
    {"HL", 9, 9, 30, 30, -1}, {"HR", 10, 11, -30, 30, -1},
    {"HLs", 7, 12, 90, 30, -1}, {"HRs", 8, 13, -90, 30, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_Kivo_13_1_661[] = {
    {"L", 3, 0, 30, 0, 0}, {"C", 4, 1, 0, 0, 4}, {"R", 5, 2, -30, 0, 1},
    {"Ls", 0, 3, 110, 0, 2}, {"Cs", 1, 6, 180, 0, 12}, {"Rs", 2, 4, -110, 0, 3},
    {"LFE", 13, 8, 0, 0, 5},
    {"HL", 9, 9, 30, 30, 6}, {"HC", 10, 10, 0, 30, 11}, {"HR", 11, 11, -30, 30, 7},
    {"HLs", 6, 12, 110, 30, 8}, {"HCs", 7, 15, 180, 30, 13}, {"HRs", 8, 13, -110, 30, 9},
    {"T", 12, 17, 0, 90, 10},
};
inline constexpr SpeakerLabel cSpeakerLabels_Kivo_13_1_751[] = {
    {"L", 4, 0, 30, 0, -1}, {"C", 5, 1, 0, 0, -1}, {"R", 6, 2, -30, 0, -1},
    {"Ls(s)", 2, 3, 90, 0, -1}, {"Rs(s)", 3, 4, -90, 0, -1},
    {"Lsr", 0, 5, 150, 0, -1}, {"Rsr", 1, 7, -150, 0, -1}, {"LFE", 13, 8, 0, 0, -1},
    {"HL", 9, 9, 30, 30, -1}, {"HC", 10, 10, 0, 30, -1}, {"HR", 11, 11, -30, 30, -1},
    {"HLs", 7, 12, 90, 30, -1}, {"HRs", 8, 13, -90, 30, -1}, {"T", 12, 17, 0, 90, -1},
};
inline constexpr SpeakerLabel cSpeakerLabels_Decoder_Kivo_13_1_751[] = {
    {"L", 4, 0, 30, 0, -1}, {"C", 5, 1, 0, 0, -1}, {"R", 6, 2, -30, 0, -1},
    {"Ls(s)", 2, 3, 90, 0, -1}, {"Rs(s)", 3, 4, -90, 0, -1},
    {"Lsr", 0, 5, 150, 0, -1}, {"Rsr", 1, 7, -150, 0, -1}, {"LFE", 13, 8, 0, 0, -1},
    {"HL", 9, 9, 30, 30, -1}, {"HC", 10, 10, 0, 30, -1}, {"HR", 11, 11, -30, 30, -1},
    {"HLs", 7, 12, 90, 30, -1}, {"HRs", 8, 13, -90, 30, -1}, {"T", 12, 17, 0, 90, -1},
};

// A mix layout: what an output layout announces to the other LIPC clients.
struct MixLayout
{
    const char* name; // display name
    int channels;     // full-range channels, without the LFE
    int lfe;          // LFE channels, 0 or 1
    int flag;         // per-layout flag; nothing reads it
    const char* key;  // layout key, or nullptr for none
};

inline constexpr MixLayout cMixLayout_LCR_3_0{"LCR", 3, 0, 0, nullptr};
inline constexpr MixLayout cMixLayout_LCRS_4_0{"LCRS", 4, 0, 0, nullptr};
inline constexpr MixLayout cMixLayout_Quad_4_0{"Quad", 4, 0, 1, "Kivo_4_0_Quad"};
inline constexpr MixLayout cMixLayout_Planar_5_0{"Surround 5.0", 5, 0, 1, "Kivo_5_0"};
inline constexpr MixLayout cMixLayout_Planar_5_1{"Surround 5.1", 5, 1, 1, "Kivo_5_1"};
inline constexpr MixLayout cMixLayout_Planar_6_0{"Surround 6.0", 6, 0, 0, "Kivo_6_0_Quad"};
inline constexpr MixLayout cMixLayout_Planar_6_1{"Surround 6.1", 6, 1, 0, nullptr};
inline constexpr MixLayout cMixLayout_Planar_7_0{"Surround 7.0", 7, 0, 0, nullptr};
inline constexpr MixLayout cMixLayout_Planar_7_1{"Surround 7.1", 7, 1, 0, nullptr};
inline constexpr MixLayout cMixLayout_Kivo_222{"Kivo 2-2-2", 6, 0, 1, "Kivo_222_Stereo"};
inline constexpr MixLayout cMixLayout_Kivo_8_0{"Kivo 8.0", 8, 0, 1, "Kivo_8_0_Quad"};
inline constexpr MixLayout cMixLayout_Kivo_9_1{"Kivo 9.1", 9, 1, 1, "Kivo_9_1"};
inline constexpr MixLayout cMixLayout_Kivo_10_1{"Kivo 10.1", 10, 1, 1, "Kivo_10_1"};
inline constexpr MixLayout cMixLayout_Kivo_11_1{"Kivo 11.1", 11, 1, 1, "Kivo_11_1"};
inline constexpr MixLayout cMixLayout_Kivo_11_1_740{"Kivo 11.1 (7+4)", 11, 1, 1, "Kivo_11_1_Ext_B"};
inline constexpr MixLayout cMixLayout_Kivo_13_1_751{"Kivo 13.1 (7+5+1)", 13, 1, 1, "Kivo_13_1_Ext_B"};
inline constexpr MixLayout cMixLayout_Stereo_2_0{"Stereo", 2, 0, 0, nullptr};
inline constexpr MixLayout cMixLayout_Kivo_13_1_661{"Kivo 13.1", 13, 1, 1, "Kivo_13_1"};
inline constexpr MixLayout cMixLayout_Test1{"Test 1", 13, 1, 1, "Kivo_13_1_Ext_B"};
inline constexpr MixLayout cMixLayout_Test2{"Test 2", 13, 1, 1, "Kivo_13_1_Ext_B"};
inline constexpr MixLayout cMixLayout_Test3{"Test 3", 13, 1, 1, "Kivo_13_1_Ext_B"};
inline constexpr MixLayout cMixLayout_Test4{"Test 4", 13, 1, 1, "Kivo_13_1_Ext_B"};

inline constexpr int kNumMixLayouts = 22;
// The layout index that stands for no layout (one past the last record).
inline constexpr int kNoMixLayout = kNumMixLayouts;

// The index in this array is the layout index other clients receive (offline
// parameter 32). Stereo sits at 16 on purpose: the order is part of the
// protocol, not sorted.
inline constexpr MixLayout cMixLayouts[kNumMixLayouts] = {
    cMixLayout_LCR_3_0,       cMixLayout_LCRS_4_0,      cMixLayout_Quad_4_0,     cMixLayout_Planar_5_0,
    cMixLayout_Planar_5_1,    cMixLayout_Planar_6_0,    cMixLayout_Planar_6_1,   cMixLayout_Planar_7_0,
    cMixLayout_Planar_7_1,    cMixLayout_Kivo_222,      cMixLayout_Kivo_8_0,     cMixLayout_Kivo_9_1,
    cMixLayout_Kivo_10_1,     cMixLayout_Kivo_11_1,     cMixLayout_Kivo_11_1_740, cMixLayout_Kivo_13_1_751,
    cMixLayout_Stereo_2_0,    cMixLayout_Kivo_13_1_661, cMixLayout_Test1,        cMixLayout_Test2,
    cMixLayout_Test3,         cMixLayout_Test4,
};

// Total channel count (full-range plus LFE) of a layout index; 0 for the
// no-layout index 22 and for any index outside the table.
constexpr int LayoutChannelCount(int layoutIndex) noexcept
{
    if (layoutIndex < 0 || layoutIndex >= kNumMixLayouts)
        return 0;
    return cMixLayouts[layoutIndex].channels + cMixLayouts[layoutIndex].lfe;
}

} // namespace LSS

// Names for the editor's lists, index = mode + 1 so that mode -1 finds the
// empty text. asConfig names the output configurations (output mode 0..6),
// asCenter the centre modes (0..5).
inline constexpr int kNumConfigNames = 8;
inline constexpr int kNumCenterNames = 7;
inline constexpr const char* asConfig[kNumConfigNames] = {
    "", "Surround 5.1", "Kivo 9.1", "Kivo 10.1", "Kivo 11.1", "Kivo 13.1", "Kivo 11.1 (7+4)", "Kivo 13.1 (7+5+1)",
};
inline constexpr const char* asCenter[kNumCenterNames] = {
    "", "Bypass", "Classic", "Standard", "Adv Music", "Adv Medium", "Adv Dialog",
};

// Parameter vocabulary of the two other kinds of LIPC client. Kept as sorted
// key/value tables; the plug-in reads those clients' parameters by number and
// takes no default from here.
namespace Kivo {

struct ParameterNameEntry
{
    int key;
    const char* name;
};
struct ParameterValueEntry
{
    int key;
    float value;
};

namespace MixEngine {

// The 17 per-block parameters of a mixer client.
inline constexpr ParameterNameEntry cRTIn_ParameterNames[] = {
    {0, "Level"},
    {1, "Mute"},
    {2, "Solo"},
    {3, "Downmix Low level"},
    {4, "Downmix Height level"},
    {5, "Downmix Top level"},
    {6, "Downmix Attenuation 0"},
    {7, "Downmix Attenuation 1"},
    {8, "Downmix Attenuation 2"},
    {9, "Downmix Attenuation 3"},
    {10, "Downmix Attenuation 4"},
    {11, "Downmix Attenuation 5"},
    {12, "Downmix Attenuation 6"},
    {13, "Downmix Attenuation 7"},
    {14, "bus ID"},
    {15, "bus ID enabled"},
    {16, "overrule panner height"},
};
inline constexpr ParameterValueEntry cRTIn_ParameterDefaultValues[] = {
    {0, 1.0f},  {1, 0.0f},   {2, 0.0f},   {3, 1.0f},   {4, 1.0f},   {5, 1.0f},
    {6, 0.0f},  {7, -3.0f},  {8, 0.0f},   {9, -3.0f},  {10, -3.0f}, {11, -3.0f},
    {12, -3.0f}, {13, -3.0f}, {14, 0.0f}, {15, 1.0f},  {16, -1.0f},
};
// Offline parameters 32 to 65 of a mixer client.
inline constexpr ParameterValueEntry cOfflineParameterDefaultValues[] = {
    {32, 2.0f}, {33, 13.0f}, {34, -3.0f}, {35, 1.0f}, {36, 0.0f}, {37, 0.0f}, {38, 0.0f},
    {39, 1.0f}, {40, 0.0f},  {41, 8.0f},  {42, 0.0f}, {43, 0.0f}, {44, 2.0f}, {45, 4.0f},
    {46, 1.0f}, {47, 5.0f},  {48, 2.0f},  {49, 0.0f}, {50, -3.0f}, {51, 0.0f}, {52, 3.0f},
    {53, 0.0f}, {54, 0.0f},  {55, 0.0f},  {56, 0.0f}, {57, 0.0f}, {58, 0.0f}, {59, 0.0f},
    {60, 0.0f}, {61, 0.0f},  {62, 0.0f},  {63, 0.0f}, {64, 0.0f}, {65, 0.0f},
};

} // namespace MixEngine

namespace Settings {

// Offline parameters 32 to 40 of the settings client.
inline constexpr ParameterValueEntry cParameterDefaults[] = {
    {32, 0.0f}, {33, 0.0f}, {34, 1.0f}, {35, 1.0f}, {36, 0.0f},
    {37, 0.0f}, {38, 3.0f}, {39, 0.0f}, {40, 1.0f},
};

} // namespace Settings
} // namespace Kivo
