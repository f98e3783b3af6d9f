// The convolution unit: rooms routed per effect group, the placed container
// before the embedded one, refused containers, the 4K latency, add-centre
// rebuilds, engine hand-over with the timer on the message loop, and the
// processor's convolution stage.
#include "conv_unit_fixture.h"
#include "message_loop_suite.h"

#include "Channels.h"
#include "RoomResponses.h"

#include <juce_events/juce_events.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace conv_unit_test {

using namespace conv_unit_test;

namespace
{
constexpr int kConvBlock = 256;
constexpr double kTol = 2e-5; // relative to the response's peak

// One row per group and input count: the room IRs in the engine's order
// (output by output, within an output input by input).
struct RoutingCase
{
    int group;
    int numIn;
    bool addCenter;
    std::vector<int> irs;
};

const RoutingCase kRouting[] = {
    {0, 2, false, {0, 9, 1, 10}},         {0, 1, false, {2, 11}},
    {1, 2, false, {2, 11}},               {1, 1, false, {2}},
    {2, 2, false, {3, 12, 4, 13}},        {2, 1, false, {3, 13}},
    {3, 2, true, {5, 14, 6, 15, 0, 10}},  {3, 1, true, {5, 15, 0}},
    {3, 2, false, {5, 14, 6, 15}},        {4, 2, true, {7, 16, 8, 17, 1, 9}},
    {4, 1, true, {7, 17, 1}},             {4, 1, false, {7, 17}},
    {5, 2, false, {1, 9}},                {5, 1, false, {1}},
    {6, 2, false, {0, 10}},               {6, 1, false, {0}},
};

// Drives an impulse into each input in turn (Reset between) and checks every
// output against the expected IRs over the first n samples.
void ExpectRouting(CEffConvolution& unit, const RoutingCase& c, const Buffers& irs, size_t n, int block,
                   const char* what)
{
    const int outputs = static_cast<int>(c.irs.size()) / c.numIn;
    for (int i = 0; i < c.numIn; ++i)
    {
        unit.Reset();
        const Buffers out = Render(unit, Impulse(c.numIn, i, n), outputs, block);
        for (int o = 0; o < outputs; ++o)
        {
            const auto& ir = irs[static_cast<size_t>(c.irs[static_cast<size_t>(o * c.numIn + i)])];
            EXPECT_LE(MaxDiff(out[static_cast<size_t>(o)], ir, n), kTol * Peak(ir, n))
                << what << " group " << c.group << " numIn " << c.numIn << " input " << i << " output " << o;
        }
    }
}

std::unique_ptr<CEffConvolution> MakeUnit(int group, int block = kConvBlock)
{
    auto unit = std::make_unique<CEffConvolution>(nullptr, 48000, block, group);
    unit->SetGain(1.0f);
    return unit;
}

// A centre unit whose first room was replaced by a second: the replaced
// engine retires once its crossfade has run out.
void MakeUnitWithARetiredEngine(std::unique_ptr<CEffConvolution>& unit)
{
    unit = MakeUnit(kGroupC);
    ASSERT_TRUE(unit->LoadIR("QPSmall.zir", 1));
    Render(*unit, Impulse(1, 0, 256), 1, 256);
    ASSERT_TRUE(unit->LoadIR("QPSmall.zir", 2));
    Render(*unit, Impulse(2, 0, 2048), 1, 256);
    EXPECT_EQ(unit->GetRetiredCount(), 1);
}

bool Silent(const Buffers& out)
{
    for (const auto& c : out)
        for (float x : c)
            if (x != 0.0f)
                return false;
    return true;
}
} // namespace

// --------------------------------------------------------------------- routing

TEST(ConvUnitRouting, EmbeddedRoomsReachEachGroupAsTheTableRoutesThem)
{
    const Buffers& small = EmbeddedResponses("QPSmall.zir");
    ASSERT_EQ(small.size(), 18u);
    // The test only tells IRs apart if they differ where it looks.
    constexpr size_t n = 1024;
    for (size_t a = 0; a < small.size(); ++a)
        for (size_t b = a + 1; b < small.size(); ++b)
            ASSERT_GT(MaxDiff(small[a], small[b], n), 1e-3 * Peak(small[a], n)) << a << " " << b;

    for (const RoutingCase& c : kRouting)
    {
        auto unit = MakeUnit(c.group);
        unit->SetAddCenter(c.addCenter);
        ASSERT_TRUE(unit->LoadIR("QPSmall.zir", c.numIn)) << c.group;
        EXPECT_EQ(unit->GetOutputCount(), static_cast<int>(c.irs.size()) / c.numIn);
        EXPECT_EQ(unit->GetResponseLength(), 40800);
        EXPECT_FALSE(unit->IsRoomFromFile());
        ExpectRouting(*unit, c, small, n, kConvBlock, "Small");
    }
}

TEST(ConvUnitRouting, LargeAndOpenRoomsOverTheirFirstThousandsOfSamples)
{
    struct Row
    {
        const char* room;
        int length;
        RoutingCase c;
        int block;
    };
    const Row rows[] = {
        {"QPLarge.zir", 87463, {3, 2, true, {5, 14, 6, 15, 0, 10}}, 64},
        {"QPOpen.zir", 60525, {4, 1, true, {7, 17, 1}}, 1024},
        {"QPMedium.zir", 40800, {0, 2, false, {0, 9, 1, 10}}, 512},
    };
    for (const Row& r : rows)
    {
        auto unit = MakeUnit(r.c.group, r.block);
        unit->SetAddCenter(r.c.addCenter);
        ASSERT_TRUE(unit->LoadIR(r.room, r.c.numIn)) << r.room;
        EXPECT_EQ(unit->GetResponseLength(), r.length);
        ExpectRouting(*unit, r.c, EmbeddedResponses(r.room), 4096, r.block, r.room);
    }
}

// The embedded rooms are deciphered once per process: units of any instance
// that take the same response share its one copy, which holds exactly the
// floats of a whole read and decipherment of the container (so every engine
// is built from the same numbers as before); only the responses some unit
// takes are held, and the copy goes with the last unit that holds it.
TEST(ConvUnitRouting, EmbeddedResponsesAreSharedAndExactlyThoseOfTheContainer)
{
    const Buffers& large = EmbeddedResponses("QPLarge.zir");
    {
        // Two instances' upper groups, and the HC unit that takes the third
        // output's responses of group 3.
        auto a = MakeUnit(3, 512), b = MakeUnit(3, 512), hc = MakeUnit(6, 512), mono = MakeUnit(4, 512);
        for (auto* u : {a.get(), b.get()})
        {
            u->SetAddCenter(true);
            ASSERT_TRUE(u->LoadIR("QPLarge.zir", 2));
        }
        ASSERT_TRUE(hc->LoadIR("QPLarge.zir", 2));
        mono->SetAddCenter(true);
        ASSERT_TRUE(mono->LoadIR("QPLarge.zir", 1));
        const std::vector<int> irs = {5, 14, 6, 15, 0, 10};
        for (int k = 0; k < 6; ++k)
        {
            ASSERT_EQ(a->GetResponse(k), b->GetResponse(k)) << k;
            const auto& ir = large[static_cast<size_t>(irs[static_cast<size_t>(k)])];
            EXPECT_EQ(std::memcmp(a->GetResponse(k), ir.data(), sizeof(float) * ir.size()), 0) << k;
        }
        EXPECT_EQ(hc->GetResponse(0), a->GetResponse(4));
        EXPECT_EQ(hc->GetResponse(1), a->GetResponse(5));
        const std::vector<int> monoIrs = {7, 17, 1};
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(std::memcmp(mono->GetResponse(k),
                                  large[static_cast<size_t>(monoIrs[static_cast<size_t>(k)])].data(),
                                  sizeof(float) * 87463),
                      0)
                << k;
        int size = 0;
        const unsigned char* data = CEffConvolution::GetZirResource("QPLarge.zir", size);
        auto room = CRoomResponses::Take("QPLarge.zir", data, size);
        ASSERT_NE(room, nullptr);
        EXPECT_EQ(room->GetHeldCount(), 9); // 5 14 6 15 0 10 and 7 17 1
        EXPECT_EQ(room->GetResponse(5), a->GetResponse(0));
        EXPECT_EQ(room->GetResponse(2), nullptr); // no unit took it
    }
    int size = 0;
    const unsigned char* data = CEffConvolution::GetZirResource("QPLarge.zir", size);
    EXPECT_EQ(CRoomResponses::Take("QPLarge.zir", data, size)->GetHeldCount(), 0);
    EXPECT_EQ(CRoomResponses::Take("QPNone.zir", nullptr, 0), nullptr);
}

class ConvUnitFile : public BundleFolder
{
};

TEST_F(ConvUnitFile, FullResponsesAndNothingAfterThemWithTheGain)
{
    SyntheticRoom room;
    room.length = 3000;
    const Buffers irs = WriteSyntheticRoom(PathOf("QPOpen.zir"), room);
    auto unit = std::make_unique<CEffConvolution>(nullptr, 48000, 128, kGroupHLsHRs);
    EXPECT_FLOAT_EQ(unit->GetGain(), CEffConvolution::kBaseGain);
    unit->SetAddCenter(true);
    ASSERT_TRUE(unit->LoadIR("QPOpen.zir", 2));
    EXPECT_TRUE(unit->IsRoomFromFile());
    unit->SetGain(0.5f);
    unit->SetGain(std::nanf("")); // ignored
    const RoutingCase c{kGroupHLsHRs, 2, true, {7, 16, 8, 17, 1, 9}};
    const size_t n = 3500;
    for (int i = 0; i < 2; ++i)
    {
        unit->Reset();
        const Buffers out = Render(*unit, Impulse(2, i, n), 3, 128);
        for (int o = 0; o < 3; ++o)
        {
            const auto& ir = irs[static_cast<size_t>(c.irs[static_cast<size_t>(o * 2 + i)])];
            EXPECT_LE(MaxDiff(out[static_cast<size_t>(o)], ir, n, 0.5), kTol * Peak(ir, n)) << i << " " << o;
        }
    }
}

TEST_F(ConvUnitFile, FourKLatencyDelaysBy4095WithoutTheFirstSample)
{
    SyntheticRoom room;
    room.length = 700;
    const Buffers irs = WriteSyntheticRoom(PathOf("QPSmall.zir"), room);
    auto unit = MakeUnit(kGroupC, 256);
    ASSERT_TRUE(unit->LoadIR("QPSmall.zir", 1));
    EXPECT_EQ(unit->GetLatency(), 0);
    unit->Set4KLatency(true);
    EXPECT_EQ(unit->GetLatency(), CEffConvolution::kLatency4K);
    unit->Reset();
    const size_t n = 4096 + 800;
    const Buffers out = Render(*unit, Impulse(1, 0, n), 1, 256);
    const auto& ir = irs[2]; // group 1, one input: left side at C
    double before = 0.0, worst = 0.0;
    for (size_t t = 0; t < n; ++t)
    {
        const double x = out[0][t];
        if (t < 4096)
            before = std::max(before, std::fabs(x));
        else
        {
            const size_t j = t - 4095; // the response's own sample index
            worst = std::max(worst, std::fabs(x - (j < ir.size() ? ir[j] : 0.0f)));
        }
    }
    EXPECT_LT(before, 1e-6); // the IR's first sample (at 4095) is left out
    EXPECT_LE(worst, kTol * Peak(ir, ir.size()));

    unit->Set4KLatency(false);
    unit->Reset();
    const Buffers direct = Render(*unit, Impulse(1, 0, 800), 1, 256);
    EXPECT_LE(MaxDiff(direct[0], ir, 800), kTol * Peak(ir, 800));
}

// ----------------------------------------------------------- room sources

TEST_F(ConvUnitFile, APlacedContainerWinsOverTheEmbeddedOne)
{
    const Buffers placed = WriteSyntheticRoom(PathOf("QPMedium.zir"), SyntheticRoom{});
    const Buffers& embedded = EmbeddedResponses("QPMedium.zir");
    auto unit = MakeUnit(kGroupLR);
    ASSERT_TRUE(unit->LoadIR("QPMedium.zir", 2));
    EXPECT_TRUE(unit->IsRoomFromFile());
    const RoutingCase stereo{0, 2, false, {0, 9, 1, 10}};
    ExpectRouting(*unit, stereo, placed, 512, kConvBlock, "placed");

    // Gone from the folder: the same call changes nothing.
    std::filesystem::remove(PathOf("QPMedium.zir"));
    EXPECT_TRUE(unit->LoadIR("QPMedium.zir", 2));
    EXPECT_TRUE(unit->IsRoomFromFile());
    ExpectRouting(*unit, stereo, placed, 512, kConvBlock, "kept");

    // Another input count reloads, now from the embedded room.
    ASSERT_TRUE(unit->LoadIR("QPMedium.zir", 1));
    EXPECT_FALSE(unit->IsRoomFromFile());
    ExpectRouting(*unit, {0, 1, false, {2, 11}}, embedded, 1024, kConvBlock, "embedded");
}

TEST_F(ConvUnitFile, UnfitContainersAndNamesAreRefusedAndTheRoomInForceStays)
{
    // Containers that read but do not fit the unit, and bytes that do not read.
    struct Bad
    {
        const char* what;
        SyntheticRoom room;
        int patchIrCount; // > 0: overwrite the stored IR count
        int truncateBy;   // > 0: cut the file short
        bool garbage;
    };
    const Bad bads[] = {
        {"9 IRs of one input", {1, 9, 9, 256, 2}, 0, 0, false},
        {"2 x 8 positions", {2, 8, 16, 256, 3}, 0, 0, false},
        {"3 inputs x 6", {3, 6, 18, 256, 4}, 0, 0, false},
        {"count 24 beyond the slots", {2, 9, 18, 256, 5}, 24, 0, false},
        {"count 20 beyond the records", {2, 9, 18, 256, 6}, 20, 0, false},
        {"truncated", {2, 9, 18, 256, 7}, 0, 100, false},
        {"not a container", {}, 0, 0, true},
    };

    auto unit = MakeUnit(kGroupLR);
    const Buffers& small = EmbeddedResponses("QPSmall.zir");
    ASSERT_TRUE(unit->LoadIR("QPSmall.zir", 2));
    const RoutingCase stereo{0, 2, false, {0, 9, 1, 10}};

    for (const Bad& b : bads)
    {
        const std::string path = PathOf("QPLarge.zir");
        if (b.garbage)
            std::ofstream(path, std::ios::binary) << std::string(5000, 'x');
        else
        {
            WriteSyntheticRoom(path, b.room);
            if (b.patchIrCount > 0)
            {
                // The IR count is the last integer before the IR records.
                const auto size = std::filesystem::file_size(path);
                const auto records = static_cast<std::uintmax_t>(b.room.irCount) * (5u + 4u * b.room.length);
                std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                f.seekp(static_cast<std::streamoff>(size - records - 4));
                const unsigned char be[4] = {0, 0, 0, static_cast<unsigned char>(b.patchIrCount)};
                f.write(reinterpret_cast<const char*>(be), 4);
            }
            if (b.truncateBy > 0)
                std::filesystem::resize_file(path, std::filesystem::file_size(path) - b.truncateBy);
        }
        EXPECT_FALSE(unit->LoadIR("QPLarge.zir", 2)) << b.what;
        EXPECT_EQ(unit->GetRoomFileName(), "QPSmall.zir") << b.what;

        // A fresh unit stays silent.
        auto fresh = MakeUnit(kGroupLR);
        EXPECT_FALSE(fresh->LoadIR("QPLarge.zir", 2)) << b.what;
        Buffers out = Render(*fresh, Impulse(2, 0, 512), 2, kConvBlock);
        EXPECT_TRUE(Silent(out)) << b.what;
    }
    ExpectRouting(*unit, stereo, small, 512, kConvBlock, "kept after refusals");

    // Names: not a room, not a plain file name, asked twice.
    for (const char* name : {"QPNone.zir", "QPNone.zir", "../QPSmall.zir", "rooms/QPSmall.zir", "", ".."})
        EXPECT_FALSE(unit->LoadIR(name, 2)) << name;
    EXPECT_FALSE(unit->LoadIR(nullptr, 2));
    EXPECT_FALSE(unit->LoadIR("QPSmall.zir", 0));
    EXPECT_FALSE(unit->LoadIR("QPSmall.zir", 3));
    EXPECT_EQ(unit->GetInputCount(), 2);
    ExpectRouting(*unit, stereo, small, 512, kConvBlock, "kept after bad names");

    // A later good room still loads.
    ASSERT_TRUE(unit->LoadIR("QPOpen.zir", 2));
    ExpectRouting(*unit, stereo, EmbeddedResponses("QPOpen.zir"), 512, kConvBlock, "open");
}

// A switch that gives a unit another input restarts it at silence: from the
// next block it plays as a new unit whose input fades in. What it heard
// before would otherwise come out of every reflection of the room after the
// switch's fade in, the splice of old and new input stepping each time. A
// unit with nothing heard yet is left as it is: a render that starts in the
// mode plays as it did.
TEST(ConvUnitRestart, ARestartedUnitPlaysAsANewOneWhoseInputFadesIn)
{
    constexpr size_t kLength = 9600;
    Buffers noise = qp_test::NoiseChannels(2, kLength, 7);
    Buffers sine(2, std::vector<float>(kLength));
    for (size_t t = 0; t < kLength; ++t)
        sine[0][t] = sine[1][t] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(t) / 48000.0f);
    const auto make = [] {
        auto unit = MakeUnit(kGroupHLHR);
        unit->SetAddCenter(true);
        EXPECT_TRUE(unit->LoadIR("QPSmall.zir", 2));
        return unit;
    };

    auto used = make();
    Render(*used, noise, 3, kConvBlock);
    used->RestartInput();
    auto fresh = make();
    fresh->StartWithInputFade();
    auto unheard = make();
    unheard->RestartInput();
    auto plain = make();
    const Buffers restarted = Render(*used, sine, 3, kConvBlock);
    const Buffers faded = Render(*fresh, sine, 3, kConvBlock);
    const Buffers unheardOut = Render(*unheard, sine, 3, kConvBlock);
    const Buffers direct = Render(*plain, sine, 3, kConvBlock);
    for (size_t o = 0; o < 3; ++o)
    {
        SCOPED_TRACE(o);
        const double peak = Peak(faded[o], kLength);
        ASSERT_GT(peak, 1e-3);
        EXPECT_LE(MaxDiff(restarted[o], faded[o], kLength), kTol * peak);
        EXPECT_EQ(unheardOut[o], direct[o]);
        // The fade shows: without it the responses set in at full level.
        EXPECT_GT(MaxDiff(direct[o], faded[o], kLength), 0.01 * peak);
    }
}

// A take-over hands every unit new to the playing version an input fade,
// also one that played before (in an earlier version or a crossfade). Its
// history holds the input: a fade from nothing there would splice it, a
// step in every reflection for as long as the room rings. Such a unit plays
// on as if never asked; one that has not played yet, or was reset, fades.
TEST(ConvUnitRestart, AFadeAskedOfAUnitThatPlayedChangesNothing)
{
    constexpr size_t kLength = 9600;
    const Buffers before = qp_test::NoiseChannels(2, kLength, 11);
    const Buffers after = qp_test::NoiseChannels(2, kLength, 12);
    const auto make = [] {
        auto unit = MakeUnit(kGroupHLHR);
        unit->SetAddCenter(true);
        EXPECT_TRUE(unit->LoadIR("QPSmall.zir", 2));
        return unit;
    };
    enum EAsk
    {
        kPlayed, // asked after blocks: ignored
        kReset,  // asked after a reset: fades
    };
    for (EAsk ask : {kPlayed, kReset})
    {
        SCOPED_TRACE(ask);
        auto asked = make(), alone = make();
        Render(*asked, before, 3, kConvBlock);
        Render(*alone, before, 3, kConvBlock);
        if (ask == kReset)
        {
            asked->Reset();
            alone->Reset();
        }
        asked->StartWithInputFade();
        const Buffers a = Render(*asked, after, 3, kConvBlock);
        const Buffers b = Render(*alone, after, 3, kConvBlock);
        for (size_t o = 0; o < 3; ++o)
        {
            ASSERT_GT(Peak(b[o], kLength), 1e-3) << o;
            if (ask == kPlayed)
                EXPECT_EQ(a[o], b[o]) << o;
            else
                EXPECT_NE(a[o], b[o]) << o; // the fade shows
        }
    }
}

TEST(ConvUnitGroups, GroupsWithoutRoomsStaySilent)
{
    for (int g : {int{kGroupHCs}, int{kGroupCs}, 9, -1})
    {
        auto unit = MakeUnit(g);
        EXPECT_FALSE(unit->LoadIR("QPSmall.zir", 2)) << g;
        EXPECT_FALSE(unit->CreateConvolution(-1)) << g;
        Buffers out(2, std::vector<float>(kConvBlock, 3.0f));
        Buffers in = Impulse(2, 0, kConvBlock);
        float* ip[2] = {in[0].data(), in[1].data()};
        float* op[2] = {out[0].data(), out[1].data()};
        unit->TriggerProcessBlock(ip, op, 2, 2, kConvBlock);
        EXPECT_TRUE(Silent(out)) << g;
    }
}

TEST(ConvUnitGroups, WithoutAMessageManagerPublishingFreesTheRetiredEngines)
{
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        GTEST_SKIP() << "a message manager exists";
    std::unique_ptr<CEffConvolution> unit;
    ASSERT_NO_FATAL_FAILURE(MakeUnitWithARetiredEngine(unit));
    ASSERT_TRUE(unit->LoadIR("QPMedium.zir", 2));
    EXPECT_EQ(unit->GetRetiredCount(), 0);
    EXPECT_TRUE(unit->HasPendingEngine());
}

// ------------------------------------------------------------ block rules

// Too few inputs silence the block. Too few outputs (a switch took the
// centre from the group before the engine without it came) leave those
// given playing, and nothing written beyond them.
TEST_F(ConvUnitFile, TooFewChannelsAndExtraOutputs)
{
    const Buffers irs = WriteSyntheticRoom(PathOf("QPSmall.zir"), SyntheticRoom{});
    auto unit = MakeUnit(kGroupHLHR);
    unit->SetAddCenter(true);
    ASSERT_TRUE(unit->LoadIR("QPSmall.zir", 2));

    auto run = [&](int numIn, int numOut, bool trigger) {
        Buffers in = Impulse(2, 0, kConvBlock);
        Buffers out(4, std::vector<float>(kConvBlock, 7.0f));
        float* ip[2] = {in[0].data(), in[1].data()};
        float* op[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
        unit->Reset();
        if (trigger)
            unit->TriggerProcessBlock(ip, op, numIn, numOut, kConvBlock);
        else
            unit->ProcessBlock(ip, op, numIn, numOut, kConvBlock);
        return out;
    };
    // One input of two.
    Buffers out = run(1, 3, true);
    for (int o = 0; o < 3; ++o)
        EXPECT_TRUE(Silent({out[static_cast<size_t>(o)]})) << o;
    EXPECT_EQ(out[3][0], 7.0f); // beyond numOut: untouched
    // Two outputs of three: the left input's IRs at HL and HR (5, 6).
    out = run(2, 2, true);
    for (size_t o = 0; o < 2; ++o)
        EXPECT_LE(MaxDiff(out[o], irs[5 + o], kConvBlock), kTol * Peak(irs[5 + o], kConvBlock)) << o;
    EXPECT_EQ(out[2][0], 7.0f);
    EXPECT_EQ(out[3][0], 7.0f);
    // Four outputs: the fourth is cleared by the trigger, kept by ProcessBlock.
    out = run(2, 4, true);
    EXPECT_LE(MaxDiff(out[2], irs[0], kConvBlock), kTol * Peak(irs[0], kConvBlock)); // third output: IR 0 (left at L)
    EXPECT_TRUE(Silent({out[3]}));
    out = run(2, 4, false);
    EXPECT_EQ(out[3][5], 7.0f);
}

TEST_F(ConvUnitFile, InputsThatAreAlsoOutputsGiveTheSameResult)
{
    WriteSyntheticRoom(PathOf("QPSmall.zir"), SyntheticRoom{});
    auto a = MakeUnit(kGroupLR, 128);
    auto b = MakeUnit(kGroupLR, 128);
    ASSERT_TRUE(a->LoadIR("QPSmall.zir", 2));
    ASSERT_TRUE(b->LoadIR("QPSmall.zir", 2));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    Buffers in(2, std::vector<float>(6000));
    for (auto& c : in)
        for (float& x : c)
            x = d(rng);
    const Buffers separate = Render(*a, in, 2, 6000); // one block above 4096 samples
    Buffers inPlace = in;
    float* ch[2] = {inPlace[0].data(), inPlace[1].data()};
    b->ProcessBlock(ch, ch, 2, 2, 6000);
    for (int o = 0; o < 2; ++o)
        EXPECT_LE(MaxDiff(inPlace[static_cast<size_t>(o)], separate[static_cast<size_t>(o)], 6000), 1e-5);
}

// A gain change while a steady sine plays glides: across it the output stays
// a sine of moving level (what a sine does not explain stays within 1 % of
// the level, at any phase of the change; a gain taken at once steps by half
// the level). The same gain given again leaves the render bit for bit.
TEST_F(ConvUnitFile, AGainChangeGlidesAndTheSameGainRendersBitForBit)
{
    WriteSyntheticRoom(PathOf("QPSmall.zir"), SyntheticRoom{});
    constexpr int kBlock = 128;
    constexpr double kW = 2.0 * M_PI * 440.0 / 48000.0;
    const size_t total = 48000;
    Buffers in(2, std::vector<float>(total));
    for (size_t t = 0; t < total; ++t)
        in[0][t] = in[1][t] = 0.5f * static_cast<float>(std::sin(kW * static_cast<double>(t)));
    // Renders at gain 0.5, given `gain` before block `at`.
    const auto render = [&](int at, float gain) {
        auto unit = MakeUnit(kGroupLR, kBlock);
        EXPECT_TRUE(unit->LoadIR("QPSmall.zir", 2));
        unit->SetGain(0.5f);
        Buffers out(2, std::vector<float>(total));
        for (size_t base = 0; base < total; base += kBlock)
        {
            if (base == static_cast<size_t>(at) * kBlock)
                unit->SetGain(gain);
            float* ip[2] = {in[0].data() + base, in[1].data() + base};
            float* op[2] = {out[0].data() + base, out[1].data() + base};
            unit->TriggerProcessBlock(ip, op, 2, 2, kBlock);
        }
        return out;
    };
    EXPECT_EQ(render(100, 0.5f), render(-1, 0.5f));
    for (int at = 100; at < 103; ++at)
    {
        SCOPED_TRACE(testing::Message() << "change at block " << at);
        const Buffers out = render(at, 1.0f);
        const size_t from = static_cast<size_t>(at) * kBlock;
        double level = 0.0, residual = 0.0;
        for (const auto& ch : out)
            for (size_t t = from - 2000; t < from + 2000; ++t)
            {
                level = std::max(level, static_cast<double>(std::fabs(ch[t])));
                residual = std::max(residual, std::fabs(ch[t] - 2.0 * std::cos(kW) * ch[t - 1] + ch[t - 2]));
            }
        EXPECT_LE(residual, 0.01 * level);
    }
}

// A new engine taken while the unit plays (another input layout, as after
// an input mode switch) has no history: the replaced engine gives the first
// arrival until the new one has it in full, and the new one's input fades
// in, so that its later reflections build up instead of stepping in. Across
// the hand-over the output stays a sine of moving level: what a sine does
// not explain stays within 1 % of the level (0.15 % seen; the reflections
// stepping in left 4 to 8 %).
TEST(ConvUnitHandOver, ANewEngineTakenWhileASinePlaysSetsInWithoutAStep)
{
    constexpr int kBlock = 256;
    constexpr double kW = 2.0 * M_PI * 440.0 / 48000.0;
    const size_t total = 96000, change = 188 * kBlock;
    Buffers in(2, std::vector<float>(total));
    for (size_t t = 0; t < total; ++t)
        in[0][t] = in[1][t] = 0.5f * static_cast<float>(std::sin(kW * static_cast<double>(t)));
    for (const int group : {kGroupLR, kGroupHLHR})
    {
        SCOPED_TRACE(testing::Message() << "group " << group);
        auto unit = MakeUnit(group, kBlock);
        unit->SetAddCenter(group == kGroupHLHR);
        ASSERT_TRUE(unit->LoadIR("QPMedium.zir", 1));
        Buffers out(3, std::vector<float>(total));
        for (size_t base = 0; base < total; base += kBlock)
        {
            if (base == change)
            {
                ASSERT_TRUE(unit->LoadIR("QPMedium.zir", 2));
            }
            float* ip[2] = {in[0].data() + base, in[1].data() + base};
            float* op[3] = {out[0].data() + base, out[1].data() + base, out[2].data() + base};
            unit->TriggerProcessBlock(ip, op, 2, 3, kBlock);
        }
        // The pair plays on both outputs, the heights' group with its centre
        // on all three; each of them before and after the hand-over.
        const size_t sounding = group == kGroupHLHR ? 3 : 2;
        for (size_t o = 0; o < sounding; ++o)
        {
            double level = 0.0, residual = 0.0, before = 0.0, after = 0.0;
            size_t at = 0;
            for (size_t t = change - 4800; t < total; ++t)
            {
                const double v = std::fabs(out[o][t]);
                level = std::max(level, v);
                double& side = t < change ? before : after;
                side = std::max(side, v);
                const double r = std::fabs(out[o][t] - 2.0 * std::cos(kW) * out[o][t - 1] + out[o][t - 2]);
                if (r > residual)
                {
                    residual = r;
                    at = t;
                }
            }
            EXPECT_GT(before, 0.01) << "output " << o << " is silent before the change";
            EXPECT_GT(after, 0.01) << "output " << o << " is silent after the change";
            EXPECT_LE(residual, 0.01 * level)
                << "output " << o << ", " << static_cast<long>(at - change) << " samples after the change";
        }
    }
}

// Given fewer outputs than its engine has (a switch took the centre from
// the group before the engine without it came), a unit plays the ones given
// on as before, instead of falling silent until that engine comes.
TEST(ConvUnitHandOver, FewerOutputsThanTheEngineHasPlayOn)
{
    constexpr int kBlock = 256;
    const Buffers in = qp_test::NoiseChannels(2, 40 * kBlock, 11);
    const auto render = [&](int from) {
        auto unit = MakeUnit(kGroupHLHR, kBlock);
        unit->SetAddCenter(true);
        EXPECT_TRUE(unit->LoadIR("QPSmall.zir", 2));
        Buffers out(3, std::vector<float>(in[0].size()));
        for (size_t base = 0; base < in[0].size(); base += kBlock)
        {
            float* ip[2] = {const_cast<float*>(in[0].data()) + base, const_cast<float*>(in[1].data()) + base};
            float* op[3] = {out[0].data() + base, out[1].data() + base, out[2].data() + base};
            unit->TriggerProcessBlock(ip, op, 2, base >= static_cast<size_t>(from) * kBlock ? 2 : 3, kBlock);
        }
        return out;
    };
    const Buffers all = render(1 << 30);
    const Buffers two = render(20);
    for (size_t o = 0; o < 2; ++o)
    {
        ASSERT_GT(Peak(all[o], all[o].size()), 1e-3);
        EXPECT_EQ(two[o], all[o]) << "output " << o;
    }
}

// ---------------------------------------------------- hand-over and timer

class ConvUnitMessageLoop : public qp_test::MessageLoopSuite<BundleFolder>
{
protected:
    // Runs the message loop until the unit's timer has retired its engines
    // (bounded): a loaded machine gives the timer its turn late, so a fixed
    // window of the loop failed with engines still waiting.
    template <typename Unit>
    static void DispatchUntilRetired(const Unit& unit)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (unit.GetRetiredCount() != 0 && std::chrono::steady_clock::now() < deadline)
            Dispatch(10);
    }
};

TEST_F(ConvUnitMessageLoop, AddCenterRebuildsFromTheLoadedResponsesAndRetiresThroughTheTimer)
{
    const Buffers irs = WriteSyntheticRoom(PathOf("QPSmall.zir"), SyntheticRoom{});
    auto unit = MakeUnit(kGroupHLHR);
    unit->SetAddCenter(true);
    ASSERT_TRUE(unit->LoadIR("QPSmall.zir", 2));
    ExpectRouting(*unit, {3, 2, true, {5, 14, 6, 15, 0, 10}}, irs, 512, kConvBlock, "three outputs");
    EXPECT_FALSE(unit->HasPendingEngine());

    // The placed room is gone: the rebuilds below can only use what is loaded.
    std::filesystem::remove(PathOf("QPSmall.zir"));
    Dispatch(100);
    EXPECT_EQ(unit->GetRetiredCount(), 0);

    // Two changes before the next block: the first engine never plays.
    unit->SetAddCenter(false);
    unit->SetAddCenter(true);
    unit->SetAddCenter(false);
    EXPECT_EQ(unit->GetRetiredCount(), 2);
    EXPECT_TRUE(unit->HasPendingEngine());
    EXPECT_EQ(unit->GetOutputCount(), 2);
    ExpectRouting(*unit, {3, 2, false, {5, 14, 6, 15}}, irs, 512, kConvBlock, "two outputs");
    EXPECT_FALSE(unit->HasPendingEngine());
    EXPECT_EQ(unit->GetRetiredCount(), 3); // plus the one the block replaced

    DispatchUntilRetired(*unit);
    EXPECT_EQ(unit->GetRetiredCount(), 0);
    EXPECT_EQ(unit->GetRoomFileName(), "QPSmall.zir");
}

TEST_F(ConvUnitMessageLoop, RoomChangesWhileAnotherThreadPlays)
{
    auto unit = MakeUnit(kGroupLR, 128);
    ASSERT_TRUE(unit->LoadIR("QPSmall.zir", 2));
    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::thread audio([&] {
        Buffers in(2, std::vector<float>(128, 0.25f)), out(2, std::vector<float>(128));
        float* ip[2] = {in[0].data(), in[1].data()};
        float* op[2] = {out[0].data(), out[1].data()};
        while (!stop.load())
        {
            unit->TriggerProcessBlock(ip, op, 2, 2, 128);
            blocks.fetch_add(1);
        }
    });
    const char* rooms[] = {"QPMedium.zir", "QPOpen.zir", "QPSmall.zir", "QPMedium.zir"};
    for (const char* room : rooms)
    {
        ASSERT_TRUE(unit->LoadIR(room, 2));
        unit->Reset();
        Dispatch(60);
    }
    const long seen = blocks.load();
    while (unit->HasPendingEngine() || blocks.load() < seen + 4)
        std::this_thread::yield();
    stop = true;
    audio.join();
    DispatchUntilRetired(*unit);
    EXPECT_EQ(unit->GetRetiredCount(), 0);
    EXPECT_EQ(unit->GetRoomFileName(), "QPMedium.zir");
}

TEST_F(ConvUnitMessageLoop, AUnitDestroyedOffTheMessageThreadLeavesNothingBehind)
{
    std::unique_ptr<CEffConvolution> unit;
    ASSERT_NO_FATAL_FAILURE(MakeUnitWithARetiredEngine(unit));
    std::thread([&] { unit.reset(); }).join();
    Dispatch(100); // the timer object goes on the message thread
    SUCCEED();
}

// ----------------------------------------------------------- processor stage

namespace
{
// The processor's effect buffers and convolution slots.
struct StageRig
{
    std::vector<float> buffers = std::vector<float>(75 * static_cast<size_t>(kMaxBlockSize), 0.0f);
    std::array<CEffBase*, kNumEffectGroups> slots{};
    std::vector<std::unique_ptr<CEffConvolution>> units;

    float* Buffer(int k) { return buffers.data() + static_cast<size_t>(k) * kMaxBlockSize; }
    void Fill(int k, float v) { std::fill(Buffer(k), Buffer(k) + kMaxBlockSize, v); }
    void Add(int g, const char* room, int numIn, bool addCenter)
    {
        units.push_back(MakeUnit(g, kConvBlock));
        units.back()->SetAddCenter(addCenter);
        ASSERT_TRUE(units.back()->LoadIR(room, numIn));
        slots[static_cast<size_t>(g)] = units.back().get();
    }
    SConvolutionStage Stage(int inputMode, int outputMode)
    {
        SConvolutionStage s;
        s.units = slots.data();
        s.numUnits = kNumEffectGroups;
        s.effectBuffers = buffers.data();
        s.numEffectBuffers = 75;
        s.inputMode = inputMode;
        s.outputMode = outputMode;
        return s;
    }
    std::vector<float> Copy(int k, int n) { return std::vector<float>(Buffer(k), Buffer(k) + n); }
};
} // namespace

class ConvUnitStage : public BundleFolder
{
};

TEST_F(ConvUnitStage, GroupsReadTheirInputsAndWriteTheirBuffersDirectlyOrThroughTheCopies)
{
    const Buffers irs = WriteSyntheticRoom(PathOf("QPSmall.zir"), SyntheticRoom{});
    StageRig rig;
    rig.Add(kGroupLR, "QPSmall.zir", 2, false);
    rig.Add(kGroupLsRs, "QPSmall.zir", 2, false);
    rig.Add(kGroupHLHR, "QPSmall.zir", 2, true);
    rig.Add(kGroupHLsHRs, "QPSmall.zir", 2, true);

    // Expected buffer -> IR for an impulse on side `side` of every group.
    struct Out
    {
        int buffer;
        int ir[2]; // by side
    };
    const Out outs[] = {
        {0, {0, 9}},  {1, {1, 10}},  {3, {3, 12}},  {4, {4, 13}},  {7, {5, 14}},  {8, {6, 15}},
        {12, {0, 10}}, {9, {7, 16}}, {10, {8, 17}}, {11, {1, 9}},
    };
    constexpr int n = kConvBlock;
    for (int addToOutputs : {0, 1})
        for (int side = 0; side < 2; ++side)
        {
            for (auto& u : rig.units)
                u->Reset();
            for (int g : {0, 2, 3, 4})
            {
                rig.Fill(30 + 5 * g, 0.0f);
                rig.Fill(31 + 5 * g, 0.0f);
                rig.Buffer(30 + 5 * g + side)[0] = 1.0f;
            }
            for (const Out& o : outs)
                rig.Fill(o.buffer, addToOutputs ? 1.0f : 9.0f);
            ProcessConvolutionStage(rig.Stage(1, 4), addToOutputs, n, nullptr, nullptr);
            for (const Out& o : outs)
            {
                std::vector<float> expected(irs[static_cast<size_t>(o.ir[side])].begin(),
                                            irs[static_cast<size_t>(o.ir[side])].begin() + n);
                if (addToOutputs)
                    for (float& x : expected)
                        x += 1.0f;
                EXPECT_LE(MaxDiff(rig.Copy(o.buffer, n), expected, n), kTol * 4)
                    << "buffer " << o.buffer << " side " << side << " add " << addToOutputs;
            }
        }
}

TEST_F(ConvUnitStage, TheMonoChainFeedsItsSignalToEveryUnit)
{
    const Buffers irs = WriteSyntheticRoom(PathOf("QPSmall.zir"), SyntheticRoom{});
    StageRig rig;
    rig.Add(kGroupLR, "QPSmall.zir", 1, false);
    rig.Add(kGroupHLHR, "QPSmall.zir", 1, false);
    std::vector<float> mono(kMaxBlockSize, 0.0f);
    mono[0] = 1.0f;
    rig.Fill(30, 5.0f); // the group inputs are not read
    rig.Fill(45, 5.0f);
    ProcessConvolutionStage(rig.Stage(0, 2), 0, kConvBlock, mono.data(), nullptr);
    EXPECT_LE(MaxDiff(rig.Copy(0, kConvBlock), irs[2], kConvBlock), kTol * 4);  // L: left side at C
    EXPECT_LE(MaxDiff(rig.Copy(1, kConvBlock), irs[11], kConvBlock), kTol * 4); // R: right side at C
    EXPECT_LE(MaxDiff(rig.Copy(7, kConvBlock), irs[5], kConvBlock), kTol * 4);  // HL
    EXPECT_LE(MaxDiff(rig.Copy(8, kConvBlock), irs[15], kConvBlock), kTol * 4); // HR
}

TEST(ConvUnitStageClearing, EmptySlotsClearTheirGroupsBuffersOnlyWhereTheChainsNeedIt)
{
    struct Case
    {
        int inputMode, outputMode;
        std::vector<int> cleared;
        std::vector<int> kept;
    };
    // Every slot empty.
    const Case cases[] = {
        {1, 3, {3, 4, 7, 8, 9, 10, 11, 12}, {0, 1, 2, 5, 6, 13, 14}},
        {0, 0, {0, 1, 3, 4}, {2, 5, 6, 7, 8, 9, 10, 11, 12}},
        {2, 2, {7, 8, 9, 10, 11}, {0, 1, 3, 4, 12}},
        {3, 1, {7, 8, 9, 10}, {0, 1, 3, 4, 11, 12}},
    };
    for (const Case& c : cases)
    {
        StageRig rig;
        for (int k = 0; k < 75; ++k)
            rig.Fill(k, 2.0f);
        ProcessConvolutionStage(rig.Stage(c.inputMode, c.outputMode), 0, 100, nullptr, nullptr);
        for (int k : c.cleared)
            EXPECT_EQ(rig.Buffer(k)[99], 0.0f) << c.inputMode << "/" << c.outputMode << " buffer " << k;
        for (int k : c.kept)
            EXPECT_EQ(rig.Buffer(k)[0], 2.0f) << c.inputMode << "/" << c.outputMode << " buffer " << k;
        for (int k = 0; k < 75; ++k)
            EXPECT_EQ(rig.Buffer(k)[100], 2.0f) << "beyond the block, buffer " << k;

        // Accumulating, nothing is cleared.
        StageRig acc;
        acc.Fill(7, 2.0f);
        ProcessConvolutionStage(acc.Stage(c.inputMode, c.outputMode), 1, 100, nullptr, nullptr);
        EXPECT_EQ(acc.Buffer(7)[0], 2.0f);
    }
}

} // namespace conv_unit_test
