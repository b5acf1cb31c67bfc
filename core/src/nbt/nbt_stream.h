// Streaming NBT: a pull parser that turns a byte source into one event per
// tag, without ever holding the tree. Lengths read from the input are never
// reserved up front, so a hostile length costs only as much memory as the
// input actually delivers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/interrupt.h"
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
//
// Two ways to pull: `next` hands out each event as a value of its own;
// `advance` parses the next event in place and the accessors below describe
// it until the following call, which costs no allocation per event. The two
// may be mixed.
class StreamParser {
public:
    explicit StreamParser(std::unique_ptr<ByteSource> source);

    // The next event. After EndOfInput or Error every call returns that event
    // again.
    StreamEvent next();

    // The next event's kind; its details through the accessors.
    EventKind advance();

    EventKind kind() const { return kind_; }
    bool has_name() const { return has_name_; }
    // The name, empty when absent.
    std::string_view name() const {
        return long_name_used_ ? std::string_view(long_name_) : std::string_view(short_name_, short_len_);
    }
    // Value: the value's type. ListStart: the element type.
    TagType type() const { return type_; }
    // ListStart: the declared element count.
    std::int32_t count() const { return count_; }
    // Byte, Short, Int and Long values, widened.
    std::int64_t integer() const { return integer_; }
    // String values; the caller may move the text out.
    std::string& text() { return text_; }
    // EndOfInput and Error: the text.
    const std::string& message() const { return message_; }

private:
    struct Frame {
        bool is_list;
        TagType element_type;     // lists only
        std::uint32_t remaining;  // lists only: elements still to come
    };

    EventKind read_tag_body(TagType type);
    EventKind fail_with(std::string message, EventKind kind = EventKind::Error);
    EventKind fail_with(const Status& failed);

    // Makes at least n bytes (n <= the buffer's capacity) readable at pos_,
    // asking the source only when the buffer holds fewer. An input that ends
    // first fails with "failed to fill whole buffer", like read_exact.
    Status need(std::size_t n) {
        return end_ - pos_ >= n ? Status(success()) : refill(n);
    }
    Status refill(std::size_t n);
    Status read_text(std::string& out);
    Status read_name();
    template <class T>
    Status read_array(std::int32_t count);

    std::unique_ptr<ByteSource> source_;
    std::unique_ptr<std::uint8_t[]> buf_;
    InterruptCheck interrupt_;
    std::size_t pos_ = 0, end_ = 0;
    std::vector<Frame> stack_;
    bool failed_ = false;

    // The current event.
    EventKind kind_ = EventKind::Error;
    bool has_name_ = false;
    TagType type_ = TagType::End;
    std::int32_t count_ = 0;
    // Byte, Short, Int, Long: the value; Float, Double: the raw bits.
    std::int64_t integer_ = 0;
    // Short plain-ASCII names are kept in a fixed array, others in a string.
    static constexpr std::size_t SHORT_NAME = 32;
    char short_name_[SHORT_NAME];
    std::size_t short_len_ = 0;
    bool long_name_used_ = false;
    std::string long_name_;
    std::string text_;
    std::string raw_;      // undecoded bytes of a string
    EventValue array_;     // ByteArray, IntArray and LongArray values
    std::string message_;
};

}  // namespace quarrix::nbt
