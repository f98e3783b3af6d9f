// libFuzzer target for the ambience preset loader: arbitrary bytes as an
// embedded preset and as a preset file beside the bundle. Whatever the bytes,
// a built record must have every selecting field in range, finite values,
// group completion in place and a bare, terminated file name, and the file
// path must agree with the in-memory path.
#include "QPPresets.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Prints the broken rule by name on stderr and aborts, which libFuzzer reports as a crash and
// saves with the input that caused it.
void require(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "preset invariant broken: %s\n", what);
        std::abort();
    }
}

// True when each of the n floats from v on is neither infinite nor NaN; an n of 0 gives true.
bool finite(const float* v, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

// Checks a record against the ranges the loader must keep; the first failure aborts through
// require, naming the group of fields.
void checkRecord(const SQPState& s)
{
    require(s.nInputMode >= 0 && s.nInputMode <= 3, "input mode");
    require(s.nOutputMode >= 0 && s.nOutputMode <= 6, "output mode");
    require(s.nCenterMode >= 0 && s.nCenterMode <= 5, "centre mode");
    for (int i = 0; i < kNumLabels; ++i)
    {
        require(s.nInputRouting[i] >= -1 && s.nInputRouting[i] <= 15, "input routing");
        require(s.nOutputRouting[i] >= -1 && s.nOutputRouting[i] <= 15, "output routing");
    }
    // The tap table index takes only 1 or 2; 0 is refused like any other value.
    require(s.nTapTableIndex == 1 || s.nTapTableIndex == 2, "tap table");
    require(s.nLateRoom >= 0 && s.nLateRoom <= 2, "late room");
    require(s.nRoomIndex >= 0 && s.nRoomIndex <= 3, "room");
    require(s.bConvolutionOn <= 1 && s.bLateOn <= 1 && s.bTapDelayOn <= 1, "flags");
    require(QPState::IsBareFileName(s.szZirFile, sizeof s.szZirFile), "file name");
    require(finite(&s.fTapSpread, 1) && finite(s.fDryDb, 9) && finite(s.fEarlyDb, 9) && finite(s.fLatePostDelayMs, 9) &&
                finite(s.fLateGainDb, 9) && finite(s.fConvGainDb, 9) && finite(&s.fLateRT60, 1) &&
                finite(&s.fLateRTLowFac, 1) && finite(&s.fLateRTHiFac, 1) && finite(&s.fLateLowpassKHz, 1) &&
                finite(&s.fLatePreDelayMs, 1) && finite(&s.fLateXFeedDelayMs, 1) && finite(&s.fFrontDelayMs, 1) &&
                finite(&s.fFrontGainDb, 1) && finite(&s.fBackDelayMs, 1) && finite(&s.fBackGainDb, 1) &&
                finite(&s.fLateFB, 1),
            "finite values");
    // Exact equality: the completed entries must hold the very values of their sources, index 5
    // that of 4 and 6 that of 3.
    require(s.fDryDb[5] == s.fDryDb[4] && s.fDryDb[6] == s.fDryDb[3], "completion");
    require(s.fLateGainDb[7] == s.fLateGainDb[4] && s.fLateGainDb[8] == s.fLateGainDb[2], "late completion");
}

// The folder is made once, by the static local's initializer on the first call; later calls return
// the same path. mkdtemp fills in the six X's in place, which is why pattern is a writable array.
const std::filesystem::path& folder()
{
    static const std::filesystem::path dir = [] {
        char pattern[] = "/tmp/qp_preset_fuzz_XXXXXX";
        const char* made = mkdtemp(pattern);
        require(made != nullptr, "temporary folder");
        return std::filesystem::path(made);
    }();
    return dir;
}

// Registered with atexit, so the folder and any file left in it are removed when the fuzzer exits
// normally.
void removeFolder() { std::filesystem::remove_all(folder()); }

} // namespace

// Makes the folder before any input runs, so a failing mkdtemp aborts at start and not in the
// middle of a run.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    folder();
    std::atexit(removeFolder);
    return 0;
}

// Each input is tried twice, as embedded preset bytes and as a file the loader finds in the
// folder, and both ways must agree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SQPState work = QPState::s_StateDefault;
    const bool built = QPPresets::BuildPresetRecord(data, size, work);
    // Building must succeed exactly when the size is from 1 to kMaxPresetSize; an empty input must
    // fail.
    require(built == (size >= 1 && size <= QPPresets::kMaxPresetSize), "size rule");
    if (built)
        checkRecord(work);

    SQPState live = QPState::s_StateDefault;
    // Even when building failed and work still holds the defaults, taking its preset fields into a
    // fresh default state must give a valid record.
    QPPresets::TakePresetFields(work, live);
    checkRecord(live);

    // The same bytes as a file beside the bundle, for room and layout taken
    // from the first byte.
    const int room = size > 0 ? data[0] % 4 : 1;
    // Bits 0 and 1 of the first byte choose the room, bits 2 and 3 the mode: byte 0x0E gives room
    // 2 and mode 3. An empty input uses room 1 and mode 1.
    const int mode = size > 0 ? (data[0] >> 2) % 4 : 1;
    const auto path = folder() / QPPresets::PresetFileName(room, mode);
    // When the file cannot be opened, the file half of the test is skipped for this input.
    if (std::FILE* f = std::fopen(path.c_str(), "wb"))
    {
        // A zero-size input leaves an empty file, without calling fwrite.
        const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
        std::fclose(f);
        require(written, "writing the preset file");
        SQPState fromFile = QPState::s_StateDefault;
        const auto load = QPPresets::LoadAmbiencePreset(folder().string(), room, mode, fromFile);
        // A preset file beside the bundle must be chosen over the embedded one, and the loader
        // must apply the same size rule to it.
        require(load.source == QPPresets::EPresetSource::file, "file wins");
        require(load.built == built, "file and memory agree on the size rule");
        if (built)
            require(std::memcmp(&fromFile, &work, sizeof work) == 0, "file and memory give the same record");
        // Removed after each input so the folder holds no file from an earlier one.
        std::filesystem::remove(path);
    }
    return 0;
}
