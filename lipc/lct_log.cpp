/*
 * Builds one timestamped, level-tagged log line per call in fixed stack buffers and hands it to a
 * table of replaceable output functions. Log formats the message with vsnprintf, formatLogLine
 * prefixes local time with microseconds and the tag, and the level picks the sinks: INFO goes to
 * stdout, anything else to stderr and syslog. debugLog skips the stamp and writes "(where)
 * message" to stderr only. All threads share one atomic sink pointer, which setLogSinks swaps.
 */
#include "lipc/lct_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <syslog.h>

namespace Lct {

namespace {

void writeStdout(const char* line, std::size_t length)
{
    // Flushing after each line keeps it from waiting in the stdio buffer behind later output.
    std::fwrite(line, 1, length, stdout);
    std::fflush(stdout);
}

void writeStderr(const char* line, std::size_t length)
{
    std::fwrite(line, 1, length, stderr);
    std::fflush(stderr);
}

void writeSyslog(int priority, const char* line)
{
    // The line goes in as data: a '%' in a client name or an error text must
    // never be read as a conversion.
    syslog(priority, "%s", line);
}

const LogSinks kDefaultSinks{writeStdout, writeStderr, writeSyslog};
// Never null, because setLogSinks substitutes the defaults for a null argument.
std::atomic<const LogSinks*> g_sinks{&kDefaultSinks};

const char* levelTag(int level)
{
    switch (level)
    {
    case INFO: return "<INFO> ";
    case WARN: return "<WARN> ";
    case ERRO: return "<ERRO> ";
    default: return "";
    }
}

// Appends text to line[0 .. used) without passing capacity - 1; returns the
// new length. The line stays terminated.
std::size_t append(char* line, std::size_t used, std::size_t capacity, const char* text)
{
    // Requires used <= capacity - 1. Example: capacity 511, used 500 and a 20-character text give
    // room 10, so 10 bytes are copied and 510 is returned.
    const std::size_t room = capacity - 1 - used;
    std::size_t n = std::strlen(text);
    if (n > room)
        n = room;
    std::memcpy(line + used, text, n);
    line[used + n] = '\0';
    return used + n;
}

} // namespace

const LogSinks* setLogSinks(const LogSinks* sinks) noexcept
{
    return g_sinks.exchange(sinks != nullptr ? sinks : &kDefaultSinks);
}

std::size_t formatLogLine(char (&line)[kLogLineBytes], int level, const char* where, const char* message,
                          long seconds, long microseconds) noexcept
{
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    char dateTime[64];
    // If conversion fails the date part is empty and the stamp is only ".uuuuuu".
    if (localtime_r(&when, &local) == nullptr || std::strftime(dateTime, sizeof dateTime, "%Y-%m-%d %H:%M:%S", &local) == 0)
        dateTime[0] = '\0';
    char stamp[100];
    // Microseconds are zero-padded to six digits, so 4311 prints as ".004311".
    std::snprintf(stamp, sizeof stamp, "%s.%06d", dateTime, static_cast<int>(microseconds));

    // Everything but the newline is cut to fit; the newline always ends the
    // line.
    constexpr std::size_t body = kLogLineBytes - 1; // room left for '\n'
    // With body 511, append stops at 510 characters, so the newline lands at index 510 and the
    // terminator at 511.
    std::size_t used = 0;
    line[0] = '\0';
    used = append(line, used, body, stamp);
    used = append(line, used, body, " ");
    used = append(line, used, body, levelTag(level));
    if (where != nullptr)
    {
        used = append(line, used, body, where);
        used = append(line, used, body, " ");
    }
    used = append(line, used, body, message != nullptr ? message : "");
    line[used++] = '\n';
    line[used] = '\0';
    return used;
}

void Log(eLogLevel level, const char* where, const char* format, ...)
{
    char message[kLogLineBytes];
    va_list args;
    va_start(args, format);
    // A null format or a negative vsnprintf result leaves an empty message; longer output is cut
    // at 511 characters.
    const int formatted = format != nullptr ? std::vsnprintf(message, sizeof message, format, args) : -1;
    va_end(args);
    if (formatted < 0)
        message[0] = '\0';

    timeval now{};
    gettimeofday(&now, nullptr);
    char line[kLogLineBytes];
    const std::size_t length = formatLogLine(line, level, where, message, static_cast<long>(now.tv_sec),
                                             static_cast<long>(now.tv_usec));

    // Loaded once so both sinks of one call come from the same table.
    const LogSinks* sinks = g_sinks.load();
    if (level == INFO)
    {
        sinks->toStdout(line, length);
    }
    else
    {
        sinks->toStderr(line, length);
        // WARN, ERRO and untagged levels all go to syslog at LOG_WARNING.
        sinks->toSyslog(LOG_WARNING, line);
    }
}

void debugLog(const char* where, const char* format, ...)
{
    char message[kLogLineBytes];
    va_list args;
    va_start(args, format);
    const int formatted = format != nullptr ? std::vsnprintf(message, sizeof message, format, args) : -1;
    va_end(args);
    if (formatted < 0)
        message[0] = '\0';

    char line[kLogLineBytes];
    constexpr std::size_t body = kLogLineBytes - 1;
    std::size_t used = 0;
    line[0] = '\0';
    used = append(line, used, body, "(");
    used = append(line, used, body, where != nullptr ? where : "");
    used = append(line, used, body, ") ");
    used = append(line, used, body, message);
    line[used++] = '\n';
    line[used] = '\0';
    g_sinks.load()->toStderr(line, used);
}

} // namespace Lct
