// What the host and the kernels of token selection and sampling agree on: the device argument
// records (SelArgs, PenCtx, PenCtxB), the search states, and where every region of the
// process-wide selection workspace lies (positions in 64-bit words from the buffer's start).
// Plain C++ with no device code, so host sources and kernel sources both include it.
#pragma once

#include <cstddef>

namespace kalporin {

// The device record of one single-row run, written whole (40 bytes) by the host's argument
// ring or by set_args_kernel. Kernels read the row and output addresses and p only from here,
// so one captured graph serves every call of the same shape.
struct SelArgs {
    const float* x;    // the input row
    float* vals;       // selected values, descending; null when not wanted
    long long* idxs;   // selected indices; null when not wanted
    int* count;        // top-p nucleus size; null when not wanted
    float p;           // top-p mass; 0 for top-k and the top-k / min-p samplers
    int padding;       // never read
};
static_assert(sizeof(SelArgs) == 40, "the host uploads SelArgs as one 40-byte block");

// Repetition penalty of the single-row key-building kernels: bit (id & 63) of word (id >> 6)
// set for each penalised id. Disabled contexts never read the bitmap.
struct PenCtx {
    const unsigned long long* bitmap;
    float penalty;
    int enabled;
};
static_assert(sizeof(PenCtx) == 16, "PenCtx is passed by value as 16 bytes");

// The batched form: row r's bitmap starts at word r * words_per_row.
struct PenCtxB {
    const unsigned long long* bitmaps;
    float penalty;
    int enabled;
    int words_per_row;
    int padding;
};
static_assert(sizeof(PenCtxB) == 24, "PenCtxB is passed by value as 24 bytes");

constexpr PenCtx kNoPenalty{nullptr, 1.0f, 0};
constexpr PenCtxB kNoPenaltyBatched{nullptr, 1.0f, 0, 0, 0};

// How emit_finish_kernel ends: selection outputs and the top-p count, or a fused top-p draw.
enum EmitFinishMode : int {
    kEmitFinishSelect = 0,
    kEmitFinishSample = 1,
};

// Progress of a radix search (header word `state`).
enum SelectState : unsigned long long {
    kSearching = 0,       // rounds still narrow the prefix
    kBucketSmall = 1,     // the wanted key's bucket holds at most 1024 keys: the finalize sorts it
    kThresholdFinal = 2,  // `prefix` holds the threshold key
};

// Words of the SelectionHeader (the first 270 words of a single-row workspace and of every
// row area of a batched pass). Words marked 32-bit use the low half (first four bytes).
namespace hdr {
constexpr int histogram = 0;       // 256 per-digit key counts of the current round
constexpr int ticket = 256;        // last-block ticket of rounds, finalize and emit-and-finish
constexpr int emit_count = 257;    // keys above the threshold placed so far
constexpr int tie_count = 258;     // threshold-equal keys claimed so far
constexpr int prefix = 259;        // key prefix found so far; the threshold key after the finalize
constexpr int remaining = 260;     // 1-based rank of the wanted key among the prefix's keys
constexpr int state = 261;         // SelectState
constexpr int gather_count = 262;  // keys the finalize matched
constexpr int result = 263;        // 32-bit: sampled token, -1 while none
constexpr int max_key = 264;       // largest order_bits of the row
constexpr int total_mass = 265;    // float: softmax weight of the whole row
constexpr int window_mass = 266;   // float: weight of a window that missed
constexpr int stop_round = 267;    // round (7..0) in which the prefix was last extended
constexpr int argmax_best = 268;   // largest key of an argmax run
constexpr int argmax_ticket = 269; // 32-bit: argmax block ticket
constexpr int words = 270;
}  // namespace hdr

constexpr int kSelectBlock = 256;          // threads per block of every selection kernel
constexpr int kMaxBlocksPerRow = 1024;     // cap of blocks_per_row
constexpr int kElementsPerBlockStep = 1024;  // blocks_per_row grows one block per 1024 elements
constexpr int kFinalizeCapacity = 1024;    // keys the finalize gathers and sorts in one block
constexpr int kFusedWindowMax = 1024;      // largest window of the one-launch emit-and-finish
constexpr int kSortChunk = 1024;           // keys per chunk of the window sort
constexpr int kMergeTile = 256;            // output keys per tile of a merge level
constexpr int kMaxToppPartials = 1024;     // partial sums of the large-window nucleus count
constexpr unsigned long long kPadKey = 0;  // sorts below every real key

// Single-row layout, in words; P is the key capacity of the run.
constexpr long long kFinalizeOffset = hdr::words;                        // 270 .. 1293
constexpr long long kKeysAOffset = kFinalizeOffset + kFinalizeCapacity;  // 1294
constexpr long long keys_b_offset(long long P) { return kKeysAOffset + P; }
constexpr long long topp_partials_offset(long long P) { return kKeysAOffset + 2 * P; }
constexpr long long sel_args_offset(long long P) { return topp_partials_offset(P) + kMaxToppPartials / 2; }
constexpr long long decode_bitmap_offset(long long P) { return sel_args_offset(P) + 5; }

// Words a single-row run needs beyond the header (through the end of sel_args_slot).
constexpr long long single_row_request(long long P) { return decode_bitmap_offset(P) - hdr::words; }

// Batched layout: one row area (header, finalize buffer, keys_a, keys_b) per row.
constexpr long long row_stride(long long P) { return kKeysAOffset + 2 * P; }

// Rows of one batched pass: every per-row grid holds at most 32 * 1024 blocks.
constexpr int batch_chunk_rows = 32;

// Where the regions of one batched pass of R rows (key capacity P) lie, in words from the
// workspace base, all in 64-bit arithmetic (R * row_stride passes 2^31 once P reaches 2^26):
// the R row areas, then, for the batched decode step only, the rows' penalty bitmaps (W words
// each), the pass's `ids` (one int64 per word) and R + 1 int32 offsets (two per word), then
// the BatchTail arrays.
struct BatchLayout {
    long long stride;       // words of one row area; row r's area at r * stride
    long long bitmaps;      // R * W words
    long long ids;          // `count` words
    long long offsets;      // ceil((R + 1) / 2) words
    long long seeds;        // R u64
    long long tokens;       // R int64
    long long window_mass;  // K = ceil(R / 2) words of floats
    long long total;        // K
    long long active;       // K words of int32 flags
    long long words;        // the pass's request to acquire_selection_workspace
};

constexpr BatchLayout batch_layout(long long R, long long P, long long W, long long count, bool with_ids) {
    const long long K = (R + 1) / 2;
    BatchLayout l{};
    l.stride = row_stride(P);
    l.bitmaps = R * l.stride;
    l.ids = l.bitmaps + (with_ids ? R * W : 0);
    l.offsets = l.ids + (with_ids ? count : 0);
    l.seeds = l.offsets + (with_ids ? (R + 2) / 2 : 0);
    l.tokens = l.seeds + R;
    l.window_mass = l.tokens + R;
    l.total = l.window_mass + K;
    l.active = l.total + K;
    l.words = l.active + K;
    return l;
}

static_assert(batch_layout(32, 1, 0, 0, false).words == 32 * 1296 + 2 * 32 + 3 * 16 &&
                  batch_layout(3, 1, 2, 5, true).words == 3 * 1296 + 3 * 2 + 5 + 2 + 2 * 3 + 3 * 2,
              "batched pass: R * row_stride + 2R + 3K words, plus R * W + ids + ceil((R + 1) / 2) with ids");
static_assert(batch_layout(32, 1LL << 26, 0, 0, false).bitmaps == 32 * ((1LL << 27) + 1294),
              "the row areas of a pass may hold more than 2^31 words");

// The per-row results and flags of a batched pass (the BatchTail), as device pointers.
struct BatchTail {
    unsigned long long* seeds;  // the rows' seeds
    long long* tokens;          // sampled token of each row, -1 while none
    float* window_mass;         // a row's window weight sum when its window missed
    float* total;               // a row's total softmax weight
    int* active;                // nonzero while the row still needs a token
};

inline BatchTail batch_tail(unsigned long long* base, const BatchLayout& l) {
    return BatchTail{base + l.seeds, reinterpret_cast<long long*>(base + l.tokens),
                     reinterpret_cast<float*>(base + l.window_mass), reinterpret_cast<float*>(base + l.total),
                     reinterpret_cast<int*>(base + l.active)};
}

static_assert(sel_args_offset(1) == 1808 && single_row_request(1) == 1543 && decode_bitmap_offset(1) == 1813,
              "single-row layout: SelArgs at 2P + 1806, request 2P + 1541");

}  // namespace kalporin
