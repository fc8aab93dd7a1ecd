// Device-side helpers shared by the kernels: element loads and stores with float arithmetic
// (bf16/fp16 widen exactly on load and round to nearest even once on store) and warp sums.
// Included by kernel sources only.
#pragma once

#include "kalporin_device/device.h"

namespace kalporin {

__device__ __forceinline__ float to_float(float v) { return v; }
__device__ __forceinline__ float to_float(__nv_bfloat16 v) { return __bfloat162float(v); }
__device__ __forceinline__ float to_float(__half v) { return __half2float(v); }

template <class T>
__device__ __forceinline__ T from_float(float v);
template <>
__device__ __forceinline__ float from_float<float>(float v) { return v; }
template <>
__device__ __forceinline__ __nv_bfloat16 from_float<__nv_bfloat16>(float v) { return __float2bfloat16_rn(v); }
template <>
__device__ __forceinline__ __half from_float<__half>(float v) { return __float2half_rn(v); }

// Read-only (non-coherent) load of one element, widened to float.
template <class T>
__device__ __forceinline__ float load_float(const T* p) {
    return to_float(__ldg(p));
}

// Full-warp sum by shuffle-down at distances 16, 8, 4, 2, 1; lane 0 holds the total.
__device__ __forceinline__ float warp_sum(float v) {
    for (int offset = 16; offset > 0; offset >>= 1) v += __shfl_down_sync(0xffffffffu, v, offset);
    return v;
}

// Block-wide sum for a block of BLOCK threads (a multiple of 32): each warp's total goes to
// shared[warp], warp 0 adds those and leaves the block total in shared[0], which every thread
// returns. `shared` holds BLOCK / 32 floats. Two barriers; a caller that reuses `shared`
// afterwards needs one more barrier first, so that every thread has read shared[0].
template <int BLOCK>
__device__ __forceinline__ float block_sum(float v, float* shared) {
    v = warp_sum(v);
    const unsigned lane = threadIdx.x % 32;
    const unsigned warp = threadIdx.x / 32;
    if (lane == 0) shared[warp] = v;
    __syncthreads();
    if (warp == 0) {
        float s = lane < BLOCK / 32 ? shared[lane] : 0.0f;
        s = warp_sum(s);
        if (lane == 0) shared[0] = s;
    }
    __syncthreads();
    return shared[0];
}

}  // namespace kalporin
