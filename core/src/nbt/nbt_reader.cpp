/*
 * Reads one named NBT root compound from a ByteSource into a tree, optionally storing only the
 * members a Selection names. TreeReader pulls bytes through a 128 KiB window and hands fixed-width
 * numbers, strings and array slices out of it directly. Values that are stored go through payload,
 * compound, list and array. Values that are not stored go through the skip functions, which make
 * the same checks and report a failure through skip_error_. The read_nbt overloads build
 * ReadOptions, call root, and when to_end is set then call rest to drain what follows. The file
 * also defines tag_type_name and read_nbt_string, which are declared in nbt_binary.h.
 */
#include "nbt/nbt_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "common/interrupt.h"
#include "nbt/array_pieces.h"
#include "nbt/mutf8.h"
#include "nbt/nbt_binary.h"

namespace quarrix::nbt {

const char* tag_type_name(TagType type) {
    // Indexed by the tag byte, so the order must match the TagType values 0 to 12.
    static const char* const names[] = {"End",    "Byte",      "Short",  "Int",      "Long",
                                        "Float",  "Double",    "ByteArray", "String", "List",
                                        "Compound", "IntArray", "LongArray"};
    auto i = static_cast<std::uint8_t>(type);
    return is_tag_type(i) ? names[i] : "Unknown";
}

namespace {

constexpr const char* BAD_STRING = "invalid nbt: string is not valid modified UTF-8";

// Plain ASCII without NUL reads the same in modified UTF-8 and UTF-8.
bool plain_ascii(std::string_view s) {
    // The unsigned subtraction maps 0 to a huge value and 0x80 to 0x7F, so only bytes 1 to 0x7F
    // pass. NUL and every non-ASCII byte go to decode_mutf8.
    for (const char c : s)
        if (static_cast<std::uint8_t>(c) - 1u >= 0x7Fu) return false;
    return true;
}

// Reads a 16-bit length and that many bytes of modified UTF-8 into `out` as
// UTF-8. Plain ASCII, nearly every name and state text, is taken as it is.
Status read_string_into(ByteSource& src, std::string& out) {
    std::uint8_t len_bytes[2];
    if (auto s = read_exact(src, len_bytes, 2); !s) return s;
    // A length of 0 leaves the string empty and reads no further bytes.
    out.resize(load_be16(len_bytes));
    if (out.empty()) return success();
    if (auto s = read_exact(src, reinterpret_cast<std::uint8_t*>(out.data()), out.size()); !s) return s;
    if (plain_ascii(out)) return success();
    auto text = decode_mutf8(out);
    if (!text) return fail(BAD_STRING);
    out = std::move(*text);
    return success();
}

}  // namespace

Result<std::string> read_nbt_string(ByteSource& src) {
    std::string out;
    if (auto s = read_string_into(src, out); !s) return s.failure();
    return out;
}

namespace {

// Lists reserve at most this many elements up front, so that a declared
// length is only backed by memory once the input has delivered it.
constexpr std::size_t LIST_RESERVE_LIMIT = 1024;

// An empty value of the given type: what a member stands for when its
// payload was read but not stored.
Tag empty_of(TagType type) {
    // The switch covers all 13 types. compound uses this value as a placeholder when a listed
    // member has a type other than the one wanted.
    Tag t;
    switch (type) {
        case TagType::End: t.value = End{}; break;
        case TagType::Byte: t.value = std::int8_t{0}; break;
        case TagType::Short: t.value = std::int16_t{0}; break;
        case TagType::Int: t.value = std::int32_t{0}; break;
        case TagType::Long: t.value = std::int64_t{0}; break;
        case TagType::Float: t.value = 0.0f; break;
        case TagType::Double: t.value = 0.0; break;
        case TagType::ByteArray: t.value = std::vector<std::int8_t>{}; break;
        case TagType::String: t.value = std::string{}; break;
        case TagType::List: t.value = List{}; break;
        case TagType::Compound: t.value = Compound{}; break;
        case TagType::IntArray: t.value = std::vector<std::int32_t>{}; break;
        case TagType::LongArray: t.value = std::vector<std::int64_t>{}; break;
    }
    return t;
}

// Reads through a window of its own instead of one call of the source per
// field. It reads ahead only when the input is read to its end anyway;
// otherwise it asks for exactly the bytes it needs, so nothing after the
// root is taken from the source. A null `out` reads and checks a value
// without storing it.
class TreeReader {
public:
    // The window is allocated once per reader. ahead_ decides whether refill may read past the
    // bytes it was asked for.
    TreeReader(ByteSource& src, const ReadOptions& options)
        : src_(src),
          max_list_(options.max_list_length),
          max_array_(options.max_array_length),
          ahead_(options.to_end),
          window_(std::make_unique<std::uint8_t[]>(WINDOW)) {}

    Result<NamedTag> root(const Selection* keep) {
        if (auto s = need(1); !s) return s.failure();
        // The first byte must be the Compound tag id. The root's name follows, and then its
        // members at depth 1.
        if (window_[pos_++] != static_cast<std::uint8_t>(TagType::Compound))
            return fail("invalid nbt: no root compound");
        NamedTag out;
        if (auto s = string(out.name); !s) return s.failure();
        if (auto s = compound(&out.root, 1, keep); !s) return s.failure();
        return out;
    }

    // What is left of the input, up to MAX_REST bytes, read and dropped.
    Status rest() {
        // Bytes already in the window count as passed. Reading stops at the end of the input, or
        // once more than MAX_REST bytes have passed.
        for (std::size_t passed = end_ - pos_; passed <= MAX_REST;) {
            if (interrupt_(WINDOW / 8)) return interruption();
            auto r = src_.read(window_.get(), WINDOW);
            if (!r) return fail(r.error().message);
            if (*r == 0) break;
            passed += *r;
        }
        // The window is emptied so that no stale bytes stay behind after the drain.
        pos_ = end_ = 0;
        return success();
    }

private:
    // Room for the longest string (a 2-byte length and 65535 bytes) and an
    // array slice in one piece.
    static constexpr std::size_t WINDOW = 128 * 1024;

    Status need(std::size_t n) { return end_ - pos_ >= n ? Status(success()) : refill(n); }

    // Moves the unread bytes to the front so that n bytes end up contiguous at pos_. Precondition:
    // n <= WINDOW. Callers keep to this: strings are at most 65535 bytes, array slices are at most
    // 64 KiB, and skip_bytes works in chunks of at most WINDOW.
    Status refill(std::size_t n) {
        const std::size_t left = end_ - pos_;
        std::memmove(window_.get(), window_.get() + pos_, left);
        pos_ = 0;
        end_ = left;
        while (end_ < n) {
            // Without read-ahead it asks for exactly the bytes still missing, so nothing past the
            // current value leaves the source. An input that ends early fails instead of returning
            // a short window.
            auto r = src_.read(window_.get() + end_, ahead_ ? WINDOW - end_ : n - end_);
            if (!r) return fail(r.error().message);
            if (*r == 0) return fail("failed to fill whole buffer");
            end_ += *r;
            // A large tree takes seconds: poll about every 128 KiB read.
            if (interrupt_(*r / 8 + 1)) return interruption();
        }
        return success();
    }

    // A string as UTF-8. Plain ASCII, nearly every name and state text, is
    // taken as it is.
    Status string(std::string& out) {
        if (auto s = need(2); !s) return s;
        // The length is at most 65535, so need(len) always fits in the window.
        const std::size_t len = load_be16(window_.get() + pos_);
        pos_ += 2;
        if (auto s = need(len); !s) return s;
        const std::string_view raw(reinterpret_cast<const char*>(window_.get() + pos_), len);
        pos_ += len;
        if (plain_ascii(raw)) {
            out.assign(raw);
            return success();
        }
        auto text = decode_mutf8(raw);
        if (!text) return fail(BAD_STRING);
        out = std::move(*text);
        return success();
    }

    // The path of every byte that is not kept, with the same checks in the
    // same order as the storing path; a failure is left in skip_error_
    // instead of a Status per value.
    bool skip(TagType type, std::size_t depth) {
        switch (type) {
            case TagType::End: return true;
            case TagType::Byte:
            case TagType::Short:
            case TagType::Int:
            case TagType::Long:
            case TagType::Float:
            // Fixed-width numbers carry no payload to check, so skipping only has to move past
            // their bytes.
            case TagType::Double: return skip_bytes(number_width(type));
            case TagType::ByteArray: return skip_array(1);
            case TagType::IntArray: return skip_array(4);
            case TagType::LongArray: return skip_array(8);
            case TagType::String: return skip_string();
            case TagType::List: return skip_list(depth);
            case TagType::Compound: return skip_compound(depth);
        }
        return skip_failed(unknown_type(static_cast<std::uint8_t>(type)));
    }

    bool skip_compound(std::size_t depth) {
        if (depth > MAX_NBT_DEPTH) return skip_failed(too_deep().message);
        for (;;) {
            if (!have(1)) return false;
            const std::uint8_t b = window_[pos_++];
            if (!is_tag_type(b)) return skip_failed(unknown_type(b));
            if (b == 0) return true;
            // Each member is a name followed by its payload, one level deeper, the same order
            // compound reads them in.
            if (!skip_string() || !skip(static_cast<TagType>(b), depth + 1)) return false;
        }
    }

    bool skip_list(std::size_t depth) {
        if (depth > MAX_NBT_DEPTH) return skip_failed(too_deep().message);
        if (!have(1)) return false;
        const std::uint8_t b = window_[pos_++];
        if (!is_tag_type(b)) return skip_failed(unknown_type(b));
        auto len = length(max_list_);
        if (!len) return skip_failed(len.error());
        const auto type = static_cast<TagType>(b);
        if (type == TagType::End && *len > 0)
            return skip_failed("invalid nbt: list of End tags with length " + std::to_string(*len));
        // Numbers need no checks: pass over them in one go.
        if (const std::size_t width = number_width(type); width > 0) return skip_bytes(*len * width);
        for (std::size_t i = 0; i < *len; ++i)
            if (!skip(type, depth + 1)) return false;
        return true;
    }

    bool skip_string() {
        if (!have(2)) return false;
        const std::size_t len = load_be16(window_.get() + pos_);
        pos_ += 2;
        if (!have(len)) return false;
        const std::string_view raw(reinterpret_cast<const char*>(window_.get() + pos_), len);
        pos_ += len;
        // The decoded text is thrown away; only whether the bytes are valid matters here.
        if (!plain_ascii(raw) && !decode_mutf8(raw)) return skip_failed(BAD_STRING);
        return true;
    }

    bool skip_array(std::size_t width) {
        auto len = length(max_array_);
        if (!len) return skip_failed(len.error());
        // len is at most max_array_, and skip_bytes moves through it one window at a time.
        return skip_bytes(*len * width);
    }

    bool skip_bytes(std::size_t n) {
        while (n > 0) {
            // Capping each step at WINDOW keeps refill's precondition for arrays longer than the
            // window.
            const std::size_t c = std::min(n, WINDOW);
            if (!have(c)) return false;
            pos_ += c;
            n -= c;
        }
        return true;
    }

    bool have(std::size_t n) {
        if (end_ - pos_ >= n) return true;
        // refill's Status message is carried over into skip_error_ so the skip path can keep
        // returning a plain bool.
        if (auto s = refill(n); !s) return skip_failed(s.error());
        return true;
    }

    bool skip_failed(std::string message) {
        skip_error_ = std::move(message);
        return false;
    }

    // `depth` counts the containers around the value, the value included when
    // it is one. `keep` applies to a compound's members.
    Status payload(TagType type, Tag* out, std::size_t depth, const Selection* keep) {
        // A null out takes the skip path, and skip_error_ is turned back into a Status only once,
        // here.
        if (!out) return skip(type, depth) ? Status(success()) : Status(fail(std::move(skip_error_)));
        switch (type) {
            case TagType::End:
                out->value = End{};
                return success();
            case TagType::Byte: return number<std::int8_t, std::uint8_t>(out);
            case TagType::Short: return number<std::int16_t, std::uint16_t>(out);
            case TagType::Int: return number<std::int32_t, std::uint32_t>(out);
            case TagType::Long: return number<std::int64_t, std::uint64_t>(out);
            case TagType::Float: return number<float, std::uint32_t>(out);
            case TagType::Double: return number<double, std::uint64_t>(out);
            case TagType::ByteArray: return array<std::int8_t>(out);
            case TagType::IntArray: return array<std::int32_t>(out);
            case TagType::LongArray: return array<std::int64_t>(out);
            case TagType::String: {
                std::string text;
                if (auto s = string(text); !s) return s;
                out->value = std::move(text);
                return success();
            }
            case TagType::List: return list(out, depth);
            case TagType::Compound: {
                Compound c;
                if (auto s = compound(&c, depth, keep); !s) return s;
                out->value = std::move(c);
                return success();
            }
        }
        return fail(unknown_type(static_cast<std::uint8_t>(type)));
    }

    Status compound(Compound* out, std::size_t depth, const Selection* keep) {
        if (depth > MAX_NBT_DEPTH) return too_deep();
        for (;;) {
            auto type = tag_byte();
            if (!type) return type.failure();
            if (*type == TagType::End) return success();
            std::string name;
            if (auto s = string(name); !s) return s;
            // For example, with members {"Data", Compound} and others End: "Data" of type Compound
            // is stored whole, "Data" of type Int is skipped and stored as an empty Int, and
            // "Other" is skipped and dropped. With others String, an unnamed String member is
            // stored whole and an unnamed Int is stored empty.
            const Selection::Member* rule = keep ? find_rule(*keep, name) : nullptr;
            const bool listed = !keep || rule || keep->others != TagType::End;
            const TagType wanted = !keep ? *type : rule ? rule->type : keep->others;
            if (listed && wanted == *type) {
                Tag value;
                // Only a named rule passes its inner Selection on; members kept through others are
                // stored in full.
                if (auto s = payload(*type, &value, depth + 1, rule ? rule->inner : nullptr); !s) return s;
                out->insert(std::move(name), std::move(value));
            } else {
                if (auto s = payload(*type, nullptr, depth + 1, nullptr); !s) return s;
                if (listed) out->insert(std::move(name), empty_of(*type));
            }
        }
    }

    Result<TagType> tag_byte() {
        if (auto s = need(1); !s) return s.failure();
        const std::uint8_t b = window_[pos_++];
        if (!is_tag_type(b)) return fail(unknown_type(b));
        return static_cast<TagType>(b);
    }

    // A linear search; when a key is listed twice, the first entry wins.
    static const Selection::Member* find_rule(const Selection& keep, std::string_view name) {
        for (const auto& m : keep.members)
            if (m.key == name) return &m;
        return nullptr;
    }

    template <class T, class U>
    Status number(Tag* out) {
        if (auto s = need(sizeof(T)); !s) return s;
        out->value = from_bytes<T, U>(window_.get() + pos_);
        pos_ += sizeof(T);
        return success();
    }

    template <class T, class U>
    static T from_bytes(const std::uint8_t* b) {
        // Loads the big-endian bytes as an unsigned integer of the same width and copies the bits
        // into T. For example, 3F 80 00 00 as a float gives 1.0f.
        U u;
        if constexpr (sizeof(U) == 1) u = b[0];
        else if constexpr (sizeof(U) == 2) u = load_be16(b);
        else if constexpr (sizeof(U) == 4) u = load_be32(b);
        else u = load_be64(b);
        T v;
        std::memcpy(&v, &u, sizeof(T));
        return v;
    }

    Result<std::size_t> length(std::size_t limit) {
        if (auto s = need(4); !s) return s.failure();
        // The length on the wire is a signed 32-bit value, so FF FF FF FF reads as -1 and is
        // refused.
        auto n = static_cast<std::int32_t>(load_be32(window_.get() + pos_));
        pos_ += 4;
        if (n < 0) return fail("invalid nbt: negative length " + std::to_string(n));
        auto len = static_cast<std::size_t>(n);
        if (len > limit)
            return fail("size (" + std::to_string(len) + ") greater than max sequence length (" +
                        std::to_string(limit) + ")");
        return len;
    }

    template <class T>
    Status array(Tag* out) {
        auto len = length(max_array_);
        if (!len) return len.failure();
        // Elements are read in slices of at most PIECE. For example, an IntArray of 100000 takes
        // six slices of 16384 and one of 1696, each within the window at 64 KiB or less.
        ArrayPieces<T> pieces(*len);
        for (std::size_t left = *len; left > 0;) {
            const std::size_t n = std::min(left, ArrayPieces<T>::PIECE);
            if (auto s = need(n * sizeof(T)); !s) return s;
            const std::uint8_t* slice = window_.get() + pos_;
            pos_ += n * sizeof(T);
            left -= n;
            T* items = pieces.room(n);
            if constexpr (sizeof(T) == 1) {
                std::memcpy(items, slice, n);
            } else {
                using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
                // Each element is converted from big-endian on its own, because the window holds
                // the raw bytes in file order.
                for (std::size_t i = 0; i < n; ++i) items[i] = from_bytes<T, U>(slice + i * sizeof(T));
            }
        }
        // Joining the pieces can take a while for large arrays and polls the interrupt as it goes.
        // A stop there is reported as an interruption.
        auto items = pieces.join(interrupt_);
        if (!items) return interruption();
        out->value = std::move(*items);
        return success();
    }

    Status list(Tag* out, std::size_t depth) {
        if (depth > MAX_NBT_DEPTH) return too_deep();
        auto type = tag_byte();
        if (!type) return type.failure();
        auto len = length(max_list_);
        if (!len) return len.failure();
        // End elements carry no payload, so a long list of them would cost
        // memory without any input behind it.
        if (*type == TagType::End && *len > 0)
            return fail("invalid nbt: list of End tags with length " + std::to_string(*len));
        List l;
        l.element_type = *type;
        // The reservation is capped, so a declared length only costs memory as its elements
        // actually arrive.
        l.items.reserve(std::min(*len, LIST_RESERVE_LIMIT));
        for (std::size_t i = 0; i < *len; ++i) {
            Tag item;
            // keep is not applied to list elements: each element, compounds included, is stored in
            // full.
            if (auto s = payload(*type, &item, depth + 1, nullptr); !s) return s;
            l.items.push_back(std::move(item));
        }
        out->value = std::move(l);
        return success();
    }

    // Zero for every type without a fixed width; skip_list uses that as its test for a list of
    // numbers.
    static std::size_t number_width(TagType type) {
        switch (type) {
            case TagType::Byte: return 1;
            case TagType::Short: return 2;
            case TagType::Int:
            case TagType::Float: return 4;
            case TagType::Long:
            case TagType::Double: return 8;
            default: return 0;
        }
    }

    static std::string unknown_type(std::uint8_t b) {
        return "invalid nbt: unknown tag type " + std::to_string(b);
    }
    static Failure too_deep() {
        return fail("invalid nbt: nesting deeper than " + std::to_string(MAX_NBT_DEPTH) + " levels");
    }

    ByteSource& src_;
    std::size_t max_list_;
    std::size_t max_array_;
    bool ahead_;
    std::unique_ptr<std::uint8_t[]> window_;
    // Polled with the number of bytes read divided by 8, as in the parsers' own polls.
    InterruptCheck interrupt_;
    // Unread bytes are window_[pos_, end_). pos_ <= end_ <= WINDOW at all times.
    std::size_t pos_ = 0, end_ = 0;
    // Set only by skip_failed, and read by payload right after a skip fails.
    std::string skip_error_;
};

}  // namespace

Result<NamedTag> read_nbt(ByteSource& src, std::size_t max_sequence_length) {
    // The same limit applies to lists and to arrays; keep and to_end keep their defaults.
    return read_nbt(src, ReadOptions{max_sequence_length, max_sequence_length});
}

Result<NamedTag> read_nbt(ByteSource& src, std::size_t max_list_length, std::size_t max_array_length) {
    return read_nbt(src, ReadOptions{max_list_length, max_array_length});
}

Result<NamedTag> read_nbt(ByteSource& src, const ReadOptions& options) {
    TreeReader reader(src, options);
    auto tree = reader.root(options.keep);
    if (!tree) return tree.failure();
    // The rest of the input is drained only after the root has been read successfully. A failure
    // while draining turns the whole read into a failure.
    if (options.to_end) {
        if (auto s = reader.rest(); !s) return s.failure();
    }
    return tree;
}

}  // namespace quarrix::nbt
