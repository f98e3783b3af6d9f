// Delay-line stages: uniformly partitioned overlap-add convolution of every
// input with one segment of every IR, in the frequency domain.
//
// Threading: a stage belongs to one engine and is used by one thread at a
// time. Construction, reset_all_params, setirlength and assignirchannel
// allocate and build tables (configuration only); input_block and reset do
// neither allocation nor locking and may run on the audio thread.
#pragma once

#include "sconv_matrix.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace SCONVOLUTION {

class MemoryManager;
class SampleBufferArray;
class FFTLibInterface;
class FftTables;
struct IrSpectra;

// accumulator (+)= a * b over `groups` groups of four complex bins in the
// grouped layout. mode != 0: SSE, 16-byte aligned data; mode 0: scalar.
struct MulAddFunction {
  static void process(int mode, bool overwrite, int groups, const float* a, const float* b,
                      float* accumulator);
  // accumulator (+)= a0 * b0 + a1 * b1 (two products per pass over the sum).
  static void process2(bool overwrite, int groups, const float* a0, const float* b0, const float* a1,
                       const float* b1, float* accumulator);
};

// Deferred form for 8-wide registers with fused multiply-add, chosen at run
// time when the CPU has AVX2 and FMA. A group (4 real parts r, 4 imaginary
// parts i) of a and b gives P += (ar*br | ai*bi) and Q += (ar*bi | ai*br);
// combine() turns P and Q into the grouped product sum (re = P.lo - P.hi,
// im = Q.lo + Q.hi) once the accumulation is closed.
struct WideMulAdd {
  static bool available();
  // count products (1 to 4) a[j] * b[j] into P and Q.
  static void process(bool overwrite, int groups, int count, const float* const* a, const float* const* b, float* P,
                      float* Q);
  static void combine(int groups, float* P, const float* Q);
  // One pass that ends a sum: starting from combine(P, Q) when P is given,
  // else from acc when `add`, else from the first product (an overwrite),
  // acc = start + a[j] * b[j] for each product in order, with the 4-wide
  // kernels' arithmetic, so the bits are those of combine() followed by one
  // MulAddFunction::process() per product. 16-wide only
  // (wide512_kernels_enabled()); false, doing nothing, without.
  static bool finish(int groups, const float* P, const float* Q, bool add, int count, const float* const* a,
                     const float* const* b, float* acc);
};

// The process's cache of IR spectra: how many spectra it has made so far,
// and how many it holds now (those some stage still uses). Tests and
// benchmarks.
int64_t ir_spectra_builds();
int ir_spectra_held();

class DLine {
public:
  // power: FFT of N = 2^power points; partSize -1 means N/2. compactResults:
  // the stage keeps of each result only the real samples it still sounds
  // (the spread stage, whose partition is N/2), not two whole transforms.
  DLine(int power, int inputs, int irs, int outputs, int partSize, int simd, int fftSelector,
        const RoutingMatrix& matrix, bool compactResults = false);
  virtual ~DLine();
  DLine(const DLine&) = delete;
  DLine& operator=(const DLine&) = delete;

  // (Re)initialises the stage; keep false first frees every buffer. False when
  // an allocation failed or the arguments are out of range.
  bool reset_all_params(int power, int inputs, int irs, int outputs, int partSize, bool keep, int simd,
                        int fftSelector, const RoutingMatrix& matrix);
  // Partition count from the segment length; sizes history and IR spectra.
  bool setirlength(int length);
  // Spectra of IR k's partitions from data[0 .. IR length - 1]. Spectra
  // are made once per process for the same samples and stage shape and
  // shared (read-only) by every stage that takes them; a stage that wants
  // spectra another thread is making waits for them (configuration threads
  // only). False, and the stage is not ok, when memory ran out.
  int assignirchannel(int k, const float* data, int position);
  void completeassign() { _complete = true; }
  // Clears the signal state (history, buffers, progress); IR spectra stay.
  // Lazily: history slots read as zero until written again, and the result
  // buffers are zeroed where they are next read, so a reset costs about one
  // buffer per input instead of every buffer and the whole history. The
  // output is the same, bit for bit, as after clearing everything at once.
  void reset();
  // Tests: false makes reset clear everything at once (the reference for the
  // lazy reset). Process-wide.
  static void set_lazy_reset(bool on);

  bool ok() const { return _ok; }
  int get_partsize() const { return _P; }
  int get_used_blocks() const { return _U; }
  int get_latency() const { return _latency; }
  int get_ir_length() const { return _irLength; }
  int get_int_ir_size() const { return _U * _P; }
  int get_power() const { return _power; }
  int get_all_mem() const;

protected:
  struct Knot {
    int input, ir, output;
  };

  void free_buffers();
  void release_ir_spectra();
  bool allocate_buffers();
  // upperZero false: the upper half is left as it is (for transforms that
  // take it as zero without reading it).
  void write_chunk(int pos, int count, float* const* inputs, int offset, bool upperZero = true);
  void zero_tail(int fill, bool upperZero = true);
  void forward_inputs(float* const* bufs);
  // Forward transforms of the zero-padded converted inputs (upper halves
  // unread) straight into the history slot at the ring index.
  void forward_inputs_to_history();
  void inverse_outputs(float* const* bufs);
  void muladd(int i, int k, int o, int slot, int m, int q1, int q2);
  // muladd into the accumulators P (and Q) with their first-write flags.
  void muladd_to(int i, int k, int o, int slot, int m, int q1, int q2, float* const* P, float* const* Q,
                 unsigned char (*first)[4]);
  void fill_out(bool overwrite, int pos, int n, float* const* outputs, int offset);
  void combine_all();
  // Copies every input's fresh spectrum into the history slot at the ring index.
  void store_history();
  // Floats of a stored spectrum: the grouped bins, rounded to 64 bytes.
  int spectrum_floats() const { return (_N + 8 + 15) / 16 * 16; }
  // History spectrum of input i in slot `slot`: the zero spectrum while the
  // slot is unwritten since the last reset.
  const float* hist(int i, int slot) const;
  // Zeroes the result buffers' samples that fill_out reads next (n from pos)
  // while they still hold what was there before a reset.
  void zero_stale_reads(int pos, int n);
  // Spectrum of partition m of IR k.
  const float* ir_spectrum(int k, int m) const { return _irBase[k] + static_cast<size_t>(m) * spectrum_floats(); }

  MemoryManager* _mm;            // every buffer of the stage
  FFTLibInterface* _fft;         // whole transforms of 2N floats
  int _simd;                     // multiply-add mode
  int _power;                    // p
  int _N;                        // FFT points
  int _half;                     // N/2
  int _len;                      // buffer length, 2N floats
  int _fill;                     // samples of the current partition received
  std::shared_ptr<const FftTables> _tables; // the process's tables of size 2N
  int* _splitIp; // step-wise transform tables (_tables')
  float* _splitW;
  void* _buffers; // block holding every buffer below
  float* _inBuf[kMaxChannels];   // time data of the partition being received
  float* _convIn[kMaxChannels];  // partition being transformed
  float* _work[kMaxChannels];    // spectrum sum being built
  float* _convOut[kMaxChannels]; // sum being transformed back
  float* _out1[kMaxChannels];    // result of the latest partition
  float* _out2[kMaxChannels];    // result of the partition before
  float* _workQ[kMaxChannels];   // second half of a deferred sum (wide mode)
  float* _closeQ[kMaxChannels]; // spread stage: that of the sum being closed (wide mode)
  // Compact results (spread stage): per output, the P samples it sounds
  // this partition before scaling (the newest result's first half plus the
  // one before's second half), and the newest result's second half.
  float* _sum[kMaxChannels];
  float* _late[kMaxChannels];
  bool _compact; // results kept compact (_sum, _late) instead of _out1, _out2
  bool _wide;                    // products go through WideMulAdd
  bool _padUnread; // head: the input padding is left unwritten (16-wide transforms)
  RoutingMatrix _matrix;         // copy of the engine's matrix
  std::vector<Knot> _knots;      // routed cells in input, IR order
  std::vector<int> _outKnotOrder; // knot indexes grouped by output
  std::vector<int> _outKnotStart; // per output, its first entry in the above
  int _inputs, _irs, _outputs;
  int _inPairs, _outPairs;       // ceil(count / 2)
  bool _complete;                // IR assignment complete
  bool _empty;                   // segment length 0: stage ignores input
  int _U;                        // partitions per IR
  int _quarters;                 // 4U
  int _progress;                 // multiply-add progress, in quarters
  unsigned char _first[kMaxChannels][4]; // first-write flag per output quarter
  int _inSteps, _outSteps;       // transform steps done
  float _scale;                  // 1/N
  int _latency;                  // N
  SampleBufferArray* _history;   // inputs x U spectra, used as a ring
  std::vector<unsigned char> _written; // per history slot: written since the last reset
  SampleBufferArray* _zero; // one spectrum of zeros, never written
  const float* _zeroSpectrum; // its samples
  int _stale; // rotations left before fill_out reads only results made since the last reset
  std::shared_ptr<const IrSpectra> _irSpectra[kMaxChannels]; // per IR: its U spectra
  const float* _irBase[kMaxChannels]; // first spectrum of each IR
  int _ring;                     // history slot of the next input spectrum
  int _accBase;                  // spread stage: slot of accumulation partition 0
  int _accStart;                 // spread stage: fill position of the last close
  int _closeStep; // spread stage: next quarter of the closing sum; -1 when none
  int _closeFrom; // its multiply-add progress, in quarters, when it was closed
  int _closeBase; // its slot of accumulation partition 0
  int _closeDone; // fill position where the last close completed
  unsigned char _closeFirst[kMaxChannels][4]; // its first-write flags
  int _S;                        // step count of the split transform
  int _T;                        // its leaf block count
  const float* _irPtr[kMaxChannels];
  int _irLength;                 // -1 until setirlength
  int _P;                        // partition size
  bool _ok;                      // every allocation succeeded
};

// Head stage: partitions of the host block size, no latency; every call
// produces the exact output of what it has received.
class HDLine : public DLine {
public:
  using DLine::DLine;
  // True when the last chunk completed its partition.
  bool input_block(bool overwrite, int n, float* const* inputs, float* const* outputs, bool withOutput);

private:
  void madds_quarter_all(int first, int last);
  // combine false leaves the deferred sums in P and Q for finish_newest().
  void madds_deferred(int first, int last, bool combine);
  // The newest partition's products onto the deferred sums, in one pass per
  // output; false when the 16-wide kernels are off (nothing done).
  bool finish_newest();
};

// Spread stage: partitions of N/2 samples and a latency of N. The forward
// transform of a completed partition, the products and the inverse transform
// are spread over the next partition period in proportion to the samples
// received, so no single block pays for a whole partition. The products with
// the newest spectrum close the sum; they wait for the forward transform and
// the inverse transform waits for them, so they run a quarter of the bins per
// call (every bin's arithmetic as in one pass) while the next sum starts.
class TDLine : public DLine {
public:
  // Tests and benchmarks: false closes a sum in the call that completes the forward
  // transform, as one pass (the reference for the spread close). Process-wide.
  static void set_spread_close(bool on);
  TDLine(int power, int inputs, int irs, int outputs, int simd, int fftSelector, const RoutingMatrix& matrix)
      : DLine(power, inputs, irs, outputs, -1, simd, fftSelector, matrix, true) {}
  void input_block(bool overwrite, int n, float* const* inputs, float* const* outputs) {
    input_block_basis(overwrite, n, inputs, outputs, true);
  }
  void input_block_no_output(bool overwrite, int n, float* const* inputs) {
    input_block_basis(overwrite, n, inputs, nullptr, false);
  }
  void input_block_basis(bool overwrite, int n, float* const* inputs, float* const* outputs, bool withOutput);

private:
  void complex_switch();
  bool calc_fft_some_in(int pos);
  void calc_fft_some_out(int pos);
  void madds_quarter_from_last_to_a(int T, bool final);
  // Products of quarters p .. T of the sum whose partition 0 is in history
  // slot `base`, into P (and Q) with flags `first`; with window >= 0 only
  // the bins of that quarter.
  void madds_range(int p, int T, int base, float* const* P, float* const* Q, unsigned char (*first)[4], int window);
  void close_quarter(int q);
  // The complete partition goes to the transform buffer.
  void take_partition();
  // The finished result becomes what the next partition sounds.
  void take_result();
  void zero_stale_sums(int pos, int n);
  void fill_sums(bool overwrite, int pos, int n, float* const* outputs, int offset);
};

} // namespace SCONVOLUTION
