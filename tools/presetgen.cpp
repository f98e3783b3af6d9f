// presetgen: writes the twelve embedded ambience presets.
//
//   presetgen <output folder>
//
// Each preset, QP<Room><Layout>.amb for the rooms Small, Medium, Large, Open
// and the layouts Mono, Stereo, Surround, is the first 2016 bytes of a state
// record: the default record with the values that set the room and the input
// layout apart. Every preset carries the per-group gains of Medium Stereo.
// The output depends on nothing but this file and QPState.h, byte for byte.
// Exit code 0 on success, 1 when a file cannot be written, 2 on bad arguments.
#include "QPState.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kPresetSize = 2016;

struct SRoom
{
    const char* name;
    const char* zirFile;
    int lateRoom;
    float tapSpread;
    float rt60, rtLowFac, rtHiFac, lowpassKHz;
    float postDelayMs[kNumEffectGroups];
    float surroundGainDb; // front and back gain of the Surround preset
};

constexpr SRoom s_rooms[] = {
    {"Small", "QPSmall.zir", 0, 1.0f, 0.68f, 2.6f, 0.38f, 8.0f, {10, 0, 10, 7, 13, 13, 7, 13, 10}, -16.0f},
    {"Medium", "QPMedium.zir", 1, 1.0f, 0.86f, 4.1f, 0.27f, 12.0f, {10, 0, 15, 10, 20, 20, 10, 20, 15}, -17.0f},
    {"Large", "QPLarge.zir", 2, 1.0f, 1.0f, 6.0f, 0.18f, 10.0f, {10, 0, 20, 15, 25, 25, 15, 25, 20}, -18.0f},
    {"Open", "QPOpen.zir", 2, 2.5f, 0.76f, 1.0f, 0.28f, 13.0f, {10, 0, 41, 32, 50, 50, 32, 50, 41}, -17.0f},
};

constexpr const char* s_layouts[] = {"Mono", "Stereo", "Surround"};

// Per-group gains of Medium Stereo.
constexpr float s_mediumStereoDry[kNumEffectGroups] = {-3, -5, -4.4f, -7, -6, -6, -7, -4, -4};
constexpr float s_mediumStereoEarly[kNumEffectGroups] = {-4.9f, 0, 1.6f, 0.5f, 1.9f, 1.9f, 0.5f, 0.6f, 0.6f};
constexpr float s_mediumStereoLate[kNumEffectGroups] = {0, -9, -1, -1.1f, -1.2f, -1.2f, -1.1f, -1.2f, -1};
constexpr float s_mediumStereoConv[kNumEffectGroups] = {0, 0, -1.8f, -1.7f, -2.1f, -2.1f, -1.7f, 0, 0};

SQPState makePreset(int room, int layout)
{
    const SRoom& r = s_rooms[room];
    SQPState s = QPState::s_StateDefault;
    s.nInputMode = layout;
    s.nRoomIndex = room;
    s.nTapTableIndex = 2;
    s.fTapSpread = r.tapSpread;
    s.nLateRoom = r.lateRoom;
    s.fLatePreDelayMs = 2.0f;
    s.fLateXFeedDelayMs = 1.0f;
    s.fLateFB = 0.0f;
    s.fLateRT60 = r.rt60;
    s.fLateRTLowFac = r.rtLowFac;
    s.fLateRTHiFac = r.rtHiFac;
    s.fLateLowpassKHz = r.lowpassKHz;
    std::memcpy(s.fLatePostDelayMs, r.postDelayMs, sizeof s.fLatePostDelayMs);
    std::memset(s.szZirFile, 0, sizeof s.szZirFile);
    std::memcpy(s.szZirFile, r.zirFile, std::strlen(r.zirFile));

    const bool surround = layout == 2;
    float gainDb = -10.0f;
    if (surround)
        gainDb = r.surroundGainDb;
    else if (layout == 1 && room == 0)
        gainDb = -6.0f;
    else if (layout == 1 && room == 2)
        gainDb = -9.0f;
    s.fFrontDelayMs = s.fBackDelayMs = surround ? 0.0f : 8.0f;
    s.fFrontGainDb = s.fBackGainDb = gainDb;

    // One level plan for every room and layout: the per-group gains of
    // Medium Stereo. The rooms' impulse responses and the tap tables are
    // levelled against them, so a room change moves the ambience, not the
    // output levels.
    std::memcpy(s.fDryDb, s_mediumStereoDry, sizeof s.fDryDb);
    std::memcpy(s.fEarlyDb, s_mediumStereoEarly, sizeof s.fEarlyDb);
    std::memcpy(s.fLateGainDb, s_mediumStereoLate, sizeof s.fLateGainDb);
    std::memcpy(s.fConvGainDb, s_mediumStereoConv, sizeof s.fConvGainDb);
    // The large late room sends more to the height centre than the others
    // (most with sources that are wide apart) and, from a mono source, far
    // more to the left height than to the right; its heights go down, and
    // with them the height centre, which takes their gain.
    if (room == 2)
        s.fLateGainDb[3] -= layout == 0 ? 12.0f : 6.0f;
    QPState::FixTHCInState(s);
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: presetgen <output folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    for (int room = 0; room < 4; ++room)
    {
        for (int layout = 0; layout < 3; ++layout)
        {
            const SQPState s = makePreset(room, layout);
            const std::string path = folder + "/QP" + s_rooms[room].name + s_layouts[layout] + ".amb";
            std::FILE* f = std::fopen(path.c_str(), "wb");
            const bool ok = f != nullptr && std::fwrite(&s, 1, kPresetSize, f) == kPresetSize;
            if (f != nullptr && std::fclose(f) != 0)
                return 1;
            if (!ok)
            {
                std::fprintf(stderr, "presetgen: cannot write '%s'\n", path.c_str());
                return 1;
            }
        }
    }
    return 0;
}
