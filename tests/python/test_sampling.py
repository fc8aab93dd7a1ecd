"""Seeded sampling of one row: the CPU references against an independent model, the GPU
samplers and the decode step against the references (every token inside the truncated
support, the disagreement rate bounded) and against the target frequencies, the window
growth, and the exact tail walk over the emulated device's weights."""

import numpy as np
import pytest

import _kalporin
from cuda_runtime import address, count_waits
from sampling_model import SEED_U_ONE, cpu_sample, device_order, device_weights, draw, running_sums, scaled
from sampling_model import seed_uniform, support

RNG = np.random.default_rng(12)
SEEDS = [0, 1, 2**64 - 1, SEED_U_ONE, 977, 123456789]
CPU = {"topp": _kalporin.sample_topp_cpu, "topk": _kalporin.sample_topk_cpu, "minp": _kalporin.sample_minp_cpu}
STAGED = {"topp": _kalporin.sample_topp, "topk": _kalporin.sample_topk, "minp": _kalporin.sample_minp}


DECODE_IDS = np.array([0, 3, 3, 5], np.int64)


def decode_support(x, p, t):
    """The decode step penalises each distinct id once (penalty 2), then samples with top-p."""
    return support("topp", _kalporin.repetition_penalty_cpu(x, np.unique(DECODE_IDS).tolist(), 2.0), p, t)


def staged(kind, x, param, t, seed):
    if kind == "decode":
        return _kalporin.decode_step(x, DECODE_IDS, 2.0, param, t, seed)
    return STAGED[kind](x, param, t, seed)


def launch(kind, x, param, t, seed, stream=0):
    n = len(x)
    if kind == "decode":
        return _kalporin.decode_step_launch(address(x), address(DECODE_IDS), n, len(DECODE_IDS), 2.0, param, t, seed)
    if kind == "topp":
        return _kalporin.sample_topp_launch(address(x), n, param, t, seed, stream)
    if kind == "topk":
        return _kalporin.sample_topk_launch(address(x), n, param, t, seed, stream)
    return _kalporin.sample_minp_launch(address(x), n, param, t, seed, stream)


def test_seed_with_u_one_is_what_the_model_says():
    assert seed_uniform(SEED_U_ONE) == np.float32(1.0)
    assert seed_uniform(0) < 1.0


# ---- CPU references against the model ----


def rows_for_references():
    yield "ties", np.array([1.0, 3.0, 3.0, -2.0, 3.0], np.float32)
    yield "signed-zeros", np.array([-0.0, -1.0, 0.0, -3.0], np.float32)
    yield "random", (RNG.standard_normal(300) * 2).astype(np.float32)
    yield "flat", np.zeros(64, np.float32)


@pytest.mark.parametrize("name,row", list(rows_for_references()), ids=lambda v: v if isinstance(v, str) else "")
@pytest.mark.parametrize("kind,param", [("topp", 0.9), ("topp", 1.0), ("topk", 1), ("topk", 3), ("topk", 1000),
                                        ("minp", 0.05), ("minp", 1.0)])
@pytest.mark.parametrize("t", [0.5, 1.0, 2.0])
def test_cpu_references_equal_the_model(name, row, kind, param, t):
    for seed in SEEDS:
        assert CPU[kind](row, param, t, seed) == cpu_sample(kind, row, param, t, seed), f"seed {seed}"


def test_cpu_reference_edge_cases():
    ties = np.array([1.0, 3.0, 3.0], np.float32)
    assert all(_kalporin.sample_topk_cpu(ties, 1, 1.0, s) == 1 for s in SEEDS)
    assert all(CPU[k](np.array([5.0], np.float32), 0.5 if k != "topk" else 1, 1.0, s) == 0 for k in CPU for s in SEEDS)
    # +0 at index 2, -0 at index 0: equal for the reference, so index 0 comes first.
    zeros = np.array([-0.0, -50.0, 0.0], np.float32)
    assert _kalporin.sample_topk_cpu(zeros, 1, 1.0, 3) == 0


# ---- GPU against the references ----

# (n, kind, param, t, number of seeds): many seeds on small rows, few on large ones.
GPU_CASES = [
    (1, "topp", 0.5, 1.0, 4), (1, "topk", 50, 1.0, 4), (1, "minp", 1.0, 1.0, 4),
    (64, "decode", 0.9, 1.0, 20), (1025, "decode", 0.9, 0.5, 10), (4096, "decode", 0.95, 2.0, 6),
    (64, "topp", 0.9, 0.5, 40), (64, "topk", 50, 2.0, 40), (64, "minp", 0.1, 1.0, 40), (64, "topp", 1.0, 1.0, 20),
    (1024, "topp", 0.9, 1.0, 20), (1024, "topk", 1, 1.0, 10), (1024, "minp", 0.05, 2.0, 20),
    (1025, "topp", 0.95, 2.0, 20), (1025, "topk", 2000, 1.0, 10), (1025, "minp", 1.0, 1.0, 10),
    (4096, "topp", 0.9, 2.0, 8), (4096, "topk", 50, 0.5, 8), (4096, "minp", 0.02, 2.0, 8),
    (2**15, "topp", 0.99, 2.0, 3), (2**15, "topk", 1000, 1.0, 3), (2**15, "minp", 0.01, 2.0, 3),
]

_disagreements = []


@pytest.mark.parametrize("n,kind,param,t,seeds", GPU_CASES)
def test_gpu_tokens_lie_in_the_support(n, kind, param, t, seeds):
    x = (RNG.standard_normal(n) * 2).astype(np.float32)
    x[RNG.integers(0, n, max(1, n // 8))] = x.max()  # ties at the top
    if n > 6:
        x[:2] = [0.0, -0.0]
    allowed = decode_support(x, param, t) if kind == "decode" else support(kind, x, param, t)
    for i, seed in enumerate(RNG.integers(0, 2**63, seeds).tolist() + [SEED_U_ONE]):
        token = (staged if i % 2 else launch)(kind, x, param, t, seed)
        assert token in allowed, f"seed {seed}: token {token} outside the support"
        if kind == "decode":
            seeds_array = np.array([seed], np.uint64).view(np.int64)
            ids = np.unique(DECODE_IDS)
            reference = _kalporin.decode_step_batched_cpu(
                x.reshape(1, n), 1, n, ids, np.array([0, len(ids)]), 2.0, param, t, seeds_array
            )[0]
        else:
            reference = CPU[kind](x, param, t, seed)
        _disagreements.append(token != reference)


def test_disagreement_rate_with_the_cpu_is_small():
    # The device weighs with a fast exponential and orders +0 above -0, so a draw near a
    # boundary may pick a neighbour; the rate is printed for the record.
    if not _disagreements:
        pytest.skip("runs after the GPU cases")
    rate = sum(_disagreements) / len(_disagreements)
    print(f"GPU/CPU disagreement: {sum(_disagreements)} of {len(_disagreements)} draws ({rate:.2%})")
    assert rate <= 0.05


@pytest.mark.parametrize("kind,param", [("topk", 7), ("minp", 0.2)])
def test_topk_and_minp_repeat_exactly(kind, param):
    x = (RNG.standard_normal(5000) * 3).astype(np.float32)
    tokens = {launch(kind, x, param, 1.0, 99) for _ in range(3)}
    assert len(tokens) == 1


# ---- Frequencies ----

FREQ_LOGITS = np.log(np.array([0.3, 0.2, 0.15, 0.1, 0.08, 0.06, 0.05, 0.03, 0.02, 0.01], np.float32))


@pytest.mark.parametrize("kind,param,kept", [("topp", 0.8, 5), ("topk", 6, 6), ("minp", 0.2, 6)])
def test_token_frequencies_follow_the_truncated_softmax(kind, param, kept):
    draws = 3000
    counts = np.zeros(len(FREQ_LOGITS))
    for seed in range(draws):
        counts[launch(kind, FREQ_LOGITS, param, 1.0, seed * 7919 + 1)] += 1
    p = np.exp(FREQ_LOGITS.astype(np.float64))[:kept]
    expected = draws * p / p.sum()
    assert counts[kept:].sum() == 0
    chi2 = ((counts[:kept] - expected) ** 2 / expected).sum()
    df = kept - 1
    assert chi2 < df + 6 * np.sqrt(2 * df), f"chi-square {chi2:.1f} with {df} degrees of freedom"


# ---- Window growth ----


def attempts(emu, call):
    """Number of device waits (attempts) of a launcher call."""
    return count_waits(emu, call, "cudaDeviceSynchronize")


def growth_row(head, tail, tail_logit, n=2**15):
    x = np.full(n, -np.inf, np.float32)
    x[:head] = 0.0
    x[head : head + tail] = tail_logit
    return x


@pytest.mark.parametrize(
    "x,expected",
    [
        (growth_row(100, 0, 0.0), 1),  # the nucleus lies in the first window (fused kernel)
        (growth_row(3000, 0, 0.0), 2),  # 1024 -> 8192
        (growth_row(1100, 30000, np.log(0.1)), 3),  # 1024 -> 8192 -> n: the tail is thinner than the window
    ],
    ids=["one", "two", "three-to-n"],
)
def test_topp_window_grows_until_the_nucleus_is_covered(emu, x, expected):
    count, token = attempts(emu, lambda: launch("topp", x, 0.9, 1.0, 5))
    assert count == expected
    assert token in support("topp", x, 0.9, 1.0)
    assert token == launch("topp", x, 0.9, 1.0, 5)


def test_minp_window_grows_with_the_row_total(emu):
    x = growth_row(5000, 0, 0.0)
    count, token = attempts(emu, lambda: launch("minp", x, 0.5, 1.0, 8))
    assert count == 3  # the first window misses, then one wait for the row total, then 8192
    assert token < 5000


@pytest.mark.parametrize("m", list(range(31, 66)) + [262_147])
def test_tail_draw_equals_a_plain_walk_over_the_device_weights(emu, m):
    # Top-k keeps its whole window of m = k keys; m = 262,147 needs two groups per checkpoint.
    n = m if m > 1000 else 2000
    x = (RNG.standard_normal(n) * 0.5).astype(np.float32)
    s = scaled(x, 1.0)
    order = device_order(s)[:m]
    w = device_weights(s, order)
    mass = running_sums(w)[-1]
    for seed in ([3, SEED_U_ONE] if m > 1000 else [3, 17, SEED_U_ONE]):
        assert launch("topk", x, m, 1.0, seed) == order[draw(w, m, mass, seed)]


# ---- Decode step ----


def decode(x, ids, penalty, p=0.9, t=1.0, seed=0):
    ids = np.asarray(ids, np.int64)
    return _kalporin.decode_step_launch(address(x), address(ids), len(x), len(ids), penalty, p, t, seed)


def test_decode_step_without_penalty_is_top_p_sampling(emu):
    # Blocks in a fixed order: the row total (an atomic float sum over three blocks) is then the
    # same in every call, so the top-p cut is too.
    emu.kalporin_emu_set_worker_threads(1)
    x = (RNG.standard_normal(3000) * 2).astype(np.float32)
    for seed in [1, 2, 3]:
        expected = launch("topp", x, 0.9, 1.5, seed)
        assert decode(x, [], 2.0, 0.9, 1.5, seed) == expected
        assert decode(x, [4, 5], 1.0, 0.9, 1.5, seed) == expected
        assert _kalporin.decode_step(x, np.zeros(0, np.int64), 2.0, 0.9, 1.5, seed) == expected


def test_repeated_ids_penalise_once():
    x = np.array([3.0, 2.9, -1.0, 2.95], np.float32)
    once = _kalporin.repetition_penalty_cpu(x, [0], 1.5)
    for seed in range(20):
        assert decode(x, [0, 0, 0], 1.5, 0.95, 1.0, seed) == launch("topp", once, 0.95, 1.0, seed)


def test_penalty_bitmap_survives_window_growth(emu):
    # The nucleus needs a second window (3000 equal values); ids in the first window are
    # penalised hard and must stay out in the second attempt too.
    x = growth_row(3000, 0, 0.0, n=2**14)
    ids = np.arange(0, 3000, 2)
    count, token = attempts(emu, lambda: decode(x, ids, 1e6, 0.9, 1.0, 11))
    assert count == 2 and token % 2 == 1 and token < 3000


@pytest.mark.parametrize("bad", [[-65], [-1], [2048], [64 * 33], [2**32 + 5]])
def test_decode_step_skips_ids_outside_the_row(bad):
    # A peaked row: without the skip, id -65 set a bit before the bitmap (in SelArgs.count).
    x = np.full(2048, -5.0, np.float32)
    x[7] = 5.0
    for seed in range(5):
        assert decode(x, bad + [7], 2.0, 0.9, 1.0, seed) == decode(x, [7], 2.0, 0.9, 1.0, seed)


def test_non_finite_rows_end_at_the_whole_row():
    # A NaN row total: the top-p window grows straight to n; a tiny min_p: likewise.
    x = (RNG.standard_normal(4096)).astype(np.float32)
    x[3000] = np.inf
    assert 0 <= launch("topp", x, 0.9, 1.0, 1) < 4096
    assert 0 <= decode(x, [1], 2.0, 0.9, 1.0, 1) < 4096
    y = (RNG.standard_normal(4096) * 0.1).astype(np.float32)
    assert launch("minp", y, 1e-45, 1.0, 2) in support("minp", y, 1e-45, 1.0)
