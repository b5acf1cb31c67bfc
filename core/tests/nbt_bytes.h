// Hand-built NBT bytes for tests: each call appends one piece of the binary
// form, so a fixture can be cut, bent or broken anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nbt/nbt_tree.h"

namespace quarrix::testing {

struct NbtBytes {
    std::vector<std::uint8_t> bytes;

    NbtBytes& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    NbtBytes& be(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    NbtBytes& i16(std::int16_t v) { return be(static_cast<std::uint16_t>(v), 2); }
    NbtBytes& i32(std::int32_t v) { return be(static_cast<std::uint32_t>(v), 4); }
    NbtBytes& i64(std::int64_t v) { return be(static_cast<std::uint64_t>(v), 8); }
    // Length-prefixed raw bytes (no encoding applied).
    NbtBytes& str(const std::string& s) {
        be(s.size(), 2);
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    NbtBytes& head(nbt::TagType t, const std::string& name) {
        return u8(static_cast<std::uint8_t>(t)).str(name);
    }

    NbtBytes& compound(const std::string& name) { return head(nbt::TagType::Compound, name); }
    NbtBytes& end() { return u8(0); }
    NbtBytes& list(const std::string& name, nbt::TagType elem, std::int32_t count) {
        return head(nbt::TagType::List, name).u8(static_cast<std::uint8_t>(elem)).i32(count);
    }
    NbtBytes& int_tag(const std::string& name, std::int32_t v) {
        return head(nbt::TagType::Int, name).i32(v);
    }
    NbtBytes& string_tag(const std::string& name, const std::string& v) {
        return head(nbt::TagType::String, name).str(v);
    }
    // A list of Int elements with its header.
    NbtBytes& int_list(const std::string& name, std::vector<std::int32_t> values) {
        list(name, nbt::TagType::Int, static_cast<std::int32_t>(values.size()));
        for (auto v : values) i32(v);
        return *this;
    }
    NbtBytes& raw(const NbtBytes& other) {
        bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end());
        return *this;
    }
    // The bytes without their last n.
    std::vector<std::uint8_t> cut(std::size_t n) const {
        return {bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(n)};
    }
};

}  // namespace quarrix::testing
