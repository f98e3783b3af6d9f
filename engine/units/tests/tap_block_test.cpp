// The tap delay's engine block follows the blocks that arrive: a unit built
// for a large announced block and fed small ones moves its engine to their
// size, and the hand-over gives what the unchanged engine gives (to float
// rounding), with no step.
#include "block_cutter.h"
#include "relative_diff.h"
#include "tap_fixture.h"

namespace tap_block_test {

using namespace tap_test;
using qp_test::RenderAdapting;

namespace {
class TapEngineBlock : public BundleFolder
{
    const CKeepTapEngineAtStart keepEngine;
};

// Stereo in, the centre added and the taps spread, at unity gains.
std::unique_ptr<CEffTapDelay> MakeSpreadUnit(int announced)
{
    auto unit = std::make_unique<CEffTapDelay>(nullptr, 48000, announced, kGroupHLHR);
    UnityGains(*unit);
    EXPECT_TRUE(unit->ReadAmbienceFile(2, 2, false));
    unit->SetAddCenter(true, false);
    unit->SetSpread(1.0f, true);
    return unit;
}
} // namespace

TEST_F(TapEngineBlock, SmallBlocksUnderALargeAnnouncedOneMoveTheUnitAndRenderTheSame)
{
    const Buffers in = qp_test::NoiseChannels(2, 96000, 11);
    struct Case
    {
        int announced, sent;
        bool perSample;  // blocks that fit the per-sample path take it
        int engineBlock; // else the engine's block they settle on
    };
    for (const Case c : {Case{4096, 64, true, 2048}, Case{8192, 128, true, 2048}, Case{1024, 1024, false, 1024},
                         Case{2048, 300, true, 2048}, Case{4096, 1024, false, 1024}, Case{2048, 600, false, 1024}})
    {
        SCOPED_TRACE(testing::Message() << "announced " << c.announced << ", blocks of " << c.sent);
        auto unit = MakeSpreadUnit(c.announced);
        auto reference = MakeSpreadUnit(c.announced);
        const Buffers got = RenderAdapting(*unit, in, 3, c.sent);
        // Whole blocks of the announced size never move the engine.
        const Buffers want = RenderAdapting(*reference, in, 3, std::min(c.announced, 4096));
        EXPECT_EQ(unit->HasMovedToPerSample(), c.perSample);
        EXPECT_EQ(unit->EnginePartition(), c.engineBlock);
        EXPECT_FALSE(reference->HasMovedToPerSample());
        EXPECT_EQ(reference->EnginePartition(), std::min(c.announced, CEffTapDelay::kMaxEngineBlock));
        EXPECT_LE(qp_test::RelativeDiff(got, want), 1e-6);
        if (c.sent == c.announced)
        {
            EXPECT_EQ(got, want);
        }
    }
}

TEST_F(TapEngineBlock, TablesWithTwoEarlyTapsOnOnePlaceKeepTheEngine)
{
    // Two early taps at 2500: the per-sample path sums them, the engine's
    // sparse response holds the later one.
    Place("QPAmbience1.txt", "[L->C]\ncaption\n0;0;0\n2500;-6;0\n2500;-9;0\n3000;-12;0\n");
    CEffTapDelay unit(nullptr, 48000, 4096, kGroupC);
    UnityGains(unit);
    ASSERT_TRUE(unit.ReadAmbienceFile(1, 1, false));
    unit.SetSpread(1.0f, true);
    const Buffers in = qp_test::NoiseChannels(1, 48000, 2);
    RenderAdapting(unit, {in[0], in[0]}, 1, 64);
    EXPECT_FALSE(unit.HasMovedToPerSample());
    EXPECT_EQ(unit.EnginePartition(), 64);
}

namespace {
class TapFirstBlock : public BundleFolder
{
};
} // namespace

// A unit built for a block above 511 plays the per-sample path from its
// first block, the same bits as a unit built for small blocks, and within
// rounding of its engine; a table with two early taps on one place, or a
// unit that has played its engine, keeps the engine.
TEST_F(TapFirstBlock, AUnitOnTheEnginePathPlaysThePerSamplePathFromItsFirstBlock)
{
    const Buffers in = qp_test::NoiseChannels(2, 3 * 4096, 5);
    struct Case
    {
        const char* what;
        int announced;
        bool coincident;  // a table with two early taps on one place
        bool engineHeard; // the first block plays the engine
        bool perSample;
    };
    for (const Case c :
         {Case{"blocks of 4096", 4096, false, false, true}, Case{"blocks of 1024", 1024, false, false, true},
          Case{"two taps on one place", 4096, true, false, false},
          Case{"the engine heard first", 4096, false, true, false}})
    {
        SCOPED_TRACE(c.what);
        Place("QPAmbience1.txt", c.coincident ? "[L->C]\ncaption\n0;0;0\n2500;-6;0\n2500;-9;0\n3000;-12;0\n"
                                              : "[L->C]\ncaption\n0;0;0\n2500;-6;0\n2600;-9;0\n3000;-12;0\n");
        auto make = [&](int announced) {
            auto unit = std::make_unique<CEffTapDelay>(nullptr, 48000, announced, kGroupC);
            UnityGains(*unit);
            EXPECT_TRUE(unit->ReadAmbienceFile(1, 1, false));
            unit->SetSpread(1.0f, true);
            return unit;
        };
        const Buffers mono = {in[0], in[0]};
        auto unit = make(c.announced);
        Buffers got;
        if (c.engineHeard)
        {
            const Buffers first = {std::vector<float>(in[0].begin(), in[0].begin() + c.announced),
                                   std::vector<float>(in[0].begin(), in[0].begin() + c.announced)};
            const CKeepTapEngineAtStart keepEngine;
            RenderAdapting(*unit, first, 1, c.announced);
        }
        got = RenderAdapting(*unit, mono, 1, c.announced);
        EXPECT_TRUE(unit->IsConvolutionPath());
        EXPECT_EQ(unit->HasMovedToPerSample(), c.perSample);
        if (!c.perSample || c.engineHeard)
            continue;
        auto small = make(256);
        EXPECT_FALSE(small->IsConvolutionPath());
        EXPECT_EQ(got, RenderAdapting(*small, mono, 1, c.announced));
        Buffers engine;
        {
            const CKeepTapEngineAtStart keepEngine;
            auto held = make(c.announced);
            engine = RenderAdapting(*held, mono, 1, c.announced);
            EXPECT_FALSE(held->HasMovedToPerSample());
        }
        EXPECT_LE(qp_test::RelativeDiff(got, engine), 1e-6);
    }
}

// A render that follows real-time blocks starts from the announced block's
// engine, wherever the real-time blocks moved it (and whatever hand-over
// waits or rings), so that it does not depend on when the unit's thread
// looked.
TEST_F(TapEngineBlock, ARenderGoesBackToTheAnnouncedBlock)
{
    const Buffers prelude = qp_test::NoiseChannels(2, 72000, 14);
    const Buffers in = qp_test::NoiseChannels(2, 24000, 15);
    // Blocks of 1024 under 4096 announced: the eighth asks for an engine of
    // 1024 (built at once), the ninth takes it and the 2048 one rings out
    // for about 52000 samples.
    // Samples of blocks of 1024 before the render.
    for (const qp_test::SPrelude& c : qp_test::PreludesBeforeARender(8192, 12288, 72000))
    {
        SCOPED_TRACE(c.what);
        auto unit = MakeSpreadUnit(4096);
        auto twin = MakeSpreadUnit(4096);
        if (c.samples > 0)
        {
            RenderAdapting(*unit, qp_test::Leading(prelude, static_cast<size_t>(c.samples)), 3, 1024);
            ASSERT_EQ(unit->EnginePartition(), 1024);
        }
        CEffBase* units[] = {unit.get()};
        CEffTapDelay::ReturnToAnnouncedBlock(units, 1, 60000);
        EXPECT_EQ(unit->EnginePartition(), 2048);
        unit->RestartInput();
        // The twin never heard anything: its input fades in as the restarted
        // unit's does.
        if (c.samples > 0)
            twin->StartWithInputFade();
        const CEngineBlocksHeld held(true);
        const Buffers got = RenderAdapting(*unit, in, 3, 1024);
        const Buffers want = RenderAdapting(*twin, in, 3, 1024);
        EXPECT_EQ(got, want);
    }
}

} // namespace tap_block_test
