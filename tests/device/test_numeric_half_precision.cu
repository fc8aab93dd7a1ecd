// __half / __nv_bfloat16: rounding of the narrowing conversions on chosen bit patterns,
// exact widening of every 16-bit pattern, and arithmetic rounded once to the 16-bit type.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>

#include "kalporin_device/emu/numeric.h"

namespace {

struct NarrowCase {
    std::uint32_t float_bits;
    std::uint16_t bf16_bits;
    std::uint16_t half_bits;
    const char* what;
};

// Expected patterns follow from round-to-nearest-even on the exact float value.
const NarrowCase kNarrowCases[] = {
    {0x3F800000u, 0x3F80, 0x3C00, "1"},
    {0x80000000u, 0x8000, 0x8000, "-0 keeps its sign"},
    {0x7F800000u, 0x7F80, 0x7C00, "+inf"},
    {0xFF800000u, 0xFF80, 0xFC00, "-inf"},
    {0x7FC00000u, 0x7FFF, 0x7FFF, "quiet NaN is canonical"},
    {0xFFC00001u, 0x7FFF, 0x7FFF, "negative NaN with payload is canonical"},
    {0x7F800001u, 0x7FFF, 0x7FFF, "signalling NaN whose payload a truncation would drop"},
    // bf16 ties at 1 (step 2^-7): 1 + 2^-8 rounds down to even, 1 + 3 * 2^-8 up to even.
    {0x3F808000u, 0x3F80, 0x3C04, "1 + 2^-8"},
    {0x3F818000u, 0x3F82, 0x3C0C, "1 + 3 * 2^-8"},
    {0x3F808001u, 0x3F81, 0x3C04, "just above the bf16 tie"},
    {0xBF808001u, 0xBF81, 0xBC04, "negative, just above the bf16 tie"},
    {0x3FFF8000u, 0x4000, 0x3FFC, "tie whose carry moves to the next binade"},
    // fp16 ties at 1 (step 2^-10).
    {0x3F801000u, 0x3F80, 0x3C00, "1 + 2^-11"},
    {0x3F803000u, 0x3F80, 0x3C02, "1 + 3 * 2^-11"},
    // Overflow: fp16 max 65504; 65520 is the tie with the odd 0x7BFF, so it becomes infinity.
    {0x477FE000u, 0x4780, 0x7BFF, "65504"},
    {0x477FEFFFu, 0x4780, 0x7BFF, "just below 65520"},
    {0x477FF000u, 0x4780, 0x7C00, "65520"},
    {0xC97423F0u, 0xC974, 0xFC00, "-999999"},
    {0x7F7FFFFFu, 0x7F80, 0x7C00, "FLT_MAX"},
    {0x7F7F7FFFu, 0x7F7F, 0x7C00, "largest float below the last bf16 tie"},
    {0x7F7F8000u, 0x7F80, 0x7C00, "last bf16 tie, odd below: infinity"},
    // fp16 subnormals: smallest 2^-24, largest 1023 * 2^-24, smallest normal 2^-14.
    {0x33800000u, 0x3380, 0x0001, "2^-24"},
    {0x33000000u, 0x3300, 0x0000, "2^-25 is the tie with 0"},
    {0x33000001u, 0x3300, 0x0001, "just above 2^-25"},
    {0x33C00000u, 0x33C0, 0x0002, "3 * 2^-25 ties to 2 * 2^-24"},
    {0x387FC000u, 0x3880, 0x03FF, "1023 * 2^-24"},
    {0x387FE000u, 0x3880, 0x0400, "1023.5 * 2^-24 ties up to the smallest normal"},
    {0x38800000u, 0x3880, 0x0400, "2^-14"},
    {0xB3800000u, 0xB380, 0x8001, "-2^-24"},
    {0x33000000u ^ 0x80000000u, 0xB300, 0x8000, "-2^-25 rounds to -0"},
    // bf16 subnormals are float's own.
    {0x00008000u, 0x0000, 0x0000, "float subnormal at the bf16 tie with 0"},
    {0x00018000u, 0x0002, 0x0000, "float subnormal at a bf16 tie, up to even"},
    {0x00010000u, 0x0001, 0x0000, "smallest bf16 subnormal"},
};

TEST(HalfPrecision, FloatNarrowsToNearestEven) {
    for (const NarrowCase& c : kNarrowCases) {
        const float value = __uint_as_float(c.float_bits);
        EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16(value)), c.bf16_bits) << c.what;
        EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(value)), c.bf16_bits) << c.what;
        EXPECT_EQ(__half_as_ushort(__float2half(value)), c.half_bits) << c.what;
        EXPECT_EQ(__half_as_ushort(__float2half_rn(value)), c.half_bits) << c.what;
        // The implicit conversion is the same rounding.
        const __nv_bfloat16 b = value;
        const __half h = value;
        EXPECT_EQ(__bfloat16_as_ushort(b), c.bf16_bits) << c.what;
        EXPECT_EQ(__half_as_ushort(h), c.half_bits) << c.what;
    }
}

TEST(HalfPrecision, DoubleAndIntegersRoundOnceFromTheExactValue) {
    // Through float these would first land on the tie and then round to even.
    const double above_half_tie = 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
    const double above_bf16_tie = 1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -40);
    EXPECT_EQ(__half_as_ushort(__double2half(above_half_tie)), 0x3C01);
    EXPECT_EQ(__bfloat16_as_ushort(__double2bfloat16(above_bf16_tie)), 0x3F81);
    EXPECT_EQ(__half_as_ushort(__half(1e300)), 0x7C00);
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(-1e300)), 0xFF80);
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(1e-300)), 0x0000);

    EXPECT_EQ(__half_as_ushort(__half(2049)), 0x6800) << "2049 ties to 2048";
    EXPECT_EQ(__half_as_ushort(__half(2051)), 0x6802) << "2051 ties to 2052";
    EXPECT_EQ(__half_as_ushort(__half(70000)), 0x7C00);
    EXPECT_EQ(__half_as_ushort(__half(-3)), 0xC200);
    EXPECT_EQ(__half_as_ushort(__half(0)), 0x0000);
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(257)), 0x4380) << "257 ties to 256";
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(LLONG_MAX)), 0x5F00) << "rounds up to 2^63";
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(LLONG_MIN)), 0xDF00);
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(ULLONG_MAX)), 0x5F80) << "rounds up to 2^64";
    // 2^63 + 2^55 is the tie between 2^63 and 2^63 + 2^56 (bf16 step there).
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16((1ull << 63) + (1ull << 55))), 0x5F00);
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16((1ull << 63) + (1ull << 55) + 1)), 0x5F01);
}

// The value of a 16-bit pattern, computed independently of the conversion code.
double reference_value(std::uint16_t bits, int exp_bits, int mant_bits) {
    const int bias = (1 << (exp_bits - 1)) - 1;
    const int exponent_field = (bits >> mant_bits) & ((1 << exp_bits) - 1);
    const int mantissa = bits & ((1 << mant_bits) - 1);
    const double sign = (bits & 0x8000) ? -1.0 : 1.0;
    if (exponent_field == 0) return sign * std::ldexp(mantissa, 1 - bias - mant_bits);
    if (exponent_field == (1 << exp_bits) - 1) return mantissa ? NAN : sign * INFINITY;
    return sign * std::ldexp((1 << mant_bits) + mantissa, exponent_field - bias - mant_bits);
}

TEST(HalfPrecision, EveryPatternWidensExactlyAndNarrowsBack) {
    for (std::uint32_t pattern = 0; pattern <= 0xFFFF; ++pattern) {
        const auto bits = static_cast<std::uint16_t>(pattern);

        const float h = __half2float(__ushort_as_half(bits));
        const double h_expected = reference_value(bits, 5, 10);
        if (std::isnan(h_expected)) {
            ASSERT_TRUE(std::isnan(h)) << std::hex << pattern;
            ASSERT_EQ(__half_as_ushort(__float2half_rn(h)), 0x7FFF) << std::hex << pattern;
        } else {
            ASSERT_EQ(static_cast<double>(h), h_expected) << std::hex << pattern;
            ASSERT_EQ(std::signbit(h), (bits & 0x8000) != 0) << std::hex << pattern;
            ASSERT_EQ(__half_as_ushort(__float2half_rn(h)), bits) << std::hex << pattern;
        }

        // bf16 is the upper half of a float: widening is a 16-bit shift, NaN payloads included.
        const float b = __bfloat162float(__ushort_as_bfloat16(bits));
        ASSERT_EQ(__float_as_uint(b), pattern << 16) << std::hex << pattern;
        const double b_expected = reference_value(bits, 8, 7);
        if (std::isnan(b_expected)) {
            ASSERT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(b)), 0x7FFF) << std::hex << pattern;
        } else {
            ASSERT_EQ(static_cast<double>(b), b_expected) << std::hex << pattern;
            ASSERT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(b)), bits) << std::hex << pattern;
        }
    }
}

TEST(HalfPrecision, PairsKeepLowInXAndRoundEachLane) {
    const float tie_down = 1.0f + std::ldexp(1.0f, -8);  // bf16 tie, to 1
    const float tie_up = 1.0f + 3 * std::ldexp(1.0f, -8);
    const __nv_bfloat162 b = __floats2bfloat162_rn(tie_down, tie_up);
    EXPECT_EQ(__bfloat16_as_ushort(b.x), 0x3F80);
    EXPECT_EQ(__bfloat16_as_ushort(b.y), 0x3F82);
    EXPECT_EQ(__low2float(b), 1.0f);
    EXPECT_EQ(__high2float(b), 1.015625f);
    const float2 bf = __bfloat1622float2(__float22bfloat162_rn(make_float2(-2.0f, 0.5f)));
    EXPECT_EQ(bf.x, -2.0f);
    EXPECT_EQ(bf.y, 0.5f);

    const __half2 h = __floats2half2_rn(65520.0f, std::ldexp(1.0f, -25));
    EXPECT_EQ(__half_as_ushort(h.x), 0x7C00);
    EXPECT_EQ(__half_as_ushort(h.y), 0x0000);
    const float2 hf = __half22float2(__float22half2_rn(make_float2(3.0f, -0.25f)));
    EXPECT_EQ(hf.x, 3.0f);
    EXPECT_EQ(hf.y, -0.25f);
    EXPECT_EQ(__low2float(__floats2half2_rn(7.0f, 9.0f)), 7.0f);
    EXPECT_EQ(__high2float(__floats2half2_rn(7.0f, 9.0f)), 9.0f);

    // Lane-wise operators, each lane rounded to its 16-bit type.
    const __half2 sum = __floats2half2_rn(2048.0f, 1.0f) + __floats2half2_rn(1.0f, 2.0f);
    EXPECT_EQ(__low2float(sum), 2048.0f);
    EXPECT_EQ(__high2float(sum), 3.0f);
}

struct ArithmeticCase {
    float a, b;
    char op;
    float expected;  // the 16-bit result, exactly representable
    const char* what;
};

template <typename T>
T apply(char op, T a, T b) {
    switch (op) {
        case '+': return a + b;
        case '-': return a - b;
        case '*': return a * b;
        default: return a / b;
    }
}

TEST(HalfPrecision, ArithmeticRoundsOnceToTheSixteenBitType) {
    const ArithmeticCase half_cases[] = {
        {2048.0f, 1.0f, '+', 2048.0f, "2049 ties to even"},
        {2048.0f, 1.0009765625f, '+', 2050.0f, "just above the tie"},
        {65504.0f, 16.0f, '+', INFINITY, "65520 overflows"},
        {-2048.0f, 3.0f, '-', -2052.0f, "-2051 ties to -2052"},
        {1.0f, 3.0f, '/', 0.333251953125f, "1/3"},
        {1.0009765625f, 1.0009765625f, '*', 1.001953125f, "(1 + 2^-10)^2 drops 2^-20"},
        {0x1p-14f, 0x1p-11f, '*', 0.0f, "2^-25 ties to 0"},
        {0x1.8p-13f, 0x1p-11f, '*', 0x1p-23f, "3 * 2^-25 ties to the subnormal 2 * 2^-24"},
    };
    for (const ArithmeticCase& c : half_cases) {
        const __half result = apply<__half>(c.op, __half(c.a), __half(c.b));
        EXPECT_EQ(__half2float(result), c.expected) << c.what;
    }
    const ArithmeticCase bf16_cases[] = {
        {256.0f, 1.0f, '+', 256.0f, "257 ties to even"},
        {256.0f, 1.0078125f, '+', 258.0f, "just above the tie"},
        {1.0078125f, 1.0078125f, '*', 1.015625f, "(1 + 2^-7)^2 drops 2^-14"},
        {1.0f, 3.0f, '/', 0.333984375f, "1/3"},
        {0x1p127f, 2.0f, '*', INFINITY, "overflow"},
    };
    for (const ArithmeticCase& c : bf16_cases) {
        const __nv_bfloat16 result = apply<__nv_bfloat16>(c.op, __nv_bfloat16(c.a), __nv_bfloat16(c.b));
        EXPECT_EQ(__bfloat162float(result), c.expected) << c.what;
    }

    __nv_bfloat16 counter = 255.0f;
    ++counter;
    EXPECT_EQ(static_cast<float>(counter), 256.0f);
    counter += __nv_bfloat16(1.0f);
    EXPECT_EQ(static_cast<float>(counter), 256.0f) << "compound addition rounds too";
    EXPECT_EQ(__half_as_ushort(-__half(0.0f)), 0x8000);
    EXPECT_TRUE(std::isnan(__half2float(__half(INFINITY) - __half(INFINITY))));
    EXPECT_EQ(__half_as_ushort(__half(INFINITY) - __half(INFINITY)), 0x7FFF);
}

TEST(HalfPrecision, ComparisonsAreIeee) {
    const __nv_bfloat16 nan = __ushort_as_bfloat16(0x7FC0);
    const __nv_bfloat16 one = 1.0f;
    EXPECT_FALSE(nan == nan);
    EXPECT_TRUE(nan != nan);
    EXPECT_FALSE(nan < one);
    EXPECT_FALSE(nan >= one);
    EXPECT_TRUE(__half(0.0f) == __half(-0.0f));
    EXPECT_TRUE(__half(1.0f) < __half(1.0009765625f));
    EXPECT_TRUE(__nv_bfloat16(-2.0f) <= __nv_bfloat16(-2.0f));
}

}  // namespace
