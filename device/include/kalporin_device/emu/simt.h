// SIMT execution model of the emulated device: CUDA's keywords, built-in indices, block
// barriers, warp intrinsics and atomics, for kernel sources compiled as host C++.
//
// Every CUDA thread is a fiber. All fibers of a block run on one OS thread, cooperatively,
// in linear thread order (x fastest): a fiber runs until it exits, waits at __syncthreads,
// or waits at a warp-collective intrinsic. Warps are consecutive groups of 32 linear ids.
//
// Contracts enforced as faults of the launch (see cuda_runtime_api.h), never hangs:
//  - a warp intrinsic's mask must include the caller and name only lanes that exist, have not
//    exited, and reach the same intrinsic with the same mask;
//  - a block in which no thread can proceed (e.g. some at __syncthreads, others at a warp
//    intrinsic) is aborted and reported as a deadlock;
//  - shuffle width must be a power of two in [1, 32].
// A shuffle whose source lane is not in the mask returns a poison value with all bits set
// (undefined on the GPU). __activemask() is deliberately absent: masks come from a ballot
// taken before the divergence.
#pragma once

// Standard headers that spell GNU attributes with the names redefined below come first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "kalporin_device/emu/collective.h"
#include "kalporin_device/emu/cuda_runtime_api.h"
#include "kalporin_device/emu/profile.h"
#include "kalporin_device/emu/race_model.h"

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
#define __align__(n) __attribute__((aligned(n)))
// There is no __shared__: static shared memory is declared with KALPORIN_SHARED (device.h).

static constexpr int warpSize = 32;

namespace kalporin_emu {

// What the built-ins read; the scheduler points current_thread at the running fiber's copy.
struct ThreadContext {
    uint3 thread_idx;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
};

extern __thread const ThreadContext* current_thread;

// Start of the running block's dynamic shared memory (KALPORIN_DYNAMIC_SHARED).
void* dynamic_shared_memory();

// One KALPORIN_SHARED declaration: the size and alignment of what it declares, and its name.
struct SharedSite {
    std::size_t bytes;
    std::size_t align;
    const char* name;
};

// The running block's copy of the array declared at `site`: a place in the block's arena,
// filled with poison when the block first reaches the declaration.
void* static_shared(const SharedSite* site);

// Block barrier reached from source line `file`:`line`; returns the number of threads that
// arrived with a non-zero predicate. Threads of one barrier generation must all arrive from the
// same line: a barrier reached from two places is a fault of the launch.
int block_barrier(int predicate, const char* file, int line);

// Operation identities of the warp intrinsics (their names, for fault messages).
extern const char op_shfl_idx[];
extern const char op_shfl_up[];
extern const char op_shfl_down[];
extern const char op_shfl_xor[];
extern const char op_ballot[];
extern const char op_all[];
extern const char op_any[];
extern const char op_match_any[];
extern const char op_match_all[];
extern const char op_syncwarp[];

enum class ShuffleMode : int { idx, up, down, bfly };

struct ShufflePayload {
    std::uint64_t value;   // the caller's bytes, zero-extended
    std::uint64_t result;  // the bytes it receives
    int lane_operand;      // srcLane, delta or laneMask
    int width;
    ShuffleMode mode;
};

struct VotePayload {
    int predicate;
    std::uint32_t result;
};

struct MatchPayload {
    std::uint64_t value;
    std::uint32_t result;
    int all_equal;
};

void shuffle_group(void* const payloads[32], std::uint32_t mask);
void vote_group(void* const payloads[32], std::uint32_t mask);
void match_any_group(void* const payloads[32], std::uint32_t mask);
void match_all_group(void* const payloads[32], std::uint32_t mask);
void no_op_group(void* const payloads[32], std::uint32_t mask);

// Faults unless width is a power of two in [1, 32] (`op` names the intrinsic).
void check_shuffle_width(const char* op, int width);

// Values a shuffle can carry: trivially copyable, 2, 4 or 8 bytes (int, float, double,
// __half2, ...). Narrower arithmetic types are promoted to int, as by CUDA's overloads.
template <typename T>
inline constexpr bool shufflable =
    std::is_trivially_copyable_v<T> && (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

// The payloads of warp collectives are registers on the GPU: not profiled.
template <typename T>
KALPORIN_EMU_UNPROFILED inline T shuffle(const char* op, ShuffleMode mode, std::uint32_t mask, T var, int lane_operand, int width) {
    check_shuffle_width(op, width);
    ShufflePayload p{};
    std::memcpy(&p.value, &var, sizeof(T));
    p.lane_operand = lane_operand;
    p.width = width;
    p.mode = mode;
    kalporin_emu_warp_collective(mask, op, &p, &shuffle_group);
    T out;
    std::memcpy(&out, &p.result, sizeof(T));
    return out;
}

template <typename T>
KALPORIN_EMU_UNPROFILED inline std::uint32_t match(const char* op, void (*group)(void* const[32], std::uint32_t), std::uint32_t mask,
                           T value, int* pred) {
    static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8),
                  "__match_*_sync takes 32- or 64-bit values");
    MatchPayload p{};
    std::memcpy(&p.value, &value, sizeof(T));
    kalporin_emu_warp_collective(mask, op, &p, group);
    if (pred != nullptr) *pred = p.all_equal;
    return p.result;
}

KALPORIN_EMU_UNPROFILED inline std::uint32_t vote(const char* op, std::uint32_t mask, int predicate) {
    VotePayload p{predicate != 0 ? 1 : 0, 0};
    kalporin_emu_warp_collective(mask, op, &p, &vote_group);
    return p.result;
}

}  // namespace kalporin_emu

// Built-in indices and extents of the running CUDA thread.
#define threadIdx (::kalporin_emu::current_thread->thread_idx)
#define blockIdx (::kalporin_emu::current_thread->block_idx)
#define blockDim (::kalporin_emu::current_thread->block_dim)
#define gridDim (::kalporin_emu::current_thread->grid_dim)

// ---- Block barriers: wait for every thread of the block that has not exited. ----
// The defaulted arguments name the calling source line (kernels call these without arguments).
inline void __syncthreads(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    ::kalporin_emu::block_barrier(0, file, line);
}
inline int __syncthreads_count(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return ::kalporin_emu::block_barrier(predicate, file, line);
}
inline int __syncthreads_and(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    // Every thread that has not exited arrives; compare against the number that did.
    return ::kalporin_emu::block_barrier(predicate == 0, file, line) == 0;
}
inline int __syncthreads_or(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return ::kalporin_emu::block_barrier(predicate, file, line) != 0;
}

// ---- Warp intrinsics (width defaults to warpSize). ----
template <typename T, std::enable_if_t<::kalporin_emu::shufflable<T>, int> = 0>
inline T __shfl_sync(unsigned mask, T var, int srcLane, int width = warpSize) {
    return ::kalporin_emu::shuffle(::kalporin_emu::op_shfl_idx, ::kalporin_emu::ShuffleMode::idx, mask, var,
                                   srcLane, width);
}
template <typename T, std::enable_if_t<::kalporin_emu::shufflable<T>, int> = 0>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    return ::kalporin_emu::shuffle(::kalporin_emu::op_shfl_up, ::kalporin_emu::ShuffleMode::up, mask, var,
                                   static_cast<int>(delta), width);
}
template <typename T, std::enable_if_t<::kalporin_emu::shufflable<T>, int> = 0>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    return ::kalporin_emu::shuffle(::kalporin_emu::op_shfl_down, ::kalporin_emu::ShuffleMode::down, mask, var,
                                   static_cast<int>(delta), width);
}
template <typename T, std::enable_if_t<::kalporin_emu::shufflable<T>, int> = 0>
inline T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = warpSize) {
    return ::kalporin_emu::shuffle(::kalporin_emu::op_shfl_xor, ::kalporin_emu::ShuffleMode::bfly, mask, var,
                                   laneMask, width);
}
// bool, char and other one-byte values travel as int, as through CUDA's int overloads.
template <typename T, std::enable_if_t<std::is_arithmetic_v<T> && sizeof(T) == 1, int> = 0>
inline int __shfl_sync(unsigned mask, T var, int srcLane, int width = warpSize) {
    return __shfl_sync(mask, static_cast<int>(var), srcLane, width);
}
template <typename T, std::enable_if_t<std::is_arithmetic_v<T> && sizeof(T) == 1, int> = 0>
inline int __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    return __shfl_up_sync(mask, static_cast<int>(var), delta, width);
}
template <typename T, std::enable_if_t<std::is_arithmetic_v<T> && sizeof(T) == 1, int> = 0>
inline int __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    return __shfl_down_sync(mask, static_cast<int>(var), delta, width);
}
template <typename T, std::enable_if_t<std::is_arithmetic_v<T> && sizeof(T) == 1, int> = 0>
inline int __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = warpSize) {
    return __shfl_xor_sync(mask, static_cast<int>(var), laneMask, width);
}

inline unsigned __ballot_sync(unsigned mask, int predicate) {
    return ::kalporin_emu::vote(::kalporin_emu::op_ballot, mask, predicate);
}
inline int __all_sync(unsigned mask, int predicate) {
    return ::kalporin_emu::vote(::kalporin_emu::op_all, mask, predicate) == mask;
}
inline int __any_sync(unsigned mask, int predicate) {
    return ::kalporin_emu::vote(::kalporin_emu::op_any, mask, predicate) != 0;
}

template <typename T>
inline unsigned __match_any_sync(unsigned mask, T value) {
    return ::kalporin_emu::match(::kalporin_emu::op_match_any, &::kalporin_emu::match_any_group, mask, value,
                                 nullptr);
}
template <typename T>
inline unsigned __match_all_sync(unsigned mask, T value, int* pred) {
    return ::kalporin_emu::match(::kalporin_emu::op_match_all, &::kalporin_emu::match_all_group, mask, value,
                                 pred);
}

inline void __syncwarp(unsigned mask = 0xffffffffu) {
    kalporin_emu_warp_collective(mask, ::kalporin_emu::op_syncwarp, nullptr, &::kalporin_emu::no_op_group);
}

// ---- Faults. ----
[[noreturn]] inline void __trap() { kalporin_emu_fault("__trap() called"); }

// ---- Memory fences: blocks run concurrently on OS threads, so these are real fences
// (and, under ThreadSanitizer, an ordering it can see: race_model.h). ----
inline void __threadfence() { ::kalporin_emu::thread_fence(); }
inline void __threadfence_block() { ::kalporin_emu::thread_fence(); }
inline void __threadfence_system() { ::kalporin_emu::thread_fence(); }

// ---- Atomics: relaxed on any address, shared or global, as on the GPU: they order nothing
// else (a thread publishing data through a flag or ticket needs __threadfence()). ----
namespace kalporin_emu {

// Read-modify-write through compare-and-swap, for operations without a GCC builtin. Profiled as
// one atomic access: its loop variables are registers on the GPU.
template <typename T, typename F>
KALPORIN_EMU_UNPROFILED inline T atomic_update(T* address, F update) {
    KALPORIN_EMU_PROFILE_ACCESS(address, sizeof(T), 2);
    T old;
    __atomic_load(address, &old, __ATOMIC_RELAXED);
    T desired = update(old);
    while (!__atomic_compare_exchange(address, &old, &desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        desired = update(old);
    }
    return old;
}

template <typename T>
KALPORIN_EMU_UNPROFILED inline T atomic_cas(T* address, T compare, T val) {
    KALPORIN_EMU_PROFILE_ACCESS(address, sizeof(T), 2);
    __atomic_compare_exchange_n(address, &compare, val, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return compare;  // the value found, whether or not it was replaced
}

}  // namespace kalporin_emu

inline int atomicAdd(int* address, int val) { return __atomic_fetch_add(address, val, __ATOMIC_RELAXED); }
inline unsigned atomicAdd(unsigned* address, unsigned val) {
    return __atomic_fetch_add(address, val, __ATOMIC_RELAXED);
}
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long val) {
    return __atomic_fetch_add(address, val, __ATOMIC_RELAXED);
}
inline float atomicAdd(float* address, float val) {
    return ::kalporin_emu::atomic_update(address, [val](float old) { return old + val; });
}
inline double atomicAdd(double* address, double val) {
    return ::kalporin_emu::atomic_update(address, [val](double old) { return old + val; });
}

inline int atomicSub(int* address, int val) { return __atomic_fetch_sub(address, val, __ATOMIC_RELAXED); }
inline unsigned atomicSub(unsigned* address, unsigned val) {
    return __atomic_fetch_sub(address, val, __ATOMIC_RELAXED);
}

inline int atomicMax(int* address, int val) {
    return ::kalporin_emu::atomic_update(address, [val](int old) { return old > val ? old : val; });
}
inline unsigned atomicMax(unsigned* address, unsigned val) {
    return ::kalporin_emu::atomic_update(address, [val](unsigned old) { return old > val ? old : val; });
}
inline long long atomicMax(long long* address, long long val) {
    return ::kalporin_emu::atomic_update(address, [val](long long old) { return old > val ? old : val; });
}
inline unsigned long long atomicMax(unsigned long long* address, unsigned long long val) {
    return ::kalporin_emu::atomic_update(address,
                                         [val](unsigned long long old) { return old > val ? old : val; });
}
inline int atomicMin(int* address, int val) {
    return ::kalporin_emu::atomic_update(address, [val](int old) { return old < val ? old : val; });
}
inline unsigned atomicMin(unsigned* address, unsigned val) {
    return ::kalporin_emu::atomic_update(address, [val](unsigned old) { return old < val ? old : val; });
}
inline long long atomicMin(long long* address, long long val) {
    return ::kalporin_emu::atomic_update(address, [val](long long old) { return old < val ? old : val; });
}
inline unsigned long long atomicMin(unsigned long long* address, unsigned long long val) {
    return ::kalporin_emu::atomic_update(address,
                                         [val](unsigned long long old) { return old < val ? old : val; });
}

// atomicInc/atomicDec wrap as on the GPU: inc gives 0 once old >= val; dec gives val when
// old is 0 or above val.
inline unsigned atomicInc(unsigned* address, unsigned val) {
    return ::kalporin_emu::atomic_update(address, [val](unsigned old) { return old >= val ? 0u : old + 1; });
}
inline unsigned atomicDec(unsigned* address, unsigned val) {
    return ::kalporin_emu::atomic_update(address,
                                         [val](unsigned old) { return (old == 0 || old > val) ? val : old - 1; });
}

inline int atomicOr(int* address, int val) { return __atomic_fetch_or(address, val, __ATOMIC_RELAXED); }
inline unsigned atomicOr(unsigned* address, unsigned val) { return __atomic_fetch_or(address, val, __ATOMIC_RELAXED); }
inline unsigned long long atomicOr(unsigned long long* address, unsigned long long val) {
    return __atomic_fetch_or(address, val, __ATOMIC_RELAXED);
}
inline int atomicAnd(int* address, int val) { return __atomic_fetch_and(address, val, __ATOMIC_RELAXED); }
inline unsigned atomicAnd(unsigned* address, unsigned val) {
    return __atomic_fetch_and(address, val, __ATOMIC_RELAXED);
}
inline unsigned long long atomicAnd(unsigned long long* address, unsigned long long val) {
    return __atomic_fetch_and(address, val, __ATOMIC_RELAXED);
}
inline int atomicXor(int* address, int val) { return __atomic_fetch_xor(address, val, __ATOMIC_RELAXED); }
inline unsigned atomicXor(unsigned* address, unsigned val) {
    return __atomic_fetch_xor(address, val, __ATOMIC_RELAXED);
}
inline unsigned long long atomicXor(unsigned long long* address, unsigned long long val) {
    return __atomic_fetch_xor(address, val, __ATOMIC_RELAXED);
}

inline int atomicExch(int* address, int val) { return __atomic_exchange_n(address, val, __ATOMIC_RELAXED); }
inline unsigned atomicExch(unsigned* address, unsigned val) {
    return __atomic_exchange_n(address, val, __ATOMIC_RELAXED);
}
inline unsigned long long atomicExch(unsigned long long* address, unsigned long long val) {
    return __atomic_exchange_n(address, val, __ATOMIC_RELAXED);
}
inline float atomicExch(float* address, float val) {
    float old;
    __atomic_exchange(address, &val, &old, __ATOMIC_RELAXED);
    return old;
}

inline int atomicCAS(int* address, int compare, int val) { return ::kalporin_emu::atomic_cas(address, compare, val); }
inline unsigned atomicCAS(unsigned* address, unsigned compare, unsigned val) {
    return ::kalporin_emu::atomic_cas(address, compare, val);
}
inline unsigned long long atomicCAS(unsigned long long* address, unsigned long long compare,
                                    unsigned long long val) {
    return ::kalporin_emu::atomic_cas(address, compare, val);
}
inline unsigned short atomicCAS(unsigned short* address, unsigned short compare, unsigned short val) {
    return ::kalporin_emu::atomic_cas(address, compare, val);
}
