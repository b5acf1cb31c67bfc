/*
 * Serialises a Compound tree into big-endian NBT bytes. TreeWriter appends to a vector owned by
 * the caller, and compound, list and payload recurse into one another. string and count enforce
 * the 16-bit and signed 32-bit length limits. A failure returns at once and leaves partial bytes
 * in the vector, which serialize_nbt discards by returning the failure instead.
 */
#include "nbt/nbt_writer.h"

#include <cstring>
#include <limits>
#include <string>

#include "nbt/mutf8.h"
#include "nbt/nbt_binary.h"

namespace quarrix::nbt {

namespace {

class TreeWriter {
public:
    explicit TreeWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void byte(std::uint8_t b) { out_.push_back(b); }
    // Each width is built by splitting into halves, high half first, so be32(0x01020304) appends
    // 01 02 03 04.
    void be16(std::uint16_t v) {
        byte(static_cast<std::uint8_t>(v >> 8));
        byte(static_cast<std::uint8_t>(v));
    }
    void be32(std::uint32_t v) {
        be16(static_cast<std::uint16_t>(v >> 16));
        be16(static_cast<std::uint16_t>(v));
    }
    void be64(std::uint64_t v) {
        be32(static_cast<std::uint32_t>(v >> 32));
        be32(static_cast<std::uint32_t>(v));
    }

    Status string(const std::string& utf8) {
        std::string bytes = encode_mutf8(utf8);
        // The limit is checked on the modified UTF-8 bytes, because that byte count is what the
        // 2-byte prefix records.
        if (bytes.size() > 0xFFFF)
            return fail("string of " + std::to_string(bytes.size()) +
                        " bytes is too long for NBT (at most 65535)");
        be16(static_cast<std::uint16_t>(bytes.size()));
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return success();
    }

    Status count(std::size_t n) {
        // Lengths are written as signed 32-bit counts, so anything above 2147483647 cannot be
        // encoded.
        if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            return fail("sequence of " + std::to_string(n) + " elements is too long for NBT");
        be32(static_cast<std::uint32_t>(n));
        return success();
    }

    Status compound(const Compound& c) {
        // Each member is written as its type byte, its name and its payload; a single End byte
        // closes the compound.
        for (const auto& [key, value] : c) {
            // An End value would read back as the compound's closing byte, so it is refused.
            if (value.type() == TagType::End) return fail("End tag under key \"" + key + "\"");
            byte(static_cast<std::uint8_t>(value.type()));
            if (auto s = string(key); !s) return s;
            if (auto s = payload(value); !s) return s;
        }
        byte(static_cast<std::uint8_t>(TagType::End));
        return success();
    }

    Status payload(const Tag& tag) {
        const auto& v = tag.value;
        switch (tag.type()) {
            // End has no payload, so nothing is written.
            case TagType::End: return success();
            case TagType::Byte: byte(static_cast<std::uint8_t>(std::get<std::int8_t>(v))); return success();
            case TagType::Short: be16(static_cast<std::uint16_t>(std::get<std::int16_t>(v))); return success();
            case TagType::Int: be32(static_cast<std::uint32_t>(std::get<std::int32_t>(v))); return success();
            case TagType::Long: be64(static_cast<std::uint64_t>(std::get<std::int64_t>(v))); return success();
            case TagType::Float: {
                std::uint32_t u;
                float f = std::get<float>(v);
                std::memcpy(&u, &f, 4);
                be32(u);
                return success();
            }
            case TagType::Double: {
                std::uint64_t u;
                double d = std::get<double>(v);
                std::memcpy(&u, &d, 8);
                be64(u);
                return success();
            }
            case TagType::ByteArray: {
                const auto& a = std::get<std::vector<std::int8_t>>(v);
                if (auto s = count(a.size()); !s) return s;
                // The bytes are copied as they are, since int8_t and uint8_t have the same size
                // and bit layout.
                const auto* p = reinterpret_cast<const std::uint8_t*>(a.data());
                out_.insert(out_.end(), p, p + a.size());
                return success();
            }
            case TagType::IntArray: {
                const auto& a = std::get<std::vector<std::int32_t>>(v);
                if (auto s = count(a.size()); !s) return s;
                for (auto x : a) be32(static_cast<std::uint32_t>(x));
                return success();
            }
            case TagType::LongArray: {
                const auto& a = std::get<std::vector<std::int64_t>>(v);
                if (auto s = count(a.size()); !s) return s;
                for (auto x : a) be64(static_cast<std::uint64_t>(x));
                return success();
            }
            case TagType::String: return string(std::get<std::string>(v));
            case TagType::List: return list(std::get<List>(v));
            case TagType::Compound: return compound(std::get<Compound>(v));
        }
        return success();
    }

    Status list(const List& l) {
        // An empty list is written with element type End and count 0, whatever element_type says;
        // the parser accepts that form for End lists.
        if (l.items.empty()) {
            byte(static_cast<std::uint8_t>(TagType::End));
            be32(0);
            return success();
        }
        // An unset element type is taken from the first item.
        TagType type = l.element_type == TagType::End ? l.items.front().type() : l.element_type;
        if (type == TagType::End) return fail("list of End tags cannot be encoded");
        // Every item is checked before the type byte is written, so a mixed list fails before
        // emitting any of its own bytes.
        for (const auto& item : l.items) {
            if (item.type() != type)
                return fail(std::string("list of ") + tag_type_name(type) + " tags holds a " +
                            tag_type_name(item.type()) + " tag");
        }
        byte(static_cast<std::uint8_t>(type));
        if (auto s = count(l.items.size()); !s) return s;
        for (const auto& item : l.items) {
            // Elements carry only their payloads; the list writes the type once and writes no
            // names.
            if (auto s = payload(item); !s) return s;
        }
        return success();
    }

private:
    std::vector<std::uint8_t>& out_;
};

}  // namespace

Result<std::vector<std::uint8_t>> serialize_nbt(const Compound& root) {
    std::vector<std::uint8_t> out;
    TreeWriter w(out);
    // The root is a Compound tag whose name has length 0.
    w.byte(static_cast<std::uint8_t>(TagType::Compound));
    w.be16(0);
    if (auto s = w.compound(root); !s) return s.failure();
    return out;
}

}  // namespace quarrix::nbt
