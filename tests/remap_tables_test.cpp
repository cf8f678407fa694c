/*
 * Compares the remap tables and the residual code tables with values worked out by hand, then
 * checks over whole tables that remapping can be undone.
 */
#include "codec/remap_tables.h"

#include <gtest/gtest.h>

#include <vector>

namespace tqv {
namespace {

struct RemapCase {
    int mode, level;
    std::vector<std::pair<int, int>> entries;  // (code, value as byte)
};

TEST(RemapTables, WorkedValues) {
    // Writes a negative residual as its byte: -3 becomes 253.
    auto b = [](int v) { return v & 0xFF; };
    // Mode 0 starts at L and steps by 2L + 1: for L = 2, code 50 gives 2 + 5 * 50 = 252. Mode 1
    // alternates signs: for L = 1, code 5 gives -9 and code 6 gives 9. Values off the lattice take
    // the later codes.
    const RemapCase cases[] = {
        {0, 0, {{0, 0}, {1, 1}, {255, 255}}},
        {0, 1, {{0, 1}, {1, 4}, {2, 7}, {3, 10}, {4, 13}, {84, 253}, {85, 255}, {255, 9}}},
        {0, 2, {{0, 2}, {1, 7}, {2, 12}, {3, 17}, {4, 22}, {5, 27}, {50, 252}, {51, 255}, {255, 51}}},
        {0, 15, {{0, 15}, {1, 46}, {2, 77}, {3, 108}, {4, 139}, {5, 170}, {6, 201}, {7, 232}, {8, 255}, {255, 8}}},
        {1, 0, {{0, 0}, {1, 255}, {2, 1}, {3, 254}, {4, 2}, {254, 127}, {255, 128}}},
        {1, 1, {{0, 0}, {1, b(-3)}, {2, 3}, {3, b(-6)}, {4, 6}, {5, b(-9)}, {6, 9}, {7, b(-12)},
                {83, b(-126)}, {84, 126}, {85, b(-43)}, {86, 43}, {87, b(-44)}, {88, 44}, {89, b(-5)},
                {250, 125}, {251, b(-14)}, {252, 14}, {253, b(-127)}, {254, 127}, {255, 128}}},
        {1, 15, {{0, 0}, {1, b(-31)}, {2, 31}, {3, b(-62)}, {4, 62}, {5, b(-93)}, {6, 93}, {7, b(-124)},
                 {8, 124}, {9, b(-5)}, {10, 5}, {11, b(-6)}}},
    };
    for (const auto& c : cases) {
        RemapTable t = buildRemapTable(c.mode, c.level);
        for (auto [code, value] : c.entries)
            EXPECT_EQ(t[code], value) << "mode " << c.mode << " L " << c.level << " code " << code;
        // 256 codes that hit each value once make the table invertible.
        std::vector<int> seen(256, 0);
        for (auto v : t) ++seen[v];
        for (int v = 0; v < 256; ++v) EXPECT_EQ(seen[v], 1) << "not a permutation, mode " << c.mode;
    }
    EXPECT_EQ(buildRemapTable(2, 7), buildRemapTable(1, 7));
}

TEST(RemapTables, ResidualCodeTables) {
    ResidualCodeTables t = buildResidualCodeTables(1, 1);
    // Residuals go to the nearest multiple of 3: 2, 3 and 4 share code 2, which stands for 3.
    const int q0[] = {0, 0, 2, 2, 2, 4, 4, 4};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(t.quantized()[i], q0[i]) << i;
    // 128 keeps its own code 255, between 126 (code 84) and -126 (code 83).
    const int q125[] = {84, 84, 84, 255, 83, 83, 83};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(t.quantized()[125 + i], q125[i]) << 125 + i;
    const int q250[] = {3, 3, 1, 1, 1, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t.quantized()[250 + i], q250[i]) << 250 + i;
    const int i0[] = {0, 162, 108, 2, 216, 90};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t.inverse()[i], i0[i]) << i;
    for (int level = 0; level < 16; ++level) {
        ResidualCodeTables r = buildResidualCodeTables(2, level);
        for (int n = 0; n < 256; ++n) EXPECT_EQ(r.inverse()[r.remap()[n]], n);
    }
    // Level 0 has step 1, so nothing is rounded and both tables agree.
    ResidualCodeTables z = buildResidualCodeTables(1, 0);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(z.quantized()[v], z.inverse()[v]) << v;
}

}  // namespace
}  // namespace tqv
