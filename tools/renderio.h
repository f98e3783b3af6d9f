#pragma once
// What our offline hosts (lv2render, vst3render) share: the checks of what a
// render is asked for (rate, output file, parameter changes, state), the
// private session the plug-in renders in, and the WAV files they write:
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

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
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
    bool at = false;   // given with a frame (--param-at)
    std::string given; // the option's value as given, for messages
};

// Why a --param-at lies at or past the end of a render of `frames` frames
// ("" when none does): a change there would never be made.
std::string paramPastEnd(const std::vector<ParamChange>& changes, long frames);

// Parses "INDEX=VALUE" (--param) or, with `withFrame`, "FRAME:INDEX=VALUE"
// (--param-at) into `out`. Returns why it cannot be one ("" when it is): not
// that form, or a value outside 0..1 (every parameter is normalised; the
// index is checked against the plug-in's parameters by the caller).
std::string parseParamChange(const std::string& text, bool withFrame, std::vector<ParamChange>& out);

// --- what a render refuses ---------------------------------------------------

// The rates the plug-in plays: rounded to whole Hz, 1 to 48000 (above, or at
// 0, it silences every block, as a DAW hears it).
inline constexpr int kMaxPlayedRate = 48000;

// The number that the whole of `text` spells (no blanks, no trailing
// characters); nothing otherwise.
std::optional<double> parseNumber(const std::string& text);
// The value of --rate: stored in `rate`, or the line that refuses it.
std::string parseRateOption(const std::string& text, double& rate);

// Why the plug-in cannot render at `rate` ("" when it can), `what` naming
// where the rate comes from ("--rate 96000", "in.wav is at 96000 Hz").
// `anyRate` lets through every finite rate of 0 or more, so that a test sees
// the plug-in's own rules.
std::string rateProblem(double rate, const std::string& what, const std::string& input, bool anyRate);

// True when `a` and `b` name one file (device and inode, so links and other
// spellings of a path count); false when either does not exist.
bool sameFile(const std::string& a, const std::string& b);

// The files a render reads and writes, as both tools take them.
struct RenderFiles
{
    const std::string& in;
    const std::string& state;
    const std::string& stateXml;
    const std::string& loadState;
    const std::string& out;
    const std::string& saveState;
};

// Why the files cannot be used as given ("" when they can): the output never
// replaces the input nor a state file given, and a saved state never
// replaces the input nor the output, through a link or another spelling of a
// path either. An input of "-" is standard input.
std::string fileProblem(const RenderFiles& files, bool listOnly);

// Why an XML document is not the plug-in's state element as it takes it
// ("" when it is): not XML, another root element, an attribute the plug-in
// does not have, or a value it would clamp (modes, routing, flags, the
// normalised parameter values).
std::string checkStateXml(std::string_view document);

// The same for a state chunk: the framework's binary XML ("VC2!", length,
// text) or the plug-in's legacy record of 2792 bytes (whose fields must be
// in the ranges the plug-in bounds them to).
std::string checkStateChunk(std::string_view bytes);

// The session a render's plug-in joins: a folder of its own (0700, in the
// temporary folder) as LIPC_ROOT and graph host library root, and a session
// prefix no host serves, set in the environment before the plug-in is
// loaded, whatever the caller's environment names. A host of the user's
// session never sees the render, and a running host does not change it (the
// plug-in hands its audio to the session only where it finds the host
// program). The destructor removes the folder and what the plug-in left in
// /dev/shm under the prefix. Throws std::runtime_error when the folder
// cannot be made.
class PrivateSession
{
public:
    explicit PrivateSession(const char* stem);
    ~PrivateSession();
    PrivateSession(const PrivateSession&) = delete;
    PrivateSession& operator=(const PrivateSession&) = delete;

    // The folder, for the render's own scratch files too.
    const std::string& folder() const { return dir; }

    // Removes what a helper's session inside this one left, however the
    // helper ended: its folder (a qp-render- folder made here, as the
    // helper's TMPDIR is this folder) and the /dev/shm names of the prefix
    // it made from `stem`, its process id `pid` and that folder's letters.
    void removeNested(const char* stem, pid_t pid) const;

private:
    std::string dir, prefix;
};

// The plug-in's labels (0 L, 1 R, 2 C, 3 LFE, 4 Ls, 5 Rs, 6 Lb, 7 Rb, 8 Cs,
// 9 HL, 10 HR, 11 HC, 12 HLs, 13 HRs, 14 HCs, 15 T, 16 LF2: the index of
// the state's OutputRouting_<index>) that output mode `mode` (0..6) lays
// out, in the layout's order.
const std::vector<int>& layoutLabels(int mode);

// The mask for `outputs` channels from the plug-in's state XML (0 when the
// state is empty or does not place the layout as above).
uint32_t speakerMask(std::string_view stateXml, int outputs);

// The bytes before the samples: RIFF, fmt (extensible), fact and data
// headers.
inline constexpr uint64_t kFloatWavHeaderBytes = 12 + 8 + 42 + 8 + 4 + 8;
// Why `frames` frames of `channels` at `rate` do not fit a RIFF header ("" when
// they do): the channel count, the rate (none below 1 Hz), the byte-rate
// field, or the 4 GiB of the sizes.
std::string floatWavProblem(size_t frames, int channels, int rate);
// True when they fit.
bool floatWavFits(size_t frames, int channels, int rate);
// The most frames of `channels` a file holds.
size_t floatWavMaxFrames(int channels);
// The header of such a file; empty when it does not fit.
std::vector<unsigned char> floatWavHeader(size_t frames, int channels, int rate, uint32_t mask);

// Writes `frames` interleaved frames of `channels` channels; false on an I/O
// error or a file too large for a RIFF header.
bool writeFloatWav(const std::string& path, const float* interleaved, size_t frames, int channels, int rate,
                   uint32_t mask);

} // namespace qprender
