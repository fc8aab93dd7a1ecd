// Rotary position embedding over the rows of a row-major [seq, dim] matrix: row s has position
// s + pos_offset, and pair p turns by the angle position * theta^(-2p / dim). Interleaved pairs
// are (2p, 2p + 1); the half-split ("neox") pairs are (p, p + dim / 2).
#pragma once

#include <utility>
#include <vector>

#include "kalporin_device/runtime.h"

namespace kalporin {

// Positions are 32-bit signed: the last row's position pos_offset + seq - 1 must stay below 2^31.
constexpr long long kRopePositionLimit = 1LL << 31;

void check_rope_args(const std::vector<float>& q, const std::vector<float>* k, int seq, int dim, int pos_offset);

// Rotate k (when not null) and then q, with angles in double precision; returns (q_out, k_out),
// k_out empty when k is null.
std::pair<std::vector<float>, std::vector<float>> rope_cpu(const std::vector<float>& q, const std::vector<float>* k,
                                                           int seq, int dim, float theta, int pos_offset);
std::pair<std::vector<float>, std::vector<float>> rope_neox_cpu(const std::vector<float>& q,
                                                                const std::vector<float>* k, int seq, int dim,
                                                                float theta, int pos_offset);

// One thread per pair, 256 threads per block; `in` may equal `out`.
void rope_launch(const float* in, float* out, int seq, int dim, float theta, int pos_offset, cudaStream_t stream);
void rope_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int seq, int dim, float theta, int pos_offset,
                      cudaStream_t stream);
void rope_neox_launch(const float* in, float* out, int seq, int dim, float theta, int pos_offset,
                      cudaStream_t stream);
void rope_neox_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int seq, int dim, float theta,
                           int pos_offset, cudaStream_t stream);

}  // namespace kalporin
