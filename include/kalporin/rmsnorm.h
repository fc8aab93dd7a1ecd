// RMS normalization over the rows of a row-major rows x cols matrix, with an optional residual
// added first: out[r][j] = weight[j] * (v[r][j] / sqrt(mean_j v[r][j]^2 + eps)), v = x (+ residual).
#pragma once

#include <vector>

#include "kalporin_device/runtime.h"

namespace kalporin {

void check_rmsnorm_args(const std::vector<float>& x, const std::vector<float>& weight, int rows, int cols,
                        const std::vector<float>* residual);

std::vector<float> rmsnorm_cpu(const std::vector<float>& x, const std::vector<float>& weight, int rows, int cols,
                               const std::vector<float>* residual, float eps);

void rmsnorm_launch(const float* x, const float* weight, const float* residual, float* out, int rows, int cols,
                    float eps, cudaStream_t stream);

void rmsnorm_launch_bf16(const __nv_bfloat16* x, const float* weight, const __nv_bfloat16* residual,
                         __nv_bfloat16* out, int rows, int cols, float eps, cudaStream_t stream);

}  // namespace kalporin
