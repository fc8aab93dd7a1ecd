// RMS normalization: CPU reference, the block-per-row kernel in its four block sizes, and the
// float32 / bf16 launchers with their tuned block choice.
#include "kalporin/rmsnorm.h"

#include <cmath>
#include <stdexcept>

#include "kalporin/autotune.h"
#include "kalporin/device_common.h"
#include "kalporin/kalporin.h"

namespace kalporin {

void check_rmsnorm_args(const std::vector<float>& x, const std::vector<float>& weight, int rows, int cols,
                        const std::vector<float>* residual) {
    if (rows < 0 || cols <= 0) throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
    const long long n = static_cast<long long>(rows) * cols;
    if (static_cast<long long>(x.size()) != n || (residual != nullptr && residual->size() != x.size())) {
        throw std::invalid_argument("x.size() must equal rows * cols");
    }
    if (static_cast<long long>(weight.size()) != cols) throw std::invalid_argument("weight.size() must equal cols");
}

std::vector<float> rmsnorm_cpu(const std::vector<float>& x, const std::vector<float>& weight, int rows, int cols,
                               const std::vector<float>* residual, float eps) {
    check_rmsnorm_args(x, weight, rows, cols, residual);
    std::vector<float> out(x.size(), 0.0f);
    for (int r = 0; r < rows; ++r) {
        const std::size_t base = static_cast<std::size_t>(r) * cols;
        auto value = [&](int j) { return x[base + j] + (residual != nullptr ? (*residual)[base + j] : 0.0f); };
        float ss = 0.0f;
        for (int j = 0; j < cols; ++j) {
            const float v = value(j);
            const float sq = v * v;
            ss = ss + sq;
        }
        const float inv = 1.0f / std::sqrt(ss / static_cast<float>(cols) + eps);
        for (int j = 0; j < cols; ++j) {
            const float scaled = value(j) * inv;
            out[base + j] = scaled * weight[j];
        }
    }
    return out;
}

namespace {

const char kTuneRmsnormF32[] = "rmsnorm:f32";
const char kTuneRmsnormBf16[] = "rmsnorm:bf16";

// One block per row. Each thread strides the row by BLOCK, the squares are summed by warp
// shuffles and one float per warp in shared memory; the row is read again for the output
// instead of being cached, so any cols works with any block size.
template <class T, int BLOCK>
__global__ void __launch_bounds__(BLOCK)
    rmsnorm_kernel(const T* __restrict__ x, const T* __restrict__ residual, const float* __restrict__ weight,
                   T* __restrict__ out, int cols, float eps) {
    KALPORIN_SHARED(float, shared, [BLOCK / 32]);
    const long long row = static_cast<long long>(blockIdx.x) * cols;
    const T* xr = x + row;
    const T* rr = residual != nullptr ? residual + row : nullptr;
    T* outr = out + row;
    const unsigned t = threadIdx.x;
    const unsigned n = static_cast<unsigned>(cols);

    float ss = 0.0f;
    for (unsigned i = t; i < n; i += BLOCK) {
        const float v = load_float(xr + i) + (rr != nullptr ? load_float(rr + i) : 0.0f);
        ss = fmaf(v, v, ss);
    }
    const float total = block_sum<BLOCK>(ss, shared);
    const float inv = rsqrtf(total / static_cast<float>(cols) + eps);
    for (unsigned i = t; i < n; i += BLOCK) {
        const float v = load_float(xr + i) + (rr != nullptr ? load_float(rr + i) : 0.0f);
        outr[i] = from_float<T>(__ldg(weight + i) * (inv * v));
    }
}

template <class T>
void enqueue_rmsnorm(int block, const T* x, const T* residual, const float* weight, T* out, int rows, int cols,
                     float eps, cudaStream_t stream) {
    with_row_block(block, [&](auto b) {
        constexpr int B = decltype(b)::value;
        KALPORIN_LAUNCH(dim3(rows), dim3(B), 0, stream, rmsnorm_kernel<T, B>)(x, residual, weight, out, cols, eps);
    });
}

template <class T>
int rmsnorm_pick_block(const char* name, const T* x, const T* residual, const float* weight, T* out, int rows,
                       int cols, float eps, cudaStream_t stream) {
    const std::size_t bytes = static_cast<std::size_t>(rows) * cols * sizeof(T);
    TuningOutput tuning_out(out, bytes, {{x, bytes}, {residual, bytes}, {weight, cols * sizeof(float)}});
    auto launch = [&](int b) {
        enqueue_rmsnorm(b, x, residual, weight, tuning_out.get<T>(), rows, cols, eps, stream);
        check_launch("rmsnorm kernel launch");
    };
    return tune_block_size(name, rows, cols, 1, 1024, launch, stream);
}

template <class T>
void rmsnorm_launch_t(const char* name, const T* x, const float* weight, const T* residual, T* out, int rows,
                      int cols, float eps, cudaStream_t stream) {
    if (rows <= 0 || cols <= 0) return;
    const int block = stream_is_capturing(stream)
                          ? kDefaultRowBlock
                          : rmsnorm_pick_block(name, x, residual, weight, out, rows, cols, eps, stream);
    enqueue_rmsnorm(block, x, residual, weight, out, rows, cols, eps, stream);
    check_launch("rmsnorm kernel launch");
}

}  // namespace

void rmsnorm_launch(const float* x, const float* weight, const float* residual, float* out, int rows, int cols,
                    float eps, cudaStream_t stream) {
    rmsnorm_launch_t(kTuneRmsnormF32, x, weight, residual, out, rows, cols, eps, stream);
}

void rmsnorm_launch_bf16(const __nv_bfloat16* x, const float* weight, const __nv_bfloat16* residual,
                         __nv_bfloat16* out, int rows, int cols, float eps, cudaStream_t stream) {
    rmsnorm_launch_t(kTuneRmsnormBf16, x, weight, residual, out, rows, cols, eps, stream);
}

}  // namespace kalporin
