// Facade of the convolution engine that the effect units hold.
//
// Threading: set/setMiddleSizeBench plan and allocate (never on the audio
// thread); process and reset are real-time safe (no allocation, no lock);
// all calls on one object come from one thread at a time.
#pragma once

#include "sconv_matrix.h"
#include "sconv_multichannel.h"

class SConvolution {
public:
  SConvolution();
  virtual ~SConvolution();
  SConvolution(const SConvolution&) = delete;
  SConvolution& operator=(const SConvolution&) = delete;

  // Configures inputs x IRs -> outputs for a host block size; matrixType < 0
  // takes the knots set through addKnot. latencyMode 0: none; 9..13: a delay
  // of 2^mode samples. Returns a SCONVOLUTION::SetResult code. Allocates.
  int set(int inputs, int irs, int outputs, int blockSize, int matrixType, int irLength, float** irData,
          int simd, bool reinit, int latencyMode);
  int setMiddleSizeBench(int inputs, int irs, int outputs, int blockSize, int matrixType, int irLength,
                         float** irData, int simd, bool reinit, int latencyMode, int bench);
  // n samples of every input through the engine into the outputs (written
  // when overwrite, else added). Any n; real-time safe.
  bool process(bool overwrite, int n, float* const* inputs, float* const* outputs);
  void reset();
  // The input history rings that a set with re-init false primes rebuilt
  // stages from (kept by default). An owner that always re-inits turns them
  // off before its first set (see MultiChannelConvolution::set_input_history).
  void setInputHistory(bool keep) { engine->set_input_history(keep); }

  int get_all_mem() const;
  int getNumInputChannels() const;
  int getNumOutputChannels() const;
  int getMaxChannelsAllowed() const { return SCONVOLUTION::kMaxChannels; }
  int getOptimumBlocksizeUsed() const;
  // Knots for matrixType < 0; indexes outside 0..63 are refused.
  bool addKnot(int input, int ir, int output);
  bool removeKnot(int input, int ir);

private:
  SCONVOLUTION::MultiChannelConvolution* engine; // the engine proper
  SCONVOLUTION::RoutingMatrix* knots;            // caller's matrix for type < 0
};
