// Block execution: fibers in the run order, block barriers, the warp-collective rendezvous,
// and the end of a block (its threads' exits, or a fault that abandons it).
#include "scheduler.h"

#include "fault_reports.h"
#include "profile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kalporin_emu {

// Initial-exec: the library's own accesses need no __tls_get_addr call on every switch.
__thread const ThreadContext* current_thread __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// The worker running a block on this OS thread (null between blocks).
__thread Worker* active_worker __attribute__((tls_model("initial-exec"))) = nullptr;

[[noreturn]] void outside_kernel(const char* what) {
    std::fprintf(stderr, "kalporin emulated device: %s called outside a kernel\n", what);
    std::abort();
}

// running_worker(), inlined into the barrier and the collectives (an exported function of a
// shared library is not inlined: it could be interposed).
inline Worker& current_worker(const char* what) {
    Worker* w = active_worker;
    if (w == nullptr || w->running == nullptr) outside_kernel(what);
    return *w;
}

unsigned index_of(const Worker& w, const Fiber& f) { return static_cast<unsigned>(&f - w.fibers.data()); }

SwitchTarget target_of(const Worker& w, const Fiber& f) {
    const unsigned i = index_of(w, f);
    return SwitchTarget{f.saved, stack_bottom(w.stacks, i), stack_size(w.stacks, i), race_fiber(w.races, i)};
}

void push_ready(Worker& w, unsigned i) {
    unsigned slot = w.ready_head + w.ready_count;
    if (slot >= w.threads) slot -= w.threads;
    w.ready[slot] = i;
    ++w.ready_count;
    w.fibers[i].state = FiberState::ready;
}

inline __attribute__((always_inline)) unsigned pop_ready(Worker& w) {
    const unsigned i = w.ready[w.ready_head];
    if (++w.ready_head == w.threads) w.ready_head = 0;
    --w.ready_count;
    return i;
}

std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Draws the run order of the block's next stretch: reverse once per block, a new permutation
// per barrier generation when shuffled. Forward order keeps `order` empty.
void draw_order(Worker& w) {
    const ScheduleOrder order = w.grid->order;
    if (order == ScheduleOrder::forward) return;
    if (order == ScheduleOrder::reverse) {
        if (w.generation != 0) return;
        w.order.resize(w.threads);
        for (unsigned i = 0; i < w.threads; ++i) w.order[i] = w.threads - 1 - i;
        return;
    }
    w.order.resize(w.threads);
    for (unsigned i = 0; i < w.threads; ++i) w.order[i] = i;
    std::uint64_t state = mix(w.grid->seed ^ mix(w.block_index ^ mix(w.generation)));
    for (unsigned i = w.threads - 1; i > 0; --i) {
        state = mix(state);
        const unsigned j = static_cast<unsigned>(state % (i + 1));
        const unsigned t = w.order[i];
        w.order[i] = w.order[j];
        w.order[j] = t;
    }
}

// The k-th fiber of the current order.
inline unsigned nth_in_order(const Worker& w, unsigned k) { return w.order.empty() ? k : w.order[k]; }

// A fiber that leaves for good never returns through its last frames, so under
// AddressSanitizer their redzones would stay poisoned for the next fiber on this stack.
// Called right before the final switch; those frames are within a few KiB above it.
inline __attribute__((always_inline)) void forget_frames(const Worker& w, const Fiber& self) {
#if KALPORIN_EMU_ASAN
    const unsigned i = index_of(w, self);
    char* const bottom = stack_bottom(w.stacks, i);
    char* const top = bottom + stack_size(w.stacks, i);
    char* const frame = static_cast<char*>(__builtin_frame_address(0));
    char* const low = frame - 1024 > bottom ? frame - 1024 : bottom;
    __asan_unpoison_memory_region(low, static_cast<std::size_t>(top - low));
#else
    (void)w;
    (void)self;
#endif
}

// Back to the worker's own stack; the calling fiber is never resumed.
[[noreturn]] void leave_block(Worker& w) {
    forget_frames(w, *w.running);
    w.running = nullptr;
    leave_fiber(SwitchTarget{w.main_context, w.main_stack_bottom, w.main_stack_size, race_main_fiber(w.races)},
                &w.discarded);
}

// Runs another ready fiber; returns when `self` is resumed (at once if it is next itself).
// Inlined into its callers: fcontext resumes by an indirect jump, not a return, so every
// return between the kernel and the switch is mispredicted once per switch.
inline __attribute__((always_inline)) void suspend(Worker& w, Fiber& self) {
    if (w.ready_count == 0) deadlock(w);
    w.progress.store(w.progress.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    Fiber& next = w.fibers[pop_ready(w)];
    next.state = FiberState::running;
    if (&next == &self) return;
    w.running = &next;
    switch_fiber(target_of(w, next), &self.saved, &self.fake_stack);
    current_thread = &self.context;
}

// Makes the lanes `bits` of the warp starting at fiber `base` ready, in the schedule's order.
void push_lanes(Worker& w, unsigned base, std::uint32_t bits) {
    const ScheduleOrder order = w.grid->order;
    if (order == ScheduleOrder::forward) {
        for (std::uint32_t rest = bits; rest != 0; rest &= rest - 1) push_ready(w, base + __builtin_ctz(rest));
    } else if (order == ScheduleOrder::reverse) {
        for (std::uint32_t rest = bits; rest != 0; rest &= ~(1u << (31 - __builtin_clz(rest)))) {
            push_ready(w, base + 31 - __builtin_clz(rest));
        }
    } else {
        // Rotated by an amount drawn from the schedule's state.
        const unsigned shift = static_cast<unsigned>(mix(w.grid->seed ^ w.progress.load(std::memory_order_relaxed)) & 31);
        const std::uint32_t rotated = shift == 0 ? bits : (bits >> shift) | (bits << (32 - shift));
        for (std::uint32_t rest = rotated; rest != 0; rest &= rest - 1) {
            push_ready(w, base + ((__builtin_ctz(rest) + shift) & 31));
        }
    }
}

void release_barrier(Worker& w) {
    ++w.generation;
    draw_order(w);
    for (unsigned k = 0; k < w.threads; ++k) {
        const unsigned i = nth_in_order(w, k);
        if (w.fibers[i].state == FiberState::barrier) push_ready(w, i);
    }
    w.barrier_result = w.barrier_count;
    w.barrier_count = 0;
    w.barrier_arrived = 0;
    race_barrier_complete(w.races);
}

[[noreturn]] void exit_thread(Worker& w, Fiber& self) {
    if (self.scratch_zeroed) land_pending_copies(w, self);
    self.state = FiberState::exited;
    --w.live;
    const std::uint32_t bit = 1u << (self.linear & 31);
    const unsigned base = self.linear & ~31u;
    Warp& warp = w.warps[self.linear >> 5];
    warp.exited |= bit;
    // A collective that names this lane can no longer complete.
    for (std::uint32_t rest = warp.waiting; rest != 0; rest &= rest - 1) {
        const Fiber& f = w.fibers[base + __builtin_ctz(rest)];
        if ((f.mask & bit) != 0) {
            thread_fault(w, text("exited while lane %u waits for it at %s (mask 0x%08x)",
                                 static_cast<unsigned>(__builtin_ctz(rest)), op_name(f.op), f.mask)
                                .s);
        }
    }
    if (w.live == 0) leave_block(w);
    if (w.barrier_arrived != 0 && w.barrier_arrived == w.live) release_barrier(w);
    if (w.ready_count == 0) deadlock(w);
    w.progress.store(w.progress.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    Fiber& next = w.fibers[pop_ready(w)];
    next.state = FiberState::running;
    forget_frames(w, self);
    w.running = &next;
    leave_fiber(target_of(w, next), &w.discarded);
}

void fiber_entry(fctx::transfer_t t) {
    *static_cast<fctx::fcontext_t*>(t.data) = t.fctx;
    Worker& w = *active_worker;
#if KALPORIN_EMU_ASAN
    const void* from_bottom = nullptr;
    std::size_t from_size = 0;
    __sanitizer_finish_switch_fiber(nullptr, &from_bottom, &from_size);
    if (t.data == &w.main_context) {
        w.main_stack_bottom = from_bottom;
        w.main_stack_size = from_size;
    }
#endif
    Fiber& self = *w.running;
    current_thread = &self.context;
    bool escaped = false;
    try {
        w.grid->kernel->run(w.grid->kernel->args.get());
    } catch (...) {
        escaped = true;
    }
    if (escaped) thread_fault(w, "a C++ exception escaped the kernel");
    exit_thread(w, self);
}

}  // namespace

Worker::~Worker() {
    unwatch_worker(*this);
    release_stacks(stacks);
    if (dynamic_shared != nullptr) ::operator delete(dynamic_shared, std::align_val_t(16));
}

Worker& this_worker() {
    thread_local std::unique_ptr<Worker> worker;
    if (!worker) {
        worker = std::make_unique<Worker>();
        watch_worker(*worker);
    }
    return *worker;
}

// Records the launch's first fault and abandons the block. Nothing that owns memory may
// live in the frames of the aborted fibers: their stacks are reused as they are.
[[noreturn]] void abort_block(Worker& w, LaunchFault&& fault) {
    {
        LaunchFault first = std::move(fault);
        std::lock_guard<std::mutex> lock(w.grid->fault_mutex);
        if (w.grid->fault.error == cudaSuccess) std::swap(w.grid->fault, first);
    }
    w.grid->faulted.store(true, std::memory_order_relaxed);
    w.aborted = true;
    leave_block(w);
}

Worker* running_worker_or_null() {
    Worker* w = active_worker;
    return w != nullptr && w->running != nullptr ? w : nullptr;
}

Worker& running_worker(const char* what) { return current_worker(what); }

void prepare_worker(Worker& w, const GridRun& grid) {
    const std::size_t bytes = grid.kernel->dynamic_shared_bytes;
    if (w.dynamic_shared == nullptr || w.dynamic_shared_bytes != bytes) {
        if (w.dynamic_shared != nullptr) ::operator delete(w.dynamic_shared, std::align_val_t(16));
        w.dynamic_shared = ::operator new(bytes, std::align_val_t(16));
        w.dynamic_shared_bytes = bytes;
    }
    if (!w.static_arena) {
        w.static_arena.reset(new unsigned char[static_arena_capacity]);
#if KALPORIN_EMU_ASAN
        __asan_poison_memory_region(w.static_arena.get(), static_arena_capacity);
#endif
    }
    const unsigned n = grid.threads_per_block;
    if (w.fibers.size() < n) {
        w.fibers.resize(n);
        w.ready.resize(n);
        w.warps.resize((n + 31) / 32);
    }
    commit_stacks(w.stacks, n);
}

void run_block(Worker& w, GridRun& grid, unsigned long long block_index) {
    const KernelWork& k = *grid.kernel;
    const unsigned n = grid.threads_per_block;
    renew_block_memory(w, n);
    const uint3 block_idx{static_cast<unsigned>(block_index % k.grid.x),
                          static_cast<unsigned>(block_index / k.grid.x % k.grid.y),
                          static_cast<unsigned>(block_index / (1ull * k.grid.x * k.grid.y))};
    w.grid = &grid;
    w.threads = n;
    w.block_index = block_index;
    w.generation = 0;
    w.order.clear();
    draw_order(w);
    for (unsigned k = 0; k < n; ++k) w.ready[k] = nth_in_order(w, k);
    for (unsigned i = 0; i < n; ++i) {
        Fiber& f = w.fibers[i];
        f.context = ThreadContext{uint3{i % k.block.x, i / k.block.x % k.block.y, i / (k.block.x * k.block.y)},
                                  block_idx, k.block, k.grid};
        f.linear = i;
        f.state = FiberState::ready;
        f.scratch_zeroed = false;
        f.fake_stack = nullptr;
        const std::size_t size = stack_size(w.stacks, i);
        f.saved = fctx::make_fcontext(stack_bottom(w.stacks, i) + size, size, &fiber_entry);
    }
    const unsigned warps = (n + 31) / 32;
    for (unsigned i = 0; i < warps; ++i) {
        const unsigned lanes = i + 1 < warps || n % 32 == 0 ? 32 : n % 32;
        w.warps[i] = Warp{};
        w.warps[i].lanes = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1;
    }
    w.block_idx = block_idx;
    w.ready_head = 0;
    w.ready_count = n;
    w.live = n;
    w.barrier_arrived = 0;
    w.barrier_count = 0;
    w.barrier_result = 0;
    w.barrier_file = nullptr;
    w.aborted = false;
    // Shared memory of a new block holds poison, whatever the last block left there.
    poison_memory(w.dynamic_shared, w.dynamic_shared_bytes);
#if KALPORIN_EMU_ASAN
    __asan_poison_memory_region(w.static_arena.get(), w.arena_extent);
#endif
    w.arena_extent = 0;
    w.block_sites.clear();
    w.progress.store(w.progress.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);

    active_worker = &w;
    w.in_block.store(true, std::memory_order_relaxed);
    profile_block_begin(w);
    Fiber& first = w.fibers[pop_ready(w)];
    first.state = FiberState::running;
    w.running = &first;
    race_block_begin(w.races, n, &grid.race_start);
    switch_fiber(target_of(w, first), &w.main_context, &w.main_fake_stack);
    race_block_end(w.races, n, &grid.race_end, w.aborted);
    current_thread = nullptr;
    w.running = nullptr;
    w.in_block.store(false, std::memory_order_relaxed);
    active_worker = nullptr;
    profile_block_end(w);
#if KALPORIN_EMU_ASAN
    // Frames of abandoned fibers leave poisoned stack shadow behind; the next block reuses the stacks.
    if (w.aborted) {
        for (unsigned i = 0; i < n; ++i) __asan_unpoison_memory_region(stack_bottom(w.stacks, i), stack_size(w.stacks, i));
    }
#endif
}

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

int block_barrier(int predicate, const char* file, int line) {
    Worker& w = current_worker("__syncthreads");
    Fiber& self = *w.running;
    if (w.barrier_arrived == 0) {
        w.barrier_file = file;
        w.barrier_line = line;
    } else if (line != w.barrier_line || (file != w.barrier_file && std::strcmp(file, w.barrier_file) != 0)) {
        thread_fault(w, text("__syncthreads at %s:%d while other threads of the block wait at __syncthreads at %s:%d",
                             base_name(file), line, base_name(w.barrier_file), w.barrier_line)
                            .s);
    }
    w.barrier_count += predicate != 0;
    self.state = FiberState::barrier;
    race_barrier_arrive(w.races);
    if (++w.barrier_arrived == w.live) release_barrier(w);
    suspend(w, self);
    race_barrier_leave(w.races);
    return w.barrier_result;
}

void* dynamic_shared_memory() { return current_worker("dynamic shared memory").dynamic_shared; }

void* static_shared(const SharedSite* site) {
    Worker& w = current_worker("KALPORIN_SHARED");
    for (const auto& known : w.block_sites) {
        if (known.first == site) return known.second;
    }
    // The block's first thread to reach the declaration: place it and fill it with poison.
    std::size_t offset = 0;
    char why[256];
    if (!place_static_shared(*w.grid->layout, site, w.grid->kernel->dynamic_shared_bytes,
                             w.grid->kernel->shared_limit, offset, why)) {
        thread_fault(w, why);
    }
    unsigned char* array = w.static_arena.get() + offset;
#if KALPORIN_EMU_ASAN
    __asan_unpoison_memory_region(array, site->bytes);
#endif
    unobserved([&] { poison_memory(array, site->bytes); });  // the emulator's write, no thread's
    if (offset + site->bytes > w.arena_extent) w.arena_extent = offset + site->bytes;
    w.block_sites.emplace_back(site, array);
    return array;
}

}  // namespace kalporin_emu

extern "C" {

void kalporin_emu_warp_collective(std::uint32_t mask, const void* op, void* payload,
                                  void (*fn)(void* const payloads[32], std::uint32_t mask)) {
    using namespace kalporin_emu;
    Worker& w = current_worker("a warp collective");
    Fiber& self = *w.running;
    const unsigned lane = self.linear & 31;
    const unsigned base = self.linear & ~31u;
    const std::uint32_t bit = 1u << lane;
    Warp& warp = w.warps[self.linear >> 5];

    if ((mask & bit) == 0) {
        thread_fault(w, text("%s with mask 0x%08x, which does not include the calling lane %u", op_name(op), mask,
                             lane)
                            .s);
    }
    if ((mask & ~warp.lanes) != 0) {
        thread_fault(w, text("%s with mask 0x%08x names lanes %s that do not exist (the warp has lanes %s)",
                             op_name(op), mask, lanes_text(mask & ~warp.lanes).s, lanes_text(warp.lanes).s)
                            .s);
    }
    if ((mask & warp.exited) != 0) {
        thread_fault(w, text("%s with mask 0x%08x names lanes %s that have exited", op_name(op), mask,
                             lanes_text(mask & warp.exited).s)
                            .s);
    }

    // Lanes of this group already waiting, and lanes of the mask that wait elsewhere.
    const bool tracked = warp.group_lanes != 0 && warp.group_op == op && warp.group_mask == mask;
    std::uint32_t joined = tracked ? warp.group_lanes : 0;
    const std::uint32_t unchecked = warp.waiting & mask & ~joined;
    for (std::uint32_t rest = unchecked; rest != 0; rest &= rest - 1) {
        const unsigned l = __builtin_ctz(rest);
        const Fiber& f = w.fibers[base + l];
        if (f.op == op && f.mask == mask) {
            joined |= 1u << l;
        } else if ((f.mask & bit) != 0) {
            // Each waits for the other at a different intrinsic or mask: neither can complete.
            thread_fault(w, text("%s with mask 0x%08x while lane %u waits at %s with mask 0x%08x", op_name(op), mask,
                                 l, op_name(f.op), f.mask)
                                .s);
        }
    }

    if ((joined | bit) == mask) {
        void* payloads[32] = {};
        payloads[lane] = payload;
        for (std::uint32_t rest = joined; rest != 0; rest &= rest - 1) {
            payloads[__builtin_ctz(rest)] = w.fibers[base + __builtin_ctz(rest)].payload;
        }
        race_collective_gather(w.races, base, joined);
        fn(payloads, mask);
        race_collective_scatter(w.races, base, joined);
        warp.waiting &= ~mask;
        if (warp.group_op == op && warp.group_mask == mask) warp.group_lanes = 0;
        push_lanes(w, base, joined);
        return;
    }

    self.op = op;
    self.mask = mask;
    self.payload = payload;
    self.state = FiberState::collective;
    warp.waiting |= bit;
    if (tracked || warp.group_lanes == 0) {
        warp.group_op = op;
        warp.group_mask = mask;
        warp.group_lanes = joined | bit;
    }
    race_collective_wait(w.races, self.linear);
    suspend(w, self);
    race_collective_resume(w.races, self.linear);
}

void kalporin_emu_poison(void* p, std::size_t bytes) { kalporin_emu::poison_memory(p, bytes); }

unsigned kalporin_emu_lane_id(void) { return kalporin_emu::current_worker("kalporin_emu_lane_id").running->linear & 31; }

}  // extern "C"
