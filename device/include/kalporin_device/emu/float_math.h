// Float math of CUDA's device library for the emulated device.
//
// The C library (glibc's libm, correctly rounded or within 1 ulp) provides exp2f, expf,
// erff, tanhf, sincosf, fmaf, fminf, fmaxf and isnan/isinf (usable unqualified, as in CUDA
// code). Here are the functions that are CUDA's own. CUDA's approximate intrinsics are
// emulated by their correctly rounded counterparts unless noted: a kernel tested here must
// not depend on the last bits of an approximation.
#pragma once

#include <math.h>

#include <cstdint>
#include <cstring>

namespace kalporin_emu {

template <typename To, typename From>
inline To bit_cast(const From& from) {
    static_assert(sizeof(To) == sizeof(From), "bit_cast between types of different sizes");
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

// CUDA's __expf: ex2.approx.ftz of the product x * log2(e), itself rounded to float. That
// rounding loses accuracy for large |x| (the relative error grows with |x|), which the
// emulation reproduces; results in the subnormal range are flushed to +0 as on the GPU.
inline float fast_expf(float x) {
    const float scaled = x * 1.44269504088896341f;
    const float result = exp2f(scaled);
    return result < 0x1p-126f ? 0.0f : result;
}

// CUDA's __sincosf (sin.approx / cos.approx); emulated with the accurate sincosf.
inline void fast_sincosf(float x, float* sin_out, float* cos_out) { sincosf(x, sin_out, cos_out); }

}  // namespace kalporin_emu

// glibc declares __expf and __sincosf itself (as aliases of its accurate expf and sincosf),
// so CUDA's fast versions cannot be declared under the same name as functions here.
#define __expf(x) ::kalporin_emu::fast_expf(x)
#define __sincosf(x, sin_out, cos_out) ::kalporin_emu::fast_sincosf((x), (sin_out), (cos_out))

#if KALPORIN_EMU_PROFILE
#include "kalporin_device/emu/profile.h"
// In the memory profile a kernel's sine and cosine stay in registers, as on the GPU: the C library
// writes them through pointers, which would put the caller's two variables on its stack. The
// results come back by value instead (the same sincosf computes them).
namespace kalporin_emu {
struct SinCos {
    float sin, cos;
};
KALPORIN_EMU_UNPROFILED inline SinCos sincos_pair(float x) {
    SinCos r;
    (sincosf)(x, &r.sin, &r.cos);
    return r;
}
__attribute__((always_inline)) inline void sincos_by_value(float x, float* sin_out, float* cos_out) {
    const SinCos r = sincos_pair(x);
    *sin_out = r.sin;
    *cos_out = r.cos;
}
}  // namespace kalporin_emu
#undef __sincosf
#define sincosf(x, sin_out, cos_out) ::kalporin_emu::sincos_by_value((x), (sin_out), (cos_out))
#define __sincosf(x, sin_out, cos_out) ::kalporin_emu::sincos_by_value((x), (sin_out), (cos_out))
#endif

// ---- reinterpretation of bits ----
inline unsigned int __float_as_uint(float x) { return kalporin_emu::bit_cast<unsigned int>(x); }
inline float __uint_as_float(unsigned int x) { return kalporin_emu::bit_cast<float>(x); }
inline int __float_as_int(float x) { return kalporin_emu::bit_cast<int>(x); }
inline float __int_as_float(int x) { return kalporin_emu::bit_cast<float>(x); }
inline long long __double_as_longlong(double x) { return kalporin_emu::bit_cast<long long>(x); }
inline double __longlong_as_double(long long x) { return kalporin_emu::bit_cast<double>(x); }

// ---- CUDA math functions ----
// CUDA's rsqrtf is rsqrt.approx (about 2 ulp); emulated as the correctly rounded 1 / sqrt(x).
// The same edge values as the GPU: rsqrtf(+0) = +inf, rsqrtf(-0) = -inf, rsqrtf(x < 0) = NaN.
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }

// x * rcp.approx(y) on the GPU: for 2^126 < |y| < 2^128 the reciprocal flushes to zero, so the
// result is a signed 0 (NaN for infinite x); that documented edge is reproduced. Elsewhere the
// approximation (2 ulp) is emulated by the correctly rounded quotient.
inline float __fdividef(float x, float y) {
    const float magnitude = fabsf(y);
    if (magnitude > 0x1p126f && magnitude <= 0x1.fffffep127f) return x * copysignf(0.0f, y);
    return x / y;
}

inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return sqrtf(x); }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fmaf_rn(float a, float b, float c) { return fmaf(a, b, c); }

// Clamps to [0, 1]; NaN gives 0 (cvt.sat).
inline float __saturatef(float x) { return x >= 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f); }

// Float to int as cvt.rni / cvt.rzi: out-of-range values saturate, NaN gives 0.
inline int __float2int_rn(float x) {
    if (isnan(x)) return 0;
    if (x >= 2147483648.0f) return 2147483647;
    if (x <= -2147483648.0f) return -2147483647 - 1;
    return static_cast<int>(nearbyintf(x));  // the default rounding mode is to nearest even
}
inline int __float2int_rz(float x) {
    if (isnan(x)) return 0;
    if (x >= 2147483648.0f) return 2147483647;
    if (x <= -2147483648.0f) return -2147483647 - 1;
    return static_cast<int>(x);
}

// ---- min / max as CUDA declares them in the global namespace ----
// Mixed signed/unsigned operands compare as unsigned (CUDA's overloads convert both to the
// unsigned type); float operands follow fminf/fmaxf (a NaN operand yields the other one).
inline int min(int a, int b) { return a < b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int min(int a, unsigned int b) { return min(static_cast<unsigned int>(a), b); }
inline unsigned int min(unsigned int a, int b) { return min(a, static_cast<unsigned int>(b)); }
inline long min(long a, long b) { return a < b ? a : b; }
inline unsigned long min(unsigned long a, unsigned long b) { return a < b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long min(long long a, unsigned long long b) { return min(static_cast<unsigned long long>(a), b); }
inline unsigned long long min(unsigned long long a, long long b) { return min(a, static_cast<unsigned long long>(b)); }
inline float min(float a, float b) { return fminf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double min(float a, double b) { return fmin(a, b); }
inline double min(double a, float b) { return fmin(a, b); }

inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline unsigned int max(int a, unsigned int b) { return max(static_cast<unsigned int>(a), b); }
inline unsigned int max(unsigned int a, int b) { return max(a, static_cast<unsigned int>(b)); }
inline long max(long a, long b) { return a > b ? a : b; }
inline unsigned long max(unsigned long a, unsigned long b) { return a > b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
inline unsigned long long max(long long a, unsigned long long b) { return max(static_cast<unsigned long long>(a), b); }
inline unsigned long long max(unsigned long long a, long long b) { return max(a, static_cast<unsigned long long>(b)); }
inline float max(float a, float b) { return fmaxf(a, b); }
inline double max(double a, double b) { return fmax(a, b); }
inline double max(float a, double b) { return fmax(a, b); }
inline double max(double a, float b) { return fmax(a, b); }
