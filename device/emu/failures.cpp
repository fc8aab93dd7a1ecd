// Failure injection: calls of a named runtime function fail with a given error, after an
// optional number of calls that still succeed.
#include <atomic>
#include <string_view>

#include "kalporin_device/emu/control.h"
#include "runtime_state.h"

namespace kalporin_emu {
namespace {

// Number of armed injections, so that calls skip the lock when there are none.
std::atomic<int> armed{0};

}  // namespace

cudaError_t injected_failure(const char* function) {
    if (armed.load(std::memory_order_acquire) == 0) return cudaSuccess;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.injections.find(std::string_view(function));
    if (it == state.injections.end()) return cudaSuccess;
    if (it->second.skip > 0) {
        --it->second.skip;
        return cudaSuccess;
    }
    cudaError_t error = it->second.error;
    if (--it->second.remaining == 0) {
        state.injections.erase(it);
        armed.fetch_sub(1, std::memory_order_release);
    }
    return record_error(error);
}

}  // namespace kalporin_emu

extern "C" {

void kalporin_emu_fail_next(const char* function, int count, int error) {
    kalporin_emu_fail_after(function, 0, count, error);
}

void kalporin_emu_fail_after(const char* function, int skip, int count, int error) {
    using namespace kalporin_emu;
    if (function == nullptr) return;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.injections.find(std::string_view(function));
    if (it != state.injections.end()) {
        state.injections.erase(it);
        armed.fetch_sub(1, std::memory_order_release);
    }
    if (count <= 0 || error == cudaSuccess) return;
    state.injections.emplace(function, Injection{skip > 0 ? skip : 0, count, static_cast<cudaError_t>(error)});
    armed.fetch_add(1, std::memory_order_release);
}

void kalporin_emu_clear_failures(void) {
    using namespace kalporin_emu;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    armed.fetch_sub(static_cast<int>(state.injections.size()), std::memory_order_release);
    state.injections.clear();
}

}  // extern "C"
