// GPU twins of the helpers declared in intrinsics.h (inline PTX and nvcuda::wmma, sm_80+).
// Included by intrinsics.h after device.h has included the CUDA headers.
#pragma once

namespace kalporin {

// Each helper maps onto one CUDA or PTX operation. load_vec and store_vec are plain dereferences,
// so the width of the access follows from T's size and alignas. The cp_async functions turn
// generic pointers into the shared and global addresses PTX expects. A copy is issued, a commit
// closes its group, and a wait<N> or wait_all must follow before the destination is read. The
// fragment structs wrap wmma fragments so that kernels name the same types as the emulated build,
// and a product runs load, fill, mma_sync, store, each over the whole warp.
template <class T>
__device__ __forceinline__ T load_vec(const T* p) {
    return *p;
}

template <class T>
__device__ __forceinline__ void store_vec(T* p, T v) {
    *p = v;
}

__device__ __forceinline__ float fast_exp2(float x) {
    float y;
    // There is no volatile: the asm has no side effects, so the compiler may drop it or merge
    // repeats when its result is unused or its input is the same.
    asm("ex2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
}

// The shared-memory operand is a 32-bit shared-window address, the global one a global
// address; the "memory" clobbers keep the compiler from moving shared-memory accesses across
// the issue, commit and wait points.
__device__ __forceinline__ void cp_async_16(void* smem_dst, const void* gmem_src) {
    const unsigned dst = static_cast<unsigned>(__cvta_generic_to_shared(smem_dst));
    const size_t src = __cvta_generic_to_global(gmem_src);
    // .cg caches only in L2 and accepts only the 16-byte size, so the 8- and 4-byte forms use .ca.
    asm volatile("cp.async.cg.shared.global [%0], [%1], 16;\n" ::"r"(dst), "l"(src) : "memory");
}

__device__ __forceinline__ void cp_async_8(void* smem_dst, const void* gmem_src) {
    const unsigned dst = static_cast<unsigned>(__cvta_generic_to_shared(smem_dst));
    const size_t src = __cvta_generic_to_global(gmem_src);
    asm volatile("cp.async.ca.shared.global [%0], [%1], 8;\n" ::"r"(dst), "l"(src) : "memory");
}

__device__ __forceinline__ void cp_async_4(void* smem_dst, const void* gmem_src) {
    const unsigned dst = static_cast<unsigned>(__cvta_generic_to_shared(smem_dst));
    const size_t src = __cvta_generic_to_global(gmem_src);
    asm volatile("cp.async.ca.shared.global [%0], [%1], 4;\n" ::"r"(dst), "l"(src) : "memory");
}

__device__ __forceinline__ void cp_async_commit() { asm volatile("cp.async.commit_group;\n" ::: "memory"); }

template <int N>
__device__ __forceinline__ void cp_async_wait() {
    static_assert(N >= 0, "cp_async_wait<N> needs N >= 0");
    // The "n" constraint makes N an immediate, so it must be a compile-time constant.
    asm volatile("cp.async.wait_group %0;\n" ::"n"(N) : "memory");
}

__device__ __forceinline__ void cp_async_wait_all() { asm volatile("cp.async.wait_all;\n" ::: "memory"); }

struct FragmentA {
    nvcuda::wmma::fragment<nvcuda::wmma::matrix_a, 16, 16, 16, signed char, nvcuda::wmma::row_major> f;
};
struct FragmentB {
    nvcuda::wmma::fragment<nvcuda::wmma::matrix_b, 16, 16, 16, signed char, nvcuda::wmma::col_major> f;
};
struct FragmentAcc {
    nvcuda::wmma::fragment<nvcuda::wmma::accumulator, 16, 16, 16, int> f;
};

__device__ __forceinline__ void load_fragment_a(FragmentA& a, const signed char* p, unsigned ldm) {
    nvcuda::wmma::load_matrix_sync(a.f, p, ldm);
}

__device__ __forceinline__ void load_fragment_b(FragmentB& b, const signed char* p, unsigned ldm) {
    nvcuda::wmma::load_matrix_sync(b.f, p, ldm);
}

__device__ __forceinline__ void fill_fragment(FragmentAcc& c, int value) { nvcuda::wmma::fill_fragment(c.f, value); }

__device__ __forceinline__ void mma_sync(FragmentAcc& d, const FragmentA& a, const FragmentB& b, const FragmentAcc& c) {
    nvcuda::wmma::mma_sync(d.f, a.f, b.f, c.f);
}

__device__ __forceinline__ void store_fragment(int* p, const FragmentAcc& c, unsigned ldm) {
    // The accumulator fragment has no layout of its own, so the row-major layout is chosen here at
    // the store.
    nvcuda::wmma::store_matrix_sync(p, c.f, ldm, nvcuda::wmma::mem_row_major);
}

}  // namespace kalporin
