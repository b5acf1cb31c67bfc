#include "stream/any_reader.h"

#include <algorithm>
#include <iterator>

#include "common/interrupt.h"
#include "io/buffered_source.h"
#include "stream/mcedit_reader.h"
#include "stream/mojang_reader.h"
#include "stream/qrx_reader.h"
#include "stream/sponge_reader.h"

namespace quarrix {

namespace {

// Each fork gets the same read buffer that open's chain ends with, so the
// readers take their buffered fast paths (byte-wise var-ints, in-place
// decoding) instead of one trip through the shared stream per byte. The
// bytes they see are unchanged.
template <class Reader>
std::unique_ptr<SchematicInputStream> make_reader(std::unique_ptr<VirtualReader> fork) {
    return std::make_unique<Reader>(std::make_unique<BufferedSource>(std::move(fork)));
}

}  // namespace

std::unique_ptr<AnySchematicInputStream> AnySchematicInputStream::new_from_known(
    std::unique_ptr<ByteSource> source) {
    static const std::vector<ReaderFactory> known = {
        make_reader<SpongeSchematicInputStream>,
        make_reader<MojangSchematicInputStream>,
        make_reader<MCEditSchematicInputStream>,
        make_reader<QRXSchematicInputStream>,
    };
    // The whole-tree readers (Sponge, MCEdit) and QRX, which gives up within
    // a few bytes on other input, before the streaming Mojang reader.
    return std::make_unique<AnySchematicInputStream>(
        std::move(source), known, std::vector<std::size_t>{0, 2, 3, 1},
        std::vector<std::string>{"Sponge", "Mojang", "MCEdit", "QRX"});
}

AnySchematicInputStream::AnySchematicInputStream(std::unique_ptr<ByteSource> source,
                                                 const std::vector<ReaderFactory>& factories,
                                                 const std::vector<std::size_t>& visit_order,
                                                 std::vector<std::string> names)
    : names_(std::move(names)) {
    auto shared = std::make_shared<SharedStream>(std::move(source));
    shared_ = shared;
    // Every fork is made before anything is read, so each starts at byte 0.
    candidates_.reserve(factories.size());
    for (const auto& factory : factories) {
        Candidate c;
        c.reader = factory(SharedStream::fork(shared));
        c.index = candidates_.size();
        c.visit_rank = candidates_.size();
        candidates_.push_back(std::move(c));
    }
    for (std::size_t rank = 0; rank < visit_order.size() && rank < candidates_.size(); ++rank)
        if (visit_order[rank] < candidates_.size()) candidates_[visit_order[rank]].visit_rank = rank;
    rejections_.resize(candidates_.size());
}

void AnySchematicInputStream::reject(Candidate& c, std::string message) {
    if (!rejections_[c.index]) rejections_[c.index] = std::move(message);
    c.reader.reset();
}

void AnySchematicInputStream::keep_boundary_of_ended(Candidate& c) {
    if (ended_boundary_ && ended_boundary_index_ < c.index) return;
    // It has read what it needs to answer; a failure now tells nothing new.
    auto b = c.reader->boundary();
    if (b && b->has_value()) {
        ended_boundary_ = **b;
        ended_boundary_index_ = c.index;
    }
}

std::vector<std::string> AnySchematicInputStream::rejections() const {
    std::vector<std::string> out;
    if (!candidates_.empty()) return out;
    for (std::size_t i = 0; i < rejections_.size(); ++i) {
        if (!rejections_[i]) continue;
        const std::string& message = *rejections_[i];
        // Some texts (the NBT parser's, the input's) carry no prefix.
        const std::string lead = i < names_.size() ? names_[i] + ": " : "";
        out.push_back(message.compare(0, lead.size(), lead) == 0 ? message : lead + message);
    }
    return out;
}

Result<ReadCount> AnySchematicInputStream::serve(Candidate& c, std::vector<Block>& out, std::size_t max) {
    if (c.pending() > 0) {
        const std::size_t k = std::min(max, c.pending());
        auto first = c.buffered.begin() + static_cast<std::ptrdiff_t>(c.head);
        out.insert(out.end(), std::make_move_iterator(first),
                   std::make_move_iterator(first + static_cast<std::ptrdiff_t>(k)));
        c.head += k;
        if (c.pending() == 0) {
            c.buffered = {};
            c.head = 0;
        }
        return ReadCount{k};
    }
    // Its reader has already reported its end; do not ask it again.
    if (c.finished) return END_OF_STREAM;
    return c.reader->read(out, max);
}

void AnySchematicInputStream::detection_pass(std::size_t max) {
    std::vector<std::size_t> order(candidates_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return candidates_[a].visit_rank < candidates_[b].visit_rank; });
    std::vector<bool> drop(candidates_.size(), false);
    for (const std::size_t i : order) {
        Candidate& c = candidates_[i];
        if (c.finished) continue;
        std::vector<Block> batch;
        auto r = c.reader->read(batch, max);
        if (!r && poll_interrupt()) {
            // A stop that the host asked for is no verdict on the format, and
            // the candidates stopped midway: detection ends here for good.
            interrupted_ = true;
            return;
        }
        // A dropped reader lets go of its fork at once, so the shared bytes
        // it stood on are not kept for the readers asked after it.
        if (!r) {
            drop[i] = true;
            reject(c, r.error());
        } else if (!r->has_value()) {
            ended_ = true;
            // A reader that ends with blocks still held back stays until they
            // are handed out or a tie is broken below, so none is lost.
            if (c.pending() == 0) {
                drop[i] = true;
                keep_boundary_of_ended(c);
                c.reader.reset();
            } else {
                c.finished = true;
            }
        } else {
            c.buffered.insert(c.buffered.end(), std::make_move_iterator(batch.begin()),
                              std::make_move_iterator(batch.end()));
        }
    }

    std::vector<Candidate> kept;
    kept.reserve(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i)
        if (!drop[i]) kept.push_back(std::move(candidates_[i]));
    candidates_ = std::move(kept);

    keep_input_failure();

    // Readers that have all ended accepted the same input and none can tell
    // the others apart any more: the first in order wins, so detection
    // cannot go on returning 0 forever.
    if (candidates_.size() > 1) {
        bool all_finished = true;
        for (const auto& c : candidates_) all_finished = all_finished && c.finished;
        if (all_finished) candidates_.erase(candidates_.begin() + 1, candidates_.end());
    }
}

Result<ReadCount> AnySchematicInputStream::read(std::vector<Block>& out, std::size_t max) {
    if (interrupted_) return interruption();
    if (candidates_.size() == 1) return serve(candidates_.front(), out, max);
    detection_pass(max);
    if (interrupted_) return interruption();
    if (candidates_.size() == 1) return serve(candidates_.front(), out, max);
    if (candidates_.size() > 1) return ReadCount{0};
    if (ended_) return END_OF_STREAM;
    if (input_failure_) return fail(*input_failure_);
    return fail("No matching format found");
}

void AnySchematicInputStream::keep_input_failure() {
    if (!candidates_.empty() || !shared_) return;
    // Bytes that do not decode are one more input that no format matches.
    if (shared_->failure() && !shared_->failure()->malformed) input_failure_ = shared_->failure()->message;
    shared_.reset();
}

Result<std::optional<Boundary>> AnySchematicInputStream::boundary() {
    if (interrupted_) return interruption();
    if (candidates_.size() == 1) return candidates_.front().reader->boundary();
    std::vector<Candidate> kept;
    kept.reserve(candidates_.size());
    for (auto& c : candidates_) {
        auto b = c.reader->boundary();
        if (!b && poll_interrupt()) {
            interrupted_ = true;
            return interruption();
        }
        if (b) {
            kept.push_back(std::move(c));
        } else {
            reject(c, b.error());
        }
    }
    candidates_ = std::move(kept);
    if (candidates_.size() == 1) return candidates_.front().reader->boundary();
    if (candidates_.empty() && ended_boundary_) return ended_boundary_;
    keep_input_failure();
    if (input_failure_) return fail(*input_failure_);
    return std::optional<Boundary>{};
}

}  // namespace quarrix
