// Device helpers that need inline PTX or warp-matrix instructions on the GPU, or a check on the
// emulated device, each with an emulated twin of the same name and signature in namespace kalporin:
//
//   T load_vec(const T* p), void store_vec(T* p, T v)
//       One load or store of a whole T (a vector type such as float4, uint4, ushort4, uint2, or
//       any other type), global or shared memory: *p and *p = v. p must be aligned to alignof(T)
//       (16 bytes for float4 and uint4): the GPU fails the launch with cudaErrorMisalignedAddress
//       otherwise. Every access of a kernel through a vector-type pointer uses them (read-only
//       loads use __ldg, which checks the same).
//
//   float fast_exp2(float x)
//       2^x by the GPU's ex2.approx.f32 (the non-flushing form: ex2(0) = 1, ex2(-inf) = +0,
//       NaN stays NaN, subnormal results are kept). Emulated: exp2f(x).
//
//   void cp_async_16(void* smem_dst, const void* gmem_src)   (likewise cp_async_8, cp_async_4)
//   void cp_async_commit()
//   template <int N> void cp_async_wait()
//   void cp_async_wait_all()
//       Asynchronous global-to-shared copies of 16, 8 or 4 bytes; both addresses aligned to
//       the copy size. A copy belongs to the group closed by the thread's next
//       cp_async_commit(); cp_async_wait<N>() returns once at most the N newest committed
//       groups are still pending (copies not yet committed are not waited for);
//       cp_async_wait_all() waits for every copy of the thread, committed or not. A copy is
//       visible to the issuing thread after the wait, to other threads only after a barrier
//       that follows it.
//
//   FragmentA, FragmentB, FragmentAcc and load_fragment_a / load_fragment_b / fill_fragment /
//   mma_sync / store_fragment
//       16x16x16 int8 warp-matrix products with int32 accumulation: A row-major
//       (element (m, k) at p[m * ldm + k]), B column-major (element (k, n) at p[n * ldm + k]),
//       the accumulator stored row-major (element (m, n) at p[m * ldm + n]); d = a * b + c
//       wraps modulo 2^32. Whole-warp operations: every lane of a full warp calls them with
//       the same pointer, ldm and fill value; pointers 16-byte aligned; ldm a multiple of 16
//       (int8) or of 4 (int32 store). A fragment's elements are spread over the lanes in an
//       undocumented way: kernels touch them only through these functions.
//
// The emulated twins check these contracts and report violations as faults of the launch.
#pragma once

#include "kalporin_device/device.h"

#if KALPORIN_DEVICE_EMULATED
#include "kalporin_device/intrinsics_emulated.h"
#else
#include "kalporin_device/intrinsics_cuda.h"
#endif
