#pragma once
// Helpers the client graph's files share (ClientGraph.cpp, ClientGraphFrames.cpp,
// ClientGraphFlags.cpp). Not for other users.

#include "host/ClientGraph.h"

#include "lipc/lct_log.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>

namespace Q3D::GraphDetail {

inline constexpr std::int32_t kModeSends = 1;
inline constexpr std::int32_t kModeReceives = 2;
inline constexpr std::int32_t kModeProcessed = 4;

template <class T>
T loadShared(const T& field) noexcept
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

inline std::int32_t modeOf(const LIPC::ClientEntry* entry) noexcept
{
    return entry != nullptr ? loadShared(entry->mMode) : 0;
}

inline std::int32_t typeOf(const LIPC::ClientEntry* entry) noexcept
{
    return entry != nullptr ? loadShared(entry->mClientType) : 0;
}

inline std::int32_t rawBits(float value) noexcept { return std::bit_cast<std::int32_t>(value); }

// Runs one processor call; an exception leaves a line, never the frame.
template <class Call>
void guarded(const char* operation, Call&& call) noexcept
{
    try
    {
        call();
    }
    catch (const std::exception& e)
    {
        Lct::Log(Lct::ERRO, operation, "Processor exception: %s", e.what());
    }
    catch (...)
    {
        Lct::Log(Lct::ERRO, operation, "Processor exception: unknown");
    }
}

// How many vertices ahead a frame walk asks for each kind of line it will
// read: the lines arrive together instead of one miss after another. The
// walk reaches its lines through a chain (vertex, its out links, their
// targets, the targets' shared lines), so each link of the chain is asked
// for one stage after the line that points to it.
inline constexpr std::size_t kPrefetchAhead = 4;

inline void prefetchLines(const void* at, std::size_t offset) noexcept
{
    __builtin_prefetch(static_cast<const char*>(at) + offset);
}

// The header lines a frame reads of a slice: block time, counts and ready
// flag (the flag starts the next line in every other header); the channel
// offset.
inline void prefetchSlice(const SliceRef* slice) noexcept
{
    if (slice == nullptr)
        return;
    prefetchLines(slice->header, offsetof(LIPC::SHMSliceBuffer, mBlockTime));
    prefetchLines(slice->header, offsetof(LIPC::SHMSliceBuffer, mReady));
    prefetchLines(slice->header, offsetof(LIPC::SHMSliceBuffer, mChannelOffset));
}

// The stages of process()'s walk, furthest first: the vertex's own line;
// its out-link array; the targets' lines; then what the frame reads of the
// clients.
inline void prefetchVertexLine(const ClientVertex& v) noexcept { __builtin_prefetch(&v); }

inline void prefetchOutLinks(const ClientVertex& v) noexcept
{
    if (!v.outLinks.empty())
        __builtin_prefetch(v.outLinks.data());
}

inline void prefetchTargets(const ClientVertex& v) noexcept
{
    for (const OutLink& out : v.outLinks)
        __builtin_prefetch(out.target);
}

inline void prefetchVertex(const ClientVertex& v) noexcept
{
    if (v.entry != nullptr)
        prefetchLines(v.entry, offsetof(LIPC::ClientEntry, mMode));
    prefetchSlice(v.send);
    for (const OutLink& out : v.outLinks)
    {
        prefetchLines(out.link, 0);
        if (out.target->entry != nullptr)
            prefetchLines(out.target->entry, offsetof(LIPC::ClientEntry, mMode));
        prefetchSlice(out.target->ret);
    }
}

} // namespace Q3D::GraphDetail
