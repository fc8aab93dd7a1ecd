// Elementwise operations on float32 (and bf16 on the device): axpy, the unary activations
// silu, gelu, gelu_tanh, relu, tanh, sigmoid, temperature scaling, and the binary add, mul and
// swiglu (silu(gate) * up). CPU references work on host vectors; launchers enqueue on a stream
// and return, validating nothing but their grids (elementwise_grid). axpy's definitions live in
// the main source (kalporin.cu).
#pragma once

#include <algorithm>
#include <limits>
#include <vector>

#include "kalporin/kalporin.h"
#include "kalporin_device/runtime.h"

namespace kalporin {

// ---- CPU references: one float32 operation at a time, no fused multiply-add ----

std::vector<float> axpy_cpu(const std::vector<float>& x, float a, float b);  // (x * a) + b
std::vector<float> silu_cpu(const std::vector<float>& x);
std::vector<float> gelu_cpu(const std::vector<float>& x);
std::vector<float> gelu_tanh_cpu(const std::vector<float>& x);
std::vector<float> relu_cpu(const std::vector<float>& x);
std::vector<float> tanh_cpu(const std::vector<float>& x);
std::vector<float> sigmoid_cpu(const std::vector<float>& x);
std::vector<float> temperature_cpu(const std::vector<float>& x, float t);  // x / t; t > 0
std::vector<float> add_cpu(const std::vector<float>& a, const std::vector<float>& b);
std::vector<float> mul_cpu(const std::vector<float>& a, const std::vector<float>& b);
std::vector<float> swiglu_cpu(const std::vector<float>& gate, const std::vector<float>& up);

// ---- Launchers: n <= 0 does nothing (no CUDA call at all) ----

void axpy_launch(const float* in, float* out, long long n, float a, float b, cudaStream_t stream);

void silu_launch(const float* in, float* out, long long n, cudaStream_t stream);
void gelu_launch(const float* in, float* out, long long n, cudaStream_t stream);
void gelu_tanh_launch(const float* in, float* out, long long n, cudaStream_t stream);
void relu_launch(const float* in, float* out, long long n, cudaStream_t stream);
void tanh_launch(const float* in, float* out, long long n, cudaStream_t stream);
void sigmoid_launch(const float* in, float* out, long long n, cudaStream_t stream);
// Multiplies by 1/t computed on the host; t is not examined.
void temperature_launch(const float* in, float* out, long long n, float t, cudaStream_t stream);
void add_launch(const float* a, const float* b, float* out, long long n, cudaStream_t stream);
void mul_launch(const float* a, const float* b, float* out, long long n, cudaStream_t stream);
void swiglu_launch(const float* gate, const float* up, float* out, long long n, cudaStream_t stream);

void silu_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream);
void gelu_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream);
void gelu_tanh_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream);
void relu_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream);
void tanh_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream);
void sigmoid_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream);
void add_launch_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out, long long n,
                     cudaStream_t stream);
void mul_launch_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out, long long n,
                     cudaStream_t stream);
void swiglu_launch_bf16(const __nv_bfloat16* gate, const __nv_bfloat16* up, __nv_bfloat16* out, long long n,
                        cudaStream_t stream);

// ---- Launch geometry shared by the elementwise kernels and axpy ----

constexpr int kElementwiseThreads = 256;

// Blocks of kElementwiseThreads that cover `count` threads. Only a vector launch, the first of
// its launcher, can pass the launch limit, so the refusal comes before any work.
inline dim3 elementwise_grid(long long count) {
    return dim3(grid_x((count + kElementwiseThreads - 1) / kElementwiseThreads,
                       "elementwise grid (count + 255) / 256"));
}

// The scalar kernels count and index their elements with a 32-bit int, so one scalar launch
// covers at most this many (the largest multiple of the block size that an int holds).
constexpr long long kScalarChunk =
    static_cast<long long>(std::numeric_limits<int>::max() / kElementwiseThreads) * kElementwiseThreads;

// Calls launch(first, count) for consecutive runs of at most kScalarChunk elements covering
// [0, n): a count beyond an int's range goes out as several launches instead of being narrowed.
template <class Launch>
void for_each_scalar_chunk(long long n, Launch&& launch) {
    for (long long first = 0; first < n; first += kScalarChunk) {
        launch(first, static_cast<int>(std::min(kScalarChunk, n - first)));
    }
}

}  // namespace kalporin
