#include "stream/qrx_writer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "stream/qrx_reader.h"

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

void append_var_long(std::string& out, std::uint64_t u) {
    for (; u >= 0x80; u >>= 7) out.push_back(static_cast<char>((u & 0x7F) | 0x80));
    out.push_back(static_cast<char>(u));
}

void append_string(std::string& out, const std::string& text) {
    append_var_int(out, static_cast<std::int32_t>(text.size()));
    out += text;
}

// What the reader makes of a full definition and of a difference definition.
bool full_reads_back(const BlockState& s, const std::string& text) {
    auto parsed = BlockState::from_string(text);
    return parsed && same_text_form(*parsed, s);
}
bool difference_reads_back(const BlockState& base, const std::string& text, const BlockState& s) {
    auto updated = base.update(text);
    return updated && same_text_form(*updated, s);
}

}  // namespace

QRXSchematicOutputStream::QRXSchematicOutputStream(std::unique_ptr<ByteSink> writer, const Boundary& boundary,
                                                   AxisOrder axis_order, std::size_t budget)
    : writer_(std::move(writer)), palette_(budget), boundary_(boundary), axis_order_(axis_order) {
    const AxisNesting n = axis_nesting(axis_order);
    axis_[0] = n.outer;
    axis_[1] = n.middle;
    axis_[2] = n.inner;
    // A box without positions holds no block: sizes of 0 make every index fail.
    for (int l = 0; l < 3; ++l)
        size_[l] = boundary.has_positions() ? static_cast<std::uint32_t>(boundary.size(axis_[l])) : 0;
    // Linear indexes are signed 32-bit. Sizes are below 2^31, so a product
    // that has not yet passed the limit times one more stays below 2^62.
    std::uint64_t volume = 1;
    for (std::uint32_t size : size_) {
        volume *= size;
        if (volume > INT32_MAX) {
            fits_ = false;
            break;
        }
    }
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
    std::string h;
    append_var_long(h, QRX_MAGIC);
    append_var_int(h, QRX_VERSION);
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

Result<QRXSchematicOutputStream::Plan> QRXSchematicOutputStream::plan_for(const StateRef& s) {
    if (palette_.empty()) {
        std::string text = s->to_string();
        if (full_reads_back(*s, text)) return Plan{nullptr, 0, std::move(text)};
    } else {
        // One budget for all the work of planning the state: the searches,
        // and each text built and parsed, by its length.
        std::size_t left = palette_.budget();
        auto charge = [&] { left -= std::min(left, palette_.comparisons()); };
        // Where a difference can carry every pair, the closest entry's text
        // reads back but for the odd base (a key given twice, a text past the
        // reader's limits); where it cannot write the name, only an entry of
        // the same name can serve.
        const bool any_name = QrxPalette::carries_name(*s), any_pair = QrxPalette::carries_every_pair(*s);
        const QrxPalette::Node* closest = nullptr;
        if (any_pair) {
            closest = palette_.closest(*s, !any_name);
            charge();
            if (closest) {
                std::string text = closest->first->difference(*s);
                if (difference_reads_back(*closest->first, text, *s))
                    return Plan{nullptr, closest->second.key, std::move(text)};
            }
        }
        // Texts that hold what the reader refuses or splits: the shortest
        // that reads back from the entries that can help, or the full text.
        // An entry lacking a pair that no difference can add cannot help:
        // the search is then for the closest entry holding those pairs (of
        // the same name, when no difference can write it). An entry of the
        // name alone removes nothing. The
        // searches share what is left of the budget; once it is spent they
        // still give where they start (the earliest entry of the name), and
        // the latest holder of those pairs, the entry of the name alone and
        // the full text are tried whatever is left: the budget changes which
        // base a state is written from, never whether it is written.
        std::optional<Plan> found;
        std::vector<const QrxPalette::Node*> offered;
        auto offer = [&](const QrxPalette::Node* n) {
            if (!n || std::find(offered.begin(), offered.end(), n) != offered.end()) return;
            offered.push_back(n);
            std::string t = n->first->difference(*s);
            left -= std::min(left, 1 + t.size());
            if ((!found || t.size() < found->text.size()) && difference_reads_back(*n->first, t, *s))
                found = Plan{nullptr, n->second.key, std::move(t)};
        };
        auto search = [&](const QrxPalette::Node* n) {
            charge();
            offer(n);
        };
        if (closest) offered.push_back(closest);
        if (!any_pair) {
            search(palette_.closest_carrying(*s, left));
            offer(palette_.latest_carrying(*s));
        } else if (closest && closest->first->name_ref() != s->name_ref()) {
            search(palette_.closest(*s, true, left));
        }
        offer(palette_.find(make_state(BlockState(s->name(), {}))));
        std::string full = s->to_string();
        if ((!found || full.size() < found->text.size()) && full_reads_back(*s, full))
            found = Plan{nullptr, 0, std::move(full)};
        if (found) return std::move(*found);
    }
    // A name that reads back alone can carry pairs that no text form can.
    auto helper = make_state(BlockState(s->name(), {}));
    if (!palette_.find(helper) && full_reads_back(*helper, helper->name_ref())) {
        std::string t = helper->difference(*s);
        if (difference_reads_back(*helper, t, *s)) return Plan{std::move(helper), 0, std::move(t)};
    }
    return fail("QRX: Block state " + quoted_text(s->to_string()) +
                " cannot be written so that it reads back as itself; save it in the Mojang format, "
                "which stores names and properties apart");
}

Status QRXSchematicOutputStream::write_palette_id_with_rle(const StateRef& state, std::int32_t run) {
    scratch_.clear();
    std::int32_t key;
    std::optional<Plan> plan;
    if (last_state_ && (last_state_ == state.get() || *last_state_ == *state)) {
        key = last_key_;
    } else if (const QrxPalette::Node* it = palette_.find(state)) {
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
        if (plan->helper) palette_.add(plan->helper, plan->base_key);
        palette_.add(state, key);
        last_state_ = state.get();
        last_key_ = key;
    }
    return success();
}

Result<std::size_t> QRXSchematicOutputStream::write(std::span<const Block> blocks) {
    if (closed_) return fail("QRX: Stream is closed");
    if (!header_written_) {
        auto h = write_header();
        if (!h) return h.failure();
    }
    if (blocks.empty()) return static_cast<std::size_t>(cursor_);
    if (!fits_) return fail("QRX: Boundary holds too many positions to write (" + boundary_.debug_string() + ")");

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
