/*
 * Validates a configuration, cleans its routing matrix, plans up to three stages with DLineStruct,
 * builds them aside and commits them only once all of them exist. Each call to multiconvolve
 * copies every input into that input's history ring and then runs tail, middle and head in that
 * order. The overwrite flag reaches only the first planned stage that is on, so that stage writes
 * the outputs and the later ones add to them. The rings exist so that a set with re-init false can
 * rebuild head and middle and prime them from past input through refill, while the tail is kept
 * and runs on. Nothing is processed until a set has succeeded.
 */
#include "sconv_multichannel.h"

#include "sconv_dline.h"
#include "sconv_memory.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace SCONVOLUTION {

namespace {

// Each ring has a guard region after the ring proper; refill copies the ring's start into it, so a
// read that starts near the end can run past kRingLength without wrapping.
constexpr int kRingFloats = kRingLength + kRingGuard;
// 200000 floats of 4 bytes, which is kRingLength: a clear covers the ring proper but not the
// guard, and refill rewrites the guard before it reads from it.
constexpr int kRingClearBytes = 800000; // the first 200000 floats

// Builds one stage for a planned record and hands it its IR segment.
template <class Stage>
std::unique_ptr<Stage> build_stage(std::unique_ptr<Stage> stage, const DLineConf& conf, int irs,
                                   float** irData) {
  // Null means the stage failed to construct or rejected the segment length; the caller turns it
  // into kSetNoMemory.
  if (!stage->ok() || !stage->setirlength(conf.getIRLength()))
    return nullptr;
  // Each IR pointer is moved to the start of this stage's segment, and that position is passed
  // along with it.
  for (int k = 0; k < irs; ++k)
    stage->assignirchannel(k, irData[k] + conf.getPositionInIR(), conf.getPositionInIR());
  stage->completeassign();
  // completeassign can leave the stage not ok, so ok() is checked a second time.
  return stage->ok() ? std::move(stage) : nullptr;
}

} // namespace

MultiChannelConvolution::MultiChannelConvolution()
    : _head(nullptr), _tail(nullptr), _middle(nullptr), _mm(new MemoryManager), _simd(0), _fftSelector(0),
      _firstSet(true), _history(true), _inputs(0), _irs(0), _outputs(0), _matrixType(0), _latencyMode(0), _irLength(0),
      _ringCount(0), _ringPos(0), _blockSize(-1), _configured(false) {
  // All -1 means nothing is routed until a set stores a cleaned matrix.
  _matrix.fill(-1);
  // Null ring pointers let free_rings and the ring growth in set_checked see that no ring is
  // allocated.
  std::memset(_rings, 0, sizeof _rings);
}

MultiChannelConvolution::~MultiChannelConvolution() {
  // The rings were allocated by _mm, so they must be freed before _mm is deleted.
  free_rings();
  delete _mm;
  delete _head;
  delete _tail;
  delete _middle;
}

void MultiChannelConvolution::free_rings() {
  for (int i = 0; i < kMaxChannels; ++i) {
    if (_rings[i])
      _mm->freeAlignedMemory(_rings[i]);
    // Every slot is nulled and the count goes to 0, so a later set regrows all rings from the
    // first input.
    _rings[i] = nullptr;
  }
  _ringCount = 0;
}

int MultiChannelConvolution::set(int inputs, int irs, int outputs, int blockSize, int matrixType,
                                 int irLength, float** irData, int simd, bool reinit, int latencyMode,
                                 int fftSelector, const RoutingMatrix* callerMatrix, int bench) {
  // Stages are built aside and committed only when complete, so running out
  // of memory anywhere (labels and knot lists included) leaves the engine as
  // it was.
  try {
    return set_checked(inputs, irs, outputs, blockSize, matrixType, irLength, irData, simd, reinit, latencyMode,
                       fftSelector, callerMatrix, bench);
  } catch (const std::bad_alloc&) {
    // Stages under construction are held by unique_ptr, so unwinding frees them; the stage
    // pointers already committed are not touched.
    return kSetNoMemory;
  }
}

int MultiChannelConvolution::set_checked(int inputs, int irs, int outputs, int blockSize, int matrixType,
                                         int irLength, float** irData, int simd, bool reinit, int latencyMode,
                                         int fftSelector, const RoutingMatrix* callerMatrix, int bench) {
  // Stored before any check, so even a call that fails reports its block size.
  _blockSize = blockSize;
  // Accepted values are 0 (zero latency) or 9 to 13, the power of two of a constant latency.
  if (latencyMode != 0 && (latencyMode < 9 || latencyMode > 13))
    return kSetBadLatencyMode;
  // Without re-init an engine keeps its configuration; only a configured one
  // can be compared (a first call always configures).
  const bool keep = !reinit && _configured;
  // Each value that differs from the stored configuration has its own code; these are tested
  // before the range checks, so a change is reported even when the new value is also out of range.
  if (keep) {
    if (inputs != _inputs)
      return kSetInputsChanged;
    if (outputs != _outputs)
      return kSetOutputsChanged;
    if (irs != _irs)
      return kSetIRsChanged;
    if (simd != _simd)
      return kSetSimdChanged;
    if (latencyMode != _latencyMode)
      return kSetLatencyChanged;
    if (irLength != _irLength)
      return kSetIRLengthChanged;
  }
  if (blockSize < 1)
    return kSetBadBlockSize;
  if (irLength < 1)
    return kSetBadIRLength;
  if (inputs < 1 || inputs > kMaxConfigured)
    return kSetBadInputCount;
  if (irs < 1 || irs > kMaxConfigured)
    return kSetBadIRCount;
  if (outputs < 1 || outputs > kMaxConfigured)
    return kSetBadOutputCount;
  // Constant latency with re-init false returns before the IR pointers are even looked at; nothing
  // is rebuilt.
  if (keep && latencyMode != 0)
    return kSetOk; // constant latency: nothing to refresh
  if (keep && !_history)
    return kSetNoHistory; // nothing to prime rebuilt stages from
  if (!irData)
    return kSetMissingIR;
  for (int k = 0; k < irs; ++k)
    if (!irData[k])
      return kSetMissingIR;

  // Matrix: generated or the caller's, cleaned, every output fed.
  RoutingMatrix m;
  // A negative type takes the caller's matrix, or with none an empty one, which then fails the
  // check that every output is fed.
  if (matrixType < 0) {
    if (callerMatrix)
      m = *callerMatrix;
    else
      m.fill(-1);
  } else {
    Multiconv_setupMatrix(m, matrixType, inputs, outputs, irs);
  }
  // Cells outside the configured inputs and IRs, or naming an output out of range, become -1: with
  // 2 outputs a cell holding 5 is dropped.
  for (int i = 0; i < kMaxChannels; ++i)
    for (int k = 0; k < kMaxChannels; ++k) {
      int32_t& c = m.cell[i][k];
      if (i >= inputs || k >= irs || c >= outputs || c < -1)
        c = -1;
    }
  // Each output needs at least one input and IR routed to it; otherwise the set fails before
  // anything is allocated.
  for (int o = 0; o < outputs; ++o) {
    bool fed = false;
    for (int i = 0; i < inputs && !fed; ++i)
      for (int k = 0; k < irs && !fed; ++k)
        fed = m.cell[i][k] == o;
    if (!fed)
      return kSetOutputNotFed;
  }

  DLineStruct plan;
  // For zero latency latencyMode is 0 here, which is what the planner demands; constant latency
  // passes the power 9 to 13.
  plan.set(latencyMode == 0 ? DLineStruct::zero_latency : DLineStruct::constant_latency, blockSize,
           latencyMode, irLength, bench);
  if (!plan.planned)
    return kSetBadLatencyMode;

  // Rings for every input, allocated once and grown when more inputs come;
  // none without the history.
  if (!_history)
    free_rings();
  else if (inputs > _ringCount) {
    // Only the missing rings are allocated, from _ringCount up to inputs; rings that already exist
    // keep their contents.
    for (int i = _ringCount; i < inputs; ++i) {
      _rings[i] = static_cast<float*>(
          _mm->getAlignedMemory(kRingFloats * 4, "Latency_buffer Channel" + std::to_string(i)));
      if (!_rings[i]) {
        // Frees only the rings allocated in this call, so the earlier rings and _ringCount stay as
        // they were.
        for (int j = _ringCount; j <= i; ++j) {
          if (_rings[j])
            _mm->freeAlignedMemory(_rings[j]);
          _rings[j] = nullptr;
        }
        return kSetNoMemory;
      }
    }
    _ringCount = inputs;
  }

  // New stages are built aside; the engine changes only once all exist.
  std::unique_ptr<HDLine> head;
  std::unique_ptr<TDLine> middle, tail;
  if (plan.head().isOn()) {
    head = build_stage(std::make_unique<HDLine>(plan.head().getPower(), inputs, irs, outputs,
                                                plan.head().get_realBlockSize(), simd, fftSelector, m),
                       plan.head(), irs, irData);
    if (!head)
      return kSetNoMemory;
  }
  if (plan.middle().isOn()) {
    middle = build_stage(std::make_unique<TDLine>(plan.middle().getPower(), inputs, irs, outputs, simd,
                                                  fftSelector, m),
                         plan.middle(), irs, irData);
    if (!middle)
      return kSetNoMemory;
  }
  // With re-init false only zero latency gets this far, because constant latency has returned
  // already; the old tail is kept and runs on, while head and middle are rebuilt and then primed
  // by refill.
  const bool rebuildTail = !keep;
  if (rebuildTail && plan.tail().isOn()) {
    // The tail is always built with power 14, whatever the block size.
    tail = build_stage(std::make_unique<TDLine>(14, inputs, irs, outputs, simd, fftSelector, m), plan.tail(), irs,
                       irData);
    if (!tail)
      return kSetNoMemory;
  }

  // Commit.
  _plan = plan;
  _fftSelector = fftSelector;
  _simd = simd;
  _inputs = inputs;
  _irs = irs;
  _outputs = outputs;
  _latencyMode = latencyMode;
  _matrixType = matrixType;
  _irLength = irLength;
  _matrix = m;
  // A stage the new plan turns off ends up null here, because its unique_ptr stayed empty.
  delete _head;
  _head = head.release();
  delete _middle;
  _middle = middle.release();
  if (rebuildTail) {
    delete _tail;
    _tail = tail.release();
  }
  _configured = true;
  // A first set or a re-init starts from silence: rings are zeroed and the write position goes
  // back to 0, while a set with re-init false continues from the history.
  if (_firstSet || !keep) {
    // Fresh rings come zeroed from the manager.
    for (int i = 0; i < _ringCount && !_firstSet; ++i)
      std::memset(_rings[i], 0, kRingClearBytes);
    _firstSet = false;
    _ringPos = 0;
    return kSetOk;
  }
  // Replays the history into the rebuilt head and middle so that their output continues without a
  // gap.
  refill(true);
  return kSetOk;
}

bool MultiChannelConvolution::multiconvolve(bool overwrite, int n, float* const* inputs, float* const* outputs) {
  // A call that cannot be served returns true and leaves the outputs untouched.
  if (n < 1 || !_configured || !inputs || !outputs)
    return true;
  for (int i = 0; i < _inputs; ++i)
    if (!inputs[i])
      return true;
  for (int o = 0; o < _outputs; ++o)
    if (!outputs[o])
      return true;
  // Copies n samples into the ring at _ringPos, wrapping as needed: at pos 199990 with n 30, 10
  // samples go to the end and 20 to the start. With the history off, _ringCount is 0 and nothing
  // is copied.
  for (int i = 0; i < _ringCount && i < _inputs; ++i) {
    const float* x = inputs[i];
    float* ring = _rings[i];
    int pos = _ringPos, t = 0;
    while (t < n) {
      const int run = std::min(n - t, kRingLength - pos);
      std::memcpy(ring + pos, x + t, static_cast<size_t>(run) * sizeof(float));
      t += run;
      pos = (pos + run) % kRingLength;
    }
  }
  // Summed in long long so that a large n cannot overflow before the modulo.
  _ringPos = static_cast<int>((static_cast<long long>(_ringPos) + n) % kRingLength);
  const bool tailOn = _plan.tail().isOn();
  const bool middleOn = _plan.middle().isOn();
  // The tail runs first and takes the caller's overwrite flag; the middle and the head overwrite
  // only when no planned stage ahead of them is on. The result is the head's pending-partition
  // status.
  if (_tail)
    _tail->input_block(overwrite, n, inputs, outputs);
  if (_middle)
    _middle->input_block(overwrite && !tailOn, n, inputs, outputs);
  if (_head)
    return _head->input_block(overwrite && !tailOn && !middleOn, n, inputs, outputs, true);
  return true;
}

void MultiChannelConvolution::refill(bool primeMiddle) {
  // After this copy, a P-sample read whose start lies near the end of the ring continues into the
  // copy of the ring's start.
  for (int i = 0; i < _inputs; ++i)
    std::memcpy(_rings[i] + kRingLength, _rings[i], kRingGuard * sizeof(float));
  float* feed[kMaxChannels];
  auto point = [&](int start) {
    // Start is usually negative; the double modulo maps it into 0 to kRingLength-1, so -256
    // becomes 199744.
    const int s = ((start % kRingLength) + kRingLength) % kRingLength;
    for (int i = 0; i < _inputs; ++i)
      feed[i] = _rings[i] + s;
  };
  if (_head) {
    _head->reset();
    const int U = _head->get_used_blocks(), P = _head->get_partsize();
    // Feeds the U partitions that end at _ringPos, oldest first, with no output. With U 3 and P
    // 128 the reads start at _ringPos-384, -256 and -128.
    for (int i = 0; i < U; ++i) {
      point(_ringPos - P * (U - i));
      _head->input_block(true, P, feed, nullptr, false);
    }
  }
  if (primeMiddle && _middle) {
    _middle->reset();
    const int U = _middle->get_used_blocks(), P = _middle->get_partsize();
    // The middle is fed U+2 partitions, with the same backward offsets.
    for (int i = 0; i < U + 2; ++i) {
      point(_ringPos - P * (U + 2 - i));
      _middle->input_block_no_output(true, P, feed);
    }
  }
}

void MultiChannelConvolution::reset() {
  // Only the stages are cleared; the rings and _ringPos are left as they are.
  if (_head)
    _head->reset();
  if (_tail)
    _tail->reset();
  if (_middle)
    _middle->reset();
}

void MultiChannelConvolution::reset_latency_buffer() {
  // Clears each ring proper and rewinds the write position; the guard is left untouched.
  _ringPos = 0;
  for (int i = 0; i < _ringCount; ++i)
    std::memset(_rings[i], 0, kRingClearBytes);
}

int MultiChannelConvolution::get_all_mem() const {
  long long sum = _mm->get_allmem();
  if (_head)
    sum += _head->get_all_mem();
  if (_tail)
    sum += _tail->get_all_mem();
  if (_middle)
    sum += _middle->get_all_mem();
  // Summed in long long and clamped to the largest int.
  return sum > 0x7fffffff ? 0x7fffffff : static_cast<int>(sum);
}

std::string MultiChannelConvolution::get_matrixxml() const { return MultiConvGetMatrixXml(_matrix); }

} // namespace SCONVOLUTION
