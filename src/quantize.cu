// Int8 quantization: CPU references, the absmax / quantize / dequantize / re-quantizing
// addition kernels, and the launchers that find the scale on the device and read it back.
#include "kalporin/quantize.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "kalporin/device_common.h"
#include "kalporin/kalporin.h"

namespace kalporin {

namespace {

// The scale rule shared by every quantizer; absmax was folded from 0 ignoring NaN.
float scale_from_absmax(float absmax) { return absmax > 0.0f ? absmax / 127.0f : 1.0f; }

// x / scale rounded to nearest (ties to even), clamped to [-127, 127]; NaN gives 0.
std::int8_t quantize_value_cpu(float x, float scale) {
    const float c = std::nearbyint(x / scale);
    if (c > 127.0f) return 127;
    if (c < -127.0f) return -127;
    if (std::isnan(c)) return 0;
    return static_cast<std::int8_t>(c);
}

}  // namespace

QuantizeResult quantize_int8_cpu(const std::vector<float>& x) {
    float absmax = 0.0f;
    for (float v : x) absmax = std::fmax(absmax, std::fabs(v));
    QuantizeResult result{std::vector<std::int8_t>(x.size(), 0), scale_from_absmax(absmax)};
    for (std::size_t i = 0; i < x.size(); ++i) result.q[i] = quantize_value_cpu(x[i], result.scale);
    return result;
}

std::vector<float> dequantize_int8_cpu(const std::vector<std::int8_t>& q, float scale) {
    std::vector<float> out(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) out[i] = static_cast<float>(q[i]) * scale;
    return out;
}

namespace {

constexpr int kQuantBlock = 256;  // the block reduction keeps one float per warp: at most 8 warps

// Grid-stride walk over [0, n) with 64-bit indices, four indices per round.
template <class F>
__device__ __forceinline__ void grid_stride(long long n, F&& f) {
    const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
    long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    for (; i + 3 * stride < n; i += 4 * stride) {
        f(i);
        f(i + stride);
        f(i + 2 * stride);
        f(i + 3 * stride);
    }
    for (; i < n; i += stride) f(i);
}

// Maximum over the warp by shuffle-down at distances 16, 8, 4, 2, 1 (NaN-ignoring); lane 0
// holds it.
__device__ __forceinline__ float warp_max(float v) {
    for (int offset = 16; offset > 0; offset >>= 1) v = fmaxf(v, __shfl_down_sync(0xffffffffu, v, offset));
    return v;
}

// Folds each thread's non-negative maximum into the float at `out`: warp shuffles, one float
// per warp in shared memory, then one global atomic per block on the float's bit pattern
// (integer order equals float order for non-negative floats, +inf included; `out` starts
// each call at +0.0). A block whose maximum is 0 skips the atomic.
__device__ __forceinline__ void block_max_into(float m, float* out) {
    KALPORIN_SHARED(float, warp_values, [kQuantBlock / 32]);
    const unsigned lane = threadIdx.x % 32;
    const unsigned warp = threadIdx.x / 32;
    m = warp_max(m);
    if (lane == 0) warp_values[warp] = m;
    __syncthreads();
    if (warp == 0) {
        float v = lane < kQuantBlock / 32 ? warp_values[lane] : -INFINITY;
        v = warp_max(v);
        if (lane == 0) warp_values[0] = v;
    }
    __syncthreads();
    if (threadIdx.x == 0) {
        const float block_max = warp_values[0];
        if (block_max > 0.0f) atomicMax(reinterpret_cast<int*>(out), __float_as_int(block_max));
    }
}

// v * inv_scale rounded to nearest even and clamped to [-127, 127]; fminf / fmaxf ignore a
// NaN operand, so NaN gives 127 (and so does an infinite v once the scale is infinite).
__device__ __forceinline__ signed char quantize_value(float v, float inv_scale) {
    float r = rintf(v * inv_scale);
    r = fminf(127.0f, r);
    r = fmaxf(-127.0f, r);
    return static_cast<signed char>(static_cast<int>(r));
}

// The value both addition kernels quantize: b*sb rounded first, then one fused multiply-add.
__device__ __forceinline__ float qadd_value(const std::int8_t* a, const std::int8_t* b, float sa, float sb,
                                            long long i) {
    return fmaf(static_cast<float>(__ldg(a + i)), sa, static_cast<float>(__ldg(b + i)) * sb);
}

__global__ void __launch_bounds__(kQuantBlock) absmax_kernel(const float* __restrict__ x, float* out, long long n) {
    float m = 0.0f;
    grid_stride(n, [&](long long i) { m = fmaxf(m, fabsf(__ldg(x + i))); });
    block_max_into(m, out);
}

__global__ void __launch_bounds__(kQuantBlock)
    quantize_kernel(const float* __restrict__ x, std::int8_t* __restrict__ q, float inv_scale, long long n) {
    grid_stride(n, [&](long long i) { q[i] = quantize_value(__ldg(x + i), inv_scale); });
}

__global__ void __launch_bounds__(kQuantBlock)
    dequantize_kernel(const std::int8_t* __restrict__ q, float* __restrict__ out, float scale, long long n) {
    grid_stride(n, [&](long long i) { out[i] = static_cast<float>(__ldg(q + i)) * scale; });
}

__global__ void __launch_bounds__(kQuantBlock)
    qadd_absmax_kernel(const std::int8_t* __restrict__ a, const std::int8_t* __restrict__ b, float sa, float sb,
                       float* out, long long n) {
    float m = 0.0f;
    grid_stride(n, [&](long long i) { m = fmaxf(m, fabsf(qadd_value(a, b, sa, sb, i))); });
    block_max_into(m, out);
}

__global__ void __launch_bounds__(kQuantBlock)
    qadd_kernel(const std::int8_t* __restrict__ a, const std::int8_t* __restrict__ b, float sa, float sb,
                float inv_out_scale, std::int8_t* __restrict__ out, long long n) {
    grid_stride(n, [&](long long i) { out[i] = quantize_value(qadd_value(a, b, sa, sb, i), inv_out_scale); });
}

// Launchers form it before their first copy or launch, so a refused n leaves nothing done.
dim3 quant_grid(long long n) {
    return dim3(grid_x((n + kQuantBlock - 1) / kQuantBlock, "quantize grid (n + 255) / 256"));
}

// The one-float device target of a launcher's absmax pass, allocated on its first call. A
// failed allocation throws out of the static's initialisation, so the next call tries again;
// the buffer is freed at process exit.
struct QuantScratch {
    float* ptr = nullptr;

    QuantScratch() {
        void* p = nullptr;
        if (cudaMalloc(&p, sizeof(float)) != cudaSuccess) {
            throw std::runtime_error(std::string("quantize scratch alloc failed: ") +
                                     cudaGetErrorString(cudaGetLastError()));
        }
        ptr = static_cast<float*>(p);
    }
    ~QuantScratch() {
        if (ptr != nullptr) cudaFree(ptr);
    }
    QuantScratch(const QuantScratch&) = delete;
    QuantScratch& operator=(const QuantScratch&) = delete;
};

float* quantize_scratch() {
    static QuantScratch scratch;
    return scratch.ptr;
}

float* qadd_scratch() {
    static QuantScratch scratch;
    return scratch.ptr;
}

void memcpy_async_checked(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind, cudaStream_t stream,
                          const char* context) {
    if (cudaMemcpyAsync(dst, src, bytes, kind, stream) != cudaSuccess) throw_cuda_error(context);
}

// Waits for the stream (the pass that wrote the value included) and copies one float back.
float readback_scalar(const float* device_value, cudaStream_t stream, const char* context) {
    if (cudaStreamSynchronize(stream) != cudaSuccess) throw_cuda_error(context);
    float value = 0.0f;
    if (cudaMemcpy(&value, device_value, sizeof(float), cudaMemcpyDeviceToHost) != cudaSuccess) {
        throw_cuda_error((std::string(context) + " (readback)").c_str());
    }
    return value;
}

template <class Pass>
float run_and_readback(Pass&& pass, const float* scratch, cudaStream_t stream, const char* context) {
    pass(stream);
    return readback_scalar(scratch, stream, context);
}

}  // namespace

void quantize_int8_launch(const float* x, std::int8_t* q, float* scale, long long n, cudaStream_t stream) {
    if (n < 1) return;
    const dim3 grid = quant_grid(n);
    float* scratch = quantize_scratch();
    const float zero = 0.0f;
    auto quantize_absmax_pass = [&](cudaStream_t s) {
        memcpy_async_checked(scratch, &zero, sizeof(float), cudaMemcpyHostToDevice, s, "quantize zero");
        KALPORIN_LAUNCH(grid, dim3(kQuantBlock), 0, s, absmax_kernel)(x, scratch, n);
        check_launch("absmax kernel launch");
    };
    const float absmax = run_and_readback(quantize_absmax_pass, scratch, stream, "quantize absmax");
    const float host_scale = scale_from_absmax(absmax);
    memcpy_async_checked(scale, &host_scale, sizeof(float), cudaMemcpyHostToDevice, stream, "quantize scale");
    KALPORIN_LAUNCH(grid, dim3(kQuantBlock), 0, stream, quantize_kernel)(x, q, 1.0f / host_scale, n);
    check_launch("quantize kernel launch");
}

void dequantize_launch(const std::int8_t* q, float* x, float scale, long long n, cudaStream_t stream) {
    if (n < 1) return;
    const dim3 grid = quant_grid(n);
    KALPORIN_LAUNCH(grid, dim3(kQuantBlock), 0, stream, dequantize_kernel)(q, x, scale, n);
    check_launch("dequantize kernel launch");
}

void qadd_int8_launch(const std::int8_t* a, const std::int8_t* b, float sa, float sb, std::int8_t* out,
                      float* out_scale, long long n, cudaStream_t stream) {
    if (n < 1) return;
    const dim3 grid = quant_grid(n);
    float* scratch = qadd_scratch();
    const float zero = 0.0f;
    auto qadd_absmax_pass = [&](cudaStream_t s) {
        memcpy_async_checked(scratch, &zero, sizeof(float), cudaMemcpyHostToDevice, s, "qadd zero");
        KALPORIN_LAUNCH(grid, dim3(kQuantBlock), 0, s, qadd_absmax_kernel)(a, b, sa, sb, scratch, n);
        check_launch("qadd absmax kernel launch");
    };
    const float absmax = run_and_readback(qadd_absmax_pass, scratch, stream, "qadd absmax");
    const float host_scale = scale_from_absmax(absmax);
    memcpy_async_checked(out_scale, &host_scale, sizeof(float), cudaMemcpyHostToDevice, stream, "qadd scale");
    KALPORIN_LAUNCH(grid, dim3(kQuantBlock), 0, stream, qadd_kernel)(a, b, sa, sb, 1.0f / host_scale, out, n);
    check_launch("qadd kernel launch");
}

}  // namespace kalporin
