// CUDA's integer intrinsics for the emulated device: bit counting and reversal, and the
// 4-way byte dot product __dp4a.
#pragma once

#include <cstdint>

#include "kalporin_device/emu/vector_types.h"

inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }

// Position (1-based) of the least significant set bit; 0 for 0.
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }

// Leading zeros; the full width for 0 (the compiler builtin leaves 0 undefined).
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }

inline unsigned int __brev(unsigned int x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(x);
}
inline unsigned long long __brevll(unsigned long long x) {
    const unsigned long long low = __brev(static_cast<unsigned int>(x));
    const unsigned long long high = __brev(static_cast<unsigned int>(x >> 32));
    return (low << 32) | high;
}

// Sum of the four byte products of a and b, plus c. The accumulation wraps modulo 2^32 like
// the GPU's 32-bit integer add (computed in unsigned arithmetic: no signed overflow here).
inline int __dp4a(int a, int b, int c) {
    std::uint32_t sum = static_cast<std::uint32_t>(c);
    for (int i = 0; i < 4; ++i) {
        const int byte_a = static_cast<std::int8_t>(static_cast<std::uint32_t>(a) >> (8 * i));
        const int byte_b = static_cast<std::int8_t>(static_cast<std::uint32_t>(b) >> (8 * i));
        sum += static_cast<std::uint32_t>(byte_a * byte_b);
    }
    return static_cast<int>(sum);
}
inline unsigned int __dp4a(unsigned int a, unsigned int b, unsigned int c) {
    std::uint32_t sum = c;
    for (int i = 0; i < 4; ++i) sum += ((a >> (8 * i)) & 0xFFu) * ((b >> (8 * i)) & 0xFFu);
    return sum;
}
inline int __dp4a(char4 a, char4 b, int c) {
    std::uint32_t sum = static_cast<std::uint32_t>(c);
    sum += static_cast<std::uint32_t>(a.x * b.x) + static_cast<std::uint32_t>(a.y * b.y) +
           static_cast<std::uint32_t>(a.z * b.z) + static_cast<std::uint32_t>(a.w * b.w);
    return static_cast<int>(sum);
}
inline unsigned int __dp4a(uchar4 a, uchar4 b, unsigned int c) {
    return c + static_cast<unsigned int>(a.x * b.x) + static_cast<unsigned int>(a.y * b.y) +
           static_cast<unsigned int>(a.z * b.z) + static_cast<unsigned int>(a.w * b.w);
}
