#pragma once
// CRoomResponses: the deciphered impulse responses of one embedded room,
// shared by every convolution unit of the process.
//
// The embedded rooms never change, so a response deciphered once serves every
// unit of every instance that convolves with it: a room is read and
// deciphered a response at a time, as units ask for them, and kept while one
// of them holds it. A unit that reads a room placed next to the bundle keeps
// its own container instead (a file may change between two loads).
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

class CRoomResponses
{
public:
    static constexpr int kSlots = 22; // IR slots of a container

    // The shared room of an embedded container (`name` is its file name),
    // or null for a name that is none of them. The data and size are those of
    // the embedded block.
    static std::shared_ptr<CRoomResponses> Take(const std::string& name, const unsigned char* data, int size);

    // Reads and deciphers the responses of `mask` (bit 1 << index) that are
    // not yet held. False, nothing changed, when the container cannot be read
    // or its header differs from the first read.
    bool Prepare(std::uint32_t mask);

    // The header of the first read (0 before it).
    int GetIrCount() const noexcept { return irCount; }
    int GetIrLength() const noexcept { return irLength; }
    int GetInputCount() const noexcept { return inputCount; }
    int GetOutputCount() const noexcept { return outputCount; }
    // A prepared response (IR length samples), or null.
    const float* GetResponse(int index) const noexcept;
    // Responses held now (tests).
    int GetHeldCount() const;

    CRoomResponses(const unsigned char* data, int size) : source(data), sourceSize(size) {}
    CRoomResponses(const CRoomResponses&) = delete;
    CRoomResponses& operator=(const CRoomResponses&) = delete;

private:
    const unsigned char* const source; // the embedded block (not owned)
    const int sourceSize;

    mutable std::mutex mutex; // serialises Prepare
    bool headerRead = false;
    int irCount = 0;
    int irLength = 0;
    int inputCount = 0;
    int outputCount = 0;
    std::array<std::unique_ptr<float[]>, kSlots> responses; // deciphered, or null
};
