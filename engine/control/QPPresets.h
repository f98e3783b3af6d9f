#pragma once
// Ambience presets: one per room (Small, Medium, Large, Open) and input
// layout (Mono, Stereo, Surround).
//
// A preset is the first 1..2020 bytes of a state record (QPState.h). It is
// looked up first as a file beside the plug-in bundle, named for example
// "QPMediumStereo.amb", then among the twelve embedded presets (2016 bytes
// each). The bytes overwrite the start of a copy of the default record, the
// rest keeps the default, group completion runs, and every field is bounded
// (QPState::Sanitize); of the result only the preset fields are taken into
// the live record (TakePresetFields): tap table and spread, dry and early
// gains, the late-reverberation values, the impulse-response file name, the
// convolution gains and the surround-input delays and gains. A preset's
// modes, routing and parameter values are never taken.
//
// Threading: everything here may run on any thread but the audio thread
// (the file lookup touches the disk). Nothing keeps state.

#include "QPState.h"

#include <cstddef>
#include <string>

namespace QPPresets {

// Largest preset (a whole record) and the size of every embedded preset.
inline constexpr std::size_t kMaxPresetSize = sizeof(SQPState);
inline constexpr std::size_t kEmbeddedPresetSize = 2016;

// "Small", "Medium", "Large", "Open" for rooms 0..3, "" for any other room.
const char* RoomName(int room) noexcept;
// "Mono" for input mode 0, "Stereo" for 1, "Surround" for 2 and above, ""
// for a negative mode.
const char* LayoutWord(int inputMode) noexcept;
// "QP" + room name + layout word + ".amb", e.g. "QPMediumStereo.amb".
std::string PresetFileName(int room, int inputMode);

// The folder that holds a bundle, with its separator: the bundle path cut
// after its last '\\', or when it holds none after its last '/'; "" when it
// holds neither.
std::string BundleFolder(const std::string& bundlePath);

// An embedded preset: 2016 bytes for rooms 0..3 and input modes 0..3 (modes
// 2 and 3 share the Surround set), else data null and size 0.
struct SPresetBytes
{
    const unsigned char* data; // preset bytes, null when there is none
    std::size_t size;          // bytes at data
};
SPresetBytes EmbeddedPreset(int room, int inputMode) noexcept;

// Builds the record a preset stands for: the default record, its start
// replaced by the preset's bytes, completed and bounded. Returns false and
// leaves `work` untouched for a preset of 0 or more than 2020 bytes.
bool BuildPresetRecord(const void* data, std::size_t size, SQPState& work) noexcept;

// Copies the preset fields of a built record into the live record. The
// file name arrives terminated and bare (BuildPresetRecord saw to it).
void TakePresetFields(const SQPState& preset, SQPState& live) noexcept;

enum class EPresetSource
{
    file,     // a file beside the bundle
    embedded, // the embedded preset of the room and layout
    none,     // neither exists
};

struct SPresetLoad
{
    EPresetSource source; // where the preset came from
    std::size_t size;     // its size in bytes (for a file: as far as it was read)
    bool built;           // false when none exists or its size is 0 or above 2020
};

// Finds the preset of (room, inputMode) and builds its record into `work`
// (untouched unless `built`). `folder` is the folder that holds the bundle
// (BundleFolder); an empty folder skips the file lookup. A regular file of
// the preset's name wins over the embedded preset even when its size makes
// it unusable: it then changes nothing. The file's size is checked before
// it is read, and no more than 2021 bytes are ever read.
SPresetLoad LoadAmbiencePreset(const std::string& folder, int room, int inputMode, SQPState& work);

} // namespace QPPresets
