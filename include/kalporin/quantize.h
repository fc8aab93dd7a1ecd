// Symmetric per-tensor int8 quantization: values in [-127, 127] with one float32 scale,
// scale = max|x| / 127 (1.0 when that maximum is 0, the tensor is empty or all NaN);
// dequantization and the re-quantizing addition of two int8 tensors.
#pragma once

#include <cstdint>
#include <vector>

#include "kalporin_device/runtime.h"

namespace kalporin {

struct QuantizeResult {
    std::vector<std::int8_t> q;  // one value per input element, in input order
    float scale;
};

QuantizeResult quantize_int8_cpu(const std::vector<float>& x);

std::vector<float> dequantize_int8_cpu(const std::vector<std::int8_t>& q, float scale);

// Finds the scale on the device, waits for it and writes it to `scale`, then enqueues the
// quantization of the n elements of x into q. Nothing happens when n < 1.
void quantize_int8_launch(const float* x, std::int8_t* q, float* scale, long long n, cudaStream_t stream);

// Enqueues x[i] = float(q[i]) * scale for n elements. Nothing happens when n < 1.
void dequantize_launch(const std::int8_t* q, float* x, float scale, long long n, cudaStream_t stream);

// out = quantize(a * sa + b * sb) with a fresh scale written to out_scale; waits for the
// scale like quantize_int8_launch. Nothing happens when n < 1.
void qadd_int8_launch(const std::int8_t* a, const std::int8_t* b, float sa, float sb, std::int8_t* out,
                      float* out_scale, long long n, cudaStream_t stream);

}  // namespace kalporin
