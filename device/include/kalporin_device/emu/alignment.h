// The alignment check of the emulated device's memory accesses. A GPU access of N bytes (a
// vector type, __ldg, an asynchronous copy, a matrix fragment) must be at a multiple of N, or
// the launch fails with cudaErrorMisalignedAddress; x86 instead accepts the access or, when the
// compiler chose an aligned SSE instruction, kills the process. So every such access of a kernel
// goes through a helper that checks its address first.
#pragma once

#include <cstdint>

#include "kalporin_device/emu/collective.h"

namespace kalporin_emu {

// Faults the launch unless `address` is a multiple of `size` (a power of two). Plain inline, not
// always_inline: the profiling build cannot force instrumented code into the uninstrumented
// helpers (asynchronous copies, fragments) that call it too; it touches no memory either way.
inline void check_aligned(const void* address, unsigned size, const char* what) {
    if (__builtin_expect((reinterpret_cast<std::uintptr_t>(address) & (size - 1)) != 0, 0)) {
        kalporin_emu_misaligned(what, address, size);
    }
}

}  // namespace kalporin_emu
