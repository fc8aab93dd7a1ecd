// Events and the emulated device clock they record.
#include <cmath>

#include "runtime_state.h"

namespace kalporin_emu {

// Entries of kernel_times are tried from last to first, so a later entry whose substring occurs in
// the kernel name overrides an earlier one. With no match the cost is 2000 ns plus 1 ns per 16
// threads: 1024 threads give 2064 ns.
std::uint64_t kernel_cost_ns(const RuntimeState& state, const std::string& name, unsigned long long threads) {
    for (auto it = state.kernel_times.rbegin(); it != state.kernel_times.rend(); ++it) {
        if (name.find(it->name_substring) != std::string::npos) return it->ns;
    }
    return 2000 + threads / 16;
}

// A fixed 1000 ns plus a per-byte share that depends on the direction; host-device and any other
// kind take the default rate. For 1,000,000 bytes: device to device 3000 ns, host to host 101000
// ns, otherwise 41000 ns.
std::uint64_t copy_cost_ns(std::size_t bytes, cudaMemcpyKind kind) {
    switch (kind) {
        case cudaMemcpyDeviceToDevice: return 1000 + bytes / 500;
        case cudaMemcpyHostToHost: return 1000 + bytes / 10;
        default: return 1000 + bytes / 25;
    }
}

// 1,000,000 bytes cost 1000 + 1000 = 2000 ns.
std::uint64_t set_cost_ns(std::size_t bytes) { return 1000 + bytes / 1000; }

namespace {

// The result points into state.events, and every caller here uses it only while state.mutex is
// held.
EventState* find_event(RuntimeState& state, cudaEvent_t event) {
    auto it = state.events.find(handle_key(event));
    return it == state.events.end() ? nullptr : &it->second;
}

// The time between two recorded events, neither pending.
cudaError_t elapsed_ms(const EventState& a, const EventState& b, float* ms) {
    if (!a.recorded || !b.recorded) return record_error(cudaErrorInvalidResourceHandle);
    // The flag on either event alone is enough to refuse the pair.
    if (((a.flags | b.flags) & cudaEventDisableTiming) != 0) return record_error(cudaErrorInvalidResourceHandle);
    // Taken in double so that an end recorded before the start gives a negative time instead of a
    // wrapped unsigned difference: start at 5,000,000 ns and end at 3,500,000 ns give -1.5 ms.
    const double ns = static_cast<double>(b.time_ns) - static_cast<double>(a.time_ns);
    *ms = static_cast<float>(ns / 1e6);
    return cudaSuccess;
}

// Querying or synchronising an event: refused for an event last recorded in an open capture,
// and, whatever event it is, as a potentially unsafe call while a capture is open.
cudaError_t refuse_event_wait(RuntimeState& state, EventState& event) {
    if (cudaError_t refused = refuse_captured_event_wait(state, event)) return refused;
    return refuse_unsafe_call(state);
}

}  // namespace
}  // namespace kalporin_emu

extern "C" {

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaEventCreate")) return e;
    // Only the four low flag bits are accepted; any higher bit fails with cudaErrorInvalidValue
    // before a handle is made.
    if (event == nullptr || (flags & ~0x0fu) != 0) return record_error(cudaErrorInvalidValue);
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    cudaEvent_t handle = new_handle<cudaEvent_t>(state);
    state.events.emplace(handle_key(handle), EventState{flags});
    *event = handle;
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaEventRecord")) return e;
    {
        RuntimeState& state = runtime();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (find_event(state, event) == nullptr) return record_error(cudaErrorInvalidResourceHandle);
    }
    return enqueue(stream, EventWork{handle_key(event)});
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaEventQuery")) return e;
    RuntimeState& state = runtime();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        EventState* e = find_event(state, event);
        if (e == nullptr) return record_error(cudaErrorInvalidResourceHandle);
        if (cudaError_t refused = refuse_event_wait(state, *e)) return refused;
        // An event that is no longer pending reports success at once; only a pending one goes on
        // to be advanced.
        if (!event_pending(state, *e)) return cudaSuccess;
    }
    // Not an error: the runtime leaves no last error behind for it. Meanwhile the work goes on,
    // so that a loop polling the event sees it done.
    advance_event(handle_key(event));
    return cudaErrorNotReady;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaEventSynchronize")) return e;
    RuntimeState& state = runtime();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        EventState* e = find_event(state, event);
        if (e == nullptr) return record_error(cudaErrorInvalidResourceHandle);
        if (cudaError_t refused = refuse_event_wait(state, *e)) return refused;
    }
    // Runs with the lock released, then the lock is taken again to read the fault the completed
    // work may have published, so a kernel fault reaches this caller.
    complete_event(handle_key(event));
    std::lock_guard<std::mutex> lock(state.mutex);
    return record_error(take_pending_fault(state));
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaEventElapsedTime")) return e;
    if (ms == nullptr) return record_error(cudaErrorInvalidValue);
    RuntimeState& state = runtime();
    std::uintptr_t pending = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const EventState* a = find_event(state, start);
        const EventState* b = find_event(state, end);
        if (a == nullptr || b == nullptr) return record_error(cudaErrorInvalidResourceHandle);
        // Only one pending event is advanced per call, the start first, so a polling loop
        // completes the start before it works on the end.
        if (event_pending(state, *a)) {
            pending = handle_key(start);
        } else if (event_pending(state, *b)) {
            pending = handle_key(end);
        } else {
            return elapsed_ms(*a, *b, ms);
        }
    }
    advance_event(pending);  // as a query does: a loop polling it ends
    return cudaErrorNotReady;
}
cudaError_t cudaEventDestroy(cudaEvent_t event) {
    using namespace kalporin_emu;
    // Skips the sticky-fault check of begin_call so that the event is still released after a
    // kernel fault, which the return value then reports.
    if (cudaError_t e = injected_failure("cudaEventDestroy")) return e;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.events.erase(handle_key(event)) == 0) return record_error(cudaErrorInvalidResourceHandle);
    return sticky_fault();
}

}  // extern "C"
