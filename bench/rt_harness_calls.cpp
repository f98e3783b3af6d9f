#include "rt_harness_calls.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace RtCalls {

namespace {

double WallUs() noexcept
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double CpuUs() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return 1e6 * static_cast<double>(ts.tv_sec) + 1e-3 * static_cast<double>(ts.tv_nsec);
}

long VoluntarySwitches() noexcept
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

long InvoluntarySwitches() noexcept
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

} // namespace

CCallClock::CCallClock() : fd(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}

CCallClock::~CCallClock()
{
    if (fd >= 0)
        close(fd);
}

double CCallClock::QueuedUs() const noexcept
{
    // "<on-CPU ns> <runqueue wait ns> <timeslices>"; the kernel writes the
    // file afresh for every read from its start.
    if (fd < 0)
        return 0;
    char text[96];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    char* end = nullptr;
    std::strtoull(text, &end, 10);
    return 1e-3 * static_cast<double>(std::strtoull(end, nullptr, 10));
}

void CCallClock::Start() noexcept
{
    from.queuedUs = QueuedUs();
    from.voluntary = VoluntarySwitches();
    from.cpuUs = CpuUs();
    from.wallUs = WallUs();
}

SCallTime CCallClock::Stop() noexcept
{
    const double wall = WallUs();
    const double cpu = CpuUs();
    const long voluntary = VoluntarySwitches();
    const double queued = QueuedUs();
    SCallTime t;
    t.wallMs = (wall - from.wallUs) / 1000.0;
    t.queuedMs = (queued - from.queuedUs) / 1000.0;
    t.blockedMs = std::max(0.0, (wall - from.wallUs) - (cpu - from.cpuUs) - (queued - from.queuedUs)) / 1000.0;
    t.sleeps = voluntary - from.voluntary;
    return t;
}

namespace {

// The kernel thread id of the calling thread.
pid_t ThisThread() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps in a futex (a mutex or a
// condition wait): the system call it is in, else its state.
bool AsleepInFutex(pid_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    if (FILE* f = std::fopen((task + "/syscall").c_str(), "r"))
    {
        long number = -1;
        const int read = std::fscanf(f, "%ld", &number);
        std::fclose(f);
        if (read == 1)
            return number == SYS_futex;
    }
    char state = '?';
    if (FILE* f = std::fopen((task + "/stat").c_str(), "r"))
    {
        // "pid (comm) state ...": the state follows the last ')'.
        char line[512];
        if (std::fgets(line, sizeof line, f) != nullptr)
            if (const char* close = std::strrchr(line, ')'); close != nullptr && close[1] == ' ')
                state = close[2];
        std::fclose(f);
    }
    return state == 'S';
}

// Polls `done` while the thread sleeps between looks (the event is another
// thread's; how long it takes is the machine's).
template <typename Done>
void WaitFor(Done&& done)
{
    while (!done())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// A call that sleeps on a mutex or a condition: another thread lets it go
// `holdMs` after it saw the call asleep.
SCallTime SleepingCall(bool condition, double holdMs)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    std::atomic<pid_t> caller{0};
    std::atomic<bool> holding{false};
    CCallClock clock;
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    std::thread holder([&] {
        std::unique_lock<std::mutex> held(mutex, std::defer_lock);
        if (!condition)
            held.lock();
        holding.store(true);
        WaitFor([&] { return caller.load() != 0 && AsleepInFutex(caller.load()); });
        const double from = WallUs();
        WaitFor([&] { return WallUs() - from >= 1000.0 * holdMs; });
        if (condition)
        {
            const std::lock_guard<std::mutex> guard(mutex);
            ready = true;
            cv.notify_one();
        }
        else
            held.unlock();
    });
    WaitFor([&] { return holding.load(); });
    SCallTime t;
    if (condition)
    {
        lock.lock();
        caller.store(ThisThread());
        t = clock.Time([&] { cv.wait(lock, [&] { return ready; }); });
        lock.unlock();
    }
    else
    {
        caller.store(ThisThread());
        t = clock.Time([&] {
            lock.lock();
            lock.unlock();
        });
    }
    holder.join();
    return t;
}

constexpr double kSpinBoundMs = 10000.0;

// A call that spins, on one core with `others` busy loops, until `spinMs`
// have passed and the scheduler has preempted it at least once.
SCallTime PreemptedCall(double spinMs, int others, bool& pinned)
{
    const int cpu = sched_getcpu();
    cpu_set_t before;
    CPU_ZERO(&before);
    pthread_getaffinity_np(pthread_self(), sizeof before, &before);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned = cpu >= 0 && pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> loops;
    for (int k = 0; k < others; ++k)
        loops.emplace_back([&] {
            if (pinned)
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            started.fetch_add(1);
            volatile unsigned long spins = 0;
            while (!stop.load(std::memory_order_relaxed))
                spins = spins + 1;
        });
    WaitFor([&] { return started.load() == others; });
    CCallClock clock;
    const SCallTime t = clock.Time([&] {
        const double from = WallUs();
        const long preempted = InvoluntarySwitches();
        volatile unsigned long spins = 0;
        for (;;)
        {
            for (int i = 0; i < 4096; ++i)
                spins = spins + 1;
            // Bounded in case the loops never share its core (no pinning):
            // then it proves less, which the row's runqueue time shows.
            const double spun = WallUs() - from;
            if (spun >= 1000.0 * spinMs && (InvoluntarySwitches() > preempted || spun >= 1000.0 * kSpinBoundMs))
                break;
        }
    });
    stop.store(true);
    for (auto& loop : loops)
        loop.join();
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    return t;
}

} // namespace

int CheckCalls(double blockMs)
{
    struct Row
    {
        const char* what;
        int kind; // 0: sleeps on a mutex, 1: on a condition, 2: spins, preempted
        bool blocked;
    };
    static const Row rows[] = {
        {"sleeps on a mutex held for 2 block periods", 0, true},
        {"sleeps on a condition notified after 2 block periods", 1, true},
        {"spins 2 block periods beside 3 busy loops on its core", 2, false},
    };
    CCallClock probe;
    if (!probe.TellsPreemption())
        std::printf("(no /proc/thread-self/schedstat: a runqueue wait counts as blocked)\n");
    int failed = 0;
    for (const Row& row : rows)
    {
        bool pinned = true;
        const SCallTime t =
            row.kind == 2 ? PreemptedCall(2.0 * blockMs, 3, pinned) : SleepingCall(row.kind == 1, 2.0 * blockMs);
        const bool over = t.blockedMs > blockMs;
        // The spinning call must also be one the wall-time measure fails:
        // else it proves nothing.
        const bool ok = over == row.blocked && (row.blocked || t.wallMs > blockMs);
        std::printf("%-55s wall %6.1f ms, runqueue %6.1f ms, blocked %6.1f ms, %ld sleeps: %s%s%s\n", row.what,
                    t.wallMs, t.queuedMs, t.blockedMs, t.sleeps, over ? "blocked beyond a block period" : "not blocked",
                    pinned ? "" : " (not pinned to one core)", ok ? "" : "  WRONG");
        failed += ok ? 0 : 1;
    }
    return failed == 0 ? 0 : 1;
}

} // namespace RtCalls
