// Fibers, sync objects and fresh memory of a block under ThreadSanitizer (see race_detection.h).
#include "race_detection.h"

#include <new>

#include "scheduler.h"

namespace kalporin_emu {

#if KALPORIN_EMU_TSAN

namespace {

constexpr unsigned no_sync = 1;  // __tsan_switch_to_fiber_no_sync

constexpr std::size_t static_shared_capacity = 48 * 1024;

// Heap memory freed and allocated again while TSan ignores the calling thread's accesses: the
// free checks nothing against the previous block's accesses, the allocation resets the shadow.
template <typename Renew>
void ignoring_accesses(Renew renew) {
    __tsan_ignore_thread_begin();
    renew();
    __tsan_ignore_thread_end();
}

}  // namespace

RaceDetection::~RaceDetection() {
    for (void* fiber : fibers) __tsan_destroy_fiber(fiber);
    if (static_shared != nullptr) ignoring_accesses([&] { ::operator delete(static_shared, std::align_val_t(16)); });
}

void race_block_begin(RaceDetection& r, unsigned threads, void* grid_start) {
    r.main_fiber = __tsan_get_current_fiber();
    while (r.fibers.size() < threads) r.fibers.push_back(__tsan_create_fiber(0));
    ignoring_accesses([&] { r.sync.reset(new char[3 + threads]); });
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

void renew_block_memory(Worker& w, unsigned) {
    ignoring_accesses([&] {
        // Thread i of every block on this worker is the same TSan fiber: its scratch area and
        // its stack need no renewal. The scratch is allocated here, not by the first fiber to
        // use it (TSan would take the allocation for a write of that fiber).
        if (!w.scratch) w.scratch.reset(new unsigned char[std::size_t{max_fibers} * KALPORIN_EMU_THREAD_SCRATCH]);
        if (w.dynamic_shared != nullptr) ::operator delete(w.dynamic_shared, std::align_val_t(16));
        w.dynamic_shared = ::operator new(w.dynamic_shared_bytes, std::align_val_t(16));
        RaceDetection& r = w.races;
        if (r.static_shared != nullptr) ::operator delete(r.static_shared, std::align_val_t(16));
        r.static_shared = ::operator new(static_shared_capacity, std::align_val_t(16));
        r.static_shared_used = 0;
        r.static_shared_site_count = 0;
    });
}

void* block_static_shared(const void* site, std::size_t bytes, std::size_t align) {
    // Fibers run on their worker's OS thread.
    RaceDetection& r = this_worker().races;
    char* const area = static_cast<char*>(r.static_shared);
    for (unsigned i = 0; i < r.static_shared_site_count; ++i) {
        if (r.static_shared_sites[i].first == site) return area + r.static_shared_sites[i].second;
    }
    const std::size_t offset = (r.static_shared_used + align - 1) / align * align;
    if (offset + bytes > static_shared_capacity) kalporin_emu_fault("static shared memory above 48 KiB");
    if (r.static_shared_site_count == r.static_shared_sites.size()) {
        kalporin_emu_fault("more than 64 static shared memory declarations in one kernel");
    }
    r.static_shared_used = offset + bytes;
    r.static_shared_sites[r.static_shared_site_count++] = {site, offset};
    return area + offset;
}

#else

void renew_block_memory(Worker&, unsigned) {}

#endif

}  // namespace kalporin_emu
