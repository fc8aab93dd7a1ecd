// Graphs: captured work replayed as a set of nodes, each once its prerequisites are done, in an
// order the run order chooses among the ready ones. Kernel arguments are the values taken at
// capture; copies and memsets touch memory when the graph runs.
#include "runtime_state.h"

namespace kalporin_emu {

// A node is ready when it is not done and every index in its after list is done; pick_by_run_order
// chooses among the ready ones given their count. At least one node must be ready. Example: with
// node 2 after {0, 1} and only node 0 done, node 1 is ready while node 2 waits.
std::size_t next_graph_node(const GraphBody& body, const std::vector<bool>& done) {
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < body.nodes.size(); ++i) {
        if (done[i]) continue;
        bool prerequisites_done = true;
        for (std::size_t before : body.nodes[i].after) prerequisites_done = prerequisites_done && done[before];
        if (prerequisites_done) ready.push_back(i);
    }
    return ready[pick_by_run_order(ready.size())];
}

}  // namespace kalporin_emu

extern "C" {

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* pGraphExec, cudaGraph_t graph, unsigned long long flags) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaGraphInstantiate")) return e;
    if (pGraphExec == nullptr || graph == nullptr) return record_error(cudaErrorInvalidValue);
    (void)flags;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.graphs.find(handle_key(graph));
    if (it == state.graphs.end()) return record_error(cudaErrorInvalidResourceHandle);
    cudaGraphExec_t exec = new_handle<cudaGraphExec_t>(state);
    auto executable = std::make_shared<GraphExec>();
    executable->body = it->second;  // graphs are immutable: share the body
    // The exec is held through a shared_ptr, so a launch can keep it alive apart from its handle.
    state.graph_execs.emplace(handle_key(exec), std::move(executable));
    *pGraphExec = exec;
    return cudaSuccess;
}

cudaError_t cudaGraphLaunch(cudaGraphExec_t graphExec, cudaStream_t stream) {
    using namespace kalporin_emu;
    if (cudaError_t e = begin_call("cudaGraphLaunch")) return e;
    if (graphExec == nullptr) return record_error(cudaErrorInvalidValue);
    std::shared_ptr<GraphExec> executable;
    {
        RuntimeState& state = runtime();
        std::lock_guard<std::mutex> lock(state.mutex);
        auto it = state.graph_execs.find(handle_key(graphExec));
        if (it == state.graph_execs.end()) return record_error(cudaErrorInvalidResourceHandle);
        // Copying the shared_ptr under the lock lets the queued work keep the exec alive even if
        // cudaGraphExecDestroy removes its handle before the work runs.
        executable = it->second;
    }
    return enqueue(stream, GraphWork{std::move(executable)});
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t graphExec) {
    using namespace kalporin_emu;
    // Uses injected_failure rather than begin_call so that an exec is still released after a
    // kernel fault; the sticky error is reported once it is erased.
    if (cudaError_t e = injected_failure("cudaGraphExecDestroy")) return e;
    if (graphExec == nullptr) return record_error(cudaErrorInvalidValue);
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.graph_execs.erase(handle_key(graphExec)) == 0) return record_error(cudaErrorInvalidResourceHandle);
    return sticky_fault();
}

cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
    using namespace kalporin_emu;
    // As with execs, the graph is released despite a sticky fault, and the error is still returned
    // afterwards.
    if (cudaError_t e = injected_failure("cudaGraphDestroy")) return e;
    if (graph == nullptr) return record_error(cudaErrorInvalidValue);
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.graphs.erase(handle_key(graph)) == 0) return record_error(cudaErrorInvalidResourceHandle);
    return sticky_fault();
}

}  // extern "C"
