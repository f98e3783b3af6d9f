/*
 * Maps one normalised parameter value onto a copy of the state record. MapParameter writes the
 * record's derived fields and gathers, in an SParameterEdit, the gain-ramp targets and the masks
 * of block-state weights to take. EffectGainDb and GroupTarget derive a group's gain from the
 * record, so Strength, Front/Rear and Height recompute groups through setGroups. Merge folds a
 * pass's edits in order, and SetRampTargets hands only the targets an edit set to the ramps.
 */
#include "QPControlMapping.h"

#include "Fades.h"
#include "ParameterTexts.h"
#include "lipc/lipc_gain.h"

#include <cmath>

namespace QPMapping {

namespace {

// At or below -300 dB the factor is exactly 0; otherwise it is 10^(dB/20), so -6 dB gives about
// 0.501.
float factorOf(float dB) noexcept { return dB <= -300.0f ? 0.0f : std::pow(10.0f, dB / 20.0f); }

// Reads the record as already edited, so the caller writes its field first; first and last are
// both included, and each group's bit joins groupMask.
void setGroups(SParameterEdit& e, int first, int last)
{
    for (int g = first; g <= last; ++g)
    {
        e.record.fEffGainDb[g] = EffectGainDb(e.record, g);
        e.groupTarget[static_cast<size_t>(g)] = GroupTarget(e.record, g);
        e.groupMask |= 1u << g;
    }
}

} // namespace

float EffectGainDb(const SQPState& s, int g) noexcept
{
    if (g < 0 || g >= kNumEffectGroups)
        return 0.0f;
    const float F = s.fFrontRearDb;
    const float H = s.fHeightDb;
    const float S = s.fStrengthDb;
    const int m = s.nInputMode;
    const bool frontRear = s.bLRCFrontRear != 0;
    float d = 0.0f;
    // Groups 3 and 6 follow Height minus Front/Rear, 4 and 7 Height plus it, 5 Height alone, and 8
    // on Front/Rear alone.
    switch (g)
    {
    case 0: d = (frontRear || m == 0) ? -F : 0.0f; break;
    case 1: d = frontRear ? -F : 0.0f; break;
    case 2: d = (frontRear || m <= 1) ? F : 0.0f; break;
    case 3:
    case 6: d = H - F; break;
    case 4:
    case 7: d = H + F; break;
    case 5: d = H; break;
    default: d = F; break;
    }
    // With the LRC strength switch on and Strength at or above 0 dB, the centre groups lose half
    // of it: at 6 dB with Front/Rear off, group 1 goes from 0 to -3 dB.
    if (s.bLRCStrength != 0 && S >= 0.0f)
    {
        if ((g == 0 && m != 0) || g == 1 || (g == 2 && m >= 2))
            d += -0.5f * S;
    }
    return d;
}

float GroupTarget(const SQPState& s, int g) noexcept
{
    if (g < 0 || g >= kNumEffectGroups)
        return 0.0f;
    float target = factorOf(s.fEffGainDb[g]);
    // Only the centre and the groups from 5 on carry a trim.
    if (g == 1 || g >= 5)
        target *= factorOf(s.fTrimDb[g]);
    return target;
}

SParameterEdit MapParameter(const SQPState& s, int index, float x)
{
    SParameterEdit e;
    e.record = s;
    SQPState& r = e.record;
    e.mapped = true;
    switch (index)
    {
    case QPParams::kVolume:
        r.fVolumeDb = LIPC::PTgainParameterTodB(x);
        e.volume = factorOf(r.fVolumeDb);
        break;
    case QPParams::kStrength:
        r.fStrengthDb = 12.0f * x - 6.0f;
        e.kivo = factorOf(r.fStrengthDb);
        setGroups(e, 0, 2);
        break;
    case QPParams::kSpace:
    {
        // Both curves meet at x = 0.5: t runs from -6 through 3 to 6 dB, early from 6 through 3 to
        // -6 dB, and dry takes half of early.
        const float t = x < 0.5f ? (2.0f * x) * 9.0f - 6.0f : (x - 0.5f) * 2.0f * 3.0f + 3.0f;
        const float early = x < 0.5f ? 6.0f - 6.0f * x : 3.0f - 18.0f * (x - 0.5f);
        r.fGlobalConvDb = t;
        r.fGlobalLateDb = t;
        r.fGlobalDryDb = 0.5f * early;
        r.fGlobalEarlyDb = early;
        r.fToneValue = x;
        e.toneGains = true;
        break;
    }
    case QPParams::kDepth:
    {
        r.fDepthValue = x;
        r.fLateMS = -0.9f * x;
        e.lateMS = true;
        // The advanced centre on a stereo input widens less.
        float d = x;
        // For example, x = 0.6 on a stereo input with centre mode 3 gives d = 0.4, so groups 3 and
        // 6 take 0.12 and group 2 takes -0.18.
        if (r.nInputMode == 1 && r.nCenterMode >= 3)
            d /= 1.5f;
        const float heights = r.nInputMode <= 1 ? 0.3f * d : -0.66f * d;
        // Each row holds a group index, stored as a float and cast back below, and that group's
        // mid/side weight.
        const float values[][2] = {{2, -0.45f * d}, {3, heights}, {6, heights}, {4, -0.66f * d}, {5, -0.66f * d}};
        for (const auto& v : values)
        {
            const int g = static_cast<int>(v[0]);
            r.fGroupMS[g] = v[1];
            e.msMask |= 1u << g;
        }
        break;
    }
    case QPParams::kFrontRear:
        r.fFrontRearDb = 6.0f * x - 3.0f;
        // Front/Rear and Height each run from -3 to 3 dB and reach several groups, so all groups
        // are recomputed.
        setGroups(e, 0, kNumEffectGroups - 1);
        break;
    case QPParams::kHeight:
        r.fHeightDb = 6.0f * x - 3.0f;
        setGroups(e, 0, kNumEffectGroups - 1);
        break;
    case QPParams::kCenterLevel:
        // Only group 1's trim changes, from -6 to 6 dB; its effect gain stays, so only its ramp
        // target is set.
        r.fTrimDb[1] = 12.0f * x - 6.0f;
        e.groupTarget[1] = GroupTarget(r, 1);
        e.groupMask = 1u << 1;
        break;
    case QPParams::kDivergence:
    {
        const float a = 1.0f - x;
        // Surround groups hold 1 up to x = 0.5 and fall to 0.5 at x = 1; the other groups fall
        // from 1 to 0.
        const float surround = x <= 0.5f ? 1.0f : 1.5f - x;
        for (int g = 0; g < kNumEffectGroups; ++g)
            r.fGroupCS[g] = g_EffChannels[g].surround != 0 ? surround : a;
        // Groups 5 and 6 copy groups 4 and 3, whatever g_EffChannels says.
        r.fGroupCS[5] = r.fGroupCS[4];
        r.fGroupCS[6] = r.fGroupCS[3];
        e.csMask = (1u << kNumEffectGroups) - 1;
        r.fLateCS = surround;
        r.fDivergenceValue = x;
        e.lateCS = true;
        break;
    }
    case QPParams::kEQ:
        // x of 0.5 or more rounds to 1 and switches the EQ on.
        r.nEqOn = std::lround(x) != 0 ? 1 : 0;
        e.eqOn = r.nEqOn != 0;
        break;
    default: e.mapped = false; break;
    }
    return e;
}

bool Maps(int index) noexcept
{
    switch (index)
    {
    case QPParams::kVolume:
    case QPParams::kStrength:
    case QPParams::kSpace:
    case QPParams::kDepth:
    case QPParams::kFrontRear:
    case QPParams::kHeight:
    case QPParams::kCenterLevel:
    case QPParams::kDivergence:
    case QPParams::kEQ: return true;
    default: return false;
    }
}

void Merge(SParameterEdit& into, const SParameterEdit& next)
{
    if (!next.mapped)
        return;
    into.mapped = true;
    // The whole record comes from next: it was mapped on the record that into left, so into's
    // changes are already in it.
    into.record = next.record;
    if (next.volume)
        into.volume = next.volume;
    if (next.kivo)
        into.kivo = next.kivo;
    for (int g = 0; g < kNumEffectGroups; ++g)
        if ((next.groupMask & (1u << g)) != 0)
            into.groupTarget[static_cast<size_t>(g)] = next.groupTarget[static_cast<size_t>(g)];
    // The masks add up; where both edits set a group, the later target has already been taken
    // above.
    into.groupMask |= next.groupMask;
    into.msMask |= next.msMask;
    into.csMask |= next.csMask;
    if (next.eqOn)
        into.eqOn = next.eqOn;
    into.toneGains = into.toneGains || next.toneGains;
    into.lateMS = into.lateMS || next.lateMS;
    into.lateCS = into.lateCS || next.lateCS;
}

void SetRampTargets(const SParameterEdit& edit, CProcessorRamps& ramps) noexcept
{
    // Ramps the edit set no target for keep the targets they had.
    if (edit.volume)
        ramps.volumeFade.SetNext(*edit.volume);
    if (edit.kivo)
        ramps.kivoGainFade.SetNext(*edit.kivo);
    for (int g = 0; g < kNumEffectGroups; ++g)
        if ((edit.groupMask & (1u << g)) != 0)
            ramps.groupFades[g].SetNext(edit.groupTarget[static_cast<size_t>(g)]);
}

} // namespace QPMapping
