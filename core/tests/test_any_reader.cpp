/*
 * Tests how AnySchematicInputStream picks one of several candidate readers for the same input.
 * Each candidate is a FakeReader, built by a factory over its own fork of the input, that follows
 * a script of block batches, ends and failures. Detect wires the scripts, headers, visit order and
 * names into the stream, along with a shared Log that records each candidate's reads and release.
 * drain reads until the end or an error and checks each returned count against the blocks actually
 * appended. The suites cover the winner and its blocks, header checks through boundary(), the
 * reasons kept for rejected candidates, and boundaries that stay known after every reader ended.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/bytes_source.h"
#include "stream/any_reader.h"

namespace quarrix {
namespace {

// A scripted reader: each step hands out up to `n` blocks (over as many calls
// as `max` needs), or reports the end, or fails. Blocks carry the reader's id
// in y and their sequence number in x.
struct Step {
    // A Blocks step hands out its n blocks over as many reads as max needs. End and Error do not
    // advance the step, so a reader that has ended or failed keeps doing so on every later read.
    enum Kind { Blocks, End, Error } kind;
    std::size_t n = 0;
    std::string message = "";  // of an error; empty for "fake {id} failed"
};
Step blocks(std::size_t n) { return {Step::Blocks, n}; }
Step end() { return {Step::End, 0}; }
// With an empty message, read() fails with the generated text; a given message is passed on
// unchanged, which the rejection tests use for a reason that already starts with its candidate's
// name.
Step error(std::string message = "") { return {Step::Error, 0, std::move(message)}; }

// What boundary() does for a candidate: Ok reports a one-position box whose min_x is the
// candidate's id, None reports no box, and Error fails with "fake header {id}".
enum class Header { Ok, None, Error };

// Shared by all candidates of one Detect and indexed by candidate id. released is set by each
// FakeReader's destructor, and reads counts every call to read(), so tests can see who was dropped
// and who was asked again.
struct Log {
    std::vector<bool> released;
    std::vector<int> reads;
};

class FakeReader final : public SchematicInputStream {
public:
    FakeReader(int id, std::vector<Step> script, Header header, Log* log,
               std::unique_ptr<ByteSource> source)
        : id_(id), script_(std::move(script)), header_(header), log_(log), source_(std::move(source)) {}
    // Writes into the Log, so the Log must outlive the stream that owns this reader.
    ~FakeReader() override { log_->released[id_] = true; }

    // Every call counts as a read, even one that only reports the end or a failure.
    Result<ReadCount> read(std::vector<Block>& out, std::size_t max) override {
        ++log_->reads[id_];
        // Touch the fork like a real reader would.
        std::uint8_t b;
        // A failing input makes every candidate fail here with "io"; the stream is expected to
        // report the input's own error instead, as AFailingInputIsReportedRatherThanNoMatch
        // checks.
        if (!source_->read(&b, 1)) return fail("io");
        // Running past the script, including an empty script, reads as the end.
        if (step_ >= script_.size()) return END_OF_STREAM;
        Step& s = script_[step_];
        if (s.kind == Step::Error)
            return fail(s.message.empty() ? "fake " + std::to_string(id_) + " failed" : s.message);
        if (s.kind == Step::End) return END_OF_STREAM;
        // With blocks(10) and max 4 the calls return 4, 4 and 2, and only the call that empties
        // the step moves on to the next one.
        std::size_t k = std::min(max, s.n);
        // x counts up across all of this reader's steps, so the winner's blocks must come out
        // numbered 0, 1, 2 and so on, with no gap or repeat.
        for (std::size_t i = 0; i < k; ++i) out.push_back(Block{nullptr, BlockPosition{next_++, id_, 0}});
        s.n -= k;
        if (s.n == 0) ++step_;
        return ReadCount{k};
    }

    // Answers without touching the input or the script, so a boundary() call on the stream adds no
    // reads.
    Result<std::optional<Boundary>> boundary() override {
        if (header_ == Header::Error) return fail("fake header " + std::to_string(id_));
        if (header_ == Header::None) return std::optional<Boundary>{};
        return std::optional<Boundary>{Boundary(id_, 0, 0, 1, 1, 1)};
    }

private:
    int id_;
    std::vector<Step> script_;
    Header header_;
    Log* log_;
    std::unique_ptr<ByteSource> source_;
    std::size_t step_ = 0;
    std::int32_t next_ = 0;
};

// Member order matters: log is declared before any, so it is destroyed after the stream, and the
// readers still inside the stream can mark themselves released.
struct Detect {
    Log log;
    std::unique_ptr<AnySchematicInputStream> any;

    // Builds one factory per script. Missing headers default to Ok, a missing source becomes 64
    // zero bytes, and an empty visit order or names list is passed on unchanged.
    explicit Detect(std::vector<std::vector<Step>> scripts, std::vector<Header> headers = {},
                    std::unique_ptr<ByteSource> source = nullptr, std::vector<std::size_t> visit_order = {},
                    std::vector<std::string> names = {}) {
        log.released.assign(scripts.size(), false);
        log.reads.assign(scripts.size(), 0);
        headers.resize(scripts.size(), Header::Ok);
        std::vector<AnySchematicInputStream::ReaderFactory> factories;
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            // Each factory captures this, so a Detect must stay where it was built. The script is
            // copied into the lambda, so every reader it makes starts from the whole script.
            factories.push_back([this, i, s = scripts[i], h = headers[i]](std::unique_ptr<VirtualReader> fork) {
                return std::make_unique<FakeReader>(static_cast<int>(i), s, h, &log, std::move(fork));
            });
        }
        // The fake readers take one byte per read from their fork and never look at its value.
        if (!source) source = std::make_unique<BytesSource>(std::vector<std::uint8_t>(64, 0));
        any = std::make_unique<AnySchematicInputStream>(std::move(source), factories, visit_order,
                                                        std::move(names));
    }
};

struct Outcome {
    std::vector<Block> blocks;
    std::vector<std::size_t> counts;  // every count returned, 0 included
    std::string last;                 // "end" or the final message
};

// Reads until the end or an error, with a cap so a detection that never
// settles fails the test instead of hanging it.
Outcome drain(AnySchematicInputStream& any, std::size_t max) {
    Outcome o;
    for (int calls = 0; calls < 10000; ++calls) {
        std::size_t before = o.blocks.size();
        auto r = any.read(o.blocks, max);
        // A failure or an end must leave the output untouched; only a count may add blocks, and
        // exactly that many.
        if (!r) {
            o.last = r.error();
            EXPECT_EQ(o.blocks.size(), before);
            return o;
        }
        if (!r->has_value()) {
            o.last = "end";
            EXPECT_EQ(o.blocks.size(), before);
            return o;
        }
        // Zero counts are recorded too, since the stream returns them while candidates are still
        // undecided.
        EXPECT_EQ(**r, o.blocks.size() - before);
        EXPECT_LE(**r, max);
        o.counts.push_back(**r);
    }
    o.last = "never settled";
    return o;
}

// One detection scenario. max bounds every single read, winner and total say whose blocks come out
// and how many, and last is the final answer.
struct DetectCase {
    const char* name;
    std::vector<std::vector<Step>> scripts;
    std::size_t max;
    int winner;          // candidate whose blocks come out, -1 for none
    std::size_t total;   // blocks it hands out
    const char* last;
};

// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

class DetectionRules : public ::testing::TestWithParam<DetectCase> {};

// Checks the final answer, that every block belongs to the winner and is numbered from 0 in order,
// that the final answer repeats, and that every losing candidate's reader was destroyed.
TEST_P(DetectionRules, HandsOutOneCandidatesBlocksOnceInOrder) {
    const DetectCase& c = GetParam();
    Detect d(c.scripts);
    Outcome o = drain(*d.any, c.max);
    EXPECT_EQ(o.last, c.last);
    ASSERT_EQ(o.blocks.size(), c.total);
    for (std::size_t i = 0; i < o.blocks.size(); ++i) {
        EXPECT_EQ(o.blocks[i].position.y, c.winner) << "block " << i;
        EXPECT_EQ(o.blocks[i].position.x, static_cast<int>(i)) << "block " << i;
    }
    // The same answer keeps coming after the end or the failure.
    auto again = d.any->read(o.blocks, c.max);
    if (std::string(c.last) == "end") {
        ASSERT_TRUE(again.ok());
        EXPECT_FALSE(again->has_value());
    } else {
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error(), c.last);
    }
    // Nothing is left holding the input once detection has finished.
    for (std::size_t i = 0; i < c.scripts.size(); ++i)
        if (static_cast<int>(i) != c.winner) {
            EXPECT_TRUE(d.log.released[i]) << "candidate " << i;
        }
}

// Expected when every candidate fails or there is none. A candidate that merely ended turns the
// answer into the end instead, as only_reader_finds_no_block shows.
const char* const NO_MATCH = "No matching format found";

// In the several_passes case, candidate 0 gives 4, 4 and 1 blocks and fails on its fourth read,
// after which candidate 1's blocks must still come out at most 4 per call until all 25 are out.
// The both_accept cases show that when several candidates take the input to its end, the first
// listed wins whichever ends first.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectionRules,
    ::testing::Values(
        DetectCase{"last_candidate_settles_in_first_pass",
                   {{error()}, {error()}, {error()}, {blocks(10), end()}}, 4, 3, 10, "end"},
        DetectCase{"settles_after_several_passes_backlog_served_max_at_a_time",
                   {{blocks(9), error()}, {blocks(25), end()}, {error()}}, 4, 1, 25, "end"},
        DetectCase{"nobody_accepts",
                   {{error()}, {error()}, {error()}, {error()}}, 1024, -1, 0, NO_MATCH},
        DetectCase{"no_candidates", {}, 1024, -1, 0, NO_MATCH},
        DetectCase{"only_reader_finds_no_block", {{error()}, {end()}, {error()}}, 1024, -1, 0, "end"},
        DetectCase{"all_end_without_blocks", {{end()}, {end()}}, 1024, -1, 0, "end"},
        DetectCase{"ended_with_backlog_kept_until_the_other_fails",
                   {{blocks(6), end()}, {blocks(20), error()}}, 4, 0, 6, "end"},
        DetectCase{"later_candidate_ended_with_backlog_survives_earlier_failure",
                   {{blocks(20), error()}, {blocks(6), end()}}, 4, 1, 6, "end"},
        DetectCase{"both_accept_the_same_input_first_wins",
                   {{blocks(10), end()}, {blocks(10), end()}}, 4, 0, 10, "end"},
        DetectCase{"both_accept_first_ends_sooner_first_still_wins",
                   {{blocks(5), end()}, {blocks(12), end()}}, 4, 0, 5, "end"},
        DetectCase{"both_accept_second_ends_sooner_first_wins",
                   {{blocks(12), end()}, {blocks(5), end()}}, 4, 0, 12, "end"},
        DetectCase{"ended_with_backlog_other_ends_empty",
                   {{blocks(3), end()}, {end()}}, 2, 0, 3, "end"},
        DetectCase{"survivor_failure_passes_through_after_settling",
                   {{error()}, {blocks(5), error()}}, 2, 1, 5, "fake 1 failed"}),
    [](const ::testing::TestParamInfo<DetectCase>& info) { return std::string(info.param.name); });

// The call in which detection settles already returns the survivor's first batch. After that, each
// read goes straight to that reader and costs it exactly one read.
TEST(Detection, ServesTheFirstBatchInTheSettlingCallThenDelegates) {
    Detect d({{error()}, {error()}, {blocks(3), blocks(3), end()}});
    std::vector<Block> out;
    auto r = d.any->read(out, 3);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(**r, 3u);
    EXPECT_EQ(d.any->candidate_count(), 1u);
    // Both failed candidates are destroyed as soon as detection settles.
    EXPECT_TRUE(d.log.released[0] && d.log.released[1]);
    int before = d.log.reads[2];
    r = d.any->read(out, 3);
    EXPECT_EQ(**r, 3u);
    EXPECT_EQ(d.log.reads[2], before + 1);  // straight to the reader
}

// Two candidates still accept the same input, so the bulk read must keep both and return an empty
// batch.
TEST(Detection, ReturnsZeroNotTheEndWhileUnsettled) {
    Detect d({{blocks(3000), end()}, {blocks(3000), end()}});
    // A Python bulk while undecided: an empty list, not the end.
    auto bulk = d.any->read_next(1024);
    ASSERT_TRUE(bulk.ok());
    ASSERT_TRUE(bulk->has_value());
    EXPECT_TRUE((*bulk)->empty());
    EXPECT_EQ(d.any->candidate_count(), 2u);
}

// Candidate 0's first read yields its 2 blocks and its second reports the end; while candidate 1
// goes on through its 50 blocks, candidate 0 is never read again.
TEST(Detection, EndedCandidateIsNotAskedAgain) {
    Detect d({{blocks(2), end()}, {blocks(50), error()}});
    Outcome o = drain(*d.any, 2);
    EXPECT_EQ(o.blocks.size(), 2u);
    // Reads: one pass with blocks, one reporting the end; never once more.
    EXPECT_EQ(d.log.reads[0], 2);
}

// answer is the expected min_x, which equals the id of the one candidate left with an Ok header;
// left is how many candidates remain after the call.
struct BoundaryCase {
    const char* name;
    std::vector<Header> headers;
    std::optional<int> answer;  // min_x of the boundary, or none
    std::size_t left;
};

void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class DetectionBoundary : public ::testing::TestWithParam<BoundaryCase> {};

// boundary() drops candidates whose header fails and answers only when one candidate is left. It
// must decide without reading blocks, so every read count stays 0.
TEST_P(DetectionBoundary, TestsHeadersWithoutHandingOutBlocks) {
    const BoundaryCase& c = GetParam();
    std::vector<std::vector<Step>> scripts(c.headers.size(), {blocks(3), end()});
    Detect d(scripts, c.headers);
    auto b = d.any->boundary();
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(b->has_value(), c.answer.has_value());
    if (c.answer) {
        EXPECT_EQ((*b)->min_x, *c.answer);
    }
    EXPECT_EQ(d.any->candidate_count(), c.left);
    for (int r : d.log.reads) EXPECT_EQ(r, 0);
}

// two_accepted gives no boundary even though one of the two has one, none_accepted gives no
// boundary rather than an error, and one_accepted_without_boundary settles on a candidate whose
// header has none.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectionBoundary,
    ::testing::Values(
        BoundaryCase{"one_header_accepted", {Header::Error, Header::Error, Header::Ok, Header::Error}, 2, 1},
        BoundaryCase{"one_accepted_without_boundary", {Header::None, Header::Error}, std::nullopt, 1},
        BoundaryCase{"two_accepted", {Header::Ok, Header::Error, Header::None}, std::nullopt, 2},
        BoundaryCase{"none_accepted", {Header::Error, Header::Error}, std::nullopt, 0}),
    [](const ::testing::TestParamInfo<BoundaryCase>& info) { return std::string(info.param.name); });

// Candidate 0's failed header removes it before any read, so it is never read and all 7 blocks are
// candidate 1's.
TEST(Detection, BoundarySettlesAndReadContinuesWithTheSurvivor) {
    Detect d({{blocks(4), end()}, {blocks(7), end()}}, {Header::Error, Header::Ok});
    auto b = d.any->boundary();
    ASSERT_TRUE(b.ok() && b->has_value());
    Outcome o = drain(*d.any, 1024);
    EXPECT_EQ(o.last, "end");
    ASSERT_EQ(o.blocks.size(), 7u);
    EXPECT_EQ(o.blocks[0].position.y, 1);
    EXPECT_EQ(d.log.reads[0], 0);
}

// Candidate 0 fails its first read, so the read settles on candidate 1 without asking any header.
// A later boundary() then gets candidate 1's header failure unchanged.
TEST(Detection, SettledBoundaryErrorPassesThrough) {
    Detect d({{error()}, {blocks(1), end()}}, {Header::Ok, Header::Error});
    std::vector<Block> out;
    ASSERT_TRUE(d.any->read(out, 8).ok());
    ASSERT_EQ(d.any->candidate_count(), 1u);
    auto b = d.any->boundary();
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), "fake header 1");
}

// Once detection has failed, boundary() reports no boundary rather than repeating the read's
// error.
TEST(Detection, FailedDetectionGivesNoBoundary) {
    Detect d({{error()}, {error()}});
    std::vector<Block> out;
    EXPECT_FALSE(d.any->read(out, 8).ok());
    auto b = d.any->boundary();
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(b->has_value());
}

// A source whose every read fails with an OS error.
class FailingSource final : public ByteSource {
public:
    IoResult<std::size_t> read(std::uint8_t*, std::size_t) override { return os_error(5); }
};

// Both readers fail only because the input fails. From then on, read and boundary report the
// input's error, not the no-match message.
TEST(Detection, AFailingInputIsReportedRatherThanNoMatch) {
    Detect d({{blocks(1), end()}, {blocks(1), end()}}, {}, std::make_unique<FailingSource>());
    Outcome o = drain(*d.any, 8);
    EXPECT_EQ(o.last, "Input/output error (os error 5)");
    std::vector<Block> out;
    auto again = d.any->read(out, 8);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), o.last);
    auto b = d.any->boundary();
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), o.last);
}

// rejections holds the expected reasons in listed candidate order, each led once by its name.
struct RejectionCase {
    const char* name;
    std::vector<std::vector<Step>> scripts;
    std::vector<Header> headers;
    bool boundary_first;  // boundary() before reading: headers fail first
    std::vector<std::string> rejections;
};

void PrintTo(const RejectionCase& c, std::ostream* os) { *os << c.name; }

class DetectionRejections : public ::testing::TestWithParam<RejectionCase> {};

// Asked in another order than they are listed, the candidates' reasons still
// come in the listed order, each led by the candidate's name once.
TEST_P(DetectionRejections, KeepsEachCandidatesReason) {
    const RejectionCase& c = GetParam();
    // Visit order 2, 0, 1 differs from the listed order, so a listed order in rejections cannot
    // come from the order in which candidates failed.
    Detect d(c.scripts, c.headers, nullptr, {2, 0, 1}, {"A", "B", "C"});
    if (c.boundary_first) {
        ASSERT_TRUE(d.any->boundary().ok());
    }
    // The outcome of drain is ignored; only the kept reasons matter here.
    drain(*d.any, 8);
    EXPECT_EQ(d.any->rejections(), c.rejections);
    // Asking again changes nothing.
    drain(*d.any, 8);
    (void)d.any->boundary();
    EXPECT_EQ(d.any->rejections(), c.rejections);
}

// A candidate that only ended is not rejected (one_ended_the_others_failed). Once one candidate
// has settled, the list is empty even though the others failed (one_settled).
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectionRejections,
    ::testing::Values(
        RejectionCase{"all_fail_their_read",
                      {{error()}, {error("B: own prefix")}, {error("no prefix")}}, {}, false,
                      {"A: fake 0 failed", "B: own prefix", "C: no prefix"}},
        RejectionCase{"all_fail_their_header",
                      {{end()}, {end()}, {end()}}, {Header::Error, Header::Error, Header::Error}, true,
                      {"A: fake header 0", "B: fake header 1", "C: fake header 2"}},
        RejectionCase{"header_then_read",
                      {{error()}, {end()}, {error()}}, {Header::Ok, Header::Error, Header::Ok}, true,
                      {"A: fake 0 failed", "B: fake header 1", "C: fake 2 failed"}},
        RejectionCase{"one_ended_the_others_failed",
                      {{error()}, {end()}, {error()}}, {}, false, {"A: fake 0 failed", "C: fake 2 failed"}},
        RejectionCase{"one_settled", {{error()}, {blocks(3), error()}, {error()}}, {}, false, {}}),
    [](const ::testing::TestParamInfo<RejectionCase>& info) { return std::string(info.param.name); });

struct EndedBoundaryCase {
    const char* name;
    std::vector<std::vector<Step>> scripts;
    std::vector<Header> headers;
    std::vector<std::size_t> visit_order;
    std::optional<int> answer;  // min_x (the candidate's id), or none
};

void PrintTo(const EndedBoundaryCase& c, std::ostream* os) { *os << c.name; }

class DetectionEndedBoundary : public ::testing::TestWithParam<EndedBoundaryCase> {};

// A structure without blocks: its boundary stays known after its reader ended.
TEST_P(DetectionEndedBoundary, StaysKnownAfterTheEnd) {
    const EndedBoundaryCase& c = GetParam();
    Detect d(c.scripts, c.headers, nullptr, c.visit_order);
    EXPECT_EQ(drain(*d.any, 8).last, "end");
    // Every reader has ended, so no candidate is left, yet boundary() must still give the same
    // answer on each call.
    ASSERT_EQ(d.any->candidate_count(), 0u);
    for (int again = 0; again < 2; ++again) {
        auto b = d.any->boundary();
        ASSERT_TRUE(b.ok()) << b.error();
        ASSERT_EQ(b->has_value(), c.answer.has_value());
        if (c.answer) {
            EXPECT_EQ((*b)->min_x, *c.answer);
        }
    }
}

// When several candidates end, the first listed gives the boundary even if it was asked last. An
// ended reader without a box leaves no boundary rather than an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectionEndedBoundary,
    ::testing::Values(
        EndedBoundaryCase{"the_only_reader", {{error()}, {end()}, {error()}}, {}, {}, 1},
        EndedBoundaryCase{"first_listed_of_two_asked_last", {{end()}, {end()}}, {}, {1, 0}, 0},
        EndedBoundaryCase{"ended_before_the_others_failed",
                          {{end()}, {blocks(2), error()}, {blocks(2), error()}}, {}, {}, 0},
        EndedBoundaryCase{"ended_without_a_boundary", {{end()}, {error()}}, {Header::None}, {}, std::nullopt}),
    [](const ::testing::TestParamInfo<EndedBoundaryCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarrix
