// Float math, bit reinterpretation, bit intrinsics and __dp4a of the emulated device on
// their edge values, and against plain reference loops.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "kalporin_device/emu/numeric.h"

namespace {

struct UnaryCase {
    float x;
    float expected;  // compared bit for bit (NaN: any NaN)
    const char* what;
};

void expect_same_float(float actual, float expected, const char* what) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what;
    } else {
        EXPECT_EQ(__float_as_uint(actual), __float_as_uint(expected)) << what << ": " << actual;
    }
}

TEST(FloatMath, EdgeValues) {
    const UnaryCase rsqrt_cases[] = {
        {4.0f, 0.5f, "4"},         {0.0f, INFINITY, "+0"},  {-0.0f, -INFINITY, "-0"},
        {-1.0f, NAN, "negative"},  {INFINITY, 0.0f, "inf"}, {NAN, NAN, "NaN"},
    };
    for (const UnaryCase& c : rsqrt_cases) expect_same_float(rsqrtf(c.x), c.expected, c.what);

    // __expf flushes results below the normal range to +0, where expf keeps subnormals.
    const UnaryCase fast_exp_cases[] = {
        {0.0f, 1.0f, "0"},   {-INFINITY, 0.0f, "-inf"},  {INFINITY, INFINITY, "inf"},
        {NAN, NAN, "NaN"},   {-88.0f, 0.0f, "subnormal result flushed"}, {89.0f, INFINITY, "overflow"},
    };
    for (const UnaryCase& c : fast_exp_cases) expect_same_float(__expf(c.x), c.expected, c.what);
    EXPECT_GT(expf(-88.0f), 0.0f);
    EXPECT_NEAR(__expf(1.0f), 2.7182818f, 1e-6f);

    const UnaryCase saturate_cases[] = {
        {NAN, 0.0f, "NaN"}, {-1.0f, 0.0f, "negative"}, {2.0f, 1.0f, "above 1"},
        {0.25f, 0.25f, "inside"}, {INFINITY, 1.0f, "inf"}, {-INFINITY, 0.0f, "-inf"},
    };
    for (const UnaryCase& c : saturate_cases) expect_same_float(__saturatef(c.x), c.expected, c.what);

    float s = 0.0f, co = 0.0f;
    sincosf(0.0f, &s, &co);
    EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(co, 1.0f);
    __sincosf(-0.0f, &s, &co);
    EXPECT_TRUE(std::signbit(s));
    EXPECT_EQ(co, 1.0f);
    EXPECT_TRUE(isnan(erff(NAN)));
    EXPECT_EQ(erff(INFINITY), 1.0f);
    EXPECT_EQ(tanhf(-INFINITY), -1.0f);
    EXPECT_TRUE(isinf(exp2f(128.0f)));
}

TEST(FloatMath, FastDivisionFlushesHugeDivisors) {
    struct Case {
        float x, y, expected;
        const char* what;
    } cases[] = {
        {6.0f, 3.0f, 2.0f, "ordinary"},
        {1.0f, 0x1p125f, 0x1p-125f, "divisor below 2^126"},
        {1.0f, 0x1p127f, 0.0f, "divisor in (2^126, 2^128): the reciprocal flushes"},
        {1.0f, -0x1.8p126f, -0.0f, "negative huge divisor"},
        {INFINITY, 0x1p127f, NAN, "infinite dividend and huge divisor"},
        {1.0f, INFINITY, 0.0f, "infinite divisor"},
        {1.0f, 0.0f, INFINITY, "zero divisor"},
    };
    for (const Case& c : cases) expect_same_float(__fdividef(c.x, c.y), c.expected, c.what);
}

TEST(FloatMath, CorrectlyRoundedOperations) {
    // 1 + 2^-23 squared: the separately rounded product loses the 2^-46 that fmaf keeps.
    const float a = 1.0f + 0x1p-23f;
    const float c = -(1.0f + 0x1p-22f);
    EXPECT_EQ(__fmaf_rn(a, a, c), 0x1p-46f);
    EXPECT_EQ(fmaf(a, a, c), 0x1p-46f);
    EXPECT_EQ(__fadd_rn(__fmul_rn(a, a), c), 0.0f);
    EXPECT_EQ(__frcp_rn(3.0f), 1.0f / 3.0f);
    EXPECT_EQ(__fsqrt_rn(2.0f), sqrtf(2.0f));
    EXPECT_EQ(fminf(NAN, 1.0f), 1.0f);
    EXPECT_EQ(fmaxf(2.0f, NAN), 2.0f);
}

TEST(FloatMath, FloatToIntRoundsAndSaturates) {
    struct Case {
        float x;
        int rn, rz;
    } cases[] = {
        {2.5f, 2, 2},     {3.5f, 4, 3},          {-2.5f, -2, -2},        {-2.7f, -3, -2},
        {NAN, 0, 0},      {1e10f, INT_MAX, INT_MAX}, {-1e10f, INT_MIN, INT_MIN},
        {2147483520.0f, 2147483520, 2147483520}, {-2147483648.0f, INT_MIN, INT_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(__float2int_rn(c.x), c.rn) << c.x;
        EXPECT_EQ(__float2int_rz(c.x), c.rz) << c.x;
    }
}

TEST(FloatMath, MinMaxOverloads) {
    static_assert(std::is_same<decltype(min(1, 2)), int>::value, "int");
    static_assert(std::is_same<decltype(max(1u, 2)), unsigned>::value, "mixed signedness is unsigned");
    static_assert(std::is_same<decltype(min(1ll, 2ll)), long long>::value, "long long");
    static_assert(std::is_same<decltype(max(1.0f, 2.0)), double>::value, "float with double");
    EXPECT_EQ(min(-1, 1u), 1u) << "as CUDA: -1 compares as 0xFFFFFFFF";
    EXPECT_EQ(max(-5, 3), 3);
    EXPECT_EQ(min(-5ll, 3ll), -5ll);
    EXPECT_EQ(max(1ull << 40, 7ull), 1ull << 40);
    EXPECT_EQ(min(NAN, 1.0f), 1.0f);
    EXPECT_EQ(max(-0.5, -1.5), -0.5);
}

TEST(BitIntrinsics, ReinterpretationKeepsEveryBit) {
    EXPECT_EQ(__float_as_uint(-0.0f), 0x80000000u);
    EXPECT_EQ(__float_as_int(-2.0f), static_cast<int>(0xC0000000u));
    EXPECT_TRUE(isinf(__int_as_float(0x7F800000)));
    EXPECT_EQ(__float_as_uint(__uint_as_float(0x7FC01234u)), 0x7FC01234u) << "NaN payload";
    EXPECT_EQ(__double_as_longlong(1.0), 0x3FF0000000000000ll);
    EXPECT_EQ(__longlong_as_double(static_cast<long long>(0xC000000000000000ull)), -2.0);
}

// Plain bit-by-bit references.
int reference_popc(std::uint64_t x) {
    int n = 0;
    for (; x; x >>= 1) n += static_cast<int>(x & 1);
    return n;
}
int reference_clz(std::uint64_t x, int width) {
    int n = 0;
    for (int bit = width - 1; bit >= 0 && !((x >> bit) & 1); --bit) ++n;
    return n;
}
int reference_ffs(std::uint64_t x, int width) {
    for (int bit = 0; bit < width; ++bit) {
        if ((x >> bit) & 1) return bit + 1;
    }
    return 0;
}
std::uint64_t reference_brev(std::uint64_t x, int width) {
    std::uint64_t r = 0;
    for (int bit = 0; bit < width; ++bit) r |= ((x >> bit) & 1) << (width - 1 - bit);
    return r;
}

TEST(BitIntrinsics, MatchReferenceOnEdgesAndRandomValues) {
    std::vector<std::uint64_t> values = {0, 1, 2, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x12345678u,
                                         1ull << 63, ~0ull, 0x0123456789ABCDEFull, 0x00000001FFFFFFFFull};
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; ++i) values.push_back(rng() >> (rng() % 64));
    for (std::uint64_t v : values) {
        const auto v32 = static_cast<std::uint32_t>(v);
        EXPECT_EQ(__popc(v32), reference_popc(v32)) << std::hex << v;
        EXPECT_EQ(__popcll(v), reference_popc(v)) << std::hex << v;
        EXPECT_EQ(__clz(static_cast<int>(v32)), reference_clz(v32, 32)) << std::hex << v;
        EXPECT_EQ(__clzll(static_cast<long long>(v)), reference_clz(v, 64)) << std::hex << v;
        EXPECT_EQ(__ffs(static_cast<int>(v32)), reference_ffs(v32, 32)) << std::hex << v;
        EXPECT_EQ(__ffsll(static_cast<long long>(v)), reference_ffs(v, 64)) << std::hex << v;
        EXPECT_EQ(__brev(v32), reference_brev(v32, 32)) << std::hex << v;
        EXPECT_EQ(__brevll(v), reference_brev(v, 64)) << std::hex << v;
    }
    EXPECT_EQ(__clz(0), 32);
    EXPECT_EQ(__clzll(0), 64);
    EXPECT_EQ(__ffs(INT_MIN), 32);
    EXPECT_EQ(__ffsll(LLONG_MIN), 64);
}

// Byte dot product in 64-bit arithmetic, truncated to 32 bits like the GPU's wrapping add.
std::uint32_t reference_dp4a(std::uint32_t a, std::uint32_t b, std::uint32_t c, bool is_signed) {
    std::int64_t sum = is_signed ? static_cast<std::int32_t>(c) : static_cast<std::int64_t>(c);
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t byte_a = (a >> (8 * i)) & 0xFF, byte_b = (b >> (8 * i)) & 0xFF;
        if (is_signed) {
            sum += static_cast<std::int64_t>(static_cast<std::int8_t>(byte_a)) * static_cast<std::int8_t>(byte_b);
        } else {
            sum += static_cast<std::int64_t>(byte_a) * byte_b;
        }
    }
    return static_cast<std::uint32_t>(sum);
}

TEST(Dp4a, MatchesPlainLoopIncludingMinus128AndWrapAround) {
    struct Case {
        std::uint32_t a, b, c;
    };
    std::vector<Case> cases = {
        {0x80808080u, 0x80808080u, 0},          // -128 * -128 four times: 65536
        {0x80808080u, 0x7F7F7F7Fu, 5},          // -128 * 127
        {0x7F7F7F7Fu, 0x7F7F7F7Fu, 0x7FFFFFFFu},  // wraps past INT_MAX
        {0x80808080u, 0x7F7F7F7Fu, 0x80000000u},  // wraps below INT_MIN
        {0x01020304u, 0x01000000u, 0},          // only the top bytes meet
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},  // signed: 4 * 1 - 1; unsigned wraps
    };
    std::mt19937 rng(11);
    for (int i = 0; i < 500; ++i) cases.push_back({static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng())});
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<std::uint32_t>(__dp4a(static_cast<int>(c.a), static_cast<int>(c.b), static_cast<int>(c.c))),
                  reference_dp4a(c.a, c.b, c.c, true))
            << std::hex << c.a << " " << c.b << " " << c.c;
        EXPECT_EQ(__dp4a(c.a, c.b, c.c), reference_dp4a(c.a, c.b, c.c, false))
            << std::hex << c.a << " " << c.b << " " << c.c;
        char4 ca, cb;
        uchar4 ua, ub;
        std::memcpy(&ca, &c.a, 4);
        std::memcpy(&cb, &c.b, 4);
        std::memcpy(&ua, &c.a, 4);
        std::memcpy(&ub, &c.b, 4);
        EXPECT_EQ(static_cast<std::uint32_t>(__dp4a(ca, cb, static_cast<int>(c.c))), reference_dp4a(c.a, c.b, c.c, true));
        EXPECT_EQ(__dp4a(ua, ub, c.c), reference_dp4a(c.a, c.b, c.c, false));
    }
}

TEST(Ldg, LoadsAnyType) {
    const float4 v = make_float4(1.0f, -2.0f, 3.5f, 0.0f);
    const float4 loaded = __ldg(&v);
    EXPECT_EQ(loaded.y, -2.0f);
    EXPECT_EQ(loaded.z, 3.5f);
    const __nv_bfloat162 pair = __floats2bfloat162_rn(0.5f, 4.0f);
    EXPECT_EQ(__high2float(__ldg(&pair)), 4.0f);
}

}  // namespace
