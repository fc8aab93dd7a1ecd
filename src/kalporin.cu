// cuda_available: whether the CUDA runtime can see a device at all; and axpy,
// out[i] = in[i] * a + b, with its CPU reference and launcher.
#include "kalporin/kalporin.h"

#include "kalporin/activations.h"
#include "kalporin_device/device.h"

namespace kalporin {

// Any failing query (no driver, no device, a driver older than the runtime) means false;
// nothing is raised and no other runtime call is made.
bool cuda_available() {
    int count = 0;
    return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}

// The product is rounded before b is added (the device fuses the two into one rounding).
std::vector<float> axpy_cpu(const std::vector<float>& x, float a, float b) {
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float product = x[i] * a;
        out[i] = product + b;
    }
    return out;
}

// b is a scalar offset, not a second array: out is only written. One thread per element,
// 32-bit index; the launcher keeps each launch within kScalarChunk elements.
__global__ void axpy_kernel(const float* in, float* out, float a, float b, int n) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    out[i] = fmaf(in[i], a, b);
}

void axpy_launch(const float* in, float* out, long long n, float a, float b, cudaStream_t stream) {
    if (n <= 0) return;
    for_each_scalar_chunk(n, [&](long long first, int count) {
        KALPORIN_LAUNCH(elementwise_grid(count), dim3(kElementwiseThreads), 0, stream, axpy_kernel)(
            in + first, out + first, a, b, count);
    });
    check_launch("axpy kernel launch");
}

}  // namespace kalporin
