// Hand-over of effect units between threads, and the deletion list.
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
    // fade's worth of blocks more (a full deletion list keeps them waiting).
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

TEST_F(ProcUnits, SecondPendingUnitReplacesTheFirstWhichIsDeletedAtOnce)
{
    auto first = record(), second = record();
    Inside(p)._NewTapDelay(3, new TestUnit(first));
    Inside(p)._NewTapDelay(3, new TestUnit(second));
    EXPECT_TRUE(first->deleted);
    EXPECT_EQ(first->deletedOn, std::this_thread::get_id());
    EXPECT_FALSE(second->deleted);
    EXPECT_EQ(p->getTapDelay(3), nullptr) << "pending until the next block";
    block();
    ASSERT_NE(p->getTapDelay(3), nullptr);
    EXPECT_EQ(p->getPendingTapDelay(3), nullptr);
    p.reset();
    EXPECT_TRUE(second->deleted);
}

TEST_F(ProcUnits, PendingUnitsAfterTheLastBlockAreDeletedWithTheProcessor)
{
    auto tap = record(), conv = record(), late = record(), centre = record(), filter = record();
    Inside(p)._NewTapDelay(0, new TestUnit(tap));
    Inside(p)._NewConvolution(8, new TestUnit(conv));
    Inside(p)._NewLate(new TestUnit(late));
    Inside(p)._NewAdvCenter(new TestUnit(centre), new TestUnit(filter));
    p.reset();
    for (const auto& r : {tap, conv, late, centre, filter})
        EXPECT_TRUE(r->deleted);
}

TEST_F(ProcUnits, UnitsReplacedOnTheAudioThreadAreDeletedOnTheMessageThread)
{
    auto old = record(), fresh = record();
    Inside(p)._NewConvolution(4, new TestUnit(old));
    auto first = noiseBuffer(kOutputs, 2, 256, 51);
    processOnOtherThread(*p, first);
    ASSERT_NE(p->getConvolution(4), nullptr);

    Inside(p)._NewConvolution(4, new TestUnit(fresh));
    const auto audioThread = blocksOnOtherThread(52);
    EXPECT_FALSE(old->deleted) << "the audio thread never deletes";
    EXPECT_EQ(p->getRetiredUnitCount(), 1);

    Inside(p)._ServiceMessageThread();
    EXPECT_TRUE(old->deleted);
    EXPECT_NE(old->deletedOn, audioThread);
    EXPECT_EQ(old->deletedOn, std::this_thread::get_id());
    EXPECT_EQ(p->getRetiredUnitCount(), 0);
    EXPECT_FALSE(fresh->deleted);
}

TEST_F(ProcUnits, TheMessageThreadTimerEmptiesTheDeletionList)
{
    auto old = record();
    Inside(p)._NewLate(new TestUnit(old));
    block();
    auto fresh = record();
    Inside(p)._NewLate(new TestUnit(fresh));
    blocksOnOtherThread(53);
    ASSERT_FALSE(old->deleted);
    // The 40 ms timer runs on this (the message) thread.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(300);
    EXPECT_TRUE(old->deleted);
    EXPECT_EQ(old->deletedOn, std::this_thread::get_id());
}

TEST_F(ProcUnits, AFullDeletionListKeepsUnitsPendingUntilItIsEmptied)
{
    // Each round retires 18 current units; the list holds 64.
    std::vector<std::shared_ptr<UnitRecord>> records;
    auto install = [&] {
        for (int i = 0; i < kNumEffectGroups; ++i)
        {
            records.push_back(record());
            Inside(p)._NewTapDelay(i, new TestUnit(records.back()));
            records.push_back(record());
            Inside(p)._NewConvolution(i, new TestUnit(records.back()));
        }
    };
    auto audioBlock = [&] { blocksOnOtherThread(54); };
    install();
    audioBlock(); // first units become current, nothing retired
    for (int round = 0; round < 3; ++round)
    {
        install();
        audioBlock();
    }
    EXPECT_EQ(p->getRetiredUnitCount(), 54);
    install();
    audioBlock(); // room for 10 more only
    EXPECT_EQ(p->getRetiredUnitCount(), 64);
    // The units that do not fit wait: in their pending slots, or kept by the
    // crossfade that replaced them.
    int stillPending = 0;
    for (int i = 0; i < kNumEffectGroups; ++i)
        stillPending += p->getPendingTapDelay(i) != nullptr ? 1 : 0;
    EXPECT_GT(stillPending + (p->isCrossingUnits() ? 1 : 0), 0)
        << "units wait instead of being freed on the audio thread";
    for (const auto& r : records)
    {
        if (r->deleted)
        {
            EXPECT_EQ(r->deletedOn, std::this_thread::get_id()) << "deleted on an audio thread";
        }
    }

    Inside(p)._ServiceMessageThread();
    EXPECT_EQ(p->getRetiredUnitCount(), 0);
    audioBlock();
    for (int i = 0; i < kNumEffectGroups; ++i)
        EXPECT_EQ(p->getPendingTapDelay(i), nullptr) << i;
    EXPECT_FALSE(p->isCrossingUnits());
}

TEST_F(ProcUnits, AUnitChangeTakesOverAsAWholeOnceItHasEnded)
{
    // A late unit plays; a change brings a convolution in and takes the late
    // unit and its stage out.
    auto old = record(), conv = record();
    Inside(p)._NewLate(new TestUnit(old));
    Inside(p)._SetLateOn(true);
    block();
    ASSERT_NE(p->getLate(), nullptr);

    Inside(p)._BeginUnitChange();
    Inside(p)._NewConvolution(3, new TestUnit(conv));
    Inside(p)._DeleteProcessor(Inside(p)._LateSlot(false), true);
    Inside(p)._SetLateOn(false);
    Inside(p)._SetConvolutionsOn(true);
    EXPECT_TRUE(Inside(p)._LeavesAtTakeOver(Inside(p)._LateSlot(false)));
    EXPECT_FALSE(Inside(p)._LeavesAtTakeOver(Inside(p)._ConvolutionSlot(3, false)));
    for (int k = 0; k < 8; ++k)
        block();
    EXPECT_NE(p->getLate(), nullptr) << "the old unit plays on while the change runs";
    EXPECT_TRUE(p->isLatePlaying());
    EXPECT_FALSE(p->isConvolutionsPlaying());
    EXPECT_EQ(p->getConvolution(3), nullptr);
    EXPECT_FALSE(old->deleted);

    Inside(p)._EndUnitChange();
    EXPECT_TRUE(p->hasPendingUnits());
    blocksOnOtherThread(60);
    EXPECT_FALSE(p->hasPendingUnits());
    EXPECT_EQ(p->getLate(), nullptr);
    EXPECT_NE(p->getConvolution(3), nullptr);
    EXPECT_FALSE(p->isLatePlaying());
    EXPECT_TRUE(p->isConvolutionsPlaying());
    EXPECT_FALSE(Inside(p)._LeavesAtTakeOver(Inside(p)._LateSlot(false)));
    EXPECT_FALSE(old->deleted) << "retired on the audio thread, deleted by the message thread";
    EXPECT_EQ(p->getRetiredUnitCount(), 1);
    Inside(p)._ServiceMessageThread();
    EXPECT_TRUE(old->deleted);
    EXPECT_FALSE(conv->deleted);
}

// A unit handed over while one plays in its slot takes the slot at the next
// block, and the one it replaces plays on beside it for one fade (the
// output envelope stays up), then retires; a unit that only changes its
// stage's state (a stage switched off) crosses out the same way. A control
// thread that empties a slot while the crossfade runs takes the unit out of
// it too: the block never runs a unit it deleted.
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
        {
            Inside(p)._DeleteProcessor(Inside(p)._TapDelaySlot(3, false), true);
            EXPECT_TRUE(fresh->deleted);
        }
        for (int k = 1; k < 4 * fadeBlocks && p->isCrossingUnits(); ++k)
            block();
        EXPECT_FALSE(p->isCrossingUnits());
        EXPECT_EQ(old->blocks, 1 + fadeBlocks) << "the old unit plays for one fade";
        EXPECT_EQ(fresh->blocksAfterDeletion, 0);
        EXPECT_EQ(p->getRetiredUnitCount(), 1);
        EXPECT_FALSE(old->deleted) << "retired on the audio thread, deleted by the message thread";
        Inside(p)._ServiceMessageThread();
        EXPECT_TRUE(old->deleted);
        const int before = old->blocks;
        block();
        EXPECT_EQ(old->blocks, before);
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
    auto centre = record(), filter = record();
    Inside(p)._NewAdvCenter(new TestUnit(centre), new TestUnit(filter));
    EXPECT_EQ(p->getAdvCenter(), nullptr);
    block();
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
