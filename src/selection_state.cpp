// Process-wide state of the selection pipeline: the selection workspace, the pinned argument
// ring with one event per slot, the private capture stream and the cache of instantiated
// selection graphs. Each is created on first use and guarded only while it is looked up,
// grown or filled.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "kalporin/selection.h"

namespace kalporin {

int key_capacity(long long count) {
    if (count > kMaxSelectionWindow) throw std::invalid_argument("selection window must be at most 2^30 keys");
    long long P = 1;
    while (P < count) P *= 2;
    return static_cast<int>(P);
}

unsigned grid_of(long long items, long long per_block, long long cap) {
    const long long blocks = std::max(1LL, std::min((items + per_block - 1) / per_block, cap));
    return static_cast<unsigned>(blocks);
}

int blocks_per_row(int n) {
    if (n <= kElementsPerBlockStep) return 1;
    if (n > kMaxBlocksPerRow * kElementsPerBlockStep) return kMaxBlocksPerRow;
    return (n + kElementsPerBlockStep - 1) / kElementsPerBlockStep;
}

// ---- Selection workspace ----

namespace {

struct SelectionWorkspace {
    unsigned long long* buffer = nullptr;
    std::size_t capacity = 0;  // in words
    // The current buffer was recorded into a caller's graph: growth must not free it.
    bool in_caller_graph = false;
    // Earlier buffers that callers' graphs still address; kept for the life of the process.
    std::vector<unsigned long long*> kept;
    std::mutex mutex;
};

SelectionWorkspace& selection_workspace() {
    static SelectionWorkspace ws;
    return ws;
}

}  // namespace

unsigned long long* acquire_selection_workspace(std::size_t words) {
    SelectionWorkspace& ws = selection_workspace();
    std::lock_guard<std::mutex> lock(ws.mutex);
    const std::size_t need = words + hdr::words;
    if (ws.capacity >= need) return ws.buffer;
    void* fresh = nullptr;
    if (cudaMalloc(&fresh, need * sizeof(unsigned long long)) != cudaSuccess) {
        throw_cuda_error("selection workspace alloc failed");
    }
    // cudaMemset on device memory returns before the zeroing is done, and only the legacy stream
    // is ordered after it: a non-blocking stream (or a later graph launch, when the old buffer is
    // kept and no cudaFree waits) could read the workspace mid-zeroing. Wait for it here.
    if (cudaMemset(fresh, 0, need * sizeof(unsigned long long)) != cudaSuccess ||
        cudaDeviceSynchronize() != cudaSuccess) {
        const cudaError_t err = cudaGetLastError();
        cudaFree(fresh);  // never adopted
        cudaGetLastError();
        throw std::runtime_error(std::string("selection workspace zeroing failed: ") + cudaGetErrorString(err));
    }
    if (ws.buffer != nullptr) {
        if (ws.in_caller_graph) {
            ws.kept.push_back(ws.buffer);
        } else {
            cudaFree(ws.buffer);
        }
    }
    ws.buffer = static_cast<unsigned long long*>(fresh);
    ws.capacity = need;
    ws.in_caller_graph = false;
    return ws.buffer;
}

void keep_workspace_for_caller_graph() {
    SelectionWorkspace& ws = selection_workspace();
    std::lock_guard<std::mutex> lock(ws.mutex);
    ws.in_caller_graph = true;
}

// ---- Pinned argument ring ----

namespace {

constexpr int kRingSlots = 32;

struct SelArgRing {
    SelArgs* slots = nullptr;
    cudaEvent_t events[kRingSlots] = {};
    int next = 0;
    bool ready = false;
    std::mutex mutex;
};

SelArgRing& sel_arg_ring() {
    static SelArgRing ring;
    return ring;
}

void destroy_sel_arg_ring() {
    SelArgRing& ring = sel_arg_ring();
    if (ring.slots != nullptr) cudaFreeHost(ring.slots);
    for (cudaEvent_t& e : ring.events) {
        if (e != nullptr) cudaEventDestroy(e);
    }
}

// Releases what a failed initialisation made, so that the next upload starts from scratch.
void discard_partial_ring(SelArgRing& ring) {
    if (ring.slots != nullptr) cudaFreeHost(ring.slots);
    ring.slots = nullptr;
    for (cudaEvent_t& e : ring.events) {
        if (e != nullptr) cudaEventDestroy(e);
        e = nullptr;
    }
    cudaGetLastError();
}

// The one-time initialisation, under the ring's mutex; a failure leaves it to be repeated.
void initialise_ring(SelArgRing& ring) {
    ring.next = 0;
    void* slots = nullptr;
    if (cudaHostAlloc(&slots, kRingSlots * sizeof(SelArgs), 0) != cudaSuccess) {
        ring.slots = nullptr;
        throw_cuda_error("pinned arg ring alloc failed");
    }
    ring.slots = static_cast<SelArgs*>(slots);
    for (cudaEvent_t& e : ring.events) {
        if (cudaEventCreate(&e) != cudaSuccess) {
            e = nullptr;
            discard_partial_ring(ring);
            throw std::runtime_error("arg ring event create failed");
        }
    }
    ring.ready = true;
    std::atexit(destroy_sel_arg_ring);
}

}  // namespace

void upload_sel_args(cudaStream_t stream, SelArgs* device_dst, const float* x, float* vals, long long* idxs,
                     int* count, float p) {
    SelArgRing& ring = sel_arg_ring();
    std::lock_guard<std::mutex> lock(ring.mutex);
    if (!ring.ready) initialise_ring(ring);
    const int i = ring.next;
    // The slot is rewritten only after the copy that last read it has run: a slot still pending
    // (NotReady, which leaves no last error) is waited for. A query or wait the runtime refuses
    // (during another thread's global capture, say) raises and leaves the slot as it is, since
    // that copy may still be to come.
    cudaError_t slot_state = cudaEventQuery(ring.events[i]);
    if (slot_state == cudaErrorNotReady) slot_state = cudaEventSynchronize(ring.events[i]);
    if (slot_state != cudaSuccess) throw_cuda_error("selection args upload failed");
    ring.next = (i + 1) % kRingSlots;
    SelArgs& slot = ring.slots[i];
    slot.x = x;
    slot.vals = vals;
    slot.idxs = idxs;
    slot.count = count;
    slot.p = p;
    if (cudaMemcpyAsync(device_dst, &slot, sizeof(SelArgs), cudaMemcpyHostToDevice, stream) != cudaSuccess ||
        cudaEventRecord(ring.events[i], stream) != cudaSuccess) {
        throw_cuda_error("selection args upload failed");
    }
}

// ---- Graph cache and capture stream ----

bool SelectGraphKey::operator<(const SelectGraphKey& o) const {
    return std::tie(n, k, has_p, workspace) < std::tie(o.n, o.k, o.has_p, o.workspace);
}

namespace {

constexpr std::size_t kGraphCacheEntries = 64;

struct SelectGraphCache {
    std::map<SelectGraphKey, cudaGraphExec_t> graphs;
    std::mutex mutex;
};

SelectGraphCache& select_graph_cache() {
    static SelectGraphCache cache;
    return cache;
}

cudaStream_t capture_stream = nullptr;
std::once_flag capture_stream_once;

void create_capture_stream() {
    if (cudaStreamCreate(&capture_stream) != cudaSuccess) {
        capture_stream = nullptr;
        throw_cuda_error("capture stream create failed");
    }
}

// A throwing call_once leaves the flag unset, so the next capture tries again.
cudaStream_t get_capture_stream() {
    std::call_once(capture_stream_once, create_capture_stream);
    return capture_stream;
}

// Records on the capture stream; a recording that throws ends the capture and drops its
// graph first, so that the thread is not left inside an open capture (which would refuse its
// synchronous calls and every later capture).
cudaGraph_t capture_graph(cudaStream_t stream, const std::function<void(cudaStream_t)>& record) {
    if (cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal) != cudaSuccess) {
        throw_cuda_error("graph capture begin failed");
    }
    try {
        record(stream);
    } catch (...) {
        cudaGraph_t abandoned = nullptr;
        if (cudaStreamEndCapture(stream, &abandoned) == cudaSuccess && abandoned != nullptr) {
            cudaGraphDestroy(abandoned);
        }
        cudaGetLastError();
        throw;
    }
    cudaGraph_t graph = nullptr;
    if (cudaStreamEndCapture(stream, &graph) != cudaSuccess || graph == nullptr) {
        throw_cuda_error("graph capture end failed");
    }
    return graph;
}

}  // namespace

cudaGraphExec_t get_or_capture_graph(const SelectGraphKey& key, const std::function<void(cudaStream_t)>& record) {
    SelectGraphCache& cache = select_graph_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (auto hit = cache.graphs.find(key); hit != cache.graphs.end()) return hit->second;
    if (cache.graphs.size() >= kGraphCacheEntries) {
        for (auto& entry : cache.graphs) {
            if (entry.second != nullptr) cudaGraphExecDestroy(entry.second);
        }
        cache.graphs.clear();
    }
    cudaGraph_t graph = capture_graph(get_capture_stream(), record);
    cudaGraphExec_t exec = nullptr;
    if (cudaGraphInstantiate(&exec, graph, 0) != cudaSuccess || exec == nullptr) {
        const cudaError_t err = cudaGetLastError();
        cudaGraphDestroy(graph);
        cudaGetLastError();
        throw std::runtime_error(std::string("graph instantiate failed: ") + cudaGetErrorString(err));
    }
    cudaGraphDestroy(graph);
    cache.graphs.emplace(key, exec);
    return exec;
}

}  // namespace kalporin
