// Seeded sampling of a batch of rows on the GPU: the batched twins of the selection, sort, mass
// and tail kernels (each a single-row body given the row's workspace area and its place in the
// row; block b of a per-row grid serves row b / bpr, and rows whose `active` flag is 0 return
// at once), the penalty bitmaps of a pass, and the top-p, top-k and min-p entries and the
// batched decode step with their chunk drivers: passes of at most 32 rows sharing one window.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kalporin/kalporin.h"
#include "kalporin/sampling.h"
#include "kalporin/sampling_checks.h"
#include "kalporin/sampling_device.h"
#include "kalporin/selection.h"
#include "kalporin/window_growth.h"

namespace kalporin {

namespace {

// ---- Kernels ----

// The row of block b of a per-row grid and the block's place among the row's bpr blocks.
struct RowPart {
    int row;
    int part;
};

__device__ __forceinline__ RowPart row_part(int bpr) {
    const int b = static_cast<int>(blockIdx.x);
    return RowPart{b / bpr, b % bpr};
}

// The value a key or a weight is built from: element i of the row's slice x, through the
// pass's penalty bitmaps, then the inverse temperature.
struct BatchValue {
    const float* x;
    PenCtxB pen;
    int row;
    float inv_t;

    __device__ __forceinline__ float operator()(int i) const { return key_value(x, i, pen, row, inv_t); }
};

struct BatchKey {
    BatchValue value;

    __device__ __forceinline__ unsigned long long operator()(int i) const { return make_order_key(value(i), i); }
};

__device__ __forceinline__ BatchValue row_value(const float* logits, int n, const PenCtxB& pen, int row,
                                                float inv_t) {
    return BatchValue{logits + static_cast<long long>(row) * n, pen, row, inv_t};
}

__device__ __forceinline__ unsigned long long* row_area(unsigned long long* ws, long long row_stride, int row) {
    return ws + static_cast<long long>(row) * row_stride;
}

// The token of a window key as the batched results hold it: the index zero-extended.
__device__ __forceinline__ long long batch_token(unsigned long long key) {
    return static_cast<long long>(static_cast<unsigned>(order_key_index(key)));
}

__global__ void __launch_bounds__(kSelectBlock)
    select_round_b_kernel(const float* logits, unsigned long long* ws, long long row_stride, int n, int round,
                          unsigned long long k, float inv_t, int bpr, const int* active, PenCtxB pen) {
    KALPORIN_SHARED(RoundShared, sh);
    const RowPart rp = row_part(bpr);
    if (active[rp.row] == 0) return;
    radix_round(row_area(ws, row_stride, rp.row), n, round, k, rp.part, bpr,
                BatchKey{row_value(logits, n, pen, rp.row, inv_t)}, sh);
}

__global__ void __launch_bounds__(kSelectBlock)
    select_finalize_b_kernel(const float* logits, unsigned long long* ws, long long row_stride, int n, float inv_t,
                             int bpr, const int* active, PenCtxB pen) {
    KALPORIN_SHARED(FinalizeShared, sh);
    const RowPart rp = row_part(bpr);
    if (active[rp.row] == 0) return;
    radix_finalize(row_area(ws, row_stride, rp.row), n, rp.part, bpr,
                   BatchKey{row_value(logits, n, pen, rp.row, inv_t)}, sh);
}

__global__ void __launch_bounds__(kSelectBlock)
    emit_b_kernel(const float* logits, unsigned long long* ws, long long row_stride, int n, int m, float inv_t,
                  int bpr, const int* active, PenCtxB pen) {
    KALPORIN_SHARED(EmitShared, sh);
    const RowPart rp = row_part(bpr);
    if (active[rp.row] == 0) return;
    emit_selected(row_area(ws, row_stride, rp.row), n, m, rp.part, bpr,
                  BatchKey{row_value(logits, n, pen, rp.row, inv_t)}, sh);
}

// Emit, then the row's last block sorts its window of m <= 1024 keys and draws with top-p:
// need = p * total[row]; the token or the missed window's mass goes to the row's slot.
__global__ void __launch_bounds__(kSelectBlock)
    emit_finish_b_kernel(const float* logits, unsigned long long* ws, long long row_stride, int n, int m,
                         float inv_t, float p, const unsigned long long* seeds, long long* tokens,
                         float* window_mass, const float* total, int bpr, const int* active, PenCtxB pen) {
    KALPORIN_SHARED(EmitFinishShared, sh);
    const RowPart rp = row_part(bpr);
    if (active[rp.row] == 0) return;
    unsigned long long* area = row_area(ws, row_stride, rp.row);
    emit_selected(area, n, m, rp.part, bpr, BatchKey{row_value(logits, n, pen, rp.row, inv_t)}, sh.emit);
    if (!sort_small_window(area, m, bpr, sh)) return;
    if (threadIdx.x != 0) return;
    const TailOutcome out = fused_topp_outcome(sh.sk.key, n, m, p * total[rp.row], seeds[rp.row]);
    if (out.miss) {
        window_mass[rp.row] = out.mass;
    } else {
        tokens[rp.row] = batch_token(sh.sk.key[out.drawn]);
    }
}

// Chunks of 1024 keys numbered over all rows (row = chunk / chunks per row).
__global__ void __launch_bounds__(kSelectBlock)
    chunk_sort_b_kernel(unsigned long long* ws, long long row_stride, int count, int P, int R, const int* active) {
    KALPORIN_SHARED(ChunkSortShared, sh);
    const int per_row = (P + kSortChunk - 1) / kSortChunk;
    const long long chunks = static_cast<long long>(R) * per_row;
    for (long long c = blockIdx.x; c < chunks; c += gridDim.x) {
        const auto row = static_cast<int>(c / per_row);
        if (active[row] == 0) continue;
        sort_chunk(row_area(ws, row_stride, row) + kKeysAOffset, count, P, static_cast<int>(c % per_row), sh);
    }
}

// Tiles of 256 output keys numbered over all rows (row = tile / (P / 256)).
__global__ void __launch_bounds__(kMergeTile)
    merge_level_b_kernel(const unsigned long long* source, unsigned long long* destination, long long row_stride,
                         int P, int width, int R, const int* active) {
    KALPORIN_SHARED(MergeShared, sh);
    const long long per_row = P / kMergeTile;
    const long long tiles = static_cast<long long>(R) * per_row;
    for (long long t = blockIdx.x; t < tiles; t += gridDim.x) {
        const long long row = t / per_row;
        if (active[row] == 0) continue;
        const long long offset = row * row_stride;
        merge_tile(source + offset, destination + offset, width, t % per_row, sh);
    }
}

__global__ void __launch_bounds__(kSelectBlock)
    expmax_b_kernel(const float* logits, unsigned long long* ws, long long row_stride, int n, float inv_t, int bpr,
                    const int* active, PenCtxB pen) {
    KALPORIN_SHARED(MassShared, sh);
    const RowPart rp = row_part(bpr);
    if (active[rp.row] == 0) return;
    row_max_bits(n, rp.part, bpr, row_value(logits, n, pen, rp.row, inv_t),
                 row_area(ws, row_stride, rp.row) + hdr::max_key, sh);
}

__global__ void __launch_bounds__(kSelectBlock)
    exptotal_b_kernel(const float* logits, unsigned long long* ws, long long row_stride, int n, float inv_t,
                      float* total, int bpr, const int* active, PenCtxB pen) {
    KALPORIN_SHARED(MassShared, sh);
    const RowPart rp = row_part(bpr);
    if (active[rp.row] == 0) return;
    row_total(n, rp.part, bpr, row_value(logits, n, pen, rp.row, inv_t),
              row_area(ws, row_stride, rp.row) + hdr::max_key, total + rp.row, sh);
}

// keys and weights are row 0's sorted keys and weight area; bpr is blocks_per_row of the window.
__global__ void __launch_bounds__(kSelectBlock)
    exp_window_b_kernel(const unsigned long long* keys, unsigned long long* weights, long long row_stride, int m,
                        int bpr, const int* active) {
    const RowPart rp = row_part(bpr);
    if (active[rp.row] == 0) return;
    const long long offset = static_cast<long long>(rp.row) * row_stride;
    window_weights(keys + offset, reinterpret_cast<float*>(weights + offset), m, rp.part, bpr);
}

// One thread per id of the pass: its row is the last r with offsets[r] <= i (rows with no ids
// have equal offsets), its bit goes into that row's bitmap. The ids lie in [0, n).
__global__ void __launch_bounds__(kSelectBlock)
    penalty_bitmap_b_kernel(const long long* ids, const int* offsets, int rows, int words_per_row,
                            unsigned long long* bitmaps) {
    const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= offsets[rows]) return;
    int lo = 0;
    int hi = rows - 1;
    while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        if (offsets[mid] <= i) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    const auto id = static_cast<int>(__ldg(ids + i));  // the low 32 bits
    atomicOr(bitmaps + static_cast<long long>(lo) * words_per_row + (id >> 6), 1ull << (id & 63));
}

// The tail of row blockIdx.x (thread 0 only): its sorted keys and weights lie at word offsets
// of its row area; a miss writes the window's mass, a draw the token.
template <class Cut>
__device__ __forceinline__ void batch_row_tail(const unsigned long long* ws, long long row_stride, int key_offset,
                                               int weight_offset, int m, int n, const Cut& cut,
                                               const unsigned long long* seeds, long long* tokens,
                                               float* window_mass, float* cps) {
    const int r = static_cast<int>(blockIdx.x);
    const unsigned long long* area = ws + static_cast<long long>(r) * row_stride;
    const unsigned long long* keys = area + key_offset;
    const TailOutcome out =
        run_tail(reinterpret_cast<const float*>(area + weight_offset), m, n, cut, seeds[r], cps);
    if (out.miss) {
        window_mass[r] = out.mass;
        return;
    }
    tokens[r] = batch_token(keys[out.drawn]);
}

__global__ void __launch_bounds__(32)
    sample_serial_b_kernel(const unsigned long long* ws, long long row_stride, int key_offset, int weight_offset,
                           int m, int n, float p, const unsigned long long* seeds, long long* tokens,
                           float* window_mass, const float* total, const int* active) {
    KALPORIN_DYNAMIC_SHARED(float, cps);
    if (threadIdx.x != 0 || active[blockIdx.x] == 0) return;
    batch_row_tail(ws, row_stride, key_offset, weight_offset, m, n, ToppCut{total[blockIdx.x] * p}, seeds, tokens,
                   window_mass, cps);
}

__global__ void __launch_bounds__(32)
    sample_minp_serial_b_kernel(const unsigned long long* ws, long long row_stride, int key_offset,
                                int weight_offset, int m, int n, float min_p, const unsigned long long* seeds,
                                long long* tokens, float* window_mass, const int* active) {
    KALPORIN_DYNAMIC_SHARED(float, cps);
    if (threadIdx.x != 0 || active[blockIdx.x] == 0) return;
    batch_row_tail(ws, row_stride, key_offset, weight_offset, m, n, MinpCut{min_p}, seeds, tokens, window_mass,
                   cps);
}

// Top-k keeps its whole window (m = min(k, n)) and never misses.
__global__ void __launch_bounds__(32)
    sample_topk_serial_b_kernel(const unsigned long long* ws, long long row_stride, int key_offset,
                                int weight_offset, int m, const unsigned long long* seeds, long long* tokens,
                                const int* active) {
    KALPORIN_DYNAMIC_SHARED(float, cps);
    if (threadIdx.x != 0 || active[blockIdx.x] == 0) return;
    batch_row_tail(ws, row_stride, key_offset, weight_offset, m, m, TopkCut{}, seeds, tokens, nullptr, cps);
}

// Before each pass: every still-active row starts without a token, window mass or total;
// rows that already have their token keep it.
__global__ void __launch_bounds__(kSelectBlock)
    batch_preset_kernel(long long* tokens, float* window_mass, float* total, const int* active, int rows) {
    for (int r = static_cast<int>(threadIdx.x); r < rows; r += static_cast<int>(blockDim.x)) {
        if (active[r] == 0) continue;
        tokens[r] = -1;
        window_mass[r] = 0.0f;
        total[r] = 0.0f;
    }
}

// ---- Host side: one chunk of at most 32 rows ----

enum class BatchMode { topp, topk, minp, decode };

// Failure texts of one entry; those ending in ": " are followed by the CUDA error string.
struct BatchTexts {
    const char* upload;
    const char* selection;
    const char* mass;
    const char* fused;
    const char* tail;
    const char* sync;
    const char* readback;
    const char* uncovered;
    const char* window_readback;
    const char* total_readback;
};

constexpr BatchTexts kBatchSampleTexts{"batch args upload failed: ", "batch selection launch", "batch mass launch",
                                       "batch emit+finish launch",   "batch tail launch",      "batch sampling failed: ",
                                       "batch token readback failed", "batch sampling nucleus not covered",
                                       "batch cum readback failed",  "batch total readback failed"};
constexpr BatchTexts kBatchTopkTexts{"batch args upload failed: ", "batch selection launch", "batch mass launch",
                                     "batch emit+finish launch",   "batch tail launch",      "batch top-k failed: ",
                                     "batch token readback failed", "batch top-k produced no token",
                                     "batch cum readback failed",  "batch total readback failed"};
constexpr BatchTexts kBatchDecodeTexts{"batch decode args upload failed: ", "batch decode selection launch",
                                       "batch decode mass launch",          "batch decode emit+finish launch",
                                       "batch decode tail launch",          "batch decode failed: ",
                                       "batch decode readback failed",      "batch decode nucleus not covered",
                                       "batch decode cum readback failed",  "batch decode total readback failed"};

// One chunk's work: R rows of n logits from `logits`, their seeds, and the mode's parameters.
struct BatchChunk {
    BatchMode mode;
    const float* logits;
    int rows;
    int n;
    float param;  // p or min_p
    int k;        // top-k window, already at most n
    float inv_t;
    const long long* seeds;
    const long long* ids;  // decode step: the chunk's ids and R + 1 offsets from 0
    const int* offsets;
    int count;
    float penalty;
    cudaStream_t stream;
    const BatchTexts* texts;
};

void upload(void* dst, const void* src, std::size_t bytes, const BatchChunk& c) {
    const cudaError_t err = cudaMemcpyAsync(dst, src, bytes, cudaMemcpyHostToDevice, c.stream);
    if (err != cudaSuccess) {
        cudaGetLastError();
        throw std::runtime_error(std::string(c.texts->upload) + cudaGetErrorString(err));
    }
}

void wait_stream(cudaStream_t stream, const char* context) {
    const cudaError_t err = cudaStreamSynchronize(stream);
    if (err != cudaSuccess) {
        cudaGetLastError();
        throw std::runtime_error(std::string(context) + cudaGetErrorString(err));
    }
}

template <class T>
std::vector<T> read_back(const T* src, int count, const char* failure) {
    std::vector<T> out(static_cast<std::size_t>(count));
    if (cudaMemcpy(out.data(), src, sizeof(T) * out.size(), cudaMemcpyDeviceToHost) != cudaSuccess) {
        cudaGetLastError();
        throw std::runtime_error(failure);
    }
    return out;
}

// The device side of one pass over the chunk's active rows with window m.
struct Pass {
    const BatchChunk& c;
    int m;
    int P;
    BatchLayout layout;
    unsigned long long* ws;
    BatchTail tail;
    PenCtxB pen;
    int bpr;

    dim3 row_grid() const { return dim3(static_cast<unsigned>(c.rows * bpr)); }
};

void enqueue_row_masses(const Pass& s, PenCtxB pen) {
    const BatchChunk& c = s.c;
    const long long S = s.layout.stride;
    KALPORIN_LAUNCH(s.row_grid(), dim3(kSelectBlock), 0, c.stream, expmax_b_kernel)(
        c.logits, s.ws, S, c.n, c.inv_t, s.bpr, s.tail.active, pen);
    KALPORIN_LAUNCH(s.row_grid(), dim3(kSelectBlock), 0, c.stream, exptotal_b_kernel)(
        c.logits, s.ws, S, c.n, c.inv_t, s.tail.total, s.bpr, s.tail.active, pen);
}

// Sorts every active row's window of m emitted keys (chunks, then merge levels between the
// rows' keys_a and keys_b); returns the word offset in a row area of the sorted keys.
long long sort_windows(const Pass& s) {
    const BatchChunk& c = s.c;
    const long long S = s.layout.stride;
    const long long chunks = static_cast<long long>(c.rows) * ((s.P + kSortChunk - 1) / kSortChunk);
    KALPORIN_LAUNCH(dim3(grid_of(chunks, 1, 4096)), dim3(kSelectBlock), 0, c.stream, chunk_sort_b_kernel)(
        s.ws, S, s.m, s.P, c.rows, s.tail.active);
    long long sorted = kKeysAOffset;
    long long other = keys_b_offset(s.P);
    const long long tiles = static_cast<long long>(c.rows) * (s.P / kMergeTile);
    for (long long width = kSortChunk; width < s.P; width *= 2) {
        KALPORIN_LAUNCH(dim3(grid_of(tiles, 1, 4096)), dim3(kMergeTile), 0, c.stream, merge_level_b_kernel)(
            s.ws + sorted, s.ws + other, S, s.P, static_cast<int>(width), c.rows, s.tail.active);
        std::swap(sorted, other);
    }
    return sorted;
}

// The sort path: emit, sort, window weights, then the mode's tail.
void enqueue_sort_path(const Pass& s) {
    const BatchChunk& c = s.c;
    const long long S = s.layout.stride;
    KALPORIN_LAUNCH(s.row_grid(), dim3(kSelectBlock), 0, c.stream, emit_b_kernel)(
        c.logits, s.ws, S, c.n, s.m, c.inv_t, s.bpr, s.tail.active, s.pen);
    const long long sorted = sort_windows(s);
    const long long weights = sorted == kKeysAOffset ? keys_b_offset(s.P) : kKeysAOffset;
    const int window_bpr = blocks_per_row(s.m);
    KALPORIN_LAUNCH(dim3(static_cast<unsigned>(c.rows * window_bpr)), dim3(kSelectBlock), 0, c.stream,
                    exp_window_b_kernel)(s.ws + sorted, s.ws + weights, S, s.m, window_bpr, s.tail.active);
    const dim3 grid(static_cast<unsigned>(c.rows));
    const std::size_t cps = tail_shared_bytes(s.m);
    const auto key_offset = static_cast<int>(sorted);
    const auto weight_offset = static_cast<int>(weights);
    const BatchTail& t = s.tail;
    if (c.mode == BatchMode::topk) {
        KALPORIN_LAUNCH(grid, dim3(32), cps, c.stream, sample_topk_serial_b_kernel)(
            s.ws, S, key_offset, weight_offset, s.m, t.seeds, t.tokens, t.active);
    } else if (c.mode == BatchMode::minp) {
        KALPORIN_LAUNCH(grid, dim3(32), cps, c.stream, sample_minp_serial_b_kernel)(
            s.ws, S, key_offset, weight_offset, s.m, c.n, c.param, t.seeds, t.tokens, t.window_mass, t.active);
    } else {
        KALPORIN_LAUNCH(grid, dim3(32), cps, c.stream, sample_serial_b_kernel)(
            s.ws, S, key_offset, weight_offset, s.m, c.n, c.param, t.seeds, t.tokens, t.window_mass, t.total,
            t.active);
    }
    check_launch(c.texts->tail);
}

// Workspace, uploads, preset and clearing of a pass with window m.
Pass begin_pass(const BatchChunk& c, int m, const std::vector<int>& active) {
    const bool decode = c.mode == BatchMode::decode;
    const long long W = decode ? (static_cast<long long>(c.n) + 63) / 64 : 0;
    const int P = key_capacity(m);
    const BatchLayout layout = batch_layout(c.rows, P, W, decode ? c.count : 0, decode);
    unsigned long long* ws = acquire_selection_workspace(static_cast<std::size_t>(layout.words));
    const BatchTail tail = batch_tail(ws, layout);
    PenCtxB pen = kNoPenaltyBatched;
    if (decode) {
        const int enabled = c.penalty != 1.0f && c.count > 0 ? 1 : 0;
        pen = PenCtxB{ws + layout.bitmaps, c.penalty, enabled, static_cast<int>(W), 0};
    }
    const auto R = static_cast<std::size_t>(c.rows);
    upload(tail.seeds, c.seeds, sizeof(long long) * R, c);
    upload(tail.active, active.data(), sizeof(int) * R, c);
    if (decode) {
        if (c.count > 0) upload(ws + layout.ids, c.ids, sizeof(long long) * static_cast<std::size_t>(c.count), c);
        upload(ws + layout.offsets, c.offsets, sizeof(int) * (R + 1), c);
    }
    KALPORIN_LAUNCH(dim3(1), dim3(kSelectBlock), 0, c.stream, batch_preset_kernel)(
        tail.tokens, tail.window_mass, tail.total, tail.active, c.rows);
    // Not examined: a failure shows at the next launch check. Clears the row areas and bitmaps.
    cudaMemsetAsync(ws, 0, sizeof(unsigned long long) * static_cast<std::size_t>(layout.ids), c.stream);
    return Pass{c, m, P, layout, ws, tail, pen, blocks_per_row(c.n)};
}

// One pass: selection of the window (when it is not the whole row), the row masses (top-p and
// decode step), then the fused path (window below the row and at most 1024) or the sort path;
// waits for the stream and returns the R tokens (-1 where a row missed or was inactive).
std::vector<long long> run_pass(const Pass& s) {
    const BatchChunk& c = s.c;
    const long long S = s.layout.stride;
    const BatchTail& t = s.tail;
    if (s.pen.enabled != 0) {
        KALPORIN_LAUNCH(dim3(grid_of(c.count, kSelectBlock, 1LL << 31)), dim3(kSelectBlock), 0, c.stream,
                        penalty_bitmap_b_kernel)(reinterpret_cast<const long long*>(s.ws + s.layout.ids),
                                                 reinterpret_cast<const int*>(s.ws + s.layout.offsets), c.rows,
                                                 s.pen.words_per_row, s.ws + s.layout.bitmaps);
    }
    if (s.m != c.n) {
        for (int round = 7; round >= 0; --round) {
            KALPORIN_LAUNCH(s.row_grid(), dim3(kSelectBlock), 0, c.stream, select_round_b_kernel)(
                c.logits, s.ws, S, c.n, round, static_cast<unsigned long long>(s.m), c.inv_t, s.bpr, t.active,
                s.pen);
        }
        KALPORIN_LAUNCH(s.row_grid(), dim3(kSelectBlock), 0, c.stream, select_finalize_b_kernel)(
            c.logits, s.ws, S, c.n, c.inv_t, s.bpr, t.active, s.pen);
        check_launch(c.texts->selection);
    }
    const bool topp = c.mode == BatchMode::topp || c.mode == BatchMode::decode;
    if (topp) {
        enqueue_row_masses(s, s.pen);
        check_launch(c.texts->mass);
    }
    if (topp && s.m < c.n && s.m <= kFusedWindowMax) {
        KALPORIN_LAUNCH(s.row_grid(), dim3(kSelectBlock), 0, c.stream, emit_finish_b_kernel)(
            c.logits, s.ws, S, c.n, s.m, c.inv_t, c.param, t.seeds, t.tokens, t.window_mass, t.total, s.bpr,
            t.active, s.pen);
        check_launch(c.texts->fused);
    } else {
        enqueue_sort_path(s);
    }
    wait_stream(c.stream, c.texts->sync);
    return read_back(t.tokens, c.rows, c.texts->readback);
}

// The totals of the rows active in pass s, as doubles: min-p computes them first (its passes
// run no mass kernels), top-p and the decode step read what the pass left.
std::vector<float> row_totals(const BatchChunk& c, const Pass& s) {
    if (c.mode == BatchMode::minp) {
        enqueue_row_masses(s, kNoPenaltyBatched);
        check_launch("batch mass launch");
        wait_stream(c.stream, "batch mass failed: ");
    }
    return read_back(s.tail.total, c.rows, c.texts->total_readback);
}

// The chunk driver: passes until every row has a token. After a pass with misses the next
// window is the largest that any still-active row asks for (at least eightfold, a power of
// two, capped at n), so one wide row widens the window for all.
std::vector<long long> run_chunk(const BatchChunk& c) {
    const int R = c.rows;
    std::vector<long long> result(static_cast<std::size_t>(R), -1);
    std::vector<int> active(static_cast<std::size_t>(R), 1);
    std::vector<double> cached_total(static_cast<std::size_t>(R), -1.0);
    int m = c.mode == BatchMode::topk ? c.k : std::min(c.n, kFusedWindowMax);
    for (;;) {
        const Pass s = begin_pass(c, m, active);
        const std::vector<long long> tokens = run_pass(s);
        if (c.mode == BatchMode::topk) {
            if (std::any_of(tokens.begin(), tokens.end(), [](long long v) { return v < 0; })) {
                throw std::runtime_error(c.texts->uncovered);
            }
            return tokens;
        }
        bool missed = false;
        for (int r = 0; r < R; ++r) {
            if (active[r] == 0) continue;
            if (tokens[r] >= 0) {
                result[r] = tokens[r];
                active[r] = 0;
            } else {
                missed = true;
            }
        }
        if (!missed) return result;
        if (m == c.n) throw std::runtime_error(c.texts->uncovered);
        const std::vector<float> window_mass = read_back(s.tail.window_mass, R, c.texts->window_readback);
        bool need_totals = false;
        for (int r = 0; r < R; ++r) need_totals = need_totals || (active[r] != 0 && cached_total[r] < 0.0);
        if (need_totals) {
            const std::vector<float> totals = row_totals(c, s);
            for (int r = 0; r < R; ++r) {
                if (active[r] != 0) cached_total[r] = static_cast<double>(totals[r]);
            }
        }
        int next = m;
        for (int r = 0; r < R; ++r) {
            if (active[r] == 0) continue;
            const int wanted = c.mode == BatchMode::minp
                                   ? next_minp_window(m, c.n, cached_total[r], window_mass[r], c.param)
                                   : next_topp_window(m, c.n, static_cast<float>(cached_total[r]),
                                                      window_mass[r], c.param);
            next = std::max(next, wanted);
        }
        m = next;
    }
}

// ---- Entries ----

// The checks of a batched entry, in order: rows (with none, nothing else is looked at and the
// entry returns no tokens), n (`empty_text`), the mode's parameters, t, the seeds. Returns
// whether there are rows to sample.
template <class CheckParams>
bool check_batch(int rows, int n, const char* empty_text, CheckParams&& check_params, float t,
                 const std::vector<long long>& seeds) {
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (rows == 0) return false;
    if (n <= 0) throw std::invalid_argument(empty_text);
    check_params();
    require_temperature(t);
    if (seeds.size() != static_cast<std::size_t>(rows)) {
        throw std::invalid_argument("seeds must have one entry per row");
    }
    return true;
}

// Runs `chunk_of(first row, rows)` for each chunk of at most 32 rows, the chunk's logits
// 32c * n floats on (a 64-bit advance), and gathers the tokens in row order.
template <class ChunkOf>
std::vector<long long> run_chunks(const float* logits, int rows, int n, const std::vector<long long>& seeds,
                                  ChunkOf&& chunk_of) {
    key_capacity(n);  // rows longer than 2^30 are rejected before any CUDA call
    std::vector<long long> result(static_cast<std::size_t>(rows), 0);
    for (int first = 0; first < rows; first += batch_chunk_rows) {
        BatchChunk c = chunk_of(first, std::min(batch_chunk_rows, rows - first));
        c.logits = logits + static_cast<long long>(first) * n;
        c.seeds = seeds.data() + first;
        const std::vector<long long> tokens = run_chunk(c);
        std::copy(tokens.begin(), tokens.end(), result.begin() + first);
    }
    return result;
}

BatchChunk sampler_chunk(BatchMode mode, int R, int n, float param, int k, float t, cudaStream_t stream) {
    const BatchTexts* texts = mode == BatchMode::topk ? &kBatchTopkTexts : &kBatchSampleTexts;
    return BatchChunk{mode, nullptr, R, n, param, k, 1.0f / t, nullptr, nullptr, nullptr, 0, 1.0f, stream, texts};
}

}  // namespace

std::vector<long long> sample_topp_batched_launch(const float* logits, int rows, int n, float p, float t,
                                                  const std::vector<long long>& seeds, cudaStream_t stream) {
    const auto check_p = [&] { require_unit_interval("p", p); };
    if (!check_batch(rows, n, "sample of empty logits", check_p, t, seeds)) return {};
    return run_chunks(logits, rows, n, seeds, [&](int, int R) {
        return sampler_chunk(BatchMode::topp, R, n, p, 0, t, stream);
    });
}

std::vector<long long> sample_topk_batched_launch(const float* logits, int rows, int n, int k, float t,
                                                  const std::vector<long long>& seeds, cudaStream_t stream) {
    const auto check_k = [&] {
        if (k <= 0) throw std::invalid_argument("k must be >= 1");
    };
    if (!check_batch(rows, n, "sample of empty logits", check_k, t, seeds)) return {};
    return run_chunks(logits, rows, n, seeds, [&](int, int R) {
        return sampler_chunk(BatchMode::topk, R, n, 0.0f, std::min(k, n), t, stream);
    });
}

std::vector<long long> sample_minp_batched_launch(const float* logits, int rows, int n, float min_p, float t,
                                                  const std::vector<long long>& seeds, cudaStream_t stream) {
    const auto check_min_p = [&] { require_unit_interval("min_p", min_p); };
    if (!check_batch(rows, n, "sample of empty logits", check_min_p, t, seeds)) return {};
    return run_chunks(logits, rows, n, seeds, [&](int, int R) {
        return sampler_chunk(BatchMode::minp, R, n, min_p, 0, t, stream);
    });
}

std::vector<long long> decode_step_batched_launch(const float* logits, int rows, int n,
                                                  const std::vector<long long>& ids,
                                                  const std::vector<long long>& offs, float penalty, float p,
                                                  float t, const std::vector<long long>& seeds, cudaStream_t stream) {
    const auto check_penalty_and_p = [&] {
        require_penalty(penalty);
        require_unit_interval("p", p);
    };
    if (!check_batch(rows, n, "decode of empty logits", check_penalty_and_p, t, seeds)) return {};
    if (offs.size() != static_cast<std::size_t>(rows) + 1) {
        throw std::invalid_argument("sampled_ids offsets must have rows + 1 entries");
    }
    if (offs.front() != 0 || offs.back() != static_cast<long long>(ids.size())) {
        throw std::invalid_argument("sampled_ids offsets must start at 0 and end at its length");
    }
    for (std::size_t i = 1; i < offs.size(); ++i) {
        if (offs[i] < offs[i - 1]) throw std::invalid_argument("sampled_ids offsets must be non-decreasing");
    }
    std::vector<int> rel(batch_chunk_rows + 1);
    return run_chunks(logits, rows, n, seeds, [&](int first, int R) {
        // The chunk's offsets rebased to its first id, on the low 32 bits of each value.
        for (int j = 0; j <= R; ++j) {
            rel[j] = static_cast<int>(static_cast<unsigned>(offs[first + j]) - static_cast<unsigned>(offs[first]));
        }
        BatchChunk c = sampler_chunk(BatchMode::decode, R, n, p, 0, t, stream);
        c.ids = ids.data() + offs[first];
        c.offsets = rel.data();
        c.count = rel[R];
        c.penalty = penalty;
        c.texts = &kBatchDecodeTexts;
        return c;
    });
}

}  // namespace kalporin
