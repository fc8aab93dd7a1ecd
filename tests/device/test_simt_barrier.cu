// Block barriers, built-in indices and shared memory of the emulated device.
#include <algorithm>
#include <vector>

#include "test_runtime_support.h"

namespace simt_barrier_test {

// Each thread publishes a value, then reads its neighbour's `shift` places on after the barrier.
__global__ void rotate_kernel(int* out, int shift) {
    KALPORIN_SHARED(int, values, [1024]);
    const unsigned n = blockDim.x * blockDim.y * blockDim.z;
    const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    values[t] = static_cast<int>(t * 7 + blockIdx.x);
    __syncthreads();
    const int seen = values[(t + shift) % n];
    __syncthreads();  // nobody overwrites values before everyone has read
    values[t] = -1;
    out[blockIdx.x * n + t] = seen;
}

// Threads of every third id return before the barriers; the rest must not wait for them.
__global__ void early_exit_kernel(int* out) {
    KALPORIN_SHARED(int, arrived);
    if (threadIdx.x == 1) arrived = 0;
    __syncthreads();
    if (threadIdx.x % 3 == 0) return;
    atomicAdd(&arrived, 1);
    __syncthreads();
    out[threadIdx.x] = arrived;
    __syncthreads();
}

__global__ void reduce_predicates_kernel(int* out, int modulus) {
    const int p = threadIdx.x % modulus == 0;
    const int count = __syncthreads_count(p);
    const int all = __syncthreads_and(p);
    const int any = __syncthreads_or(p);
    if (threadIdx.x == 0) {
        out[0] = count;
        out[1] = all;
        out[2] = any;
    }
}

// Records (block, thread) and the extents every CUDA thread sees.
__global__ void indices_kernel(int* hits, unsigned* extents) {
    const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
    atomicAdd(&hits[block * threads + thread], 1);
    if (block == 0 && thread == 0) {
        const unsigned e[6] = {blockDim.x, blockDim.y, blockDim.z, gridDim.x, gridDim.y, gridDim.z};
        for (int i = 0; i < 6; ++i) extents[i] = e[i];
    }
}

// Dynamic shared memory: block-private, 16-byte aligned, of the launch's size.
__global__ void dynamic_shared_kernel(unsigned long long* out, int words) {
    KALPORIN_DYNAMIC_SHARED(int, area);
    for (int i = threadIdx.x; i < words; i += blockDim.x) area[i] = static_cast<int>(blockIdx.x) * 100000 + i;
    __syncthreads();
    unsigned long long sum = 0;
    for (int i = 0; i < words; ++i) sum += static_cast<unsigned long long>(area[i]);
    __syncthreads();
    if (threadIdx.x == 0) out[blockIdx.x] = sum | (reinterpret_cast<unsigned long long>(area) % 16 << 60);
}

using SimtBarrier = EmulatorTest;

TEST_F(SimtBarrier, ValuesWrittenBeforeABarrierAreSeenByAllAfterIt) {
    struct Case {
        dim3 block;
        int shift;
    };
    const Case cases[] = {{dim3(256), 1}, {dim3(256), 255}, {dim3(16, 8, 2), 37}, {dim3(100), 33},
                          {dim3(1), 0},   {dim3(1024), 513}};
    for (const Case& c : cases) {
        const unsigned n = c.block.x * c.block.y * c.block.z;
        const unsigned blocks = 3;
        std::vector<int> out(blocks * n, -7);
        KALPORIN_LAUNCH(blocks, c.block, 0, 0, rotate_kernel)(out.data(), c.shift);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << kalporin_emu_last_fault();
        for (unsigned b = 0; b < blocks; ++b) {
            for (unsigned t = 0; t < n; ++t) {
                ASSERT_EQ(out[b * n + t], static_cast<int>((t + c.shift) % n * 7 + b)) << "threads " << n << " t " << t;
            }
        }
    }
}

TEST_F(SimtBarrier, ThreadsThatExitNoLongerHoldTheBarrier) {
    for (unsigned threads : {3u, 64u, 250u}) {
        std::vector<int> out(threads, -1);
        KALPORIN_LAUNCH(1, threads, 0, 0, early_exit_kernel)(out.data());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << kalporin_emu_last_fault();
        const int staying = static_cast<int>(threads - (threads + 2) / 3);
        for (unsigned t = 0; t < threads; ++t) EXPECT_EQ(out[t], t % 3 == 0 ? -1 : staying) << t;
    }
}

TEST_F(SimtBarrier, CountAndOrReduceThePredicatesOfTheBlock) {
    struct Case {
        unsigned threads;
        int modulus;
        int count, all, any;
    };
    const Case cases[] = {{256, 1, 256, 1, 1}, {256, 4, 64, 0, 1}, {70, 1000, 1, 0, 1}, {1, 1, 1, 1, 1}};
    for (const Case& c : cases) {
        int out[3] = {-1, -1, -1};
        KALPORIN_LAUNCH(1, c.threads, 0, 0, reduce_predicates_kernel)(out, c.modulus);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(out[0], c.count);
        EXPECT_EQ(out[1], c.all);
        EXPECT_EQ(out[2], c.any);
    }
}

TEST_F(SimtBarrier, EveryThreadOfA3dGridRunsOnceWithItsIndices) {
    const dim3 grid(3, 2, 2), block(4, 3, 5);
    const unsigned total = 12 * 60;
    std::vector<int> hits(total, 0);
    unsigned extents[6] = {};
    KALPORIN_LAUNCH(grid, block, 0, 0, indices_kernel)(hits.data(), extents);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<long>(total));
    const unsigned expected[6] = {4, 3, 5, 3, 2, 2};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(extents[i], expected[i]) << i;
}

TEST_F(SimtBarrier, DynamicSharedMemoryIsPrivateToEachBlockAndAligned) {
    const int words = 20000;  // 80000 bytes, above the default limit
    ASSERT_EQ(cudaFuncSetAttribute(dynamic_shared_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                   words * 4),
              cudaSuccess);
    const unsigned blocks = 64;
    std::vector<unsigned long long> out(blocks);
    KALPORIN_LAUNCH(blocks, 128, words * sizeof(int), 0, dynamic_shared_kernel)(out.data(), words);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << kalporin_emu_last_fault();
    const unsigned long long index_sum = 1ull * words * (words - 1) / 2;
    for (unsigned b = 0; b < blocks; ++b) EXPECT_EQ(out[b], 100000ull * b * words + index_sum) << b;
}

}  // namespace simt_barrier_test
