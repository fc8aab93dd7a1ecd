// The per-thread scratch areas of the emulated device (kalporin_emu_thread_scratch), where a
// CUDA thread keeps its queue of asynchronous copies, and the landing of the copies a thread
// leaves pending when it exits.
#include <cstring>

#include "fault_reports.h"
#include "kalporin_device/emu/async_copy.h"

namespace kalporin_emu {

void allocate_scratch(Worker& w) {
    if (!w.scratch) w.scratch.reset(new unsigned char[std::size_t{max_fibers} * KALPORIN_EMU_THREAD_SCRATCH]);
}

unsigned char* scratch_area(const Worker& w, unsigned linear) {
    return w.scratch.get() + std::size_t{linear} * KALPORIN_EMU_THREAD_SCRATCH;
}

// Copies no wait covered land now, and fault the launch: on a GPU nothing says when they land.
void land_pending_copies(Worker& w, Fiber& self) {
    if (!self.scratch_zeroed) return;
    AsyncCopyQueue& queue = *reinterpret_cast<AsyncCopyQueue*>(scratch_area(w, self.linear));
    if (queue.pending == 0) return;
    const unsigned pending = queue.pending;
    async_copy_complete(queue, pending);
    thread_fault(w, text("exited with %u asynchronous copies pending (no cp_async_wait covers them)", pending).s);
}

}  // namespace kalporin_emu

extern "C" void* kalporin_emu_thread_scratch(void) {
    using namespace kalporin_emu;
    Worker& w = running_worker("kalporin_emu_thread_scratch");
    allocate_scratch(w);
    Fiber& self = *w.running;
    unsigned char* area = scratch_area(w, self.linear);
    if (!self.scratch_zeroed) {
        std::memset(area, 0, KALPORIN_EMU_THREAD_SCRATCH);
        self.scratch_zeroed = true;
    }
    return area;
}
