// Host-side view of the device backend: the CUDA runtime calls and the element types
// (__half, __nv_bfloat16). Included by host code (bindings, launchers) and by device.h.
//
// The backend is chosen by KALPORIN_DEVICE_EMULATED: 1 for the emulated device, 0 for CUDA.
// The build defines it; when it does not, nvcc means CUDA and any other compiler the emulator.
#pragma once

#if !defined(KALPORIN_DEVICE_EMULATED)
#if defined(__CUDACC__)
#define KALPORIN_DEVICE_EMULATED 0
#else
#define KALPORIN_DEVICE_EMULATED 1
#endif
#endif

#if KALPORIN_DEVICE_EMULATED
#include "kalporin_device/emu/cuda_runtime_api.h"  // types, errors, C ABI runtime calls
#include "kalporin_device/emu/numeric.h"           // vector types, bf16/fp16, math and bit intrinsics
#else
#include <cuda_runtime.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#endif
