// State of the emulated runtime shared by its source files, and the internal calls between them.
// Everything in RuntimeState is guarded by its mutex; kernels, copies and memsets run outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kalporin_device/emu/cuda_runtime_api.h"

namespace kalporin_emu {

// ---- Work that a stream runs at once or a capture records as a graph node. ----
struct KernelWork {
    std::string name;
    const void* address;
    dim3 grid;
    dim3 block;
    std::size_t dynamic_shared_bytes;
    std::size_t shared_limit;  // static plus dynamic shared bytes the launch may use
    std::shared_ptr<const void> args;  // owned copy for captured nodes, borrowed for direct launches
    void (*run)(const void* args);
};
// The first fault of a launch: cudaErrorLaunchFailure, or cudaErrorMisalignedAddress for a
// misaligned access; cudaSuccess and no text when the launch did not fault.
struct LaunchFault {
    cudaError_t error = cudaSuccess;
    std::string text;
};
struct CopyWork {
    void* dst;
    const void* src;
    std::size_t count;
    cudaMemcpyKind kind;
};
struct SetWork {
    void* dst;
    int value;
    std::size_t count;
};
struct EventWork {
    std::uintptr_t event;
};
struct GraphBody;
struct GraphWork {
    std::shared_ptr<const GraphBody> body;
};
using Work = std::variant<KernelWork, CopyWork, SetWork, EventWork, GraphWork>;

struct GraphBody {
    std::vector<Work> nodes;
};

// ---- Tables. Handles are never-reused numbers disguised as pointers. ----
struct StreamState {
    cudaStreamCaptureStatus capture = cudaStreamCaptureStatusNone;
    cudaStreamCaptureMode mode = cudaStreamCaptureModeGlobal;
    std::thread::id capture_thread;
    std::vector<Work> nodes;
};

struct EventState {
    unsigned flags = 0;
    bool recorded = false;
    std::uint64_t time_ns = 0;
};

struct Injection {
    int skip;  // calls that still succeed before the failures start
    int remaining;
    cudaError_t error;
};

struct KernelTime {
    std::string name_substring;
    std::uint64_t ns;
};

inline constexpr unsigned long long default_memory_capacity = 16ull << 30;
inline constexpr int default_multiprocessor_count = 108;
inline constexpr int default_dynamic_shared_limit = 48 * 1024;
inline constexpr int max_dynamic_shared_optin = 101376;

struct RuntimeState {
    std::mutex mutex;
    std::uintptr_t next_handle = 0x1000;

    std::unordered_map<std::uintptr_t, StreamState> streams;  // key 0: the legacy default stream
    std::unordered_map<std::uintptr_t, EventState> events;
    std::unordered_map<std::uintptr_t, std::shared_ptr<const GraphBody>> graphs;
    std::unordered_map<std::uintptr_t, std::shared_ptr<const GraphBody>> graph_execs;

    std::unordered_map<void*, std::size_t> allocations;
    unsigned long long live_bytes = 0;
    unsigned long long memory_capacity = default_memory_capacity;
    std::unordered_set<void*> host_allocations;

    std::unordered_map<const void*, int> dynamic_shared_limits;  // raised by cudaFuncSetAttribute
    std::vector<KernelTime> kernel_times;
    std::map<std::string, Injection, std::less<>> injections;
    int multiprocessor_count = default_multiprocessor_count;

    std::uint64_t clock_ns = 0;
    unsigned long long kernel_launches = 0;
    std::string last_kernel_name;
    cudaError_t fault_error = cudaSuccess;  // of the pending kernel fault
    std::string last_fault;
};

RuntimeState& runtime();

template <typename Handle>
std::uintptr_t handle_key(Handle handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}

template <typename Handle>
Handle new_handle(RuntimeState& state) {
    std::uintptr_t key = state.next_handle;
    state.next_handle += 16;
    return reinterpret_cast<Handle>(key);
}

// ---- errors.cpp ----
// Records a failure as the calling thread's last error; returns `error` either way.
cudaError_t record_error(cudaError_t error);
void clear_last_error();

// ---- failures.cpp ----
// cudaSuccess, or the injected error of `function` (recorded as the last error).
cudaError_t injected_failure(const char* function);

// ---- streams.cpp ----
// For calls the runtime refuses during a capture: if the calling thread began a capture
// that is not relaxed, invalidates it and gives cudaErrorStreamCaptureUnsupported. Needs the lock.
cudaError_t refuse_during_capture(RuntimeState& state);
// Runs `work` on `stream` now, or records it as a node of the stream's capture.
cudaError_t enqueue(cudaStream_t stream, Work work);
// The checks every synchronising call starts with: injected failure, refusal during capture,
// then the pending kernel fault. Not for stream-specific checks.
cudaError_t begin_synchronising_call(const char* function);

// ---- work.cpp ----
void run_work(const Work& work);

// ---- clock.cpp (need the lock) ----
std::uint64_t kernel_cost_ns(const RuntimeState& state, const std::string& name, unsigned long long threads);
std::uint64_t copy_cost_ns(std::size_t bytes, cudaMemcpyKind kind);
std::uint64_t set_cost_ns(std::size_t bytes);

// ---- faults.cpp ----
// The error of the pending kernel fault (recorded as the last error), else cudaSuccess.
cudaError_t sticky_fault();
// What every runtime call starts with: the sticky fault, then an injected failure of `function`.
cudaError_t begin_call(const char* function);
// The next three need the lock. The pending kernel fault's error, else cudaSuccess.
cudaError_t take_pending_fault(RuntimeState& state);
void publish_fault(RuntimeState& state, LaunchFault fault);
void clear_fault(RuntimeState& state);

// ---- workers.cpp ----
// Runs every block of the grid; gives the launch's first fault (error cudaSuccess if none).
LaunchFault execute_grid(const KernelWork& kernel);
void set_worker_threads(int count);
int default_worker_threads();

}  // namespace kalporin_emu
