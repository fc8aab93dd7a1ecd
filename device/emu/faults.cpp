// Kernel faults: asynchronous errors reported by the next synchronising call.
#include <string>

#include "kalporin_device/emu/control.h"
#include "runtime_state.h"

namespace kalporin_emu {

cudaError_t take_pending_fault(RuntimeState& state) {
    if (!state.fault_pending) return cudaSuccess;
    state.fault_pending = false;  // reported once: unlike a GPU context, not sticky
    return cudaErrorLaunchFailure;
}

void publish_fault(RuntimeState& state, std::string text) {
    state.fault_pending = true;
    state.last_fault = std::move(text);
}

}  // namespace kalporin_emu

extern "C" const char* kalporin_emu_last_kernel_name(void) {
    using namespace kalporin_emu;
    thread_local std::string copy;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    copy = state.last_kernel_name;
    return copy.c_str();
}

extern "C" const char* kalporin_emu_last_fault(void) {
    using namespace kalporin_emu;
    thread_local std::string copy;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    copy = state.last_fault;
    return copy.c_str();
}
