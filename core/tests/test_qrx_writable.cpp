// States that some QRX definition carries must be written, and read back as
// themselves, however the palette's search spends its budget: names that no
// difference text can carry (a `-`, `.` or `/`, no namespace) among many
// states that share keys with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "format_fixtures.h"
#include "io/bytes_source.h"
#include "stream/qrx_reader.h"
#include "stream/qrx_writer.h"

using namespace quarrix;
using fixtures::Bytes;

namespace {

bool same_block(const BlockState& a, const BlockState& b) {
    Properties pa = a.property_list(), pb = b.property_list();
    std::sort(pa.begin(), pa.end());
    std::sort(pb.begin(), pb.end());
    return a.name_ref() == b.name_ref() && pa == pb;
}

// Writes one block of each state along z and reads the file back: the
// writer's or reader's message, or the first position that does not hold
// its state (by name and set of pairs); empty when all do.
std::string write_and_read_back(const std::vector<StateRef>& states) {
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < states.size(); ++i)
        blocks.push_back(Block{states[i], BlockPosition{0, 0, static_cast<std::int32_t>(i)}});
    Bytes bytes;
    {
        QRXSchematicOutputStream w(std::make_unique<fixtures::VectorSink>(&bytes),
                                   Boundary(0, 0, 0, 1, 1, static_cast<std::int32_t>(states.size())), AxisOrder::XYZ);
        if (auto r = w.write(blocks); !r) return r.error();
        if (auto c = w.complete(); !c) return c.error();
    }
    QRXSchematicInputStream reader(std::make_unique<BytesSource>(bytes));
    auto back = reader.read_to_end_into_vec();
    if (!back) return "read back: " + back.error();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i >= back->size()) return "read back only " + std::to_string(back->size()) + " blocks";
        const Block& got = (*back)[i];
        if (got.position != blocks[i].position || !same_block(*got.state, *blocks[i].state))
            return blocks[i].position.to_string() + " " + blocks[i].state->to_string() + " read back as " +
                   got.position.to_string() + " " + got.state->to_string();
    }
    if (back->size() > blocks.size()) return "read back " + std::to_string(back->size()) + " blocks";
    return "";
}

enum NameKind { VANILLA, DASH, DOT, SLASH, MODDED, BARE, NAME_KINDS };
const char* const NAME_KIND[] = {"vanilla", "with -", "with .", "with /", "modded", "without namespace"};
enum ValueKind { SMALL, UNIQUE, SIGNED, LONG, OWN_KEY, VALUE_KINDS };
const char* const VALUE_KIND[] = {"from a small pool", "unique", "with - or +", "long", "of a key of its own"};

struct Palette {
    std::vector<StateRef> states;
    std::size_t names[NAME_KINDS] = {};    // states of each kind of name
    std::size_t values[VALUE_KINDS] = {};  // pairs of each kind of value
};

// Up to `count` distinct states (fewer when the palette's pools run out),
// with a mix of kinds of names, keys and values of the palette's own. Values
// with `-` or `+` stand only under vanilla names, whose full text carries
// them: elsewhere no definition could.
Palette random_palette(std::mt19937& rng, std::size_t count) {
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto word = [&](std::size_t len) {
        std::string w;
        while (w.size() < len) w += "abcdefghijklmnopqrstuvwxyz0123456789_"[pick(37)];
        return w;
    };
    auto kinds_of = [&](std::size_t n) {  // a random non-empty subset of 0 .. n - 1
        std::vector<std::size_t> out;
        for (std::size_t k = 0; k < n; ++k)
            if (rng() % 2) out.push_back(k);
        if (out.empty()) out.push_back(pick(n));
        return out;
    };

    Palette p;
    const std::vector<std::size_t> name_kinds = kinds_of(NAME_KINDS);
    std::vector<std::pair<NameKind, std::string>> names;
    const std::size_t name_count = 1 + pick(std::vector<std::size_t>{1, 1, 8, 60}[pick(4)]);
    for (std::size_t n = 0; n < name_count; ++n) {
        const auto kind = static_cast<NameKind>(name_kinds[pick(name_kinds.size())]);
        const std::string i = std::to_string(n);
        const std::string text[] = {"minecraft:block_" + i, "mymod:a-b" + i, "mymod:thing.v" + i,
                                    "mymod:ores/x" + i, "mymod:pipe_" + i, "thing" + i};
        names.emplace_back(kind, text[kind]);
    }

    const std::size_t top = std::vector<std::size_t>{1, 2, 3, 4, 6, 8, 12, 16, 24, 30, 40}[pick(11)];
    const std::size_t fewest = 1 + pick(top);
    const std::size_t own_percent = std::vector<std::size_t>{0, 0, 0, 5, 20, 50, 100}[pick(7)];
    std::vector<std::string> pool(top + pick(top / 2 + 3));
    for (std::size_t k = 0; k < pool.size(); ++k) pool[k] = "k" + std::to_string(k);
    const std::vector<std::size_t> value_kinds = kinds_of(OWN_KEY);
    std::vector<ValueKind> kind_of_key;
    std::vector<std::vector<std::string>> small_of_key, signed_of_key;
    for (std::size_t k = 0; k < pool.size(); ++k) {
        kind_of_key.push_back(static_cast<ValueKind>(value_kinds[pick(value_kinds.size())]));
        small_of_key.emplace_back();
        for (std::size_t n = 2 + pick(7); n > 0; --n) small_of_key.back().push_back(word(1 + pick(5)));
        signed_of_key.emplace_back();
        for (std::size_t n = 2 + pick(9); n > 0; --n) {
            std::string v = std::vector<std::string>{"a-", "x_", "p+", "-", "+"}[pick(5)];
            signed_of_key.back().push_back(v + std::to_string(pick(20)));
        }
    }

    std::unordered_set<std::string> seen;
    for (std::size_t tries = 0; p.states.size() < count && tries < 20 * count; ++tries) {
        const std::size_t j = p.states.size();
        const auto& [name_kind, name] = names[pick(names.size())];
        std::vector<std::size_t> keys(pool.size());
        for (std::size_t k = 0; k < keys.size(); ++k) keys[k] = k;
        std::shuffle(keys.begin(), keys.end(), rng);
        keys.resize(std::min(pool.size(), fewest + pick(top - fewest + 1)));
        Properties pairs;
        std::size_t values[VALUE_KINDS] = {};
        for (std::size_t k : keys) {
            if (pick(100) < own_percent) {
                pairs.emplace_back("own" + std::to_string(j) + "_" + std::to_string(pairs.size()), "v");
                ++values[OWN_KEY];
                continue;
            }
            const ValueKind kind = kind_of_key[k];
            std::string v;
            switch (kind) {
                case SMALL: v = small_of_key[k][pick(small_of_key[k].size())]; break;
                case UNIQUE: v = std::to_string(j); break;
                case LONG: v = word(20 + pick(45)); break;
                default:
                    v = signed_of_key[k][pick(signed_of_key[k].size())];
                    if (name_kind != VANILLA)
                        std::replace_if(v.begin(), v.end(), [](char c) { return c == '-' || c == '+'; }, '_');
            }
            if (kind != SIGNED || v.find_first_of("-+") != std::string::npos) ++values[kind];
            pairs.emplace_back(pool[k], v);
        }
        auto s = make_state(BlockState(name, pairs));
        if (!seen.insert(s->to_string()).second) continue;
        p.states.push_back(s);
        ++p.names[name_kind];
        for (std::size_t v = 0; v < VALUE_KINDS; ++v) p.values[v] += values[v];
    }
    return p;
}

}  // namespace

TEST(QrxWritable, RandomPalettesReadBackAsWritten) {
    // A few hundred palettes of 10 to 400 states, mostly small. A palette of
    // a few hundred states with some 30 shared keys spends a search's budget.
    constexpr std::uint32_t PALETTES = 300;
    std::vector<std::string> faults;
    std::size_t names[NAME_KINDS] = {}, values[VALUE_KINDS] = {};
    for (std::uint32_t seed = 1; seed <= PALETTES; ++seed) {
        std::mt19937 rng(seed);
        const std::size_t most = 1 + rng() % 391;
        const std::size_t count = 10 + rng() % most;
        const Palette p = random_palette(rng, count);
        const std::string fault = write_and_read_back(p.states);
        if (!fault.empty()) {
            faults.push_back("palette " + std::to_string(seed) + " of " + std::to_string(p.states.size()) +
                             " states: " + fault.substr(0, 300));
            continue;
        }
        for (std::size_t k = 0; k < NAME_KINDS; ++k) names[k] += p.names[k];
        for (std::size_t k = 0; k < VALUE_KINDS; ++k) values[k] += p.values[k];
    }
    std::string first;
    for (std::size_t i = 0; i < std::min<std::size_t>(3, faults.size()); ++i) first += "\n  " + faults[i];
    EXPECT_TRUE(faults.empty()) << faults.size() << " of " << PALETTES << " palettes fail:" << first;
    // Saved and read back: states of every kind of name, pairs of every kind of value.
    for (std::size_t k = 0; k < NAME_KINDS; ++k) EXPECT_GT(names[k], 500u) << "states named " << NAME_KIND[k];
    for (std::size_t k = 0; k < VALUE_KINDS; ++k) EXPECT_GT(values[k], 500u) << "values " << VALUE_KIND[k];
}

TEST(QrxWritable, StateOfItsNameAfterManyEntriesOfAnother) {
    // 300 entries that share all 30 keys with the last state are as close to
    // it as the entry of its own name: the search can spend its budget on
    // them, and their difference would have to write the name, which no
    // difference text can carry. The last state is still written.
    Properties same;
    for (int k = 0; k < 30; ++k) same.emplace_back("k" + std::to_string(k), "v");
    for (const char* name : {"mymod:a-b", "mymod:thing.v2", "mymod:ores/x"}) {
        SCOPED_TRACE(name);
        std::vector<StateRef> states;
        for (int i = 0; i < 300; ++i) {
            Properties pairs = same;
            pairs.back().second = "w" + std::to_string(i);
            states.push_back(make_state(BlockState("minecraft:t", pairs)));
        }
        states.push_back(make_state(BlockState(name, same)));
        Properties last = same;
        last.back().second = "x";
        states.push_back(make_state(BlockState(name, last)));
        EXPECT_EQ(write_and_read_back(states), "");
    }
}

TEST(QrxWritable, TheBudgetNeverDecidesWhetherAStateIsWritten) {
    // The random palettes with a pair that no text carries added to some
    // states whatever their name: the writer refuses exactly the states that
    // a writer without a budget refuses, each skipped as it is refused.
    std::size_t refused = 0, written = 0;
    for (std::uint32_t seed = 1; seed <= 100; ++seed) {
        std::mt19937 rng(seed);
        Palette p = random_palette(rng, 10 + rng() % 300);
        for (StateRef& s : p.states) {
            if (rng() % 6) continue;
            Properties pairs = s->property_list();
            pairs.emplace_back("sign", rng() % 2 ? "a-b" : "c+d");
            s = make_state(BlockState(s->name(), pairs));
        }
        auto refusals = [&](std::size_t budget) {
            Bytes bytes;
            QRXSchematicOutputStream w(std::make_unique<fixtures::VectorSink>(&bytes),
                                       Boundary(0, 0, 0, 1, 1, static_cast<std::int32_t>(p.states.size())),
                                       AxisOrder::XYZ, budget);
            std::vector<std::size_t> out;
            for (std::size_t i = 0; i < p.states.size(); ++i)
                if (!w.write(std::vector<Block>{Block{p.states[i], BlockPosition{0, 0, static_cast<std::int32_t>(i)}}}))
                    out.push_back(i);
            return out;
        };
        const auto bounded = refusals(QrxPalette::SEARCH_BUDGET);
        ASSERT_EQ(bounded, refusals(SIZE_MAX)) << "palette " << seed;
        refused += bounded.size();
        written += p.states.size() - bounded.size();
    }
    EXPECT_GT(refused, 100u);
    EXPECT_GT(written, 1000u);
}
