"""The selection window at its edge: rows whose k-th key falls inside a run of tied values, with k
at the key capacity P of the workspace (so that one slot past the window is the next region,
keys_b), and a guard around the window in the workspace itself. After each run the emitted window
(keys_a, in any order but with the threshold key in its last slot) must be exactly the k largest
keys, every slot of keys_a past the window and every slot of keys_b must still hold what they
held before, and the outputs (values and indices, or the drawn token) must be exact.

The workspace is the module's process-wide device buffer; on the emulated device the test finds
it among the live allocations (cuda_runtime.find_held_buffer), recognised by the window a first
identical call left in it, and reads and writes it as host memory."""

import numpy as np
import pytest

import _kalporin as K
from cuda_runtime import address, device_words, find_held_buffer, synchronize
from sampling_model import SEED_U_ONE, order_keys

RNG = np.random.default_rng(20)
# Words of a single-row workspace and of every batched row area (include/kalporin/selection_layout.h).
PREFIX, REMAINING = 259, 260  # header: the threshold key after the search, and its rank
KEYS_A = 1294
DECOY = 0x5EED0000DEC04BAD  # what the guarded words hold before the run (single-row runs)


def key_capacity(k):
    return 1 << (k - 1).bit_length()


def edge_tied_row(n, k, dominant):
    """n distinct values in steps of 1/8, with the values at ranks k - 4 .. k + 4 (0-based) made
    equal to the one at rank k - 1: the window's edge lies inside a run of nine ties, broken by
    index. With `dominant`, the largest value is raised by 100 so that top-p with p = 0.5
    keeps it alone."""
    x = RNG.permutation(n).astype(np.float32) / 8
    order = np.argsort(-x, kind="stable")
    x[order[max(k - 4, 0) : k + 5]] = x[order[k - 1]]
    if dominant:
        x[order[0]] += 100
    return x


def window(x, k):
    """The k largest order keys, descending."""
    return np.sort(order_keys(x))[::-1][:k]


def run(emu, kind, rows, k, seed):
    """One call of `kind` on `rows` (R x n), finished on the device; returns its outputs."""
    R, n = rows.shape
    if kind.endswith("batched"):
        seeds = np.array([seed] * R, np.uint64).view(np.int64)
        return K.sample_topp_batched_launch(address(rows), R, n, 0.5, 1.0, seeds).tolist()
    x = rows[0]
    if kind == "sample_topp":
        return [K.sample_topp_launch(address(x), n, 0.5, 1.0, seed)]
    vals, idxs = np.zeros(k, np.float32), np.zeros(k, np.int64)
    if kind == "topk":
        K.topk_launch(address(x), address(vals), address(idxs), n, k)
    else:
        count = np.zeros(1, np.int32)
        K.topp_select_launch(address(x), address(vals), address(idxs), n, 0.5, address(count))
    assert synchronize(emu) == 0  # the selection launchers only enqueue
    return vals, idxs


# (kind, rows, n, k): k = P = 1 and k = P = 1024 over three blocks per row; k = 600 < P = 1024 in
# one block (keys_a[600:1024] guarded too); top-p selection takes the whole row (k = n = P, every
# key at its own index); the samplers' first window of 1024 keys (the fused draw), one row and two.
CASES = [
    ("topk", 1, 3000, 1),
    ("topk", 1, 3000, 1024),
    ("topk", 1, 700, 600),
    ("topp_select", 1, 1024, 1024),
    ("sample_topp", 1, 3000, 1024),
    ("sample_topp_batched", 2, 3000, 1024),
]


@pytest.mark.parametrize("kind,R,n,k", CASES)
def test_window_is_exact_and_nothing_around_it_is_written(emu, kind, R, n, k):
    P = key_capacity(k)
    sampling = kind.startswith("sample")
    rows = np.stack([edge_tied_row(n, k, sampling) for _ in range(R)])
    wanted = [window(x, k) for x in rows]
    stride = KEYS_A + 2 * P  # one batched row area; a single-row workspace up to the end of keys_b
    # What the call leaves in the (first row's) workspace: the threshold key with rank 1 in the
    # header; with k = n no search runs and key i is at slot i.
    left = {PREFIX: wanted[0][-1], REMAINING: 1} if k < n else {KEYS_A + i: order_keys(rows[0])[i] for i in (0, n - 1)}

    run(emu, kind, rows, k, 1)  # the workspace is large enough for this call from here on
    ws = find_held_buffer(emu, 8 * R * stride, left)
    assert ws is not None, "no workspace holds what the call just left"
    words = device_words(ws, R * stride).reshape(R, stride)
    batched = kind.endswith("batched")
    if not batched:
        words[:, KEYS_A:] = DECOY
    guard = 0 if batched else DECOY  # a batched pass clears its row areas first

    out = run(emu, kind, rows, k, SEED_U_ONE)

    for r in range(R):
        emitted = words[r, KEYS_A : KEYS_A + k]
        if k < n:
            assert sorted(emitted.tolist()) == sorted(wanted[r].tolist()), f"row {r}: not the window"
            assert emitted[-1] == wanted[r][-1], f"row {r}: the threshold key is not in the last slot"
        else:
            np.testing.assert_array_equal(emitted, order_keys(rows[r]))
    changed = np.nonzero(words[:, KEYS_A + k :] != np.uint64(guard))
    assert changed[0].size == 0, f"written past the window: (row, word after it) {list(zip(*changed))[:4]}"
    if sampling:
        assert out == [int(np.argmax(x)) for x in rows]
    else:
        vals, idxs = out
        want_idx = (~wanted[0] & 0xFFFFFFFF).astype(np.int64)
        np.testing.assert_array_equal(idxs, want_idx)
        np.testing.assert_array_equal(vals, rows[0][want_idx])
