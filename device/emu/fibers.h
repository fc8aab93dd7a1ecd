// Fibers of the emulated device: Boost.Context's fcontext switches (~15 ns) on stacks that
// each worker maps once and reuses, with a guard page below each stack. Under
// AddressSanitizer every switch is announced, so that it tracks which stack is live.
#pragma once

#include <boost/context/detail/fcontext.hpp>
#include <cstddef>

#include "race_detection.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define KALPORIN_EMU_ASAN 1
#else
#define KALPORIN_EMU_ASAN 0
#endif

namespace kalporin_emu {

namespace fctx = boost::context::detail;

// One size in every build, so that a kernel that runs in one runs in all (sanitized frames are
// larger, which leaves room to spare in the plain build). Pages are committed only as touched.
inline constexpr std::size_t fiber_stack_bytes = 256 * 1024;
inline constexpr unsigned max_fibers = 1024;

// Stacks of one worker: max_fibers slots reserved at once, committed as blocks need them.
struct FiberStacks {
    char* base = nullptr;
    std::size_t slot_bytes = 0;  // guard page + stack
    std::size_t guard_bytes = 0;
    unsigned committed = 0;
};

// Makes the first `count` stacks usable (reserving the region on first use).
void commit_stacks(FiberStacks& stacks, unsigned count);
void release_stacks(FiberStacks& stacks);

inline char* stack_bottom(const FiberStacks& stacks, unsigned i) {
    return stacks.base + i * stacks.slot_bytes + stacks.guard_bytes;
}

// Usable stack size of fiber i. Stack tops are staggered by 64 bytes per fiber so that the
// hot frames of consecutive fibers do not all map to the same cache sets.
inline std::size_t stack_size(const FiberStacks& stacks, unsigned i) {
    return stacks.slot_bytes - stacks.guard_bytes - (i % 64) * 64;
}

// Where a switch lands: a context to resume, for AddressSanitizer the stack it runs on, for
// ThreadSanitizer its fiber.
struct SwitchTarget {
    fctx::fcontext_t context;
    const void* stack_bottom;
    std::size_t stack_size;
    void* race_fiber = nullptr;
};

// Suspends the caller (its context is stored in *save by whoever resumes it later) and
// resumes `to`. Returns the transfer received when resumed. `fake_stack` is the caller's
// AddressSanitizer fake-stack slot; null means the caller never resumes.
inline fctx::transfer_t switch_fiber(const SwitchTarget& to, fctx::fcontext_t* save, void** fake_stack) {
#if KALPORIN_EMU_ASAN
    __sanitizer_start_switch_fiber(fake_stack, to.stack_bottom, to.stack_size);
#else
    (void)fake_stack;
#endif
#if KALPORIN_EMU_TSAN
    __tsan_switch_to_fiber(to.race_fiber, 1 /* __tsan_switch_to_fiber_no_sync */);
#endif
    fctx::transfer_t t = fctx::jump_fcontext(to.context, save);
#if KALPORIN_EMU_ASAN
    __sanitizer_finish_switch_fiber(fake_stack != nullptr ? *fake_stack : nullptr, nullptr, nullptr);
#endif
    // Whoever switched to us passed where its own context must be kept.
    *static_cast<fctx::fcontext_t*>(t.data) = t.fctx;
    return t;
}

// The last switch of a fiber that leaves for good (`discarded` receives its context, which
// nobody resumes). It has no AddressSanitizer frame of its own: redzones that a frame poisons
// after the leaving fiber's stack was cleaned would stay behind, and a later fiber running on
// that stack would trip over them.
[[noreturn]] __attribute__((no_sanitize_address, noinline)) inline void leave_fiber(const SwitchTarget& to,
                                                                                     fctx::fcontext_t* discarded) {
#if KALPORIN_EMU_ASAN
    __sanitizer_start_switch_fiber(nullptr, to.stack_bottom, to.stack_size);
#endif
#if KALPORIN_EMU_TSAN
    __tsan_switch_to_fiber(to.race_fiber, 1 /* __tsan_switch_to_fiber_no_sync */);
#endif
    fctx::jump_fcontext(to.context, discarded);
    __builtin_unreachable();
}

}  // namespace kalporin_emu
