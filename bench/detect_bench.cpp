// Cost of format detection against each format's own reader, over the
// gzip-decoding chain from a file: time and peak resident memory of reading
// the whole file. Each read runs in a fresh process (this program started
// again), so each peak is that read's alone.
//
//   detect_bench [work-dir] [repeats] [samples-dir]
// Files: a QRX 256^3 box and a Sponge 256x128x256 box of random-ish content;
// Mojang files of 1 M and 3 M block entries (a dense list, nearly all air);
// the Mojang save of a large real sample and the large real samples
// themselves, when the samples folder exists. Prints the best of `repeats`
// runs of each.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/log.h"
#include "io/file_sink.h"
#include "io/file_source.h"
#include "io/gzip_chain.h"
#include "stream/any_reader.h"
#include "stream/mcedit_reader.h"
#include "stream/mojang_reader.h"
#include "stream/mojang_writer.h"
#include "stream/qrx_reader.h"
#include "stream/qrx_writer.h"
#include "stream/sponge_reader.h"
#include "stream/sponge_writer.h"

using namespace quarrix;

namespace {

using namespace bench;

// Writes a box of random-ish content (a state kept with probability 1/2,
// else one of 20 at random) with the given writer; returns the block count.
std::size_t write_box(const Boundary& box, std::unique_ptr<SchematicOutputStream> w) {
    auto states = make_states();
    std::mt19937 rng(12345);
    std::size_t last = 1, count = 0;
    BoundaryIterator walk(box, AxisOrder::XYZ);
    std::vector<Block> batch;
    for (bool more = true; more;) {
        batch.clear();
        while (batch.size() < BATCH_SIZE) {
            auto p = walk.next();
            if (!p) {
                more = false;
                break;
            }
            if (rng() & 1) last = rng() % states.size();
            if (!states[last]->is_air()) batch.push_back(Block{states[last], *p});
        }
        count += batch.size();
        if (auto r = w->write(batch); !r) die(r.error());
    }
    if (auto c = w->complete(); !c) die(c.error());
    return count;
}

std::unique_ptr<ByteSink> gzip_file_sink(const std::string& path) { return bench_sink(path, true); }

std::unique_ptr<ByteSource> gzip_file_source(const std::string& path) {
    auto src = open_file_source(path);
    if (!src) die(src.error().message);
    return make_gzip_decoding_chain(std::move(src).value());
}

std::unique_ptr<SchematicInputStream> make_reader(const std::string& kind, std::unique_ptr<ByteSource> s) {
    if (kind == "auto") return AnySchematicInputStream::new_from_known(std::move(s));
    if (kind == "qrx") return std::make_unique<QRXSchematicInputStream>(std::move(s));
    if (kind == "sponge") return std::make_unique<SpongeSchematicInputStream>(std::move(s));
    if (kind == "mojang") return std::make_unique<MojangSchematicInputStream>(std::move(s));
    if (kind == "mcedit") return std::make_unique<MCEditSchematicInputStream>(std::move(s));
    die("unknown reader " + kind);
}

// Child side: reads the whole file in bulks of 1024 and writes the block
// count, or the error text, to `report`. The MCEdit reader's lines are no
// part of the figures.
int read_child(const std::string& kind, const std::string& path, int report) {
    set_log_sink([](LogLevel, std::string_view) {});
    auto reader = make_reader(kind, gzip_file_source(path));
    std::size_t n = 0;
    std::vector<Block> batch;
    std::string answer;
    // Peak resident memory of this process image alone: the rusage high-water
    // mark would include the parent's size at the fork.
    auto peak_kb = [] {
        std::FILE* f = std::fopen("/proc/self/status", "r");
        char line[256];
        long kb = 0;
        while (f && std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
        if (f) std::fclose(f);
        return kb;
    };
    for (;;) {
        batch.clear();
        auto c = reader->read(batch, 1024);
        if (!c) {
            answer = "error " + c.error();
            break;
        }
        if (!*c) {
            answer = std::to_string(n) + " " + std::to_string(peak_kb());
            break;
        }
        n += **c;
    }
    if (::write(report, answer.data(), answer.size()) < 0) return 1;
    return 0;
}

struct Run {
    double seconds = 0;
    double peak_mb = 0;
    std::size_t blocks = 0;
    std::string error;  // the reader's message when it failed
};

// Parent side: runs one read in a fresh process.
Run run_child(const std::string& kind, const std::string& path) {
    int out[2];
    if (pipe(out) != 0) die("pipe");
    auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        close(out[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        const std::string fd = std::to_string(out[1]);
        execl("/proc/self/exe", "detect_bench", "--read", kind.c_str(), path.c_str(), fd.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[64];
    for (ssize_t k; (k = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(k));
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) die("waitpid");
    Run r;
    r.seconds = seconds(Clock::now() - t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(kind + " read of " + path + " failed");
    if (text.rfind("error ", 0) == 0) {
        r.error = text.substr(6);
    } else {
        char* rest = nullptr;
        r.blocks = std::strtoull(text.c_str(), &rest, 10);
        r.peak_mb = static_cast<double>(std::strtoull(rest, nullptr, 10)) / 1024.0;
    }
    return r;
}

Run best_of(const std::string& kind, const std::string& path, int repeats) {
    Run best;
    for (int i = 0; i < repeats; ++i) {
        Run r = run_child(kind, path);
        if (i == 0 || r.seconds < best.seconds) best.seconds = r.seconds;
        best.peak_mb = i == 0 ? r.peak_mb : std::min(best.peak_mb, r.peak_mb);
        best.blocks = r.blocks;
        best.error = r.error;
    }
    return best;
}

std::size_t decompressed_size(const std::string& path) {
    std::size_t n = 0;
    zlib_inflate(slurp(path), n);
    return n;
}

void compare(const std::string& what, const std::string& path, const std::string& own, int repeats) {
    const Run a = best_of(own, path, repeats);
    const Run b = best_of("auto", path, repeats);
    if (!a.error.empty() || !b.error.empty()) {
        std::printf("%-34s %s: %s | auto: %s\n", what.c_str(), own.c_str(), a.error.empty() ? "ok" : a.error.c_str(),
                    b.error.empty() ? "ok" : b.error.c_str());
        std::fflush(stdout);
        return;
    }
    if (a.blocks != b.blocks) die(what + ": detection read " + std::to_string(b.blocks) + " blocks, not " +
                                  std::to_string(a.blocks));
    std::printf("%-34s %9zu blocks %7.1f MB nbt | %-6s %6.3f s %7.1f MB | auto %6.3f s %7.1f MB | x%.2f x%.2f\n",
                what.c_str(), a.blocks, static_cast<double>(decompressed_size(path)) / 1e6, own.c_str(), a.seconds,
                a.peak_mb, b.seconds, b.peak_mb, b.seconds / a.seconds, b.peak_mb / a.peak_mb);
    std::fflush(stdout);
}

// A Mojang structure over `box` with one stone block in its far corner: the
// writer's dense list then has one entry per position, nearly all air.
void write_sparse_mojang(const std::string& path, const Boundary& box) {
    MojangSchematicOutputStream w(gzip_file_sink(path));
    auto stone = make_state(*BlockState::from_string("minecraft:stone"));
    std::vector<Block> one{Block{stone, {box.d_x - 1, box.d_y - 1, box.d_z - 1}}};
    if (auto r = w.write(one); !r) die(r.error());
    if (auto c = w.complete(); !c) die(c.error());
}

// Every block of `sample` (read with `kind`) saved as a Mojang structure.
void resave_as_mojang(const std::string& sample, const std::string& kind, const std::string& path) {
    auto reader = make_reader(kind, gzip_file_source(sample));
    auto blocks = reader->read_to_end_into_vec();
    if (!blocks) die(blocks.error());
    MojangSchematicOutputStream w(gzip_file_sink(path));
    if (auto r = w.write(*blocks); !r) die(r.error());
    if (auto c = w.complete(); !c) die(c.error());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--read") == 0) return read_child(argv[2], argv[3], std::atoi(argv[4]));
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::filesystem::path samples = argc > 3 ? argv[3] : "/work/shared/samples";
    std::printf("best of %d runs; times include process start\n", repeats);

    const std::string qrx = dir + "/detect_bench.qrx";
    const Boundary qbox(0, 0, 0, 256, 256, 256);
    write_box(qbox, std::make_unique<QRXSchematicOutputStream>(gzip_file_sink(qrx), qbox, AxisOrder::XYZ));
    compare("QRX 256x256x256", qrx, "qrx", repeats);
    std::remove(qrx.c_str());

    const std::string sponge = dir + "/detect_bench.schem";
    const Boundary sbox(0, 0, 0, 256, 128, 256);
    write_box(sbox, std::make_unique<SpongeSchematicOutputStream>(gzip_file_sink(sponge), sbox));
    compare("Sponge 256x128x256", sponge, "sponge", repeats);
    std::remove(sponge.c_str());

    const std::string mojang = dir + "/detect_bench.nbt";
    write_sparse_mojang(mojang, Boundary(0, 0, 0, 100, 100, 100));
    compare("Mojang 1 M entries", mojang, "mojang", repeats);
    write_sparse_mojang(mojang, Boundary(0, 0, 0, 144, 144, 144));
    compare("Mojang 3 M entries", mojang, "mojang", repeats);

    const std::filesystem::path large = samples / "large";
    if (!std::filesystem::is_directory(large)) {
        std::printf("no samples at %s: real files skipped\n", large.c_str());
        std::remove(mojang.c_str());
        return 0;
    }
    resave_as_mojang((large / "farmeurimmo_spawn.schem").string(), "sponge", mojang);
    compare("Mojang save of farmeurimmo_spawn", mojang, "mojang", repeats);
    std::remove(mojang.c_str());

    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(large)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        const std::string own = f.extension() == ".schematic" ? "mcedit" : "sponge";
        compare(f.filename().string(), f.string(), own, repeats);
    }
}
