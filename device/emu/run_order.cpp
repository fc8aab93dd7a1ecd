// The run order's choice among several pieces of ready work: streams whose next work may run,
// nodes of a graph whose prerequisites are done.
#include <mutex>
#include <random>

#include "checks.h"
#include "runtime_state.h"

namespace kalporin_emu {
namespace {

struct ShuffleSource {
    std::mutex mutex;
    std::mt19937_64 random;
    std::uint64_t seeded_with = ~0ull;  // reseeded whenever the setting's seed changes
};

ShuffleSource& shuffle_source() {
    static ShuffleSource* const source = new ShuffleSource;  // never destroyed: used during exit
    return *source;
}

}  // namespace

std::size_t pick_by_run_order(std::size_t count) {
    const DeviceChecks& checks = device_checks();
    switch (static_cast<ScheduleOrder>(checks.order.load(std::memory_order_relaxed))) {
        case ScheduleOrder::forward: return 0;
        case ScheduleOrder::reverse: return count - 1;
        case ScheduleOrder::shuffle: break;
    }
    ShuffleSource& source = shuffle_source();
    std::lock_guard<std::mutex> lock(source.mutex);
    const std::uint64_t seed = checks.seed.load(std::memory_order_relaxed);
    if (source.seeded_with != seed) {
        source.random.seed(seed);
        source.seeded_with = seed;
    }
    return static_cast<std::size_t>(source.random() % count);
}

bool run_order_shuffled() {
    return static_cast<ScheduleOrder>(device_checks().order.load(std::memory_order_relaxed)) == ScheduleOrder::shuffle;
}

}  // namespace kalporin_emu
