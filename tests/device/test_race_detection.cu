// Under ThreadSanitizer (KALPORIN_SANITIZE=thread) a kernel that misses the synchronisation a
// GPU needs is reported as a data race, and its correct twin is quiet. Each case runs in a
// child process (a death test) that stops at the first report with exit code 66. Other builds
// cannot see these faults: the test is skipped there.
#include <cstdlib>

#include "test_runtime_support.h"

namespace race_detection_test {

constexpr int kThreads = 32;

// Thread 0 publishes a value through shared memory; the others read it.
template <bool kBarrier>
__global__ void broadcast_kernel(int* out) {
    KALPORIN_SHARED(int, value);
    if (threadIdx.x == 0) value = 42;
    if (kBarrier) __syncthreads();
    out[threadIdx.x] = value;
}

// Every thread counts itself into a shared counter.
template <bool kAtomic>
__global__ void shared_counter_kernel(int* out) {
    KALPORIN_SHARED(int, count);
    if (threadIdx.x == 0) count = 0;
    __syncthreads();
    if (kAtomic) {
        atomicAdd(&count, 1);
    } else {
        count += 1;
    }
    __syncthreads();
    if (threadIdx.x == 0) *out = count;
}

// The last-block pattern with one thread per block: each block publishes a partial, takes a
// ticket; the block with the last ticket reads every partial. The blocks first wait for each
// other (relaxed atomics, which order nothing), so that each runs on its own worker thread
// and only the fences can order them.
template <bool kFence>
__global__ void last_block_kernel(int* partials, unsigned* started, unsigned* ticket, int* total) {
    atomicAdd(started, 1u);
    for (long spin = 0; spin < (1L << 26) && atomicAdd(started, 0u) < gridDim.x; ++spin) {
    }
    partials[blockIdx.x] = static_cast<int>(blockIdx.x) + 1;
    if (kFence) __threadfence();
    if (atomicAdd(ticket, 1u) == gridDim.x - 1) {
        if (kFence) __threadfence();
        int sum = 0;
        for (unsigned b = 0; b < gridDim.x; ++b) sum += partials[b];
        *total = sum;
    }
}

// Each thread copies one value into shared memory asynchronously, waits for its own copy and
// reads its neighbour's.
template <bool kBarrier>
__global__ void async_copy_neighbour_kernel(const int* src, int* out) {
    KALPORIN_SHARED(int, staged, [kThreads]);
    const unsigned t = threadIdx.x;
    kalporin::cp_async_4(&staged[t], &src[t]);
    kalporin::cp_async_commit();
    kalporin::cp_async_wait_all();
    if (kBarrier) __syncthreads();
    out[t] = staged[(t + 1) % kThreads];
}

// Each runner launches the broken kernel (kCorrect false) or its twin on fresh device memory.
template <bool kCorrect>
void run_broadcast() {
    int* out = nullptr;
    cudaMalloc(&out, kThreads * sizeof(int));
    KALPORIN_LAUNCH(1, kThreads, 0, 0, broadcast_kernel<kCorrect>)(out);
    cudaDeviceSynchronize();
    cudaFree(out);
}

template <bool kCorrect>
void run_shared_counter() {
    int* out = nullptr;
    cudaMalloc(&out, sizeof(int));
    KALPORIN_LAUNCH(1, kThreads, 0, 0, shared_counter_kernel<kCorrect>)(out);
    cudaDeviceSynchronize();
    cudaFree(out);
}

template <bool kCorrect>
void run_last_block() {
    constexpr int kBlocks = 2;
    kalporin_emu_set_worker_threads(kBlocks);
    int* partials = nullptr;
    unsigned* counters = nullptr;
    int* total = nullptr;
    cudaMalloc(&partials, kBlocks * sizeof(int));
    cudaMalloc(&counters, 2 * sizeof(unsigned));
    cudaMalloc(&total, sizeof(int));
    cudaMemset(counters, 0, 2 * sizeof(unsigned));
    KALPORIN_LAUNCH(kBlocks, 1, 0, 0, last_block_kernel<kCorrect>)(partials, &counters[0], &counters[1], total);
    cudaDeviceSynchronize();
    cudaFree(partials);
    cudaFree(counters);
    cudaFree(total);
}

template <bool kCorrect>
void run_async_copy() {
    int* buffers = nullptr;
    cudaMalloc(&buffers, 2 * kThreads * sizeof(int));
    cudaMemset(buffers, 0, kThreads * sizeof(int));
    KALPORIN_LAUNCH(1, kThreads, 0, 0, async_copy_neighbour_kernel<kCorrect>)(buffers, buffers + kThreads);
    cudaDeviceSynchronize();
    cudaFree(buffers);
}

struct RaceCase {
    const char* name;
    void (*broken)();  // reported
    void (*correct)();  // its twin: quiet
    const char* kernel;  // the broken kernel, named in the report's stacks
};

const RaceCase kCases[] = {
    {"shared broadcast without __syncthreads", run_broadcast<false>, run_broadcast<true>, "broadcast_kernel"},
    {"shared counter incremented without atomicAdd", run_shared_counter<false>, run_shared_counter<true>,
     "shared_counter_kernel"},
    {"last-block ticket without __threadfence", run_last_block<false>, run_last_block<true>, "last_block_kernel"},
    {"asynchronous copy read by another thread without __syncthreads", run_async_copy<false>,
     run_async_copy<true>, "async_copy_neighbour_kernel"},
};

#if KALPORIN_EMU_TSAN
constexpr bool kRaceDetection = true;
#else
constexpr bool kRaceDetection = false;
#endif

using RaceDetectionDeathTest = EmulatorTest;

TEST_F(RaceDetectionDeathTest, MissingSynchronisationIsReportedAndItsTwinIsQuiet) {
    if (!kRaceDetection) GTEST_SKIP() << "only the ThreadSanitizer build (KALPORIN_SANITIZE=thread) sees races";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Read by the child processes when ThreadSanitizer starts in them.
    setenv("TSAN_OPTIONS", "halt_on_error=1 exitcode=66", 1);
    for (const RaceCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string report = std::string("WARNING: ThreadSanitizer: data race.*") + c.kernel;
        // A race shows only when its two sides run on two host threads: the last-block kernel
        // spins until both blocks have started, but on a loaded machine one worker may take both
        // blocks in turn. The broken kernel runs up to three times; the first report ends it.
        EXPECT_EXIT(
            {
                for (int attempt = 0; attempt < 3; ++attempt) c.broken();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(66), report);
        EXPECT_EXIT(
            {
                c.correct();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace race_detection_test
