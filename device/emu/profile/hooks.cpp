// The instrumentation entry points that g++ -fsanitize=thread calls from kernel sources, defined
// by the emulator instead of the ThreadSanitizer runtime: every plain access is recorded for the
// memory profile (and does nothing else), every atomic operation is performed and recorded.
// Accesses outside a profiled block (host code, CPU references) return at once.
#include <cstddef>
#include <cstdint>

#include "kalporin_device/emu/profile.h"
#include "recorder.h"

using kalporin_emu::AccessKind;
using kalporin_emu::record_access;

// The hook's return address is the instruction just after the instrumented call in the kernel
// code, so each access site gets its own key, which report.cpp turns into an object file and
// offset.
#define KALPORIN_SITE __builtin_return_address(0)
// C linkage gives the unmangled names the instrumentation calls, and default visibility keeps them
// exported from a shared object even when the rest is built with hidden visibility.
#define KALPORIN_HOOK extern "C" __attribute__((visibility("default")))

// Bookkeeping calls the instrumentation makes besides accesses; none is needed, since the site
// comes from the return address rather than from a tracked call stack.
KALPORIN_HOOK void __tsan_init() {}
KALPORIN_HOOK void __tsan_func_entry(void*) {}
KALPORIN_HOOK void __tsan_func_exit() {}
// Vtable pointer updates and reads are not recorded as accesses of the CUDA thread.
KALPORIN_HOOK void __tsan_vptr_update(void**, void*) {}
KALPORIN_HOOK void __tsan_vptr_read(void**) {}

// Expands to six hooks for an N-byte access; the aligned, unaligned and volatile variants all
// record the same read or write, so __tsan_unaligned_write4(p) records a 4-byte write at p.
#define KALPORIN_PLAIN_HOOKS(N)                                                                          \
    KALPORIN_HOOK void __tsan_read##N(void* p) { record_access(p, N, AccessKind::read, KALPORIN_SITE); }   \
    KALPORIN_HOOK void __tsan_write##N(void* p) { record_access(p, N, AccessKind::write, KALPORIN_SITE); } \
    KALPORIN_HOOK void __tsan_unaligned_read##N(void* p) { record_access(p, N, AccessKind::read, KALPORIN_SITE); } \
    KALPORIN_HOOK void __tsan_unaligned_write##N(void* p) { record_access(p, N, AccessKind::write, KALPORIN_SITE); } \
    KALPORIN_HOOK void __tsan_volatile_read##N(void* p) { record_access(p, N, AccessKind::read, KALPORIN_SITE); } \
    KALPORIN_HOOK void __tsan_volatile_write##N(void* p) { record_access(p, N, AccessKind::write, KALPORIN_SITE); }

// Here N is the byte count (1 to 16), unlike the atomic hooks below, where it is the bit width.
KALPORIN_PLAIN_HOOKS(1)
KALPORIN_PLAIN_HOOKS(2)
KALPORIN_PLAIN_HOOKS(4)
KALPORIN_PLAIN_HOOKS(8)
KALPORIN_PLAIN_HOOKS(16)

// Aggregate copies (a struct or vector moved as a whole) arrive as ranges: one access each.
KALPORIN_HOOK void __tsan_read_range(void* p, std::size_t size) {
    // The whole range becomes one record of `size` bytes, which the folding counts as a single
    // lane access spanning every sector or bank word it covers.
    record_access(p, size, AccessKind::read, KALPORIN_SITE);
}
KALPORIN_HOOK void __tsan_write_range(void* p, std::size_t size) {
    record_access(p, size, AccessKind::write, KALPORIN_SITE);
}

// ---- Atomics: performed here (sequentially consistent), recorded as one atomic access. ----
// `order` arguments are the instrumentation's memory orders; every operation is seq_cst here.

#define KALPORIN_ATOMIC_RMW(N, T, op, builtin)                                                   \
    KALPORIN_HOOK T __tsan_atomic##N##_##op(volatile T* a, T v, int) {                           \
        record_access(const_cast<T*>(a), sizeof(T), AccessKind::atomic, KALPORIN_SITE);          \
        return builtin(a, v, __ATOMIC_SEQ_CST);                                                  \
    }

// Loads record a read and stores a write; only read-modify-write and compare-exchange operations
// record AccessKind::atomic. Recording comes first and never stops the operation, so it is
// performed in profiled and unprofiled code alike. Both compare-exchange variants pass weak=false,
// so the weak one never fails spuriously; on failure the builtin stores the current value into
// *expected, which is why the _val form returns the observed value, equal to the expected one on
// success.
#define KALPORIN_ATOMIC_HOOKS(N, T)                                                                           \
    KALPORIN_HOOK T __tsan_atomic##N##_load(const volatile T* a, int) {                                       \
        record_access(const_cast<T*>(a), sizeof(T), AccessKind::read, KALPORIN_SITE);                        \
        return __atomic_load_n(a, __ATOMIC_SEQ_CST);                                                          \
    }                                                                                                         \
    KALPORIN_HOOK void __tsan_atomic##N##_store(volatile T* a, T v, int) {                                    \
        record_access(const_cast<T*>(a), sizeof(T), AccessKind::write, KALPORIN_SITE);                       \
        __atomic_store_n(a, v, __ATOMIC_SEQ_CST);                                                             \
    }                                                                                                         \
    KALPORIN_ATOMIC_RMW(N, T, exchange, __atomic_exchange_n)                                                  \
    KALPORIN_ATOMIC_RMW(N, T, fetch_add, __atomic_fetch_add)                                                  \
    KALPORIN_ATOMIC_RMW(N, T, fetch_sub, __atomic_fetch_sub)                                                  \
    KALPORIN_ATOMIC_RMW(N, T, fetch_and, __atomic_fetch_and)                                                  \
    KALPORIN_ATOMIC_RMW(N, T, fetch_or, __atomic_fetch_or)                                                    \
    KALPORIN_ATOMIC_RMW(N, T, fetch_xor, __atomic_fetch_xor)                                                  \
    KALPORIN_ATOMIC_RMW(N, T, fetch_nand, __atomic_fetch_nand)                                                \
    KALPORIN_HOOK int __tsan_atomic##N##_compare_exchange_strong(volatile T* a, T* expected, T v, int, int) { \
        record_access(const_cast<T*>(a), sizeof(T), AccessKind::atomic, KALPORIN_SITE);                      \
        return __atomic_compare_exchange_n(a, expected, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);        \
    }                                                                                                         \
    KALPORIN_HOOK int __tsan_atomic##N##_compare_exchange_weak(volatile T* a, T* expected, T v, int, int) {   \
        record_access(const_cast<T*>(a), sizeof(T), AccessKind::atomic, KALPORIN_SITE);                      \
        return __atomic_compare_exchange_n(a, expected, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);        \
    }                                                                                                         \
    KALPORIN_HOOK T __tsan_atomic##N##_compare_exchange_val(volatile T* a, T expected, T v, int, int) {       \
        record_access(const_cast<T*>(a), sizeof(T), AccessKind::atomic, KALPORIN_SITE);                      \
        __atomic_compare_exchange_n(a, &expected, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);              \
        return expected;                                                                                      \
    }

// N is the bit width: 8 pairs with std::uint8_t, so sizeof(T) makes that family record 1-byte
// accesses, and 64 records 8 bytes.
KALPORIN_ATOMIC_HOOKS(8, std::uint8_t)
KALPORIN_ATOMIC_HOOKS(16, std::uint16_t)
KALPORIN_ATOMIC_HOOKS(32, std::uint32_t)
KALPORIN_ATOMIC_HOOKS(64, std::uint64_t)

KALPORIN_HOOK void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// Both fences are issued as seq_cst whatever order is passed, and neither is recorded, since they
// touch no address.
KALPORIN_HOOK void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// Accesses the emulator's own helpers state on behalf of the calling lane.
KALPORIN_HOOK void kalporin_emu_profile_access(const void* address, unsigned size, int kind, const void* site) {
    // Kind 0 maps to read, 1 to write and any other value to atomic; the site comes from the
    // caller instead of the return address, so a helper can charge its access to the kernel code
    // that invoked it.
    record_access(address, size, kind == 0 ? AccessKind::read : kind == 1 ? AccessKind::write : AccessKind::atomic, site);
}
