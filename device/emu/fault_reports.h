// Reports of the emulated device about a block that cannot go on: the faults of a launch (what
// the faulting thread did, what the block's other threads wait for) and the line a crash in a
// kernel prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scheduler.h"

namespace kalporin_emu {

// Fault texts are built in fixed buffers: a fault never returns, so no temporary that owns
// heap memory may be alive in a faulting frame.
struct Text {
    char s[512];
};

Text text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The intrinsic a warp-collective operation stands for ("__shfl_sync", ...).
const char* op_name(const void* op);

// "0-3,7,9-31" for a set of lane bits.
Text lanes_text(std::uint32_t bits);

// Fails the launch with `error` and "kernel K, block (x,y,z), thread (x,y,z): what"; never returns.
[[noreturn]] void thread_fault(Worker& w, const char* what, cudaError_t error = cudaErrorLaunchFailure);

// No fiber can run but some have not exited: fails the launch with what each one waits for.
[[noreturn]] void deadlock(Worker& w);

// Fails the launch with the watchdog's fault (what runs and what waits); never returns.
[[noreturn]] void abort_stalled_block(Worker& w, double seconds);

// The watchdog's text for a stalled block, for a report that cannot fail the launch.
void describe_stall(const Worker& w, double seconds, char* out, std::size_t size);

// The line a crash of the running fiber prints: kernel, block, thread, and whether the address
// is a stack guard page. False when no fiber runs.
bool describe_crash(const Worker& w, const void* address, char* out, std::size_t size);

}  // namespace kalporin_emu
