#include "EffLate.h"

#include "Channels.h"

#include "lipc/linux_denormals.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

// {early, loop} in samples at 48 kHz, per line, for the three rooms.
const int g_rSmall[16][2] = {
    {59, 548}, {62, 627}, {64, 639}, {68, 644}, {70, 655}, {72, 677}, {77, 702}, {80, 719},
    {82, 744}, {87, 804}, {93, 833}, {99, 861}, {101, 881}, {106, 953}, {114, 972}, {118, 1054}};
const int g_rMedium[16][2] = {
    {268, 1109}, {292, 1230}, {318, 1291}, {327, 1319}, {335, 1321}, {339, 1379}, {352, 1435}, {357, 1449},
    {361, 1479}, {379, 1589}, {411, 1662}, {436, 1711}, {445, 1751}, {467, 1896}, {496, 1955}, {530, 2059}};
const int g_rLarge[16][2] = {
    {641, 2775}, {689, 3041}, {724, 3235}, {763, 3270}, {751, 3276}, {801, 3466}, {815, 3532}, {827, 3598},
    {844, 3750}, {929, 4013}, {933, 4130}, {988, 4340}, {1020, 4434}, {1195, 4683}, {1151, 4871}, {1117, 5155}};
const int (*const g_rRooms[3])[2] = {g_rSmall, g_rMedium, g_rLarge};

// What an output list entry (effect buffer 0..14) means to the unit: the sign
// row, the gain group and the side; -1 marks buffers the unit cannot feed.
enum ESide { kLeft, kRight, kCentre };
const int s_nOutRow[15] = {6, 7, 8, 0, 1, -1, -1, 2, 3, 4, 5, 9, 10, 11, 12};
const int s_nOutGroup[15] = {0, 0, 1, 2, 2, -1, -1, 3, 3, 4, 4, 5, 6, 7, 8};
const int s_nOutSide[15] = {kLeft, kRight, kCentre, kLeft, kRight, -1, -1, kLeft, kRight,
                            kLeft, kRight, kCentre, kCentre, kCentre, kCentre};

bool ValidEntry(int e) noexcept { return e >= 0 && e < 15 && s_nOutRow[e] >= 0; }

// A value from a preset or the state: non-finite values fall back, the rest
// is clamped.
float Bounded(float v, float lo, float hi, float fallback) noexcept
{
    if (!std::isfinite(v))
        return fallback;
    return std::clamp(v, lo, hi);
}

// How much longer a line's round trip lasts than its delay, as far as the
// decay a listener measures is concerned.
//
// The all-pass inside the loop (E samples, coefficient g) makes the round trip
// depend on frequency: with theta = omega E its group delay is
//     tau(theta) = L - E + E (1 - g^2) / (1 - 2 g cos theta + g^2),
// from L - E + E (1-g)/(1+g) to L - E + E (1+g)/(1-g), L on average. Every
// mode loses the loop gain b per round trip, so it decays at ln(1/b) / tau per
// sample: the modes near theta = 0 die slowest and own the later part of the
// decay. A loop's modes hold equal energy per unit of frequency, times the
// weight w the output tap gives them, so the energy left after n samples is
//     EDC(n) = mean over theta of w(theta) exp(-2 n ln(1/b) / tau(theta)).
// w is 1 for a tap behind the loop filter; the large room's taps also read
// the all-pass's recirculating part, which lifts the slow modes:
// w = |b + g e^-j theta / (1 - g e^-j theta)|^2 at a mode.
// The factor returned is how much slower a straight line through EDC from -5
// to -25 dB (the range a T20 measurement fits) falls than exp(-2 n ln(1/b) / L)
// does; a decay gain spread over L times this factor decays in the intended
// time. It depends only on E / L, g and, for the large room, b itself.
double LoopTimeFactor(int early, int loop, double b, bool tapReadsAllpass) noexcept
{
    constexpr int kAngles = 32;  // theta over 0..pi; EDC is even in theta
    constexpr int kTimes = 256;  // points of the decay curve
    const double g = kLateAllpass;
    const double e = static_cast<double>(early) / loop; // times in units of L
    const double tauMax = 1.0 - e + e * (1.0 + g) / (1.0 - g);
    // Time axis u = n ln(1/b) / L, on which a plain delay decays as exp(-2u).
    // Even the slowest mode alone is 26 dB down at u = 3 tauMax.
    const double du = 3.0 * tauMax / kTimes;
    double edc[kTimes + 1] = {};
    for (int k = 0; k < kAngles; ++k)
    {
        const double theta = juce::MathConstants<double>::pi * (k + 0.5) / kAngles;
        const double c = std::cos(theta), s = std::sin(theta);
        const double den = 1.0 - 2.0 * g * c + g * g;
        const double tau = 1.0 - e + e * (1.0 - g * g) / den;
        double w = 1.0;
        if (tapReadsAllpass)
        {
            // g e^-j theta / (1 - g e^-j theta)
            const double re = g * (c - g) / den, im = -g * s / den;
            w = (b + re) * (b + re) + im * im;
        }
        const double step = std::exp(-2.0 * du / tau);
        for (int i = 0; i <= kTimes; ++i, w *= step)
            edc[i] += w;
    }
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int count = 0;
    for (int i = 0; i <= kTimes; ++i)
    {
        const double db = 10.0 * std::log10(edc[i] / edc[0]);
        if (db > -5.0 || db < -25.0)
            continue;
        const double u = i * du;
        sx += u;
        sy += db;
        sxx += u * u;
        sxy += u * db;
        ++count;
    }
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
    // A plain delay falls by 60 dB at u = ln(1000).
    const double factor = -60.0 / slope / std::log(1000.0);
    // The decay can be neither faster than the average round trip nor slower
    // than the slowest mode.
    return std::isfinite(factor) ? std::clamp(factor, 1.0, tauMax) : 1.0;
}

// The layout runs at a plausible rate even before the engine knows its own.
int LayoutRate(int rate) noexcept
{
    return rate <= 0 ? 48000 : std::clamp(rate, 8000, 768000);
}

} // namespace

// ---------------------------------------------------------------------------

CEffLate::CEffLate(CKivoProcessor* owner, int sampleRate)
    : CEffDelayBase(owner, sampleRate)
{
    std::fill(std::begin(outList), std::end(outList), -1);
    lowpass = std::make_unique<CEffIIR>(owner, sampleRate, CEffIIR::kLowPass1);
    lowpass->SetParameters(fLowpassHz, 0.0f, 0.0f);
    for (auto& w : workers)
        w = std::make_unique<CEffLateThread>(owner, sampleRate);
    feedA = std::make_unique<float[]>(kMaxBlock);
    feedB = std::make_unique<float[]>(kMaxBlock);
    preDelay = std::make_unique<CEffDelay>(owner, sampleRate, 2, kMaxDelayMs);
    postDelayLine = std::make_unique<CEffDelay>(owner, sampleRate, kMaxOutputs, kMaxDelayMs);
    // The delay lines keep the rate they were built with; a longer delay than
    // this would read the neighbouring channel's lane.
    postMaxSamples = postDelayLine->GetLaneLength() - 1;
}

CEffLate::~CEffLate()
{
    // Workers first: each one stops and joins its thread.
    for (auto& w : workers)
        w.reset();
}

int CEffLate::_MaxXFeed() const noexcept
{
    const int r = LayoutRate(GetSampleRate());
    return (r * 30 + 500) / 1000; // the segment holds 30 ms plus one sample
}

void CEffLate::_CalcDelays()
{
    if (roomTable == nullptr)
        return;
    const long long r = LayoutRate(GetSampleRate());
    const int seg = static_cast<int>((r * 30 + 500) / 1000 + 1);
    const int xfeed = std::min(xFeedSamples, seg - 1);
    int p = 0;
    for (int i = 0; i < kLines; ++i)
    {
        xFeedPlace[i] = p;
        xFeedTapPlace[i] = p + xfeed;
        p += seg;
    }
    for (int i = 0; i < kLines; ++i)
    {
        SLateLine& l = lines[i];
        l.parity = i % 2;
        l.start = p;
        l.allpassEnd = l.start + static_cast<int>((r * roomTable[i][0] + 24000) / 48000);
        const int len = static_cast<int>((r * roomTable[i][1] + 24000) / 48000);
        l.loopEnd = l.start + len;
        l.loopEnd3 = l.loopEnd - 3;
        l.lowState = l.start + len + 4;
        p = l.start + len + 6;
    }
    if (p != drumPlaces)
    {
        _AllocDrum(p);
        drumPlaces = p;
        memNeeded[0] = p;
        workers[0]->SetMemNeeded(p);
    }
    else
    {
        _ClearDrum();
    }
}

void CEffLate::_CalcDecay()
{
    if (roomTable == nullptr)
        return;
    // The round-trip factors depend on the room, and in the large room on the
    // reverberation time as well; the low and high factors reuse them.
    const bool tapReadsAllpass = roomFactor != 0.0f;
    const bool refresh = factorRoom != roomIndex || (tapReadsAllpass && factorRT60 != fRT60);
    for (int i = 0; i < kLines; ++i)
    {
        SLateLine& l = lines[i];
        // Loop times are those of the 48 kHz tables at any rate: the lines
        // keep their length in seconds.
        const double t = roomTable[i][1] / 48000.0;
        l.loopSeconds = static_cast<float>(t);
        if (refresh)
        {
            const double plain = std::pow(0.001, t / fRT60);
            double f = LoopTimeFactor(roomTable[i][0], roomTable[i][1], plain, tapReadsAllpass);
            // The large room's weights depend on the gain they lead to; one
            // more pass settles the factor to within 1e-4.
            if (tapReadsAllpass)
                f = LoopTimeFactor(roomTable[i][0], roomTable[i][1], std::pow(plain, f), true);
            loopFactor[i] = f;
        }
        // Each band decays by its time over the loop's effective round trip.
        const double te = t * loopFactor[i];
        const double b = std::pow(0.001, te / fRT60);
        const double d = std::pow(0.001, te / fRTLow);
        const double a = std::pow(0.001, te / fRTHigh);
        l.b = static_cast<float>(b);
        l.d = static_cast<float>(d);
        l.a = static_cast<float>(a);
        const float ba = l.b - l.a;
        l.c0 = ba * 0.04206454f;
        l.c1 = ba * 0.12385554f;
        l.c2 = ba * 0.21024135f;
        l.c3 = ba * 0.24767727f + l.a;
        l.lowTerm = (l.d - l.b) * 0.5f;
        l.outWeight = static_cast<float>(std::sqrt(1.0 - b));
    }
    factorRoom = roomIndex;
    factorRT60 = fRT60;
}

void CEffLate::_MakeOutMatrix()
{
    for (int k = 0; k < outCount; ++k)
    {
        const int e = outList[k];
        if (!ValidEntry(e))
        {
            std::memset(outFac, 0, sizeof(outFac));
            std::memset(outPlace, 0, sizeof(outPlace));
            continue;
        }
        const int row = s_nOutRow[e];
        const int side = s_nOutSide[e];
        const float g = groupGain[s_nOutGroup[e]];
        for (int j = 0; j < kLines; ++j)
        {
            outFac[k][j] = s_fOutputFac[row][j] * lines[j].outWeight * g;
            const bool own = side == kCentre || (side == kLeft && j % 2 == 0)
                             || (side == kRight && j % 2 == 1);
            outPlace[k][j] = own ? xFeedPlace[j] : xFeedTapPlace[j];
        }
    }
}

void CEffLate::_ApplyPostDelays()
{
    // Every valid output position takes the post delay of its own gain group,
    // the same group its gain comes from.
    for (int k = 0; k < outCount; ++k)
    {
        const int e = outList[k];
        postDelayLine->SetDelay(ValidEntry(e) ? postDelay[s_nOutGroup[e]] : 0, k);
    }
}

// ---------------------------------------------------------------------------
// Setters (control thread)

void CEffLate::SetRoom(int room)
{
    const std::scoped_lock sl(GetLock());
    room = std::clamp(room, 0, kRooms - 1);
    if (roomTable == g_rRooms[room])
        return;
    roomTable = g_rRooms[room];
    roomIndex = room;
    roomFactor = room == 2 ? 1.0f : 0.0f;
    _CalcDelays();
    // The tail restarts: nothing of the old room is left in the feed path.
    _ClearDrum();
    lowpass->Reset();
    preDelay->Reset();
    postDelayLine->Reset();
    _CalcDecay();
    _MakeOutMatrix();
}

void CEffLate::SetRT60(float seconds)
{
    const std::scoped_lock sl(GetLock());
    fRT60 = Bounded(seconds, kMinRT60, kMaxRT60, fRT60);
    _OnReverbTimes();
}

void CEffLate::SetLowFac(float factor)
{
    const std::scoped_lock sl(GetLock());
    fLowFac = Bounded(factor, kMinLowFac, kMaxLowFac, fLowFac);
    _OnReverbTimes();
}

void CEffLate::SetHiFac(float factor)
{
    const std::scoped_lock sl(GetLock());
    fHiFac = Bounded(factor, kMinHiFac, kMaxHiFac, fHiFac);
    _OnReverbTimes();
}

void CEffLate::_OnReverbTimes()
{
    fRTLow = fLowFac * fRT60;
    fRTHigh = fHiFac * fRT60;
    _CalcDecay();
    _MakeOutMatrix();
}

void CEffLate::SetGain(int group, float factor)
{
    if (group < 0 || group >= kGroups)
        return;
    const std::scoped_lock sl(GetLock());
    groupGain[group] = std::isfinite(factor) ? factor : 0.0f;
    _MakeOutMatrix();
}

void CEffLate::SetMasterGain(float factor)
{
    masterGain.store(std::isfinite(factor) ? factor : 0.0f, std::memory_order_relaxed);
}

void CEffLate::SetMS(float ms)
{
    fMS.store(Bounded(ms, -1.0f, 1.0f, 0.0f), std::memory_order_relaxed);
}

void CEffLate::SetFB(float fb)
{
    fb = Bounded(fb, -1.0f, 1.0f, 0.0f);
    fFB = fb;
    const double angle = (fb + 1.0) * 0.5 * juce::MathConstants<double>::halfPi;
    fFrontGain.store(static_cast<float>(std::cos(angle)), std::memory_order_relaxed);
    fBackGain.store(static_cast<float>(std::sin(angle)), std::memory_order_relaxed);
}

void CEffLate::SetCS(float cs)
{
    const std::scoped_lock sl(GetLock());
    cs = Bounded(cs, -1.0f, 1.0f, 0.0f);
    fCS = cs;
    constexpr float kCentre5 = 0.5956622f;
    if (cs < 0.0f)
    {
        const double angle = (cs + 1.0) * juce::MathConstants<double>::halfPi;
        mainGain = static_cast<float>(std::sin(angle));
        centreGain = static_cast<float>(std::cos(angle));
        surroundGain = 0.0f;
        front5 = static_cast<float>(std::sin(angle));
        centre5 = kCentre5;
    }
    else if (cs == 0.0f)
    {
        mainGain = 1.0f;
        centreGain = 0.0f;
        surroundGain = 0.0f;
        front5 = 1.0f;
        centre5 = kCentre5;
    }
    else
    {
        mainGain = 1.0f;
        centreGain = 0.0f;
        surroundGain = -cs;
        front5 = 1.0f;
        centre5 = static_cast<float>(std::cos(cs * juce::MathConstants<double>::halfPi)) * kCentre5;
    }
}

void CEffLate::SetPreDelay(float ms)
{
    const std::scoped_lock sl(GetLock());
    preDelay->SetDelay(Bounded(ms, 0.0f, kMaxDelayMs, 0.0f), -1);
}

void CEffLate::SetXFeedDelay(float ms)
{
    const std::scoped_lock sl(GetLock());
    // Beyond its 30 ms segment the tap would read the next line's places.
    const int samples = _MsToSamples(Bounded(ms, 0.0f, 1000.0f, 0.0f));
    xFeedSamples = std::clamp(samples, 48, _MaxXFeed());
    const int xfeed = std::min(xFeedSamples, _MaxXFeed());
    for (int i = 0; i < kLines; ++i)
        xFeedTapPlace[i] = xFeedPlace[i] + xfeed;
    _MakeOutMatrix();
}

void CEffLate::SetPostDelay(int group, float ms)
{
    if (group < 0 || group >= kGroups)
        return;
    const std::scoped_lock sl(GetLock());
    const int samples = _MsToSamples(Bounded(ms, 0.0f, kMaxDelayMs, 0.0f));
    postDelay[group] = std::min(std::max(samples, 48), postMaxSamples);
    _ApplyPostDelays();
}

int CEffLate::GetPostDelaySamples(int group) const noexcept
{
    return group >= 0 && group < kGroups ? postDelay[group] : 0;
}

float CEffLate::GetLineDecay(int line) const noexcept
{
    return line >= 0 && line < kLines ? lines[line].b : 0.0f;
}

void CEffLate::SetOutConfig(const int* list, int count)
{
    const std::scoped_lock sl(GetLock());
    const int n = list == nullptr ? 0 : std::clamp(count, 0, kMaxOutputs);
    std::fill(std::begin(outList), std::end(outList), -1);
    std::copy(list, list + n, outList);
    outCount = n;
    _MakeOutMatrix();
    postDelayLine->Reset();
    _ApplyPostDelays();
}

void CEffLate::SetLowpass(float hz)
{
    const std::scoped_lock sl(GetLock());
    const float nyquistSafe = 0.49f * static_cast<float>(LayoutRate(GetSampleRate()));
    fLowpassHz = Bounded(hz, 1.0f, nyquistSafe, fLowpassHz);
    lowpass->SetParameters(fLowpassHz, 0.0f, 0.0f);
}

bool CEffLate::_OnSampleRate(int)
{
    const std::scoped_lock sl(GetLock());
    _CalcDelays();
    _MakeOutMatrix();
    lowpass->SetSampleRate(GetSampleRate());
    return true;
}

void CEffLate::Reset() noexcept
{
    // The audio thread calls this (transport start, bypass) and only tries
    // the lock: while a setter holds it, the next block clears the history.
    CEffTryLock sl(GetLock());
    if (!sl.IsLocked())
    {
        resetPending.store(true);
        return;
    }
    resetPending.store(false);
    _ClearDrum();
    lowpass->Reset();
    preDelay->Reset();
    postDelayLine->Reset();
}

// ---------------------------------------------------------------------------
// Audio thread

void CEffLate::TriggerProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    CEffTryLock sl(GetLock());
    if (sl.IsLocked() && roomTable != nullptr && numOut == outCount)
    {
        ProcessBlock(in, out, numIn, numOut, numSamples);
        return;
    }
    ClearChannels(out, numOut, numSamples);
}

void CEffLate::WaitForDone(float**, int) noexcept {}

void CEffLate::ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    if (numSamples <= 0 || numOut <= 0)
        return;
    const LIPC::ScopedDenormalKill noDenormals; // whatever the host left behind
    CEffTryLock sl(GetLock());
    if (sl.IsLocked() && resetPending.load())
        Reset();
    if (!sl.IsLocked())
    {
        // A setter is rebuilding the network: one silent block, no wait.
        ClearChannels(out, std::min(numOut, kMaxOutputs), numSamples);
        return;
    }
    const int n = std::min(numOut, outCount);
    if (roomTable == nullptr)
    {
        ClearChannels(out, n, numSamples);
        return;
    }
    if (numIn != 1 && numIn != 2 && numIn != 4 && numIn != 5)
        return;

    float* inPart[5];
    float* outPart[kMaxOutputs];
    for (int done = 0; done < numSamples; done += kMaxBlock)
    {
        const int len = std::min(kMaxBlock, numSamples - done);
        for (int c = 0; c < numIn; ++c)
            inPart[c] = in[c] + done;
        for (int k = 0; k < n; ++k)
            outPart[k] = out[k] + done;
        _RunBlock(inPart, outPart, numIn, n, len);
    }
}

void CEffLate::_RunBlock(float** in, float** out, int numIn, int n, int numSamples) noexcept
{
    float* A = feedA.get();
    float* B = feedB.get();
    const float ms = fMS.load(std::memory_order_relaxed);

    // 1. The two input mixes.
    switch (numIn)
    {
    case 1:
        for (int s = 0; s < numSamples; ++s)
            A[s] = B[s] = in[0][s];
        break;
    case 2:
        for (int s = 0; s < numSamples; ++s)
        {
            const float l = in[0][s], r = in[1][s];
            A[s] = l + ms * r;
            B[s] = r + ms * l;
        }
        break;
    case 4:
        for (int s = 0; s < numSamples; ++s)
        {
            const float common = centreGain * in[2][s] + surroundGain * in[3][s];
            const float l = mainGain * in[0][s] + common;
            const float r = mainGain * in[1][s] + common;
            A[s] = l + ms * r;
            B[s] = r + ms * l;
        }
        break;
    default: // 5
    {
        const float fg = fFrontGain.load(std::memory_order_relaxed);
        const float bg = fBackGain.load(std::memory_order_relaxed);
        for (int s = 0; s < numSamples; ++s)
        {
            const float c = fg * centre5 * in[2][s];
            A[s] = front5 * (fg * in[0][s] + bg * in[3][s]) + c;
            B[s] = front5 * (fg * in[1][s] + bg * in[4][s]) + c;
        }
        break;
    }
    }
    // A non-finite sample would stay in the loops for good: it enters as
    // silence instead.
    for (int s = 0; s < numSamples; ++s)
    {
        A[s] = std::isfinite(A[s]) ? A[s] * inputScale : 0.0f;
        B[s] = std::isfinite(B[s]) ? B[s] * inputScale : 0.0f;
    }

    // 2. Low-pass, then the pre-delay, both in place.
    float* feeds[2] = {A, B};
    lowpass->ProcessBlock(feeds, feeds, 2, 2, numSamples);
    preDelay->ProcessBlock(feeds, feeds, 2, 2, numSamples);

    // 3. The lines and the output matrix, one sample at a time.
    const auto write = [this](int k, float v) noexcept { _ToDrum(k, v); };
    for (int s = 0; s < numSamples; ++s)
    {
        const float* D = _DrumPtr(0);
        const float fa = A[s], fb = B[s];
        for (int j = 0; j < kLines; ++j)
            LateLineStep(D, write, lines[j], (j & 1) ? fb : fa, roomFactor, xFeedPlace[j]);
        for (int k = 0; k < n; ++k)
        {
            const float* f = outFac[k];
            const int* p = outPlace[k];
            float y = 0.0f;
            for (int j = 0; j < kLines; ++j)
                y += f[j] * D[p[j]];
            out[k][s] = y;
        }
        _AdvanceDrum();
    }

    // 4. Master gain, then the post delays in place.
    const float g = masterGain.load(std::memory_order_relaxed);
    for (int k = 0; k < n; ++k)
        juce::FloatVectorOperations::multiply(out[k], g, numSamples);
    postDelayLine->ProcessBlock(out, out, n, n, numSamples);
}
