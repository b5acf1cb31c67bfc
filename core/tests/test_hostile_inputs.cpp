// Hostile and broken inputs: each must end in one of the system's messages or
// in the correct result, within a time and memory bound. Every case runs in a
// forked child with a limit on its CPU time, so a hang or a blow-up fails the
// case instead of the whole suite, and the child's peak memory is measured on
// its own. CPU time, not the wall clock: other work on a busy machine does
// not lengthen it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "format_fixtures.h"
#include "io/bytes_source.h"
#include "io/gzip_chain.h"
#include "nbt/nbt_tree.h"
#include "nbt/nbt_writer.h"
#include "stream/any_reader.h"
#include "stream/mcedit_reader.h"
#include "stream/mojang_reader.h"
#include "stream/qrx_reader.h"
#include "stream/sponge_reader.h"

namespace quarrix {
namespace {

using fixtures::Bytes;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif

// ---------------------------------------------------------------------------
// Running a case in a bounded child.

struct Bounded {
    bool finished = false;   // exited normally within its CPU time
    std::string text;        // what the child reported
    std::string death;       // how it died otherwise
    long growth_mb = 0;      // peak resident memory above the parent's at fork
};

long resident_kb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

Bounded run_bounded(const std::function<std::string()>& body, unsigned seconds, long address_space_mb = 0) {
    Bounded out;
    int fds[2];
    if (pipe(fds) != 0) {
        out.death = "pipe failed";
        return out;
    }
    std::fflush(stdout);
    const long base_kb = resident_kb();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Without the sanitizers' huge reserved shadow, an address-space
        // limit also catches reservations that are never touched.
        if (!UNDER_ASAN && address_space_mb > 0) {
            rlimit lim{};
            getrlimit(RLIMIT_AS, &lim);
            long pages = 0;
            if (FILE* f = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
                std::fclose(f);
            }
            lim.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                           static_cast<rlim_t>(address_space_mb) * 1024 * 1024;
            setrlimit(RLIMIT_AS, &lim);
        }
        // The child's CPU time starts at 0. A wall-clock alarm far beyond the
        // limit ends a child that waits instead of working.
        rlimit cpu{seconds, seconds + 1};
        setrlimit(RLIMIT_CPU, &cpu);
        alarm(seconds * 10);
        std::string text;
        try {
            text = body();
        } catch (const std::bad_alloc&) {
            text = "std::bad_alloc escaped";
        }
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t n = write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        std::fflush(stdout);
        _exit(0);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    out.growth_mb = (ru.ru_maxrss - base_kb) / 1024;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        out.finished = true;
    } else if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        out.death = sig == SIGXCPU   ? "used more than " + std::to_string(seconds) + " s of CPU time"
                    : sig == SIGALRM ? "still running after " + std::to_string(seconds * 10) + " s"
                                     : "killed by signal " + std::to_string(sig);
    } else {
        out.death = "exit status " + std::to_string(WEXITSTATUS(status));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Reading.

// Every text a failure may carry: the formats' own, those of the block store
// and the NBT parsers that pass through unprefixed, and the input errors.
bool is_system_message(const std::string& m) {
    static const char* const prefixes[] = {
        "Sponge: ", "Mojang: ", "MCEdit: ", "QRX: ", "No matching format found", "NBT Stream Error: ",
        "failed to fill whole buffer", "unexpected end of file", "corrupt deflate stream", "invalid gzip header",
        "gzip header field too long", "corrupt gzip stream does not have a matching checksum",
        "Temporary ID not found in actual palette", "Position out of bounds and store is not resizable",
        "Blocks not initialized", "Can not access blocks if palette is not provided", "Negative string length",
        "invalid utf-8 sequence of ", "incomplete utf-8 byte sequence from index ", "EOF", "invalid tag: ",
        "invalid list length: ", "invalid array length: ", "nesting deeper than ", "expected to be in compound",
    };
    for (const char* p : prefixes)
        if (m.rfind(p, 0) == 0) return true;
    return false;
}

enum class Path { Auto, Sponge, Mojang, MCEdit, Qrx };
const char* path_name(Path p) {
    switch (p) {
        case Path::Auto: return "AUTO";
        case Path::Sponge: return "SPONGE";
        case Path::Mojang: return "MOJANG";
        case Path::MCEdit: return "MCEDIT";
        case Path::Qrx: return "QRX";
    }
    return "?";
}

std::unique_ptr<SchematicInputStream> reader_for(Path p, std::unique_ptr<ByteSource> src) {
    switch (p) {
        case Path::Auto: return AnySchematicInputStream::new_from_known(std::move(src));
        case Path::Sponge: return std::make_unique<SpongeSchematicInputStream>(std::move(src));
        case Path::Mojang: return std::make_unique<MojangSchematicInputStream>(std::move(src));
        case Path::MCEdit: return std::make_unique<MCEditSchematicInputStream>(std::move(src));
        case Path::Qrx: return std::make_unique<QRXSchematicInputStream>(std::move(src));
    }
    return nullptr;
}

struct Drained {
    std::vector<Block> blocks;
    std::string last;  // "end" or the message
};

// Reads to the end or the first error in bulks of 1024, as Python does.
Drained drain(SchematicInputStream& r, std::size_t cap = std::size_t{1} << 22) {
    Drained d;
    while (d.blocks.size() < cap) {
        auto n = r.read(d.blocks, 1024);
        if (!n) {
            d.last = n.error();
            return d;
        }
        if (!*n) {
            d.last = "end";
            return d;
        }
    }
    d.last = "too many blocks";
    return d;
}

std::unique_ptr<ByteSource> chain_of(const Bytes& compressed) {
    return make_gzip_decoding_chain(std::make_unique<BytesSource>(compressed));
}

// The outcome in one line: the message, or the block count, the first and
// last blocks, and the end.
std::string summary(const Drained& d) {
    if (d.last != "end") return d.blocks.empty() ? d.last : std::to_string(d.blocks.size()) + " blocks, then " + d.last;
    std::string s = std::to_string(d.blocks.size()) + " blocks";
    if (!d.blocks.empty()) {
        s += " " + fixtures::describe({d.blocks.front()})[0];
        if (d.blocks.size() > 1) s += " .. " + fixtures::describe({d.blocks.back()})[0];
    }
    return s + ", end";
}

// ---------------------------------------------------------------------------
// Hostile files (all returned decompressed).

// A bomb's zeros, and the most that decoding them may add to the resident
// memory: an eighth of them, so that holding what was decoded, or a good part
// of it, is caught (GzipBombDecodesInBoundedMemory checks that the measure
// sees it), while a decoder that streams stays far below.
constexpr int BOMB_MIB = 128;
constexpr long BOMB_BOUND_MB = BOMB_MIB / 8;

// `prefix` and then BOMB_MIB MiB of zeros in one member, built with zlib from
// a reused buffer (run-length matching: as small as level 9, faster).
Bytes zeros_after(const Bytes& prefix) {
    Bytes out;
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_RLE);
    std::vector<std::uint8_t> zeros(1 << 20, 0), buf(1 << 16);
    for (int chunk = -1; chunk < BOMB_MIB; ++chunk) {
        const Bytes& piece = chunk < 0 ? prefix : zeros;
        zs.next_in = const_cast<std::uint8_t*>(piece.data());
        zs.avail_in = static_cast<uInt>(piece.size());
        int flush = chunk == BOMB_MIB - 1 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            zs.next_out = buf.data();
            zs.avail_out = static_cast<uInt>(buf.size());
            rc = deflate(&zs, flush);
            out.insert(out.end(), buf.data(), buf.data() + (buf.size() - zs.avail_out));
        } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&zs);
    return out;
}

Bytes gzip_bomb() {
    static const Bytes bomb = zeros_after({});
    return bomb;
}

// An empty root compound, then the zeros: readers that read on past the root
// must not hold or wait for all of them.
Bytes gzip_bomb_after_a_root() {
    static const Bytes bomb = zeros_after({10, 0, 0, 0});
    return bomb;
}

// Big-endian NBT pieces.
struct Nbt {
    Bytes b;
    Nbt& u8(std::uint8_t v) { b.push_back(v); return *this; }
    Nbt& be16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
    Nbt& be32(std::uint32_t v) { return be16(static_cast<std::uint16_t>(v >> 16)).be16(static_cast<std::uint16_t>(v)); }
    Nbt& name(const std::string& s) {
        be16(static_cast<std::uint16_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Nbt& tag(nbt::TagType t, const std::string& n) { return u8(static_cast<std::uint8_t>(t)).name(n); }
    Nbt& bytes(std::size_t n, std::uint8_t v) { b.insert(b.end(), n, v); return *this; }
};

Bytes nested_compounds(int depth) {
    Nbt n;
    for (int i = 0; i < depth; ++i) n.tag(nbt::TagType::Compound, "");
    for (int i = 0; i < depth; ++i) n.u8(0);
    return n.b;
}

Bytes nested_lists(int depth) {
    Nbt n;
    n.tag(nbt::TagType::Compound, "").tag(nbt::TagType::List, "size");
    for (int i = 0; i < depth; ++i) n.u8(static_cast<std::uint8_t>(nbt::TagType::List)).be32(1);
    n.u8(0).be32(0);
    return n.b;
}

constexpr std::uint32_t HUGE_LEN = 2147483647u;

// A root compound whose only entry declares 2^31-1 elements and then ends.
Bytes declared_huge(nbt::TagType t, const std::string& entry) {
    Nbt n;
    n.tag(nbt::TagType::Compound, "");
    if (t == nbt::TagType::List) {
        n.tag(t, entry).u8(static_cast<std::uint8_t>(nbt::TagType::Int)).be32(HUGE_LEN);
    } else if (t == nbt::TagType::String) {
        // NBT strings carry a 16-bit length: the longest one, cut short.
        n.tag(t, entry).be16(0xFFFF);
    } else {
        n.tag(t, entry).be32(HUGE_LEN);
    }
    return n.bytes(100, 1).b;
}

Bytes nbt_of(const nbt::Compound& root) {
    auto r = nbt::serialize_nbt(root);
    return r ? std::move(*r) : Bytes{};
}

nbt::Tag t_short(std::int16_t v) { return nbt::Tag{v}; }
nbt::Tag t_int(std::int32_t v) { return nbt::Tag{v}; }
nbt::Tag t_str(std::string v) { return nbt::Tag{std::move(v)}; }
nbt::Tag t_bytes(std::vector<std::int8_t> v) { return nbt::Tag{std::move(v)}; }
nbt::Tag t_list(nbt::TagType type, std::vector<nbt::Tag> items) { return nbt::Tag{nbt::List{type, std::move(items)}}; }
nbt::Tag t_compound(std::vector<std::pair<std::string, nbt::Tag>> entries) {
    nbt::Compound c;
    for (auto& [k, v] : entries) c.insert(k, std::move(v));
    return nbt::Tag{std::move(c)};
}

// Version 3 layout declaring 65535 x 65535 x 65535 with a few entries.
Bytes sponge_huge(std::vector<std::int8_t> data) {
    nbt::Compound root;
    root.insert("Schematic",
                t_compound({{"Version", t_int(3)},
                            {"DataVersion", t_int(3129)},
                            {"Width", t_short(-1)},
                            {"Height", t_short(-1)},
                            {"Length", t_short(-1)},
                            {"Blocks", t_compound({{"Palette", t_compound({{"minecraft:air", t_int(0)},
                                                                          {"minecraft:stone", t_int(1)}})},
                                                   {"Data", t_bytes(std::move(data))}})}}));
    return nbt_of(root);
}

nbt::Tag int_list(std::vector<std::int32_t> v) {
    std::vector<nbt::Tag> items;
    for (auto x : v) items.push_back(t_int(x));
    return t_list(nbt::TagType::Int, std::move(items));
}

// A structure of 2^31-1 on each axis with stone at two far corners.
Bytes mojang_huge() {
    const std::int32_t m = 2147483647;
    nbt::Compound root;
    root.insert("size", int_list({m, m, m}));
    root.insert("palette", t_list(nbt::TagType::Compound, {t_compound({{"Name", t_str("minecraft:stone")}})}));
    root.insert("blocks",
                t_list(nbt::TagType::Compound,
                       {t_compound({{"pos", int_list({0, 0, 0})}, {"state", t_int(0)}}),
                        t_compound({{"pos", int_list({m - 1, m - 1, m - 1})}, {"state", t_int(0)}})}));
    root.insert("DataVersion", t_int(3465));
    return nbt_of(root);
}

// A structure of 2^31-1 on each axis with `n` stone blocks 64 apart on x:
// one page each, nearly all of it empty.
Bytes mojang_far_apart(std::int32_t n) {
    const std::int32_t m = 2147483647;
    nbt::Compound root;
    root.insert("size", int_list({m, m, m}));
    root.insert("palette", t_list(nbt::TagType::Compound, {t_compound({{"Name", t_str("minecraft:stone")}})}));
    std::vector<nbt::Tag> blocks;
    for (std::int32_t i = 0; i < n; ++i)
        blocks.push_back(t_compound({{"pos", int_list({64 * i, 0, 0})}, {"state", t_int(0)}}));
    root.insert("blocks", t_list(nbt::TagType::Compound, std::move(blocks)));
    root.insert("DataVersion", t_int(3465));
    return nbt_of(root);
}

void varint(Bytes& b, std::uint32_t v) {
    while (v >= 0x80) {
        b.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    b.push_back(static_cast<std::uint8_t>(v));
}

Bytes qrx_header(std::int32_t max_x, std::int32_t max_y, std::int32_t max_z) {
    Bytes b = {0xC2, 0xA8, 0xAD, 0xC2, 0xA5, 0xAA, 0x14, 0x01, 0x00, 0x00, 0x00};
    varint(b, static_cast<std::uint32_t>(max_x));
    varint(b, static_cast<std::uint32_t>(max_y));
    varint(b, static_cast<std::uint32_t>(max_z));
    b.push_back(0);  // XYZ
    return b;
}

void qrx_define(Bytes& b, const std::string& text) {
    b.push_back(0);
    b.push_back(0);
    varint(b, static_cast<std::uint32_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
}

// 65536 x 65536 x 2 = 2^33 positions: stone, two air runs of 2^31-1, stone.
Bytes qrx_huge_box() {
    Bytes b = qrx_header(65535, 65535, 1);
    qrx_define(b, "minecraft:stone");  // key 2
    qrx_define(b, "minecraft:air");    // key 4
    b.push_back(2);
    for (int i = 0; i < 2; ++i) {
        b.push_back(5);
        varint(b, HUGE_LEN);
    }
    b.push_back(2);
    return b;
}

// A QRX string declaring 2^31-1 bytes with a few behind it.
Bytes qrx_huge_string() {
    Bytes b = qrx_header(0, 0, 0);
    b.push_back(0);
    b.push_back(0);
    varint(b, HUGE_LEN);
    b.insert(b.end(), 100, 'a');
    return b;
}

// ---------------------------------------------------------------------------
// The table.

struct HostileCase {
    const char* name;
    std::function<Bytes()> compressed;
    std::vector<Path> paths;
    // Per path, in order: the exact outcome (see summary()); an entry "*"
    // accepts any of the system's messages.
    std::vector<std::string> expected;
    unsigned seconds;
    long memory_mb;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::function<Bytes()> gz(std::function<Bytes()> plain) {
    return [plain] { return fixtures::gzip(plain()); };
}

const std::string NO_MATCH = "No matching format found";
const std::string ANY = "*";

class HostileInputs : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputs, EndCleanlyWithinBounds) {
    const HostileCase& c = GetParam();
    const Bytes input = c.compressed();
    ASSERT_EQ(c.paths.size(), c.expected.size());
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
        const Path p = c.paths[i];
        Bounded r = run_bounded([&] {
            auto reader = reader_for(p, chain_of(input));
            return summary(drain(*reader));
        }, c.seconds, c.memory_mb + 512);
        SCOPED_TRACE(path_name(p));
        ASSERT_TRUE(r.finished) << r.death;
        if (c.expected[i] == ANY) {
            EXPECT_TRUE(is_system_message(r.text)) << r.text;
        } else {
            EXPECT_EQ(r.text, c.expected[i]);
        }
        EXPECT_LE(r.growth_mb, c.memory_mb) << r.text;
    }
}

const std::vector<Path> ALL = {Path::Auto, Path::Sponge, Path::Mojang, Path::MCEdit, Path::Qrx};
const std::vector<Path> NBT_PATHS = {Path::Auto, Path::Sponge, Path::Mojang, Path::MCEdit};

INSTANTIATE_TEST_SUITE_P(
    Table, HostileInputs,
    ::testing::Values(
        HostileCase{"gzip_bomb_of_zeros", gzip_bomb, ALL,
                    {NO_MATCH, "Sponge: Failed to read NBT data: invalid nbt: no root compound", ANY,
                     "MCEdit: Failed to read NBT data: invalid nbt: no root compound",
                     "QRX: Invalid magic number. Expected 0x5152584B5442, got 0x0"},
                    20, BOMB_BOUND_MB},
        HostileCase{"gzip_bomb_after_a_root", gzip_bomb_after_a_root, ALL,
                    {NO_MATCH, "Sponge: Missing or invalid 'Height' tag", "NBT Stream Error: expected to be in compound",
                     "MCEdit: Missing or invalid 'Width' tag", ANY},
                    20, BOMB_BOUND_MB},
        HostileCase{"nbt_compounds_nested_100000_deep", gz([] { return nested_compounds(100000); }), NBT_PATHS,
                    {NO_MATCH, "Sponge: Failed to read NBT data: invalid nbt: nesting deeper than 512 levels", ANY,
                     "MCEdit: Failed to read NBT data: invalid nbt: nesting deeper than 512 levels"},
                    20, 64},
        HostileCase{"nbt_lists_nested_100000_deep", gz([] { return nested_lists(100000); }), NBT_PATHS,
                    {NO_MATCH, "Sponge: Failed to read NBT data: invalid nbt: nesting deeper than 512 levels", ANY,
                     "MCEdit: Failed to read NBT data: invalid nbt: nesting deeper than 512 levels"},
                    20, 64},
        HostileCase{"nbt_list_of_2g_ints_cut_short", gz([] { return declared_huge(nbt::TagType::List, "size"); }),
                    NBT_PATHS,
                    {NO_MATCH,
                     "Sponge: Failed to read NBT data: size (2147483647) greater than max sequence length (10000000)",
                     ANY, "MCEdit: Failed to read NBT data: size (2147483647) greater than max sequence length (10000000)"},
                    20, 64},
        HostileCase{"nbt_byte_array_of_2g_cut_short",
                    gz([] { return declared_huge(nbt::TagType::ByteArray, "Blocks"); }), NBT_PATHS,
                    {NO_MATCH, ANY, ANY, ANY}, 20, 64},
        HostileCase{"nbt_int_array_of_2g_cut_short",
                    gz([] { return declared_huge(nbt::TagType::IntArray, "palette"); }), NBT_PATHS,
                    {NO_MATCH, ANY, ANY, ANY}, 20, 64},
        HostileCase{"nbt_long_array_of_2g_cut_short",
                    gz([] { return declared_huge(nbt::TagType::LongArray, "blocks"); }), NBT_PATHS,
                    {NO_MATCH, ANY, ANY, ANY}, 20, 64},
        HostileCase{"nbt_longest_string_cut_short", gz([] { return declared_huge(nbt::TagType::String, "Name"); }),
                    NBT_PATHS, {NO_MATCH, ANY, ANY, ANY}, 20, 64},
        HostileCase{"qrx_string_of_2g_cut_short", gz(qrx_huge_string), {Path::Auto, Path::Qrx},
                    {NO_MATCH, "failed to fill whole buffer"}, 20, 64},
        // Data far shorter than the box is read without walking the box.
        HostileCase{"sponge_65535_cubed_with_three_entries", gz([] { return sponge_huge({1, 1, 1}); }),
                    {Path::Auto, Path::Sponge},
                    {"3 blocks (0, 0, 0) minecraft:stone .. (2, 0, 0) minecraft:stone, end",
                     "3 blocks (0, 0, 0) minecraft:stone .. (2, 0, 0) minecraft:stone, end"},
                    20, 256},
        HostileCase{"sponge_65535_cubed_without_data", gz([] { return sponge_huge({}); }), {Path::Auto, Path::Sponge},
                    {"0 blocks, end", "0 blocks, end"}, 20, 256},
        HostileCase{"mojang_size_2g_on_each_axis", gz(mojang_huge), {Path::Auto, Path::Mojang},
                    {"2 blocks (0, 0, 0) minecraft:stone .. (2147483646, 2147483646, 2147483646) minecraft:stone, end",
                     "2 blocks (0, 0, 0) minecraft:stone .. (2147483646, 2147483646, 2147483646) minecraft:stone, end"},
                    20, 256},
        // Pages are reserved whole but touched only where written.
        HostileCase{"mojang_2000_blocks_64_apart_in_size_2g", gz([] { return mojang_far_apart(2000); }),
                    {Path::Auto, Path::Mojang},
                    {"2000 blocks (0, 0, 0) minecraft:stone .. (127936, 0, 0) minecraft:stone, end",
                     "2000 blocks (0, 0, 0) minecraft:stone .. (127936, 0, 0) minecraft:stone, end"},
                    20, 4608},
        HostileCase{"qrx_box_of_2_to_the_33_positions", gz(qrx_huge_box), {Path::Auto, Path::Qrx},
                    {"2 blocks (0, 0, 0) minecraft:stone .. (32767, 65535, 1) minecraft:stone, end",
                     "2 blocks (0, 0, 0) minecraft:stone .. (32767, 65535, 1) minecraft:stone, end"},
                    20, 64}),
    [](const ::testing::TestParamInfo<HostileCase>& i) { return std::string(i.param.name); });

// An "AddBlocks" shorter than the volume needs: its missing nibbles count as
// 0, so the file reads like one without "AddBlocks".
TEST(HostileInputs, McEditShortAddBlocksReadsAsIfAbsent) {
    Bounded r = run_bounded([] {
        auto expected = drain(*reader_for(Path::MCEdit, chain_of(fixtures::gzip(fixtures::mcedit_file(false)))));
        std::string out;
        for (Path p : {Path::MCEdit, Path::Auto}) {
            auto got = drain(*reader_for(p, chain_of(fixtures::gzip(fixtures::mcedit_file(true, 3)))));
            if (got.last != "end" || fixtures::describe(got.blocks) != fixtures::describe(expected.blocks))
                out += std::string(path_name(p)) + ": " + summary(got) + " instead of " + summary(expected) + "\n";
        }
        return out.empty() ? "same" : out;
    }, 20);
    ASSERT_TRUE(r.finished) << r.death;
    EXPECT_EQ(r.text, "same");
}

// Air runs append nothing, so a small read size must not make a long run
// cost one step per position (the source here has no read buffer in front).
TEST(HostileInputs, LongAirRunsWithOneBlockReads) {
    Bounded r = run_bounded([] {
        QRXSchematicInputStream reader(std::make_unique<BytesSource>(qrx_huge_box()));
        Drained d;
        for (;;) {
            auto n = reader.read(d.blocks, 1);
            if (!n) return n.error();
            if (!*n) break;
        }
        d.last = "end";
        return summary(d);
    }, 10);
    ASSERT_TRUE(r.finished) << r.death;
    EXPECT_EQ(r.text, "2 blocks (0, 0, 0) minecraft:stone .. (32767, 65535, 1) minecraft:stone, end");
}

// The bomb's zeros pass through the decoding chain in bounded memory; the
// same decoding that holds what it decoded is over the bound, so the bound
// and the measure catch a decoder that keeps its output.
TEST(HostileInputs, GzipBombDecodesInBoundedMemory) {
    const Bytes bomb = gzip_bomb();
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "holding the output" : "streaming");
        Bounded r = run_bounded([&] {
            auto chain = chain_of(bomb);
            std::vector<std::uint8_t> buf(1 << 16), held;
            std::uint64_t total = 0;
            bool zeros = true;
            for (;;) {
                auto n = chain->read(buf.data(), buf.size());
                if (!n) return n.error().message;
                if (*n == 0) break;
                for (std::size_t i = 0; i < *n; ++i) zeros &= buf[i] == 0;
                if (hold) held.insert(held.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
                total += *n;
            }
            return std::to_string(total) + (zeros ? " zeros" : " bytes");
        }, 120, 512);
        ASSERT_TRUE(r.finished) << r.death;
        EXPECT_EQ(r.text, std::to_string(std::uint64_t{BOMB_MIB} << 20) + " zeros");
        if (hold) {
            EXPECT_GT(r.growth_mb, BOMB_BOUND_MB);
        } else {
            EXPECT_LE(r.growth_mb, BOMB_BOUND_MB);
        }
    }
}

// ---------------------------------------------------------------------------
// Every valid fixture cut at every byte, decompressed and compressed: only
// the system's messages or the end, and never a block the whole file lacks.

struct FixtureCase {
    const char* name;
    std::function<Bytes()> file;
    Path own;
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.name; }

class TruncatedFixtures : public ::testing::TestWithParam<FixtureCase> {};

// Blocks of `got` must be the first blocks of `whole`, in order.
bool is_prefix(const std::vector<Block>& got, const std::vector<std::string>& whole) {
    auto g = fixtures::describe(got);
    if (g.size() > whole.size()) return false;
    return std::equal(g.begin(), g.end(), whole.begin());
}

TEST_P(TruncatedFixtures, FailCleanlyAtEveryCut) {
    const FixtureCase& c = GetParam();
    Bounded r = run_bounded([&] {
        const Bytes plain = c.file();
        const Bytes packed = fixtures::gzip(plain);
        const auto whole = fixtures::describe(
            drain(*reader_for(c.own, std::make_unique<BytesSource>(plain))).blocks);
        std::string faults;
        auto check = [&](const std::string& what, std::size_t cut, const Drained& d) {
            if ((d.last != "end" && !is_system_message(d.last)) || !is_prefix(d.blocks, whole))
                faults += what + " cut at " + std::to_string(cut) + ": " + summary(d) + "\n";
        };
        for (std::size_t cut = 0; cut < plain.size(); ++cut) {
            Bytes part(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(cut));
            check("plain own", cut, drain(*reader_for(c.own, std::make_unique<BytesSource>(part))));
            check("plain auto", cut, drain(*reader_for(Path::Auto, std::make_unique<BytesSource>(part))));
        }
        for (std::size_t cut = 0; cut < packed.size(); ++cut) {
            Bytes part(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut));
            check("gzip own", cut, drain(*reader_for(c.own, chain_of(part))));
            check("gzip auto", cut, drain(*reader_for(Path::Auto, chain_of(part))));
        }
        return faults.empty() ? "clean" : faults;
    }, UNDER_ASAN ? 600 : 60, 512);
    ASSERT_TRUE(r.finished) << r.death;
    EXPECT_EQ(r.text, "clean");
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, TruncatedFixtures,
    ::testing::Values(FixtureCase{"qrx", fixtures::qrx_file, Path::Qrx},
                      FixtureCase{"sponge", fixtures::sponge_file, Path::Sponge},
                      FixtureCase{"mojang", fixtures::mojang_file, Path::Mojang},
                      FixtureCase{"mcedit", [] { return fixtures::mcedit_file(); }, Path::MCEdit}),
    [](const ::testing::TestParamInfo<FixtureCase>& i) { return std::string(i.param.name); });

// Random bytes behind a valid gzip header, through every reader.
TEST(HostileInputs, RandomDeflateDataFailsCleanly) {
    Bounded r = run_bounded([] {
        std::mt19937 rng(20261215);
        std::string faults;
        for (int round = 0; round < 300; ++round) {
            Bytes input = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF};
            std::size_t len = rng() % 3000;
            for (std::size_t i = 0; i < len; ++i) input.push_back(static_cast<std::uint8_t>(rng()));
            for (Path p : ALL) {
                Drained d = drain(*reader_for(p, chain_of(input)));
                if (d.last != "end" && !is_system_message(d.last))
                    faults += "round " + std::to_string(round) + " " + path_name(p) + ": " + d.last + "\n";
            }
        }
        return faults.empty() ? "clean" : faults;
    }, UNDER_ASAN ? 240 : 60, 256);
    ASSERT_TRUE(r.finished) << r.death;
    EXPECT_EQ(r.text, "clean");
}

}  // namespace
}  // namespace quarrix
