// Whole-tree NBT values: big-endian named binary tags, strings held as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarrix::nbt {

enum class TagType : std::uint8_t {
    End = 0,
    Byte = 1,
    Short = 2,
    Int = 3,
    Long = 4,
    Float = 5,
    Double = 6,
    ByteArray = 7,
    String = 8,
    List = 9,
    Compound = 10,
    IntArray = 11,
    LongArray = 12,
};

struct Tag;

struct List {
    TagType element_type = TagType::End;
    std::vector<Tag> items;
};

// Entries keep their insertion order (the order a writer emits them).
// Inserting an existing key replaces its value in place. Lookups scan small
// compounds and go through an open-addressed table of entry numbers in
// large ones (a palette holds tens of thousands of keys), so a key is never
// stored twice.
class Compound {
public:
    // Special members are defined below Tag: clang checks them inside Tag's
    // variant, where Tag is still incomplete.
    Compound();
    ~Compound();
    Compound(const Compound&);
    Compound(Compound&&) noexcept;
    Compound& operator=(const Compound&);
    Compound& operator=(Compound&&) noexcept;

    const Tag* find(std::string_view key) const;
    Tag* find(std::string_view key);
    void insert(std::string key, Tag value);
    std::size_t size() const;
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    static constexpr std::size_t SCAN_LIMIT = 8;
    // The entry number of `key`, or size() when absent.
    std::size_t position(std::string_view key) const;
    void rebuild_slots();
    void add_slot(std::size_t entry);

    std::vector<std::pair<std::string, Tag>> entries_;
    // Entry number + 1 per slot, 0 for a free slot; empty up to SCAN_LIMIT entries.
    std::vector<std::uint32_t> slots_;
};

struct End {};

struct Tag {
    std::variant<End, std::int8_t, std::int16_t, std::int32_t, std::int64_t, float, double,
                 std::vector<std::int8_t>, std::string, List, Compound, std::vector<std::int32_t>,
                 std::vector<std::int64_t>>
        value;

    TagType type() const { return static_cast<TagType>(value.index()); }
    template <class T>
    const T* get() const { return std::get_if<T>(&value); }
    template <class T>
    T* get() { return std::get_if<T>(&value); }
};

inline Compound::Compound() = default;
inline Compound::~Compound() = default;
inline Compound::Compound(const Compound&) = default;
inline Compound::Compound(Compound&&) noexcept = default;
inline Compound& Compound::operator=(const Compound&) = default;
inline Compound& Compound::operator=(Compound&&) noexcept = default;

inline std::size_t Compound::size() const { return entries_.size(); }
inline const Tag* Compound::find(std::string_view key) const {
    const std::size_t i = position(key);
    return i == entries_.size() ? nullptr : &entries_[i].second;
}
inline Tag* Compound::find(std::string_view key) {
    const std::size_t i = position(key);
    return i == entries_.size() ? nullptr : &entries_[i].second;
}

}  // namespace quarrix::nbt
