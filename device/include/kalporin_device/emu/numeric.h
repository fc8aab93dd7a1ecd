// Numerics of the emulated device: CUDA's vector types, __half / __nv_bfloat16, the float
// math and integer intrinsics of the device library, and __ldg. All of it is plain host C++
// (usable both from tests and from kernels compiled as C++), IEEE-exact: the project builds
// with -ffp-contract=off and never with -ffast-math.
#pragma once

#include "kalporin_device/emu/alignment.h"
#include "kalporin_device/emu/float_math.h"
#include "kalporin_device/emu/half_precision.h"
#include "kalporin_device/emu/integer_intrinsics.h"
#include "kalporin_device/emu/vector_types.h"

// Read-only data cache load on the GPU; a plain load here (for any trivially copyable T), from
// an address aligned to T as on the GPU (otherwise the launch faults).
template <typename T>
__attribute__((always_inline)) inline T __ldg(const T* p) {
    kalporin_emu::check_aligned(p, alignof(T), "__ldg");
    return *p;
}
