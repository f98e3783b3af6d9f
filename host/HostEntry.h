#pragma once
// The program body of Q3DHost.

namespace Q3D {

inline constexpr int kVersion[4] = {2, 3, 1, 0};

// Answers "-v" and "-d" (the first two characters of the first argument),
// or runs the host until SIGINT, SIGTERM or SIGHUP. Returns the exit status:
// 0 after an answer or an orderly stop, 1 when the host could not start.
int runHost(int argc, char** argv);

} // namespace Q3D
