/*
 * Stores blocks as 32-bit cells holding palette id + 1, with 0 for empty, in ArrayPages keyed by
 * page index and made on the first write into them. Page edges are powers of two chosen from the
 * box size, so key_of and local split a coordinate by shift and mask. id_of maps a state to its
 * palette id through a small address cache and a content map. set_block_at makes the page, then
 * the brick, then the palette entry, and forgets a freshly made page if a later step fails. A
 * one-entry page cache speeds consecutive reads, and lazily built per-order stored indexes let
 * walks visit only written pages.
 */
#include "store/paged_store.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>

namespace quarrix {

namespace {

constexpr const char* kOutOfBounds = "Position out of bounds";
constexpr const char* kNotResizable = "Position out of bounds and store is not resizable";
constexpr const char* kNothingToErase = "No block to erase at given coordinates";
constexpr const char* kNoMemory = "Not enough memory for the block store";

// No page holds more cells than 2^18 (1 MiB of cells), whatever the box, so
// one block in a huge box costs one bounded page.
constexpr std::uint32_t kMaxPageShift = 18;

}  // namespace

// Both factories build the same store; the box is never resized, as resizable() returns false.
PagedBlockStore PagedBlockStore::new_for_boundary(const Boundary& b) { return PagedBlockStore(b); }

PagedBlockStore PagedBlockStore::new_for_fixed_boundary(const Boundary& b) { return PagedBlockStore(b); }

PagedBlockStore::PagedBlockStore(const Boundary& b) : boundary_(b) {
    // An edge of about an eighth of the box, at least 8, a power of two.
    for (int axis = 0; axis < 3; ++axis) {
        // Example: a box 100 long gives q = 12, rounded up to 16, so shift 4; a box 520 long gives
        // q = 65, rounded up to 128, so shift 7.
        const std::int64_t q = b.size(axis) / 8;
        const auto want = static_cast<std::uint64_t>(std::max<std::int64_t>(q, 8));
        shift_[axis] = static_cast<std::uint32_t>(std::countr_zero(std::bit_ceil(want)));
    }
    // Halve the longest edge until the page fits the cap; the rule above
    // already gives boxes up to 519 on every axis pages below it. Shifts, not
    // the cell product, which would overflow for the largest boxes.
    while (shift_[0] + shift_[1] + shift_[2] > kMaxPageShift) {
        // Ties go to the lowest axis. A box 4096 long on each axis starts at shifts 9, 9, 9 and
        // steps down x, y, z in turn to 6, 6, 6, giving pages of 64 on each edge.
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

// Members start default-initialised and are all filled by the move assignment.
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
    // The emptied source must not reuse its cached page, which now belongs to this store.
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

// Misses are cached too, as null, so repeated reads inside an unwritten page skip the map.
// page_for_write relies on the key being cached after a miss.
ArrayPage* PagedBlockStore::find_page_slow(const PageKey& key) const {
    auto it = pages_.find(key);
    cached_key_ = key;
    cached_page_ = it == pages_.end() ? nullptr : it->second.get();
    cache_valid_ = true;
    return cached_page_;
}

Result<std::uint64_t> PagedBlockStore::id_of(const StateRef& state) {
    const auto address = reinterpret_cast<std::uintptr_t>(state.get());
    static_assert(kStateSlots == 16);
    // Direct-mapped: the top 4 bits of the multiplicative hash pick one of the 16 slots, and a
    // colliding state simply evicts the slot's holder.
    StateSlot& slot = state_cache_[(address * 0x9e3779b97f4a7c15ULL) >> 60];
    // Requiring a non-null slot handle keeps an empty slot from matching a null state with id 0.
    if (slot.state.get() == state.get() && slot.state) return slot.id;
    std::uint64_t id;
    // On a cache miss, the map finds a state it deems equal even under another handle, so such
    // states share one id.
    auto it = state_ids_.find(state);
    if (it != state_ids_.end()) {
        id = it->second;
    } else {
        // Ids are dense: a new id is the palette's current length.
        id = palette_.size();
        // A cell holds id + 1 in 32 bits.
        if (id >= std::numeric_limits<std::uint32_t>::max() - 1) return fail("Palette is full");
        try {
            // Make room first so that a failure leaves palette and map as they were.
            if (palette_.size() == palette_.capacity()) palette_.reserve(std::max<std::size_t>(16, 2 * palette_.size()));
            state_ids_.emplace(state, id);
        } catch (const std::bad_alloc&) {
            return fail(kNoMemory);
        }
        // This push_back cannot reallocate after the reserve above, so map and palette stay in
        // step.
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
    const std::uint32_t cell = cell_at(p);
    if (cell == 0) return std::optional<StateRef>{};
    return std::optional<StateRef>{palette_[cell - 1]};
}

// No bounds test here, so callers check the box first; an unwritten page reads as 0.
std::uint32_t PagedBlockStore::cell_at(const BlockPosition& p) const {
    const ArrayPage* page = find_page(p);
    if (page == nullptr) return 0;
    const std::uint32_t cell = page->cell(local(p, 0), local(p, 1), local(p, 2));
    // A cell value beyond the palette's length reads as empty.
    return cell <= palette_.size() ? cell : 0;
}

Result<ArrayPage*> PagedBlockStore::page_for_write(const BlockPosition& p, bool& created) {
    created = false;
    if (ArrayPage* page = find_page(p)) return page;
    auto made = ArrayPage::create(page_size_[0], page_size_[1], page_size_[2]);
    if (!made) return made.failure();
    ArrayPage* page;
    try {
        page = pages_.emplace(key_of(p), std::move(*made)).first->second.get();
    } catch (const std::bad_alloc&) {
        return fail(kNoMemory);
    }
    // find_page just missed on this key, which left cached_key_ set and cache_valid_ true; only
    // the pointer changes.
    cached_page_ = page;  // the cache already holds this key
    created = true;
    // A new page changes the set of stored positions, so each order's index is rebuilt on its next
    // use.
    drop_stored_index();
    return page;
}

void PagedBlockStore::drop_new_page(const BlockPosition& p, bool created) {
    if (!created) return;
    pages_.erase(key_of(p));
    // The cache may point at the erased page.
    cache_valid_ = false;
}

Status PagedBlockStore::set_block_at(const BlockPosition& p, StateRef state) {
    if (!boundary_.contains(p)) return fail(kNotResizable);
    if (!state) return fail("Block state is missing");
    bool created = false;
    auto page = page_for_write(p, created);
    if (!page) return page.failure();
    // The cell's brick first, so that a failure leaves the palette alone.
    if (!(*page)->ensure_brick(local(p, 0), local(p, 1), local(p, 2))) {
        drop_new_page(p, created);
        return fail(kNoMemory);
    }
    auto id = id_of(state);
    if (!id) {
        drop_new_page(p, created);
        return id.failure();
    }
    (*page)->set_cell(local(p, 0), local(p, 1), local(p, 2), static_cast<std::uint32_t>(*id + 1));
    return success();
}

// The id is not checked against the palette; the write fails only on bounds or memory, and forgets
// a page it made.
Status PagedBlockStore::set_id_at(const BlockPosition& p, std::uint64_t id) {
    if (!boundary_.contains(p)) return fail(kNotResizable);
    bool created = false;
    auto page = page_for_write(p, created);
    if (!page) return page.failure();
    if (!(*page)->set_cell(local(p, 0), local(p, 1), local(p, 2), static_cast<std::uint32_t>(id + 1))) {
        drop_new_page(p, created);
        return fail(kNoMemory);
    }
    return success();
}

Status PagedBlockStore::remove_block_at(const BlockPosition& p) {
    if (!boundary_.contains(p)) return fail(kNotResizable);
    ArrayPage* page = find_page(p);
    // A position in a page never written counts as already removed, while an empty cell in a
    // written page fails. Pages and bricks are kept after removal.
    if (page == nullptr) return success();
    if (page->cell(local(p, 0), local(p, 1), local(p, 2)) == 0) return fail(kNothingToErase);
    page->set_cell(local(p, 0), local(p, 1), local(p, 2), 0);
    return success();
}

std::unique_ptr<BlockIterator> PagedBlockStore::iterate_blocks(AxisOrder order) const {
    return blocks_along(*this, iter_stored(order));
}

std::unique_ptr<PositionIterator> PagedBlockStore::iter_stored(AxisOrder order) const {
    return make_stored_walk(stored_index(order));
}

std::unique_ptr<OccupiedWalk> PagedBlockStore::iter_occupied(AxisOrder order, std::uint64_t from_stored_rank) const {
    return make_occupied_walk(stored_index(order), mask_, from_stored_rank);
}

const std::shared_ptr<const StoredIndex>& PagedBlockStore::stored_index(AxisOrder order) const {
    // Readers start a walk on every read; the index is rebuilt only after a
    // new page or a new boundary.
    auto& cached = stored_index_[static_cast<std::size_t>(order) % 6];
    // Built on first use for each of the 6 orders, then reused until dropped.
    if (!cached) cached = build_stored_index(order);
    return cached;
}

std::shared_ptr<const StoredIndex> PagedBlockStore::build_stored_index(AxisOrder order) const {
    std::vector<PageSpan> spans;
    // A box with no positions gets an index with no spans.
    if (boundary_.has_positions()) {
        const AxisNesting n = axis_nesting(order);
        const int axis[3] = {n.outer, n.middle, n.inner};
        spans.reserve(pages_.size());
        // Pages come in the hash map's order. Each keeps only its overlap with the box, as offset
        // ranges [lo, hi) from the box minimum along the outer, middle and inner axes.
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
                // Example: min 2147483640, size 16, edge 16. The page at index -134217728 starts
                // at -2^31 and ends before min, so its start becomes 2^31, giving lo 8 and hi 16;
                // offsets 8 to 15 are the positions that wrap to -2^31 onward.
                if (start + e <= m) start += std::int64_t{1} << 32;
                const std::int64_t lo = std::max<std::int64_t>(start - m, 0);
                const std::int64_t hi = std::min<std::int64_t>(start + e - m, d);
                inside = lo < hi;
                span.lo[level] = static_cast<std::uint32_t>(lo);
                span.hi[level] = static_cast<std::uint32_t>(hi);
            }
            // Pages lying wholly outside the box on any axis, which set_boundary can leave behind,
            // are left out.
            if (inside) spans.push_back(span);
        }
    }
    return std::make_shared<const StoredIndex>(boundary_, order, std::move(spans));
}

// Pages outside the new box stay stored; they are only left out of walks and of bounds-checked
// access.
void PagedBlockStore::set_boundary(const Boundary& b) {
    boundary_ = b;
    drop_stored_index();
}

void PagedBlockStore::drop_stored_index() {
    for (auto& index : stored_index_) index.reset();
}

}  // namespace quarrix
