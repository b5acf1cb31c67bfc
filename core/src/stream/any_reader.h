// The reader for inputs that name no format: the known readers run side by
// side over forks of one shared stream until one of them is left.
//
// A reader that reports its end while it still holds blocks back (it and
// another accepted the same input) stays, and is not asked again, until the
// others have failed or ended too; when every remaining reader has ended,
// the first in order wins. So every block handed out comes from one reader,
// once, in its order, and detection cannot return 0 forever.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/byte_source.h"
#include "stream/shared_stream.h"
#include "stream/stream.h"

namespace quarrix {

class AnySchematicInputStream final : public SchematicInputStream {
public:
    using ReaderFactory =
        std::function<std::unique_ptr<SchematicInputStream>(std::unique_ptr<VirtualReader>)>;

    // Sponge, Mojang, MCEdit and QRX candidates over `source`; reads nothing.
    static std::unique_ptr<AnySchematicInputStream> new_from_known(std::unique_ptr<ByteSource> source);
    // The same with the given candidates, in the given order: the first of
    // readers that accept the same input wins. `visit_order` (default: that
    // order) is the order in which a detection pass asks them; it changes
    // only memory. Readers that take the whole input in one call go first,
    // so that a streaming reader asked last frees the shared bytes as it
    // goes instead of building its blocks while they are all held for it.
    // `names` (by candidate) say whose reason a rejection is.
    AnySchematicInputStream(std::unique_ptr<ByteSource> source, const std::vector<ReaderFactory>& factories,
                            const std::vector<std::size_t>& visit_order = {},
                            std::vector<std::string> names = {});

    Result<ReadCount> read(std::vector<Block>& out, std::size_t max) override;
    Result<std::optional<Boundary>> boundary() override;
    // The order of the reader that detection settled on.
    AxisOrder block_order() const override {
        return candidates_.size() == 1 ? candidates_.front().reader->block_order() : AxisOrder::XYZ;
    }

    std::size_t candidate_count() const { return candidates_.size(); }

    // Once no candidate is left: why each one that failed was refused, in
    // the order of the candidates, each message led by the candidate's name
    // unless it already is; empty while one or more remain.
    std::vector<std::string> rejections() const;

private:
    struct Candidate {
        std::unique_ptr<SchematicInputStream> reader;
        // Blocks read during detection passes, not yet handed out; served
        // from `head` on so handing out a large backlog stays linear.
        std::vector<Block> buffered;
        std::size_t head = 0;
        // The reader reported its end while blocks were still buffered.
        bool finished = false;
        std::size_t index = 0;  // place in the candidates' order
        std::size_t visit_rank = 0;

        std::size_t pending() const { return buffered.size() - head; }
    };

    Result<ReadCount> serve(Candidate& c, std::vector<Block>& out, std::size_t max);
    void detection_pass(std::size_t max);

    // Once no candidate is left: the failure of the input's source, if it
    // failed, which tells more than that no format matched.
    void keep_input_failure();
    // Drops `c`, which failed with `message`.
    void reject(Candidate& c, std::string message);
    // `c` reported its end without a block left: its boundary is the
    // input's if no earlier candidate ended too.
    void keep_boundary_of_ended(Candidate& c);

    std::vector<Candidate> candidates_;
    bool ended_ = false;
    bool interrupted_ = false;  // stopped by the host midway: for good
    std::shared_ptr<SharedStream> shared_;  // until no candidate is left
    std::optional<std::string> input_failure_;
    std::vector<std::string> names_;
    std::vector<std::optional<std::string>> rejections_;  // by candidate index
    // The boundary of the first candidate (by index) that ended without
    // blocks: once no candidate is left, the input's, as it was before.
    std::optional<Boundary> ended_boundary_;
    std::size_t ended_boundary_index_ = 0;
};

}  // namespace quarrix
