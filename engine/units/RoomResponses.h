#pragma once
// CRoomResponses: the deciphered impulse responses of one embedded room at
// one sample rate, shared by every convolution unit of the process.
//
// The embedded rooms never change, so a response deciphered once serves every
// unit of every instance that convolves with it: a room is read and
// deciphered a response at a time, as units ask for them, and kept while one
// of them holds it. A unit that reads a room placed next to the bundle keeps
// its own container instead (a file may change between two loads).
//
// The rooms are stored at 48000 Hz. A unit running at another rate takes
// the room at its rate: each response it asks for is deciphered at the
// stored rate and resampled once (RoomResampler: same frequency response,
// so the same decay per band and the same level), and the copy at that rate
// is shared like the stored one. The stored rate itself, or a rate outside
// RoomResampler's range, gives the stored responses unchanged.
//
// Threading: control side only (never the audio thread). Take and Prepare
// may run on several threads at once; a response, once prepared, is never
// written again, so its pointer may be read without a lock by whoever
// prepared it or holds the room.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class CRoomResponses
{
public:
    static constexpr int kSlots = 22; // IR slots of a container

    // The shared room of an embedded container (`name` is its file name) at
    // `rate` Hz (0: the stored rate), or null for missing data or a
    // container whose header cannot be read. The data and size are those of
    // the embedded block.
    static std::shared_ptr<CRoomResponses> Take(const std::string& name, const unsigned char* data, int size,
                                                int rate = 0);

    // Reads, deciphers and (away from the stored rate) resamples the
    // responses of `mask` (bit 1 << index) that are not yet held. False,
    // nothing changed, when the container cannot be read, its header differs
    // from the first read, or the resampler fails.
    bool Prepare(std::uint32_t mask);

    // The header of the first read (0 before it); the IR length counts
    // samples at GetSampleRate().
    int GetIrCount() const noexcept { return irCount; }
    int GetIrLength() const noexcept { return irLength; }
    int GetInputCount() const noexcept { return inputCount; }
    int GetOutputCount() const noexcept { return outputCount; }
    // The rate of the responses held, and the container's own.
    int GetSampleRate() const noexcept { return rate; }
    int GetStoredRate() const noexcept { return storedRate; }
    // A prepared response (IR length samples), or null.
    const float* GetResponse(int index) const noexcept;
    // Responses held now (tests).
    int GetHeldCount() const;

    // Use Take. rate equals storedRate for the stored responses.
    CRoomResponses(std::string name, const unsigned char* data, int size, int heldRate, int containerRate)
        : roomName(std::move(name)),
          source(data),
          sourceSize(size),
          rate(heldRate),
          storedRate(containerRate)
    {
    }
    CRoomResponses(const CRoomResponses&) = delete;
    CRoomResponses& operator=(const CRoomResponses&) = delete;

private:
    bool _Decipher(std::uint32_t missing);
    bool _Resample(std::uint32_t missing);
    bool _SetHeader(int count, int length, int inputs, int outputs) noexcept;

    const std::string roomName;        // its name in the registry
    const unsigned char* const source; // the embedded block (not owned)
    const int sourceSize;
    const int rate;       // Hz, of the responses held
    const int storedRate; // Hz, of the container

    mutable std::mutex mutex; // serialises Prepare
    bool headerRead = false;
    int irCount = 0;
    int irLength = 0;
    int inputCount = 0;
    int outputCount = 0;
    std::array<std::unique_ptr<float[]>, kSlots> responses; // deciphered (resampled), or null
};
