// The watchdog under ThreadSanitizer: TSan delivers a signal only when the thread calls into
// its runtime, which a spin-wait never does, so the watchdog cannot interrupt a spinning thread.
// It must not let the process hang until a CI time limit either: after a grace period it prints
// its diagnostic and ends the process. (In the other builds the signal interrupts the thread
// and the launch faults: test_broken_kernels.cu.)
#include <cstdlib>

#include "test_runtime_support.h"

namespace watchdog_tsan_test {

__global__ void spin_kernel(const int* flag, int* out) {
    // Waits for a flag nobody sets (an intra-block spin can never be served cooperatively).
    if (blockIdx.x == 1 && threadIdx.x == 3) {
        while (*static_cast<const volatile int*>(flag) == 0) {
        }
    }
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

TEST(WatchdogUnderThreadSanitizer, AnUninterruptibleSpinEndsTheProcessWithTheDiagnostic) {
#if !KALPORIN_EMU_TSAN
    GTEST_SKIP() << "only ThreadSanitizer defers the watchdog's signal";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kalporin_emu_set_watchdog_seconds(0.2);
            kalporin_emu_set_schedule("forward");  // threads 0-2 reach the barrier, 4-31 never run
            int flag = 0;
            int out[64] = {};
            KALPORIN_LAUNCH(2, 32, 0, 0, spin_kernel)(&flag, out);
            (void)cudaDeviceSynchronize();
            std::exit(0);
        },
        ::testing::ExitedWithCode(KALPORIN_EMU_STALL_EXIT_STATUS),
        "kernel watchdog_tsan_test::spin_kernel, block \\(1,0,0\\): no progress for 0.2 s \\(watchdog\\): thread "
        "\\(3,0,0\\) runs without reaching a barrier, a warp collective or its exit; 3 of 32 live threads wait at "
        "__syncthreads;(.|\n)*cannot be interrupted");
#endif
}

}  // namespace watchdog_tsan_test
