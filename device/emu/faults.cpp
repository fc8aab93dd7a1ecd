// Kernel faults: a fault of a launch is sticky, as a GPU context's is. From the moment it is
// published every runtime call fails with its error (cudaErrorLaunchFailure, or
// cudaErrorMisalignedAddress; calls that release memory or handles still release them, then
// report it) until kalporin_emu_reset.
#include <atomic>
#include <string>

#include "kalporin_device/emu/control.h"
#include "runtime_state.h"

namespace kalporin_emu {
namespace {

// Mirrors state.fault_error so that every call can check it without the lock.
std::atomic<int> sticky{cudaSuccess};

}  // namespace

cudaError_t sticky_fault() {
    const auto error = static_cast<cudaError_t>(sticky.load(std::memory_order_acquire));
    return error != cudaSuccess ? record_error(error) : cudaSuccess;
}

cudaError_t begin_call(const char* function) {
    if (cudaError_t e = sticky_fault()) return e;
    return injected_failure(function);
}

cudaError_t take_pending_fault(RuntimeState& state) { return state.fault_error; }

void publish_fault(RuntimeState& state, LaunchFault fault) {
    state.fault_error = fault.error;
    state.last_fault = std::move(fault.text);
    sticky.store(fault.error, std::memory_order_release);
}

void clear_fault(RuntimeState& state) {
    state.fault_error = cudaSuccess;
    state.last_fault.clear();
    sticky.store(cudaSuccess, std::memory_order_release);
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
