#pragma once
// The connection pool's Boost.Interprocess types and the byte layout of the
// pool's own bookkeeping, which the audit reads before Boost follows any of
// it. Included by the pool's sources only.
//
// Every party maps the same pool, so every translation unit that includes
// Boost.Interprocess must agree on its lock configuration: lipc's CMake
// target sets it publicly for the host, the plug-in and the tests alike.

#if !defined(BOOST_INTERPROCESS_ENABLE_TIMEOUT_WHEN_LOCKING)                                                           \
    || !defined(BOOST_INTERPROCESS_TIMEOUT_WHEN_LOCKING_DURATION_MS)
#error "the pool's lock time-out must be configured for every unit (see lipc/CMakeLists.txt)"
#endif

#include "lipc/lipc_connection.h"

#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/list.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace LIPC::pool {

namespace bip = boost::interprocess;

using Segment = bip::managed_shared_memory;
using SegmentManager = Segment::segment_manager;
using MemoryAlgorithm = SegmentManager::memory_algorithm;
using Allocator = bip::allocator<Connection, SegmentManager>;
using List = bip::list<Connection, Allocator>;
using ListNode = boost::container::dtl::list_node<Connection, bip::offset_ptr<void>>;

// Bound of every lock wait on the pool's own mutexes (ms), as configured.
inline constexpr long kBoostLockTimeoutMS = BOOST_INTERPROCESS_TIMEOUT_WHEN_LOCKING_DURATION_MS;

// --- layout (Boost 1.74, x86-64) ---------------------------------------------
// Offsets from the start of the mapping unless said otherwise.
inline constexpr std::size_t kStateWord = 0; // uint32: 2 once initialised
inline constexpr std::uint32_t kStateInitialised = 2;
inline constexpr std::size_t kManagerOffset = 16; // the segment manager
// From the segment manager:
inline constexpr std::size_t kAllocatorMutex = 0;    // pthread mutex of the allocator
inline constexpr std::size_t kFreeTreeCount = 40;    // free blocks in the tree
inline constexpr std::size_t kFreeTreeHeader = 48;   // header node of the free-block tree
inline constexpr std::size_t kExtraHeaderBytes = 72; // bytes of the manager after the allocator
inline constexpr std::size_t kAllocatedBytes = 80;   // bytes handed out
inline constexpr std::size_t kManagedSize = 88;      // bytes the allocator manages
inline constexpr std::size_t kIndexMutex = 96;       // pthread mutex of the named objects
inline constexpr std::size_t kNamedCount = 136;      // named objects
inline constexpr std::size_t kNamedHeader = 144;     // header node of the named-object tree
inline constexpr std::size_t kUniqueCount = 168;     // unique objects (none here)
inline constexpr std::size_t kUniqueHeader = 176;    // header node of the unique-object tree

inline constexpr std::size_t kAlignment = MemoryAlgorithm::Alignment; // block unit
inline constexpr std::size_t kBlockHeaderBytes = 16;                  // prev size, size and two flags
inline constexpr std::size_t kMinBlockUnits = 3;                      // a free block's header and tree links
inline constexpr std::size_t kUsableFromNext = 8; // an allocated block may use the next one's prev size
inline constexpr std::size_t kFirstBlock =        // from the segment manager
    (sizeof(MemoryAlgorithm) + sizeof(SegmentManager) - sizeof(bip::segment_manager_base<MemoryAlgorithm>) + kAlignment
     - 1)
    / kAlignment * kAlignment;
inline constexpr std::uint64_t kSizeMask = (std::uint64_t(1) << 62) - 1;
inline constexpr std::uint64_t kPrevAllocatedBit = std::uint64_t(1) << 62;
inline constexpr std::uint64_t kAllocatedBit = std::uint64_t(1) << 63;

// A named object: its tree links, Boost's block header, then the value and
// its name.
inline constexpr std::size_t kTreeNodeBytes = 24;    // parent (colour in bit 1), left, right
inline constexpr std::size_t kNamedValueOffset = 40; // from the tree node
inline constexpr std::size_t kNamedNameOffset = kNamedValueOffset + sizeof(List);
inline constexpr std::size_t kMaxNameChars = 255;
inline constexpr unsigned char kNamedCharType = (1u << 5) | 1u; // a named object of chars
// A list object: its allocator (an offset pointer to the segment manager),
// its length, then its root node.
inline constexpr std::size_t kListLength = 8;
inline constexpr std::size_t kListRoot = 16;

static_assert(sizeof(MemoryAlgorithm) == 96 && sizeof(SegmentManager) == 200, "Boost's pool header changed");
static_assert(kAlignment == 16 && kFirstBlock == 208, "Boost's block layout changed");
static_assert(sizeof(List) == 32 && alignof(List) == 8, "Boost's list object changed");
static_assert(sizeof(ListNode) == 480 && alignof(ListNode) == 8, "Boost's list node changed");

// Raw reads of the pool: a client may be writing them, so nothing here is
// trusted until the audit has looked at it.
inline std::uint64_t readWord(const char* p) noexcept
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The target of an offset pointer stored at `field`, as an offset from
// `base`; false when it is null. `bitsMask` takes out the bits a compact
// tree keeps there. No address is formed outside the pool.
inline bool offsetTarget(const char* base, std::size_t size, std::size_t field, std::uint64_t bitsMask,
                         std::size_t& target, bool& isNull) noexcept
{
    const std::uint64_t raw = readWord(base + field) & ~bitsMask;
    isNull = raw == 1;
    if (isNull)
        return true;
    const std::uint64_t t = static_cast<std::uint64_t>(field) + raw; // wraps for negative offsets
    if (t >= size)
        return false;
    target = static_cast<std::size_t>(t);
    return true;
}

} // namespace LIPC::pool
