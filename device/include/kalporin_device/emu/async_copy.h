// The queue of asynchronous copies of one CUDA thread of the emulated device. It occupies the
// start of the thread's scratch area (kalporin_emu_thread_scratch); the scheduler reads it when
// the thread exits, so that copies no wait covered land and fault the launch.
#pragma once

#include <cstdint>
#include <cstring>

#include "kalporin_device/emu/collective.h"
#include "kalporin_device/emu/profile.h"

namespace kalporin_emu {

struct AsyncCopyQueue {
    static constexpr std::uint32_t capacity = 96;
    std::uint32_t pending;  // copies issued and not yet performed
    std::uint32_t commits;  // cp_async_commit() calls of this thread so far
    void* destination[capacity];
    const void* source[capacity];
    std::uint32_t group[capacity];  // `commits` when the copy was issued: its group's number
    std::uint8_t size[capacity];
};

static_assert(sizeof(AsyncCopyQueue) <= KALPORIN_EMU_THREAD_SCRATCH, "the copy queue must fit the scratch area");
static_assert(alignof(AsyncCopyQueue) <= 16, "the scratch area is 16-byte aligned");

// The scratch area starts zeroed for every CUDA thread: an empty queue, no commits.
inline AsyncCopyQueue& async_copy_queue() { return *static_cast<AsyncCopyQueue*>(kalporin_emu_thread_scratch()); }

// One copy of 4, 8 or 16 bytes. Each size is a copy of known size: the compiler expands a
// memcpy of unknown small size inline, where ThreadSanitizer's instrumentation does not see
// it; these are a load and a store that it sees (a read of the source and a write of the
// destination by the waiting thread).
// The memory profile counts the copy at its issue (intrinsics_emulated.h), not here.
KALPORIN_EMU_UNPROFILED inline void async_copy_perform(void* destination, const void* source, std::uint32_t size) {
    switch (size) {
        case 16: std::memcpy(destination, source, 16); break;
        case 8: std::memcpy(destination, source, 8); break;
        default: std::memcpy(destination, source, 4); break;
    }
}

// Performs the `count` oldest pending copies in issue order and drops them from the queue.
inline void async_copy_complete(AsyncCopyQueue& queue, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) async_copy_perform(queue.destination[i], queue.source[i], queue.size[i]);
    const std::uint32_t rest = queue.pending - count;
    std::memmove(queue.destination, queue.destination + count, rest * sizeof queue.destination[0]);
    std::memmove(queue.source, queue.source + count, rest * sizeof queue.source[0]);
    std::memmove(queue.group, queue.group + count, rest * sizeof queue.group[0]);
    std::memmove(queue.size, queue.size + count, rest * sizeof queue.size[0]);
    queue.pending = rest;
}

}  // namespace kalporin_emu
