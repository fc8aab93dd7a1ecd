// Device memory is host memory. cudaMalloc gives 256-byte aligned blocks of exactly the
// requested size (so that AddressSanitizer sees an overrun right past the end), counted
// against an emulated capacity.
#include <cstdlib>
#include <cstring>
#include <map>

#include "checks.h"
#include "runtime_state.h"

namespace kalporin_emu {
namespace {

constexpr std::size_t device_alignment = 256;

bool valid_kind(cudaMemcpyKind kind) {
    return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault;
}

// Whether `p` lies in one of the blocks of `blocks` (start address -> size).
bool lies_in(const std::map<const void*, std::size_t>& blocks, const void* p) {
    auto it = blocks.upper_bound(p);
    if (it == blocks.begin()) return false;
    --it;
    const auto* start = static_cast<const unsigned char*>(it->first);
    return static_cast<const unsigned char*>(p) < start + it->second;
}

// Whether `p` lies in memory from cudaMalloc.
bool device_memory(const RuntimeState& state, const void* p) { return lies_in(state.allocations, p); }

// The direction of a copy: `kind`, or for cudaMemcpyDefault the one its pointers lie in.
cudaMemcpyKind copy_direction(const RuntimeState& state, const void* dst, const void* src, cudaMemcpyKind kind) {
    if (kind != cudaMemcpyDefault) return kind;
    const bool from_device = device_memory(state, src), to_device = device_memory(state, dst);
    if (from_device) return to_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
    return to_device ? cudaMemcpyHostToDevice : cudaMemcpyHostToHost;
}

// A blocking call on the legacy stream: waits for its earlier work (and the blocking streams'),
// then does its own before returning.
cudaError_t run_on_legacy_stream_now(const Work& work) {
    complete_legacy_stream();
    if (cudaError_t e = sticky_fault()) return e;
    run_work(work);
    return cudaSuccess;
}

// The copy as the runtime sees it: its direction resolved, and whether the host memory it
// reads from or writes to is pinned.
struct ResolvedCopy {
    CopyWork work;
    bool source_pinned;
    bool destination_pinned;
};

ResolvedCopy resolve_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    return ResolvedCopy{CopyWork{dst, src, count, copy_direction(state, dst, src, kind)},
                        pinned_host_memory(state, src), pinned_host_memory(state, dst)};
}

}  // namespace

bool pinned_host_memory(const RuntimeState& state, const void* p) { return lies_in(state.host_allocations, p); }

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

// How a copy synchronises with the host follows from where its memory lies (the runtime's "API
// synchronization behavior"), after cudaMemcpyDefault has been resolved by its pointers:
// - host to host: fully synchronous, after the stream's earlier work, synchronous or not;
// - cudaMemcpy from pageable memory to the device: waits for the legacy stream, takes the source
//   and returns; the copy itself is legacy-stream work that may land later;
// - cudaMemcpy from pinned memory to the device, or from the device to any host memory: done, after
//   the legacy stream's earlier work, when it returns;
// - device to device: stream work the call does not wait for;
// - cudaMemcpyAsync: stream work, except host to host and into pageable memory (done on return);
//   a pageable source is taken at the call.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_legacy_stream_call("cudaMemcpy")) return e;
    if (!valid_kind(kind)) return record_error(cudaErrorInvalidMemcpyDirection);
    if (count != 0 && (dst == nullptr || src == nullptr)) return record_error(cudaErrorInvalidValue);
    const ResolvedCopy copy = resolve_copy(dst, src, count, kind);
    switch (copy.work.kind) {
        case cudaMemcpyDeviceToDevice: return enqueue(nullptr, copy.work);
        case cudaMemcpyHostToDevice:
            if (copy.source_pinned) return run_on_legacy_stream_now(copy.work);
            complete_legacy_stream();
            if (cudaError_t e = sticky_fault()) return e;
            return enqueue(nullptr, copy.work);  // the queue stages the source
        default: return run_on_legacy_stream_now(copy.work);
    }
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaMemcpyAsync")) return e;
    if (!valid_kind(kind)) return record_error(cudaErrorInvalidMemcpyDirection);
    if (count != 0 && (dst == nullptr || src == nullptr)) return record_error(cudaErrorInvalidValue);
    const ResolvedCopy copy = resolve_copy(dst, src, count, kind);
    if (cudaError_t e = enqueue(stream, copy.work)) return e;
    const bool done_on_return = copy.work.kind == cudaMemcpyHostToHost ||
                                (copy.work.kind == cudaMemcpyDeviceToHost && !copy.destination_pinned);
    if (done_on_return && streams_deferred() && !stream_capturing(stream)) {
        complete_stream(handle_key(stream));
        return sticky_fault();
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
