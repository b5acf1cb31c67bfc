#include "store/blockstore.h"

#include <algorithm>
#include <bit>
#include <new>
#include <string>
#include <string_view>

namespace quarrix {

namespace {

constexpr const char* kOutOfBounds = "Position out of bounds";
constexpr const char* kNotResizable = "Position out of bounds and store is not resizable";
constexpr const char* kNothingToErase = "No block to erase at given coordinates";
constexpr const char* kNoMemory = "Not enough memory for the block store";

// No page holds more cells than this (2 MiB of cells), whatever the box, so
// one block in a huge box costs one bounded page.
constexpr std::uint32_t kMaxPageShift = 18;

// Walks the stored positions, then looks each up; skips empty cells and air.
class StoreBlockIterator final : public BlockIterator {
public:
    StoreBlockIterator(const BlockStore& store, std::unique_ptr<PositionIterator> positions)
        : store_(store), positions_(std::move(positions)) {}

    std::optional<std::pair<BlockPosition, StateRef>> next() override {
        while (auto p = positions_->next()) {
            auto found = store_.block_at(*p);
            if (!found.ok() || !found->has_value()) continue;
            const StateRef& state = **found;
            if (state->is_air()) continue;
            return std::make_pair(*p, state);
        }
        return std::nullopt;
    }

private:
    const BlockStore& store_;
    std::unique_ptr<PositionIterator> positions_;
};

// Offsets (from the box's minimum, by nesting level outer, middle, inner)
// covered by one stored page.
struct PageSpan {
    std::uint32_t lo[3];
    std::uint32_t hi[3];
    const ArrayPage* page;
};

struct Group {
    std::uint32_t lo, hi;    // offset range on this level
    std::size_t first, end;  // members: middle groups of an outer group, pages of a middle group
    std::uint64_t count;     // positions per coordinate of this level
};

}  // namespace

// The stored pages of a box in one axis order. Pages are grouped by their
// outer offset range, then by their middle range; within an (outer, middle)
// group the pages' inner ranges are disjoint and sorted, so walking the
// groups in order yields the box's walk restricted to pages. Prefix counts
// let nth jump without visiting the skipped positions. Immutable once built,
// so the walks of one store version share it.
struct PagedBlockStore::StoredIndex {
    StoredIndex(const Boundary& b, AxisOrder order, std::vector<PageSpan> spans);

    int axis[3];      // axis at each level
    int level_of[3];  // level of each axis
    std::int32_t min[3];
    std::vector<Group> outs, mids;
    std::vector<std::uint64_t> out_prefix, mid_prefix;
    std::vector<std::uint32_t> in_lo, in_hi;
    std::vector<std::uint64_t> in_prefix;
    std::vector<const ArrayPage*> in_page;
    std::uint64_t total = 0;
};

PagedBlockStore::StoredIndex::StoredIndex(const Boundary& b, AxisOrder order, std::vector<PageSpan> spans) {
    const AxisNesting n = axis_nesting(order);
    axis[0] = n.outer;
    axis[1] = n.middle;
    axis[2] = n.inner;
    for (int level = 0; level < 3; ++level) {
        min[level] = b.min(axis[level]);
        level_of[axis[level]] = level;
    }
    std::sort(spans.begin(), spans.end(), [](const PageSpan& a, const PageSpan& c) {
        return std::lexicographical_compare(a.lo, a.lo + 3, c.lo, c.lo + 3);
    });
    in_lo.reserve(spans.size());
    in_hi.reserve(spans.size());
    in_prefix.reserve(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const PageSpan& s = spans[i];
        const bool new_outer = outs.empty() || outs.back().lo != s.lo[0];
        if (new_outer) outs.push_back(Group{s.lo[0], s.hi[0], mids.size(), mids.size(), 0});
        if (new_outer || mids.back().lo != s.lo[1]) {
            mids.push_back(Group{s.lo[1], s.hi[1], i, i, 0});
            ++outs.back().end;
        }
        Group& mid = mids.back();
        in_lo.push_back(s.lo[2]);
        in_hi.push_back(s.hi[2]);
        in_prefix.push_back(mid.count);
        in_page.push_back(s.page);
        mid.count += s.hi[2] - s.lo[2];
        ++mid.end;
    }
    // A middle group's count is per middle coordinate, an outer group's per
    // outer coordinate.
    mid_prefix.resize(mids.size());
    out_prefix.resize(outs.size());
    for (std::size_t g = 0; g < outs.size(); ++g) {
        std::uint64_t row = 0;
        for (std::size_t h = outs[g].first; h < outs[g].end; ++h) {
            mid_prefix[h] = row;
            row += std::uint64_t{mids[h].hi - mids[h].lo} * mids[h].count;
        }
        outs[g].count = row;
        out_prefix[g] = total;
        total += std::uint64_t{outs[g].hi - outs[g].lo} * row;
    }
}

namespace {

using StoredIndex = PagedBlockStore::StoredIndex;

// Index of the last prefix entry in [first, end) that is <= t.
std::size_t locate(const std::vector<std::uint64_t>& prefix, std::size_t first, std::size_t end,
                   std::uint64_t t) {
    auto it = std::upper_bound(prefix.begin() + static_cast<std::ptrdiff_t>(first),
                               prefix.begin() + static_cast<std::ptrdiff_t>(end), t);
    return static_cast<std::size_t>(it - prefix.begin()) - 1;
}

// The groups and offsets of the stored position of rank t (t < total).
void seek_rank(const PagedBlockStore::StoredIndex& x, std::uint64_t t, std::size_t& g,
               std::size_t& h, std::size_t& k, std::uint32_t (&o)[3]) {
    g = locate(x.out_prefix, 0, x.outs.size(), t);
    const Group& out = x.outs[g];
    t -= x.out_prefix[g];
    o[0] = out.lo + static_cast<std::uint32_t>(t / out.count);
    t %= out.count;
    h = locate(x.mid_prefix, out.first, out.end, t);
    const Group& mid = x.mids[h];
    t -= x.mid_prefix[h];
    o[1] = mid.lo + static_cast<std::uint32_t>(t / mid.count);
    t %= mid.count;
    k = locate(x.in_prefix, mid.first, mid.end, t);
    o[2] = x.in_lo[k] + static_cast<std::uint32_t>(t - x.in_prefix[k]);
}

class StoredPositionIterator final : public PositionIterator {
public:
    explicit StoredPositionIterator(std::shared_ptr<const StoredIndex> index)
        : keep_(std::move(index)), x_(*keep_) {
        done_ = x_.total == 0;
        if (!done_) seek(0);
    }

    std::optional<BlockPosition> next() override {
        if (done_) return std::nullopt;
        const BlockPosition result = position();
        ++rank_;
        if (++o_[2] < x_.in_hi[k_]) return result;
        const Group* mid = &x_.mids[h_];
        if (++k_ < mid->end) {
            o_[2] = x_.in_lo[k_];
            return result;
        }
        if (++o_[1] < mid->hi) {
            k_ = mid->first;
            o_[2] = x_.in_lo[k_];
            return result;
        }
        const Group* out = &x_.outs[g_];
        if (++h_ >= out->end) {
            if (++o_[0] < out->hi) {
                h_ = out->first;
            } else if (++g_ < x_.outs.size()) {
                out = &x_.outs[g_];
                o_[0] = out->lo;
                h_ = out->first;
            } else {
                done_ = true;
                return result;
            }
        }
        mid = &x_.mids[h_];
        o_[1] = mid->lo;
        k_ = mid->first;
        o_[2] = x_.in_lo[k_];
        return result;
    }

    std::optional<BlockPosition> nth(std::uint64_t n) override {
        if (done_) return std::nullopt;
        if (n >= x_.total - rank_) {
            done_ = true;
            return std::nullopt;
        }
        if (n > 0) seek(rank_ + n);
        return next();
    }

private:
    // Reads each axis from its level; filling an array indexed by axis and
    // reading it back as a whole stalls on store forwarding.
    BlockPosition position() const {
        const auto coord = [this](int axis) {
            const int level = x_.level_of[axis];
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(x_.min[level]) + o_[level]);
        };
        return BlockPosition{coord(0), coord(1), coord(2)};
    }

    // Stands on the stored position of rank t (t < total).
    void seek(std::uint64_t t) {
        rank_ = t;
        seek_rank(x_, t, g_, h_, k_, o_);
    }

    std::shared_ptr<const StoredIndex> keep_;
    const StoredIndex& x_;
    std::size_t g_ = 0, h_ = 0, k_ = 0;
    std::uint32_t o_[3] = {0, 0, 0};
    std::uint64_t rank_ = 0;
    bool done_ = true;
};

// The stored walk restricted to filled cells. It steps over the walk's runs
// (one page, fixed outer and middle coordinates) and, when the order runs z
// innermost, skips a run whose z row is empty by the page's row count, and,
// when it also runs x outermost, a whole middle group at one x when none of
// its pages fills that x plane.
class OccupiedPositionIterator final : public OccupiedWalk {
public:
    OccupiedPositionIterator(std::shared_ptr<const StoredIndex> index, const std::uint32_t shift[3],
                             const std::uint32_t mask[3], std::uint64_t from)
        : keep_(std::move(index)), x_(*keep_) {
        for (int a = 0; a < 3; ++a) {
            shift_[a] = shift[a];
            mask_[a] = mask[a];
        }
        rows_ok_ = x_.axis[2] == 2;
        planes_ok_ = rows_ok_ && x_.axis[0] == 0;
        done_ = from >= x_.total;
        if (done_) {
            rank_ = x_.total;
        } else {
            seek(from);
        }
    }

    std::optional<BlockPosition> next() override {
        while (!done_) {
            const Group& mid = x_.mids[h_];
            const std::uint32_t hi = x_.in_hi[k_];
            if (planes_ok_ && o_[1] == mid.lo && k_ == mid.first && o_[2] == x_.in_lo[k_] &&
                plane_empty(mid)) {
                rank_ += std::uint64_t{mid.hi - mid.lo} * mid.count;
                o_[1] = mid.hi - 1;
                k_ = mid.end - 1;
                advance();
                continue;
            }
            const ArrayPage& page = *x_.in_page[k_];
            const std::size_t base = local_index();
            if (rows_ok_ && page.row_filled(base >> shift_[2]) == 0) {
                rank_ += hi - o_[2];
                advance();
                continue;
            }
            // Along z the cells are contiguous; elsewhere one stride per step.
            const std::size_t stride = std::size_t{1} << stride_shift(x_.axis[2]);
            std::size_t index = base;
            while (o_[2] < hi && page.cell(index) == 0) {
                ++o_[2];
                ++rank_;
                index += stride;
            }
            if (o_[2] >= hi) {
                advance();
                continue;
            }
            const BlockPosition result = position();
            ++rank_;
            if (++o_[2] >= hi) advance();
            return result;
        }
        return std::nullopt;
    }

    std::optional<BlockPosition> nth(std::uint64_t n) override {
        for (; n > 0; --n) {
            if (!next()) return std::nullopt;
        }
        return next();
    }

    std::uint64_t stored_rank() const override { return rank_; }

private:
    std::uint32_t stride_shift(int axis) const {
        if (axis == 2) return 0;
        if (axis == 1) return shift_[2];
        return shift_[2] + shift_[1];
    }

    std::uint32_t coord_u(int axis) const {
        const int level = x_.level_of[axis];
        return static_cast<std::uint32_t>(x_.min[level]) + o_[level];
    }

    BlockPosition position() const {
        return BlockPosition{static_cast<std::int32_t>(coord_u(0)), static_cast<std::int32_t>(coord_u(1)),
                             static_cast<std::int32_t>(coord_u(2))};
    }

    // Same layout as the store's: z fastest, then y, then x.
    std::size_t local_index() const {
        return (coord_u(2) & mask_[2]) | ((coord_u(1) & mask_[1]) << shift_[2]) |
               (static_cast<std::size_t>(coord_u(0) & mask_[0]) << (shift_[2] + shift_[1]));
    }

    bool plane_empty(const Group& mid) const {
        const std::size_t plane = coord_u(0) & mask_[0];
        for (std::size_t k = mid.first; k < mid.end; ++k) {
            if (x_.in_page[k]->plane_filled(plane) != 0) return false;
        }
        return true;
    }

    // To the start of the next run, or done.
    void advance() {
        const Group* mid = &x_.mids[h_];
        if (++k_ < mid->end) {
            o_[2] = x_.in_lo[k_];
            return;
        }
        if (++o_[1] < mid->hi) {
            k_ = mid->first;
            o_[2] = x_.in_lo[k_];
            return;
        }
        const Group* out = &x_.outs[g_];
        if (++h_ >= out->end) {
            if (++o_[0] < out->hi) {
                h_ = out->first;
            } else if (++g_ < x_.outs.size()) {
                out = &x_.outs[g_];
                o_[0] = out->lo;
                h_ = out->first;
            } else {
                done_ = true;
                rank_ = x_.total;
                return;
            }
        }
        mid = &x_.mids[h_];
        o_[1] = mid->lo;
        k_ = mid->first;
        o_[2] = x_.in_lo[k_];
    }

    // Stands on the stored position of rank t (t < total).
    void seek(std::uint64_t t) {
        rank_ = t;
        seek_rank(x_, t, g_, h_, k_, o_);
    }

    std::shared_ptr<const StoredIndex> keep_;
    const StoredIndex& x_;
    std::uint32_t shift_[3], mask_[3];
    bool rows_ok_ = false, planes_ok_ = false;
    std::size_t g_ = 0, h_ = 0, k_ = 0;
    std::uint32_t o_[3] = {0, 0, 0};
    std::uint64_t rank_ = 0;
    bool done_ = true;
};

std::optional<std::int64_t> parse_i64(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return std::nullopt;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(s[i] - '0');
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return static_cast<std::int64_t>(negative ? 0 - v : v);
}

}  // namespace

// ---- BlockStore default forms ----------------------------------------------

Status BlockStore::insert(const std::vector<Block>& blocks, std::size_t start, std::size_t count) {
    const std::size_t end = start >= blocks.size() ? start : start + std::min(count, blocks.size() - start);
    for (std::size_t i = start; i < end; ++i) {
        auto stored = set_block_at(blocks[i].position, blocks[i].state);
        if (!stored) return stored;
    }
    return success();
}

std::unique_ptr<BlockIterator> BlockStore::iterate_blocks(AxisOrder order) const {
    return std::make_unique<StoreBlockIterator>(*this, iter(order));
}

Status BlockStore::_expand_or_throw(const BlockPosition& p) {
    if (boundary().contains(p)) return success();
    return fail(kNotResizable);
}

// ---- PagedBlockStore ---------------------------------------------------------

PagedBlockStore PagedBlockStore::new_for_boundary(const Boundary& b) { return PagedBlockStore(b); }

PagedBlockStore PagedBlockStore::new_for_fixed_boundary(const Boundary& b) { return PagedBlockStore(b); }

PagedBlockStore::PagedBlockStore(const Boundary& b) : boundary_(b) {
    // An edge of about an eighth of the box, at least 8, a power of two.
    for (int axis = 0; axis < 3; ++axis) {
        const std::int64_t q = b.size(axis) / 8;
        const auto want = static_cast<std::uint64_t>(std::max<std::int64_t>(q, 8));
        shift_[axis] = static_cast<std::uint32_t>(std::countr_zero(std::bit_ceil(want)));
    }
    // Halve the longest edge until the page fits the cap; the rule above
    // already gives boxes up to 519 on every axis pages below it. Shifts, not
    // the cell product, which would overflow for the largest boxes.
    while (shift_[0] + shift_[1] + shift_[2] > kMaxPageShift) {
        int longest = 0;
        for (int axis = 1; axis < 3; ++axis) {
            if (shift_[axis] > shift_[longest]) longest = axis;
        }
        --shift_[longest];
    }
    for (int axis = 0; axis < 3; ++axis) {
        page_size_[axis] = std::uint64_t{1} << shift_[axis];
        mask_[axis] = static_cast<std::uint32_t>(page_size_[axis] - 1);
    }
    pages_.reserve(1024);
}

PagedBlockStore::PagedBlockStore(PagedBlockStore&& other) noexcept { *this = std::move(other); }

PagedBlockStore& PagedBlockStore::operator=(PagedBlockStore&& other) noexcept {
    if (this == &other) return *this;
    palette_ = std::move(other.palette_);
    pages_ = std::move(other.pages_);
    state_ids_ = std::move(other.state_ids_);
    boundary_ = other.boundary_;
    for (int axis = 0; axis < 3; ++axis) {
        page_size_[axis] = other.page_size_[axis];
        shift_[axis] = other.shift_[axis];
        mask_[axis] = other.mask_[axis];
    }
    fixed_ = other.fixed_;
    // The pages moved; a cached page pointer stays valid here but not there.
    cached_key_ = other.cached_key_;
    cached_page_ = other.cached_page_;
    cache_valid_ = other.cache_valid_;
    for (std::size_t i = 0; i < kStateSlots; ++i) state_cache_[i] = std::move(other.state_cache_[i]);
    // Built from the other store's pages, so still right for this one.
    for (std::size_t i = 0; i < 6; ++i) stored_index_[i] = std::move(other.stored_index_[i]);
    other.cache_valid_ = false;
    other.cached_page_ = nullptr;
    other.pages_.clear();
    other.palette_.clear();
    other.state_ids_.clear();
    return *this;
}

std::size_t PagedBlockStore::PageKeyHash::operator()(const PageKey& k) const noexcept {
    // Multiply-and-rotate, folded over the 96-bit key.
    constexpr std::uint64_t kMul = 0xf1357aea2e62a9c5ULL;
    const std::uint64_t xy =
        static_cast<std::uint32_t>(k.x) | (std::uint64_t{static_cast<std::uint32_t>(k.y)} << 32);
    std::uint64_t h = std::rotl(xy * kMul, 26) ^ static_cast<std::uint32_t>(k.z);
    return static_cast<std::size_t>(std::rotl(h * kMul, 26));
}

ArrayPage* PagedBlockStore::find_page(const BlockPosition& p) const {
    const PageKey key = key_of(p);
    if (cache_valid_ && key == cached_key_) return cached_page_;
    auto it = pages_.find(key);
    cached_key_ = key;
    cached_page_ = it == pages_.end() ? nullptr : it->second.get();
    cache_valid_ = true;
    return cached_page_;
}

Result<std::uint64_t> PagedBlockStore::id_of(const StateRef& state) {
    const auto address = reinterpret_cast<std::uintptr_t>(state.get());
    static_assert(kStateSlots == 16);
    StateSlot& slot = state_cache_[(address * 0x9e3779b97f4a7c15ULL) >> 60];
    if (slot.state.get() == state.get() && slot.state) return slot.id;
    std::uint64_t id;
    auto it = state_ids_.find(state);
    if (it != state_ids_.end()) {
        id = it->second;
    } else {
        id = palette_.size();
        try {
            // Make room first so that a failure leaves palette and map as they were.
            if (palette_.size() == palette_.capacity()) palette_.reserve(std::max<std::size_t>(16, 2 * palette_.size()));
            state_ids_.emplace(state, id);
        } catch (const std::bad_alloc&) {
            return fail(kNoMemory);
        }
        palette_.push_back(state);
    }
    slot.state = state;
    slot.id = id;
    return id;
}

bool PagedBlockStore::contains(const BlockPosition& p) const { return boundary_.contains(p); }

std::unique_ptr<PositionIterator> PagedBlockStore::iter(AxisOrder order) const {
    return boundary_.iter(order);
}

Result<std::optional<StateRef>> PagedBlockStore::block_at(const BlockPosition& p) const {
    if (!boundary_.contains(p)) return fail(kOutOfBounds);
    const ArrayPage* page = find_page(p);
    if (page == nullptr) return std::optional<StateRef>{};
    const std::uint64_t cell = page->cell(local_index(p));
    if (cell == 0 || cell > palette_.size()) return std::optional<StateRef>{};
    return std::optional<StateRef>{palette_[cell - 1]};
}

Status PagedBlockStore::set_block_at(const BlockPosition& p, StateRef state) {
    if (!boundary_.contains(p)) return fail(kNotResizable);
    if (!state) return fail("Block state is missing");
    ArrayPage* page = find_page(p);
    bool created = false;
    if (page == nullptr) {
        auto made = ArrayPage::create(page_size_[0], page_size_[1], page_size_[2]);
        if (!made) return made.failure();
        try {
            page = pages_.emplace(key_of(p), std::move(*made)).first->second.get();
        } catch (const std::bad_alloc&) {
            return fail(kNoMemory);
        }
        cached_page_ = page;  // the cache already holds this key
        created = true;
        drop_stored_index();
    }
    auto id = id_of(state);
    if (!id) {
        if (created) {
            pages_.erase(key_of(p));
            cache_valid_ = false;
        }
        return id.failure();
    }
    page->set_cell(local_index(p), *id + 1);
    return success();
}

Status PagedBlockStore::remove_block_at(const BlockPosition& p) {
    if (!boundary_.contains(p)) return fail(kNotResizable);
    ArrayPage* page = find_page(p);
    if (page == nullptr) return success();
    const std::size_t index = local_index(p);
    if (page->cell(index) == 0) return fail(kNothingToErase);
    page->set_cell(index, 0);
    return success();
}

std::unique_ptr<BlockIterator> PagedBlockStore::iterate_blocks(AxisOrder order) const {
    return std::make_unique<StoreBlockIterator>(*this, iter_stored(order));
}

std::unique_ptr<PositionIterator> PagedBlockStore::iter_stored(AxisOrder order) const {
    return std::make_unique<StoredPositionIterator>(stored_index(order));
}

std::unique_ptr<OccupiedWalk> PagedBlockStore::iter_occupied(AxisOrder order, std::uint64_t from_stored_rank) const {
    return std::make_unique<OccupiedPositionIterator>(stored_index(order), shift_, mask_, from_stored_rank);
}

const std::shared_ptr<const PagedBlockStore::StoredIndex>& PagedBlockStore::stored_index(AxisOrder order) const {
    // Readers start a walk on every read; the index is rebuilt only after a
    // new page or a new boundary.
    auto& cached = stored_index_[static_cast<std::size_t>(order) % 6];
    if (!cached) cached = build_stored_index(order);
    return cached;
}

std::shared_ptr<const PagedBlockStore::StoredIndex> PagedBlockStore::build_stored_index(AxisOrder order) const {
    std::vector<PageSpan> spans;
    if (boundary_.has_positions()) {
        const AxisNesting n = axis_nesting(order);
        const int axis[3] = {n.outer, n.middle, n.inner};
        spans.reserve(pages_.size());
        for (const auto& entry : pages_) {
            const std::int32_t index[3] = {entry.first.x, entry.first.y, entry.first.z};
            PageSpan span;
            span.page = entry.second.get();
            bool inside = true;
            for (int level = 0; level < 3 && inside; ++level) {
                const int a = axis[level];
                // Offsets o in 0 .. d-1 stand at min + o, wrapping at 2^32 as
                // the box walk does; unwrap the page's start to match.
                const std::int64_t m = boundary_.min(a);
                const std::int64_t d = boundary_.size(a);
                const auto e = static_cast<std::int64_t>(page_size_[a]);
                std::int64_t start = std::int64_t{index[a]} * e;
                if (start + e <= m) start += std::int64_t{1} << 32;
                const std::int64_t lo = std::max<std::int64_t>(start - m, 0);
                const std::int64_t hi = std::min<std::int64_t>(start + e - m, d);
                inside = lo < hi;
                span.lo[level] = static_cast<std::uint32_t>(lo);
                span.hi[level] = static_cast<std::uint32_t>(hi);
            }
            if (inside) spans.push_back(span);
        }
    }
    return std::make_shared<const StoredIndex>(boundary_, order, std::move(spans));
}

void PagedBlockStore::set_boundary(const Boundary& b) {
    boundary_ = b;
    drop_stored_index();
}

void PagedBlockStore::drop_stored_index() {
    for (auto& index : stored_index_) index.reset();
}

// ---- temporary identifiers ---------------------------------------------------

namespace blockstore {

StateRef temp_state_from_temp_id(std::unordered_map<std::int64_t, StateRef>& temps, std::int64_t id) {
    auto it = temps.find(id);
    if (it != temps.end()) return it->second;
    StateRef state = make_state(BlockState("unknown", Properties{{"id", std::to_string(id)}}));
    temps.emplace(id, state);
    return state;
}

}  // namespace blockstore

LazyPaletteBlockStoreWrapper LazyPaletteBlockStoreWrapper::empty_fixed_from_size(std::int32_t x,
                                                                                 std::int32_t y,
                                                                                 std::int32_t z) {
    return LazyPaletteBlockStoreWrapper(PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, x, y, z)));
}

bool LazyPaletteBlockStoreWrapper::contains(const BlockPosition& p) const { return inner_.contains(p); }

std::unique_ptr<PositionIterator> LazyPaletteBlockStoreWrapper::iter(AxisOrder order) const {
    return inner_.iter(order);
}

std::unique_ptr<PositionIterator> LazyPaletteBlockStoreWrapper::iter_stored(AxisOrder order) const {
    return inner_.iter_stored(order);
}

std::unique_ptr<OccupiedWalk> LazyPaletteBlockStoreWrapper::iter_occupied(AxisOrder order,
                                                                          std::uint64_t from_stored_rank) const {
    return inner_.iter_occupied(order, from_stored_rank);
}

Status LazyPaletteBlockStoreWrapper::set_unknown_block(const BlockPosition& p, std::int64_t id) {
    return inner_.set_block_at(p, blockstore::temp_state_from_temp_id(temporary_states_, id));
}

Status LazyPaletteBlockStoreWrapper::set_unknown_block_at(std::int32_t x, std::int32_t y, std::int32_t z,
                                                          std::int64_t id) {
    return set_unknown_block(BlockPosition{x, y, z}, id);
}

void LazyPaletteBlockStoreWrapper::set_actual_palette(std::unordered_map<std::int64_t, StateRef> palette) {
    actual_palette_ = std::move(palette);
}

std::optional<std::int64_t> LazyPaletteBlockStoreWrapper::state_to_temp_id(const StateRef& state) const {
    if (!actual_palette_ || !state) return std::nullopt;
    for (const auto& [id, candidate] : *actual_palette_) {
        if (candidate == state || (candidate && *candidate == *state)) return id;
    }
    return std::nullopt;
}

Result<std::optional<StateRef>> LazyPaletteBlockStoreWrapper::block_at(const BlockPosition& p) const {
    if (!actual_palette_) return fail("Can not access blocks if palette is not provided");
    auto stored = inner_.block_at(p);
    if (!stored) return stored.failure();
    if (!stored->has_value()) return std::optional<StateRef>{};
    const Properties& props = (**stored)->property_list();
    const auto id = props.empty() ? std::nullopt : parse_i64(props.front().second);
    if (!id) return fail("Invalid temporary ID");
    auto it = actual_palette_->find(*id);
    if (it == actual_palette_->end()) return fail("Temporary ID not found in actual palette");
    return std::optional<StateRef>{it->second};
}

}  // namespace quarrix
