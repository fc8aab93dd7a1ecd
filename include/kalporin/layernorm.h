// Layer normalization over the rows of a row-major rows x cols matrix:
// out[r][j] = weight[j] * ((x[r][j] - mean_r) / sqrt(var_r + eps)) + bias[j], where var_r is
// the mean of the squared deviations from mean_r (always computed from the deviations).
#pragma once

#include <vector>

#include "kalporin_device/runtime.h"

namespace kalporin {

void check_layernorm_args(const std::vector<float>& x, const std::vector<float>& weight,
                          const std::vector<float>& bias, int rows, int cols);

std::vector<float> layernorm_cpu(const std::vector<float>& x, const std::vector<float>& weight,
                                 const std::vector<float>& bias, int rows, int cols, float eps);

void layernorm_launch(const float* x, const float* weight, const float* bias, float* out, int rows, int cols,
                      float eps, cudaStream_t stream);

void layernorm_launch_bf16(const __nv_bfloat16* x, const float* weight, const float* bias, __nv_bfloat16* out,
                           int rows, int cols, float eps, cudaStream_t stream);

}  // namespace kalporin
