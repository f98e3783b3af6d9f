#pragma once
// Named semaphores of the LIPC session.
//
// A Semaphore is a 260-byte record that lives in shared memory (or in the
// object that owns a private semaphore). Its creator derives the platform
// name from the full name; the session's parties open theirs by the names
// they derive themselves, so every party derives alike. A SemaphoreHandle is
// a process-local open handle on a record.
//
// Platform names: two full names share a semaphore only when they are equal
// (within the 127 characters a record keeps). A full name of letters,
// digits, '-', '_' and '.' (every name of the session is one) is its own
// platform name; any other becomes "~<FNV-1a 64 of the name, 16 hex>~"
// followed by up to 40 of its characters, those a name may not hold turned
// into '_'. The '~' keeps the two forms apart.
//
// Safety rules of this implementation:
// - A semaphore is created owner-only (0600) and exclusively. One that
//   already exists is opened only when it is a regular file of ours with no
//   group or other access and the size of a semaphore; anything else leaves
//   the handle empty.
// - The platform name read from a record is bounded and checked before use.
// - The file keeps the layout of the platform's sem_t (a 64-bit word: the
//   count in its low half, the waiters in its high half; then the futex
//   flags glibc reads), so a peer that opens it with sem_open still meets
//   us. Our side never reads the flags: the futex calls are made here, on
//   the count's word, as shared futexes. Whatever another party writes into
//   the file gives at most a wrong count; plausible() tells the owner when
//   the bytes hold what no party of the session can have posted.
// - A failed or interrupted wait is never taken for a post: EINTR is
//   retried, other errors are reported as failures (and logged to syslog at
//   warning priority, with the record's full name).
// - Every wait is bounded: timed waits block on the monotonic clock (no
//   helper thread, no polling, no stray count left behind after a time-out);
//   take() waits in bounded steps.
//
// Threading: the operations of one handle may be called from any thread;
// opening and closing the handle belong to its owner. tryTake(), release()
// and timedTake() neither allocate nor log, so the audio thread may use them.

#include "lipc/lipc_fault_guard.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace LIPC {

struct Semaphore
{
    static constexpr std::size_t kNameBytes = 128;
    // The platform name fills at most the record's field (NAME_MAX allows
    // far more); a full name beyond 127 characters is cut where the record
    // cuts it.
    static constexpr std::size_t kMaxSystemNameLength = kNameBytes - 1;
    // The records of this system hold 0 or 1; a record asking for more is
    // refused when opened.
    static constexpr unsigned kMaxInitialValue = 1;

    // Fills the record from the full name and unlinks any semaphore of the
    // derived platform name, so the next open creates it anew with the count.
    Semaphore(const char* name, unsigned initialValue);
    // Unlinks the platform name.
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Writes the derived platform name of `fullName` (at most 127 characters
    // and a zero byte) into out[0 .. kMaxSystemNameLength + 1).
    static void deriveSystemName(const char* fullName, char* out) noexcept;

    // The platform name as read from the record: empty when it is not
    // terminated within 127 characters or holds a character a name may not.
    std::string systemName() const;
    // The full name, at most 127 characters.
    std::string name() const;
    // Unlinks the platform semaphore when it is ours; true when one was
    // removed.
    bool unlink() const noexcept;
    // The same for the semaphore a record built from `fullName` names,
    // derived here: for an owner that must not trust what the record in
    // shared memory holds by now.
    static bool unlinkDerived(const std::string& fullName) noexcept;
    // An unlink that failed (a read-only /dev/shm) is remembered with the
    // file it meant; this tries each again while the name still names that
    // file. The number removed. Called on the owners' passes and stops.
    static int retryFailedUnlinks() noexcept;
    static std::size_t failedUnlinkCount() noexcept;

    char mSystemName[kNameBytes];  // platform name, at most 127 characters and a zero byte
    char mName[kNameBytes];        // full name, zero-padded; byte 127 always 0
    std::uint32_t mInitialValue;   // initial count
};

static_assert(sizeof(Semaphore) == 260);
static_assert(alignof(Semaphore) == 4);
static_assert(offsetof(Semaphore, mSystemName) == 0);
static_assert(offsetof(Semaphore, mName) == 128);
static_assert(offsetof(Semaphore, mInitialValue) == 256);

// Result of a take.
enum class WaitResult
{
    taken,    // one count was taken
    timedOut, // none available (try) or the deadline passed (timed)
    failed,   // the handle is empty or the platform reported an error
};

class SemaphoreHandle
{
public:
    // The size of the file behind a named semaphore (the platform's sem_t).
    static constexpr std::size_t kFileBytes = 32;
    // The largest count a post makes (the platform's SEM_VALUE_MAX).
    static constexpr std::uint32_t kMaxCount = 0x7fffffff;
    // Counts and waiters beyond these are no session's doing: damage.
    static constexpr std::uint32_t kMostPlausibleCount = 1u << 24;
    static constexpr std::uint32_t kMostPlausibleWaiters = 1u << 16;

    // Opens the semaphore the record names, creating it with the record's
    // initial count when it does not exist. Failures (logged) leave the
    // handle empty.
    explicit SemaphoreHandle(const Semaphore& record);
    // The same for the semaphore a record built from `fullName` with
    // `initialValue` names, derived here and never read from shared memory:
    // what a writer did to the record cannot turn the handle elsewhere.
    // existingOnly: a party that does not own the name never makes it (a
    // client opening the session's semaphores): the handle stays empty
    // until the owner has.
    enum class Opening
    {
        openOrCreate,
        existingOnly,
    };
    SemaphoreHandle(const std::string& fullName, unsigned initialValue, Opening opening = Opening::openOrCreate);
    // Closes the semaphore; never unlinks.
    ~SemaphoreHandle();

    SemaphoreHandle(const SemaphoreHandle&) = delete;
    SemaphoreHandle& operator=(const SemaphoreHandle&) = delete;

    bool isOpen() const noexcept { return mWord != nullptr; }
    // Why opening failed (an errno), 0 when open or not tried.
    int openError() const noexcept { return mOpenError; }
    // True once the semaphore's file lost its page under us (another party
    // shrank it): the handle now reaches nobody; its owner opens it anew.
    bool damaged() const noexcept { return mGuard.damaged(); }
    const std::string& name() const noexcept { return mName; }
    // True while the name still names the file this handle opened, whole
    // and as it was made (a regular file of ours, owner-only): false once
    // another party removed, replaced, shrank or re-moded it (the owner has
    // made, or will make, the semaphore again under the name).
    bool stillNamed() const noexcept;
    // True while the file's bytes hold what the session's parties can have
    // written: a count and waiters within bounds, the flags a sem_open peer
    // reads as they were made. False: damage, to be repaired like a removal.
    bool plausible() const noexcept;

    // Core operations: no allocation, no logging.
    WaitResult tryTake() noexcept;
    WaitResult take() noexcept;
    WaitResult timedTake(unsigned ms) noexcept;
    bool release() noexcept;
    // The count as it stands (a moment's view), -1 when it cannot be read.
    int count() const noexcept;
    // Sets the count to 0 at once (the waiters stay); how many it held,
    // at most kMaxCount. No allocation, no logging.
    int drain() noexcept;

    // The library's operations; each failure goes to syslog.
    bool wait();                 // true when a count was taken
    bool timed_wait(unsigned ms); // true when taken before the deadline
    bool try_wait();             // true when taken without blocking
    void post();
    // Takes counts without blocking until none is left; returns how many.
    int clear();

private:
    // Opens or creates the platform semaphore `systemName` (checked).
    void open(const std::string& systemName, unsigned initialValue);
    // Takes one count when there is one before the monotonic `deadline`.
    WaitResult takeBefore(const struct timespec& deadline) noexcept;
    // Logs a failed operation `what` (errno as the core operation left it).
    void logFailure(const char* what, int error) const;

    std::string mName;           // the record's full name, for messages
    std::string mFile;           // the file the platform keeps it in
    Opening mOpening = Opening::openOrCreate;
    std::uint64_t* mWord = nullptr; // count and waiters in the mapped file, null when opening failed
    void* mMapping = nullptr;       // the file's mapping (one page)
    int mOpenError = 0;
    dev_t mDev = 0;              // the file opened, for stillNamed()
    ino_t mIno = 0;
    FaultGuard mGuard; // the mapped page
};

// A bounded wait for one waiting thread at a time: true when another party
// posted before `ms` ran out, false on the time-out or a failure. A second
// concurrent wait on the same waiter is refused (logged at alert priority,
// sleeps `ms`, returns 0), as a helper that serves one waiter would.
class timed_posix_sema_waiter
{
public:
    timed_posix_sema_waiter() = default;
    timed_posix_sema_waiter(const timed_posix_sema_waiter&) = delete;
    timed_posix_sema_waiter& operator=(const timed_posix_sema_waiter&) = delete;

    int timed_wait(SemaphoreHandle& handle, int ms, const char* label);
    // True while a wait is in progress.
    bool busy() const noexcept { return mBusy.load(std::memory_order_acquire); }

private:
    std::atomic<bool> mBusy{false};
    std::mutex mMutex;              // guards the label of the wait in progress
    std::string mSemaphoreName;     // label of the wait in progress
    unsigned long mWaitingThread = 0;
};

} // namespace LIPC
