// Rotary position embedding: CPU references (angles in double), the one-thread-per-pair
// kernels for interleaved and half-split pairs, and their float32 / bf16 launchers.
#include "kalporin/rope.h"

#include <climits>
#include <cmath>
#include <stdexcept>

#include "kalporin/device_common.h"
#include "kalporin/kalporin.h"

namespace kalporin {

void check_rope_args(const std::vector<float>& q, const std::vector<float>* k, int seq, int dim, int pos_offset) {
    if (seq < 0 || dim <= 0) throw std::invalid_argument("seq must be >= 0 and dim must be > 0");
    if (dim % 2 != 0) throw std::invalid_argument("dim must be even (RoPE pairs elements)");
    if (pos_offset < 0) throw std::invalid_argument("pos_offset must be >= 0");
    if (static_cast<long long>(pos_offset) + seq > kRopePositionLimit) {
        throw std::invalid_argument("pos_offset + seq must be <= 2^31");
    }
    if (static_cast<long long>(q.size()) != static_cast<long long>(seq) * dim) {
        throw std::invalid_argument("q.size() must equal seq * dim");
    }
    if (k != nullptr && k->size() != q.size()) throw std::invalid_argument("k.size() must equal q.size()");
}

namespace {

// Element indices of pair p within a row of `dim` elements.
struct InterleavedPairs {
    static int first(int p, int /*dim*/) { return 2 * p; }
    static int second(int p, int /*dim*/) { return 2 * p + 1; }
};
struct HalfSplitPairs {
    static int first(int p, int /*dim*/) { return p; }
    static int second(int p, int dim) { return p + dim / 2; }
};

template <class Pairs>
std::vector<float> rotate_cpu(const std::vector<float>& x, int seq, int dim, float theta, int pos_offset) {
    std::vector<float> out(x.size());
    const int half = dim / 2;
    for (int s = 0; s < seq; ++s) {
        const std::size_t base = static_cast<std::size_t>(s) * dim;
        for (int p = 0; p < half; ++p) {
            const double e = static_cast<double>(p) * -2.0 / static_cast<double>(dim);
            const double inv = std::pow(static_cast<double>(theta), e);
            const double a = inv * static_cast<double>(s + pos_offset);
            const double sn = std::sin(a);
            const double cs = std::cos(a);
            const std::size_t i0 = base + Pairs::first(p, dim);
            const std::size_t i1 = base + Pairs::second(p, dim);
            const double x0 = x[i0];
            const double x1 = x[i1];
            out[i0] = static_cast<float>(x0 * cs - x1 * sn);
            out[i1] = static_cast<float>(x0 * sn + x1 * cs);
        }
    }
    return out;
}

template <class Pairs>
std::pair<std::vector<float>, std::vector<float>> rope_cpu_t(const std::vector<float>& q,
                                                             const std::vector<float>* k, int seq, int dim,
                                                             float theta, int pos_offset) {
    check_rope_args(q, k, seq, dim, pos_offset);
    std::vector<float> k_out;
    if (k != nullptr) k_out = rotate_cpu<Pairs>(*k, seq, dim, theta, pos_offset);
    std::vector<float> q_out = rotate_cpu<Pairs>(q, seq, dim, theta, pos_offset);
    return {std::move(q_out), std::move(k_out)};
}

// Rotates pair (x0, x1) of row s in place of `out` by position * theta^(-2p / dim). Each thread
// reads its two elements before writing them, so `in` may be `out` (no read-only loads here).
template <class T>
__device__ __forceinline__ void rotate_pair(const T* in, T* out, long long i0, long long i1, int s, int p, int dim,
                                            float theta, int pos_offset) {
    const float l = log2f(theta);
    const float e = (static_cast<float>(p) * -2.0f) / static_cast<float>(dim);
    const float inv = fast_exp2(e * l);
    // The position in 64 bits: a raw launch whose positions pass 2^31 gets their true angle,
    // not a wrapped one.
    const float a = inv * static_cast<float>(static_cast<long long>(s) + pos_offset);
    float sn;
    float cs;
    sincosf(a, &sn, &cs);
    const float x0 = to_float(in[i0]);
    const float x1 = to_float(in[i1]);
    const float out0 = x0 * cs - x1 * sn;
    const float out1 = fmaf(x0, sn, x1 * cs);
    out[i0] = from_float<T>(out0);
    out[i1] = from_float<T>(out1);
}

// Interleaved pairs (2p, 2p + 1), one thread per pair.
template <class T>
__global__ void __launch_bounds__(256)
    rope_kernel(const T* in, T* out, int seq, int dim, float theta, int pos_offset) {
    const int idx = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    const int half = dim / 2;
    if (idx >= half * seq) return;
    const int s = idx / half;
    const int p = idx - s * half;
    const long long row = static_cast<long long>(s) * dim;
    rotate_pair(in, out, row + 2 * p, row + 2 * p + 1, s, p, dim, theta, pos_offset);
}

// Half-split pairs (p, p + dim / 2), one thread per pair.
template <class T>
__global__ void __launch_bounds__(256)
    rope_neox_kernel(const T* in, T* out, int seq, int dim, float theta, int pos_offset) {
    const int idx = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    const int half = dim / 2;
    if (idx >= half * seq) return;
    const int s = idx / half;
    const int p = idx - s * half;
    const long long row = static_cast<long long>(s) * dim;
    rotate_pair(in, out, row + p, row + p + half, s, p, dim, theta, pos_offset);
}

constexpr int kRopeBlock = 256;

// Blocks for seq * (dim / 2) pairs. The kernels index pairs with 32-bit ints, so a launch of
// 2^31 - 256 pairs or more is refused instead of wrapping its indices.
int rope_grid(int seq, int dim) {
    const long long pairs = static_cast<long long>(seq) * (dim >> 1);
    if (pairs + kRopeBlock - 1 > INT_MAX) throw std::invalid_argument("seq * (dim / 2) must be below 2^31 - 255");
    return static_cast<int>((pairs + kRopeBlock - 1) >> 8);
}

}  // namespace

std::pair<std::vector<float>, std::vector<float>> rope_cpu(const std::vector<float>& q, const std::vector<float>* k,
                                                           int seq, int dim, float theta, int pos_offset) {
    return rope_cpu_t<InterleavedPairs>(q, k, seq, dim, theta, pos_offset);
}

std::pair<std::vector<float>, std::vector<float>> rope_neox_cpu(const std::vector<float>& q,
                                                                const std::vector<float>* k, int seq, int dim,
                                                                float theta, int pos_offset) {
    return rope_cpu_t<HalfSplitPairs>(q, k, seq, dim, theta, pos_offset);
}

void rope_launch(const float* in, float* out, int seq, int dim, float theta, int pos_offset, cudaStream_t stream) {
    if (seq <= 0 || dim <= 0) return;
    KALPORIN_LAUNCH(dim3(rope_grid(seq, dim)), dim3(kRopeBlock), 0, stream, rope_kernel<float>)(
        in, out, seq, dim, theta, pos_offset);
    check_launch("rope kernel launch");
}

void rope_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int seq, int dim, float theta, int pos_offset,
                      cudaStream_t stream) {
    if (seq <= 0 || dim <= 0) return;
    KALPORIN_LAUNCH(dim3(rope_grid(seq, dim)), dim3(kRopeBlock), 0, stream, rope_kernel<__nv_bfloat16>)(
        in, out, seq, dim, theta, pos_offset);
    check_launch("rope bf16 kernel launch");
}

void rope_neox_launch(const float* in, float* out, int seq, int dim, float theta, int pos_offset,
                      cudaStream_t stream) {
    if (seq <= 0 || dim <= 0) return;
    KALPORIN_LAUNCH(dim3(rope_grid(seq, dim)), dim3(kRopeBlock), 0, stream, rope_neox_kernel<float>)(
        in, out, seq, dim, theta, pos_offset);
    check_launch("rope_neox kernel launch");
}

void rope_neox_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int seq, int dim, float theta,
                           int pos_offset, cudaStream_t stream) {
    if (seq <= 0 || dim <= 0) return;
    KALPORIN_LAUNCH(dim3(rope_grid(seq, dim)), dim3(kRopeBlock), 0, stream, rope_neox_kernel<__nv_bfloat16>)(
        in, out, seq, dim, theta, pos_offset);
    check_launch("rope_neox bf16 kernel launch");
}

}  // namespace kalporin
