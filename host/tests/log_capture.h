#pragma once
// What this process logs, captured for the in-process host tests that read
// the log lines (one capture per test program; each test clears it first).
#include "lipc/lct_log.h"

#include <cstddef>
#include <mutex>
#include <string>

namespace hosttest::logcapture {

inline std::mutex gLogLock;
inline std::string gLog;

inline void capture(const char* line, std::size_t length)
{
    std::lock_guard<std::mutex> hold(gLogLock);
    gLog.append(line, length);
}
inline void captureSyslog(int, const char*) {}
inline const Lct::LogSinks kCapture{capture, capture, captureSyslog};

} // namespace hosttest::logcapture
