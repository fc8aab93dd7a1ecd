// Warp-collective rendezvous of the emulated device: the one mechanism under every
// warp-synchronous operation (shuffles, ballot, match, __syncwarp, int8 matrix fragments).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Runs `fn` once for a group of lanes of the calling thread's warp.
//
// Every lane named in `mask` must call this with the same `mask` and the same `op`
// (an address that identifies the operation, e.g. of a static object per intrinsic).
// Each lane passes a pointer to its own payload (inputs and room for its outputs), which
// must stay valid until the call returns (a local of the calling fiber is fine).
// When the last lane of the group arrives, `fn(payloads, mask)` runs once, on that lane's
// fiber, with payloads[l] the payload of lane l for every l in mask and null elsewhere;
// then every lane of the group continues.
//
// Contract violations are faults of the launch (reported by the next synchronising
// runtime call, see the runtime), never hangs: the caller's own bit missing from mask,
// a named lane that has exited or does not exist, lanes that wait at different operations
// or with different masks so that the group can never complete.
// `fn` may itself call kalporin_emu_fault() (e.g. for non-uniform matrix pointers).
void kalporin_emu_warp_collective(std::uint32_t mask, const void* op, void* payload,
                                  void (*fn)(void* const payloads[32], std::uint32_t mask));

// Aborts the calling CUDA thread's block and records a fault of the current launch with `what`
// (the first fault of a launch is kept). Never returns.
[[noreturn]] void kalporin_emu_fault(const char* what);

// The same for an access of `size` bytes at `address`, which is not a multiple of the size: the
// launch fails with cudaErrorMisalignedAddress, as on a GPU. `what` names the access.
[[noreturn]] void kalporin_emu_misaligned(const char* what, const void* address, unsigned size);

// Per-CUDA-thread storage for emulated device helpers (e.g. the queue of pending asynchronous
// copies): KALPORIN_EMU_THREAD_SCRATCH bytes, 16-byte aligned, zeroed when the thread starts,
// owned by the calling CUDA thread for its lifetime in the current launch.
#define KALPORIN_EMU_THREAD_SCRATCH 2048
void* kalporin_emu_thread_scratch(void);

// Fills `bytes` at `p` with the emulator's poison (0xFF) unless poisoning is turned off.
void kalporin_emu_poison(void* p, std::size_t bytes);

// Lane index (0..31) of the calling CUDA thread within its warp.
unsigned kalporin_emu_lane_id(void);

}  // extern "C"
