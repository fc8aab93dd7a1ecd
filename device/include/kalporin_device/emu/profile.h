// Memory profiling of kernels on the emulated device (the build with KALPORIN_PROFILE=ON).
//
// Kernel sources are compiled with ThreadSanitizer's instrumentation, which calls a hook before
// every memory access; the emulator defines those hooks itself and records the accesses of each
// CUDA thread. The emulator's own helpers that kernels compile inline (warp-collective payloads,
// the whole-warp fragment operations, asynchronous copies) touch memory differently from the GPU
// instructions they stand for: they are left uninstrumented, and where the GPU instruction moves
// data they state the access of the calling lane instead (KALPORIN_EMU_PROFILE_ACCESS).
#pragma once

#if KALPORIN_EMU_PROFILE

extern "C" {
// Records the launches that follow (forgetting earlier ones) until kalporin_emu_profile_stop().
void kalporin_emu_profile_start(void);
void kalporin_emu_profile_stop(void);
// The figures of the launches recorded since the start, as tab-separated text (see
// device/emu/profile/report.cpp); valid until the next call. Forgets them.
const char* kalporin_emu_profile_report(void);

// One access of the calling CUDA thread: `kind` 0 read, 1 write, 2 atomic; `site` the instruction that
// stands for it (the return address into the kernel of the helper that calls this).
void kalporin_emu_profile_access(const void* address, unsigned size, int kind, const void* site);
}

// Not instrumented. g++ does not inline such a function into an instrumented one, so inside it
// __builtin_return_address(0) names the kernel's call; helpers it calls need the attribute too.
#define KALPORIN_EMU_UNPROFILED __attribute__((no_sanitize("thread")))
#define KALPORIN_EMU_PROFILE_ACCESS(address, size, kind) \
    kalporin_emu_profile_access((address), (size), (kind), __builtin_return_address(0))

#else

#define KALPORIN_EMU_UNPROFILED
#define KALPORIN_EMU_PROFILE_ACCESS(address, size, kind) ((void)0)

#endif
