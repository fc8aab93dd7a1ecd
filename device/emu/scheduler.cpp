// Block execution: fibers in linear order, block barriers, the warp-collective rendezvous,
// faults and deadlock detection.
#include "scheduler.h"

#include <cstdarg>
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

// Messages of faults are built in fixed buffers: a fault never returns, so no temporary
// that owns heap memory may be alive in a faulting frame.
struct Text {
    char s[512];
};

Text text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
Text text(const char* fmt, ...) {
    Text t;
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(t.s, sizeof t.s, fmt, args);
    va_end(args);
    return t;
}

const char* op_name(const void* op) {
    static const char* const known[] = {op_shfl_idx, op_shfl_up,   op_shfl_down,  op_shfl_xor,  op_ballot,
                                        op_all,      op_any,       op_match_any,  op_match_all, op_syncwarp};
    for (const char* name : known) {
        if (op == name) return name;
    }
    return "a warp collective";
}

// "0-3,7,9-31" for a set of lane bits.
Text lanes_text(std::uint32_t bits) {
    Text t{};
    std::size_t used = 0;
    for (unsigned l = 0; l < 32;) {
        if (((bits >> l) & 1u) == 0) {
            ++l;
            continue;
        }
        unsigned end = l;
        while (end + 1 < 32 && ((bits >> (end + 1)) & 1u) != 0) ++end;
        const char* sep = used == 0 ? "" : ",";
        used += end == l ? std::snprintf(t.s + used, sizeof t.s - used, "%s%u", sep, l)
                         : std::snprintf(t.s + used, sizeof t.s - used, "%s%u-%u", sep, l, end);
        l = end + 1;
    }
    if (used == 0) std::snprintf(t.s, sizeof t.s, "none");
    return t;
}

[[noreturn]] void outside_kernel(const char* what) {
    std::fprintf(stderr, "kalporin emulated device: %s called outside a kernel\n", what);
    std::abort();
}

Worker& running_worker(const char* what) {
    Worker* w = active_worker;
    if (w == nullptr || w->running == nullptr) outside_kernel(what);
    return *w;
}

unsigned index_of(const Worker& w, const Fiber& f) { return static_cast<unsigned>(&f - w.fibers.data()); }

SwitchTarget target_of(const Worker& w, const Fiber& f) {
    const unsigned i = index_of(w, f);
    return SwitchTarget{f.saved, stack_bottom(w.stacks, i), stack_size(w.stacks, i)};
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
    leave_fiber(SwitchTarget{w.main_context, w.main_stack_bottom, w.main_stack_size}, &w.discarded);
}

// Records the launch's first fault and abandons the block. Nothing that owns memory may
// live in the frames of the aborted fibers: their stacks are reused as they are.
[[noreturn]] void abort_block(Worker& w, std::string&& text) {
    {
        std::string fault = std::move(text);
        std::lock_guard<std::mutex> lock(w.grid->fault_mutex);
        if (w.grid->fault.empty()) w.grid->fault.swap(fault);
    }
    w.grid->faulted.store(true, std::memory_order_relaxed);
    w.aborted = true;
    leave_block(w);
}

Text block_prefix(const Worker& w) {
    return text("kernel %s, block (%u,%u,%u)", w.grid->kernel->name.c_str(), w.block_idx.x, w.block_idx.y,
                  w.block_idx.z);
}

[[noreturn]] void thread_fault(Worker& w, const char* what) {
    const uint3 t = w.running->context.thread_idx;
    std::string message = text("%s, thread (%u,%u,%u): %s", block_prefix(w).s, t.x, t.y, t.z, what).s;
    abort_block(w, std::move(message));
}

const char* state_text(const Fiber& f) {
    switch (f.state) {
        case FiberState::barrier: return "at __syncthreads";
        case FiberState::collective: return op_name(f.op);
        case FiberState::exited: return "exited";
        default: return "running";
    }
}

// No fiber can run but some have not exited: say what each one waits for.
[[noreturn]] void deadlock(Worker& w) {
    std::string message = std::string(block_prefix(w).s) + ": deadlock, no thread of the block can proceed:";
    unsigned at_barrier = 0;
    for (unsigned i = 0; i < w.threads; ++i) at_barrier += w.fibers[i].state == FiberState::barrier;
    if (at_barrier != 0) message += text(" %u of %u live threads wait at __syncthreads;", at_barrier, w.live).s;
    for (unsigned warp = 0; warp < w.warps.size(); ++warp) {
        std::uint32_t pending = w.warps[warp].waiting;
        while (pending != 0) {
            const Fiber& first = w.fibers[warp * 32 + __builtin_ctz(pending)];
            std::uint32_t group = 0;
            for (std::uint32_t rest = pending; rest != 0; rest &= rest - 1) {
                const Fiber& f = w.fibers[warp * 32 + __builtin_ctz(rest)];
                if (f.op == first.op && f.mask == first.mask) group |= 1u << __builtin_ctz(rest);
            }
            pending &= ~group;
            message += text(" warp %u lanes %s wait at %s (mask 0x%08x)", warp, lanes_text(group).s,
                            op_name(first.op), first.mask).s;
            const std::uint32_t missing = first.mask & ~group;
            for (std::uint32_t rest = missing; rest != 0; rest &= rest - 1) {
                const unsigned lane = __builtin_ctz(rest);
                message += text("%s lane %u %s", rest == missing ? " while" : ",", lane,
                                state_text(w.fibers[warp * 32 + lane])).s;
            }
            message += ';';
        }
    }
    abort_block(w, std::move(message));
}

// Runs another ready fiber; returns when `self` is resumed (at once if it is next itself).
// Inlined into its callers: fcontext resumes by an indirect jump, not a return, so every
// return between the kernel and the switch is mispredicted once per switch.
inline __attribute__((always_inline)) void suspend(Worker& w, Fiber& self) {
    if (w.ready_count == 0) deadlock(w);
    Fiber& next = w.fibers[pop_ready(w)];
    next.state = FiberState::running;
    if (&next == &self) return;
    w.running = &next;
    switch_fiber(target_of(w, next), &self.saved, &self.fake_stack);
    current_thread = &self.context;
}

void release_barrier(Worker& w) {
    for (unsigned i = 0; i < w.threads; ++i) {
        if (w.fibers[i].state == FiberState::barrier) push_ready(w, i);
    }
    w.barrier_result = w.barrier_count;
    w.barrier_count = 0;
    w.barrier_arrived = 0;
}

[[noreturn]] void exit_thread(Worker& w, Fiber& self) {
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
    release_stacks(stacks);
    if (dynamic_shared != nullptr) ::operator delete(dynamic_shared, std::align_val_t(16));
}

Worker& this_worker() {
    thread_local std::unique_ptr<Worker> worker;
    if (!worker) worker = std::make_unique<Worker>();
    return *worker;
}

void prepare_worker(Worker& w, const GridRun& grid) {
    const std::size_t bytes = grid.kernel->dynamic_shared_bytes;
    if (w.dynamic_shared == nullptr || w.dynamic_shared_bytes != bytes) {
        if (w.dynamic_shared != nullptr) ::operator delete(w.dynamic_shared, std::align_val_t(16));
        w.dynamic_shared = ::operator new(bytes, std::align_val_t(16));
        w.dynamic_shared_bytes = bytes;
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
    const uint3 block_idx{static_cast<unsigned>(block_index % k.grid.x),
                          static_cast<unsigned>(block_index / k.grid.x % k.grid.y),
                          static_cast<unsigned>(block_index / (1ull * k.grid.x * k.grid.y))};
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
        w.ready[i] = i;
    }
    const unsigned warps = (n + 31) / 32;
    for (unsigned i = 0; i < warps; ++i) {
        const unsigned lanes = i + 1 < warps || n % 32 == 0 ? 32 : n % 32;
        w.warps[i] = Warp{};
        w.warps[i].lanes = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1;
    }
    w.grid = &grid;
    w.block_idx = block_idx;
    w.threads = n;
    w.ready_head = 0;
    w.ready_count = n;
    w.live = n;
    w.barrier_arrived = 0;
    w.barrier_count = 0;
    w.barrier_result = 0;
    w.aborted = false;

    active_worker = &w;
    Fiber& first = w.fibers[pop_ready(w)];
    first.state = FiberState::running;
    w.running = &first;
    switch_fiber(target_of(w, first), &w.main_context, &w.main_fake_stack);
    current_thread = nullptr;
    w.running = nullptr;
    active_worker = nullptr;
#if KALPORIN_EMU_ASAN
    // Frames of abandoned fibers leave poisoned stack shadow behind; the next block reuses the stacks.
    if (w.aborted) {
        for (unsigned i = 0; i < n; ++i) __asan_unpoison_memory_region(stack_bottom(w.stacks, i), stack_size(w.stacks, i));
    }
#endif
}

int block_barrier(int predicate) {
    Worker& w = running_worker("__syncthreads");
    Fiber& self = *w.running;
    w.barrier_count += predicate != 0;
    self.state = FiberState::barrier;
    if (++w.barrier_arrived == w.live) release_barrier(w);
    suspend(w, self);
    return w.barrier_result;
}

void* dynamic_shared_memory() { return running_worker("dynamic shared memory").dynamic_shared; }

}  // namespace kalporin_emu

extern "C" {

void kalporin_emu_warp_collective(std::uint32_t mask, const void* op, void* payload,
                                  void (*fn)(void* const payloads[32], std::uint32_t mask)) {
    using namespace kalporin_emu;
    Worker& w = running_worker("a warp collective");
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
        fn(payloads, mask);
        warp.waiting &= ~mask;
        if (warp.group_op == op && warp.group_mask == mask) warp.group_lanes = 0;
        for (std::uint32_t rest = joined; rest != 0; rest &= rest - 1) push_ready(w, base + __builtin_ctz(rest));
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
    suspend(w, self);
}

void kalporin_emu_fault(const char* what) {
    using namespace kalporin_emu;
    Worker* w = active_worker;
    if (w == nullptr || w->running == nullptr) {
        std::fprintf(stderr, "kalporin emulated device: fault outside a kernel: %s\n", what);
        std::abort();
    }
    thread_fault(*w, what);
}

void* kalporin_emu_thread_scratch(void) {
    using namespace kalporin_emu;
    Worker& w = running_worker("kalporin_emu_thread_scratch");
    if (!w.scratch) w.scratch.reset(new unsigned char[std::size_t{max_fibers} * KALPORIN_EMU_THREAD_SCRATCH]);
    Fiber& self = *w.running;
    unsigned char* area = w.scratch.get() + std::size_t{self.linear} * KALPORIN_EMU_THREAD_SCRATCH;
    if (!self.scratch_zeroed) {
        std::memset(area, 0, KALPORIN_EMU_THREAD_SCRATCH);
        self.scratch_zeroed = true;
    }
    return area;
}

unsigned kalporin_emu_lane_id(void) { return kalporin_emu::running_worker("kalporin_emu_lane_id").running->linear & 31; }

}  // extern "C"
