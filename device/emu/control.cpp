// Control API for tests: device parameters, memory counters, kernel times, workers, reset.
#include <cmath>

#include "kalporin_device/emu/control.h"
#include "checks.h"
#include "runtime_state.h"

extern "C" {

void kalporin_emu_set_multiprocessor_count(int count) {
    using namespace kalporin_emu;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Zero or a negative count restores the default rather than being stored.
    state.multiprocessor_count = count > 0 ? count : default_multiprocessor_count;
}

unsigned long long kalporin_emu_live_allocation_count(void) {
    using namespace kalporin_emu;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.allocations.size();
}

unsigned long long kalporin_emu_live_allocation_bytes(void) {
    using namespace kalporin_emu;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.live_bytes;
}

unsigned long long kalporin_emu_live_allocations(void** addresses, unsigned long long* bytes,
                                                unsigned long long capacity) {
    using namespace kalporin_emu;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    unsigned long long i = 0;
    for (const auto& [address, size] : state.allocations) {
        // Writes at most `capacity` entries but returns the total, so a call with capacity 0
        // writes nothing and tells the caller how much room to allocate.
        if (i == capacity) break;
        addresses[i] = const_cast<void*>(address);
        bytes[i] = size;
        ++i;
    }
    return state.allocations.size();
}

void kalporin_emu_set_memory_capacity(unsigned long long bytes) {
    using namespace kalporin_emu;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Stored without checks, so 0 is taken as it stands.
    state.memory_capacity = bytes;
}

void kalporin_emu_set_kernel_time_us(const char* name_substring, double us) {
    using namespace kalporin_emu;
    // The negated comparison also rejects NaN.
    if (name_substring == nullptr || !(us >= 0)) return;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Stored in nanoseconds, rounded to nearest: 1.5 µs becomes 1500. Each call appends an entry
    // and replaces none.
    state.kernel_times.push_back(KernelTime{name_substring, static_cast<std::uint64_t>(std::llround(us * 1000))});
}

void kalporin_emu_clear_kernel_times(void) {
    using namespace kalporin_emu;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.kernel_times.clear();
}

void kalporin_emu_set_worker_threads(int count) { kalporin_emu::set_worker_threads(count); }

unsigned long long kalporin_emu_kernel_launch_count(void) {
    using namespace kalporin_emu;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.kernel_launches;
}

void kalporin_emu_reset(void) {
    using namespace kalporin_emu;
    complete_all_work();  // queued work runs under the settings it was queued with
    kalporin_emu_clear_failures();
    set_worker_threads(default_worker_threads());
    reset_device_checks();
    // The last error is per thread, so only the calling thread's is cleared.
    clear_last_error();
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.kernel_times.clear();
    state.multiprocessor_count = default_multiprocessor_count;
    state.memory_capacity = default_memory_capacity;
    // Allocations, live bytes and the launch count are left as they are. Only the settings and the
    // fault are reset.
    clear_fault(state);
}

}  // extern "C"
