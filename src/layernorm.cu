// Layer normalization: CPU reference, the block-per-row kernel in its four block sizes, and
// the float32 / bf16 launchers with their tuned block choice.
#include "kalporin/layernorm.h"

#include <cmath>
#include <stdexcept>

#include "kalporin/autotune.h"
#include "kalporin/device_common.h"
#include "kalporin/kalporin.h"

namespace kalporin {

void check_layernorm_args(const std::vector<float>& x, const std::vector<float>& weight,
                          const std::vector<float>& bias, int rows, int cols) {
    if (rows < 0 || cols <= 0) throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
    if (static_cast<long long>(x.size()) != static_cast<long long>(rows) * cols) {
        throw std::invalid_argument("x.size() must equal rows * cols");
    }
    if (static_cast<long long>(weight.size()) != cols || static_cast<long long>(bias.size()) != cols) {
        throw std::invalid_argument("weight and bias must have length cols");
    }
}

std::vector<float> layernorm_cpu(const std::vector<float>& x, const std::vector<float>& weight,
                                 const std::vector<float>& bias, int rows, int cols, float eps) {
    check_layernorm_args(x, weight, bias, rows, cols);
    std::vector<float> out(x.size(), 0.0f);
    const float n = static_cast<float>(cols);
    for (int r = 0; r < rows; ++r) {
        const float* xr = x.data() + static_cast<std::size_t>(r) * cols;
        float* outr = out.data() + static_cast<std::size_t>(r) * cols;
        float sum = 0.0f;
        for (int j = 0; j < cols; ++j) sum = sum + xr[j];
        const float mean = sum / n;
        // The variance from the deviations, never as mean(x^2) - mean^2, which cancels badly
        // for rows with a large common offset.
        float var = 0.0f;
        for (int j = 0; j < cols; ++j) {
            const float d = xr[j] - mean;
            const float sq = d * d;
            var = var + sq;
        }
        var = var / n;
        const float inv = 1.0f / std::sqrt(var + eps);
        for (int j = 0; j < cols; ++j) {
            const float scaled = (xr[j] - mean) * inv;
            outr[j] = scaled * weight[j] + bias[j];
        }
    }
    return out;
}

namespace {

const char kTuneLayernormF32[] = "layernorm:f32";
const char kTuneLayernormBf16[] = "layernorm:bf16";

// One block per row, threads striding the row by BLOCK. Three passes over x in global memory
// (sum, squared deviations, output), so any cols works with any block size; both reductions
// share one float per warp of shared memory.
template <class T, int BLOCK>
__global__ void __launch_bounds__(BLOCK)
    layernorm_kernel(const T* __restrict__ x, const float* __restrict__ weight, const float* __restrict__ bias,
                     T* __restrict__ out, int cols, float eps) {
    KALPORIN_SHARED(float, shared, [BLOCK / 32]);
    const long long row = static_cast<long long>(blockIdx.x) * cols;
    const T* xr = x + row;
    T* outr = out + row;
    const unsigned t = threadIdx.x;
    const unsigned n = static_cast<unsigned>(cols);

    float s = 0.0f;
    for (unsigned i = t; i < n; i += BLOCK) s += load_float(xr + i);
    const float mean = block_sum<BLOCK>(s, shared) / static_cast<float>(cols);
    __syncthreads();  // every thread has read the mean before warp 0 reuses shared[0]

    float q = 0.0f;
    for (unsigned i = t; i < n; i += BLOCK) {
        const float d = load_float(xr + i) - mean;
        q = fmaf(d, d, q);
    }
    const float var = block_sum<BLOCK>(q, shared) / static_cast<float>(cols);
    const float inv = rsqrtf(var + eps);

    for (unsigned i = t; i < n; i += BLOCK) {
        const float scaled = inv * (load_float(xr + i) - mean);
        outr[i] = from_float<T>(fmaf(__ldg(weight + i), scaled, __ldg(bias + i)));
    }
}

template <class T>
void enqueue_layernorm(int block, const T* x, const float* weight, const float* bias, T* out, int rows, int cols,
                       float eps, cudaStream_t stream) {
    with_row_block(block, [&](auto b) {
        constexpr int B = decltype(b)::value;
        KALPORIN_LAUNCH(dim3(rows), dim3(B), 0, stream, layernorm_kernel<T, B>)(x, weight, bias, out, cols, eps);
    });
}

template <class T>
int layernorm_pick_block(const char* name, const T* x, const float* weight, const float* bias, T* out, int rows,
                         int cols, float eps, cudaStream_t stream) {
    const std::size_t bytes = static_cast<std::size_t>(rows) * cols * sizeof(T);
    const std::size_t vector_bytes = static_cast<std::size_t>(cols) * sizeof(float);
    TuningOutput tuning_out(out, bytes, {{x, bytes}, {weight, vector_bytes}, {bias, vector_bytes}});
    auto launch = [&](int b) {
        enqueue_layernorm(b, x, weight, bias, tuning_out.get<T>(), rows, cols, eps, stream);
        check_launch("layernorm kernel launch");
    };
    return tune_block_size(name, rows, cols, 1, 1024, launch, stream);
}

template <class T>
void layernorm_launch_t(const char* name, const T* x, const float* weight, const float* bias, T* out, int rows,
                        int cols, float eps, cudaStream_t stream) {
    if (rows <= 0 || cols <= 0) return;
    const int block = stream_is_capturing(stream)
                          ? kDefaultRowBlock
                          : layernorm_pick_block(name, x, weight, bias, out, rows, cols, eps, stream);
    enqueue_layernorm(block, x, weight, bias, out, rows, cols, eps, stream);
    check_launch("layernorm kernel launch");
}

}  // namespace

void layernorm_launch(const float* x, const float* weight, const float* bias, float* out, int rows, int cols,
                      float eps, cudaStream_t stream) {
    layernorm_launch_t(kTuneLayernormF32, x, weight, bias, out, rows, cols, eps, stream);
}

void layernorm_launch_bf16(const __nv_bfloat16* x, const float* weight, const float* bias, __nv_bfloat16* out,
                           int rows, int cols, float eps, cudaStream_t stream) {
    layernorm_launch_t(kTuneLayernormBf16, x, weight, bias, out, rows, cols, eps, stream);
}

}  // namespace kalporin
