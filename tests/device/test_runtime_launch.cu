// Kernel launches on the emulated device: the device's limits, arguments, streams and
// launches from several host threads.
#include <thread>
#include <vector>

#include "test_runtime_support.h"

namespace runtime_launch_test {

__global__ void fill_kernel(int* out, int value) {
    KALPORIN_DYNAMIC_SHARED(unsigned char, scratch);
    (void)scratch;
    atomicAdd(out, value);
}

using RuntimeLaunch = EmulatorTest;

TEST_F(RuntimeLaunch, ConfigurationsBeyondTheDeviceLimitsAreRejectedAndRunNothing) {
    struct Case {
        dim3 grid, block;
        size_t shared;
        cudaError_t error;
    };
    const Case cases[] = {
        {dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(64, 32), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
        {dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
        {dim3(1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
        {dim3(1, 1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue},
        // The largest valid ones run.
        {dim3(1), dim3(1024), 48 * 1024, cudaSuccess},
        {dim3(1, 65535, 1), dim3(1), 0, cudaSuccess},
        {dim3(2), dim3(16, 1, 64), 0, cudaSuccess},
    };
    const char* texts[] = {"invalid configuration argument", "invalid argument"};
    for (const Case& c : cases) {
        int sum = 0;
        const unsigned long long launches = kalporin_emu_kernel_launch_count();
        KALPORIN_LAUNCH(c.grid, c.block, c.shared, 0, fill_kernel)(&sum, 1);
        const cudaError_t e = cudaGetLastError();
        EXPECT_EQ(e, c.error) << c.grid.y << " " << c.block.x << " " << c.shared;
        if (c.error == cudaSuccess) {
            EXPECT_EQ(sum, static_cast<int>(c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z));
            continue;
        }
        EXPECT_STREQ(cudaGetErrorString(e), texts[c.error == cudaErrorInvalidValue]);
        EXPECT_EQ(sum, 0);
        EXPECT_EQ(kalporin_emu_kernel_launch_count(), launches);
    }
}

__global__ void big_shared_kernel(int* out, int bytes) {
    KALPORIN_DYNAMIC_SHARED(unsigned char, area);
    for (int i = threadIdx.x; i < bytes; i += blockDim.x) area[i] = static_cast<unsigned char>(i);
    __syncthreads();
    if (threadIdx.x == 0) *out = area[bytes - 1];
}

TEST_F(RuntimeLaunch, DynamicSharedMemoryAboveFortyEightKibNeedsTheKernelsLimitRaised) {
    int out = 0;
    ASSERT_EQ(cudaFuncSetAttribute(big_shared_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 48 * 1024),
              cudaSuccess);
    KALPORIN_LAUNCH(1, 128, 48 * 1024 + 1, 0, big_shared_kernel)(&out, 48 * 1024 + 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

    EXPECT_EQ(cudaFuncSetAttribute(big_shared_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 101377),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    ASSERT_EQ(cudaFuncSetAttribute(big_shared_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 101376),
              cudaSuccess);
    KALPORIN_LAUNCH(1, 128, 101376, 0, big_shared_kernel)(&out, 101376);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out, (101376 - 1) % 256);
    KALPORIN_LAUNCH(1, 128, 101377, 0, big_shared_kernel)(&out, 101377);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // The limit is per kernel.
    KALPORIN_LAUNCH(1, 32, 48 * 1024 + 1, 0, fill_kernel)(&out, 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

struct Params {
    int base;
    int scratch[4];
};

// Every thread changes its own copy of the arguments.
__global__ void own_copies_kernel(Params p, float scale, int* out) {
    p.base += static_cast<int>(threadIdx.x);
    p.scratch[threadIdx.x % 4] += 1;
    __syncthreads();
    out[threadIdx.x] = p.base + p.scratch[0] + static_cast<int>(scale * 10);
}

TEST_F(RuntimeLaunch, EveryThreadReceivesItsOwnCopyOfTheConvertedArguments) {
    std::vector<int> out(64);
    Params p{100, {1000, 0, 0, 0}};
    KALPORIN_LAUNCH(1, 64, 0, 0, own_copies_kernel)(p, 2, out.data());  // 2: an int for a float parameter
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int t = 0; t < 64; ++t) EXPECT_EQ(out[t], 100 + t + 1000 + (t % 4 == 0) + 20) << t;
    EXPECT_EQ(p.base, 100);
}

TEST_F(RuntimeLaunch, StreamsMustBeValid) {
    int sum = 0;
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    KALPORIN_LAUNCH(2, 32, 0, stream, fill_kernel)(&sum, 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(sum, 64) << "work on a stream runs at once";
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);

    KALPORIN_LAUNCH(2, 32, 0, stream, fill_kernel)(&sum, 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(sum, 64);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(0x7777)), cudaErrorInvalidResourceHandle);
}

TEST_F(RuntimeLaunch, HostThreadsCanLaunchConcurrently) {
    kalporin_emu_set_worker_threads(4);
    int sum = 0;
    std::vector<std::thread> threads;
    for (int h = 0; h < 4; ++h) {
        threads.emplace_back([&sum] {
            cudaStream_t stream = nullptr;
            ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
            for (int i = 0; i < 25; ++i) KALPORIN_LAUNCH(3, 64, 0, stream, fill_kernel)(&sum, 1);
            EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
            EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(sum, 4 * 25 * 3 * 64);
}

TEST_F(RuntimeLaunch, TheDeviceReportsAnSm80ClassGpu) {
    struct Case {
        cudaDeviceAttr attr;
        int value;
    };
    const Case cases[] = {{cudaDevAttrMaxThreadsPerBlock, 1024},
                          {cudaDevAttrMaxSharedMemoryPerBlock, 49152},
                          {cudaDevAttrMaxSharedMemoryPerBlockOptin, 101376},
                          {cudaDevAttrWarpSize, 32},
                          {cudaDevAttrMultiProcessorCount, 108}};
    for (const Case& c : cases) {
        int value = 0;
        EXPECT_EQ(cudaDeviceGetAttribute(&value, c.attr, 0), cudaSuccess);
        EXPECT_EQ(value, c.value) << c.attr;
    }
    kalporin_emu_set_multiprocessor_count(46);
    int sms = 0;
    EXPECT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    EXPECT_EQ(sms, 46);
    EXPECT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice);
    int count = 0, device = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(device, 0);
}

}  // namespace runtime_launch_test
