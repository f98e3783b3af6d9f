// The developer view's tap table and spread move every tap of a tap delay:
// set on a running unit they would step at the next block, unfaded. They
// build new units instead, handed over within a unit change (taken at its
// crossfade), as a preset's other table or spread is.
#include "control_fixture.h"

#include "EffTapDelay.h"

#include <map>

namespace control_tap_tables_test {

using namespace controltest;

// The stand-in processor, noting for each tap delay handed over whether a
// unit change was open then.
class UnitEditWatchingProcessor : public FakeProcessor
{
public:
    unsigned BeginEdit(unsigned kind) override
    {
        const unsigned opened = FakeProcessor::BeginEdit(kind);
        if ((opened & kEditUnits) != 0)
            ++unitEdits;
        return opened;
    }
    void EndEdit(unsigned opened) override
    {
        if ((opened & kEditUnits) != 0)
            --unitEdits;
        FakeProcessor::EndEdit(opened);
    }
    void _NewTapDelay(int i, CEffBase* unit) override
    {
        handOvers.emplace(i, unitEdits > 0);
        FakeProcessor::_NewTapDelay(i, unit);
    }

    int unitEdits = 0;
    std::map<int, bool> handOvers; // slot -> within a unit change
};

class ControlTapTables : public ControlTest
{
};

TEST_F(ControlTapTables, TheDevViewsTableAndSpreadRenewTheUnitsInsteadOfMovingTheirTaps)
{
    Prepare<UnitEditWatchingProcessor>();
    auto* p = static_cast<UnitEditWatchingProcessor*>(processor.get());
    ASSERT_NE(State().bTapDelayOn, 0);

    struct SCase
    {
        const char* what;
        int table; // 0: keep
        float spread;
    };
    const int otherTable = State().nTapTableIndex == 1 ? 2 : 1;
    const SCase cases[] = {
        {"spread", 0, State().fTapSpread == 2.0f ? 1.5f : 2.0f},
        {"table", otherTable, 0.0f},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::map<int, const CEffTapDelay*> running;
        std::map<int, std::pair<float, juce::String>> taps;
        for (int i = 0; i < kNumEffectGroups; ++i)
            if (const auto* u = dynamic_cast<const CEffTapDelay*>(p->TapDelay(i)))
            {
                running[i] = u;
                taps[i] = {u->GetSpread(), u->GetTableName()};
            }
        ASSERT_FALSE(running.empty());
        p->handOvers.clear();
        if (c.table != 0)
            control->_SetTDAmbienceFile(c.table);
        else
            control->_SetTDSpread(c.spread);

        for (const auto& [i, u] : running)
        {
            SCOPED_TRACE(testing::Message() << "slot " << i);
            // The unit that plays keeps its taps until the new one takes over.
            EXPECT_EQ(u->GetSpread(), taps[i].first);
            EXPECT_EQ(u->GetTableName(), taps[i].second);
            const auto found = p->handOvers.find(i);
            ASSERT_NE(found, p->handOvers.end()) << "not renewed";
            EXPECT_TRUE(found->second) << "handed over outside a unit change";
            const auto* next = dynamic_cast<const CEffTapDelay*>(p->TapDelay(i, true));
            ASSERT_NE(next, nullptr);
            if (c.table != 0)
                EXPECT_EQ(next->GetTableName(), juce::String("QPAmbience") + juce::String(c.table) + ".txt");
            else
                EXPECT_EQ(next->GetSpread(), c.spread);
        }
        if (c.table != 0)
            EXPECT_EQ(State().nTapTableIndex, c.table);
        else
            EXPECT_EQ(State().fTapSpread, c.spread);
        p->Promote();
    }
}

} // namespace control_tap_tables_test
