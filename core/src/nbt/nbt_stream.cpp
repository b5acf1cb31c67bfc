#include "nbt/nbt_stream.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "nbt/mutf8.h"

namespace quarrix::nbt {

namespace {

// Arrays are read in pieces of this many bytes, so that a declared length
// never allocates more than the input has delivered.
constexpr std::size_t CHUNK = 64 * 1024;

std::uint64_t load_be(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

template <class T>
Result<T> read_be(ByteSource& src) {
    std::uint8_t buf[sizeof(T)];
    auto st = read_exact(src, buf, sizeof(T));
    if (!st) return st.failure();
    std::uint64_t raw = load_be(buf, sizeof(T));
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

// One 1-3 byte unit of modified UTF-8 at s[i], or nothing when malformed.
std::optional<std::uint32_t> unit_at(const std::string& s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    std::uint8_t b0 = b(i);
    if (b0 != 0 && b0 < 0x80) {
        len = 1;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0 && cont(i + 1)) {
        std::uint32_t u = ((b0 & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        if (u >= 0x80 || u == 0) {
            len = 2;
            return u;
        }
    }
    if ((b0 & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
        std::uint32_t u = ((b0 & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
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
            ++i;
            continue;
        }
        if (*u >= 0xD800 && *u <= 0xDBFF && i + len < s.size()) {
            std::size_t len2 = 0;
            auto lo = unit_at(s, i + len, len2);
            if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((*u - 0xD800) << 10) + (*lo - 0xDC00));
                i += len + len2;
                continue;
            }
        }
        append_utf8(out, (*u >= 0xD800 && *u <= 0xDFFF) ? 0xFFFD : *u);
        i += len;
    }
    return out;
}

Result<std::string> read_string(ByteSource& src) {
    auto len = read_be<std::uint16_t>(src);
    if (!len) return len.failure();
    std::string raw(*len, '\0');
    auto st = read_exact(src, reinterpret_cast<std::uint8_t*>(raw.data()), raw.size());
    if (!st) return st.failure();
    auto text = decode_mutf8(raw);
    if (!text) return fail("invalid string, non-unicode: " + decode_lossy(raw));
    return std::move(*text);
}

// An array of `count` big-endian elements of type T, read piece by piece.
template <class T>
Result<std::vector<T>> read_array(ByteSource& src, std::int32_t count) {
    std::vector<T> out;
    std::uint8_t buf[CHUNK];
    std::size_t left = static_cast<std::size_t>(count);
    constexpr std::size_t per_chunk = CHUNK / sizeof(T);
    while (left > 0) {
        std::size_t n = std::min(left, per_chunk);
        auto st = read_exact(src, buf, n * sizeof(T));
        if (!st) return st.failure();
        std::size_t base = out.size();
        out.resize(base + n);
        for (std::size_t i = 0; i < n; ++i) {
            using U = std::make_unsigned_t<T>;
            out[base + i] = static_cast<T>(static_cast<U>(load_be(buf + i * sizeof(T), sizeof(T))));
        }
        left -= n;
    }
    return out;
}

StreamEvent value_event(TagType type, std::optional<std::string> name, EventValue value) {
    StreamEvent ev;
    ev.kind = EventKind::Value;
    ev.type = type;
    ev.name = std::move(name);
    ev.value = std::move(value);
    return ev;
}

}  // namespace

StreamParser::StreamParser(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

StreamEvent StreamParser::fail_with(std::string message, EventKind kind) {
    StreamEvent ev;
    ev.kind = kind;
    ev.message = std::move(message);
    failed_ = ev;
    return ev;
}

StreamEvent StreamParser::next() {
    if (failed_) return *failed_;

    if (!stack_.empty() && stack_.back().is_list) {
        Frame& top = stack_.back();
        if (top.remaining == 0) {
            stack_.pop_back();
            StreamEvent ev;
            ev.kind = EventKind::ListEnd;
            return ev;
        }
        --top.remaining;
        return read_tag_body(top.element_type, std::nullopt);
    }

    // A tag with its type byte and name: at the top level or inside a compound.
    std::uint8_t type_byte = 0;
    auto got = source_->read(&type_byte, 1);
    if (!got) return fail_with(got.error().message);
    if (*got == 0) return fail_with("EOF", EventKind::EndOfInput);
    if (!is_tag_type(type_byte)) return fail_with("invalid tag: " + std::to_string(type_byte));
    if (type_byte == 0) {
        if (stack_.empty()) return fail_with("expected to be in compound");
        stack_.pop_back();
        StreamEvent ev;
        ev.kind = EventKind::CompoundEnd;
        return ev;
    }
    auto name = read_string(*source_);
    if (!name) return fail_with(name.error());
    return read_tag_body(static_cast<TagType>(type_byte), std::move(*name));
}

StreamEvent StreamParser::read_tag_body(TagType type, std::optional<std::string> name) {
    ByteSource& src = *source_;
    auto scalar = [&](auto r) -> StreamEvent {
        if (!r) return fail_with(r.error());
        return value_event(type, std::move(name), *r);
    };
    StreamEvent ev;
    switch (type) {
        case TagType::Byte: return scalar(read_be<std::int8_t>(src));
        case TagType::Short: return scalar(read_be<std::int16_t>(src));
        case TagType::Int: return scalar(read_be<std::int32_t>(src));
        case TagType::Long: return scalar(read_be<std::int64_t>(src));
        case TagType::Float: return scalar(read_be<float>(src));
        case TagType::Double: return scalar(read_be<double>(src));
        case TagType::String: {
            auto s = read_string(src);
            if (!s) return fail_with(s.error());
            return value_event(type, std::move(name), std::move(*s));
        }
        case TagType::ByteArray:
        case TagType::IntArray:
        case TagType::LongArray: {
            auto len = read_be<std::int32_t>(src);
            if (!len) return fail_with(len.error());
            if (*len < 0) return fail_with("invalid array length: " + std::to_string(*len));
            if (type == TagType::ByteArray) {
                auto a = read_array<std::int8_t>(src, *len);
                if (!a) return fail_with(a.error());
                return value_event(type, std::move(name), std::move(*a));
            }
            if (type == TagType::IntArray) {
                auto a = read_array<std::int32_t>(src, *len);
                if (!a) return fail_with(a.error());
                return value_event(type, std::move(name), std::move(*a));
            }
            auto a = read_array<std::int64_t>(src, *len);
            if (!a) return fail_with(a.error());
            return value_event(type, std::move(name), std::move(*a));
        }
        case TagType::List: {
            auto elem = read_be<std::uint8_t>(src);
            if (!elem) return fail_with(elem.error());
            if (!is_tag_type(*elem)) return fail_with("invalid tag: " + std::to_string(*elem));
            auto count = read_be<std::int32_t>(src);
            if (!count) return fail_with(count.error());
            if (*count < 0) return fail_with("invalid list length: " + std::to_string(*count));
            // End elements have no payload; a non-empty list of them is malformed.
            if (*elem == 0 && *count > 0)
                return fail_with("invalid list length: " + std::to_string(*count) + " elements of type End");
            if (stack_.size() >= MAX_NBT_DEPTH)
                return fail_with("nesting deeper than " + std::to_string(MAX_NBT_DEPTH) + " levels");
            stack_.push_back(Frame{true, static_cast<TagType>(*elem), static_cast<std::uint32_t>(*count)});
            ev.kind = EventKind::ListStart;
            ev.name = std::move(name);
            ev.type = static_cast<TagType>(*elem);
            ev.count = *count;
            return ev;
        }
        case TagType::Compound:
            if (stack_.size() >= MAX_NBT_DEPTH)
                return fail_with("nesting deeper than " + std::to_string(MAX_NBT_DEPTH) + " levels");
            stack_.push_back(Frame{false, TagType::End, 0});
            ev.kind = EventKind::CompoundStart;
            ev.name = std::move(name);
            ev.type = TagType::Compound;
            return ev;
        case TagType::End:
            break;
    }
    // Not reached: End never starts a tag body.
    return fail_with("invalid tag: 0");
}

}  // namespace quarrix::nbt
