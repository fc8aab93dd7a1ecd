// Token selection: the radix-selection, emit, window-sort and output kernels with their launch
// sequences, the capture-aware selection path behind top-k and top-p, device argmax, the
// repetition penalty, and the CPU references.
#include "kalporin/topk.h"

#include <algorithm>
#include <stdexcept>

#include "kalporin/autotune.h"
#include "kalporin/kalporin.h"
#include "kalporin/selection.h"
#include "kalporin/sampling_device.h"

namespace kalporin {

// ---- CPU references ----

long long argmax_cpu(const std::vector<float>& x) {
    if (x.empty()) throw std::invalid_argument("argmax of empty vector");
    long long best = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i] > x[best]) best = static_cast<long long>(i);
    }
    return best;
}

void check_topk_k(const std::vector<float>& x, int k) {
    if (k < 0) throw std::invalid_argument("k must be >= 0");
    if (static_cast<std::size_t>(k) > x.size()) throw std::invalid_argument("k must not exceed x.size()");
}

TopkResult topk_cpu(const std::vector<float>& x, int k) {
    check_topk_k(x, k);
    TopkResult r;
    if (k == 0) return r;
    r.values.reserve(k);
    r.indices.reserve(k);
    std::vector<unsigned char> chosen(x.size(), 0);
    std::size_t first_free = 0;
    for (int pass = 0; pass < k; ++pass) {
        while (chosen[first_free]) ++first_free;
        std::size_t candidate = first_free;
        for (std::size_t j = candidate + 1; j < x.size(); ++j) {
            if (!chosen[j] && x[j] > x[candidate]) candidate = j;
        }
        chosen[candidate] = 1;
        r.values.push_back(x[candidate]);
        r.indices.push_back(static_cast<long long>(candidate));
    }
    return r;
}

TopkResult topp_cpu(const std::vector<float>& probs, float p) {
    if (!(p > 0.0f && p <= 1.0f)) throw std::invalid_argument("p must be in (0, 1]");
    TopkResult r = topk_cpu(probs, static_cast<int>(probs.size()));
    float sum = 0.0f;
    std::size_t keep = r.values.size();
    for (std::size_t i = 0; i < r.values.size(); ++i) {
        sum += r.values[i];
        if (sum >= p) {
            keep = i + 1;
            break;
        }
    }
    r.values.resize(keep);
    r.indices.resize(keep);
    return r;
}

namespace {

// v > 0 (ordered) is divided by the penalty; zeros, negatives and NaN are multiplied.
__host__ __device__ __forceinline__ float penalise(float v, float penalty) {
    return v > 0.0f ? v / penalty : v * penalty;
}

}  // namespace

std::vector<float> repetition_penalty_cpu(const std::vector<float>& logits, const std::vector<long long>& token_ids,
                                          float penalty) {
    if (!(penalty > 0.0f)) throw std::invalid_argument("penalty must be > 0");
    const auto n = static_cast<long long>(logits.size());
    for (long long id : token_ids) {
        if (id < 0 || id >= n) throw std::invalid_argument("token id out of range");
    }
    std::vector<float> out = logits;
    for (long long id : token_ids) out[id] = penalise(out[id], penalty);
    return out;
}

// ---- Kernels ----

namespace {

// The key of element i of a single-row run.
struct RowKey {
    const float* x;
    PenCtx pen;
    float inv_t;

    __device__ __forceinline__ unsigned long long operator()(int i) const {
        return make_order_key(key_value(x, i, pen, inv_t), i);
    }
};

// Writes the run's SelArgs from inside a graph (the capture path): the record must be part
// of the caller's graph, since the host ring is not.
__global__ void __launch_bounds__(32)
    set_args_kernel(SelArgs* dst, const float* x, float* vals, long long* idxs, int* count, float p) {
    if (blockIdx.x == 0 && threadIdx.x == 0) {
        dst->x = x;
        dst->vals = vals;
        dst->idxs = idxs;
        dst->count = count;
        dst->p = p;
    }
}

__global__ void __launch_bounds__(kSelectBlock)
    select_round_kernel(const SelArgs* args, unsigned long long* ws, int n, int round, unsigned long long k,
                        float inv_t, PenCtx pen) {
    KALPORIN_SHARED(RoundShared, sh);
    radix_round(ws, n, round, k, static_cast<int>(blockIdx.x), static_cast<int>(gridDim.x), RowKey{args->x, pen, inv_t},
                sh);
}

__global__ void __launch_bounds__(kSelectBlock)
    select_finalize_kernel(const SelArgs* args, unsigned long long* ws, int n, float inv_t, PenCtx pen) {
    KALPORIN_SHARED(FinalizeShared, sh);
    radix_finalize(ws, n, static_cast<int>(blockIdx.x), static_cast<int>(gridDim.x), RowKey{args->x, pen, inv_t}, sh);
}

__global__ void __launch_bounds__(kSelectBlock)
    emit_kernel(const SelArgs* args, unsigned long long* ws, int n, int k, float inv_t, PenCtx pen) {
    KALPORIN_SHARED(EmitShared, sh);
    emit_selected(ws, n, k, static_cast<int>(blockIdx.x), static_cast<int>(gridDim.x), RowKey{args->x, pen, inv_t},
                  sh);
}

// Top-p count of mode 0: the number of leading sorted values whose float sum first reaches p,
// or k when it never does.
__device__ __forceinline__ int nucleus_count(const unsigned long long* sorted, int k, float p) {
    float sum = 0.0f;
    for (int i = 0; i < k; ++i) {
        sum += order_key_value(sorted[i]);
        if (sum >= p) return i + 1;
    }
    return k;
}

// Mode 1: the fused top-p draw over the sorted window sk[0 .. k), need = p * total_mass. A miss
// leaves the window's mass in window_mass and no token (the launcher grows the window).
__device__ __forceinline__ void fused_topp_draw(const SelArgs* args, unsigned long long* ws,
                                                const unsigned long long* sk, int n, int k,
                                                unsigned long long seed) {
    const float need = args->p * reinterpret_cast<const float*>(ws + hdr::total_mass)[0];
    const TailOutcome out = fused_topp_outcome(sk, n, k, need, seed);
    if (out.miss) {
        reinterpret_cast<float*>(ws + hdr::window_mass)[0] = out.mass;
        return;
    }
    reinterpret_cast<int*>(ws + hdr::result)[0] = order_key_index(sk[out.drawn]);
    if (args->count != nullptr) *args->count = out.kept;
}

__global__ void __launch_bounds__(kSelectBlock)
    emit_finish_kernel(const SelArgs* args, unsigned long long* ws, int n, int k, float inv_t,
                       unsigned long long seed, int mode, PenCtx pen) {
    KALPORIN_SHARED(EmitFinishShared, sh);
    emit_selected(ws, n, k, static_cast<int>(blockIdx.x), static_cast<int>(gridDim.x), RowKey{args->x, pen, inv_t},
                  sh.emit);
    if (!sort_small_window(ws, k, static_cast<int>(gridDim.x), sh)) return;
    float* vals = args->vals;
    long long* idxs = args->idxs;
    for (int i = static_cast<int>(threadIdx.x); i < k; i += static_cast<int>(blockDim.x)) {
        if (vals != nullptr) vals[i] = order_key_value(sh.sk.key[i]);
        if (idxs != nullptr) idxs[i] = order_key_index(sh.sk.key[i]);
    }
    if (threadIdx.x != 0) return;
    if (mode == kEmitFinishSample) {
        fused_topp_draw(args, ws, sh.sk.key, n, k, seed);
        return;
    }
    const float p = args->p;
    if (p > 0.0f && args->count != nullptr) *args->count = nucleus_count(sh.sk.key, k, p);
}

__global__ void __launch_bounds__(kSelectBlock) chunk_sort_kernel(unsigned long long* keys, int count, int P) {
    KALPORIN_SHARED(ChunkSortShared, sh);
    const int chunks = (P + kSortChunk - 1) / kSortChunk;
    for (int c = static_cast<int>(blockIdx.x); c < chunks; c += static_cast<int>(gridDim.x)) {
        sort_chunk(keys, count, P, c, sh);
    }
}

__global__ void __launch_bounds__(kMergeTile)
    merge_level_kernel(const unsigned long long* source, unsigned long long* destination, int P, int width) {
    KALPORIN_SHARED(MergeShared, sh);
    const long long tiles = P / kMergeTile;
    for (long long t = blockIdx.x; t < tiles; t += gridDim.x) merge_tile(source, destination, width, t, sh);
}

__global__ void __launch_bounds__(kSelectBlock) decode_kernel(const SelArgs* args, const unsigned long long* sorted,
                                                              int k) {
    float* vals = args->vals;
    long long* idxs = args->idxs;
    const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
    for (long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < k; i += stride) {
        const unsigned long long key = __ldg(sorted + i);
        if (vals != nullptr) vals[i] = order_key_value(key);
        if (idxs != nullptr) idxs[i] = order_key_index(key);
    }
}

// partials[b] = the float sum of the values of sorted keys b * chunk .. min((b + 1) * chunk, k) - 1:
// per thread, then per warp by shuffles, then the eight warp sums in warp order.
__global__ void __launch_bounds__(kSelectBlock)
    topp_partial_kernel(const unsigned long long* sorted, float* partials, int k, int chunk) {
    KALPORIN_SHARED(float, sh_warp, [kSelectBlock / 32]);
    const long long begin = static_cast<long long>(blockIdx.x) * chunk;
    const long long end = begin + chunk < k ? begin + chunk : k;
    float s = 0.0f;
    for (long long pos = begin + threadIdx.x; pos < end; pos += kSelectBlock) s += order_key_value(__ldg(sorted + pos));
    s = warp_sum(s);
    if (threadIdx.x % 32 == 0) sh_warp[threadIdx.x / 32] = s;
    __syncthreads();
    if (threadIdx.x == 0) {
        float total = 0.0f;
        for (int w = 0; w < kSelectBlock / 32; ++w) total += sh_warp[w];
        partials[blockIdx.x] = total;
    }
}

// The block whose partial sum crosses p, then a rescan of that block's keys alone.
__global__ void __launch_bounds__(kSelectBlock)
    topp_crossing_kernel(const SelArgs* args, const unsigned long long* sorted, const float* partials, int k,
                         int chunk, int V) {
    KALPORIN_SHARED(float, sh_p, [kMaxToppPartials]);
    for (int j = static_cast<int>(threadIdx.x); j < V; j += kSelectBlock) sh_p[j] = partials[j];
    __syncthreads();
    if (threadIdx.x != 0) return;
    const float p = args->p;
    float s = 0.0f;
    int crossing = 0;
    while (crossing < V && !(s + sh_p[crossing] >= p)) s += sh_p[crossing++];
    int result = k;
    if (crossing < V) {
        const long long begin = static_cast<long long>(crossing) * chunk;
        const long long end = begin + chunk < k ? begin + chunk : k;
        for (long long pos = begin; pos < end; ++pos) {
            s += order_key_value(sorted[pos]);
            if (s >= p) {
                result = static_cast<int>(pos + 1);
                break;
            }
        }
    }
    if (args->count != nullptr) *args->count = result;
}

// One launch: block maxima of the raw keys into argmax_best; the last block (by ticket) writes
// the index and returns both header words to 0.
__global__ void __launch_bounds__(kSelectBlock)
    argmax_kernel(const float* x, unsigned long long* argmax_best, unsigned* argmax_ticket, int n, int* out) {
    KALPORIN_SHARED(unsigned long long, warp_best, [kSelectBlock / 32]);
    unsigned long long best = 0;
    const long long stride = static_cast<long long>(gridDim.x) * kSelectBlock;
    for (long long i = static_cast<long long>(blockIdx.x) * kSelectBlock + threadIdx.x; i < n; i += stride) {
        const unsigned long long key = make_order_key(__ldg(x + i), static_cast<int>(i));
        best = key > best ? key : best;
    }
    best = warp_max_u64(best);
    if (threadIdx.x % 32 == 0) warp_best[threadIdx.x / 32] = best;
    __syncthreads();
    if (threadIdx.x != 0) return;
    for (int w = 1; w < kSelectBlock / 32; ++w) best = warp_best[w] > best ? warp_best[w] : best;
    atomicMax(argmax_best, best);
    __threadfence();
    if (atomicAdd(argmax_ticket, 1u) == gridDim.x - 1) {
        __threadfence();
        const auto low = static_cast<unsigned>(*static_cast<volatile unsigned long long*>(argmax_best));
        *out = static_cast<int>(~low);
        *argmax_best = 0;
        atomicExch(argmax_ticket, 0u);  // other blocks drew on it with atomics
    }
}

__global__ void __launch_bounds__(kSelectBlock) copy_kernel(const float* logits, float* out, long long n) {
    const unsigned long long i = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < static_cast<unsigned long long>(n)) out[i] = __ldg(logits + i);
}

// One thread per listed id, reading the unpenalised input: a repeated id is penalised once.
// Its threads store the same value to one entry, by design: whichever store lands, the entry is
// right (a plain store moves a sector once where an exchange would read it too).
__global__ void __launch_bounds__(kSelectBlock)
    repetition_penalty_kernel(const float* logits, const long long* token_ids, int n, int m, float penalty,
                              float* out) {
    const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= m) return;
    const long long id = __ldg(token_ids + i);
    if (id < 0 || id >= n) return;
    out[id] = penalise(__ldg(logits + id), penalty);
}

}  // namespace

// ---- Launch sequences ----

void enqueue_radix_search(const SelArgs* args, unsigned long long* ws, int n, int k, float inv_t, PenCtx pen,
                          cudaStream_t stream) {
    const dim3 grid(static_cast<unsigned>(blocks_per_row(n)));
    for (int round = 7; round >= 0; --round) {
        KALPORIN_LAUNCH(grid, dim3(kSelectBlock), 0, stream, select_round_kernel)(
            args, ws, n, round, static_cast<unsigned long long>(k), inv_t, pen);
    }
    KALPORIN_LAUNCH(grid, dim3(kSelectBlock), 0, stream, select_finalize_kernel)(args, ws, n, inv_t, pen);
}

void enqueue_emit_finish(const SelArgs* args, unsigned long long* ws, int n, int k, float inv_t,
                         unsigned long long seed, int mode, PenCtx pen, cudaStream_t stream) {
    KALPORIN_LAUNCH(dim3(static_cast<unsigned>(blocks_per_row(n))), dim3(kSelectBlock), 0, stream,
                    emit_finish_kernel)(args, ws, n, k, inv_t, seed, mode, pen);
}

void enqueue_emit(const SelArgs* args, unsigned long long* ws, int n, int k, float inv_t, PenCtx pen,
                  cudaStream_t stream) {
    KALPORIN_LAUNCH(dim3(static_cast<unsigned>(blocks_per_row(n))), dim3(kSelectBlock), 0, stream, emit_kernel)(
        args, ws, n, k, inv_t, pen);
}

unsigned long long* sort_selected(unsigned long long* ws, int count, int P, cudaStream_t stream) {
    unsigned long long* source = ws + kKeysAOffset;
    unsigned long long* destination = ws + keys_b_offset(P);
    KALPORIN_LAUNCH(dim3(grid_of(P, kSortChunk, 1LL << 31)), dim3(kSelectBlock), 0, stream, chunk_sort_kernel)(
        source, count, P);
    check_launch("selection chunk sort launch");
    if (P <= kSortChunk) return source;
    for (long long width = kSortChunk;; width *= 2) {
        KALPORIN_LAUNCH(dim3(grid_of(P, kMergeTile, kMaxBlocksPerRow)), dim3(kMergeTile), 0, stream,
                        merge_level_kernel)(source, destination, P, static_cast<int>(width));
        check_launch("selection merge launch");
        if (width * 2 >= P) return destination;
        std::swap(source, destination);
    }
}

void select_pipeline(SelArgs* args, unsigned long long* ws, int n, int k, int P, bool has_p, cudaStream_t stream,
                     const SelArgs* host_args, PenCtx pen) {
    if (host_args != nullptr) {
        KALPORIN_LAUNCH(dim3(1), dim3(32), 0, stream, set_args_kernel)(args, host_args->x, host_args->vals,
                                                                     host_args->idxs, host_args->count, host_args->p);
    }
    // Not examined here: a failure shows at the first launch check.
    cudaMemsetAsync(ws, 0, hdr::words * sizeof(unsigned long long), stream);
    enqueue_radix_search(args, ws, n, k, 1.0f, pen, stream);
    check_launch("selection round launch");
    if (k <= kFusedWindowMax) {
        enqueue_emit_finish(args, ws, n, k, 1.0f, 0, kEmitFinishSelect, pen, stream);
        check_launch("selection emit+finish launch");
        return;
    }
    enqueue_emit(args, ws, n, k, 1.0f, pen, stream);
    const unsigned long long* sorted = sort_selected(ws, k, P, stream);
    KALPORIN_LAUNCH(dim3(grid_of(k, 1024, kMaxBlocksPerRow)), dim3(kSelectBlock), 0, stream, decode_kernel)(
        args, sorted, k);
    check_launch("selection decode launch");
    if (!has_p) return;
    const int V = static_cast<int>(grid_of(k, kSelectBlock, kMaxToppPartials));
    const int W = (k + V - 1) / V;
    auto* partials = reinterpret_cast<float*>(ws + topp_partials_offset(P));
    KALPORIN_LAUNCH(dim3(V), dim3(kSelectBlock), 0, stream, topp_partial_kernel)(sorted, partials, k, W);
    KALPORIN_LAUNCH(dim3(1), dim3(kSelectBlock), 0, stream, topp_crossing_kernel)(args, sorted, partials, k, W, V);
    check_launch("selection nucleus count launch");
}

void select_common(const float* x, float* vals, long long* idxs, int* count, int n, int k, float p,
                   unsigned long stream_bits) {
    const int P = key_capacity(k);
    unsigned long long* ws = acquire_selection_workspace(static_cast<std::size_t>(single_row_request(P)));
    auto* args = reinterpret_cast<SelArgs*>(ws + sel_args_offset(P));
    const auto stream = reinterpret_cast<cudaStream_t>(stream_bits);
    const bool has_p = p > 0.0f;
    if (stream_is_capturing(stream)) {
        keep_workspace_for_caller_graph();
        const SelArgs host_args{x, vals, idxs, count, p, 0};
        select_pipeline(args, ws, n, k, P, has_p, stream, &host_args, kNoPenalty);
        return;
    }
    upload_sel_args(stream, args, x, vals, idxs, count, p);
    const SelectGraphKey key{n, k, has_p ? 1 : 0, reinterpret_cast<unsigned long long>(ws)};
    cudaGraphExec_t graph = get_or_capture_graph(key, [=](cudaStream_t capture) {
        select_pipeline(args, ws, n, k, P, has_p, capture, nullptr, kNoPenalty);
    });
    if (cudaGraphLaunch(graph, stream) != cudaSuccess) throw_cuda_error("selection graph launch failed");
}

// ---- Entries ----

void argmax_launch(const float* x, int n, int* out, cudaStream_t stream) {
    if (n <= 0) return;
    unsigned long long* ws = acquire_selection_workspace(0);
    if (stream_is_capturing(stream)) keep_workspace_for_caller_graph();
    KALPORIN_LAUNCH(dim3(grid_of(n, kSelectBlock, 1LL << 31)), dim3(kSelectBlock), 0, stream, argmax_kernel)(
        x, ws + hdr::argmax_best, reinterpret_cast<unsigned*>(ws + hdr::argmax_ticket), n, out);
    check_launch("argmax kernel launch");
}

void topk_launch(const float* x, float* vals, long long* idxs, int n, int k, cudaStream_t stream) {
    if (k <= 0 || n <= 0) return;
    // The kernels need k <= n: a larger k would emit stale workspace keys as results.
    if (k > n) throw std::invalid_argument("k must be in [0, n]");
    select_common(x, vals, idxs, nullptr, n, k, 0.0f, reinterpret_cast<unsigned long>(stream));
}

void topp_select_launch(const float* x, float* vals, long long* idxs, int n, float p, int* count,
                        cudaStream_t stream) {
    if (n >= 1) {
        select_common(x, vals, idxs, count, n, n, p, reinterpret_cast<unsigned long>(stream));
        return;
    }
    if (count == nullptr) return;
    static const int kZeroCount = 0;
    if (cudaMemcpyAsync(count, &kZeroCount, sizeof(int), cudaMemcpyHostToDevice, stream) != cudaSuccess) {
        throw_cuda_error("topp zero-count upload failed");
    }
}

void repetition_penalty_launch(const float* logits, const long long* token_ids, int n, int m, float* out,
                               float penalty, cudaStream_t stream) {
    if (n <= 0) return;
    KALPORIN_LAUNCH(dim3(grid_of(n, kSelectBlock, 1LL << 31)), dim3(kSelectBlock), 0, stream, copy_kernel)(
        logits, out, static_cast<long long>(n));
    check_launch("repetition_penalty kernel launch");
    if (m <= 0) return;
    KALPORIN_LAUNCH(dim3(grid_of(m, kSelectBlock, 1LL << 31)), dim3(kSelectBlock), 0, stream,
                    repetition_penalty_kernel)(logits, token_ids, n, m, penalty, out);
    check_launch("repetition_penalty kernel launch");
}

}  // namespace kalporin
