// A block's namespaced name and its ordered (key, value) properties.
// Immutable once built; shared through StateRef with an atomic count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quarrix {

using Property = std::pair<std::string, std::string>;
using Properties = std::vector<Property>;

class BlockState;
using StateRef = std::shared_ptr<const BlockState>;

class BlockState {
public:
    // BlockState::new: takes the name and pairs as given, computes the hash.
    BlockState(std::string name, Properties properties);

    // Copies the map's entries in the order the map yields them.
    static BlockState from_name_and_properties(
        std::string_view name, const std::unordered_map<std::string, std::string>& properties);
    // Parses the block-state text form.
    static Result<BlockState> from_string(std::string_view text);
    // A fresh, unshared air state.
    static BlockState air();
    // Another handle of the process-wide air state (common::AIR).
    static StateRef air_arc();

    std::string name() const { return name_; }
    const std::string& name_ref() const { return name_; }
    const Properties& property_list() const { return properties_; }
    // Nothing when there are no pairs; a later duplicate key wins.
    std::optional<std::unordered_map<std::string, std::string>> properties() const;
    bool is_air() const;
    std::uint64_t hash() const { return hash_; }

    // The difference text leading from this state to `target`; never fails.
    std::string difference(const BlockState& target) const;
    // Applies a difference text to this state.
    Result<BlockState> update(std::string_view diff) const;

    // Text form: name[k=v,...] with the key=value texts sorted bytewise.
    std::string to_string() const;
    // Debug form: BlockState { name: "...", properties: [("k", "v")] }
    std::string debug_string() const;

    bool operator==(const BlockState& other) const;
    bool operator!=(const BlockState& other) const { return !(*this == other); }

private:
    std::string name_;
    Properties properties_;
    std::uint64_t hash_;
};

inline StateRef make_state(BlockState state) {
    return std::make_shared<const BlockState>(std::move(state));
}

// Name and pairs as the text form shows them, the pairs' order aside: what a
// writer checks a state against after reading back what it wrote.
bool same_text_form(const BlockState& a, const BlockState& b);

// The text in double quotes, with quotes, backslashes and control characters
// escaped, so that an empty text, a trailing blank or a newline can be seen.
std::string quoted_text(std::string_view text);

// SipHash-1-3 with the all-zero key.
std::uint64_t siphash13(const std::uint8_t* data, std::size_t len);

// Hash and equality for maps keyed by shared states: by content, using the
// cached hash.
struct StateRefHash {
    std::size_t operator()(const StateRef& s) const noexcept { return s->hash(); }
};
struct StateRefEq {
    bool operator()(const StateRef& a, const StateRef& b) const noexcept {
        return a == b || *a == *b;
    }
};

namespace common {
// The shared air state, built on first use.
const StateRef& AIR();
}  // namespace common

}  // namespace quarrix
