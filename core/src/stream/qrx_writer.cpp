#include "stream/qrx_writer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <utility>

namespace quarrix {

namespace {

void append_var_int(std::string& out, std::int32_t v) {
    std::uint32_t u = static_cast<std::uint32_t>(v);
    while (u >= 0x80) {
        out.push_back(static_cast<char>((u & 0x7F) | 0x80));
        u >>= 7;
    }
    out.push_back(static_cast<char>(u));
}

void append_string(std::string& out, const std::string& text) {
    append_var_int(out, static_cast<std::int32_t>(text.size()));
    out += text;
}

// The helpers below take a list of pairs of texts, or of text numbers with
// `len` giving each one's length in bytes.
template <class Pairs, class Text>
const Text* first_value(const Pairs& props, const Text& key) {
    for (const auto& [k, v] : props)
        if (k == key) return &v;
    return nullptr;
}

// The length of the pairs' part of BlockState::difference from `base` to
// `target`, without building it: one sign or comma per item.
template <class Pairs, class Len>
std::size_t pairs_difference_length(const Pairs& base, const Pairs& target, Len len) {
    std::size_t n = 0;
    for (const auto& [k, v] : target) {
        const auto* have = first_value(base, k);
        if (!have || *have != v) n += len(k) + len(v) + 2;
    }
    for (const auto& [k, v] : base)
        if (!first_value(target, k)) n += len(k) + 1;
    return n;
}

template <class Pairs>
bool has_duplicate_keys(const Pairs& props) {
    for (std::size_t i = 0; i < props.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (props[i].first == props[j].first) return true;
    return false;
}

std::size_t pairs_weight(const Properties& props) {
    std::size_t n = 0;
    for (const auto& [k, v] : props) n += k.size() + v.size() + 2;
    return n;
}
std::size_t keys_weight(const Properties& props) {
    std::size_t n = 0;
    for (const auto& [k, v] : props) n += k.size() + 1;
    return n;
}

// BlockState::update keeps the base's untouched pairs in their order and puts
// the added ones after them. So the target's pairs read back in their own
// order when a prefix of them is the base's untouched pairs, in the same
// order, and the rest is added anew. The longest such prefix, for a target
// without repeated keys: each of its pairs is in the base once, with the same
// value, after the previous one.
template <class Pairs>
std::size_t kept_prefix(const Pairs& base, const Pairs& target) {
    std::size_t j = 0, last = 0;
    for (; j < target.size(); ++j) {
        std::size_t found = base.size();
        for (std::size_t i = 0; i < base.size(); ++i) {
            if (base[i].first != target[j].first) continue;
            if (found != base.size()) return j;  // repeated in the base
            found = i;
        }
        if (found == base.size() || base[found].second != target[j].second) break;
        if (j > 0 && found <= last) break;
        last = found;
    }
    return j;
}

// The difference text that keeps that prefix, adds the rest of the target's
// pairs in order and removes the base's keys that the target lacks, or just
// its length.
template <class Pairs, class Len>
std::size_t ordered_pairs_length(const Pairs& base, const Pairs& target, Len len) {
    std::size_t n = 0;
    for (std::size_t i = kept_prefix(base, target); i < target.size(); ++i)
        n += len(target[i].first) + len(target[i].second) + 2;
    for (const auto& [k, v] : base)
        if (!first_value(target, k)) n += len(k) + 1;
    return n;
}
std::string ordered_text(const BlockState& base, const BlockState& target) {
    const Properties& b = base.property_list();
    const Properties& t = target.property_list();
    std::string out = base.name_ref() == target.name_ref() ? std::string() : target.name();
    char sign = '+';
    for (std::size_t i = kept_prefix(b, t); i < t.size(); ++i) {
        out += std::exchange(sign, ',');
        out += t[i].first;
        out += '=';
        out += t[i].second;
    }
    sign = '-';
    for (const auto& [k, v] : b) {
        if (first_value(t, k)) continue;
        out += std::exchange(sign, ',');
        out += k;
    }
    return out;
}

// The list of pairs as a map key; 0xFF never occurs in UTF-8 text.
std::string pairs_key(const Properties& props) {
    std::string key;
    for (const auto& [k, v] : props) {
        key += k;
        key += '\xFF';
        key += v;
        key += '\xFF';
    }
    return key;
}

// What the reader makes of a full definition and of a difference definition.
bool full_reads_back(const BlockState& s, const std::string& text) {
    auto parsed = BlockState::from_string(text);
    return parsed && *parsed == s;
}
bool difference_reads_back(const BlockState& base, const std::string& text, const BlockState& s) {
    auto updated = base.update(text);
    return updated && *updated == s;
}

}  // namespace

QRXSchematicOutputStream::QRXSchematicOutputStream(std::unique_ptr<ByteSink> writer, AxisOrder axis_order,
                                                   const Boundary& boundary)
    : writer_(std::move(writer)), boundary_(boundary), axis_order_(axis_order) {
    const AxisNesting n = axis_nesting(axis_order);
    axis_[0] = n.outer;
    axis_[1] = n.middle;
    axis_[2] = n.inner;
    // A box without positions holds no block: sizes of 0 make every index fail.
    for (int l = 0; l < 3; ++l)
        size_[l] = boundary.has_positions() ? static_cast<std::uint32_t>(boundary.size(axis_[l])) : 0;
}

std::int64_t QRXSchematicOutputStream::index_of(const BlockPosition& p) const {
    const std::int32_t c[3] = {p.x, p.y, p.z};
    std::uint32_t off[3];
    for (int l = 0; l < 3; ++l) {
        off[l] = static_cast<std::uint32_t>(c[axis_[l]]) - static_cast<std::uint32_t>(boundary_.min(axis_[l]));
        if (off[l] >= size_[l]) return -1;
    }
    // Only called for boxes of fewer than 2^31 positions, so this fits.
    return (std::int64_t{off[0]} * size_[1] + off[1]) * size_[2] + off[2];
}

Status QRXSchematicOutputStream::put(const std::string& bytes) {
    auto r = writer_->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!r) return fail(r.error().message);
    return success();
}

Status QRXSchematicOutputStream::write_header() {
    auto wrap_add = [](std::int32_t a, std::int32_t b) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b) - 1u);
    };
    std::string h = "\xC2\xA8\xAD\xC2\xA5\xAA\x14\x01";
    append_var_int(h, boundary_.min_x);
    append_var_int(h, boundary_.min_y);
    append_var_int(h, boundary_.min_z);
    append_var_int(h, wrap_add(boundary_.min_x, boundary_.d_x));
    append_var_int(h, wrap_add(boundary_.min_y, boundary_.d_y));
    append_var_int(h, wrap_add(boundary_.min_z, boundary_.d_z));
    h.push_back(static_cast<char>(axis_order_));
    auto r = put(h);
    if (!r) return r;
    header_written_ = true;
    return success();
}

template <class Length, class Better>
const QRXSchematicOutputStream::Node* QRXSchematicOutputStream::shortest(const BlockState& s, Length length,
                                                                          Better better) {
    const std::string& name = s.name_ref();
    std::size_t best = SIZE_MAX;
    ties_.clear();
    auto consider = [&](const Node* n, std::size_t len) {
        if (len < best) {
            best = len;
            ties_.clear();
        }
        if (len == best) ties_.push_back(n);
    };
    const IdPairs target = intern(s.property_list());
    if (auto named = by_name_.find(name); named != by_name_.end()) {
        for (const Node* n : named->second) consider(n, length(n->second.pairs, target));
    }
    // An entry of another name costs the name and more: the pairs of the
    // target it lacks, at least the weight it falls short by, and the keys
    // it holds that the target lacks. With repeated keys those bounds fail,
    // and are not used.
    if (best >= name.size()) {
        const bool plain = !has_duplicate_keys(target);
        const std::size_t weight = plain ? pairs_weight(s.property_list()) : 0;
        const std::size_t key_weight = keys_weight(s.property_list());
        for (const PairGroup& g : pair_groups_) {
            const std::size_t bound = name.size() + (weight > g.weight ? weight - g.weight : 0) +
                                      (g.key_weight > key_weight ? g.key_weight - key_weight : 0);
            if (bound > best) continue;
            const std::size_t len = name.size() + length(g.members.front()->second.pairs, target);
            if (len > best) continue;
            for (const Node* n : g.members)
                if (n->first->name_ref() != name) consider(n, len);
        }
    }
    return better(ties_);
}

const QRXSchematicOutputStream::Node* QRXSchematicOutputStream::closest_entry(const BlockState& s) {
    auto length = [this](const IdPairs& b, const IdPairs& t) { return pairs_difference_length(b, t, text_size()); };
    return shortest(s, length, [this](const std::vector<const Node*>& ties) {
        if (ties.size() == 1) return ties.front();
        // Equally short: the first in the palette's own order, as a plain
        // walk over it would find.
        ++stamp_;
        for (const Node* n : ties) n->second.mark = stamp_;
        for (const Node& n : palette_)
            if (n.second.mark == stamp_) return &n;
        return ties.front();
    });
}

const QRXSchematicOutputStream::Node* QRXSchematicOutputStream::closest_in_order(const BlockState& s) {
    auto length = [this](const IdPairs& b, const IdPairs& t) { return ordered_pairs_length(b, t, text_size()); };
    return shortest(s, length, [](const std::vector<const Node*>& ties) {
        return *std::min_element(ties.begin(), ties.end(),
                                 [](const Node* a, const Node* b) { return a->second.key < b->second.key; });
    });
}

Result<QRXSchematicOutputStream::Plan> QRXSchematicOutputStream::plan_for(const StateRef& s) {
    if (palette_.empty()) {
        std::string text = s->to_string();
        if (full_reads_back(*s, text)) return Plan{nullptr, 0, std::move(text)};
    } else {
        const Node* closest = closest_entry(*s);
        std::string text = closest->first->difference(*s);
        if (difference_reads_back(*closest->first, text, *s)) return Plan{nullptr, closest->second.key, std::move(text)};
        // Pairs that would come back in another order: the shortest text
        // that keeps them in order, or the full text when that is shorter.
        std::string full = s->to_string();
        if (!has_duplicate_keys(s->property_list())) {
            const Node* base = closest_in_order(*s);
            std::string t = ordered_text(*base->first, *s);
            if (t.size() <= full.size() && difference_reads_back(*base->first, t, *s))
                return Plan{nullptr, base->second.key, std::move(t)};
            if (t.size() > full.size() && full_reads_back(*s, full)) return Plan{nullptr, 0, std::move(full)};
        }
        // Texts that hold what the reader refuses: the shortest encoding that
        // reads back, by a plain walk, since such states are rare. Entries of
        // another name serve only when the name itself can be carried.
        std::optional<Plan> found;
        auto offer = [&](const Node& n) {
            for (std::string t : {n.first->difference(*s), ordered_text(*n.first, *s)}) {
                if ((!found || t.size() < found->text.size()) && difference_reads_back(*n.first, t, *s))
                    found = Plan{nullptr, n.second.key, std::move(t)};
            }
        };
        auto renamed = BlockState(std::string(), {}).update(s->name_ref());
        if (renamed && renamed->name_ref() == s->name_ref()) {
            for (const Node& n : palette_) offer(n);
        } else if (auto named = by_name_.find(s->name_ref()); named != by_name_.end()) {
            for (const Node* n : named->second) offer(*n);
        }
        if ((!found || full.size() < found->text.size()) && full_reads_back(*s, full))
            found = Plan{nullptr, 0, std::move(full)};
        if (found) return std::move(*found);
    }
    // A name that reads back alone can carry pairs that no text form can.
    auto helper = make_state(BlockState(s->name(), {}));
    if (!palette_.contains(helper) && full_reads_back(*helper, helper->name_ref())) {
        for (std::string t : {helper->difference(*s), ordered_text(*helper, *s)}) {
            if (difference_reads_back(*helper, t, *s)) return Plan{std::move(helper), 0, std::move(t)};
        }
    }
    return fail("QRX: Block state " + s->to_string() +
                " cannot be written so that it reads back as itself; save it in the Mojang format, "
                "which stores names and properties apart");
}

QRXSchematicOutputStream::IdPairs QRXSchematicOutputStream::intern(const Properties& pairs) {
    IdPairs out;
    out.reserve(pairs.size());
    auto id = [this](const std::string& text) {
        auto [it, fresh] = text_ids_.emplace(text, static_cast<std::uint32_t>(text_sizes_.size()));
        if (fresh) text_sizes_.push_back(text.size());
        return it->second;
    };
    for (const auto& [k, v] : pairs) out.emplace_back(id(k), id(v));
    return out;
}

void QRXSchematicOutputStream::add_entry(const StateRef& s, std::int32_t key) {
    auto [it, added] = palette_.emplace(s, Entry{key, intern(s->property_list())});
    const Node* n = &*it;
    by_name_[s->name_ref()].push_back(n);
    const Properties& pairs = s->property_list();
    auto [group, fresh] = group_of_pairs_.emplace(pairs_key(pairs), pair_groups_.size());
    if (fresh)
        pair_groups_.push_back(
            PairGroup{pairs_weight(pairs), has_duplicate_keys(pairs) ? 0 : keys_weight(pairs), {}});
    pair_groups_[group->second].members.push_back(n);
}

Status QRXSchematicOutputStream::write_palette_id_with_rle(const StateRef& state, std::int32_t run) {
    scratch_.clear();
    std::int32_t key;
    std::optional<Plan> plan;
    if (last_state_ && (last_state_ == state.get() || *last_state_ == *state)) {
        key = last_key_;
    } else if (auto it = palette_.find(state); it != palette_.end()) {
        key = it->second.key;
        // The palette's own handle: the caller's may be gone by the next call.
        last_state_ = it->first.get();
        last_key_ = key;
    } else {
        auto p = plan_for(state);
        if (!p) return p.failure();
        plan = std::move(*p);
        key = static_cast<std::int32_t>(2 * palette_.size() + 2);
        if (plan->helper) {
            scratch_ += '\x00';
            scratch_ += '\x00';
            append_string(scratch_, plan->helper->name_ref());
            plan->base_key = key;
            key += 2;
        }
        if (plan->base_key == 0) {
            scratch_ += '\x00';
            scratch_ += '\x00';
        } else {
            scratch_ += '\x01';
            append_var_int(scratch_, plan->base_key);
        }
        append_string(scratch_, plan->text);
    }
    if (run >= 2) {
        append_var_int(scratch_, key + 1);
        append_var_int(scratch_, run);
    } else {
        append_var_int(scratch_, key);
    }
    // Definitions and command go out together; entries count only once written.
    auto r = put(scratch_);
    if (!r) return r;
    if (plan) {
        if (plan->helper) add_entry(plan->helper, plan->base_key);
        add_entry(state, key);
        last_state_ = state.get();
        last_key_ = key;
    }
    return success();
}

Result<std::size_t> QRXSchematicOutputStream::write(std::span<const Block> blocks) {
    if (!header_written_) {
        auto h = write_header();
        if (!h) return h.failure();
    }
    if (closed_) return fail("QRX: Stream is closed");
    if (blocks.empty()) return static_cast<std::size_t>(cursor_);

    // Linear indexes are signed 32-bit; a larger box cannot be written.
    if (boundary_.volume() > static_cast<unsigned __int128>(INT32_MAX))
        return fail("QRX: Boundary holds too many positions to write (" + boundary_.debug_string() + ")");

    std::size_t i = 0;
    while (i < blocks.size()) {
        std::int64_t at = index_of(blocks[i].position);
        if (at < 0) return fail("QRX: Block at " + blocks[i].position.to_string() + " is outside the boundary");
        auto idx = static_cast<std::uint64_t>(at);
        if (idx < cursor_)
            return fail("QRX: Blocks out of order. Current cursor at " + std::to_string(cursor_) +
                        ", but received block at " + std::to_string(idx));
        if (idx > cursor_) {
            auto r = write_palette_id_with_rle(BlockState::air_arc(), static_cast<std::int32_t>(idx - cursor_));
            if (!r) return r.failure();
            cursor_ = idx;
        }
        const StateRef& state = blocks[i].state;
        std::size_t j = i + 1;
        while (j < blocks.size()) {
            const StateRef& s = blocks[j].state;
            if (!(s == state || *s == *state)) break;
            std::int64_t next = index_of(blocks[j].position);
            if (next < 0 || static_cast<std::uint64_t>(next) != cursor_ + (j - i)) break;
            ++j;
        }
        auto r = write_palette_id_with_rle(state, static_cast<std::int32_t>(j - i));
        if (!r) return r.failure();
        cursor_ += j - i;
        i = j;
    }
    return static_cast<std::size_t>(cursor_);
}

Status QRXSchematicOutputStream::complete() {
    if (!header_written_) {
        auto h = write_header();
        if (!h) return h;
    }
    auto r = writer_->flush();
    if (!r) return fail(r.error().message);
    closed_ = true;
    return success();
}

}  // namespace quarrix
