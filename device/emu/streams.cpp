// Streams. Work on a stream runs when it is enqueued, or waits in the stream's queue when
// streams are deferred (stream_queue.cpp); on a capturing stream it becomes a node of the
// capture's graph instead (capture.cpp).
#include "runtime_state.h"

namespace kalporin_emu {
namespace {

// The checks of a call that may synchronise, under the lock: the unsafe-call rule of captures,
// the legacy-stream rule when the call uses that stream, then the pending kernel fault.
cudaError_t synchronising_call_checks(bool uses_legacy_stream) {
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (cudaError_t e = refuse_unsafe_call(state)) return e;
    if (uses_legacy_stream) {
        if (cudaError_t e = refuse_legacy_stream_use(state)) return e;
    }
    return record_error(take_pending_fault(state));
}

}  // namespace

cudaError_t enqueue(cudaStream_t stream, Work work) {
    RuntimeState& state = runtime();
    std::shared_ptr<GraphExec> graph;  // launched at once: one launch of it at a time
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        StreamState* s = find_stream(state, handle_key(stream));
        if (s == nullptr) return record_error(cudaErrorInvalidResourceHandle);
        if (stream == nullptr) {
            if (cudaError_t e = refuse_legacy_stream_use(state)) return e;
        }
        if (const Capture* capture = capture_of(state, *s)) {
            if (capture->status == cudaStreamCaptureStatusInvalidated) {
                return record_error(cudaErrorStreamCaptureInvalidated);
            }
            capture_work(state, *s, std::move(work));
            return cudaSuccess;
        }
        if (const auto* record = std::get_if<EventWork>(&work)) {
            auto it = state.events.find(record->event);
            if (it != state.events.end()) it->second.capture = 0;  // no longer a point of a capture
        }
        if (streams_deferred()) {
            queue_work(state, handle_key(stream), std::move(work), {});
            return cudaSuccess;
        }
        if (const auto* launch = std::get_if<GraphWork>(&work)) graph = launch->exec;
    }
    std::unique_lock<std::mutex> one_launch;
    if (graph != nullptr) one_launch = std::unique_lock<std::mutex>(graph->running);
    run_work(work);
    return cudaSuccess;
}

bool stream_capturing(cudaStream_t stream) {
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    StreamState* s = find_stream(state, handle_key(stream));
    return s != nullptr && s->capture != 0;
}

cudaError_t begin_synchronising_call(const char* function) {
    if (cudaError_t e = begin_call(function)) return e;
    return synchronising_call_checks(false);
}

cudaError_t begin_legacy_stream_call(const char* function) {
    if (cudaError_t e = begin_call(function)) return e;
    return synchronising_call_checks(true);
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
    if (state.streams.count(handle_key(stream)) == 0) return record_error(cudaErrorInvalidResourceHandle);
    leave_capture(state, handle_key(stream));
    state.streams.erase(handle_key(stream));
    return sticky_fault();
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaStreamSynchronize")) return e;
    RuntimeState& state = runtime();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (find_stream(state, handle_key(stream)) == nullptr) return record_error(cudaErrorInvalidResourceHandle);
        if (cudaError_t e = refuse_unsafe_call(state)) return e;
        if (cudaError_t e = refuse_stream_wait(state, handle_key(stream))) return e;
    }
    complete_stream(handle_key(stream));
    std::lock_guard<std::mutex> lock(state.mutex);
    return record_error(take_pending_fault(state));
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaStreamQuery")) return e;
    RuntimeState& state = runtime();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (find_stream(state, handle_key(stream)) == nullptr) return record_error(cudaErrorInvalidResourceHandle);
        if (cudaError_t e = refuse_stream_wait(state, handle_key(stream))) return e;
        if (!stream_work_pending(state, handle_key(stream))) return cudaSuccess;
    }
    // Not an error: the runtime leaves no last error behind for it. Meanwhile the work goes on,
    // so that a loop polling the stream sees it done.
    advance_stream(handle_key(stream));
    return cudaErrorNotReady;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaStreamWaitEvent")) return e;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    StreamState* s = find_stream(state, handle_key(stream));
    auto e = state.events.find(handle_key(event));
    if (s == nullptr || e == state.events.end()) return record_error(cudaErrorInvalidResourceHandle);
    if (flags != 0) return record_error(cudaErrorInvalidValue);
    if (stream == nullptr) {
        if (cudaError_t refused = refuse_legacy_stream_use(state)) return refused;
    }
    cudaError_t result = cudaSuccess;
    if (capture_event_wait(state, handle_key(stream), *s, e->second, result)) return result;
    // Work already done needs no wait.
    if (event_pending(state, e->second) && e->second.record_stream != handle_key(stream)) {
        queue_work(state, handle_key(stream), std::nullopt,
                   {QueuedAfter{e->second.record_stream, e->second.record_seq}});
    }
    return cudaSuccess;
}

}  // extern "C"
