// Device side of seeded sampling shared by the single-row kernels and their batched twins: the
// bodies of the row maximum and row total (softmax mass) and the one-thread tail walk with its
// checkpointed draw. Included by kernel sources only.
#pragma once

#include <cstddef>

#include "kalporin/sampling_draw.h"
#include "kalporin/selection_device.h"

namespace kalporin {

// ---- Mass of a row: its largest order value, then the sum of fast_weight relative to it ----

struct MassShared {
    unsigned warp_best[kSelectBlock / 32];
    float warp_sum[kSelectBlock / 32];
};

// Block part `part` of `parts` folds the largest order_bits of its elements into *max_key
// (one 64-bit atomic maximum per block). One barrier.
template <class ValueOf>
__device__ __forceinline__ void row_max_bits(int n, int part, int parts, ValueOf value_of, unsigned long long* max_key,
                                             MassShared& sh) {
    unsigned best = 0;
    const long long stride = static_cast<long long>(parts) * kSelectBlock;
    for (long long i = static_cast<long long>(part) * kSelectBlock + threadIdx.x; i < n; i += stride) {
        const unsigned bits = order_bits(value_of(static_cast<int>(i)));
        best = bits > best ? bits : best;
    }
    for (int offset = 16; offset > 0; offset >>= 1) {
        const unsigned other = __shfl_down_sync(0xffffffffu, best, offset);
        best = other > best ? other : best;
    }
    if (threadIdx.x % 32 == 0) sh.warp_best[threadIdx.x / 32] = best;
    __syncthreads();
    if (threadIdx.x == 0) {
        for (int w = 1; w < kSelectBlock / 32; ++w) best = sh.warp_best[w] > best ? sh.warp_best[w] : best;
        atomicMax(max_key, static_cast<unsigned long long>(best));
    }
}

// Block part `part` of `parts` adds the weights of its elements relative to the row maximum
// (decoded from *max_key) to *total: per thread in walk order, per warp by shuffles, then the
// eight warp sums in warp order, one atomic float add per block. One barrier.
template <class ValueOf>
__device__ __forceinline__ void row_total(int n, int part, int parts, ValueOf value_of,
                                          const unsigned long long* max_key, float* total, MassShared& sh) {
    const float top = order_bits_value(static_cast<unsigned>(*max_key));
    float sum = 0.0f;
    const long long stride = static_cast<long long>(parts) * kSelectBlock;
    for (long long i = static_cast<long long>(part) * kSelectBlock + threadIdx.x; i < n; i += stride) {
        sum += fast_weight(value_of(static_cast<int>(i)), top);
    }
    sum = warp_sum(sum);
    if (threadIdx.x % 32 == 0) sh.warp_sum[threadIdx.x / 32] = sum;
    __syncthreads();
    if (threadIdx.x == 0) {
        float block = 0.0f;
        for (int w = 0; w < kSelectBlock / 32; ++w) block += sh.warp_sum[w];
        atomicAdd(total, block);
    }
}

// Block part `part` of `parts` writes weights[i] = fast_weight(value of keys[i], value of
// keys[0]) for its positions i < m of the sorted window (stride parts * 256). No barrier.
__device__ __forceinline__ void window_weights(const unsigned long long* keys, float* weights, int m, int part,
                                               int parts) {
    const long long first = static_cast<long long>(part) * kSelectBlock + threadIdx.x;
    if (first >= m) return;
    const float top = order_key_value(__ldg(keys));
    const long long stride = static_cast<long long>(parts) * kSelectBlock;
    for (long long i = first; i < m; i += stride) weights[i] = fast_weight(order_key_value(__ldg(keys + i)), top);
}

// ---- Tail walk: one thread over a sorted window's weights ----

constexpr int kTailGroup = 32;             // weights per group (eight 16-byte loads)
constexpr int kMaxTailCheckpoints = 8192;  // checkpoint slots: 32 KB of shared memory at most

// Tail sizing shared by the launchers and the kernels: W groups, J groups per checkpoint,
// C checkpoint slots (never above 8192).
struct TailSizing {
    int groups_per_checkpoint;
    int checkpoints;
};

__host__ __device__ __forceinline__ TailSizing tail_sizing(int m) {
    const int W = (m + kTailGroup - 1) / kTailGroup;
    const int J = (W + kMaxTailCheckpoints - 1) / kMaxTailCheckpoints;
    return TailSizing{J, (W + J - 1) / J};
}

// Dynamic shared memory of a tail launch over a window of m: one float per checkpoint slot.
inline std::size_t tail_shared_bytes(int m) {
    return sizeof(float) * static_cast<std::size_t>(tail_sizing(m).checkpoints);
}

// The cut rules of the three tails, as "stop before adding w" and "stop after the running sum
// became s" (ordered comparisons: a NaN never stops a walk).
// `kept` turns a cut into the kept count; `may_miss`: a window shorter than the row without a
// cut may not hold the whole kept set.
struct ToppCut {
    float need;
    static constexpr bool may_miss = true;
    __device__ __forceinline__ bool before(float) const { return false; }
    __device__ __forceinline__ bool after(float running) const { return running >= need; }
    __device__ __forceinline__ static int kept(int cut, int) { return cut + 1; }  // the crossing is kept
};

struct MinpCut {
    float min_p;
    static constexpr bool may_miss = true;
    __device__ __forceinline__ bool before(float w) const { return w < min_p; }
    __device__ __forceinline__ bool after(float) const { return false; }
    __device__ __forceinline__ static int kept(int cut, int) { return cut; }  // the cut one is not
};

// Top-k keeps its whole window; its walk only forms the mass and stops early only at +infinity.
struct TopkCut {
    static constexpr bool may_miss = false;
    __device__ __forceinline__ bool before(float) const { return false; }
    __device__ __forceinline__ bool after(float running) const { return running >= __int_as_float(0x7F800000); }
    __device__ __forceinline__ static int kept(int, int m) { return m; }
};

struct TailWalk {
    float running;  // sum through the cut (top-p, top-k), of the weights before it (min-p), or of all
    int cut;        // position where the rule stopped the walk, -1 when it never did
    int checkpoints;
};

// Weights before the first 16-byte-aligned one.
__device__ __forceinline__ int tail_peel(const float* w) {
    return static_cast<int>(((16u - (reinterpret_cast<unsigned long long>(w) & 15u)) & 15u) / 4u);
}

// Eight 16-byte read-only loads of an aligned group.
__device__ __forceinline__ void load_group(const float* w, float (&v)[kTailGroup]) {
    const float4* w4 = reinterpret_cast<const float4*>(w);
    for (int q = 0; q < kTailGroup / 4; ++q) {
        const float4 f = __ldg(w4 + q);
        v[4 * q] = f.x;
        v[4 * q + 1] = f.y;
        v[4 * q + 2] = f.z;
        v[4 * q + 3] = f.w;
    }
}

// Scans w[i ..) one position at a time from `running` until the rule stops it (returns true and
// sets cut) or `end` is reached.
template <class Cut>
__device__ __forceinline__ bool walk_singles(const float* w, int& i, int end, float& running, const Cut& cut_rule,
                                             int& cut) {
    for (; i < end; ++i) {
        const float v = w[i];
        if (cut_rule.before(v)) {
            cut = i;
            return true;
        }
        running += v;
        if (cut_rule.after(running)) {
            cut = i;
            return true;
        }
    }
    return false;
}

// The walk over w[start .. end): the peel one by one (when starting at 0), then whole groups,
// each tested as a whole and replayed one position at a time only when the stop lies inside
// it, then the rest. With cps, every accepted group's running sum goes to the current slot and
// every J-th group moves to the next slot.
template <class Cut>
__device__ __forceinline__ TailWalk tail_walk(const float* w, int start, int end, float running, int peel,
                                              const Cut& cut_rule, float* cps, int groups_per_checkpoint) {
    TailWalk r{running, -1, 0};
    int i = start;
    if (start == 0) {
        const int singles = peel < end ? peel : end;
        if (walk_singles(w, i, singles, r.running, cut_rule, r.cut)) return r;
    }
    int countdown = groups_per_checkpoint;
    while (i + kTailGroup <= end) {
        float v[kTailGroup];
        load_group(w + i, v);
        float s = r.running;
        bool stops = false;
        for (int q = 0; q < kTailGroup; ++q) {
            stops |= cut_rule.before(v[q]);
            s += v[q];
            stops |= cut_rule.after(s);
        }
        if (stops) {
            walk_singles(w, i, i + kTailGroup, r.running, cut_rule, r.cut);
            return r;
        }
        r.running = s;
        if (cps != nullptr) {
            cps[r.checkpoints] = s;
            if (--countdown == 0) {
                countdown = groups_per_checkpoint;
                ++r.checkpoints;
            }
        }
        i += kTailGroup;
    }
    walk_singles(w, i, end, r.running, cut_rule, r.cut);
    return r;
}

// draw_candidate over w[0 .. c) with mass M, starting after the last checkpoint below the
// target instead of at position 0: the same running sums, so the same candidate.
__device__ __forceinline__ int tail_draw(const float* w, int c, float mass, unsigned long long seed, int peel,
                                         const float* cps, int checkpoints, int groups_per_checkpoint) {
    const float target = mass * seed_uniform(seed);
    int start = 0;
    float running = 0.0f;
    if (checkpoints > 0 && !(cps[0] >= target)) {
        int lo = 0;
        int hi = checkpoints - 1;
        int best = 0;
        while (lo <= hi) {
            const int mid = (lo + hi) / 2;
            if (cps[mid] < target) {
                best = mid;
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        }
        start = peel + kTailGroup * groups_per_checkpoint * (best + 1);
        running = cps[best];
    }
    const TailWalk scan = tail_walk(w, start, c, running, peel, ToppCut{target}, nullptr, groups_per_checkpoint);
    return scan.cut >= 0 ? scan.cut : c - 1;
}

// One tail: the walk, then either a miss (its mass is the window's) or the draw among the kept.
struct TailOutcome {
    bool miss;  // m < n and no cut: the kept set may reach past the window
    int kept;
    float mass;
    int drawn;  // position in the window
};

template <class Cut>
__device__ __forceinline__ TailOutcome run_tail(const float* w, int m, int n, const Cut& cut_rule,
                                                unsigned long long seed, float* cps) {
    const TailSizing size = tail_sizing(m);
    const int peel = tail_peel(w);
    const TailWalk walk = tail_walk(w, 0, m, 0.0f, peel, cut_rule, cps, size.groups_per_checkpoint);
    TailOutcome out{false, m, walk.running, -1};
    if (walk.cut < 0) {
        if (Cut::may_miss && m < n) {
            out.miss = true;
            return out;
        }
    } else {
        out.kept = Cut::kept(walk.cut, m);
    }
    out.drawn = tail_draw(w, out.kept, out.mass, seed, peel, cps, walk.checkpoints, size.groups_per_checkpoint);
    return out;
}

// The fused top-p draw over a window sorted in shared memory, sk[0 .. k) with k <= 1024: keep
// the shortest prefix whose running weight (the mass kernels' fast_weight relative to sk[0])
// reaches `need`, and draw among it. A window shorter than the row whose weights never reach
// it is a miss, with the window's mass; with k = n the whole window is kept.
__device__ __forceinline__ TailOutcome fused_topp_outcome(const unsigned long long* sk, int n, int k, float need,
                                                          unsigned long long seed) {
    const float top = order_key_value(sk[0]);
    const auto weight = [&](int i) { return fast_weight(order_key_value(sk[i]), top); };
    TailOutcome out{false, k, 0.0f, -1};
    for (int i = 0; i < k; ++i) {
        out.mass += weight(i);
        if (out.mass >= need) {
            out.kept = i + 1;
            break;
        }
    }
    if (out.kept == k && !(out.mass >= need) && k < n) {
        out.miss = true;
        return out;
    }
    out.drawn = draw_candidate(weight, out.kept, out.mass, seed);
    return out;
}

}  // namespace kalporin
