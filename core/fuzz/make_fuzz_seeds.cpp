// Writes the seed corpora of the fuzz targets: small valid fixtures of every
// format, built with the project's own writers, one folder per target.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "io/byte_source.h"
#include "io/gzip_chain.h"

namespace fs = std::filesystem;
using namespace quarrix;

namespace {

using Bytes = std::vector<std::uint8_t>;

class VecSink final : public ByteSink {
public:
    explicit VecSink(Bytes* out) : out_(out) {}
    IoResult<Unit> write(const std::uint8_t* d, std::size_t n) override {
        out_->insert(out_->end(), d, d + n);
        return Unit{};
    }
    IoResult<Unit> flush() override { return Unit{}; }

private:
    Bytes* out_;
};

Bytes gzip(const Bytes& plain) {
    Bytes out;
    {
        auto chain = make_gzip_encoding_chain(std::make_unique<VecSink>(&out));
        if (!chain->write(plain.data(), plain.size())) std::abort();
    }
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void put(const fs::path& root, const std::string& target, const std::string& name, const Bytes& b) {
    fs::create_directories(root / target);
    std::ofstream f(root / target / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed-folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];

    const char* states[][2] = {
        {"minecraft:stone", "+facing=north"},
        {"minecraft:oak_stairs[facing=east,half=top,waterlogged=false]", "minecraft:birch_stairs+half=bottom-waterlogged"},
        {"stone", ""},
        {"minecraft:air[a=b]", "-a"},
        {"  minecraft:chest [ facing = west ] ", "+ a = b , c = d - e , f"},
    };
    int i = 0;
    for (auto& s : states) put(root, "fuzz_block_state", "s" + std::to_string(i++), text(std::string(s[0]) + "\n" + s[1]));

    put(root, "fuzz_gzip", "empty", gzip({}));
    put(root, "fuzz_gzip", "text", gzip(text("minecraft:stone minecraft:stone minecraft:stone")));
    return 0;
}
