// ThreadSanitizer's view of the emulated device (the KALPORIN_SANITIZE=thread variant).
//
// Every CUDA thread of a running block is a TSan fiber of its own, and the scheduler switches
// between them without synchronisation, so that TSan orders two CUDA threads of a block only
// where a GPU does:
//  - block start: each fiber acquires what the launching host thread released before the grid;
//  - block end: each fiber releases into the grid's end, which the host acquires after the grid;
//  - __syncthreads: every arrival releases, every thread leaving acquires (one sync object per
//    barrier generation and block);
//  - warp collectives: the waiting lanes release, the lane completing the group acquires them
//    all, runs the operation and releases into each waiting lane, which acquires on resuming.
// Fences and atomics are modelled in the kernel-side headers (emu/race_model.h).
//
// A TSan fiber costs about 0.8 ms and 0.8 MB to create, so a worker keeps its fibers: thread i
// of every block it runs is the same fiber, on the same stack. Blocks that a worker runs one
// after another are therefore ordered up to the last barrier or collective of the earlier one;
// blocks on different workers are not ordered at all. Shared memory is renewed for every block
// (renew_block_memory), so that a block's accesses never meet the previous block's there.
//
// The emulator library itself is not instrumented (its scheduling state is touched by every
// fiber); only these annotations and the interceptors of libtsan see it. In every other
// build the functions below are empty and RaceDetection holds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#if KALPORIN_EMU_TSAN
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
void __tsan_ignore_thread_begin(void);
void __tsan_ignore_thread_end(void);
}
#endif

namespace kalporin_emu {

#if KALPORIN_EMU_TSAN

// One worker's TSan state for the block it runs.
struct RaceDetection {
    void* main_fiber = nullptr;  // the worker's own context (its OS thread), between blocks
    std::vector<void*> fibers;   // fiber i runs thread i of every block of this worker
    // Addresses that name the block's sync objects, fresh for every block (TSan forgets the
    // sync objects of freed memory): [0] the block's start, [1] and [2] the barrier
    // generations, [3 + i] thread i.
    std::unique_ptr<char[]> sync;
    unsigned barrier_generation = 0;

    RaceDetection() = default;
    RaceDetection(const RaceDetection&) = delete;
    RaceDetection& operator=(const RaceDetection&) = delete;
    ~RaceDetection();
};

// Fibers are costly: by default fewer worker threads run the blocks of a grid.
inline constexpr unsigned default_worker_limit = 2;

// Makes sure the worker has a fiber for each of `threads` threads; each acquires `grid_start`
// and what the worker did before the block.
void race_block_begin(RaceDetection& r, unsigned threads, void* grid_start);
// Each fiber of the block, whether it exited or was abandoned by a fault, releases into
// `grid_end`. The fibers of an aborted block are replaced.
void race_block_end(RaceDetection& r, unsigned threads, void* grid_end, bool aborted);

inline void* race_fiber(const RaceDetection& r, unsigned thread) { return r.fibers[thread]; }
inline void* race_main_fiber(const RaceDetection& r) { return r.main_fiber; }

inline void* block_start_sync(RaceDetection& r) { return &r.sync[0]; }
inline void* barrier_sync(RaceDetection& r) { return &r.sync[1 + (r.barrier_generation & 1)]; }
inline void race_barrier_arrive(RaceDetection& r) { __tsan_release(barrier_sync(r)); }
// The barrier being filled is complete: later arrivals belong to the next generation.
inline void race_barrier_complete(RaceDetection& r) { ++r.barrier_generation; }
// Leaving the barrier that completed last.
inline void race_barrier_leave(RaceDetection& r) { __tsan_acquire(&r.sync[1 + ((r.barrier_generation - 1) & 1)]); }

inline void* thread_sync(RaceDetection& r, unsigned thread) { return &r.sync[3 + thread]; }
inline void race_collective_wait(RaceDetection& r, unsigned thread) { __tsan_release(thread_sync(r, thread)); }
inline void race_collective_resume(RaceDetection& r, unsigned thread) { __tsan_acquire(thread_sync(r, thread)); }
// The lane completing a group: before the operation it acquires the waiting lanes (`joined`,
// lane bits of the warp starting at thread `base`), after it releases into each of them.
inline void race_collective_gather(RaceDetection& r, unsigned base, std::uint32_t joined) {
    for (; joined != 0; joined &= joined - 1) __tsan_acquire(thread_sync(r, base + __builtin_ctz(joined)));
}
inline void race_collective_scatter(RaceDetection& r, unsigned base, std::uint32_t joined) {
    for (; joined != 0; joined &= joined - 1) __tsan_release(thread_sync(r, base + __builtin_ctz(joined)));
}

// The host thread around a grid: what it did before is visible to every block, what the
// blocks did is visible to it afterwards.
inline void race_grid_begin(void* grid_start) { __tsan_release(grid_start); }
inline void race_grid_end(void* grid_end) { __tsan_acquire(grid_end); }

// Runs `f` (emulator work done on a fiber, e.g. filling fresh memory with poison) without TSan
// taking its memory accesses for the running CUDA thread's.
template <typename F>
void unobserved(F f) {
    __tsan_ignore_thread_begin();
    f();
    __tsan_ignore_thread_end();
}

#else

struct RaceDetection {};

inline constexpr unsigned default_worker_limit = 8;

inline void race_block_begin(RaceDetection&, unsigned, void*) {}
inline void race_block_end(RaceDetection&, unsigned, void*, bool) {}
inline void* race_fiber(const RaceDetection&, unsigned) { return nullptr; }
inline void* race_main_fiber(const RaceDetection&) { return nullptr; }
inline void race_barrier_arrive(RaceDetection&) {}
inline void race_barrier_complete(RaceDetection&) {}
inline void race_barrier_leave(RaceDetection&) {}
inline void race_collective_wait(RaceDetection&, unsigned) {}
inline void race_collective_resume(RaceDetection&, unsigned) {}
inline void race_collective_gather(RaceDetection&, unsigned, std::uint32_t) {}
inline void race_collective_scatter(RaceDetection&, unsigned, std::uint32_t) {}
inline void race_grid_begin(void*) {}
inline void race_grid_end(void*) {}
template <typename F>
void unobserved(F f) {
    f();
}

#endif

}  // namespace kalporin_emu
