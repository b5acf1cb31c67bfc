// The built-in table from legacy numeric block identifiers (with an optional
// data value) to modern block names, and the rules that turn a legacy data
// value into block-state properties.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/block_state.h"

namespace quarrix::legacy_ids {

// Key text ("35" or "35:14") to block name ("minecraft:red_wool").
using LegacyTable = std::unordered_map<std::string, std::string>;

// The JSON text the table is built from.
std::string_view built_in_text();

// Another handle of the process-wide table; the first call parses the text.
// Concurrent first calls build it once. A text that does not parse is an
// internal fault (std::runtime_error "Failed to parse legacy IDs JSON: ...").
std::shared_ptr<const LegacyTable> BLOCKS();

// The name for the key built from `id` and `data` (no fallback from "id:data"
// to "id"), or nothing.
std::optional<std::string> get_legacy_type(std::int32_t id, std::uint8_t data);

// A state whose properties are computed from the data bits by the fixed rule
// of `id`, or nothing when the rule has no name for the pair.
std::optional<BlockState> convert_legacy_data_to_modern_properties(std::int32_t id,
                                                                   std::uint8_t data);

}  // namespace quarrix::legacy_ids
