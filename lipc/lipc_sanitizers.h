#pragma once

// Which sanitizer this unit is built with, alike under GCC (which defines
// __SANITIZE_*__) and clang (which answers __has_feature): QP_ASAN for
// AddressSanitizer, QP_TSAN for ThreadSanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define QP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QP_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QP_TSAN 1
#endif
#endif
