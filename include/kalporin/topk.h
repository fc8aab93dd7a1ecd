// Token selection on one row: argmax, top-k and top-p selection, and the repetition penalty,
// each as a CPU reference over host vectors and as a raw device launcher.
#pragma once

#include <vector>

#include "kalporin_device/runtime.h"

namespace kalporin {

// Selected values in descending order and their positions in the input.
struct TopkResult {
    std::vector<float> values;
    std::vector<long long> indices;
};

// Index of the first largest value (strict ordered comparison: a NaN never wins unless it is
// first). "argmax of empty vector" for an empty input.
long long argmax_cpu(const std::vector<float>& x);

// "k must be >= 0", then "k must not exceed x.size()".
void check_topk_k(const std::vector<float>& x, int k);

// The k largest values, ties in index order; k passes over the row.
TopkResult topk_cpu(const std::vector<float>& x, int k);

// The whole row in descending order cut at the shortest prefix whose float sum reaches p
// (all of it when the sum never does). "p must be in (0, 1]" unless 0 < p <= 1.
TopkResult topp_cpu(const std::vector<float>& probs, float p);

// A copy of logits with every listed id penalised (a repeated id again): positive values
// divided by the penalty, all others multiplied. "penalty must be > 0", then
// "token id out of range" before anything is written.
std::vector<float> repetition_penalty_cpu(const std::vector<float>& logits, const std::vector<long long>& token_ids,
                                          float penalty);

// Device argmax of x[0 .. n) into the int at out (the lowest index among the largest order
// keys: +0 above -0, NaNs by their bits). Nothing for n <= 0.
void argmax_launch(const float* x, int n, int* out, cudaStream_t stream);

// The k largest of x[0 .. n) in descending key order into vals / idxs (either may be null).
// Nothing for n <= 0 or k <= 0; k > n raises "k must be in [0, n]".
void topk_launch(const float* x, float* vals, long long* idxs, int n, int k, cudaStream_t stream);

// All n values in descending key order into vals / idxs and, when p > 0, the nucleus size into
// count. n <= 0 writes a zero count (when count is not null) and nothing else.
void topp_select_launch(const float* x, float* vals, long long* idxs, int n, float p, int* count,
                        cudaStream_t stream);

// out = logits[0 .. n), then the penalty for the m ids (ids outside [0, n) skipped; a repeated
// id penalised once). Nothing for n <= 0.
void repetition_penalty_launch(const float* logits, const long long* token_ids, int n, int m, float* out,
                               float penalty, cudaStream_t stream);

}  // namespace kalporin
