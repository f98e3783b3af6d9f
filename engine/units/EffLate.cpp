#include "EffLate.h"

#include "Channels.h"

#include "lipc/linux_denormals.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <thread>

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

// Solves the 3 x 3 normal equations m (right-hand side in column 3) by
// elimination with partial pivoting; false when they are singular.
bool SolveNormal3(double m[3][4], double x[3]) noexcept
{
    for (int c = 0; c < 3; ++c)
    {
        int pivot = c;
        for (int r = c + 1; r < 3; ++r)
            if (std::fabs(m[r][c]) > std::fabs(m[pivot][c]))
                pivot = r;
        if (m[pivot][c] == 0.0)
            return false;
        for (int k = 0; k < 4; ++k)
            std::swap(m[c][k], m[pivot][k]);
        for (int r = 0; r < 3; ++r)
        {
            if (r == c)
                continue;
            const double f = m[r][c] / m[c][c];
            for (int k = c; k < 4; ++k)
                m[r][k] -= f * m[c][k];
        }
    }
    for (int c = 0; c < 3; ++c)
        x[c] = m[c][3] / m[c][c];
    return true;
}

// The gain of a line's loop at angle w (radians per sample), from the loop
// end's point of view: the seven taps about it (zero phase) plus the low
// term, the loop end and the sample after it (newer, at 48 kHz) or before
// it, times lowTerm, through the one-pole.
std::complex<double> LoopGainAt(const double taps[4], double lowTerm, double pole, double zero, double w,
                                bool lowReadsNewer) noexcept
{
    const double fir =
        taps[3] + 2.0 * (taps[2] * std::cos(w) + taps[1] * std::cos(2.0 * w) + taps[0] * std::cos(3.0 * w));
    const std::complex<double> other = std::polar(1.0, lowReadsNewer ? w : -w), delay = std::polar(1.0, -w);
    return fir + zero * lowTerm * (1.0 + other) / (1.0 - pole * delay);
}

// Below 48 kHz, a line's seven taps (taps[0] at 3 samples, taps[3] the
// centre) such that its loop gain has the magnitude in Hz it has at 48 kHz,
// where the taps were made. The shape alone matches the taps' own response,
// but the decay per loop is the magnitude of their sum with the low term,
// whose phase is that of 48 kHz only to first order. The taps keep the mid
// gain b at DC (where the low term adds d - b in phase) and are fitted, by
// least squares evenly over the octaves from 30 Hz to Nyquist, to the real
// part that gives the 48 kHz magnitude with this rate's low term.
bool FitLineTaps(const double at48[4], double b, double lowTerm, double pole, double zero, int rate, double taps[4])
{
    constexpr int kPoints = 256;
    constexpr double kLowest = 30.0;
    const double nyquist = rate * 0.5;
    double m[3][4] = {};
    for (int i = 0; i <= kPoints; ++i)
    {
        const double hz = kLowest * std::pow(nyquist / kLowest, static_cast<double>(i) / kPoints);
        const double w48 = juce::MathConstants<double>::twoPi * hz / 48000.0;
        const double w = juce::MathConstants<double>::twoPi * hz / rate;
        const double target = std::abs(
            LoopGainAt(at48, lowTerm, static_cast<double>(kLateLowPole), static_cast<double>(kLateLowZero), w48, true));
        const double zeroTaps[4] = {};
        const std::complex<double> low = LoopGainAt(zeroTaps, lowTerm, pole, zero, w, false);
        const double fir = std::sqrt(std::max(0.0, target * target - low.imag() * low.imag())) - low.real();
        const double basis[3] = {2.0 * (std::cos(w) - 1.0), 2.0 * (std::cos(2.0 * w) - 1.0),
                                 2.0 * (std::cos(3.0 * w) - 1.0)};
        for (int p = 0; p < 3; ++p)
        {
            m[p][3] += basis[p] * (fir - b);
            for (int q = 0; q < 3; ++q)
                m[p][q] += basis[p] * basis[q];
        }
    }
    double x[3];
    if (!SolveNormal3(m, x))
        return false;
    taps[0] = x[2];
    taps[1] = x[1];
    taps[2] = x[0];
    taps[3] = b - 2.0 * (x[0] + x[1] + x[2]);
    return true;
}

// The layout runs at a plausible rate even before the engine knows its own.
int LayoutRate(int rate) noexcept
{
    return rate <= 0 ? 48000 : std::clamp(rate, 8000, 768000);
}

// Drum places a room's layout takes at a rate (as CEffLate::_CalcDelays lays
// them out).
int DrumPlaces(const int (*table)[2], int rate) noexcept
{
    const long long r = LayoutRate(rate);
    int p = 16 * static_cast<int>((r * 30 + 500) / 1000 + 1);
    for (int i = 0; i < 16; ++i)
        p += static_cast<int>((r * table[i][1] + 24000) / 48000) + 6;
    return p;
}

// The input mix, with the gains `at(s)` gives for sample s: the same
// arithmetic whether the gains glide or stand.
struct SMixGains
{
    float ms, main, centre, surround, front5, centre5, front, back;
};

template <typename Gains>
void MixInputs(float** in, int numIn, int numSamples, float* A, float* B, Gains&& at) noexcept
{
    switch (numIn)
    {
    case 1:
        for (int s = 0; s < numSamples; ++s)
            A[s] = B[s] = in[0][s];
        break;
    case 2:
        for (int s = 0; s < numSamples; ++s)
        {
            const SMixGains w = at(s);
            const float l = in[0][s], r = in[1][s];
            A[s] = l + w.ms * r;
            B[s] = r + w.ms * l;
        }
        break;
    case 4:
        for (int s = 0; s < numSamples; ++s)
        {
            const SMixGains w = at(s);
            const float common = w.centre * in[2][s] + w.surround * in[3][s];
            const float l = w.main * in[0][s] + common;
            const float r = w.main * in[1][s] + common;
            A[s] = l + w.ms * r;
            B[s] = r + w.ms * l;
        }
        break;
    default: // 5
        for (int s = 0; s < numSamples; ++s)
        {
            const SMixGains w = at(s);
            const float c = w.front * w.centre5 * in[2][s];
            A[s] = w.front5 * (w.front * in[0][s] + w.back * in[3][s]) + c;
            B[s] = w.front5 * (w.front * in[1][s] + w.back * in[4][s]) + c;
        }
        break;
    }
}

// Samples of a glide of `ms` at a rate.
int GlideSamples(int rate, float ms) noexcept
{
    return std::max(1, static_cast<int>(static_cast<float>(LayoutRate(rate)) * ms / 1000.0f));
}

// One block's stay on the audio thread, counted for the control side's gap.
class CBlockScope
{
public:
    explicit CBlockScope(std::atomic<unsigned>& epoch) noexcept : mEpoch(epoch) { mEpoch.fetch_add(1); }
    ~CBlockScope() { mEpoch.fetch_add(1); }
    CBlockScope(const CBlockScope&) = delete;
    CBlockScope& operator=(const CBlockScope&) = delete;

private:
    std::atomic<unsigned>& mEpoch;
};

} // namespace

// ---------------------------------------------------------------------------

CEffLate::SLoopShape CEffLate::LoopShapeAt(int rate)
{
    SLoopShape shape;
    if (rate <= 0 || rate >= 48000)
        return shape;
    const double t1 = shape.tap[2], t2 = shape.tap[1], t3 = shape.tap[0], t0 = shape.tap[3];
    const auto at48 = [&](double hz) {
        const double w = juce::MathConstants<double>::twoPi * hz / 48000.0;
        return t0 + 2.0 * (t1 * std::cos(w) + t2 * std::cos(2.0 * w) + t3 * std::cos(3.0 * w));
    };
    // G(w) = 1 + sum over k of x_k 2 (cos k w - 1): 1 at DC for any x.
    constexpr int kPoints = 512;
    constexpr double kLowest = 30.0;
    const double nyquist = rate * 0.5;
    double m[3][4] = {};
    for (int i = 0; i <= kPoints; ++i)
    {
        const double hz = kLowest * std::pow(nyquist / kLowest, static_cast<double>(i) / kPoints);
        const double w = juce::MathConstants<double>::twoPi * hz / rate;
        const double basis[3] = {2.0 * (std::cos(w) - 1.0), 2.0 * (std::cos(2.0 * w) - 1.0),
                                 2.0 * (std::cos(3.0 * w) - 1.0)};
        const double target = at48(hz) - 1.0;
        for (int p = 0; p < 3; ++p)
        {
            m[p][3] += basis[p] * target;
            for (int q = 0; q < 3; ++q)
                m[p][q] += basis[p] * basis[q];
        }
    }
    double x[3];
    if (!SolveNormal3(m, x))
        return SLoopShape{};
    const double x1 = x[0], x2 = x[1], x3 = x[2];
    shape.tap[0] = static_cast<float>(x3);
    shape.tap[1] = static_cast<float>(x2);
    shape.tap[2] = static_cast<float>(x1);
    shape.tap[3] = static_cast<float>(1.0 - 2.0 * (x1 + x2 + x3));
    // The low term at 48 kHz, (1 + z) (1 - p) / 2 / (1 - p / z), is the
    // bilinear form of a one-pole shelf with corner A = 2 fs (1 - p) / (1 + p),
    // a sample early; to first order that is a shelf of corner A / (1 - A / fs)
    // on time. Below, the low term takes its bilinear form on time (it sums
    // the loop end and the sample before it), so its response in Hz is the
    // 48 kHz one at every rate. Mapping the pole alone, p^(48000 / rate), left
    // its phase, and the decay of a room with a long low decay, rate-bound.
    const double p48 = static_cast<double>(kLateLowPole);
    double corner = 2.0 * 48000.0 * (1.0 - p48) / (1.0 + p48);
    corner /= 1.0 - corner / 48000.0;
    const double pole = (2.0 * rate - corner) / (2.0 * rate + corner);
    shape.lowPole = static_cast<float>(pole);
    shape.lowZero = static_cast<float>(1.0 - pole);
    return shape;
}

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
    drum = _MakeDrum();
    loopShape = LoopShapeAt(LayoutRate(sampleRate));
    const std::lock_guard config(configMutex);
    _Publish();
}

CEffLate::~CEffLate()
{
    // Workers first: each one stops and joins its thread.
    for (auto& w : workers)
        w.reset();
}

std::unique_ptr<CEffDelayBase> CEffLate::_MakeDrum() const
{
    int places = 0;
    for (const auto* table : g_rRooms)
        places = std::max(places, DrumPlaces(table, GetSampleRate()));
    auto d = std::make_unique<CEffDelayBase>(GetOwner(), GetSampleRate());
    d->_AllocDrum(places);
    return d;
}

void CEffLate::_RetireDrum(std::unique_ptr<CEffDelayBase> old)
{
    // The network naming the new drum is published: a block that starts
    // from now on takes it. Only a block already running may still use the
    // old one; wait for its end, bounded.
    const unsigned epoch = blockEpoch.load();
    bool gap = (epoch & 1u) == 0;
    for (int i = 0; !gap && i < 2000; ++i)
    {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        gap = blockEpoch.load() != epoch;
    }
    if (!gap)
    {
        // A block seems stuck: the drum goes with the unit instead.
        oldDrums.push_back(std::move(old));
        return;
    }
    old.reset();
    oldDrums.clear(); // any earlier leftover is older still
}

void CEffLate::_Publish()
{
    SNetwork next;
    next.drum = drum.get();
    next.hasRoom = roomTable != nullptr;
    next.roomFactor = roomFactor;
    next.outCount = outCount;
    next.mainGain = mainGain;
    next.centreGain = centreGain;
    next.surroundGain = surroundGain;
    next.front5 = front5;
    next.centre5 = centre5;
    std::copy(std::begin(lines), std::end(lines), next.lines);
    std::copy(std::begin(xFeedPlace), std::end(xFeedPlace), next.xFeedPlace);
    std::memcpy(next.outFac, outFac, sizeof(outFac));
    std::memcpy(next.outPlace, outPlace, sizeof(outPlace));
    next.clear = clearSerial;
    next.clearPost = clearPostSerial;

    // Anything but coefficients and gains that changed is a new layout: the
    // audio thread takes it as it is instead of gliding into it.
    bool sameLayout = next.drum == staged.drum && next.hasRoom == staged.hasRoom && next.roomFactor == staged.roomFactor
                      && next.outCount == staged.outCount
                      && std::memcmp(next.xFeedPlace, staged.xFeedPlace, sizeof(next.xFeedPlace)) == 0
                      && std::memcmp(next.outPlace, staged.outPlace, sizeof(next.outPlace)) == 0;
    for (int j = 0; sameLayout && j < kLines; ++j)
    {
        const SLateLine& a = next.lines[j];
        const SLateLine& b = staged.lines[j];
        sameLayout = a.parity == b.parity && a.start == b.start && a.allpassEnd == b.allpassEnd
                     && a.loopEnd == b.loopEnd && a.loopEnd3 == b.loopEnd3 && a.lowState == b.lowState
                     && a.lowRead == b.lowRead && a.lowPole == b.lowPole;
    }
    if (!sameLayout)
        ++layoutSerial;
    next.layout = layoutSerial;
    staged = next;
    network.Write() = next;
    network.Publish();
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
        // The low term's two samples: at 48 kHz a sample newer than the loop
        // end and the loop end, which with its one-pole makes a low shelf
        // whose phase leads by a sample; below, where a sample is longer,
        // the loop end and a sample older, the bilinear form of that shelf
        // (see LoopShapeAt).
        l.lowRead = r >= 48000 ? l.loopEnd - 1 : l.loopEnd;
        l.lowState = l.start + len + 4;
        p = l.start + len + 6;
    }
    if (p != drumPlaces)
    {
        drumPlaces = p;
        memNeeded[0] = p;
        workers[0]->SetMemNeeded(p);
    }
    // The drum holds the largest room at the rate; the history of the old
    // layout is cleared by the audio thread (the callers count a clear).
    if (p > drum->GetDrumLength())
    {
        auto old = std::move(drum);
        drum = _MakeDrum();
        _Publish();
        _RetireDrum(std::move(old));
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
        l.c0 = ba * loopShape.tap[0];
        l.c1 = ba * loopShape.tap[1];
        l.c2 = ba * loopShape.tap[2];
        l.c3 = ba * loopShape.tap[3] + l.a;
        l.lowTerm = (l.d - l.b) * 0.5f;
        l.lowPole = loopShape.lowPole;
        l.lowZero = loopShape.lowZero;
        if (const int rate = LayoutRate(GetSampleRate()); rate < 48000 && l.lowTerm != 0.0f)
        {
            const CEffLate::SLoopShape tabled;
            double at48[4], taps[4];
            for (int k = 0; k < 4; ++k)
                at48[k] = static_cast<double>(ba) * tabled.tap[k];
            at48[3] += l.a;
            if (FitLineTaps(at48, l.b, l.lowTerm, l.lowPole, l.lowZero, rate, taps))
            {
                l.c0 = static_cast<float>(taps[0]);
                l.c1 = static_cast<float>(taps[1]);
                l.c2 = static_cast<float>(taps[2]);
                l.c3 = static_cast<float>(taps[3]);
            }
        }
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
    const std::lock_guard config(configMutex);
    room = std::clamp(room, 0, kRooms - 1);
    if (roomTable == g_rRooms[room])
        return;
    roomTable = g_rRooms[room];
    roomIndex = room;
    roomFactor = room == 2 ? 1.0f : 0.0f;
    _CalcDelays();
    // The tail restarts: nothing of the old room is left in the feed path.
    ++clearSerial;
    _CalcDecay();
    _MakeOutMatrix();
    _Publish();
}

void CEffLate::SetRT60(float seconds)
{
    const std::lock_guard config(configMutex);
    fRT60 = Bounded(seconds, kMinRT60, kMaxRT60, fRT60);
    _OnReverbTimes();
}

void CEffLate::SetLowFac(float factor)
{
    const std::lock_guard config(configMutex);
    fLowFac = Bounded(factor, kMinLowFac, kMaxLowFac, fLowFac);
    _OnReverbTimes();
}

void CEffLate::SetHiFac(float factor)
{
    const std::lock_guard config(configMutex);
    fHiFac = Bounded(factor, kMinHiFac, kMaxHiFac, fHiFac);
    _OnReverbTimes();
}

void CEffLate::_OnReverbTimes()
{
    fRTLow = fLowFac * fRT60;
    fRTHigh = fHiFac * fRT60;
    _CalcDecay();
    _MakeOutMatrix();
    _Publish();
}

void CEffLate::SetGain(int group, float factor)
{
    if (group < 0 || group >= kGroups)
        return;
    const std::lock_guard config(configMutex);
    groupGain[group] = std::isfinite(factor) ? factor : 0.0f;
    _MakeOutMatrix();
    _Publish();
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
    const double angle = (fb + 1.0) * 0.5 * juce::MathConstants<double>::halfPi;
    fFrontGain.store(static_cast<float>(std::cos(angle)), std::memory_order_relaxed);
    fBackGain.store(static_cast<float>(std::sin(angle)), std::memory_order_relaxed);
}

void CEffLate::SetCS(float cs)
{
    const std::lock_guard config(configMutex);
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
    _Publish();
}

void CEffLate::SetPreDelay(float ms)
{
    const std::lock_guard config(configMutex);
    preDelay->SetDelay(Bounded(ms, 0.0f, kMaxDelayMs, 0.0f), -1);
}

int CEffLate::_XFeedSamplesFor(float ms) const noexcept
{
    // Beyond its 30 ms segment the tap would read the next line's places.
    const int samples = _MsToSamples(Bounded(ms, 0.0f, 1000.0f, 0.0f));
    return std::clamp(samples, 48, _MaxXFeed());
}

void CEffLate::SetXFeedDelay(float ms)
{
    const std::lock_guard config(configMutex);
    xFeedSamples = _XFeedSamplesFor(ms);
    const int xfeed = std::min(xFeedSamples, _MaxXFeed());
    for (int i = 0; i < kLines; ++i)
        xFeedTapPlace[i] = xFeedPlace[i] + xfeed;
    _MakeOutMatrix();
    _Publish();
}

void CEffLate::SetPostDelay(int group, float ms)
{
    if (group < 0 || group >= kGroups)
        return;
    const std::lock_guard config(configMutex);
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
    const std::lock_guard config(configMutex);
    const int n = list == nullptr ? 0 : std::clamp(count, 0, kMaxOutputs);
    if (n == outCount && std::equal(list, list + n, outList))
        return;
    std::fill(std::begin(outList), std::end(outList), -1);
    std::copy(list, list + n, outList);
    outCount = n;
    _MakeOutMatrix();
    ++clearPostSerial;
    _ApplyPostDelays();
    _Publish();
}

float CEffLate::_LowpassFor(float hz) const noexcept
{
    const float nyquistSafe = 0.49f * static_cast<float>(LayoutRate(GetSampleRate()));
    return Bounded(hz, 1.0f, nyquistSafe, fLowpassHz);
}

void CEffLate::SetLowpass(float hz)
{
    const std::lock_guard config(configMutex);
    fLowpassHz = _LowpassFor(hz);
    lowpass->SetParameters(fLowpassHz, 0.0f, 0.0f);
}

bool CEffLate::ChangesAtOnce(int room, float xFeedMs, float lowpassHz) const
{
    const std::lock_guard config(configMutex);
    return roomTable != g_rRooms[std::clamp(room, 0, kRooms - 1)] || _XFeedSamplesFor(xFeedMs) != xFeedSamples
           || _LowpassFor(lowpassHz) != fLowpassHz;
}

bool CEffLate::_OnSampleRate(int)
{
    const std::lock_guard config(configMutex);
    // A drum for the new rate; the lines start again from silence.
    auto old = std::move(drum);
    drum = _MakeDrum();
    _CalcDelays();
    ++clearSerial;
    loopShape = LoopShapeAt(LayoutRate(GetSampleRate()));
    _CalcDecay();
    _MakeOutMatrix();
    _Publish();
    _RetireDrum(std::move(old));
    lowpass->SetSampleRate(GetSampleRate());
    return true;
}

void CEffLate::Reset() noexcept { resetPending.store(true, std::memory_order_release); }

// ---------------------------------------------------------------------------
// Audio thread

void CEffLate::_ClearHistory() noexcept
{
    heard = false;
    network.Read().drum->_ClearDrum();
    lowpass->Reset();
    preDelay->Reset();
    postDelayLine->Reset();
    // Nothing sounds that could step: every glide ends where it was going.
    if (decayGlide.Gliding())
    {
        _ApplyGlidedCoefficients(decayGlide.Target());
        decayGlide.Finish();
    }
    mixGlide.Snap();
    masterGlide.Snap();
}

void CEffLate::_GatherGlidedCoefficients(const SLateLine (&from)[kLines], const float (&fac)[kMaxOutputs][kLines],
                                         float* values) noexcept
{
    for (int j = 0; j < kLines; ++j)
    {
        const SLateLine& l = from[j];
        float* v = values + j * kLineCoefs;
        v[0] = l.c0;
        v[1] = l.c1;
        v[2] = l.c2;
        v[3] = l.c3;
        v[4] = l.lowTerm;
    }
    std::memcpy(values + kLines * kLineCoefs, fac, sizeof(fac));
}

void CEffLate::_ApplyGlidedCoefficients(const float* values) noexcept
{
    for (int j = 0; j < kLines; ++j)
    {
        SLateLine& l = liveLines[j];
        const float* v = values + j * kLineCoefs;
        l.c0 = v[0];
        l.c1 = v[1];
        l.c2 = v[2];
        l.c3 = v[3];
        l.lowTerm = v[4];
    }
    std::memcpy(liveFac, values + kLines * kLineCoefs, sizeof(liveFac));
}

void CEffLate::_BeginBlock() noexcept
{
    if (network.Take())
    {
        const SNetwork& net = network.Read();
        const bool clearAll = net.clear != seenClear;
        seenClear = net.clear;
        if (clearAll)
            _ClearHistory();
        if (net.clearPost != seenClearPost)
        {
            seenClearPost = net.clearPost;
            postDelayLine->Reset();
        }
        float target[kGlided];
        _GatherGlidedCoefficients(net.lines, net.outFac, target);
        if (!networkTaken || clearAll || net.layout != seenLayout)
        {
            // A new layout, or nothing to glide from: taken as it is.
            std::copy(std::begin(net.lines), std::end(net.lines), liveLines);
            std::memcpy(liveFac, net.outFac, sizeof(liveFac));
            decayGlide.Snap();
            decayGlide.Set(target, 0);
            seenLayout = net.layout;
            networkTaken = true;
        }
        else
        {
            // The records' other fields follow at once; the coefficients the
            // lines run glide when they changed.
            for (int j = 0; j < kLines; ++j)
            {
                SLateLine& l = liveLines[j];
                const SLateLine& n = net.lines[j];
                l.b = n.b;
                l.d = n.d;
                l.a = n.a;
                l.outWeight = n.outWeight;
                l.loopSeconds = n.loopSeconds;
            }
            decayGlide.Set(target, GlideSamples(GetSampleRate(), kDecayGlideMs));
        }
    }
    if (restartPending.load(std::memory_order_relaxed) && restartPending.exchange(false, std::memory_order_acquire)
        && heard)
    {
        _ClearHistory();
        preDelay->StartWithInputFade();
    }
    if (resetPending.load(std::memory_order_relaxed) && resetPending.exchange(false, std::memory_order_acquire))
        _ClearHistory();
    if (fadePending.load(std::memory_order_relaxed) && fadePending.exchange(false, std::memory_order_acquire) && !heard)
        preDelay->StartWithInputFade();
}

void CEffLate::TriggerProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    const CBlockScope block(blockEpoch);
    _BeginBlock();
    const SNetwork& net = network.Read();
    if (net.hasRoom && numOut == net.outCount)
    {
        _Process(in, out, numIn, numOut, numSamples);
        return;
    }
    ClearChannels(out, numOut, numSamples);
}

void CEffLate::WaitForDone(float**, int) noexcept {}

void CEffLate::ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    const CBlockScope block(blockEpoch);
    _BeginBlock();
    _Process(in, out, numIn, numOut, numSamples);
}

void CEffLate::_Process(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    if (numSamples <= 0 || numOut <= 0)
        return;
    const LIPC::ScopedDenormalKill noDenormals; // whatever the host left behind
    const SNetwork& net = network.Read();
    const int n = std::min(numOut, net.outCount);
    if (!net.hasRoom)
    {
        ClearChannels(out, n, numSamples);
        return;
    }
    if (numIn != 1 && numIn != 2 && numIn != 4 && numIn != 5)
        return;
    heard = true;

    // The gains of this block: gliding when they changed.
    const int rate = GetSampleRate();
    const float mix[kMixGains] = {fMS.load(std::memory_order_relaxed),
                                  net.mainGain,
                                  net.centreGain,
                                  net.surroundGain,
                                  net.front5,
                                  net.centre5,
                                  fFrontGain.load(std::memory_order_relaxed),
                                  fBackGain.load(std::memory_order_relaxed)};
    mixGlide.Set(mix, GlideSamples(rate, kGainGlideMs));
    const float master = masterGain.load(std::memory_order_relaxed);
    masterGlide.Set(&master, GlideSamples(rate, kGainGlideMs));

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
    const SNetwork& net = network.Read();
    CEffDelayBase& lineDrum = *net.drum;
    float* A = feedA.get();
    float* B = feedB.get();

    // 1. The two input mixes.
    if (mixGlide.Gliding())
    {
        const auto& glide = mixGlide;
        MixInputs(in, numIn, numSamples, A, B, [&glide](int s) noexcept {
            return SMixGains{glide.ValueAt(0, s + 1), glide.ValueAt(1, s + 1), glide.ValueAt(2, s + 1),
                             glide.ValueAt(3, s + 1), glide.ValueAt(4, s + 1), glide.ValueAt(5, s + 1),
                             glide.ValueAt(6, s + 1), glide.ValueAt(7, s + 1)};
        });
        mixGlide.Advance(numSamples);
    }
    else
    {
        const float* m = mixGlide.Target();
        const SMixGains w{m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]};
        MixInputs(in, numIn, numSamples, A, B, [&w](int) noexcept { return w; });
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
    const auto write = [&lineDrum](int k, float v) noexcept { lineDrum._ToDrum(k, v); };
    const float roomFac = net.roomFactor;
    int first = 0;
    if (decayGlide.Gliding())
    {
        // A decay glide: the coefficients move on the straight line to the
        // glide's end, or to where it stands at the block's end, sample by
        // sample; each output is the same line between its sums with the
        // factors at both ends.
        const int length = std::min(numSamples, decayGlide.Remaining());
        float from[kGlided], to[kGlided];
        _GatherGlidedCoefficients(liveLines, liveFac, from);
        decayGlide.At(length, to);
        const float* facFrom = from + kLines * kLineCoefs;
        const float* facTo = to + kLines * kLineCoefs;
        for (int s = 0; s < length; ++s)
        {
            const float u = static_cast<float>(s + 1) / static_cast<float>(length);
            for (int j = 0; j < kLines; ++j)
            {
                SLateLine& l = liveLines[j];
                const float* a = from + j * kLineCoefs;
                const float* b = to + j * kLineCoefs;
                l.c0 = a[0] + (b[0] - a[0]) * u;
                l.c1 = a[1] + (b[1] - a[1]) * u;
                l.c2 = a[2] + (b[2] - a[2]) * u;
                l.c3 = a[3] + (b[3] - a[3]) * u;
                l.lowTerm = a[4] + (b[4] - a[4]) * u;
            }
            const float* D = lineDrum._DrumPtr(0);
            const float fa = A[s], fb = B[s];
            for (int j = 0; j < kLines; ++j)
                LateLineStep(D, write, liveLines[j], (j & 1) ? fb : fa, roomFac, net.xFeedPlace[j]);
            for (int k = 0; k < n; ++k)
            {
                const float* f0 = facFrom + k * kLines;
                const float* f1 = facTo + k * kLines;
                const int* p = net.outPlace[k];
                float y0 = 0.0f, y1 = 0.0f;
                for (int j = 0; j < kLines; ++j)
                {
                    y0 += f0[j] * D[p[j]];
                    y1 += f1[j] * D[p[j]];
                }
                out[k][s] = y0 + (y1 - y0) * u;
            }
            lineDrum._AdvanceDrum();
        }
        decayGlide.Advance(length);
        _ApplyGlidedCoefficients(to);
        first = length;
    }
    for (int s = first; s < numSamples; ++s)
    {
        const float* D = lineDrum._DrumPtr(0);
        const float fa = A[s], fb = B[s];
        for (int j = 0; j < kLines; ++j)
            LateLineStep(D, write, liveLines[j], (j & 1) ? fb : fa, roomFac, net.xFeedPlace[j]);
        for (int k = 0; k < n; ++k)
        {
            const float* f = liveFac[k];
            const int* p = net.outPlace[k];
            float y = 0.0f;
            for (int j = 0; j < kLines; ++j)
                y += f[j] * D[p[j]];
            out[k][s] = y;
        }
        lineDrum._AdvanceDrum();
    }

    // 4. Master gain, then the post delays in place.
    if (masterGlide.Gliding())
    {
        for (int k = 0; k < n; ++k)
            for (int s = 0; s < numSamples; ++s)
                out[k][s] *= masterGlide.ValueAt(0, s + 1);
        masterGlide.Advance(numSamples);
    }
    else
    {
        const float g = masterGlide.Target()[0];
        for (int k = 0; k < n; ++k)
            juce::FloatVectorOperations::multiply(out[k], g, numSamples);
    }
    postDelayLine->ProcessBlock(out, out, n, n, numSamples);
}
