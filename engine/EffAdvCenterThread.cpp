/*
 * Computes a centre channel from stereo blocks on a background juce::Thread, using a ring of
 * SAdvCenterBuf entries that it shares with the caller. AddTask queues a ring index and wakes
 * run(). run() passes each queued index to ProcessBuf. ProcessBuf windows the last activeOverlap
 * blocks, transforms left and right, estimates a centre spectrum per bin, and writes the centre
 * and its high-passed form back into that entry. Control threads change the overlap or the bass
 * corner through SetOverlap and SetLowLimit, which only fill pending buffers under filterLock.
 * InstallPending swaps those buffers in at the start of a frame. The destructor stops the thread
 * before it frees the transform plans that ProcessBuf uses.
 */
#include "EffAdvCenterThread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

void SAdvCenterBuf::Clear() noexcept
{
    // Only the four sample arrays are zeroed; the entry's other members keep their values.
    std::memset(left, 0, sizeof(left));
    std::memset(right, 0, sizeof(right));
    std::memset(C, 0, sizeof(C));
    std::memset(Chp, 0, sizeof(Chp));
}

namespace {

// Zeroth-order modified Bessel function by its power series, in single
// precision, given half its argument.
float BesselI0(float halfArg) noexcept
{
    // Sums the series ((x/2)^j / j!)^2. t holds (x/2)^j / j!, so for halfArg 0 the result is
    // exactly 1.
    float sum = 1.0f;
    float t = 1.0f;
    for (int j = 1; j <= 25; ++j)
    {
        t *= halfArg / static_cast<float>(j);
        const float term = t * t;
        sum += term;
        // Stops once a term adds less than 1e-8 of the running sum, or after 25 terms.
        if (term < 1e-8f * sum)
            break;
    }
    return sum;
}

} // namespace

bool CEffAdvCenterThread::LayoutFits(int blockSize, int blocks, int ringSize) noexcept
{
    if (blockSize < 16 || blockSize > SAdvCenterBuf::kMaxBlock || blocks < 1)
        return false;
    // The frame must hold the analysed blocks plus kFirSpan samples of room for the bass filter.
    if (blocks * blockSize + kFirSpan > SAdvCenterBuf::kFrame)
        return false;
    // The frame's blocks, and the frames summed for one output sample plus
    // the two blocks of look-ahead, must all be distinct places of the ring.
    const int outputOverlap = (blockSize * (blocks + 1) + 255) / blockSize;
    // outputOverlap is blocks + 1 + 255 / blockSize in integer steps. For example, blockSize 64
    // with 4 blocks gives (320 + 255) / 64 = 8, so the ring needs at least 11 entries.
    return blocks < ringSize && outputOverlap + 2 < ringSize;
}

CEffAdvCenterThread::CEffAdvCenterThread(SAdvCenterBuf* ringIn, int ringSizeIn, int fftSizeIn, int sampleRateIn,
                                         float lowLimitIn, int blockSizeIn)
    : juce::Thread("AdvCenterThread"),
      ring(ringIn),
      ringSize(ringSizeIn),
      fftSize(SAdvCenterBuf::kFrame),
      sampleRate(sampleRateIn),
      blockSize(std::clamp(blockSizeIn, 16, SAdvCenterBuf::kMaxBlock)),
      overlap(SAdvCenterBuf::kFrame / (2 * blockSize)),
      activeOverlap(overlap),
      lowLimit(lowLimitIn)
{
    // Only a debug build checks the size; the frame size kFrame is always used.
    jassert(fftSizeIn == SAdvCenterBuf::kFrame);
    juce::ignoreUnused(fftSizeIn);
    const int N = fftSize;
    const int bins = N / 2 + 1;
    fwd = kiss_fftr_alloc(N, 0, nullptr, nullptr);
    // The filter design has its own plan, so MakeBassFIR never uses the forward plan that the
    // worker thread uses.
    design = kiss_fftr_alloc(N, 0, nullptr, nullptr);
    inv = kiss_fftr_alloc(N, 1, nullptr, nullptr);
    // If any plan fails, all three are released and the constructor throws before the thread
    // exists.
    if (fwd == nullptr || design == nullptr || inv == nullptr)
    {
        kiss_fftr_free(fwd);
        kiss_fftr_free(design);
        kiss_fftr_free(inv);
        throw std::bad_alloc();
    }
    // Each spectrum has N / 2 + 1 bins, which is the real-transform size.
    for (auto* s : {&specL, &specR, &specC, &specChp, &bass, &bassPending})
        *s = std::make_unique<kiss_fft_cpx[]>(bins);
    for (auto* t : {&timeL, &timeR, &winA, &winS, &winAPending, &winSPending, &designWork})
        *t = std::make_unique<float[]>(N); // value-initialised: zero

    // Windows for the initial overlap, installed at once.
    MakeTriangleWindow(winA.get(), overlap * blockSize, false, overlap);
    // The synthesis window is 512 samples longer, which lowers its peak. With blockSize 256 and 4
    // blocks, the analysis window is 1024 long with peak 2.0, and this one is 1536 long with peak
    // 2 * 1024 / 1536 ≈ 1.33.
    MakeTriangleWindow(winS.get(), overlap * blockSize + 512, false, overlap);
    MakeBassFIR(kFirSpan - 2);
    // The windows above were written straight into winA and winS. This call only installs the bass
    // filter, so the first frame already has it.
    InstallPending();
    // The thread starts last, after every buffer and plan exists.
    startThread();
}

CEffAdvCenterThread::~CEffAdvCenterThread()
{
    // The thread must have finished before the plans it uses are freed.
    StopThread();
    kiss_fftr_free(fwd);
    kiss_fftr_free(design);
    kiss_fftr_free(inv);
}

void CEffAdvCenterThread::StopThread()
{
    signalThreadShouldExit();
    // The exit flag is set before the wake-up, so run() sees it when wait(-1) returns.
    // stopThread(-1) then waits with no time limit.
    wake.signal();
    stopThread(-1);
}

int CEffAdvCenterThread::GetOutputOverlap() const noexcept
{
    // Uses the requested overlap, which may not be installed yet. For example, blockSize 256 and
    // overlap 4 give (1280 + 255) / 256 = 5.
    return (blockSize * (overlap + 1) + 255) / blockSize;
}

int CEffAdvCenterThread::GetLRDelay() const noexcept
{
    // With blockSize 256 and overlap 4, the delay is 768 + kFirSpan / 2 - 1 samples.
    return (overlap - 1) * blockSize + kFirSpan / 2 - 1;
}

int CEffAdvCenterThread::GetTaskCount() const
{
    const juce::ScopedLock sl(queueLock);
    return taskCount;
}

void CEffAdvCenterThread::MakeTriangleWindow(float* w, int length, bool wide, int blocks) const noexcept
{
    // peak is 2 * blockSize * blocks (+512 when wide) divided by length.
    const float peak = 2.0f * static_cast<float>(blockSize * blocks + (wide ? 512 : 0)) / static_cast<float>(length);
    // m is length rounded up to an even count and capped at the frame, so 1025 becomes 1026.
    const int m = std::min((length + 1) & ~1, fftSize);
    const int half = m / 2;
    for (int j = 0; j < half; ++j)
    {
        // The window rises from 0 towards peak over half samples, then falls from peak back
        // towards 0. For length 1024 and peak 2: w[0] = 0, w[512] = 2 and w[1023] ≈ 0.0039.
        w[j] = static_cast<float>(j) * peak / static_cast<float>(half);
        w[half + j] = peak - static_cast<float>(j) * peak / static_cast<float>(half);
    }
    // Everything past m is zero, so samples beyond the window drop out of the frame.
    std::fill(w + m, w + fftSize, 0.0f);
}

bool CEffAdvCenterThread::SetOverlap(int blocks)
{
    if (!LayoutFits(blockSize, blocks, ringSize))
        return false;
    // The lock keeps InstallPending from swapping the pending windows while they are half written.
    const juce::ScopedLock sl(filterLock);
    // overlap changes at once for GetOutputOverlap and GetLRDelay. ProcessBuf keeps using
    // activeOverlap until the next install.
    overlap = blocks;
    MakeTriangleWindow(winAPending.get(), blocks * blockSize, false, blocks);
    MakeTriangleWindow(winSPending.get(), blocks * blockSize + 512, false, blocks);
    pendingOverlap = blocks;
    hasPendingWindows = true;
    return true;
}

void CEffAdvCenterThread::SetLowLimit(float hz)
{
    // A non-finite corner becomes 0, which MakeBassFIR turns into a pure delay.
    lowLimit = std::isfinite(hz) ? hz : 0.0f;
    MakeBassFIR(kFirSpan - 2);
}

void CEffAdvCenterThread::MakeBassFIR(int taps)
{
    const int N = fftSize;
    taps = std::clamp(taps, 2, kFirSpan - 2);
    // K is the centre index. The filter has 2K - 1 symmetric taps at work[1..2K-1], so taps 63 or
    // 64 both give K = 32.
    const int K = (taps + 1) / 2;
    {
        const juce::ScopedLock sl(filterLock);
        // Drops any earlier design that has not been installed yet; the new one replaces it at the
        // end.
        hasPendingFilter = false;
    }
    float* work = designWork.get();
    std::fill(work, work + N, 0.0f);

    // A corner at or above a quarter of the rate leaves no useful pass band:
    // such a value (or an unknown rate) gives the pure delay of a zero corner.
    const float fc = sampleRate > 0 ? lowLimit / static_cast<float>(sampleRate) : 0.0f;
    // The negated test also sends a NaN corner to the pure delay of K samples.
    if (!(fc > 0.0f) || fc >= 0.25f)
    {
        work[K] = 1.0f;
    }
    else
    {
        // h holds the half filter, with h[0] as the centre tap and h[k] as the taps K ± k.
        float h[kFirSpan / 2] = {};
        const float i0Beta = BesselI0(3.92863f);
        for (int k = 0; k < K; ++k)
        {
            // r runs from 0 at the centre to 2(K-1) / (taps-1) at the outer tap, which is exactly
            // 1 for an odd tap count.
            const float r = 2.0f * static_cast<float>(k) / static_cast<float>(taps - 1);
            const float s = std::sqrt(std::max(0.0f, 1.0f - r * r));
            h[k] = BesselI0(3.92863f * s) / i0Beta; // Kaiser window, beta 7.85726
        }
        // Windowed-sinc low-pass, normalised to unity gain at 0 Hz.
        h[0] = 2.0f * fc * h[0];
        // Computes h[k] = sin(2π fc k) / (π k) by running sums instead of multiplying per tap.
        const float step = 6.2831855f * fc;
        const float pi = 3.14159265f;
        float theta = step;
        float d = pi;
        for (int k = 1; k < K; ++k)
        {
            h[k] = std::sin(theta) * h[k] / d;
            theta += step;
            d += pi;
        }
        // The sum counts each outer tap twice, because it appears on both sides of the centre.
        float sum = h[0];
        for (int k = 1; k < K; ++k)
            sum += 2.0f * h[k];
        for (int k = 0; k < K; ++k)
            h[k] /= sum;
        // Complement: the high-pass.
        h[0] = 1.0f - h[0];
        for (int k = 1; k < K; ++k)
            h[k] = -h[k];
        float peak = 0.0f;
        for (int k = 0; k < K; ++k)
            peak = std::max(peak, std::fabs(h[k]));
        for (int k = 0; k < K; ++k)
            h[k] *= peak;
        // Mirrors the half filter around work[K].
        work[K] = h[0];
        for (int k = 1; k < K; ++k)
            work[K + k] = work[K - k] = h[k];
    }
    const juce::ScopedLock sl(filterLock);
    // Under the lock, the filter is stored as its spectrum, ready to be multiplied with each bin
    // in ProcessBuf.
    kiss_fftr(design, work, bassPending.get());
    hasPendingFilter = true;
}

void CEffAdvCenterThread::InstallPending() noexcept
{
    // Never waits: when the control side is busy, the next frame installs.
    const juce::ScopedTryLock sl(filterLock);
    if (!sl.isLocked())
        return;
    if (hasPendingFilter)
    {
        // The swap moves the old filter into the pending buffer, where the next design overwrites
        // it.
        std::swap(bass, bassPending);
        hasPendingFilter = false;
    }
    if (hasPendingWindows)
    {
        std::swap(winA, winAPending);
        std::swap(winS, winSPending);
        activeOverlap = pendingOverlap;
        hasPendingWindows = false;
        // ProcessBuf fills only ov * b samples. Clearing the rest keeps samples from a larger
        // earlier overlap out of the frame.
        std::fill(timeL.get(), timeL.get() + fftSize, 0.0f);
        std::fill(timeR.get(), timeR.get() + fftSize, 0.0f);
    }
}

void CEffAdvCenterThread::ProcessBuf(int a, int b) noexcept
{
    // A wrong block length or an index outside the ring is ignored. In that case the entry's
    // pending flag is not cleared.
    if (b != blockSize || a < 0 || a >= ringSize)
        return;
    // Installing at the start means the whole frame uses one set of windows and one filter.
    InstallPending();

    const int N = fftSize;
    const int ov = activeOverlap;
    float* tl = timeL.get();
    float* tr = timeR.get();

    // The `ov` blocks ending with block a, oldest first; the rest stays zero.
    int idx = ((a - ov + 1) % ringSize + ringSize) % ringSize;
    for (int k = 0; k < ov; ++k)
    {
        std::memcpy(tl + k * b, ring[idx].left, sizeof(float) * static_cast<size_t>(b));
        std::memcpy(tr + k * b, ring[idx].right, sizeof(float) * static_cast<size_t>(b));
        idx = (idx + 1) % ringSize;
    }
    const float* A = winA.get();
    for (int i = 0; i < N; ++i)
    {
        tl[i] *= A[i];
        tr[i] *= A[i];
    }
    kiss_fftr(fwd, tl, specL.get());
    kiss_fftr(fwd, tr, specR.get());

    const int bins = N / 2 + 1;
    // The inverse transform does not divide by N, and the overlapping frames sum ov copies, so
    // both are removed here.
    const double scale = 1.0 / (static_cast<double>(ov) * N);
    const kiss_fft_cpx* H = bass.get();
    kiss_fft_cpx* Cs = specC.get();
    kiss_fft_cpx* Hs = specChp.get();
    for (int k = 0; k < bins; ++k)
    {
        Cs[k] = {0.0f, 0.0f};
        Hs[k] = {0.0f, 0.0f};
        const double lr = specL[k].r, li = specL[k].i;
        const double rr = specR[k].r, ri = specR[k].i;
        const double PL = lr * lr + li * li;
        const double PR = rr * rr + ri * ri;
        // A bin that is near silent in either channel has no centre.
        if (PL < 1e-20 || PR < 1e-20)
            continue;
        const double h = lr * rr + li * ri;               // Re(L conj R)
        const double mr = (h / PR) * rr + (h / PL) * lr;  // M = (h/PR) R + (h/PL) L
        const double mi = (h / PR) * ri + (h / PL) * li;
        const double u = mr * mr + mi * mi;
        if (u <= 1e-12)
            continue;
        const double v = -((lr + rr) * mr + (li + ri) * mi); // -Re((L + R) conj M)
        // w is the smaller root of u·w² + v·w + h = 0. A negative discriminant is clamped to 0,
        // which leaves -v / (2u).
        double w = (-v - std::sqrt(std::max(0.0, v * v - 4.0 * u * h))) / (2.0 * u) * scale;
        if (h < -1e-20)
            w *= 1.0 - h * h / (PL * PR); // opposite phase: scale by 1 - cos^2
        const float cr = static_cast<float>(w * mr);
        const float ci = static_cast<float>(w * mi);
        Cs[k] = {cr, ci};
        // Multiplies the centre bin by the bass filter's response, which gives the high-passed
        // centre.
        Hs[k] = {cr * H[k].r - ci * H[k].i, cr * H[k].i + ci * H[k].r};
    }

    SAdvCenterBuf& out = ring[a];
    kiss_fftri(inv, Cs, out.C);
    kiss_fftri(inv, Hs, out.Chp);
    const float* S = winS.get();
    // Only the plain centre is multiplied by the synthesis window; Chp is left as the inverse
    // transform produced it.
    for (int i = 0; i < N; ++i)
        out.C[i] *= S[i];
    // The release store makes the C and Chp samples visible to a thread that reads pending with
    // acquire.
    out.pending.store(false, std::memory_order_release);
    // Only a worker thread's frame has a waiter (the threaded design); the
    // event's signal takes a mutex, which the audio thread must not.
}

bool CEffAdvCenterThread::AddTask(int blockIndex)
{
    {
        const juce::ScopedLock sl(queueLock);
        // When the queue is full, the task is refused and the thread is not woken.
        if (taskCount >= kMaxTasks)
            return false;
        tasks[taskCount++] = blockIndex;
    }
    // The signal comes after the lock is released.
    wake.signal();
    return true;
}

bool CEffAdvCenterThread::TaskDone()
{
    const juce::ScopedLock sl(queueLock);
    if (taskCount > 0)
    {
        // Removes the head only after it has been processed, so GetTaskCount still counts the
        // frame in progress.
        std::move(tasks + 1, tasks + taskCount, tasks);
        --taskCount;
    }
    return taskCount > 0;
}

void CEffAdvCenterThread::run()
{
    // Sleeps until a task or the stop request arrives, then drains the queue.
    while (!threadShouldExit())
    {
        // A signal that arrives while the queue is draining makes this wait return at once. The
        // inner loop then finds the queue empty and waits again.
        wake.wait(-1);
        while (!threadShouldExit())
        {
            int task = -1;
            {
                const juce::ScopedLock sl(queueLock);
                if (taskCount == 0)
                    break;
                // The head is read but not yet removed, so tasks added meanwhile queue behind it.
                task = tasks[0];
            }
            ProcessBuf(task, blockSize);
            // done is signalled only for an index inside the ring.
            if (task >= 0 && task < ringSize)
                ring[task].done.signal();
            TaskDone();
        }
    }
}
