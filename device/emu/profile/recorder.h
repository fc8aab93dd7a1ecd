// What the memory profiler keeps: the accesses of the block a worker runs, and the figures of
// each launch, folded from its blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kalporin_device/emu/cuda_runtime_api.h"

namespace kalporin_emu {

enum class AccessKind : std::uint8_t { read, write, atomic };
enum class Space : std::uint8_t { global, shared, local };

// One access of one CUDA thread, in the order the thread made it.
struct AccessRecord {
    std::uintptr_t site;     // the instruction: return address of the hook
    std::uintptr_t address;
    std::uint32_t size;
    std::uint32_t generation;  // barrier generation of the block when it was made
    std::uint16_t thread;      // linear index in the block
    AccessKind kind;
};

// Figures of the warp-level requests of one access site.
struct SiteKey {
    std::uintptr_t site;
    Space space;
    AccessKind kind;
    std::uint32_t size;
    bool operator<(const SiteKey& o) const {
        return std::tie(site, space, kind, size) < std::tie(o.site, o.space, o.kind, o.size);
    }
};

struct SiteFigures {
    std::uint64_t requests = 0;
    std::uint64_t lanes = 0;   // lane accesses in those requests
    std::uint64_t units = 0;   // global: 32-byte sectors; shared: wavefronts
    std::uint64_t ideal = 0;   // the same for a perfectly coalesced / conflict-free request
    std::uint64_t bytes = 0;   // bytes the lanes asked for
};

struct LaunchProfile {
    std::string name;
    dim3 grid;
    dim3 block;
    std::size_t dynamic_shared_bytes = 0;
    // Device and pinned host allocations when the launch began, sorted by address.
    std::vector<std::pair<std::uintptr_t, std::size_t>> allocations;

    std::mutex mutex;  // blocks of the launch end on several workers
    std::map<SiteKey, SiteFigures> sites;
    std::unordered_set<std::uint64_t> read_sectors;   // distinct 32-byte sectors of global memory
    std::unordered_set<std::uint64_t> write_sectors;
    std::uint64_t local_read_bytes = 0;   // the threads' stacks
    std::uint64_t local_write_bytes = 0;
};

// Appends an access of the running CUDA thread when its block is being profiled.
void record_access(const void* address, std::size_t size, AccessKind kind, const void* site);

// The launches recorded since profiling was turned on, in launch order (needs profile_mutex()).
std::vector<std::unique_ptr<LaunchProfile>>& finished_launches();
std::mutex& profile_mutex();
void set_profiling(bool on);

}  // namespace kalporin_emu
