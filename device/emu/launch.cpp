// Launch validation as a device does it, and the per-kernel dynamic shared memory limit.
#include <cstring>

#include "kalporin_device/emu/launch.h"
#include "runtime_state.h"
#include "shared_memory.h"

namespace kalporin_emu {
namespace {

bool valid_configuration(dim3 grid, dim3 block) {
    const unsigned long long threads = 1ull * block.x * block.y * block.z;
    if (threads == 0 || threads > 1024 || block.x > 1024 || block.y > 1024 || block.z > 64) return false;
    if (grid.x == 0 || grid.x > 2147483647u || grid.y == 0 || grid.y > 65535 || grid.z == 0 || grid.z > 65535) {
        return false;
    }
    return true;
}

}  // namespace

std::string kernel_name_from_signature(const char* pretty_function) {
    // g++: "const char* kalporin_emu::kernel_name() [with auto Kernel = ns::k<256, float>]";
    // clang spells the argument "&ns::k<256, float>".
    const char* start = std::strstr(pretty_function, "Kernel = ");
    if (start == nullptr) return pretty_function;
    start += std::strlen("Kernel = ");
    if (*start == '&') ++start;
    // The name ends at the closing bracket or at the next template parameter, outside any <...>.
    int depth = 0;
    const char* end = start;
    for (; *end != '\0'; ++end) {
        if (*end == '<' || *end == '(') ++depth;
        if (*end == '>' || *end == ')') --depth;
        if (depth < 0 || (depth == 0 && (*end == ']' || *end == ';'))) break;
    }
    return std::string(start, end);
}

cudaError_t launch_kernel(const KernelLaunch& launch) {
    if (cudaError_t e = begin_call("cudaLaunchKernel")) return e;
    if (!valid_configuration(launch.grid, launch.block)) return record_error(cudaErrorInvalidConfiguration);
    // As a GPU counts it: static and dynamic shared memory together within 48 KiB, or, once the
    // kernel's dynamic limit is raised, dynamic within that limit and both within the opt-in maximum.
    // The static size is known once a block of the kernel has declared its arrays.
    std::size_t shared_limit = default_dynamic_shared_limit;
    {
        const std::size_t static_bytes = static_shared_bytes(launch.address);
        RuntimeState& state = runtime();
        std::lock_guard<std::mutex> lock(state.mutex);
        auto it = state.dynamic_shared_limits.find(launch.address);
        const bool raised = it != state.dynamic_shared_limits.end();
        const std::size_t dynamic_limit = raised ? static_cast<std::size_t>(it->second) : default_dynamic_shared_limit;
        if (raised) shared_limit = max_dynamic_shared_optin;
        if (launch.dynamic_shared_bytes > dynamic_limit || static_bytes + launch.dynamic_shared_bytes > shared_limit) {
            return record_error(cudaErrorInvalidValue);
        }
    }
    // The stream runs it now or a capture keeps it: either way the node owns a copy of the arguments.
    KernelWork work{launch.name,
                    launch.address,
                    launch.grid,
                    launch.block,
                    launch.dynamic_shared_bytes,
                    shared_limit,
                    std::shared_ptr<const void>(launch.clone(launch.args), launch.destroy),
                    launch.run};
    return enqueue(launch.stream, std::move(work));
}

}  // namespace kalporin_emu

extern "C" cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaFuncSetAttribute")) return e;
    if (func == nullptr) return record_error(cudaErrorInvalidDeviceFunction);
    if (attr != cudaFuncAttributeMaxDynamicSharedMemorySize) return record_error(cudaErrorInvalidValue);
    if (value < 0 || value > max_dynamic_shared_optin) return record_error(cudaErrorInvalidValue);
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.dynamic_shared_limits[func] = value;
    return cudaSuccess;
}
