/*
 * Opens an input sound file for a render: a regular file is read where it is, anything else
 * through an InputCopy that first keeps kSniffBytes, is checked by libsndfile and is then kept up
 * to what a WAV output can hold. RenderInput's constructor stores the header in first, and path
 * names the copy only after keepAll. readFrames reads every frame into floats with stop checks,
 * shortFileWarning compares what was read with a WAV or AIFF header parsed here by hand, and
 * plainSpeakerProblem refuses a mono or stereo file whose channel map names other speakers.
 */
#include "renderinput.h"

#include "renderguard.h"
#include "renderio.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace qprender {

namespace {

// Bytes a sample takes in the file: what a PCM or float format stores; a
// compressed one stores less than its samples decoded to 32 bits.
unsigned bytesPerSample(int format)
{
    // Only the subtype bits count, as the container does not change a sample's size: a 24-bit PCM
    // WAV gives 3.
    switch (format & SF_FORMAT_SUBMASK)
    {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return 1;
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 4;
    }
}

// Reads bytes from b at `at`, least significant first; at + bytes must lie within b. Bytes 10 00
// 00 00 give 16.
uint64_t little(const std::string& b, size_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<uint64_t>(static_cast<unsigned char>(b[at + static_cast<size_t>(i)])) << (8 * i);
    return v;
}

// Most significant first: bytes 00 00 00 10 give 16.
uint64_t big(const std::string& b, size_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
    return v;
}

// What the header of a WAV (RIFF, RF64) or AIFF file says: its frames, and
// for WAV the bytes its samples take in the file (to see a frame cut short).
struct SDeclared
{
    uint64_t frames = 0;
    // dataStart is the offset of the first sample byte; frameBytes is the fmt chunk's block align,
    // the bytes of one frame (4 for 16-bit stereo).
    uint64_t dataBytes = 0, dataStart = 0, frameBytes = 0; // WAV only
};

// Only the first 64 KiB are read, so a data or COMM chunk that starts further in is not found and
// nullopt results.
std::optional<SDeclared> declared(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::string head(1 << 16, '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(f.gcount()));
    if (head.size() < 12)
        return std::nullopt;
    const std::string id = head.substr(0, 4), kind = head.substr(8, 4);
    if ((id == "RIFF" || id == "RF64") && kind == "WAVE")
    {
        SDeclared d;
        uint64_t ds64Data = 0;
        // Chunks are walked by their sizes, each padded to an even length: a 17-byte chunk at 12
        // moves on to 12 + 8 + 17 + 1 = 38.
        for (size_t at = 12; at + 8 <= head.size();)
        {
            const std::string chunk = head.substr(at, 4);
            const uint64_t size = little(head, at + 4, 4);
            if (chunk == "ds64" && at + 8 + 16 <= head.size())
                ds64Data = little(head, at + 8 + 8, 8);
            if (chunk == "fmt " && at + 8 + 14 <= head.size())
                d.frameBytes = little(head, at + 8 + 12, 2);
            if (chunk == "data")
            {
                // An RF64 file puts 0xFFFFFFFF in the data chunk's size and the real size in ds64;
                // a data chunk before any fmt chunk leaves no frame size and gives nullopt.
                d.dataBytes = id == "RF64" && size == 0xffffffffu ? ds64Data : size;
                d.dataStart = at + 8;
                if (d.frameBytes == 0)
                    return std::nullopt;
                d.frames = d.dataBytes / d.frameBytes;
                return d;
            }
            // A size larger than what was read moves at past head.size(), which ends the loop at
            // the next check.
            at += 8 + size + (size & 1);
        }
        return std::nullopt;
    }
    if (id == "FORM" && (kind == "AIFF" || kind == "AIFC"))
    {
        for (size_t at = 12; at + 8 <= head.size();)
        {
            const uint64_t size = big(head, at + 4, 4);
            if (head.compare(at, 4, "COMM") == 0 && at + 8 + 6 <= head.size())
            {
                SDeclared d;
                // The COMM body holds the channel count (2 bytes) and then the 32-bit frame count.
                d.frames = big(head, at + 8 + 2, 4);
                return d;
            }
            at += 8 + size + (size & 1);
        }
    }
    return std::nullopt;
}

} // namespace

RenderInput::RenderInput(const std::string& given, const std::string& folder, const std::string& shown)
    : name(shown.empty() ? given : shown)
{
    // readsInPlace throws for a folder or a path that cannot be stat'ed before anything is opened.
    if (readsInPlace(given))
    {
        path = given;
        // sf_open fills first with the header; the file is closed again, as reading happens later
        // through path.
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &first);
        if (f == nullptr)
            throw std::runtime_error("cannot read " + name + ": " + unopenedWhy(path, sf_strerror(nullptr)));
        sf_close(f);
        return;
    }
    copy = std::make_unique<InputCopy>(given, folder);
    // Only the first 1 MiB is kept for the check; whether the input ended by then is not needed
    // here.
    copy->keepUpTo(kSniffBytes);
    // What is not a sound file (/dev/zero, a text) is refused before more of
    // it is kept.
    SNDFILE* f = sf_open(copy->file().c_str(), SFM_READ, &first);
    if (f == nullptr)
        throw std::runtime_error("cannot read " + name + ": " + sf_strerror(nullptr));
    sf_close(f);
}

RenderInput::~RenderInput() = default;

// Does nothing for a file read in place or a copy that is already whole (path set).
void RenderInput::keepAll(int outputs)
{
    if (!copy || !path.empty())
        return;
    const size_t frames = floatWavMaxFrames(outputs);
    // The sniffed bytes plus the largest output's frames at the input's stored bytes per frame: 2
    // channels of 16-bit PCM take 4 bytes a frame. An input that ends under this sets path to the
    // copy; one that reaches it is refused.
    const unsigned long long limit = kSniffBytes
                                     + static_cast<unsigned long long>(frames)
                                           * static_cast<unsigned>(std::max(first.channels, 1))
                                           * bytesPerSample(first.format);
    if (!copy->keepUpTo(limit))
        throw std::runtime_error("cannot read " + name + ": it goes on past the " + std::to_string(frames)
                                 + " frames a WAV file of " + std::to_string(outputs)
                                 + " outputs holds (4 GiB); render it in parts");
    path = copy->file();
}

// Sizes the buffer from the header's frame count and reads 65536 frames at a time with a stop
// check before each; a read of 0 or an error ends early, the buffer is cut to what was read and
// that count is returned.
long readFrames(SNDFILE* f, const SF_INFO& info, std::vector<float>& out)
{
    const auto channels = static_cast<size_t>(std::max(info.channels, 1));
    // A negative frame count is taken as 0, so nothing is read.
    out = stoppableZeroes(static_cast<size_t>(std::max<sf_count_t>(info.frames, 0)) * channels);
    sf_count_t done = 0;
    while (done < info.frames)
    {
        stopIfAsked();
        const sf_count_t n = sf_readf_float(f, out.data() + static_cast<size_t>(done) * channels,
                                            std::min<sf_count_t>(info.frames - done, 1 << 16));
        if (n <= 0)
            break;
        done += n;
    }
    out.resize(static_cast<size_t>(done) * channels);
    return static_cast<long>(done);
}

// says is the larger of libsndfile's and the header's frame count; partial is the bytes past the
// last whole frame in the file.
std::string shortFileWarning(const std::string& path, const std::string& name, const SF_INFO& info, long held)
{
    uint64_t says = static_cast<uint64_t>(std::max<sf_count_t>(info.frames, 0));
    uint64_t partial = 0;
    // A length of 0 or near 4 GiB is what a writer that cannot seek back
    // (a pipe) puts there for "unknown".
    if (const auto d = declared(path); d && d->dataBytes != 0 && d->dataBytes < 0x7ffff000u)
    {
        says = std::max(says, d->frames);
        struct stat st
        {
        };
        if (d->frameBytes != 0 && ::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= d->dataStart)
        {
            // The bytes present are the smaller of what the header says and what follows
            // dataStart: with 1000 declared, 802 present and 4-byte frames, partial is 2.
            const uint64_t inFile = std::min(d->dataBytes, static_cast<uint64_t>(st.st_size) - d->dataStart);
            partial = inFile % d->frameBytes;
        }
    }
    // No warning when the frames read reach the declared count and no partial frame remains.
    if (says <= static_cast<uint64_t>(held) && partial == 0)
        return {};
    std::string line = "warning: " + name + " holds " + std::to_string(held) + " frames";
    if (partial != 0)
        line += " and " + std::to_string(partial) + " bytes of another";
    line += " where its header says " + std::to_string(says) + "; rendered the " + std::to_string(held);
    return line;
}

// A speaker's plain and front names map to one label; any number not listed is shown as an
// Ambisonic component.
std::string speakerName(int position)
{
    switch (position)
    {
    case SF_CHANNEL_MAP_MONO: return "mono";
    case SF_CHANNEL_MAP_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT: return "FL (front left)";
    case SF_CHANNEL_MAP_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT: return "FR (front right)";
    case SF_CHANNEL_MAP_CENTER:
    case SF_CHANNEL_MAP_FRONT_CENTER: return "FC (front centre)";
    case SF_CHANNEL_MAP_REAR_CENTER: return "BC (back centre)";
    case SF_CHANNEL_MAP_REAR_LEFT: return "BL (back left)";
    case SF_CHANNEL_MAP_REAR_RIGHT: return "BR (back right)";
    case SF_CHANNEL_MAP_LFE: return "LFE";
    case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: return "FLC (front left of centre)";
    case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: return "FRC (front right of centre)";
    case SF_CHANNEL_MAP_SIDE_LEFT: return "SL (side left)";
    case SF_CHANNEL_MAP_SIDE_RIGHT: return "SR (side right)";
    case SF_CHANNEL_MAP_TOP_CENTER: return "TC (top centre)";
    case SF_CHANNEL_MAP_TOP_FRONT_LEFT: return "TFL (top front left)";
    case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: return "TFR (top front right)";
    case SF_CHANNEL_MAP_TOP_FRONT_CENTER: return "TFC (top front centre)";
    case SF_CHANNEL_MAP_TOP_REAR_LEFT: return "TBL (top back left)";
    case SF_CHANNEL_MAP_TOP_REAR_RIGHT: return "TBR (top back right)";
    case SF_CHANNEL_MAP_TOP_REAR_CENTER: return "TBC (top back centre)";
    case SF_CHANNEL_MAP_INVALID: return "no speaker";
    default: return "an Ambisonic component";
    }
}

// Only mono and stereo files are checked; other channel counts and files without a channel map
// give no problem.
std::string plainSpeakerProblem(SNDFILE* f, int channels, const std::string& name)
{
    if (channels != 1 && channels != 2)
        return {};
    std::vector<int> map(static_cast<size_t>(channels));
    if (sf_command(f, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) != SF_TRUE)
        return {};
    const std::string layout = channels == 1 ? "mono" : "stereo";
    for (size_t c = 0; c < map.size(); ++c)
    {
        const int p = map[c];
        // Mono takes MONO, CENTER or FRONT_CENTER; stereo wants left on channel 1 and right on
        // channel 2, so a file mapped right, left fails at channel 1.
        const bool takes =
            channels == 1 ? p == SF_CHANNEL_MAP_MONO || p == SF_CHANNEL_MAP_CENTER || p == SF_CHANNEL_MAP_FRONT_CENTER
                          : (c == 0 ? p == SF_CHANNEL_MAP_LEFT || p == SF_CHANNEL_MAP_FRONT_LEFT
                                    : p == SF_CHANNEL_MAP_RIGHT || p == SF_CHANNEL_MAP_FRONT_RIGHT);
        if (!takes)
            return "channel " + std::to_string(c + 1) + " of " + name + " is " + speakerName(p)
                   + ", which no input of the " + layout + " layout takes ("
                   + (channels == 1 ? "its input is C" : "its inputs are L and R")
                   + "); render a file of the layout's speakers";
    }
    return {};
}

} // namespace qprender
