/*
 * Implements bounded text copies for client ids and names, the double-buffered write and read of
 * client strings, and the copy, clear and offline-parameter access of client entries. Texts are
 * cut at their byte limit and the rest of the field is zero-filled, so a record copied into shared
 * memory carries no stale bytes after its text.
 */
#include "lipc/lipc_records_entry.h"

#include <algorithm>

namespace LIPC {

void ClientID::setTo(const char* text) noexcept
{
    std::memset(mText, 0, sizeof mText);
    if (text != nullptr)
        std::memcpy(mText, text, ::strnlen(text, kLength));
}

bool ClientID::isDefined() const noexcept
{
    // Comparing up to 64 characters includes the terminator of "Default", so an id such as
    // "DefaultX" counts as defined.
    return mText[0] != '\0' && std::strncmp(mText, "Default", kLength) != 0;
}

void SHMString::put(const char* text, int length) noexcept
{
    // Fills the buffer readers are not taking: with current() 0 it writes buffer 1, and readers
    // switch only at publish.
    const int next = 1 - current();
    char* buffer = mBuffers[next];
    std::size_t n = 0;
    // A null text or a length of 0 or less leaves n at 0, so an empty string is published.
    if (text != nullptr && length > 0)
        n = ::strnlen(text, std::min<std::size_t>(static_cast<std::size_t>(length), kMaxLength));
    if (n > 0)
        std::memcpy(buffer, text, n);
    // Each buffer has 128 bytes and n is at most 127, so at least one terminating zero always
    // follows the text.
    std::memset(buffer + n, 0, sizeof mBuffers[next] - n);
    publish(next);
}

std::string SHMString::get() const
{
    const char* buffer = mBuffers[current()];
    return std::string(buffer, ::strnlen(buffer, kMaxLength));
}

ClientEntry::ClientEntry() noexcept
{
    // Zero the whole record, padding included: it may be copied into shared
    // memory byte for byte.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
}

ClientEntry::ClientEntry(const ClientEntry& other) noexcept : ClientEntry()
{
    *this = other;
}

ClientEntry& ClientEntry::operator=(const ClientEntry& other) noexcept
{
    if (this == &other)
        return *this;
    mClientID = other.mClientID;
    mClientType = other.mClientType;
    mMode = other.mMode;
    mSendChannelCount = other.mSendChannelCount;
    mReturnChannelCount = other.mReturnChannelCount;
    std::memcpy(mClientName, other.mClientName, sizeof mClientName);
    // Goes through the atomic accessors because either entry may sit in shared memory that a peer
    // writes. mStrings are not copied.
    for (int i = 0; i < kOfflineParameterCount; ++i)
        setOfflineParameter(i, other.offlineParameter(i));
    return *this;
}

void ClientEntry::clear() noexcept
{
    mClientID.clear();
    // Zeroes bytes 68 up to mStrings at 656; the three bytes of padding after the id are not
    // touched.
    std::memset(reinterpret_cast<char*>(this) + offsetof(ClientEntry, mClientType), 0,
                offsetof(ClientEntry, mStrings) - offsetof(ClientEntry, mClientType));
}

void ClientEntry::setName(const char* name) noexcept
{
    std::memset(mClientName, 0, sizeof mClientName);
    if (name != nullptr)
        std::memcpy(mClientName, name, ::strnlen(name, kNameBytes));
}

float ClientEntry::offlineParameter(int index) const noexcept
{
    if (index < 0 || index >= kOfflineParameterCount)
        return 0.0f;
    return std::atomic_ref<float>(const_cast<float&>(mOfflineParameters[index])).load(std::memory_order_relaxed);
}

void ClientEntry::setOfflineParameter(int index, float value) noexcept
{
    if (index < 0 || index >= kOfflineParameterCount)
        return;
    std::atomic_ref<float>(mOfflineParameters[index]).store(value, std::memory_order_relaxed);
}

} // namespace LIPC
