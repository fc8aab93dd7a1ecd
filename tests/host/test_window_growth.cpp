// Growth of a sampler's window after a miss, on worked numbers: at least eightfold, a power of
// two, capped at the row length; a NaN mass or an astronomically large candidate ends at n.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kalporin/window_growth.h"

namespace {

using kalporin::next_minp_window;
using kalporin::next_topp_window;

TEST(ToppWindow, ScalesByTheMissingMassOrGrowsEightfold) {
    // need = 10 * 0.9 > 2: estimate 0.9 * 1024 * 10 / 2 = 4608, below 8m.
    EXPECT_EQ(next_topp_window(1024, 50000, 10.0f, 2.0f, 0.9f), 8192);
    // No window mass: at least `need` candidates, still below 8m.
    EXPECT_EQ(next_topp_window(1024, 50000, 10.0f, 0.0f, 0.9f), 8192);
    // Capped at the row.
    EXPECT_EQ(next_topp_window(1024, 6000, 10.0f, 2.0f, 0.9f), 6000);
    // Above 8m the candidate's power of two: 0.9 * 1024 * 100 / 2 = 46080 -> 65536.
    EXPECT_EQ(next_topp_window(1024, 100000, 100.0f, 2.0f, 0.9f), 65536);
    // ... or n when that power of two exceeds it.
    EXPECT_EQ(next_topp_window(1024, 50000, 100.0f, 2.0f, 0.9f), 50000);
}

TEST(ToppWindow, NonFiniteMassesEndAtTheRow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(next_topp_window(1024, 1 << 20, nan, 3.0f, 0.9f), 1 << 20);
    EXPECT_EQ(next_topp_window(1024, 1 << 20, nan, nan, 0.9f), 1 << 20);
    EXPECT_EQ(next_topp_window(1024, 1 << 20, inf, 3.0f, 0.9f), 1 << 20);
    EXPECT_EQ(next_topp_window(1024, 1 << 20, 3e38f, 1e-38f, 1.0f), 1 << 20);
}

TEST(MinpWindow, BoundsTheQualifyingCandidatesBeyondTheWindow) {
    // total 50 below the window mass 60 (D < 0): m + 1, so 8m.
    EXPECT_EQ(next_minp_window(1024, 50000, 50.0, 60.0f, 0.1f), 8192);
    // D = 1000 -> 1024 + 1 + 10000 = 11025 -> 16384.
    EXPECT_EQ(next_minp_window(1024, 50000, 1100.0, 100.0f, 0.1f), 16384);
    EXPECT_EQ(next_minp_window(1024, 12000, 1100.0, 100.0f, 0.1f), 12000);
    // Total not read yet or not positive: m + 1.
    EXPECT_EQ(next_minp_window(1024, 50000, 0.0, 100.0f, 0.1f), 8192);
}

TEST(MinpWindow, TinyMinPEndsAtTheRow) {
    // D / min_p is far beyond any 64-bit integer.
    EXPECT_EQ(next_minp_window(1024, 1 << 20, 1e30, 1.0f, 1e-45f), 1 << 20);
    EXPECT_EQ(next_minp_window(1024, 1 << 20, std::nan(""), 1.0f, 0.5f), 8192);
}

}  // namespace
