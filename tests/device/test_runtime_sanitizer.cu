// Under AddressSanitizer an out-of-bounds write of a kernel into cudaMalloc'd memory is caught.
#include "test_runtime_support.h"

namespace runtime_sanitizer_test {

__global__ void overrun_kernel(int* data, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    data[i] = i;  // no bounds check: the last thread writes data[n]
    (void)n;
}

#if defined(__SANITIZE_ADDRESS__)
using RuntimeSanitizerDeathTest = EmulatorTest;

TEST_F(RuntimeSanitizerDeathTest, AKernelWritingPastACudaMallocBufferIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            int* data = nullptr;
            cudaMalloc(&data, 63 * sizeof(int));
            KALPORIN_LAUNCH(2, 32, 0, 0, overrun_kernel)(data, 63);
            cudaDeviceSynchronize();
        },
        "AddressSanitizer: heap-buffer-overflow");
}
#endif

}  // namespace runtime_sanitizer_test
