// Streams and stream capture. Work on a stream runs when it is enqueued, or waits in the
// stream's queue when streams are deferred (stream_queue.cpp); on a capturing stream it becomes
// a node of the capture's graph instead.
#include "runtime_state.h"

namespace kalporin_emu {
namespace {

StreamState* find_stream(RuntimeState& state, cudaStream_t stream) {
    auto it = state.streams.find(handle_key(stream));
    return it == state.streams.end() ? nullptr : &it->second;
}

void end_capture(StreamState& stream) {
    stream.capture = cudaStreamCaptureStatusNone;
    stream.nodes.clear();
}

}  // namespace

cudaError_t refuse_during_capture(RuntimeState& state) {
    const std::thread::id self = std::this_thread::get_id();
    bool refused = false;
    for (auto& [key, stream] : state.streams) {
        if (stream.capture != cudaStreamCaptureStatusNone && stream.mode != cudaStreamCaptureModeRelaxed &&
            stream.capture_thread == self) {
            stream.capture = cudaStreamCaptureStatusInvalidated;
            stream.nodes.clear();
            refused = true;
        }
    }
    return refused ? record_error(cudaErrorStreamCaptureUnsupported) : cudaSuccess;
}

cudaError_t enqueue(cudaStream_t stream, Work work) {
    RuntimeState& state = runtime();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        StreamState* s = find_stream(state, stream);
        if (s == nullptr) return record_error(cudaErrorInvalidResourceHandle);
        if (s->capture == cudaStreamCaptureStatusInvalidated) {
            return record_error(cudaErrorStreamCaptureInvalidated);
        }
        if (s->capture == cudaStreamCaptureStatusActive) {
            s->nodes.push_back(std::move(work));
            return cudaSuccess;
        }
        if (streams_deferred()) {
            queue_work(state, handle_key(stream), std::move(work), {});
            return cudaSuccess;
        }
    }
    run_work(work);
    return cudaSuccess;
}

bool stream_capturing(cudaStream_t stream) {
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    StreamState* s = find_stream(state, stream);
    return s != nullptr && s->capture != cudaStreamCaptureStatusNone;
}

cudaError_t begin_synchronising_call(const char* function) {
    if (cudaError_t e = begin_call(function)) return e;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (cudaError_t e = refuse_during_capture(state)) return e;
    return record_error(take_pending_fault(state));
}

}  // namespace kalporin_emu

extern "C" {

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaStreamCreate")) return e;
    if (pStream == nullptr || flags > cudaStreamNonBlocking) return record_error(cudaErrorInvalidValue);
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    cudaStream_t stream = new_handle<cudaStream_t>(state);
    StreamState created;
    created.flags = flags;
    state.streams.emplace(handle_key(stream), std::move(created));
    *pStream = stream;
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* pStream) { return cudaStreamCreateWithFlags(pStream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    using namespace kalporin_emu;
    if (cudaError_t e = injected_failure("cudaStreamDestroy")) return e;
    if (stream == nullptr) return record_error(cudaErrorInvalidResourceHandle);
    // The runtime lets queued work finish after the call returns; here it runs first.
    complete_stream(handle_key(stream));
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A capture still open on the stream is dropped with it.
    if (state.streams.erase(handle_key(stream)) == 0) return record_error(cudaErrorInvalidResourceHandle);
    return sticky_fault();
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaStreamSynchronize")) return e;
    RuntimeState& state = runtime();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (find_stream(state, stream) == nullptr) return record_error(cudaErrorInvalidResourceHandle);
        if (cudaError_t e = refuse_during_capture(state)) return e;
    }
    complete_stream(handle_key(stream));
    std::lock_guard<std::mutex> lock(state.mutex);
    return record_error(take_pending_fault(state));
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaStreamQuery")) return e;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (find_stream(state, stream) == nullptr) return record_error(cudaErrorInvalidResourceHandle);
    // Not an error: the runtime leaves no last error behind for it.
    return work_pending(state, handle_key(stream)) ? cudaErrorNotReady : cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaStreamWaitEvent")) return e;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    StreamState* s = find_stream(state, stream);
    auto e = state.events.find(handle_key(event));
    if (s == nullptr || e == state.events.end()) return record_error(cudaErrorInvalidResourceHandle);
    if (flags != 0) return record_error(cudaErrorInvalidValue);
    if (s->capture == cudaStreamCaptureStatusInvalidated) return record_error(cudaErrorStreamCaptureInvalidated);
    // Work already done needs no wait; a capture records its nodes in order on one stream.
    if (s->capture == cudaStreamCaptureStatusNone && event_pending(state, e->second) &&
        e->second.record_stream != handle_key(stream)) {
        queue_work(state, handle_key(stream), std::nullopt,
                   {QueuedAfter{e->second.record_stream, e->second.record_seq}});
    }
    return cudaSuccess;
}

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaStreamBeginCapture")) return e;
    if (mode < cudaStreamCaptureModeGlobal || mode > cudaStreamCaptureModeRelaxed) {
        return record_error(cudaErrorInvalidValue);
    }
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    StreamState* s = find_stream(state, stream);
    if (s == nullptr) return record_error(cudaErrorInvalidResourceHandle);
    if (stream == nullptr) return record_error(cudaErrorStreamCaptureUnsupported);
    if (s->capture != cudaStreamCaptureStatusNone) return record_error(cudaErrorIllegalState);
    s->capture = cudaStreamCaptureStatusActive;
    s->mode = mode;
    s->capture_thread = std::this_thread::get_id();
    s->nodes.clear();
    return cudaSuccess;
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* pGraph) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaStreamEndCapture")) return e;
    if (pGraph == nullptr) return record_error(cudaErrorInvalidValue);
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    StreamState* s = find_stream(state, stream);
    if (s == nullptr) return record_error(cudaErrorInvalidResourceHandle);
    if (s->capture == cudaStreamCaptureStatusNone) return record_error(cudaErrorIllegalState);
    if (s->mode != cudaStreamCaptureModeRelaxed && s->capture_thread != std::this_thread::get_id()) {
        return record_error(cudaErrorStreamCaptureWrongThread);
    }
    if (s->capture == cudaStreamCaptureStatusInvalidated) {
        end_capture(*s);
        *pGraph = nullptr;
        return record_error(cudaErrorStreamCaptureInvalidated);
    }
    auto body = std::make_shared<GraphBody>();
    body->nodes = std::move(s->nodes);
    end_capture(*s);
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
    StreamState* s = find_stream(state, stream);
    if (s == nullptr) return record_error(cudaErrorInvalidResourceHandle);
    *pCaptureStatus = s->capture;
    return cudaSuccess;
}

}  // extern "C"
