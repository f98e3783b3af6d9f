/*
 * Creates, re-rates and resets the processor's fixed filters and delays. Prepare first hands a new
 * rate to units that already exist, then creates any missing unit and sets every unit's
 * parameters; the compensation delays get no rate, since their delays are counted in samples.
 * Reset and RequestLatencyReset clear history now or at the next block, and _DelayCenters runs the
 * three centre delays in place.
 */
#include "DelayFixedUnits.h"

#include "Channels.h"

namespace {

template <class Unit>
void Follow(std::unique_ptr<Unit>& unit, int sampleRate)
{
    // A unit not created yet is skipped; Prepare creates it afterwards at the new rate.
    if (unit)
        unit->SetSampleRate(sampleRate);
}

std::unique_ptr<CEffDelay> MakeSampleDelay(CKivoProcessor* owner, int rate, int channels, int samples)
{
    // The int overload gives the maximum in samples: 4095 makes lanes of 4096 places.
    return std::make_unique<CEffDelay>(owner, rate, channels, samples);
}

} // namespace

void CFixedUnits::Prepare(int sampleRate)
{
    // Existing units take the new rate first, then everything gets its
    // parameters as on creation.
    Follow(highPass, sampleRate);
    Follow(bassShelf, sampleRate);
    Follow(trebleShelf, sampleRate);
    Follow(delayT, sampleRate);
    Follow(delayHCs, sampleRate);
    Follow(delayCs, sampleRate);

    if (!highPass)
        highPass = std::make_unique<CEffIIR>(mOwner, sampleRate, CEffIIR::kHighPass);
    highPass->SetParameters(30.0f, 0.0f, 2.0f);

    auto comp = [&](std::unique_ptr<CEffDelay>& d, int channels) {
        if (!d)
            d = MakeSampleDelay(mOwner, sampleRate, channels, kCompDelaySamples);
        // Channel -1 sets every channel; 4095 is the longest delay a 4096-place lane holds.
        d->SetDelay(kCompDelaySamples, -1);
    };
    comp(compDelay4, 4);
    comp(compDelayA, 5);
    comp(compDelayB, 5);
    comp(compDelay1, 1);
    for (auto& d : compDelays2)
        comp(d, 2);
    comp(dryDelay, 17);

    auto centre = [&](std::unique_ptr<CEffDelay>& d, float ms) {
        if (!d)
            d = std::make_unique<CEffDelay>(mOwner, sampleRate, 1, kCentreDelayMaxMs);
        // Set in milliseconds, so a later rate change recomputes the samples and keeps 15 or 6 ms.
        d->SetDelay(ms, -1);
    };
    centre(delayT, kTopDelayMs);
    centre(delayHCs, kRearCentreDelayMs);
    centre(delayCs, kRearCentreDelayMs);

    // The shelves keep the gain the Bass and Treble parameters gave them: a
    // second preparation (new block size, new rate) must not flatten the EQ
    // behind the user's back.
    if (!bassShelf)
        bassShelf = std::make_unique<CEffIIR>(mOwner, sampleRate, CEffIIR::kLowShelf);
    bassShelf->SetParameters(150.0f, bassShelf->GetGain(), 1.0f);
    if (!trebleShelf)
        trebleShelf = std::make_unique<CEffIIR>(mOwner, sampleRate, CEffIIR::kHighShelf);
    trebleShelf->SetParameters(4000.0f, trebleShelf->GetGain(), 1.0f);
}

void CFixedUnits::Reset() noexcept
{
    if (highPass)
        highPass->Reset();
    for (CEffDelay* d : {delayT.get(), delayHCs.get(), delayCs.get(), compDelayB.get(), compDelay1.get()})
        if (d != nullptr)
            d->Reset();
    for (auto& d : compDelays2)
        if (d)
            d->Reset();
    if (bassShelf)
        bassShelf->Reset();
    if (trebleShelf)
        trebleShelf->Reset();
}

void CFixedUnits::RequestLatencyReset() noexcept
{
    for (CEffDelay* d : {compDelayA.get(), compDelayB.get(), compDelay1.get()})
        if (d != nullptr)
            d->RequestReset();
    for (auto& d : compDelays2)
        if (d)
            d->RequestReset();
}

void CFixedUnits::_DelayCenters(int n, float* const* effectBuffers) noexcept
{
    // An empty or oversized block leaves the buffers undelayed.
    if (n <= 0 || n > kMaxBlockSize)
        return;
    auto run = [&](CEffDelay* d, int buffer) {
        if (d == nullptr || effectBuffers == nullptr || effectBuffers[buffer] == nullptr)
            return;
        float* ch = effectBuffers[buffer];
        // Input and output may alias: the delay copies each chunk's input aside before writing.
        d->ProcessBlock(&ch, &ch, 1, 1, n);
    };
    run(delayT.get(), 11);
    run(delayHCs.get(), 13);
    run(delayCs.get(), 14);
}
