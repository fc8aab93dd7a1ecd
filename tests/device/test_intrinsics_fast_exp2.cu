// fast_exp2 keeps the edge values of the GPU's non-flushing ex2.approx.f32, like exp2f.
#include <gtest/gtest.h>

#include <cmath>

#include "kalporin_device/device.h"

namespace kalporin {
namespace {

TEST(FastExp2, EdgeValuesAndSubnormalResults) {
    struct Case {
        float x;
        unsigned expected_bits;  // 0x7FC00000: any NaN
        const char* what;
    } cases[] = {
        {0.0f, 0x3F800000u, "ex2(0) = 1"},
        {-0.0f, 0x3F800000u, "ex2(-0) = 1"},
        {-INFINITY, 0x00000000u, "ex2(-inf) = +0"},
        {INFINITY, 0x7F800000u, "ex2(inf) = inf"},
        {NAN, 0x7FC00000u, "NaN stays NaN"},
        {10.0f, 0x44800000u, "1024"},
        {-126.0f, 0x00800000u, "smallest normal"},
        {-127.0f, 0x00400000u, "subnormal result kept"},
        {-149.0f, 0x00000001u, "smallest subnormal kept"},
        {-151.0f, 0x00000000u, "below the subnormals"},
        {128.0f, 0x7F800000u, "overflow"},
    };
    for (const auto& c : cases) {
        for (const float y : {fast_exp2(c.x), exp2f(c.x)}) {
            if (c.expected_bits == 0x7FC00000u) {
                EXPECT_TRUE(std::isnan(y)) << c.what;
            } else {
                EXPECT_EQ(__float_as_uint(y), c.expected_bits) << c.what << ": " << y;
            }
        }
    }
}

}  // namespace
}  // namespace kalporin
