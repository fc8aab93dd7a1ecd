// Speed of the emulated device on a typical shape: 256-thread blocks with two barriers.
// Printed for information; not an assertion (machines differ).
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "test_runtime_support.h"

namespace simt_throughput_test {

__global__ void two_barrier_kernel(float* out) {
    KALPORIN_SHARED(float, tile, [256]);
    tile[threadIdx.x] = static_cast<float>(threadIdx.x);
    __syncthreads();
    const float v = tile[255 - threadIdx.x];
    __syncthreads();
    tile[threadIdx.x] = v;
    if (threadIdx.x == 0) out[blockIdx.x] = tile[0];
}

double threads_per_second(int workers, unsigned blocks) {
    kalporin_emu_set_worker_threads(workers);
    std::vector<float> out(blocks);
    KALPORIN_LAUNCH(blocks, 256, 0, 0, two_barrier_kernel)(out.data());  // warm up stacks and workers
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        KALPORIN_LAUNCH(blocks, 256, 0, 0, two_barrier_kernel)(out.data());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    EXPECT_EQ(out[blocks - 1], 255.0f);
    return blocks * 256.0 / best;
}

using SimtThroughput = EmulatorTest;

TEST_F(SimtThroughput, TwoBarrierBlocksOfTwoHundredFiftySixThreads) {
    const double one = threads_per_second(1, 1000);
    const double all = threads_per_second(0, 4000);
    std::printf("[ throughput ] 256-thread blocks, two barriers: %.1f M threads/s on one worker, "
                "%.1f M threads/s on %d workers\n",
                one / 1e6, all / 1e6, static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency()))));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

}  // namespace simt_throughput_test
