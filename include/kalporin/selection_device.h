// Device side of token selection and sampling, shared by the single-row kernels and their
// batched twins: 64-bit order keys, the value a key is built from (penalty, then inverse
// temperature), and the bodies of the radix round, the finalize, the emit and the window sort.
// A body works on one row: `ws` is the row's workspace area (its SelectionHeader first),
// `part` / `parts` the block's place among the row's blocks, `key_of(i)` the key of element i.
// Included by kernel sources only.
#pragma once

#include "kalporin/device_common.h"
#include "kalporin/selection_layout.h"

namespace kalporin {

// ---- Order keys: descending key order is the selection order. ----

// The float's bits made to order as unsigned integers: negatives complemented, positives with
// the sign bit set. +0 lands directly above -0; NaNs order by their bits outside +-infinity.
__device__ __forceinline__ unsigned order_bits(float v) {
    const int b = __float_as_int(v);
    return b < 0 ? ~static_cast<unsigned>(b) : (static_cast<unsigned>(b) | 0x80000000u);
}

// High half: order_bits(v); low half: ~i, so equal values put the lower index first and no
// real key is 0 (the pad key).
__device__ __forceinline__ unsigned long long make_order_key(float v, int i) {
    return (static_cast<unsigned long long>(order_bits(v)) << 32) | static_cast<unsigned>(~i);
}

// The float whose order_bits are h, bit for bit.
__device__ __forceinline__ float order_bits_value(unsigned h) {
    return __int_as_float(static_cast<int>((h & 0x80000000u) != 0 ? (h & 0x7FFFFFFFu) : ~h));
}

__device__ __forceinline__ float order_key_value(unsigned long long key) {
    return order_bits_value(static_cast<unsigned>(key >> 32));
}

__device__ __forceinline__ int order_key_index(unsigned long long key) {
    return static_cast<int>(~static_cast<unsigned>(key));
}

// Unnormalised softmax weight e^(v - top) by the fast base-2 exponential: the difference and the
// product by log2(e) (the float 1.44269502, bits 0x3FB8AA3B) are each rounded to float. An
// exact 0 gives 1, -infinity gives +0, NaN gives NaN.
__device__ __forceinline__ float fast_weight(float v, float top) {
    const float scaled = (v - top) * 1.44269502f;
    return fast_exp2(scaled);
}

// v = x[i]; a penalised element is divided by the penalty when positive, multiplied otherwise
// (zeros and NaN included); then one multiply by inv_t (no fused multiply-add).
__device__ __forceinline__ float apply_penalty_and_scale(float v, bool penalised, float penalty, float inv_t) {
    if (penalised) v = v > 0.0f ? v / penalty : penalty * v;
    return v * inv_t;
}

__device__ __forceinline__ float key_value(const float* x, int i, const PenCtx& pen, float inv_t) {
    const bool penalised = pen.enabled != 0 && ((pen.bitmap[i >> 6] >> (i & 63)) & 1ull) != 0;
    return apply_penalty_and_scale(__ldg(x + i), penalised, pen.penalty, inv_t);
}

// Batched: x is row `row`'s slice; its bitmap starts at word row * words_per_row.
__device__ __forceinline__ float key_value(const float* x, int i, const PenCtxB& pen, int row, float inv_t) {
    const bool penalised =
        pen.enabled != 0 &&
        ((pen.bitmaps[static_cast<long long>(row) * pen.words_per_row + (i >> 6)] >> (i & 63)) & 1ull) != 0;
    return apply_penalty_and_scale(__ldg(x + i), penalised, pen.penalty, inv_t);
}

// ---- Radix search ----

struct RoundShared {
    DigitHistogram hist;
    BlockTicket ticket;
};

// One 8-bit radix round (digit `round`, 7 down to 0) over one row. Every block counts the
// digits of the keys that match the prefix; the last block scans the 256 buckets from the top
// for the bucket holding the wanted rank, extends the prefix, and resets the counters. A
// search that has stopped makes the round return at once.
template <class KeyOf>
__device__ __forceinline__ void radix_round(unsigned long long* ws, int n, int round, unsigned long long k,
                                            int part, int parts, KeyOf key_of, RoundShared& sh) {
    if (ws[hdr::state] != kSearching) return;
    const unsigned long long prefix = ws[hdr::prefix];
    const unsigned long long rank = round == 7 ? k : ws[hdr::remaining];
    const unsigned long long mask = round == 7 ? 0ull : ~0ull << (8 * round + 8);
    const int tid = static_cast<int>(threadIdx.x);

    sh.hist.count[tid] = 0;
    __syncthreads();
    // Whole tiles per block, so all 32 lanes of a warp run the histogram step together.
    for (long long start = static_cast<long long>(part) * kSelectBlock; start < n;
         start += static_cast<long long>(parts) * kSelectBlock) {
        const long long i = start + tid;
        bool take = false;
        unsigned digit = 0;
        if (i < n) {
            const unsigned long long key = key_of(static_cast<int>(i));
            take = (key & mask) == prefix;
            digit = static_cast<unsigned>(key >> (8 * round)) & 255u;
        }
        warp_histogram_add(sh.hist, take, digit);
    }
    __syncthreads();
    if (sh.hist.count[tid] != 0) atomicAdd(ws + hdr::histogram + tid, sh.hist.count[tid]);
    if (!block_is_last(ws + hdr::ticket, sh.ticket, static_cast<unsigned long long>(parts))) return;

    sh.hist.count[tid] = static_cast<volatile unsigned long long*>(ws)[hdr::histogram + tid];
    __syncthreads();
    if (tid == 0) {
        unsigned long long above = 0;
        for (int d = 255; d >= 0; --d) {
            const unsigned long long c = sh.hist.count[d];
            if (above + c >= rank) {
                ws[hdr::prefix] = prefix | (static_cast<unsigned long long>(d) << (8 * round));
                ws[hdr::remaining] = rank - above;
                ws[hdr::stop_round] = static_cast<unsigned long long>(round);
                if (c <= kFinalizeCapacity) ws[hdr::state] = kBucketSmall;
                break;
            }
            above += c;
        }
        atomicExch(ws + hdr::ticket, 0ull);  // other blocks drew on it with atomics
    }
    ws[hdr::histogram + tid] = 0;  // the scan reads the shared copy
}

struct FinalizeShared {
    KeyTile<kFinalizeCapacity> sk;
    BlockTicket ticket;
};

// Ends a search whose bucket is small: gathers the bucket's keys (at most 1024) into the
// finalize buffer, and the last block sorts them and leaves the wanted key as the threshold.
template <class KeyOf>
__device__ __forceinline__ void radix_finalize(unsigned long long* ws, int n, int part, int parts, KeyOf key_of,
                                               FinalizeShared& sh) {
    if (ws[hdr::state] != kBucketSmall) return;
    const unsigned long long prefix = ws[hdr::prefix];
    const unsigned long long mask = ~0ull << (8 * ws[hdr::stop_round]);
    unsigned long long* gathered = ws + kFinalizeOffset;
    const long long stride = static_cast<long long>(parts) * kSelectBlock;
    for (long long i = static_cast<long long>(part) * kSelectBlock + threadIdx.x; i < n; i += stride) {
        const unsigned long long key = key_of(static_cast<int>(i));
        if ((key & mask) == prefix) {
            const unsigned long long slot = atomicAdd(ws + hdr::gather_count, 1ull);
            if (slot < kFinalizeCapacity) gathered[slot] = key;
        }
    }
    if (!block_is_last(ws + hdr::ticket, sh.ticket, static_cast<unsigned long long>(parts))) return;

    const volatile unsigned long long* vws = ws;
    const unsigned long long found = vws[hdr::gather_count];
    const int c = static_cast<int>(found < kFinalizeCapacity ? found : kFinalizeCapacity);
    const unsigned long long rank = vws[hdr::remaining];
    const int m = pow2_at_least(c);
    for (int j = static_cast<int>(threadIdx.x); j < m; j += static_cast<int>(blockDim.x)) {
        sh.sk.key[j] = j < c ? vws[kFinalizeOffset + j] : kPadKey;
    }
    block_sort_desc(sh.sk, m);
    __syncthreads();
    if (threadIdx.x == 0) {
        // A complete search leaves 1 <= rank <= c. One cut short by a round that failed to launch
        // (the caller reports the failure) can leave anything: stay inside the tile regardless.
        const unsigned long long pick = rank >= 1 && rank <= static_cast<unsigned long long>(m) ? rank - 1 : 0;
        ws[hdr::prefix] = sh.sk.key[pick];
        ws[hdr::remaining] = 1;
        ws[hdr::state] = kThresholdFinal;
        atomicExch(ws + hdr::ticket, 0ull);  // other blocks drew on it with atomics
    }
}

// ---- Emit: the k keys at or above the threshold into keys_a ----

struct EmitShared {
    KeyTile<kSelectBlock> staged;
    unsigned long long count;
    unsigned long long base;
};

// With k = n every key is written at its own index. Otherwise a block stages the keys above
// the threshold of each 256-element tile in shared memory and reserves their global slots with
// one atomic; keys equal to the threshold claim the last r slots. Ends without a barrier.
template <class KeyOf>
__device__ __forceinline__ void emit_selected(unsigned long long* ws, int n, int k, int part, int parts,
                                              KeyOf key_of, EmitShared& sh) {
    unsigned long long* keys_a = ws + kKeysAOffset;
    const int tid = static_cast<int>(threadIdx.x);
    const long long stride = static_cast<long long>(parts) * kSelectBlock;
    if (k == n) {
        for (long long i = static_cast<long long>(part) * kSelectBlock + tid; i < n; i += stride) {
            keys_a[i] = key_of(static_cast<int>(i));
        }
        return;
    }
    const unsigned long long threshold = ws[hdr::prefix];
    const unsigned long long r = ws[hdr::remaining];
    if (tid == 0) sh.count = 0;
    __syncthreads();
    for (long long start = static_cast<long long>(part) * kSelectBlock; start < n; start += stride) {
        const long long i = start + tid;
        if (i < n) {
            const unsigned long long key = key_of(static_cast<int>(i));
            if (key > threshold) {
                const unsigned long long s = atomicAdd(&sh.count, 1ull);
                if (s < kSelectBlock) sh.staged.key[s] = key;
            } else if (key == threshold && r != 0) {
                const unsigned long long c = atomicAdd(ws + hdr::tie_count, 1ull);
                if (c < r) keys_a[k - r + c] = key;
            }
        }
        __syncthreads();
        const unsigned long long staged = sh.count;
        if (staged != 0) {
            if (tid == 0) {
                __threadfence();
                sh.base = atomicAdd(ws + hdr::emit_count, staged);
            }
            __syncthreads();
            if (static_cast<unsigned long long>(tid) < staged && sh.base + tid < static_cast<unsigned long long>(k)) {
                keys_a[sh.base + tid] = sh.staged.key[tid];
            }
        }
        __syncthreads();
        if (tid == 0) sh.count = 0;
        __syncthreads();
    }
}

struct EmitFinishShared {
    EmitShared emit;
    KeyTile<kFusedWindowMax> sk;
    BlockTicket ticket;
};

// After emit_selected: the last block of the row loads the k <= 1024 emitted keys, pads them
// to a power of two and sorts them descending into sh.sk. Returns false in every other block.
__device__ __forceinline__ bool sort_small_window(unsigned long long* ws, int k, int parts, EmitFinishShared& sh) {
    if (!block_is_last(ws + hdr::ticket, sh.ticket, static_cast<unsigned long long>(parts))) return false;
    const volatile unsigned long long* keys_a = ws + kKeysAOffset;
    const int m = pow2_at_least(k);
    for (int j = static_cast<int>(threadIdx.x); j < m; j += static_cast<int>(blockDim.x)) {
        sh.sk.key[j] = j < k ? keys_a[j] : kPadKey;
    }
    block_sort_desc(sh.sk, m);
    __syncthreads();
    return true;
}

// ---- Window sort of more than 1024 keys: sorted chunks, then merge-path merge levels ----

struct ChunkSortShared {
    KeyTile<kSortChunk> sk;
};

// Sorts chunk c (positions c * 1024 .. c * 1024 + L - 1, L = min(P - c * 1024, 1024)) of
// `keys` in place, positions at or above `count` read as the pad key. Barriers: those of the
// sort plus two.
__device__ __forceinline__ void sort_chunk(unsigned long long* keys, int count, int P, int chunk,
                                           ChunkSortShared& sh) {
    const long long first = static_cast<long long>(chunk) * kSortChunk;
    const int len = static_cast<int>(P - first < kSortChunk ? P - first : kSortChunk);
    for (int j = static_cast<int>(threadIdx.x); j < len; j += static_cast<int>(blockDim.x)) {
        sh.sk.key[j] = first + j < count ? keys[first + j] : kPadKey;
    }
    block_sort_desc(sh.sk, len);
    __syncthreads();
    for (int j = static_cast<int>(threadIdx.x); j < len; j += static_cast<int>(blockDim.x)) {
        keys[first + j] = sh.sk.key[j];
    }
    __syncthreads();
}

struct MergeShared {
    unsigned long long a[kMergeTile];
    unsigned long long b[kMergeTile];
};

// Output tile `tile` (256 keys) of one merge level: runs of `width` sorted keys in `src` merged
// pairwise into `dst`. A key of the first run wins only when strictly greater. Two barriers.
__device__ __forceinline__ void merge_tile(const unsigned long long* src, unsigned long long* dst, long long width,
                                           long long tile, MergeShared& sh) {
    const long long out = tile * kMergeTile;
    const long long base = (out / (2 * width)) * 2 * width;
    const unsigned long long* A = src + base;
    const unsigned long long* B = src + base + width;
    const long long d = out - base;
    long long lo = d - width > 0 ? d - width : 0;
    long long hi = d < width ? d : width;
    while (lo < hi) {
        const long long mid = (lo + hi + 1) / 2;
        if (A[mid - 1] > B[d - mid]) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    const long long a0 = lo;
    const long long b0 = d - lo;
    const int j = static_cast<int>(threadIdx.x);
    sh.a[j] = a0 + j < width ? A[a0 + j] : kPadKey;
    sh.b[j] = b0 + j < width ? B[b0 + j] : kPadKey;
    __syncthreads();
    int l = 0;
    int h = j;
    while (l < h) {
        const int mid = (l + h + 1) / 2;
        if (sh.a[mid - 1] > sh.b[j - mid]) {
            l = mid;
        } else {
            h = mid - 1;
        }
    }
    const unsigned long long ka = sh.a[l];
    const unsigned long long kb = sh.b[j - l];
    dst[out + j] = ka > kb ? ka : kb;
    __syncthreads();
}

}  // namespace kalporin
