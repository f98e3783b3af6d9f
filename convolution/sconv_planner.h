// Partition planner: which stages convolve which segment of an IR.
//
// A pure computation over four records, no allocation; any thread.
#pragma once

namespace SCONVOLUTION {

// One planned stage.
class DLineConf {
public:
  DLineConf();
  void init(bool blockDriven, bool halved);
  // Stores on/power; false (record stays not initialised) for a halved record
  // that is not block-driven.
  bool set(bool on, int power);
  bool isInit() const { return _init; }
  bool isOn() const { return _on; }
  void disable() { _on = false; }
  int getPower() const { return _power; }
  int getLatency() const;
  int getPositionInIR() const { return _position; }
  void setPositionInIr(int position) { _position = position; }
  int getIRLength() const { return _length; }
  void setIRLength(int length) { _length = length < 0 ? 0 : length; }
  int get_realBlockSize() const { return _realBlockSize; }
  void setRealBlocksize(int size);
  // Cuts the segment at `limit` (the IR length), or switches the record off
  // when it starts at or beyond it.
  void strip(int limit);

private:
  bool _on;             // stage present
  bool _blockDriven;    // partition follows the host block
  bool _halved;         // latency half the FFT size
  int _power;           // FFT size 2^power
  bool _init;           // set() accepted
  int _position;        // first IR sample of the segment
  int _length;          // samples in the segment
  int _realBlockSize;   // partition size of a block-driven stage
};

class DLineStruct {
public:
  enum latency_mode { zero_latency = 1, two_block = 2, constant_latency = 3 };

  DLineStruct();
  // Plans the four records for planner mode `mode`, block size B, latency
  // mode L (0 or 9..13), the IR length and the middle-size bench (IRs at
  // least that long get a tail of power 14). False for an invalid combination.
  bool set(int mode, int blockSize, int latencyMode, int irLength, int bench);
  static void get_mid_dlp(int blockSize, int& power);

  DLineConf conf[4];   // [0] unused kind, [1] head, [2] middle, [3] tail
  bool planned;        // set() succeeded
  int mode;            // planner mode of the last set()
  int irLength;        // IR length of the last set()

  const DLineConf& head() const { return conf[1]; }
  const DLineConf& middle() const { return conf[2]; }
  const DLineConf& tail() const { return conf[3]; }

private:
  void reinit();
};

// floor(log2(B - 1)) + 2 for B >= 2, in integers; 6 for B <= 1 (where the
// floating-point form would take the log of 0).
int head_power_raw(int blockSize);

} // namespace SCONVOLUTION
