/*
 * Checks that format detection through AnySchematicInputStream::new_from_known yields the same
 * blocks and the same outcome as each format's own reader. Every reader is built over its own
 * gzip-decoding chain of the same compressed bytes, since a reader consumes its source. read_all
 * drains a reader in batches and records the described blocks together with "end" or the error
 * text. A parameterized suite covers the four fixture formats, and single tests cover no match, an
 * empty structure, damaged gzip, trailer checks and real sample files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format_fixtures.h"
#include "io/bytes_source.h"
#include "io/gzip_chain.h"
#include "stream/any_reader.h"
#include "stream/mcedit_reader.h"
#include "stream/mojang_reader.h"
#include "stream/qrx_reader.h"
#include "stream/sponge_reader.h"

namespace quarrix {
namespace {

using fixtures::Bytes;
using ReaderMaker = std::function<std::unique_ptr<SchematicInputStream>(std::unique_ptr<ByteSource>)>;

// Turns a reader type into a ReaderMaker, so formats can be listed in tables beside detection.
template <class R>
std::unique_ptr<SchematicInputStream> direct(std::unique_ptr<ByteSource> s) {
    return std::make_unique<R>(std::move(s));
}
std::unique_ptr<SchematicInputStream> detecting(std::unique_ptr<ByteSource> s) {
    return AnySchematicInputStream::new_from_known(std::move(s));
}

// A fresh chain is needed for each reader, because reading drains the BytesSource under it.
std::unique_ptr<ByteSource> chain_of(const Bytes& compressed) {
    return make_gzip_decoding_chain(std::make_unique<BytesSource>(compressed));
}

struct Read {
    std::vector<std::string> blocks;
    // Blocks are stored as fixtures::describe strings, so two readers compare by value.
    std::string outcome;  // "end" or the message
};

// Reads everything in calls of `max` blocks, as open's reader would.
Read read_all(SchematicInputStream& r, std::size_t max) {
    Read out;
    std::vector<Block> got;
    // The cap stops a reader that never ends. An empty optional marks the end, while a count, even
    // zero, means reading goes on.
    for (int calls = 0; calls < 1000000; ++calls) {
        auto n = r.read(got, max);
        if (!n) {
            out.outcome = n.error();
            break;
        }
        if (!*n) {
            out.outcome = "end";
            break;
        }
    }
    // Blocks read before a failure are kept, so callers can check that a failing input gave none.
    out.blocks = fixtures::describe(got);
    return out;
}

struct FormatCase {
    const char* name;
    std::function<Bytes()> file;  // decompressed
    ReaderMaker own;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class DetectedFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DetectedFormats, YieldTheSameBlocksAsTheirOwnReader) {
    const FormatCase& c = GetParam();
    const Bytes file = fixtures::gzip(c.file());
    // One block per call, a size that leaves uneven remainders, and one batch large enough for the
    // whole file.
    for (std::size_t max : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        auto own = c.own(chain_of(file));
        auto any = detecting(chain_of(file));
        Read expected = read_all(*own, max);
        Read got = read_all(*any, max);
        // Checks that the reader's own result ends and is not empty, so the comparison below
        // cannot pass on two empty failures.
        ASSERT_EQ(expected.outcome, "end") << max;
        ASSERT_FALSE(expected.blocks.empty());
        EXPECT_EQ(got.outcome, "end") << max;
        EXPECT_EQ(got.blocks, expected.blocks) << max;
    }
    // The boundary asked first settles detection by the header alone.
    auto own = c.own(chain_of(file));
    auto any = AnySchematicInputStream::new_from_known(chain_of(file));
    // Asked before any read, the boundary must narrow detection to exactly one candidate.
    auto b = any->boundary();
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b->has_value());
    EXPECT_EQ(any->candidate_count(), 1u);
    EXPECT_EQ(**b, **own->boundary());
    // Reading after the boundary call still gives the same blocks, so the settled header is not
    // lost.
    EXPECT_EQ(read_all(*any, 1024).blocks, read_all(*own, 1024).blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DetectedFormats,
    ::testing::Values(FormatCase{"sponge", [] { return fixtures::sponge_file(); }, direct<SpongeSchematicInputStream>},
                      FormatCase{"qrx", [] { return fixtures::qrx_file(); }, direct<QRXSchematicInputStream>},
                      FormatCase{"mojang", [] { return fixtures::mojang_file(); }, direct<MojangSchematicInputStream>},
                      FormatCase{"mcedit", [] { return fixtures::mcedit_file(); }, direct<MCEditSchematicInputStream>}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

TEST(Detection, QrxSettlesInTheFirstCallAndHandsOutItsFirstBatch) {
    auto any = AnySchematicInputStream::new_from_known(chain_of(fixtures::gzip(fixtures::qrx_file())));
    std::vector<Block> out;
    auto n = any->read(out, 5);
    ASSERT_TRUE(n.ok()) << n.error();
    // The first call both settles detection and returns a full batch of 5.
    EXPECT_EQ(**n, 5u);
    EXPECT_EQ(any->candidate_count(), 1u);
}

TEST(Detection, InputNoReaderAcceptsFailsOnEveryCall) {
    const std::string text = "this is not a block structure of any kind";
    auto any = AnySchematicInputStream::new_from_known(chain_of(fixtures::gzip(Bytes(text.begin(), text.end()))));
    // Three calls show that the failure repeats and never turns into an end, and that nothing is
    // ever appended to out.
    for (int i = 0; i < 3; ++i) {
        std::vector<Block> out;
        auto n = any->read(out, 1024);
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error(), "No matching format found");
        EXPECT_TRUE(out.empty());
    }
    auto b = any->boundary();
    ASSERT_TRUE(b.ok());
    // After failing detection, boundary succeeds with no value instead of failing.
    EXPECT_FALSE(b->has_value());
}

TEST(Detection, StructureWithoutBlocksEndsRatherThanFails) {
    const Bytes empty_qrx = fixtures::written([](std::unique_ptr<ByteSink> s) {
        return std::make_unique<QRXSchematicOutputStream>(std::move(s), fixtures::box(), AxisOrder::XYZ);
    }, {});
    auto any = detecting(chain_of(fixtures::gzip(empty_qrx)));
    std::vector<Block> out;
    auto n = any->read(out, 1024);
    ASSERT_TRUE(n.ok()) << n.error();
    // An empty structure ends on the first call: ok with no value, not an error.
    EXPECT_FALSE(n->has_value());
}

TEST(Detection, DamagedGzipIsNoMatchNotACrash) {
    Bytes file = fixtures::gzip(fixtures::mojang_file());
    // Changes one byte in the middle of the compressed data, which must end as no match and give
    // no blocks.
    file[file.size() / 2] ^= 0x5A;
    Read r = read_all(*detecting(chain_of(file)), 1024);
    EXPECT_TRUE(r.blocks.empty());
    EXPECT_EQ(r.outcome, "No matching format found");
}

// The whole-tree readers read past the root to the end of the member, so
// the gzip trailer is checked, named and through detection.
TEST(Detection, WholeTreeReadersCheckTheGzipTrailer) {
    struct Format {
        const char* prefix;
        Bytes file;
        ReaderMaker own;
    };
    const std::vector<Format> formats = {
        {"Sponge: ", fixtures::sponge_file(), direct<SpongeSchematicInputStream>},
        {"MCEdit: ", fixtures::mcedit_file(), direct<MCEditSchematicInputStream>},
    };
    const std::string checksum = "corrupt gzip stream does not have a matching checksum";
    struct Damage {
        const char* what;
        std::function<void(Bytes&)> apply;  // to the gzip member
        std::string decoder_text;
    };
    // A gzip trailer is the CRC-32 followed by the length, 4 bytes each, so size-8 is the first
    // CRC byte and size-1 the last length byte. Dropping 3 bytes leaves the trailer incomplete.
    const std::vector<Damage> damages = {
        {"CRC-32 changed", [](Bytes& b) { b[b.size() - 8] ^= 0x01; }, checksum},
        {"length changed", [](Bytes& b) { b[b.size() - 1] ^= 0x01; }, checksum},
        {"trailer cut", [](Bytes& b) { b.resize(b.size() - 3); }, "unexpected end of file"},
    };
    for (const auto& f : formats) {
        const Bytes good = fixtures::gzip(f.file);
        for (const auto& d : damages) {
            SCOPED_TRACE(std::string(f.prefix) + d.what);
            Bytes bad = good;
            d.apply(bad);
            Read own = read_all(*f.own(chain_of(bad)), 1024);
            EXPECT_TRUE(own.blocks.empty());
            // The own reader names its format and passes the decoder's text through, while
            // detection reports only that no format matched.
            EXPECT_EQ(own.outcome, std::string(f.prefix) + "Failed to read NBT data: " + d.decoder_text);
            Read any = read_all(*detecting(chain_of(bad)), 1024);
            EXPECT_TRUE(any.blocks.empty());
            EXPECT_EQ(any.outcome, "No matching format found");
        }
        // Bytes after the root inside a sound member are not looked at.
        Bytes longer = f.file;
        // These bytes are appended to the uncompressed file, after the root, so the gzip member
        // stays sound.
        longer.insert(longer.end(), {0xFF, 0x00, 0x13});
        Read expected = read_all(*f.own(chain_of(good)), 1024);
        EXPECT_EQ(read_all(*f.own(chain_of(fixtures::gzip(longer))), 1024).blocks, expected.blocks) << f.prefix;
        EXPECT_EQ(read_all(*detecting(chain_of(fixtures::gzip(longer))), 1024).blocks, expected.blocks) << f.prefix;
    }
}

// Real files of other programs, when the sample folder is there: detection
// gives what the first reader (in detection order) that reads the file gives.
TEST(Detection, RealSamplesMatchTheReaderThatAcceptsThem) {
    const std::filesystem::path root = QUARRIX_SAMPLES_DIR;
    if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no samples";
    // This order decides which reader sets the expectation when more than one would accept a file.
    const std::vector<ReaderMaker> readers = {direct<SpongeSchematicInputStream>, direct<MojangSchematicInputStream>,
                                              direct<MCEditSchematicInputStream>, direct<QRXSchematicInputStream>};
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.path().extension() == ".md") continue;
        // Files over 256 KiB are skipped.
        if (e.file_size() > 256 * 1024) continue;  // the big ones are for benchmarks
        std::ifstream f(e.path(), std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::optional<Read> expected;
        for (const auto& own : readers) {
            // The own readers use 4096 and detection uses 1024, so a batch size that changed the
            // blocks would show up here.
            Read r = read_all(*own(chain_of(bytes)), 4096);
            if (r.outcome == "end") {
                expected = r;
                break;
            }
        }
        Read got = read_all(*detecting(chain_of(bytes)), 1024);
        // When no reader ends cleanly, detection must give no blocks. Its outcome is not checked.
        if (!expected) {
            EXPECT_TRUE(got.blocks.empty()) << e.path();
            continue;
        }
        EXPECT_EQ(got.outcome, "end") << e.path();
        EXPECT_EQ(got.blocks, expected->blocks) << e.path();
        ++files;
    }
    // At least one file must have been compared, so a folder holding no usable files fails instead
    // of passing.
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quarrix
