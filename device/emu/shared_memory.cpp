// Places of static shared arrays, per kernel.
#include "shared_memory.h"

#include <cstdio>
#include <memory>
#include <unordered_map>

namespace kalporin_emu {
namespace {

// The map's mutex guards only finding or creating a layout; each layout's own mutex guards its
// entries and sizes.
struct Layouts {
    std::mutex mutex;
    std::unordered_map<const void*, std::unique_ptr<StaticSharedLayout>> by_kernel;
};

Layouts& layouts() {
    static Layouts* const l = new Layouts;  // never destroyed: workers may use it during exit
    return *l;
}

// Rounds n up to a multiple of alignment; for example, align_up(40, 16) is 48.
std::size_t align_up(std::size_t n, std::size_t alignment) { return (n + alignment - 1) / alignment * alignment; }

}  // namespace

StaticSharedLayout& static_shared_layout(const void* kernel) {
    Layouts& l = layouts();
    std::lock_guard<std::mutex> lock(l.mutex);
    // Layouts are held by unique_ptr, so the returned reference stays valid when the map grows.
    std::unique_ptr<StaticSharedLayout>& layout = l.by_kernel[kernel];
    if (!layout) layout = std::make_unique<StaticSharedLayout>();
    return *layout;
}

std::size_t static_shared_bytes(const void* kernel) {
    StaticSharedLayout& layout = static_shared_layout(kernel);
    std::lock_guard<std::mutex> lock(layout.mutex);
    return layout.counted;
}

bool place_static_shared(StaticSharedLayout& layout, const SharedSite* site, std::size_t dynamic_bytes,
                         std::size_t limit, std::size_t& offset, char (&why)[256]) {
    std::lock_guard<std::mutex> lock(layout.mutex);
    // A site already placed keeps its offset with no limit check, so every later block of the
    // kernel finds the same place.
    for (const StaticSharedLayout::Entry& e : layout.entries) {
        if (e.site == site) {
            offset = e.offset;
            return true;
        }
    }
    // counted follows the GPU's alignment of the arrays, while place in the arena aligns to at
    // least 16 and adds a redzone before every array after the first. With counted and end at 40,
    // align 8, bytes 100 and a 32-byte redzone: counted is 140, place is 80.
    const std::size_t alignment = site->align > 16 ? site->align : 16;
    const std::size_t counted = align_up(layout.counted, site->align) + site->bytes;
    const std::size_t place = align_up(layout.end + (layout.entries.empty() ? 0 : shared_redzone), alignment);
    // The site is not added to entries, so a later block that reaches it fails again.
    if (counted > max_static_shared) {
        layout.counted = counted;
        std::snprintf(why, sizeof why, "static shared memory of %zu bytes (with '%s') exceeds the 48 KiB a kernel may declare",
                      counted, site->name);
        return false;
    }
    if (counted + dynamic_bytes > limit) {
        layout.counted = counted;  // known now: later launches are refused before they run
        std::snprintf(why, sizeof why,
                      "%zu bytes of static shared memory (with '%s') and %zu bytes of dynamic shared memory "
                      "exceed the kernel's limit of %zu bytes",
                      counted, site->name, dynamic_bytes, limit);
        return false;
    }
    // Running out of arena is the emulator's own limit, so counted stays as it was.
    if (place + site->bytes + shared_redzone > static_arena_capacity) {
        std::snprintf(why, sizeof why, "too many static shared arrays ('%s' does not fit the emulator's arena)",
                      site->name);
        return false;
    }
    layout.entries.push_back(StaticSharedLayout::Entry{site, place});
    layout.end = place + site->bytes;
    layout.counted = counted;
    offset = place;
    return true;
}

}  // namespace kalporin_emu
