// What ThreadSanitizer cannot see in emulated kernel code by itself (the KALPORIN_SANITIZE=thread
// variant, where kernel sources are instrumented; elsewhere only the real fence remains).
//  - Fences: TSan gives them no ordering. __threadfence() and __threadfence_block() release
//    into and acquire from one object of the whole program: whatever a thread did before its
//    fence is ordered before whatever any thread does after a later fence. That is more than a
//    GPU guarantees (there a fence orders only what another thread observes through memory),
//    but it keeps a "last block" ticket taken after a fence quiet and reports one without.
//  - Atomics are relaxed (simt.h), as on the GPU: they give TSan no ordering either.
//  - Static shared memory: per block, in memory renewed for every block (block_static_shared).
#pragma once

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace kalporin_emu {

#if defined(__SANITIZE_THREAD__)
inline char fence_order;  // its address names the fences' sync object
#endif

inline void thread_fence() {
#if defined(__SANITIZE_THREAD__)
    // The runtime locks the sync object: a full fence of the hardware as well.
    __tsan_release(&fence_order);
    __tsan_acquire(&fence_order);
#else
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

// The running block's copy of the static shared variable declared at `site` (an address
// unique to the declaration): `bytes` bytes aligned to `align`, laid out as the block reaches
// the declarations. Only in the ThreadSanitizer variant.
void* block_static_shared(const void* site, std::size_t bytes, std::size_t align);

}  // namespace kalporin_emu
