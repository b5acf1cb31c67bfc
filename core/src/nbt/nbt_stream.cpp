/*
 * Implements the pull parser. advance reads one event at a time from a fixed read buffer that
 * refill tops up from the byte source, and records it in member fields that next copies into a
 * StreamEvent. A stack of frames tracks open compounds and lists. Compound members are read with a
 * type byte and a name, while list elements have neither and are counted down from the declared
 * length. Strings are copied directly when they are plain ASCII and otherwise decoded from
 * modified UTF-8, and arrays are gathered piece by piece. Every failure goes through fail_with,
 * which latches the parser so that later calls repeat the same event.
 */
#include "nbt/nbt_stream.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "common/interrupt.h"
#include "nbt/array_pieces.h"
#include "nbt/mutf8.h"

namespace quarrix::nbt {

namespace {

// The parser's read buffer: room for the longest string (a 2-byte length
// and 65535 bytes) in one piece, so names and texts are decoded in place.
constexpr std::size_t BUFFER_SIZE = 128 * 1024;

// Reads n bytes as an unsigned big-endian number, most significant byte first, so {0x01, 0x02}
// gives 0x0102; with n above 8 the high bytes shift out.
std::uint64_t load_be(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Reinterprets the low bits of raw as T. Floats copy the low 4 or 8 bytes bit for bit. Integers
// truncate through the unsigned type, so a raw value of 0xFFFFFFFF read as int32_t gives -1.
template <class T>
T from_bits(std::uint64_t raw) {
    if constexpr (std::is_floating_point_v<T>) {
        using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
        Bits bits = static_cast<Bits>(raw);
        T out;
        std::memcpy(&out, &bits, sizeof(T));
        return out;
    } else {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(raw));
    }
}

// One 1-3 byte unit of modified UTF-8 at s[i], or nothing when malformed.
std::optional<std::uint32_t> unit_at(const std::string& s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    // A continuation byte has the form 10xxxxxx and must lie inside the string; the caller must
    // pass an index i below s.size().
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    std::uint8_t b0 = b(i);
    // A single 0 byte is malformed in modified UTF-8, so only bytes 0x01 to 0x7F take the one-byte
    // path.
    if (b0 != 0 && b0 < 0x80) {
        len = 1;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0 && cont(i + 1)) {
        std::uint32_t u = ((b0 & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        // Overlong two-byte forms are rejected. The exception is C0 80, the modified UTF-8 form of
        // NUL, which yields u == 0.
        if (u >= 0x80 || u == 0) {
            len = 2;
            return u;
        }
    }
    if ((b0 & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
        std::uint32_t u = ((b0 & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        // Values below 0x800 would be overlong three-byte forms. Surrogates are accepted here and
        // left for decode_lossy to pair.
        if (u >= 0x800) {
            len = 3;
            return u;
        }
    }
    return std::nullopt;
}

// Readable form of an undecodable string for messages: every malformed
// sequence and unpaired surrogate becomes U+FFFD.
std::string decode_lossy(const std::string& s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        auto u = unit_at(s, i, len);
        if (!u) {
            append_utf8(out, 0xFFFD);
            // Skipping a single byte lets decoding resynchronise on the next lead byte.
            ++i;
            continue;
        }
        // A high surrogate followed by a low one forms one supplementary code point. For example,
        // ED A0 BD ED B8 80 gives 0xD83D and 0xDE00, and 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (*u >= 0xD800 && *u <= 0xDBFF && i + len < s.size()) {
            std::size_t len2 = 0;
            auto lo = unit_at(s, i + len, len2);
            if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((*u - 0xD800) << 10) + (*lo - 0xDC00));
                i += len + len2;
                continue;
            }
        }
        // A surrogate that is still unpaired at this point becomes U+FFFD; any other unit is
        // re-encoded as UTF-8.
        append_utf8(out, (*u >= 0xD800 && *u <= 0xDFFF) ? 0xFFFD : *u);
        i += len;
    }
    return out;
}

// Plain ASCII without NUL reads the same in modified UTF-8 and UTF-8.
bool plain_ascii(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] - 1u >= 0x7Fu) return false;
    return true;
}

std::string nesting_too_deep() {
    return "nesting deeper than " + std::to_string(MAX_NBT_DEPTH) + " levels";
}

}  // namespace

// The SHORT_NAME spare bytes past BUFFER_SIZE let read_name copy a fixed 32 bytes even when a
// short name ends at the last byte of the buffer.
StreamParser::StreamParser(std::unique_ptr<ByteSource> source)
    : source_(std::move(source)), buf_(std::make_unique<std::uint8_t[]>(BUFFER_SIZE + SHORT_NAME)) {}

// Latches the failure and clears the event fields, so the accessors describe no stale tag; advance
// then returns kind_ unchanged on every later call.
EventKind StreamParser::fail_with(std::string message, EventKind kind) {
    failed_ = true;
    has_name_ = false;
    type_ = TagType::End;
    count_ = 0;
    message_ = std::move(message);
    return kind_ = kind;
}

EventKind StreamParser::fail_with(const Status& failed) { return fail_with(failed.error()); }

Status StreamParser::refill(std::size_t n) {
    // Keep the unread tail and top the buffer up behind it; the source is
    // asked only for bytes that are needed now.
    const std::size_t left = end_ - pos_;
    // Sliding the unread tail to the front frees room, so any request up to BUFFER_SIZE bytes
    // fits, including a full 2 + 65535 byte string.
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, left);
        pos_ = 0;
        end_ = left;
    }
    while (end_ < n) {
        auto r = source_->read(buf_.get() + end_, BUFFER_SIZE - end_);
        if (!r) return fail(r.error().message);
        // A source that ends before n bytes arrive yields an Error, not EndOfInput, because the
        // data stopped in the middle of a tag.
        if (*r == 0) return fail("failed to fill whole buffer");
        end_ += *r;
        // A large structure takes seconds: poll about every 128 KiB read.
        if (interrupt_(*r / 8 + 1)) return interruption();
    }
    return success();
}

Status StreamParser::read_text(std::string& out) {
    if (auto s = need(2); !s) return s;
    const std::size_t len = load_be16(buf_.get() + pos_);
    // The length prefix and the whole text must both be in the buffer, so p stays valid until the
    // next need call.
    if (auto s = need(2 + len); !s) return s;
    const std::uint8_t* p = buf_.get() + pos_ + 2;
    pos_ += 2 + len;
    // The common ASCII case skips raw_ and the decoder and copies the bytes as they are.
    if (plain_ascii(p, len)) {
        out.assign(reinterpret_cast<const char*>(p), len);
        return success();
    }
    raw_.assign(reinterpret_cast<const char*>(p), len);
    auto text = decode_mutf8(raw_);
    // The message shows a lossy, readable form of the bytes instead of failing again on them.
    if (!text) return fail("invalid string, non-unicode: " + decode_lossy(raw_));
    out = std::move(*text);
    return success();
}

Status StreamParser::read_name() {
    if (auto s = need(2); !s) return s;
    const std::size_t len = load_be16(buf_.get() + pos_);
    // Only short plain-ASCII names avoid a string allocation; longer or non-ASCII names go through
    // read_text into long_name_.
    if (len <= SHORT_NAME) {
        if (auto s = need(2 + len); !s) return s;
        const std::uint8_t* p = buf_.get() + pos_ + 2;
        if (plain_ascii(p, len)) {
            // A fixed-size copy; the buffer has room for it past any name.
            std::memcpy(short_name_, p, SHORT_NAME);
            pos_ += 2 + len;
            // While long_name_used_ is false, name() reads short_len_ bytes from short_name_.
            short_len_ = len;
            long_name_used_ = false;
            return success();
        }
    }
    // pos_ has not moved on the short path, so read_text reads the same length prefix again.
    if (auto s = read_text(long_name_); !s) return s;
    long_name_used_ = true;
    return success();
}

// An array of `count` big-endian elements of type T, taken as the buffer
// delivers them, so that its memory never runs ahead of the input.
template <class T>
Status StreamParser::read_array(std::int32_t count) {
    ArrayPieces<T> pieces(static_cast<std::size_t>(count));
    std::size_t left = static_cast<std::size_t>(count);
    while (left > 0) {
        if (auto s = need(sizeof(T)); !s) return s;
        // Each round converts as many whole elements as the buffer holds, capped by what is left
        // and by one piece. need(sizeof(T)) guarantees at least one element, so the loop always
        // makes progress. A count of 0 skips the loop entirely.
        const std::size_t n = std::min({left, (end_ - pos_) / sizeof(T), ArrayPieces<T>::PIECE});
        T* out = pieces.room(n);
        const std::uint8_t* p = buf_.get() + pos_;
        for (std::size_t i = 0; i < n; ++i) out[i] = from_bits<T>(load_be(p + i * sizeof(T), sizeof(T)));
        pos_ += n * sizeof(T);
        left -= n;
    }
    // join can be interrupted; in that case it yields no array and the event fails with the
    // interruption status.
    auto out = pieces.join(interrupt_);
    if (!out) return interruption();
    array_ = std::move(*out);
    return success();
}

EventKind StreamParser::advance() {
    // A failed parser repeats its last event without touching the source.
    if (failed_) return kind_;

    // Inside a list, elements carry neither a type byte nor a name, so the list's own frame
    // supplies the element type and counts down the elements.
    if (!stack_.empty() && stack_.back().is_list) {
        Frame& top = stack_.back();
        has_name_ = false;
        short_len_ = 0;
        long_name_used_ = false;
        // The end is reported on the call after the last element, so a list of 0 elements gives
        // ListStart followed by ListEnd.
        if (top.remaining == 0) {
            stack_.pop_back();
            type_ = TagType::End;
            return kind_ = EventKind::ListEnd;
        }
        --top.remaining;
        return read_tag_body(top.element_type);
    }

    // A tag with its type byte and name: at the top level or inside a compound.
    if (pos_ == end_) {
        // An empty buffer is refilled here rather than through need. That way, no byte at all at a
        // tag boundary is EndOfInput, while a tag cut off partway fails as an Error.
        pos_ = end_ = 0;
        auto got = source_->read(buf_.get(), BUFFER_SIZE);
        if (!got) return fail_with(got.error().message);
        if (*got == 0) return fail_with("EOF", EventKind::EndOfInput);
        end_ = *got;
    }
    const std::uint8_t type_byte = buf_[pos_++];
    if (!is_tag_type(type_byte)) return fail_with("invalid tag: " + std::to_string(type_byte));
    // Type 0 closes the innermost compound. A list frame cannot be on top here, since the list
    // branch returned above. At the top level there is nothing to close, so it is an error.
    if (type_byte == 0) {
        if (stack_.empty()) return fail_with("expected to be in compound");
        stack_.pop_back();
        has_name_ = false;
        short_len_ = 0;
        long_name_used_ = false;
        type_ = TagType::End;
        return kind_ = EventKind::CompoundEnd;
    }
    if (auto s = read_name(); !s) return fail_with(s);
    // has_name_ is set only after read_name succeeds, so a failed name leaves it false through
    // fail_with.
    has_name_ = true;
    return read_tag_body(static_cast<TagType>(type_byte));
}

EventKind StreamParser::read_tag_body(TagType type) {
    // Byte, Short, Int and Long widened; Float and Double as their bits.
    auto scalar = [&]<class T>(T) -> EventKind {
        if (auto s = need(sizeof(T)); !s) return fail_with(s);
        const std::uint8_t* p = buf_.get() + pos_;
        pos_ += sizeof(T);
        if constexpr (sizeof(T) == 1) integer_ = static_cast<std::int8_t>(p[0]);
        if constexpr (sizeof(T) == 2) integer_ = static_cast<std::int16_t>(load_be16(p));
        if constexpr (sizeof(T) == 4) integer_ = static_cast<T>(load_be32(p));
        if constexpr (sizeof(T) == 8) integer_ = static_cast<std::int64_t>(load_be64(p));
        type_ = type;
        return kind_ = EventKind::Value;
    };
    switch (type) {
        case TagType::Byte: return scalar(std::int8_t{});
        case TagType::Short: return scalar(std::int16_t{});
        case TagType::Int: return scalar(std::int32_t{});
        case TagType::Long: return scalar(std::int64_t{});
        case TagType::Float: return scalar(std::uint32_t{});
        case TagType::Double: return scalar(std::uint64_t{});
        case TagType::String:
            if (auto s = read_text(text_); !s) return fail_with(s);
            type_ = type;
            return kind_ = EventKind::Value;
        case TagType::ByteArray:
        case TagType::IntArray:
        case TagType::LongArray: {
            if (auto s = need(4); !s) return fail_with(s);
            const auto len = from_bits<std::int32_t>(load_be32(buf_.get() + pos_));
            pos_ += 4;
            // A negative length is rejected before any memory is taken; a large positive length
            // costs only what the input actually delivers.
            if (len < 0) return fail_with("invalid array length: " + std::to_string(len));
            Status st = type == TagType::ByteArray  ? read_array<std::int8_t>(len)
                        : type == TagType::IntArray ? read_array<std::int32_t>(len)
                                                    : read_array<std::int64_t>(len);
            if (!st) return fail_with(st);
            type_ = type;
            return kind_ = EventKind::Value;
        }
        case TagType::List: {
            // The element type is checked before the count is read.
            if (auto s = need(1); !s) return fail_with(s);
            const std::uint8_t elem = buf_[pos_++];
            if (!is_tag_type(elem)) return fail_with("invalid tag: " + std::to_string(elem));
            if (auto s = need(4); !s) return fail_with(s);
            const auto count = from_bits<std::int32_t>(load_be32(buf_.get() + pos_));
            pos_ += 4;
            // The count is read as signed 32 bits, so 0xFFFFFFFF arrives as -1 and is rejected
            // here.
            if (count < 0) return fail_with("invalid list length: " + std::to_string(count));
            // End elements have no payload; a non-empty list of them is malformed.
            if (elem == 0 && count > 0)
                return fail_with("invalid list length: " + std::to_string(count) + " elements of type End");
            // The depth check comes before the push, so the stack never holds more than
            // MAX_NBT_DEPTH frames.
            if (stack_.size() >= MAX_NBT_DEPTH) return fail_with(nesting_too_deep());
            // remaining starts at the full count, and advance decrements it before each element.
            stack_.push_back(Frame{true, static_cast<TagType>(elem), static_cast<std::uint32_t>(count)});
            type_ = static_cast<TagType>(elem);
            count_ = count;
            return kind_ = EventKind::ListStart;
        }
        case TagType::Compound:
            if (stack_.size() >= MAX_NBT_DEPTH) return fail_with(nesting_too_deep());
            // Compound frames hold no count; only an End type byte closes them.
            stack_.push_back(Frame{false, TagType::End, 0});
            type_ = TagType::Compound;
            return kind_ = EventKind::CompoundStart;
        case TagType::End:
            break;
    }
    // Not reached: End never starts a tag body.
    return fail_with("invalid tag: 0");
}

StreamEvent StreamParser::next() {
    StreamEvent ev;
    // Errors and ends carry only their message, or nothing at all; only starts and values get a
    // name, a type and a payload.
    ev.kind = advance();
    switch (ev.kind) {
        case EventKind::EndOfInput:
        case EventKind::Error:
            ev.message = message_;
            return ev;
        case EventKind::CompoundEnd:
        case EventKind::ListEnd:
            return ev;
        case EventKind::CompoundStart:
        case EventKind::ListStart:
        case EventKind::Value:
            break;
    }
    // The name is copied because short_name_ and long_name_ are overwritten by the next event.
    if (has_name_) ev.name = std::string(name());
    ev.type = type_;
    if (ev.kind == EventKind::ListStart) ev.count = count_;
    if (ev.kind != EventKind::Value) return ev;
    // Float and Double are rebuilt from the stored bits; a Float's 32 bits are the low half of
    // raw.
    const auto raw = static_cast<std::uint64_t>(integer_);
    switch (type_) {
        case TagType::Byte: ev.value = static_cast<std::int8_t>(integer_); break;
        case TagType::Short: ev.value = static_cast<std::int16_t>(integer_); break;
        case TagType::Int: ev.value = static_cast<std::int32_t>(integer_); break;
        case TagType::Long: ev.value = integer_; break;
        case TagType::Float: ev.value = from_bits<float>(raw); break;
        case TagType::Double: ev.value = from_bits<double>(raw); break;
        // The text is copied and stays readable through text(), while arrays are moved out of
        // array_, which the next array refills.
        case TagType::String: ev.value = text_; break;
        default: ev.value = std::move(array_); break;
    }
    return ev;
}

}  // namespace quarrix::nbt
