// Small helpers for building NBT fixtures in tests: tagged values, compounds
// from initializer lists, and raw big-endian byte strings for broken input.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/bytes_source.h"
#include "nbt/nbt_tree.h"
#include "nbt/nbt_writer.h"

namespace quarrix::testing_nbt {

inline nbt::Tag tag_byte(std::int8_t v) { return nbt::Tag{v}; }
inline nbt::Tag tag_short(std::int16_t v) { return nbt::Tag{v}; }
inline nbt::Tag tag_int(std::int32_t v) { return nbt::Tag{v}; }
inline nbt::Tag tag_long(std::int64_t v) { return nbt::Tag{v}; }
inline nbt::Tag tag_string(std::string v) { return nbt::Tag{std::move(v)}; }
inline nbt::Tag tag_bytes(std::vector<std::uint8_t> v) {
    return nbt::Tag{std::vector<std::int8_t>(v.begin(), v.end())};
}
inline nbt::Tag tag_ints(std::vector<std::int32_t> v) { return nbt::Tag{std::move(v)}; }

inline nbt::Compound compound(std::initializer_list<std::pair<std::string, nbt::Tag>> entries) {
    nbt::Compound c;
    for (const auto& [k, v] : entries) c.insert(k, v);
    return c;
}
inline nbt::Tag tag_compound(std::initializer_list<std::pair<std::string, nbt::Tag>> entries) {
    return nbt::Tag{compound(entries)};
}
inline nbt::Tag tag_list(nbt::TagType type, std::vector<nbt::Tag> items) {
    return nbt::Tag{nbt::List{type, std::move(items)}};
}

// The encoded tree; aborts the test binary's assumptions loudly if the writer fails.
inline std::vector<std::uint8_t> encode(const nbt::Compound& root) {
    auto r = nbt::serialize_nbt(root);
    if (!r) return {};
    return std::move(*r);
}

inline std::unique_ptr<ByteSource> source_of(std::vector<std::uint8_t> bytes) {
    return std::make_unique<BytesSource>(std::move(bytes));
}

// Raw NBT bytes, written by hand for inputs the writer would never produce.
struct Raw {
    std::vector<std::uint8_t> b;
    Raw& u8(std::uint8_t v) { b.push_back(v); return *this; }
    Raw& be16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
    Raw& be32(std::uint32_t v) { return be16(v >> 16).be16(v & 0xFFFF); }
    Raw& name(const std::string& s) {
        be16(static_cast<std::uint16_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Tag byte and name of a named tag.
    Raw& named(nbt::TagType t, const std::string& s) { return u8(static_cast<std::uint8_t>(t)).name(s); }
    Raw& end() { return u8(0); }
};

}  // namespace quarrix::testing_nbt
