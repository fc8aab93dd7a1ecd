// Kernels that break CUDA's rules in ways a GPU may punish only now and then. The emulated
// device turns each into a named fault of the launch, an AddressSanitizer report or wrong data
// that comes out the same on every run (races without a barrier or fence are the
// ThreadSanitizer pass's: see test_race_kernels.cu).
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "test_runtime_support.h"

// Under ThreadSanitizer the races among these kernels are reported as such (test_race_detection.cu
// checks that), and a spinning thread never sees the watchdog's signal (TSan delivers signals
// only when the thread calls into its runtime): the plain and AddressSanitizer builds run them.
#if !KALPORIN_EMU_TSAN

namespace broken_kernels_test {

using kalporin::cp_async_16;
using kalporin::cp_async_commit;
using kalporin::cp_async_wait_all;

constexpr int kThreads = 64;
constexpr unsigned kPoison = 0xFFFFFFFFu;

enum Broken : int {
    broadcast_without_barrier,     // thread 0 stores, the others read before any barrier
    shared_read_before_write,      // a static shared counter assumed to start at 0
    dynamic_read_before_write,     // dynamic shared memory assumed to start at 0
    global_read_before_write,      // accumulates into fresh cudaMalloc memory
    barrier_from_two_places,       // even threads wait at one __syncthreads, odd at another
    copy_pending_at_exit,          // an asynchronous copy no wait covers
    copy_read_before_wait,         // reads a copy's destination before the wait
};

__global__ void broken_kernel(int broken, unsigned* out, const int4* src) {
    KALPORIN_SHARED(unsigned, value);
    KALPORIN_SHARED(int4, staged, [kThreads]);
    KALPORIN_DYNAMIC_SHARED(unsigned, dynamic);
    const unsigned t = threadIdx.x;
    unsigned seen = 0;
    switch (broken) {
        case broadcast_without_barrier:
            if (t == 0) value = 42;
            seen = value;
            break;
        case shared_read_before_write:
            if (t == 0) value += 1;
            __syncthreads();
            seen = value;
            break;
        case dynamic_read_before_write:
            dynamic[t] += t;
            seen = dynamic[t];
            break;
        case global_read_before_write:
            out[t] += t;
            seen = out[t];
            break;
        case barrier_from_two_places:
            if (t % 2 == 0) {
                __syncthreads();
            } else {
                __syncthreads();
            }
            break;
        case copy_pending_at_exit:
            cp_async_16(&staged[t], &src[t]);
            cp_async_commit();
            return;
        case copy_read_before_wait:
            cp_async_16(&staged[t], &src[t]);
            cp_async_commit();
            seen = static_cast<unsigned>(staged[t].x);
            cp_async_wait_all();
            break;
    }
    out[t] = seen;
}

struct Outcome {
    std::string fault;  // text of the launch's fault, "" when none
    std::vector<unsigned> out;
};

Outcome run(Broken broken) {
    unsigned* out = nullptr;
    int4* src = nullptr;
    EXPECT_EQ(cudaMalloc(&out, kThreads * sizeof(unsigned)), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&src, kThreads * sizeof(int4)), cudaSuccess);
    std::vector<int4> values(kThreads, make_int4(5, 6, 7, 8));
    EXPECT_EQ(cudaMemcpy(src, values.data(), kThreads * sizeof(int4), cudaMemcpyHostToDevice), cudaSuccess);
    KALPORIN_LAUNCH(1, kThreads, kThreads * sizeof(unsigned), 0, broken_kernel)(broken, out, src);
    Outcome o;
    o.fault = take_fault();
    o.out.resize(kThreads);
    EXPECT_EQ(cudaMemcpy(o.out.data(), out, kThreads * sizeof(unsigned), cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(out);
    cudaFree(src);
    return o;
}

using BrokenKernels = EmulatorTest;
using BrokenKernelsDeathTest = EmulatorTest;

TEST_F(BrokenKernels, EachIsAFaultOrTheSameWrongDataOnEveryRun) {
    struct Case {
        Broken broken;
        const char* schedule;    // the run order that exposes it
        const char* fault;       // part of the fault text, or null: no fault
        unsigned wrong_thread;   // otherwise: a thread whose value comes out as...
        unsigned wrong_value;    // ...this, every run
    };
    const Case cases[] = {
        // Run in reverse, the readers come before thread 0's store and see poison.
        {broadcast_without_barrier, "reverse", nullptr, kThreads - 1, kPoison},
        {shared_read_before_write, "forward", nullptr, 0, kPoison + 1},
        {dynamic_read_before_write, "forward", nullptr, 3, kPoison + 3},
        {global_read_before_write, "forward", nullptr, 5, kPoison + 5},
        {barrier_from_two_places, "forward", "__syncthreads at test_broken_kernels.cu:", 0, 0},
        {copy_pending_at_exit, "forward", "exited with 1 asynchronous copies pending", 0, 0},
        {copy_read_before_wait, "forward", nullptr, 9, kPoison},
    };
    for (const Case& c : cases) {
        for (int repeat = 0; repeat < 2; ++repeat) {
            ASSERT_EQ(kalporin_emu_set_schedule(c.schedule), 0);
            const Outcome o = run(c.broken);
            if (c.fault != nullptr) {
                EXPECT_NE(o.fault.find(c.fault), std::string::npos) << "case " << c.broken << ": " << o.fault;
                EXPECT_NE(o.fault.find("kernel broken_kernels_test::broken_kernel"), std::string::npos) << o.fault;
            } else {
                EXPECT_EQ(o.fault, "") << "case " << c.broken;
                EXPECT_EQ(o.out[c.wrong_thread], c.wrong_value) << "case " << c.broken;
            }
        }
    }
}

TEST_F(BrokenKernels, TheBarrierFaultNamesBothPlaces) {
    ASSERT_EQ(kalporin_emu_set_schedule("forward"), 0);
    const Outcome o = run(barrier_from_two_places);
    // Thread 0 arrives first (forward order) at the first of the two lines, thread 1 at the second.
    const std::size_t at = o.fault.find("thread (1,0,0): __syncthreads at test_broken_kernels.cu:");
    ASSERT_NE(at, std::string::npos) << o.fault;
    EXPECT_NE(o.fault.find("while other threads of the block wait at __syncthreads at test_broken_kernels.cu:"),
              std::string::npos)
        << o.fault;
}

TEST_F(BrokenKernels, PoisonCanBeTurnedOffForTestsThatNeedIt) {
    kalporin_emu_set_poison(0);
    unsigned* out = nullptr;
    ASSERT_EQ(cudaMalloc(&out, kThreads * sizeof(unsigned)), cudaSuccess);
    std::vector<unsigned> zeros(kThreads, 0u);
    ASSERT_EQ(cudaMemcpy(out, zeros.data(), kThreads * sizeof(unsigned), cudaMemcpyHostToDevice), cudaSuccess);
    KALPORIN_LAUNCH(1, kThreads, kThreads * sizeof(unsigned), 0, broken_kernel)(global_read_before_write, out, nullptr);
    std::vector<unsigned> got(kThreads);
    ASSERT_EQ(cudaMemcpy(got.data(), out, kThreads * sizeof(unsigned), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(got[5], 5u);
    cudaFree(out);
}

// ---- Shared memory over the limit: static and dynamic count together, as on a GPU. ----

__global__ void big_static_shared_kernel(float* out) {
    KALPORIN_SHARED(float, tile, [40 * 1024 / 4]);
    KALPORIN_DYNAMIC_SHARED(float, dynamic);
    tile[threadIdx.x] = 1.0f;
    dynamic[threadIdx.x] = 2.0f;
    __syncthreads();
    out[threadIdx.x] = tile[threadIdx.x] + dynamic[threadIdx.x];
}

TEST_F(BrokenKernels, StaticAndDynamicSharedMemoryCountAgainstOneLimit) {
    float out[32];
    // 40 KiB static + 8 KiB dynamic fits 48 KiB exactly.
    KALPORIN_LAUNCH(1, 32, 8 * 1024, 0, big_static_shared_kernel)(out);
    ASSERT_EQ(take_fault(), "");
    EXPECT_EQ(out[3], 3.0f);
    // 40 + 40 KiB does not: the first launch that finds out faults; once the kernel's static size
    // is known, later launches are refused as a GPU refuses them.
    KALPORIN_LAUNCH(1, 32, 40 * 1024, 0, big_static_shared_kernel)(out);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(take_fault(), "");
    // A raised limit allows up to the opt-in maximum (99 KiB) for both together.
    ASSERT_EQ(cudaFuncSetAttribute(reinterpret_cast<const void*>(&big_static_shared_kernel),
                                   cudaFuncAttributeMaxDynamicSharedMemorySize, 59 * 1024),
              cudaSuccess);
    KALPORIN_LAUNCH(1, 32, 59 * 1024, 0, big_static_shared_kernel)(out);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(take_fault(), "");
    KALPORIN_LAUNCH(1, 32, 59 * 1024 + 16, 0, big_static_shared_kernel)(out);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

__global__ void first_found_over_limit_kernel(float* out) {
    KALPORIN_SHARED(float, tile, [40 * 1024 / 4]);
    tile[threadIdx.x] = 1.0f;
    out[threadIdx.x] = tile[threadIdx.x];
}

TEST_F(BrokenKernels, AKernelFirstFoundOverTheLimitFaults) {
    float out[32];
    KALPORIN_LAUNCH(1, 32, 40 * 1024, 0, first_found_over_limit_kernel)(out);
    const std::string fault = take_fault();
    EXPECT_NE(fault.find("40960 bytes of static shared memory (with 'tile') and 40960 bytes of dynamic shared "
                         "memory exceed the kernel's limit of 49152 bytes"),
              std::string::npos)
        << fault;
    KALPORIN_LAUNCH(1, 32, 40 * 1024, 0, first_found_over_limit_kernel)(out);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// ---- Static shared memory is the block's own: poison at every block, no carry-over. ----

__global__ void carry_over_kernel(unsigned* out) {
    KALPORIN_SHARED(unsigned, last_block);
    if (threadIdx.x == 0) {
        out[blockIdx.x] = last_block;  // never written before: poison in every block
        last_block = blockIdx.x;
    }
}

TEST_F(BrokenKernels, StaticSharedMemoryStartsAsPoisonInEveryBlockAndLaunch) {
    kalporin_emu_set_worker_threads(1);  // consecutive blocks on one thread: the case that carried over
    std::vector<unsigned> out(8, 0);
    for (int launch = 0; launch < 2; ++launch) {
        KALPORIN_LAUNCH(8, 32, 0, 0, carry_over_kernel)(out.data());
        ASSERT_EQ(take_fault(), "");
        for (unsigned b = 0; b < 8; ++b) EXPECT_EQ(out[b], kPoison) << "launch " << launch << " block " << b;
    }
}

#if defined(__SANITIZE_ADDRESS__)
__global__ void one_past_static_shared_kernel(int* out) {
    KALPORIN_SHARED(int, values, [32]);
    values[threadIdx.x] = 1;
    __syncthreads();
    const int* p = values;
    out[threadIdx.x] = p[threadIdx.x + 1];  // lane 31 reads one past the end
}

TEST_F(BrokenKernelsDeathTest, OnePastAStaticSharedArrayIsCaughtUnderAddressSanitizer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::vector<int> out(32);
            KALPORIN_LAUNCH(1, 32, 0, 0, one_past_static_shared_kernel)(out.data());
        },
        "AddressSanitizer: use-after-poison");
}
#endif

// ---- Crashes and stalls: reports that name the thread, never a silent hang. ----

__global__ void local_array_kernel(int* out, int bytes) {
    volatile char local[62 * 1024];
    for (int i = 0; i < bytes; i += 512) local[i] = static_cast<char>(i);
    out[threadIdx.x] = local[bytes - 512];
}

__global__ void stack_overflow_kernel(int* out) {
    volatile char local[1024 * 1024];
    local[0] = 1;
    out[threadIdx.x] = local[0];
}

TEST_F(BrokenKernels, A62KiBLocalArrayFitsEveryBuild) {
    std::vector<int> out(64, 0);
    KALPORIN_LAUNCH(2, 32, 0, 0, local_array_kernel)(out.data(), 62 * 1024);
    EXPECT_EQ(take_fault(), "");
    EXPECT_EQ(out[7], static_cast<char>(62 * 1024 - 512));
}

TEST_F(BrokenKernelsDeathTest, AStackOverflowNamesTheKernelBlockAndThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kalporin_emu_set_worker_threads(1);
            kalporin_emu_set_schedule("forward");
            std::vector<int> out(32, 0);
            KALPORIN_LAUNCH(1, 32, 0, 0, stack_overflow_kernel)(out.data());
        },
        "kernel broken_kernels_test::stack_overflow_kernel, block \\(0,0,0\\), thread \\(0,0,0\\): stack overflow");
}

__global__ void spin_kernel(const int* flag, int* out) {
    // Waits for a flag nobody sets (an intra-block spin can never be served cooperatively).
    if (blockIdx.x == 1 && threadIdx.x == 3) {
        while (*static_cast<const volatile int*>(flag) == 0) {
        }
    }
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

TEST_F(BrokenKernels, TheWatchdogFailsALaunchThatStopsMakingProgress) {
    kalporin_emu_set_watchdog_seconds(0.2);
    ASSERT_EQ(kalporin_emu_set_schedule("forward"), 0);  // threads 0-2 reach the barrier, 4-31 never run
    int flag = 0;
    std::vector<int> out(64, 0);
    KALPORIN_LAUNCH(2, 32, 0, 0, spin_kernel)(&flag, out.data());
    const std::string fault = take_fault();
    EXPECT_NE(fault.find("kernel broken_kernels_test::spin_kernel, block (1,0,0): no progress for 0.2 s (watchdog): "
                         "thread (3,0,0) runs without reaching a barrier"),
              std::string::npos)
        << fault;
    EXPECT_NE(fault.find("3 of 32 live threads wait at __syncthreads"), std::string::npos) << fault;
    // The device works on afterwards.
    KALPORIN_LAUNCH(1, 32, 0, 0, spin_kernel)(&flag, out.data());
    EXPECT_EQ(take_fault(), "");
}

}  // namespace broken_kernels_test

#endif  // !KALPORIN_EMU_TSAN
