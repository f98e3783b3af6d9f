/*
 * Plain constexpr tables describe the Controls page: one entry per control, in EControl order,
 * with its kind, bounds, slider range and step and the DAW parameter it drives, plus the captions
 * and the item lists of the four combos. Each table row carries plain numbers and text, so it can
 * be read at compile time and checked entry by entry against the built page. Two helpers convert
 * between an ambience combo id and the normalised parameter value it sends.
 */
#pragma once
// The Controls page's layout: every control with its bounds, range, step and
// DAW parameter, and every caption with its bounds and font height. The page
// builds itself from these tables and the tests check the page against them.

#include <array>

namespace ControlLayout {

// What kind of widget a layout entry becomes; the page picks the class and setup for each entry
// from this.
enum class Kind
{
    bitmapButton,
    toggle,
    mute,
    solo,
    combo,
    clientCombo,
    fader,
    readout,
    meter,
    meterScale,
    knob,
    nameField,
};

// In creation order.
enum EControl
{
    eqButton,
    clipToggle,
    followDawVolumeToggle,
    muteButton,
    soloButton,
    outputModeCombo,
    inputModeCombo,
    ambienceCombo,
    centerModeCombo,
    busCombo,
    levelFader,
    levelReadout,
    vuMeter,
    vuScale,
    strengthFader,
    strengthReadout,
    bassKnob,
    trebleKnob,
    spaceKnob,
    frontRearKnob,
    heightKnob,
    depthKnob,
    divergenceKnob,
    centerLevelKnob,
    trackNameField,
    numControls
};

// One layout entry, indexed by its EControl value in the table below.
struct Control
{
    EControl id;
    Kind kind;
    int x, y, w, h;
    double minimum, maximum, step; // sliders only (0, 0, 0 otherwise)
    int parameter;                 // DAW parameter, -1 for none
};

// Entries sit in EControl order, so controls[id].id == id for every id. The fourteen parameter
// numbers (9, 12, 13, 2, 0, 1, 10, 11, 3, 5, 6, 4, 8, 7) cover 0 to 13 once each.
inline constexpr std::array<Control, numControls> controls{{
    {eqButton, Kind::bitmapButton, 518, 248, 24, 24, 0, 0, 0, 9},
    {clipToggle, Kind::toggle, 69, 114, 22, 22, 0, 0, 0, -1},
    {followDawVolumeToggle, Kind::toggle, 71, 356, 40, 40, 0, 0, 0, -1},
    {muteButton, Kind::mute, 45, 357, 32, 38, 0, 0, 0, 12},
    {soloButton, Kind::solo, 15, 357, 32, 38, 0, 0, 0, 13},
    {outputModeCombo, Kind::combo, 128, 335, 136, 24, 0, 0, 0, -1},
    {inputModeCombo, Kind::combo, 128, 113, 136, 24, 0, 0, 0, -1},
    {ambienceCombo, Kind::combo, 352, 90, 110, 24, 0, 0, 0, 2},
    {centerModeCombo, Kind::combo, 364, 247, 86, 24, 0, 0, 0, -1},
    {busCombo, Kind::clientCombo, 18, 396, 86, 23, 0, 0, 0, -1},
    {levelFader, Kind::fader, 25, 132, 48, 210, 0.0, 1.0, 0.0001, 0},
    {levelReadout, Kind::readout, 20, 337, 40, 21, 0, 0, 0, -1},
    {vuMeter, Kind::meter, 74, 139, 12, 204, 0, 0, 0, -1},
    {vuScale, Kind::meterScale, 87, 139, 18, 204, 0, 0, 0, -1},
    {strengthFader, Kind::fader, 290, 134, 48, 210, -6.0, 6.0, 0.1, 1},
    {strengthReadout, Kind::readout, 285, 337, 40, 21, 0, 0, 0, -1},
    {bassKnob, Kind::knob, 492, 296, 65, 65, -6.0, 6.0, 0.1, 10},
    {trebleKnob, Kind::knob, 557, 296, 65, 65, -6.0, 6.0, 0.1, 11},
    {spaceKnob, Kind::knob, 342, 142, 65, 65, -6.0, 6.0, 0.1, 3},
    {frontRearKnob, Kind::knob, 492, 142, 65, 65, -3.0, 3.0, 0.1, 5},
    {heightKnob, Kind::knob, 557, 142, 65, 65, -3.0, 3.0, 0.1, 6},
    {depthKnob, Kind::knob, 407, 142, 65, 65, 0.0, 1.0, 0.05, 4},
    {divergenceKnob, Kind::knob, 407, 296, 65, 65, 0.0, 1.0, 0.01, 8},
    {centerLevelKnob, Kind::knob, 342, 296, 65, 65, -6.0, 6.0, 0.1, 7},
    {trackNameField, Kind::nameField, 18, 79, 95, 24, 0, 0, 0, -1},
}};

// One static caption: its text, bounds, font height, and whether it is centred (left-aligned when
// false).
struct Caption
{
    const char* text;
    int x, y, w, h;
    float fontHeight;
    bool centred;
};

// Seventeen captions; the knob captions are centred over 65-pixel columns that share x with the
// knobs beneath them.
inline constexpr std::array<Caption, 17> captions{{
    {"Configuration", 128, 315, 80, 24, 14.0f, false},
    {"Ambience", 353, 70, 80, 24, 14.0f, false},
    {"Weight", 517, 213, 80, 24, 14.0f, true},
    {"Equalizer", 540, 248, 54, 24, 14.0f, false},
    {"Volume", 19, 116, 54, 20, 13.0f, false},
    {"Name", 18, 59, 37, 24, 14.0f, false},
    {"Strength", 279, 116, 54, 20, 14.0f, false},
    {"Clip", 86, 122, 27, 10, 11.0f, false},
    {"Space", 342, 115, 65, 24, 11.0f, true},
    {"Depth", 407, 115, 65, 24, 11.0f, true},
    {"F/R", 492, 115, 65, 24, 11.0f, true},
    {"Height", 557, 115, 65, 24, 11.0f, true},
    {"Center", 365, 227, 50, 24, 14.0f, false},
    {"Level", 342, 271, 65, 24, 11.0f, true},
    {"Divergence", 403, 271, 65, 24, 11.0f, true},
    {"Bass", 492, 271, 65, 24, 11.0f, true},
    {"Treble", 557, 271, 65, 24, 11.0f, true},
}};

// Combo items: text and id.
struct Item
{
    // The id a combo item gets, which need not equal its position in the array.
    const char* text;
    int id;
};
// These ids are not consecutive, so code must find an item by its id, never by its index.
inline constexpr std::array<Item, 5> outputModes{{
    {"Kivo 9.1", 2}, {"Kivo 10.1", 3}, {"Kivo 11.1", 4}, {"Kivo 11.1 (7+4)", 6}, {"Kivo 13.1 (7+5+1)", 7}}};
inline constexpr std::array<Item, 4> inputModes{{{"Mono", 1}, {"Stereo", 2}, {"5.1", 3}, {"7.1", 4}}};
inline constexpr std::array<Item, 8> ambiences{{{"Small 1", 1},
                                                {"Small 2", 2},
                                                {"Medium 1", 3},
                                                {"Medium 2", 4},
                                                {"Large 1", 5},
                                                {"Large 2", 6},
                                                {"Open 1", 7},
                                                {"Open 2", 8}}};
inline constexpr std::array<Item, 6> centerModes{{{"Bypass", 1},
                                                  {"Classic", 2},
                                                  {"Standard", 3},
                                                  {"Adv Music", 4},
                                                  {"Adv Medium", 5},
                                                  {"Adv Dialog", 6}}};

// The Settings tab of the strip (the Controls page) and the Controls tab
// (the Settings page): x from..to and y from..to, both ends included.
struct Area
{
    int x0, x1, y0, y1;
    // Both ends count: with settingsTab, x 579 and x 649 are inside, x 578 is not.
    constexpr bool contains(int x, int y) const noexcept { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};
// controlsTab ends at x 578 and settingsTab starts at 579, so no point lies in both tabs.
inline constexpr Area settingsTab{579, 649, 6, 48};
inline constexpr Area controlsTab{475, 578, 6, 48};

// The value an ambience id sends: the middle of its eighth of the range.
constexpr float ambienceValue(int id) noexcept
{
    // Id 1 gives 0.0625 and id 3 gives 0.3125; ids 1 to 8 give the middles of eight equal steps
    // from 0 to 1.
    return static_cast<float>(id - 1) * 0.125f + 0.0625f;
}
// The id an ambience value shows.
constexpr int ambienceId(float value) noexcept
{
    // A NaN fails every comparison, so this single test sends both negative values and NaN to id
    // 1.
    if (!(value >= 0.0f))
        return 1; // also a value that is no number
    // Without this, 1.0 would compute as 1.0 * 8 + 1 = 9.
    if (value >= 1.0f)
        return 8;
    // Truncation picks the eighth: 0.3125 * 8 = 2.5 becomes 2, so id 3. That makes
    // ambienceId(ambienceValue(id)) == id for ids 1 to 8.
    const int id = static_cast<int>(value * 8.0f) + 1;
    // The clamp keeps the result between 1 and 8 if float rounding lands on an edge.
    return id < 1 ? 1 : (id > 8 ? 8 : id);
}

} // namespace ControlLayout
