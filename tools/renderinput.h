#pragma once
// The input file of our offline hosts (lv2render, vst3render), as both read
// it: a regular file where it lies; standard input (also by the names
// /dev/stdin and /proc/self/fd/0), a FIFO or a device through a copy in the
// render's private folder, whose first bytes must open as a sound file
// before more is kept, and of which no more is kept than a render can write
// (an endless pipe never fills the disk); the speakers a mono or stereo file
// names; and a file shorter than its header says.

#include <sndfile.h>

#include <memory>
#include <string>
#include <vector>

namespace qprender {

class InputCopy;

class RenderInput
{
public:
    // Opens the input `given` ("-": standard input): reads a copied input's
    // first bytes into `folder` and opens them. Throws std::runtime_error
    // with the line that refuses it ("cannot read NAME: why", NAME `shown`,
    // else `given`), Stopped at a stop signal.
    RenderInput(const std::string& given, const std::string& folder, const std::string& shown = "");
    ~RenderInput();
    RenderInput(const RenderInput&) = delete;
    RenderInput& operator=(const RenderInput&) = delete;

    // The rate, channels and format (of the first bytes of a copy).
    const SF_INFO& info() const { return first; }

    // Keeps the rest of a copied input, up to what a file of `outputs`
    // channels can hold once rendered: more is refused with one line.
    void keepAll(int outputs);

    // The file to open: the input itself, or its copy once kept whole.
    const std::string& file() const { return path; }

private:
    std::string name, path;
    SF_INFO first{};
    std::unique_ptr<InputCopy> copy;
};

// Reads every frame `f` holds into `out` (interleaved), up to the count
// `info` gives; returns how many it read (fewer when the file ends first).
long readFrames(SNDFILE* f, const SF_INFO& info, std::vector<float>& out);

// The warning line (without the tool's name) for a file at `path` that holds
// `held` frames where its header says more, or that ends inside a frame
// ("warning: NAME holds N frames where its header says M; rendered the N");
// "" when it holds what it says.
std::string shortFileWarning(const std::string& path, const std::string& name, const SF_INFO& info, long held);

// A speaker position of libsndfile's channel map, as WAVE_FORMAT_EXTENSIBLE
// names it ("SL (side left)").
std::string speakerName(int position);

// Why a mono or stereo file's speakers cannot reach the layout's inputs (""
// when they can): a mono file's one channel is fed to C, so it must name no
// speaker, the centre or mono; a stereo file's must be none or front left
// and right. Named as a surround file's are: "channel 1 of NAME is LFE, which
// no input of the mono layout takes; ...".
std::string plainSpeakerProblem(SNDFILE* f, int channels, const std::string& name);

} // namespace qprender
