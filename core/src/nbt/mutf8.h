// Modified UTF-8, the string encoding of NBT: NUL as C0 80 and characters
// above U+FFFF as two three-byte surrogate sequences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarrix::nbt {

// UTF-8 text of a modified UTF-8 byte string, or nothing when it is malformed
// (bad sequences, unpaired surrogates).
std::optional<std::string> decode_mutf8(std::string_view bytes);

// Modified UTF-8 bytes of a UTF-8 text. Bytes that are not valid UTF-8 are
// passed through unchanged.
std::string encode_mutf8(std::string_view utf8);

// Appends the UTF-8 encoding of code point cp.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace quarrix::nbt
