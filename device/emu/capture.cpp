// Stream capture: what the runtime refuses while a capture is open, and how captured work becomes
// the nodes of a graph. A capture begins on one stream (its origin); another stream joins it by
// waiting on an event recorded in it (a fork), and must be joined back (the origin waits on an
// event recorded after the joined stream's last work) before the capture may end. A call the
// rules refuse invalidates the capture it touches: its streams refuse further work until
// cudaStreamEndCapture, which then gives no graph.
#include <algorithm>

#include "runtime_state.h"

namespace kalporin_emu {
namespace {

void invalidate(Capture& capture) {
    capture.status = cudaStreamCaptureStatusInvalidated;
    capture.nodes.clear();  // nothing of it will ever run; the kernel arguments go now
}

// Takes every stream of capture `id` out of capture mode and forgets the capture.
void end_capture(RuntimeState& state, std::uint64_t id) {
    for (auto& [key, stream] : state.streams) {
        if (stream.capture == id) {
            stream.capture = 0;
            stream.capture_tail.clear();
        }
    }
    state.captures.erase(id);
}

// Whether every stream that joined capture `id` has been joined back: its tail lies among the
// nodes that the origin's tail waits for (itself included).
bool joined_back(const RuntimeState& state, std::uint64_t id, const Capture& capture) {
    std::vector<bool> reached(capture.nodes.size(), false);
    std::vector<std::size_t> todo = state.streams.at(capture.origin).capture_tail;
    while (!todo.empty()) {
        const std::size_t node = todo.back();
        todo.pop_back();
        if (reached[node]) continue;
        reached[node] = true;
        for (std::size_t before : capture.nodes[node].after) todo.push_back(before);
    }
    for (const auto& [key, stream] : state.streams) {
        if (stream.capture != id || key == capture.origin) continue;
        for (std::size_t node : stream.capture_tail) {
            if (!reached[node]) return false;
        }
    }
    return true;
}

// The open capture event `event` was last recorded in, or null (a capture that has ended since
// leaves an ordinary event behind).
Capture* recorded_in(RuntimeState& state, EventState& event) {
    if (event.capture == 0) return nullptr;
    auto it = state.captures.find(event.capture);
    if (it != state.captures.end()) return &it->second;
    event.capture = 0;
    event.capture_nodes.clear();
    return nullptr;
}

// cudaEventRecord on a capturing stream: the event marks a point of the capture, the stream's
// tail, and not a time: nothing is recorded, now or when the graph runs.
void capture_event_record(const StreamState& stream, EventState& event) {
    event.capture = stream.capture;
    event.capture_nodes = stream.capture_tail;
    event.recorded = false;
    event.record_stream = 0;
    event.record_seq = 0;
}

}  // namespace

Capture* capture_of(RuntimeState& state, const StreamState& stream) {
    if (stream.capture == 0) return nullptr;
    auto it = state.captures.find(stream.capture);
    return it == state.captures.end() ? nullptr : &it->second;
}

cudaError_t refuse_unsafe_call(RuntimeState& state) {
    const std::thread::id self = std::this_thread::get_id();
    bool refused = false;
    for (auto& [id, capture] : state.captures) {
        const bool own = capture.thread == self;
        if ((own && capture.mode != cudaStreamCaptureModeRelaxed) ||
            (!own && capture.mode == cudaStreamCaptureModeGlobal)) {
            invalidate(capture);
            refused = true;
        }
    }
    return refused ? record_error(cudaErrorStreamCaptureUnsupported) : cudaSuccess;
}

cudaError_t refuse_legacy_stream_use(RuntimeState& state) {
    bool refused = false;
    for (auto& [key, stream] : state.streams) {
        if (key == 0 || stream.flags != cudaStreamDefault) continue;
        if (Capture* capture = capture_of(state, stream)) {
            invalidate(*capture);
            refused = true;
        }
    }
    return refused ? record_error(cudaErrorStreamCaptureImplicit) : cudaSuccess;
}

cudaError_t refuse_stream_wait(RuntimeState& state, std::uintptr_t key) {
    if (key == 0) return refuse_legacy_stream_use(state);
    auto it = state.streams.find(key);
    if (it == state.streams.end()) return cudaSuccess;
    Capture* capture = capture_of(state, it->second);
    if (capture == nullptr) return cudaSuccess;
    if (capture->status == cudaStreamCaptureStatusInvalidated) return record_error(cudaErrorStreamCaptureInvalidated);
    invalidate(*capture);
    return record_error(cudaErrorStreamCaptureUnsupported);
}

cudaError_t refuse_device_wait(RuntimeState& state) {
    if (state.captures.empty()) return cudaSuccess;
    for (auto& [id, capture] : state.captures) invalidate(capture);
    return record_error(cudaErrorStreamCaptureUnsupported);
}

cudaError_t refuse_captured_event_wait(RuntimeState& state, EventState& event) {
    Capture* capture = recorded_in(state, event);
    if (capture == nullptr) return cudaSuccess;
    invalidate(*capture);
    return record_error(cudaErrorCapturedEvent);
}

void capture_work(RuntimeState& state, StreamState& stream, Work work) {
    if (const auto* record = std::get_if<EventWork>(&work)) {
        auto it = state.events.find(record->event);
        if (it != state.events.end()) capture_event_record(stream, it->second);
        return;
    }
    Capture& capture = *capture_of(state, stream);
    const std::size_t base = capture.nodes.size();
    const auto* graph = std::get_if<GraphWork>(&work);
    if (graph == nullptr) {
        capture.nodes.push_back(GraphNode{std::move(work), stream.capture_tail});
        stream.capture_tail = {base};
        return;
    }
    // A graph launched into a capture: its nodes join the capture, its roots after the stream's
    // tail; the nodes nothing else of it waits for become the tail.
    const std::vector<GraphNode>& nodes = graph->exec->body->nodes;
    if (nodes.empty()) return;
    std::vector<bool> waited_for(nodes.size(), false);
    for (const GraphNode& node : nodes) {
        GraphNode copy{node.work, {}};
        if (node.after.empty()) copy.after = stream.capture_tail;
        for (std::size_t before : node.after) {
            copy.after.push_back(base + before);
            waited_for[before] = true;
        }
        capture.nodes.push_back(std::move(copy));
    }
    stream.capture_tail.clear();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!waited_for[i]) stream.capture_tail.push_back(base + i);
    }
}

bool capture_event_wait(RuntimeState& state, std::uintptr_t key, StreamState& stream, EventState& event,
                        cudaError_t& result) {
    Capture* from = recorded_in(state, event);
    Capture* into = capture_of(state, stream);
    if (from == nullptr && into == nullptr) return false;
    const auto refuse = [&](cudaError_t error) {
        if (from != nullptr) invalidate(*from);
        if (into != nullptr) invalidate(*into);
        result = record_error(error);
        return true;
    };
    if ((from != nullptr && from->status == cudaStreamCaptureStatusInvalidated) ||
        (into != nullptr && into->status == cudaStreamCaptureStatusInvalidated)) {
        result = record_error(cudaErrorStreamCaptureInvalidated);
        return true;
    }
    if (into == nullptr) {
        // A fork: the stream's later work becomes nodes of the event's capture. The legacy
        // stream can never be captured.
        if (key == 0) return refuse(cudaErrorStreamCaptureUnsupported);
        stream.capture = event.capture;
        stream.capture_tail = event.capture_nodes;
        result = cudaSuccess;
        return true;
    }
    // A capturing stream may wait only on points of its own capture.
    if (from == nullptr) return refuse(cudaErrorStreamCaptureIsolation);
    if (from != into) return refuse(cudaErrorStreamCaptureMerge);
    for (std::size_t node : event.capture_nodes) {
        if (std::find(stream.capture_tail.begin(), stream.capture_tail.end(), node) == stream.capture_tail.end()) {
            stream.capture_tail.push_back(node);
        }
    }
    result = cudaSuccess;
    return true;
}

void leave_capture(RuntimeState& state, std::uintptr_t key) {
    StreamState& stream = state.streams.at(key);
    Capture* capture = capture_of(state, stream);
    if (capture == nullptr) return;
    if (capture->origin == key) {
        end_capture(state, stream.capture);  // nothing could end it any more
        return;
    }
    invalidate(*capture);  // its work can never be joined back
    stream.capture = 0;
    stream.capture_tail.clear();
}

}  // namespace kalporin_emu

extern "C" {

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaStreamBeginCapture")) return e;
    if (mode < cudaStreamCaptureModeGlobal || mode > cudaStreamCaptureModeRelaxed) {
        return record_error(cudaErrorInvalidValue);
    }
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    StreamState* s = find_stream(state, handle_key(stream));
    if (s == nullptr) return record_error(cudaErrorInvalidResourceHandle);
    if (stream == nullptr) return record_error(cudaErrorStreamCaptureUnsupported);
    if (s->capture != 0) return record_error(cudaErrorIllegalState);
    const std::uint64_t id = state.next_capture++;
    Capture& capture = state.captures[id];
    capture.mode = mode;
    capture.thread = std::this_thread::get_id();
    capture.origin = handle_key(stream);
    s->capture = id;
    s->capture_tail.clear();
    return cudaSuccess;
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* pGraph) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaStreamEndCapture")) return e;
    if (pGraph == nullptr) return record_error(cudaErrorInvalidValue);
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    StreamState* s = find_stream(state, handle_key(stream));
    if (s == nullptr) return record_error(cudaErrorInvalidResourceHandle);
    Capture* capture = capture_of(state, *s);
    if (capture == nullptr) return record_error(cudaErrorIllegalState);
    if (capture->mode != cudaStreamCaptureModeRelaxed && capture->thread != std::this_thread::get_id()) {
        return record_error(cudaErrorStreamCaptureWrongThread);
    }
    if (capture->origin != handle_key(stream)) {
        invalidate(*capture);
        return record_error(cudaErrorStreamCaptureUnmatched);
    }
    const std::uint64_t id = s->capture;
    *pGraph = nullptr;
    if (capture->status == cudaStreamCaptureStatusInvalidated) {
        end_capture(state, id);
        return record_error(cudaErrorStreamCaptureInvalidated);
    }
    if (!joined_back(state, id, *capture)) {
        end_capture(state, id);
        return record_error(cudaErrorStreamCaptureUnjoined);
    }
    auto body = std::make_shared<GraphBody>();
    body->nodes = std::move(capture->nodes);
    end_capture(state, id);
    cudaGraph_t graph = new_handle<cudaGraph_t>(state);
    state.graphs.emplace(handle_key(graph), std::move(body));
    *pGraph = graph;
    return cudaSuccess;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* pCaptureStatus) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaStreamIsCapturing")) return e;
    if (pCaptureStatus == nullptr) return record_error(cudaErrorInvalidValue);
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    StreamState* s = find_stream(state, handle_key(stream));
    if (s == nullptr) return record_error(cudaErrorInvalidResourceHandle);
    // The legacy stream while a blocking stream captures: the runtime answers with the error of
    // using it then (the query alone invalidates nothing).
    if (stream == nullptr) {
        for (auto& [key, other] : state.streams) {
            if (key != 0 && other.flags == cudaStreamDefault && capture_of(state, other) != nullptr) {
                return record_error(cudaErrorStreamCaptureImplicit);
            }
        }
    }
    const Capture* capture = capture_of(state, *s);
    *pCaptureStatus = capture == nullptr ? cudaStreamCaptureStatusNone : capture->status;
    return cudaSuccess;
}

}  // extern "C"
