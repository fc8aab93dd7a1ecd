// Int8 warp-matrix fragments: products against a plain triple loop (layouts, strides larger
// than the tile, pointers only 16-byte aligned, accumulation into a non-zero C, int32
// wrap-around), and misuse of the whole-warp contract reported as a fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kalporin_device/device.h"
#include "kalporin_device/emu/control.h"

namespace kalporin {
namespace {

constexpr int kWarps = 2;        // each warp computes its own 16-column slice of D
constexpr int kKSteps = 3;       // K = 48
constexpr unsigned kLda = 80;    // A: 16 x K row-major, padded rows
constexpr unsigned kLdb = 64;    // B: K x (16 * kWarps) column-major, padded columns
constexpr unsigned kLdd = 36;    // D and C: row-major, a multiple of 4 but not of 16
constexpr int kSentinel = 0x5A5A5A5A;

// acc = A[:, 0:16] B[0:16, :] + C with C filled with `fill` (d and c different fragments),
// then acc = A[:, k] B[k, :] + acc in place for the other k-steps. C is stored afterwards
// to show that the first product did not write into it.
__global__ void fragment_product_kernel(const signed char* a, const signed char* b, int fill, int* d, int* c_out) {
    const unsigned warp = threadIdx.x / 32;
    FragmentA fa;
    FragmentB fb;
    FragmentAcc c;
    FragmentAcc acc;
    fill_fragment(c, fill);
    const signed char* b_warp = b + warp * 16 * kLdb;
    load_fragment_a(fa, a, kLda);
    load_fragment_b(fb, b_warp, kLdb);
    mma_sync(acc, fa, fb, c);
    for (int step = 1; step < kKSteps; ++step) {
        load_fragment_a(fa, a + 16 * step, kLda);
        load_fragment_b(fb, b_warp + 16 * step, kLdb);
        mma_sync(acc, fa, fb, acc);
    }
    store_fragment(d + warp * 16, acc, kLdd);
    store_fragment(c_out + warp * 16, c, kLdd);
}

struct ProductCase {
    int a_value, b_value;  // every element, or kRandom
    int fill;
    const char* name;
};
constexpr int kRandom = 1000;

TEST(Fragment, ProductMatchesTripleLoop) {
    kalporin_emu_reset();
    const ProductCase cases[] = {
        {kRandom, kRandom, 7, "random"},
        {-128, -128, 0, "-128 everywhere"},
        {-128, -128, 2147483647, "wraps above INT_MAX"},
        {-128, 127, -2147483647 - 1, "wraps below INT_MIN"},
        {kRandom, kRandom, -123456, "random, negative C"},
    };
    constexpr int K = 16 * kKSteps;
    constexpr int N = 16 * kWarps;
    // Offsets of 16 bytes keep every pointer 16- but not 32-byte aligned.
    signed char* a_buf = nullptr;
    signed char* b_buf = nullptr;
    int* d_buf = nullptr;
    int* c_buf = nullptr;
    const size_t a_bytes = 16 + 16 * kLda, b_bytes = 16 + N * kLdb, d_ints = 4 + 16 * kLdd;
    ASSERT_EQ(cudaMalloc(&a_buf, a_bytes), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b_buf, b_bytes), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d_buf, d_ints * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&c_buf, d_ints * sizeof(int)), cudaSuccess);
    std::mt19937 rng(3);
    for (const ProductCase& c : cases) {
        // Padding gets random values too: reading past the tile would change the result.
        std::vector<signed char> a(a_bytes), b(b_bytes);
        for (auto& v : a) v = static_cast<signed char>(rng());
        for (auto& v : b) v = static_cast<signed char>(rng());
        for (int m = 0; m < 16; ++m) {
            for (int k = 0; k < K; ++k) {
                if (c.a_value != kRandom) a[16 + m * kLda + k] = static_cast<signed char>(c.a_value);
            }
        }
        for (int n = 0; n < N; ++n) {
            for (int k = 0; k < K; ++k) {
                if (c.b_value != kRandom) b[16 + n * kLdb + k] = static_cast<signed char>(c.b_value);
            }
        }
        const std::vector<int> sentinel(d_ints, kSentinel);
        ASSERT_EQ(cudaMemcpy(a_buf, a.data(), a_bytes, cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(b_buf, b.data(), b_bytes, cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(d_buf, sentinel.data(), d_ints * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(c_buf, sentinel.data(), d_ints * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);

        KALPORIN_LAUNCH(dim3(1), dim3(32 * kWarps), 0, nullptr, fragment_product_kernel)(a_buf + 16, b_buf + 16, c.fill,
                                                                                        d_buf + 4, c_buf + 4);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.name << ": " << kalporin_emu_last_fault();
        std::vector<int> d(d_ints), c_after(d_ints);
        ASSERT_EQ(cudaMemcpy(d.data(), d_buf, d_ints * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(c_after.data(), c_buf, d_ints * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);

        for (int m = 0; m < 16; ++m) {
            for (int n = 0; n < static_cast<int>(kLdd); ++n) {
                const size_t at = 4 + m * kLdd + n;
                if (n >= N) {
                    EXPECT_EQ(d[at], kSentinel) << c.name << ": store wrote outside its tile at " << m << "," << n;
                    continue;
                }
                std::uint32_t sum = static_cast<std::uint32_t>(c.fill);
                for (int k = 0; k < K; ++k) {
                    sum += static_cast<std::uint32_t>(a[16 + m * kLda + k] * b[16 + n * kLdb + k]);
                }
                EXPECT_EQ(d[at], static_cast<int>(sum)) << c.name << ": D(" << m << ", " << n << ")";
                EXPECT_EQ(c_after[at], c.fill) << c.name << ": C(" << m << ", " << n << ") changed";
            }
        }
        EXPECT_EQ(d[0], kSentinel) << c.name << ": store wrote before its pointer";
    }
    cudaFree(a_buf);
    cudaFree(b_buf);
    cudaFree(d_buf);
    cudaFree(c_buf);
}

enum Misuse : int {
    load_pointer_differs,
    load_ldm_differs,
    load_pointer_misaligned,
    load_ldm_not_multiple_of_16,
    load_ldm_below_16,
    store_pointer_differs,
    store_pointer_misaligned,
    store_ldm_not_multiple_of_4,
    fill_value_differs,
    lanes_at_different_operations,
    partial_warp,
};

__global__ void fragment_misuse_kernel(const signed char* a, int* d, int misuse) {
    const int lane = static_cast<int>(threadIdx.x % 32);
    FragmentA fa;
    FragmentB fb;
    FragmentAcc acc;
    switch (misuse) {
        case load_pointer_differs: load_fragment_a(fa, a + (lane == 5 ? 16 : 0), 32); break;
        case load_ldm_differs: load_fragment_a(fa, a, lane == 5 ? 48 : 32); break;
        case load_pointer_misaligned: load_fragment_b(fb, a + 8, 32); break;
        case load_ldm_not_multiple_of_16: load_fragment_a(fa, a, 24); break;
        case load_ldm_below_16: load_fragment_b(fb, a, 0); break;
        case store_pointer_differs:
            fill_fragment(acc, 1);
            store_fragment(d + (lane == 31 ? 4 : 0), acc, 16);
            break;
        case store_pointer_misaligned:
            fill_fragment(acc, 1);
            store_fragment(d + 1, acc, 16);
            break;
        case store_ldm_not_multiple_of_4:
            fill_fragment(acc, 1);
            store_fragment(d, acc, 18);
            break;
        case fill_value_differs: fill_fragment(acc, lane); break;
        case lanes_at_different_operations:
            if (lane < 16) {
                load_fragment_a(fa, a, 32);
            } else {
                load_fragment_b(fb, a, 32);
            }
            break;
        case partial_warp: load_fragment_a(fa, a, 32); break;
    }
}

TEST(Fragment, ContractViolationsAreFaults) {
    kalporin_emu_reset();
    constexpr cudaError_t failure = cudaErrorLaunchFailure;
    constexpr cudaError_t misaligned = cudaErrorMisalignedAddress;
    struct Case {
        int misuse;
        unsigned threads;
        cudaError_t error;
        const char* fault;  // part of the fault text; empty: reported by the rendezvous itself
    } cases[] = {
        {load_pointer_differs, 32, failure, "load_fragment: the pointer or ldm differs between the lanes"},
        {load_ldm_differs, 32, failure, "load_fragment: the pointer or ldm differs between the lanes"},
        {load_pointer_misaligned, 32, misaligned, "load_fragment: misaligned address"},
        {load_ldm_not_multiple_of_16, 32, failure, "ldm a multiple of 16"},
        {load_ldm_below_16, 32, failure, "ldm a multiple of 16"},
        {store_pointer_differs, 32, failure, "store_fragment: the pointer or ldm differs between the lanes"},
        {store_pointer_misaligned, 32, misaligned, "store_fragment: misaligned address"},
        {store_ldm_not_multiple_of_4, 32, failure, "ldm a multiple of 4"},
        {fill_value_differs, 32, failure, "fill_fragment: the value differs between the lanes"},
        {lanes_at_different_operations, 32, failure, ""},
        {partial_warp, 16, failure, ""},
    };
    signed char* a = nullptr;
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 2048), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d, 2048 * sizeof(int)), cudaSuccess);
    for (const auto& c : cases) {
        KALPORIN_LAUNCH(dim3(1), dim3(c.threads), 0, nullptr, fragment_misuse_kernel)(a, d, c.misuse);
        EXPECT_EQ(cudaDeviceSynchronize(), c.error) << "misuse " << c.misuse;
        const std::string fault = kalporin_emu_last_fault();
        EXPECT_FALSE(fault.empty()) << "misuse " << c.misuse;
        EXPECT_NE(fault.find(c.fault), std::string::npos) << "misuse " << c.misuse << ": " << fault;
        kalporin_emu_reset();  // the fault is sticky
    }
    cudaFree(a);
    cudaFree(d);
}

}  // namespace
}  // namespace kalporin
