#include "store/sparse_walk.h"

#include <algorithm>

namespace quarrix {

StoredIndex::StoredIndex(const Boundary& b, AxisOrder order, std::vector<PageSpan> spans) {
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

// Index of the last prefix entry in [first, end) that is <= t.
std::size_t locate(const std::vector<std::uint64_t>& prefix, std::size_t first, std::size_t end,
                   std::uint64_t t) {
    auto it = std::upper_bound(prefix.begin() + static_cast<std::ptrdiff_t>(first),
                               prefix.begin() + static_cast<std::ptrdiff_t>(end), t);
    return static_cast<std::size_t>(it - prefix.begin()) - 1;
}

// The groups and offsets of the stored position of rank t (t < total).
void seek_rank(const StoredIndex& x, std::uint64_t t, std::size_t& g,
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

// Moves the groups and offsets from the end of one run (one page at fixed
// outer and middle offsets) to the start of the next; false after the last.
bool next_run(const StoredIndex& x, std::size_t& g, std::size_t& h, std::size_t& k, std::uint32_t (&o)[3]) {
    const Group* mid = &x.mids[h];
    if (++k < mid->end) {
        o[2] = x.in_lo[k];
        return true;
    }
    if (++o[1] < mid->hi) {
        k = mid->first;
        o[2] = x.in_lo[k];
        return true;
    }
    const Group* out = &x.outs[g];
    if (++h >= out->end) {
        if (++o[0] < out->hi) {
            h = out->first;
        } else if (++g < x.outs.size()) {
            out = &x.outs[g];
            o[0] = out->lo;
            h = out->first;
        } else {
            return false;
        }
    }
    mid = &x.mids[h];
    o[1] = mid->lo;
    k = mid->first;
    o[2] = x.in_lo[k];
    return true;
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
        done_ = !next_run(x_, g_, h_, k_, o_);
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
// (one page, fixed outer and middle coordinates); when the order runs z
// innermost, the page skips empty bricks and brick columns of a run, and,
// when it also runs x outermost, a whole middle group at one x is skipped
// when none of its pages fills that x plane.
class OccupiedPositionIterator final : public OccupiedWalk {
public:
    OccupiedPositionIterator(std::shared_ptr<const StoredIndex> index, const std::uint32_t mask[3],
                             std::uint64_t from)
        : keep_(std::move(index)), x_(*keep_) {
        for (int a = 0; a < 3; ++a) mask_[a] = mask[a];
        z_inner_ = x_.axis[2] == 2;
        planes_ok_ = z_inner_ && x_.axis[0] == 0;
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
            // The run lies inside one page, so its local coordinates on the
            // inner axis are consecutive.
            const ArrayPage& page = *x_.in_page[k_];
            std::uint32_t l[3] = {coord_u(0) & mask_[0], coord_u(1) & mask_[1], coord_u(2) & mask_[2]};
            const int inner = x_.axis[2];
            const std::uint32_t start = l[inner];
            const std::uint32_t end = start + (hi - o_[2]);
            if (z_inner_) {
                l[2] = page.next_filled_z(l[0], l[1], start, end);
            } else {
                while (l[inner] < end && page.cell(l[0], l[1], l[2]) == 0) ++l[inner];
            }
            o_[2] += l[inner] - start;
            rank_ += l[inner] - start;
            if (o_[2] >= hi) {
                advance();
                continue;
            }
            last_cell_ = page.cell(l[0], l[1], l[2]);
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
    std::uint32_t last_cell() const override { return last_cell_; }

private:
    std::uint32_t coord_u(int axis) const {
        const int level = x_.level_of[axis];
        return static_cast<std::uint32_t>(x_.min[level]) + o_[level];
    }

    BlockPosition position() const {
        return BlockPosition{static_cast<std::int32_t>(coord_u(0)), static_cast<std::int32_t>(coord_u(1)),
                             static_cast<std::int32_t>(coord_u(2))};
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
        if (next_run(x_, g_, h_, k_, o_)) return;
        done_ = true;
        rank_ = x_.total;
    }

    // Stands on the stored position of rank t (t < total).
    void seek(std::uint64_t t) {
        rank_ = t;
        seek_rank(x_, t, g_, h_, k_, o_);
    }

    std::shared_ptr<const StoredIndex> keep_;
    const StoredIndex& x_;
    std::uint32_t mask_[3];
    std::uint32_t last_cell_ = 0;
    bool z_inner_ = false, planes_ok_ = false;
    std::size_t g_ = 0, h_ = 0, k_ = 0;
    std::uint32_t o_[3] = {0, 0, 0};
    std::uint64_t rank_ = 0;
    bool done_ = true;
};

}  // namespace

std::unique_ptr<PositionIterator> make_stored_walk(std::shared_ptr<const StoredIndex> index) {
    return std::make_unique<StoredPositionIterator>(std::move(index));
}

std::unique_ptr<OccupiedWalk> make_occupied_walk(std::shared_ptr<const StoredIndex> index,
                                                 const std::uint32_t mask[3], std::uint64_t from) {
    return std::make_unique<OccupiedPositionIterator>(std::move(index), mask, from);
}

}  // namespace quarrix
