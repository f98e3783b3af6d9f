#include "lipc/linux_denormals.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace LIPC {

namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr unsigned kFlushToZero = 0x8000;    // MXCSR.FTZ: denormal results become 0
constexpr unsigned kDenormalsAreZero = 0x40; // MXCSR.DAZ: denormal operands read as 0
constexpr unsigned kDenormalBits = kFlushToZero | kDenormalsAreZero;

std::uint64_t readControl() noexcept { return _mm_getcsr(); }
void writeControl(std::uint64_t value) noexcept { _mm_setcsr(static_cast<unsigned>(value)); }
#elif defined(__aarch64__)
constexpr std::uint64_t kDenormalBits = std::uint64_t{1} << 24; // FPCR.FZ

std::uint64_t readControl() noexcept
{
    std::uint64_t value;
    asm volatile("mrs %0, fpcr" : "=r"(value));
    return value;
}
void writeControl(std::uint64_t value) noexcept { asm volatile("msr fpcr, %0" : : "r"(value)); }
#endif

} // namespace

void denormalKill(DenormalState* saved) noexcept
{
    if (saved != nullptr)
    {
        std::fegetenv(&saved->env);
        saved->control = readControl();
    }
    // The default environment first (it clears the denormal bits), then the
    // bits on top of it.
    std::fesetenv(FE_DFL_ENV);
    writeControl(readControl() | kDenormalBits);
}

void denormalRestore(const DenormalState* saved) noexcept
{
    if (saved == nullptr)
        return;
    std::fesetenv(&saved->env);
    writeControl(saved->control);
}

bool denormalsAreOff() noexcept
{
    return (readControl() & kDenormalBits) == kDenormalBits;
}

} // namespace LIPC
