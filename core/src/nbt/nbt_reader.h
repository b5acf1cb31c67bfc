// Whole-tree NBT reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "io/byte_source.h"
#include "nbt/nbt_tree.h"

namespace quarrix::nbt {

struct NamedTag {
    std::string name;
    Compound root;
};

// Which members of a compound the reader stores. Members it does not store
// are read and checked all the same, so an input fails the same way whatever
// is kept; a reader that uses a few members of a large file then holds only
// those.
struct Selection {
    struct Member {
        std::string_view key;
        // Stored whole only with this type; with another type the member is
        // stored as an empty value of its own type, so the caller can still
        // tell what stood there.
        TagType type;
        // For compounds: what of their members; null for all of them.
        const Selection* inner = nullptr;
    };
    std::vector<Member> members;
    // Members not named above: End drops them; any other type keeps each of
    // them like a named member of that type.
    TagType others = TagType::End;
};

inline constexpr std::size_t MAX_REST = 1 << 20;

struct ReadOptions {
    // Lists and arrays longer than these are refused (a list element costs
    // many times its input bytes in memory, an array element does not).
    std::size_t max_list_length;
    std::size_t max_array_length;
    // What of the root to store; null for everything.
    const Selection* keep = nullptr;
    // After the root, read the input to its end and drop it, so a decoder
    // underneath checks what closes its data (a gzip trailer). An input that
    // goes on for more than MAX_REST bytes past the root is left there
    // unchecked: bytes after the root mean nothing, and a reader sharing its
    // input with others would make them all hold back what it passes over.
    bool to_end = false;
};

// Reads one named root tag, which must be a compound.
Result<NamedTag> read_nbt(ByteSource& src, const ReadOptions& options);

// Lists and arrays longer than max_sequence_length are refused; everything
// is stored.
Result<NamedTag> read_nbt(ByteSource& src, std::size_t max_sequence_length);
Result<NamedTag> read_nbt(ByteSource& src, std::size_t max_list_length, std::size_t max_array_length);

}  // namespace quarrix::nbt
