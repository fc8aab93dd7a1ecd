// Seeded sampling of one row on the GPU: the mass kernels (row maximum, row total, window
// weights), the one-thread tail samplers, the penalty bitmap, and the top-p, min-p and top-k
// launchers and the decode step with their attempt loops over a growing window.
#include "kalporin/sampling.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "kalporin/kalporin.h"
#include "kalporin/sampling_checks.h"
#include "kalporin/sampling_device.h"
#include "kalporin/selection.h"
#include "kalporin/window_growth.h"

namespace kalporin {

namespace {

// The value the mass kernels weigh: penalty, then inverse temperature, as the keys are built.
struct RowValue {
    const float* x;
    PenCtx pen;
    float inv_t;

    __device__ __forceinline__ float operator()(int i) const { return key_value(x, i, pen, inv_t); }
};

__global__ void __launch_bounds__(kSelectBlock)
    expmax_kernel(const float* x, unsigned long long* ws, int n, float inv_t, PenCtx pen) {
    KALPORIN_SHARED(MassShared, sh);
    row_max_bits(n, static_cast<int>(blockIdx.x), static_cast<int>(gridDim.x), RowValue{x, pen, inv_t},
                 ws + hdr::max_key, sh);
}

__global__ void __launch_bounds__(kSelectBlock)
    exptotal_kernel(const float* x, unsigned long long* ws, int n, float inv_t, PenCtx pen) {
    KALPORIN_SHARED(MassShared, sh);
    row_total(n, static_cast<int>(blockIdx.x), static_cast<int>(gridDim.x), RowValue{x, pen, inv_t},
              ws + hdr::max_key, reinterpret_cast<float*>(ws + hdr::total_mass), sh);
}

// weights[i] = fast_weight(value of keys[i], value of keys[0]) for the sorted window.
__global__ void __launch_bounds__(kSelectBlock)
    exp_window_kernel(const unsigned long long* keys, float* weights, int m) {
    window_weights(keys, weights, m, static_cast<int>(blockIdx.x), static_cast<int>(gridDim.x));
}

// The single-row tails: thread 0 of one 32-thread block; 4 * C bytes of dynamic shared memory
// for the checkpoints. A miss writes the window's mass, a draw the token.
template <class Cut>
__device__ __forceinline__ void single_row_tail(const unsigned long long* keys, const float* w,
                                                unsigned long long* ws, int* token, int* kept, int m, int n,
                                                const Cut& cut, unsigned long long seed, float* cps) {
    const TailOutcome out = run_tail(w, m, n, cut, seed, cps);
    if (out.miss) {
        reinterpret_cast<float*>(ws + hdr::window_mass)[0] = out.mass;
        return;
    }
    *token = order_key_index(keys[out.drawn]);
    if (kept != nullptr) *kept = out.kept;
}

__global__ void __launch_bounds__(32)
    sample_serial_kernel(const unsigned long long* keys, const float* w, unsigned long long* ws, int m, int n,
                         float p, unsigned long long seed, int* token, int* kept) {
    KALPORIN_DYNAMIC_SHARED(float, cps);
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    const float need = reinterpret_cast<const float*>(ws + hdr::total_mass)[0] * p;
    single_row_tail(keys, w, ws, token, kept, m, n, ToppCut{need}, seed, cps);
}

}  // namespace

__global__ void __launch_bounds__(32)
    sample_minp_serial_kernel(const unsigned long long* keys, const float* w, unsigned long long* ws, int* token,
                              int m, int n, float min_p, unsigned long long seed) {
    KALPORIN_DYNAMIC_SHARED(float, cps);
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    single_row_tail(keys, w, ws, token, nullptr, m, n, MinpCut{min_p}, seed, cps);
}

__global__ void __launch_bounds__(32)
    sample_topk_serial_kernel(const unsigned long long* keys, const float* w, int* token, int m,
                              unsigned long long seed) {
    KALPORIN_DYNAMIC_SHARED(float, cps);
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    const TailOutcome out = run_tail(w, m, m, TopkCut{}, seed, cps);
    *token = order_key_index(keys[out.drawn]);
}

namespace {

// One thread per id: bit (id & 63) of word id >> 6. Ids outside [0, n), compared as 64-bit
// values, are skipped: they would land outside the bitmap.
__global__ void __launch_bounds__(kSelectBlock)
    penalty_bitmap_kernel(const long long* ids, int count, int n, unsigned long long* bitmap) {
    const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= count) return;
    const long long id = __ldg(ids + i);
    if (id < 0 || id >= n) return;
    atomicOr(bitmap + (id >> 6), 1ull << (id & 63));
}

// ---- Host side of one attempt ----

// The workspace of an attempt with window m (P = key_capacity(m)) and its argument record.
struct Attempt {
    int P;
    unsigned long long* ws;
    SelArgs* args;
    unsigned long long* sorted;  // the buffer of the sorted window (sort path)
};

// Acquires the workspace for window m (plus `extra` words after sel_args_slot), clears the
// first `clear_words` words (0: the header), presets result to -1 and uploads the record.
// The clear and the preset are not examined: a failure shows at the next launch check.
Attempt begin_attempt(const float* x, int m, float p, std::size_t extra, bool clear_through_extra,
                      cudaStream_t stream) {
    Attempt a{};
    a.P = key_capacity(m);
    a.ws = acquire_selection_workspace(static_cast<std::size_t>(single_row_request(a.P)) + extra);
    a.args = reinterpret_cast<SelArgs*>(a.ws + sel_args_offset(a.P));
    const std::size_t words = clear_through_extra ? static_cast<std::size_t>(decode_bitmap_offset(a.P)) + extra
                                                  : static_cast<std::size_t>(hdr::words);
    cudaMemsetAsync(a.ws, 0, words * sizeof(unsigned long long), stream);
    static const int kNoToken = -1;
    cudaMemcpyAsync(a.ws + hdr::result, &kNoToken, sizeof(int), cudaMemcpyHostToDevice, stream);
    upload_sel_args(stream, a.args, x, nullptr, nullptr, nullptr, p);
    return a;
}

int* result_word(const Attempt& a) { return reinterpret_cast<int*>(a.ws + hdr::result); }

void enqueue_row_mass(const float* x, unsigned long long* ws, int n, float inv_t, PenCtx pen, cudaStream_t stream) {
    const dim3 grid(static_cast<unsigned>(blocks_per_row(n)));
    KALPORIN_LAUNCH(grid, dim3(kSelectBlock), 0, stream, expmax_kernel)(x, ws, n, inv_t, pen);
    KALPORIN_LAUNCH(grid, dim3(kSelectBlock), 0, stream, exptotal_kernel)(x, ws, n, inv_t, pen);
}

// Sorts the emitted window of m keys (a.sorted) and writes its weights into the key buffer the
// sort left free; returns the weights.
float* sort_and_weigh(Attempt& a, int m, cudaStream_t stream) {
    a.sorted = sort_selected(a.ws, m, a.P, stream);
    unsigned long long* keys_a = a.ws + kKeysAOffset;
    unsigned long long* other = a.sorted == keys_a ? a.ws + keys_b_offset(a.P) : keys_a;
    auto* weights = reinterpret_cast<float*>(other);
    KALPORIN_LAUNCH(dim3(static_cast<unsigned>(blocks_per_row(m))), dim3(kSelectBlock), 0, stream,
                    exp_window_kernel)(a.sorted, weights, m);
    return weights;
}

// Waits for the device ("<context>" + the error string on failure) and reads the token back.
int finish_attempt(const Attempt& a, const char* sync_context, const char* readback_context) {
    const cudaError_t err = cudaDeviceSynchronize();
    if (err != cudaSuccess) {
        cudaGetLastError();
        throw std::runtime_error(std::string(sync_context) + cudaGetErrorString(err));
    }
    int token = -1;
    if (cudaMemcpy(&token, result_word(a), sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess) {
        cudaGetLastError();
        throw std::runtime_error(readback_context);
    }
    return token;
}

// Reads `count` consecutive header words from `word` (little-endian floats in their low halves).
void read_header_words(const unsigned long long* ws, int word, unsigned long long* out, int count,
                       const char* failure) {
    if (cudaMemcpy(out, ws + word, sizeof(unsigned long long) * count, cudaMemcpyDeviceToHost) != cudaSuccess) {
        cudaGetLastError();
        throw std::runtime_error(failure);
    }
}

float low_float(unsigned long long word) {
    const auto bits = static_cast<unsigned>(word);
    float f;
    static_assert(sizeof(f) == sizeof(bits), "a float is 32 bits");
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// Contexts of the top-p attempt, shared by the sampler and the decode step.
struct ToppContexts {
    const char* round;
    const char* finish;
    const char* tail;
    const char* sync;
    const char* readback;
    const char* uncovered;
};

constexpr ToppContexts kSampleContexts{"sample round launch", "sample emit+finish launch", "sample tail launch",
                                       "sample kernel failed: ", "sample result readback failed",
                                       "sample nucleus not covered"};
constexpr ToppContexts kDecodeContexts{"decode step round launch", "decode step finish launch",
                                       "decode step tail launch", "decode step kernel failed: ",
                                       "decode step readback failed", "decode step nucleus not covered"};

// The top-p attempt loop; `prepare(m)` begins an attempt (and builds the penalty bitmap).
template <class Prepare>
long long topp_attempts(const float* x, int n, float p, float inv_t, unsigned long long seed, PenCtx pen,
                        const ToppContexts& ctx, cudaStream_t stream, Prepare&& prepare) {
    int m = n < kFusedWindowMax ? n : kFusedWindowMax;
    for (;;) {
        Attempt a = prepare(m, pen);
        if (m != n) enqueue_radix_search(a.args, a.ws, n, m, inv_t, pen, stream);
        enqueue_row_mass(x, a.ws, n, inv_t, pen, stream);
        check_launch(ctx.round);
        if (m < n && m <= kFusedWindowMax) {
            enqueue_emit_finish(a.args, a.ws, n, m, inv_t, seed, kEmitFinishSample, pen, stream);
            check_launch(ctx.finish);
        } else {
            enqueue_emit(a.args, a.ws, n, m, inv_t, pen, stream);
            const float* weights = sort_and_weigh(a, m, stream);
            KALPORIN_LAUNCH(dim3(1), dim3(32), tail_shared_bytes(m), stream, sample_serial_kernel)(
                a.sorted, weights, a.ws, m, n, p, seed, result_word(a), nullptr);
            check_launch(ctx.tail);
        }
        const int token = finish_attempt(a, ctx.sync, ctx.readback);
        if (token >= 0) return token;
        if (m == n) throw std::runtime_error(ctx.uncovered);
        m = next_window(m, n, a.ws, p);
    }
}

}  // namespace

int next_window(int m, int n, unsigned long long* ws, float p) {
    unsigned long long masses[2];
    read_header_words(ws, hdr::total_mass, masses, 2, "sample mass readback failed");
    return next_topp_window(m, n, low_float(masses[0]), low_float(masses[1]), p);
}

long long sample_topp_launch(const float* x, int n, float p, float t, unsigned long long seed, cudaStream_t stream) {
    if (n < 1) throw std::invalid_argument("sample of empty logits");
    require_unit_interval("p", p);
    require_temperature(t);
    key_capacity(n);  // rows longer than 2^30 are rejected before any CUDA call
    const float inv_t = 1.0f / t;
    return topp_attempts(x, n, p, inv_t, seed, kNoPenalty, kSampleContexts, stream, [&](int m, PenCtx) {
        return begin_attempt(x, m, p, 0, false, stream);
    });
}

long long decode_step_launch(const float* x, const long long* ids, int n, int count, float penalty, float p,
                             float t, unsigned long long seed, cudaStream_t stream) {
    if (n < 1) throw std::invalid_argument("decode_step of empty logits");
    if (count < 0) throw std::invalid_argument("sampled_ids size must be >= 0");
    require_penalty(penalty);
    require_unit_interval("p", p);
    require_temperature(t);
    key_capacity(n);
    const float inv_t = 1.0f / t;
    const bool penalised = count > 0 && penalty != 1.0f;
    const auto bitmap_words = static_cast<std::size_t>((static_cast<long long>(n) + 63) / 64);
    PenCtx pen{nullptr, penalty, penalised ? 1 : 0};
    return topp_attempts(x, n, p, inv_t, seed, pen, kDecodeContexts, stream, [&](int m, PenCtx& ctx_pen) {
        Attempt a = begin_attempt(x, m, p, bitmap_words, true, stream);
        auto* bitmap = a.ws + decode_bitmap_offset(a.P);
        ctx_pen.bitmap = bitmap;  // moves with P: rebuilt in every attempt
        if (penalised) {
            const long long id_count = count;
            const auto blocks = static_cast<unsigned>((id_count + kSelectBlock - 1) / kSelectBlock);
            KALPORIN_LAUNCH(dim3(blocks), dim3(kSelectBlock), 0, stream, penalty_bitmap_kernel)(ids, count, n, bitmap);
        }
        return a;
    });
}

long long sample_minp_launch(const float* x, int n, float min_p, float t, unsigned long long seed,
                             cudaStream_t stream) {
    if (n < 1) throw std::invalid_argument("sample of empty logits");
    require_unit_interval("min_p", min_p);
    require_temperature(t);
    key_capacity(n);
    const float inv_t = 1.0f / t;
    double cached_total = -1.0;
    int m = n < kFusedWindowMax ? n : kFusedWindowMax;
    for (;;) {
        Attempt a = begin_attempt(x, m, 0.0f, 0, false, stream);
        if (m != n) enqueue_radix_search(a.args, a.ws, n, m, inv_t, kNoPenalty, stream);
        enqueue_emit(a.args, a.ws, n, m, inv_t, kNoPenalty, stream);
        check_launch("minp selection launch");
        const float* weights = sort_and_weigh(a, m, stream);
        KALPORIN_LAUNCH(dim3(1), dim3(32), tail_shared_bytes(m), stream, sample_minp_serial_kernel)(
            a.sorted, weights, a.ws, result_word(a), m, n, min_p, seed);
        check_launch("minp tail launch");
        const int token = finish_attempt(a, "min-p kernel failed: ", "min-p readback failed");
        if (token >= 0) return token;
        if (m == n) throw std::runtime_error("min-p nucleus not covered");
        if (cached_total < 0.0) {
            enqueue_row_mass(x, a.ws, n, inv_t, kNoPenalty, stream);
            check_launch("minp mass launch");
            const cudaError_t err = cudaDeviceSynchronize();
            if (err != cudaSuccess) {
                cudaGetLastError();
                throw std::runtime_error(std::string("min-p mass failed: ") + cudaGetErrorString(err));
            }
            unsigned long long total_word = 0;
            read_header_words(a.ws, hdr::total_mass, &total_word, 1, "min-p total readback failed");
            cached_total = static_cast<double>(low_float(total_word));
        }
        unsigned long long window_word = 0;
        read_header_words(a.ws, hdr::window_mass, &window_word, 1, "min-p mass readback failed");
        m = next_minp_window(m, n, cached_total, low_float(window_word), min_p);
    }
}

long long sample_topk_launch(const float* x, int n, int k, float t, unsigned long long seed, cudaStream_t stream) {
    if (n < 1) throw std::invalid_argument("sample of empty logits");
    if (k < 1) throw std::invalid_argument("k must be >= 1");
    require_temperature(t);
    key_capacity(n);
    const float inv_t = 1.0f / t;
    const int m = k < n ? k : n;
    Attempt a = begin_attempt(x, m, 0.0f, 0, false, stream);
    enqueue_radix_search(a.args, a.ws, n, m, inv_t, kNoPenalty, stream);
    check_launch("sample topk round launch");
    enqueue_emit(a.args, a.ws, n, m, inv_t, kNoPenalty, stream);
    const float* weights = sort_and_weigh(a, m, stream);
    KALPORIN_LAUNCH(dim3(1), dim3(32), tail_shared_bytes(m), stream, sample_topk_serial_kernel)(
        a.sorted, weights, result_word(a), m, seed);
    check_launch("sample topk tail launch");
    const int token = finish_attempt(a, "sample topk kernel failed: ", "sample topk readback failed");
    if (token < 0) throw std::runtime_error("sample topk produced no token");
    return token;
}

}  // namespace kalporin
