// Fibers, sync objects and fresh memory of a block under ThreadSanitizer (see race_detection.h).
#include "race_detection.h"

#include <new>

#include "scheduler.h"

namespace kalporin_emu {

#if KALPORIN_EMU_TSAN

namespace {

constexpr unsigned no_sync = 1;  // __tsan_switch_to_fiber_no_sync

}  // namespace

RaceDetection::~RaceDetection() {
    for (void* fiber : fibers) __tsan_destroy_fiber(fiber);
}

void race_block_begin(RaceDetection& r, unsigned threads, void* grid_start) {
    r.main_fiber = __tsan_get_current_fiber();
    while (r.fibers.size() < threads) r.fibers.push_back(__tsan_create_fiber(0));
    unobserved([&] { r.sync.reset(new char[3 + threads]); });
    r.barrier_generation = 0;
    // What the worker prepared for the block (e.g. the fiber table it grew) comes before it.
    // The worker never acquires from its fibers: this orders no block after another.
    __tsan_release(block_start_sync(r));
    for (unsigned i = 0; i < threads; ++i) {
        // Only TSan's current context changes here, not the stack: the acquires are the fiber's.
        __tsan_switch_to_fiber(r.fibers[i], no_sync);
        __tsan_acquire(grid_start);
        __tsan_acquire(block_start_sync(r));
        __tsan_switch_to_fiber(r.main_fiber, no_sync);
    }
}

void race_block_end(RaceDetection& r, unsigned threads, void* grid_end, bool aborted) {
    for (unsigned i = 0; i < threads; ++i) {
        __tsan_switch_to_fiber(r.fibers[i], no_sync);
        __tsan_release(grid_end);
        __tsan_switch_to_fiber(r.main_fiber, no_sync);
    }
    // The fibers of an abandoned block never returned from their kernel frames: TSan would
    // keep those frames on the fibers' call stacks (and in every later report). New fibers.
    if (aborted) {
        for (void* fiber : r.fibers) __tsan_destroy_fiber(fiber);
        r.fibers.clear();
    }
}

// Heap memory freed and allocated again while TSan ignores the calling thread's accesses: the
// free checks nothing against the previous block's accesses, the allocation resets the shadow.
void renew_block_memory(Worker& w, unsigned) {
    unobserved([&] {
        // Thread i of every block on this worker is the same TSan fiber: its scratch area and
        // its stack need no renewal. The scratch is allocated here, not by the first fiber to
        // use it (TSan would take the allocation for a write of that fiber).
        allocate_scratch(w);
        if (w.dynamic_shared != nullptr) ::operator delete(w.dynamic_shared, std::align_val_t(16));
        w.dynamic_shared = ::operator new(w.dynamic_shared_bytes, std::align_val_t(16));
        w.static_arena.reset(new unsigned char[static_arena_capacity]);
    });
}

#else

void renew_block_memory(Worker&, unsigned) {}

#endif

}  // namespace kalporin_emu
