#pragma once
// What our offline hosts (lv2render, vst3render) share: the parameter
// changes of their command lines, and the WAV files they write:
// WAVE_FORMAT_EXTENSIBLE, 32-bit float, with the channel mask of the speakers
// on the outputs, so that a reader learns the speaker order.
//
// The mask follows the plug-in's state after the render: its output mode
// names the layout's labels and its OutputRouting_<label> attributes the
// output of each. WAVE_FORMAT_EXTENSIBLE assigns the mask's speakers, in the
// order of their bits, to the first channels, and leaves channels past them
// unassigned; so the mask is given only when the layout's labels sit on the
// first outputs in that order and each has a standard position. Otherwise it
// is 0 (no speaker assigned).
//
// Label to speaker: L FL, R FR, C FC, LFE LFE, Ls SL, Rs SR, Lb BL, Rb BR,
// Cs BC, HL TFL, HR TFR, HC TFC, HLs TBL, HRs TBR, HCs TBC, T TC; LF2 (a
// second LFE) has none.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qprender {

// A parameter set to a normalised value at the block that holds `frame`.
struct ParamChange
{
    long frame = 0;
    int index = 0;
    float value = 0.0f;
};

// Parses "INDEX=VALUE" (--param) or, with `withFrame`, "FRAME:INDEX=VALUE"
// (--param-at) into `out`; false when the text is not one.
bool parseParamChange(const std::string& text, bool withFrame, std::vector<ParamChange>& out);

// The plug-in's labels (0 L, 1 R, 2 C, 3 LFE, 4 Ls, 5 Rs, 6 Lb, 7 Rb, 8 Cs,
// 9 HL, 10 HR, 11 HC, 12 HLs, 13 HRs, 14 HCs, 15 T, 16 LF2: the index of
// the state's OutputRouting_<index>) that output mode `mode` (0..6) lays
// out, in the layout's order.
const std::vector<int>& layoutLabels(int mode);

// The mask for `outputs` channels from the plug-in's state XML (0 when the
// state is empty or does not place the layout as above).
uint32_t speakerMask(std::string_view stateXml, int outputs);

// Writes `frames` interleaved frames of `channels` channels; false on an I/O
// error or a file too large for a RIFF header.
bool writeFloatWav(const std::string& path, const float* interleaved, size_t frames, int channels, int rate,
                   uint32_t mask);

} // namespace qprender
