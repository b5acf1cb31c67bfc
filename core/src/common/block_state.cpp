/*
 * Implements the block state value: a name with an ordered list of key/value pairs, plus a
 * SipHash-1-3 hash of both taken at construction. from_string parses the bracketed text form,
 * to_string prints it with the pairs sorted, and debug_string prints every text quoted and
 * escaped. difference writes a compact text of a new name, "+k=v" additions and "-k" removals
 * between two states, and update applies such a text to a state. Trimming and space removal treat
 * Unicode White_Space characters in UTF-8 bytes. The hash covers pair order, so equality does too,
 * while the text forms do not.
 */
#include "common/block_state.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

namespace quarrix {

namespace {

// ---- SipHash-1-3, key zero -------------------------------------------------

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Incremental form so the hash message (texts joined by 0xFF bytes) never has
// to be built in memory.
class SipHasher13 {
public:
    // Feeds bytes as little-endian 64-bit words: it first fills a partial word left by earlier
    // calls, then compresses whole 8-byte words straight from p, then keeps up to 7 leftover bytes
    // in tail_; e.g. writes of 5 then 6 bytes compress one word and leave 3 bytes waiting.
    void write(const std::uint8_t* p, std::size_t n) {
        len_ += n;
        if (ntail_ != 0) {
            while (n > 0 && ntail_ < 8) {
                tail_ |= std::uint64_t(*p++) << (8 * ntail_++);
                --n;
            }
            if (ntail_ < 8) return;
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
        while (n >= 8) {
            std::uint64_t m;
            std::memcpy(&m, p, 8);
            // memcpy reads in host order, so on big-endian hosts the word is swapped to give the
            // same hash on every host.
            if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
            compress(m);
            p += 8;
            n -= 8;
        }
        while (n > 0) {
            tail_ |= std::uint64_t(*p++) << (8 * ntail_++);
            --n;
        }
    }
    void write(std::string_view s) {
        write(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    // Same effect as write of one byte, without the loops, for the 0xFF separators.
    void write_byte(std::uint8_t b) {
        ++len_;
        tail_ |= std::uint64_t(b) << (8 * ntail_++);
        if (ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
    // The last word is the leftover bytes with the length modulo 256 in its top byte, e.g. 11
    // bytes fed leave 3 in tail_ and put 11 on top; then v2 is xored with 0xff and three rounds
    // run. A second call would fold in another word and give a different value.
    std::uint64_t finish() {
        std::uint64_t b = tail_ | (std::uint64_t(len_ & 0xff) << 56);
        compress(b);
        v2_ ^= 0xff;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void round() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }
    // One round per message word, the 1 of SipHash-1-3.
    void compress(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }

    // Initial state for k0 = k1 = 0.
    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    // Bytes waiting for a full word, packed from the low end; ntail_ is their count, 0 to 7
    // between calls.
    std::uint64_t tail_ = 0;
    unsigned ntail_ = 0;
    std::size_t len_ = 0;
};

// The 0xFF bytes keep adjacent texts apart, so key "ab" with value "c" and key "a" with value "bc"
// hash different messages; reordering the pairs changes the hash.
std::uint64_t state_hash(const std::string& name, const Properties& props) {
    SipHasher13 h;
    h.write(name);
    h.write_byte(0xff);
    for (const auto& [k, v] : props) {
        h.write(k);
        h.write_byte(0xff);
        h.write(v);
        h.write_byte(0xff);
    }
    return h.finish();
}

// ---- Unicode White_Space over UTF-8 bytes ----------------------------------

// Byte length of the White_Space character starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    // Past the end this yields 0x100, which no test below matches, so a sequence cut off by the
    // end is no space.
    const auto b = [&](std::size_t k) -> unsigned {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
    };
    unsigned c = b(0);
    // Tab through carriage return and space take one byte; the other White_Space characters are
    // two- or three-byte UTF-8 sequences checked byte by byte, e.g. 0xC2 0xA0 gives 2.
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
    if (c == 0xc2) return (b(1) == 0x85 || b(1) == 0xa0) ? 2 : 0;
    if (c == 0xe1) return (b(1) == 0x9a && b(2) == 0x80) ? 3 : 0;
    if (c == 0xe3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
    if (c == 0xe2) {
        unsigned c1 = b(1), c2 = b(2);
        if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))
            return 3;
        if (c1 == 0x81 && c2 == 0x9f) return 3;
    }
    return 0;
}

// Byte length of a White_Space character ending at the end of s, or 0.
std::size_t space_before_end(std::string_view s) {
    // Tries 1-, 2- and 3-byte characters, shortest first; a match must reach exactly to the end.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        if (space_at(s, s.size() - n) == n) return n;
    }
    return 0;
}

// Inner spaces stay, and an all-space text becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        std::size_t n = space_at(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        std::size_t n = space_before_end(s);
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return s;
}

// Drops every White_Space character anywhere and keeps all other bytes, e.g. "+ a = b" becomes
// "+a=b".
std::string remove_spaces(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = space_at(s, i);
        if (n != 0) {
            i += n;
        } else {
            out.push_back(s[i]);
            ++i;
        }
    }
    return out;
}

// ---- character classes -----------------------------------------------------

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool path_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '/' || c == ':';
}
// '=' and ',' are not allowed, so a key or value that kept one is rejected.
bool property_char(char c) { return is_alnum(c) || c == '_' || c == '+' || c == '-'; }
// Every byte a compacted difference text may hold, signs and separators included.
bool difference_char(char c) {
    return is_alnum(c) || c == '+' || c == ',' || c == '-' || c == ':' || c == '=' || c == '_';
}
template <class Pred>
bool all_of(std::string_view s, Pred p) {
    for (char c : s)
        if (!p(c)) return false;
    return true;
}

constexpr std::string_view kParsePrefix = "Malformed BlockState string: ";
constexpr std::string_view kDiffPrefix = "Malformed difference string: ";

Failure parse_error(std::string_view what) {
    std::string m(kParsePrefix);
    m += what;
    return fail(std::move(m));
}
Failure diff_error(std::string_view what) {
    std::string m(kDiffPrefix);
    m += what;
    return fail(std::move(m));
}

// Calls f(piece) for each piece of s cut at every `sep`, empty pieces kept.
template <class F>
void split(std::string_view s, char sep, F f) {
    // E.g. "a,,b" gives "a", "", "b", and an empty s gives one empty piece.
    for (;;) {
        std::size_t at = s.find(sep);
        if (at == std::string_view::npos) {
            f(s);
            return;
        }
        f(s.substr(0, at));
        s.remove_prefix(at + 1);
    }
}

void append_escaped(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned cp = 0x100;  // a control code point to write as \u{..}, if any
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            cp = c;
        } else if (c == 0xc2 && i + 1 < s.size()) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            if (c1 >= 0x80 && c1 <= 0x9f) {  // C1 control U+0080..U+009F
                cp = c1;
                ++i;
            }
        }
        if (cp == 0x100) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out += "\\u{";
        if (cp >= 0x10) out.push_back(hex[cp >> 4]);
        out.push_back(hex[cp & 0xf]);
        out.push_back('}');
    }
    out.push_back('"');
}

}  // namespace

std::uint64_t siphash13(const std::uint8_t* data, std::size_t len) {
    SipHasher13 h;
    h.write(data, len);
    return h.finish();
}

// ---- construction ----------------------------------------------------------

BlockState::BlockState(std::string name, Properties properties)
    : name_(std::move(name)), properties_(std::move(properties)),
      hash_(state_hash(name_, properties_)) {}

// Pair order follows the map's iteration order, which is not fixed, so equality with a state built
// another way can fail for the same pairs; to_string sorts and is unaffected.
BlockState BlockState::from_name_and_properties(
    std::string_view name, const std::unordered_map<std::string, std::string>& properties) {
    Properties pairs;
    pairs.reserve(properties.size());
    for (const auto& [k, v] : properties) pairs.emplace_back(k, v);
    return BlockState(std::string(name), std::move(pairs));
}

BlockState BlockState::air() { return BlockState("minecraft:air", {}); }

StateRef BlockState::air_arc() { return common::AIR(); }

namespace common {
const StateRef& AIR() {
    // Function-local static: built once, thread-safe, never released.
    static const StateRef* air = new StateRef(make_state(BlockState::air()));
    return *air;
}
}  // namespace common

// ---- parsing the text form -------------------------------------------------

Result<BlockState> BlockState::from_string(std::string_view text) {
    // Without '[' the trimmed text is the whole name, with no character or namespace checks, so
    // "stone" parses as the name "stone".
    const std::size_t open = text.find('[');
    if (open == std::string_view::npos) {
        if (text.find(']') != std::string_view::npos) return parse_error("missing '['");
        std::string_view name = trim(text);
        if (name.empty()) return parse_error("empty input");
        return BlockState(std::string(name), {});
    }

    // The count covers the whole text, properties included, so a head such as "minecraft:a:b"
    // fails here.
    if (std::count(text.begin(), text.end(), ':') != 1) {
        std::string m = "'";
        m += text;
        m += "' must contain exactly one ':' separating namespace and type";
        return parse_error(m);
    }

    const std::string_view head = text.substr(0, open);
    constexpr std::string_view ns = "minecraft:";
    // The prefix is matched before trimming, so a head with leading spaces fails here; only the
    // part after the prefix is trimmed and checked.
    if (head.size() < ns.size() || head.substr(0, ns.size()) != ns) {
        std::string m = "'";
        m += head;
        m += "' must start with 'minecraft:'";
        return parse_error(m);
    }
    const std::string_view path = trim(head.substr(ns.size()));
    if (!all_of(path, path_char)) {
        std::string m = "illegal character in path '";
        m += path;
        m += "'";
        return parse_error(m);
    }

    Properties pairs;
    const std::string_view rest = text.substr(open + 1);
    // A bare "[]" gives a state with no pairs.
    if (rest != "]") {
        std::string_view inner;
        if (rest.empty()) {
            return parse_error("missing ']'");
        } else if (rest.size() == 1) {
            inner = {};
        } else {
            // The closing character is dropped unchecked, but it must be one byte.
            if (static_cast<unsigned char>(rest.back()) >= 0x80)
                return parse_error("last character of the properties is not a single byte");
            inner = rest.substr(0, rest.size() - 1);
        }

        split(inner, ',', [&](std::string_view piece) {
            // A piece without '=' becomes an empty pair, so the check below rejects it.
            std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                pairs.emplace_back();
                return;
            }
            std::string_view key = trim(piece.substr(0, eq));
            std::string_view value = piece.substr(eq + 1);
            // Anything from a second '=' on is dropped, e.g. "a=b=c" gives a=b.
            value = trim(value.substr(0, value.find('=')));
            pairs.emplace_back(std::string(key), std::string(value));
        });

        // These checks run only after all pieces are cut, so the first bad pair in list order
        // names the error; duplicate keys pass and stay in order.
        for (const auto& [k, v] : pairs) {
            if (k.empty() || v.empty()) return parse_error("empty property key or value");
            if (!all_of(k, property_char))
                return parse_error("illegal character in property key '" + k + "'");
            if (!all_of(v, property_char))
                return parse_error("illegal character in property value '" + v + "'");
        }
    }
    // The name is the trimmed head with its namespace; the pairs keep their text order.
    return BlockState(std::string(trim(head)), std::move(pairs));
}

// ---- queries ---------------------------------------------------------------

std::optional<std::unordered_map<std::string, std::string>> BlockState::properties() const {
    // No pairs gives nullopt, not an empty map; with duplicate keys the last value wins.
    if (properties_.empty()) return std::nullopt;
    std::unordered_map<std::string, std::string> map;
    map.reserve(properties_.size());
    for (const auto& [k, v] : properties_) map.insert_or_assign(k, v);
    return map;
}

// Only these three names count as air; properties are not looked at.
bool BlockState::is_air() const {
    return name_ == "minecraft:air" || name_ == "minecraft:cave_air" ||
           name_ == "minecraft:void_air";
}

bool BlockState::operator==(const BlockState& other) const {
    // The hash is a quick reject; pairs are then compared by position, so the same pairs in
    // another order are unequal, unlike same_text_form.
    if (hash_ != other.hash_) return false;
    if (name_ != other.name_) return false;
    if (properties_.size() != other.properties_.size()) return false;
    for (std::size_t i = 0; i < properties_.size(); ++i) {
        if (properties_[i].first != other.properties_[i].first) return false;
        if (properties_[i].second != other.properties_[i].second) return false;
    }
    return true;
}

// ---- text forms ------------------------------------------------------------

std::string BlockState::to_string() const {
    if (properties_.empty()) return name_;
    // Sorting the whole "k=v" texts makes the output independent of pair order, e.g.
    // [half=top,facing=east] prints as [facing=east,half=top].
    std::vector<std::string> texts;
    texts.reserve(properties_.size());
    // Reserves room for the name, '[' and ']', and each pair text plus one separator, one byte
    // more than needed.
    std::size_t total = name_.size() + 2;
    for (const auto& [k, v] : properties_) {
        std::string t;
        t.reserve(k.size() + 1 + v.size());
        t += k;
        t += '=';
        t += v;
        total += t.size() + 1;
        texts.push_back(std::move(t));
    }
    // std::string compares as unsigned bytes, a prefix first.
    std::stable_sort(texts.begin(), texts.end());
    std::string out;
    out.reserve(total);
    out += name_;
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) out += ',';
        out += texts[i];
    }
    out += ']';
    return out;
}

// Equal when the names match and the pair lists hold the same pairs in any order; the size check
// skips copying lists that cannot match.
bool same_text_form(const BlockState& a, const BlockState& b) {
    if (a.name_ref() != b.name_ref() || a.property_list().size() != b.property_list().size()) return false;
    Properties pa = a.property_list(), pb = b.property_list();
    std::sort(pa.begin(), pa.end());
    std::sort(pb.begin(), pb.end());
    return pa == pb;
}

std::string quoted_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_escaped(out, text);
    return out;
}

// Unlike to_string, the pairs stay in list order and every text is quoted and escaped.
std::string BlockState::debug_string() const {
    std::string out = "BlockState { name: ";
    append_escaped(out, name_);
    out += ", properties: [";
    for (std::size_t i = 0; i < properties_.size(); ++i) {
        if (i != 0) out += ", ";
        out += '(';
        append_escaped(out, properties_[i].first);
        out += ", ";
        append_escaped(out, properties_[i].second);
        out += ')';
    }
    out += "] }";
    return out;
}

// ---- difference text -------------------------------------------------------

namespace {

// Key lookups over property lists; linear for the usual handful of pairs,
// hashed when a list is long enough for that to matter.
constexpr std::size_t kLinearLimit = 16;

// Holds a reference to props, which must outlive it and stay unchanged, since the map's keys view
// the list's own strings.
class FirstValueIndex {
public:
    explicit FirstValueIndex(const Properties& props) : props_(props) {
        // Above kLinearLimit pairs the map is built once; emplace keeps the first value of a
        // repeated key, as the linear search does.
        if (props.size() > kLinearLimit) {
            map_.reserve(props.size());
            for (const auto& [k, v] : props) map_.emplace(k, &v);  // first wins
        }
    }
    // Value of the first pair with this key, or null.
    const std::string* find(std::string_view key) const {
        if (props_.size() > kLinearLimit) {
            auto it = map_.find(key);
            return it == map_.end() ? nullptr : it->second;
        }
        for (const auto& [k, v] : props_)
            if (k == key) return &v;
        return nullptr;
    }

private:
    const Properties& props_;
    std::unordered_map<std::string_view, const std::string*> map_;
};

}  // namespace

// Writes the target's name if it differs, then "+k=v" for target pairs whose key is missing here
// or holds another value, then "-k" for keys here that target lacks; e.g. from
// oak_stairs[facing=east,half=top] to birch_stairs[facing=east] gives
// "minecraft:birch_stairs-half".
std::string BlockState::difference(const BlockState& target) const {
    std::string out;
    if (name_ != target.name_) out += target.name_;

    const FirstValueIndex base_index(properties_);
    bool first = true;
    for (const auto& [k, v] : target.properties_) {
        const std::string* have = base_index.find(k);
        if (have != nullptr && *have == v) continue;
        out += first ? '+' : ',';
        first = false;
        out += k;
        out += '=';
        out += v;
    }

    const FirstValueIndex target_index(target.properties_);
    first = true;
    // A repeated key that target lacks is listed once per pair.
    for (const auto& [k, v] : properties_) {
        if (target_index.find(k) != nullptr) continue;
        out += first ? '-' : ',';
        first = false;
        out += k;
    }
    return out;
}

// Reads an optional new name, then groups that start with '+' (k=v pairs) or '-' (keys), each
// comma-separated.
Result<BlockState> BlockState::update(std::string_view diff) const {
    constexpr std::size_t kMaxLength = 4096;
    constexpr std::size_t kMaxName = 64;
    constexpr std::size_t kMaxEach = 256;

    // Blank text returns a copy before any check.
    if (trim(diff).empty()) return BlockState(name_, properties_);
    // The length limit counts the raw text, spaces included.
    if (diff.size() > kMaxLength) {
        return diff_error("length " + std::to_string(diff.size()) + " exceeds maximum of 4096");
    }
    const std::string compact = remove_spaces(diff);
    if (!all_of(compact, difference_char)) {
        return diff_error("illegal character in '" + compact + "'");
    }

    const std::string_view text = compact;
    // Everything before the first sign is the new name, e.g. "birch_stairs+half=bottom" renames
    // and adds half=bottom.
    const std::size_t first_sign = text.find_first_of("+-");
    const std::string_view new_name = text.substr(0, first_sign);
    const std::string_view name = new_name.empty() ? std::string_view(name_) : new_name;
    if (name.size() > kMaxName) return diff_error("new type name too long");

    std::vector<std::string_view> removals;
    std::vector<std::pair<std::string_view, std::string_view>> additions;
    // Each group runs to the next sign, so "+a=b,c=d-e,f" gives additions a=b and c=d and removals
    // e and f.
    std::size_t pos = first_sign;
    while (pos != std::string_view::npos) {
        const char sign = text[pos];
        const std::size_t end = text.find_first_of("+-", pos + 1);
        const std::string_view body =
            text.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos
                                                                : end - pos - 1);
        bool too_many = false;
        if (sign == '-') {
            split(body, ',', [&](std::string_view piece) {
                if (too_many) return;
                removals.push_back(piece);
                // Counts add up across all groups of one sign, so 257 removals spread over several
                // '-' groups still fail.
                too_many = removals.size() > kMaxEach;
            });
            if (too_many) return diff_error("too many properties to remove");
        } else {
            split(body, ',', [&](std::string_view piece) {
                if (too_many) return;
                const std::size_t eq = piece.find('=');
                // An addition piece without '=' is skipped without error.
                if (eq == std::string_view::npos) return;
                additions.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
                too_many = additions.size() > kMaxEach;
            });
            if (too_many) return diff_error("too many properties to add");
        }
        pos = end;
    }

    // Added keys are dropped as well, so an addition replaces the old pair and moves it to the
    // end; removing a key that is absent does nothing.
    std::unordered_set<std::string_view> dropped;
    dropped.reserve(removals.size() + additions.size());
    dropped.insert(removals.begin(), removals.end());
    for (const auto& a : additions) dropped.insert(a.first);

    Properties pairs;
    pairs.reserve(properties_.size() + additions.size());
    for (const auto& p : properties_) {
        if (dropped.count(p.first) == 0) pairs.push_back(p);
    }
    // Repeated additions of one key are all appended, after the kept pairs in their old order.
    for (const auto& [k, v] : additions) pairs.emplace_back(std::string(k), std::string(v));
    return BlockState(std::string(name), std::move(pairs));
}

}  // namespace quarrix
