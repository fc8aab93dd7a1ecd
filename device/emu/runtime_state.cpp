// The one runtime state of the process.
#include "runtime_state.h"

namespace kalporin_emu {

RuntimeState& runtime() {
    // Never destroyed: worker threads and late host threads may still use it during exit.
    static RuntimeState* const state = [] {
        auto* s = new RuntimeState;
        s->streams.emplace(0, StreamState{});
        return s;
    }();
    return *state;
}

StreamState* find_stream(RuntimeState& state, std::uintptr_t key) {
    auto it = state.streams.find(key);
    return it == state.streams.end() ? nullptr : &it->second;
}

const StreamState* find_stream(const RuntimeState& state, std::uintptr_t key) {
    auto it = state.streams.find(key);
    return it == state.streams.end() ? nullptr : &it->second;
}

}  // namespace kalporin_emu
