// Writes the seed corpora of the fuzz targets: small valid fixtures of every
// format, built with the project's own writers, one folder per target.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "format_fixtures.h"

namespace fs = std::filesystem;
using namespace quarrix;
using fixtures::Bytes;
using fixtures::gzip;

namespace {

// Copies the characters of s byte for byte with no terminator, so a seed holds exactly the text.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Writes b as root/target/name, creating the target's folder first; an existing file of that name
// is overwritten.
void put(const fs::path& root, const std::string& target, const std::string& name, const Bytes& b) {
    fs::create_directories(root / target);
    std::ofstream f(root / target / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The reader targets take one option byte before the file.
Bytes with_option(std::uint8_t option, const Bytes& file) {
    // Puts the option byte first, so a target that reads data[0] as options sees the file from its
    // second byte on.
    Bytes out{option};
    out.insert(out.end(), file.begin(), file.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed-folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];

    // Each pair becomes one fuzz_block_state seed: the state text, a newline, then the difference
    // text, matching the split that target makes at the first newline.
    const char* states[][2] = {
        {"minecraft:stone", "+facing=north"},
        {"minecraft:oak_stairs[facing=east,half=top,waterlogged=false]", "minecraft:birch_stairs+half=bottom-waterlogged"},
        {"stone", ""},
        {"minecraft:air[a=b]", "-a"},
        {"  minecraft:chest [ facing = west ] ", "+ a = b , c = d - e , f"},
    };
    int i = 0;
    // Seeds are named s0, s1 and so on, in array order.
    for (auto& s : states) put(root, "fuzz_block_state", "s" + std::to_string(i++), text(std::string(s[0]) + "\n" + s[1]));

    const std::pair<const char*, Bytes> files[] = {
        {"qrx", fixtures::qrx_file()},
        {"sponge", fixtures::sponge_file()},
        {"mojang", fixtures::mojang_file()},
        {"mcedit", fixtures::mcedit_file()},
        {"mcedit_short_add", fixtures::mcedit_file(true, 3)},
    };
    for (const auto& [name, file] : files) {
        std::string reader = name;
        // Both MCEdit fixtures feed the single mcedit reader target, chosen by the name's prefix.
        if (reader.rfind("mcedit", 0) == 0) reader = "mcedit";
        // 0x00 serves the plain bytes; 0x83 sets bit 7, which puts a BufferedSource in front for
        // reader targets and asks for the boundary early in fuzz_detect, and its low bits change
        // the drive seed and give fuzz_detect batches of 4; the byte appears in decimal in the
        // name, e.g. sponge_131.
        for (std::uint8_t opt : {std::uint8_t{0x00}, std::uint8_t{0x83}}) {
            std::string tag = std::string(name) + "_" + std::to_string(opt);
            put(root, "fuzz_" + reader, tag, with_option(opt, file));
            put(root, "fuzz_detect", tag, with_option(opt, file));
        }
        // The gzip and chain targets take no option byte, so they get the compressed file itself.
        put(root, "fuzz_gzip", name, gzip(file));
        put(root, "fuzz_chain", name, gzip(file));
    }
    // A compressed empty input, so the chain reaches its end with no payload.
    put(root, "fuzz_gzip", "empty", gzip({}));
    return 0;
}
