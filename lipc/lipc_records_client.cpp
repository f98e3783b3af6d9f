/*
 * ClientBuffer is a client's record: its bounded id, two named semaphores built from that id, a
 * ring of block times and a keep-alive stamp kept as UTC text. The ring has one pusher and one
 * popper. Its two indices are read and written through atomic_ref, and each is range-checked
 * before it is used to index. keepAlive writes the stamp while holding the keep-alive semaphore,
 * and isAlive copies it out under a timed wait. The constructor zeroes every field before its
 * first keepAlive, so an unrefreshed stamp reads as empty text.
 */
#include "lipc/lipc_records_client.h"

#include <atomic>
#include <cstring>
#include <string>

namespace LIPC {

namespace {

// A null name yields the suffix alone, and a name is cut at ClientID::kLength chars so the
// semaphore names stay tied to the id the record keeps.
std::string boundedWithSuffix(const char* name, const char* suffix)
{
    // Bounded like the id the record keeps.
    return std::string(name != nullptr ? name : "", name != nullptr ? ::strnlen(name, ClientID::kLength) : 0) + suffix;
}

std::int32_t loadIndex(const std::int32_t& index, std::memory_order order) noexcept
{
    // atomic_ref needs a non-const reference, so const is cast away here. The call only loads.
    return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(index)).load(order);
}

void storeIndex(std::int32_t& index, std::int32_t value) noexcept
{
    std::atomic_ref<std::int32_t>(index).store(value, std::memory_order_release);
}

bool isRingIndex(std::int32_t i) noexcept
{
    return i >= 0 && i < ClientBuffer::kRingSize;
}

} // namespace

ClientBuffer::ClientBuffer(const char* name)
    : mClientMustDisconnect(boundedWithSuffix(name, kMustDisconnectSuffix).c_str(), 0),
      mKeepAliveTimestampMutex(boundedWithSuffix(name, kKeepAliveSuffix).c_str(), 1)
{
    mClientID.setTo(name);
    std::memset(mPadding0, 0, sizeof mPadding0);
    mClientType = 0;
    mMode = 0;
    std::memset(mReserved, 0, sizeof mReserved);
    mReadIndex = 0;
    mWriteIndex = 0;
    std::memset(mBlockTimes, 0, sizeof mBlockTimes);
    std::memset(mKeepAliveTimestamp, 0, sizeof mKeepAliveTimestamp);
    std::memset(mPadding1, 0, sizeof mPadding1);
    keepAlive();
}

ClientBuffer::~ClientBuffer()
{
    SemaphoreHandle mustDisconnect(mClientMustDisconnect);
    mustDisconnect.clear(); // logs "(zero) clear ERROR" when it cannot be opened
    // The two records' destructors then unlink the keep-alive guard and
    // ClientMustDisconnect, in that order.
}

bool ClientBuffer::pushBlockTime(std::int64_t t) noexcept
{
    const std::int32_t w = loadIndex(mWriteIndex, std::memory_order_relaxed);
    const std::int32_t r = loadIndex(mReadIndex, std::memory_order_acquire);
    if (!isRingIndex(w) || !isRingIndex(r))
        return false;
    // One slot always stays empty so that full and empty differ: with r at 0 and w at kRingSize -
    // 1, next wraps to 0, which equals r, so the push is refused and the ring holds at most
    // kRingSize - 1 times.
    const std::int32_t next = (w + 1) % kRingSize;
    if (next == r)
        return false;
    // The time is stored before the release store of the index, so a popper that acquires the new
    // index also sees the time.
    mBlockTimes[w] = t;
    storeIndex(mWriteIndex, next);
    return true;
}

bool ClientBuffer::popBlockTime(std::int64_t& t) noexcept
{
    const std::int32_t r = loadIndex(mReadIndex, std::memory_order_relaxed);
    const std::int32_t w = loadIndex(mWriteIndex, std::memory_order_acquire);
    if (!isRingIndex(w) || !isRingIndex(r) || r == w)
        return false;
    t = mBlockTimes[r];
    // The time is copied out before the slot is handed back to the pusher.
    storeIndex(mReadIndex, (r + 1) % kRingSize);
    return true;
}

int ClientBuffer::readIndex() const noexcept
{
    return loadIndex(mReadIndex, std::memory_order_acquire);
}

int ClientBuffer::writeIndex() const noexcept
{
    return loadIndex(mWriteIndex, std::memory_order_acquire);
}

bool ClientBuffer::formatStamp(std::time_t t, char* out, std::size_t outBytes) noexcept
{
    std::tm utc{};
    if (outBytes < kStampLength + 1 || ::gmtime_r(&t, &utc) == nullptr)
        return false;
    // strftime counts the characters it wrote without the terminator, so a year of another width,
    // or a truncated result, fails this check.
    return std::strftime(out, outBytes, "%Y%m%dT%H%M%S", &utc) == kStampLength;
}

bool ClientBuffer::parseStamp(const char* text, std::time_t& t) noexcept
{
    // strnlen is bounded by kStampBytes, so an unterminated field is never read past its end.
    if (text == nullptr || ::strnlen(text, kStampBytes) != kStampLength || text[8] != 'T')
        return false;
    int digits[14];
    int k = 0;
    for (std::size_t i = 0; i < kStampLength; ++i)
    {
        if (i == 8)
            continue;
        if (text[i] < '0' || text[i] > '9')
            return false;
        digits[k++] = text[i] - '0';
    }
    std::tm utc{};
    utc.tm_year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3] - 1900;
    utc.tm_mon = digits[4] * 10 + digits[5] - 1;
    utc.tm_mday = digits[6] * 10 + digits[7];
    utc.tm_hour = digits[8] * 10 + digits[9];
    utc.tm_min = digits[10] * 10 + digits[11];
    utc.tm_sec = digits[12] * 10 + digits[13];
    // A seconds value of 60 allows a leap second. Day 31 is accepted in every month, and timegm
    // carries it over into the next month.
    if (utc.tm_mon < 0 || utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 || utc.tm_min > 59
        || utc.tm_sec > 60)
        return false;
    t = ::timegm(&utc);
    return true;
}

void ClientBuffer::keepAlive()
{
    SemaphoreHandle guard(mKeepAliveTimestampMutex);
    // When the guard is already held, this refresh is skipped instead of waiting for it.
    if (!guard.try_wait())
        return;
    char stamp[kStampBytes] = {};
    if (formatStamp(std::time(nullptr), stamp, sizeof stamp))
        std::memcpy(mKeepAliveTimestamp, stamp, sizeof stamp);
    guard.post();
}

int ClientBuffer::isAlive() const
{
    return isAlive(std::time(nullptr));
}

int ClientBuffer::isAlive(std::time_t now) const
{
    SemaphoreHandle guard(mKeepAliveTimestampMutex);
    if (!guard.timed_wait(kAliveWaitMS))
        return eAliveUnknown;
    // The extra zero byte terminates the copy even when the stored stamp fills all kStampBytes.
    char stamp[kStampBytes + 1] = {};
    std::memcpy(stamp, mKeepAliveTimestamp, kStampBytes);
    guard.post();
    std::time_t then = 0;
    // A stamp that was never written, or is unreadable, counts as stale.
    if (!parseStamp(stamp, then))
        return eStale;
    // A stamp dated after `now` gives a negative age and so counts as alive.
    return (now - then < kAliveWindowSeconds) ? eAlive : eStale;
}

} // namespace LIPC
