#include "stream/qrx_reader.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <cstdio>
#include <cstring>

#include "common/interrupt.h"
#include "io/buffered_source.h"

namespace quarrix {

namespace {

std::string hex_upper(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
    return buf;
}

// Empty when `s` is valid UTF-8, else the text of the first fault.
std::string utf8_error(const std::string& s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t width;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            width = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            width = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            width = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        }
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            std::uint8_t b = p[i + k];
            bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok)
                return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
                       std::to_string(i);
        }
        i += width;
    }
    return {};
}

// Decodes a var-int from at least 5 readable bytes: its length, 0 when too big.
inline int decode_var_int(const std::uint8_t* p, std::int32_t& v) {
    if (p[0] < 0x80) {
        v = p[0];
        return 1;
    }
    std::uint32_t u = p[0] & 0x7Fu;
    for (int i = 1; i < 4; ++i) {
        u |= std::uint32_t{p[i] & 0x7Fu} << (7 * i);
        if (p[i] < 0x80) {
            v = static_cast<std::int32_t>(u);
            return i + 1;
        }
    }
    if (p[4] & 0x80) return 0;
    v = static_cast<std::int32_t>(u | std::uint32_t{p[4] & 0x0Fu} << 28);
    return 5;
}

// Room for n more blocks, growing geometrically so repeated calls that
// append to the same vector stay linear.
void make_room(std::vector<Block>& out, std::size_t n) {
    if (out.capacity() - out.size() >= n) return;
    const std::size_t doubled = out.capacity() < out.max_size() / 2 ? 2 * out.capacity() : out.max_size();
    out.reserve(std::max(out.size() + n, doubled));
}

}  // namespace

void QRXSchematicInputStream::Walk::init(const Boundary& b, AxisOrder order) {
    static constexpr std::int32_t BlockPosition::*members[3] = {&BlockPosition::x, &BlockPosition::y,
                                                                &BlockPosition::z};
    const AxisNesting n = axis_nesting(order);
    const int levels[3] = {n.outer, n.middle, n.inner};
    for (int l = 0; l < 3; ++l) {
        axis[l] = members[levels[l]];
        min[l] = b.min(levels[l]);
        size[l] = b.has_positions() ? static_cast<std::uint32_t>(b.size(levels[l])) : 0;
    }
    unit[n.inner] = 1;
    seek(0, b.volume());
}

void QRXSchematicInputStream::Walk::seek(std::uint64_t index, unsigned __int128 volume) {
    if (index >= volume) return;
    // Sizes are below 2^31, so two levels fit 64 bits.
    const std::uint64_t s_outer = std::uint64_t{size[1]} * size[2];
    off[0] = static_cast<std::uint32_t>(index / s_outer);
    const std::uint64_t rem = index % s_outer;
    off[1] = static_cast<std::uint32_t>(rem / size[2]);
    off[2] = static_cast<std::uint32_t>(rem % size[2]);
    for (int l = 0; l < 3; ++l)
        cur.*axis[l] = static_cast<std::int32_t>(static_cast<std::uint32_t>(min[l]) + off[l]);
}

QRXSchematicInputStream::QRXSchematicInputStream(std::unique_ptr<ByteSource> reader)
    : reader_(std::move(reader)), fast_(dynamic_cast<BufferedSource*>(reader_.get())) {}

bool QRXSchematicInputStream::read_byte(std::uint8_t& b) {
    if (fast_) {
        int v = fast_->try_next_byte();
        if (v >= 0) {
            b = static_cast<std::uint8_t>(v);
            return true;
        }
    }
    auto r = read_exact(*reader_, &b, 1);
    if (!r) {
        err_ = r.error();
        place_lost_ = true;
        return false;
    }
    return true;
}

bool QRXSchematicInputStream::read_var_int(std::int32_t& v, bool command) {
    std::uint32_t u = 0;
    for (int i = 0; i < 5; ++i) {
        std::uint8_t b;
        if (i == 0 && command) {
            int next = fast_ ? fast_->try_next_byte() : -1;
            if (next >= 0) {
                b = static_cast<std::uint8_t>(next);
            } else {
                // No byte at all is the end of the stream; a failure is not.
                auto r = reader_->read(&b, 1);
                if (!r) {
                    err_ = r.error().message;
                    return false;
                }
                if (*r == 0) {
                    end_ = true;
                    return false;
                }
            }
        } else if (!read_byte(b)) {
            return false;
        }
        if (i == 4) {
            if (b & 0x80) {
                err_ = "QRX: VarInt too big";
                place_lost_ = true;
                return false;
            }
            u |= std::uint32_t{b & 0x0Fu} << 28;
            break;
        }
        u |= std::uint32_t{b & 0x7Fu} << (7 * i);
        if (!(b & 0x80)) break;
    }
    v = static_cast<std::int32_t>(u);
    return true;
}

bool QRXSchematicInputStream::read_var_long(std::uint64_t& v) {
    std::uint64_t u = 0;
    for (int i = 0; i < 10; ++i) {
        std::uint8_t b;
        if (!read_byte(b)) return false;
        if (i == 9) {
            if (b & 0x80) {
                err_ = "QRX: VarLong too big";
                return false;
            }
            u |= std::uint64_t{b & 0x01u} << 63;
            break;
        }
        u |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if (!(b & 0x80)) break;
    }
    v = u;
    return true;
}

bool QRXSchematicInputStream::read_string(std::string& s) {
    std::int32_t len;
    if (!read_var_int(len)) return false;
    if (len < 0) {
        err_ = "Negative string length";
        place_lost_ = true;
        return false;
    }
    // Grow with what actually arrives: a huge declared length over a short
    // input ends at the input's end, not in a huge allocation.
    constexpr std::size_t CHUNK = 1 << 16;
    s.clear();
    std::size_t left = static_cast<std::size_t>(len);
    while (left > 0) {
        std::size_t k = std::min(left, CHUNK);
        std::size_t at = s.size();
        s.resize(at + k);
        auto r = read_exact(*reader_, reinterpret_cast<std::uint8_t*>(s.data() + at), k);
        if (!r) {
            err_ = r.error();
            place_lost_ = true;
            return false;
        }
        left -= k;
    }
    std::string bad = utf8_error(s);
    if (!bad.empty()) {
        err_ = std::move(bad);
        return false;
    }
    return true;
}

bool QRXSchematicInputStream::read_axis_order(AxisOrder& order) {
    std::uint8_t b;
    if (!read_byte(b)) return false;
    auto o = axis_order_from_byte(b);
    if (!o) {
        err_ = "QRX: Invalid AxisOrder " + std::to_string(b);
        return false;
    }
    order = *o;
    return true;
}

bool QRXSchematicInputStream::read_header() {
    std::uint64_t magic;
    if (!read_var_long(magic)) return false;
    if (magic != QRX_MAGIC) {
        err_ = "QRX: Invalid magic number. Expected 0x" + hex_upper(QRX_MAGIC) + ", got 0x" +
               hex_upper(magic);
        return false;
    }
    std::int32_t version;
    if (!read_var_int(version)) return false;
    if (version != QRX_VERSION) {
        err_ = "QRX: Unsupported version. Expected " + std::to_string(QRX_VERSION) + ", got " +
               std::to_string(version);
        return false;
    }
    std::int32_t c[6];
    for (auto& v : c)
        if (!read_var_int(v)) return false;
    AxisOrder order;
    if (!read_axis_order(order)) return false;
    auto size = [](std::int32_t min, std::int32_t max) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(max) - static_cast<std::uint32_t>(min) + 1u);
    };
    boundary_ = Boundary(c[0], c[1], c[2], size(c[0], c[3]), size(c[1], c[4]), size(c[2], c[5]));
    axis_order_ = order;
    walk_.init(*boundary_, order);
    volume_ = boundary_->volume();
    header_read_ = true;
    return true;
}

void QRXSchematicInputStream::Walk::fill_indexed(std::vector<Block>& out, const std::uint32_t* index,
                                                std::size_t count, const StateRef* states) {
    const std::uint32_t ux = unit[0], uy = unit[1], uz = unit[2];
    std::size_t j = 0;
    while (j < count) {
        const std::uint32_t row_left = size[2] - off[2];
        const std::size_t k = std::min<std::size_t>(count - j, row_left);
        std::uint32_t x = static_cast<std::uint32_t>(cur.x), y = static_cast<std::uint32_t>(cur.y),
                      z = static_cast<std::uint32_t>(cur.z);
        for (const std::size_t row_end = j + k; j != row_end; ++j) {
            const std::uint32_t i = index[j];
            if (i != AIR_INDEX)
                append(out, states[i], BlockPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                                     static_cast<std::int32_t>(z)});
            x += ux;
            y += uy;
            z += uz;
        }
        if (k == row_left) {
            next_row();
        } else {
            off[2] += static_cast<std::uint32_t>(k);
            cur = BlockPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)};
        }
    }
}

std::size_t QRXSchematicInputStream::decode_runs_in_place(std::vector<Block>& out, std::size_t room) {
    const std::uint8_t* const start = fast_->buffered_data();
    const std::uint8_t* const end = start + fast_->buffered_size();
    const std::uint8_t* p = start;
    Walk walk = walk_;
    std::uint64_t done = blocks_read_;
    const std::uint64_t capacity =
        volume_ > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(volume_);
    const std::uint8_t* const air = palette_air_.data();
    const StateRef* const states = palette_.data();
    const std::size_t entries = palette_.size();
    std::size_t got = 0;

    // The next block or run command of a known key, when it lies whole in
    // the buffer: its palette index, length and size in bytes.
    auto next_run = [&](std::size_t& i, std::uint32_t& run, int& len) {
        if (end - p < 10) return false;
        const std::uint32_t b0 = p[0], b1 = p[1];
        const std::uint32_t odd = b0 & 1u;
        std::uint32_t n;
        if (((b0 | (b1 & (0u - odd))) & 0x80u) == 0) {
            // One-byte number and, for a run command, one-byte length;
            // chosen by masks, as a branch on odd would mispredict half the time.
            n = b0;
            run = 1u + ((b1 - 1u) & (0u - odd));
            len = 1 + static_cast<int>(odd);
        } else {
            std::int32_t v, r = 1;
            len = decode_var_int(p, v);
            if (len == 0) return false;
            if (v & 1) {
                const int more = decode_var_int(p + len, r);
                if (more == 0 || r < 0) return false;
                len += more;
            }
            n = static_cast<std::uint32_t>(v);
            run = static_cast<std::uint32_t>(r);
        }
        // Keys 2, 4, 6, ... are entries 0, 1, 2, ...; 0 and 1 (the
        // definitions) and negative numbers wrap far past the palette.
        i = std::size_t{n >> 1} - 1;
        return i < entries;
    };

    // Runs are short in varied content, so a loop per run mispredicts at
    // almost every run's end. Short runs are first spread into a chunk of
    // per-position palette indices with fixed-width stores, then the chunk
    // is handed out in one loop over positions. The chunk stops SPAN short
    // of the call's room and of the box's end, so the runs in it need no
    // check against either. Long runs, and the runs near those limits, go
    // one by one.
    constexpr std::uint32_t SPAN = 8;  // longest run spread into a chunk
    constexpr std::size_t CHUNK = 512;
    std::uint32_t index[CHUNK + SPAN];

    while (got < room) {
        std::size_t limit = static_cast<std::size_t>(
            std::min<std::uint64_t>({CHUNK + SPAN, room - got, capacity - done}));
        limit = limit > SPAN ? limit - SPAN : 0;
        std::size_t i = 0;
        std::uint32_t run = 0;
        int len = 0;
        bool have = false;  // a decoded run waits for the one-by-one path
        std::size_t positions = 0;
        while (positions < limit) {
            // Two one-byte commands at a time from one load: the next
            // command's place then follows from arithmetic on the word
            // instead of a load through the pointer just moved.
            if (end - p >= 10 && positions + SPAN < limit) {
                std::uint32_t w;
                std::memcpy(&w, p, sizeof w);
                if ((w & 0x80808080u) == 0) {
                    const std::uint32_t odd0 = w & 1u;
                    const std::uint32_t run0 = 1u + ((((w >> 8) & 0xFFu) - 1u) & (0u - odd0));
                    const std::uint32_t w1 = w >> (8u + 8u * odd0);
                    const std::uint32_t odd1 = w1 & 1u;
                    const std::uint32_t run1 = 1u + ((((w1 >> 8) & 0xFFu) - 1u) & (0u - odd1));
                    const std::size_t i0 = std::size_t{(w & 0xFFu) >> 1} - 1;
                    const std::size_t i1 = std::size_t{(w1 & 0xFFu) >> 1} - 1;
                    if (i0 < entries && i1 < entries && run0 <= SPAN && run1 <= SPAN) {
                        const std::uint32_t tag0 = air[i0] ? AIR_INDEX : static_cast<std::uint32_t>(i0);
                        const std::uint32_t tag1 = air[i1] ? AIR_INDEX : static_cast<std::uint32_t>(i1);
                        for (std::uint32_t k = 0; k < SPAN; ++k) index[positions + k] = tag0;
                        positions += run0;
                        for (std::uint32_t k = 0; k < SPAN; ++k) index[positions + k] = tag1;
                        positions += run1;
                        p += 2 + odd0 + odd1;
                        continue;
                    }
                }
            }
            if (!next_run(i, run, len)) break;
            if (run > SPAN) {
                have = true;
                break;
            }
            const std::uint32_t tag = air[i] ? AIR_INDEX : static_cast<std::uint32_t>(i);
            for (std::uint32_t k = 0; k < SPAN; ++k) index[positions + k] = tag;
            positions += run;
            p += len;
        }
        if (positions > 0) {
            make_room(out, positions);
            const std::size_t before = out.size();
            walk.fill_indexed(out, index, positions, states);
            done += positions;
            got += out.size() - before;
        }
        if (!have) {
            if (positions >= limit && limit > 0) continue;  // the chunk is full
            if (positions < limit || !next_run(i, run, len)) break;
        }
        // One run on its own, as many blocks of it as the call has room for.
        if (run > capacity - done) break;  // overfills the box: the slow path fails
        p += len;
        if (air[i]) {
            done += run;
            walk.skip(run, done, volume_);
            continue;
        }
        const std::size_t m = std::min<std::size_t>(run, room - got);
        make_room(out, m);
        walk.fill(out, states[i], m);
        done += m;
        got += m;
        if (m < run) {
            // The call is full; the rest of the run waits for the next one.
            take_run(static_cast<std::ptrdiff_t>(i), static_cast<std::int32_t>(run - m));
            break;
        }
    }
    fast_->consume(static_cast<std::size_t>(p - start));
    walk_ = walk;
    blocks_read_ = done;
    return got;
}

bool QRXSchematicInputStream::read_command() {
    place_lost_ = false;
    for (;;) {
        std::int32_t n;
        if (!read_var_int(n, true)) return false;
        if (n == 0) {
            std::int32_t ignored;
            std::string text;
            if (!read_var_int(ignored) || !read_string(text)) return false;
            auto state = BlockState::from_string(text);
            if (!state) {
                err_ = "QRX: Parse error: " + state.error();
                return false;
            }
            palette_.push_back(make_state(std::move(state).value()));
            palette_air_.push_back(palette_.back()->is_air());
            continue;
        }
        if (n == 1) {
            std::int32_t base_key;
            std::string diff;
            if (!read_var_int(base_key) || !read_string(diff)) return false;
            std::ptrdiff_t base = palette_index(base_key);
            if (base < 0) {
                err_ = "QRX: Missing Ref ID " + std::to_string(base_key);
                return false;
            }
            auto state = palette_[static_cast<std::size_t>(base)]->update(diff);
            if (!state) {
                err_ = "QRX: Diff error: " + state.error();
                return false;
            }
            palette_.push_back(make_state(std::move(state).value()));
            palette_air_.push_back(palette_.back()->is_air());
            continue;
        }
        std::int32_t key = n;
        std::int32_t run = 1;
        if (n & 1) {
            key = n - 1;  // n is odd, so this cannot overflow
            if (!read_var_int(run)) return false;
        }
        std::ptrdiff_t index = palette_index(key);
        if (index < 0) {
            err_ = "QRX: Unknown Palette ID " + std::to_string(key);
            return false;
        }
        if (run < 0) {
            err_ = "QRX: Negative run length " + std::to_string(run);
            return false;
        }
        take_run(index, run);
        return true;
    }
}

Result<ReadCount> QRXSchematicInputStream::read(std::vector<Block>& out, std::size_t max) {
    if (!header_read_ && !read_header()) return take_error();
    if (!broken_.empty()) return fail(broken_);
    if (max == 0) return ReadCount{0};
    std::size_t pushed = 0;
    InterruptCheck interrupt;  // a long stretch of air commands appends nothing
    for (;;) {
        if (interrupt(64)) {
            if (pushed > 0) return ReadCount{pushed};
            return interruption();
        }
        if (remaining_ < 1 && fast_) {
            pushed += decode_runs_in_place(out, max - pushed);
            if (pushed == max) return ReadCount{pushed};
        }
        if (remaining_ < 1) {
            end_ = false;
            if (!read_command()) {
                if (end_) {
                    err_.clear();
                    if (pushed > 0) return ReadCount{pushed};
                    return END_OF_STREAM;
                }
                // A command not read whole leaves no place to go on from.
                if (place_lost_) broken_ = err_;
                return take_error();
            }
        }
        // Air appends nothing, so its run is skipped whole, not in pieces of
        // the call's room (one step per position for reads of one block).
        const std::size_t room = current_air_ ? std::size_t{INT32_MAX} : max - pushed;
        std::int32_t n = static_cast<std::int32_t>(
            std::min<std::size_t>({static_cast<std::size_t>(remaining_), room, INT32_MAX}));
        if (n > 0) {
            auto ran_out = [&] {
                return fail("QRX: Ran out of positions in boundary after reading " +
                            std::to_string(blocks_read_) + " blocks");
            };
            // Positions are counted against the box's volume, so a run
            // that overfills the box fills what is left, then fails.
            const unsigned __int128 left = volume_ > blocks_read_ ? volume_ - blocks_read_ : 0;
            const bool overfills = static_cast<unsigned __int128>(n) > left;
            const auto take = static_cast<std::uint64_t>(overfills ? left : static_cast<unsigned __int128>(n));
            if (current_air_) {
                // Nothing to hand out: skip the positions in one step.
                blocks_read_ += take;
                walk_.skip(take, blocks_read_, volume_);
            } else {
                make_room(out, static_cast<std::size_t>(take));
                walk_.fill(out, palette_[current_], take);
                blocks_read_ += take;
                pushed += static_cast<std::size_t>(take);
            }
            if (overfills) return ran_out();
        }
        remaining_ -= n;
        if (pushed == max) return ReadCount{pushed};
    }
}

Result<std::optional<Boundary>> QRXSchematicInputStream::boundary() {
    if (!header_read_ && !read_header()) return take_error();
    return boundary_;
}

}  // namespace quarrix
