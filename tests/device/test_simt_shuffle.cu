// Warp shuffles of the emulated device against a host model written from CUDA's documented rules.
#include <cstdint>
#include <cstring>
#include <vector>

#include "test_runtime_support.h"

namespace simt_shuffle_test {

enum Variant { idx, up, down, bfly };

template <typename T>
__global__ void shuffle_kernel(const T* in, T* out, int variant, int operand, int width) {
    const T v = in[threadIdx.x];
    T r;
    switch (variant) {
        case idx: r = __shfl_sync(0xffffffffu, v, operand, width); break;
        case up: r = __shfl_up_sync(0xffffffffu, v, static_cast<unsigned>(operand), width); break;
        case down: r = __shfl_down_sync(0xffffffffu, v, static_cast<unsigned>(operand), width); break;
        default: r = __shfl_xor_sync(0xffffffffu, v, operand, width); break;
    }
    out[threadIdx.x] = r;
}

// The source lane CUDA's documentation gives, or -1 for "the caller's own value".
int documented_source(int variant, int lane, int operand, int width) {
    const int segment_start = lane / width * width;
    switch (variant) {
        case idx: return segment_start + ((operand % width) + width) % width;
        case up: return lane - segment_start >= operand ? lane - operand : -1;
        case down: return lane - segment_start + operand < width ? lane + operand : -1;
        default: {
            const int source = lane ^ operand;
            return source < segment_start + width ? source : -1;  // later segments are out of reach
        }
    }
}

struct Pair16 {
    std::uint8_t a, b;
};

template <typename T>
T value_of(int lane) {
    T v;
    std::uint64_t bits = 0x0123456789abcdefull * static_cast<unsigned>(lane + 1) ^ 0x5555aaaa5555aaaaull;
    std::memcpy(&v, &bits, sizeof(T));
    return v;
}

template <typename T>
void check_all_variants() {
    const int warps = 2;
    std::vector<T> in(32 * warps), out(32 * warps);
    for (int i = 0; i < 32 * warps; ++i) in[i] = value_of<T>(i);
    for (int variant : {idx, up, down, bfly}) {
        for (int width : {1, 2, 4, 8, 16, 32}) {
            for (int operand : {0, 1, 3, 5, 16, 31, -1, -7}) {
                if (variant != idx && operand < 0) continue;  // delta and laneMask are unsigned / in [0, 31]
                KALPORIN_LAUNCH(1, 32 * warps, 0, 0, shuffle_kernel<T>)(in.data(), out.data(), variant, operand, width);
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << kalporin_emu_last_fault();
                for (int t = 0; t < 32 * warps; ++t) {
                    const int lane = t % 32;
                    const int source = documented_source(variant, lane, operand, width);
                    const T& expected = in[t - lane + (source < 0 ? lane : source)];
                    ASSERT_EQ(std::memcmp(&out[t], &expected, sizeof(T)), 0)
                        << "variant " << variant << " width " << width << " operand " << operand << " thread " << t;
                }
            }
        }
    }
}

using SimtShuffle = EmulatorTest;

TEST_F(SimtShuffle, EveryVariantAndWidthMatchesTheDocumentedRules) {
    check_all_variants<int>();
    check_all_variants<unsigned>();
    check_all_variants<long long>();
    check_all_variants<unsigned long long>();
    check_all_variants<float>();
    check_all_variants<double>();
    check_all_variants<Pair16>();
}

// Lanes 0-15 shuffle among themselves; lane 20 is not in their group.
__global__ void partial_group_kernel(int* out) {
    const unsigned low = __ballot_sync(0xffffffffu, threadIdx.x < 16);
    if (threadIdx.x < 16) {
        out[threadIdx.x] = __shfl_sync(low, static_cast<int>(threadIdx.x) * 10, threadIdx.x == 3 ? 20 : 15 - threadIdx.x);
    }
}

TEST_F(SimtShuffle, ReadingALaneOutsideTheGroupGivesPoison) {
    int out[16] = {};
    KALPORIN_LAUNCH(1, 32, 0, 0, partial_group_kernel)(out);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << kalporin_emu_last_fault();
    for (int lane = 0; lane < 16; ++lane) EXPECT_EQ(out[lane], lane == 3 ? -1 : (15 - lane) * 10) << lane;
}

__global__ void bad_width_kernel(int* out) { out[threadIdx.x] = __shfl_xor_sync(0xffffffffu, 1, 1, 12); }

TEST_F(SimtShuffle, AWidthThatIsNotAPowerOfTwoIsAFault) {
    int out[32];
    KALPORIN_LAUNCH(1, 32, 0, 0, bad_width_kernel)(out);
    EXPECT_NE(take_fault().find("__shfl_xor_sync with width 12"), std::string::npos);
}

// Row groups of `width` lanes, each exchanging only among itself (mask = its own lanes), in loops
// whose trip counts differ between groups: group g runs g iterations (group 0 none), as query
// rows of different lengths do. Each iteration sums (lane + iteration) over the group by butterfly.
__global__ void row_group_butterfly_kernel(int* out, int width) {
    const unsigned lane = threadIdx.x % 32;
    const unsigned group = threadIdx.x / width;
    const unsigned first = lane / width * width;
    const unsigned mask = (width == 32 ? 0xffffffffu : (1u << width) - 1) << first;
    int total = 0;
    for (unsigned it = 0; it < group; ++it) {
        int v = static_cast<int>(lane + it);
        for (int offset = width / 2; offset > 0; offset /= 2) v += __shfl_xor_sync(mask, v, offset, width);
        total += v;
    }
    out[threadIdx.x] = total;
}

TEST_F(SimtShuffle, RowGroupsShuffleAmongThemselvesWithTheirOwnTripCounts) {
    for (int width : {4, 8, 16}) {
        for (const char* order : {"forward", "reverse", "shuffle:9"}) {
            ASSERT_EQ(kalporin_emu_set_schedule(order), 0);
            std::vector<int> out(64, -1);
            KALPORIN_LAUNCH(1, 64, 0, 0, row_group_butterfly_kernel)(out.data(), width);
            ASSERT_EQ(take_fault(), "") << "width " << width << ", " << order;
            for (int t = 0; t < 64; ++t) {
                const int group = t / width;
                const int first = t % 32 / width * width;
                int expected = 0;
                for (int it = 0; it < group; ++it) {
                    for (int l = first; l < first + width; ++l) expected += l + it;
                }
                EXPECT_EQ(out[t], expected) << "width " << width << ", " << order << ", thread " << t;
            }
        }
    }
}

}  // namespace simt_shuffle_test
