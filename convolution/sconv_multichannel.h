// Multichannel partitioned convolution: validates a configuration, plans up
// to three stages (head, middle, tail), builds them and runs them per block.
//
// Threading: one thread at a time per engine. set() plans and allocates and
// must stay off the audio thread; multiconvolve() and reset() neither
// allocate nor lock and are meant for the audio thread.
#pragma once

#include "sconv_matrix.h"
#include "sconv_planner.h"

namespace SCONVOLUTION {

class MemoryManager;
class HDLine;
class TDLine;

// Result codes of set().
enum SetResult : int {
  kSetOk = 0,
  kSetBadLatencyMode = -10,
  kSetInputsChanged = -11,
  kSetOutputsChanged = -12,
  kSetIRsChanged = -13,
  kSetSimdChanged = -14,
  kSetLatencyChanged = -15,
  kSetIRLengthChanged = -16,
  kSetBadBlockSize = -17,
  kSetBadIRLength = -18,
  kSetMissingIR = -19, // IR array or one of its pointers is null
  kSetOutputNotFed = -20,
  kSetNoHistory = -21, // re-init false on an engine that keeps no input history
  kSetNoMemory = -30, // an allocation failed; the engine is unchanged
  kSetBadInputCount = -1001,
  kSetBadIRCount = -1002,
  kSetBadOutputCount = -1003,
};

inline constexpr int kRingLength = 200000;  // history ring proper, floats
inline constexpr int kRingGuard = 32768;    // copy of the ring's start after it
inline constexpr int kDefaultBench = 49152; // IRs at least this long get a tail

class MultiChannelConvolution {
public:
  MultiChannelConvolution();
  virtual ~MultiChannelConvolution();
  MultiChannelConvolution(const MultiChannelConvolution&) = delete;
  MultiChannelConvolution& operator=(const MultiChannelConvolution&) = delete;

  // Configures the engine (see SetResult). Everything is validated before
  // anything changes: a failed call leaves the engine as it was (only the
  // recorded block size follows the call). Allocates.
  int set(int inputs, int irs, int outputs, int blockSize, int matrixType, int irLength, float** irData,
          int simd, bool reinit, int latencyMode, int fftSelector, const RoutingMatrix* callerMatrix,
          int bench);
  // Convolves n samples per input; writes (overwrite) or adds to the outputs.
  // True when no partial head partition is pending. Real-time safe.
  bool multiconvolve(bool overwrite, int n, float* const* inputs, float* const* outputs);
  // Whether the engine keeps the input history rings (on from construction).
  // They serve only a later set with re-init false, which primes rebuilt
  // stages from them; an owner that always configures from scratch turns
  // them off before its first set and saves their memory and the copy of
  // every block into them. Off: the next set frees rings it finds and a set
  // with re-init false on a configured engine returns kSetNoHistory. On again:
  // the next set allocates them, empty.
  void set_input_history(bool on) { _history = on; }
  bool input_history() const { return _history; }
  void reset();
  void reset_latency_buffer();
  int get_all_mem() const;
  std::string get_matrixxml() const;

  int inputs() const { return _inputs; }
  int outputs() const { return _outputs; }
  int irs() const { return _irs; }
  int latency_mode() const { return _latencyMode; }
  int block_size() const { return _blockSize; }
  bool configured() const { return _configured; }
  const DLineStruct& plan() const { return _plan; }
  const RoutingMatrix& matrix() const { return _matrix; }

private:
  int set_checked(int inputs, int irs, int outputs, int blockSize, int matrixType, int irLength, float** irData,
                  int simd, bool reinit, int latencyMode, int fftSelector, const RoutingMatrix* callerMatrix,
                  int bench);
  void refill(bool primeMiddle);
  void free_rings();

  HDLine* _head;                 // partitions of the host block, no latency
  TDLine* _tail;                 // power 14, IR from 16384 (less the latency)
  TDLine* _middle;               // between head and tail
  MemoryManager* _mm;            // history rings
  DLineStruct _plan;             // stage plan of the last set
  int _simd;                     // multiply-add mode for the stages
  int _fftSelector;              // recorded, selects nothing
  bool _firstSet;                // rings not allocated yet
  bool _history; // rings are kept and written
  int _inputs, _irs, _outputs;   // configured counts (0 before)
  int _matrixType;
  int _latencyMode;
  RoutingMatrix _matrix;         // cleaned routing of the configuration
  int _irLength;
  float* _rings[kMaxChannels];   // history ring per input
  int _ringCount;                // rings allocated
  int _ringPos;                  // where the next input sample goes
  int _blockSize;                // block size of the latest set (-1 before)
  bool _configured;              // a set succeeded
};

} // namespace SCONVOLUTION
