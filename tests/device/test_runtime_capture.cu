// Stream capture and graph replay on the emulated runtime.
#include <thread>
#include <vector>

#include "test_runtime_support.h"

namespace runtime_capture_test {

__global__ void scale_kernel(const float* in, float* out, float factor, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = in[i] * factor;
}

__global__ void trap_kernel() { __trap(); }

// Each block counts itself in `state[0]`.
__global__ void count_blocks_kernel(unsigned* state) {
    if (threadIdx.x == 0) atomicAdd(&state[0], 1u);
}

// Counts in `state[1]` a count of blocks that is not `blocks`: another launch changed it meanwhile.
__global__ void check_count_kernel(unsigned* state, unsigned blocks) {
    if (atomicAdd(&state[0], 0u) != blocks) atomicAdd(&state[1], 1u);
}

class RuntimeCapture : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    }
    void TearDown() override {
        cudaStreamCaptureStatus status;
        if (cudaStreamIsCapturing(stream, &status) == cudaSuccess && status != cudaStreamCaptureStatusNone) {
            cudaGraph_t graph = nullptr;
            (void)cudaStreamEndCapture(stream, &graph);
            if (graph != nullptr) (void)cudaGraphDestroy(graph);
        }
        EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
        EmulatorTest::TearDown();
    }
    cudaStream_t stream = nullptr;
};

TEST_F(RuntimeCapture, AReplayUsesTheCapturedArgumentsAndTodaysMemory) {
    const int n = 300;
    std::vector<float> staging(n, 1.0f), out(n, 0.0f);
    float* in = nullptr;
    ASSERT_EQ(cudaMalloc(&in, n * sizeof(float)), cudaSuccess);
    cudaEvent_t start, stop;
    ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);

    const unsigned long long launches = kalporin_emu_kernel_launch_count();
    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
    float factor = 3.0f;
    EXPECT_EQ(cudaEventRecord(start, stream), cudaSuccess);
    EXPECT_EQ(cudaMemcpyAsync(in, staging.data(), n * sizeof(float), cudaMemcpyHostToDevice, stream), cudaSuccess);
    KALPORIN_LAUNCH(3, 128, 0, stream, scale_kernel)(in, out.data(), factor, n);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(out.data(), 0, sizeof(float), stream), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(stop, stream), cudaSuccess);
    factor = 100.0f;  // too late: the launch took its arguments by value
    cudaStreamCaptureStatus status;
    EXPECT_EQ(cudaStreamIsCapturing(stream, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusActive);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(kalporin_emu_kernel_launch_count(), launches) << "captured work does not run";
    EXPECT_EQ(out[1], 0.0f);
    float ms = 0;
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle) << "not recorded yet";

    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess) << "the executable graph keeps what it needs";
    for (float value : {2.0f, -5.0f}) {
        std::fill(staging.begin(), staging.end(), value);
        ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        EXPECT_EQ(out[0], 0.0f) << "the memset node ran after the kernel";
        for (int i = 1; i < n; ++i) ASSERT_EQ(out[i], value * 3.0f) << i;
    }
    EXPECT_EQ(kalporin_emu_kernel_launch_count(), launches + 2);
    // Recorded in a capture, an event marks a point of it for other streams to wait on; the
    // graph does not record it when it runs.
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventQuery(stop), cudaSuccess);

    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
    EXPECT_EQ(cudaFree(in), cudaSuccess);
}

TEST_F(RuntimeCapture, AGraphLaunchedIntoACaptureBecomesANode) {
    std::vector<float> in(32, 2.0f), out(32, 0.0f);
    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    KALPORIN_LAUNCH(1, 32, 0, stream, scale_kernel)(in.data(), out.data(), 2.0f, 32);
    cudaGraph_t inner = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(stream, &inner), cudaSuccess);
    cudaGraphExec_t inner_exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&inner_exec, inner), cudaSuccess);

    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
    EXPECT_EQ(cudaGraphLaunch(inner_exec, stream), cudaSuccess);
    KALPORIN_LAUNCH(1, 32, 0, stream, scale_kernel)(out.data(), out.data(), 10.0f, 32);
    cudaGraph_t outer = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(stream, &outer), cudaSuccess);
    EXPECT_EQ(out[0], 0.0f);
    cudaGraphExec_t outer_exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&outer_exec, outer), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(outer_exec, stream), cudaSuccess);
    EXPECT_EQ(out[31], 40.0f);
    for (cudaGraphExec_t e : {inner_exec, outer_exec}) EXPECT_EQ(cudaGraphExecDestroy(e), cudaSuccess);
    for (cudaGraph_t g : {inner, outer}) EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
}

TEST_F(RuntimeCapture, ASynchronousCallDuringCaptureIsRefusedAndInvalidatesIt) {
    enum Call { malloc_call, memset_call, memcpy_call, device_sync, stream_sync, legacy_stream_sync };
    for (Call call : {malloc_call, memset_call, memcpy_call, device_sync, stream_sync, legacy_stream_sync}) {
        int host = 0, value = 1;
        void* p = nullptr;
        ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
        cudaError_t e = cudaSuccess;
        switch (call) {
            case malloc_call: e = cudaMalloc(&p, 16); break;
            case memset_call: e = cudaMemset(&host, 1, sizeof host); break;
            case memcpy_call: e = cudaMemcpy(&host, &value, sizeof host, cudaMemcpyHostToHost); break;
            case device_sync: e = cudaDeviceSynchronize(); break;
            case stream_sync: e = cudaStreamSynchronize(stream); break;
            case legacy_stream_sync: e = cudaStreamSynchronize(0); break;
        }
        EXPECT_EQ(e, cudaErrorStreamCaptureUnsupported) << call;
        EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "operation not permitted when stream is capturing");
        EXPECT_EQ(host, 0) << "refused calls do nothing";
        EXPECT_EQ(p, nullptr);

        cudaStreamCaptureStatus status;
        EXPECT_EQ(cudaStreamIsCapturing(stream, &status), cudaSuccess);
        EXPECT_EQ(status, cudaStreamCaptureStatusInvalidated);
        std::vector<float> buf(32, 1.0f);
        KALPORIN_LAUNCH(1, 32, 0, stream, scale_kernel)(buf.data(), buf.data(), 2.0f, 32);
        EXPECT_EQ(cudaGetLastError(), cudaErrorStreamCaptureInvalidated);
        EXPECT_EQ(cudaMemcpyAsync(&host, &value, sizeof host, cudaMemcpyHostToHost, stream),
                  cudaErrorStreamCaptureInvalidated);
        EXPECT_EQ(buf[0], 1.0f);
        cudaGraph_t graph = reinterpret_cast<cudaGraph_t>(0x1);
        EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureInvalidated);
        EXPECT_EQ(graph, nullptr);
        EXPECT_EQ(cudaStreamIsCapturing(stream, &status), cudaSuccess);
        EXPECT_EQ(status, cudaStreamCaptureStatusNone);
        KALPORIN_LAUNCH(1, 32, 0, stream, scale_kernel)(buf.data(), buf.data(), 2.0f, 32);
        EXPECT_EQ(buf[0], 2.0f) << "the stream runs work again";
    }
}

TEST_F(RuntimeCapture, ARelaxedCaptureOrAnotherThreadMayStillAllocate) {
    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeRelaxed), cudaSuccess);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 16), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);

    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    std::thread([] {
        void* q = nullptr;
        EXPECT_EQ(cudaMalloc(&q, 16), cudaSuccess);
        EXPECT_EQ(cudaFree(q), cudaSuccess);
    }).join();
    std::thread([this] {
        cudaGraph_t g = nullptr;
        EXPECT_EQ(cudaStreamEndCapture(stream, &g), cudaErrorStreamCaptureWrongThread);
    }).join();
    cudaStreamCaptureStatus status;
    EXPECT_EQ(cudaStreamIsCapturing(stream, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusActive);
}

TEST_F(RuntimeCapture, MisusedCapturesAndGraphHandlesAreErrorsNotCrashes) {
    EXPECT_EQ(cudaStreamBeginCapture(0, cudaStreamCaptureModeGlobal), cudaErrorStreamCaptureUnsupported);
    cudaGraph_t graph = nullptr;
    EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaErrorIllegalState);
    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
    EXPECT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaErrorIllegalState);
    ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaErrorInvalidResourceHandle);

    cudaGraphExec_t exec = nullptr;
    EXPECT_EQ(cudaGraphInstantiate(&exec, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGraphInstantiate(&exec, graph), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGraphLaunch(nullptr, stream), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGraphExecDestroy(nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGraphDestroy(nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamEndCapture(stream, nullptr), cudaErrorInvalidValue);
}

TEST_F(RuntimeCapture, AFaultInAGraphStopsItsLaterNodes) {
    int* pinned = nullptr;
    ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&pinned), sizeof(int), 0), cudaSuccess);
    *pinned = 1;
    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
    KALPORIN_LAUNCH(1, 1, 0, stream, trap_kernel)();
    const int two = 2;
    ASSERT_EQ(cudaMemcpyAsync(pinned, &two, sizeof(int), cudaMemcpyHostToHost, stream), cudaSuccess);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorLaunchFailure);
    EXPECT_EQ(*pinned, 1) << "nothing runs on a faulted device";
    kalporin_emu_reset();
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// A GPU runs the launches of one executable graph one after another, whichever host threads and
// streams make them: a block never finds a block of another launch of the graph running.
TEST_F(RuntimeCapture, LaunchesOfOneGraphFromTwoThreadsNeverOverlap) {
    constexpr unsigned blocks = 64;
    std::vector<unsigned> state(2, 0);
    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(state.data(), 0, sizeof(unsigned), stream), cudaSuccess);
    KALPORIN_LAUNCH(blocks, 32, 0, stream, count_blocks_kernel)(state.data());
    KALPORIN_LAUNCH(1, 1, 0, stream, check_count_kernel)(state.data(), blocks);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph), cudaSuccess);
    auto launches = [exec] {
        cudaStream_t own = nullptr;
        ASSERT_EQ(cudaStreamCreateWithFlags(&own, cudaStreamNonBlocking), cudaSuccess);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(cudaGraphLaunch(exec, own), cudaSuccess);
        EXPECT_EQ(cudaStreamSynchronize(own), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(own), cudaSuccess);
    };
    std::thread first(launches), second(launches);
    first.join();
    second.join();
    EXPECT_EQ(state[1], 0u) << "two launches ran at once";
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

}  // namespace runtime_capture_test
