#pragma once
// Denormal control for the calling thread (Linux).
//
// Denormal floats make recursive filters and reverberation tails crawl, so
// audio threads run with them off. On x86 that is the SSE control register
// (MXCSR): flush-to-zero for results and denormals-are-zero for operands; on
// AArch64 the FZ bit of FPCR. denormalKill installs the default floating-point
// environment (round to nearest, exceptions masked, flags clear) with those
// bits set, which is what the audio code expects whatever the host left
// behind; denormalRestore puts the caller's environment back.
//
// Both calls act on the calling thread only, take no locks and allocate
// nothing, so they are fit for the audio callback.

#include <cfenv>
#include <cstdint>

#if !(defined(__x86_64__) || defined(__i386__) || defined(__aarch64__))
#error "linux_denormals.h: no denormal control for this processor"
#endif

namespace LIPC {

// A saved floating-point environment: the fenv state plus the denormal
// control word, restored as a pair.
struct DenormalState
{
    std::fenv_t env{};           // rounding mode, exception masks and flags
    std::uint64_t control = 0;   // MXCSR (x86) or FPCR (AArch64) at save time
};

// When `saved` is given, stores the current environment in it; then installs
// the default environment with denormals off. denormalKill(nullptr) only
// switches them off.
void denormalKill(DenormalState* saved) noexcept;

// Installs the environment saved by denormalKill. A null pointer does nothing.
void denormalRestore(const DenormalState* saved) noexcept;

// True when the calling thread flushes denormals (FTZ, and DAZ on x86).
bool denormalsAreOff() noexcept;

// Scoped form: denormals off from construction, the previous environment back
// at destruction, on every path out of the scope.
class ScopedDenormalKill
{
public:
    ScopedDenormalKill() noexcept { denormalKill(&_saved); }
    ~ScopedDenormalKill() { denormalRestore(&_saved); }
    ScopedDenormalKill(const ScopedDenormalKill&) = delete;
    ScopedDenormalKill& operator=(const ScopedDenormalKill&) = delete;

private:
    DenormalState _saved; // environment to put back
};

} // namespace LIPC
