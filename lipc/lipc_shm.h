#pragma once
// System V shared-memory segments of the LIPC session, found by name.
//
// Naming: an object name N maps to the key file "<root>/LIPC_N" and the
// System V key ftok derives from it with project id 1. <root> is "/tmp";
// the environment variable LIPC_ROOT replaces it (tests point it at a
// private folder so that parallel runs never meet). Key files are never
// truncated; a key file that is a symlink, not a regular file or not owned
// by us is refused. Only a creator makes a key file: an opener or a probe
// that finds none takes the object for absent. The session's key files stay; a client's (its names are
// its own) go with its segments, and those of a client that never removed
// them (killed, or ended by a host that did not free it) are removed by the
// host once no segment holds their key (removeAbandonedKeyFile). A creator
// checks, once its segment is made, that the key file it took the key from
// is still in place, and makes both anew when it is not. ftok keeps only 16 bits of
// the inode, so key files of two folders can share a key: a new key file is
// placed on an inode whose key no existing segment holds.
//
// Holders: ShmManagedOpen<T> attaches an existing segment for its lifetime
// and never removes it; ShmManagedCreateOpen<T> creates the segment, builds T
// in place, and on destruction runs T's destructor, detaches and removes the
// segment. Both refuse what they did not expect: segments are created
// owner-only (0600) and exclusively; a segment found on attach must belong to
// us, be owner-only and have the size of T. A stale segment of ours that no
// process has attached is replaced on creation; a live or foreign one is
// refused. A failed removal is logged and never ends the process.
//
// Record types may declare, for the holders:
//   static bool acceptsSegmentSize(std::size_t)   sizes other than sizeof(T)
//   static bool acceptsName(const char*)          stricter name rules

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

namespace LIPC {

// Longest object name that becomes a key file (a client id and "-return").
inline constexpr std::size_t kMaxObjectNameLength = 96;
// Longest client id; ids become file, key, list and semaphore names.
inline constexpr std::size_t kMaxClientIdLength = 64;

// 1 to 64 characters of letters, digits, '-' and '_'.
bool isValidClientId(const char* id) noexcept;
// 1 to kMaxObjectNameLength characters of letters, digits, '-' and '_'.
bool isValidObjectName(const char* name) noexcept;

// "/tmp", or the value of LIPC_ROOT when it is set and not empty.
std::string keyFileRoot();
// keyFileRoot() + "/LIPC_" + name.
std::string keyFilePath(const char* name);

// The System V key of the object `name`; -1 (logged) when the name is not a
// valid object name or the key file cannot be made safely. Equal to
// ftok(keyFilePath(name), 1), computed from the file we opened so that the
// path cannot be swapped between the check and the derivation.
int shmKey(const char* name);
// shmKey for an object that may not exist: -1 with errno ENOENT, and no key
// file made, when `name` has none (a creator makes the file before its
// segment, so no segment can be found under it). For openers and probes,
// which must leave nothing behind where there was nothing.
int presentShmKey(const char* name);
// The key of an existing key file of ours for `name` (a regular file, no
// link followed), -1 when there is none; makes nothing and logs nothing. For
// a walk over many names, where opening each file is the cost.
int existingShmKey(const char* name) noexcept;
// Removes the key file of `name` when it is ours, was made `minAgeSeconds`
// or more ago (a creator makes its segment right after the file), no
// segment holds its key and no process holds a lock on it. True when it
// was removed.
bool removeAbandonedKeyFile(const char* name, int minAgeSeconds) noexcept;

// Names of one session's objects. The standard prefix "LIPC" gives
// "LIPC_VERSION", "LIPC_SESSION", "LIPC_SESSION_NOCONNECT",
// "LIPC_SESSION_PANNER_DAW_VALS", "LIPC_SESSION_CONNECTION_POOL" and
// "LIPC_SESSION_CONNECTION_LIST". The environment variable
// LIPC_SESSION_PREFIX replaces the standard prefix for every party of the
// process (the POSIX pool and semaphores do not live under LIPC_ROOT, so a
// test's host and clients need a prefix of their own as well).
struct SessionNames
{
    // The prefix from LIPC_SESSION_PREFIX, "LIPC" when it is unset or empty.
    SessionNames();
    explicit SessionNames(std::string prefix);

    // LIPC_SESSION_PREFIX when set and not empty, else "LIPC".
    static std::string defaultPrefix();

    std::string version() const;
    std::string session() const;
    std::string noConnect() const;
    std::string dawValues() const;
    std::string pool() const;
    std::string connectionList() const;

    std::string mPrefix;
};

// A new version-4 UUID as 36 lower-case characters (8-4-4-4-12).
std::string generateUUID();

// Base of the segment holders.
class ShmManaged
{
public:
    virtual ~ShmManaged();

    ShmManaged(const ShmManaged&) = delete;
    ShmManaged& operator=(const ShmManaged&) = delete;

    // Marks the segment of `name` for removal when it exists and is ours.
    // 0 when removed or absent, -1 on failure (logged); the caller decides
    // what a failure means (the host ends, a plug-in carries on).
    static int remove(const char* name);

    bool isAttached() const noexcept { return mAddress != nullptr; }

    std::int32_t mKey = -1;    // System V key, -1 when none
    std::int32_t mShmId = -1;  // segment id, -1 when none
    void* mAddress = nullptr;  // attached address, null when not attached
    std::size_t mSize = 0;     // attached size in bytes

protected:
    ShmManaged() = default;

    using SizeCheck = bool (*)(std::size_t);
    using NameCheck = bool (*)(const char*);

    // Attaches the existing segment of `name` after checking owner, mode and
    // size. Leaves the holder empty when there is none or it is refused.
    void attachExisting(const char* name, SizeCheck sizeOk, NameCheck nameOk) noexcept;
    // Creates the segment of `name` exclusively (0600) and attaches it.
    bool createExclusive(const char* name, std::size_t size, SizeCheck sizeOk, NameCheck nameOk) noexcept;
    void detach() noexcept;
    // IPC_RMID on mShmId; logs a failure.
    void removeSegment() noexcept;
    // Unlinks the key file of mName while it still gives mKey.
    void removeKeyFile() noexcept;

    std::string mName; // for messages
};

namespace detail {

template <class T>
bool acceptsSize(std::size_t size)
{
    if constexpr (requires { { T::acceptsSegmentSize(size) } -> std::convertible_to<bool>; })
        return T::acceptsSegmentSize(size);
    else
        return size == sizeof(T);
}

template <class T>
constexpr bool keyFileGoesWithSegment()
{
    if constexpr (requires { T::kKeyFileGoesWithSegment; })
        return T::kKeyFileGoesWithSegment;
    else
        return false;
}

template <class T>
bool acceptsName(const char* name)
{
    if constexpr (requires { { T::acceptsName(name) } -> std::convertible_to<bool>; })
        return T::acceptsName(name);
    else
        return isValidObjectName(name);
}

} // namespace detail

// Attaches an existing segment holding a T; detaches on destruction.
template <class T>
class ShmManagedOpen : public ShmManaged
{
public:
    explicit ShmManagedOpen(const char* name) { attachExisting(name, &detail::acceptsSize<T>, &detail::acceptsName<T>); }
    ~ShmManagedOpen() override { detach(); }

    T* get() const noexcept { return static_cast<T*>(mAddress); }
    T* operator->() const noexcept { return get(); }
};

// Creates a segment of `size` bytes, builds T in place (from the name when T
// has such a constructor) and owns it: the destructor runs ~T, detaches and
// removes the segment.
template <class T>
class ShmManagedCreateOpen : public ShmManaged
{
public:
    ShmManagedCreateOpen(const char* name, std::size_t size = sizeof(T))
    {
        if (!createExclusive(name, size, &detail::acceptsSize<T>, &detail::acceptsName<T>))
            return;
        if constexpr (std::is_constructible_v<T, const char*>)
            ::new (mAddress) T(name);
        else
            ::new (mAddress) T();
    }

    // Creates the segment of a T and fills it with a byte copy of `from`; no
    // constructor runs. For a record made again under its name that must
    // hold what the lost one held (and must not redo what T's constructor
    // does, such as naming semaphores anew).
    ShmManagedCreateOpen(const char* name, const T& from)
    {
        if (!createExclusive(name, sizeof(T), &detail::acceptsSize<T>, &detail::acceptsName<T>))
            return;
        // `from` lives in shared memory that our own threads and other
        // processes go on writing (heartbeat, entries): read it a word at a
        // time with atomic loads, as every writer stores to it.
        if constexpr (sizeof(T) % sizeof(std::uint64_t) == 0 && alignof(T) >= alignof(std::uint64_t))
        {
            auto* src = reinterpret_cast<std::uint64_t*>(const_cast<T*>(&from));
            auto* dst = static_cast<std::uint64_t*>(mAddress);
            for (std::size_t i = 0; i < sizeof(T) / sizeof(std::uint64_t); ++i)
                dst[i] = std::atomic_ref<std::uint64_t>(src[i]).load(std::memory_order_relaxed);
        }
        else
        {
            std::memcpy(mAddress, static_cast<const void*>(&from), sizeof(T));
        }
    }

    ~ShmManagedCreateOpen() override
    {
        if (mAddress != nullptr)
        {
            if constexpr (!std::is_trivially_destructible_v<T>)
                std::destroy_at(get());
            detach();
        }
        const bool made = mShmId != -1;
        removeSegment();
        if constexpr (detail::keyFileGoesWithSegment<T>())
            if (made)
                removeKeyFile();
    }

    // Detaches without running ~T; destruction then only removes the
    // segment. For a record whose destructor would act on what others may
    // have written into it: the owner undoes what T made from its own copy.
    void detachWithoutDestroying() noexcept { detach(); }

    T* get() const noexcept { return static_cast<T*>(mAddress); }
    T* operator->() const noexcept { return get(); }
};

} // namespace LIPC
