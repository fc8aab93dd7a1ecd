// Seeded sampling of one row: top-p, top-k and min-p, the single-row decode step (repetition
// penalty, then top-p), and the CPU references, single-row and batched.
#pragma once

#include <cstdint>
#include <vector>

#include "kalporin_device/runtime.h"

namespace kalporin {

// ---- CPU references: the whole row ordered (larger scaled value first, equal values by
// index), weights by expf, the cut, then the seeded draw shared with the GPU. ----

std::uint32_t sample_topp_cpu(const std::vector<float>& logits, float p, float t, unsigned long long seed);
std::uint32_t sample_topk_cpu(const std::vector<float>& logits, int k, float t, unsigned long long seed);
std::uint32_t sample_minp_cpu(const std::vector<float>& logits, float min_p, float t, unsigned long long seed);

std::vector<long long> sample_topp_batched_cpu(const std::vector<float>& logits, int rows, int n, float p, float t,
                                               const std::vector<long long>& seeds);
std::vector<long long> sample_topk_batched_cpu(const std::vector<float>& logits, int rows, int n, int k, float t,
                                               const std::vector<long long>& seeds);
std::vector<long long> sample_minp_batched_cpu(const std::vector<float>& logits, int rows, int n, float min_p,
                                               float t, const std::vector<long long>& seeds);

// Per row: repetition_penalty_cpu over the row's slice of ids (when any row has ids), then
// sample_topp_cpu with the row's seed.
std::vector<long long> decode_step_batched_cpu(const std::vector<float>& logits, int rows, int n,
                                               const std::vector<long long>& ids,
                                               const std::vector<long long>& offsets, float penalty, float p,
                                               float t, const std::vector<long long>& seeds);

// ---- GPU samplers of one row in device memory. Each attempt selects and sorts a window of
// the m best keys and lets a one-thread tail draw; a top-p or min-p window that proves too
// small is grown and tried again. They wait for the device: not capturable. ----

long long sample_topp_launch(const float* x, int n, float p, float t, unsigned long long seed, cudaStream_t stream);
long long sample_minp_launch(const float* x, int n, float min_p, float t, unsigned long long seed,
                             cudaStream_t stream);
long long sample_topk_launch(const float* x, int n, int k, float t, unsigned long long seed, cudaStream_t stream);

// The next top-p window after a miss of window m, from the masses the attempt left in the
// header of ws ("sample mass readback failed" when they cannot be read).
int next_window(int m, int n, unsigned long long* ws, float p);

// Top-p sampling of x with the ids' tokens penalised once each (ids outside [0, n) skipped).
long long decode_step_launch(const float* x, const long long* ids, int n, int count, float penalty, float p,
                             float t, unsigned long long seed, cudaStream_t stream);

// ---- GPU samplers of a batch: rows x n logits in device memory, one seed per row (its 64 bits
// used unsigned), one token per row in row order. Passes of at most 32 rows share one window,
// grown for the rows that still have no token; every step is one launch for all rows of the
// pass. They wait for the stream and read back: not capturable. rows = 0 returns no tokens
// without any check beyond rows >= 0 and without any CUDA call. ----

std::vector<long long> sample_topp_batched_launch(const float* logits, int rows, int n, float p, float t,
                                                  const std::vector<long long>& seeds, cudaStream_t stream);
std::vector<long long> sample_topk_batched_launch(const float* logits, int rows, int n, int k, float t,
                                                  const std::vector<long long>& seeds, cudaStream_t stream);
std::vector<long long> sample_minp_batched_launch(const float* logits, int rows, int n, float min_p, float t,
                                                  const std::vector<long long>& seeds, cudaStream_t stream);

// Per row: the row's own ids (ids[offs[r]] .. ids[offs[r + 1]] - 1, each in [0, n), as the
// bindings check) penalised once each, then top-p sampling.
std::vector<long long> decode_step_batched_launch(const float* logits, int rows, int n,
                                                  const std::vector<long long>& ids,
                                                  const std::vector<long long>& offs, float penalty, float p,
                                                  float t, const std::vector<long long>& seeds, cudaStream_t stream);

}  // namespace kalporin
