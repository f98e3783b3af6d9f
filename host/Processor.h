#pragma once
// The interface processor bundles build against. A bundle is a shared object
// exporting the five C entry points below; the host asks it for one
// Processor per client of its type and drives that object on every frame and
// every offline-parameter update.
//
// The order of the virtual functions is the bundles' binary interface: never
// reorder, insert or remove one. The host calls every function under its
// processing clearance, so no two calls into the host's processors overlap.

#include "lipc/lipc_records_entry.h"

#include <cstdint>

namespace Q3D {

class Node;

class Processor
{
public:
    // Deleted by the host through the deleting destructor.
    virtual ~Processor() = default;

    // Channels of the output that getOutputBuffers hands out.
    virtual std::uint16_t getOutputChannelCount() = 0;
    // First call of a frame.
    virtual void prepareFrame(std::uint32_t frameCount) = 0;
    // Offline parameter 1 of the processor's own client, last call of an
    // offline-parameter update.
    virtual void setParameter(float value) = 0;
    // Not called by the host; keeps the slot for the bundles' layout.
    virtual void reservedOperation() {}
    // First call of an offline-parameter update: the client's 128 offline
    // parameters (parameter 0 as the host has just rewritten it) and its
    // three strings, both in the session record.
    virtual void offlineParametersChanged(float* offlineParameters, LIPC::SHMString* strings) = 0;
    // One queued input: the source's entry and type, its wired channels
    // (null entries for channels that do not exist; `channels` null when
    // there are none), the frame count (0 without a slice), the slice's
    // per-block parameters (null without a slice), the source's offline
    // parameters, whether it is muted (0 or 1) and its strings.
    virtual void processInput(LIPC::ClientEntry* source, std::int32_t clientType, float** channels,
                              std::uint16_t channelCount, std::uint32_t frameCount, float* blockParameters,
                              float* offlineParameters, std::uint8_t muted, LIPC::SHMString* strings) = 0;
    // Renders into a target's return slice: its id (64 characters), its type,
    // the wired return channels, the frame count (0 without a slice), the
    // slice's per-block parameters (null without a slice) and the target's
    // offline parameters.
    virtual void renderOutput(const char* targetId, std::int32_t clientType, float** channels,
                              std::uint16_t channelCount, std::uint32_t frameCount, float* blockParameters,
                              float* offlineParameters) = 0;
    virtual void beginFrame(std::int64_t* blockTime) = 0;
    // The Node that owns this processor, before every frame.
    virtual void setNode(Node* node) = 0;
    // After the inputs of a frame with frames: one pointer per output
    // channel, each to frameCount floats.
    virtual float** getOutputBuffers(std::uint32_t frameCount) = 0;
    // Last call of a frame.
    virtual void endFrame(std::int64_t* blockTime) = 0;
};

// The C entry points, looked up by these names.
extern "C" {
using GetLIPCVersionFunction = int (*)();               // "getLIPCVersion": must return 5
using GetClientTypeFunction = int (*)();                // "getClientType": the type served
using CreateProcessorFunction = Processor* (*)(const char* clientId); // "createProcessor"
using LoadLibraryFunction = void (*)();                 // "loadLibrary", optional
using UnloadLibraryFunction = void (*)();               // "unloadLibrary", optional
}

inline constexpr int kProcessorLIPCVersion = 5;

} // namespace Q3D
