// An input mode that changes the table input count of a tap delay (mono
// against every other mode, for all groups but the centre's) replaces that
// unit with one built for the new count, handed over while the switch holds
// the output; units whose count stays keep running.
#include "control_fixture.h"

#include "EffTapDelay.h"

#include <map>

namespace control_input_units_test {

using namespace controltest;

// The stand-in processor, noting each tap delay the test's own thread hands
// over (the preset thread's come later, in their own changes): its slot,
// table input count and whether a switch held the output then.
class HoldWatchingProcessor : public FakeProcessor
{
public:
    struct SHandOver
    {
        int slot;
        int inputs;
        bool held;
    };

    void BeginSilence() override
    {
        if (std::this_thread::get_id() == watched)
            ++holds;
    }
    void EndSilence() override
    {
        if (std::this_thread::get_id() == watched)
            --holds;
    }
    void _NewTapDelay(int i, CEffBase* unit) override
    {
        if (std::this_thread::get_id() == watched)
        {
            const auto* tap = dynamic_cast<const CEffTapDelay*>(unit);
            handOvers.push_back({i, tap != nullptr ? tap->GetTableInputCount() : -1, holds > 0});
        }
        FakeProcessor::_NewTapDelay(i, unit);
    }

    const std::thread::id watched = std::this_thread::get_id();
    int holds = 0; // the watched thread's switches
    std::vector<SHandOver> handOvers;
};

class ControlInputUnits : public ControlTest
{
};

TEST_F(ControlInputUnits, ATapDelayOfAnotherInputCountIsRenewedWithinTheSwitch)
{
    Prepare<HoldWatchingProcessor>();
    auto* p = static_cast<HoldWatchingProcessor*>(processor.get());
    ASSERT_EQ(State().nInputMode, 1);
    ASSERT_NE(State().bTapDelayOn, 0);

    struct SStep
    {
        int mode;
        std::vector<int> renewed; // slots with a new unit, built for the new count
    };
    // The slots of the default output mode: 1 (centre, always two inputs),
    // 0 (mono only), 2, 3 and 4.
    const SStep steps[] = {
        {0, {2, 3, 4}}, // stereo -> mono: one input but for the centre
        {1, {2, 3, 4}}, // and back
        {2, {}},        // stereo -> 5.1: two inputs either way
        {0, {3, 4}},    // 5.1 -> mono: slot 2 is not kept in 5.1
        {3, {3, 4}},    // mono -> 7.1
    };
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(testing::Message() << "to input mode " << step.mode);
        std::map<int, CEffBase*> before;
        for (int i = 0; i < kNumEffectGroups; ++i)
            before[i] = p->AnyTapDelay(i);
        p->handOvers.clear();
        control->SetInputMode(step.mode);
        const auto during = p->handOvers;
        const int inputs = step.mode == 0 ? 1 : 2;
        for (int i : step.renewed)
        {
            SCOPED_TRACE(testing::Message() << "slot " << i);
            ASSERT_NE(before[i], nullptr);
            const auto found = std::find_if(during.begin(), during.end(),
                                            [i](const HoldWatchingProcessor::SHandOver& h) { return h.slot == i; });
            ASSERT_NE(found, during.end());
            EXPECT_TRUE(found->held) << "handed over after the switch";
            EXPECT_EQ(found->inputs, inputs);
        }
        // The others (the centre's among them) keep their units; a slot the
        // mode adds gets one from the preset application that follows.
        for (const auto& h : during)
            EXPECT_NE(std::find(step.renewed.begin(), step.renewed.end(), h.slot), step.renewed.end())
                << "slot " << h.slot << " renewed";
        ASSERT_TRUE(control->WaitForPresetThread());
        p->Promote();
        for (int i = 0; i < kNumEffectGroups; ++i)
            if (const auto* tap = dynamic_cast<const CEffTapDelay*>(p->AnyTapDelay(i)))
            {
                EXPECT_EQ(tap->GetTableInputCount(), i == 1 ? 2 : inputs) << "slot " << i;
            }
    }
}

} // namespace control_input_units_test
