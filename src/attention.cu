// Attention and KV cache: shape checks, CPU references, the single-pass and split-K decode
// kernels with their merge, the decode driver with its split planning and workspace cache, and
// the KV append kernel with its launchers.
#include "kalporin/attention.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "kalporin/autotune.h"
#include "kalporin/device_common.h"
#include "kalporin/kalporin.h"

namespace kalporin {

long long checked_count(std::initializer_list<long long> factors) {
    long long product = 1;
    for (long long f : factors) {
        if (__builtin_mul_overflow(product, f, &product)) return -1;
    }
    return product;
}

void check_attention_shapes(int batch, int heads, int kv_heads, int rows, int dim) {
    if (batch < 0 || rows < 0 || heads <= 0 || kv_heads <= 0 || dim <= 0) {
        throw std::invalid_argument("attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1");
    }
    if (heads % kv_heads != 0) {
        throw std::invalid_argument("q heads must be a multiple of kv heads (contiguous GQA groups)");
    }
    if (dim % 4 != 0 || dim > 512) throw std::invalid_argument("dim must be a multiple of 4 and at most 512");
}

int check_paged_shapes(int batch, int heads, int kv_heads, int page, int tbl_width, int dim) {
    constexpr long long kMaxRows = std::numeric_limits<int>::max();
    const long long capacity = static_cast<long long>(page) * tbl_width;
    check_attention_shapes(batch, heads, kv_heads, static_cast<int>(std::clamp(capacity, -1LL, kMaxRows)), dim);
    if (capacity > kMaxRows) {
        throw std::invalid_argument("paged cache capacity page * tbl_width must be at most 2147483647 rows");
    }
    return static_cast<int>(capacity);
}

int device_sm_count() {
    // Fixed at the first call: a failed query counts 28 and its error is cleared, so that a
    // later launch check does not report it.
    static const int count = [] {
        int device = 0;
        int value = 0;
        if (cudaGetDevice(&device) != cudaSuccess ||
            cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
            cudaGetLastError();
            return 28;
        }
        return value;
    }();
    return count;
}

int attn_num_splits(int batch, int kv_heads, int rows, int sm_count) {
    constexpr long long kMinRows = 512;
    constexpr long long kBlocksPerSm = 4;
    constexpr long long kMinChunk = 256;
    constexpr long long kMaxSplits = 32;
    if (rows < kMinRows) return 1;
    // 64-bit throughout: batch * kv_heads and rows + chunk - 1 pass 2^31 for large shapes.
    long long bh = static_cast<long long>(batch) * kv_heads;
    if (bh <= 0) bh = 1;
    const long long target = kBlocksPerSm * sm_count / bh;
    if (target <= 1) return 1;
    const long long chunk = std::max((rows + target - 1) / target, kMinChunk);
    return static_cast<int>(std::min(kMaxSplits, (rows + chunk - 1) / chunk));
}

// ---- CPU references ----

namespace {

float attention_scale(int dim) { return 1.0f / std::sqrt(static_cast<float>(dim)); }

// One query row x against the n key rows key(j) and value rows value(j), accumulated into the
// zeroed output row o: scores into scratch, their maximum, the sum of exponentials, then each
// weight divided by the sum before it multiplies its value row. Every float operation is
// rounded on its own, in index order.
template <class KeyRow, class ValueRow>
void attend_one_row(const float* x, long long n, KeyRow key, ValueRow value, float* o, float* scratch, int dim,
                    float scale) {
    if (n == 0) return;
    float m = -INFINITY;
    for (long long j = 0; j < n; ++j) {
        const float* kj = key(j);
        float d = 0.0f;
        for (int i = 0; i < dim; ++i) {
            const float prod = x[i] * kj[i];
            d = d + prod;
        }
        const float s = d * scale;
        scratch[j] = s;
        m = std::fmax(m, s);
    }
    float sum = 0.0f;
    for (long long j = 0; j < n; ++j) sum = sum + std::exp(scratch[j] - m);
    for (long long j = 0; j < n; ++j) {
        const float p = std::exp(scratch[j] - m) / sum;
        const float* vj = value(j);
        for (int i = 0; i < dim; ++i) {
            const float prod = p * vj[i];
            o[i] = o[i] + prod;
        }
    }
}

void check_page_size(int page) {
    if (page < 1) throw std::invalid_argument("page size must be >= 1");
}

// A decode's lens, when given: at least batch entries, the first batch of them in [0, rows].
void check_decode_lens(const std::vector<std::int32_t>* lens, int batch, int rows, const char* range_message) {
    if (lens == nullptr) return;
    if (lens->size() < static_cast<std::size_t>(batch)) throw std::invalid_argument("lens must have batch entries");
    for (int b = 0; b < batch; ++b) {
        if ((*lens)[b] < 0 || (*lens)[b] > rows) throw std::invalid_argument(range_message);
    }
}

// "fewer than `need` elements", where a need of -1 (a count that overflowed) is never met.
bool too_short(std::size_t size, long long need) {
    return need < 0 || static_cast<unsigned long long>(size) < static_cast<unsigned long long>(need);
}

}  // namespace

std::vector<float> attention_decode_cpu(const std::vector<float>& q, const std::vector<float>& k,
                                        const std::vector<float>& v, const std::vector<std::int32_t>* lens,
                                        int batch, int hq, int hkv, int t_seq, int dim) {
    check_attention_shapes(batch, hq, hkv, t_seq, dim);
    const long long kv_count = checked_count({batch, hkv, t_seq, dim});
    if (too_short(q.size(), checked_count({batch, hq, dim})) || too_short(k.size(), kv_count) ||
        too_short(v.size(), kv_count)) {
        throw std::invalid_argument("attention operand size mismatch");
    }
    check_decode_lens(lens, batch, t_seq, "lens entries must be within [0, cache rows]");
    const float scale = attention_scale(dim);
    std::vector<float> out(static_cast<std::size_t>(checked_count({batch, hq, dim})), 0.0f);
    std::vector<float> scratch(std::max(t_seq, 1), 0.0f);
    const int group = hq / hkv;
    for (int b = 0; b < batch; ++b) {
        const long long n = lens != nullptr ? (*lens)[b] : t_seq;
        for (int h = 0; h < hq; ++h) {
            const long long row = static_cast<long long>(b) * hq + h;
            const long long base = (static_cast<long long>(b) * hkv + h / group) * t_seq * dim;
            auto key = [&](long long j) { return k.data() + base + j * dim; };
            auto value = [&](long long j) { return v.data() + base + j * dim; };
            attend_one_row(q.data() + row * dim, n, key, value, out.data() + row * dim, scratch.data(), dim, scale);
        }
    }
    return out;
}

std::vector<float> attention_decode_paged_cpu(const std::vector<float>& q, const std::vector<float>& k_pool,
                                              const std::vector<float>& v_pool, const std::vector<std::int32_t>& table,
                                              const std::vector<std::int32_t>* lens, int batch, int hq, int hkv,
                                              int page, int tbl_width, int num_blocks, int dim) {
    const int capacity = check_paged_shapes(batch, hq, hkv, page, tbl_width, dim);
    check_page_size(page);
    const long long pool_count = checked_count({num_blocks, hkv, page, dim});
    if (too_short(q.size(), checked_count({batch, hq, dim})) || too_short(k_pool.size(), pool_count) ||
        too_short(v_pool.size(), pool_count)) {
        throw std::invalid_argument("attention operand size mismatch");
    }
    if (too_short(table.size(), checked_count({batch, tbl_width}))) {
        throw std::invalid_argument("block table must be [batch, tbl_width]");
    }
    check_decode_lens(lens, batch, capacity, "lens entries must be within [0, table width * page]");
    auto rows_of = [&](int b) -> long long { return lens != nullptr ? (*lens)[b] : capacity; };
    for (int b = 0; b < batch; ++b) {
        const long long used = (rows_of(b) + page - 1) / page;  // 64-bit: no wrap near 2^31 rows
        for (long long e = 0; e < used; ++e) {
            const int n = table[static_cast<long long>(b) * tbl_width + e];
            if (n < 0 || n >= num_blocks) {
                throw std::invalid_argument("block table entries must be valid pool block ids");
            }
        }
    }
    const float scale = attention_scale(dim);
    std::vector<float> out(static_cast<std::size_t>(checked_count({batch, hq, dim})), 0.0f);
    std::vector<float> scratch(std::max(capacity, 1), 0.0f);
    const int group = hq / hkv;
    for (int b = 0; b < batch; ++b) {
        const int* table_row = table.data() + static_cast<long long>(b) * tbl_width;
        for (int h = 0; h < hq; ++h) {
            const long long row = static_cast<long long>(b) * hq + h;
            const int c = h / group;
            auto offset = [&](long long j) {
                return ((static_cast<long long>(table_row[j / page]) * hkv + c) * page + j % page) * dim;
            };
            auto key = [&](long long j) { return k_pool.data() + offset(j); };
            auto value = [&](long long j) { return v_pool.data() + offset(j); };
            attend_one_row(q.data() + row * dim, rows_of(b), key, value, out.data() + row * dim, scratch.data(), dim,
                           scale);
        }
    }
    return out;
}

std::vector<float> attention_prefill_cpu(const std::vector<float>& q, const std::vector<float>& k,
                                         const std::vector<float>& v, int batch, int hq, int hkv, int seq, int dim,
                                         bool causal) {
    check_attention_shapes(batch, hq, hkv, seq, dim);
    const long long kv_count = checked_count({batch, hkv, seq, dim});
    if (too_short(q.size(), checked_count({batch, hq, seq, dim})) || too_short(k.size(), kv_count) ||
        too_short(v.size(), kv_count)) {
        throw std::invalid_argument("attention operand size mismatch");
    }
    const float scale = attention_scale(dim);
    std::vector<float> out(static_cast<std::size_t>(checked_count({batch, hq, seq, dim})), 0.0f);
    std::vector<float> scratch(std::max(seq, 1), 0.0f);
    const int group = hq / hkv;
    for (int b = 0; b < batch; ++b) {
        for (int h = 0; h < hq; ++h) {
            const long long base = (static_cast<long long>(b) * hkv + h / group) * seq * dim;
            auto key = [&](long long j) { return k.data() + base + j * dim; };
            auto value = [&](long long j) { return v.data() + base + j * dim; };
            for (int i = 0; i < seq; ++i) {
                const long long row = (static_cast<long long>(b) * hq + h) * seq + i;
                attend_one_row(q.data() + row * dim, causal ? i + 1 : seq, key, value, out.data() + row * dim,
                               scratch.data(), dim, scale);
            }
        }
    }
    return out;
}

namespace {

// The checks every form of the append makes first: the 4-element groups, and no negative
// count (a negative hkv times a negative dim would pass every size test).
void check_kv_append_dims(int hkv, int dim) {
    if (dim % 4 != 0) throw std::invalid_argument("dim must be a multiple of 4");
    if (hkv < 0 || dim < 0) throw std::invalid_argument("kv heads and dim must be >= 0");
}

// Copies the new key and value rows of (b, c) for every kv head c of sequence b, the rows of
// kv head c going to element offset dst_row(c) * dim of the cache or pool.
template <class DstRow>
void append_sequence_rows(const std::vector<float>& k_new, const std::vector<float>& v_new, std::vector<float>& k_dst,
                          std::vector<float>& v_dst, int b, int hkv, int dim, DstRow dst_row) {
    for (int c = 0; c < hkv; ++c) {
        const long long src = (static_cast<long long>(b) * hkv + c) * dim;
        const long long dst = dst_row(c) * dim;
        std::copy_n(k_new.begin() + src, dim, k_dst.begin() + dst);
        std::copy_n(v_new.begin() + src, dim, v_dst.begin() + dst);
    }
}

}  // namespace

void kv_append_cpu(const std::vector<float>& k_new, const std::vector<float>& v_new,
                   const std::vector<std::int32_t>& lens, std::vector<float>& k_cache, std::vector<float>& v_cache,
                   int batch, int hkv, int dim, int t_rows) {
    check_kv_append_dims(hkv, dim);
    const long long new_count = checked_count({batch, hkv, dim});
    const long long cache_count = checked_count({batch, hkv, t_rows, dim});
    if (too_short(lens.size(), batch) || too_short(k_new.size(), new_count) || too_short(v_new.size(), new_count) ||
        too_short(k_cache.size(), cache_count) || too_short(v_cache.size(), cache_count)) {
        throw std::invalid_argument("kv append operand size mismatch");
    }
    for (int b = 0; b < batch; ++b) {
        const int p = lens[b];
        if (p < 0 || p >= t_rows) throw std::invalid_argument("lens entries must be within [0, cache rows)");
        append_sequence_rows(k_new, v_new, k_cache, v_cache, b, hkv, dim, [&](int c) {
            return (static_cast<long long>(b) * hkv + c) * t_rows + p;
        });
    }
}

void kv_append_paged_cpu(const std::vector<float>& k_new, const std::vector<float>& v_new,
                         const std::vector<std::int32_t>& table, const std::vector<std::int32_t>& lens,
                         std::vector<float>& k_pool, std::vector<float>& v_pool, int batch, int hkv, int dim,
                         int page, int tbl_width, int num_blocks) {
    check_kv_append_dims(hkv, dim);
    check_page_size(page);
    const long long new_count = checked_count({batch, hkv, dim});
    const long long pool_count = checked_count({num_blocks, hkv, page, dim});
    if (too_short(lens.size(), batch) || too_short(table.size(), checked_count({batch, tbl_width})) ||
        too_short(k_new.size(), new_count) || too_short(v_new.size(), new_count) ||
        too_short(k_pool.size(), pool_count) || too_short(v_pool.size(), pool_count)) {
        throw std::invalid_argument("kv append operand size mismatch");
    }
    const long long capacity = static_cast<long long>(page) * tbl_width;
    for (int b = 0; b < batch; ++b) {
        const int p = lens[b];
        if (p < 0 || p >= capacity) throw std::invalid_argument("lens entries must be within [0, table width * page)");
        const int n = table[static_cast<long long>(b) * tbl_width + p / page];
        if (n < 0 || n >= num_blocks) throw std::invalid_argument("block table entries must be valid pool block ids");
        append_sequence_rows(k_new, v_new, k_pool, v_pool, b, hkv, dim, [&](int c) {
            return (static_cast<long long>(n) * hkv + c) * page + p % page;
        });
    }
}

// ---- Decode kernels ----

namespace {

constexpr int kAttnThreads = 256;
constexpr int kAttnWarps = kAttnThreads / 32;
constexpr int kMaxHeadDim = 512;
constexpr unsigned kFullWarp = 0xffffffffu;
using AttnMergeStorage = SoftmaxMergeStorage<kAttnWarps, kMaxHeadDim>;

__device__ __forceinline__ float4 zero4() { return make_float4(0.0f, 0.0f, 0.0f, 0.0f); }

__device__ __forceinline__ float dot4(float4 a, float4 b, float acc) {
    acc = fmaf(a.x, b.x, acc);
    acc = fmaf(a.y, b.y, acc);
    acc = fmaf(a.z, b.z, acc);
    return fmaf(a.w, b.w, acc);
}

// acc * alpha + p * v, element by element.
__device__ __forceinline__ float4 rescale_add(float4 acc, float alpha, float p, float4 v) {
    return make_float4(fmaf(acc.x, alpha, p * v.x), fmaf(acc.y, alpha, p * v.y), fmaf(acc.z, alpha, p * v.z),
                       fmaf(acc.w, alpha, p * v.w));
}

__device__ __forceinline__ float4 divide4(float4 a, float s) { return make_float4(a.x / s, a.y / s, a.z / s, a.w / s); }

// Row j of one (sequence, kv head) of a contiguous cache starts at element base + j * dim.
struct ContiguousRows {
    long long base;
    int dim;
    __device__ __forceinline__ long long operator()(long long j) const { return base + j * dim; }
};

// Four-element groups per lane (lane x: groups x, x + 32, ... below dim / 4): 1 up to dim 128,
// 2 up to 256, 4 up to 512. A lane holds only as many as the row needs, so a narrow row neither
// multiplies zero-filled groups in the key loop nor pays registers for them; each kernel
// instance branches on it to a key loop compiled for its count.
__device__ __forceinline__ int lane_groups_for(int dim) { return dim <= 128 ? 1 : dim <= 256 ? 2 : 4; }

// The G query heads of one kv head as one warp's lanes hold them: per member its query row,
// its unnormalised output row (lane x: groups x, x + 32, ... below dim / 4, NG of them), its
// running maximum and its sum of exponentials.
template <int G, int NG>
struct GroupSoftmax {
    float4 q[G][NG];
    float4 acc[G][NG];
    float m[G];
    float l[G];
};

// Loads the G consecutive query rows starting at q_first and resets the running state.
template <class T, int G, int NG>
__device__ __forceinline__ void load_group_queries(GroupSoftmax<G, NG>& st, const T* q_first, int dim) {
    const int lane = static_cast<int>(threadIdx.x % 32);
    const int groups = dim / 4;
#pragma unroll
    for (int g = 0; g < G; ++g) {
#pragma unroll
        for (int i = 0; i < NG; ++i) {
            const int x = lane + 32 * i;
            st.q[g][i] = x < groups ? load_float4(q_first + static_cast<long long>(g) * dim + 4 * x) : zero4();
            st.acc[g][i] = zero4();
        }
        st.m[g] = -INFINITY;
        st.l[g] = 0.0f;
    }
}

// This warp's keys j = start + warp, start + warp + 8, ... below end: each key and value row
// is loaded once, then every member scores it (lane sums, a shift-down tree, lane 0's total
// broadcast) and takes it into its running softmax. The loop bounds are warp-uniform, so every
// lane reaches every shuffle.
template <class T, int G, int NG, class RowOffset>
__device__ __forceinline__ void attend_keys(GroupSoftmax<G, NG>& st, const T* k, const T* v, RowOffset row_offset,
                                            long long start, long long end, int dim) {
    const int lane = static_cast<int>(threadIdx.x % 32);
    const int warp = static_cast<int>(threadIdx.x / 32);
    const int groups = dim / 4;
    const float scale = 1.0f / sqrtf(static_cast<float>(dim));
    for (long long j = start + warp; j < end; j += kAttnWarps) {
        const long long offset = row_offset(j);
        float4 key[NG];
        float4 value[NG];
#pragma unroll
        for (int i = 0; i < NG; ++i) {
            const int x = lane + 32 * i;
            key[i] = x < groups ? load_float4(k + offset + 4 * x) : zero4();
            value[i] = x < groups ? load_float4(v + offset + 4 * x) : zero4();
        }
#pragma unroll
        for (int g = 0; g < G; ++g) {
            float partial = 0.0f;
#pragma unroll
            for (int i = 0; i < NG; ++i) partial = dot4(st.q[g][i], key[i], partial);
            const float s = scale * __shfl_sync(kFullWarp, warp_sum(partial), 0);
            const float m_new = fmaxf(st.m[g], s);
            const float alpha = expf(st.m[g] - m_new);
            const float p = expf(s - m_new);
            st.l[g] = fmaf(st.l[g], alpha, p);
#pragma unroll
            for (int i = 0; i < NG; ++i) st.acc[g][i] = rescale_add(st.acc[g][i], alpha, p, value[i]);
            st.m[g] = m_new;
        }
    }
}

template <class T>
__device__ __forceinline__ void store_zero_row(T* row, int dim) {
    for (int t = static_cast<int>(threadIdx.x); t < dim / 4; t += kAttnThreads) store_float4(row + 4 * t, zero4());
}

// Blocks of a split kernel that one multiprocessor holds, as the kernel's register budget
// (2: at most 128 registers per thread). Up to G 4 two: every key loop of G 1 and 2, and G 4's
// up to dim 256, stay free of local memory at 128 registers (G 4's dim 512 path spills). G 8
// and 16 one: at 128 registers their dim 256 (G 8) and dim 128 (G 16) paths would spill.
constexpr int split_blocks_per_sm(int G) { return G <= 4 ? 2 : 1; }

// One block of a split decode: the keys [start, end) of one kv head for its G query heads,
// starting at query row first_query. Partial result first_partial + g gets member g's maximum
// and sum in stats and its unnormalised row in partial (an empty range: -inf, 0, zeros).
template <class T, int G, int NG, class RowOffset>
__device__ __forceinline__ void split_block(AttnMergeStorage& storage, const T* q, const T* k, const T* v,
                                            RowOffset row_offset, long long start, long long end, float* stats,
                                            float* partial, long long first_query, long long first_partial, int dim) {
    const int lane = static_cast<int>(threadIdx.x % 32);
    const int warp = static_cast<int>(threadIdx.x / 32);
    const int groups = dim / 4;
    GroupSoftmax<G, NG> st;
    load_group_queries<T, G, NG>(st, q + first_query * dim, dim);
    attend_keys<T, G, NG>(st, k, v, row_offset, start, end, dim);
#pragma unroll
    for (int g = 0; g < G; ++g) {
        float M;
        float S;
        float4 o[NG];
        block_softmax_merge(storage, st.m[g], st.l[g], st.acc[g], groups, M, S, o);
        const long long p = first_partial + g;
        if (threadIdx.x == 0) {
            stats[2 * p] = M;
            stats[2 * p + 1] = S;
        }
        if (warp == 0) {
#pragma unroll
            for (int i = 0; i < NG; ++i) {
                const int x = lane + 32 * i;
                if (x < groups) store_vec(reinterpret_cast<float4*>(partial + p * dim + 4 * x), o[i]);
            }
        }
        __syncthreads();  // every thread has read the storage before the next member publishes
    }
}

// split_block compiled for each lane group count, the one of dim taken: one kernel instance
// holds the three key loops. A switch of inlined calls, so that every per-lane value stays in
// the kernel's own frame.
template <class T, int G, class RowOffset>
__device__ __forceinline__ void split_block_for_dim(AttnMergeStorage& storage, const T* q, const T* k, const T* v,
                                                    RowOffset row_offset, long long start, long long end,
                                                    float* stats, float* partial, long long first_query,
                                                    long long first_partial, int dim) {
    switch (lane_groups_for(dim)) {
        case 1:
            split_block<T, G, 1>(storage, q, k, v, row_offset, start, end, stats, partial, first_query,
                                 first_partial, dim);
            break;
        case 2:
            split_block<T, G, 2>(storage, q, k, v, row_offset, start, end, stats, partial, first_query,
                                 first_partial, dim);
            break;
        default:
            split_block<T, G, 4>(storage, q, k, v, row_offset, start, end, stats, partial, first_query,
                                 first_partial, dim);
            break;
    }
}

// The single-pass decode of one query row over the L >= 1 rows of its kv head: this block's
// warps attend their keys, their partial softmaxes merge, warp 0 stores the row.
template <class T, int NG>
__device__ __forceinline__ void decode_row(AttnMergeStorage& storage, const T* q_row, const T* k, const T* v,
                                           ContiguousRows rows, long long L, T* out_row, int dim) {
    GroupSoftmax<1, NG> st;
    load_group_queries<T, 1, NG>(st, q_row, dim);
    attend_keys<T, 1, NG>(st, k, v, rows, 0, L, dim);
    float M;
    float S;
    float4 o[NG];
    block_softmax_merge(storage, st.m[0], st.l[0], st.acc[0], dim / 4, M, S, o);
    if (threadIdx.x >= 32) return;
    const int lane = static_cast<int>(threadIdx.x);
#pragma unroll
    for (int j = 0; j < NG; ++j) {
        const int x = lane + 32 * j;
        if (x < dim / 4) store_float4(out_row + 4 * x, divide4(o[j], S));
    }
}

// One block per (sequence, query head), block i = b * heads + h: every key of the sequence's
// L rows in one pass, the eight warps' partial softmaxes merged through shared memory. L <= 0
// gives a zero row.
template <class T>
__global__ void __launch_bounds__(kAttnThreads)
    attn_decode_kernel(const T* __restrict__ q, const T* __restrict__ k, const T* __restrict__ v,
                       const int* __restrict__ lens, T* __restrict__ out, int heads, int kv_heads, int t_seq,
                       int dim) {
    KALPORIN_SHARED(AttnMergeStorage, storage);
    const unsigned i = blockIdx.x;
    const unsigned b = i / static_cast<unsigned>(heads);
    const unsigned h = i % static_cast<unsigned>(heads);
    const long long L = lens != nullptr ? __ldg(lens + b) : t_seq;
    const long long row = static_cast<long long>(b) * heads + h;
    T* out_row = out + row * dim;
    if (L <= 0) {
        store_zero_row(out_row, dim);
        return;
    }
    const long long c = static_cast<long long>(h) * kv_heads / heads;
    const ContiguousRows rows{(static_cast<long long>(b) * kv_heads + c) * t_seq * dim, dim};
    switch (lane_groups_for(dim)) {
        case 1: decode_row<T, 1>(storage, q + row * dim, k, v, rows, L, out_row, dim); break;
        case 2: decode_row<T, 2>(storage, q + row * dim, k, v, rows, L, out_row, dim); break;
        default: decode_row<T, 4>(storage, q + row * dim, k, v, rows, L, out_row, dim); break;
    }
}

// One block per (sequence, kv head, key range), block i = (b * kv_heads + c) * splits + s:
// keys [s * chunk, min(L, s * chunk + chunk)) for the G query heads of kv head c.
template <class T, int G>
__global__ void __launch_bounds__(kAttnThreads, split_blocks_per_sm(G))
    attn_split_kernel(const T* __restrict__ q, const T* __restrict__ k, const T* __restrict__ v,
                      const int* __restrict__ lens, float* __restrict__ stats, float* __restrict__ partial, int heads,
                      int kv_heads, int t_seq, int dim, int splits, int chunk) {
    KALPORIN_SHARED(AttnMergeStorage, storage);
    const unsigned i = blockIdx.x;
    const unsigned s = i % static_cast<unsigned>(splits);
    const unsigned b = i / (static_cast<unsigned>(splits) * static_cast<unsigned>(kv_heads));
    const unsigned c = (i / static_cast<unsigned>(splits)) % static_cast<unsigned>(kv_heads);
    const long long L = lens != nullptr ? __ldg(lens + b) : t_seq;
    const long long start = static_cast<long long>(s) * chunk;
    const long long end = L < start + chunk ? L : start + chunk;
    const ContiguousRows rows{(static_cast<long long>(b) * kv_heads + c) * t_seq * dim, dim};
    split_block_for_dim<T, G>(storage, q, k, v, rows, start, end, stats, partial,
                              static_cast<long long>(b) * heads + static_cast<long long>(c) * G,
                              static_cast<long long>(i) * G, dim);
}

// Row j of one (sequence, kv head) of a paged cache: pool row j % page of the block that the
// sequence's table entry j / page names (every lane reads the entry itself).
struct PagedRows {
    const int* table_row;
    long long kv_head;
    int kv_heads;
    int page;
    int dim;
    // j is below page * tbl_width <= 2^31 - 1: its block and its row in the block divide in 32
    // bits, without the 64-bit division routine and the registers its call holds in the key loop.
    __device__ __forceinline__ long long operator()(long long j) const {
        const unsigned row = static_cast<unsigned>(j);
        const unsigned rows_per_block = static_cast<unsigned>(page);
        const long long block = __ldg(table_row + row / rows_per_block);
        return ((block * kv_heads + kv_head) * page + row % rows_per_block) * dim;
    }
};

// attn_split_kernel over a paged cache: sequence b has page * tbl_width rows (or lens[b]),
// found through its row of the block table.
template <class T, int G>
__global__ void __launch_bounds__(kAttnThreads, split_blocks_per_sm(G))
    attn_split_paged_kernel(const T* __restrict__ q, const T* __restrict__ k_pool, const T* __restrict__ v_pool,
                            const int* __restrict__ table, const int* __restrict__ lens, float* __restrict__ stats,
                            float* __restrict__ partial, int heads, int kv_heads, int dim, int page, int tbl_width,
                            int splits, int chunk) {
    KALPORIN_SHARED(AttnMergeStorage, storage);
    const unsigned i = blockIdx.x;
    const unsigned s = i % static_cast<unsigned>(splits);
    const unsigned b = i / (static_cast<unsigned>(splits) * static_cast<unsigned>(kv_heads));
    const unsigned c = (i / static_cast<unsigned>(splits)) % static_cast<unsigned>(kv_heads);
    const long long L = lens != nullptr ? __ldg(lens + b) : static_cast<long long>(page) * tbl_width;
    const long long start = static_cast<long long>(s) * chunk;
    const long long end = L < start + chunk ? L : start + chunk;
    const PagedRows rows{table + static_cast<long long>(b) * tbl_width, c, kv_heads, page, dim};
    split_block_for_dim<T, G>(storage, q, k_pool, v_pool, rows, start, end, stats, partial,
                              static_cast<long long>(b) * heads + static_cast<long long>(c) * G,
                              static_cast<long long>(i) * G, dim);
}

// One block per (sequence, query head); thread t merges four-element group t of the row over
// the `splits` partial results in range order and stores it divided by the merged sum (a zero
// row when no range saw a key).
template <class T>
__global__ void __launch_bounds__(kAttnThreads)
    attn_reduce_kernel(const float* __restrict__ stats, const float* __restrict__ partial, T* __restrict__ out,
                       int heads, int kv_heads, int dim, int group, int splits) {
    const int t = static_cast<int>(threadIdx.x);
    if (t >= dim / 4) return;
    const unsigned i = blockIdx.x;
    const int b = static_cast<int>(i / static_cast<unsigned>(heads));
    const int h = static_cast<int>(i % static_cast<unsigned>(heads));
    const int c = h / group;
    const int g = h % group;
    float M = -INFINITY;
    float S = 0.0f;
    float4 a = zero4();
    for (int s = 0; s < splits; ++s) {
        const long long p = ((static_cast<long long>(b) * kv_heads + c) * splits + s) * group + g;
        const float m = __ldg(stats + 2 * p);
        const float l = __ldg(stats + 2 * p + 1);
        if (!(l > 0.0f)) continue;
        const float4 row = __ldg(reinterpret_cast<const float4*>(partial + p * dim) + t);
        if (S == 0.0f) {
            M = m;
            S = l;
            a = row;
        } else {
            const float m_new = fmaxf(M, m);
            const float alpha = expf(M - m_new);
            const float beta = expf(m - m_new);
            S = fmaf(l, beta, S * alpha);
            a = make_float4(fmaf(row.x, beta, a.x * alpha), fmaf(row.y, beta, a.y * alpha),
                            fmaf(row.z, beta, a.z * alpha), fmaf(row.w, beta, a.w * alpha));
            M = m_new;
        }
    }
    T* out_row = out + (static_cast<long long>(b) * heads + h) * dim;
    store_float4(out_row + 4 * t, S > 0.0f || isnan(S) ? divide4(a, S) : zero4());
}

// ---- Decode driver: split planning and the workspace cache ----

// Workspaces are shared by every decode whose four values agree: whichever driver, element
// type or stream it comes from.
struct AttnWorkspaceKey {
    long long batch_kv_heads;  // 64-bit: a paged decode of any batch uses the cache
    int splits;
    int group;
    int dim;

    bool operator<(const AttnWorkspaceKey& o) const {
        return std::tie(batch_kv_heads, splits, group, dim) < std::tie(o.batch_kv_heads, o.splits, o.group, o.dim);
    }
};

// stats: 2 floats per partial result, partial: dim floats per partial result; never freed.
struct AttnWorkspace {
    float* stats = nullptr;
    float* partial = nullptr;
};

std::map<AttnWorkspaceKey, AttnWorkspace>& attn_workspace_cache() {
    static std::map<AttnWorkspaceKey, AttnWorkspace> cache;
    return cache;
}

std::mutex attn_workspace_mutex;

enum class WorkspaceStatus { ready, capturing, allocation_failed };

// The cached workspace of `key`, or on a miss outside a capture a new one of n partial results
// (cached when both allocations succeed). A miss during a capture allocates nothing; a failed
// allocation clears its error and leaves nothing allocated.
WorkspaceStatus find_or_create_workspace(const AttnWorkspaceKey& key, long long n, cudaStream_t stream,
                                         AttnWorkspace& ws) {
    std::lock_guard<std::mutex> lock(attn_workspace_mutex);
    auto& cache = attn_workspace_cache();
    if (auto hit = cache.find(key); hit != cache.end()) {
        ws = hit->second;
        return WorkspaceStatus::ready;
    }
    if (stream_is_capturing(stream)) return WorkspaceStatus::capturing;
    void* stats = nullptr;
    void* partial = nullptr;
    if (cudaMalloc(&stats, 8 * static_cast<std::size_t>(n)) != cudaSuccess) {
        cudaGetLastError();
        return WorkspaceStatus::allocation_failed;
    }
    if (cudaMalloc(&partial, 4 * static_cast<std::size_t>(n) * static_cast<std::size_t>(key.dim)) != cudaSuccess) {
        cudaGetLastError();
        cudaFree(stats);
        return WorkspaceStatus::allocation_failed;
    }
    ws = AttnWorkspace{static_cast<float*>(stats), static_cast<float*>(partial)};
    cache.emplace(key, ws);
    return WorkspaceStatus::ready;
}

// Calls f with the group size as a std::integral_constant when a split kernel exists for it.
template <class F>
bool with_split_group(int group, F&& f) {
    switch (group) {
        case 1: f(std::integral_constant<int, 1>{}); return true;
        case 2: f(std::integral_constant<int, 2>{}); return true;
        case 4: f(std::integral_constant<int, 4>{}); return true;
        case 8: f(std::integral_constant<int, 8>{}); return true;
        case 16: f(std::integral_constant<int, 16>{}); return true;
        default: return false;
    }
}

bool has_split_kernel(int group) {
    return with_split_group(group, [](auto) {});
}

// The grid of one block per (sequence, query head), of the single-pass and merge kernels. The
// decode drivers form their grids first: a shape past the launch limit is refused before a
// workspace is allocated or a kernel launched.
dim3 head_rows_grid(int batch, int hq) {
    return dim3(grid_x(static_cast<long long>(batch) * hq, "attention grid batch * hq"));
}

// The grid of one block per (sequence, kv head, key range) of the split kernels.
dim3 split_grid(int batch, int hkv, int splits) {
    return dim3(grid_x(checked_count({batch, hkv, splits}), "attention split grid batch * hkv * splits"));
}

template <class T>
void launch_reduce(const AttnWorkspace& ws, T* out, dim3 grid, int hq, int hkv, int dim, int group, int splits,
                   cudaStream_t stream) {
    KALPORIN_LAUNCH(grid, dim3(kAttnThreads), 0, stream, attn_reduce_kernel<T>)(ws.stats, ws.partial, out, hq, hkv,
                                                                                 dim, group, splits);
    check_launch("attention reduce kernel launch");
}

template <class T>
void launch_single_pass(const T* q, const T* k, const T* v, const int* lens, T* out, dim3 grid, int hq, int hkv,
                        int t_seq, int dim, cudaStream_t stream) {
    KALPORIN_LAUNCH(grid, dim3(kAttnThreads), 0, stream, attn_decode_kernel<T>)(q, k, v, lens, out, hq, hkv, t_seq,
                                                                                dim);
    check_launch("attention decode kernel launch");
}

template <class T>
void attention_decode_impl(const T* q, const T* k, const T* v, const int* lens, T* out, int batch, int hq, int hkv,
                           int t_seq, int dim, cudaStream_t stream) {
    check_attention_shapes(batch, hq, hkv, t_seq, dim);
    if (batch == 0) return;
    const dim3 rows = head_rows_grid(batch, hq);
    const int group = hq / hkv;
    const int splits = has_split_kernel(group) ? attn_num_splits(batch, hkv, t_seq, device_sm_count()) : 1;
    if (splits <= 1) {
        launch_single_pass(q, k, v, lens, out, rows, hq, hkv, t_seq, dim, stream);
        return;
    }
    const dim3 split = split_grid(batch, hkv, splits);
    const AttnWorkspaceKey key{static_cast<long long>(batch) * hkv, splits, group, dim};
    const long long n = static_cast<long long>(group) * batch * hkv * splits;
    AttnWorkspace ws;
    if (find_or_create_workspace(key, n, stream, ws) != WorkspaceStatus::ready) {
        launch_single_pass(q, k, v, lens, out, rows, hq, hkv, t_seq, dim, stream);
        return;
    }
    const int chunk = static_cast<int>((static_cast<long long>(t_seq) + splits - 1) / splits);
    with_split_group(group, [&](auto g) {
        constexpr int G = decltype(g)::value;
        KALPORIN_LAUNCH(split, dim3(kAttnThreads), 0, stream, attn_split_kernel<T, G>)(
            q, k, v, lens, ws.stats, ws.partial, hq, hkv, t_seq, dim, splits, chunk);
    });
    check_launch("attention split kernel launch");
    launch_reduce(ws, out, rows, hq, hkv, dim, group, splits, stream);
}

}  // namespace

void attention_decode_launch(const float* q, const float* k, const float* v, const int* lens, float* out, int batch,
                             int hq, int hkv, int t_seq, int dim, cudaStream_t stream) {
    attention_decode_impl(q, k, v, lens, out, batch, hq, hkv, t_seq, dim, stream);
}

void attention_decode_launch_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k, const __nv_bfloat16* v,
                                  const int* lens, __nv_bfloat16* out, int batch, int hq, int hkv, int t_seq, int dim,
                                  cudaStream_t stream) {
    attention_decode_impl(q, k, v, lens, out, batch, hq, hkv, t_seq, dim, stream);
}

void attention_decode_launch_fp16(const __half* q, const __half* k, const __half* v, const int* lens, __half* out,
                                  int batch, int hq, int hkv, int t_seq, int dim, cudaStream_t stream) {
    attention_decode_impl(q, k, v, lens, out, batch, hq, hkv, t_seq, dim, stream);
}

namespace {

template <class T>
void attention_decode_paged_impl(const T* q, const T* k_pool, const T* v_pool, const int* table, const int* lens,
                                 T* out, int batch, int hq, int hkv, int page, int tbl_width, int dim,
                                 cudaStream_t stream) {
    const int rows = check_paged_shapes(batch, hq, hkv, page, tbl_width, dim);
    check_page_size(page);
    const int group = hq / hkv;
    if (!has_split_kernel(group)) {
        throw std::invalid_argument(
            "paged decode supports GQA group sizes 1/2/4/8/16 (use the contiguous op for other divisors)");
    }
    if (batch == 0) return;
    const dim3 head_rows = head_rows_grid(batch, hq);
    const int splits = attn_num_splits(batch, hkv, rows, device_sm_count());
    const dim3 split = split_grid(batch, hkv, splits);
    const AttnWorkspaceKey key{static_cast<long long>(batch) * hkv, splits, group, dim};
    AttnWorkspace ws;
    switch (find_or_create_workspace(key, checked_count({group, batch, hkv, splits}), stream, ws)) {
        case WorkspaceStatus::capturing:
            throw std::runtime_error(
                "paged decode workspace must be allocated outside a CUDA graph capture - warm the shape up once "
                "before capturing");
        case WorkspaceStatus::allocation_failed:
            throw std::runtime_error("paged decode workspace allocation failed");
        case WorkspaceStatus::ready:
            break;
    }
    const int chunk = static_cast<int>((static_cast<long long>(rows) + splits - 1) / splits);
    with_split_group(group, [&](auto g) {
        constexpr int G = decltype(g)::value;
        KALPORIN_LAUNCH(split, dim3(kAttnThreads), 0, stream, attn_split_paged_kernel<T, G>)(
            q, k_pool, v_pool, table, lens, ws.stats, ws.partial, hq, hkv, dim, page, tbl_width, splits, chunk);
    });
    check_launch("attention split paged kernel launch");
    launch_reduce(ws, out, head_rows, hq, hkv, dim, group, splits, stream);
}

}  // namespace

void attention_decode_paged_launch(const float* q, const float* k_pool, const float* v_pool, const int* table,
                                   const int* lens, float* out, int batch, int hq, int hkv, int page, int tbl_width,
                                   int dim, cudaStream_t stream) {
    attention_decode_paged_impl(q, k_pool, v_pool, table, lens, out, batch, hq, hkv, page, tbl_width, dim, stream);
}

void attention_decode_paged_launch_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k_pool,
                                        const __nv_bfloat16* v_pool, const int* table, const int* lens,
                                        __nv_bfloat16* out, int batch, int hq, int hkv, int page, int tbl_width,
                                        int dim, cudaStream_t stream) {
    attention_decode_paged_impl(q, k_pool, v_pool, table, lens, out, batch, hq, hkv, page, tbl_width, dim, stream);
}

void attention_decode_paged_launch_fp16(const __half* q, const __half* k_pool, const __half* v_pool, const int* table,
                                        const int* lens, __half* out, int batch, int hq, int hkv, int page,
                                        int tbl_width, int dim, cudaStream_t stream) {
    attention_decode_paged_impl(q, k_pool, v_pool, table, lens, out, batch, hq, hkv, page, tbl_width, dim, stream);
}

// ---- Prefill ----

namespace {

// The approximate exponential of the prefill: the fast base-2 exponential of x * log2(e).
__device__ __forceinline__ float prefill_exp(float x) { return fast_exp2(x * 1.44269502f); }

// One block of 256 threads per (sequence, query head, BQ query rows); TPR threads per query
// row, each owning the row's four-element groups lane, lane + TPR, ... (at most 8). The query
// tile and each BK-row key and value tile are staged in dynamic shared memory as float32:
// (BQ + 2 * BK) * dim floats. Threads of rows at or past seq load and wait but compute nothing.
// Two blocks per multiprocessor (at most 128 registers): the key loop stays free of local
// memory; what does not fit is kept across the tile loop (16 bytes of stack per tile).
template <int BQ, int BK, int TPR, class T>
__global__ void __launch_bounds__(kAttnThreads, 2)
    attn_prefill_kernel(const T* __restrict__ q, const T* __restrict__ k, const T* __restrict__ v,
                        T* __restrict__ out, int heads, int kv_heads, int seq, int dim, int num_q_blocks,
                        int causal) {
    // Each configuration serves dims up to 32 * TPR: at most 8 groups of a row per lane.
    constexpr int kRowGroups = 8;
    static_assert(BQ * TPR == kAttnThreads && 32 % TPR == 0, "TPR lanes of a row lie in one warp");
    KALPORIN_DYNAMIC_SHARED(float, sm);
    float* const sq = sm;
    float* const sk = sq + BQ * dim;
    float* const sv = sk + BK * dim;

    const unsigned bid = blockIdx.x;
    const unsigned nqb = static_cast<unsigned>(num_q_blocks);
    const int qb = static_cast<int>(bid % nqb);
    const int h = static_cast<int>((bid / nqb) % static_cast<unsigned>(heads));
    const long long b = bid / (nqb * static_cast<unsigned>(heads));
    const int c = h / (heads / kv_heads);
    const int q0 = qb * BQ;
    const int groups = dim / 4;
    const long long q_rows = (b * heads + h) * seq;  // first row of (b, h) in q and out
    const long long kv_rows = (b * kv_heads + c) * seq;

    const int tid = static_cast<int>(threadIdx.x);
    for (int x = tid; x < BQ * groups; x += kAttnThreads) {
        const int r = x / groups;
        const int g = x % groups;
        const int row = q0 + r;
        const float4 val = row < seq ? load_float4(q + (q_rows + row) * dim + 4 * g) : zero4();
        store_vec(reinterpret_cast<float4*>(sq + r * dim + 4 * g), val);
    }
    __syncthreads();

    const int r = tid / TPR;
    const int lane = tid % TPR;
    const int i = q0 + r;
    const bool active = i < seq;
    // The row's TPR lanes, a constant of the thread: every shuffle below names exactly them.
    const unsigned row_mask = ((1u << TPR) - 1u) << ((tid % 32) / TPR * TPR);
    float4 qr[kRowGroups];
    float4 acc[kRowGroups];
#pragma unroll
    for (int s = 0; s < kRowGroups; ++s) {
        const int g = lane + TPR * s;
        qr[s] = active && g < groups ? load_vec(reinterpret_cast<const float4*>(sq + r * dim + 4 * g)) : zero4();
        acc[s] = zero4();
    }
    float m = -INFINITY;
    float l = 0.0f;
    const float scale = 1.0f / sqrtf(static_cast<float>(dim));
    const int kend = causal ? min(q0 + BQ, seq) : seq;
    const int limit = causal ? i + 1 : seq;

    for (int t0 = 0; t0 < kend; t0 += BK) {
        for (int x = tid; x < BK * groups; x += kAttnThreads) {
            const int rr = x / groups;
            const int g = x % groups;
            const int row = t0 + rr;
            const bool inside = row < seq;
            const long long offset = (kv_rows + row) * dim + 4 * g;
            store_vec(reinterpret_cast<float4*>(sk + rr * dim + 4 * g), inside ? load_float4(k + offset) : zero4());
            store_vec(reinterpret_cast<float4*>(sv + rr * dim + 4 * g), inside ? load_float4(v + offset) : zero4());
        }
        __syncthreads();
        if (active) {
            const int jend = min(t0 + BK, limit);
            for (int j = t0; j < jend; ++j) {
                const float* key = sk + (j - t0) * dim;
                const float* value = sv + (j - t0) * dim;
                float d = 0.0f;
#pragma unroll
                for (int s = 0; s < kRowGroups; ++s) {
                    const int g = lane + TPR * s;
                    if (g < groups) d = dot4(qr[s], load_vec(reinterpret_cast<const float4*>(key + 4 * g)), d);
                }
#pragma unroll
                for (int offset = TPR / 2; offset > 0; offset >>= 1) d += __shfl_xor_sync(row_mask, d, offset, TPR);
                const float score = scale * d;
                const float m_new = fmaxf(m, score);
                const float alpha = prefill_exp(m - m_new);
                const float p = prefill_exp(score - m_new);
                l = fmaf(l, alpha, p);
#pragma unroll
                for (int s = 0; s < kRowGroups; ++s) {
                    const int g = lane + TPR * s;
                    if (g < groups) {
                        acc[s] = rescale_add(acc[s], alpha, p, load_vec(reinterpret_cast<const float4*>(value + 4 * g)));
                    }
                }
                m = m_new;
            }
        }
        __syncthreads();  // the next tile overwrites the key and value tiles
    }
    if (!active) return;
#pragma unroll
    for (int s = 0; s < kRowGroups; ++s) {
        const int g = lane + TPR * s;
        if (g < groups) store_float4(out + (q_rows + i) * dim + 4 * g, divide4(acc[s], l));
    }
}

template <int BQ, int BK, int TPR, class T>
void launch_prefill(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv, int seq, int dim,
                    bool causal, cudaStream_t stream) {
    const long long num_q_blocks = (static_cast<long long>(seq) + BQ - 1) / BQ;
    const std::size_t smem = static_cast<std::size_t>(BQ + 2 * BK) * static_cast<std::size_t>(dim) * sizeof(float);
    const dim3 grid(
        grid_x(checked_count({batch, hq, num_q_blocks}), "attention prefill grid batch * hq * query blocks"));
    KALPORIN_LAUNCH(grid, dim3(kAttnThreads), smem, stream, attn_prefill_kernel<BQ, BK, TPR, T>)(
        q, k, v, out, hq, hkv, seq, dim, static_cast<int>(num_q_blocks), causal ? 1 : 0);
}

template <class T>
void attention_prefill_impl(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv, int seq, int dim,
                            bool causal, cudaStream_t stream) {
    check_attention_shapes(batch, hq, hkv, seq, dim);
    if (batch == 0 || seq == 0) return;
    // Taller tiles for narrow rows, more lanes per row for wide ones (dim <= 32 * TPR): at most
    // 48 KiB of tiles.
    if (dim <= 128) {
        launch_prefill<64, 16, 4>(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream);
    } else if (dim <= 256) {
        launch_prefill<32, 8, 8>(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream);
    } else {
        launch_prefill<16, 4, 16>(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream);
    }
    check_launch("attention prefill kernel launch");
}

}  // namespace

void attention_prefill_launch(const float* q, const float* k, const float* v, float* out, int batch, int hq, int hkv,
                              int seq, int dim, bool causal, cudaStream_t stream) {
    attention_prefill_impl(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream);
}

void attention_prefill_launch_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k, const __nv_bfloat16* v,
                                   __nv_bfloat16* out, int batch, int hq, int hkv, int seq, int dim, bool causal,
                                   cudaStream_t stream) {
    attention_prefill_impl(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream);
}

void attention_prefill_launch_fp16(const __half* q, const __half* k, const __half* v, __half* out, int batch, int hq,
                                   int hkv, int seq, int dim, bool causal, cudaStream_t stream) {
    attention_prefill_impl(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream);
}

// ---- KV append ----

// One thread per four-element group of one (sequence, kv head) row: grid (batch, groups of 256
// threads). The rows are moved as bit patterns (16 bytes for float, 8 for the 16-bit types),
// so every value, NaNs included, arrives unchanged. rows_or_page is t_rows (contiguous) or
// the page size (paged, the row found through the block table).
template <bool PAGED, class T>
__global__ void __launch_bounds__(256)
    kv_append_kernel(const T* __restrict__ k_new, const T* __restrict__ v_new, const int* __restrict__ table,
                     const int* __restrict__ lens, T* __restrict__ k_dst, T* __restrict__ v_dst, int kv_heads,
                     int dim, int rows_or_page, int tbl_width) {
    using Packed = typename Packed4<T>::type;
    const int groups = dim / 4;
    const long long x = static_cast<long long>(blockIdx.y) * blockDim.x + threadIdx.x;
    if (x >= static_cast<long long>(kv_heads) * groups) return;
    const unsigned b = blockIdx.x;
    const long long c = x / groups;
    const int g = static_cast<int>(x % groups);
    const int p = __ldg(lens + b);
    long long dst_row;
    if constexpr (PAGED) {
        const int n = __ldg(table + static_cast<long long>(b) * tbl_width + p / rows_or_page);
        dst_row = (static_cast<long long>(n) * kv_heads + c) * rows_or_page + p % rows_or_page;
    } else {
        dst_row = (static_cast<long long>(b) * kv_heads + c) * rows_or_page + p;
    }
    const long long src = (static_cast<long long>(b) * kv_heads + c) * dim + 4 * g;
    const long long dst = dst_row * dim + 4 * g;
    const Packed key = __ldg(reinterpret_cast<const Packed*>(k_new + src));
    store_vec(reinterpret_cast<Packed*>(k_dst + dst), key);
    const Packed value = __ldg(reinterpret_cast<const Packed*>(v_new + src));
    store_vec(reinterpret_cast<Packed*>(v_dst + dst), value);
}

namespace {

template <bool PAGED, class T>
void enqueue_kv_append(const T* k_new, const T* v_new, const int* table, const int* lens, T* k_dst, T* v_dst,
                       int batch, int hkv, int dim, int rows_or_page, int tbl_width, cudaStream_t stream) {
    // hkv * dim / 4 <= 0 gives an empty grid, which the runtime rejects as a launch error.
    const long long groups = static_cast<long long>(hkv) * (dim / 4);
    const dim3 grid(static_cast<unsigned>(batch),
                    grid_y(std::max(0LL, (groups + 255) / 256), "kv append grid (hkv * dim / 4 + 255) / 256"));
    KALPORIN_LAUNCH(grid, dim3(256), 0, stream, kv_append_kernel<PAGED, T>)(k_new, v_new, table, lens, k_dst, v_dst,
                                                                            hkv, dim, rows_or_page, tbl_width);
    check_launch(PAGED ? "kv append paged kernel launch" : "kv append kernel launch");
}

template <class T>
void kv_append_impl(const T* k_new, const T* v_new, const int* lens, T* k_cache, T* v_cache, int batch, int hkv,
                    int dim, int t_rows, cudaStream_t stream) {
    if (batch <= 0) return;
    check_kv_append_dims(hkv, dim);
    enqueue_kv_append<false>(k_new, v_new, static_cast<const int*>(nullptr), lens, k_cache, v_cache, batch, hkv, dim,
                             t_rows, 0, stream);
}

template <class T>
void kv_append_paged_impl(const T* k_new, const T* v_new, const int* table, const int* lens, T* k_pool, T* v_pool,
                          int batch, int hkv, int dim, int page, int tbl_width, cudaStream_t stream) {
    if (batch <= 0) return;
    check_kv_append_dims(hkv, dim);
    check_page_size(page);
    enqueue_kv_append<true>(k_new, v_new, table, lens, k_pool, v_pool, batch, hkv, dim, page, tbl_width, stream);
}

}  // namespace

void kv_append_launch(const float* k_new, const float* v_new, const int* lens, float* k_cache, float* v_cache,
                      int batch, int hkv, int dim, int t_rows, cudaStream_t stream) {
    kv_append_impl(k_new, v_new, lens, k_cache, v_cache, batch, hkv, dim, t_rows, stream);
}

void kv_append_launch_bf16(const __nv_bfloat16* k_new, const __nv_bfloat16* v_new, const int* lens,
                           __nv_bfloat16* k_cache, __nv_bfloat16* v_cache, int batch, int hkv, int dim, int t_rows,
                           cudaStream_t stream) {
    kv_append_impl(k_new, v_new, lens, k_cache, v_cache, batch, hkv, dim, t_rows, stream);
}

void kv_append_launch_fp16(const __half* k_new, const __half* v_new, const int* lens, __half* k_cache,
                           __half* v_cache, int batch, int hkv, int dim, int t_rows, cudaStream_t stream) {
    kv_append_impl(k_new, v_new, lens, k_cache, v_cache, batch, hkv, dim, t_rows, stream);
}

void kv_append_paged_launch(const float* k_new, const float* v_new, const int* table, const int* lens, float* k_pool,
                            float* v_pool, int batch, int hkv, int dim, int page, int tbl_width, cudaStream_t stream) {
    kv_append_paged_impl(k_new, v_new, table, lens, k_pool, v_pool, batch, hkv, dim, page, tbl_width, stream);
}

void kv_append_paged_launch_bf16(const __nv_bfloat16* k_new, const __nv_bfloat16* v_new, const int* table,
                                 const int* lens, __nv_bfloat16* k_pool, __nv_bfloat16* v_pool, int batch, int hkv,
                                 int dim, int page, int tbl_width, cudaStream_t stream) {
    kv_append_paged_impl(k_new, v_new, table, lens, k_pool, v_pool, batch, hkv, dim, page, tbl_width, stream);
}

void kv_append_paged_launch_fp16(const __half* k_new, const __half* v_new, const int* table, const int* lens,
                                 __half* k_pool, __half* v_pool, int batch, int hkv, int dim, int page, int tbl_width,
                                 cudaStream_t stream) {
    kv_append_paged_impl(k_new, v_new, table, lens, k_pool, v_pool, batch, hkv, dim, page, tbl_width, stream);
}

}  // namespace kalporin
