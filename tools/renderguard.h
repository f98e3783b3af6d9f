#pragma once
// What keeps our offline hosts (lv2render, vst3render) from leaving anything
// behind or half written:
// - the stop signals (SIGINT, SIGTERM, SIGHUP): the handler only records the
//   signal and passes SIGTERM on to a helper process; the render looks for it
//   between blocks and unwinds, so every file, folder and session it made is
//   removed in order by its owner, and main exits with 128 + signal;
// - a helper that ends with the process that started it;
// - output files written beside their name and renamed over it once whole, so
//   a failed or stopped render leaves an existing file as it was;
// - an input that can be read only once (standard input, a FIFO, a device)
//   kept in a file, so that a render and its helper read the same bytes.

#include <sys/types.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace qprender {

// Installs the handler of the stop signals (a signal ignored on entry, as
// under nohup, stays ignored). Without SA_RESTART: a read of a pipe that
// never ends, or an open of a FIFO no one writes, returns at the signal.
void catchStopSignals();

// The signal that asked the render to stop; 0 while none did.
int stopSignal();

// The process the handler passes SIGTERM to (0: none). Set once it runs, it
// is also told of a signal that came before.
void setHelper(pid_t pid);

// Thrown where a render sees a stop signal.
struct Stopped : std::runtime_error
{
    explicit Stopped(int signal);
    int signal;
};

// Throws Stopped when a stop signal came.
void stopIfAsked();

// `count` zeroed floats, made a few megabytes at a time with a stop check
// between: a render's whole output can be gigabytes, whose first touch
// takes many seconds on a busy machine.
std::vector<float> stoppableZeroes(size_t count);

// The line a stopped render prints, e.g. "stopped by SIGINT; nothing written".
std::string stoppedLine(int signal);

// Makes this process receive SIGTERM when the thread of `parent` that started
// it ends; false when `parent` is no longer this process's parent.
bool endWithParent(pid_t parent);

// A file that takes the place of `path` only once written whole. The bytes go
// to a temporary file beside it (its folder, so that the rename is atomic;
// the folder of the file a symbolic link names; its name cut short where the
// output's is near the longest the folder takes), made at the first write,
// which commit() renames over `path`; destroyed before that, it removes the
// temporary file and leaves `path` as it was. A device or FIFO (/dev/stdout)
// is written directly, and so is "-", standard output (refused when it is a
// terminal). Errors name the file and the reason (strerror and the errno's
// name).
class ReplacingFile
{
public:
    // Checks that the folder takes a file (one made and removed at once):
    // throws std::runtime_error when it is missing or cannot, before
    // anything is rendered.
    explicit ReplacingFile(const std::string& path);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Appends; "" when written, else why not.
    std::string write(const void* data, size_t bytes);
    // Copies the whole file `from` (read in pieces; a stop signal stops it).
    std::string copyFrom(const std::string& from);
    // Flushes it to the disk and renames it over the path.
    std::string commit();

    const std::string& path() const { return given; }

private:
    // Makes the temporary file (opens a device) unless it is open.
    std::string open();
    std::string why(const char* doing, int error) const;

    std::string given, target, temp;
    mode_t mode = 0600;
    int fd = -1;
    bool direct = false, done = false;
};

// True when `path` names this process's standard input: "-", /dev/stdin,
// /dev/fd/0, /proc/self/fd/0 or /proc/<its id>/fd/0. Such a path is read as
// "-" is: a helper (whose standard input is another) could not open it.
bool namesStandardInput(const std::string& path);

// True when a render reads `path` where it is (a regular file that is not
// standard input); false when it reads an InputCopy of it. Throws
// std::runtime_error naming why it cannot be read (a folder is refused by
// name).
bool readsInPlace(const std::string& path);

// An input that can be read only once (standard input, a FIFO, a device)
// kept in the file `folder`/input as it is read, so that a render and its
// helper read the same bytes. The caller reads the first bytes (keepUpTo a
// little), opens them as a sound file, refuses what is none at once, and
// keeps the rest only up to what a render can take: an endless input never
// fills the disk. Throws std::runtime_error naming why it cannot be read or
// kept, Stopped at a stop signal; the file goes with the folder.
class InputCopy
{
public:
    InputCopy(const std::string& path, const std::string& folder);
    ~InputCopy();
    InputCopy(const InputCopy&) = delete;
    InputCopy& operator=(const InputCopy&) = delete;

    // Reads until `bytes` are kept in all or the input ends; true when it
    // ended (everything is kept).
    bool keepUpTo(unsigned long long bytes);

    const std::string& file() const { return kept; }
    unsigned long long bytes() const { return keptBytes; }

private:
    std::string given, kept;
    int in = -1, out = -1;
    bool ended = false, ownsIn = false;
    unsigned long long keptBytes = 0;
};

// The first bytes InputCopy's caller keeps before it opens them as a sound
// file: enough for the headers of every format libsndfile reads.
inline constexpr unsigned long long kSniffBytes = 1ull << 20;

// Why a sound file at `path` could not be opened, for the line "cannot read
// NAME: <why>": the system's reason where it has one (a file this user may
// not read, a folder, a missing file), else `formatError` (libsndfile's, for
// a file it reads but does not recognise).
std::string unopenedWhy(const std::string& path, const std::string& formatError);

// The whole of a small file (a state), or std::runtime_error naming why not:
// a folder is refused by name, a read error by its reason.
std::string readWholeFile(const std::string& path);

// A whole number that the whole of `text` spells in decimal digits (no sign,
// blank, exponent or trailing character), up to `max`; -1 otherwise.
long long parseWhole(const std::string& text, long long max);

} // namespace qprender
