// Static shared memory of the emulated device: every KALPORIN_SHARED declaration of a kernel is
// given a place in a per-block arena the first time a block of that kernel reaches it. Places
// are kept per kernel, so that later launches are checked against the shared-memory limit
// before they run, as a GPU checks the static size the compiler recorded.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "fibers.h"
#include "kalporin_device/emu/simt.h"

namespace kalporin_emu {

// A GPU's limit on the static shared memory of one kernel.
inline constexpr std::size_t max_static_shared = 48 * 1024;
// Poisoned bytes between arrays (and after the last), so that AddressSanitizer sees an overrun.
inline constexpr std::size_t shared_redzone = KALPORIN_EMU_ASAN ? 32 : 0;
// Room for 48 KiB of arrays with their alignment and redzones.
inline constexpr std::size_t static_arena_capacity = 128 * 1024;

struct StaticSharedLayout {
    struct Entry {
        const SharedSite* site;
        std::size_t offset;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    std::size_t end = 0;      // arena bytes in use, redzones included
    std::size_t counted = 0;  // bytes a GPU counts: the arrays with their alignment
};

// The layout of `kernel` (its address), created empty on first use; never freed.
StaticSharedLayout& static_shared_layout(const void* kernel);

// Static shared bytes of `kernel` known so far (0 before a block of it has run).
std::size_t static_shared_bytes(const void* kernel);

// Offset of `site` in the layout, placing it after the others if it is new. Returns false with
// `why` filled when placing it would pass `limit` (static plus `dynamic_bytes`) or 48 KiB.
bool place_static_shared(StaticSharedLayout& layout, const SharedSite* site, std::size_t dynamic_bytes,
                         std::size_t limit, std::size_t& offset, char (&why)[256]);

}  // namespace kalporin_emu
