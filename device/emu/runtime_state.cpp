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

}  // namespace kalporin_emu
