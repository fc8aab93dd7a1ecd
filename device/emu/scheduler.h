// Block execution of the emulated device: a block's CUDA threads are fibers run cooperatively
// on one worker OS thread, switching only at __syncthreads, warp collectives and exit, in the
// order the device checks set (forward, reverse or shuffled).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "checks.h"
#include "fibers.h"
#include "shared_memory.h"
#include "kalporin_device/emu/simt.h"
#include "race_detection.h"
#include "runtime_state.h"

namespace kalporin_emu {

// One launch being executed; shared by the workers that take its blocks.
struct GridRun {
    const KernelWork* kernel;
    unsigned long long block_count;
    unsigned threads_per_block;
    StaticSharedLayout* layout;  // of the kernel, shared with its other launches
    ScheduleOrder order;
    std::uint64_t seed;
    std::atomic<unsigned long long> next_block{0};
    std::atomic<bool> faulted{false};
    std::mutex fault_mutex;
    LaunchFault fault;  // the first fault of the launch
    char race_start = 0;  // addresses of ThreadSanitizer's sync objects around the grid
    char race_end = 0;
};

enum class FiberState : std::uint8_t { ready, running, barrier, collective, exited };

struct Fiber {
    ThreadContext context;  // what the built-ins read while this fiber runs
    fctx::fcontext_t saved = nullptr;
    unsigned linear = 0;
    FiberState state = FiberState::ready;
    bool scratch_zeroed = false;
    // While waiting at a warp collective: which one, and the lane's payload.
    const void* op = nullptr;
    std::uint32_t mask = 0;
    void* payload = nullptr;
    void* fake_stack = nullptr;  // AddressSanitizer's, while suspended
};

struct Warp {
    std::uint32_t lanes = 0;    // lanes that exist (a partial last warp has fewer)
    std::uint32_t exited = 0;
    std::uint32_t waiting = 0;  // lanes at a warp collective
    // The group most lanes join, tracked so that a full-warp collective needs no scan.
    const void* group_op = nullptr;
    std::uint32_t group_mask = 0;
    std::uint32_t group_lanes = 0;  // waiting members; 0 when no group is tracked
};

// Per OS thread that runs blocks: fiber stacks, fibers, and the running block's state.
struct Worker {
    FiberStacks stacks;
    std::vector<Fiber> fibers;
    std::vector<unsigned> ready;  // ring of runnable fibers
    unsigned ready_head = 0;
    unsigned ready_count = 0;
    std::vector<Warp> warps;
    std::unique_ptr<unsigned char[]> scratch;  // KALPORIN_EMU_THREAD_SCRATCH bytes per fiber

    // Dynamic shared memory of the current launch: exactly its size, so overruns are visible.
    void* dynamic_shared = nullptr;
    std::size_t dynamic_shared_bytes = 0;
    // Static shared memory: the arena, the arrays the running block has declared so far, and
    // the bytes of the arena that block has used (redzones included).
    std::unique_ptr<unsigned char[]> static_arena;
    std::vector<std::pair<const SharedSite*, void*>> block_sites;
    std::size_t arena_extent = 0;

    // Run order of the block's fibers (empty for forward order) and the barrier generation.
    std::vector<unsigned> order;
    unsigned long long block_index = 0;
    unsigned generation = 0;
    // Source line of the barrier being filled.
    const char* barrier_file = nullptr;
    int barrier_line = 0;
    // Bumped at every fiber switch and block start; the watchdog reads it from another thread.
    std::atomic<std::uint64_t> progress{0};
    // Set by the watchdog to the progress value it found stalled, before it signals the thread.
    std::atomic<std::uint64_t> stalled_at{0};
    std::atomic<bool> stall_signalled{false};
    std::atomic<bool> in_block{false};
    pthread_t thread{};

    GridRun* grid = nullptr;
    uint3 block_idx{};
    unsigned threads = 0;
    unsigned live = 0;  // threads that have not exited
    unsigned barrier_arrived = 0;
    int barrier_count = 0;   // predicates of the barrier being filled
    int barrier_result = 0;  // of the barrier last released
    Fiber* running = nullptr;
    bool aborted = false;

    fctx::fcontext_t main_context = nullptr;  // the worker's own stack, between blocks
    fctx::fcontext_t discarded = nullptr;     // context of a fiber that will not resume
    void* main_fake_stack = nullptr;
    const void* main_stack_bottom = nullptr;
    std::size_t main_stack_size = 0;

    RaceDetection races;

    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker();
};

// The calling OS thread's worker, created on first use (and watched by the watchdog).
Worker& this_worker();

// The calling OS thread's worker while one of its fibers runs, else null.
Worker* running_worker_or_null();
// The same for a device function `what` that needs a running CUDA thread: aborts the process
// when called outside a kernel.
Worker& running_worker(const char* what);

// Records `fault` as the launch's first fault (unless it has one) and abandons the running
// block; never returns.
[[noreturn]] void abort_block(Worker& worker, LaunchFault&& fault);

// ---- thread_scratch.cpp ----
// The worker's per-fiber scratch areas (kalporin_emu_thread_scratch), allocated on first use,
// and fiber `linear`'s area in them.
void allocate_scratch(Worker& worker);
unsigned char* scratch_area(const Worker& worker, unsigned linear);
// A thread that exits with asynchronous copies pending: they land, and the launch faults.
void land_pending_copies(Worker& worker, Fiber& self);

// ---- watchdog.cpp ----
// Registers the worker with the watchdog and the crash report; installs both on first use.
void watch_worker(Worker& worker);
void unwatch_worker(Worker& worker);

// Prepares the worker for a launch (dynamic shared memory, fiber capacity).
void prepare_worker(Worker& worker, const GridRun& grid);

// Provides the memory that the running block's threads share and the next block on this worker
// reuses: its shared memory, dynamic and static (every such per-block area is allocated here).
// Called when a block starts, before its threads run. Under ThreadSanitizer each area is
// replaced by fresh memory whose shadow is reset, so that the previous block's accesses are
// forgotten; elsewhere the areas stay as they are. (Fiber stacks and scratch areas stay too:
// thread i of every block on a worker is the same TSan fiber, see race_detection.h.)
void renew_block_memory(Worker& worker, unsigned threads);

// Runs block `block_index` (linear, x fastest) of the grid to completion or abort.
void run_block(Worker& worker, GridRun& grid, unsigned long long block_index);

}  // namespace kalporin_emu
