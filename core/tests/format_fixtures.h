// Small files of every format, built with the project's writers (MCEdit by
// hand, as nothing writes it), for the detection, hostile-input and fuzz
// seed code. Everything here returns decompressed bytes unless named gzip.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/block_state.h"
#include "common/boundary.h"
#include "io/byte_source.h"
#include "io/gzip_chain.h"
#include "nbt/nbt_tree.h"
#include "nbt/nbt_writer.h"
#include "stream/mojang_writer.h"
#include "stream/qrx_writer.h"
#include "stream/sponge_writer.h"
#include "stream/stream.h"

namespace quarrix::fixtures {

using Bytes = std::vector<std::uint8_t>;

class VectorSink final : public ByteSink {
public:
    explicit VectorSink(Bytes* out) : out_(out) {}
    IoResult<Unit> write(const std::uint8_t* d, std::size_t n) override {
        out_->insert(out_->end(), d, d + n);
        return Unit{};
    }
    IoResult<Unit> flush() override { return Unit{}; }

private:
    Bytes* out_;
};

inline Bytes gzip(const Bytes& plain) {
    Bytes out;
    {
        auto chain = make_gzip_encoding_chain(std::make_unique<VectorSink>(&out));
        (void)chain->write(plain.data(), plain.size());
    }
    return out;
}

inline StateRef state(const std::string& text) { return make_state(*BlockState::from_string(text)); }

// A 4 x 3 x 5 box with gaps, air, repeated and property-carrying states, in
// XYZ order (z fastest), as every reader but QRX yields them.
inline const Boundary& box() {
    static const Boundary b(0, 0, 0, 4, 3, 5);
    return b;
}
inline std::vector<Block> blocks() {
    static const std::vector<StateRef> palette = {
        state("minecraft:stone"), state("minecraft:oak_stairs[facing=east,half=top,shape=straight]"),
        state("minecraft:glass"), state("minecraft:granite")};
    std::vector<Block> out;
    for (std::int32_t x = 0; x < box().d_x; ++x)
        for (std::int32_t y = 0; y < box().d_y; ++y)
            for (std::int32_t z = 0; z < box().d_z; ++z) {
                int k = (x * 7 + y * 3 + z * 5) % 6;
                if (k >= 4) continue;  // empty
                out.push_back(Block{palette[static_cast<std::size_t>(k)], BlockPosition{x, y, z}});
            }
    return out;
}

inline Bytes written(std::function<std::unique_ptr<SchematicOutputStream>(std::unique_ptr<ByteSink>)> make,
                     const std::vector<Block>& content) {
    Bytes out;
    auto w = make(std::make_unique<VectorSink>(&out));
    (void)w->write(content);
    (void)w->complete();
    w.reset();
    return out;
}

inline Bytes qrx_file() {
    return written([](std::unique_ptr<ByteSink> s) {
        return std::make_unique<QRXSchematicOutputStream>(std::move(s), box(), AxisOrder::XYZ);
    }, blocks());
}

inline Bytes mojang_file() {
    return written([](std::unique_ptr<ByteSink> s) {
        return std::make_unique<MojangSchematicOutputStream>(std::move(s));
    }, blocks());
}

inline Bytes sponge_file() {
    return written([](std::unique_ptr<ByteSink> s) {
        return std::make_unique<SpongeSchematicOutputStream>(std::move(s), box());
    }, blocks());
}

// MCEdit arrays in YZX order: ids 1 (stone), 5:2 (birch planks), 20 (glass),
// 0 (empty), plus one id above 255 through AddBlocks.
inline nbt::Compound mcedit_tree(bool with_add_blocks = true, std::size_t add_blocks_len = 0) {
    const std::int16_t w = 3, h = 2, l = 4;
    const std::size_t volume = static_cast<std::size_t>(w * h * l);
    std::vector<std::int8_t> ids(volume), data(volume);
    for (std::size_t i = 0; i < volume; ++i) {
        static const std::int8_t cycle[] = {1, 5, 20, 0, 1};
        ids[i] = cycle[i % 5];
        data[i] = ids[i] == 5 ? 2 : 0;
    }
    nbt::Compound c;
    c.insert("Width", nbt::Tag{w});
    c.insert("Height", nbt::Tag{h});
    c.insert("Length", nbt::Tag{l});
    c.insert("Materials", nbt::Tag{std::string("Alpha")});
    c.insert("Blocks", nbt::Tag{ids});
    c.insert("Data", nbt::Tag{data});
    if (with_add_blocks) {
        std::vector<std::int8_t> add(add_blocks_len ? add_blocks_len : (volume + 1) / 2, 0);
        c.insert("AddBlocks", nbt::Tag{add});
    }
    return c;
}

inline Bytes mcedit_file(bool with_add_blocks = true, std::size_t add_blocks_len = 0) {
    auto r = nbt::serialize_nbt(mcedit_tree(with_add_blocks, add_blocks_len));
    return r ? std::move(*r) : Bytes{};
}

// "pos text" lines of blocks, for comparisons that print well.
inline std::vector<std::string> describe(const std::vector<Block>& blocks) {
    std::vector<std::string> out;
    out.reserve(blocks.size());
    for (const auto& b : blocks) out.push_back(b.position.to_string() + " " + b.state->to_string());
    return out;
}

}  // namespace quarrix::fixtures
