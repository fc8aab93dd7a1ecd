// Error reporting of the emulated runtime: the per-thread last error, the runtime's texts,
// and injected failures.
#include <cstring>
#include <thread>

#include "test_runtime_support.h"

namespace runtime_errors_test {

__global__ void store_kernel(int* out, int value) { out[threadIdx.x] = value; }

using RuntimeErrors = EmulatorTest;

TEST_F(RuntimeErrors, TextsAreTheRuntimes) {
    struct Case {
        cudaError_t error;
        const char* text;
    };
    const Case cases[] = {
        {cudaSuccess, "no error"},
        {cudaErrorInvalidValue, "invalid argument"},
        {cudaErrorMemoryAllocation, "out of memory"},
        {cudaErrorInvalidConfiguration, "invalid configuration argument"},
        {cudaErrorInvalidResourceHandle, "invalid resource handle"},
        {cudaErrorNotReady, "device not ready"},
        {cudaErrorLaunchFailure, "unspecified launch failure"},
        {cudaErrorLaunchOutOfResources, "too many resources requested for launch"},
        {cudaErrorNoDevice, "no CUDA-capable device is detected"},
        {cudaErrorStreamCaptureUnsupported, "operation not permitted when stream is capturing"},
        {cudaErrorStreamCaptureInvalidated, "operation failed due to a previous error during capture"},
        {static_cast<cudaError_t>(12345), "unrecognized error code"},
    };
    for (const Case& c : cases) EXPECT_STREQ(cudaGetErrorString(c.error), c.text) << c.error;
    EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidValue), "cudaErrorInvalidValue");
}

TEST_F(RuntimeErrors, TheLastErrorIsPerThreadAndClearedWhenRead) {
    EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaFree(reinterpret_cast<void*>(0x1234)), cudaErrorInvalidValue);
    std::thread([] { EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "another thread's error"; }).join();
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue) << "the most recent failure";
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue) << "peeking does not clear it";
    int count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "a success does not clear it";
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(RuntimeErrors, InjectedFailuresRecordTheErrorAndDoNothingElse) {
    int host[32] = {};
    const int ones[32] = {1, 1, 1, 1};

    kalporin_emu_fail_next("cudaMalloc", 2, cudaErrorMemoryAllocation);
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorMemoryAllocation);
    EXPECT_EQ(p, reinterpret_cast<void*>(0x1)) << "not even the output is touched";
    EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorMemoryAllocation);
    EXPECT_EQ(kalporin_emu_live_allocation_count(), 0u);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess) << "only the next two calls fail";
    EXPECT_EQ(cudaFree(p), cudaSuccess);

    kalporin_emu_fail_next("cudaMemcpy", 1, cudaErrorUnknown);
    EXPECT_EQ(cudaMemcpy(host, ones, sizeof ones, cudaMemcpyHostToDevice), cudaErrorUnknown);
    EXPECT_EQ(host[0], 0);

    const unsigned long long launches = kalporin_emu_kernel_launch_count();
    kalporin_emu_fail_next("cudaLaunchKernel", 1, cudaErrorLaunchOutOfResources);
    KALPORIN_LAUNCH(1, 32, 0, 0, store_kernel)(host, 7);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
    EXPECT_EQ(kalporin_emu_kernel_launch_count(), launches);
    EXPECT_EQ(host[0], 0);

    kalporin_emu_fail_next("cudaEventCreate", 1, cudaErrorMemoryAllocation);
    cudaEvent_t event = nullptr;
    EXPECT_EQ(cudaEventCreate(&event), cudaErrorMemoryAllocation);
    EXPECT_EQ(event, nullptr);

    kalporin_emu_fail_next("cudaFuncSetAttribute", 1, cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaFuncSetAttribute(store_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 65536),
              cudaErrorInvalidDeviceFunction);
    KALPORIN_LAUNCH(1, 1, 65536, 0, store_kernel)(host, 7);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "the limit was not raised";

    kalporin_emu_fail_next("cudaStreamIsCapturing", 1, cudaErrorNotSupported);
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusActive;
    EXPECT_EQ(cudaStreamIsCapturing(0, &status), cudaErrorNotSupported);
    EXPECT_EQ(status, cudaStreamCaptureStatusActive);

    kalporin_emu_fail_next("cudaMemcpy", 5, cudaErrorUnknown);
    kalporin_emu_clear_failures();
    EXPECT_EQ(cudaMemcpy(host, ones, sizeof ones, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(host[0], 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNotSupported);
}

}  // namespace runtime_errors_test
