/*
 * SConvolution forwards each call to a MultiChannelConvolution it owns and keeps a routing matrix
 * of knots that both set variants hand to the engine. The knots start empty and are edited through
 * addKnot and removeKnot, so edits take effect only at the next set. set and setMiddleSizeBench
 * differ only in the bench value passed on.
 */
#include "SConvolution.h"

using SCONVOLUTION::kDefaultBench;
using SCONVOLUTION::kMaxChannels;

SConvolution::SConvolution()
    : engine(new SCONVOLUTION::MultiChannelConvolution), knots(new SCONVOLUTION::RoutingMatrix) {
  // Every cell starts at -1, the same value removeKnot writes, so an unset input/IR pair holds
  // that marker.
  knots->fill(-1);
}

SConvolution::~SConvolution() {
  delete engine;
  delete knots;
}

int SConvolution::set(int inputs, int irs, int outputs, int blockSize, int matrixType, int irLength,
                      float** irData, int simd, bool reinit, int latencyMode) {
  return engine->set(inputs, irs, outputs, blockSize, matrixType, irLength, irData, simd, reinit, latencyMode, 0,
                     knots, kDefaultBench);
}

int SConvolution::setMiddleSizeBench(int inputs, int irs, int outputs, int blockSize, int matrixType,
                                     int irLength, float** irData, int simd, bool reinit, int latencyMode,
                                     int bench) {
  return engine->set(inputs, irs, outputs, blockSize, matrixType, irLength, irData, simd, reinit, latencyMode, 0,
                     knots, bench);
}

bool SConvolution::process(bool overwrite, int n, float* const* inputs, float* const* outputs) {
  return engine->multiconvolve(overwrite, n, inputs, outputs);
}

void SConvolution::reset() { engine->reset(); }

int SConvolution::get_all_mem() const { return engine->get_all_mem(); }
int SConvolution::getNumInputChannels() const { return engine->inputs(); }
int SConvolution::getNumOutputChannels() const { return engine->outputs(); }
int SConvolution::getOptimumBlocksizeUsed() const { return engine->block_size(); }

bool SConvolution::addKnot(int input, int ir, int output) {
  // A refused index returns false and leaves the matrix unchanged; output is checked against the
  // same bound.
  if (input < 0 || input >= kMaxChannels || ir < 0 || ir >= kMaxChannels || output < 0 || output >= kMaxChannels)
    return false;
  // A later addKnot for the same input and IR overwrites the earlier output, so each pair holds
  // one output.
  knots->cell[input][ir] = output;
  return true;
}

bool SConvolution::removeKnot(int input, int ir) {
  if (input < 0 || input >= kMaxChannels || ir < 0 || ir >= kMaxChannels)
    return false;
  knots->cell[input][ir] = -1;
  return true;
}
