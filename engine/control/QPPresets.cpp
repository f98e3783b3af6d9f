/*
 * Finds the ambience preset for a room and input layout and turns it into a complete, bounded
 * state record. LoadAmbiencePreset builds the file name from RoomName and LayoutWord, tries that
 * file in the bundle's folder through readPresetFile, and otherwise falls back to the embedded
 * table. Both byte sources pass through BuildPresetRecord, which overlays the bytes on the default
 * record and then runs group completion and Sanitize. The caller then copies the preset fields
 * into its live record with TakePresetFields. Nothing keeps state between calls.
 */
#include "QPPresets.h"

#include "BinaryData_presets.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace QPPresets {

namespace {

constexpr const char* s_roomNames[QPState::kNumRooms] = {"Small", "Medium", "Large", "Open"};

// Embedded presets by layout (Mono, Stereo, Surround) and room.
struct SEmbedded
{
    const unsigned char* data;
    int size;
};
// Rows follow the order Mono, Stereo, Surround. EmbeddedPreset sends input modes 2 and 3 both to
// row 2, so four modes need only three rows.
constexpr SEmbedded s_embedded[3][QPState::kNumRooms] = {
    {{BinaryData::QPSmallMono_amb, BinaryData::QPSmallMono_ambSize},
     {BinaryData::QPMediumMono_amb, BinaryData::QPMediumMono_ambSize},
     {BinaryData::QPLargeMono_amb, BinaryData::QPLargeMono_ambSize},
     {BinaryData::QPOpenMono_amb, BinaryData::QPOpenMono_ambSize}},
    {{BinaryData::QPSmallStereo_amb, BinaryData::QPSmallStereo_ambSize},
     {BinaryData::QPMediumStereo_amb, BinaryData::QPMediumStereo_ambSize},
     {BinaryData::QPLargeStereo_amb, BinaryData::QPLargeStereo_ambSize},
     {BinaryData::QPOpenStereo_amb, BinaryData::QPOpenStereo_ambSize}},
    {{BinaryData::QPSmallSurround_amb, BinaryData::QPSmallSurround_ambSize},
     {BinaryData::QPMediumSurround_amb, BinaryData::QPMediumSurround_ambSize},
     {BinaryData::QPLargeSurround_amb, BinaryData::QPLargeSurround_ambSize},
     {BinaryData::QPOpenSurround_amb, BinaryData::QPOpenSurround_ambSize}},
};

// Checked at compile time so that EmbeddedPreset can report kEmbeddedPresetSize for every entry
// without reading the stored size.
constexpr bool allEmbeddedSized()
{
    for (const auto& layout : s_embedded)
        for (const auto& preset : layout)
            if (preset.size != static_cast<int>(kEmbeddedPresetSize))
                return false;
    return true;
}
static_assert(allEmbeddedSized(), "every embedded preset holds the first 2016 bytes of a record");

enum class EFileRead
{
    missing, // no regular file of that name
    read,    // read (size may still be unusable)
};

// Reads a preset file into `buffer`, at most kMaxPresetSize + 1 bytes so that
// an oversized file is seen as such without reading it whole. A file that
// exists but cannot be read counts as empty.
EFileRead readPresetFile(const std::filesystem::path& path, std::array<unsigned char, kMaxPresetSize + 1>& buffer,
                         std::size_t& size)
{
    size = 0;
    std::error_code ec;
    // A directory, or nothing at the path, gives missing, which lets the caller fall back to the
    // embedded preset. A failed check also lands here, because is_regular_file then reports false.
    if (!std::filesystem::is_regular_file(path, ec))
        return EFileRead::missing;
    const auto declared = std::filesystem::file_size(path, ec);
    if (ec)
        return EFileRead::read;
    if (declared > kMaxPresetSize)
    {
        // The declared size is reported without reading the file. A 5000-byte file, for example,
        // returns size 5000, and the record is never built.
        size = static_cast<std::size_t>(declared);
        return EFileRead::read;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return EFileRead::read;
    // Asks for one byte more than a record, and gcount gives what was actually read. A file that
    // grew past a record after file_size reads as kMaxPresetSize + 1 bytes and is still refused.
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    size = static_cast<std::size_t>(in.gcount());
    return EFileRead::read;
}

} // namespace

const char* RoomName(int room) noexcept
{
    return room >= 0 && room < QPState::kNumRooms ? s_roomNames[room] : "";
}

const char* LayoutWord(int inputMode) noexcept
{
    if (inputMode < 0)
        return "";
    if (inputMode == 0)
        return "Mono";
    return inputMode == 1 ? "Stereo" : "Surround";
}

std::string PresetFileName(int room, int inputMode)
{
    // Room 1 with mode 1 gives "QPMediumStereo.amb". An out-of-range room or a negative mode
    // leaves its part empty: room 7 with mode 0 gives "QPMono.amb".
    return std::string("QP") + RoomName(room) + LayoutWord(inputMode) + ".amb";
}

std::string BundleFolder(const std::string& bundlePath)
{
    // A backslash anywhere wins over forward slashes. "C:\Plugins\QP.vst3" gives "C:\Plugins\",
    // and "/usr/lib/QP.vst3" gives "/usr/lib/".
    auto cut = bundlePath.find_last_of('\\');
    if (cut == std::string::npos)
        cut = bundlePath.find_last_of('/');
    return cut == std::string::npos ? std::string() : bundlePath.substr(0, cut + 1);
}

SPresetBytes EmbeddedPreset(int room, int inputMode) noexcept
{
    if (room < 0 || room >= QPState::kNumRooms || inputMode < 0 || inputMode >= QPState::kNumInputModes)
        return {nullptr, 0};
    const SEmbedded& e = s_embedded[inputMode < 2 ? inputMode : 2][room];
    if (e.data == nullptr)
        return {nullptr, 0};
    return {e.data, kEmbeddedPresetSize};
}

bool BuildPresetRecord(const void* data, std::size_t size, SQPState& work) noexcept
{
    if (data == nullptr || size == 0 || size > kMaxPresetSize)
        return false;
    // Bytes past size keep the default. A 2016-byte embedded preset, for example, leaves
    // nPanelIndex (offset 2016) at its default.
    SQPState record = QPState::s_StateDefault;
    std::memcpy(&record, data, size);
    // Completion runs before Sanitize, so the copied group entries are bounded too. Both steps
    // work on the local copy, so work changes only on success.
    QPState::FixTHCInState(record);
    QPState::Sanitize(record);
    work = record;
    return true;
}

void TakePresetFields(const SQPState& preset, SQPState& live) noexcept
{
    live.nTapTableIndex = preset.nTapTableIndex;
    live.fTapSpread = preset.fTapSpread;
    std::memcpy(live.fDryDb, preset.fDryDb, sizeof live.fDryDb);
    std::memcpy(live.fEarlyDb, preset.fEarlyDb, sizeof live.fEarlyDb);
    live.nLateRoom = preset.nLateRoom;
    live.fLatePreDelayMs = preset.fLatePreDelayMs;
    live.fLateXFeedDelayMs = preset.fLateXFeedDelayMs;
    std::memcpy(live.fLatePostDelayMs, preset.fLatePostDelayMs, sizeof live.fLatePostDelayMs);
    live.fLateRT60 = preset.fLateRT60;
    live.fLateRTLowFac = preset.fLateRTLowFac;
    live.fLateRTHiFac = preset.fLateRTHiFac;
    live.fLateLowpassKHz = preset.fLateLowpassKHz;
    std::memcpy(live.fLateGainDb, preset.fLateGainDb, sizeof live.fLateGainDb);
    // At most 255 characters, the last byte forced to NUL.
    std::memset(live.szZirFile, 0, sizeof live.szZirFile);
    // Copies at most 255 characters into the zeroed array, so the name ends in NUL even when the
    // preset's array holds none.
    std::memcpy(live.szZirFile, preset.szZirFile, strnlen(preset.szZirFile, sizeof live.szZirFile - 1));
    std::memcpy(live.fConvGainDb, preset.fConvGainDb, sizeof live.fConvGainDb);
    live.fFrontDelayMs = preset.fFrontDelayMs;
    live.fFrontGainDb = preset.fFrontGainDb;
    live.fBackDelayMs = preset.fBackDelayMs;
    live.fBackGainDb = preset.fBackGainDb;
    live.fLateFB = preset.fLateFB;
}

SPresetLoad LoadAmbiencePreset(const std::string& folder, int room, int inputMode, SQPState& work)
{
    if (!folder.empty())
    {
        std::string path = folder;
        if (path.back() != '/' && path.back() != '\\')
            path += '/';
        path += PresetFileName(room, inputMode);
        std::array<unsigned char, kMaxPresetSize + 1> buffer;
        std::size_t size = 0;
        // Any regular file of that name decides the outcome, even an unreadable or oversized one.
        // In that case built is false and the embedded preset is not tried.
        if (readPresetFile(path, buffer, size) == EFileRead::read)
            return {EPresetSource::file, size, BuildPresetRecord(buffer.data(), size, work)};
    }
    const SPresetBytes embedded = EmbeddedPreset(room, inputMode);
    if (embedded.data == nullptr)
        return {EPresetSource::none, 0, false};
    return {EPresetSource::embedded, embedded.size, BuildPresetRecord(embedded.data, embedded.size, work)};
}

} // namespace QPPresets
