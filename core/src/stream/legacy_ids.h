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
#include "common/result.h"

namespace quarrix::legacy_ids {

// Key text ("35" or "35:14") to block name ("minecraft:red_wool").
using LegacyTable = std::unordered_map<std::string, std::string>;

// The JSON text the table is built from.
std::string_view built_in_text();

// Parses a table text: one JSON object whose members are all strings.
// Failure: "Failed to parse legacy IDs JSON: " and the JSON reader's text.
Result<std::shared_ptr<const LegacyTable>> parse_legacy_table(std::string_view text);

// Another handle of the process-wide table; the first call parses the
// built-in text. Concurrent first calls build it once. Should that text not
// parse, the table is empty and table_status() holds the failure, so callers
// that need the table can report it instead of treating every key as unknown.
std::shared_ptr<const LegacyTable> BLOCKS();
Status table_status();

// The name for the key built from `id` and `data` (no fallback from "id:data"
// to "id"), or nothing.
std::optional<std::string> get_legacy_type(std::int32_t id, std::uint8_t data);

// Whether the rule of `id` decides the data value itself, ahead of the
// table's exact key: true for every value the game wrote for an identifier
// that has a rule, false for the values it never wrote, which keep the
// table's name.
bool rule_reads(std::int32_t id, std::uint8_t data);

// A state whose properties are computed from the data bits by the fixed rule
// of `id`, or nothing when the rule has no name for the pair. The rules are a
// table in legacy_rules.cpp.
std::optional<BlockState> convert_legacy_data_to_modern_properties(std::int32_t id,
                                                                   std::uint8_t data);

}  // namespace quarrix::legacy_ids
