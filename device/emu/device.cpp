// The one emulated device: ordinal 0, an sm_80-class GPU.
#include "runtime_state.h"

namespace kalporin_emu {
namespace {

// Returns false for attributes not listed, leaving *value untouched. cudaDeviceGetAttribute turns
// that into cudaErrorInvalidValue.
bool attribute_value(const RuntimeState& state, cudaDeviceAttr attr, int* value) {
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: *value = 1024; return true;
        case cudaDevAttrMaxBlockDimX: *value = 1024; return true;
        case cudaDevAttrMaxBlockDimY: *value = 1024; return true;
        case cudaDevAttrMaxBlockDimZ: *value = 64; return true;
        // 2^31 - 1.
        case cudaDevAttrMaxGridDimX: *value = 2147483647; return true;
        case cudaDevAttrMaxGridDimY: *value = 65535; return true;
        case cudaDevAttrMaxGridDimZ: *value = 65535; return true;
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = default_dynamic_shared_limit; return true;
        case cudaDevAttrWarpSize: *value = 32; return true;
        // The only value here that can change, through kalporin_emu_set_multiprocessor_count,
        // which is why callers hold the state mutex.
        case cudaDevAttrMultiProcessorCount: *value = state.multiprocessor_count; return true;
        case cudaDevAttrComputeCapabilityMajor: *value = 8; return true;
        case cudaDevAttrComputeCapabilityMinor: *value = 0; return true;
        // The sm_86 limit, the lower of the supported targets, so that code sized for it runs on both.
        case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = max_dynamic_shared_optin; return true;
    }
    return false;
}

}  // namespace
}  // namespace kalporin_emu

extern "C" {

cudaError_t cudaGetDeviceCount(int* count) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaGetDeviceCount")) return e;
    if (count == nullptr) return record_error(cudaErrorInvalidValue);
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaGetDevice")) return e;
    if (device == nullptr) return record_error(cudaErrorInvalidValue);
    *device = 0;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaSetDevice")) return e;
    // Only ordinal 0 exists. Nothing is stored, because there is no other device to select.
    return device == 0 ? cudaSuccess : record_error(cudaErrorInvalidDevice);
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaDeviceGetAttribute")) return e;
    // The device is checked before the pointer, so a call with both wrong reports
    // cudaErrorInvalidDevice.
    if (device != 0) return record_error(cudaErrorInvalidDevice);
    if (value == nullptr) return record_error(cudaErrorInvalidValue);
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    return attribute_value(state, attr, value) ? cudaSuccess : record_error(cudaErrorInvalidValue);
}

cudaError_t cudaDeviceSynchronize(void) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaDeviceSynchronize")) return e;
    {
        RuntimeState& state = runtime();
        std::lock_guard<std::mutex> lock(state.mutex);
        // In every capture mode: the device holds the capturing streams.
        if (cudaError_t e = refuse_device_wait(state)) return e;
    }
    complete_all_work();
    // Waiting surfaces any kernel fault. Otherwise this returns cudaSuccess.
    return sticky_fault();
}

}  // extern "C"
