// Deferred streams: asynchronous work waits in its stream's queue and runs only when a host call
// waits for it, as on a GPU where it runs at some later time. Ordering follows the runtime's
// rules: a stream runs its work in order; the legacy default stream and blocking streams wait
// for each other's earlier work; non-blocking streams wait for nothing but cudaStreamWaitEvent.
// Among the streams whose next work is needed and ready, the run order setting chooses which
// goes first, so that two streams' work left unordered by the host shows in the results; a
// shuffled order also lets any other stream's ready work run before, between and after the units
// a wait needs, as a GPU runs work whenever it is ready. A graph launch runs node by node, each
// node a unit of its own.
//
// One host thread at a time runs queued work (the others wait for it), each unit outside the
// runtime lock; a unit stays at the head of its queue until it is done, so that queries see it
// pending while it runs.
#include <algorithm>
#include <cstring>
#include <limits>

#include "checks.h"
#include "kalporin_device/emu/control.h"
#include "runtime_state.h"

namespace kalporin_emu {
namespace {

// Stream key -> its work to be done, up to and including this number.
using Targets = std::unordered_map<std::uintptr_t, std::uint64_t>;

// Held by the one host thread that runs queued work.
std::mutex& runner() {
    static std::mutex* const m = new std::mutex;  // never destroyed: host threads may sync during exit
    return *m;
}

std::uint64_t tail_seq(const StreamState& s) { return s.queued.empty() ? 0 : s.queued.back().seq; }

bool ready(const RuntimeState& state, const QueuedWork& work) {
    for (const QueuedAfter& a : work.after) {
        if (work_pending(state, a.stream, a.seq)) return false;
    }
    return true;
}

// Adds what the targeted work waits for, transitively (the waits only point to earlier work).
void add_prerequisites(const RuntimeState& state, Targets& targets) {
    std::vector<std::uintptr_t> todo;
    for (const auto& [key, seq] : targets) todo.push_back(key);
    while (!todo.empty()) {
        const std::uintptr_t key = todo.back();
        todo.pop_back();
        const StreamState* s = find_stream(state, key);
        if (s == nullptr) continue;
        const std::uint64_t through = targets[key];
        for (const QueuedWork& w : s->queued) {
            if (w.seq > through) break;
            for (const QueuedAfter& a : w.after) {
                auto [it, added] = targets.emplace(a.stream, a.seq);
                if (added || it->second < a.seq) {
                    it->second = a.seq;
                    todo.push_back(a.stream);
                }
            }
        }
    }
}

// The heads of every stream whose next work is ready and not among `skip`, by queueing order.
std::vector<std::pair<std::uint64_t, std::uintptr_t>> ready_heads(
    const RuntimeState& state, const std::vector<std::pair<std::uint64_t, std::uintptr_t>>& skip) {
    std::vector<std::pair<std::uint64_t, std::uintptr_t>> heads;
    for (const auto& [key, stream] : state.streams) {
        if (stream.queued.empty() || !ready(state, stream.queued.front())) continue;
        const std::pair<std::uint64_t, std::uintptr_t> head{stream.queued.front().seq, key};
        if (std::find(skip.begin(), skip.end(), head) == skip.end()) heads.push_back(head);
    }
    std::sort(heads.begin(), heads.end());
    return heads;
}

// The stream whose head runs next, or false when the wait is over. Candidates are the targeted
// streams whose next targeted work is ready; shuffled, every stream whose next work is ready as
// well. Once the targeted work is all done, a shuffled wait may still run other ready work, one
// unit at a time, or stop (one more choice): work that nothing orders may land anywhere before
// the host goes on.
bool pick(RuntimeState& state, const Targets& targets, std::uintptr_t& chosen) {
    std::vector<std::pair<std::uint64_t, std::uintptr_t>> heads;
    for (const auto& [key, through] : targets) {
        const StreamState* s = find_stream(state, key);
        if (s == nullptr || s->queued.empty() || s->queued.front().seq > through) continue;
        if (ready(state, s->queued.front())) heads.emplace_back(s->queued.front().seq, key);
    }
    const bool shuffled = run_order_shuffled();
    if (heads.empty()) {
        if (!shuffled) return false;
        heads = ready_heads(state, heads);
        if (heads.empty()) return false;
        const std::size_t choice = pick_by_run_order(heads.size() + 1);
        if (choice == heads.size()) return false;
        chosen = heads[choice].second;
        return true;
    }
    if (shuffled) {
        const auto others = ready_heads(state, heads);
        heads.insert(heads.end(), others.begin(), others.end());
    }
    std::sort(heads.begin(), heads.end());
    chosen = heads[pick_by_run_order(heads.size())].second;
    return true;
}

// A faulted device runs nothing more: queued work is dropped (its staged copies freed).
void drop_queued_work(RuntimeState& state) {
    for (auto& [key, stream] : state.streams) stream.queued.clear();
}

// The runtime copies a pageable host source into a staging buffer before the call returns, so
// that the caller may reuse it at once; a pinned source is read when the copy runs.
void stage_pageable_source(const RuntimeState& state, Work& work) {
    auto* copy = std::get_if<CopyWork>(&work);
    if (copy == nullptr || copy->count == 0) return;
    if (copy->kind != cudaMemcpyHostToDevice && copy->kind != cudaMemcpyHostToHost) return;
    if (pinned_host_memory(state, copy->src)) return;
    std::shared_ptr<unsigned char[]> staged(new unsigned char[copy->count]);
    std::memcpy(staged.get(), copy->src, copy->count);
    copy->src = staged.get();
    copy->staged = std::move(staged);
}

// Runs the targeted work (at most `most` units of it or of other streams' ready work); shuffled,
// also a wait that targets nothing may run other ready work.
void complete(Targets targets, std::size_t most = std::numeric_limits<std::size_t>::max()) {
    if (targets.empty() && !(run_order_shuffled() && streams_deferred())) return;
    std::lock_guard<std::mutex> running(runner());
    RuntimeState& state = runtime();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.fault_error != cudaSuccess) {
            drop_queued_work(state);
            return;
        }
        add_prerequisites(state, targets);
    }
    for (std::size_t units = 0; units < most;) {
        Work work;
        std::uintptr_t key = 0;
        std::size_t node = 0;  // of a graph launch
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (!pick(state, targets, key)) return;
            QueuedWork& head = state.streams.at(key).queued.front();
            const auto* graph = head.work ? std::get_if<GraphWork>(&*head.work) : nullptr;
            if (!head.work || (graph != nullptr && graph->exec->body->nodes.empty())) {
                state.streams.at(key).queued.pop_front();  // a wait, or nothing to run
                continue;
            }
            if (graph != nullptr) {
                node = next_graph_node(*graph->exec->body, head.nodes_done);
                work = graph->exec->body->nodes[node].work;
            } else {
                work = std::move(*head.work);
            }
        }
        run_work(work);
        ++units;
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.fault_error != cudaSuccess) {
            drop_queued_work(state);
            return;
        }
        // A stream destroyed meanwhile by another host thread took its queue with it.
        auto it = state.streams.find(key);
        if (it == state.streams.end() || it->second.queued.empty()) continue;
        QueuedWork& head = it->second.queued.front();
        if (!head.nodes_done.empty()) {
            head.nodes_done[node] = true;
            if (std::find(head.nodes_done.begin(), head.nodes_done.end(), false) != head.nodes_done.end()) continue;
        }
        it->second.queued.pop_front();
    }
}

// What waiting for stream `key` waits for: its queued work; the legacy stream's also the
// blocking streams' work, as the legacy stream encompasses them. Needs the lock.
Targets stream_targets(const RuntimeState& state, std::uintptr_t key) {
    Targets targets;
    for (const auto& [other, stream] : state.streams) {
        const bool included = other == key || (key == 0 && stream.flags == cudaStreamDefault);
        if (included && !stream.queued.empty()) targets.emplace(other, tail_seq(stream));
    }
    return targets;
}

// The same, taking the lock; and what waiting for an event waits for.
Targets stream_wait_targets(std::uintptr_t key) {
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    return stream_targets(state, key);
}

Targets event_wait_targets(std::uintptr_t event) {
    Targets targets;
    RuntimeState& state = runtime();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.events.find(event);
    if (it != state.events.end() && event_pending(state, it->second)) {
        targets.emplace(it->second.record_stream, it->second.record_seq);
    }
    return targets;
}

// Every stream's queued work up to now; needs the lock.
Targets everything(const RuntimeState& state) {
    Targets targets;
    for (const auto& [key, stream] : state.streams) {
        if (!stream.queued.empty()) targets.emplace(key, tail_seq(stream));
    }
    return targets;
}

}  // namespace

bool streams_deferred() { return device_checks().deferred_streams.load(std::memory_order_relaxed); }

void queue_work(RuntimeState& state, std::uintptr_t key, std::optional<Work> work, std::vector<QueuedAfter> after) {
    StreamState& s = state.streams.at(key);
    if (key == 0) {
        for (const auto& [other, stream] : state.streams) {
            if (other != 0 && stream.flags == cudaStreamDefault && !stream.queued.empty()) {
                after.push_back(QueuedAfter{other, tail_seq(stream)});
            }
        }
    } else if (s.flags == cudaStreamDefault) {
        const StreamState& legacy = state.streams.at(0);
        if (!legacy.queued.empty()) after.push_back(QueuedAfter{0, tail_seq(legacy)});
    }
    const std::uint64_t seq = state.next_seq++;
    std::vector<bool> nodes_done;
    if (work) {
        stage_pageable_source(state, *work);
        // A graph's launches run one after another, on whatever streams they are made.
        if (const auto* graph = std::get_if<GraphWork>(&*work)) {
            nodes_done.assign(graph->exec->body->nodes.size(), false);
            const std::optional<QueuedAfter>& last = graph->exec->last_launch;
            if (last && last->stream != key && work_pending(state, last->stream, last->seq)) after.push_back(*last);
            graph->exec->last_launch = QueuedAfter{key, seq};
        }
        if (const auto* record = std::get_if<EventWork>(&*work)) {
            auto it = state.events.find(record->event);
            if (it != state.events.end()) {
                it->second.record_stream = key;
                it->second.record_seq = seq;
            }
        }
    }
    s.queued.push_back(QueuedWork{seq, std::move(work), std::move(after), std::move(nodes_done)});
}

bool work_pending(const RuntimeState& state, std::uintptr_t key, std::uint64_t seq) {
    const StreamState* s = find_stream(state, key);
    if (s == nullptr || s->queued.empty()) return false;
    return seq == 0 || s->queued.front().seq <= seq;
}

bool event_pending(const RuntimeState& state, const EventState& event) {
    return event.record_seq != 0 && work_pending(state, event.record_stream, event.record_seq);
}

void complete_stream(std::uintptr_t key) { complete(stream_wait_targets(key)); }

void complete_event(std::uintptr_t event) { complete(event_wait_targets(event)); }

void advance_stream(std::uintptr_t key) { complete(stream_wait_targets(key), 1); }

void advance_event(std::uintptr_t event) { complete(event_wait_targets(event), 1); }

void complete_legacy_stream() { complete_stream(0); }

bool stream_work_pending(const RuntimeState& state, std::uintptr_t key) { return !stream_targets(state, key).empty(); }

void complete_all_work() {
    Targets targets;
    {
        RuntimeState& state = runtime();
        std::lock_guard<std::mutex> lock(state.mutex);
        targets = everything(state);
    }
    complete(std::move(targets));
}

}  // namespace kalporin_emu

extern "C" void kalporin_emu_complete_legacy_stream(void) { kalporin_emu::complete_legacy_stream(); }

extern "C" int kalporin_emu_set_streams(const char* mode) {
    using namespace kalporin_emu;
    bool deferred = false;
    if (!parse_streams(mode, deferred)) return -1;
    complete_all_work();  // work queued so far runs before the setting changes
    device_checks().deferred_streams.store(deferred);
    return 0;
}
