// __half (IEEE binary16) and __nv_bfloat16 for the emulated device.
//
// Narrowing rounds to nearest even exactly as the GPU's cvt.rn does: one correct rounding
// from the exact source value (never through an intermediate float), overflow to infinity,
// binary16 subnormals kept, and every NaN becomes the canonical NaN 0x7FFF. Widening to
// float is exact (NaN payloads are kept bit for bit).
//
// Arithmetic and comparison operators behave as CUDA's: a + b of two __half values is a
// __half rounded once, not a float. Sums, differences, products and quotients of two 16-bit
// values are computed in double and rounded once to the 16-bit format, which yields the
// correctly rounded result: products are exact in double, sums are exact unless one operand
// is below 2^-45 of the other (then both roundings give the larger operand), and a quotient
// can never fall close enough to a rounding midpoint for the double rounding to matter.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kalporin_device/emu/vector_types.h"

namespace kalporin_emu {

// Rounds (negative ? -1 : 1) * magnitude * 2^exponent to the nearest value (ties to even)
// of the binary format with ExpBits exponent bits and MantBits stored mantissa bits, and
// returns its bit pattern.
template <int ExpBits, int MantBits>
inline std::uint16_t round_to_narrow(bool negative, std::uint64_t magnitude, int exponent) {
    constexpr int bias = (1 << (ExpBits - 1)) - 1;
    constexpr int min_exponent = 1 - bias;  // exponent of the smallest normal number
    constexpr std::int64_t infinity = static_cast<std::int64_t>((1 << ExpBits) - 1) << MantBits;
    const std::uint16_t sign = negative ? 0x8000u : 0u;
    if (magnitude == 0) return sign;

    const int bit_length = 64 - __builtin_clzll(magnitude);
    const int top = exponent + bit_length - 1;  // floor(log2 |value|)
    // Exponent of the last mantissa bit kept: fixed below the normal range (subnormals).
    const int scale = (top > min_exponent ? top : min_exponent) - MantBits;
    const int shift = scale - exponent;  // number of low bits of `magnitude` rounded away

    std::uint64_t kept;  // |value| / 2^scale, rounded
    if (shift <= 0) {
        kept = magnitude << -shift;  // exact; fits since bit_length <= MantBits + 1 here
    } else if (shift > bit_length) {
        kept = 0;  // below half of the smallest step
    } else {
        const std::uint64_t quotient = shift == 64 ? 0 : magnitude >> shift;
        const std::uint64_t rest = shift == 64 ? magnitude : magnitude & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        kept = quotient + ((rest > half || (rest == half && (quotient & 1))) ? 1 : 0);
    }
    // Exponent field and mantissa add up: a mantissa carry moves to the next binade, and a
    // subnormal rounded up to 2^MantBits becomes the smallest normal.
    const std::int64_t encoded =
        (static_cast<std::int64_t>(scale + MantBits - min_exponent) << MantBits) + static_cast<std::int64_t>(kept);
    if (encoded >= infinity) return static_cast<std::uint16_t>(sign | infinity);
    return static_cast<std::uint16_t>(sign | encoded);
}

template <int ExpBits, int MantBits>
inline std::uint16_t narrow_from_double(double value) {
    constexpr std::uint16_t canonical_nan = 0x7FFF;
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int exponent_field = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (exponent_field == 0x7FF) {
        if (fraction != 0) return canonical_nan;
        return static_cast<std::uint16_t>((negative ? 0x8000u : 0u) | (((1u << ExpBits) - 1u) << MantBits));
    }
    if (exponent_field == 0) return round_to_narrow<ExpBits, MantBits>(negative, fraction, -1074);
    return round_to_narrow<ExpBits, MantBits>(negative, fraction | (std::uint64_t{1} << 52), exponent_field - 1075);
}

template <int ExpBits, int MantBits, typename Integer>
inline std::uint16_t narrow_from_integer(Integer value) {
    const bool negative = value < 0;
    // Two's-complement negation in unsigned arithmetic also covers the most negative value.
    const std::uint64_t magnitude =
        negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return round_to_narrow<ExpBits, MantBits>(negative, magnitude, 0);
}

template <int ExpBits, int MantBits>
inline float widen_to_float(std::uint16_t bits) {
    constexpr int bias = (1 << (ExpBits - 1)) - 1;
    const std::uint32_t sign = static_cast<std::uint32_t>(bits >> 15) << 31;
    const std::uint32_t exponent_field = (bits >> MantBits) & ((1u << ExpBits) - 1u);
    std::uint32_t mantissa = bits & ((1u << MantBits) - 1u);
    std::uint32_t out;
    if (exponent_field == (1u << ExpBits) - 1u) {
        out = sign | 0x7F800000u | (mantissa << (23 - MantBits));
    } else if (exponent_field != 0) {
        out = sign | ((exponent_field - bias + 127) << 23) | (mantissa << (23 - MantBits));
    } else if (mantissa == 0) {
        out = sign;
    } else {
        // Subnormal of the narrow format: normalise it (always a normal float for binary16;
        // for bfloat16 the float has the same exponent range, so it stays subnormal).
        int exponent = 1 - bias;
        while (!(mantissa & (1u << MantBits)) && exponent > -126) {
            mantissa <<= 1;
            --exponent;
        }
        if (mantissa & (1u << MantBits)) {
            out = sign | (static_cast<std::uint32_t>(exponent + 127) << 23) | ((mantissa & ((1u << MantBits) - 1u)) << (23 - MantBits));
        } else {
            out = sign | (mantissa << (23 - MantBits));
        }
    }
    float result;
    std::memcpy(&result, &out, sizeof result);
    return result;
}

}  // namespace kalporin_emu

// Both types hold only their bit pattern: trivially copyable, default construction leaves the
// value indeterminate as on the GPU (value-initialisation `__half{}` gives +0).
struct __half {
    __half() = default;
    __half(float value) : bits_(kalporin_emu::narrow_from_double<5, 10>(value)) {}
    __half(double value) : bits_(kalporin_emu::narrow_from_double<5, 10>(value)) {}
    template <typename Integer, std::enable_if_t<std::is_integral<Integer>::value, int> = 0>
    __half(Integer value) : bits_(kalporin_emu::narrow_from_integer<5, 10>(value)) {}
    operator float() const { return kalporin_emu::widen_to_float<5, 10>(bits_); }

private:
    unsigned short bits_;
};

struct __nv_bfloat16 {
    __nv_bfloat16() = default;
    __nv_bfloat16(float value) : bits_(kalporin_emu::narrow_from_double<8, 7>(value)) {}
    __nv_bfloat16(double value) : bits_(kalporin_emu::narrow_from_double<8, 7>(value)) {}
    template <typename Integer, std::enable_if_t<std::is_integral<Integer>::value, int> = 0>
    __nv_bfloat16(Integer value) : bits_(kalporin_emu::narrow_from_integer<8, 7>(value)) {}
    operator float() const { return kalporin_emu::widen_to_float<8, 7>(bits_); }

private:
    unsigned short bits_;
};

static_assert(sizeof(__half) == 2 && alignof(__half) == 2, "__half layout");
static_assert(sizeof(__nv_bfloat16) == 2 && alignof(__nv_bfloat16) == 2, "__nv_bfloat16 layout");
static_assert(std::is_trivially_copyable<__half>::value && std::is_trivially_copyable<__nv_bfloat16>::value,
              "16-bit floats are plain bit patterns");

struct alignas(4) __half2 {
    __half x, y;
    __half2() = default;
    __half2(const __half& low, const __half& high) : x(low), y(high) {}
};

struct alignas(4) __nv_bfloat162 {
    __nv_bfloat16 x, y;
    __nv_bfloat162() = default;
    __nv_bfloat162(const __nv_bfloat16& low, const __nv_bfloat16& high) : x(low), y(high) {}
};

static_assert(sizeof(__half2) == 4 && alignof(__half2) == 4, "__half2 layout");
static_assert(sizeof(__nv_bfloat162) == 4 && alignof(__nv_bfloat162) == 4, "__nv_bfloat162 layout");

// ---- bit patterns ----
inline unsigned short __half_as_ushort(__half h) {
    unsigned short bits;
    std::memcpy(&bits, &h, sizeof bits);
    return bits;
}
inline __half __ushort_as_half(unsigned short bits) {
    __half h;
    std::memcpy(static_cast<void*>(&h), &bits, sizeof h);
    return h;
}
inline unsigned short __bfloat16_as_ushort(__nv_bfloat16 h) {
    unsigned short bits;
    std::memcpy(&bits, &h, sizeof bits);
    return bits;
}
inline __nv_bfloat16 __ushort_as_bfloat16(unsigned short bits) {
    __nv_bfloat16 h;
    std::memcpy(static_cast<void*>(&h), &bits, sizeof h);
    return h;
}

// ---- conversions ----
inline float __half2float(__half h) { return static_cast<float>(h); }
inline float __bfloat162float(__nv_bfloat16 h) { return static_cast<float>(h); }
inline __half __float2half(float f) { return __half(f); }
inline __half __float2half_rn(float f) { return __half(f); }
inline __half __double2half(double d) { return __half(d); }
inline __nv_bfloat16 __float2bfloat16(float f) { return __nv_bfloat16(f); }
inline __nv_bfloat16 __float2bfloat16_rn(float f) { return __nv_bfloat16(f); }
inline __nv_bfloat16 __double2bfloat16(double d) { return __nv_bfloat16(d); }

inline __half2 make_half2(__half x, __half y) { return __half2(x, y); }
inline __half2 __halves2half2(__half low, __half high) { return __half2(low, high); }
inline __half2 __half2half2(__half h) { return __half2(h, h); }
inline __half2 __floats2half2_rn(float low, float high) { return __half2(__half(low), __half(high)); }
inline __half2 __float2half2_rn(float f) { return __half2(__half(f), __half(f)); }
inline __half2 __float22half2_rn(float2 f) { return __half2(__half(f.x), __half(f.y)); }
inline float2 __half22float2(__half2 h) { return make_float2(static_cast<float>(h.x), static_cast<float>(h.y)); }
inline __half __low2half(__half2 h) { return h.x; }
inline __half __high2half(__half2 h) { return h.y; }
inline float __low2float(__half2 h) { return static_cast<float>(h.x); }
inline float __high2float(__half2 h) { return static_cast<float>(h.y); }

inline __nv_bfloat162 make_bfloat162(__nv_bfloat16 x, __nv_bfloat16 y) { return __nv_bfloat162(x, y); }
inline __nv_bfloat162 __halves2bfloat162(__nv_bfloat16 low, __nv_bfloat16 high) { return __nv_bfloat162(low, high); }
inline __nv_bfloat162 __bfloat162bfloat162(__nv_bfloat16 h) { return __nv_bfloat162(h, h); }
inline __nv_bfloat162 __floats2bfloat162_rn(float low, float high) {
    return __nv_bfloat162(__nv_bfloat16(low), __nv_bfloat16(high));
}
inline __nv_bfloat162 __float2bfloat162_rn(float f) { return __nv_bfloat162(__nv_bfloat16(f), __nv_bfloat16(f)); }
inline __nv_bfloat162 __float22bfloat162_rn(float2 f) { return __nv_bfloat162(__nv_bfloat16(f.x), __nv_bfloat16(f.y)); }
inline float2 __bfloat1622float2(__nv_bfloat162 h) {
    return make_float2(static_cast<float>(h.x), static_cast<float>(h.y));
}
inline __nv_bfloat16 __low2bfloat16(__nv_bfloat162 h) { return h.x; }
inline __nv_bfloat16 __high2bfloat16(__nv_bfloat162 h) { return h.y; }
inline float __low2float(__nv_bfloat162 h) { return static_cast<float>(h.x); }
inline float __high2float(__nv_bfloat162 h) { return static_cast<float>(h.y); }

// ---- arithmetic (each result rounded once, see the top of this file) ----
inline __half __hadd(__half a, __half b) { return __half(static_cast<double>(a) + static_cast<double>(b)); }
inline __half __hsub(__half a, __half b) { return __half(static_cast<double>(a) - static_cast<double>(b)); }
inline __half __hmul(__half a, __half b) { return __half(static_cast<double>(a) * static_cast<double>(b)); }
inline __half __hdiv(__half a, __half b) { return __half(static_cast<double>(a) / static_cast<double>(b)); }
inline __half __hneg(__half a) { return __ushort_as_half(static_cast<unsigned short>(__half_as_ushort(a) ^ 0x8000u)); }
inline __nv_bfloat16 __hadd(__nv_bfloat16 a, __nv_bfloat16 b) {
    return __nv_bfloat16(static_cast<double>(a) + static_cast<double>(b));
}
inline __nv_bfloat16 __hsub(__nv_bfloat16 a, __nv_bfloat16 b) {
    return __nv_bfloat16(static_cast<double>(a) - static_cast<double>(b));
}
inline __nv_bfloat16 __hmul(__nv_bfloat16 a, __nv_bfloat16 b) {
    return __nv_bfloat16(static_cast<double>(a) * static_cast<double>(b));
}
inline __nv_bfloat16 __hdiv(__nv_bfloat16 a, __nv_bfloat16 b) {
    return __nv_bfloat16(static_cast<double>(a) / static_cast<double>(b));
}
inline __nv_bfloat16 __hneg(__nv_bfloat16 a) {
    return __ushort_as_bfloat16(static_cast<unsigned short>(__bfloat16_as_ushort(a) ^ 0x8000u));
}

// Operators as CUDA declares them for the scalar types; comparisons are IEEE comparisons of
// the exact values (!= is unordered, the others ordered), like float's.
#define KALPORIN_EMU_HALF_OPERATORS(T)                                                  \
    inline T operator+(const T& a, const T& b) { return __hadd(a, b); }                 \
    inline T operator-(const T& a, const T& b) { return __hsub(a, b); }                 \
    inline T operator*(const T& a, const T& b) { return __hmul(a, b); }                 \
    inline T operator/(const T& a, const T& b) { return __hdiv(a, b); }                 \
    inline T& operator+=(T& a, const T& b) { return a = __hadd(a, b); }                 \
    inline T& operator-=(T& a, const T& b) { return a = __hsub(a, b); }                 \
    inline T& operator*=(T& a, const T& b) { return a = __hmul(a, b); }                 \
    inline T& operator/=(T& a, const T& b) { return a = __hdiv(a, b); }                 \
    inline T& operator++(T& a) { return a = __hadd(a, T(1.0f)); }                       \
    inline T& operator--(T& a) { return a = __hsub(a, T(1.0f)); }                       \
    inline T operator++(T& a, int) { const T old = a; a = __hadd(a, T(1.0f)); return old; } \
    inline T operator--(T& a, int) { const T old = a; a = __hsub(a, T(1.0f)); return old; } \
    inline T operator+(const T& a) { return a; }                                         \
    inline T operator-(const T& a) { return __hneg(a); }                                 \
    inline bool operator==(const T& a, const T& b) { return static_cast<float>(a) == static_cast<float>(b); } \
    inline bool operator!=(const T& a, const T& b) { return static_cast<float>(a) != static_cast<float>(b); } \
    inline bool operator<(const T& a, const T& b) { return static_cast<float>(a) < static_cast<float>(b); }   \
    inline bool operator>(const T& a, const T& b) { return static_cast<float>(a) > static_cast<float>(b); }   \
    inline bool operator<=(const T& a, const T& b) { return static_cast<float>(a) <= static_cast<float>(b); } \
    inline bool operator>=(const T& a, const T& b) { return static_cast<float>(a) >= static_cast<float>(b); }

// Pair operators work lane by lane, as CUDA's __half2 / __nv_bfloat162 operators.
#define KALPORIN_EMU_HALF_PAIR_OPERATORS(T2)                                                   \
    inline T2 operator+(const T2& a, const T2& b) { return T2(a.x + b.x, a.y + b.y); }         \
    inline T2 operator-(const T2& a, const T2& b) { return T2(a.x - b.x, a.y - b.y); }         \
    inline T2 operator*(const T2& a, const T2& b) { return T2(a.x * b.x, a.y * b.y); }         \
    inline T2 operator/(const T2& a, const T2& b) { return T2(a.x / b.x, a.y / b.y); }         \
    inline T2& operator+=(T2& a, const T2& b) { return a = a + b; }                            \
    inline T2& operator-=(T2& a, const T2& b) { return a = a - b; }                            \
    inline T2& operator*=(T2& a, const T2& b) { return a = a * b; }                            \
    inline T2& operator/=(T2& a, const T2& b) { return a = a / b; }

KALPORIN_EMU_HALF_OPERATORS(__half)
KALPORIN_EMU_HALF_OPERATORS(__nv_bfloat16)
KALPORIN_EMU_HALF_PAIR_OPERATORS(__half2)
KALPORIN_EMU_HALF_PAIR_OPERATORS(__nv_bfloat162)

#undef KALPORIN_EMU_HALF_OPERATORS
#undef KALPORIN_EMU_HALF_PAIR_OPERATORS
