// The one header every kernel source includes: the runtime of runtime.h plus the kernel side.
//  - CUDA: nvcc's own built-ins, the warp-matrix header, the ordinary launch syntax;
//  - emulated: the same sources compile as host C++ and kernels run on CPU fibers
//    (one fiber per CUDA thread).
// Kernel code uses only what both backends provide; see device/CONVENTIONS.md.
#pragma once

#include "kalporin_device/runtime.h"

#if KALPORIN_DEVICE_EMULATED

#include "kalporin_device/emu/simt.h"    // built-ins, barriers, warp intrinsics, atomics
#include "kalporin_device/emu/launch.h"  // kernel launches as calls of the emulator

#define KALPORIN_LAUNCH(grid, block, smem, stream, ...) \
    ::kalporin_emu::make_launch<&__VA_ARGS__>((grid), (block), (smem), (stream))

#define KALPORIN_DYNAMIC_SHARED(type, name) \
    type* name = reinterpret_cast<type*>(::kalporin_emu::dynamic_shared_memory())

#if defined(__SANITIZE_THREAD__)
// Per block, in memory renewed for every block: ThreadSanitizer must not see one block's
// accesses race with the previous block's on the same worker.
#define KALPORIN_SHARED(type, name, ...)                                                        \
    static char kalporin_shared_site_##name;                                                    \
    using kalporin_shared_type_##name = type __VA_ARGS__;                                       \
    kalporin_shared_type_##name& name = *static_cast<kalporin_shared_type_##name*>(             \
        ::kalporin_emu::block_static_shared(&kalporin_shared_site_##name,                       \
                                            sizeof(kalporin_shared_type_##name),                \
                                            alignof(kalporin_shared_type_##name)))
#else
#define KALPORIN_SHARED(type, name, ...) static thread_local type name __VA_ARGS__
#endif

#else

#if !defined(__CUDACC__)
#error "kernel sources of the CUDA backend are compiled by nvcc"
#endif
#include <mma.h>

// KALPORIN_LAUNCH(grid, block, smem, stream, kernel)(args...) is kernel<<<grid, block, smem, stream>>>(args...).
// The kernel comes last so that a template instance with commas needs no extra parentheses.
#define KALPORIN_LAUNCH(grid, block, smem, stream, ...) __VA_ARGS__<<<(grid), (block), (smem), (stream)>>>

// All dynamic shared memory of a block is one area; every declaration names its start.
#define KALPORIN_DYNAMIC_SHARED(type, name)                                      \
    extern __shared__ __align__(16) unsigned char kalporin_dynamic_smem[];      \
    type* name = reinterpret_cast<type*>(kalporin_dynamic_smem)

// Static shared memory: KALPORIN_SHARED(float, tile, [32][33]); or KALPORIN_SHARED(int, count);
#define KALPORIN_SHARED(type, name, ...) __shared__ type name __VA_ARGS__

#endif

// Device helpers that need inline PTX on the GPU and have an emulated twin:
// fast base-2 exponential, asynchronous global-to-shared copies, int8 warp-matrix fragments.
#include "kalporin_device/intrinsics.h"
