// State of the emulated runtime shared by its source files, and the internal calls between them.
// Everything in RuntimeState is guarded by its mutex; kernels, copies and memsets run outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kalporin_device/emu/cuda_runtime_api.h"

namespace kalporin_emu {

// ---- Work that a stream runs at once (or later, when deferred) or a capture records as a graph node. ----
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
    cudaMemcpyKind kind;  // never cudaMemcpyDefault: resolved by where the pointers lie
    // A deferred copy from pageable host memory reads a copy taken when it was queued (src points
    // into it), as the runtime stages such a source so that the caller may reuse it at once.
    std::shared_ptr<const void> staged = nullptr;
};
struct SetWork {
    void* dst;
    int value;
    std::size_t count;
};
struct EventWork {
    std::uintptr_t event;
};
struct GraphExec;
struct GraphWork {
    std::shared_ptr<GraphExec> exec;  // the executable graph launched
};
using Work = std::variant<KernelWork, CopyWork, SetWork, EventWork, GraphWork>;

// A graph is a set of nodes, each run once its prerequisites (earlier nodes) are done. A stream
// capture records them in issue order, so the list is in one valid order already.
struct GraphNode {
    Work work;
    std::vector<std::size_t> after;
};
struct GraphBody {
    std::vector<GraphNode> nodes;
};

// ---- Deferred streams (stream_queue.cpp) ----
// Work queued on a stream is done when it has left the stream's queue; it runs once it is at the
// head of its queue and every stream it waits for has done its work up to the given number.
struct QueuedAfter {
    std::uintptr_t stream;
    std::uint64_t seq;
};
struct QueuedWork {
    std::uint64_t seq;              // order of queueing across all streams
    std::optional<Work> work;       // empty: only a wait (cudaStreamWaitEvent)
    std::vector<QueuedAfter> after;
    std::vector<bool> nodes_done;   // a graph launch: which of its nodes have run
};

// An executable graph: its nodes and what keeps its launches one after another, as a GPU runs
// them whatever streams or host threads they come from. Queued launches keep it alive.
struct GraphExec {
    std::shared_ptr<const GraphBody> body;
    std::optional<QueuedAfter> last_launch;  // the last deferred launch, which the next waits for (runtime lock)
    std::mutex running;                      // held while a launch runs at once (immediate streams)
};

// ---- Tables. Handles are never-reused numbers disguised as pointers. ----
struct StreamState {
    unsigned flags = cudaStreamDefault;  // cudaStreamNonBlocking: no implicit order with the legacy stream
    std::deque<QueuedWork> queued;       // deferred work not yet done, oldest first
    std::uint64_t capture = 0;           // the capture the stream belongs to (began it or joined it); 0: none
    std::vector<std::size_t> capture_tail;  // the capture's nodes that the stream's next work waits for
};

// One capture sequence: begun on `origin`, joined by the streams that waited on its events.
struct Capture {
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusActive;
    cudaStreamCaptureMode mode = cudaStreamCaptureModeGlobal;
    std::thread::id thread;
    std::uintptr_t origin = 0;
    std::vector<GraphNode> nodes;
};

struct EventState {
    unsigned flags = 0;
    bool recorded = false;
    std::uint64_t time_ns = 0;
    // The last record when it was deferred: done once that stream's work up to `record_seq` is.
    std::uintptr_t record_stream = 0;
    std::uint64_t record_seq = 0;
    // The last record when it was made in a capture: the capture and the nodes it stands for.
    std::uint64_t capture = 0;
    std::vector<std::size_t> capture_nodes;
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
    std::unordered_map<std::uintptr_t, std::shared_ptr<GraphExec>> graph_execs;
    std::unordered_map<std::uint64_t, Capture> captures;
    std::uint64_t next_capture = 1;

    std::map<const void*, std::size_t> allocations;  // device memory, by start address
    unsigned long long live_bytes = 0;
    unsigned long long memory_capacity = default_memory_capacity;
    std::map<const void*, std::size_t> host_allocations;  // pinned memory, by start address
    std::uint64_t next_seq = 1;  // of queued work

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

// The stream of handle key `key` (0: the legacy stream), or null. Need the lock.
StreamState* find_stream(RuntimeState& state, std::uintptr_t key);
const StreamState* find_stream(const RuntimeState& state, std::uintptr_t key);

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

// ---- capture.cpp: the stream-capture rules (all need the lock) ----
// The capture `stream` belongs to, or null.
Capture* capture_of(RuntimeState& state, const StreamState& stream);
// Calls the runtime refuses while a capture is open (cudaMalloc, cudaFree, synchronous copies and
// memsets, synchronisation, event queries and waits): from the capturing thread unless the
// capture is relaxed, from every thread while a global-mode capture is open. Invalidates those captures and gives
// cudaErrorStreamCaptureUnsupported.
cudaError_t refuse_unsafe_call(RuntimeState& state);
// Any use of the legacy stream while a blocking stream captures: it would make the legacy stream
// depend on the capture. Invalidates it and gives cudaErrorStreamCaptureImplicit.
cudaError_t refuse_legacy_stream_use(RuntimeState& state);
// Synchronising or querying stream `key` (the legacy stream: see above): refused while the stream
// captures (cudaErrorStreamCaptureUnsupported, the capture invalidated; or
// cudaErrorStreamCaptureInvalidated when it already is).
cudaError_t refuse_stream_wait(RuntimeState& state, std::uintptr_t key);
// Synchronising the device: refused while any stream captures; invalidates every capture.
cudaError_t refuse_device_wait(RuntimeState& state);
// Synchronising or querying an event last recorded in an open capture: cudaErrorCapturedEvent.
cudaError_t refuse_captured_event_wait(RuntimeState& state, EventState& event);
// Adds `work` to the capture of `stream` as a node after the stream's tail (a graph launch: its
// nodes, their roots after the tail; an event record: a mark of the tail for later waits).
void capture_work(RuntimeState& state, StreamState& stream, Work work);
// cudaStreamWaitEvent where the stream captures or the event was recorded in an open capture:
// joins the stream to the capture (a fork) or adds the event's nodes to its tail; refuses a wait
// across two captures (cudaErrorStreamCaptureMerge) or on uncaptured work
// (cudaErrorStreamCaptureIsolation). Gives false when neither captures (an ordinary wait).
bool capture_event_wait(RuntimeState& state, std::uintptr_t key, StreamState& stream, EventState& event,
                        cudaError_t& result);
// A stream destroyed while it belongs to a capture: the capture is invalidated, or dropped with its origin.
void leave_capture(RuntimeState& state, std::uintptr_t key);

// ---- streams.cpp ----
// Runs `work` on `stream` now, queues it (deferred streams), or records it as a node of the
// stream's capture.
cudaError_t enqueue(cudaStream_t stream, Work work);
bool stream_capturing(cudaStream_t stream);
// The checks every call that may synchronise starts with: injected failure, the unsafe-call rule
// of captures, then the pending kernel fault. Not for stream-specific checks.
cudaError_t begin_synchronising_call(const char* function);
// The same for a synchronous call on the legacy stream (cudaMemcpy, cudaMemset): also refused
// while a blocking stream captures.
cudaError_t begin_legacy_stream_call(const char* function);

// ---- graphs.cpp ----
// The node of `body` to run next among those whose prerequisites are done (`done`), chosen by
// the run order; `done` must leave at least one node to run.
std::size_t next_graph_node(const GraphBody& body, const std::vector<bool>& done);

// ---- run_order.cpp ----
// An index below `count` (> 0) chosen by the run order: the first (forward), the last
// (reverse), or drawn from the seeded sequence (shuffle). Thread-safe.
std::size_t pick_by_run_order(std::size_t count);
bool run_order_shuffled();

// ---- work.cpp ----
void run_work(const Work& work);

// ---- stream_queue.cpp ----
// Whether asynchronous work waits in its stream's queue until something synchronises with it
// (KALPORIN_EMU_STREAMS=deferred) instead of running when it is issued.
bool streams_deferred();
// Queues `work` (or, when empty, a wait for `after`) on stream `key`, ordered after the legacy
// stream or the blocking streams as the runtime orders them; a copy from pageable host memory
// takes its source now. Needs the lock.
void queue_work(RuntimeState& state, std::uintptr_t key, std::optional<Work> work, std::vector<QueuedAfter> after);
// Whether stream `key` has work queued up to `seq` (any queued work when `seq` is 0). Needs the lock.
bool work_pending(const RuntimeState& state, std::uintptr_t key, std::uint64_t seq = 0);
// Whether a wait for stream `key` would wait: its own work pending, or for the legacy stream
// (which encompasses the blocking streams) theirs. Needs the lock.
bool stream_work_pending(const RuntimeState& state, std::uintptr_t key);
bool event_pending(const RuntimeState& state, const EventState& event);
// Run queued work (and whatever it waits for) in the run order's choice among ready streams;
// shuffled, other streams' ready work may run before, between and after them. Take the lock
// themselves: never called with it held. A kernel fault drops all queued work. Stream 0 is the
// legacy stream with the blocking streams.
void complete_stream(std::uintptr_t key);
void complete_event(std::uintptr_t event);
// One unit of the work that stream `key` (or event `event`) waits for: a query makes progress,
// as a GPU does while the host polls.
void advance_stream(std::uintptr_t key);
void advance_event(std::uintptr_t event);
// What a blocking call on the legacy stream waits for: its work and the blocking streams'.
void complete_legacy_stream();
void complete_all_work();

// ---- memory.cpp ----
// True when `p` lies in memory from cudaHostAlloc. Needs the lock.
bool pinned_host_memory(const RuntimeState& state, const void* p);

// ---- events.cpp: the device clock (need the lock) ----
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
