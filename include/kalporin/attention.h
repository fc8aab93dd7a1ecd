// Grouped-query attention over key/value caches, and appending rows to those caches.
//
// Layouts (row-major, last axis contiguous): decode q and out [batch][hq][dim]; contiguous
// k and v [batch][hkv][t_seq][dim]; new rows k_new, v_new [batch][hkv][dim]; appended caches
// [batch][hkv][t_rows][dim]; paged pools [num_blocks][hkv][page][dim] addressed through an
// int32 block table [batch][tbl_width] (logical row t of sequence b is pool row t % page of
// block table[b][t / page]). Query head h reads kv head h / (hq / hkv). Scores are
// (q . k) / sqrt(dim). Device tensors are float, bf16 or fp16; arithmetic is float32.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kalporin_device/runtime.h"

namespace kalporin {

// The product of non-negative or negative factors in signed 64-bit, or -1 when it does not fit:
// an element count that cannot exist, which no array size ever equals or exceeds.
long long checked_count(std::initializer_list<long long> factors);

// The shape rules shared by every attention operation, first failure wins:
// "attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1" (kv_heads <= 0 too),
// "q heads must be a multiple of kv heads (contiguous GQA groups)",
// "dim must be a multiple of 4 and at most 512".
void check_attention_shapes(int batch, int heads, int kv_heads, int rows, int dim);

// The row capacity page * tbl_width of a paged cache, formed in 64 bits and checked with the
// shape rules (a negative capacity fails the first rule); a capacity above 2^31 - 1 rows is
// refused: "paged cache capacity page * tbl_width must be at most 2147483647 rows".
int check_paged_shapes(int batch, int heads, int kv_heads, int page, int tbl_width, int dim);

// Multiprocessors of the current device, queried once per process (28 when the query fails).
int device_sm_count();

// Key ranges of a split decode over `rows` cached rows: 1 below 512 rows or when fewer than two
// blocks per (sequence, kv head) would fit four per multiprocessor; otherwise ranges of at
// least 256 rows, at most 32 of them.
int attn_num_splits(int batch, int kv_heads, int rows, int sm_count);

// CPU reference of the contiguous decode; `lens` null means t_seq rows for every sequence.
std::vector<float> attention_decode_cpu(const std::vector<float>& q, const std::vector<float>& k,
                                        const std::vector<float>& v, const std::vector<std::int32_t>* lens,
                                        int batch, int hq, int hkv, int t_seq, int dim);

// CPU reference of the paged decode; `lens` null means page * tbl_width rows for every
// sequence. Only the table entries that hold rows below lens[b] are read (and checked).
std::vector<float> attention_decode_paged_cpu(const std::vector<float>& q, const std::vector<float>& k_pool,
                                              const std::vector<float>& v_pool, const std::vector<std::int32_t>& table,
                                              const std::vector<std::int32_t>* lens, int batch, int hq, int hkv,
                                              int page, int tbl_width, int num_blocks, int dim);

// CPU reference of the prefill: q and out [batch][hq][seq][dim], k and v [batch][hkv][seq][dim];
// row i attends keys 0..seq-1, or 0..i when causal.
std::vector<float> attention_prefill_cpu(const std::vector<float>& q, const std::vector<float>& k,
                                         const std::vector<float>& v, int batch, int hq, int hkv, int seq, int dim,
                                         bool causal);

// Decode over a contiguous cache, enqueued on `stream` (lens may be null): the single-pass
// kernel, or for long caches and group sizes 1/2/4/8/16 the split kernel and its merge with a
// process-wide workspace per (batch*hkv, splits, group, dim).
void attention_decode_launch(const float* q, const float* k, const float* v, const int* lens, float* out, int batch,
                             int hq, int hkv, int t_seq, int dim, cudaStream_t stream);
void attention_decode_launch_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k, const __nv_bfloat16* v,
                                  const int* lens, __nv_bfloat16* out, int batch, int hq, int hkv, int t_seq, int dim,
                                  cudaStream_t stream);
void attention_decode_launch_fp16(const __half* q, const __half* k, const __half* v, const int* lens, __half* out,
                                  int batch, int hq, int hkv, int t_seq, int dim, cudaStream_t stream);

// Decode over a paged cache, enqueued on `stream`: always the split kernel and the merge, with
// the workspace cache of the contiguous decode; group sizes 1/2/4/8/16 only. A shape met first
// during a graph capture, or whose workspace cannot be allocated, raises.
void attention_decode_paged_launch(const float* q, const float* k_pool, const float* v_pool, const int* table,
                                   const int* lens, float* out, int batch, int hq, int hkv, int page, int tbl_width,
                                   int dim, cudaStream_t stream);
void attention_decode_paged_launch_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k_pool,
                                        const __nv_bfloat16* v_pool, const int* table, const int* lens,
                                        __nv_bfloat16* out, int batch, int hq, int hkv, int page, int tbl_width,
                                        int dim, cudaStream_t stream);
void attention_decode_paged_launch_fp16(const __half* q, const __half* k_pool, const __half* v_pool, const int* table,
                                        const int* lens, __half* out, int batch, int hq, int hkv, int page,
                                        int tbl_width, int dim, cudaStream_t stream);

// Prefill attention, one launch on `stream` (nothing when batch or seq is 0), with the fast
// base-2 exponential; tiles of 64, 32 or 16 query rows by dim.
void attention_prefill_launch(const float* q, const float* k, const float* v, float* out, int batch, int hq, int hkv,
                              int seq, int dim, bool causal, cudaStream_t stream);
void attention_prefill_launch_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k, const __nv_bfloat16* v,
                                   __nv_bfloat16* out, int batch, int hq, int hkv, int seq, int dim, bool causal,
                                   cudaStream_t stream);
void attention_prefill_launch_fp16(const __half* q, const __half* k, const __half* v, __half* out, int batch, int hq,
                                   int hkv, int seq, int dim, bool causal, cudaStream_t stream);

// KV append: row b*hkv + c of k_new / v_new goes to row lens[b] of (b, c) in the cache
// (contiguous), or to the pool row that the block table gives for logical row lens[b] (paged).
// The CPU references write into the given vectors and check every argument; the launchers
// check "dim must be a multiple of 4", negative hkv or dim and (paged) the page size, only
// when batch > 0.
void kv_append_cpu(const std::vector<float>& k_new, const std::vector<float>& v_new,
                   const std::vector<std::int32_t>& lens, std::vector<float>& k_cache, std::vector<float>& v_cache,
                   int batch, int hkv, int dim, int t_rows);
void kv_append_paged_cpu(const std::vector<float>& k_new, const std::vector<float>& v_new,
                         const std::vector<std::int32_t>& table, const std::vector<std::int32_t>& lens,
                         std::vector<float>& k_pool, std::vector<float>& v_pool, int batch, int hkv, int dim,
                         int page, int tbl_width, int num_blocks);

void kv_append_launch(const float* k_new, const float* v_new, const int* lens, float* k_cache, float* v_cache,
                      int batch, int hkv, int dim, int t_rows, cudaStream_t stream);
void kv_append_launch_bf16(const __nv_bfloat16* k_new, const __nv_bfloat16* v_new, const int* lens,
                           __nv_bfloat16* k_cache, __nv_bfloat16* v_cache, int batch, int hkv, int dim, int t_rows,
                           cudaStream_t stream);
void kv_append_launch_fp16(const __half* k_new, const __half* v_new, const int* lens, __half* k_cache,
                           __half* v_cache, int batch, int hkv, int dim, int t_rows, cudaStream_t stream);
void kv_append_paged_launch(const float* k_new, const float* v_new, const int* table, const int* lens, float* k_pool,
                            float* v_pool, int batch, int hkv, int dim, int page, int tbl_width, cudaStream_t stream);
void kv_append_paged_launch_bf16(const __nv_bfloat16* k_new, const __nv_bfloat16* v_new, const int* table,
                                 const int* lens, __nv_bfloat16* k_pool, __nv_bfloat16* v_pool, int batch, int hkv,
                                 int dim, int page, int tbl_width, cudaStream_t stream);
void kv_append_paged_launch_fp16(const __half* k_new, const __half* v_new, const int* table, const int* lens,
                                 __half* k_pool, __half* v_pool, int batch, int hkv, int dim, int page, int tbl_width,
                                 cudaStream_t stream);

}  // namespace kalporin
