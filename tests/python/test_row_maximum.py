"""The row maximum that top-p sampling, the decode steps (single-row and batched) and argmax
reduce across lanes, warps and blocks: rows whose decisive value sits in every lane of a warp,
in every warp of a block and in every block of a multi-block row, with an answer known exactly.

The row holds two finite values, the rest -inf: the top one and, one lane away from the start of
the row (seen by any warp reduction), a second one of relative weight 0.8. Top-p with p = 0.5
keeps the top one alone (0.5 * 1.8 < 1), so every seed must draw it. A maximum that misses the
top one's lane is the second value: the total relative to it is 1.25 + 1, the need 1.125 exceeds
the top one's weight, both are kept, and a seed with u > 0.6 draws the second one (1.8 u > 1)."""

import numpy as np
import pytest

import _kalporin as K
from cuda_runtime import address
from sampling_model import seeds_with_u_above

TOP = np.float32(5.0)
SECOND = np.float32(TOP + np.float32(np.log(0.8)))
SECOND_AT = 1  # lane 1 of warp 0 of block 0
PENALISED = np.array([2], np.int64)  # a -inf entry: the decode steps take their penalised path
SEEDS = seeds_with_u_above(0.6, 3)


def decisive_positions(n):
    """Lane L (0..31) of warp L % 8 of block part L % 3 (blocks walk the row with a stride of
    blocks_per_row * 256, so with n > 1024 the parts are different blocks), then positions in a
    later stride of the walk and the last element."""
    positions = [256 * (lane % 3) + 32 * (lane % 8) + lane for lane in range(32)]
    return [i for i in positions + [1535, 2999] if i < n - 1] + [n - 1]


def row(n, top_at):
    x = np.full(n, -np.inf, np.float32)
    x[SECOND_AT] = SECOND
    x[top_at] = TOP
    return x


def single(path, x, seed):
    n = len(x)
    if path == "topp":
        return K.sample_topp_launch(address(x), n, 0.5, 1.0, seed)
    return K.decode_step_launch(address(x), address(PENALISED), n, len(PENALISED), 2.0, 0.5, 1.0, seed)


def batched(path, x, seeds):
    rows, n = x.shape
    if path == "topp_batched":
        return K.sample_topp_batched_launch(address(x), rows, n, 0.5, 1.0, seeds)
    ids = np.tile(PENALISED, rows)
    offs = np.arange(rows + 1, dtype=np.int64) * len(PENALISED)
    return K.decode_step_batched_launch(address(x), rows, n, ids, offs, 2.0, 0.5, 1.0, seeds)


# n = 3000: three blocks per row and the fused window of 1024 keys; n = 1000: one block, the
# whole row as the window (sort path and tail).
@pytest.mark.parametrize(
    "path,n",
    [("topp", 3000), ("topp", 1000), ("decode", 3000), ("topp_batched", 3000), ("decode_batched", 1000),
     ("argmax", 3000)],
)
def test_the_decisive_value_is_found_in_every_lane_warp_and_block(emu, path, n):
    # emu: the launchers are given host arrays, which are device memory on the emulated device.
    positions = decisive_positions(n)
    rows = np.stack([row(n, i) for i in positions])
    if path == "argmax":
        got = [K.argmax(x) for x in rows]
    elif path.endswith("batched"):
        # Two chunks of rows (32 + the rest), each row with its own seed.
        seeds = np.array([SEEDS[r % len(SEEDS)] for r in range(len(positions))], np.uint64).view(np.int64)
        got = batched(path, rows, seeds).tolist()
    else:
        got = [single(path, x, SEEDS[r % len(SEEDS)]) for r, x in enumerate(rows)]
    missed = [(i, token) for i, token in zip(positions, got) if token != i]
    assert not missed, f"(position of the maximum, token drawn) {missed}"
