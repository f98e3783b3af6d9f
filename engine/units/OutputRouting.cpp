/*
 * Implements the label-to-channel routing with four atomic maps: label to input, label to output,
 * and the two reverse maps. Each setter writes a label-to-channel map first and then rebuilds its
 * reverse from it. The static planners work out default input routing and free-output assignment
 * as plain values, and a separate pair of functions pushes those plans into the control model. The
 * per-block operations only reach DAW or send memory between BeginBlock and EndBlock, which set
 * and clear the DAW buffer and input-copy pointers; outside that window OutputChannel yields
 * nullptr. Channel numbers at or above the DAW output count resolve to the extra send buffers.
 */
#include "OutputRouting.h"

#include "Delay.h"
#include "OutputModeTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Relaxed loads and stores: each map entry is read and written on its own, and atomicity only
// keeps a single int untorn.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Labels _WriteOutputs (and _ResetOutputs) handle, in their order.
constexpr int kWriteOrder[] = {kLabelL,  kLabelR,  kLabelLs, kLabelRs, kLabelHL,  kLabelHR,
                               kLabelHLs, kLabelHRs, kLabelT,  kLabelHC, kLabelHCs, kLabelCs};

// The walk of the free-output assignment.
constexpr int kAssignOrder[] = {kLabelL,  kLabelR,  kLabelLs,  kLabelRs,  kLabelC, kLabelLb, kLabelRb, kLabelLFE,
                                kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC, kLabelCs, kLabelHCs};

// Every unrouted value (-1) fails this test, so callers treat unrouted and out-of-range channels
// the same way.
bool IsValidChannel(int c) noexcept
{
    return c >= 0 && c < kNumRoutedChannels;
}

// A negative n becomes 0 and a long one is cut to kMaxBlockSize, so no writer touches more than
// kMaxBlockSize samples.
int ClampBlock(int n) noexcept
{
    return std::clamp(n, 0, kMaxBlockSize);
}

// Callers clamp n first, so the byte count is never negative.
void Zero(float* p, int n) noexcept
{
    std::memset(p, 0, sizeof(float) * static_cast<size_t>(n));
}

} // namespace

// All four maps start unrouted, and the extra send buffers start silent before anything is written
// to them.
COutputRouting::COutputRouting() noexcept
{
    ClearRouting();
    for (auto& b : mExtraSend)
        std::fill(std::begin(b), std::end(b), 0.0f);
}

// ---------------------------------------------------------------- maps

void COutputRouting::ClearRouting() noexcept
{
    // Only the maps are cleared; the channel counts and the clip flag keep their values.
    for (auto& v : mLabelToInput)
        v.store(-1, kRelaxed);
    for (auto& v : mLabelToOutput)
        v.store(-1, kRelaxed);
    for (auto& v : mInputToLabel)
        v.store(-1, kRelaxed);
    for (auto& v : mOutputToLabel)
        v.store(-1, kRelaxed);
}

// Makes a channel exclusive. For example, with L on 0 and R on 1, a call with channel 1 and label
// L clears R and puts L on 1, so channel 0 is implicitly freed because L's old entry is
// overwritten.
void COutputRouting::_SetChannel(std::atomic<int>* labelToChannel, int channel, int label) noexcept
{
    for (int l = 0; l < kNumLabels; ++l)
        if (l != label && labelToChannel[l].load(kRelaxed) == channel)
            labelToChannel[l].store(-1, kRelaxed);
    // With label -1, only the clearing above happens.
    if (label >= 0)
        labelToChannel[label].store(channel, kRelaxed);
}

// The reverse is built in a local array and then stored, so each reverse entry is written once.
// Labels are scanned upward and the first holder of a channel is kept, so when two labels claim
// one channel the lower label wins.
void COutputRouting::_RebuildReverse(std::atomic<int>* labelToChannel, std::atomic<int>* channelToLabel) noexcept
{
    int reverse[kNumRoutedChannels];
    std::fill(std::begin(reverse), std::end(reverse), -1);
    for (int l = 0; l < kNumLabels; ++l)
    {
        const int c = labelToChannel[l].load(kRelaxed);
        // Unrouted (-1) and out-of-range channels are skipped instead of indexing reverse.
        if (IsValidChannel(c) && reverse[c] == -1)
            reverse[c] = l;
    }
    for (int c = 0; c < kNumRoutedChannels; ++c)
        channelToLabel[c].store(reverse[c], kRelaxed);
}

void COutputRouting::SetInChannel(int channel, int label) noexcept
{
    // Label -1 is accepted because it means "free the channel"; any other out-of-range argument
    // leaves the maps unchanged.
    if (!IsValidChannel(channel) || label < -1 || label >= kNumLabels)
        return;
    _SetChannel(mLabelToInput, channel, label);
    // The reverse map must be rebuilt after every change, or InputToLabel and the channel names
    // would report the old routing.
    _RebuildReverse(mLabelToInput, mInputToLabel);
}

void COutputRouting::SetOutChannel(int channel, int label) noexcept
{
    if (!IsValidChannel(channel) || label < -1 || label >= kNumLabels)
        return;
    _SetChannel(mLabelToOutput, channel, label);
    _RebuildReverse(mLabelToOutput, mOutputToLabel);
}

void COutputRouting::SetRouting(const int* labelToInput, const int* labelToOutput) noexcept
{
    // src must hold kNumLabels entries. For example, entries {3, 3, 20, ...} give label 0 channel
    // 3, while label 1 (duplicate) and label 2 (out of range) become -1. A null src unroutes every
    // label.
    auto load = [](const int* src, std::atomic<int>* dst) {
        bool taken[kNumRoutedChannels] = {};
        for (int l = 0; l < kNumLabels; ++l)
        {
            int c = src != nullptr ? src[l] : -1;
            if (!IsValidChannel(c) || taken[c])
                c = -1;
            else
                taken[c] = true;
            dst[l].store(c, kRelaxed);
        }
    };
    load(labelToInput, mLabelToInput);
    load(labelToOutput, mLabelToOutput);
    _RebuildReverse(mLabelToInput, mInputToLabel);
    _RebuildReverse(mLabelToOutput, mOutputToLabel);
}

// All four lookups return -1 for out-of-range arguments, so LabelToOutput can be passed straight
// to OutputChannel, which rejects -1.
int COutputRouting::LabelToInput(int label) const noexcept
{
    return IsValidLabel(label) ? mLabelToInput[label].load(kRelaxed) : -1;
}

int COutputRouting::LabelToOutput(int label) const noexcept
{
    return IsValidLabel(label) ? mLabelToOutput[label].load(kRelaxed) : -1;
}

int COutputRouting::InputToLabel(int channel) const noexcept
{
    return IsValidChannel(channel) ? mInputToLabel[channel].load(kRelaxed) : -1;
}

int COutputRouting::OutputToLabel(int channel) const noexcept
{
    return IsValidChannel(channel) ? mOutputToLabel[channel].load(kRelaxed) : -1;
}

void COutputRouting::SetChannelCounts(int numInputs, int numOutputs) noexcept
{
    // A negative count is stored as 0.
    mNumInputs.store(std::max(0, numInputs), kRelaxed);
    mNumOutputs.store(std::max(0, numOutputs), kRelaxed);
}

// ---------------------------------------------------------------- mode tables

// The answers are the output-mode table's (OutputModeTable.h).
bool COutputRouting::IsLabelNeeded(int outputMode, int label) noexcept
{
    return OutputModeTable::IsLabelNeeded(outputMode, label);
}

bool COutputRouting::IsLabelWritten(int inputMode, int outputMode, int label) noexcept
{
    return OutputModeTable::IsLabelWritten(inputMode, outputMode, label);
}

bool COutputRouting::IsLabelSilenced(int inputMode, int outputMode, int label) noexcept
{
    return OutputModeTable::IsLabelSilenced(inputMode, outputMode, label);
}

// ---------------------------------------------------------------- planning

std::array<int, COutputRouting::kPlanChannels>
COutputRouting::PlanOutputChannels(int outputMode, const std::array<int, kPlanChannels>& outToLabel) noexcept
{
    // w starts as label to output from the state; when a label sits on several outputs, the lowest
    // one is kept. used marks every output carrying a valid label.
    std::array<int, kNumLabels> w;
    w.fill(-1);
    bool used[kPlanChannels] = {};
    for (int h = 0; h < kPlanChannels; ++h)
    {
        const int label = outToLabel[h];
        if (!IsValidLabel(label))
            continue;
        // used is never cleared later. An output whose label the mode drops, or a label's second
        // output, stays blocked for this walk and ends up with -1 in r.
        used[h] = true;
        if (w[label] == -1)
            w[label] = h;
    }

    // p is the output most recently handed out. Outputs below it were skipped only because they
    // were used, so no free output is passed over. For example, with L on 0, Ls on 1 and R
    // unrouted, R gets 2 and Rs then gets 3.
    int p = -1;
    for (int label : kAssignOrder)
    {
        // LF2 is absent from kAssignOrder, so its entry from the state reaches r unchanged.
        if (!IsLabelNeeded(outputMode, label))
        {
            w[label] = -1;
            continue;
        }
        if (w[label] != -1)
            continue;
        // The search only moves forward, so outputs handed out earlier in
        // this walk are never handed out twice.
        int h = p + 1;
        while (h < kPlanChannels && used[h])
            ++h;
        if (h >= kPlanChannels)
            continue; // no free output left: stays unrouted
        w[label] = h;
        p = h;
    }

    // Each output appears in w at most once (the first loop visits each h once, and assignment
    // only takes unused outputs), so the inversion has no collisions.
    std::array<int, kPlanChannels> r;
    r.fill(-1);
    for (int label = 0; label < kNumLabels; ++label)
        if (w[label] >= 0)
            r[w[label]] = label;
    return r;
}

// The steps take effect in order, and SetInChannel takes a channel away from every other label. A
// step with label -1 therefore frees a channel, and a later step overrides an earlier one on the
// same channel. An unknown input mode gives an empty plan.
SRoutingPlan COutputRouting::PlanInputChannels(int inputMode, int numInputs, ERoutingHost host) noexcept
{
    SRoutingPlan plan;
    const bool proTools = host == ERoutingHost::ProTools;
    const int n = numInputs;
    switch (inputMode)
    {
    case 1: // stereo
        // Channels 3 to 7 are freed so that no other label keeps reading them under a stereo
        // input.
        for (int c : {3, 4, 5, 6, 7})
            plan.Add(c, -1);
        if (proTools && n >= 3)
        {
            // Pro Tools orders a three-channel input L C R.
            plan.Add(0, kLabelL);
            plan.Add(1, -1);
            plan.Add(2, kLabelR);
        }
        else
        {
            plan.Add(0, kLabelL);
            plan.Add(1, kLabelR);
            plan.Add(2, -1);
        }
        break;
    case 0: // mono
        for (int c = 0; c <= 7; ++c)
            plan.Add(c, -1);
        // With three or more inputs the centre is channel 1 for Pro Tools (L C R) and channel 2
        // otherwise; for example, a six-input Pro Tools track puts C on 1.
        if (n <= 2)
            plan.Add(0, kLabelC);
        else
            plan.Add(proTools ? 1 : 2, kLabelC);
        break;
    case 2: // 5.1
    case 3: // 7.1
        if (proTools)
        {
            plan.Add(0, kLabelL);
            plan.Add(1, kLabelC);
            plan.Add(2, kLabelR);
            plan.Add(3, kLabelLs);
            plan.Add(4, kLabelRs);
            for (int c : {5, 6, 7})
                plan.Add(c, -1);
            // For example, six inputs give L C R Ls Rs LFE with LFE on 5, and eight inputs put LFE
            // on 7.
            plan.Add(n > 6 ? 7 : 5, kLabelLFE);
        }
        else if (host == ERoutingHost::Wave || host == ERoutingHost::Speakers)
        {
            // A 5.1 mode on eight channels takes the sides as its surrounds
            // and leaves the backs unrouted; a 7.1 mode on six has no backs.
            const bool eight = n >= 8;
            const bool backs = eight && inputMode == 3;
            const bool wave = host == ERoutingHost::Wave;
            // For example, Wave with eight inputs in 7.1 puts Lb and Rb on 4 and 5 and Ls and Rs
            // on 6 and 7, while Speakers puts Ls and Rs on 4 and 5 and Lb and Rb on 6 and 7.
            const int sides = eight && wave ? 6 : 4;
            const int rears = wave ? 4 : 6;
            plan.Add(0, kLabelL);
            plan.Add(1, kLabelR);
            plan.Add(2, kLabelC);
            plan.Add(3, kLabelLFE);
            // The back steps come before the side steps. When rears and sides coincide (Wave below
            // eight inputs, both 4), the frees here are then overridden by Ls and Rs.
            plan.Add(rears, backs ? kLabelLb : -1);
            plan.Add(rears + 1, backs ? kLabelRb : -1);
            plan.Add(sides, kLabelLs);
            plan.Add(sides + 1, kLabelRs);
        }
        else if (host == ERoutingHost::Nuendo)
        {
            plan.Add(0, kLabelL);
            plan.Add(1, kLabelR);
            plan.Add(2, kLabelC);
            plan.Add(3, kLabelLFE);
            plan.Add(4, kLabelLs);
            plan.Add(5, kLabelRs);
        }
        else
        {
            plan.Add(0, kLabelL);
            plan.Add(1, kLabelR);
            plan.Add(2, kLabelLs);
            plan.Add(3, kLabelRs);
            plan.Add(4, kLabelC);
            plan.Add(5, kLabelLFE);
        }
        // Runs after the Pro Tools 5.1 steps and rewrites all eight channels, which moves LFE from
        // 5 or 7 to 7 and puts Lb and Rb on 5 and 6.
        if (inputMode == 3 && proTools)
        {
            const int order[8] = {kLabelL, kLabelC, kLabelR, kLabelLs, kLabelRs, kLabelLb, kLabelRb, kLabelLFE};
            for (int c = 0; c < 8; ++c)
                plan.Add(c, order[c]);
        }
        break;
    default:
        break;
    }
    return plan;
}

// Reads the label the state has on every output, plans, and then calls SetOutChannel only where
// the planned label differs.
void COutputRouting::setOutputChannels(IRoutingControl& control, int outputMode)
{
    std::array<int, kPlanChannels> current;
    for (int h = 0; h < kPlanChannels; ++h)
        current[h] = control.GetOutChannel(h);
    const auto r = PlanOutputChannels(outputMode, current);
    for (int h = 0; h < kPlanChannels; ++h)
        if (r[h] != current[h])
            control.SetOutChannel(h, r[h]);
}

// The steps must be applied in plan order, because later steps take channels from earlier ones.
void COutputRouting::setInputChannelsFromMode(IRoutingControl& control, int inputMode, int numInputs,
                                              ERoutingHost host)
{
    const SRoutingPlan plan = PlanInputChannels(inputMode, numInputs, host);
    for (int i = 0; i < plan.count; ++i)
        control.SetInChannel(plan.steps[i].channel, plan.steps[i].label);
}

// ---------------------------------------------------------------- block context

void COutputRouting::BeginBlock(float* const* hostChannels, int numHostChannels, float* const* inputCopies,
                                int numInputCopies) noexcept
{
    // A null array counts as zero channels, so every later bounds check against it fails instead
    // of indexing it.
    mHost = hostChannels;
    mHostChannels = hostChannels != nullptr ? std::max(0, numHostChannels) : 0;
    mCopies = inputCopies;
    mNumCopies = inputCopies != nullptr ? std::max(0, numInputCopies) : 0;
}

// Clearing the pointers keeps a later call from writing into a previous block's DAW buffer.
void COutputRouting::EndBlock() noexcept
{
    mHost = nullptr;
    mHostChannels = 0;
    mCopies = nullptr;
    mNumCopies = 0;
}

// For example, with 6 DAW outputs, o = 3 gives DAW output 3 when the buffer has at least 4
// channels (otherwise nullptr), and o = 8 gives extra send 2. The null check on mHost also makes
// the sends unreachable outside a block.
float* COutputRouting::OutputChannel(int o) const noexcept
{
    if (mHost == nullptr || !IsValidChannel(o))
        return nullptr;
    const int numOutputs = GetNumOutputs();
    if (o < numOutputs)
        return o < mHostChannels ? mHost[o] : nullptr;
    // o - numOutputs lies in 0..15 because o does.
    return const_cast<float*>(mExtraSend[o - numOutputs]);
}

int COutputRouting::_GetOutBuf(int label) const noexcept
{
    // The channel number is returned only when it resolves to memory in the current block.
    const int o = LabelToOutput(label);
    return OutputChannel(o) != nullptr ? o : -1;
}

float* COutputRouting::_GetOutPtr(int label) const noexcept
{
    float* p = OutputChannel(LabelToOutput(label));
    // The dummy lets callers write unconditionally.
    return p != nullptr ? p : s_fDummyOut;
}

int COutputRouting::_GetInBuf(int label) const noexcept
{
    const int c = LabelToInput(label);
    // The channel must be routed and lie below the DAW input count, the DAW buffer's channel count
    // and the input-copy count, so that both mHost[c] and mCopies[c] can be indexed.
    if (c < 0 || c >= GetNumInputs() || c >= mHostChannels || c >= mNumCopies)
        return -1;
    return c;
}

float* COutputRouting::_GetInPtr(int label, bool direct) const noexcept
{
    const int c = _GetInBuf(label);
    if (c < 0)
        return s_fDummyIn;
    float* p = direct ? mHost[c] : mCopies[c];
    // A null entry in the chosen array also falls back to the dummy.
    return p != nullptr ? p : s_fDummyIn;
}

float* COutputRouting::InputCopy(int label) const noexcept
{
    const int c = _GetInBuf(label);
    // This can still be nullptr when the copy entry itself is null.
    return c < 0 ? nullptr : mCopies[c];
}

float* COutputRouting::ExtraSendBuffer(int i) noexcept
{
    // Unlike OutputChannel, this needs no running block and takes the send index directly.
    return IsValidChannel(i) ? mExtraSend[i] : nullptr;
}

// ---------------------------------------------------------------- writing

bool COutputRouting::_CheckOver(const float* samples, int n) noexcept
{
    // The flag is sticky: once it is set, the remaining channels and blocks are not scanned until
    // ClearClipFlag.
    if (mClipFlag.load(kRelaxed))
        return true;
    if (samples == nullptr)
        return false;
    for (int i = 0; i < n; ++i)
        if (std::fabs(samples[i]) >= kClipThreshold)
        {
            mClipFlag.store(true, kRelaxed);
            return true;
        }
    return false;
}

void COutputRouting::ClearGroupBuffers(float* const* effectBuffers, int n) noexcept
{
    n = ClampBlock(n);
    // effectBuffers must hold kNumGroupBuffers pointers; null entries are skipped.
    if (effectBuffers == nullptr || n == 0)
        return;
    for (int k = 0; k < kNumGroupBuffers; ++k)
        if (effectBuffers[k] != nullptr)
            Zero(effectBuffers[k], n);
}

int COutputRouting::_WriteOutputs(int n, float* const* effectBuffers, int inputMode, int outputMode) noexcept
{
    n = ClampBlock(n);
    if (n == 0 || effectBuffers == nullptr)
        return 0;
    int written = 0;
    for (int label : kWriteOrder)
    {
        if (!IsLabelWritten(inputMode, outputMode, label))
            continue;
        // Labels without output memory in this block are skipped and not counted.
        float* out = OutputChannel(LabelToOutput(label));
        if (out == nullptr)
            continue;
        const float* src = effectBuffers[EffectBufferOfLabel(label)];
        // A missing effect buffer writes silence, which still counts as written and is
        // clip-tested.
        if (src == nullptr)
            Zero(out, n);
        else if (src != out)
            std::memmove(out, src, sizeof(float) * static_cast<size_t>(n));
        // The clip test runs on the output after the copy, so it sees exactly what leaves the
        // engine.
        _CheckOver(out, n);
        ++written;
    }
    return written;
}

void COutputRouting::_ResetOutputs(int n, int inputMode, int outputMode) noexcept
{
    n = ClampBlock(n);
    if (n == 0)
        return;
    for (int label : kWriteOrder)
    {
        if (!IsLabelWritten(inputMode, outputMode, label))
            continue;
        // These are the same labels that _WriteOutputs would fill; outputs without memory are left
        // alone.
        if (float* out = OutputChannel(LabelToOutput(label)))
            Zero(out, n);
    }
}

void COutputRouting::_MuteUnusedChannels(int n, int inputMode, int outputMode) noexcept
{
    n = ClampBlock(n);
    if (n == 0)
        return;
    // Numbers at or above the DAW output count here are extra sends, so unlabelled sends are
    // silenced too.
    for (int h = 0; h < kNumRoutedChannels; ++h)
    {
        float* out = OutputChannel(h);
        if (out == nullptr)
            continue;
        const int label = OutputToLabel(h);
        if (label == -1 || IsLabelSilenced(inputMode, outputMode, label))
            Zero(out, n);
    }
    // DAW outputs beyond the 16 routable channels can carry no label; left
    // alone they would play back whatever the DAW buffer held.
    const int dawOutputs = std::min(GetNumOutputs(), mHostChannels);
    // Starts at 16 and stops at the DAW buffer's channel count as well as the output count, so
    // mHost is never indexed past its channels.
    for (int h = kNumRoutedChannels; h < dawOutputs; ++h)
        if (mHost[h] != nullptr)
            Zero(mHost[h], n);
}

void COutputRouting::_CopyOrZero(float* out, int label, int n) noexcept
{
    const int c = _GetInBuf(label);
    // An unroutable input or a null copy gives silence rather than stale buffer contents.
    if (c < 0 || mCopies[c] == nullptr)
    {
        Zero(out, n);
        return;
    }
    // Already in place when the output is the label's own DAW input channel
    // (the same memory). A send buffer that merely has the same number is
    // not, and must be filled.
    if (out == mHost[c])
        return;
    std::memmove(out, mCopies[c], sizeof(float) * static_cast<size_t>(n));
}

void COutputRouting::_ShuffleChannel(int n, int label) noexcept
{
    n = ClampBlock(n);
    if (n == 0)
        return;
    // A label with no output memory in this block is left alone.
    if (float* out = OutputChannel(LabelToOutput(label)))
        _CopyOrZero(out, label, n);
}

void COutputRouting::_ShuffleUntouchedChannels(int n, int inputMode, int outputMode, CEffDelay* delayPath) noexcept
{
    n = ClampBlock(n);
    if (n == 0)
        return;
    // Input modes 0 to 2 are mono, stereo and 5.1 in PlanInputChannels. In those modes, with a
    // side-back layout, Ls and Rs are not written by the effects, so they are passed through here.
    const bool withSurround = inputMode >= 0 && inputMode <= 2 && OutputModeTable::HasSideBacks(outputMode);
    int labels[4] = {kLabelLFE, kLabelLF2, kLabelLs, kLabelRs};
    const int count = withSurround ? 4 : 2;

    if (delayPath != nullptr)
    {
        float* ins[4];
        float* outs[4];
        // Missing inputs and outputs are replaced by the dummies, so ProcessBlock always receives
        // count valid pointers in fixed positions. Unlike _ShuffleChannel, an unroutable input
        // here is read from s_fDummyIn and not zeroed.
        for (int i = 0; i < count; ++i)
        {
            float* in = InputCopy(labels[i]);
            float* out = OutputChannel(LabelToOutput(labels[i]));
            ins[i] = in != nullptr ? in : s_fDummyIn;
            outs[i] = out != nullptr ? out : s_fDummyOut;
        }
        delayPath->ProcessBlock(ins, outs, count, count, n);
    }
    else
    {
        // Without a delay path, each label's output is zeroed or filled from its copy, and left
        // untouched when it is the label's own DAW channel.
        for (int i = 0; i < count; ++i)
            _ShuffleChannel(n, labels[i]);
    }

    // Only what was written here: outside the side-back layouts the Ls and
    // Rs outputs are the effects' (checked as they are written), and before
    // that they hold whatever the host's buffer held.
    for (int i = 0; i < count; ++i)
        if (float* out = OutputChannel(LabelToOutput(labels[i])))
            _CheckOver(out, n);
}

// ---------------------------------------------------------------- names

std::string COutputRouting::getInputChannelName(int i) const
{
    const int label = InputToLabel(i);
    // An unlabelled channel 2 gives "3". The widening to long long keeps i + 1 from overflowing
    // when i is INT_MAX.
    if (IsValidLabel(label))
        return g_szChannelsShort[label];
    return std::to_string(static_cast<long long>(i) + 1);
}

std::string COutputRouting::getOutputChannelName(int i) const
{
    const int label = OutputToLabel(i);
    // The output name follows the same rule, using the output reverse map.
    if (IsValidLabel(label))
        return g_szChannelsShort[label];
    return std::to_string(static_cast<long long>(i) + 1);
}
