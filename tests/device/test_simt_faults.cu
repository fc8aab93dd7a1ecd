// Contract violations of warp intrinsics, deadlocks and traps: faults of the launch with a
// message, reported by the next synchronising call, never hangs.
#include <string>
#include <vector>

#include "test_runtime_support.h"

namespace simt_faults_test {

enum Scenario {
    lanes_exited_before,   // lanes 0-15 return, then 16-31 shuffle with the full mask
    lanes_exit_after,      // lanes 0-15 wait at a full-mask shuffle while 16-31 return
    lane_goes_to_barrier,  // lane 5 waits at __syncthreads, the other lanes at a full-mask shuffle
    partial_warp,          // a 40-thread block: the second warp has only 8 lanes
    mask_without_caller,   // lanes call with a mask that names only lane 31
    different_intrinsics,  // even lanes shuffle, odd lanes ballot, both with the full mask
    trap,                  // one thread traps
};

__global__ void faulty_kernel(int scenario, int* out) {
    const unsigned lane = threadIdx.x % 32;
    int v = static_cast<int>(threadIdx.x);
    switch (scenario) {
        case lanes_exited_before:
        case lanes_exit_after:
            if ((lane < 16) == (scenario == lanes_exited_before)) return;
            v = __shfl_sync(0xffffffffu, v, 0);
            break;
        case lane_goes_to_barrier:
            if (lane == 5) {
                __syncthreads();
            } else {
                v = __shfl_down_sync(0xffffffffu, v, 1);
            }
            break;
        case partial_warp: v = __shfl_xor_sync(0xffffffffu, v, 1); break;
        case mask_without_caller: v = static_cast<int>(__ballot_sync(0x80000000u, 1)); break;
        case different_intrinsics:
            if (lane % 2 == 0) {
                v = __shfl_sync(0xffffffffu, v, 0);
            } else {
                v = static_cast<int>(__ballot_sync(0xffffffffu, 1));
            }
            break;
        case trap:
            if (blockIdx.x == 1 && threadIdx.x == 7) __trap();
            break;
    }
    out[blockIdx.x * blockDim.x + threadIdx.x] = v;  // each block its own part: blocks never race
}

using SimtFaults = EmulatorTest;

TEST_F(SimtFaults, EachBrokenContractIsReportedWithWhatHappened) {
    // Which thread meets the broken contract first depends on the run order: pin it.
    ASSERT_EQ(kalporin_emu_set_schedule("forward"), 0);
    struct Case {
        Scenario scenario;
        unsigned blocks, threads;
        std::vector<std::string> expected;  // parts of the fault text
    };
    const Case cases[] = {
        {lanes_exited_before, 1, 32, {"thread (16,0,0)", "__shfl_sync with mask 0xffffffff names lanes 0-15 that have exited"}},
        {lanes_exit_after, 1, 32, {"thread (16,0,0)", "exited while lane 0 waits for it at __shfl_sync (mask 0xffffffff)"}},
        {lane_goes_to_barrier,
         1,
         64,
         {"block (0,0,0): deadlock", "2 of 64 live threads wait at __syncthreads",
          "warp 0 lanes 0-4,6-31 wait at __shfl_down_sync (mask 0xffffffff) while lane 5 at __syncthreads"}},
        {partial_warp, 1, 40, {"thread (32,0,0)", "names lanes 8-31 that do not exist (the warp has lanes 0-7)"}},
        {mask_without_caller, 1, 32, {"thread (0,0,0)", "__ballot_sync with mask 0x80000000, which does not include the calling lane 0"}},
        {different_intrinsics, 1, 32, {"thread (1,0,0)", "__ballot_sync with mask 0xffffffff while lane 0 waits at __shfl_sync"}},
        {trap, 4, 32, {"block (1,0,0), thread (7,0,0): __trap() called"}},
    };
    for (const Case& c : cases) {
        std::vector<int> out(c.blocks * c.threads);
        KALPORIN_LAUNCH(c.blocks, c.threads, 0, 0, faulty_kernel)(c.scenario, out.data());
        const std::string fault = take_fault();
        ASSERT_EQ(kalporin_emu_set_schedule("forward"), 0);  // take_fault resets to the environment's order
        EXPECT_NE(fault.find("kernel simt_faults_test::faulty_kernel"), std::string::npos) << fault;
        for (const std::string& part : c.expected) EXPECT_NE(fault.find(part), std::string::npos) << fault;
    }
}

__global__ void trap_in_first_block_kernel(int* started) {
    if (threadIdx.x == 0) atomicAdd(started, 1);
    __syncthreads();
    if (blockIdx.x == 0) __trap();
}

TEST_F(SimtFaults, AFaultStopsTheGridAndIsTheErrorOfEveryLaterCallUntilReset) {
    kalporin_emu_set_worker_threads(1);
    int started = 0;
    void* buffer = nullptr;
    ASSERT_EQ(cudaMalloc(&buffer, 64), cudaSuccess);
    KALPORIN_LAUNCH(100, 64, 0, 0, trap_in_first_block_kernel)(&started);
    EXPECT_EQ(started, 1) << "no block starts after the first fault";
    EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchFailure), "unspecified launch failure");
    EXPECT_NE(std::string(kalporin_emu_last_fault()).find("__trap() called"), std::string::npos);

    // Sticky, as a GPU context's fault: synchronising or not, every call fails with it.
    int dst = 0;
    const int src = 5;
    void* more = nullptr;
    cudaStream_t stream = nullptr;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(cudaStreamSynchronize(0), cudaErrorLaunchFailure);
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        EXPECT_EQ(cudaMemcpy(&dst, &src, sizeof src, cudaMemcpyHostToDevice), cudaErrorLaunchFailure);
        EXPECT_EQ(cudaMalloc(&more, 64), cudaErrorLaunchFailure);
        EXPECT_EQ(cudaStreamCreate(&stream), cudaErrorLaunchFailure);
    }
    KALPORIN_LAUNCH(1, 32, 0, 0, trap_in_first_block_kernel)(&started);
    EXPECT_EQ(started, 1) << "a launch after the fault runs nothing";
    EXPECT_EQ(dst, 0);
    // Memory is still released, so that nothing leaks, and the fault is reported.
    EXPECT_EQ(cudaFree(buffer), cudaErrorLaunchFailure);
    EXPECT_EQ(kalporin_emu_live_allocation_count(), 0u);

    kalporin_emu_reset();
    EXPECT_EQ(cudaMemcpy(&dst, &src, sizeof src, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(dst, 5);
    EXPECT_STREQ(kalporin_emu_last_fault(), "");
}

}  // namespace simt_faults_test
