// The seeded draw shared by every sampler, GPU kernels and CPU references alike: one
// SplitMix64 step from the seed gives a uniform u in [0, 1], and the drawn candidate is the
// first whose running weight reaches mass * u. Included by kernel sources only (the CPU
// references live in them too).
#pragma once

#include "kalporin_device/device.h"

namespace kalporin {

// The published SplitMix64 output function applied once (wrap-around arithmetic), then the top
// 53 bits scaled to [0, 1) in double and rounded to float: u is 1.0 when z >> 11 is at least
// 2^53 - 2^28. The seed is never advanced: equal seeds give equal draws.
__host__ __device__ __forceinline__ float seed_uniform(unsigned long long seed) {
    unsigned long long z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    return static_cast<float>(static_cast<double>(z >> 11) * 0x1.0p-53);
}

// Index in [0, c) of the drawn candidate among c >= 1 kept candidates of mass M (the running
// float sum of their weights from 0): the first whose running sum reaches M * u (an ordered
// comparison, so a NaN sum or target never does), else the last. weight(i) gives w[i].
template <class WeightAt>
__host__ __device__ __forceinline__ int draw_candidate(const WeightAt& weight, int c, float mass,
                                                       unsigned long long seed) {
    const float target = mass * seed_uniform(seed);
    float running = 0.0f;
    for (int i = 0; i < c; ++i) {
        running += weight(i);
        if (running >= target) return i;
    }
    return c - 1;
}

}  // namespace kalporin
