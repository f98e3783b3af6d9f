// The convolution unit's engine block follows the blocks that arrive: a unit
// built for a large announced block and fed small ones moves to an engine of
// their size, and the hand-over leaves the output what one engine gives (to
// float rounding), with no step and the same latency.
#include "block_cutter.h"
#include "conv_unit_fixture.h"
#include "relative_diff.h"

#include "Channels.h"

#include <functional>
#include <random>

namespace conv_block_test {

using namespace conv_unit_test;
using qp_test::RenderAdapting;

namespace {
constexpr double kTol = 1e-6; // relative to the output's peak

std::unique_ptr<CEffConvolution> MakeRoomUnit(int announced, const char* room = "QPSmall.zir")
{
    auto unit = std::make_unique<CEffConvolution>(nullptr, 48000, announced, kGroupLR);
    unit->SetFollowArrivingBlocks(true);
    unit->SetGain(1.0f);
    EXPECT_TRUE(unit->LoadIR(room, 2));
    return unit;
}

struct BlockCase
{
    const char* what;
    int announced;
    std::function<int(size_t)> blocks; // the block that starts at a running sample
    int finalBlock;                    // the engine block it settles on
};
} // namespace

TEST(ConvUnitEngineBlock, SmallBlocksUnderALargeAnnouncedOneMoveTheEngineAndRenderTheSame)
{
    const Buffers in = qp_test::NoiseChannels(2, 72000, 7);
    const BlockCase cases[] = {
        {"validator: 8192 announced (held to 4096), blocks of 64", 8192, [](size_t) { return 64; }, 64},
        {"announced 1024, blocks of 256", 1024, [](size_t) { return 256; }, 256},
        {"a cycle cut at automation points: blocks of 1 to 127", 1024,
         [](size_t at) { return 1 + static_cast<int>((at * 2654435761u) % 127); }, 128},
        {"blocks of 3: the engine stays at 64 at least", 2048, [](size_t) { return 3; }, 64},
        {"blocks of 64, then of 2048: the engine follows up again", 4096,
         [](size_t at) { return at < 8192 ? 64 : 2048; }, 2048},
    };
    for (const BlockCase& c : cases)
    {
        auto unit = MakeRoomUnit(c.announced);
        // The reference never changes its engine: announced at the smallest
        // engine block, no block moves it.
        auto reference = MakeRoomUnit(CBlockWatch::kMinBlock);
        const Buffers got = RenderAdapting(*unit, in, 2, c.blocks);
        const Buffers want = RenderAdapting(*reference, in, 2, c.blocks);
        EXPECT_EQ(unit->GetEngineBlock(), c.finalBlock) << c.what << " (room of " << unit->GetResponseLength() << ")";
        EXPECT_LE(qp_test::RelativeDiff(got, want), kTol) << c.what;
    }
}

TEST(ConvUnitEngineBlock, BlocksOfTheAnnouncedSizeKeepTheEngineBitForBit)
{
    const Buffers in = qp_test::NoiseChannels(2, 24000, 3);
    for (int announced : {64, 480, 1024})
    {
        auto unit = MakeRoomUnit(announced);
        auto twin = MakeRoomUnit(announced);
        // Whole blocks of the announced size, the last one shorter.
        const Buffers got = RenderAdapting(*unit, in, 2, [&](size_t) { return announced; });
        const Buffers want = Render(*twin, in, 2, announced, true);
        EXPECT_EQ(unit->GetEngineBlock(), announced);
        EXPECT_FALSE(unit->HasPendingEngine());
        EXPECT_EQ(got, want) << "announced " << announced;
    }
}

TEST(ConvUnitEngineBlock, TheFourKLatencyKeepsItsEngine)
{
    // Its stages do not follow the block: nothing to gain from a rebuild.
    auto unit = MakeRoomUnit(4096);
    unit->Set4KLatency(true);
    const Buffers in = qp_test::NoiseChannels(2, 16384, 5);
    RenderAdapting(*unit, in, 2, [](size_t) { return 64; });
    EXPECT_EQ(unit->GetEngineBlock(), 4096);
}

TEST(ConvUnitEngineBlock, ARoomLoadedAfterTheMoveTakesTheChosenBlock)
{
    auto unit = MakeRoomUnit(4096);
    const Buffers in = qp_test::NoiseChannels(2, 16384, 9);
    RenderAdapting(*unit, in, 2, [](size_t) { return 128; });
    ASSERT_EQ(unit->GetEngineBlock(), 128);
    ASSERT_TRUE(unit->LoadIR("QPMedium.zir", 2));
    EXPECT_EQ(unit->GetEngineBlock(), 128);
    // Its engine is the one a unit announced at 128 builds: same output.
    auto twin = MakeRoomUnit(128, "QPMedium.zir");
    unit->Reset();
    const Buffers got = Render(*unit, in, 2, 128, true);
    const Buffers want = Render(*twin, in, 2, 128, true);
    EXPECT_EQ(got, want);
}

// Where a hand-over lands depends on when the unit's thread looks: an offline
// render holds the engine it has, so two renders give the same samples.
TEST(ConvUnitEngineBlock, HeldBlocksKeepTheEngineBitForBit)
{
    const Buffers prelude = qp_test::NoiseChannels(2, 4096, 12); // 64 blocks of 64: the last asks
    const Buffers in = qp_test::NoiseChannels(2, 24000, 11);
    const auto blocks = [](size_t) { return 64; };
    for (bool handOverWaiting : {false, true})
    {
        auto unit = MakeRoomUnit(4096);
        auto twin = MakeRoomUnit(4096);
        if (handOverWaiting)
        {
            // Real-time blocks asked for a smaller engine and it was built.
            RenderAdapting(*unit, prelude, 2, blocks);
            Render(*twin, prelude, 2, 64, true);
            ASSERT_TRUE(unit->HasPendingEngine());
        }
        const CEngineBlocksHeld held(true);
        const Buffers got = RenderAdapting(*unit, in, 2, blocks);
        const Buffers want = Render(*twin, in, 2, 64, true);
        EXPECT_EQ(unit->HasPendingEngine(), handOverWaiting);
        EXPECT_EQ(got, want) << "a hand-over waiting: " << handOverWaiting;
    }
}

// A render that follows real-time blocks starts from the announced block's
// engine, wherever the real-time blocks moved it (and whatever hand-over
// waits or rings), so that it does not depend on when the unit's thread
// looked.
TEST(ConvUnitEngineBlock, ARenderGoesBackToTheAnnouncedBlock)
{
    const Buffers prelude = qp_test::NoiseChannels(2, 24000, 14);
    const Buffers in = qp_test::NoiseChannels(2, 24000, 15);
    const auto blocks = [](size_t) { return 64; };
    // Samples of blocks of 64 before the render.
    for (const qp_test::SPrelude& c : qp_test::PreludesBeforeARender(4096, 8192, 24000))
    {
        auto unit = MakeRoomUnit(4096);
        auto twin = MakeRoomUnit(4096);
        if (c.samples > 0)
            RenderAdapting(*unit, qp_test::Leading(prelude, static_cast<size_t>(c.samples)), 2, blocks);
        CEffBase* units[] = {unit.get()};
        CEffConvolution::ReturnToAnnouncedBlock(units, 1, 60000);
        EXPECT_EQ(unit->GetEngineBlock(), 4096) << c.what;
        unit->RestartInput();
        // The twin never heard anything: its input fades in as the restarted
        // unit's does.
        if (c.samples > 0)
            twin->StartWithInputFade();
        const CEngineBlocksHeld held(true);
        const Buffers got = RenderAdapting(*unit, in, 2, blocks);
        const Buffers want = RenderAdapting(*twin, in, 2, blocks);
        EXPECT_EQ(got, want) << c.what;
    }
}

// A host cycle cut at automation points while the room changes: a room
// change that meets a hand-over still ringing crossfades the whole replaced
// room, its ringing included, so the unit that follows the blocks gives what
// one that keeps its engine gives. A preset publishes several engines one
// after another (room, centre, latency): the second waits for the first's
// crossfade and is taken in the block after it ends, when the ringing of the
// room before both must not come back (it did, in full, into the fading
// share: steps of 10 to 30 % of a room output).
TEST(ConvUnitEngineBlock, RoomChangesMeetingHandOversRenderAsWithoutFollowing)
{
    struct RoomCase
    {
        const char* what;
        int group;
        bool addCenter;
        int engines;     // engines published at each change, one block apart
        bool smallParts; // pieces of 1 to 127 (a cycle of 1024 cut at many points), every fifth cycle whole
    };
    const RoomCase cases[] = {
        {"front pair", kGroupLR, false, 1, false},
        {"heights with the centre", kGroupHLHR, true, 1, false},
        {"front pair, two engines a change", kGroupLR, false, 2, false},
        {"heights with the centre, two engines a change, small pieces", kGroupHLHR, true, 2, true},
        {"front pair, three engines a change, small pieces", kGroupLR, false, 3, true},
    };
    const char* rooms[] = {"QPMedium.zir", "QPSmall.zir", "QPLarge.zir", "QPOpen.zir"};
    constexpr size_t kTotal = 96000;
    const Buffers in = qp_test::NoiseChannels(2, kTotal, 21);
    for (const RoomCase& c : cases)
    {
        const int outputs = CEffConvolution::GroupOutputs(c.group, c.addCenter);
        CEffConvolution follower(nullptr, 48000, 4096, c.group);
        CEffConvolution keeper(nullptr, 48000, 4096, c.group);
        follower.SetFollowArrivingBlocks(true);
        for (CEffConvolution* unit : {&follower, &keeper})
        {
            unit->SetGain(1.0f);
            unit->SetAddCenter(c.addCenter);
            ASSERT_TRUE(unit->LoadIR(rooms[0], 2));
        }
        // Cycles of 1024 cut at three points (or into pieces of 1 to 127); a
        // room change every 9000 to 14000 samples, at a cycle's cut.
        std::mt19937 rng(5);
        std::vector<int> blocks;
        std::vector<size_t> changes;
        size_t nextChange = 9000;
        for (size_t at = 0, cycle = 0; at < kTotal; ++cycle)
        {
            std::vector<int> cuts = {0, 1024};
            if (!c.smallParts)
                for (int k = 0; k < 3; ++k)
                    cuts.push_back(1 + static_cast<int>(rng() % 1023));
            else if (cycle % 5 != 4)
                for (int cut = 0; cut < 1024;)
                    cuts.push_back(cut += 1 + static_cast<int>(rng() % 127));
            std::sort(cuts.begin(), cuts.end());
            cuts.erase(std::upper_bound(cuts.begin(), cuts.end(), 1024), cuts.end());
            for (size_t k = 1; k < cuts.size(); ++k)
            {
                if (cuts[k] == cuts[k - 1])
                    continue;
                if (at >= nextChange)
                {
                    changes.push_back(blocks.size());
                    nextChange = at + 9000 + rng() % 5001;
                }
                blocks.push_back(cuts[k] - cuts[k - 1]);
                at += static_cast<size_t>(cuts[k] - cuts[k - 1]);
            }
        }
        auto render = [&](CEffConvolution& unit) {
            Buffers out(static_cast<size_t>(outputs), std::vector<float>(kTotal));
            Buffers inCopy = in;
            size_t base = 0, change = 0, room = 0;
            for (size_t b = 0; b < blocks.size() && base < kTotal; ++b)
            {
                for (int e = 0; e < c.engines; ++e)
                {
                    if (change < changes.size() && changes[change] + static_cast<size_t>(e) == b)
                    {
                        EXPECT_TRUE(unit.LoadIR(rooms[++room % std::size(rooms)], 2));
                    }
                }
                if (change < changes.size() && changes[change] + static_cast<size_t>(c.engines - 1) == b)
                    ++change;
                const int n = static_cast<int>(std::min(kTotal - base, static_cast<size_t>(blocks[b])));
                float* ip[2] = {inCopy[0].data() + base, inCopy[1].data() + base};
                std::vector<float*> op;
                for (auto& o : out)
                    op.push_back(o.data() + base);
                unit.TriggerProcessBlock(ip, op.data(), 2, outputs, n);
                unit.AdaptEngineBlock();
                base += static_cast<size_t>(n);
            }
            return out;
        };
        const Buffers got = render(follower);
        const Buffers want = render(keeper);
        EXPECT_LT(follower.GetEngineBlock(), 4096) << c.what << ": the follower moved its engine";
        EXPECT_GE(changes.size(), 6u);
        EXPECT_LE(qp_test::RelativeDiff(got, want), kTol) << c.what;
    }
}

} // namespace conv_block_test
