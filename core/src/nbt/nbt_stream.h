// Streaming NBT: a pull parser that turns a byte source into one event per
// tag, without ever holding the tree. Lengths read from the input are never
// reserved up front, so a hostile length costs only as much memory as the
// input actually delivers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "io/byte_source.h"
#include "nbt/nbt_binary.h"
#include "nbt/nbt_tree.h"

namespace quarrix::nbt {

enum class EventKind : std::uint8_t {
    CompoundStart,
    CompoundEnd,
    ListStart,
    ListEnd,
    Value,
    // The input ended exactly where the next tag's type byte would stand:
    // after a top-level tag or between two members of an open compound.
    EndOfInput,
    // Any other failure; the parser stays failed and repeats it.
    Error,
};

using EventValue = std::variant<std::monostate, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                                float, double, std::vector<std::int8_t>, std::string,
                                std::vector<std::int32_t>, std::vector<std::int64_t>>;

struct StreamEvent {
    EventKind kind = EventKind::Error;
    // Present for top-level tags and compound members (possibly empty),
    // absent for list elements.
    std::optional<std::string> name;
    // Value: the value's type. ListStart: the element type.
    TagType type = TagType::End;
    // ListStart: the declared element count.
    std::int32_t count = 0;
    EventValue value;
    // EndOfInput ("EOF") and Error: the text.
    std::string message;

    bool is_error() const { return kind == EventKind::EndOfInput || kind == EventKind::Error; }
    bool is_int() const { return kind == EventKind::Value && type == TagType::Int; }
    bool is_string() const { return kind == EventKind::Value && type == TagType::String; }
    std::int32_t int_value() const { return std::get<std::int32_t>(value); }
    const std::string& string_value() const { return std::get<std::string>(value); }
};

// Compounds and lists nested deeper than MAX_NBT_DEPTH are an error event.
class StreamParser {
public:
    explicit StreamParser(std::unique_ptr<ByteSource> source);

    // The next event. After EndOfInput or Error every call returns that event
    // again.
    StreamEvent next();

private:
    struct Frame {
        bool is_list;
        TagType element_type;     // lists only
        std::uint32_t remaining;  // lists only: elements still to come
    };

    StreamEvent read_tag_body(TagType type, std::optional<std::string> name);
    StreamEvent fail_with(std::string message, EventKind kind = EventKind::Error);

    std::unique_ptr<ByteSource> source_;
    std::vector<Frame> stack_;
    std::optional<StreamEvent> failed_;
};

}  // namespace quarrix::nbt
