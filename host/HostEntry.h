#pragma once
// The program body of Q3DHost.

namespace Q3D {

inline constexpr int kVersion[4] = {2, 3, 1, 0};

// Exit statuses of Q3DHost.
inline constexpr int kExitOk = 0;     // an answer, or an orderly stop
inline constexpr int kExitFailed = 1; // the host could not start, or left a session segment behind
inline constexpr int kExitUsage = 2;  // an argument the host does not know

// What the command line asks for. Only the first argument is looked at:
// "-v" and "-d" by their first two characters (so "-version" answers as
// "-v"), "-h" and "--help" as written; any other argument is refused
// before anything of the session is touched.
enum class Command
{
    Run,
    Version,
    Date,
    Help,
    Unknown,
};
Command commandOf(int argc, const char* const* argv);

// The usage text that "-h" prints to standard output and a refused
// argument to standard error: options, environment, signals, exit statuses.
const char* usageText();

// Answers the options, or runs the host until SIGINT, SIGTERM or SIGHUP.
// Returns the exit status (kExit*).
int runHost(int argc, char** argv);

} // namespace Q3D
