// Control API of the emulated device, for tests (GoogleTest directly, Python through ctypes).
// Plain C: every function is exported by libkalporin_emu.so under this name.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The next `count` calls of the runtime function named `function` (e.g. "cudaMalloc",
// "cudaMemcpy", "cudaLaunchKernel", "cudaEventCreate", "cudaFuncSetAttribute") fail with
// `error`: they record it as the last error and do nothing else.
void kalporin_emu_fail_next(const char* function, int count, int error);
// The same after letting the next `skip` calls succeed (replaces any injection for `function`).
void kalporin_emu_fail_after(const char* function, int skip, int count, int error);
void kalporin_emu_clear_failures(void);

// cudaDevAttrMultiProcessorCount (default 108, an A100).
void kalporin_emu_set_multiprocessor_count(int count);

// cudaMalloc'd memory still allocated (cudaHostAlloc is not counted).
unsigned long long kalporin_emu_live_allocation_count(void);
unsigned long long kalporin_emu_live_allocation_bytes(void);
// The live cudaMalloc'd allocations, in no particular order: the first `capacity` of them are
// written to `addresses` and `bytes`; gives how many there are. Lets a test reach device state a
// module keeps to itself (a process-wide workspace) by its size.
unsigned long long kalporin_emu_live_allocations(void** addresses, unsigned long long* bytes,
                                                unsigned long long capacity);
// Total cudaMalloc'd bytes above which cudaMalloc fails with cudaErrorMemoryAllocation (default 16 GiB).
void kalporin_emu_set_memory_capacity(unsigned long long bytes);

// Emulated device time of every kernel whose display name contains `name_substring`
// (the most recently set matching override wins).
void kalporin_emu_set_kernel_time_us(const char* name_substring, double us);
void kalporin_emu_clear_kernel_times(void);

// Fresh cudaMalloc memory, each block's static and dynamic shared memory, and the destination
// of an asynchronous copy until it lands are filled with 0xFF bytes (NaN in every float type);
// 0 turns that off (memory then holds whatever it held), for tests that need it.
void kalporin_emu_set_poison(int enabled);

// Order in which a block's threads run between barriers and warp collectives: "forward"
// (linear thread order), "reverse", "shuffle" or "shuffle:SEED" (a permutation drawn anew at
// every block start and barrier from SEED, the block and the barrier's generation). Gives 0,
// or -1 for any other text (the order is then unchanged). Default: KALPORIN_EMU_SCHEDULE or forward.
int kalporin_emu_set_schedule(const char* order);

// When asynchronous work runs: "immediate" (when it is issued) or "deferred" (it waits in its
// stream's queue until a call waits for it: a stream, event or device synchronisation, a copy
// to or from pageable host memory, cudaFree, cudaFreeHost, cudaStreamDestroy; a query runs one
// unit of it; the run order above then also decides which ready stream goes first, and when
// shuffled lets other streams' ready work, and the nodes of a graph one by one, run between).
// Work queued so far runs before the setting changes. Gives 0, or -1 for any other text.
// Default: KALPORIN_EMU_STREAMS or immediate.
int kalporin_emu_set_streams(const char* mode);
// Runs the work queued on the legacy stream and on the blocking streams, what a blocking
// cudaMemcpy waits for; not a runtime call (no injected failure, no last error). For tests that
// read a launch's results straight from host memory, as a caller of a GPU would copy them back.
void kalporin_emu_complete_legacy_stream(void);

// A launch in which a worker makes no progress (no thread switch, no block finished) for this
// long is failed with a fault naming the kernel, the block, the running thread and the waiting
// ones. Default: KALPORIN_EMU_WATCHDOG_SECONDS or 60; 0 turns the watchdog off.
// The spinning thread is interrupted by a signal. When it cannot be (ThreadSanitizer delivers a
// signal only when the thread calls into its runtime, which a spin-wait never does) for as long
// again, at least 1 s, the same text goes to stderr and the process ends with
// KALPORIN_EMU_STALL_EXIT_STATUS: a hang would only end at a CI time limit, without a word.
void kalporin_emu_set_watchdog_seconds(double seconds);
#define KALPORIN_EMU_STALL_EXIT_STATUS 86

// Text of the most recent kernel fault (kernel, block, thread, what happened); "" when none.
// The pointer stays valid until the calling thread calls this again.
const char* kalporin_emu_last_fault(void);

// Display name of the most recently executed kernel, e.g. "kalporin::{anonymous}::k<float, 256>";
// "" before the first. The pointer stays valid until the calling thread calls this again.
const char* kalporin_emu_last_kernel_name(void);

// OS threads that run blocks, the launching thread included (default min(hardware threads, 8),
// under ThreadSanitizer min(hardware threads, 2);
// a count below 1 restores the default). 1 runs every block on the launching thread, in order.
void kalporin_emu_set_worker_threads(int count);

// Kernel grids executed so far (launches, and kernel nodes of replayed graphs).
unsigned long long kalporin_emu_kernel_launch_count(void);

// Back to defaults: injected failures, kernel times, multiprocessor count, memory capacity,
// worker threads, poison, schedule order, watchdog, streams setting (queued work runs first), the pending (sticky) fault and last fault
// text, the calling thread's last error. Never frees memory.
void kalporin_emu_reset(void);

#ifdef __cplusplus
}  // extern "C"
#endif
