/*
 * Reads and writes the impulse-response container format through one template parser that runs
 * over two byte sources: a memory block whose read position the container keeps, and a seekable
 * stream whose remaining length is measured once. parse fills a separate Parsed record and returns
 * a result code. Only on success does commit move that record into the container, so a failed load
 * leaves earlier content in place. Save checks the held fields before it opens the file, then
 * writes the same records with their tag bytes. The public record helpers build a fresh source on
 * each call, and HandleBuffer enciphers or deciphers one slot in place under a key that exists
 * only during that call.
 */
#include "zir_container.h"

#include "des.h"
#include "sconv_memory.h"
#include "zir_key.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <new>
#include <ostream>

// IR records are copied byte for byte into float arrays and used directly, so the stored
// little-endian order must be the host's. On a big-endian host the build stops here instead of
// producing wrong samples.
static_assert(std::endian::native == std::endian::little,
              "deciphered IR records are little-endian floats used in place");

namespace {

// Any field accepted against this limit converts to a non-negative int; for example, 0x80000000 is
// rejected instead of becoming a negative count.
constexpr std::uint32_t kMaxField = std::numeric_limits<std::int32_t>::max();
constexpr unsigned char kTagString = 's';
constexpr unsigned char kTagDouble = 'd';
constexpr unsigned char kTagLong = 'l';
constexpr unsigned char kTagRaw = 'r';

// Assembles the bytes most significant first; 00 00 03 E8 gives 1000.
std::uint32_t loadBE32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void storeBE32(std::uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The bytes of a LoadFromMem block from a read position that the container
// keeps (so that the memory helpers continue where the reader stopped).
class MemorySource {
public:
  // A null block or a non-positive size yields a size of 0, so every nonzero read or skip fails.
  // _pos is a reference, so each advance lands in the owner's variable and outlives this object.
  MemorySource(const unsigned char* data, int size, std::int64_t& pos)
      : _data(data), _size(data && size > 0 ? std::uint64_t(size) : 0), _pos(pos) {}

  // A negative position, or one at or past the end, counts as nothing left, so no read can index
  // outside the block.
  std::uint64_t remaining() const {
    return (_pos < 0 || std::uint64_t(_pos) >= _size) ? 0 : _size - std::uint64_t(_pos);
  }
  // All or nothing: a count beyond what remains fails without copying and without moving the
  // position. The n != 0 test keeps memcpy away from a null _data when nothing is requested.
  bool read(void* out, std::uint64_t n) {
    if (n > remaining()) {
      return false;
    }
    if (n != 0) {
      std::memcpy(out, _data + _pos, n);
    }
    _pos += std::int64_t(n);
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > remaining()) {
      return false;
    }
    _pos += std::int64_t(n);
    return true;
  }

private:
  const unsigned char* _data; // block, not owned
  std::uint64_t _size;        // its size
  std::int64_t& _pos;         // read position
};

// A seekable input stream from its current position; the bytes that remain
// are measured once, so no count can ask for more than the file holds.
class StreamSource {
public:
  // Seeks to the end to measure the stream, then seeks back. If the first tellg fails, _left stays
  // 0 and every nonzero read fails. If a seek fails, failbit is set and _left also stays 0.
  explicit StreamSource(std::istream& in) : _in(in), _left(0) {
    const std::streamoff here = in.tellg();
    if (here < 0) {
      return;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(here, std::ios::beg);
    if (!in || end < here) {
      in.setstate(std::ios::failbit);
      return;
    }
    _left = std::uint64_t(end - here);
  }

  std::uint64_t remaining() const { return _left; }
  // The gcount comparison catches a stream that ends sooner than measured. _left drops only after
  // a full read.
  bool read(void* out, std::uint64_t n) {
    if (n > _left) {
      return false;
    }
    _in.read(static_cast<char*>(out), std::streamsize(n));
    if (std::uint64_t(_in.gcount()) != n) {
      return false;
    }
    _left -= n;
    return true;
  }
  // The count is checked against _left before seeking, so a skip never moves past the measured end
  // and never counts as success there.
  bool skip(std::uint64_t n) {
    if (n > _left) {
      return false;
    }
    _in.seekg(std::streamoff(n), std::ios::cur);
    if (!_in) {
      return false;
    }
    _left -= n;
    return true;
  }

private:
  std::istream& _in;    // the stream
  std::uint64_t _left;  // bytes from the position to the end
};

template <class Source>
bool loadU32(Source& src, std::uint32_t& v) {
  unsigned char b[4];
  if (!src.read(b, 4)) {
    return false;
  }
  v = loadBE32(b);
  return true;
}

// Reads a string body: the count, then the code units, keeping the low byte
// of each. May throw std::bad_alloc; the count is checked first.
template <class Source>
bool loadString(Source& src, std::string& out) {
  // The count is checked as count x 2 bytes in 64 bits before the string is built. A count of
  // 0xFFFFFFFF in a short file therefore fails instead of allocating about 4 GB.
  std::uint32_t count = 0;
  if (!loadU32(src, count) || std::uint64_t(count) * 2 > src.remaining()) {
    return false;
  }
  std::string text(count, '\0');
  // Code units are read in chunks of at most 512 (1024 bytes), which bounds the stack buffer
  // whatever the count.
  unsigned char units[1024];
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = std::min<std::uint32_t>(count - done, sizeof units / 2);
    if (!src.read(units, std::uint64_t(n) * 2)) {
      return false;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      // Keeps the second byte of each big-endian pair; units 00 41 give 'A', and the high byte is
      // dropped.
      text[done + i] = static_cast<char>(units[2 * i + 1]);
    }
    done += n;
  }
  // out is assigned only on success, so a failed read leaves the caller's string as it was.
  out = std::move(text);
  return true;
}

// Reads a string body and compares it with expected without allocating for a
// count that cannot match.
template <class Source>
bool expectString(Source& src, const char* expected) {
  std::uint32_t count = 0;
  const std::size_t length = std::strlen(expected);
  // The count must equal the expected length before any unit is read, so a foreign record fails
  // without reading its body.
  if (!loadU32(src, count) || count != length || count == 0) {
    return false;
  }
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char unit[2];
    // Only the low byte is compared, matching what loadString keeps.
    if (!src.read(unit, 2) || unit[1] != static_cast<unsigned char>(expected[i])) {
      return false;
    }
  }
  return true;
}

template <class Source>
bool loadDouble(Source& src, double& v) {
  unsigned char b[10];
  if (!src.read(b, 10)) {
    return false;
  }
  v = ZirContainer::ConvertFromIeeeExtended(b);
  return true;
}

// The tag byte is skipped, not checked; any value passes.
template <class Source>
bool readU32(Source& src, std::uint32_t& v) {
  return src.skip(1) && loadU32(src, v);
}

// An 'l' field the container keeps as a non-negative int.
template <class Source>
bool readField(Source& src, int& v, std::uint32_t limit = kMaxField) {
  // limit defaults to kMaxField, and callers pass tighter bounds. An IR count of 23 fails against
  // kSlotCount (22).
  std::uint32_t raw = 0;
  if (!readU32(src, raw) || raw > limit) {
    return false;
  }
  v = static_cast<int>(raw);
  return true;
}

template <class Source>
bool readRaw(Source& src, void* out, std::uint64_t size) {
  std::uint32_t count = 0;
  // The record's stored count must equal size exactly, so a record of another length fails before
  // any byte reaches out.
  return src.skip(1) && loadU32(src, count) && count == size && src.read(out, size);
}

// Doubles outside float range become infinity of the same sign, because narrowing a double beyond
// float range is undefined in C++. For example, the HUGE_VAL from an all-ones exponent becomes
// +infinity.
float toFloat(double d) {
  if (d > double(FLT_MAX)) {
    return std::numeric_limits<float>::infinity();
  }
  if (d < -double(FLT_MAX)) {
    return -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

// Returns the stream state after the write; a stream that failed earlier stays failed, so chained
// calls stop at the first failure.
bool writeBytes(std::ostream& out, const void* data, std::uint64_t size) {
  out.write(static_cast<const char*>(data), std::streamsize(size));
  return bool(out);
}

bool writeTag(std::ostream& out, unsigned char tag) { return writeBytes(out, &tag, 1); }

// Holds the key only as long as one HandleBuffer call needs it.
class RuntimeKey {
public:
  // Builds 24 key bytes from two 12-byte halves, the key size of three-key Triple DES.
  RuntimeKey() {
    std::memcpy(_key, zir_key::kFirst, 12);
    std::memcpy(_key + 12, zir_key::kSecond, 12);
  }
  // Zeroes through a volatile pointer so the compiler cannot drop the stores as dead before the
  // storage ends.
  ~RuntimeKey() {
    volatile char* p = _key;
    for (std::size_t i = 0; i < sizeof _key; ++i) {
      p[i] = 0;
    }
  }
  RuntimeKey(const RuntimeKey&) = delete;
  RuntimeKey& operator=(const RuntimeKey&) = delete;
  const char* data() const { return _key; }

private:
  char _key[24];
};

} // namespace

// What one read produced, held apart from the container until it is complete.
struct ZirContainer::Parsed {
  float headerValue = 0.0f;
  std::string name;
  std::string description;
  std::string collection;
  int irLength = 0;
  int sampleRate = 0;
  int outputCount = 0;
  int inputCount = 0;
  std::uint32_t irCount = 0;
  int pictureWidth = 0;
  int pictureHeight = 0;
  // picture and irs own their buffers, so a parse that fails partway frees everything it allocated
  // when Parsed goes out of scope.
  std::unique_ptr<unsigned char[]> picture;
  std::array<std::unique_ptr<float[]>, kSlotCount> irs;
};

// The defaults give an IR count of 18 but no buffers. Until a load or SetIrLayout, HandleBuffer
// refuses every index, and Save returns kCannotOpen because slots below 18 are empty.
ZirContainer::ZirContainer()
    : _headerValue(0.0f), _irLength(0), _sampleRate(0), _outputCount(9), _inputCount(2), _irCount(18),
      _pictureWidth(0), _pictureHeight(0), _irBufferLength{}, _readPos(0), _sourceData(nullptr), _sourceSize(0) {}

ZirContainer::~ZirContainer() = default;

// Const, so only out and the source position change. Records come in file order: the magic (4 + 15
// x 2 bytes, ending at 34), 5 skipped bytes (the 4-byte version and the format record's tag,
// ending at 39), then the format identifier. headerOnly stops after the IR count.
template <class Source>
int ZirContainer::parse(Source& src, Parsed& out, bool keepPicture, bool headerOnly, std::uint32_t irMask) const {
  // Magic, version (skipped), format identifier.
  if (!expectString(src, kMagic) || !src.skip(5) || !expectString(src, kFormatId)) {
    return kBadData;
  }
  double header = 0.0;
  // skip(1) passes over the 'd' tag unchecked.
  if (!src.skip(1) || !loadDouble(src, header)) {
    return kBadData;
  }
  // The strings come as name, collection, description in the file, the order Save also writes.
  out.headerValue = toFloat(header);
  if (!src.skip(1) || !loadString(src, out.name) || !src.skip(1) || !loadString(src, out.collection) ||
      !src.skip(1) || !loadString(src, out.description)) {
    return kBadData;
  }
  if (!readField(src, out.pictureWidth) || !readField(src, out.pictureHeight)) {
    return kBadData;
  }
  // Each factor is at most 0x7FFFFFFF, so the product times 3 (about 1.4e19) still fits in 64
  // bits.
  const std::uint64_t pictureBytes = std::uint64_t(out.pictureWidth) * std::uint64_t(out.pictureHeight) * 3;
  if (pictureBytes != 0) {
    if (keepPicture && !headerOnly) {
      // Checked before allocating; a 1000 x 1000 picture needs 3,000,000 bytes, and a shorter file
      // fails without the allocation.
      if (pictureBytes > src.remaining()) {
        return kBadData;
      }
      // nothrow new gives null on failure, which becomes kBadData instead of an exception.
      out.picture.reset(new (std::nothrow) unsigned char[pictureBytes]);
      if (!out.picture || !readRaw(src, out.picture.get(), pictureBytes)) {
        return kBadData;
      }
    } else if (!src.skip(pictureBytes + 5)) {
      // Passed by its size; the record's own count is not consulted.
      return kBadData;
    }
  }
  // readField takes an int, so the IR count passes through a local before being stored unsigned.
  int irCount = 0;
  if (!readField(src, out.sampleRate) || !readField(src, out.irLength, kMaxIrLength) ||
      !readField(src, out.inputCount) || !readField(src, out.outputCount) ||
      !readField(src, irCount, kSlotCount)) {
    return kBadData;
  }
  out.irCount = std::uint32_t(irCount);
  if (headerOnly) {
    return kOk;
  }
  // For example, 48000 samples give 192000 bytes. The whole record is tag, count and data, so
  // irBytes + 5.
  const std::uint64_t irBytes = std::uint64_t(out.irLength) * 4;
  for (std::uint32_t i = 0; i < out.irCount; ++i) {
    // The record must be complete before its buffer is allocated, so that
    // no count can ask for more memory than the data backs.
    if (irBytes + 5 > src.remaining()) {
      return kBadData;
    }
    // A clear mask bit still validates the record (its count must equal irBytes) but passes over
    // it, leaving that slot of Parsed null.
    if ((irMask >> i & 1u) == 0) {
      std::uint32_t count = 0;
      if (!src.skip(1) || !loadU32(src, count) || count != irBytes || !src.skip(irBytes)) {
        return kBadData;
      }
      continue;
    }
    out.irs[i].reset(new (std::nothrow) float[std::size_t(out.irLength)]);
    if (out.irs[i])
      SCONVOLUTION::map_fresh_pages(out.irs[i].get(), irBytes);
    // The bytes are copied into float storage as stored; they stay enciphered until HandleBuffer
    // deciphers them.
    if (!out.irs[i] || !readRaw(src, out.irs[i].get(), irBytes)) {
      return kBadData;
    }
  }
  return kOk;
}

// Only moves and assignments, so it cannot fail. Slots below parsed.irCount are replaced, and
// masked ones become null. Slots at or above it keep their earlier buffers and lengths.
void ZirContainer::commit(Parsed& parsed, bool keepPicture) {
  _headerValue = parsed.headerValue;
  _name = std::move(parsed.name);
  _description = std::move(parsed.description);
  _collection = std::move(parsed.collection);
  _irLength = parsed.irLength;
  _sampleRate = parsed.sampleRate;
  _outputCount = parsed.outputCount;
  _inputCount = parsed.inputCount;
  _irCount = parsed.irCount;
  _pictureWidth = parsed.pictureWidth;
  _pictureHeight = parsed.pictureHeight;
  // A skipped picture is dropped too: one held from an earlier load would no
  // longer match the recorded width and height.
  _picture = keepPicture ? std::move(parsed.picture) : nullptr;
  for (std::uint32_t i = 0; i < parsed.irCount; ++i) {
    _irBuffers[i] = std::move(parsed.irs[i]);
    // A null slot gets length 0, so no reader pairs a length with a missing buffer.
    _irBufferLength[i] = _irBuffers[i] ? parsed.irLength : 0;
  }
}

int ZirContainer::Load(const std::string& path, bool keepPicture) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    return kCannotOpen;
  }
  // std::bad_alloc from string construction lands in the handler as kBadData. Parsed and its
  // partial buffers are freed on the way out.
  try {
    StreamSource src(in);
    Parsed parsed;
    const int result = parse(src, parsed, keepPicture, false);
    if (result != kOk) {
      return result;
    }
    commit(parsed, keepPicture);
    return kOk;
  } catch (const std::exception&) {
    return kBadData;
  }
}

int ZirContainer::LoadFromMem(const unsigned char* data, int size, bool keepPicture) {
  // All 32 bits set covers all 22 slots, so every IR is copied.
  return LoadFromMem(data, size, keepPicture, ~0u);
}

int ZirContainer::LoadFromMem(const unsigned char* data, int size, bool keepPicture, std::uint32_t irMask) {
  _sourceData = data;
  _sourceSize = size;
  _readPos = 0;
  // A size of 0 with non-null data passes here and fails at the first read of the magic count.
  if (!data || size < 0) {
    return kBadData;
  }
  try {
    // MemorySource advances _readPos through its reference. After success it sits just past the
    // last IR record, where the memory record helpers continue.
    MemorySource src(data, size, _readPos);
    Parsed parsed;
    const int result = parse(src, parsed, keepPicture, false, irMask);
    if (result != kOk) {
      return result;
    }
    commit(parsed, keepPicture);
    return kOk;
  } catch (const std::exception&) {
    return kBadData;
  }
}

// Nothing is written to info unless the whole header parsed.
int ZirContainer::GetFileInfo(const std::string& path, tagIrInfo* info) const {
  if (!info) {
    return kBadData;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    return kCannotOpen;
  }
  try {
    StreamSource src(in);
    Parsed parsed;
    const int result = parse(src, parsed, false, true);
    if (result != kOk) {
      return result;
    }
    info->headerValue = parsed.headerValue;
    info->name = std::move(parsed.name);
    info->description = std::move(parsed.description);
    info->collection = std::move(parsed.collection);
    info->irLength = parsed.irLength;
    info->sampleRate = parsed.sampleRate;
    info->outputCount = parsed.outputCount;
    info->inputCount = parsed.inputCount;
    info->irCount = static_cast<int>(parsed.irCount);
    info->pictureWidth = parsed.pictureWidth;
    info->pictureHeight = parsed.pictureHeight;
    return kOk;
  } catch (const std::exception&) {
    return kBadData;
  }
}

std::unique_ptr<float[]> ZirContainer::TakeIrBuffer(unsigned int index) {
  if (index >= unsigned(kSlotCount)) {
    return nullptr;
  }
  // The length is cleared with the buffer, but _irCount is unchanged. Save then returns
  // kCannotOpen while this slot is below the IR count and empty.
  _irBufferLength[index] = 0;
  return std::move(_irBuffers[index]);
}

bool ZirContainer::HandleBuffer(unsigned int index, bool decrypt) {
  // Checked against _irCount, not the 22 slots, so slots beyond the IR count that earlier loads
  // left behind are refused.
  if (index >= _irCount || !_irBuffers[index]) {
    return false;
  }
  // The key lives on the stack and is wiped by its destructor when this call returns.
  const RuntimeKey key;
  const TripleDES cipher(key.data(), decrypt);
  // The byte count is samples x 4; 1001 samples give 4004 bytes.
  cipher.ProcessBuffer(reinterpret_cast<unsigned char*>(_irBuffers[index].get()),
                       std::size_t(_irBufferLength[index]) * 4);
  return true;
}

int ZirContainer::Save(const std::string& path) const {
  const std::uint64_t pictureBytes = std::uint64_t(std::max(_pictureWidth, 0)) * std::uint64_t(std::max(_pictureHeight, 0)) * 3;
  // All checks run before the file is opened, so invalid content never truncates an existing file.
  // The picture size is capped because the raw record count has 32 bits; 40000 x 40000 x 3 = 4.8e9
  // bytes fails.
  const bool fieldsValid = _pictureWidth >= 0 && _pictureHeight >= 0 && pictureBytes <= 0xFFFFFFFFu &&
                           _sampleRate >= 0 && _irLength >= 0 && _irLength <= kMaxIrLength && _inputCount >= 0 &&
                           _outputCount >= 0 && _irCount <= std::uint32_t(kSlotCount) &&
                           _name.size() <= 0xFFFFFFFFu && _collection.size() <= 0xFFFFFFFFu &&
                           _description.size() <= 0xFFFFFFFFu;
  if (!fieldsValid) {
    return kCannotOpen;
  }
  // Every written record must match the IR length field, since readers check each record's count
  // against it.
  for (std::uint32_t i = 0; i < _irCount; ++i) {
    if (!_irBuffers[i] || _irBufferLength[i] != _irLength) {
      return kCannotOpen;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    return kCannotOpen;
  }
  // The magic and version are written bare, without tags. This makes the version 4 bytes, which
  // together with the format record's tag are the 5 bytes parse skips.
  bool ok = SaveString(out, kMagic) && SaveUint32(out, kVersion) && WriteString(out, kFormatId) &&
            WriteDouble(out, double(_headerValue)) && WriteString(out, _name) && WriteString(out, _collection) &&
            WriteString(out, _description) && WriteUint32(out, std::uint32_t(_pictureWidth)) &&
            WriteUint32(out, std::uint32_t(_pictureHeight));
  if (ok && pictureBytes != 0) {
    if (_picture) {
      ok = WriteRaw(out, _picture.get(), std::uint32_t(pictureBytes));
    } else {
      ok = writeTag(out, kTagRaw) && SaveUint32(out, std::uint32_t(pictureBytes));
      // The zeroed block is reused in 4096-byte chunks; 100 x 100 pixels need 30000 bytes, which
      // is 7 full chunks and 1328 bytes.
      static const unsigned char black[4096] = {};
      for (std::uint64_t left = pictureBytes; ok && left > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, sizeof black);
        ok = writeBytes(out, black, n);
        left -= n;
      }
    }
  }
  ok = ok && WriteUint32(out, std::uint32_t(_sampleRate)) && WriteUint32(out, std::uint32_t(_irLength)) &&
       WriteUint32(out, std::uint32_t(_inputCount)) && WriteUint32(out, std::uint32_t(_outputCount)) &&
       WriteUint32(out, _irCount);
  for (std::uint32_t i = 0; ok && i < _irCount; ++i) {
    // kMaxIrLength x 4 stays below 2^31, so the 32-bit byte count cannot wrap.
    ok = WriteRaw(out, _irBuffers[i].get(), std::uint32_t(_irLength) * 4);
  }
  // Closing flushes; a flush failure sets failbit, which the next line tests.
  out.close();
  return ok && !out.fail() ? kOk : kCannotOpen;
}

bool ZirContainer::CopyData(const ZirContainer* source) {
  if (!source) {
    return false;
  }
  if (source == this) {
    return true;
  }
  try {
    // Copies are built in locals first, so a failed allocation returns before any member of this
    // container changes.
    std::unique_ptr<unsigned char[]> picture;
    if (source->_picture) {
      const std::size_t bytes = std::size_t(source->_pictureWidth) * std::size_t(source->_pictureHeight) * 3;
      picture.reset(new (std::nothrow) unsigned char[bytes]);
      if (!picture) {
        return false;
      }
      std::memcpy(picture.get(), source->_picture.get(), bytes);
    }
    std::array<std::unique_ptr<float[]>, kSlotCount> buffers;
    for (int i = 0; i < kSlotCount; ++i) {
      if (source->_irBuffers[i]) {
        // Each slot is copied with its own length, including slots beyond the IR count.
        const std::size_t n = std::size_t(source->_irBufferLength[i]);
        buffers[i].reset(new (std::nothrow) float[n]);
        if (!buffers[i]) {
          return false;
        }
        std::memcpy(buffers[i].get(), source->_irBuffers[i].get(), n * sizeof(float));
      }
    }
    // Copying a string may throw std::bad_alloc, which the handler turns into false, still before
    // any assignment.
    std::string name = source->_name;
    std::string description = source->_description;
    std::string collection = source->_collection;
    // Nothing below can fail.
    _headerValue = source->_headerValue;
    _name = std::move(name);
    _description = std::move(description);
    _collection = std::move(collection);
    _irLength = source->_irLength;
    _sampleRate = source->_sampleRate;
    _outputCount = source->_outputCount;
    _inputCount = source->_inputCount;
    _irCount = source->_irCount;
    _pictureWidth = source->_pictureWidth;
    _pictureHeight = source->_pictureHeight;
    _picture = std::move(picture);
    _irBuffers = std::move(buffers);
    _irBufferLength = source->_irBufferLength;
    // The block and its size travel together, so that the memory helpers
    // never read the block of one container with the size of another.
    _sourceData = source->_sourceData;
    _sourceSize = source->_sourceSize;
    _readPos = 0;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

float* ZirContainer::GetIrBuffer(unsigned int index) {
  // Bounded by the 22 slots, not the IR count, so slots left by earlier loads remain reachable.
  return index < unsigned(kSlotCount) ? _irBuffers[index].get() : nullptr;
}

const float* ZirContainer::GetIrBuffer(unsigned int index) const {
  return index < unsigned(kSlotCount) ? _irBuffers[index].get() : nullptr;
}

int ZirContainer::GetIrBufferLength(unsigned int index) const {
  // An empty slot reports 0, whatever its stored length.
  return index < unsigned(kSlotCount) && _irBuffers[index] ? _irBufferLength[index] : 0;
}

bool ZirContainer::SetPicture(int width, int height, const unsigned char* rgb) {
  if (width < 0 || height < 0) {
    return false;
  }
  // With width 0 and height 5 the size is 0, rgb may be null, and the picture is cleared.
  const std::uint64_t bytes = std::uint64_t(width) * std::uint64_t(height) * 3;
  if (bytes > 0xFFFFFFFFu || (bytes != 0 && !rgb)) {
    return false;
  }
  std::unique_ptr<unsigned char[]> picture;
  if (bytes != 0) {
    picture.reset(new (std::nothrow) unsigned char[bytes]);
    if (!picture) {
      return false;
    }
    std::memcpy(picture.get(), rgb, bytes);
  }
  _pictureWidth = width;
  _pictureHeight = height;
  _picture = std::move(picture);
  return true;
}

bool ZirContainer::SetIrLayout(int irLength, int irCount) {
  if (irLength < 0 || irLength > kMaxIrLength || irCount < 0 || irCount > kSlotCount) {
    return false;
  }
  std::array<std::unique_ptr<float[]>, kSlotCount> buffers;
  for (int i = 0; i < irCount; ++i) {
    // The trailing () value-initializes, so each sample starts at 0.0f.
    buffers[i].reset(new (std::nothrow) float[std::size_t(irLength)]());
    if (!buffers[i]) {
      return false;
    }
  }
  _irBuffers = std::move(buffers);
  for (int i = 0; i < kSlotCount; ++i) {
    _irBufferLength[i] = i < irCount ? irLength : 0;
  }
  _irLength = irLength;
  _irCount = std::uint32_t(irCount);
  return true;
}

// The exponent is 15 bits biased by 16383, and the 64-bit mantissa carries an explicit integer bit
// in its top position. high is scaled by 2^(e - 16383 - 31) and low by 32 more. For 1.0 the
// exponent is 16383 and high is 0x80000000: 2^31 x 2^-31 = 1.
double ZirContainer::ConvertFromIeeeExtended(const unsigned char* bytes) {
  const int exponent = ((bytes[0] & 0x7F) << 8) | bytes[1];
  const std::uint32_t high = loadBE32(bytes + 2);
  const std::uint32_t low = loadBE32(bytes + 6);
  double value;
  if (exponent == 0 && high == 0 && low == 0) {
    value = 0.0;
  } else if (exponent == 0x7FFF) {
    value = HUGE_VAL; // infinities and NaNs alike
  } else {
    value = std::ldexp(double(high), exponent - 16414) + std::ldexp(double(low), exponent - 16446);
  }
  return (bytes[0] & 0x80) ? -value : value;
}

void ZirContainer::ConvertToIeeeExtended(double value, unsigned char* bytes) {
  int sign = 0;
  if (value < 0) {
    sign = 0x8000;
    value = -value;
  }
  int exponent = 0;
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  if (value != 0) {
    int x = 0;
    // frexp gives f in [0.5, 1) with value = f x 2^x. The stored mantissa starts with its integer
    // bit, hence a bias of 16382 rather than 16383. For 1.0, f = 0.5 and x = 1, so the exponent is
    // 16383 and high is 0x80000000.
    double f = std::frexp(value, &x);
    if (x > 16384 || !(f < 1)) { // infinity or NaN
      exponent = sign | 0x7FFF;
    } else {
      exponent = x + 16382;
      if (exponent < 0) { // denormal
        f = std::ldexp(f, exponent);
        exponent = 0;
      }
      exponent |= sign;
      // Shifts the mantissa up 32 bits at a time: the whole part of the first shift becomes high,
      // and the remaining fraction, shifted again, becomes low.
      f = std::ldexp(f, 32);
      double whole = std::floor(f);
      high = static_cast<std::uint32_t>(whole);
      f = std::ldexp(f - whole, 32);
      whole = std::floor(f);
      low = static_cast<std::uint32_t>(whole);
    }
  }
  // The sign is bit 15 of the exponent word, written big-endian with the two mantissa words.
  bytes[0] = static_cast<unsigned char>(exponent >> 8);
  bytes[1] = static_cast<unsigned char>(exponent);
  storeBE32(high, bytes + 2);
  storeBE32(low, bytes + 6);
}

// Record helpers.

bool ZirContainer::LoadString(std::istream& in, std::string& out) {
  // Each stream helper builds a new StreamSource, which measures the stream with two seeks on
  // every call. The try catches std::bad_alloc from the string.
  try {
    StreamSource src(in);
    return loadString(src, out);
  } catch (const std::exception&) {
    return false;
  }
}

bool ZirContainer::LoadUInt32(std::istream& in, std::uint32_t& out) {
  StreamSource src(in);
  return loadU32(src, out);
}

bool ZirContainer::LoadDouble(std::istream& in, double& out) {
  StreamSource src(in);
  return loadDouble(src, out);
}

bool ZirContainer::ReadString(std::istream& in, std::string& out) {
  try {
    StreamSource src(in);
    return src.skip(1) && loadString(src, out);
  } catch (const std::exception&) {
    return false;
  }
}

bool ZirContainer::ReadUInt32(std::istream& in, std::uint32_t& out) {
  StreamSource src(in);
  return readU32(src, out);
}

bool ZirContainer::ReadDouble(std::istream& in, double& out) {
  StreamSource src(in);
  return src.skip(1) && loadDouble(src, out);
}

bool ZirContainer::ReadRaw(std::istream& in, void* out, std::uint64_t size) {
  StreamSource src(in);
  return readRaw(src, out, size);
}

// The memory forms share _readPos through MemorySource, so consecutive calls continue one after
// another. Before any LoadFromMem, _sourceData is null and every nonzero read fails.
bool ZirContainer::LoadString(std::string& out) {
  try {
    MemorySource src(_sourceData, _sourceSize, _readPos);
    return loadString(src, out);
  } catch (const std::exception&) {
    return false;
  }
}

bool ZirContainer::LoadUInt32(std::uint32_t& out) {
  MemorySource src(_sourceData, _sourceSize, _readPos);
  return loadU32(src, out);
}

bool ZirContainer::LoadDouble(double& out) {
  MemorySource src(_sourceData, _sourceSize, _readPos);
  return loadDouble(src, out);
}

bool ZirContainer::ReadString(std::string& out) {
  try {
    MemorySource src(_sourceData, _sourceSize, _readPos);
    return src.skip(1) && loadString(src, out);
  } catch (const std::exception&) {
    return false;
  }
}

bool ZirContainer::ReadUInt32(std::uint32_t& out) {
  MemorySource src(_sourceData, _sourceSize, _readPos);
  return readU32(src, out);
}

bool ZirContainer::ReadDouble(double& out) {
  MemorySource src(_sourceData, _sourceSize, _readPos);
  return src.skip(1) && loadDouble(src, out);
}

bool ZirContainer::ReadRaw(void* out, std::uint64_t size) {
  MemorySource src(_sourceData, _sourceSize, _readPos);
  return readRaw(src, out, size);
}

// Reads n raw bytes with no tag or count.
bool ZirContainer::readMem(unsigned char* out, unsigned int n) {
  MemorySource src(_sourceData, _sourceSize, _readPos);
  return src.read(out, n);
}

// Each character becomes a zero byte followed by itself; "AB" is written as 00 00 00 02 00 41 00
// 42.
bool ZirContainer::SaveString(std::ostream& out, const std::string& s) {
  if (s.size() > 0xFFFFFFFFu || !SaveUint32(out, std::uint32_t(s.size()))) {
    return false;
  }
  std::string units(s.size() * 2, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) {
    units[2 * i + 1] = s[i];
  }
  return writeBytes(out, units.data(), units.size());
}

bool ZirContainer::SaveUint32(std::ostream& out, std::uint32_t v) {
  unsigned char b[4];
  storeBE32(v, b);
  return writeBytes(out, b, 4);
}

bool ZirContainer::WriteString(std::ostream& out, const std::string& s) {
  return writeTag(out, kTagString) && SaveString(out, s);
}

bool ZirContainer::WriteUint32(std::ostream& out, std::uint32_t v) {
  return writeTag(out, kTagLong) && SaveUint32(out, v);
}

// Writes the tag and 10 bytes, 11 in all, the amount parse consumes with skip(1) and loadDouble.
bool ZirContainer::WriteDouble(std::ostream& out, double v) {
  unsigned char b[10];
  ConvertToIeeeExtended(v, b);
  return writeTag(out, kTagDouble) && writeBytes(out, b, 10);
}

// Writes tag, count and data, size + 5 bytes, the record length parse checks IR records against.
bool ZirContainer::WriteRaw(std::ostream& out, const void* data, std::uint32_t size) {
  return writeTag(out, kTagRaw) && SaveUint32(out, size) && writeBytes(out, data, size);
}
