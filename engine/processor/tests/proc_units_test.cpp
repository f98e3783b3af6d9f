// Effect units in the block state: installed by the control side, taken over
// by the blocks, freed off the audio thread once no held version refers to them.
#include "proc_fixture.h"

using namespace proctest;

namespace proc_units_test {

class ProcUnits : public ProcessorTest
{
protected:
    void SetUp() override
    {
        p = makeProcessor();
        p->prepareToPlay(48000.0, 256);
    }
    void block()
    {
        auto b = noiseBuffer(kOutputs, 2, 256, 50);
        process(*p, b);
    }
    // Blocks on one other thread until the units waiting have taken over
    // and the units they replace have retired: the old units play on beside
    // the new ones for one fade, over blocks if need be. Stops after one
    // fade's worth of blocks more.
    std::thread::id blocksOnOtherThread(int seed)
    {
        const int most = 2 * (p->getSwitchFade().GetFadeSamples() / 256 + 2);
        std::thread::id id;
        std::thread t([&] {
            id = std::this_thread::get_id();
            for (int k = 0; k < most; ++k)
            {
                auto b = noiseBuffer(kOutputs, 2, 256, seed + k);
                process(*p, b);
                if (!p->hasPendingUnits() && !p->isCrossingUnits())
                    break;
            }
        });
        t.join();
        return id;
    }
    std::unique_ptr<CQPProcessor> p;
};

TEST_F(ProcUnits, BeforeAnyBlockAReplacedUnitIsDeletedAtOnceOnTheCallingThread)
{
    // No block runs: each install is carried out at once, and the unit it
    // replaces is held by no version the block keeps.
    auto first = record(), second = record();
    Inside(p)._SetTapDelaysOn(true);
    Inside(p)._NewTapDelay(3, new TestUnit(first));
    Inside(p)._NewTapDelay(3, new TestUnit(second));
    EXPECT_TRUE(first->deleted);
    EXPECT_EQ(first->deletedOn, std::this_thread::get_id());
    EXPECT_FALSE(second->deleted);
    block();
    ASSERT_NE(p->getTapDelay(3), nullptr);
    EXPECT_EQ(second->blocks, 1);
    EXPECT_EQ(first->blocksAfterDeletion, 0);
    p.reset();
    EXPECT_TRUE(second->deleted);
}

TEST_F(ProcUnits, UnitsOfEveryVersionAreDeletedWithTheProcessor)
{
    // Played, replaced but still held, and installed into a change that
    // never ended (never published).
    auto played = record(), replacing = record(), unpublished = record(), centre = record(), filter = record();
    Inside(p)._NewTapDelay(0, new TestUnit(played));
    auto b = noiseBuffer(kOutputs, 2, 256, 56);
    processOnOtherThread(*p, b);
    Inside(p)._NewTapDelay(0, new TestUnit(replacing));
    Inside(p)._BeginUnitChange();
    Inside(p)._NewLate(new TestUnit(unpublished));
    Inside(p)._NewAdvCenter(new TestUnit(centre), new TestUnit(filter));
    p.reset();
    for (const auto& r : {played, replacing, unpublished, centre, filter})
        EXPECT_TRUE(r->deleted);
}

TEST_F(ProcUnits, UnitsReplacedWhileBlocksRunAreNeverDeletedOnTheAudioThread)
{
    auto old = record(), fresh = record();
    Inside(p)._NewConvolution(4, new TestUnit(old));
    auto first = noiseBuffer(kOutputs, 2, 256, 51);
    processOnOtherThread(*p, first);
    ASSERT_NE(p->getConvolution(4), nullptr);

    Inside(p)._NewConvolution(4, new TestUnit(fresh));
    const auto audioThread = blocksOnOtherThread(52);
    // While the blocks counted as running, the old unit waits for this
    // thread; else this thread carried the version out and freed it.
    EXPECT_EQ(p->getRetiredUnitCount(), old->deleted ? 0 : 1);
    Inside(p)._ServiceMessageThread();
    EXPECT_TRUE(old->deleted);
    EXPECT_NE(old->deletedOn, audioThread);
    EXPECT_EQ(old->deletedOn, std::this_thread::get_id());
    EXPECT_EQ(p->getRetiredUnitCount(), 0);
    EXPECT_FALSE(fresh->deleted);
}

TEST_F(ProcUnits, TheMessageThreadTimerFreesTheRetiredUnits)
{
    auto old = record();
    Inside(p)._NewLate(new TestUnit(old));
    auto b = noiseBuffer(kOutputs, 2, 256, 53);
    processOnOtherThread(*p, b);
    auto fresh = record();
    Inside(p)._NewLate(new TestUnit(fresh));
    blocksOnOtherThread(53);
    // The 40 ms timer runs on this (the message) thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!old->deleted && std::chrono::steady_clock::now() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(40);
    EXPECT_TRUE(old->deleted);
    EXPECT_EQ(old->deletedOn, std::this_thread::get_id());
    EXPECT_EQ(p->getRetiredUnitCount(), 0);
    EXPECT_FALSE(fresh->deleted);
}

// The version the blocks have left still owns the units a crossfade plays:
// freeing what no held version refers to, mid-crossfade, leaves them alone.
// A unit of a version the blocks skipped (replaced before any block took it)
// is freed once the crossfade has ended, never having run.
TEST_F(ProcUnits, RetiredUnitsLiveWhileAHeldVersionOrACrossfadeRefersToThem)
{
    Inside(p)._SetTapDelaysOn(true);
    auto old = record(), skipped = record(), fresh = record();
    Inside(p)._NewTapDelay(3, new TestUnit(old));
    auto b = noiseBuffer(kOutputs, 2, 256, 57);
    processOnOtherThread(*p, b);
    ASSERT_EQ(old->blocks, 1);

    // Two versions before the next block: it takes the newer one only.
    Inside(p)._NewTapDelay(3, new TestUnit(skipped));
    Inside(p)._NewTapDelay(3, new TestUnit(fresh));
    processOnOtherThread(*p, b);
    if (!p->isCrossingUnits())
        GTEST_SKIP() << "the blocks did not count as running (a loaded machine): no crossfade to hold";
    EXPECT_EQ(fresh->blocks, 1);
    EXPECT_EQ(old->blocks, 2) << "the old unit plays on in the crossfade";
    Inside(p)._ServiceMessageThread();
    EXPECT_FALSE(old->deleted) << "freed while the crossfade plays it";

    blocksOnOtherThread(58);
    EXPECT_FALSE(p->isCrossingUnits());
    Inside(p)._ServiceMessageThread();
    EXPECT_TRUE(old->deleted);
    EXPECT_TRUE(skipped->deleted);
    EXPECT_EQ(skipped->blocks, 0);
    EXPECT_EQ(old->blocksAfterDeletion, 0);
    EXPECT_FALSE(fresh->deleted);
}

TEST_F(ProcUnits, AUnitChangeTakesOverAsAWholeOnceItHasEnded)
{
    // A late unit plays; a change brings a convolution in and takes the late
    // unit and its stage out.
    using EUnit = IQPControlProcessor::EUnit;
    auto old = record(), conv = record();
    Inside(p)._NewLate(new TestUnit(old));
    Inside(p)._SetLateOn(true);
    block();
    ASSERT_NE(p->getLate(), nullptr);

    Inside(p)._BeginUnitChange();
    Inside(p)._NewConvolution(3, new TestUnit(conv));
    Inside(p)._RemoveUnit(EUnit::late);
    Inside(p)._SetLateOn(false);
    Inside(p)._SetConvolutionsOn(true);
    // The control side sees the newest units at once.
    EXPECT_EQ(Inside(p)._Unit(EUnit::late), nullptr);
    EXPECT_NE(Inside(p)._Unit(EUnit::convolution, 3), nullptr);
    for (int k = 0; k < 8; ++k)
        block();
    EXPECT_NE(p->getLate(), nullptr) << "the old unit plays on while the change runs";
    EXPECT_TRUE(p->isLatePlaying());
    EXPECT_FALSE(p->isConvolutionsPlaying());
    EXPECT_EQ(p->getConvolution(3), nullptr);
    EXPECT_FALSE(old->deleted);

    Inside(p)._EndUnitChange();
    EXPECT_TRUE(p->hasPendingUnits()) << "the thread of the blocks leaves the units to the next block";
    blocksOnOtherThread(60);
    EXPECT_FALSE(p->hasPendingUnits());
    EXPECT_EQ(p->getLate(), nullptr);
    EXPECT_NE(p->getConvolution(3), nullptr);
    EXPECT_FALSE(p->isLatePlaying());
    EXPECT_TRUE(p->isConvolutionsPlaying());
    EXPECT_FALSE(old->deleted) << "freed by a control or the message thread";
    EXPECT_EQ(p->getRetiredUnitCount(), 1);
    Inside(p)._ServiceMessageThread();
    EXPECT_TRUE(old->deleted);
    EXPECT_FALSE(conv->deleted);
}

// Versions published while a unit change runs carry the units that play
// (the change's wait in the copy): a unit the change replaced lives on, and
// plays, until a version without it has been played.
TEST_F(ProcUnits, AUnitAChangeReplacesLivesWhileTheVersionsOfTheChangePlayIt)
{
    Inside(p)._SetTapDelaysOn(true);
    auto old = record(), fresh = record();
    Inside(p)._NewTapDelay(3, new TestUnit(old));
    auto b = noiseBuffer(kOutputs, 2, 256, 61);
    processOnOtherThread(*p, b);

    Inside(p)._BeginUnitChange();
    Inside(p)._NewTapDelay(3, new TestUnit(fresh));
    Inside(p)._SetCS(2, 0.5f); // published now, over the units that play
    blocksOnOtherThread(62);
    Inside(p)._ServiceMessageThread();
    EXPECT_FALSE(old->deleted) << "freed while the versions of the change still play it";
    EXPECT_NE(p->getTapDelay(3), nullptr);
    EXPECT_EQ(fresh->blocks, 0) << "the change's unit waits for its end";

    Inside(p)._EndUnitChange();
    blocksOnOtherThread(63);
    Inside(p)._ServiceMessageThread();
    EXPECT_TRUE(old->deleted);
    EXPECT_EQ(old->blocksAfterDeletion, 0);
    EXPECT_GT(fresh->blocks, 0);
}

// A unit installed while one plays in its slot takes the slot at the next
// block, and the one it replaces plays on beside it for one fade (the
// output envelope stays up), then retires. A slot emptied while the
// crossfade runs ends it: the unit that came leaves at the next block's
// fade, and no block runs a unit after it was freed.
TEST_F(ProcUnits, AReplacedUnitPlaysOnBesideTheNewOneForOneFadeThenRetires)
{
    const int fadeBlocks = (p->getSwitchFade().GetFadeSamples() + 255) / 256;
    for (const bool emptiedMidway : {false, true})
    {
        SCOPED_TRACE(emptiedMidway ? "the new unit's slot emptied midway" : "crossing to the end");
        SetUp();
        auto old = record(), fresh = record();
        Inside(p)._SetTapDelaysOn(true);
        Inside(p)._NewTapDelay(3, new TestUnit(old));
        block();
        ASSERT_EQ(old->blocks, 1);

        Inside(p)._NewTapDelay(3, new TestUnit(fresh));
        block();
        EXPECT_FALSE(p->hasPendingUnits());
        EXPECT_TRUE(p->isCrossingUnits());
        EXPECT_EQ(p->getSwitchFade().GetGain(), 1.0f) << "no fade to silence";
        EXPECT_EQ(old->blocks, 2);
        EXPECT_EQ(fresh->blocks, 1);
        if (emptiedMidway)
            Inside(p)._RemoveUnit(IQPControlProcessor::EUnit::tapDelay, 3);
        for (int k = 1; k < 4 * fadeBlocks && (p->isCrossingUnits() || p->hasPendingUnits()); ++k)
            block();
        EXPECT_FALSE(p->isCrossingUnits());
        EXPECT_EQ(old->blocks, 1 + fadeBlocks) << "the old unit plays for one fade";
        EXPECT_EQ(p->getTapDelay(3) == nullptr, emptiedMidway);
        EXPECT_FALSE(old->deleted) << "freed by a control or the message thread";
        Inside(p)._ServiceMessageThread();
        EXPECT_TRUE(old->deleted);
        EXPECT_EQ(fresh->deleted, emptiedMidway);
        const int before = old->blocks;
        block();
        EXPECT_EQ(old->blocks, before);
        EXPECT_EQ(old->blocksAfterDeletion, 0);
        EXPECT_EQ(fresh->blocksAfterDeletion, 0);
    }
}

TEST_F(ProcUnits, SlotIndexesOutsideTheGroupsDeleteTheUnit)
{
    for (int i : {-1, kNumEffectGroups, 1000})
    {
        auto tap = record(), conv = record();
        Inside(p)._NewTapDelay(i, new TestUnit(tap));
        Inside(p)._NewConvolution(i, new TestUnit(conv));
        EXPECT_TRUE(tap->deleted) << i;
        EXPECT_TRUE(conv->deleted) << i;
    }
}

TEST_F(ProcUnits, CentreUnitAndItsFilterArriveTogether)
{
    // While blocks run, the pair waits for the next block and takes over
    // as one.
    block();
    auto centre = record(), filter = record();
    Inside(p)._NewAdvCenter(new TestUnit(centre), new TestUnit(filter));
    EXPECT_EQ(p->getAdvCenter(), nullptr);
    EXPECT_EQ(p->getCenterFilter(), nullptr);
    blocksOnOtherThread(59);
    EXPECT_NE(p->getAdvCenter(), nullptr);
    EXPECT_NE(p->getCenterFilter(), nullptr);
}

TEST_F(ProcUnits, EnteringBypassResetsTheCurrentUnits)
{
    auto unit = record();
    Inside(p)._NewTapDelay(1, new TestUnit(unit));
    block();
    const int before = unit->resets;
    auto b = noiseBuffer(kOutputs, 2, 256, 55);
    processBypassed(*p, b);
    processBypassed(*p, b);
    EXPECT_EQ(unit->resets, before + 1) << "reset on entering bypass only";
    block();
    processBypassed(*p, b);
    EXPECT_EQ(unit->resets, before + 2);
}

} // namespace proc_units_test
