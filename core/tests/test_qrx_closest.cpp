// The QRX writer's choice of definitions against a plain walk over its
// palette: the same bytes wherever the closest entry's difference reads back
// with the state's text form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cpu_time.h"
#include "io/bytes_source.h"
#include "io/file_source.h"
#include "io/gzip_chain.h"
#include "stream/any_reader.h"
#include "stream/qrx_palette.h"
#include "stream/qrx_reader.h"
#include "stream/qrx_writer.h"

using namespace quarrix;
using Bytes = std::vector<std::uint8_t>;

namespace {

void put_var_int(Bytes& out, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    for (; u >= 0x80; u >>= 7) out.push_back(static_cast<std::uint8_t>((u & 0x7F) | 0x80));
    out.push_back(static_cast<std::uint8_t>(u));
}
void put_string(Bytes& out, const std::string& s) {
    put_var_int(out, static_cast<std::int32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// BlockState::difference's length, step by step as the text is built.
std::size_t difference_length(const BlockState& base, const BlockState& target) {
    std::size_t n = base.name_ref() == target.name_ref() ? 0 : target.name_ref().size();
    const Properties& b = base.property_list();
    const Properties& t = target.property_list();
    for (const auto& [k, v] : t) {
        auto first = std::find_if(b.begin(), b.end(), [&](const auto& p) { return p.first == k; });
        if (first == b.end() || first->second != v) n += k.size() + v.size() + 2;
    }
    for (const auto& [k, v] : b)
        if (std::none_of(t.begin(), t.end(), [&](const auto& p) { return p.first == k; })) n += k.size() + 1;
    return n;
}

// The writer as the format first gave it: every new state after the first
// as its difference from the earliest of the shortest entries, whether or
// not it reads back. Boxes in XYZ order.
class PlainWalkWriter {
public:
    explicit PlainWalkWriter(const Boundary& box) : box_(box) {
        bytes = {0xC2, 0xA8, 0xAD, 0xC2, 0xA5, 0xAA, 0x14, 0x01};
        for (std::int32_t v : {box.min_x, box.min_y, box.min_z}) put_var_int(bytes, v);
        for (std::int32_t v : {box.min_x + box.d_x - 1, box.min_y + box.d_y - 1, box.min_z + box.d_z - 1})
            put_var_int(bytes, v);
        bytes.push_back(0);
    }
    void write(std::span<const Block> blocks) {
        std::size_t i = 0;
        while (i < blocks.size()) {
            const std::uint64_t idx = index(blocks[i].position);
            if (idx > cursor_) emit(BlockState::air_arc(), static_cast<std::int32_t>(idx - cursor_));
            cursor_ = idx;
            std::size_t j = i + 1;
            while (j < blocks.size() && (blocks[j].state == blocks[i].state || *blocks[j].state == *blocks[i].state) &&
                   index(blocks[j].position) == cursor_ + (j - i))
                ++j;
            emit(blocks[i].state, static_cast<std::int32_t>(j - i));
            cursor_ += j - i;
            i = j;
        }
    }
    Bytes bytes;

private:
    std::uint64_t index(const BlockPosition& p) const {
        return (std::uint64_t(p.x - box_.min_x) * box_.d_y + std::uint64_t(p.y - box_.min_y)) * box_.d_z +
               std::uint64_t(p.z - box_.min_z);
    }
    void emit(const StateRef& s, std::int32_t run) {
        std::int32_t key;
        if (auto it = keys_.find(s); it != keys_.end()) {
            key = it->second;
        } else {
            key = static_cast<std::int32_t>(2 * entries_.size() + 2);
            if (entries_.empty()) {
                bytes.insert(bytes.end(), {0x00, 0x00});
                put_string(bytes, s->to_string());
            } else {
                std::size_t best = 0, best_len = SIZE_MAX;
                for (std::size_t e = 0; e < entries_.size(); ++e) {
                    const std::size_t len = difference_length(*entries_[e], *s);
                    if (len < best_len) best = e, best_len = len;
                }
                const std::string text = entries_[best]->difference(*s);
                EXPECT_EQ(text.size(), best_len) << text;
                bytes.push_back(0x01);
                put_var_int(bytes, static_cast<std::int32_t>(2 * best + 2));
                put_string(bytes, text);
            }
            keys_.emplace(s, key);
            entries_.push_back(s);
        }
        if (run >= 2) {
            put_var_int(bytes, key + 1);
            put_var_int(bytes, run);
        } else {
            put_var_int(bytes, key);
        }
    }

    Boundary box_;
    std::uint64_t cursor_ = 0;
    std::unordered_map<StateRef, std::int32_t, StateRefHash, StateRefEq> keys_;
    std::vector<StateRef> entries_;  // in the order defined: entry i has the key 2 i + 2
};

class MemorySink final : public ByteSink {
public:
    explicit MemorySink(Bytes& out) : out_(out) {}
    IoResult<Unit> write(const std::uint8_t* d, std::size_t n) override {
        out_.insert(out_.end(), d, d + n);
        return Unit{};
    }
    IoResult<Unit> flush() override { return Unit{}; }

private:
    Bytes& out_;
};

// Both writers over the same lists of blocks (4096 a list, as a save cuts
// them); the writer's error text, if it refuses one.
std::string write_both(const Boundary& box, const std::vector<Block>& blocks, Bytes& ours, Bytes& plain) {
    QRXSchematicOutputStream w(std::make_unique<MemorySink>(ours), box, AxisOrder::XYZ);
    PlainWalkWriter p(box);
    for (std::size_t i = 0; i < blocks.size(); i += BATCH_SIZE) {
        std::span<const Block> part(blocks.data() + i, std::min(BATCH_SIZE, blocks.size() - i));
        auto r = w.write(part);
        if (!r) return r.error();
        p.write(part);
    }
    auto c = w.complete();  // writes the header of a structure without blocks
    plain = std::move(p.bytes);
    return c ? "" : c.error();
}

// The blocks of a decompressed QRX file as (position, text form).
std::vector<std::pair<BlockPosition, std::string>> read_back(const Bytes& bytes, std::string& error) {
    QRXSchematicInputStream r(std::make_unique<BytesSource>(bytes));
    std::vector<std::pair<BlockPosition, std::string>> out;
    auto all = r.read_to_end_into_vec();
    if (!all) {
        error = all.error();
        return out;
    }
    for (const auto& b : *all) out.emplace_back(b.position, b.state->to_string());
    return out;
}

std::vector<std::pair<BlockPosition, std::string>> text_forms(const std::vector<Block>& blocks) {
    std::vector<std::pair<BlockPosition, std::string>> out;
    for (const auto& b : blocks)
        if (!b.state->is_air()) out.emplace_back(b.position, b.state->to_string());
    return out;
}

// The palette definitions of a decompressed QRX file, in order.
struct Definition {
    std::int32_t base;  // 0 for a full definition
    std::string text;
    bool operator==(const Definition&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Definition& d) {
    return os << "{" << d.base << ", \"" << d.text << "\"}";
}
std::vector<Definition> definitions(const Bytes& b) {
    std::size_t at = 8;
    auto var_int = [&] {
        std::uint32_t v = 0;
        for (int shift = 0;; shift += 7) {
            const std::uint8_t byte = b.at(at++);
            v |= std::uint32_t(byte & 0x7F) << shift;
            if (!(byte & 0x80)) return static_cast<std::int32_t>(v);
        }
    };
    for (int i = 0; i < 6; ++i) var_int();
    ++at;  // the axis order
    std::vector<Definition> out;
    while (at < b.size()) {
        const std::int32_t command = var_int();
        if (command == 0 || command == 1) {
            const std::int32_t base = var_int();
            const auto n = static_cast<std::size_t>(var_int());
            out.push_back({command == 0 ? 0 : base, std::string(b.begin() + at, b.begin() + at + n)});
            at += n;
        } else if (command & 1) {
            var_int();
        }
    }
    return out;
}

StateRef state(const std::string& name, Properties pairs = {}) { return make_state(BlockState(name, pairs)); }

std::vector<const QrxPalette::Node*> in_order(const QrxPalette& palette) {
    std::vector<const QrxPalette::Node*> out;
    for (const auto& e : palette.entries()) out.push_back(&e);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->second.place < b->second.place; });
    return out;
}

// The entry a plain walk in order picks: the shortest difference, ties to the earliest.
const QrxPalette::Node* walk_choice(const QrxPalette& palette, const BlockState& s, bool same_name) {
    const QrxPalette::Node* want = nullptr;
    std::size_t want_len = 0;
    for (const QrxPalette::Node* e : in_order(palette)) {
        if (same_name && e->first->name_ref() != s.name_ref()) continue;
        const std::size_t len = difference_length(*e->first, s);
        if (!want || len < want_len) want = e, want_len = len;
    }
    return want;
}

bool all_samples() { return std::getenv("QUARRIX_ALL_SAMPLES") != nullptr; }

// Every real sample that a reader takes, with its boundary and blocks; files
// over 256 KB only with QUARRIX_ALL_SAMPLES=1.
template <typename Fn>
void for_each_sample(Fn&& fn) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(QUARRIX_SAMPLES_DIR)) {
        if (!e.is_regular_file() || e.path().extension() == ".md") continue;
        if (!all_samples() && e.file_size() > 256 * 1024) continue;
        auto src = open_file_source(e.path().string());
        ASSERT_TRUE(src.ok());
        auto in = AnySchematicInputStream::new_from_known(make_gzip_decoding_chain(std::move(src).value()));
        auto box = in->boundary();
        if (!box || !box->has_value()) continue;  // a file no reader takes
        auto blocks = in->read_to_end_into_vec();
        if (!blocks) continue;
        fn(e.path(), **box, *blocks);
    }
}

}  // namespace

TEST(QrxClosestBase, DefinitionsByTable) {
    // The closest entry's difference whenever the state comes back with the
    // same name and pairs, in whatever order; another text only where not.
    const auto stone = state("minecraft:stone");
    struct Case {
        const char* name;
        std::vector<StateRef> states;
        std::vector<Definition> definitions;
    } cases[] = {
        {"a changed pair, kept pairs before it",
         {state("minecraft:stairs", {{"facing", "east"}, {"half", "top"}}),
          state("minecraft:stairs", {{"facing", "north"}, {"half", "top"}})},
         {{0, "minecraft:stairs[facing=east,half=top]"}, {2, "+facing=north"}}},
        {"a changed pair among three",
         {state("minecraft:chest", {{"facing", "north"}, {"type", "single"}, {"waterlogged", "false"}}),
          state("minecraft:chest", {{"facing", "south"}, {"type", "single"}, {"waterlogged", "false"}})},
         {{0, "minecraft:chest[facing=north,type=single,waterlogged=false]"}, {2, "+facing=south"}}},
        {"the same pairs in another order",
         {state("minecraft:wall", {{"a", "1"}, {"b", "2"}}), state("minecraft:wall", {{"b", "2"}, {"a", "1"}})},
         {{0, "minecraft:wall[a=1,b=2]"}, {2, ""}}},
        {"a first state whose pairs are not sorted",
         {state("minecraft:chest", {{"waterlogged", "false"}, {"facing", "north"}})},
         {{0, "minecraft:chest[facing=north,waterlogged=false]"}}},
        {"a name the full text cannot carry: its helper stays",
         {state("mymod:pipe", {{"axis", "y"}})},
         {{0, "mymod:pipe"}, {2, "+axis=y"}}},
        {"a repeated key the closest entry would lose: its helper stays",
         {stone, state("x", {{"a", "1"}}), state("x", {{"a", "1"}, {"a", "2"}})},
         {{0, "minecraft:stone"}, {2, "x+a=1"}, {0, "x"}, {6, "+a=1,a=2"}}},
        {"equally close bases: the earliest",
         {state("minecraft:x", {{"a", "1"}}), state("minecraft:x", {{"a", "2"}}), state("minecraft:x", {{"a", "3"}}),
          state("minecraft:x", {{"a", "4"}}), state("minecraft:x", {{"a", "5"}})},
         {{0, "minecraft:x[a=1]"}, {2, "+a=2"}, {2, "+a=3"}, {2, "+a=4"}, {2, "+a=5"}}},
        {"a value with a sign: in full",
         {stone, state("minecraft:water", {{"level", "-1"}})},
         {{0, "minecraft:stone"}, {0, "minecraft:water[level=-1]"}}},
        {"a value with a sign: from an entry that holds it",
         {stone, state("minecraft:water", {{"level", "-1"}, {"aaaaaaaa", "1"}, {"bbbbbbbb", "2"}}),
          state("mymod:w", {{"level", "-1"}})},
         {{0, "minecraft:stone"},
          {0, "minecraft:water[aaaaaaaa=1,bbbbbbbb=2,level=-1]"},
          {4, "mymod:w-aaaaaaaa,bbbbbbbb"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Block> blocks;
        for (std::size_t i = 0; i < c.states.size(); ++i)
            blocks.push_back(Block{c.states[i], BlockPosition{0, 0, static_cast<std::int32_t>(i)}});
        const Boundary box(0, 0, 0, 1, 1, static_cast<std::int32_t>(blocks.size()));
        Bytes ours, plain;
        ASSERT_EQ(write_both(box, blocks, ours, plain), "");
        EXPECT_EQ(definitions(ours), c.definitions);
        std::string error;
        EXPECT_EQ(read_back(ours, error), text_forms(blocks));
        EXPECT_EQ(error, "");
    }
}

TEST(QrxClosestBase, IndexMatchesThePlainWalk) {
    // Palettes of distinct states with many equally short bases, past
    // several growths of the map: the same bytes as the plain walk.
    struct Shape {
        const char* name;
        std::vector<std::string> names;
        std::vector<std::string> keys;
        bool all_keys;  // every state holds every key, else a random few
        std::size_t values;
        std::size_t count;
    } shapes[] = {
        {"one name, two keys", {"minecraft:block"}, {"level", "waterlogged"}, true, 40, 1200},
        {"many names sharing pairs", {}, {"facing", "half", "shape", "waterlogged"}, true, 4, 1200},
        {"short names, keys come and go", {"minecraft:stone", "a", "b", "cc", "dd", "e:f"},
         {"a", "b", "c", "d", "e", "f", "g", "h"}, false, 3, 1200},
        {"six keys, states far apart", {"minecraft:a", "b"}, {"a", "b", "c", "d", "e", "f"}, true, 6, 1200},
        {"more keys than the subsets cover", {"minecraft:wall", "w", "minecraft:x"},
         {"east", "north", "south", "up", "waterlogged", "west", "k", "l"}, true, 2, 700},
    };
    const std::vector<std::string> value_texts = {"0", "1", "22", "a", "bb", "c", "dd", "333", "e", "ff"};
    for (auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        if (shape.names.empty())
            for (int i = 0; i < 30; ++i) shape.names.push_back("minecraft:n" + std::to_string(i));
        std::mt19937 rng(7);
        auto value = [&](std::size_t i) {
            return i < value_texts.size() ? value_texts[i] : "v" + std::to_string(i);
        };
        std::vector<StateRef> states = {state("minecraft:stone")};
        std::unordered_set<StateRef, StateRefHash, StateRefEq> seen(states.begin(), states.end());
        while (states.size() < shape.count) {
            std::vector<std::string> keys = shape.keys;
            std::shuffle(keys.begin(), keys.end(), rng);
            if (!shape.all_keys) keys.resize(rng() % 5);
            Properties pairs;
            for (const auto& k : keys) pairs.emplace_back(k, value(rng() % shape.values));
            auto s = state(shape.names[rng() % shape.names.size()], pairs);
            if (seen.insert(s).second) states.push_back(s);
        }
        std::vector<Block> blocks;
        for (std::size_t i = 0; i < states.size(); ++i)
            blocks.push_back(Block{states[i], BlockPosition{0, static_cast<std::int32_t>(i / 100),
                                                            static_cast<std::int32_t>(i % 100)}});
        const Boundary box(0, 0, 0, 1, static_cast<std::int32_t>(states.size() / 100 + 1), 100);
        Bytes ours, plain;
        ASSERT_EQ(write_both(box, blocks, ours, plain), "");
        EXPECT_EQ(ours, plain);
    }
}

TEST(QrxClosestBase, PaletteSearchIsThePlainWalksChoice) {
    // Before each state joins the palette, its closest entry (and its
    // closest of the same name) is the one a walk over the entries in the
    // order they joined picks: the earliest of the shortest. Repeated keys
    // and any number of keys.
    struct Shape {
        const char* name;
        std::size_t names, keys, most_keys, values;
        unsigned repeat_in;  // one state in this many repeats a key
        std::size_t count;
    } shapes[] = {
        {"few keys, repeats", 3, 3, 3, 4, 3, 1200},
        {"keys come and go", 5, 8, 5, 3, 5, 1200},
        {"six keys", 2, 6, 6, 5, 8, 1200},
        {"nine keys", 2, 9, 9, 3, 10, 1200},
        {"many keys", 2, 30, 26, 2, 10, 600},
    };
    const std::vector<std::string> texts = {"a", "bb", "c", "ddd", "1", "22", "e", "f"};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::mt19937 rng(5);
        QrxPalette palette(SIZE_MAX);  // the index alone, whatever it takes
        std::unordered_set<StateRef, StateRefHash, StateRefEq> seen;
        std::int32_t key = 2;
        for (int tries = 0; palette.size() < shape.count && tries < 20000; ++tries) {
            std::vector<std::string> keys;
            for (std::size_t k = 0; k < shape.keys; ++k) keys.push_back(texts[k % texts.size()] + std::to_string(k));
            std::shuffle(keys.begin(), keys.end(), rng);
            keys.resize(shape.most_keys == shape.keys ? shape.keys : rng() % (shape.most_keys + 1));
            Properties pairs;
            for (const auto& k : keys) pairs.emplace_back(k, texts[rng() % shape.values]);
            if (!pairs.empty() && rng() % shape.repeat_in == 0)
                pairs.emplace_back(pairs[rng() % pairs.size()].first, texts[rng() % shape.values]);
            std::shuffle(pairs.begin(), pairs.end(), rng);
            auto s = state("n" + std::to_string(rng() % shape.names), pairs);
            if (!seen.insert(s).second) continue;
            for (bool same_name : {false, true}) {
                const QrxPalette::Node* want = walk_choice(palette, *s, same_name);
                const QrxPalette::Node* got = palette.closest(*s, same_name);
                ASSERT_EQ(got, want) << s->debug_string() << (same_name ? " (same name)" : "") << " after "
                                     << palette.size() << ": " << (got ? got->first->to_string() : "none")
                                     << " against " << (want ? want->first->to_string() : "none");
            }
            palette.add(s, key);
            key += 2;
        }
        EXPECT_EQ(palette.size(), shape.count);
    }
}

TEST(QrxClosestBase, RealSamplesWriteThePlainWalksBytes) {
    // Real files: QRX bytes within 1 % of the plain walk's, the very same
    // bytes where the plain walk's read back, and the same blocks read back.
    // Files over 256 KB or with more than 3000 states are left to
    // QUARRIX_ALL_SAMPLES=1 (the plain walk is slow on them).
    if (!std::filesystem::is_directory(QUARRIX_SAMPLES_DIR)) GTEST_SKIP() << "no samples";
    const bool all = all_samples();
    int files = 0;
    for_each_sample([&](const std::filesystem::path& path, const Boundary& box, const std::vector<Block>& blocks) {
        std::unordered_set<StateRef, StateRefHash, StateRefEq> distinct;
        for (const auto& b : blocks) distinct.insert(b.state);
        if (!all && distinct.size() > 3000) return;
        SCOPED_TRACE(path.string());
        Bytes ours, plain;
        ASSERT_EQ(write_both(box, blocks, ours, plain), "");
        EXPECT_LE(ours.size() * 100, plain.size() * 101) << ours.size() << " against " << plain.size();
        std::string error, plain_error;
        const auto want = text_forms(blocks);
        EXPECT_EQ(read_back(ours, error), want);
        EXPECT_EQ(error, "");
        if (read_back(plain, plain_error) == want && plain_error.empty()) {
            EXPECT_EQ(ours, plain);
        }
        if (all) std::printf("%-45s %9zu bytes, plain walk %9zu\n", path.filename().c_str(), ours.size(), plain.size());
        ++files;
    });
    EXPECT_GT(files, 20);
}

TEST(QrxClosestBase, SearchStaysWithinItsBudget) {
    // Palettes that defeat the index (values that all differ, keys that come
    // and go, more keys than it covers): each search makes no more than its
    // budget of comparisons and still returns an entry, of the state's name
    // when asked. With a budget of one comparison, the earliest of the name.
    struct Shape {
        const char* name;
        std::size_t keys, held, values;  // values 0: every state its own
    } shapes[] = {
        {"eight keys, all values differ", 8, 8, 0},
        {"twenty of thirty-two keys", 32, 20, 3},
        {"forty keys", 40, 40, 2},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::mt19937 rng(3);
        QrxPalette palette, tiny(1);
        std::int32_t key = 2;
        std::size_t most = 0;
        for (int j = 0; j < 3000; ++j) {
            std::vector<std::string> keys;
            for (std::size_t k = 0; k < shape.keys; ++k) keys.push_back("k" + std::to_string(k));
            std::shuffle(keys.begin(), keys.end(), rng);
            keys.resize(shape.held);
            Properties pairs;
            for (const auto& k : keys)
                pairs.emplace_back(k, shape.values ? std::to_string(rng() % shape.values) : std::to_string(j));
            auto s = state(j % 7 ? "minecraft:a" : "minecraft:b", pairs);
            if (palette.find(s)) continue;
            for (bool same_name : {false, true}) {
                const QrxPalette::Node* got = palette.closest(*s, same_name);
                most = std::max(most, palette.comparisons());
                ASSERT_LE(palette.comparisons(), QrxPalette::SEARCH_BUDGET);
                const QrxPalette::Node* first = tiny.closest(*s, same_name);
                const bool none = palette.empty() || (same_name && j == 1);  // the first of its name
                ASSERT_EQ(got == nullptr, none);
                ASSERT_EQ(first == nullptr, none);
                if (none) continue;
                if (same_name) {
                    EXPECT_EQ(got->first->name_ref(), s->name_ref());
                }
                EXPECT_EQ(first->second.key, s->name_ref() == "minecraft:a" && j > 1 ? 4 : 2);
            }
            palette.add(s, key);
            tiny.add(s, key);
            key += 2;
        }
        // The budget is what bounds these searches.
        EXPECT_GT(most, QrxPalette::SEARCH_BUDGET / 2);
    }
}

namespace {

// How much slower this build runs than a plain one.
#if defined(__SANITIZE_ADDRESS__)
constexpr double SLOWDOWN = 6;
#else
constexpr double SLOWDOWN = 1;
#endif

// `keys` keys k0, k1, ..., each given `times` times: first the value `first`,
// then the value `later`.
StateRef repeated(std::size_t keys, int times, const std::string& first, const std::string& later) {
    Properties pairs;
    for (std::size_t k = 0; k < keys; ++k)
        for (int t = 0; t < times; ++t) pairs.emplace_back("k" + std::to_string(k), t == 0 ? first : later);
    return state("minecraft:block", pairs);
}

}  // namespace

TEST(QrxClosestBase, SearchWorkStaysWithinItsBudget) {
    // States that defeated the count of steps: keys given twice, whose
    // choices of values a search tried without counting them (2^24 for 24
    // keys), and tens of thousands of pairs, measured pair against pair.
    // Both searches for the state and adding it take at most 0.1 ms for the
    // repeated keys and 40 ms for the pairs in a plain build, where they took
    // 1 to 40 s and 6 s: the limits are over 20 times the cost, and several
    // times below what they took.
    struct Case {
        const char* name;
        std::vector<StateRef> palette;
        StateRef target;
        double limit;  // seconds of processor time in a plain build
    } cases[] = {
        // The target's short values save less than the long one it shares
        // with the entry, so that cost cuts off none of its choices.
        {"22 keys given twice", {repeated(22, 2, "aaaaaaaa", "0")}, repeated(22, 2, "aaaaaaaa", "1"), 0.02},
        {"23 keys given twice", {repeated(23, 2, "aaaaaaaa", "0")}, repeated(23, 2, "aaaaaaaa", "1"), 0.02},
        {"24 keys given twice", {repeated(24, 2, "aaaaaaaa", "0")}, repeated(24, 2, "aaaaaaaa", "1"), 0.02},
        {"20 keys given twice", {repeated(20, 2, "aaaaaaaa", "0")}, repeated(20, 2, "aaaaaaaa", "1"), 0.02},
        {"70 keys given twice, 24 of them shared",
         {state("minecraft:stone"), repeated(24, 2, "aaaaaaaa", "0")},
         repeated(70, 2, "aaaaaaaa", "1"),
         0.02},
        {"40000 pairs",
         {state("minecraft:stone"), repeated(40000, 1, "0", "")},
         repeated(40000, 1, "1", ""),
         1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QrxPalette palette;
        std::int32_t key = 2;
        for (const StateRef& s : c.palette) {
            palette.add(s, key);
            key += 2;
        }
        const double start = quarrix::testing::cpu_seconds();
        for (bool same_name : {false, true}) {
            const QrxPalette::Node* got = palette.closest(*c.target, same_name);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->first->name_ref(), "minecraft:block");
            EXPECT_LE(palette.comparisons(), QrxPalette::SEARCH_BUDGET);
        }
        palette.add(c.target, key);
        EXPECT_LT(quarrix::testing::cpu_seconds() - start, c.limit * SLOWDOWN);
    }
}

namespace {

// Feeds states in the order given to a palette within the budget and to one
// without; both must pick the same entry for each (and the same of its
// name). Returns the most comparisons a search without budget made.
std::size_t expect_budget_keeps_the_choice(const std::vector<StateRef>& states) {
    QrxPalette bounded, unbounded(SIZE_MAX);
    std::size_t most = 0;
    std::int32_t key = 2;
    for (const StateRef& s : states) {
        if (bounded.find(s)) continue;
        for (bool same_name : {false, true}) {
            const QrxPalette::Node* got = bounded.closest(*s, same_name);
            const QrxPalette::Node* want = unbounded.closest(*s, same_name);
            most = std::max(most, unbounded.comparisons());
            EXPECT_LE(bounded.comparisons(), QrxPalette::SEARCH_BUDGET);
            if ((got ? got->second.key : 0) != (want ? want->second.key : 0)) {
                ADD_FAILURE() << s->to_string() << (same_name ? " (same name)" : "") << ": "
                              << (got ? got->first->to_string() : "none") << " against "
                              << (want ? want->first->to_string() : "none");
                return most;
            }
        }
        bounded.add(s, key);
        unbounded.add(s, key);
        key += 2;
    }
    return most;
}

}  // namespace

TEST(QrxClosestBase, BudgetKeepsTheExactChoiceOnRealPalettes) {
    // The palettes of real files (all of them with QUARRIX_ALL_SAMPLES=1), in
    // the order a save meets their states, and the palette benchmark's.
    std::vector<StateRef> levels;
    for (int j = 0; j < 48000; ++j)
        levels.push_back(state("minecraft:block_" + std::to_string(j % 97),
                               {{"level", std::to_string(j + 1)}, {"waterlogged", j % 2 ? "true" : "false"}}));
    expect_budget_keeps_the_choice(levels);

    if (!std::filesystem::is_directory(QUARRIX_SAMPLES_DIR)) GTEST_SKIP() << "no samples";
    std::size_t most = 0;
    for_each_sample([&](const std::filesystem::path& path, const Boundary& b, const std::vector<Block>& blocks) {
        SCOPED_TRACE(path.string());
        // Air comes in at the first gap, as the writer fills it.
        std::vector<StateRef> states;
        std::uint64_t next = 0;
        for (const auto& block : blocks) {
            const BlockPosition& p = block.position;
            const std::uint64_t idx = (std::uint64_t(p.x - b.min_x) * b.d_y + std::uint64_t(p.y - b.min_y)) * b.d_z +
                                      std::uint64_t(p.z - b.min_z);
            if (idx > next) states.push_back(BlockState::air_arc());
            states.push_back(block.state);
            next = idx + 1;
        }
        const std::size_t used = expect_budget_keeps_the_choice(states);
        if (all_samples()) std::printf("%-45s at most %zu comparisons\n", path.filename().c_str(), used);
        most = std::max(most, used);
    });
    if (all_samples()) std::printf("real samples: at most %zu comparisons\n", most);
}

namespace {

// `count` states of one name, each with `keys` keys of its own.
std::vector<StateRef> own_keys(std::size_t count, std::size_t keys, const std::string& name = "minecraft:thing") {
    std::vector<StateRef> out;
    for (std::size_t j = 0; j < count; ++j) {
        Properties pairs;
        for (std::size_t i = 0; i < keys; ++i) pairs.emplace_back("k" + std::to_string(j) + "_" + std::to_string(i), "v");
        out.push_back(state(name.empty() ? "minecraft:n" + std::to_string(j) : name, pairs));
    }
    return out;
}

}  // namespace

TEST(QrxClosestBase, SearchWorkFollowsWhatTheStateShares) {
    // States that share no key with any entry, or only a key whose value
    // none holds: a search takes a few steps however large the palette,
    // where it used to rank every group until the budget was spent, and
    // still picks the plain walk's entry.
    std::vector<StateRef> shared_and_own;
    for (int j = 0; j < 6000; ++j)
        shared_and_own.push_back(state("minecraft:thing", {{"k", std::to_string(j)}, {"own" + std::to_string(j), "v"}}));
    struct Case {
        const char* name;
        std::vector<StateRef> states;
        std::size_t steps;
    } cases[] = {
        {"a key of its own", own_keys(6000, 1), 64},
        {"two keys of their own", own_keys(6000, 2), 64},
        {"a key and a name of its own", own_keys(6000, 1, ""), 64},
        {"a shared key of values all differ, and a key of its own", shared_and_own, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QrxPalette palette;
        std::size_t most = 0;
        std::int32_t key = 2;
        for (std::size_t j = 0; j < c.states.size(); ++j) {
            const StateRef& s = c.states[j];
            for (bool same_name : {false, true}) {
                const QrxPalette::Node* got = palette.closest(*s, same_name);
                most = std::max(most, palette.comparisons());
                if (j + 3 < c.states.size()) continue;
                const QrxPalette::Node* want = walk_choice(palette, *s, same_name);
                EXPECT_EQ(got, want) << s->to_string() << (same_name ? " (same name)" : "");
            }
            palette.add(s, key);
            key += 2;
        }
        EXPECT_LE(most, c.steps);
    }
}

namespace {

bool reads_back_from(const BlockState& base, const BlockState& s) {
    auto updated = base.update(base.difference(s));
    return updated && same_text_form(*updated, s);
}

// CPU seconds that writing the states, one block each, takes.
double seconds_to_write(const std::vector<StateRef>& states) {
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < states.size(); ++i)
        blocks.push_back(Block{states[i], BlockPosition{0, 0, static_cast<std::int32_t>(i)}});
    const Boundary box(0, 0, 0, 1, 1, static_cast<std::int32_t>(blocks.size()));
    Bytes bytes;
    const double start = quarrix::testing::cpu_seconds();
    {
        QRXSchematicOutputStream w(std::make_unique<MemorySink>(bytes), box, AxisOrder::XYZ);
        for (std::size_t i = 0; i < blocks.size(); i += BATCH_SIZE) {
            auto r = w.write(std::span<const Block>(blocks.data() + i, std::min(BATCH_SIZE, blocks.size() - i)));
            EXPECT_TRUE(r.ok());
        }
        EXPECT_TRUE(w.complete().ok());
    }
    const double took = quarrix::testing::cpu_seconds() - start;
    std::string error;
    EXPECT_EQ(read_back(bytes, error), text_forms(blocks));
    EXPECT_EQ(error, "");
    return took;
}

}  // namespace

TEST(QrxClosestBase, PlanningAStateStaysWithinItsBudget) {
    // States whose closest entry's difference does not read back, so that
    // other bases are offered: every earlier entry holds the pair that no
    // difference can add, and used to be offered, each text built and
    // parsed (seconds for a few thousand states, growing with the square).
    // Keys of their own ranked every group until the budget was spent.
    // Within the budget, each takes a few milliseconds in a plain build.
    std::vector<StateRef> signed_after, far_holders, apart;
    for (int j = 0; j < 3000; ++j)
        signed_after.push_back(state("minecraft:thing", {{"u", "a-b"}, {"w", "x-" + std::to_string(j)}}));
    // Bases without the pair are closer than those with it, which hold a
    // long key of their own: the fallback has them all to choose from, and
    // each of them reads back.
    for (int j = 0; j < 3000; ++j) {
        far_holders.push_back(state("minecraft:thing", {{"w", std::to_string(j)}}));
        far_holders.push_back(state("minecraft:thing", {{"qqqqqqqqqqqqqqqq" + std::to_string(j), "0"},
                                                        {"u", "a-b"},
                                                        {"w", std::to_string(j + 100000)}}));
    }
    apart = own_keys(12000, 1);
    struct Case {
        const char* name;
        const std::vector<StateRef>& states;
        double limit;  // seconds of processor time in a plain build
    } cases[] = {
        {"a value no difference carries, then one of its own", signed_after, 0.15},
        {"closer bases lack what no difference carries", far_holders, 0.5},
        {"a key of its own", apart, 0.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(seconds_to_write(c.states), c.limit * SLOWDOWN);
    }
    // The second shape really takes the fallback, from an entry that holds the pair.
    EXPECT_FALSE(reads_back_from(*far_holders[0], *far_holders[3]));
    EXPECT_TRUE(reads_back_from(*far_holders[1], *far_holders[3]));
}

TEST(QrxClosestBase, FallbackIsTheShortestTextThatReadsBack) {
    // Values and names that no difference can carry: where the closest
    // entry's text does not read back, the definition is as short as the
    // shortest that does, from any entry or in full.
    const std::vector<std::string> names = {"minecraft:a", "minecraft:b", "m:c.d"};
    const std::vector<std::string> keys = {"k", "l", "mm"};
    const std::vector<std::string> values = {"0", "1", "x-1", "a+b", "22", "y,z"};
    std::mt19937 rng(11);
    std::vector<StateRef> defined;  // in key order
    std::unordered_set<StateRef, StateRefHash, StateRefEq> seen;
    Bytes bytes;
    QRXSchematicOutputStream w(std::make_unique<MemorySink>(bytes), Boundary(0, 0, 0, 1, 1, 400), AxisOrder::XYZ);
    std::size_t fallbacks = 0;
    std::int32_t at = 0;
    for (int i = 0; i < 400; ++i) {
        Properties pairs;
        for (const auto& k : keys)
            if (rng() % 3) pairs.emplace_back(k, values[rng() % values.size()]);
        auto s = state(names[rng() % names.size()], pairs);
        if (!seen.insert(s).second) continue;
        std::optional<std::size_t> want;
        bool closest_reads_back = false;
        std::size_t closest_len = SIZE_MAX;
        for (const StateRef& e : defined) {
            const std::size_t len = difference_length(*e, *s);
            if (len < closest_len) closest_len = len, closest_reads_back = reads_back_from(*e, *s);
            if (reads_back_from(*e, *s) && (!want || len < *want)) want = len;
        }
        auto full = BlockState::from_string(s->to_string());
        if (full && same_text_form(*full, *s) && (!want || s->to_string().size() < *want))
            want = s->to_string().size();
        const std::size_t before = bytes.empty() ? 0 : definitions(bytes).size();
        if (!w.write(std::vector<Block>{Block{s, BlockPosition{0, 0, at}}})) {
            EXPECT_FALSE(want) << s->to_string() << " refused";  // no text reads back
            continue;
        }
        ++at;
        const auto made = definitions(bytes);
        ASSERT_GT(made.size(), before);
        if (made.size() == before + 2) defined.push_back(state(s->name()));  // a helper entry
        defined.push_back(s);
        if (defined.size() == 1 || !want) continue;
        fallbacks += !closest_reads_back;
        EXPECT_EQ(made.back().text.size(), closest_reads_back ? closest_len : *want)
            << s->to_string() << " as " << made.back();
    }
    EXPECT_GT(fallbacks, 30u);
}
