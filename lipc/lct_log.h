#pragma once
// The one log function of the plug-in and the graph host.
//
// Lct::Log writes one line:
//   "2016-04-12 10:15:02.004311 <ERRO> shmKey message\n"
// local time with microseconds, the level tag, the caller's operation name
// and a blank when one is given, then the message. INFO goes to standard
// output; WARN and ERRO go to standard error and to syslog at warning
// priority. Lines are built in fixed buffers on the caller's stack (512
// bytes; longer messages are cut) and handed to each sink in one write, so
// any thread may log. The audio thread never does.

#include <cstddef>

namespace Lct {

// A fixed type: any number is a level Log takes (one it does not know is
// printed without a tag, on the error path).
enum eLogLevel : int
{
    INFO = 0,
    WARN = 1,
    ERRO = 2,
};

// Capacity of the message and of the whole line, terminator included.
inline constexpr std::size_t kLogLineBytes = 512;

// Writes one line (see above). `where` may be null. A level other than INFO,
// WARN or ERRO gets no tag and goes where WARN goes.
void Log(eLogLevel level, const char* where, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Writes "(where) message\n" to standard error and flushes it.
void debugLog(const char* where, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Where lines go. The defaults write to stdout, stderr and syslog(3); tests
// and tools may install their own. Each function receives one complete,
// zero-terminated line (its length without the terminator given as well).
struct LogSinks
{
    void (*toStdout)(const char* line, std::size_t length);
    void (*toStderr)(const char* line, std::size_t length);
    void (*toSyslog)(int priority, const char* line); // priority as syslog(3)
};

// Builds the line Log writes for a message made at the given time (seconds
// since the epoch, shown in local time, and microseconds). The result is cut
// to fit `line` and always ends with a newline; returns its length.
std::size_t formatLogLine(char (&line)[kLogLineBytes], int level, const char* where, const char* message,
                          long seconds, long microseconds) noexcept;

// Installs `sinks` (null: the defaults) and returns the ones that were in
// place. The object must outlive its use; install before threads log.
const LogSinks* setLogSinks(const LogSinks* sinks) noexcept;

} // namespace Lct
