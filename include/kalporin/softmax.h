// Row softmax of a row-major rows x cols matrix: out[r][i] = exp(x[r][i] - max_r) / sum_j exp(x[r][j] - max_r).
#pragma once

#include <vector>

#include "kalporin_device/runtime.h"

namespace kalporin {

// Rows of up to this many columns are held in registers by the GPU kernel; wider rows stream.
constexpr int kSoftmaxRegMaxCols = 8192;

void check_softmax_args(const std::vector<float>& x, int rows, int cols);

std::vector<float> softmax_cpu(const std::vector<float>& x, int rows, int cols);

void softmax_launch(const float* x, float* out, int rows, int cols, cudaStream_t stream);

void softmax_launch_bf16(const __nv_bfloat16* x, __nv_bfloat16* out, int rows, int cols, cudaStream_t stream);

}  // namespace kalporin
