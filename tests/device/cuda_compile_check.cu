// Small kernels that use every helper of intrinsics.h and the intrinsics kernels commonly
// need, so that both backends prove they compile them: nvcc for sm_80, sm_86 and compute_86,
// and the host compiler against the emulated device (this file is part of device_tests).
// Nothing here is run by the tests.
#include "kalporin_device/device.h"

namespace kalporin {

// Warp reductions and votes: shuffles, ballot, match, atomics, fast_exp2.
__global__ void compile_check_warp_kernel(const float* in, float* out, unsigned* counts, int n) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    const float x = i < n ? in[i] : -INFINITY;
    float m = x;
    for (int offset = 16; offset > 0; offset /= 2) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, offset));
    float e = fast_exp2(x - m);
    for (int offset = 16; offset > 0; offset /= 2) e += __shfl_down_sync(0xffffffffu, e, offset);
    e = __shfl_sync(0xffffffffu, e, 0);
    const unsigned positive = __ballot_sync(0xffffffffu, x > 0.0f);
    const unsigned same = __match_any_sync(0xffffffffu, __float_as_uint(x));
    const int prefix = __shfl_up_sync(0xffffffffu, __popc(positive), 1);
    if (i < n) out[i] = e + static_cast<float>(prefix);
    if ((threadIdx.x & 31) == 0) {
        atomicAdd(&counts[0], static_cast<unsigned>(__popc(positive)));
        atomicMax(&counts[1], same);
        atomicAdd(reinterpret_cast<float*>(&counts[2]), e);
    }
    __syncwarp();
}

// A two-stage asynchronous-copy pipeline into dynamic shared memory.
__global__ void compile_check_async_copy_kernel(const int4* src, int4* dst, int tiles) {
    KALPORIN_DYNAMIC_SHARED(int4, stage);
    const int t = static_cast<int>(threadIdx.x);
    const int width = static_cast<int>(blockDim.x);
    cp_async_16(&stage[t], &src[t]);
    cp_async_commit();
    for (int tile = 1; tile <= tiles; ++tile) {
        if (tile < tiles) cp_async_16(&stage[(tile % 2) * width + t], &src[tile * width + t]);
        cp_async_commit();
        cp_async_wait<1>();
        __syncthreads();
        const int4 v = load_vec(&stage[((tile - 1) % 2) * width + t]);
        store_vec(&dst[(tile - 1) * width + t], make_int4(v.x + 1, v.y, v.z, v.w));
        __syncthreads();
    }
    unsigned* tail = reinterpret_cast<unsigned*>(&stage[2 * width]);
    cp_async_8(tail + 2 * t, reinterpret_cast<const unsigned*>(src) + 2 * t);
    cp_async_4(tail + 2 * t, reinterpret_cast<const unsigned*>(src) + 2 * t);
    cp_async_wait_all();
    cp_async_wait<0>();
}

// Static shared memory, an array and a scalar, through the one macro both backends define.
__global__ void compile_check_static_shared_kernel(const float* in, float* out) {
    KALPORIN_SHARED(float, tile, [32][33]);
    KALPORIN_SHARED(unsigned, count);
    if (threadIdx.x == 0) count = 0;
    tile[threadIdx.x % 32][threadIdx.x / 32] = in[threadIdx.x];
    __syncthreads();
    atomicAdd(&count, 1u);
    __syncthreads();
    out[threadIdx.x] = tile[threadIdx.x / 32][threadIdx.x % 32] + static_cast<float>(count);
}

// One 16x16x16 int8 tile product per warp.
__global__ void compile_check_fragment_kernel(const signed char* a, const signed char* b, int* c, unsigned ld) {
    FragmentA fa;
    FragmentB fb;
    FragmentAcc acc;
    fill_fragment(acc, 0);
    for (unsigned k = 0; k < ld; k += 16) {
        load_fragment_a(fa, a + k, ld);
        load_fragment_b(fb, b + k, ld);
        mma_sync(acc, fa, fb, acc);
    }
    store_fragment(c, acc, 16);
}

// 16-bit floats, vector loads, byte dot products and float math.
__global__ void compile_check_numeric_kernel(const __nv_bfloat16* x, const __half* y, const char4* q, const float4* w,
                                             __nv_bfloat16* out, __half2* out2, int* dots, int n) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    const float4 v = __ldg(&w[i]);
    const float xf = __bfloat162float(x[i]);
    const float yf = __half2float(y[i]);
    const float r = rsqrtf(v.x * v.x + v.y * v.y + 1e-6f) * __expf(-fabsf(v.z)) + erff(v.w) + tanhf(yf);
    float s, c;
    sincosf(xf, &s, &c);
    __nv_bfloat16 h = r * s;
    h += __float2bfloat16_rn(c);
    out[i] = h;
    const float sat = __saturatef(__fdividef(xf, 3.0f));
    out2[i] = __floats2half2_rn(sat, __fmaf_rn(xf, yf, 1.0f));
    const __nv_bfloat162 pair = __floats2bfloat162_rn(xf, yf);
    const float2 back = __bfloat1622float2(pair);
    const int packed = load_vec(reinterpret_cast<const int*>(&q[i]));
    dots[i] = __dp4a(packed, 0x01010101, min(__clz(i), max(__ffs(i), 1))) + __dp4a(q[i], q[i], 0) +
              static_cast<int>(__brev(static_cast<unsigned>(i)) >> 31) + __float2int_rn(back.x + back.y) +
              (isnan(r) ? 1 : 0);
}

// Launches each kernel once; its only purpose is to compile KALPORIN_LAUNCH for every shape.
void compile_check_launch(const float* in, float* out, unsigned* counts, const int4* src, int4* dst,
                          const signed char* a, const signed char* b, int* c, cudaStream_t stream) {
    KALPORIN_LAUNCH(dim3(4), dim3(128), 0, stream, compile_check_warp_kernel)(in, out, counts, 500);
    KALPORIN_LAUNCH(dim3(1), dim3(64), 3 * 64 * sizeof(int4), stream, compile_check_async_copy_kernel)(src, dst, 4);
    KALPORIN_LAUNCH(dim3(1), dim3(32), 0, stream, compile_check_fragment_kernel)(a, b, c, 64u);
    KALPORIN_LAUNCH(dim3(2), dim3(64), 0, stream, compile_check_numeric_kernel)(
        reinterpret_cast<const __nv_bfloat16*>(in), reinterpret_cast<const __half*>(in),
        reinterpret_cast<const char4*>(in), reinterpret_cast<const float4*>(in),
        reinterpret_cast<__nv_bfloat16*>(out), reinterpret_cast<__half2*>(out), c, 100);
}

}  // namespace kalporin
