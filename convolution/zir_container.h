// The impulse-response container: the room impulse responses (IRs) of one
// room for a multichannel convolution, a few descriptive header fields and an
// optional picture, read from a file or from a block of memory (the rooms
// built into the plug-in), and written back.
//
// Layout: big-endian 32-bit integers; strings as a 32-bit count of UTF-16BE
// code units (only the low byte of each is kept). After the magic and the
// version every field is a record with a leading tag byte: 's' string, 'd'
// 80-bit extended float, 'l' integer, 'r' counted raw bytes.
//
//   0    magic "MERLOXA IR data" (count 15, no tag)
//   34   version (1000 when written; readers skip it)
//   38   's' format identifier "3D336582-FDEF-485e-924B-2189D9E0625D"
//   115  'd' header value
//   126  's' name, 's' collection, 's' description,
//        'l' picture width, 'l' picture height,
//        'r' picture (width x height x 3 bytes, only when width x height != 0),
//        'l' sample rate, 'l' IR length, 'l' input count, 'l' output count,
//        'l' IR count, then IR count 'r' records of IR length x 4 bytes, each
//        Triple-DES enciphered (HandleBuffer); deciphered they hold IR length
//        little-endian floats.
//
// The data is untrusted (files next to the plug-in bundle are read in place
// of the built-in rooms): every count and length is checked against the
// bytes that remain, in 64-bit arithmetic, and against the 22 IR slots. A
// load either succeeds completely or returns its failure code and leaves the
// container as it was; an allocation failure counts as a failure, never an
// exception.
//
// Threading: no locks; one thread at a time per container. Loading, saving
// and HandleBuffer allocate or touch files: never on the audio thread.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

// The header fields GetFileInfo reads.
struct tagIrInfo {
  float headerValue = 0.0f;   // the 'd' record, not interpreted
  std::string name;           // room name
  std::string description;    // free text, one or two lines
  std::string collection;     // collection tag
  int irLength = 0;           // samples per IR
  int sampleRate = 0;         // Hz
  int outputCount = 0;        // outputs of the IR matrix
  int inputCount = 0;         // inputs of the IR matrix
  int irCount = 0;            // IR records
  int pictureWidth = 0;       // pixels
  int pictureHeight = 0;      // pixels
};

class ZirContainer {
public:
  static constexpr int kSlotCount = 22;            // IR slots a container holds
  static constexpr int kMaxIrLength = 0x1FFFFFFF;  // IR length x 4 stays a positive int
  static constexpr const char* kMagic = "MERLOXA IR data";
  static constexpr const char* kFormatId = "3D336582-FDEF-485e-924B-2189D9E0625D";
  static constexpr std::uint32_t kVersion = 1000;

  // Result codes of Load, LoadFromMem, GetFileInfo and Save.
  static constexpr int kOk = 0;
  static constexpr int kCannotOpen = 1;  // Load, GetFileInfo: cannot open; Save: not written
  static constexpr int kBadData = 2;     // foreign magic or format, or data that does not hold together

  ZirContainer();
  virtual ~ZirContainer();
  ZirContainer(const ZirContainer&) = delete;
  ZirContainer& operator=(const ZirContainer&) = delete;

  // Reads a container file. 0 read; 1 the file cannot be opened; 2 an empty
  // or foreign magic, a foreign format identifier, or data that does not hold
  // together (counts beyond the slots or the file, a record of the wrong
  // length, a truncated file) or an allocation failure. On 1 and 2 the
  // container is unchanged. keepPicture false skips the picture (the
  // container then holds none).
  int Load(const std::string& path, bool keepPicture);

  // The same from memory (0 or 2, never 1). Records data and size as the
  // source and starts its read position at 0 even when the load fails;
  // nothing else changes on failure. The block is only read; the container
  // keeps its address for the memory forms of the record helpers, so the
  // block must outlive any use of those.
  int LoadFromMem(const unsigned char* data, int size, bool keepPicture);
  // The same, copying only the IRs whose bit (1 << index) is set in irMask:
  // every record is still checked, the others leave their slots empty (null,
  // length 0), so a reader that needs a few IRs of a room does not copy all.
  int LoadFromMem(const unsigned char* data, int size, bool keepPicture, std::uint32_t irMask);

  // Hands IR buffer index over to the caller (null when empty or out of
  // range); the slot is empty afterwards.
  std::unique_ptr<float[]> TakeIrBuffer(unsigned int index);

  // Deciphers (decrypt true) or enciphers IR buffer index in place with Triple
  // DES under the built-in key; a trailing part shorter than 8 bytes stays as
  // stored. False, and nothing changes, when index is not below the IR count
  // or its slot is empty. Not idempotent: decipher once per load.
  bool HandleBuffer(unsigned int index, bool decrypt);

  // Writes the container (IR buffers exactly as held, enciphered or not).
  // 0 written; 1 not written: the file cannot be opened, a write failed, or
  // the content cannot form a container (a negative field, more IRs than
  // slots, an IR slot below the IR count that is empty or of another
  // length). A picture not held (skipped at load) is written as black pixels
  // of the recorded size, so that the file stays readable.
  int Save(const std::string& path) const;

  // Reads only the header of a container file, up to the IR count, into
  // info; the picture and the IR records are not read and the container is
  // not changed. Results as Load; a null info gives 2.
  int GetFileInfo(const std::string& path, tagIrInfo* info) const;

  // Makes this container a deep copy of source: header fields, picture, all
  // 22 slots and the memory source (block and size; the read position starts
  // at 0). False, and nothing changes, when an allocation fails or source is
  // null.
  bool CopyData(const ZirContainer* source);

  // 80-bit IEEE 754 extended precision, big-endian, to and from double.
  static double ConvertFromIeeeExtended(const unsigned char* bytes);
  static void ConvertToIeeeExtended(double value, unsigned char* bytes);

  // Record helpers. Load* read a body without tag; Read* skip one tag byte
  // first; ReadRaw reads a record whose byte count must equal size. The
  // stream forms read from the current position of a seekable stream, the
  // memory forms at the read position of the LoadFromMem block. Each checks
  // its counts against the bytes that remain and returns false, with an
  // unspecified position, when they do not fit. Save*/Write* write a body
  // without or with its tag; false when the stream failed.
  static bool LoadString(std::istream& in, std::string& out);
  static bool LoadUInt32(std::istream& in, std::uint32_t& out);
  static bool LoadDouble(std::istream& in, double& out);
  static bool ReadString(std::istream& in, std::string& out);
  static bool ReadUInt32(std::istream& in, std::uint32_t& out);
  static bool ReadDouble(std::istream& in, double& out);
  static bool ReadRaw(std::istream& in, void* out, std::uint64_t size);
  bool LoadString(std::string& out);
  bool LoadUInt32(std::uint32_t& out);
  bool LoadDouble(double& out);
  bool ReadString(std::string& out);
  bool ReadUInt32(std::uint32_t& out);
  bool ReadDouble(double& out);
  bool ReadRaw(void* out, std::uint64_t size);
  bool readMem(unsigned char* out, unsigned int n);
  static bool SaveString(std::ostream& out, const std::string& s);
  static bool SaveUint32(std::ostream& out, std::uint32_t v);
  static bool WriteString(std::ostream& out, const std::string& s);
  static bool WriteUint32(std::ostream& out, std::uint32_t v);
  static bool WriteDouble(std::ostream& out, double v);
  static bool WriteRaw(std::ostream& out, const void* data, std::uint32_t size);

  // Content. IR buffers: slot index of the 22, null when empty or out of
  // range. After a load the slots below the IR count hold IR length samples
  // each; slots at or above it keep what earlier loads left there, with their
  // own lengths (GetIrBufferLength).
  float GetHeaderValue() const { return _headerValue; }
  const std::string& GetName() const { return _name; }
  const std::string& GetDescription() const { return _description; }
  const std::string& GetCollection() const { return _collection; }
  int GetIrLength() const { return _irLength; }
  int GetSampleRate() const { return _sampleRate; }
  int GetOutputCount() const { return _outputCount; }
  int GetInputCount() const { return _inputCount; }
  int GetIrCount() const { return static_cast<int>(_irCount); }
  int GetPictureWidth() const { return _pictureWidth; }
  int GetPictureHeight() const { return _pictureHeight; }
  const unsigned char* GetPicture() const { return _picture.get(); }
  float* GetIrBuffer(unsigned int index);
  const float* GetIrBuffer(unsigned int index) const;
  int GetIrBufferLength(unsigned int index) const;
  std::int64_t GetReadPosition() const { return _readPos; }

  // Building a container to write (the room generator).
  void SetHeaderValue(float v) { _headerValue = v; }
  void SetName(std::string s) { _name = std::move(s); }
  void SetDescription(std::string s) { _description = std::move(s); }
  void SetCollection(std::string s) { _collection = std::move(s); }
  void SetSampleRate(int hz) { _sampleRate = hz; }
  void SetInputCount(int n) { _inputCount = n; }
  void SetOutputCount(int n) { _outputCount = n; }
  // Copies width x height x 3 bytes from rgb (none when the product is 0).
  // False, nothing changed, on negative sizes, a null rgb or no memory.
  bool SetPicture(int width, int height, const unsigned char* rgb);
  // Replaces every slot: irCount zeroed buffers of irLength samples, the rest
  // empty. False, nothing changed, on bad sizes or no memory.
  bool SetIrLayout(int irLength, int irCount);

private:
  struct Parsed;
  template <class Source>
  int parse(Source& src, Parsed& out, bool keepPicture, bool headerOnly, std::uint32_t irMask = ~0u) const;
  void commit(Parsed& parsed, bool keepPicture);

  float _headerValue;                                        // the 'd' record
  std::string _name;                                         // room name
  std::string _description;                                  // free text
  std::string _collection;                                   // collection tag
  int _irLength;                                             // samples per IR
  int _sampleRate;                                           // Hz
  int _outputCount;                                          // outputs of the IR matrix
  int _inputCount;                                           // inputs of the IR matrix
  std::uint32_t _irCount;                                    // IR records, at most kSlotCount
  int _pictureWidth;                                         // pixels
  int _pictureHeight;                                        // pixels
  std::unique_ptr<unsigned char[]> _picture;                 // width x height x 3 bytes, or null
  std::array<std::unique_ptr<float[]>, kSlotCount> _irBuffers; // slot i holds IR i, or null
  std::array<int, kSlotCount> _irBufferLength;               // samples held by each slot
  std::int64_t _readPos;                                     // memory reader's position
  const unsigned char* _sourceData;                          // block given to LoadFromMem, not owned
  int _sourceSize;                                           // its size in bytes
};
