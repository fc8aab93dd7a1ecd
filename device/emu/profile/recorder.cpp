// Recording and folding of the kernels' accesses: each worker keeps the accesses of the block it
// runs; when the block ends they are grouped into warp-level requests (the lanes of one warp at
// the same access site and the same per-lane occurrence of it) and counted into the launch.
#include "recorder.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_map>

#include "../profile.h"
#include "../runtime_state.h"
#include "../scheduler.h"

namespace kalporin_emu {
namespace {

// Global traffic is counted in 32-byte sectors: a 4-byte access at 0x3e covers bytes 0x3e to 0x41,
// that is sectors 1 and 2.
constexpr unsigned sector_bytes = 32;
// Shared memory is modelled as 32 banks of 4-byte words; word w lives in bank w % 32.
constexpr unsigned bank_count = 32;
constexpr unsigned bank_word_bytes = 4;

// One per worker thread: the worker and launch of the block being run, and that block's records in
// recording order; the vector is reused from block to block.
struct BlockRecording {
    Worker* worker = nullptr;
    LaunchProfile* launch = nullptr;
    std::vector<AccessRecord> records;
};

// active_recording is either null or this thread's block_recording; record_access reads only that
// pointer, and the initial-exec model avoids a TLS lookup call on that hot path.
thread_local BlockRecording block_recording;
// Non-null while this worker runs a block of a profiled launch.
__thread BlockRecording* active_recording __attribute__((tls_model("initial-exec"))) = nullptr;

// Read only in profile_grid_begin, so a change takes effect at the next grid; no data is published
// through the flag, so relaxed order suffices.
std::atomic<bool> profiling{false};
LaunchProfile* current_launch = nullptr;  // the grid being executed, when profiled
// Locked in profile_grid_begin and unlocked in profile_grid_end, so profiled grids run one at a
// time; a std::mutex must be unlocked by the thread that locked it, so both calls must come from
// one thread.
std::mutex grid_mutex;                    // held from a profiled grid's begin to its end

enum class Where : std::uint8_t { global, shared, local, other };

struct Ranges {
    std::uintptr_t stacks_begin, stacks_end;
    std::uintptr_t dynamic_begin, dynamic_end;
    std::uintptr_t arena_begin, arena_end;
    const std::vector<std::pair<std::uintptr_t, std::size_t>>* allocations;

    Where classify(std::uintptr_t a) const {
        if (a >= stacks_begin && a < stacks_end) return Where::local;
        if ((a >= dynamic_begin && a < dynamic_end) || (a >= arena_begin && a < arena_end)) return Where::shared;
        // Searching for (a, max size) skips every block starting at or before a; stepping back
        // gives the last such block. With blocks (0x1000, 256) and (0x2000, 64), a = 0x10ff is
        // global and a = 0x1100 is other.
        auto it = std::upper_bound(allocations->begin(), allocations->end(), std::make_pair(a, ~std::size_t{0}));
        if (it != allocations->begin()) {
            --it;
            if (a < it->first + it->second) return Where::global;
        }
        return Where::other;
    }
};

Ranges ranges_of(const Worker& w, const LaunchProfile& launch) {
    const auto stacks = reinterpret_cast<std::uintptr_t>(w.stacks.base);
    const auto dynamic = reinterpret_cast<std::uintptr_t>(w.dynamic_shared);
    const auto arena = reinterpret_cast<std::uintptr_t>(w.static_arena.get());
    return Ranges{stacks,  stacks + w.stacks.slot_bytes * max_fibers,
                  dynamic, dynamic + w.dynamic_shared_bytes,
                  arena,   arena + static_arena_capacity,
                  &launch.allocations};
}

// One lane's part of a request.
struct LaneAccess {
    SiteKey key;
    std::uint32_t warp;
    std::uint32_t generation;
    // Which visit of this site by this lane since the last barrier; lanes with equal values here
    // are grouped into one request.
    std::uint32_t occurrence;
    std::uintptr_t address;
};

// Every field but the address must match, since the lanes of one request access different
// addresses.
bool same_request(const LaneAccess& a, const LaneAccess& b) {
    return a.key.site == b.key.site && a.key.space == b.key.space && a.key.kind == b.key.kind &&
           a.key.size == b.key.size && a.warp == b.warp && a.generation == b.generation &&
           a.occurrence == b.occurrence;
}

std::uint64_t divide_up(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

struct BlockFigures {
    std::map<SiteKey, SiteFigures> sites;
    std::vector<std::uint64_t> read_sectors;
    std::vector<std::uint64_t> write_sectors;
    std::uint64_t local_read_bytes = 0;
    std::uint64_t local_write_bytes = 0;
};

// Sectors (global) or wavefronts (shared) of the lanes [first, last) of one request.
void count_request(const LaneAccess* first, const LaneAccess* last, BlockFigures& out,
                   std::vector<std::uint64_t>& scratch) {
    const SiteKey& key = first->key;
    // first must precede last and all lanes must share one key; fold_block passes only nonempty
    // runs of one request.
    const std::uint64_t lanes = static_cast<std::uint64_t>(last - first);
    SiteFigures& f = out.sites[key];
    ++f.requests;
    f.lanes += lanes;
    f.bytes += lanes * key.size;
    scratch.clear();
    if (key.space == Space::local) return;  // listed by site; no sectors or banks
    if (key.space == Space::global) {
        for (const LaneAccess* a = first; a != last; ++a) {
            for (std::uint64_t s = a->address / sector_bytes; s <= (a->address + key.size - 1) / sector_bytes; ++s) {
                scratch.push_back(s);
            }
        }
        std::sort(scratch.begin(), scratch.end());
        scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
        // 32 lanes reading consecutive 4-byte floats from a 128-byte aligned start touch 4 sectors
        // against an ideal of divide_up(128, 32) = 4; a 32-byte stride gives 32 sectors against
        // the same 4.
        f.units += scratch.size();
        f.ideal += divide_up(lanes * key.size, sector_bytes);
        // Atomic requests pass both tests, so their sectors count as read and as written.
        if (key.kind != AccessKind::write) out.read_sectors.insert(out.read_sectors.end(), scratch.begin(), scratch.end());
        if (key.kind != AccessKind::read) out.write_sectors.insert(out.write_sectors.end(), scratch.begin(), scratch.end());
        return;
    }
    // Shared memory: a bank serves one 4-byte word per wavefront; lanes reading one word share it.
    for (const LaneAccess* a = first; a != last; ++a) {
        for (std::uint64_t w = a->address / bank_word_bytes; w <= (a->address + key.size - 1) / bank_word_bytes; ++w) {
            scratch.push_back(w);
        }
    }
    std::sort(scratch.begin(), scratch.end());
    scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
    unsigned per_bank[bank_count] = {};
    unsigned most = 0;
    // The busiest bank sets the wavefronts: floats at an 8-byte stride touch words 0, 2, ..., 62,
    // twice in each even bank, giving 2 against an ideal of 1; lanes all reading one word dedupe
    // to 1.
    for (std::uint64_t w : scratch) most = std::max(most, ++per_bank[w % bank_count]);
    f.units += most;
    f.ideal += std::max<std::uint64_t>(1, divide_up(lanes * key.size, bank_count * bank_word_bytes));
}

BlockFigures fold_block(const Worker& w, const LaunchProfile& launch, const std::vector<AccessRecord>& records) {
    BlockFigures out;
    const Ranges ranges = ranges_of(w, launch);
    std::vector<LaneAccess> lanes;
    lanes.reserve(records.size());
    // Per thread, site and kind: how many times the thread has been there since the last barrier
    // (a helper states its read and its write from one site). Counting restarts at every barrier,
    // where the lanes of a warp are together again whatever branches they took before.
    // Sites fit 48 bits, thread ids 10.
    struct Occurrences {
        std::uint32_t generation;
        std::uint32_t count;
    };
    std::unordered_map<std::uint64_t, Occurrences> occurrences;
    for (const AccessRecord& r : records) {
        const Where where = ranges.classify(r.address);
        if (where == Where::other) continue;
        if (where == Where::local) {
            (r.kind == AccessKind::read ? out.local_read_bytes : out.local_write_bytes) += r.size;
        }
        // The kind takes bits 10 and 11 and the thread the low 10: thread 37 writing gives low
        // bits 0x400 | 37.
        Occurrences& seen = occurrences[(std::uint64_t{r.site} << 12) | (std::uint64_t(r.kind) << 10) | r.thread];
        // A zero-initialised entry already matches generation 0; later, the first visit in a new
        // generation resets the count, so two visits in generation 3 get occurrences 0 and 1, and
        // the next after a barrier gets 0 again.
        if (seen.generation != r.generation) seen = Occurrences{r.generation, 0};
        const std::uint32_t occurrence = seen.count++;
        const Space space = where == Where::global ? Space::global : where == Where::shared ? Space::shared : Space::local;
        lanes.push_back(
            LaneAccess{SiteKey{r.site, space, r.kind, r.size}, r.thread / 32u, r.generation, occurrence, r.address});
    }
    // Sorting by key, warp, generation and occurrence makes each request a contiguous run;
    // stability keeps a run's lanes in recording order.
    std::stable_sort(lanes.begin(), lanes.end(), [](const LaneAccess& a, const LaneAccess& b) {
        return std::tie(a.key, a.warp, a.generation, a.occurrence) < std::tie(b.key, b.warp, b.generation, b.occurrence);
    });
    std::vector<std::uint64_t> scratch;
    for (std::size_t i = 0; i < lanes.size();) {
        std::size_t j = i + 1;
        while (j < lanes.size() && same_request(lanes[i], lanes[j])) ++j;
        count_request(&lanes[i], &lanes[j], out, scratch);
        i = j;
    }
    return out;
}

void merge_block(LaunchProfile& launch, const BlockFigures& block) {
    // Blocks of one launch finish on different workers, so merging is serialised per launch; the
    // unordered sets count a sector once per launch however many requests or blocks touched it.
    std::lock_guard<std::mutex> lock(launch.mutex);
    for (const auto& [key, f] : block.sites) {
        SiteFigures& total = launch.sites[key];
        total.requests += f.requests;
        total.lanes += f.lanes;
        total.units += f.units;
        total.ideal += f.ideal;
        total.bytes += f.bytes;
    }
    launch.read_sectors.insert(block.read_sectors.begin(), block.read_sectors.end());
    launch.write_sectors.insert(block.write_sectors.begin(), block.write_sectors.end());
    launch.local_read_bytes += block.local_read_bytes;
    launch.local_write_bytes += block.local_write_bytes;
}

std::vector<std::unique_ptr<LaunchProfile>> launches;
std::mutex launches_mutex;

}  // namespace

std::vector<std::unique_ptr<LaunchProfile>>& finished_launches() { return launches; }
std::mutex& profile_mutex() { return launches_mutex; }

void set_profiling(bool on) { profiling.store(on, std::memory_order_relaxed); }

void record_access(const void* address, std::size_t size, AccessKind kind, const void* site) {
    BlockRecording* b = active_recording;
    if (b == nullptr) return;
    // With no fiber running there is no CUDA thread to attribute the access to, so it is dropped.
    const Fiber* f = b->worker->running;
    if (f == nullptr) return;
    b->records.push_back(AccessRecord{reinterpret_cast<std::uintptr_t>(site), reinterpret_cast<std::uintptr_t>(address),
                                      static_cast<std::uint32_t>(size), b->worker->generation,
                                      static_cast<std::uint16_t>(f->linear), kind});
}

void profile_grid_begin(const KernelWork& kernel) {
    if (!profiling.load(std::memory_order_relaxed)) return;
    auto launch = std::make_unique<LaunchProfile>();
    launch->name = kernel.name;
    launch->grid = kernel.grid;
    launch->block = kernel.block;
    launch->dynamic_shared_bytes = kernel.dynamic_shared_bytes;
    {
        RuntimeState& state = runtime();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Snapshot of the cudaMalloc blocks at launch start, taken under the runtime mutex;
        // sorting then puts it in address order for the binary search in Ranges::classify.
        for (const auto& [p, bytes] : state.allocations) {
            launch->allocations.emplace_back(reinterpret_cast<std::uintptr_t>(p), bytes);
        }
    }
    std::sort(launch->allocations.begin(), launch->allocations.end());
    // Taken after the snapshot, so a second profiled grid builds its profile and then waits here
    // until the first ends.
    grid_mutex.lock();
    current_launch = launch.release();
}

void profile_grid_end() {
    LaunchProfile* launch = current_launch;
    if (launch == nullptr) return;
    current_launch = nullptr;
    grid_mutex.unlock();
    std::lock_guard<std::mutex> lock(launches_mutex);
    launches.emplace_back(launch);
}

void profile_block_begin(Worker& w) {
    LaunchProfile* launch = current_launch;
    if (launch == nullptr) return;
    block_recording.worker = &w;
    block_recording.launch = launch;
    block_recording.records.clear();
    active_recording = &block_recording;
}

void profile_block_end(Worker& w) {
    BlockRecording* b = active_recording;
    if (b == nullptr) return;
    // Cleared before folding, so later accesses on this thread are not added to the block being
    // folded.
    active_recording = nullptr;
    merge_block(*b->launch, fold_block(w, *b->launch, b->records));
    b->records.clear();
}

}  // namespace kalporin_emu
