"""The direction of the decode steps' repetition penalty in the keys they sample from: a
penalised value v > 0 becomes v / penalty, any other v becomes v * penalty, before the
temperature. Each row has two finite values near its top, far above the rest; after the penalty
one leads the other by at least 5, so top-p with p = 0.5 keeps one token and every seed must
draw it. Applied in the wrong direction, the penalty puts the other token in front. The launchers
are given host arrays, which are device memory on the emulated device (the `emu` fixture)."""

import numpy as np
import pytest

import _kalporin as K
from cuda_runtime import address
from sampling_model import SEED_U_ONE

A, B = 700, 2100  # in different blocks of a row of 3000 (three blocks per row)
FLOOR = -100.0
SEEDS = [0, 1, 977, 2**64 - 1, SEED_U_ONE]

# (name, value at A, value at B, penalty, temperature, penalised ids, the token every seed draws)
CASES = [
    ("negative-top-falls-below", -10.0, -15.0, 2.0, 1.0, [A], B),  # -20 < -15
    ("positive-top-falls-below", 10.0, 7.0, 2.0, 0.5, [A], B),  # 5 < 7
    ("negative-runner-up-stays-below", -10.0, -12.0, 2.0, 1.0, [B, 5], A),  # -24 < -10
    ("penalty-below-one-lifts-a-negative", -10.0, -7.0, 0.5, 1.0, [A], A),  # -5 > -7
    ("penalty-below-one-lifts-a-positive", 4.0, 6.0, 0.25, 1.0, [A, 5], A),  # 16 > 6
]


def row(n, a, b):
    x = np.full(n, FLOOR, np.float32)
    x[A % n], x[B % n] = a, b
    return x


def ids_of(n, penalised):
    return np.array([i % n for i in penalised], np.int64)


@pytest.mark.parametrize("n", [64, 3000])  # the whole row as the window; radix rounds and the fused window
def test_single_row_decode_step_penalises_in_the_right_direction(emu, n):
    for name, a, b, penalty, t, penalised, expected in CASES:
        x, ids = row(n, a, b), ids_of(n, penalised)
        tokens = [K.decode_step_launch(address(x), address(ids), n, len(ids), penalty, 0.5, t, seed) for seed in SEEDS]
        assert tokens == [expected % n] * len(SEEDS), name


@pytest.mark.parametrize("n", [64, 3000])
def test_batched_decode_step_penalises_in_the_right_direction(emu, n):
    # One row per case, each row with its own ids; one penalty and temperature per call.
    for penalty, t in sorted({(c[3], c[4]) for c in CASES}):
        cases = [c for c in CASES if (c[3], c[4]) == (penalty, t)]
        x = np.stack([row(n, a, b) for _, a, b, _, _, _, _ in cases])
        per_row = [ids_of(n, c[5]) for c in cases]
        ids = np.concatenate(per_row)
        offs = np.cumsum([0] + [len(i) for i in per_row]).astype(np.int64)
        expected = [c[6] % n for c in cases]
        for seed in SEEDS:
            seeds = np.array([seed] * len(cases), np.uint64).view(np.int64)
            got = K.decode_step_batched_launch(address(x), len(cases), n, ids, offs, penalty, 0.5, t, seeds)
            assert got.tolist() == expected, [c[0] for c in cases]
            # The CPU reference applies the same rule to the same rows.
            assert K.decode_step_batched_cpu(x, len(cases), n, ids, offs, penalty, 0.5, t, seeds).tolist() == expected
