// Atomics and fences across blocks that run concurrently on several worker threads.
#include <vector>

#include "test_runtime_support.h"

namespace simt_atomics_test {

struct Counters {
    int add_int;
    unsigned add_unsigned;
    unsigned long long add_ull;
    float add_float;
    double add_double;
    int sub_int;
    unsigned sub_unsigned;
    int max_int;
    unsigned min_unsigned;
    long long max_ll;
    unsigned long long min_ull;
    unsigned or_bits;
    unsigned long long and_bits;
    int xor_bits;
    unsigned long long cas_sum;
    unsigned inc_wrap;
    int exch_seen;
};

__global__ void contend_kernel(Counters* c) {
    const unsigned id = blockIdx.x * blockDim.x + threadIdx.x;
    atomicAdd(&c->add_int, 1);
    atomicAdd(&c->add_unsigned, 2u);
    atomicAdd(&c->add_ull, 1ull << 33);
    atomicAdd(&c->add_float, 1.0f);
    atomicAdd(&c->add_double, 0.5);
    atomicSub(&c->sub_int, 3);
    atomicSub(&c->sub_unsigned, 1u);
    atomicMax(&c->max_int, static_cast<int>(id) - 1000);
    atomicMin(&c->min_unsigned, id + 17);
    atomicMax(&c->max_ll, static_cast<long long>(id) << 32);
    atomicMin(&c->min_ull, ~0ull - id);
    atomicOr(&c->or_bits, 1u << (id % 32));
    atomicAnd(&c->and_bits, ~(1ull << (id % 64)));
    atomicXor(&c->xor_bits, 1 << (id % 8));
    // A read-modify-write written as a compare-and-swap loop. The first guess is no plain read
    // of cas_sum: that would race with the other threads' atomics.
    unsigned long long old = 0, seen;
    do {
        seen = old;
        old = atomicCAS(&c->cas_sum, seen, seen + id);
    } while (old != seen);
    atomicInc(&c->inc_wrap, 999u);  // counts modulo 1000
    atomicExch(&c->exch_seen, 1);
}

using SimtAtomics = EmulatorTest;

TEST_F(SimtAtomics, CountsAreExactAcrossManyConcurrentBlocks) {
    kalporin_emu_set_worker_threads(8);
    const unsigned blocks = 300, threads = 128, n = blocks * threads;
    Counters c{};
    c.min_unsigned = ~0u;
    c.min_ull = ~0ull;
    c.and_bits = ~0ull;
    c.max_int = -2000000;
    KALPORIN_LAUNCH(blocks, threads, 0, 0, contend_kernel)(&c);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << kalporin_emu_last_fault();
    EXPECT_EQ(c.add_int, static_cast<int>(n));
    EXPECT_EQ(c.add_unsigned, 2 * n);
    EXPECT_EQ(c.add_ull, (1ull << 33) * n);
    EXPECT_EQ(c.add_float, static_cast<float>(n));  // integers below 2^24: exact in any order
    EXPECT_EQ(c.add_double, 0.5 * n);
    EXPECT_EQ(c.sub_int, -3 * static_cast<int>(n));
    EXPECT_EQ(c.sub_unsigned, 0u - n);
    EXPECT_EQ(c.max_int, static_cast<int>(n) - 1 - 1000);
    EXPECT_EQ(c.min_unsigned, 17u);
    EXPECT_EQ(c.max_ll, static_cast<long long>(n - 1) << 32);
    EXPECT_EQ(c.min_ull, ~0ull - (n - 1));
    EXPECT_EQ(c.or_bits, ~0u);
    EXPECT_EQ(c.and_bits, 0ull);
    EXPECT_EQ(c.xor_bits, 0) << "each bit flipped an even number of times";
    EXPECT_EQ(c.cas_sum, 1ull * n * (n - 1) / 2);
    EXPECT_EQ(c.inc_wrap, n % 1000);
    EXPECT_EQ(c.exch_seen, 1);
}

// The last-block pattern: each block publishes a partial sum, fences, takes a ticket; the
// block that takes the last ticket reads every partial.
__global__ void last_block_sum_kernel(const int* in, int n, int* partials, unsigned* ticket, long long* total,
                                      int* last_blocks) {
    KALPORIN_SHARED(int, block_sum);
    KALPORIN_SHARED(bool, is_last);
    if (threadIdx.x == 0) block_sum = 0;
    __syncthreads();
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) atomicAdd(&block_sum, in[i]);
    __syncthreads();
    if (threadIdx.x == 0) {
        partials[blockIdx.x] = block_sum;
        __threadfence();
        is_last = atomicAdd(ticket, 1u) == gridDim.x - 1;
    }
    __syncthreads();
    if (is_last && threadIdx.x == 0) {
        long long sum = 0;
        for (unsigned b = 0; b < gridDim.x; ++b) sum += *static_cast<volatile int*>(&partials[b]);
        *total = sum;
        atomicAdd(last_blocks, 1);
    }
}

TEST_F(SimtAtomics, TheLastBlockSeesEveryOtherBlocksResult) {
    kalporin_emu_set_worker_threads(8);
    const int n = 100000, blocks = 97;
    std::vector<int> in(n);
    long long expected = 0;
    for (int i = 0; i < n; ++i) expected += in[i] = (i * 37) % 1001 - 500;
    for (int round = 0; round < 5; ++round) {
        std::vector<int> partials(blocks, 0);
        unsigned ticket = 0;
        long long total = 0;
        int last_blocks = 0;
        KALPORIN_LAUNCH(blocks, 128, 0, 0, last_block_sum_kernel)(in.data(), n, partials.data(), &ticket, &total,
                                                                 &last_blocks);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << kalporin_emu_last_fault();
        EXPECT_EQ(last_blocks, 1);
        EXPECT_EQ(total, expected);
    }
}

}  // namespace simt_atomics_test
