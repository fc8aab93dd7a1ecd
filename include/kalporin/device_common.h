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

// ---- Selection pieces: warp histograms of 8-bit digits, 64-bit warp maxima, last-block
// tickets and the in-shared-memory bitonic sort of 64-bit keys (descending). ----

// 256 counters of one block's digit histogram (shared memory).
struct DigitHistogram {
    unsigned long long count[256];
};

// Counts `digit` into `hist` for every lane with `take` set, one shared atomic per distinct
// digit per warp. All 32 lanes of the warp must call it together (a warp-uniform loop): the
// lanes that take part are found by a ballot of the full warp, then each digit's lanes by a
// match among those lanes only; the lowest lane of a group adds the group's size. No barrier.
__device__ __forceinline__ void warp_histogram_add(DigitHistogram& hist, bool take, unsigned digit) {
    const unsigned takers = __ballot_sync(0xffffffffu, take);
    if (!take) return;
    const unsigned peers = __match_any_sync(takers, digit);
    const unsigned lane = threadIdx.x % 32;
    if ((peers & ((1u << lane) - 1u)) == 0) {
        atomicAdd(&hist.count[digit], static_cast<unsigned long long>(__popc(peers)));
    }
}

// Full-warp unsigned 64-bit maximum by shuffle-down at distances 16, 8, 4, 2, 1 (the value
// travels as two 32-bit halves); lane 0 holds the result.
__device__ __forceinline__ unsigned long long warp_max_u64(unsigned long long v) {
    for (int offset = 16; offset > 0; offset >>= 1) {
        const unsigned lo = __shfl_down_sync(0xffffffffu, static_cast<unsigned>(v), offset);
        const unsigned hi = __shfl_down_sync(0xffffffffu, static_cast<unsigned>(v >> 32), offset);
        const unsigned long long other = (static_cast<unsigned long long>(hi) << 32) | lo;
        v = other > v ? other : v;
    }
    return v;
}

// The shared word through which a block learns its ticket.
struct BlockTicket {
    unsigned long long drawn;
};

// Last-block election over a global 64-bit ticket: every thread of the block must call it.
// Barrier; thread 0 fences (so the block's global writes are visible before its ticket) and
// draws a ticket; barrier. Returns true in every thread of the block that drew blocks - 1, the
// last to finish, after a fence of its own so that it sees every other block's writes. Two
// barriers; `shared` may be reused only after a further barrier.
__device__ __forceinline__ bool block_is_last(unsigned long long* ticket, BlockTicket& shared,
                                              unsigned long long blocks) {
    __syncthreads();
    if (threadIdx.x == 0) {
        __threadfence();
        shared.drawn = atomicAdd(ticket, 1ull);
    }
    __syncthreads();
    const bool last = shared.drawn == blocks - 1;
    if (last) __threadfence();
    return last;
}

// Up to CAPACITY 64-bit keys in shared memory.
template <int CAPACITY>
struct KeyTile {
    unsigned long long key[CAPACITY];
};

// Smallest power of two >= count (1 for count <= 1).
__device__ __forceinline__ int pow2_at_least(int count) {
    int m = 1;
    while (m < count) m <<= 1;
    return m;
}

// Bitonic sort of tile.key[0 .. m) into descending order, m a power of two <= CAPACITY, by all
// threads of the block. One barrier before each compare-exchange step (none after the last:
// the caller synchronises before reading the result).
template <int CAPACITY>
__device__ __forceinline__ void block_sort_desc(KeyTile<CAPACITY>& tile, int m) {
    for (int size = 2; size <= m; size <<= 1) {
        for (int stride = size / 2; stride > 0; stride >>= 1) {
            __syncthreads();
            for (int i = static_cast<int>(threadIdx.x); i < m; i += static_cast<int>(blockDim.x)) {
                const int j = i ^ stride;
                if (j > i && j < m) {
                    const unsigned long long a = tile.key[i];
                    const unsigned long long b = tile.key[j];
                    const bool descending_run = (i & size) == 0;
                    if (descending_run ? a < b : a > b) {
                        tile.key[i] = b;
                        tile.key[j] = a;
                    }
                }
            }
        }
    }
}

// ---- Attention: four-element row groups and the warps' online-softmax merge ----

// Bit patterns of four consecutive elements: one 16-byte access for float, 8 bytes for the
// 16-bit types.
template <class T>
struct Packed4 {
    using type = ushort4;
};
template <>
struct Packed4<float> {
    using type = float4;
};

__device__ __forceinline__ float4 widen4(float4 p, const float*) { return p; }
__device__ __forceinline__ float4 widen4(ushort4 p, const __nv_bfloat16*) {
    return make_float4(to_float(__ushort_as_bfloat16(p.x)), to_float(__ushort_as_bfloat16(p.y)),
                       to_float(__ushort_as_bfloat16(p.z)), to_float(__ushort_as_bfloat16(p.w)));
}
__device__ __forceinline__ float4 widen4(ushort4 p, const __half*) {
    return make_float4(to_float(__ushort_as_half(p.x)), to_float(__ushort_as_half(p.y)),
                       to_float(__ushort_as_half(p.z)), to_float(__ushort_as_half(p.w)));
}

__device__ __forceinline__ float4 narrow4(float4 v, const float*) { return v; }
__device__ __forceinline__ ushort4 narrow4(float4 v, const __nv_bfloat16*) {
    return make_ushort4(__bfloat16_as_ushort(from_float<__nv_bfloat16>(v.x)),
                        __bfloat16_as_ushort(from_float<__nv_bfloat16>(v.y)),
                        __bfloat16_as_ushort(from_float<__nv_bfloat16>(v.z)),
                        __bfloat16_as_ushort(from_float<__nv_bfloat16>(v.w)));
}
__device__ __forceinline__ ushort4 narrow4(float4 v, const __half*) {
    return make_ushort4(__half_as_ushort(from_float<__half>(v.x)), __half_as_ushort(from_float<__half>(v.y)),
                        __half_as_ushort(from_float<__half>(v.z)), __half_as_ushort(from_float<__half>(v.w)));
}

// Elements p[0..3] widened to float, read through the read-only path; p aligned to 4 elements.
template <class T>
__device__ __forceinline__ float4 load_float4(const T* p) {
    return widen4(__ldg(reinterpret_cast<const typename Packed4<T>::type*>(p)), p);
}

// v rounded to T (nearest even) and stored to p[0..3] in one access; p aligned to 4 elements.
template <class T>
__device__ __forceinline__ void store_float4(T* p, float4 v) {
    store_vec(reinterpret_cast<typename Packed4<T>::type*>(p), narrow4(v, static_cast<const T*>(p)));
}

// Shared storage of block_softmax_merge: per warp its unnormalised row of up to WIDTH floats
// (WIDTH a multiple of 4, each group of four 16-byte aligned) and its running maximum and sum.
template <int WARPS, int WIDTH>
struct alignas(16) SoftmaxMergeStorage {
    float acc[WARPS][WIDTH];
    float ml[WARPS][2];
};

// Merges the partial softmax states of the WARPS warps of a block. Each warp holds its running
// maximum m, its sum l of exp(s - m) (0 when it saw no score) and an unnormalised row, spread
// over the lanes as four-element groups lane, lane + 32, ... below `groups` (GROUPS per lane).
// Over the warps with l > 0, in warp order: M = max m, S = sum l * exp(m - M) and
// o = sum row * exp(m - M), each sum by fused multiply-adds from 0 (nothing taken: M = -inf,
// S = 0, o = 0). Every thread gets M and S; warp 0's lanes get o in their groups (the other
// warps' `o` is left as it was). One barrier; a caller that publishes into `storage` again
// needs one more barrier first.
template <int WARPS, int WIDTH, int GROUPS>
__device__ __forceinline__ void block_softmax_merge(SoftmaxMergeStorage<WARPS, WIDTH>& storage, float m, float l,
                                                    const float4 (&row)[GROUPS], int groups, float& M, float& S,
                                                    float4 (&o)[GROUPS]) {
    const int lane = static_cast<int>(threadIdx.x % 32);
    const int warp = static_cast<int>(threadIdx.x / 32);
    if (lane == 0) {
        storage.ml[warp][0] = m;
        storage.ml[warp][1] = l;
    }
    for (int i = 0; i < GROUPS; ++i) {
        const int x = lane + 32 * i;
        if (x < groups) store_vec(reinterpret_cast<float4*>(&storage.acc[warp][4 * x]), row[i]);
    }
    __syncthreads();
    M = -INFINITY;
    for (int w = 0; w < WARPS; ++w) {
        if (storage.ml[w][1] > 0.0f) M = fmaxf(M, storage.ml[w][0]);
    }
    S = 0.0f;
    for (int w = 0; w < WARPS; ++w) {
        if (storage.ml[w][1] > 0.0f) S = fmaf(storage.ml[w][1], expf(storage.ml[w][0] - M), S);
    }
    if (warp != 0) return;
    for (int i = 0; i < GROUPS; ++i) o[i] = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
    for (int w = 0; w < WARPS; ++w) {
        if (!(storage.ml[w][1] > 0.0f)) continue;
        const float e = expf(storage.ml[w][0] - M);
        for (int i = 0; i < GROUPS; ++i) {
            const int x = lane + 32 * i;
            if (x >= groups) continue;
            const float4 a = load_vec(reinterpret_cast<const float4*>(&storage.acc[w][4 * x]));
            o[i] = make_float4(fmaf(a.x, e, o[i].x), fmaf(a.y, e, o[i].y), fmaf(a.z, e, o[i].z),
                               fmaf(a.w, e, o[i].w));
        }
    }
}

}  // namespace kalporin
