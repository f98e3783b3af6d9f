/*
 * Plans how an impulse response is split among stages. DLineConf holds one stage's record: whether
 * it is on, its power, how it derives its latency, and the segment it covers. DLineStruct::set
 * rebuilds the four records for a planner mode, switches the stages on and sets their powers, and
 * fails if any record was not accepted. It then places each segment so that it ends where the next
 * active stage begins, and finally cuts every record to the IR length. Record 0 is switched on
 * only in two_block mode.
 */
#include "sconv_planner.h"

namespace SCONVOLUTION {

DLineConf::DLineConf() { init(false, false); }

void DLineConf::init(bool blockDriven, bool halved) {
  _on = false;
  _blockDriven = blockDriven;
  _halved = halved;
  _power = -1;
  _init = false;
  _position = -1;
  _length = -1;
  _realBlockSize = -1;
}

bool DLineConf::set(bool on, int power) {
  _on = on;
  _power = power;
  // On and power are stored even when the call is rejected; _init then stays false, and that makes
  // DLineStruct::set fail.
  if (_halved && !_blockDriven)
    return false;
  _init = true;
  return true;
}

// Not block-driven: 2^power. Block-driven and halved: 2^power/2. Block-driven and not halved, like
// the head: 0, so the head starts at IR sample 0. A power outside 0 to 30 gives 0.
int DLineConf::getLatency() const {
  if (_power < 0 || _power > 30)
    return 0;
  if (!_blockDriven)
    return 1 << _power;
  return _halved ? (1 << _power) / 2 : 0;
}

void DLineConf::setRealBlocksize(int size) {
  if (_halved && !_blockDriven)
    return;
  _realBlockSize = size;
}

void DLineConf::strip(int limit) {
  // Summed in long long so that a large position plus length cannot overflow. For example,
  // position 16384, length 50000 and limit 60000 give a length of 43616.
  if (static_cast<long long>(_position) + _length >= limit) {
    const int len = limit - _position;
    if (len > 0)
      _length = len;
    else
      _on = false;
  }
}

// For B 128: v is 127, lg is 6, and the result is 8. For B 2: v is 1, lg is 0, and the result is
// 2.
int head_power_raw(int blockSize) {
  if (blockSize <= 1)
    return 6;
  unsigned v = static_cast<unsigned>(blockSize - 1);
  int lg = -1;
  while (v) {
    v >>= 1;
    ++lg;
  }
  return lg + 2;
}

DLineStruct::DLineStruct() : planned(false), mode(0), irLength(0) { reinit(); }

void DLineStruct::reinit() {
  conf[0].init(true, true);
  conf[1].init(true, false);
  conf[2].init(false, false);
  conf[3].init(false, false);
  planned = false;
}

void DLineStruct::get_mid_dlp(int blockSize, int& power) {
  power = blockSize >= 128 ? 11 : blockSize >= 64 ? 10 : 9;
}

bool DLineStruct::set(int plannerMode, int B, int L, int irLen, int bench) {
  mode = plannerMode;
  irLength = irLen;
  reinit();
  // Constant latency needs a nonzero L and every other mode needs L 0.
  if ((plannerMode == constant_latency && L == 0) || (plannerMode != constant_latency && L != 0))
    return false;
  // A latency power outside the FFT sizes the stages support cannot be planned.
  if (L != 0 && (L < 1 || L > 14))
    return false;

  const int x = head_power_raw(B);
  // h is x clamped to 6 to 14; R is B unless x is above 14, and then it is 8192. B 4096 gives x
  // 13, h 13 and R 4096; B 20000 gives x 16, h 14 and R 8192.
  const int h = x < 6 ? 6 : (x > 14 ? 14 : x);
  const int R = (x < 6 ? 6 : x) <= 14 ? B : 8192;

  DLineConf& rec0 = conf[0];
  DLineConf& head = conf[1];
  DLineConf& mid = conf[2];
  DLineConf& tail = conf[3];
  switch (plannerMode) {
  case constant_latency:
    rec0.set(false, 0);
    head.set(false, 0);
    mid.set(true, L);
    tail.set(true, 14);
    break;
  case zero_latency:
    rec0.set(false, 0);
    head.set(true, h);
    // A middle stage appears only for blocks of up to 256, with power 11 for R above 127, 10 above
    // 63, and 9 otherwise.
    if (B <= 256)
      mid.set(true, R > 127 ? 11 : R > 63 ? 10 : 9);
    else
      mid.set(false, 0);
    tail.set(true, 14);
    break;
  case two_block:
    rec0.set(true, h);
    head.set(true, h);
    mid.set(true, L);
    tail.set(true, 14);
    break;
  default:
    break;
  }
  for (const DLineConf& c : conf)
    if (!c.isInit())
      return false;

  // An IR shorter than the bench gets no tail, so the earlier segments run to the IR's end.
  if (irLen < bench)
    tail.disable();

  rec0.setPositionInIr(0);
  head.setPositionInIr(head.getLatency());
  head.setRealBlocksize(R);
  // At zero latency the middle starts at 2^power; at constant latency it starts at 0, and the tail
  // starts 2^L earlier than 16384.
  mid.setPositionInIr(plannerMode == constant_latency ? 0 : (1 << mid.getPower()));
  tail.setPositionInIr(plannerMode == constant_latency ? 16384 - (1 << L) : 16384);

  rec0.setIRLength(head.getPositionInIR());
  // The head ends where the next active stage begins, or at the IR's end if there is none.
  const int headEnd = mid.isOn() ? mid.getPositionInIR() : tail.isOn() ? tail.getPositionInIR() : irLen;
  head.setIRLength(headEnd - head.getPositionInIR());
  const int midEnd = tail.isOn() ? tail.getPositionInIR() : irLen;
  mid.setIRLength(midEnd - mid.getPositionInIR());
  tail.setIRLength(irLen - tail.getPositionInIR());

  // Shortens any segment that runs past the IR, and switches off a stage that starts at or beyond
  // the IR's end.
  for (DLineConf& c : conf)
    c.strip(irLen);
  planned = true;
  return true;
}

} // namespace SCONVOLUTION
