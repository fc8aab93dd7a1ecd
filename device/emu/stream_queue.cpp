// Deferred streams: asynchronous work waits in its stream's queue and runs only when a host call
// waits for it, as on a GPU where it runs at some later time. Ordering follows the runtime's
// rules: a stream runs its work in order; the legacy default stream and blocking streams wait
// for each other's earlier work; non-blocking streams wait for nothing but cudaStreamWaitEvent.
// Among the streams whose next work is needed and ready, the run order setting chooses which
// goes first, so that two streams' work left unordered by the host shows in the results.
//
// One host thread at a time runs queued work (the others wait for it), each unit outside the
// runtime lock; a unit stays at the head of its queue until it is done, so that queries see it
// pending while it runs.
#include <algorithm>
#include <cstring>
#include <random>

#include "checks.h"
#include "kalporin_device/emu/control.h"
#include "runtime_state.h"

namespace kalporin_emu {
namespace {

// Stream key -> its work to be done, up to and including this number.
using Targets = std::unordered_map<std::uintptr_t, std::uint64_t>;

struct Runner {
    std::mutex mutex;        // held by the one host thread that runs queued work
    std::mt19937_64 random;  // shuffled run order; seeded when the setting changes
    std::uint64_t seeded_with = ~0ull;
};

Runner& runner() {
    static Runner* const r = new Runner;  // never destroyed: host threads may sync during exit
    return *r;
}

const StreamState* find(const RuntimeState& state, std::uintptr_t key) {
    auto it = state.streams.find(key);
    return it == state.streams.end() ? nullptr : &it->second;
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
        const StreamState* s = find(state, key);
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

// The stream whose head runs next, or false when the targeted work is all done.
bool pick(RuntimeState& state, const Targets& targets, std::uintptr_t& chosen) {
    std::vector<std::pair<std::uint64_t, std::uintptr_t>> heads;
    for (const auto& [key, through] : targets) {
        const StreamState* s = find(state, key);
        if (s == nullptr || s->queued.empty() || s->queued.front().seq > through) continue;
        if (ready(state, s->queued.front())) heads.emplace_back(s->queued.front().seq, key);
    }
    if (heads.empty()) return false;
    std::sort(heads.begin(), heads.end());
    const DeviceChecks& checks = device_checks();
    std::size_t i = 0;
    switch (static_cast<ScheduleOrder>(checks.order.load(std::memory_order_relaxed))) {
        case ScheduleOrder::forward: i = 0; break;
        case ScheduleOrder::reverse: i = heads.size() - 1; break;
        case ScheduleOrder::shuffle: {
            Runner& r = runner();
            const std::uint64_t seed = checks.seed.load(std::memory_order_relaxed);
            if (r.seeded_with != seed) {
                r.random.seed(seed);
                r.seeded_with = seed;
            }
            i = static_cast<std::size_t>(r.random() % heads.size());
            break;
        }
    }
    chosen = heads[i].second;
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

void complete(Targets targets) {
    if (targets.empty()) return;
    std::lock_guard<std::mutex> running(runner().mutex);
    RuntimeState& state = runtime();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.fault_error != cudaSuccess) {
            drop_queued_work(state);
            return;
        }
        add_prerequisites(state, targets);
    }
    for (;;) {
        Work work;
        std::uintptr_t key = 0;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (!pick(state, targets, key)) return;
            QueuedWork& head = state.streams.at(key).queued.front();
            if (!head.work) {
                state.streams.at(key).queued.pop_front();
                continue;
            }
            work = std::move(*head.work);
        }
        run_work(work);
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.fault_error != cudaSuccess) {
            drop_queued_work(state);
            return;
        }
        // A stream destroyed meanwhile by another host thread took its queue with it.
        auto it = state.streams.find(key);
        if (it != state.streams.end() && !it->second.queued.empty()) it->second.queued.pop_front();
    }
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
    if (work) {
        stage_pageable_source(state, *work);
        if (const auto* record = std::get_if<EventWork>(&*work)) {
            auto it = state.events.find(record->event);
            if (it != state.events.end()) {
                it->second.record_stream = key;
                it->second.record_seq = seq;
            }
        }
    }
    s.queued.push_back(QueuedWork{seq, std::move(work), std::move(after)});
}

bool work_pending(const RuntimeState& state, std::uintptr_t key, std::uint64_t seq) {
    const StreamState* s = find(state, key);
    if (s == nullptr || s->queued.empty()) return false;
    return seq == 0 || s->queued.front().seq <= seq;
}

bool event_pending(const RuntimeState& state, const EventState& event) {
    return event.record_seq != 0 && work_pending(state, event.record_stream, event.record_seq);
}

bool pinned_host_memory(const RuntimeState& state, const void* p) {
    auto it = state.host_allocations.upper_bound(p);
    if (it == state.host_allocations.begin()) return false;
    --it;
    const auto* start = static_cast<const unsigned char*>(it->first);
    return static_cast<const unsigned char*>(p) < start + it->second;
}

void complete_stream(std::uintptr_t key) {
    Targets targets;
    {
        RuntimeState& state = runtime();
        std::lock_guard<std::mutex> lock(state.mutex);
        const StreamState* s = find(state, key);
        if (s != nullptr && !s->queued.empty()) targets.emplace(key, tail_seq(*s));
    }
    complete(std::move(targets));
}

void complete_event(std::uintptr_t event) {
    Targets targets;
    {
        RuntimeState& state = runtime();
        std::lock_guard<std::mutex> lock(state.mutex);
        auto it = state.events.find(event);
        if (it != state.events.end() && event_pending(state, it->second)) {
            targets.emplace(it->second.record_stream, it->second.record_seq);
        }
    }
    complete(std::move(targets));
}

void complete_legacy_stream() {
    Targets targets;
    {
        RuntimeState& state = runtime();
        std::lock_guard<std::mutex> lock(state.mutex);
        for (const auto& [key, stream] : state.streams) {
            if ((key == 0 || stream.flags == cudaStreamDefault) && !stream.queued.empty()) {
                targets.emplace(key, tail_seq(stream));
            }
        }
    }
    complete(std::move(targets));
}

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
