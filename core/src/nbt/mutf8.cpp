/*
 * Converts between modified UTF-8 (the NBT string encoding) and standard UTF-8. decode_mutf8 reads
 * one 16-bit unit at a time through read_unit, joins surrogate pairs into one code point and
 * writes it back out with append_utf8. encode_mutf8 goes the other way: it writes NUL as C0 80,
 * splits each valid four-byte sequence into two three-byte surrogates, and copies every other byte
 * unchanged. Both run in one left-to-right pass over their input with no state shared between
 * calls.
 */
#include "nbt/mutf8.h"

#include <cstdint>

namespace quarrix::nbt {

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// Reads one 1-3 byte unit of modified UTF-8 (a UTF-16 code unit).
bool read_unit(std::string_view s, std::size_t& i, std::uint32_t& unit) {
    // Precondition: i < s.size(). cont checks bounds itself, but b0 is read unchecked, so callers
    // test i before calling.
    auto b0 = static_cast<std::uint8_t>(s[i]);
    auto cont = [&](std::size_t k) {
        return k < s.size() && (static_cast<std::uint8_t>(s[k]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80) {
        if (b0 == 0) return false;  // raw NUL is not allowed
        unit = b0;
        i += 1;
        return true;
    }
    if ((b0 & 0xE0) == 0xC0) {
        if (!cont(i + 1)) return false;
        // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        unit = ((b0 & 0x1Fu) << 6) | (static_cast<std::uint8_t>(s[i + 1]) & 0x3Fu);
        // C1 81 gives 0x41 and is refused as overlong; C0 80 gives 0 and is accepted, because it
        // is how NUL is written.
        if (unit < 0x80 && unit != 0) return false;  // overlong, except C0 80
        i += 2;
        return true;
    }
    if ((b0 & 0xF0) == 0xE0) {
        if (!cont(i + 1) || !cont(i + 2)) return false;
        unit = ((b0 & 0x0Fu) << 12) | ((static_cast<std::uint8_t>(s[i + 1]) & 0x3Fu) << 6) |
               (static_cast<std::uint8_t>(s[i + 2]) & 0x3Fu);
        // Three-byte forms below 0x800 are overlong. Surrogate values D800-DFFF pass here and are
        // sorted out by the caller.
        if (unit < 0x800) return false;
        i += 3;
        return true;
    }
    return false;
}

// The code point of a well-formed four-byte UTF-8 sequence at s[i]; anything
// else is passed through byte by byte by the encoder.
bool four_byte_code_point(std::string_view s, std::size_t i, std::uint32_t& cp) {
    if (i + 4 > s.size()) return false;
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
    for (std::size_t k = 1; k < 4; ++k)
        if ((b(k) & 0xC0) != 0x80) return false;
    // For example, F0 9F 98 80 gives cp = 0x1F600.
    cp = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    return cp >= 0x10000 && cp <= 0x10FFFF;
}

}  // namespace

std::optional<std::string> decode_mutf8(std::string_view s) {
    std::string out;
    // Each decoded form is at most as long as its input (C0 80 becomes 1 byte, a 6-byte surrogate
    // pair becomes 4 bytes), so this one reservation covers the whole output.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<std::uint8_t>(s[i]);
        if (b != 0 && b < 0x80) {  // fast path for ASCII
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::uint32_t unit;
        if (!read_unit(s, i, unit)) return std::nullopt;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low;
            // The i check is needed because read_unit reads s[i] without a bounds check. A high
            // surrogate at the end of the input, or one followed by anything other than a low
            // surrogate, is malformed.
            if (i >= s.size() || !read_unit(s, i, low) || low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::string encode_mutf8(std::string_view s) {
    std::string out;
    // Output can grow (NUL goes from 1 byte to 2, a four-byte sequence to 6), so this reservation
    // is only a starting size.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<std::uint8_t>(s[i]);
        if (b0 == 0) {
            out += "\xC0\x80";
            ++i;
        } else if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
        } else if (std::uint32_t cp = 0; (b0 & 0xF8) == 0xF0 && four_byte_code_point(s, i, cp)) {
            // For 0x1F600 this leaves 0xF600, which splits into high 0xD83D and low 0xDE00.
            cp -= 0x10000;
            append_utf8(out, 0xD800 + (cp >> 10));
            append_utf8(out, 0xDC00 + (cp & 0x3FF));
            i += 4;
        } else {
            out.push_back(static_cast<char>(b0));
            ++i;
        }
    }
    return out;
}

}  // namespace quarrix::nbt
