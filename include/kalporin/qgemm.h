// Int8 matrix product C = (A * B^T) * scale: A int8 [m][k], B int8 [n][k] (row j of B is
// output column j), C float32 [m][n], products summed exactly in 32-bit integers. The scale
// is one per-tensor factor sa*sb, or sa times a per-output-column factor sb[j].
#pragma once

#include <cstdint>
#include <vector>

#include "kalporin_device/runtime.h"

namespace kalporin {

// "m, n, k must be >= 0", then "qgemm operands too large" when m*n*k exceeds 2^38.
void check_qgemm_dims(int m, int n, int k);

std::vector<float> qgemm_cpu(const std::vector<std::int8_t>& A, const std::vector<std::int8_t>& B, int m, int n,
                             int k, float sa, float sb);

std::vector<float> qgemm_perchannel_cpu(const std::vector<std::int8_t>& A, const std::vector<std::int8_t>& B,
                                        const std::vector<float>& sb, int m, int n, int k, float sa);

// Enqueue C on the stream: nothing when m or n is 0, zeros when k is 0, the single-row kernel
// when m is 1, else the tiled kernel whose tile is chosen per shape by timing (the first call
// of a shape outside a graph capture waits for its timing runs).
void qgemm_launch(const std::int8_t* A, const std::int8_t* B, float* C, int m, int n, int k, float sa, float sb,
                  cudaStream_t stream);

void qgemm_perchannel_launch(const std::int8_t* A, const std::int8_t* B, const float* sb, float* C, int m, int n,
                             int k, float sa, cudaStream_t stream);

}  // namespace kalporin
