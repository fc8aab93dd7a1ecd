// Running one unit of stream work and advancing the device clock by its cost.
#include <cstring>

#include "profile.h"
#include "runtime_state.h"

namespace kalporin_emu {
namespace {

void run_kernel(const KernelWork& kernel) {
    profile_grid_begin(kernel);
    LaunchFault fault = execute_grid(kernel);
    profile_grid_end();
    // The leading 1ull makes the whole product 64-bit, so a large launch cannot wrap in unsigned
    // arithmetic; grid (2,1,1) with block (32,4,1) counts 256 threads.
    const unsigned long long threads = 1ull * kernel.grid.x * kernel.grid.y * kernel.grid.z * kernel.block.x *
                                       kernel.block.y * kernel.block.z;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Clock, launch count and last name change under the runtime lock, after the grid has finished
    // outside it.
    state.clock_ns += kernel_cost_ns(state, kernel.name, threads);
    ++state.kernel_launches;
    state.last_kernel_name = kernel.name;
    // A clean launch publishes nothing, so only a failing launch reaches publish_fault.
    if (fault.error != cudaSuccess) publish_fault(state, std::move(fault));
}

void advance_clock(std::uint64_t ns) {
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.clock_ns += ns;
}

void record_event(std::uintptr_t event) {
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.events.find(event);
    if (it == state.events.end()) return;  // destroyed since it was captured
    it->second.recorded = true;
    // The event's time is the clock after all work that ran before it.
    it->second.time_ns = state.clock_ns;
}

}  // namespace

void run_work(const Work& work) {
    if (const auto* kernel = std::get_if<KernelWork>(&work)) {
        run_kernel(*kernel);
    } else if (const auto* copy = std::get_if<CopyWork>(&work)) {
        // A zero count skips the call, so dst and src need not point anywhere then.
        if (copy->count != 0) std::memmove(copy->dst, copy->src, copy->count);
        advance_clock(copy_cost_ns(copy->count, copy->kind));
    } else if (const auto* set = std::get_if<SetWork>(&work)) {
        if (set->count != 0) std::memset(set->dst, set->value, set->count);
        advance_clock(set_cost_ns(set->count));
    } else if (const auto* event = std::get_if<EventWork>(&work)) {
        record_event(event->event);
    } else if (const auto* graph = std::get_if<GraphWork>(&work)) {
        const GraphBody& body = *graph->exec->body;
        // Each pass picks one unfinished node through next_graph_node from the done flags, so
        // every node runs once unless a device fault ends the loop early.
        std::vector<bool> done(body.nodes.size(), false);
        for (std::size_t k = 0; k < body.nodes.size(); ++k) {
            const std::size_t node = next_graph_node(body, done);
            run_work(body.nodes[node].work);
            done[node] = true;
            RuntimeState& state = runtime();
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.fault_error != cudaSuccess) break;  // a faulted device runs nothing more
        }
    }
}

}  // namespace kalporin_emu
