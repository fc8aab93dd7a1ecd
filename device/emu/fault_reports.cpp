// Texts of the faults of a launch and of crash reports: what the faulting thread did, what the
// block's other threads wait for, and the entry points through which device helpers fault.
#include "fault_reports.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kalporin_emu {

// Output longer than the 512-byte buffer is cut by vsnprintf, which still terminates it.
Text text(const char* fmt, ...) {
    Text t;
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(t.s, sizeof t.s, fmt, args);
    va_end(args);
    return t;
}

// Compares addresses, not contents: an op is recognised only when it is one of these very
// pointers, so an equal string stored elsewhere yields the generic phrase.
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
    // Zero-initialised so the buffer is terminated even if nothing is written. Each run of set
    // bits becomes one item: 0x28F (lanes 0-3, 7 and 9) gives "0-3,7,9".
    Text t{};
    std::size_t used = 0;
    for (unsigned l = 0; l < 32;) {
        if (((bits >> l) & 1u) == 0) {
            ++l;
            continue;
        }
        // Extends the run while the next higher lane is set; l then jumps past the whole run.
        unsigned end = l;
        while (end + 1 < 32 && ((bits >> (end + 1)) & 1u) != 0) ++end;
        const char* sep = used == 0 ? "" : ",";
        used += end == l ? std::snprintf(t.s + used, sizeof t.s - used, "%s%u", sep, l)
                         : std::snprintf(t.s + used, sizeof t.s - used, "%s%u-%u", sep, l, end);
        l = end + 1;
    }
    // An empty set prints "none" instead of an empty string.
    if (used == 0) std::snprintf(t.s, sizeof t.s, "none");
    return t;
}

namespace {

Text block_prefix(const Worker& w) {
    return text("kernel %s, block (%u,%u,%u)", w.grid->kernel->name.c_str(), w.block_idx.x, w.block_idx.y,
                w.block_idx.z);
}

// A fiber in a collective is described by the intrinsic it waits in; states not listed here count
// as running.
const char* state_text(const Fiber& f) {
    switch (f.state) {
        case FiberState::barrier: return "at __syncthreads";
        case FiberState::collective: return op_name(f.op);
        case FiberState::exited: return "exited";
        default: return "running";
    }
}

// What the block's waiting threads wait for, appended to `message`.
void describe_waiting(const Worker& w, std::string& message) {
    unsigned at_barrier = 0;
    // Counts over all of the block's threads but reports the number against w.live.
    for (unsigned i = 0; i < w.threads; ++i) at_barrier += w.fibers[i].state == FiberState::barrier;
    if (at_barrier != 0) message += text(" %u of %u live threads wait at __syncthreads;", at_barrier, w.live).s;
    for (unsigned warp = 0; warp < w.warps.size(); ++warp) {
        std::uint32_t pending = w.warps[warp].waiting;
        while (pending != 0) {
            // Groups the warp's waiting lanes by identical op and mask, starting from the lowest
            // waiting lane. If lanes 0-3 wait in one shuffle with mask 0x0000001f, the group is
            // 0xf and lane 4 is then listed as missing with its state, as in " while lane 4
            // running".
            const Fiber& first = w.fibers[warp * 32 + __builtin_ctz(pending)];
            std::uint32_t group = 0;
            for (std::uint32_t rest = pending; rest != 0; rest &= rest - 1) {
                const Fiber& f = w.fibers[warp * 32 + __builtin_ctz(rest)];
                if (f.op == first.op && f.mask == first.mask) group |= 1u << __builtin_ctz(rest);
            }
            // The group always contains the first lane, so each pass removes at least one bit and
            // the loop ends.
            pending &= ~group;
            message += text(" warp %u lanes %s wait at %s (mask 0x%08x)", warp, lanes_text(group).s,
                            op_name(first.op), first.mask).s;
            const std::uint32_t missing = first.mask & ~group;
            for (std::uint32_t rest = missing; rest != 0; rest &= rest - 1) {
                const unsigned lane = __builtin_ctz(rest);
                // The first missing lane is introduced with " while", the rest with commas.
                message += text("%s lane %u %s", rest == missing ? " while" : ",", lane,
                                state_text(w.fibers[warp * 32 + lane])).s;
            }
            message += ';';
        }
    }
}

Text stall_text(const Worker& w, double seconds) {
    // Names the running fiber's thread as the one that never yields, so w.running must be set when
    // this is called.
    const uint3 t = w.running->context.thread_idx;
    return text("%s: no progress for %.1f s (watchdog): thread (%u,%u,%u) runs without reaching a barrier, a warp "
                "collective or its exit;",
                block_prefix(w).s, seconds, t.x, t.y, t.z);
}

}  // namespace

[[noreturn]] void thread_fault(Worker& w, const char* what, cudaError_t error) {
    const uint3 t = w.running->context.thread_idx;
    std::string message = text("%s, thread (%u,%u,%u): %s", block_prefix(w).s, t.x, t.y, t.z, what).s;
    abort_block(w, LaunchFault{error, std::move(message)});
}

[[noreturn]] void deadlock(Worker& w) {
    std::string message = std::string(block_prefix(w).s) + ": deadlock, no thread of the block can proceed:";
    describe_waiting(w, message);
    abort_block(w, LaunchFault{cudaErrorLaunchFailure, std::move(message)});
}

[[noreturn]] void abort_stalled_block(Worker& w, double seconds) {
    std::string message = stall_text(w, seconds).s;
    describe_waiting(w, message);
    abort_block(w, LaunchFault{cudaErrorLaunchFailure, std::move(message)});
}

void describe_stall(const Worker& w, double seconds, char* out, std::size_t size) {
    std::string message = stall_text(w, seconds).s;
    describe_waiting(w, message);
    std::snprintf(out, size, "kalporin emulated device: %s\n", message.c_str());
}

bool describe_crash(const Worker& w, const void* address, char* out, std::size_t size) {
    // Without a running fiber and its grid there is nothing to name, so the caller gets false and
    // no line.
    if (w.running == nullptr || w.grid == nullptr) return false;
    const uint3 t = w.running->context.thread_idx;
    char what[64] = "invalid memory access";
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const auto base = reinterpret_cast<std::uintptr_t>(w.stacks.base);
    // An address inside the reserved region whose offset within its slot falls below guard_bytes
    // hits a guard page. With 4096-byte pages a slot is 266240 bytes, so base + 2*266240 + 100
    // lies in the guard below stack 2.
    if (base != 0 && a >= base && a < base + w.stacks.slot_bytes * max_fibers &&
        (a - base) % w.stacks.slot_bytes < w.stacks.guard_bytes) {
        // Prints the fixed stack size, 256 KiB.
        std::snprintf(what, sizeof what, "stack overflow (each thread has a %zu KiB stack)", fiber_stack_bytes / 1024);
    }
    std::snprintf(out, size, "kalporin emulated device: kernel %s, block (%u,%u,%u), thread (%u,%u,%u): %s at %p\n",
                  w.grid->kernel->name.c_str(), w.block_idx.x, w.block_idx.y, w.block_idx.z, t.x, t.y, t.z, what,
                  address);
    return true;
}

}  // namespace kalporin_emu

extern "C" {

void kalporin_emu_fault(const char* what) {
    using namespace kalporin_emu;
    Worker* w = running_worker_or_null();
    // Inside a kernel the running thread's fault fails the launch with cudaErrorLaunchFailure;
    // outside one there is no launch to fail, so the process aborts.
    if (w == nullptr) {
        std::fprintf(stderr, "kalporin emulated device: fault outside a kernel: %s\n", what);
        std::abort();
    }
    thread_fault(*w, what);
}

void kalporin_emu_misaligned(const char* what, const void* address, unsigned size) {
    using namespace kalporin_emu;
    // The message is formatted before the worker is looked up, so both paths print the same text;
    // a fault inside a kernel carries cudaErrorMisalignedAddress.
    const Text message = text("%s: misaligned address %p for a %u-byte access", what, address, size);
    Worker* w = running_worker_or_null();
    if (w == nullptr) {
        std::fprintf(stderr, "kalporin emulated device: fault outside a kernel: %s\n", message.s);
        std::abort();
    }
    thread_fault(*w, message.s, cudaErrorMisalignedAddress);
}

}  // extern "C"
