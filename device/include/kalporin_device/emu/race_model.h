// What ThreadSanitizer cannot see in emulated kernel code by itself (the KALPORIN_SANITIZE=thread
// variant, where kernel sources are instrumented; elsewhere only the real fence remains).
//  - Fences: TSan gives them no ordering. __threadfence() and __threadfence_block() release
//    into and acquire from one object of the whole program: whatever a thread did before its
//    fence is ordered before whatever any thread does after a later fence. That is more than a
//    GPU guarantees (there a fence orders only what another thread observes through memory),
//    but it keeps a "last block" ticket taken after a fence quiet and reports one without.
//  - Atomics are relaxed (simt.h), as on the GPU: they give TSan no ordering either.
#pragma once

#include <cstddef>

#if KALPORIN_EMU_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace kalporin_emu {

#if KALPORIN_EMU_TSAN
inline char fence_order;  // its address names the fences' sync object
#endif

inline void thread_fence() {
#if KALPORIN_EMU_TSAN
    // The runtime locks the sync object: a full fence of the hardware as well.
    __tsan_release(&fence_order);
    __tsan_acquire(&fence_order);
#else
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

}  // namespace kalporin_emu
