// Cost of the three writers on real files and on a huge, nearly empty box.
//   save_bench FILE...          each file (any format) read once into memory,
//                               then saved by each writer into a sink that
//                               hashes the uncompressed bytes
//   save_bench --into DIR FILE...
//                               the same, each save written as the module
//                               saves a file: gzip, then put in place over
//                               DIR/NAME.FORMAT (the seconds include both; the
//                               bytes and hash stay those before gzip)
//   save_bench --sponge-box N   a Sponge save of an N^3 box holding one block
// Prints seconds, output bytes, an FNV-1a hash of the bytes (to compare two
// builds) and the peak resident memory of the process.
#include <sys/resource.h>

#include <cinttypes>
#include <cstring>

#include "bench_util.h"
#include "io/file_sink.h"
#include "io/file_source.h"
#include "stream/any_reader.h"
#include "stream/mojang_writer.h"
#include "stream/qrx_writer.h"
#include "stream/sponge_writer.h"

namespace {

using namespace quarrix;
using bench::Clock;
using bench::die;
using bench::seconds;
using bench::write_in_batches;

struct Digest {
    std::uint64_t bytes = 0;
    std::uint64_t hash = 0xcbf29ce484222325ull;
};

class HashingSink final : public ByteSink {
public:
    explicit HashingSink(Digest& d) : d_(d) {}
    IoResult<Unit> write(const std::uint8_t* data, std::size_t n) override {
        for (std::size_t i = 0; i < n; ++i) d_.hash = (d_.hash ^ data[i]) * 0x100000001b3ull;
        d_.bytes += n;
        return Unit{};
    }
    IoResult<Unit> flush() override { return Unit{}; }

private:
    Digest& d_;
};

long peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

void report(const char* what, const std::string& name, double s, const Digest& d) {
    std::printf("%-8s %-40s %8.3f s %12" PRIu64 " bytes  hash %016" PRIx64 "  peak %ld MB\n", what, name.c_str(), s,
                d.bytes, d.hash, peak_rss_mb());
}

// Where --into puts the saved files; empty: into a hashing sink.
std::string into;

// A sink that counts and hashes what passes on to `next`.
class TeeSink final : public ByteSink {
public:
    TeeSink(Digest& d, std::unique_ptr<ByteSink> next) : hash_(d), next_(std::move(next)) {}
    IoResult<Unit> write(const std::uint8_t* data, std::size_t n) override {
        (void)hash_.write(data, n);
        return next_->write(data, n);
    }
    IoResult<Unit> flush() override { return next_->flush(); }
    IoResult<Unit> finish() override { return next_->finish(); }

private:
    HashingSink hash_;
    std::unique_ptr<ByteSink> next_;
};

template <class Make>
void save(const char* what, const std::string& name, const std::vector<Block>& blocks, Make make) {
    Digest d;
    auto t0 = Clock::now();
    if (into.empty()) {
        std::unique_ptr<SchematicOutputStream> w = make(std::make_unique<HashingSink>(d));
        write_in_batches(std::move(w), blocks);
    } else {
        // As the module saves: the writer borrows the chain, which is
        // finished (gzip trailer, file put in place) once the writer is done.
        auto file = replace_file_sink(into + "/" + name + "." + what);
        if (!file) die(file.error().message);
        auto chain = std::make_unique<TeeSink>(d, make_gzip_encoding_chain(std::move(file).value()));
        write_in_batches(make(borrow_sink(*chain)), blocks);
        if (auto f = chain->finish(); !f) die(f.error().message);
    }
    report(what, name, seconds(Clock::now() - t0), d);
}

void save_file(const std::string& path) {
    auto src = open_file_source(path);
    if (!src) die(src.error().message);
    auto in = AnySchematicInputStream::new_from_known(make_gzip_decoding_chain(std::move(src).value()));
    auto blocks = in->read_to_end_into_vec();
    if (!blocks) die(blocks.error());
    auto b = in->boundary();
    if (!b || !*b) die("no boundary");
    const Boundary box = **b;
    const std::string name = path.substr(path.rfind('/') + 1);
    save("qrx", name, *blocks, [&](auto sink) {
        return std::make_unique<QRXSchematicOutputStream>(std::move(sink), box, AxisOrder::XYZ);
    });
    save("sponge", name, *blocks, [&](auto sink) {
        return std::make_unique<SpongeSchematicOutputStream>(std::move(sink), box);
    });
    save("mojang", name, *blocks, [&](auto sink) {
        return std::make_unique<MojangSchematicOutputStream>(std::move(sink));
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--sponge-box") == 0) {
        const auto n = static_cast<std::int32_t>(std::atoi(argv[2]));
        const std::vector<Block> one = {Block{make_state(*BlockState::from_string("minecraft:stone")), {n - 1, n - 1, n - 1}}};
        save("sponge", std::to_string(n) + "^3 box, one block", one, [&](auto sink) {
            return std::make_unique<SpongeSchematicOutputStream>(std::move(sink), Boundary(0, 0, 0, n, n, n));
        });
        return 0;
    }
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--into") == 0) {
        into = argv[2];
        first = 3;
    }
    if (argc <= first) die("usage: save_bench [--into DIR] FILE... | save_bench --sponge-box N");
    for (int i = first; i < argc; ++i) save_file(argv[i]);
    return 0;
}
