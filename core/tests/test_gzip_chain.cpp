#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "io/bytes_source.h"
#include "io/file_sink.h"
#include "io/file_source.h"
#include "io/gzip_chain.h"
#include "syscall_hooks.h"
#include "temp_dir.h"
#include "truncating_file_sink.h"

using namespace quarrix;
using Bytes = std::vector<std::uint8_t>;

using test_support::TempDir;
using test_support::contents;
using test_support::names_in;

namespace {

// A sink that keeps its bytes where the test can see them, and can be made
// to fail after a number of bytes.
struct MemorySinkState {
    Bytes bytes;
    std::vector<std::string> events;
    std::size_t fail_after = SIZE_MAX;
};

class MemorySink final : public ByteSink {
public:
    explicit MemorySink(MemorySinkState& s) : s_(s) {}
    ~MemorySink() override { s_.events.push_back("close"); }
    IoResult<Unit> write(const std::uint8_t* d, std::size_t n) override {
        s_.events.push_back("write");
        if (s_.bytes.size() + n > s_.fail_after) return IoError{28, "No space left on device (os error 28)"};
        s_.bytes.insert(s_.bytes.end(), d, d + n);
        return Unit{};
    }
    IoResult<Unit> flush() override {
        s_.events.push_back("flush");
        return Unit{};
    }

private:
    MemorySinkState& s_;
};

// A source that logs the sizes asked for and fails after a number of bytes.
class ScriptedSource final : public ByteSource {
public:
    ScriptedSource(Bytes b, std::vector<std::size_t>& asks, std::size_t fail_at = SIZE_MAX)
        : b_(std::move(b)), asks_(asks), fail_at_(fail_at) {}
    IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override {
        asks_.push_back(n);
        if (pos_ >= fail_at_) return IoError{5, "Input/output error (os error 5)"};
        std::size_t k = std::min({n, b_.size() - pos_, fail_at_ - pos_});
        std::copy_n(b_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }

private:
    Bytes b_;
    std::vector<std::size_t>& asks_;
    std::size_t fail_at_;
    std::size_t pos_ = 0;
};

Bytes gzip(const Bytes& data) {
    MemorySinkState s;
    {
        auto chain = make_gzip_encoding_chain(std::make_unique<MemorySink>(s));
        EXPECT_TRUE(chain->write(data.data(), data.size()).ok());
    }
    return s.bytes;
}

struct Decoded {
    Bytes bytes;
    std::string error;  // empty when the input ended cleanly
};

Decoded drain(ByteSource& src, std::size_t ask = 4096) {
    Decoded d;
    std::vector<std::uint8_t> buf(ask);
    for (;;) {
        auto r = src.read(buf.data(), buf.size());
        if (!r) {
            d.error = r.error().message;
            return d;
        }
        if (*r == 0) return d;
        d.bytes.insert(d.bytes.end(), buf.begin(), buf.begin() + *r);
    }
}

Decoded gunzip(const Bytes& gz) {
    auto chain = make_gzip_decoding_chain(std::make_unique<BytesSource>(gz));
    return drain(*chain);
}

Bytes noisy(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    // Mostly a few symbols, so the data compresses but not to nothing.
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 7 == 0 ? rng() : rng() % 5);
    return b;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

}  // namespace

TEST(GzipChain, RoundTripsThroughAFile) {
    TempDir dir("gzip");
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"one byte", {42}},
        {"exactly one buffer", noisy(8192, 1)},
        {"many buffers", noisy(300000, 2)},
        {"long zero run", Bytes(1 << 20, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = (dir.path / "out.gz").string();
        {
            auto sink = create_file_sink(path);
            ASSERT_TRUE(sink.ok());
            auto chain = make_gzip_encoding_chain(std::move(sink).value());
            // Uneven pieces, so writes straddle buffer edges.
            std::size_t at = 0, piece = 1;
            while (at < c.data.size()) {
                std::size_t k = std::min(piece, c.data.size() - at);
                ASSERT_TRUE(chain->write(c.data.data() + at, k).ok());
                at += k;
                piece = piece * 3 + 1;
            }
        }
        auto src = open_file_source(path);
        ASSERT_TRUE(src.ok());
        auto chain = make_gzip_decoding_chain(std::move(src).value());
        auto d = drain(*chain, 1000);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(d.bytes, c.data);
        // The end stays the end.
        std::uint8_t b;
        auto again = chain->read(&b, 1);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, 0u);
    }
}

TEST(GzipChain, MemberLayoutIsFixed) {
    Bytes data = noisy(20000, 3);
    Bytes gz = gzip(data);
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(Bytes(gz.begin(), gz.begin() + 10),
              (Bytes{0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}));
    EXPECT_EQ(le32(gz, gz.size() - 8), crc32(0, data.data(), static_cast<uInt>(data.size())));
    EXPECT_EQ(le32(gz, gz.size() - 4), data.size());

    // Nothing written at all still gives a whole member of no bytes.
    Bytes empty = gzip({});
    EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 10), Bytes(gz.begin(), gz.begin() + 10));
    EXPECT_EQ(le32(empty, empty.size() - 8), 0u);
    EXPECT_EQ(le32(empty, empty.size() - 4), 0u);
    auto d = gunzip(empty);
    EXPECT_EQ(d.error, "");
    EXPECT_TRUE(d.bytes.empty());
}

TEST(GzipChain, FlushMakesEverythingWrittenDecodable) {
    MemorySinkState s;
    auto chain = make_gzip_encoding_chain(std::make_unique<MemorySink>(s));
    Bytes data = noisy(5000, 4);
    ASSERT_TRUE(chain->write(data.data(), data.size()).ok());
    EXPECT_TRUE(s.bytes.empty());  // still in the buffers
    ASSERT_TRUE(chain->flush().ok());
    EXPECT_EQ(s.events.back(), "flush");

    // The member is unfinished, so the decoder meets the end after the data.
    auto d = gunzip(s.bytes);
    EXPECT_EQ(d.bytes, data);
    EXPECT_EQ(d.error, "unexpected end of file");

    // Writing goes on after a flush, and the finished member holds it all.
    Bytes more = noisy(3000, 10);
    ASSERT_TRUE(chain->write(more.data(), more.size()).ok());
    ASSERT_TRUE(chain->flush().ok());
    ASSERT_TRUE(chain->flush().ok());
    chain.reset();
    data.insert(data.end(), more.begin(), more.end());
    auto whole = gunzip(s.bytes);
    EXPECT_EQ(whole.error, "");
    EXPECT_EQ(whole.bytes, data);
}

TEST(GzipChain, FlushWithoutWritesWritesNothing) {
    MemorySinkState s;
    auto chain = make_gzip_encoding_chain(std::make_unique<MemorySink>(s));
    ASSERT_TRUE(chain->flush().ok());
    EXPECT_TRUE(s.bytes.empty());
}

TEST(GzipChain, ReleaseFinishesTheMemberThenClosesTheSink) {
    MemorySinkState s;
    Bytes data = noisy(100, 5);
    {
        auto chain = make_gzip_encoding_chain(std::make_unique<MemorySink>(s));
        ASSERT_TRUE(chain->write(data.data(), data.size()).ok());
        EXPECT_TRUE(s.events.empty());
    }
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events.back(), "close");
    auto d = gunzip(s.bytes);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.bytes, data);
}

TEST(GzipChain, FailedSinkStopsTheChain) {
    MemorySinkState s;
    s.fail_after = 9000;
    Bytes data = noisy(200000, 6);
    std::string first;
    {
        auto chain = make_gzip_encoding_chain(std::make_unique<MemorySink>(s));
        auto r = chain->write(data.data(), data.size());
        ASSERT_FALSE(r.ok());
        first = r.error().message;
        EXPECT_EQ(first, "No space left on device (os error 28)");
        std::uint8_t b = 1;
        auto again = chain->write(&b, 1);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().message, first);
        EXPECT_FALSE(chain->flush().ok());
    }
    // Nothing was written after the failure, so what the sink holds is a
    // clean prefix of the member: it decodes, then ends early.
    auto d = gunzip(s.bytes);
    EXPECT_EQ(d.error, "unexpected end of file");
    EXPECT_EQ(Bytes(data.begin(), data.begin() + d.bytes.size()), d.bytes);
}

TEST(GzipChain, HeaderIsReadWhenTheChainIsBuilt) {
    std::vector<std::size_t> asks;
    auto chain = make_gzip_decoding_chain(std::make_unique<ScriptedSource>(gzip({1, 2, 3}), asks));
    EXPECT_EQ(asks, std::vector<std::size_t>{8192});
    auto d = drain(*chain);
    EXPECT_EQ(d.bytes, (Bytes{1, 2, 3}));
}

TEST(GzipChain, DecoderFailures) {
    Bytes data = noisy(50000, 7);
    Bytes good = gzip(data);
    auto with = [&](auto edit) {
        Bytes b = good;
        edit(b);
        return b;
    };
    // A header with a file name of the given length.
    auto named = [&](std::size_t len) {
        Bytes b(good.begin(), good.begin() + 10);
        b[3] = 0x08;
        b.insert(b.end(), len, 'a');
        b.push_back(0);
        b.insert(b.end(), good.begin() + 10, good.end());
        return b;
    };
    struct Case {
        const char* name;
        Bytes input;
        std::string error;
        bool sticky;  // every later read repeats the failure
    } cases[] = {
        {"not gzip", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}, "invalid gzip header", false},
        {"wrong method", with([](Bytes& b) { b[2] = 7; }), "invalid gzip header", false},
        {"reserved flag", with([](Bytes& b) { b[3] = 0x20; }), "invalid gzip header", false},
        {"empty input", {}, "unexpected end of file", false},
        {"cut inside header", Bytes(good.begin(), good.begin() + 6), "unexpected end of file", false},
        {"name too long", named(70000), "gzip header field too long", false},
        {"damaged data", with([](Bytes& b) { b[10] = 0xFF; b[11] = 0xFF; }), "corrupt deflate stream", true},
        {"cut inside data", Bytes(good.begin(), good.begin() + good.size() / 2), "unexpected end of file", true},
        {"cut inside trailer", Bytes(good.begin(), good.end() - 3), "unexpected end of file", true},
        {"wrong crc", with([](Bytes& b) { b[b.size() - 8] ^= 1; }),
         "corrupt gzip stream does not have a matching checksum", true},
        {"wrong length", with([](Bytes& b) { b[b.size() - 1] ^= 1; }),
         "corrupt gzip stream does not have a matching checksum", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chain = make_gzip_decoding_chain(std::make_unique<BytesSource>(c.input));
        auto d = drain(*chain);
        EXPECT_EQ(d.error, c.error);
        std::uint8_t b;
        auto next = chain->read(&b, 1);
        if (c.sticky) {
            ASSERT_FALSE(next.ok());
            EXPECT_EQ(next.error().message, c.error);
        } else {
            ASSERT_TRUE(next.ok());
            EXPECT_EQ(*next, 0u);
        }
    }
    // A long name within the limit is fine.
    auto d = gunzip(named(1000));
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.bytes, data);
}

TEST(GzipChain, OptionalHeaderFieldsAreSkipped) {
    Bytes data = noisy(3000, 8);
    Bytes good = gzip(data);
    Bytes b(good.begin(), good.begin() + 10);
    b[3] = 0x04 | 0x08 | 0x10 | 0x02;  // extra, name, comment, header crc
    b.insert(b.end(), {3, 0, 'x', 'y', 'z'});
    b.insert(b.end(), {'n', 0, 'c', 'c', 0, 0xAB, 0xCD});
    b.insert(b.end(), good.begin() + 10, good.end());
    auto d = gunzip(b);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.bytes, data);
}

TEST(GzipChain, OnlyTheFirstMemberIsDecoded) {
    Bytes first = gzip({1, 2, 3});
    for (Bytes tail : {gzip({4, 5}), Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0, 0}}) {
        Bytes b = first;
        b.insert(b.end(), tail.begin(), tail.end());
        auto d = gunzip(b);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(d.bytes, (Bytes{1, 2, 3}));
    }
}

TEST(GzipChain, SourceErrorsKeepTheirText) {
    Bytes good = gzip(noisy(100000, 9));
    struct Case {
        const char* name;
        std::size_t fail_at;
    } cases[] = {{"inside the header", 4}, {"inside the data", 20000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> asks;
        auto chain = make_gzip_decoding_chain(std::make_unique<ScriptedSource>(good, asks, c.fail_at));
        auto d = drain(*chain);
        EXPECT_EQ(d.error, "Input/output error (os error 5)");
    }

}

TEST(GzipChain, ABombStreamsInSmallPieces) {
    // 64 MiB of zeros is about 64 KiB compressed; it must come out in
    // pieces no larger than asked for, without being held anywhere.
    const std::size_t total = std::size_t{64} << 20;
    MemorySinkState s;
    {
        auto chain = make_gzip_encoding_chain(std::make_unique<MemorySink>(s));
        Bytes zeros(1 << 20, 0);
        for (std::size_t i = 0; i < total / zeros.size(); ++i)
            ASSERT_TRUE(chain->write(zeros.data(), zeros.size()).ok());
    }
    ASSERT_LT(s.bytes.size(), std::size_t{1} << 20);
    auto chain = make_gzip_decoding_chain(std::make_unique<BytesSource>(s.bytes));
    std::vector<std::uint8_t> buf(1 << 16);
    std::size_t got = 0;
    for (;;) {
        auto r = chain->read(buf.data(), buf.size());
        ASSERT_TRUE(r.ok());
        if (*r == 0) break;
        got += *r;
    }
    EXPECT_EQ(got, total);
}

TEST(FileSinkAndSource, OpenAndCreateFailuresCarryTheOsError) {
    TempDir dir("gzip");
    auto missing = open_file_source((dir.path / "nope").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_errno, ENOENT);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    // A directory opens for reading on every system, and is refused.
    auto directory = open_file_source(dir.path.string());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().os_errno, EISDIR);
    EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
    auto bad = create_file_sink((dir.path / "no_dir" / "x").string());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().os_errno, ENOENT);

    // Creating truncates what was there.
    auto path = (dir.path / "t").string();
    { std::ofstream(path) << "old contents"; }
    {
        auto sink = create_file_sink(path);
        ASSERT_TRUE(sink.ok());
        ASSERT_TRUE(sink.value()->write(reinterpret_cast<const std::uint8_t*>("ab"), 2).ok());
    }
    EXPECT_EQ(std::filesystem::file_size(path), 2u);

    // A new file gets 0666 less the creation mask.
    mode_t old_mask = ::umask(027);
    auto fresh = create_file_sink((dir.path / "fresh").string());
    ::umask(old_mask);
    ASSERT_TRUE(fresh.ok());
    struct stat st{};
    ASSERT_EQ(::stat((dir.path / "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

namespace {

Decoded gunzip_file(const std::filesystem::path& path) {
    auto src = open_file_source(path.string());
    if (!src) return {{}, src.error().message};
    auto in = make_gzip_decoding_chain(std::move(src).value());
    return drain(*in, 1000);
}

bool unnamed_files_work(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

TEST(ReplacingFileSink, TheTargetChangesOnlyWhenTheChainIsFinished) {
    TempDir dir("gzip");
    const auto target = dir.path / "t.gz";
    const auto other = dir.path / "other name";
    const Bytes data = noisy(50000, 3);
    enum class Was { Nothing, File, PrivateFile, HardLinked };
    struct Case {
        const char* name;
        Was was;
        bool finish;
    } cases[] = {
        {"finished, new file", Was::Nothing, true},
        {"finished over a file", Was::File, true},
        {"finished over a private file", Was::PrivateFile, true},
        {"finished over a file with two names", Was::HardLinked, true},
        {"released unfinished, new file", Was::Nothing, false},
        {"released unfinished over a file", Was::File, false},
        {"released unfinished over a file with two names", Was::HardLinked, false},
    };
    const mode_t old_mask = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path);
        std::filesystem::create_directory(dir.path);
        if (c.was != Was::Nothing) std::ofstream(target) << "old";
        if (c.was == Was::PrivateFile) ::chmod(target.c_str(), 0600);
        if (c.was == Was::HardLinked) std::filesystem::create_hard_link(target, other);
        struct stat before{};
        (void)::stat(target.c_str(), &before);
        const auto names_before = names_in(dir.path);
        {
            auto sink = replace_file_sink(target.string());
            ASSERT_TRUE(sink.ok()) << sink.error().message;
            auto chain = make_gzip_encoding_chain(std::move(sink).value());
            ASSERT_TRUE(chain->write(data.data(), data.size()).ok());
            ASSERT_TRUE(chain->flush().ok());
            // The output being written has no name in the folder.
            if (unnamed_files_work(dir.path)) {
                EXPECT_EQ(names_in(dir.path), names_before);
            }
            if (c.finish) {
                ASSERT_TRUE(chain->finish().ok());
            }
        }
        // Nothing but the target, if anything, is added to the folder.
        auto names_after = names_before;
        if (c.finish && c.was == Was::Nothing) names_after = {"t.gz"};
        EXPECT_EQ(names_in(dir.path), names_after);
        if (!c.finish) {
            if (c.was != Was::Nothing) {
                EXPECT_EQ(contents(target), "old");
            }
            if (c.was == Was::HardLinked) {
                EXPECT_EQ(contents(other), "old");
            }
            continue;
        }
        auto d = gunzip_file(target);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(d.bytes, data);
        struct stat after{};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, c.was == Was::PrivateFile ? 0600u : 0644u);
        if (c.was == Was::HardLinked) {
            // Still one file with two names.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_nlink, 2u);
            EXPECT_EQ(gunzip_file(other).bytes, data);
        }
    }
    ::umask(old_mask);
}

TEST(ReplacingFileSink, AnOutputPastTheFileSizeLimitLeavesTheTargetWhole) {
    // A file with two names is copied into in place once the output is
    // whole. The staged output is written first, under the same limit and
    // at the same offsets as the copy, so it is the staging that fails.
    TempDir dir("gzip");
    const auto target = dir.path / "t.gz";
    const auto other = dir.path / "other";
    std::ofstream(target) << "old";
    std::filesystem::create_hard_link(target, other);
    auto made = replace_file_sink(target.string());
    ASSERT_TRUE(made.ok()) << made.error().message;
    FileSink& sink = *made.value();
    const Bytes data = noisy(100000, 5);

    struct rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 4096;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto wrote = sink.write(data.data(), data.size());
    auto finished = sink.finish();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(wrote.ok());
    EXPECT_EQ(wrote.error().os_errno, EFBIG);
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().message, "File too large (os error 27)");
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(contents(other), "old");
}

namespace {

// Between the look at the target and its open, another process (in a
// shared folder) renames something else over it: a link to one of our
// private files, another file, a FIFO or a device. The save must not write
// there, nor open it for writing: a FIFO's open waits for a reader, a
// device's does what the device does.
enum class SwapTarget { TwoNames, Fifo };
// Nothing: the row that shows the save going ahead where nothing is swapped.
enum class Swap { LinkToPrivate, OtherFile, Fifo, Device, Nothing };
struct SwapCase {
    const char* name;
    SwapTarget target;
    Swap swap;
};
constexpr SwapCase kSwaps[] = {
    {"link over a file with two names", SwapTarget::TwoNames, Swap::LinkToPrivate},
    {"other file over a file with two names", SwapTarget::TwoNames, Swap::OtherFile},
    {"FIFO over a file with two names", SwapTarget::TwoNames, Swap::Fifo},
    {"device over a file with two names", SwapTarget::TwoNames, Swap::Device},
    {"link over a FIFO", SwapTarget::Fifo, Swap::LinkToPrivate},
    {"other FIFO over a FIFO", SwapTarget::Fifo, Swap::Fifo},
    {"device over a FIFO", SwapTarget::Fifo, Swap::Device},
};

// Runs the row `c`: its files are made in `made`, then `ready()` gives the
// folder where they are saved over and swapped (the same folder, or an
// overlayfs whose lower layer it is).
void run_swap_row(const SwapCase& c, const std::filesystem::path& made,
                         const std::function<std::filesystem::path()>& ready) {
    SCOPED_TRACE(c.name);
    if (c.swap == Swap::Device && ::geteuid() != 0) {
        std::printf("[ skipped  ] %s: making a device node needs root\n", c.name);
        return;
    }
    std::ofstream(made / "private") << "private";
    ::chmod((made / "private").c_str(), 0600);
    if (c.target == SwapTarget::TwoNames) {
        std::ofstream(made / "t.gz") << "old";
        ::chmod((made / "t.gz").c_str(), 06755);
        std::filesystem::create_hard_link(made / "t.gz", made / "other name");
    } else {
        ASSERT_EQ(::mkfifo((made / "t.gz").c_str(), 0644), 0);
    }
    const auto dir = ready();
    const auto target = dir / "t.gz";
    const auto victim = dir / "private";
    auto swapped_in = dir / "swap";
    int reader = -1;
    switch (c.swap) {
        case Swap::LinkToPrivate: std::filesystem::create_symlink("private", swapped_in); break;
        case Swap::OtherFile: swapped_in = victim; break;
        case Swap::Fifo:
            ASSERT_EQ(::mkfifo(swapped_in.c_str(), 0666), 0);
            // A reader, so that a save that opens it fails this test
            // instead of waiting forever.
            reader = ::open(swapped_in.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            break;
        case Swap::Device: ASSERT_EQ(::mknod(swapped_in.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0); break;
        case Swap::Nothing: break;
    }
    const Bytes data = noisy(1000, 6);
    if (c.swap == Swap::Nothing) {
        auto sink = replace_file_sink(target.string());
        ASSERT_TRUE(sink.ok()) << sink.error().message;
        ASSERT_TRUE(sink.value()->write(data.data(), data.size()).ok());
        ASSERT_TRUE(sink.value()->finish().ok());
        EXPECT_EQ(contents(target), std::string(data.begin(), data.end()));
        // An overlayfs's lower layer is never written.
        if (made != dir) {
            EXPECT_EQ(contents(made / "t.gz"), "old");
        }
        return;
    }
    test_support::before_next_open_of(target.string(), [&] { std::filesystem::rename(swapped_in, target); });

    auto made_sink = replace_file_sink(target.string());
    if (made_sink.ok()) {
        (void)made_sink.value()->write(data.data(), data.size());
        (void)made_sink.value()->finish();
    }
    for (const auto& [path, flags] : test_support::opens_after_the_action()) {
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY) << "opened for writing after the swap: " << path;
    }
    if (reader >= 0) ::close(reader);
    EXPECT_FALSE(made_sink.ok()) << "the swapped-in file was opened";
    if (!made_sink.ok()) {
        EXPECT_EQ(made_sink.error().os_errno, ESTALE);
        EXPECT_EQ(made_sink.error().message, "The file was replaced while the save opened it (os error 116)");
    }
    if (c.swap == Swap::LinkToPrivate || c.swap == Swap::OtherFile) {
        const auto victim_now = c.swap == Swap::LinkToPrivate ? victim : target;
        EXPECT_EQ(contents(victim_now), "private");
        struct stat st{};
        ASSERT_EQ(::stat(victim_now.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    if (c.target == SwapTarget::TwoNames) {
        EXPECT_EQ(contents(dir / "other name"), "old");
    }
}

// An overlayfs at `merged` over the layers of a tmpfs of its own, its
// lower layer `lower`; unmounted when released. Needs root.
struct Overlay {
    std::filesystem::path layers, lower, merged;
    bool mounted = false;

    explicit Overlay(const std::filesystem::path& dir)
        : layers(dir / "layers"), lower(layers / "lower"), merged(dir / "merged") {
        std::filesystem::create_directories(layers);
        std::filesystem::create_directories(merged);
        if (::mount("quarrix-test", layers.c_str(), "tmpfs", 0, nullptr) != 0) return;
        for (const char* d : {"lower", "upper", "work"}) std::filesystem::create_directory(layers / d);
    }
    // The merged folder, mounted with `options` after the defaults; empty
    // with errno set on failure.
    std::filesystem::path mount(const std::string& options) {
        std::string all = "lowerdir=" + lower.string() + ",upperdir=" + (layers / "upper").string() +
                          ",workdir=" + (layers / "work").string();
        if (!options.empty()) all += "," + options;
        mounted = ::mount("overlay", merged.c_str(), "overlay", 0, all.c_str()) == 0;
        return mounted ? merged : std::filesystem::path();
    }
    ~Overlay() {
        if (mounted) ::umount2(merged.c_str(), MNT_DETACH);
        ::umount2(layers.c_str(), MNT_DETACH);
    }
};

// Why no overlayfs can be mounted here, or empty.
std::string overlay_unavailable() {
    if (::geteuid() != 0) return "mounting an overlayfs needs root";
    TempDir dir("overlay");
    Overlay probe(dir.path);
    if (probe.mount("").empty()) return std::string("cannot mount an overlayfs: ") + std::strerror(errno);
    return "";
}

}  // namespace

TEST(ReplacingFileSink, APathSwappedBeforeTheOpenIsRefusedAndNothingIsTouched) {
    for (const auto& c : kSwaps) {
        TempDir dir("gzip");
        run_swap_row(c, dir.path, [&] { return dir.path; });
    }
}

TEST(ReplacingFileSink, OnOverlayfsAFileCopiedUpByTheOpenIsTakenAndASwappedOneRefused) {
    // Opening a file of the lower layer for writing copies it up, a new file
    // that takes its name (but with index=on): that is the file the save
    // writes. Whatever is swapped in is still refused.
    if (const auto why = overlay_unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::vector<SwapCase> cases(std::begin(kSwaps), std::end(kSwaps));
    cases.push_back({"nothing swapped, a file with two names", SwapTarget::TwoNames, Swap::Nothing});
    for (const char* options : {"", "xino=on", "index=on"}) {
        SCOPED_TRACE(std::string("options: ") + options);
        for (const auto& c : cases) {
            TempDir dir("overlay");
            Overlay overlay(dir.path);
            run_swap_row(c, overlay.lower, [&] {
                auto merged = overlay.mount(options);
                EXPECT_FALSE(merged.empty()) << std::strerror(errno);
                return merged;
            });
        }
    }
}

TEST(ReplacingFileSink, ACopyKeepsTheModeTheFileHasWhenOpenedNeverAWiderOne) {
    // The owner narrows the mode of a file with two names just as the save
    // opens it: the copy must not set the wider mode of its first look back,
    // whether it succeeds or not.
    struct Case {
        const char* name;
        bool reservation_fails;
    } cases[] = {
        {"copied", false},
        {"reservation failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("gzip");
        const auto target = dir.path / "t.gz";
        std::ofstream(target) << "old";
        ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
        std::filesystem::create_hard_link(target, dir.path / "other name");
        test_support::before_next_open_of(target.string(), [&] { ::chmod(target.c_str(), 0600); });

        auto made = replace_file_sink(target.string());
        ASSERT_TRUE(made.ok()) << made.error().message;
        const Bytes data = noisy(1000, 9);
        ASSERT_TRUE(made.value()->write(data.data(), data.size()).ok());
        if (c.reservation_fails) test_support::fail_next_fallocate_halfway();
        EXPECT_EQ(made.value()->finish().ok(), !c.reservation_fails);
        struct stat st{};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST(ReplacingFileSink, AReservationThatFailsHalfwayGivesBackItsBlocksAndTheMode) {
    // A file system that runs full while the copy's room is reserved: ext4
    // keeps the part that succeeded and clears the set-id bits of a file
    // that an unprivileged process reserves in. The save runs as nobody
    // when we are root, over a set-id file of its own with two names.
    TempDir dir("gzip");
    ::chmod(dir.path.c_str(), 0755);
    const auto target = dir.path / "t.gz";
    const Bytes old = noisy(100000, 7);
    std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(old.data()), old.size());
    std::filesystem::create_hard_link(target, dir.path / "other");
    const uid_t nobody = 65534;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(target.c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chmod(target.c_str(), 06755), 0);
    ::sync();
    struct stat before{};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        std::string got = "could not become nobody";
        if (::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0)) {
            auto sink = replace_file_sink(target.string());
            if (!sink) {
                got = "open: " + sink.error().message;
            } else {
                const Bytes data = noisy(1000000, 8);
                (void)sink.value()->write(data.data(), data.size());
                test_support::fail_next_fallocate_halfway();
                auto finished = sink.value()->finish();
                got = finished ? "finished" : finished.error().message;
            }
        }
        (void)!::write(answer[1], got.data(), got.size());
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string got(256, '\0');
    got.resize(static_cast<std::size_t>(std::max<ssize_t>(::read(answer[0], got.data(), got.size()), 0)));
    ::close(answer[0]);
    ::waitpid(child, nullptr, 0);

    EXPECT_EQ(got, "No space left on device (os error 28)");
    ::sync();
    struct stat after{};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mode & 07777, 06755u);
    const std::string now = contents(target);
    EXPECT_TRUE(now == std::string(old.begin(), old.end())) << "the bytes changed";
}

TEST(ReplacingFileSink, FinishReportsTheFirstFailure) {
    // A chain over a sink that fails midway: finish() returns the sink's
    // text, and the chain goes on refusing.
    MemorySinkState s;
    s.fail_after = 20000;
    auto chain = make_gzip_encoding_chain(std::make_unique<MemorySink>(s));
    const Bytes data = noisy(100000, 4);
    (void)chain->write(data.data(), data.size());
    auto f = chain->finish();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message, "No space left on device (os error 28)");
    EXPECT_FALSE(chain->finish().ok());

    // A file that is not writable is refused before anything is created.
    TempDir dir("gzip");
    const auto path = dir.path / "ro";
    std::ofstream(path) << "old";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    auto sink = replace_file_sink(path.string());
    if (::geteuid() != 0) {
        ASSERT_FALSE(sink.ok());
        EXPECT_EQ(sink.error().os_errno, EACCES);
    }
}
