// Numerics of the emulated device: CUDA's vector types, __half / __nv_bfloat16, the float
// math and integer intrinsics of the device library, and __ldg. All of it is plain host C++
// (usable both from tests and from kernels compiled as C++), IEEE-exact: the project builds
// with -ffp-contract=off and never with -ffast-math.
#pragma once

#include "kalporin_device/emu/float_math.h"
#include "kalporin_device/emu/half_precision.h"
#include "kalporin_device/emu/integer_intrinsics.h"
#include "kalporin_device/emu/vector_types.h"

// Read-only data cache load on the GPU; a plain load here (for any trivially copyable T).
template <typename T>
inline T __ldg(const T* p) {
    return *p;
}
