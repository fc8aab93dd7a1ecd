// Elementwise operations: the operation functors, the vector and scalar kernels that apply them,
// the float32 / bf16 launchers with their vector-width dispatch, and the CPU references.
#include "kalporin/activations.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "kalporin/device_common.h"
#include "kalporin/kalporin.h"

namespace kalporin {

// ---------------------------------------------------------------------------------------------
// CPU references. Every step is its own float32 operation (the build never contracts a*b+c),
// in the order written, with the host library's expf, erff and tanhf.
// ---------------------------------------------------------------------------------------------

namespace {

constexpr float kSqrt2 = 1.41421354f;        // the float nearest sqrt(2), 0x3FB504F3
constexpr float kGeluCubic = 0.0447149985f;  // the float nearest 0.044715, 0x3D372713
constexpr float kSqrt2OverPi = 0.797884583f;  // the float nearest sqrt(2/pi), 0x3F4C422A

template <class F>
std::vector<float> map_cpu(const std::vector<float>& x, F f) {
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = f(x[i]);
    return out;
}

template <class F>
std::vector<float> zip_cpu(const std::vector<float>& a, const std::vector<float>& b, const char* size_error, F f) {
    if (a.size() != b.size()) throw std::invalid_argument(size_error);
    std::vector<float> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = f(a[i], b[i]);
    return out;
}

float silu_host(float x) {
    const float d = std::exp(-x) + 1.0f;
    return x / d;
}

}  // namespace

std::vector<float> silu_cpu(const std::vector<float>& x) { return map_cpu(x, silu_host); }

std::vector<float> gelu_cpu(const std::vector<float>& x) {
    return map_cpu(x, [](float v) {
        const float e = std::erf(v / kSqrt2);
        return (v * 0.5f) * (e + 1.0f);
    });
}

std::vector<float> gelu_tanh_cpu(const std::vector<float>& x) {
    return map_cpu(x, [](float v) {
        const float cubic = ((kGeluCubic * v) * v) * v;
        const float u = (cubic + v) * kSqrt2OverPi;
        return (v * 0.5f) * (std::tanh(u) + 1.0f);
    });
}

// NaN, -0 and negatives all give +0.
std::vector<float> relu_cpu(const std::vector<float>& x) {
    return map_cpu(x, [](float v) { return v > 0.0f ? v : 0.0f; });
}

std::vector<float> tanh_cpu(const std::vector<float>& x) {
    return map_cpu(x, [](float v) { return std::tanh(v); });
}

std::vector<float> sigmoid_cpu(const std::vector<float>& x) {
    return map_cpu(x, [](float v) { return 1.0f / (std::exp(-v) + 1.0f); });
}

// A true division by t (the device multiplies by the rounded 1/t instead).
std::vector<float> temperature_cpu(const std::vector<float>& x, float t) {
    if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
    return map_cpu(x, [t](float v) { return v / t; });
}

std::vector<float> add_cpu(const std::vector<float>& a, const std::vector<float>& b) {
    return zip_cpu(a, b, "add: inputs must have the same size", [](float u, float v) { return u + v; });
}

std::vector<float> mul_cpu(const std::vector<float>& a, const std::vector<float>& b) {
    return zip_cpu(a, b, "mul: inputs must have the same size", [](float u, float v) { return u * v; });
}

std::vector<float> swiglu_cpu(const std::vector<float>& gate, const std::vector<float>& up) {
    return zip_cpu(gate, up, "gate.size() must equal up.size()",
                   [](float g, float u) { return silu_host(g) * u; });
}

namespace {

// ---------------------------------------------------------------------------------------------
// Operation functors: float in, float out, called once per lane. The evaluation order is part
// of the result: the only fused multiply-add is the one written in GeluTanhOp.
// ---------------------------------------------------------------------------------------------

struct SiluOp {
    __device__ __forceinline__ float operator()(float x) const {
        const float d = 1.0f + expf(-x);
        return x / d;
    }
};

struct GeluOp {
    __device__ __forceinline__ float operator()(float x) const {
        const float e = erff(x / kSqrt2);
        return (x * 0.5f) * (e + 1.0f);
    }
};

struct GeluTanhOp {
    __device__ __forceinline__ float operator()(float x) const {
        float c = x * kGeluCubic;
        c = x * c;
        const float inner = fmaf(x, c, x);
        const float h = tanhf(inner * kSqrt2OverPi);
        return (x * 0.5f) * (h + 1.0f);
    }
};

// fmaxf returns the non-NaN operand, so a NaN input gives 0.
struct ReluOp {
    __device__ __forceinline__ float operator()(float x) const { return fmaxf(x, 0.0f); }
};

struct TanhOp {
    __device__ __forceinline__ float operator()(float x) const { return tanhf(x); }
};

struct SigmoidOp {
    __device__ __forceinline__ float operator()(float x) const {
        const float d = 1.0f + expf(-x);
        return 1.0f / d;
    }
};

// inv_t = 1 / t is computed once on the host: the device never divides by t.
struct TemperatureOp {
    float inv_t;
    __device__ __forceinline__ float operator()(float x) const { return inv_t * x; }
};

struct AddOp {
    __device__ __forceinline__ float operator()(float a, float b) const { return a + b; }
};

struct MulOp {
    __device__ __forceinline__ float operator()(float a, float b) const { return a * b; }
};

// a is the gate (through SiLU), b the up value that scales it.
struct SwigluOp {
    __device__ __forceinline__ float operator()(float a, float b) const { return b * SiluOp()(a); }
};

// ---------------------------------------------------------------------------------------------
// bf16 lanes inside 32-bit words: element 2k in the low half, 2k + 1 in the high half.
// Widening is exact (the 16 bits become a float's upper half); narrowing rounds to nearest even.
// ---------------------------------------------------------------------------------------------

__device__ __forceinline__ float bf16_low(unsigned w) { return __uint_as_float(w << 16); }
__device__ __forceinline__ float bf16_high(unsigned w) { return __uint_as_float(w & 0xffff0000u); }
__device__ __forceinline__ float bf16_bits_to_float(unsigned short b) {
    return __uint_as_float(static_cast<unsigned>(b) << 16);
}
__device__ __forceinline__ unsigned short float_to_bf16_bits(float v) {
    return __bfloat16_as_ushort(__float2bfloat16_rn(v));
}
__device__ __forceinline__ unsigned pack_bf16x2(float low, float high) {
    return static_cast<unsigned>(float_to_bf16_bits(low)) | (static_cast<unsigned>(float_to_bf16_bits(high)) << 16);
}

template <class Op>
__device__ __forceinline__ unsigned apply_bf16x2(unsigned w, Op op) {
    return pack_bf16x2(op(bf16_low(w)), op(bf16_high(w)));
}
template <class Op>
__device__ __forceinline__ unsigned apply_bf16x2(unsigned a, unsigned b, Op op) {
    return pack_bf16x2(op(bf16_low(a), bf16_low(b)), op(bf16_high(a), bf16_high(b)));
}
template <class Op>
__device__ __forceinline__ unsigned short apply_bf16(unsigned short v, Op op) {
    return float_to_bf16_bits(op(bf16_bits_to_float(v)));
}
template <class Op>
__device__ __forceinline__ unsigned short apply_bf16(unsigned short a, unsigned short b, Op op) {
    return float_to_bf16_bits(op(bf16_bits_to_float(a), bf16_bits_to_float(b)));
}

// ---------------------------------------------------------------------------------------------
// Kernels: one thread per vector (64-bit index) or per element (32-bit index, count at most
// kScalarChunk per launch). Inputs go through the read-only data cache; each thread reads and
// writes only its own index, so an output may be the same buffer as an input.
// ---------------------------------------------------------------------------------------------

__device__ __forceinline__ long long vector_index() {
    return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}

__device__ __forceinline__ int scalar_index() { return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); }

template <class Op>
__global__ void unary_f4_kernel(const float4* in, float4* out, long long nvec, Op op) {
    const long long i = vector_index();
    if (i >= nvec) return;
    const float4 v = __ldg(in + i);
    store_vec(out + i, make_float4(op(v.x), op(v.y), op(v.z), op(v.w)));
}

template <class Op>
__global__ void unary_b16x8_kernel(const uint4* in, uint4* out, long long nvec, Op op) {
    const long long i = vector_index();
    if (i >= nvec) return;
    const uint4 v = __ldg(in + i);
    store_vec(out + i,
              make_uint4(apply_bf16x2(v.x, op), apply_bf16x2(v.y, op), apply_bf16x2(v.z, op), apply_bf16x2(v.w, op)));
}

template <class Op>
__global__ void unary_b16x4_kernel(const ushort4* in, ushort4* out, long long nvec, Op op) {
    const long long i = vector_index();
    if (i >= nvec) return;
    const ushort4 v = __ldg(in + i);
    store_vec(out + i, make_ushort4(apply_bf16(v.x, op), apply_bf16(v.y, op), apply_bf16(v.z, op), apply_bf16(v.w, op)));
}

template <class T, class Op>
__global__ void unary_f1_kernel(const T* in, T* out, int n, Op op) {
    const int i = scalar_index();
    if (i >= n) return;
    out[i] = from_float<T>(op(load_float(in + i)));
}

template <class Op>
__global__ void binary_f4_kernel(const float4* a, const float4* b, float4* out, long long nvec, Op op) {
    const long long i = vector_index();
    if (i >= nvec) return;
    const float4 u = __ldg(a + i);
    const float4 v = __ldg(b + i);
    store_vec(out + i, make_float4(op(u.x, v.x), op(u.y, v.y), op(u.z, v.z), op(u.w, v.w)));
}

template <class Op>
__global__ void binary_b16x8_kernel(const uint4* a, const uint4* b, uint4* out, long long nvec, Op op) {
    const long long i = vector_index();
    if (i >= nvec) return;
    const uint4 u = __ldg(a + i);
    const uint4 v = __ldg(b + i);
    store_vec(out + i, make_uint4(apply_bf16x2(u.x, v.x, op), apply_bf16x2(u.y, v.y, op), apply_bf16x2(u.z, v.z, op),
                                  apply_bf16x2(u.w, v.w, op)));
}

template <class Op>
__global__ void binary_b16x4_kernel(const ushort4* a, const ushort4* b, ushort4* out, long long nvec, Op op) {
    const long long i = vector_index();
    if (i >= nvec) return;
    const ushort4 u = __ldg(a + i);
    const ushort4 v = __ldg(b + i);
    store_vec(out + i, make_ushort4(apply_bf16(u.x, v.x, op), apply_bf16(u.y, v.y, op), apply_bf16(u.z, v.z, op),
                                    apply_bf16(u.w, v.w, op)));
}

template <class T, class Op>
__global__ void binary_f1_kernel(const T* a, const T* b, T* out, int n, Op op) {
    const int i = scalar_index();
    if (i >= n) return;
    out[i] = from_float<T>(op(load_float(a + i), load_float(b + i)));
}

// ---------------------------------------------------------------------------------------------
// Launchers. The widest vector kernel that the alignment of every pointer and the count allow
// runs over the whole vectors; the scalar kernel finishes the rest (or does everything). One
// launch check covers all launches of a call.
// ---------------------------------------------------------------------------------------------

const char kF32LaunchCheck[] = "elementwise kernel launch";
const char kBf16LaunchCheck[] = "elementwise bf16 kernel launch";

template <class... P>
std::uintptr_t address_bits(const P*... p) {
    return (reinterpret_cast<std::uintptr_t>(p) | ...);
}

template <class T, class Op>
void launch_unary_scalar(const T* in, T* out, long long n, Op op, cudaStream_t stream) {
    for_each_scalar_chunk(n, [&](long long first, int count) {
        KALPORIN_LAUNCH(elementwise_grid(count), dim3(kElementwiseThreads), 0, stream, unary_f1_kernel<T, Op>)(
            in + first, out + first, count, op);
    });
}

template <class T, class Op>
void launch_binary_scalar(const T* a, const T* b, T* out, long long n, Op op, cudaStream_t stream) {
    for_each_scalar_chunk(n, [&](long long first, int count) {
        KALPORIN_LAUNCH(elementwise_grid(count), dim3(kElementwiseThreads), 0, stream, binary_f1_kernel<T, Op>)(
            a + first, b + first, out + first, count, op);
    });
}

// float: float4 when every pointer is 16-byte aligned and n >= 8.
template <class Op>
void launch_unary(const float* in, float* out, long long n, Op op, cudaStream_t stream) {
    if (n <= 0) return;
    long long done = 0;
    if (address_bits(in, out) % 16 == 0 && n >= 8) {
        const long long nvec = n / 4;
        KALPORIN_LAUNCH(elementwise_grid(nvec), dim3(kElementwiseThreads), 0, stream, unary_f4_kernel<Op>)(
            reinterpret_cast<const float4*>(in), reinterpret_cast<float4*>(out), nvec, op);
        done = nvec * 4;
    }
    launch_unary_scalar(in + done, out + done, n - done, op, stream);
    check_launch(kF32LaunchCheck);
}

template <class Op>
void launch_binary(const float* a, const float* b, float* out, long long n, Op op, cudaStream_t stream) {
    if (n <= 0) return;
    long long done = 0;
    if (address_bits(a, b, out) % 16 == 0 && n >= 8) {
        const long long nvec = n / 4;
        KALPORIN_LAUNCH(elementwise_grid(nvec), dim3(kElementwiseThreads), 0, stream, binary_f4_kernel<Op>)(
            reinterpret_cast<const float4*>(a), reinterpret_cast<const float4*>(b), reinterpret_cast<float4*>(out),
            nvec, op);
        done = nvec * 4;
    }
    launch_binary_scalar(a + done, b + done, out + done, n - done, op, stream);
    check_launch(kF32LaunchCheck);
}

// bf16: 8 lanes (uint4) when every pointer is 16-byte aligned and n >= 32, else 4 lanes
// (ushort4) when 8-byte aligned and n >= 16, else scalar.
template <class Op>
void launch_unary(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, Op op, cudaStream_t stream) {
    if (n <= 0) return;
    const std::uintptr_t bits = address_bits(in, out);
    long long done = 0;
    if (bits % 16 == 0 && n >= 32) {
        const long long nvec = n / 8;
        KALPORIN_LAUNCH(elementwise_grid(nvec), dim3(kElementwiseThreads), 0, stream, unary_b16x8_kernel<Op>)(
            reinterpret_cast<const uint4*>(in), reinterpret_cast<uint4*>(out), nvec, op);
        done = nvec * 8;
    } else if (bits % 8 == 0 && n >= 16) {
        const long long nvec = n / 4;
        KALPORIN_LAUNCH(elementwise_grid(nvec), dim3(kElementwiseThreads), 0, stream, unary_b16x4_kernel<Op>)(
            reinterpret_cast<const ushort4*>(in), reinterpret_cast<ushort4*>(out), nvec, op);
        done = nvec * 4;
    }
    launch_unary_scalar(in + done, out + done, n - done, op, stream);
    check_launch(kBf16LaunchCheck);
}

template <class Op>
void launch_binary(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out, long long n, Op op,
                   cudaStream_t stream) {
    if (n <= 0) return;
    const std::uintptr_t bits = address_bits(a, b, out);
    long long done = 0;
    if (bits % 16 == 0 && n >= 32) {
        const long long nvec = n / 8;
        KALPORIN_LAUNCH(elementwise_grid(nvec), dim3(kElementwiseThreads), 0, stream, binary_b16x8_kernel<Op>)(
            reinterpret_cast<const uint4*>(a), reinterpret_cast<const uint4*>(b), reinterpret_cast<uint4*>(out), nvec,
            op);
        done = nvec * 8;
    } else if (bits % 8 == 0 && n >= 16) {
        const long long nvec = n / 4;
        KALPORIN_LAUNCH(elementwise_grid(nvec), dim3(kElementwiseThreads), 0, stream, binary_b16x4_kernel<Op>)(
            reinterpret_cast<const ushort4*>(a), reinterpret_cast<const ushort4*>(b),
            reinterpret_cast<ushort4*>(out), nvec, op);
        done = nvec * 4;
    }
    launch_binary_scalar(a + done, b + done, out + done, n - done, op, stream);
    check_launch(kBf16LaunchCheck);
}

}  // namespace

void silu_launch(const float* in, float* out, long long n, cudaStream_t stream) {
    launch_unary(in, out, n, SiluOp(), stream);
}
void gelu_launch(const float* in, float* out, long long n, cudaStream_t stream) {
    launch_unary(in, out, n, GeluOp(), stream);
}
void gelu_tanh_launch(const float* in, float* out, long long n, cudaStream_t stream) {
    launch_unary(in, out, n, GeluTanhOp(), stream);
}
void relu_launch(const float* in, float* out, long long n, cudaStream_t stream) {
    launch_unary(in, out, n, ReluOp(), stream);
}
void tanh_launch(const float* in, float* out, long long n, cudaStream_t stream) {
    launch_unary(in, out, n, TanhOp(), stream);
}
void sigmoid_launch(const float* in, float* out, long long n, cudaStream_t stream) {
    launch_unary(in, out, n, SigmoidOp(), stream);
}
// t = 0 gives inv_t = +inf: zeros become NaN and other finite values infinities.
void temperature_launch(const float* in, float* out, long long n, float t, cudaStream_t stream) {
    launch_unary(in, out, n, TemperatureOp{1.0f / t}, stream);
}
void add_launch(const float* a, const float* b, float* out, long long n, cudaStream_t stream) {
    launch_binary(a, b, out, n, AddOp(), stream);
}
void mul_launch(const float* a, const float* b, float* out, long long n, cudaStream_t stream) {
    launch_binary(a, b, out, n, MulOp(), stream);
}
void swiglu_launch(const float* gate, const float* up, float* out, long long n, cudaStream_t stream) {
    launch_binary(gate, up, out, n, SwigluOp(), stream);
}

void silu_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream) {
    launch_unary(in, out, n, SiluOp(), stream);
}
void gelu_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream) {
    launch_unary(in, out, n, GeluOp(), stream);
}
void gelu_tanh_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream) {
    launch_unary(in, out, n, GeluTanhOp(), stream);
}
void relu_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream) {
    launch_unary(in, out, n, ReluOp(), stream);
}
void tanh_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream) {
    launch_unary(in, out, n, TanhOp(), stream);
}
void sigmoid_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, cudaStream_t stream) {
    launch_unary(in, out, n, SigmoidOp(), stream);
}
void add_launch_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out, long long n,
                     cudaStream_t stream) {
    launch_binary(a, b, out, n, AddOp(), stream);
}
void mul_launch_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out, long long n,
                     cudaStream_t stream) {
    launch_binary(a, b, out, n, MulOp(), stream);
}
void swiglu_launch_bf16(const __nv_bfloat16* gate, const __nv_bfloat16* up, __nv_bfloat16* out, long long n,
                        cudaStream_t stream) {
    launch_binary(gate, up, out, n, SwigluOp(), stream);
}

}  // namespace kalporin
