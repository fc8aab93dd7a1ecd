// The warp intrinsics' work, run once per completed group by kalporin_emu_warp_collective.
// Shuffles follow PTX shfl.sync: the width selects a segment mask (32 - width), lane
// operands are taken modulo 32, and a source outside the segment rules gives the caller's own value.
#include <cstdio>

#include "kalporin_device/emu/simt.h"

namespace kalporin_emu {

// Intrinsic names, passed as `op` into messages such as the one check_shuffle_width builds.
const char op_shfl_idx[] = "__shfl_sync";
const char op_shfl_up[] = "__shfl_up_sync";
const char op_shfl_down[] = "__shfl_down_sync";
const char op_shfl_xor[] = "__shfl_xor_sync";
const char op_ballot[] = "__ballot_sync";
const char op_all[] = "__all_sync";
const char op_any[] = "__any_sync";
const char op_match_any[] = "__match_any_sync";
const char op_match_all[] = "__match_all_sync";
const char op_syncwarp[] = "__syncwarp";

namespace {

// Source lane of `lane` for a shuffle, as shfl.sync computes it.
unsigned shuffle_source(const ShufflePayload& p, unsigned lane) {
    // Example: width 8 gives 24 (binary 11000), so the top two lane bits pick one of four 8-lane
    // segments. Width 32 gives 0, a single segment.
    const int segment = 32 - p.width;              // lane bits that select the segment
    const int b = p.lane_operand & 31;
    // Up shifts are bounded below by the segment's first lane, and the other modes above by its
    // last lane.
    const int clamp = p.mode == ShuffleMode::up ? 0 : 31;
    const int l = static_cast<int>(lane);
    // Example: width 8, lane 13 in down mode gives 8 | 7 = 15. In up mode it gives 8, which acts
    // as the lower bound.
    const int max_lane = (l & segment) | (clamp & ~segment);
    const int min_lane = l & segment;
    int j = l;
    bool inside = true;
    switch (p.mode) {
        // Example: width 8, lane 9, delta 3 gives j = 6, which is below 8, so lane 9 keeps its own
        // value.
        case ShuffleMode::up: j = l - b; inside = j >= max_lane; break;
        case ShuffleMode::down: j = l + b; inside = j <= max_lane; break;
        // Example: width 8, lane 13 xor 4 gives 9, which is inside. Lane 3 xor 16 gives 19, which
        // is above 7, so lane 3 keeps its own value.
        case ShuffleMode::bfly: j = l ^ b; inside = j <= max_lane; break;
        // Example: width 8, lane 20, operand 13 gives 16 | 5 = 21. The result always stays within
        // the lane's segment.
        case ShuffleMode::idx: j = min_lane | (b & ~segment & 31); inside = j <= max_lane; break;
    }
    return static_cast<unsigned>(inside ? j : l);
}

}  // namespace

void check_shuffle_width(const char* op, int width) {
    // A power of two has exactly one bit set, so width & (width - 1) is zero only for 1, 2, 4, 8,
    // 16 and 32.
    if (width < 1 || width > 32 || (width & (width - 1)) != 0) {
        char what[96];
        std::snprintf(what, sizeof what, "%s with width %d, which is not a power of two in [1, 32]", op, width);
        kalporin_emu_fault(what);
    }
}

void shuffle_group(void* const payloads[32], std::uint32_t mask) {
    // rest &= rest - 1 clears the lowest set bit and ctz gives its lane, so only lanes in the mask
    // are visited.
    for (std::uint32_t rest = mask; rest != 0; rest &= rest - 1) {
        const unsigned lane = __builtin_ctz(rest);
        auto& p = *static_cast<ShufflePayload*>(payloads[lane]);
        // Each lane reads others' `value` and writes only its own `result`, so the order of lanes
        // does not change any answer.
        const unsigned source = shuffle_source(p, lane);
        // Reading a lane outside the group is undefined on the GPU: make it loud.
        p.result = ((mask >> source) & 1u) != 0 ? static_cast<const ShufflePayload*>(payloads[source])->value
                                                 : ~std::uint64_t{0};
    }
}

void vote_group(void* const payloads[32], std::uint32_t mask) {
    // Lanes outside the mask add no bit, whatever their slot holds.
    std::uint32_t ballot = 0;
    for (std::uint32_t rest = mask; rest != 0; rest &= rest - 1) {
        const unsigned lane = __builtin_ctz(rest);
        if (static_cast<const VotePayload*>(payloads[lane])->predicate != 0) ballot |= 1u << lane;
    }
    for (std::uint32_t rest = mask; rest != 0; rest &= rest - 1) {
        static_cast<VotePayload*>(payloads[__builtin_ctz(rest)])->result = ballot;
    }
}

// Example: lanes 0, 1 and 2 holding 5, 7 and 5 under mask 0b111 give lanes 0 and 2 the result
// 0b101 and lane 1 the result 0b010.
void match_any_group(void* const payloads[32], std::uint32_t mask) {
    for (std::uint32_t rest = mask; rest != 0; rest &= rest - 1) {
        auto& p = *static_cast<MatchPayload*>(payloads[__builtin_ctz(rest)]);
        std::uint32_t same = 0;
        for (std::uint32_t other = mask; other != 0; other &= other - 1) {
            const unsigned lane = __builtin_ctz(other);
            if (static_cast<const MatchPayload*>(payloads[lane])->value == p.value) same |= 1u << lane;
        }
        p.result = same;
    }
}

void match_all_group(void* const payloads[32], std::uint32_t mask) {
    // __builtin_ctz needs a nonzero argument, so this relies on the group mask having at least one
    // lane.
    const std::uint64_t first = static_cast<const MatchPayload*>(payloads[__builtin_ctz(mask)])->value;
    bool equal = true;
    for (std::uint32_t rest = mask; rest != 0; rest &= rest - 1) {
        equal = equal && static_cast<const MatchPayload*>(payloads[__builtin_ctz(rest)])->value == first;
    }
    for (std::uint32_t rest = mask; rest != 0; rest &= rest - 1) {
        auto& p = *static_cast<MatchPayload*>(payloads[__builtin_ctz(rest)]);
        // If every lane matches, each lane gets the whole mask; otherwise each lane gets 0.
        p.result = equal ? mask : 0;
        p.all_equal = equal ? 1 : 0;
    }
}

// Used for __syncwarp, where nothing is exchanged and completing the group is the whole effect.
void no_op_group(void* const[32], std::uint32_t) {}

}  // namespace kalporin_emu
