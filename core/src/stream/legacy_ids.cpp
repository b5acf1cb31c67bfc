/*
 * Turns embedded JSON text into a lookup map from legacy ID keys to block names, parsed once per
 * process on first use. parse_legacy_table validates the text; built_table caches either the
 * parsed map or an empty map together with its failure status. BLOCKS and table_status both read
 * that cached pair, and get_legacy_type looks up a key built by key_of.
 */
#include "stream/legacy_ids.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace quarrix::legacy_ids {

namespace {

constexpr std::string_view TEXT =
#include "stream/legacy_table.inc"
    ;

// The built table, or an empty one and the reason it could not be built.
struct BuiltTable {
    std::shared_ptr<const LegacyTable> table;
    Status status;
};

const BuiltTable& built_table() {
    // Function-local static: built once, thread-safe.
    static const BuiltTable built = [] {
        auto parsed = parse_legacy_table(TEXT);
        // An empty map rather than a null pointer keeps every lookup valid; they just return
        // nothing.
        if (!parsed) return BuiltTable{std::make_shared<const LegacyTable>(), parsed.failure()};
        return BuiltTable{std::move(parsed).value(), success()};
    }();
    return built;
}

std::string key_of(std::int32_t id, std::uint8_t data) {
    // Data 0 gets no suffix: (35, 14) gives "35:14" but (35, 0) gives "35".
    std::string key = std::to_string(id);
    if (data != 0) {
        key += ':';
        key += std::to_string(data);
    }
    return key;
}

}  // namespace

std::string_view built_in_text() { return TEXT; }

Result<std::shared_ptr<const LegacyTable>> parse_legacy_table(std::string_view text) {
    const std::string prefix = "Failed to parse legacy IDs JSON: ";
    // The JSON reader reports through exceptions; they stop here.
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(prefix + e.what());
    }
    if (!doc.is_object()) return fail(prefix + "the root is not an object");
    auto table = std::make_shared<LegacyTable>();
    table->reserve(doc.size());
    for (const auto& [key, value] : doc.items()) {
        const auto* name = value.get_ptr<const nlohmann::json::string_t*>();
        // One non-string member fails the whole parse, so no partial table is ever returned.
        if (name == nullptr) return fail(prefix + "the value of \"" + key + "\" is not a string");
        table->emplace(key, *name);
    }
    return std::shared_ptr<const LegacyTable>(std::move(table));
}

std::shared_ptr<const LegacyTable> BLOCKS() { return built_table().table; }

Status table_status() { return built_table().status; }

std::optional<std::string> get_legacy_type(std::int32_t id, std::uint8_t data) {
    const std::string key = key_of(id, data);
    // The handle is taken once so that find and end refer to the same map.
    const auto table = BLOCKS();
    auto it = table->find(key);
    if (it == table->end()) return std::nullopt;
    return it->second;
}

}  // namespace quarrix::legacy_ids
