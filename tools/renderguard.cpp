/*
 * Records stop signals in lock-free atomics that the render polls through stopIfAsked, which
 * throws Stopped so that owners unwind; each blocking call interrupted by a signal (EINTR) checks
 * it before retrying. ReplacingFile writes to a hidden temporary beside its target, made lazily by
 * open() at the first write, and commit() flushes, closes and renames it over the target, while
 * the destructor removes an uncommitted temporary; devices, FIFOs and "-" are written directly.
 * InputCopy copies a once-readable input into a file, up to a byte limit that each call may raise.
 * The rest are small helpers: error text with errno names, standard-input path tests, whole-file
 * reading and strict decimal parsing.
 */
#include "renderguard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qprender {

namespace {

// Zero until the first stop signal; then that signal's number, which later signals do not replace.
std::atomic<int> stopSeen{0};
// The helper to forward SIGTERM to; the handler calls kill only for a value above 0.
std::atomic<pid_t> helperPid{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the handler touches only lock-free atomics");

// Runs in signal context, so it touches only the lock-free atomics, kill and errno; errno is saved
// and restored so the interrupted code sees its own value.
extern "C" void onStopSignal(int signal)
{
    const int saved = errno;
    int none = 0;
    // The compare-exchange keeps the first signal: a SIGINT after a SIGTERM leaves SIGTERM
    // recorded.
    stopSeen.compare_exchange_strong(none, signal);
    if (const pid_t helper = helperPid.load(); helper > 0)
        ::kill(helper, SIGTERM);
    errno = saved;
}

// strerror's message followed, where the C library knows one, by the errno constant's name, e.g.
// "No such file or directory (ENOENT)".
std::string errorText(int error)
{
    std::string text = std::strerror(error);
    if (const char* name = ::strerrorname_np(error))
        text += std::string(" (") + name + ")";
    return text;
}

// A bare name such as "out.wav" has an empty parent, so "." stands for the current folder.
std::string folderOf(const std::string& path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Writes all of `bytes`; the errno of a failed write, else 0.
int writeAll(int fd, const char* data, size_t bytes)
{
    while (bytes > 0)
    {
        // write may take fewer bytes than asked; the loop moves past what it took and asks again
        // for the rest.
        const ssize_t n = ::write(fd, data, bytes);
        if (n < 0)
        {
            // Without SA_RESTART a signal interrupts write with EINTR: a stop throws Stopped from
            // here, any other signal just retries.
            if (errno == EINTR)
            {
                stopIfAsked();
                continue;
            }
            return errno;
        }
        data += n;
        bytes -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

void catchStopSignals()
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    {
        struct sigaction old
        {
        };
        // The current disposition is read without changing it (a null new action); when that query
        // fails, the handler is installed anyway.
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action
        {
        };
        action.sa_handler = onStopSignal;
        // An empty mask leaves the other stop signals unblocked in the handler; if they nest, the
        // compare-exchange still keeps the first.
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(signal, &action, nullptr);
    }
}

int stopSignal() { return stopSeen.load(); }

// Either order is covered: a handler that runs after the store sends SIGTERM itself, and one that
// ran before it is caught by the check below.
void setHelper(pid_t pid)
{
    helperPid.store(pid);
    // A signal whose handler ran before the store did not reach the helper.
    if (pid > 0 && stopSeen.load() != 0)
        ::kill(pid, SIGTERM);
}

// The message is stoppedLine's text, so what() gives e.g. "stopped by SIGTERM; nothing written".
Stopped::Stopped(int s) : std::runtime_error(stoppedLine(s)), signal(s) {}

void stopIfAsked()
{
    if (const int signal = stopSignal(); signal != 0)
        throw Stopped(signal);
}

std::vector<float> stoppableZeroes(size_t count)
{
    constexpr size_t kStep = size_t{1} << 22; // 16 MiB of floats
    std::vector<float> buffer;
    // The reserve allocates the whole count at once without zeroing it; each resize then writes
    // zeroes to the next 1<<22 floats, so 10 million floats take three steps: 4194304, 8388608,
    // 10000000.
    buffer.reserve(count);
    while (buffer.size() < count)
    {
        stopIfAsked();
        buffer.resize(std::min(count, buffer.size() + kStep), 0.0f);
    }
    return buffer;
}

// sigabbrev_np gives the name without "SIG" (e.g. "INT"), or null for an unknown number, which is
// then printed as the number.
std::string stoppedLine(int signal)
{
    const char* name = ::sigabbrev_np(signal);
    return std::string("stopped by ") + (name != nullptr ? std::string("SIG") + name : std::to_string(signal))
           + "; nothing written";
}

bool endWithParent(pid_t parent)
{
    // Set first, then checked: a parent that ended in between is seen here.
    return ::prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && ::getppid() == parent;
}

// given keeps the path as typed, for messages; target becomes the regular file to replace; temp is
// non-empty only while a temporary file exists.
ReplacingFile::ReplacingFile(const std::string& path) : given(path), target(path)
{
    if (path == "-")
    {
        // Standard output: the WAV file's sizes lead it, so a pipe takes it
        // as it comes; a terminal would show the bytes.
        direct = true;
        // F_GETFL fails (EBADF) when descriptor 1 is closed.
        if (::fcntl(1, F_GETFL) < 0)
            throw std::runtime_error("cannot write - (standard output): it is closed");
        if (::isatty(1) != 0)
            throw std::runtime_error("cannot write - (standard output): it is a terminal; send it to a pipe or a file");
        return;
    }
    struct stat st
    {
    };
    // stat follows symbolic links, so a link to a folder is refused as a folder and a link to a
    // regular file is replaced through the name it resolves to.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        throw std::runtime_error("cannot write " + given + ": it is a folder");
    if (exists && !S_ISREG(st.st_mode))
    {
        // A pipe or device has no folder to put a file beside it in.
        direct = true;
        // Only permission is checked here; the device or FIFO itself is opened at the first write.
        if (::access(path.c_str(), W_OK) != 0)
            throw std::runtime_error(why("cannot write", errno));
        return;
    }
    if (exists)
        if (char* real = ::realpath(path.c_str(), nullptr))
        {
            target = real; // replace the file a link names, not the link
            std::free(real);
        }
    // The mode an existing file has, else the one a new file gets.
    if (exists)
        mode = st.st_mode & 07777;
    else
    {
        // The umask can be read only by setting it, so it is set to 0 and at once put back; a mask
        // of 022 gives mode 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // A name longer than the folder takes is refused now, not at the rename.
    const std::string folder = folderOf(target);
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // pathconf returns -1 when the folder has no limit or the query fails; the length check is
    // then skipped.
    if (longest > 0 && std::filesystem::path(target).filename().string().size() > static_cast<size_t>(longest))
        throw std::runtime_error(why("cannot write", ENAMETOOLONG));
    // The folder takes a file now: made and removed at once, so that a
    // render killed outright leaves nothing beside the output.
    if (const std::string failure = open(); !failure.empty())
        throw std::runtime_error(failure);
    ::close(fd);
    // Reset so that open() at the first write makes a fresh temporary.
    fd = -1;
    ::unlink(temp.c_str());
    // An empty temp tells commit and the destructor that no temporary file exists.
    temp.clear();
}

// After commit, fd is -1 and temp is empty, so nothing is done; before it, the temporary goes and
// the target stays as it was.
ReplacingFile::~ReplacingFile()
{
    if (fd >= 0)
        ::close(fd);
    if (!temp.empty())
        ::unlink(temp.c_str());
}

std::string ReplacingFile::open()
{
    // Already open: every write after the first reuses the same descriptor.
    if (fd >= 0)
        return {};
    // After commit the object is spent; a later write returns this error instead of making a new
    // temporary.
    if (done)
        return "cannot write " + given + ": it is closed";
    if (direct && given == "-")
    {
        // A duplicate numbered 3 or above with close-on-exec, so commit's close leaves descriptor
        // 1 open and a helper does not inherit the copy.
        fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        return fd >= 0 ? std::string() : why("cannot write", errno);
    }
    if (direct)
    {
        // No O_CREAT, as the device or FIFO exists already; opening a FIFO for writing waits for a
        // reader, and a stop signal ends that wait.
        while ((fd = ::open(given.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)) < 0 && errno == EINTR)
            stopIfAsked();
        return fd >= 0 ? std::string() : why("cannot write", errno);
    }
    const std::string folder = folderOf(target);
    // "." + name + ".XXXXXX", the name cut short where that would pass the
    // longest name the folder takes.
    std::string name = std::filesystem::path(target).filename().string();
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // 8 is the length of the leading "." plus ".XXXXXX": with a limit of 255, a 250-character name
    // is cut to 247, giving a 255-character temporary name. A limit of 8 or less, or -1, is taken
    // as 255.
    const size_t limit = longest > 8 ? static_cast<size_t>(longest) : 255;
    if (name.size() + 8 > limit)
        name.resize(limit - 8);
    temp = folder + "/." + name + ".XXXXXX";
    // mkostemp fills in the X's of temp's buffer in place and creates the file exclusively with
    // mode 0600.
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
    {
        const int error = errno;
        temp.clear();
        return "cannot write " + given + ": its folder " + folder + ": " + errorText(error);
    }
    ::fchmod(fd, mode);
    return {};
}

std::string ReplacingFile::why(const char* doing, int error) const
{
    // "-" is shown as "- (standard output)" so the message names what was written to.
    return std::string(doing) + " " + (given == "-" ? std::string("- (standard output)") : given) + ": "
           + errorText(error);
}

std::string ReplacingFile::write(const void* data, size_t bytes)
{
    if (const std::string failure = open(); !failure.empty())
        return failure;
    // Short writes are completed inside writeAll; only an error other than EINTR ends it early.
    const int error = writeAll(fd, static_cast<const char*>(data), bytes);
    return error == 0 ? std::string() : why("cannot write", error);
}

std::string ReplacingFile::copyFrom(const std::string& from)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return "cannot read " + from + ": " + errorText(errno);
    std::string result;
    char buffer[1 << 16];
    for (;;)
    {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        // On EINTR with no stop recorded the read is retried; with one, the input is closed before
        // Stopped is thrown so its descriptor does not outlive the unwind.
        if (n < 0 && errno == EINTR)
        {
            if (stopSignal() == 0)
                continue;
            ::close(in);
            stopIfAsked();
        }
        if (n < 0)
        {
            result = "cannot read " + from + ": " + errorText(errno);
            break;
        }
        if (n == 0)
            break;
        // Each piece goes through write(), so the first piece also makes the temporary file.
        if (result = write(buffer, static_cast<size_t>(n)); !result.empty())
            break;
    }
    ::close(in);
    return result;
}

// Flush, then close, then rename, so the name never points at a partly written file. done is set
// even when close fails, so a failed commit cannot be repeated.
std::string ReplacingFile::commit()
{
    if (const std::string failure = open(); !failure.empty())
        return failure;
    // A direct target skips fsync and the rename; only its close can fail below.
    if (!direct && ::fsync(fd) != 0)
        return why("cannot write", errno);
    const int closed = ::close(fd);
    // errno is taken at once, before anything else can change it.
    const int error = errno;
    fd = -1;
    done = true;
    if (closed != 0)
        return why("cannot write", error);
    if (direct)
        return {};
    // rename replaces the target atomically within one folder; on failure temp stays set, so the
    // destructor removes the temporary.
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return why("cannot write", errno);
    temp.clear();
    return {};
}

std::string unopenedWhy(const std::string& path, const std::string& formatError)
{
    // Standard input has no file of its own to ask about, so the format error stands.
    if (namesStandardInput(path))
        return formatError;
    struct stat st = {};
    // A stat failure such as ENOENT is the reason given instead of the format error.
    if (::stat(path.c_str(), &st) != 0)
        return errorText(errno);
    if (S_ISDIR(st.st_mode))
        return "it is a folder, not a sound file";
    // Only a regular file: a FIFO's open would wait for a writer.
    if (S_ISREG(st.st_mode))
    {
        // The open tests read permission: when it succeeds the file is readable, and libsndfile's
        // reason stands.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errorText(errno);
        ::close(fd);
    }
    return formatError;
}

bool namesStandardInput(const std::string& path)
{
    if (path == "-" || path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0")
        return true;
    // The form with the process id is built at call time, e.g. "/proc/4242/fd/0" for process 4242.
    return path == "/proc/" + std::to_string(::getpid()) + "/fd/0";
}

bool readsInPlace(const std::string& path)
{
    if (namesStandardInput(path))
        return false;
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot read " + path + ": " + errorText(errno));
    if (S_ISDIR(st.st_mode))
        throw std::runtime_error("cannot read " + path + ": it is a folder, not a sound file");
    // A FIFO, device or socket gives false and is read through an InputCopy.
    return S_ISREG(st.st_mode);
}

// kept is a fixed name in folder, so O_EXCL makes a second InputCopy in the same folder fail.
InputCopy::InputCopy(const std::string& path, const std::string& folder) : given(path), kept(folder + "/input")
{
    // Descriptor 0 is read but not owned, so the destructor leaves it open.
    if (namesStandardInput(path))
        in = 0;
    else
    {
        // A FIFO's open waits for a writer; a stop signal ends the wait.
        while ((in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        {
            if (errno != EINTR)
                throw std::runtime_error("cannot read " + path + ": " + errorText(errno));
            stopIfAsked();
        }
        ownsIn = true;
    }
    // O_EXCL refuses an existing file and 0600 keeps the copy to this user.
    out = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
    {
        const int error = errno;
        if (ownsIn)
            ::close(in);
        throw std::runtime_error("cannot keep " + path + " in " + kept + ": " + errorText(error));
    }
}

InputCopy::~InputCopy()
{
    if (ownsIn)
        ::close(in);
    if (out >= 0)
        ::close(out);
}

// Never rereads: keptBytes and ended carry over, so a call with a higher limit continues where the
// last stopped, and one with a lower limit reads nothing.
bool InputCopy::keepUpTo(unsigned long long bytes)
{
    char buffer[1 << 16];
    while (!ended && keptBytes < bytes)
    {
        // Each read asks for at most the room left below the limit, so keptBytes never passes it:
        // with 70000 kept of 100000 it asks for 30000, not 65536.
        const size_t want = static_cast<size_t>(std::min<unsigned long long>(sizeof buffer, bytes - keptBytes));
        const ssize_t n = ::read(in, buffer, want);
        if (n == 0)
        {
            ended = true;
            break;
        }
        if (n < 0)
        {
            if (errno == EINTR)
            {
                stopIfAsked();
                continue;
            }
            throw std::runtime_error("cannot read " + given + ": " + errorText(errno));
        }
        if (const int error = writeAll(out, buffer, static_cast<size_t>(n)); error != 0)
            throw std::runtime_error("cannot keep " + given + " in " + kept + ": " + errorText(error));
        keptBytes += static_cast<unsigned long long>(n);
    }
    // Checked once more after the loop, so a signal during the last read still stops the render.
    stopIfAsked();
    // False means the limit was reached and more may follow; true only after a read returned 0.
    return ended;
}

std::string readWholeFile(const std::string& path)
{
    int fd = -1;
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR)
        stopIfAsked();
    if (fd < 0)
        throw std::runtime_error("cannot read " + path + ": " + errorText(errno));
    struct stat st
    {
    };
    // Opening a folder read-only succeeds on Linux, and reading it would fail with EISDIR, so it
    // is refused here by name.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    {
        ::close(fd);
        throw std::runtime_error("cannot read " + path + ": it is a folder, not a file");
    }
    std::string text;
    char buffer[1 << 16];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
        {
            text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
        {
            if (stopSignal() == 0)
                continue;
            ::close(fd);
            stopIfAsked();
        }
        // errno is saved before close can change it; this point is reached at the end of the file
        // (n is 0) or on a read error.
        const int error = errno;
        ::close(fd);
        if (n < 0)
            throw std::runtime_error("cannot read " + path + ": " + errorText(error));
        return text;
    }
}

long long parseWhole(const std::string& text, long long max)
{
    // At most 18 digits keep value * 10 + digit inside long long: 999999999999999999 is below
    // 2^63. "-5", "1e3", " 7" and "" give -1; "0012" gives 12.
    if (text.empty() || text.size() > 18)
        return -1;
    long long value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    // A negative max makes every text give -1.
    return value <= max ? value : -1;
}

} // namespace qprender
