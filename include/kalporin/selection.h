// Host side of the selection pipeline shared by top-k / top-p selection and the samplers: the
// key-capacity and blocks-per-row rules, the process-wide selection workspace, the pinned
// argument ring, the graph cache with its private capture stream, and the launch sequences.
#pragma once

#include <cstddef>
#include <functional>

#include "kalporin/kalporin.h"
#include "kalporin/selection_layout.h"

namespace kalporin {

// Largest window (k, or a sampler's m) a run supports: P = 2^30 is the largest power of two
// that a 32-bit signed P holds.
constexpr long long kMaxSelectionWindow = 1LL << 30;

// P: 1 for count <= 1, else the smallest power of two >= count, doubled in 64 bits. A count
// above 2^30 raises std::invalid_argument "selection window must be at most 2^30 keys".
int key_capacity(long long count);

// 1 for n <= 1024, 1024 for n > 2^20, else ceil(n / 1024).
int blocks_per_row(int n);

// Blocks for `items` at `per_block` each: at least 1, at most `cap`.
unsigned grid_of(long long items, long long per_block, long long cap);

// The device address of a workspace of at least words + 270 words (header included), grown
// synchronously (allocated, zeroed, the old buffer released) when it is smaller. Raises
// "selection workspace alloc failed: ..." or "selection workspace zeroing failed: ..."; the
// previous buffer then stays in force.
unsigned long long* acquire_selection_workspace(std::size_t words);

// Marks the current workspace as recorded into a caller's CUDA graph: a later growth keeps it
// allocated (never freed) instead of releasing it under the caller's graph.
void keep_workspace_for_caller_graph();

// Stages the five SelArgs values in the next slot of the pinned 32-slot ring and copies them
// to device_dst on stream, waiting only when that slot's previous copy has not run yet.
void upload_sel_args(cudaStream_t stream, SelArgs* device_dst, const float* x, float* vals, long long* idxs,
                     int* count, float p);

// Cache key of a captured selection graph: the shape and the workspace address (P and the
// argument record's address follow from k and the address).
struct SelectGraphKey {
    int n;
    int k;
    int has_p;
    unsigned long long workspace;

    bool operator<(const SelectGraphKey& o) const;
};

// The cached executable graph of `key`, or a new one recorded by `record` on the private
// capture stream, instantiated and cached (the 64th entry flushes the cache on a miss).
cudaGraphExec_t get_or_capture_graph(const SelectGraphKey& key, const std::function<void(cudaStream_t)>& record);

// The eight radix rounds (7 .. 0) and the finalize of one row, leaving the k-th largest key
// as the threshold in the header. Launches only: the caller checks them.
void enqueue_radix_search(const SelArgs* args, unsigned long long* ws, int n, int k, float inv_t, PenCtx pen,
                          cudaStream_t stream);

// One launch for a window k <= 1024: emit, then the last block sorts the window and finishes
// by `mode` (EmitFinishMode). Not checked.
void enqueue_emit_finish(const SelArgs* args, unsigned long long* ws, int n, int k, float inv_t,
                         unsigned long long seed, int mode, PenCtx pen, cudaStream_t stream);

// The emit alone (the k keys at or above the threshold into keys_a), for windows above 1024.
// Not checked: a failure shows at the next check.
void enqueue_emit(const SelArgs* args, unsigned long long* ws, int n, int k, float inv_t, PenCtx pen,
                  cudaStream_t stream);

// Sorts the `count` emitted keys of keys_a (single-row workspace `ws`, capacity P) and returns
// the buffer holding them in descending order, padded with the pad key to P.
unsigned long long* sort_selected(unsigned long long* ws, int count, int P, cudaStream_t stream);

// Enqueues one selection (header clear, radix rounds, finalize, emit, sort, outputs, count) on
// stream; with host_args (recording into a caller's capture) a kernel writes the record first.
void select_pipeline(SelArgs* args, unsigned long long* ws, int n, int k, int P, bool has_p, cudaStream_t stream,
                     const SelArgs* host_args, PenCtx pen);

// Top-k (p = 0, null count) or top-p (k = n) selection of n >= 1 values, 1 <= k <= n: recorded
// into the caller's capture when the stream is capturing, else a cached graph replayed after
// the arguments are uploaded. Nothing is awaited.
void select_common(const float* x, float* vals, long long* idxs, int* count, int n, int k, float p,
                   unsigned long stream);

}  // namespace kalporin
