#pragma once
// The legacy binary plug-in state: a raw record of exactly 2792 bytes, still
// accepted on restore (nothing writes it any more).
//
//   offset 0     2020 bytes  the engine state record (QPState.h)
//   offset 2020   256 bytes  bus name (NUL-terminated)
//   offset 2276   256 bytes  LIPC display name (empty: none)
//   offset 2532   256 bytes  LIPC client id (empty: none)
//   offset 2788     4 bytes  an int nobody reads
//
// The bytes come from a DAW project and are not trusted: the record is
// bounded (QPState::Sanitize) and every name is cut to at most 255 bytes of
// complete, valid UTF-8 and terminated, so that it can be handed to any text
// class. (The framework's string builds from unterminated or invalid UTF-8 by
// decoding and re-encoding, which can write past what it allocated.)
//
// No JUCE here: pure functions, any thread.

#include "QPState.h"

#include <cstddef>
#include <cstdint>

namespace QPStateChunk {

inline constexpr std::size_t kLegacyStateSize = 2792;
inline constexpr std::size_t kNameCapacity = 256;

struct SLegacyState
{
    SQPState state;                  // bounded and group-completed
    char busName[kNameCapacity];      // terminated, valid UTF-8
    char lipcName[kNameCapacity];
    char lipcClientId[kNameCapacity];
    int32_t tail;                     // stored, not used
};

// Reads a legacy state. False, and `out` untouched, for any size but 2792 or
// null data.
bool ReadLegacyState(const void* data, std::size_t size, SLegacyState& out) noexcept;

// Copies a name of at most capacity - 1 bytes from `source` (reading no more
// than that many) and terminates it; the copy ends at the first byte that
// does not start a complete, valid UTF-8 character. A null source gives "".
void CopyName(char* target, std::size_t capacity, const char* source) noexcept;

// Length of the valid UTF-8 character at p when at most `available` bytes may
// be read there; 0 when the bytes are not one (overlong forms, surrogates,
// code points above U+10FFFF and truncated sequences included).
std::size_t Utf8CharacterLength(const unsigned char* p, std::size_t available) noexcept;

// True when the first `length` bytes are valid UTF-8 throughout.
bool IsValidUtf8(const char* text, std::size_t length) noexcept;

} // namespace QPStateChunk
