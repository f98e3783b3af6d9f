#pragma once
// Client identifier, double-buffered string and client entry: the records of
// one client inside the session segment, also used as process-local values.
//
// Layouts are part of the session format (x86-64, little-endian) and are
// checked below. Records read in place from shared memory are untrusted:
// texts are read bounded and terminated, indexes are checked. Fields that a
// peer may change while we read them go through the accessors, which use
// atomic loads and stores at the field's own offset.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace LIPC {

// A four-character client type such as "KBUS", packed as the multi-character
// constant 'KBUS' is: first character in the highest byte.
constexpr std::int32_t fourCC(const char (&code)[5]) noexcept
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24
                                     | static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16
                                     | static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8
                                     | static_cast<std::uint32_t>(static_cast<unsigned char>(code[3])));
}

// A client identifier: 64 characters and a terminating zero. The empty id and
// "Default" mean no client. Comparisons use at most 64 characters.
struct ClientID
{
    static constexpr std::size_t kLength = 64;

    ClientID() noexcept { clear(); }
    ClientID(const char* text) noexcept { setTo(text); } // implicit: ids are written as text
    ClientID(const std::string& text) noexcept { setTo(text.c_str()); }
    ClientID(const ClientID& other) noexcept { setTo(other.mText); }
    ClientID& operator=(const ClientID& other) noexcept
    {
        setTo(other.mText);
        return *this;
    }

    void clear() noexcept { std::memset(mText, 0, sizeof mText); }
    // Copies at most 64 characters and terminates.
    void setTo(const char* text) noexcept;

    // Not empty and not "Default".
    bool isDefined() const noexcept;

    // The text up to its first zero byte, at most 64 characters.
    std::string_view view() const noexcept { return std::string_view(mText, ::strnlen(mText, kLength)); }
    std::string str() const { return std::string(view()); }
    // Terminated for ids made or copied in this process; an id read in place
    // from shared memory is copied first (a copy always terminates).
    const char* c_str() const noexcept { return mText; }

    bool operator==(const ClientID& other) const noexcept { return std::strncmp(mText, other.mText, kLength) == 0; }
    bool operator==(const char* other) const noexcept { return other != nullptr && std::strncmp(mText, other, kLength) == 0; }
    bool operator<(const ClientID& other) const noexcept { return std::strncmp(mText, other.mText, kLength) < 0; }

    char mText[kLength + 1];
};

static_assert(std::is_standard_layout_v<ClientID>);
static_assert(sizeof(ClientID) == 65 && alignof(ClientID) == 1);

// A double-buffered array: the writer fills the buffer that is not current
// and then publishes its index; readers never lock. One writer per record.
//
// The first 8 bytes hold what other builds keep as the object header of a
// class with a virtual destructor; we write zero there and never read it, so
// no process-local pointer ever lands in shared memory.
template <typename T, std::size_t N, std::size_t B>
struct SHMArray
{
    static_assert(B == 2, "double-buffered");

    // The buffer readers take; a stored index other than 0 or 1 counts as 0.
    int current() const noexcept
    {
        const int i = std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(mCurrent)).load(std::memory_order_acquire);
        return (i == 1) ? 1 : 0;
    }
    void publish(int index) noexcept { std::atomic_ref<std::int32_t>(mCurrent).store(index, std::memory_order_release); }

    std::uint64_t mTypeHeader; // kept for the layout; zero, never read
    T mBuffers[B][N];          // the two buffers
    std::int32_t mCurrent;     // 0 or 1: the buffer readers take
    std::int32_t mPadding;
};

// Client string: at most 127 characters, cut beyond.
struct SHMString : SHMArray<char, 128, 2>
{
    static constexpr std::size_t kMaxLength = 127;

    SHMString() noexcept { clear(); }
    SHMString(const SHMString&) = delete;
    SHMString& operator=(const SHMString&) = delete;

    // Empties both buffers and makes buffer 0 current.
    void clear() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
    // Writes at most min(length, 127) characters of text (stopping at a zero
    // byte) into the buffer that is not current, terminates it and publishes it.
    void put(const char* text, int length) noexcept;
    // The current text, bounded and terminated.
    std::string get() const;
};

static_assert(std::is_standard_layout_v<SHMString>);
static_assert(sizeof(SHMString) == 272 && alignof(SHMString) == 8);
static_assert(offsetof(SHMString, mTypeHeader) == 0);
static_assert(offsetof(SHMString, mBuffers) == 8);
static_assert(offsetof(SHMString, mCurrent) == 264);

// A client's record in the session (1472 bytes) and its process-local copy.
struct ClientEntry
{
    static constexpr int kOfflineParameterCount = 128;
    static constexpr int kStringCount = 3;
    static constexpr std::size_t kNameBytes = 64;

    // Interface of a scan over entries: return false to stop.
    struct Predicate
    {
        virtual ~Predicate() = default;
        virtual bool test(const ClientEntry& entry) = 0;
    };

    ClientEntry() noexcept;
    // Copies id, type, mode, counts, name and offline parameters; the copy's
    // strings start empty.
    ClientEntry(const ClientEntry& other) noexcept;
    // As the copy, but the strings of this entry stay as they are.
    ClientEntry& operator=(const ClientEntry& other) noexcept;

    // Empties the id and zeroes bytes 68 to 655; the strings stay.
    void clear() noexcept;

    bool operator==(const ClientEntry& other) const noexcept { return mClientID == other.mClientID; }
    bool operator<(const ClientEntry& other) const noexcept { return mClientID < other.mClientID; }

    bool isFree() const noexcept { return !mClientID.isDefined(); }
    // The display name, at most 64 characters.
    std::string name() const { return std::string(mClientName, ::strnlen(mClientName, kNameBytes)); }
    // Copies at most 64 characters; a shorter name is followed by zero bytes.
    void setName(const char* name) noexcept;

    // Offline parameters: relaxed atomic 32-bit accesses (the host and the
    // client write them without a lock). Out-of-range indexes read 0 and
    // write nothing.
    float offlineParameter(int index) const noexcept;
    void setOfflineParameter(int index, float value) noexcept;

    ClientID mClientID;                                 // free when empty or "Default"
    char mPadding0[3];
    std::int32_t mClientType;                           // four-character code
    char mClientName[kNameBytes];                       // display name, not always terminated
    std::int32_t mMode;                                 // eClientMode bits
    std::uint16_t mSendChannelCount;
    std::uint16_t mReturnChannelCount;
    float mOfflineParameters[kOfflineParameterCount];
    SHMString mStrings[kStringCount];
};

static_assert(std::is_standard_layout_v<ClientEntry>);
static_assert(sizeof(ClientEntry) == 1472 && alignof(ClientEntry) == 8);
static_assert(offsetof(ClientEntry, mClientID) == 0);
static_assert(offsetof(ClientEntry, mClientType) == 68);
static_assert(offsetof(ClientEntry, mClientName) == 72);
static_assert(offsetof(ClientEntry, mMode) == 136);
static_assert(offsetof(ClientEntry, mSendChannelCount) == 140);
static_assert(offsetof(ClientEntry, mReturnChannelCount) == 142);
static_assert(offsetof(ClientEntry, mOfflineParameters) == 144);
static_assert(offsetof(ClientEntry, mStrings) == 656);
static_assert(std::atomic_ref<float>::is_always_lock_free && std::atomic_ref<std::int32_t>::is_always_lock_free);

} // namespace LIPC
