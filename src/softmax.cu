// Row softmax: CPU reference, the register kernel (rows of up to 8192 columns held in
// registers) and the online kernel (wider rows: one streaming pass with a running maximum and
// a rescaled running sum, then an output pass), each in four block sizes, and the float32 /
// bf16 launchers with their tuned block choice.
#include "kalporin/softmax.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "kalporin/autotune.h"
#include "kalporin/device_common.h"
#include "kalporin/kalporin.h"

namespace kalporin {

void check_softmax_args(const std::vector<float>& x, int rows, int cols) {
    if (rows < 0 || cols <= 0) throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
    if (static_cast<long long>(x.size()) != static_cast<long long>(rows) * cols) {
        throw std::invalid_argument("x.size() must equal rows * cols");
    }
}

std::vector<float> softmax_cpu(const std::vector<float>& x, int rows, int cols) {
    check_softmax_args(x, rows, cols);
    std::vector<float> out(x.size());
    for (int r = 0; r < rows; ++r) {
        const float* xr = x.data() + static_cast<std::size_t>(r) * cols;
        float* outr = out.data() + static_cast<std::size_t>(r) * cols;
        // Only a greater element replaces the maximum, so NaN never becomes it.
        float m = -std::numeric_limits<float>::infinity();
        for (int i = 0; i < cols; ++i) {
            if (xr[i] > m) m = xr[i];
        }
        float sum = 0.0f;
        for (int i = 0; i < cols; ++i) sum += std::exp(xr[i] - m);
        const float inv = 1.0f / sum;
        for (int i = 0; i < cols; ++i) outr[i] = std::exp(xr[i] - m) * inv;
    }
    return out;
}

namespace {

const char kTuneSoftmaxF32[] = "softmax:f32";
const char kTuneSoftmaxBf16[] = "softmax:bf16";

// Row elements one thread of the register kernel holds: at most 32, and no more than the widest
// register row needs (so 16 at 512 threads and 8 at 1024, which keeps those instances within
// their register budget). The capacity of an instance is therefore min(32 * BLOCK, 8192).
constexpr int kSoftmaxRegValues = 32;

template <int BLOCK>
constexpr int kSoftmaxRegValuesOf =
    kSoftmaxRegValues < kSoftmaxRegMaxCols / BLOCK ? kSoftmaxRegValues : kSoftmaxRegMaxCols / BLOCK;
constexpr float kLog2e = 1.44269502f;  // log2(e) rounded to float

// exp(d) as 2^(d * log2(e)) with the hardware's approximate base-2 exponential.
__device__ __forceinline__ float softmax_exp(float d) { return fast_exp2(d * kLog2e); }

// Full-warp maximum by shuffle-down at distances 16, 8, 4, 2, 1 (NaN ignored); lane 0 holds it.
__device__ __forceinline__ float warp_max(float v) {
    for (int offset = 16; offset > 0; offset >>= 1) v = fmaxf(v, __shfl_down_sync(0xffffffffu, v, offset));
    return v;
}

// One running (maximum, sum of exp(x - maximum)) pair absorbs another. A side whose maximum
// is -inf holds no mass; it is scaled by 1 rather than by exp(-inf - -inf) = NaN.
__device__ __forceinline__ void merge_running(float& m, float& s, float m2, float s2) {
    const float big = fmaxf(m, m2);
    const bool none = big == -INFINITY;
    const float a = none ? 1.0f : softmax_exp(m - big);
    const float b = none ? 1.0f : softmax_exp(m2 - big);
    s = fmaf(s, a, b * s2);
    m = big;
}

// One block per row; thread t holds the elements t + k * BLOCK of the row in registers, so the
// row is read once. The host launches it only for rows within the instance's capacity.
template <class T, int BLOCK>
__global__ void __launch_bounds__(BLOCK)
    softmax_reg_kernel(const T* __restrict__ x, T* __restrict__ out, int cols) {
    KALPORIN_SHARED(float, sh_m, [BLOCK / 32]);
    KALPORIN_SHARED(float, sh_s, [BLOCK / 32]);
    const long long row = static_cast<long long>(blockIdx.x) * cols;
    const T* xr = x + row;
    T* outr = out + row;
    const int t = static_cast<int>(threadIdx.x);
    const unsigned lane = threadIdx.x % 32;
    const unsigned warp = threadIdx.x / 32;

    constexpr int kValues = kSoftmaxRegValuesOf<BLOCK>;
    float v[kValues];
    float m = -INFINITY;
#pragma unroll
    for (int k = 0; k < kValues; ++k) {
        const int i = t + k * BLOCK;
        v[k] = i < cols ? load_float(xr + i) : -INFINITY;
        m = fmaxf(m, v[k]);
    }

    m = warp_max(m);
    if (lane == 0) sh_m[warp] = m;
    __syncthreads();
    if (warp == 0) {
        float w = lane < BLOCK / 32 ? sh_m[lane] : -INFINITY;
        w = warp_max(w);
        if (lane == 0) sh_m[0] = w;
    }
    __syncthreads();
    const float row_max = sh_m[0];

    float s = 0.0f;
#pragma unroll
    for (int k = 0; k < kValues; ++k) {
        if (t + k * BLOCK < cols) {
            v[k] = softmax_exp(v[k] - row_max);
            s += v[k];
        }
    }
    const float inv = 1.0f / block_sum<BLOCK>(s, sh_s);

#pragma unroll
    for (int k = 0; k < kValues; ++k) {
        const int i = t + k * BLOCK;
        if (i < cols) outr[i] = from_float<T>(inv * v[k]);
    }
}

// One block per row of any width: a streaming pass keeps each thread's running maximum and
// its sum rescaled to that maximum, the pairs are merged across the block, and a second pass
// reads the row again to write the output.
template <class T, int BLOCK>
__global__ void __launch_bounds__(BLOCK)
    softmax_online_kernel(const T* __restrict__ x, T* __restrict__ out, int cols) {
    KALPORIN_SHARED(float, sh_m, [BLOCK / 32]);
    KALPORIN_SHARED(float, sh_s, [BLOCK / 32]);
    const long long row = static_cast<long long>(blockIdx.x) * cols;
    const T* xr = x + row;
    T* outr = out + row;
    const int t = static_cast<int>(threadIdx.x);
    const unsigned lane = threadIdx.x % 32;
    const unsigned warp = threadIdx.x / 32;

    float m = -INFINITY;
    float s = 0.0f;
#pragma unroll 4
    for (int i = t; i < cols; i += BLOCK) {
        const float v = load_float(xr + i);
        if (v > m) {
            s = m == -INFINITY ? 1.0f : fmaf(s, softmax_exp(m - v), 1.0f);
            m = v;
        } else if (v != -INFINITY) {
            // A -inf element has weight 0; skipping it also avoids -inf - -inf while m is -inf.
            s += softmax_exp(v - m);
        }
    }

    for (int offset = 16; offset > 0; offset >>= 1) {
        const float m2 = __shfl_down_sync(0xffffffffu, m, offset);
        const float s2 = __shfl_down_sync(0xffffffffu, s, offset);
        merge_running(m, s, m2, s2);
    }
    if (lane == 0) {
        sh_m[warp] = m;
        sh_s[warp] = s;
    }
    __syncthreads();
    if (warp == 0) {
        m = lane < BLOCK / 32 ? sh_m[lane] : -INFINITY;
        s = lane < BLOCK / 32 ? sh_s[lane] : 0.0f;
        for (int offset = 16; offset > 0; offset >>= 1) {
            const float m2 = __shfl_down_sync(0xffffffffu, m, offset);
            const float s2 = __shfl_down_sync(0xffffffffu, s, offset);
            merge_running(m, s, m2, s2);
        }
        if (lane == 0) {
            sh_m[0] = m;
            sh_s[0] = s;
        }
    }
    __syncthreads();

    const float inv = 1.0f / sh_s[0];
    const float row_max = sh_m[0];
#pragma unroll 4
    for (int i = t; i < cols; i += BLOCK) outr[i] = from_float<T>(inv * softmax_exp(load_float(xr + i) - row_max));
}

// Launches the kernel family for cols (register kernel up to kSoftmaxRegMaxCols, online above)
// in the instance of `block` and checks the launch.
template <class T>
void softmax_launch_with_block(const T* x, T* out, int rows, int cols, int block, cudaStream_t stream) {
    with_row_block(block, [&](auto b) {
        constexpr int B = decltype(b)::value;
        if (cols > kSoftmaxRegMaxCols) {
            KALPORIN_LAUNCH(dim3(rows), dim3(B), 0, stream, softmax_online_kernel<T, B>)(x, out, cols);
        } else {
            KALPORIN_LAUNCH(dim3(rows), dim3(B), 0, stream, softmax_reg_kernel<T, B>)(x, out, cols);
        }
    });
    check_launch("softmax kernel launch");
}

// Block sizes whose register kernel cannot hold the row are not tried: up to 8192 columns the
// window starts at ceil(cols / 32) threads (32 values each) and ends at 512; wider rows stream
// with any size.
template <class T>
int softmax_pick_block(const char* name, const T* x, T* out, int rows, int cols, cudaStream_t stream) {
    const int lo = cols > kSoftmaxRegMaxCols ? 1 : (cols + 31) / 32;
    const int hi = cols > kSoftmaxRegMaxCols ? 1024 : 512;
    const std::size_t bytes = static_cast<std::size_t>(rows) * cols * sizeof(T);
    TuningOutput tuning_out(out, bytes, {{x, bytes}});
    auto launch = [&](int b) { softmax_launch_with_block(x, tuning_out.get<T>(), rows, cols, b, stream); };
    return tune_block_size(name, rows, cols, lo, hi, launch, stream);
}

template <class T>
void softmax_launch_t(const char* name, const T* x, T* out, int rows, int cols, cudaStream_t stream) {
    if (rows <= 0 || cols <= 0) return;
    const int block =
        stream_is_capturing(stream) ? kDefaultRowBlock : softmax_pick_block(name, x, out, rows, cols, stream);
    softmax_launch_with_block(x, out, rows, cols, block, stream);
}

}  // namespace

void softmax_launch(const float* x, float* out, int rows, int cols, cudaStream_t stream) {
    softmax_launch_t(kTuneSoftmaxF32, x, out, rows, cols, stream);
}

void softmax_launch_bf16(const __nv_bfloat16* x, __nv_bfloat16* out, int rows, int cols, cudaStream_t stream) {
    softmax_launch_t(kTuneSoftmaxBf16, x, out, rows, cols, stream);
}

}  // namespace kalporin
