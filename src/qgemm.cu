// Int8 GEMM: CPU references, the pipelined tensor-core tile kernel in its three tile
// configurations, the single-row dot-product kernel, the per-shape tile tuner and the launchers.
#include "kalporin/qgemm.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "kalporin/autotune.h"
#include "kalporin/device_common.h"
#include "kalporin/kalporin.h"

namespace kalporin {

void check_qgemm_dims(int m, int n, int k) {
    if (m < 0 || n < 0 || k < 0) throw std::invalid_argument("m, n, k must be >= 0");
    // m*n fits in 64 bits; comparing it with 2^38 / k instead of forming m*n*k cannot wrap.
    constexpr long long kMaxProduct = 1LL << 38;
    const long long mn = static_cast<long long>(m) * n;
    if (k > 0 && mn > kMaxProduct / k) throw std::invalid_argument("qgemm operands too large");
}

namespace {

// sum of a[t]*b[t] in 32-bit integer arithmetic. Exact for k <= 131071; beyond, it wraps as the
// GPU's sum does (unsigned arithmetic, never undefined).
std::int32_t dot_int8(const std::int8_t* a, const std::int8_t* b, int k) {
    std::uint32_t acc = 0;
    for (int t = 0; t < k; ++t) acc += static_cast<std::uint32_t>(a[t] * b[t]);
    return static_cast<std::int32_t>(acc);
}

void check_qgemm_operands(const std::vector<std::int8_t>& A, const std::vector<std::int8_t>& B, int m, int n,
                          int k) {
    check_qgemm_dims(m, n, k);
    if (static_cast<long long>(A.size()) < static_cast<long long>(m) * k ||
        static_cast<long long>(B.size()) < static_cast<long long>(n) * k) {
        throw std::invalid_argument("qgemm operand size mismatch");
    }
}

}  // namespace

std::vector<float> qgemm_cpu(const std::vector<std::int8_t>& A, const std::vector<std::int8_t>& B, int m, int n,
                             int k, float sa, float sb) {
    check_qgemm_operands(A, B, m, n, k);
    std::vector<float> C(static_cast<std::size_t>(m) * n, 0.0f);
    const float s = sa * sb;
    for (int i = 0; i < m; ++i) {
        const std::int8_t* a = A.data() + static_cast<std::size_t>(i) * k;
        for (int j = 0; j < n; ++j) {
            const std::int32_t acc = dot_int8(a, B.data() + static_cast<std::size_t>(j) * k, k);
            C[static_cast<std::size_t>(i) * n + j] = static_cast<float>(acc) * s;
        }
    }
    return C;
}

std::vector<float> qgemm_perchannel_cpu(const std::vector<std::int8_t>& A, const std::vector<std::int8_t>& B,
                                        const std::vector<float>& sb, int m, int n, int k, float sa) {
    check_qgemm_operands(A, B, m, n, k);
    if (static_cast<long long>(sb.size()) != n) {
        throw std::invalid_argument("per-channel scale vector must have n entries");
    }
    std::vector<float> C(static_cast<std::size_t>(m) * n, 0.0f);
    for (int i = 0; i < m; ++i) {
        const std::int8_t* a = A.data() + static_cast<std::size_t>(i) * k;
        for (int j = 0; j < n; ++j) {
            const std::int32_t acc = dot_int8(a, B.data() + static_cast<std::size_t>(j) * k, k);
            const float channel = sb[j] * sa;
            C[static_cast<std::size_t>(i) * n + j] = channel * static_cast<float>(acc);
        }
    }
    return C;
}

namespace {

// Dynamic shared memory of a tile kernel: STAGES A tiles and STAGES B tiles of BM x BK bytes,
// then the BM x BN int32 accumulators on their way to C.
constexpr int qgemm_smem_bytes(int tile, int bk, int stages) { return 2 * stages * tile * bk + 4 * tile * tile; }

template <int VEC>
__device__ __forceinline__ void cp_async_chunk(void* dst, const void* src) {
    if constexpr (VEC == 16) {
        cp_async_16(dst, src);  // bypasses L1
    } else if constexpr (VEC == 8) {
        cp_async_8(dst, src);
    } else {
        cp_async_4(dst, src);
    }
}

// Issues the asynchronous copies of one ROWS x BK k-tile (columns k_offset.. of the rows of
// `src`, row stride k) into `tile` (row stride BK), VEC bytes per copy; consecutive threads
// take consecutive chunks of a row. Rows at or beyond rows_left are not copied: they keep the
// zeros written before the pipeline.
template <int VEC, int ROWS, int BK, int THREADS>
__device__ __forceinline__ void load_tile_async(std::int8_t* tile, const std::int8_t* src, int rows_left, int k,
                                                long long k_offset) {
    constexpr int kChunksPerRow = BK / VEC;
    constexpr int kChunksPerThread = ROWS * BK / (VEC * THREADS);
    static_assert(kChunksPerThread * VEC * THREADS == ROWS * BK, "a tile splits evenly over the threads");
    for (int i = 0; i < kChunksPerThread; ++i) {
        const int c = static_cast<int>(threadIdx.x) + i * THREADS;
        const int row = c / kChunksPerRow;
        const int col = (c % kChunksPerRow) * VEC;
        if (row < rows_left) {
            cp_async_chunk<VEC>(tile + row * BK + col, src + static_cast<long long>(row) * k + k_offset + col);
        }
    }
}

// One 16-deep step over shared tiles tA / tB (row stride BK) for one warp: its two 16-row A
// fragments times its WN 16-column B fragments, each fragment reused across the others.
template <int BK, int WN>
__device__ __forceinline__ void qgemm_step(const std::int8_t* tA, const std::int8_t* tB, int s, int warp_row,
                                           int warp_col, FragmentAcc (&acc)[2][WN]) {
    FragmentA a[2];
    FragmentB b[WN];
    for (int i = 0; i < 2; ++i) load_fragment_a(a[i], tA + (warp_row * 32 + 16 * i) * BK + 16 * s, BK);
    for (int j = 0; j < WN; ++j) load_fragment_b(b[j], tB + (warp_col * 16 * WN + 16 * j) * BK + 16 * s, BK);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < WN; ++j) mma_sync(acc[i][j], a[i], b[j], acc[i][j]);
    }
}

// The full k-tiles (k_tiles >= 1) through the two-stage pipeline: the copy of k-tile t + 1 runs
// while the tensor cores work on k-tile t.
template <int VEC, int BM, int BK, int STAGES, int WN, int THREADS>
__device__ __forceinline__ void qgemm_pipeline(const std::int8_t* a_rows, const std::int8_t* b_rows, std::int8_t* sA,
                                               std::int8_t* sB, int m_left, int n_left, int k, int k_tiles,
                                               int warp_row, int warp_col, FragmentAcc (&acc)[2][WN]) {
    static_assert(STAGES == 2, "the waits below keep one k-tile in flight");
    constexpr int kStageBytes = BM * BK;
    load_tile_async<VEC, BM, BK, THREADS>(sA, a_rows, m_left, k, 0);
    load_tile_async<VEC, BM, BK, THREADS>(sB, b_rows, n_left, k, 0);
    cp_async_commit();
    for (int t = 0; t < k_tiles; ++t) {
        if (t + 1 < k_tiles) {
            const int next = (t + 1) % STAGES;
            const long long k_offset = static_cast<long long>(t + 1) * BK;
            load_tile_async<VEC, BM, BK, THREADS>(sA + next * kStageBytes, a_rows, m_left, k, k_offset);
            load_tile_async<VEC, BM, BK, THREADS>(sB + next * kStageBytes, b_rows, n_left, k, k_offset);
            cp_async_commit();
            cp_async_wait<1>();  // k-tile t has landed, t + 1 may still be in flight
        } else {
            cp_async_wait_all();
        }
        __syncthreads();
        const int cur = t % STAGES;
        for (int s = 0; s < BK / 16; ++s) {
            qgemm_step<BK, WN>(sA + cur * kStageBytes, sB + cur * kStageBytes, s, warp_row, warp_col, acc);
        }
        __syncthreads();
    }
}

// kc (1..BK) columns from k0 loaded byte by byte into stage 0, zero beyond kc and beyond the
// matrix rows, so the padding up to the next multiple of 16 adds nothing.
template <int BM, int BK, int WN, int THREADS>
__device__ __forceinline__ void qgemm_byte_tile(const std::int8_t* a_rows, const std::int8_t* b_rows, std::int8_t* sA,
                                                std::int8_t* sB, int m_left, int n_left, int k, long long k0, int kc,
                                                int warp_row, int warp_col, FragmentAcc (&acc)[2][WN]) {
    for (int i = 0; i < BM * BK / THREADS; ++i) {
        const int e = static_cast<int>(threadIdx.x) + THREADS * i;
        const int row = e / BK;
        const int col = e % BK;
        const long long offset = static_cast<long long>(row) * k + k0 + col;
        sA[e] = row < m_left && col < kc ? __ldg(a_rows + offset) : std::int8_t(0);
        sB[e] = row < n_left && col < kc ? __ldg(b_rows + offset) : std::int8_t(0);
    }
    __syncthreads();
    const int steps = (kc + 15) / 16;
    for (int s = 0; s < steps; ++s) qgemm_step<BK, WN>(sA, sB, s, warp_row, warp_col, acc);
    __syncthreads();
}

// One BM x BN tile of C per block. Warps form (BM / 32) rows by the rest in columns; each owns
// 32 rows and 16*WN columns of the tile.
template <int BM, int BN, int BK, int STAGES, int WN, int THREADS, bool PER_CHANNEL>
__global__ void __launch_bounds__(THREADS)
    qgemm_pipe_kernel(const std::int8_t* __restrict__ A, const std::int8_t* __restrict__ B,
                      const float* __restrict__ sb, float* __restrict__ C, int m, int n, int k, float scale) {
    static_assert(BM == BN, "square tiles");
    static_assert((BM / 32) * (BN / (16 * WN)) * 32 == THREADS, "the warps cover the tile exactly");
    static_assert(BK % 16 == 0, "k-tiles are whole fragment steps");
    constexpr int kWarpRows = BM / 32;
    constexpr int kStageBytes = BM * BK;

    KALPORIN_DYNAMIC_SHARED(unsigned char, qg_smem);
    std::int8_t* sA = reinterpret_cast<std::int8_t*>(qg_smem);
    std::int8_t* sB = sA + STAGES * kStageBytes;
    int* sC = reinterpret_cast<int*>(sB + STAGES * kStageBytes);

    // Grouped ordering: consecutive blocks walk down a group of up to four tile rows, column
    // by column, so neighbours share their A rows and B columns in L2.
    const int gx = static_cast<int>(gridDim.x);
    const int gy = static_cast<int>(gridDim.y);
    const int linear = static_cast<int>(blockIdx.y) * gx + static_cast<int>(blockIdx.x);
    const int group = linear / (4 * gx);
    const int group_rows = min(gy - 4 * group, 4);
    const int tile_row = 4 * group + linear % group_rows;
    const int tile_col = (linear - 4 * group * gx) / group_rows;
    const int row_base = tile_row * BM;
    const int col_base = tile_col * BN;
    const int m_left = m - row_base;  // > 0: rows of this tile inside A and C
    const int n_left = n - col_base;
    const std::int8_t* a_rows = A + static_cast<long long>(row_base) * k;
    const std::int8_t* b_rows = B + static_cast<long long>(col_base) * k;

    // Rows the pipeline never loads (beyond m or n) must read as zero.
    int* stage_words = reinterpret_cast<int*>(qg_smem);
    for (int w = static_cast<int>(threadIdx.x); w < 2 * STAGES * kStageBytes / 4; w += THREADS) stage_words[w] = 0;
    __syncthreads();

    const int warp = static_cast<int>(threadIdx.x) / 32;
    const int warp_row = warp % kWarpRows;
    const int warp_col = warp / kWarpRows;
    FragmentAcc acc[2][WN];
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < WN; ++j) fill_fragment(acc[i][j], 0);
    }

    // Widest copy that k and both base addresses allow (every row start then shares the
    // base's alignment); none when k is not a multiple of 4.
    const auto bases = reinterpret_cast<std::uintptr_t>(A) | reinterpret_cast<std::uintptr_t>(B);
    int vec = 0;
    if (k % 16 == 0 && bases % 16 == 0) {
        vec = 16;
    } else if (k % 8 == 0 && bases % 8 == 0) {
        vec = 8;
    } else if (k % 4 == 0 && bases % 4 == 0) {
        vec = 4;
    }
    // No pipeline without a full k-tile: its first copies would read past the operands and could
    // land over the byte-loaded tile below, which uses the same stage.
    const int k_tiles = vec > 0 ? k / BK : 0;
    if (k_tiles > 0 && vec == 16) {
        qgemm_pipeline<16, BM, BK, STAGES, WN, THREADS>(a_rows, b_rows, sA, sB, m_left, n_left, k, k_tiles, warp_row,
                                                        warp_col, acc);
    } else if (k_tiles > 0 && vec == 8) {
        qgemm_pipeline<8, BM, BK, STAGES, WN, THREADS>(a_rows, b_rows, sA, sB, m_left, n_left, k, k_tiles, warp_row,
                                                       warp_col, acc);
    } else if (k_tiles > 0 && vec == 4) {
        qgemm_pipeline<4, BM, BK, STAGES, WN, THREADS>(a_rows, b_rows, sA, sB, m_left, n_left, k, k_tiles, warp_row,
                                                       warp_col, acc);
    }
    // The remainder after the full k-tiles, or all of k when no copy width applies.
    for (long long k0 = static_cast<long long>(k_tiles) * BK; k0 < k; k0 += BK) {
        const int kc = static_cast<int>(min(static_cast<long long>(k) - k0, static_cast<long long>(BK)));
        qgemm_byte_tile<BM, BK, WN, THREADS>(a_rows, b_rows, sA, sB, m_left, n_left, k, k0, kc, warp_row, warp_col,
                                             acc);
    }

    // Accumulators to shared memory, then consecutive threads store consecutive columns.
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < WN; ++j) {
            store_fragment(sC + (warp_row * 32 + 16 * i) * BN + warp_col * 16 * WN + 16 * j, acc[i][j], BN);
        }
    }
    __syncthreads();
    for (int idx = static_cast<int>(threadIdx.x); idx < BM * BN; idx += THREADS) {
        const int row = idx / BN;
        const int col = idx % BN;
        if (row < m_left && col < n_left) {
            const float sum = static_cast<float>(sC[idx]);
            float value;
            if constexpr (PER_CHANNEL) {
                value = (__ldg(sb + col_base + col) * scale) * sum;
            } else {
                value = sum * scale;
            }
            C[static_cast<long long>(row_base + row) * n + col_base + col] = value;
        }
    }
}

constexpr int kGemvBlock = 256;
constexpr int kGemvColumnsPerBlock = kGemvBlock / 32;

// One warp per output column j of a single row: 4-way byte dot products over 4-byte loads
// when the row and A allow them, a byte loop for the rest. The column index and the offsets
// are 64-bit: block * blockDim reaches past 2^32 for very large n.
template <bool PER_CHANNEL>
__global__ void __launch_bounds__(kGemvBlock)
    qgemv_kernel(const std::int8_t* __restrict__ A, const std::int8_t* __restrict__ B, const float* __restrict__ sb,
                 float* __restrict__ C, int n, int k, float scale) {
    const long long j = (static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x) / 32;
    if (j >= n) return;  // the whole warp leaves together
    const int lane = static_cast<int>(threadIdx.x % 32);
    const std::int8_t* brow = B + j * k;
    const long long k4 = k & ~3;
    // Unsigned sums wrap like the GPU's 32-bit adds (exact for k <= 131071).
    unsigned acc = 0;
    long long start = 0;
    if (k >= 4 && reinterpret_cast<std::uintptr_t>(brow) % 4 == 0 && reinterpret_cast<std::uintptr_t>(A) % 4 == 0) {
        for (long long t = 4 * lane; t < k4; t += 128) {
            const int b4 = __ldg(reinterpret_cast<const int*>(brow + t));
            const int a4 = __ldg(reinterpret_cast<const int*>(A + t));
            acc = static_cast<unsigned>(__dp4a(b4, a4, static_cast<int>(acc)));
        }
        start = k4;
    }
    for (long long t = start + lane; t < k; t += 32) {
        acc += static_cast<unsigned>(static_cast<int>(__ldg(brow + t)) * static_cast<int>(__ldg(A + t)));
    }
    for (int offset = 16; offset > 0; offset >>= 1) acc += __shfl_down_sync(0xffffffffu, acc, offset);
    if (lane == 0) {
        const float sum = static_cast<float>(static_cast<int>(acc));
        if constexpr (PER_CHANNEL) {
            C[j] = (__ldg(sb + j) * scale) * sum;
        } else {
            C[j] = sum * scale;
        }
    }
}

// ---- Tile configurations, tuner and launchers ----

struct QgemmTileConfig {
    int tile;          // BM = BN
    int bk;            // k depth of one shared-memory tile
    int threads;       // block size
    int stages;        // pipeline stages
    int warp_n_frags;  // 16-column fragments per warp along n
};

// Tried in this order; a row's index is what the tuning cache stores.
constexpr QgemmTileConfig qgemm_tile_configs[] = {
    {64, 64, 256, 2, 1},
    {64, 128, 256, 2, 1},
    {128, 64, 512, 2, 2},
};
constexpr int kQgemmConfigCount = sizeof(qgemm_tile_configs) / sizeof(qgemm_tile_configs[0]);
constexpr int kCaptureConfig = 0;  // the only configuration used while a stream is capturing
constexpr int kLargeTileSmem = qgemm_smem_bytes(128, 64, 2);
static_assert(qgemm_smem_bytes(64, 64, 2) == 32768 && qgemm_smem_bytes(64, 128, 2) == 49152 &&
                  kLargeTileSmem == 98304,
              "shared memory of the three configurations");

dim3 qgemm_grid(const QgemmTileConfig& cfg, int m, int n) {
    return dim3(static_cast<unsigned>((static_cast<long long>(n) + cfg.tile - 1) / cfg.tile),
                static_cast<unsigned>((static_cast<long long>(m) + cfg.tile - 1) / cfg.tile), 1);
}

// Launches the instance that cfg selects (128 tile, else 128 deep, else 64 x 64 x 64); checks
// nothing, its caller does.
template <bool PER_CHANNEL>
void launch_qgemm_config(const QgemmTileConfig& cfg, const std::int8_t* A, const std::int8_t* B, const float* sb,
                         float* C, float scale, int m, int n, int k, dim3 grid, cudaStream_t stream) {
    const float* channel_scales = PER_CHANNEL ? sb : nullptr;
    const std::size_t smem = static_cast<std::size_t>(qgemm_smem_bytes(cfg.tile, cfg.bk, cfg.stages));
    if (cfg.tile == 128) {
        KALPORIN_LAUNCH(grid, dim3(512), smem, stream, qgemm_pipe_kernel<128, 128, 64, 2, 2, 512, PER_CHANNEL>)(
            A, B, channel_scales, C, m, n, k, scale);
    } else if (cfg.bk == 128) {
        KALPORIN_LAUNCH(grid, dim3(256), smem, stream, qgemm_pipe_kernel<64, 64, 128, 2, 1, 256, PER_CHANNEL>)(
            A, B, channel_scales, C, m, n, k, scale);
    } else {
        KALPORIN_LAUNCH(grid, dim3(256), smem, stream, qgemm_pipe_kernel<64, 64, 64, 2, 1, 256, PER_CHANNEL>)(
            A, B, channel_scales, C, m, n, k, scale);
    }
}

// The 128-tile instance needs more than the default 48 KiB of dynamic shared memory.
template <bool PER_CHANNEL>
bool raise_large_tile_smem_limit() {
    return cudaFuncSetAttribute(qgemm_pipe_kernel<128, 128, 64, 2, 2, 512, PER_CHANNEL>,
                                cudaFuncAttributeMaxDynamicSharedMemorySize, kLargeTileSmem) == cudaSuccess;
}

struct QgemmTuneKey {
    int m, n, k;
    bool per_channel;

    bool operator<(const QgemmTuneKey& o) const {
        return std::tie(m, n, k, per_channel) < std::tie(o.m, o.n, o.k, o.per_channel);
    }
};

std::map<QgemmTuneKey, int>& qgemm_tune_cache() {
    static std::map<QgemmTuneKey, int> cache;
    return cache;
}

std::mutex qgemm_tune_mutex;

// The cached configuration of (m, n, k, PER_CHANNEL), or a tuning run on the caller's buffers
// and stream: per configuration three warm-up launches, then eight launches timed together
// between two events; the strictly fastest wins (ties keep the lower index). A configuration
// that cannot be prepared, launched or timed is left out; when all are, 0 is cached. Failing
// event creation answers 0 without caching, so the next call tries again.
template <bool PER_CHANNEL>
int tune_qgemm_config(const std::int8_t* A, const std::int8_t* B, const float* sb, float* C, int m, int n, int k,
                      float scale, cudaStream_t stream) {
    auto& cache = qgemm_tune_cache();
    std::lock_guard<std::mutex> lock(qgemm_tune_mutex);
    const QgemmTuneKey key{m, n, k, PER_CHANNEL};
    if (auto hit = cache.find(key); hit != cache.end()) return hit->second;

    cudaEvent_t start = nullptr;
    cudaEvent_t stop = nullptr;
    if (cudaEventCreate(&start) != cudaSuccess || cudaEventCreate(&stop) != cudaSuccess) {
        cudaEventDestroy(start);  // null when its own creation failed; that error is cleared below
        cudaGetLastError();
        return 0;
    }

    float best = 1e30f;
    int chosen = 0;
    for (int i = 0; i < kQgemmConfigCount; ++i) {
        const QgemmTileConfig& cfg = qgemm_tile_configs[i];
        if (cfg.tile == 128 && !raise_large_tile_smem_limit<PER_CHANNEL>()) {
            cudaGetLastError();
            continue;
        }
        const dim3 grid = qgemm_grid(cfg, m, n);
        for (int w = 0; w < 3; ++w) launch_qgemm_config<PER_CHANNEL>(cfg, A, B, sb, C, scale, m, n, k, grid, stream);
        cudaEventRecord(start, stream);
        for (int t = 0; t < 8; ++t) launch_qgemm_config<PER_CHANNEL>(cfg, A, B, sb, C, scale, m, n, k, grid, stream);
        cudaEventRecord(stop, stream);
        cudaEventSynchronize(stop);
        // A failed launch of this row, a failed record or wait, or an error already pending.
        if (cudaGetLastError() != cudaSuccess) continue;
        float ms = 1e30f;
        if (cudaEventElapsedTime(&ms, start, stop) != cudaSuccess) {
            ms = 1e30f;
            cudaGetLastError();  // not to be charged to the next configuration
        }
        if (ms < best) {
            best = ms;
            chosen = i;
        }
    }
    cudaEventDestroy(start);
    cudaEventDestroy(stop);
    cudaGetLastError();
    cache.emplace(key, chosen);
    return chosen;
}

struct QgemmContexts {
    const char* zero_fill;
    const char* gemv_launch;
    const char* pipe_launch;
};

constexpr QgemmContexts kPerTensorContexts{"qgemm memset", "qgemv kernel launch", "qgemm pipe kernel launch"};
constexpr QgemmContexts kPerChannelContexts{"qgemm per-channel memset", "qgemv per-channel kernel launch",
                                            "qgemm pipe per-channel kernel launch"};

// Steps after the argument checks, shared by both launchers. `scale` is sa*sb for the
// per-tensor form and sa for the per-channel form (sb then holds the column scales).
template <bool PER_CHANNEL>
void qgemm_enqueue(const QgemmContexts& contexts, const std::int8_t* A, const std::int8_t* B, const float* sb,
                   float* C, int m, int n, int k, float scale, cudaStream_t stream) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        // A failed zero fill is this call's failure, not a pending error for a later launcher.
        if (cudaMemsetAsync(C, 0, sizeof(float) * static_cast<std::size_t>(m) * static_cast<std::size_t>(n),
                            stream) != cudaSuccess) {
            throw_cuda_error(contexts.zero_fill);
        }
        return;
    }
    if (m == 1) {
        const dim3 grid(static_cast<unsigned>((static_cast<long long>(n) + kGemvColumnsPerBlock - 1) /
                                              kGemvColumnsPerBlock));
        KALPORIN_LAUNCH(grid, dim3(kGemvBlock), 0, stream, qgemv_kernel<PER_CHANNEL>)(A, B, sb, C, n, k, scale);
        check_launch(contexts.gemv_launch);
        return;
    }
    const int idx = stream_is_capturing(stream) ? kCaptureConfig
                                                : tune_qgemm_config<PER_CHANNEL>(A, B, sb, C, m, n, k, scale, stream);
    const QgemmTileConfig& cfg = qgemm_tile_configs[idx];
    launch_qgemm_config<PER_CHANNEL>(cfg, A, B, sb, C, scale, m, n, k, qgemm_grid(cfg, m, n), stream);
    check_launch(contexts.pipe_launch);
}

}  // namespace

void qgemm_launch(const std::int8_t* A, const std::int8_t* B, float* C, int m, int n, int k, float sa, float sb,
                  cudaStream_t stream) {
    check_qgemm_dims(m, n, k);
    qgemm_enqueue<false>(kPerTensorContexts, A, B, nullptr, C, m, n, k, sa * sb, stream);
}

void qgemm_perchannel_launch(const std::int8_t* A, const std::int8_t* B, const float* sb, float* C, int m, int n,
                             int k, float sa, cudaStream_t stream) {
    check_qgemm_dims(m, n, k);
    if (sb == nullptr) throw std::invalid_argument("per-channel scale vector is required");
    qgemm_enqueue<true>(kPerChannelContexts, A, B, sb, C, m, n, k, sa, stream);
}

}  // namespace kalporin
