// Device memory is host memory. cudaMalloc gives 256-byte aligned blocks of exactly the
// requested size (so that AddressSanitizer sees an overrun right past the end), counted
// against an emulated capacity.
#include <cstdlib>
#include <cstring>

#include "checks.h"
#include "runtime_state.h"

namespace kalporin_emu {
namespace {

constexpr std::size_t device_alignment = 256;

bool valid_kind(cudaMemcpyKind kind) {
    return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault;
}

// A blocking call on the legacy stream: waits for its earlier work (and the blocking streams'),
// then does its own before returning.
cudaError_t run_on_legacy_stream_now(const Work& work) {
    complete_legacy_stream();
    if (cudaError_t e = sticky_fault()) return e;
    run_work(work);
    return cudaSuccess;
}

}  // namespace
}  // namespace kalporin_emu

extern "C" {

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaMalloc")) return e;
    if (devPtr == nullptr) return record_error(cudaErrorInvalidValue);
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (cudaError_t e = refuse_unsafe_call(state)) return e;
    *devPtr = nullptr;
    if (size == 0) return cudaSuccess;
    if (size > state.memory_capacity - state.live_bytes) return record_error(cudaErrorMemoryAllocation);
    void* p = nullptr;
    if (posix_memalign(&p, device_alignment, size) != 0) return record_error(cudaErrorMemoryAllocation);
    poison_memory(p, size);  // a GPU gives no zeros either: reading before writing shows as NaN
    state.allocations.emplace(p, size);
    state.live_bytes += size;
    *devPtr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    using namespace kalporin_emu;
    if (cudaError_t e = injected_failure("cudaFree")) return e;
    RuntimeState& state = runtime();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // cudaFree synchronises the device, which a capture does not allow.
        if (cudaError_t e = refuse_unsafe_call(state)) return e;
    }
    if (devPtr == nullptr) return cudaSuccess;
    complete_all_work();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.allocations.find(devPtr);
    if (it == state.allocations.end()) return record_error(cudaErrorInvalidValue);
    state.live_bytes -= it->second;
    state.allocations.erase(it);
    std::free(devPtr);
    return sticky_fault();
}

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaHostAlloc")) return e;
    if (pHost == nullptr || flags > 0x0f) return record_error(cudaErrorInvalidValue);
    *pHost = nullptr;
    if (size == 0) return cudaSuccess;
    void* p = nullptr;
    if (posix_memalign(&p, device_alignment, size) != 0) return record_error(cudaErrorMemoryAllocation);
    poison_memory(p, size);  // a GPU gives no zeros either: reading before writing shows as NaN
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.host_allocations.emplace(p, size);
    *pHost = p;
    return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t cudaFreeHost(void* ptr) {
    using namespace kalporin_emu;
    if (cudaError_t e = injected_failure("cudaFreeHost")) return e;
    if (ptr == nullptr) return cudaSuccess;
    complete_all_work();  // it synchronises the device: no queued copy still uses the memory
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.host_allocations.erase(ptr) == 0) return record_error(cudaErrorInvalidValue);
    std::free(ptr);
    return sticky_fault();
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_legacy_stream_call("cudaMemcpy")) return e;
    if (!valid_kind(kind)) return record_error(cudaErrorInvalidMemcpyDirection);
    if (count != 0 && (dst == nullptr || src == nullptr)) return record_error(cudaErrorInvalidValue);
    // Device to device it is work of the legacy stream that the call does not wait for; a copy
    // that touches host memory waits for the legacy stream's earlier work and is done on return.
    if (kind == cudaMemcpyDeviceToDevice) return enqueue(nullptr, CopyWork{dst, src, count, kind});
    return run_on_legacy_stream_now(CopyWork{dst, src, count, kind});
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaMemcpyAsync")) return e;
    if (!valid_kind(kind)) return record_error(cudaErrorInvalidMemcpyDirection);
    if (count != 0 && (dst == nullptr || src == nullptr)) return record_error(cudaErrorInvalidValue);
    if (cudaError_t e = enqueue(stream, CopyWork{dst, src, count, kind})) return e;
    // Into pageable host memory the call returns only once the copy is done.
    if (streams_deferred() && (kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyHostToHost) &&
        !stream_capturing(stream)) {
        bool pinned;
        {
            RuntimeState& state = runtime();
            std::lock_guard<std::mutex> lock(state.mutex);
            pinned = pinned_host_memory(state, dst);
        }
        if (!pinned) {
            complete_stream(handle_key(stream));
            return sticky_fault();
        }
    }
    return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_legacy_stream_call("cudaMemset")) return e;
    if (count != 0 && devPtr == nullptr) return record_error(cudaErrorInvalidValue);
    bool pinned;
    {
        RuntimeState& state = runtime();
        std::lock_guard<std::mutex> lock(state.mutex);
        pinned = pinned_host_memory(state, devPtr);
    }
    // Work of the legacy stream: the call returns before it is done, except on pinned host
    // memory, where it is synchronous.
    if (!pinned) return enqueue(nullptr, SetWork{devPtr, value, count});
    return run_on_legacy_stream_now(SetWork{devPtr, value, count});
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaMemsetAsync")) return e;
    if (count != 0 && devPtr == nullptr) return record_error(cudaErrorInvalidValue);
    return enqueue(stream, SetWork{devPtr, value, count});
}

}  // extern "C"
