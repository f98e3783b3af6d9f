#include "renderio.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace qprender {

namespace {

static_assert(std::endian::native == std::endian::little, "the samples are written as they lie in memory");

// The plug-in's labels in the order of its state's OutputRouting_<index>,
// with their WAVE_FORMAT_EXTENSIBLE speaker bits (0: no standard position).
enum Label
{
    L,
    R,
    C,
    LFE,
    Ls,
    Rs,
    Lb,
    Rb,
    Cs,
    HL,
    HR,
    HC,
    HLs,
    HRs,
    HCs,
    T,
    LF2,
    kLabels
};

constexpr uint32_t kSpeaker[kLabels] = {
    0x1,     // L    front left
    0x2,     // R    front right
    0x4,     // C    front centre
    0x8,     // LFE  low frequency
    0x200,   // Ls   side left
    0x400,   // Rs   side right
    0x10,    // Lb   back left
    0x20,    // Rb   back right
    0x100,   // Cs   back centre
    0x1000,  // HL   top front left
    0x4000,  // HR   top front right
    0x2000,  // HC   top front centre
    0x8000,  // HLs  top back left
    0x20000, // HRs  top back right
    0x10000, // HCs  top back centre
    0x800,   // T    top centre
    0,       // LF2  a second LFE
};

// The integer value of attribute `name` of the state's element.
std::optional<long> attribute(std::string_view xml, const std::string& name)
{
    const std::string key = " " + name + "=\"";
    const size_t at = xml.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    size_t i = at + key.size();
    const bool negative = i < xml.size() && xml[i] == '-';
    i += negative ? 1 : 0;
    long value = 0;
    size_t digits = 0;
    for (; i < xml.size() && xml[i] >= '0' && xml[i] <= '9' && digits < 9; ++i, ++digits)
        value = value * 10 + (xml[i] - '0');
    if (digits == 0 || i >= xml.size() || xml[i] != '"')
        return std::nullopt;
    return negative ? -value : value;
}

void put16(std::vector<unsigned char>& out, uint32_t v)
{
    out.push_back(static_cast<unsigned char>(v & 0xff));
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
}

void put32(std::vector<unsigned char>& out, uint32_t v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

void putId(std::vector<unsigned char>& out, const char* id) { out.insert(out.end(), id, id + 4); }

} // namespace

bool parseParamChange(const std::string& text, bool withFrame, std::vector<ParamChange>& out)
{
    long frame = 0;
    size_t from = 0;
    char* end = nullptr;
    if (withFrame)
    {
        const size_t colon = text.find(':');
        if (colon == std::string::npos)
            return false;
        frame = std::strtol(text.c_str(), &end, 10);
        if (end != text.c_str() + colon || frame < 0)
            return false;
        from = colon + 1;
    }
    const size_t eq = text.find('=', from);
    if (eq == std::string::npos)
        return false;
    const long index = std::strtol(text.c_str() + from, &end, 10);
    if (end != text.c_str() + eq || index < 0 || index > std::numeric_limits<int>::max())
        return false;
    const float value = std::strtof(text.c_str() + eq + 1, &end);
    if (*end != '\0')
        return false;
    out.push_back({frame, static_cast<int>(index), value});
    return true;
}

const std::vector<int>& layoutLabels(int mode)
{
    static const std::vector<int> layouts[7] = {
        {L, R, C, LFE, Ls, Rs},
        {L, R, C, LFE, Ls, Rs, HL, HR, HLs, HRs},
        {L, R, C, LFE, Ls, Rs, HL, HR, HLs, HRs, T},
        {L, R, C, LFE, Ls, Rs, HL, HR, HLs, HRs, T, HC},
        {L, R, C, LFE, Ls, Rs, HL, HR, HLs, HRs, T, HC, Cs, HCs},
        {L, R, C, LFE, Ls, Rs, Lb, Rb, HL, HR, HLs, HRs},
        {L, R, C, LFE, Ls, Rs, Lb, Rb, HL, HR, HLs, HRs, T, HC},
    };
    return layouts[std::clamp(mode, 0, 6)];
}

uint32_t speakerMask(std::string_view stateXml, int outputs)
{
    const auto mode = attribute(stateXml, "Output_Mode");
    if (!mode)
        return 0;
    // A stored 0 runs as 1.
    const std::vector<int>& labels = layoutLabels(*mode == 0 ? 1 : static_cast<int>(std::clamp(*mode, 0L, 6L)));
    if (static_cast<int>(labels.size()) > outputs)
        return 0;
    // The label on each of the first outputs.
    std::vector<int> onOutput(labels.size(), -1);
    for (const int l : labels)
    {
        const auto out = attribute(stateXml, "OutputRouting_" + std::to_string(static_cast<int>(l)));
        if (!out || *out < 0 || *out >= static_cast<long>(labels.size()) || onOutput[static_cast<size_t>(*out)] != -1)
            return 0;
        onOutput[static_cast<size_t>(*out)] = l;
    }
    uint32_t mask = 0, last = 0;
    for (const int l : onOutput)
    {
        const uint32_t bit = kSpeaker[l];
        if (bit == 0 || bit <= last)
            return 0;
        mask |= bit;
        last = bit;
    }
    return mask;
}

bool writeFloatWav(const std::string& path, const float* interleaved, size_t frames, int channels, int rate,
                   uint32_t mask)
{
    if (channels < 1 || channels > 0xffff || rate < 1)
        return false;
    const uint64_t frameBytes = 4ull * static_cast<uint64_t>(channels);
    const uint64_t dataBytes = frameBytes * frames;
    constexpr uint64_t kHeader = 12 + 8 + 42 + 8 + 4 + 8;
    if (dataBytes + kHeader - 8 > std::numeric_limits<uint32_t>::max()
        || frameBytes * static_cast<uint64_t>(rate) > std::numeric_limits<uint32_t>::max())
        return false;

    std::vector<unsigned char> h;
    putId(h, "RIFF");
    put32(h, static_cast<uint32_t>(dataBytes + kHeader - 8));
    putId(h, "WAVE");
    putId(h, "fmt ");
    put32(h, 42);
    put16(h, 0xfffe); // WAVE_FORMAT_EXTENSIBLE
    put16(h, static_cast<uint32_t>(channels));
    put32(h, static_cast<uint32_t>(rate));
    put32(h, static_cast<uint32_t>(frameBytes * static_cast<uint64_t>(rate)));
    put16(h, static_cast<uint32_t>(frameBytes));
    put16(h, 32);
    // The extension: its 22 bytes, then two zero bytes (size 24). SoX, once
    // it has read the extension, reads a second extension size for a float
    // sub-format and warns when the chunk ends there; readers that follow
    // the format skip what an extension holds past its 22 bytes.
    put16(h, 24);
    put16(h, 32); // valid bits
    put32(h, mask);
    // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
    const unsigned char floatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
    h.insert(h.end(), floatGuid, floatGuid + 16);
    put16(h, 0);
    putId(h, "fact"); // required beside a format other than PCM
    put32(h, 4);
    put32(h, static_cast<uint32_t>(std::min<uint64_t>(frames, std::numeric_limits<uint32_t>::max())));
    putId(h, "data");
    put32(h, static_cast<uint32_t>(dataBytes));

    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    if (ok && dataBytes > 0)
        ok = std::fwrite(interleaved, 1, static_cast<size_t>(dataBytes), f) == dataBytes;
    return std::fclose(f) == 0 && ok;
}

} // namespace qprender
