// Ambience presets: names, the embedded set, files beside the bundle and
// which fields a preset may change.
#include "QPPresets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace state_presets_test {
using namespace QPPresets;

namespace {

// A fresh folder standing for the one that holds the bundle.
class PresetFolder : public testing::Test
{
protected:
    // Creates a fresh, uniquely named folder under the temp directory: mkdtemp replaces the six
    // X's in the writable pattern in place, and a failure stops the test before any preset is
    // written.
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qp_presets_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    // Removes the folder with everything written or created in it, directories included, so no
    // preset file carries over to the next test.
    void TearDown() override { fs::remove_all(folder); }

    // Writes size raw bytes under name, replacing any earlier file of that name; with size zero it
    // leaves an empty file, which the size rules treat as a preset of bad size.
    void write(const std::string& name, const void* data, std::size_t size)
    {
        std::ofstream out(folder / name, std::ios::binary);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    fs::path folder;
};

// Byte ranges of the fields a preset load takes.
struct Range
{
    // Byte offset and length within SQPState; byte i is inside when offset <= i < offset + size.
    std::size_t offset, size;
};
// Sizes are byte counts: 4 is one scalar, 36 is nine floats (one per effect group), and 16, 20 and
// 256 run from the named field on past it. SizeRules and isPresetByte judge every byte of the
// record by this table, so it has to match what TakePresetFields copies.
const Range s_presetFields[] = {
    {offsetof(SQPState, nTapTableIndex), 4},    {offsetof(SQPState, fTapSpread), 4},
    {offsetof(SQPState, fDryDb), 36},           {offsetof(SQPState, fEarlyDb), 36},
    {offsetof(SQPState, nLateRoom), 4},         {offsetof(SQPState, fLatePreDelayMs), 4},
    {offsetof(SQPState, fLateXFeedDelayMs), 4}, {offsetof(SQPState, fLatePostDelayMs), 36},
    {offsetof(SQPState, fLateRT60), 16},        {offsetof(SQPState, fLateGainDb), 36},
    {offsetof(SQPState, szZirFile), 256},       {offsetof(SQPState, fConvGainDb), 36},
    {offsetof(SQPState, fFrontDelayMs), 20},
};

// Linear scan over the table: true as soon as any range holds i, false for a byte outside them
// all.
bool isPresetByte(std::size_t i)
{
    for (const Range& r : s_presetFields)
        if (i >= r.offset && i < r.offset + r.size)
            return true;
    return false;
}

// A whole record that differs from the default in every field, with values
// still inside every range.
SQPState everythingChanged()
{
    // Starts from the default and adds one to every byte (unsigned, so 0xFF wraps to 0x00); the
    // lines after it then set by hand the fields whose bumped value could leave a range.
    SQPState s = QPState::s_StateDefault;
    auto* bytes = reinterpret_cast<unsigned char*>(&s);
    for (std::size_t i = 0; i < sizeof s; ++i)
        bytes[i] = static_cast<unsigned char>(bytes[i] + 1); // small float changes, ints + 1
    // Modes, chosen so each differs from the default and stays in range.
    s.nInputMode = 3;
    s.nOutputMode = 6;
    s.nCenterMode = 5;
    // Routing entries count down 15, 14, ... 0 and repeat every sixteen labels, so label 16 gets
    // 15 again.
    for (int i = 0; i < kNumLabels; ++i)
        s.nInputRouting[i] = s.nOutputRouting[i] = 15 - (i % 16);
    s.nTapTableIndex = 1;
    s.nLateRoom = 2;
    s.nRoomIndex = 3;
    s.nPanelIndex = 1;
    // Clears all 256 bytes before copying, so the bytes after the terminator are zero rather than
    // bumped leftovers; SizeRules compares those bytes one by one.
    std::memset(s.szZirFile, 0, sizeof s.szZirFile);
    std::strcpy(s.szZirFile, "Custom.zir");
    // Per-group values shifted by the group index, e.g. group 2 gets dry -22, early -32, post
    // delay 42 ms.
    for (int g = 0; g < kNumEffectGroups; ++g)
    {
        s.fDryDb[g] = -20.0f - static_cast<float>(g);
        s.fEarlyDb[g] = -30.0f - static_cast<float>(g);
        s.fLatePostDelayMs[g] = 40.0f + static_cast<float>(g);
        s.fLateGainDb[g] = -10.0f - static_cast<float>(g);
        s.fConvGainDb[g] = -5.0f - static_cast<float>(g);
    }
    // Makes the record keep the completion rules a load applies (HC follows HL/HR, CS follows
    // LS/RS), so a build leaves these values as they are and the byte comparison can expect the
    // preset's own bytes.
    QPState::FixTHCInState(s);
    return s;
}

TEST(PresetNames, FileNamesAndFolders)
{
    // Room 4 has no room part in its name and mode -1 no layout part.
    const std::tuple<int, int, const char*> names[] = {
        {0, 0, "QPSmallMono.amb"},    {1, 1, "QPMediumStereo.amb"}, {2, 2, "QPLargeSurround.amb"},
        {3, 3, "QPOpenSurround.amb"}, {4, 1, "QPStereo.amb"},       {1, -1, "QPMedium.amb"},
    };
    for (const auto& [room, mode, name] : names)
        EXPECT_EQ(PresetFileName(room, mode), name);

    const std::pair<const char*, const char*> folders[] = {
        {"/Library/Audio/Plug-Ins/VST3/Quin-Tara Pro 3D.vst3", "/Library/Audio/Plug-Ins/VST3/"},
        {"C:\\Plugins\\QP.aaxplugin", "C:\\Plugins\\"},
        {"a\\b/c.vst3", "a\\"},
        {"bundle.lv2", ""},
        {"", ""},
    };
    // A path with no separator, or an empty one, gives an empty folder.
    for (const auto& [path, folder] : folders)
        EXPECT_EQ(BundleFolder(path), folder) << path;
}

TEST(PresetEmbedded, TwelvePresetsOfTheRoomAndLayout)
{
    struct Room
    {
        const char* zir;
        int lateRoom;
        float spread, rt60, lowFac, hiFac, lowpass;
        std::vector<float> post;
    };
    // Columns: room file, late room, tap spread, RT60, low and high RT factors, low-pass in kHz,
    // then the nine post delays in ms.
    const Room rooms[4] = {
        {"QPSmall.zir", 0, 1.0f, 0.68f, 2.6f, 0.38f, 8, {10, 0, 10, 7, 13, 13, 7, 13, 10}},
        {"QPMedium.zir", 1, 1.0f, 0.86f, 4.1f, 0.27f, 12, {10, 0, 15, 10, 20, 20, 10, 20, 15}},
        {"QPLarge.zir", 2, 1.0f, 1.0f, 6.0f, 0.18f, 10, {10, 0, 20, 15, 25, 25, 15, 25, 20}},
        {"QPOpen.zir", 2, 2.5f, 0.76f, 1.0f, 0.28f, 13, {10, 0, 41, 32, 50, 50, 32, 50, 41}},
    };
    for (int room = 0; room < 4; ++room)
    {
        for (int mode = 0; mode < 4; ++mode)
        {
            SCOPED_TRACE(testing::Message() << "room " << room << " mode " << mode);
            // Modes 0 to 3 give sixteen lookups per room set but twelve distinct presets, since
            // 5.1 and 7.1 share one.
            const SPresetBytes bytes = EmbeddedPreset(room, mode);
            ASSERT_NE(bytes.data, nullptr);
            // Four bytes short of the 2020-byte record, which is why the field checked at the end
            // comes from the default.
            EXPECT_EQ(bytes.size, 2016u);
            SQPState p{};
            ASSERT_TRUE(BuildPresetRecord(bytes.data, bytes.size, p));
            const Room& r = rooms[room];
            EXPECT_STREQ(p.szZirFile, r.zir);
            EXPECT_EQ(p.nLateRoom, r.lateRoom);
            EXPECT_EQ(p.fTapSpread, r.spread);
            EXPECT_EQ(p.fLateRT60, r.rt60);
            EXPECT_EQ(p.fLateRTLowFac, r.lowFac);
            EXPECT_EQ(p.fLateRTHiFac, r.hiFac);
            EXPECT_EQ(p.fLateLowpassKHz, r.lowpass);
            EXPECT_EQ(std::vector<float>(p.fLatePostDelayMs, p.fLatePostDelayMs + 9), r.post);
            EXPECT_EQ(p.nTapTableIndex, 2);
            EXPECT_EQ(p.fLatePreDelayMs, 2.0f);
            EXPECT_EQ(p.fLateXFeedDelayMs, 1.0f);
            EXPECT_EQ(p.fLateFB, 0.0f);
            EXPECT_EQ(p.fFrontDelayMs, p.fBackDelayMs);
            EXPECT_EQ(p.fFrontGainDb, p.fBackGainDb);
            // Surround layouts have no front delay and a front gain between -18 and -16 dB; mono
            // and stereo use 8 ms and -10 dB, except stereo Small at -6 dB and stereo Large at -9
            // dB.
            if (mode >= 2)
            {
                EXPECT_EQ(p.fFrontDelayMs, 0.0f);
                EXPECT_GE(p.fFrontGainDb, -18.0f);
                EXPECT_LE(p.fFrontGainDb, -16.0f);
            }
            else
            {
                EXPECT_EQ(p.fFrontDelayMs, 8.0f);
                const float gain = mode == 1 && room == 0 ? -6.0f : (mode == 1 && room == 2 ? -9.0f : -10.0f);
                EXPECT_EQ(p.fFrontGainDb, gain);
            }
            // The last four bytes come from the default record.
            EXPECT_EQ(p.nPanelIndex, QPState::s_StateDefault.nPanelIndex);
        }
        // 5.1 and 7.1 share the Surround set.
        EXPECT_EQ(EmbeddedPreset(room, 2).data, EmbeddedPreset(room, 3).data);
        EXPECT_NE(EmbeddedPreset(room, 1).data, EmbeddedPreset(room, 2).data);
    }

    // Medium Stereo's nine per-group gains, checked as whole vectors.
    SQPState medium{};
    ASSERT_TRUE(BuildPresetRecord(EmbeddedPreset(1, 1).data, 2016, medium));
    EXPECT_EQ(std::vector<float>(medium.fDryDb, medium.fDryDb + 9),
              (std::vector<float>{-3, -5, -4.4f, -7, -6, -6, -7, -4, -4}));
    EXPECT_EQ(std::vector<float>(medium.fEarlyDb, medium.fEarlyDb + 9),
              (std::vector<float>{-4.9f, 0, 1.6f, 0.5f, 1.9f, 1.9f, 0.5f, 0.6f, 0.6f}));
    EXPECT_EQ(std::vector<float>(medium.fLateGainDb, medium.fLateGainDb + 9),
              (std::vector<float>{0, -9, -1, -1.1f, -1.2f, -1.2f, -1.1f, -1.2f, -1}));
    EXPECT_EQ(std::vector<float>(medium.fConvGainDb, medium.fConvGainDb + 9),
              (std::vector<float>{0, 0, -1.8f, -1.7f, -2.1f, -2.1f, -1.7f, 0, 0}));

    // A room or mode outside 0..3 yields no data and size 0, not a fallback.
    for (const auto& [room, mode] : {std::pair{-1, 1}, {4, 1}, {1, -1}, {1, 4}})
    {
        EXPECT_EQ(EmbeddedPreset(room, mode).data, nullptr);
        EXPECT_EQ(EmbeddedPreset(room, mode).size, 0u);
    }
}

TEST_F(PresetFolder, FileBesideTheBundleWins)
{
    SQPState p = everythingChanged();
    write("QPMediumStereo.amb", &p, sizeof p);
    SQPState work{};
    // Room 1 and mode 1 look for QPMediumStereo.amb in the folder.
    const SPresetLoad load = LoadAmbiencePreset(folder.string(), 1, 1, work);
    EXPECT_EQ(load.source, EPresetSource::file);
    // size reports the bytes read, here a whole record.
    EXPECT_EQ(load.size, 2020u);
    ASSERT_TRUE(load.built);
    EXPECT_STREQ(work.szZirFile, "Custom.zir");

    // Another room, another layout and no folder fall back to the embedded presets.
    EXPECT_EQ(LoadAmbiencePreset(folder.string(), 1, 0, work).source, EPresetSource::embedded);
    EXPECT_EQ(LoadAmbiencePreset(folder.string(), 2, 1, work).source, EPresetSource::embedded);
    EXPECT_EQ(LoadAmbiencePreset("", 1, 1, work).source, EPresetSource::embedded);
    // The folder may come with or without its separator.
    EXPECT_EQ(LoadAmbiencePreset(folder.string() + "/", 1, 1, work).source, EPresetSource::file);
    // A folder of the preset's name is not a preset.
    fs::create_directory(folder / "QPOpenMono.amb");
    // QPOpenMono.amb exists only as a directory, so room 3 mode 0 uses its embedded preset.
    EXPECT_EQ(LoadAmbiencePreset(folder.string(), 3, 0, work).source, EPresetSource::embedded);
    // Nothing for a room without an embedded preset and no file.
    const SPresetLoad none = LoadAmbiencePreset(folder.string(), 5, 1, work);
    EXPECT_EQ(none.source, EPresetSource::none);
    EXPECT_FALSE(none.built);
}

// A preset of 1..2020 bytes replaces the start of the record; an empty one or
// one above 2020 bytes changes nothing, and a file of a bad size does not
// fall back to the embedded preset.
TEST_F(PresetFolder, SizeRules)
{
    const SQPState p = everythingChanged();
    const SQPState& d = QPState::s_StateDefault;
    struct Row
    {
        std::size_t size;
        bool built;
    };
    for (const Row r : {Row{2020, true}, Row{2016, true}, Row{1600, true}, Row{10, true}, Row{1, true}, Row{0, false},
                        Row{2021, false}, Row{1 << 20, false}})
    {
        SCOPED_TRACE(r.size);
        // Filler 0x41 beyond the record marks the bytes of oversized files; the copy covers at
        // most one record.
        std::vector<unsigned char> bytes(r.size, 0x41);
        if (!bytes.empty())
            std::memcpy(bytes.data(), &p, std::min(r.size, sizeof p));
        write("QPLargeMono.amb", bytes.data(), bytes.size());

        SQPState work = d;
        // If a rejected file still reached work, this marker would be gone.
        work.fTapSpread = 99.0f; // marks an untouched record
        const SPresetLoad load = LoadAmbiencePreset(folder.string(), 2, 0, work);
        // A rejected file is still reported as the source with its size, which is what keeps it
        // from falling back to the embedded preset.
        EXPECT_EQ(load.source, EPresetSource::file);
        EXPECT_EQ(load.built, r.built);
        EXPECT_EQ(load.size, r.size);
        if (!r.built)
        {
            EXPECT_EQ(work.fTapSpread, 99.0f);
            continue;
        }
        // Checked through TakePresetFields: non-preset bytes stay default, and preset bytes past
        // the file's end equal the default, not work's 99, so a short file is completed from the
        // default record; e.g. with 1600 bytes, a preset byte at offset 1700 keeps its default.
        SQPState live = d;
        TakePresetFields(work, live);
        const auto* out = reinterpret_cast<const unsigned char*>(&live);
        const auto* preset = reinterpret_cast<const unsigned char*>(&p);
        const auto* def = reinterpret_cast<const unsigned char*>(&d);
        for (std::size_t i = 0; i < sizeof live; ++i)
        {
            if (!isPresetByte(i))
            {
                ASSERT_EQ(out[i], def[i]) << "non-preset byte " << i << " changed";
            }
            else if (i < r.size)
            {
                ASSERT_EQ(out[i], preset[i]) << "preset byte " << i;
            }
            else
            {
                ASSERT_EQ(out[i], def[i]) << "byte " << i << " beyond the preset";
            }
        }
    }
}

TEST(PresetFields, OnlyPresetFieldsReachTheLiveRecord)
{
    const SQPState p = everythingChanged();
    SQPState work{};
    // Builds from the whole 2020-byte record before taking its preset fields.
    ASSERT_TRUE(BuildPresetRecord(&p, sizeof p, work));
    SQPState live = QPState::s_StateDefault;
    TakePresetFields(work, live);
    const SQPState& d = QPState::s_StateDefault;
    // Modes, routing, parameters and the rest of the record stay.
    EXPECT_EQ(live.nInputMode, d.nInputMode);
    EXPECT_EQ(live.nCenterMode, d.nCenterMode);
    EXPECT_EQ(std::memcmp(live.nOutputRouting, d.nOutputRouting, sizeof d.nOutputRouting), 0);
    EXPECT_EQ(std::memcmp(live.fParams, d.fParams, sizeof d.fParams), 0);
    EXPECT_EQ(live.nRoomIndex, d.nRoomIndex);
    EXPECT_EQ(live.fGlobalDryDb, d.fGlobalDryDb);
    // Every preset field is replaced.
    EXPECT_EQ(live.nTapTableIndex, 1);
    EXPECT_EQ(live.nLateRoom, 2);
    EXPECT_STREQ(live.szZirFile, "Custom.zir");
    EXPECT_EQ(live.fTapSpread, p.fTapSpread);
    EXPECT_EQ(live.fLateRT60, p.fLateRT60);
    EXPECT_EQ(live.fLateLowpassKHz, p.fLateLowpassKHz);
    EXPECT_EQ(live.fFrontGainDb, p.fFrontGainDb);
    EXPECT_EQ(live.fBackDelayMs, p.fBackDelayMs);
    EXPECT_EQ(live.fLateFB, p.fLateFB);
    EXPECT_EQ(std::memcmp(live.fConvGainDb, p.fConvGainDb, sizeof p.fConvGainDb), 0);
}

// Each field is set to break one rule, so each expectation below shows one completion or bound.
TEST(PresetFields, CompletionAndBoundsApplyToPresets)
{
    SQPState p = QPState::s_StateDefault;
    p.fDryDb[3] = -11.0f;       // HL/HR: HC follows
    p.fLateGainDb[8] = 6.0f;    // CS: overwritten by LS/RS
    p.nTapTableIndex = 40;      // indexes the tap tables
    p.nLateRoom = -3;           // indexes the late rooms
    std::memset(p.szZirFile, 0, sizeof p.szZirFile);
    std::strcpy(p.szZirFile, "../../outside.zir");
    p.fLateRT60 = std::numeric_limits<float>::quiet_NaN();
    SQPState work{};
    ASSERT_TRUE(BuildPresetRecord(&p, sizeof p, work));
    SQPState live = QPState::s_StateDefault;
    // A live value apart from the default shows that a bad RT60 becomes the default instead of
    // keeping the live one.
    live.fLateRT60 = 5.0f;
    TakePresetFields(work, live);
    // Tap table 40 falls back to 2, late room -3 to 0, a path climbing out with ".." to
    // QPMedium.zir, and NaN RT60 to the default.
    EXPECT_EQ(live.fDryDb[6], -11.0f);
    EXPECT_EQ(live.fLateGainDb[8], QPState::s_StateDefault.fLateGainDb[2]);
    EXPECT_EQ(live.nTapTableIndex, 2);
    EXPECT_EQ(live.nLateRoom, 0);
    EXPECT_STREQ(live.szZirFile, "QPMedium.zir");
    EXPECT_EQ(live.fLateRT60, QPState::s_StateDefault.fLateRT60);

    // A name without NUL in its 256 bytes keeps 255 characters.
    std::memset(p.szZirFile, 'x', sizeof p.szZirFile);
    ASSERT_TRUE(BuildPresetRecord(&p, sizeof p, work));
    TakePresetFields(work, live);
    EXPECT_EQ(std::string(live.szZirFile), std::string(255, 'x'));

    // Null data is refused even with a nonzero size.
    EXPECT_FALSE(BuildPresetRecord(nullptr, 10, work));
}

} // namespace

} // namespace state_presets_test
