// Fiber stacks: one reserved region per worker, committed slot by slot, guard page below each stack.
#include "fibers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kalporin_emu {
namespace {

[[noreturn]] void out_of_stack_memory(const char* what) {
    std::fprintf(stderr, "kalporin emulated device: cannot %s fiber stacks\n", what);
    std::abort();
}

}  // namespace

void commit_stacks(FiberStacks& stacks, unsigned count) {
    if (stacks.base == nullptr) {
        stacks.guard_bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        stacks.slot_bytes = stacks.guard_bytes + fiber_stack_bytes;
        void* region = mmap(nullptr, stacks.slot_bytes * max_fibers, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (region == MAP_FAILED) out_of_stack_memory("reserve");
        stacks.base = static_cast<char*>(region);
    }
    for (; stacks.committed < count; ++stacks.committed) {
        if (mprotect(stack_bottom(stacks, stacks.committed), fiber_stack_bytes, PROT_READ | PROT_WRITE) != 0) {
            out_of_stack_memory("commit");
        }
    }
}

void release_stacks(FiberStacks& stacks) {
#if KALPORIN_EMU_ASAN
    // Frames of fibers that left for good stay poisoned in the shadow; whatever is mapped
    // here next (e.g. a new thread's stack and TLS) must not inherit it.
    if (stacks.base != nullptr) __asan_unpoison_memory_region(stacks.base, stacks.slot_bytes * stacks.committed);
#endif
    if (stacks.base != nullptr) munmap(stacks.base, stacks.slot_bytes * max_fibers);
    stacks = FiberStacks{};
}

}  // namespace kalporin_emu
