// Memory and time of the block walk of the Sponge and Mojang readers.
//
//   store_bench [work-dir] [repeats] [samples-dir] [sparse|dense|samples]
//
// Each figure comes from a fresh process of this program that opens a gzip
// file, reads every block in bulks of 4096 and exits; its peak resident
// memory is that process's high-water RSS (it is stopped above 3 GiB), its
// time the best of `repeats` processes.
//  - sparse: 10,000,000 blocks in a 65535^3 box, as Sponge (about 10 KB of
//    gzip) and as Mojang, each with the format named and through detection;
//  - dense: a Sponge v3 256x128x256 box, half of it blocks;
//  - palette: the real Sponge files of `samples-dir`/large, and the same
//    blocks of each packed into a small box (the walk must cost no more
//    than the blocks it hands out);
//  - every real file of `samples-dir`/large through its own reader.
// For a profiler: `store_bench --child sponge|mojang|mcedit|detect FILE` reads
// one file, `store_bench --pack FROM TO` writes the packed form of a Sponge file,
// `store_bench --dense TO` the dense fixture and `--sparse SPONGE MOJANG` the
// sparse ones.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "bench_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/log.h"
#include "io/file_source.h"
#include "io/gzip_chain.h"
#include "stream/any_reader.h"
#include "stream/mcedit_reader.h"
#include "stream/mojang_reader.h"
#include "stream/sponge_reader.h"
#include "stream/sponge_writer.h"

using namespace quarrix;

namespace {

using namespace bench;

constexpr std::int32_t kHugeSide = 65535;
constexpr std::uint64_t kSparseBlocks = 10'000'000;
const Boundary kDenseBox(0, 0, 0, 256, 128, 256);

// Writes NBT by hand into a gzip file, in pieces, so the Mojang fixture of
// 10 M compounds never sits in memory whole.
class GzNbt {
public:
    explicit GzNbt(const std::string& path) : f_(gzopen(path.c_str(), "wb9")) {
        if (f_ == nullptr) die("cannot write " + path);
    }
    ~GzNbt() {
        flush();
        gzclose(f_);
    }
    void u8(std::uint8_t v) {
        buf_.push_back(v);
        if (buf_.size() >= (1u << 20)) flush();
    }
    void be(std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void name(const std::string& s) {
        be(s.size(), 2);
        for (char c : s) u8(static_cast<std::uint8_t>(c));
    }
    void tag(std::uint8_t type, const std::string& n) {
        u8(type);
        name(n);
    }
    void flush() {
        if (!buf_.empty() && gzwrite(f_, buf_.data(), static_cast<unsigned>(buf_.size())) <= 0) die("gzwrite");
        buf_.clear();
    }

private:
    gzFile f_;
    std::vector<std::uint8_t> buf_;
};

// The first kSparseBlocks positions of the box's YZX walk (x fastest, then z).
BlockPosition sparse_position(std::uint64_t i) {
    return BlockPosition{static_cast<std::int32_t>(i % kHugeSide), 0, static_cast<std::int32_t>(i / kHugeSide)};
}

void write_sparse_sponge(const std::string& path) {
    GzNbt o(path);
    o.tag(10, "");
    o.tag(10, "Schematic");
    o.tag(3, "Version");
    o.be(3, 4);
    o.tag(3, "DataVersion");
    o.be(3465, 4);
    for (const char* k : {"Width", "Height", "Length"}) {
        o.tag(2, k);
        o.be(0xFFFF, 2);
    }
    o.tag(10, "Blocks");
    o.tag(10, "Palette");
    o.tag(3, "minecraft:air");
    o.be(0, 4);
    o.tag(3, "minecraft:stone");
    o.be(1, 4);
    o.u8(0);
    o.tag(7, "Data");
    o.be(kSparseBlocks, 4);
    for (std::uint64_t i = 0; i < kSparseBlocks; ++i) o.u8(1);
    o.u8(0);
    o.u8(0);
    o.u8(0);
}

void write_sparse_mojang(const std::string& path) {
    GzNbt o(path);
    o.tag(10, "");
    o.tag(3, "DataVersion");
    o.be(3465, 4);
    o.tag(9, "size");
    o.u8(3);
    o.be(3, 4);
    for (int i = 0; i < 3; ++i) o.be(kHugeSide, 4);
    o.tag(9, "palette");
    o.u8(10);
    o.be(1, 4);
    o.tag(8, "Name");
    o.name("minecraft:stone");
    o.u8(0);
    o.tag(9, "blocks");
    o.u8(10);
    o.be(kSparseBlocks, 4);
    for (std::uint64_t i = 0; i < kSparseBlocks; ++i) {
        const BlockPosition p = sparse_position(i);
        o.tag(9, "pos");
        o.u8(3);
        o.be(3, 4);
        o.be(static_cast<std::uint32_t>(p.x), 4);
        o.be(static_cast<std::uint32_t>(p.y), 4);
        o.be(static_cast<std::uint32_t>(p.z), 4);
        o.tag(3, "state");
        o.be(0, 4);
        o.u8(0);
    }
    o.u8(0);
}

using Maker = std::function<std::unique_ptr<SchematicInputStream>(std::unique_ptr<ByteSource>)>;

std::unique_ptr<ByteSource> gzip_file(const std::string& path) {
    auto src = open_file_source(path);
    if (!src) die(src.error().message);
    return make_gzip_decoding_chain(std::move(src).value());
}

const Maker kSponge = [](std::unique_ptr<ByteSource> s) -> std::unique_ptr<SchematicInputStream> {
    return std::make_unique<SpongeSchematicInputStream>(std::move(s));
};
const Maker kMojang = [](std::unique_ptr<ByteSource> s) -> std::unique_ptr<SchematicInputStream> {
    return std::make_unique<MojangSchematicInputStream>(std::move(s));
};
const Maker kMcedit = [](std::unique_ptr<ByteSource> s) -> std::unique_ptr<SchematicInputStream> {
    return std::make_unique<MCEditSchematicInputStream>(std::move(s));
};
const Maker kDetect = [](std::unique_ptr<ByteSource> s) -> std::unique_ptr<SchematicInputStream> {
    return AnySchematicInputStream::new_from_known(std::move(s));
};

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    std::uint64_t blocks = 0;
    std::string error;
};

// A field of /proc/<pid>/status in KiB, 0 when unknown.
long status_kib(const char* field, const std::string& pid = "self") {
    std::ifstream f("/proc/" + pid + "/status");
    for (std::string line; std::getline(f, line);) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    }
    return 0;
}

// The child's side: reads the file to its end and prints what it took.
int child_main(const std::string& kind, const std::string& path) {
    const Maker& make = kind == "sponge" ? kSponge : kind == "mojang" ? kMojang : kind == "mcedit" ? kMcedit : kDetect;
    // The MCEdit reader's lines (one per converted legacy id) are no part of
    // the figures.
    set_log_sink([](LogLevel, std::string_view) {});
    std::FILE* out = fdopen(dup(1), "w");
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    const auto t0 = Clock::now();
    std::uint64_t blocks = 0;
    {
        auto reader = make(gzip_file(path));
        std::vector<Block> batch;
        batch.reserve(BATCH_SIZE);
        for (;;) {
            batch.clear();
            auto c = reader->read(batch, BATCH_SIZE);
            if (!c) {
                std::fprintf(out, "error %s\n", c.error().c_str());
                return 0;
            }
            if (!*c) break;
            blocks += **c;
        }
    }
    const double spent = seconds(Clock::now() - t0);
    std::fprintf(out, "ok %llu %.9f %ld\n", static_cast<unsigned long long>(blocks), spent, status_kib("VmHWM:"));
    return 0;
}

std::string self_path;

// Runs one read in a fresh process of this program, so the peak is the
// reader's own.
Run run_child(const std::string& path, const std::string& kind) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(self_path.c_str(), self_path.c_str(), "--child", kind.c_str(), path.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    // A runaway reader is stopped before it takes the machine's memory.
    constexpr long kCapKib = 3L << 20;
    int status = 0;
    bool killed = false;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (!killed && status_kib("VmRSS:", std::to_string(pid)) > kCapKib) {
            kill(pid, SIGKILL);
            killed = true;
        }
        usleep(10000);
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    Run r;
    unsigned long long blocks = 0;
    if (killed) {
        r.peak_kib = kCapKib;
        r.error = "stopped above 3 GiB resident";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        r.error = "child ended abnormally";
    } else if (std::sscanf(text.c_str(), "ok %llu %lf %ld", &blocks, &r.seconds, &r.peak_kib) == 3) {
        r.blocks = blocks;
    } else {
        r.error = text.empty() ? "no answer" : text.substr(0, text.find('\n'));
    }
    return r;
}

Run best_of(const std::string& path, const std::string& kind, int repeats) {
    Run best;
    for (int i = 0; i < repeats; ++i) {
        Run r = run_child(path, kind);
        if (!r.error.empty()) return r;
        if (i == 0 || r.seconds < best.seconds) best.seconds = r.seconds;
        best.peak_kib = std::max(best.peak_kib, r.peak_kib);
        best.blocks = r.blocks;
    }
    return best;
}

void report(const std::string& what, const Run& r) {
    if (!r.error.empty()) {
        std::printf("%-52s failed after %.1f MB peak: %s\n", what.c_str(), r.peak_kib / 1024.0, r.error.c_str());
        std::fflush(stdout);
        return;
    }
    std::printf("%-52s %10llu blocks %8.3f s %8.1f MB peak\n", what.c_str(),
                static_cast<unsigned long long>(r.blocks), r.seconds, r.peak_kib / 1024.0);
    std::fflush(stdout);
}

// Writes the blocks of a Sponge file packed, in reading order, into the
// smallest cube that holds them: the same blocks and states, a small box.
void write_packed(const std::string& from, const std::string& to) {
    SpongeSchematicInputStream r(gzip_file(from));
    std::vector<Block> all;
    for (;;) {
        auto c = r.read(all, BATCH_SIZE);
        if (!c) die(c.error());
        if (!*c) break;
    }
    const auto side = static_cast<std::int32_t>(std::ceil(std::cbrt(static_cast<double>(std::max<std::size_t>(all.size(), 1)))));
    const Boundary box(0, 0, 0, side, side, side);
    BoundaryIterator walk(box, AxisOrder::XYZ);
    for (Block& b : all) b.position = *walk.next();
    SpongeSchematicOutputStream w(bench_sink(to, true), box);
    if (auto s = w.write(all); !s) die(s.error());
    if (auto s = w.complete(); !s) die(s.error());
}

// Half of the positions filled, in short runs of 19 states.
void write_dense(const std::string& path, const Boundary& box) {
    RandomRuns content;
    timed_write(std::make_unique<SpongeSchematicOutputStream>(bench_sink(path, true), box), box, content);
}

std::string ext(const std::string& path) { return std::filesystem::path(path).extension().string(); }

void bench_sparse(const std::string& dir, int repeats) {
    const std::string sponge = dir + "/store_bench_sparse.schem";
    const std::string mojang = dir + "/store_bench_sparse.nbt";
    write_sparse_sponge(sponge);
    write_sparse_mojang(mojang);
    std::printf("sparse fixtures: Sponge %.1f KB, Mojang %.1f MB of gzip\n",
                std::filesystem::file_size(sponge) / 1024.0, std::filesystem::file_size(mojang) / 1048576.0);
    report("sparse 65535^3 Sponge, named", best_of(sponge, "sponge", repeats));
    report("sparse 65535^3 Sponge, detected", best_of(sponge, "detect", repeats));
    report("sparse 65535^3 Mojang, named", best_of(mojang, "mojang", repeats));
    report("sparse 65535^3 Mojang, detected", best_of(mojang, "detect", repeats));
    std::remove(sponge.c_str());
    std::remove(mojang.c_str());
}

void bench_dense(const std::string& dir, int repeats) {
    const std::string dense = dir + "/store_bench_dense.schem";
    write_dense(dense, kDenseBox);
    report("dense Sponge v3 256x128x256", best_of(dense, "sponge", repeats));
    std::remove(dense.c_str());
}

void bench_samples(const std::string& dir, int repeats, const std::string& samples) {
    const std::string large = samples + "/large";
    if (!std::filesystem::is_directory(large)) {
        std::printf("no samples at %s: real files skipped\n", large.c_str());
        return;
    }
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(large)) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        const std::string e = ext(f);
        const char* kind = e == ".schem" ? "sponge" : e == ".nbt" ? "mojang" : "mcedit";
        report(std::filesystem::path(f).filename().string(), best_of(f, kind, repeats));
        if (e == ".schem") {
            const std::string packed = dir + "/store_bench_packed.schem";
            write_packed(f, packed);
            report("  same blocks packed in a small box", best_of(packed, "sponge", repeats));
            std::remove(packed.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") return child_main(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--pack") {
        write_packed(argv[2], argv[3]);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--dense") {
        write_dense(argv[2], kDenseBox);
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--sparse") {
        write_sparse_sponge(argv[2]);
        write_sparse_mojang(argv[3]);
        return 0;
    }
    self_path = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string samples = argc > 3 ? argv[3] : "../shared/samples";
    const std::string only = argc > 4 ? argv[4] : "";
    std::printf("best of %d runs, each in a fresh process\n", repeats);
    if (only.empty() || only == "sparse") bench_sparse(dir, repeats);
    if (only.empty() || only == "dense") bench_dense(dir, repeats);
    if (only.empty() || only == "samples") bench_samples(dir, repeats, samples);
}
