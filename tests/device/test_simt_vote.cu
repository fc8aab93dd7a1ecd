// Ballot, all/any, match and __syncwarp under divergence, with masks taken before the branch.
#include <cstdint>
#include <vector>

#include "test_runtime_support.h"

namespace simt_vote_test {

struct LaneResult {
    unsigned ballot;
    int all;
    int any;
    unsigned match32;
    unsigned match64;
    unsigned match_all;
    int match_all_pred;
};

// Lanes split on `take`; each side votes and matches among its own lanes only.
__global__ void divergent_vote_kernel(const int* take, const int* vote, const int* key, LaneResult* out) {
    const unsigned t = threadIdx.x;
    const unsigned lanes = blockDim.x - (t & ~31u);  // lanes in this warp
    const unsigned active = lanes >= 32 ? 0xffffffffu : (1u << lanes) - 1;
    const unsigned taken = __ballot_sync(active, take[t]);
    const unsigned mine = take[t] ? taken : active & ~taken;
    LaneResult r{};
    if (take[t]) {
        r.ballot = __ballot_sync(mine, vote[t]);
        r.all = __all_sync(mine, vote[t]);
        r.any = __any_sync(mine, vote[t]);
        r.match32 = __match_any_sync(mine, key[t]);
        r.match64 = __match_any_sync(mine, static_cast<long long>(key[t]) << 40);
        r.match_all = __match_all_sync(mine, key[t] / 100, &r.match_all_pred);
    } else {
        __syncwarp(mine);
        r.match32 = __match_any_sync(mine, static_cast<unsigned>(key[t]));
        r.ballot = __ballot_sync(mine, vote[t]);
        r.all = __all_sync(mine, vote[t]);
        r.any = __any_sync(mine, vote[t]);
        r.match64 = __match_any_sync(mine, static_cast<unsigned long long>(key[t]) << 40);
        r.match_all = __match_all_sync(mine, key[t] / 100, &r.match_all_pred);
    }
    out[t] = r;
}

using SimtVote = EmulatorTest;

TEST_F(SimtVote, BallotMatchAndVotesSeeOnlyTheLanesOfTheirBranch) {
    for (unsigned threads : {32u, 64u, 45u}) {  // 45: a partial second warp of 13 lanes
        std::vector<int> take(threads), vote(threads), key(threads);
        for (unsigned t = 0; t < threads; ++t) {
            take[t] = (t * 7 + 3) % 5 < 2;
            vote[t] = t % 3 != 1;
            key[t] = static_cast<int>((t * t) % 4) + (t % 2 == 0 ? 0 : 100);  // key/100 is uniform when a branch takes one parity
        }
        std::vector<LaneResult> out(threads);
        KALPORIN_LAUNCH(1, threads, 0, 0, divergent_vote_kernel)(take.data(), vote.data(), key.data(), out.data());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << kalporin_emu_last_fault();

        for (unsigned t = 0; t < threads; ++t) {
            const unsigned base = t & ~31u;
            unsigned group = 0, ballot = 0, same = 0, hundreds = 0;
            for (unsigned l = 0; l < 32 && base + l < threads; ++l) {
                const unsigned u = base + l;
                if (take[u] != take[t]) continue;
                group |= 1u << l;
                if (vote[u]) ballot |= 1u << l;
                if (key[u] == key[t]) same |= 1u << l;
                if (key[u] / 100 == key[t] / 100) hundreds |= 1u << l;
            }
            const LaneResult& r = out[t];
            EXPECT_EQ(r.ballot, ballot) << "thread " << t;
            EXPECT_EQ(r.all, ballot == group) << t;
            EXPECT_EQ(r.any, ballot != 0) << t;
            EXPECT_EQ(r.match32, same) << t;
            EXPECT_EQ(r.match64, same) << t;
            EXPECT_EQ(r.match_all_pred, hundreds == group) << t;
            EXPECT_EQ(r.match_all, hundreds == group ? group : 0u) << t;
        }
    }
}

// Halves of a warp synchronise separately: each half's writes are visible within the half.
__global__ void half_warp_exchange_kernel(int* out) {
    KALPORIN_SHARED(int, slots, [32]);
    const unsigned lane = threadIdx.x;
    const unsigned half = lane < 16 ? 0x0000ffffu : 0xffff0000u;
    slots[lane] = static_cast<int>(lane) * 3;
    __syncwarp(half);
    out[lane] = slots[lane ^ 15];
}

TEST_F(SimtVote, SyncwarpOrdersSharedMemoryWithinItsMask) {
    int out[32];
    KALPORIN_LAUNCH(1, 32, 0, 0, half_warp_exchange_kernel)(out);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << kalporin_emu_last_fault();
    for (int lane = 0; lane < 32; ++lane) EXPECT_EQ(out[lane], (lane ^ 15) * 3) << lane;
}

}  // namespace simt_vote_test
