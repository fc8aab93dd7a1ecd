"""Batched seeded sampling on the GPU: every row's token against the single-row launcher (or
its truncated support where the row total is an unordered atomic sum), the chunks of 32 rows,
the passes with a window shared by the rows that still miss, the batched decode step, one
launch per step for all rows, every argument check in its order, every CUDA failure text and
no device memory left by a failing staged call."""

import numpy as np
import pytest

import _kalporin as K
from cuda_runtime import ERROR_LAUNCH_FAILURE, ERROR_MEMORY_ALLOCATION, address, count_waits, error_string
from cuda_runtime import fail_next, launch_count, live_allocations
from sampling_model import SEED_U_ONE, support

RNG = np.random.default_rng(13)
PENALTY = 2.0


def useed(s):
    return int(s) % 2**64


def batched(kind, form, x, param, seeds, t=1.0, ids=None, offs=None):
    """One batched call; form is "staged" or "launch"."""
    rows, n = x.shape
    seeds = np.asarray(seeds, np.int64)
    if kind == "decode":
        if form == "staged":
            return K.decode_step_batched(x, rows, n, ids, offs, PENALTY, param, t, seeds)
        return K.decode_step_batched_launch(address(x), rows, n, ids, offs, PENALTY, param, t, seeds)
    staged = {"topp": K.sample_topp_batched, "topk": K.sample_topk_batched, "minp": K.sample_minp_batched}
    launch = {
        "topp": K.sample_topp_batched_launch,
        "topk": K.sample_topk_batched_launch,
        "minp": K.sample_minp_batched_launch,
    }
    if form == "staged":
        return staged[kind](x, rows, n, param, t, seeds)
    return launch[kind](address(x), rows, n, param, t, seeds)


def single(kind, row, param, seed, t=1.0, ids=None):
    """The single-row launcher's token for one row."""
    n = len(row)
    if kind == "decode":
        ids = np.ascontiguousarray(ids, np.int64)
        return K.decode_step_launch(address(row), address(ids), n, len(ids), PENALTY, param, t, seed)
    launch = {"topp": K.sample_topp_launch, "topk": K.sample_topk_launch, "minp": K.sample_minp_launch}
    return launch[kind](address(row), n, param, t, seed)


def decode_ids(rows, n):
    """Ids per row (row 1 without any), with repeats."""
    per_row = [[] if r == 1 else RNG.integers(0, n, 3).tolist() * 2 for r in range(rows)]
    offs = np.cumsum([0] + [len(ids) for ids in per_row]).astype(np.int64)
    return per_row, np.array(sum(per_row, []), np.int64), offs


def logits(rows, n):
    x = (RNG.standard_normal((rows, n)) * 2).astype(np.float32)
    x[:, RNG.integers(0, n, max(1, n // 16))] = x.max()  # ties at the top
    return x


def row_support(kind, row, param, t, ids):
    if kind == "decode":
        row = K.repetition_penalty_cpu(row, sorted(set(ids)), PENALTY)
        kind = "topp"
    return support(kind, row, param, t)


# (kind, param, n, t): top-k and min-p equal the single-row launcher at any n; top-p and the
# decode step for n <= 1024 (one block per row: the row total is the same in every call).
CASES = [
    ("topp", 0.9, 1, 1.0), ("topp", 0.9, 300, 0.7), ("topp", 1.0, 1024, 1.0), ("topp", 0.95, 5000, 2.0),
    ("topk", 1, 300, 1.0), ("topk", 40, 5000, 0.7), ("topk", 3000, 2500, 1.0), ("topk", 8, 3, 1.0),
    ("minp", 1.0, 1, 1.0), ("minp", 0.1, 300, 1.0), ("minp", 0.02, 5000, 2.0),
    ("decode", 0.9, 64, 1.0), ("decode", 0.8, 1024, 0.5), ("decode", 0.9, 3000, 1.0),
]

_disagreements = []


def cpu_reference(kind, x, param, t, seeds, ids, offs):
    rows, n = x.shape
    if kind == "decode":
        return K.decode_step_batched_cpu(x, rows, n, ids, offs, PENALTY, param, t, seeds)
    cpu = {"topp": K.sample_topp_batched_cpu, "topk": K.sample_topk_batched_cpu, "minp": K.sample_minp_batched_cpu}
    return cpu[kind](x, rows, n, param, t, seeds)


@pytest.mark.parametrize("kind,param,n,t", CASES)
@pytest.mark.parametrize("form", ["staged", "launch"])
def test_each_row_is_the_single_row_draw(kind, param, n, t, form):
    rows = 3
    x = logits(rows, n)
    seeds = np.array(RNG.integers(0, 2**63, rows - 1).tolist() + [-1], np.int64)  # -1 is 2^64 - 1
    per_row, ids, offs = decode_ids(rows, n)
    tokens = batched(kind, form, x, param, seeds, t, ids, offs)
    assert tokens.dtype == np.int64 and tokens.shape == (rows,)
    exact = kind in ("topk", "minp") or n <= 1024
    for r in range(rows):
        if exact:
            assert tokens[r] == single(kind, x[r], param, useed(seeds[r]), t, per_row[r]), f"row {r}"
        else:
            assert tokens[r] in row_support(kind, x[r], param, t, per_row[r]), f"row {r}"
    cpu = cpu_reference(kind, x, param, t, seeds, ids, offs)
    _disagreements.extend((tokens != cpu).tolist())


def test_disagreement_rate_with_the_cpu_is_small():
    # As for the single-row samplers: a fast exponential and +0 above -0 on the device.
    if not _disagreements:
        pytest.skip("runs after the row cases")
    rate = sum(_disagreements) / len(_disagreements)
    print(f"batched GPU/CPU disagreement: {sum(_disagreements)} of {len(_disagreements)} draws ({rate:.2%})")
    assert rate <= 0.1


# ---- Chunks of 32 rows ----


@pytest.mark.parametrize("kind,param", [("topp", 0.9), ("topk", 5), ("minp", 0.2)])
def test_thirty_three_rows_run_two_chunks_in_row_order(kind, param):
    x = logits(33, 40)
    seeds = np.arange(33, dtype=np.int64) * 7919 + 3
    tokens = batched(kind, "launch", x, param, seeds)
    assert tokens.tolist() == [single(kind, x[r], param, useed(seeds[r])) for r in range(33)]


def test_decode_offsets_are_rebased_at_the_chunk_boundary():
    # Rows 0-31 hold 100 ids; row 32's own id (its peak, penalised hard) starts at offs[32] = 100.
    n, rows = 64, 33
    x = logits(rows, n)
    x[32] = 0.0
    x[32, 7] = 20.0
    per_row = [[(r * 5 + j) % n for j in range(4 if r < 4 else 3)] for r in range(32)] + [[7]]
    offs = np.cumsum([0] + [len(i) for i in per_row]).astype(np.int64)
    assert offs[32] == 100
    ids = np.array(sum(per_row, []), np.int64)
    seeds = np.arange(rows, dtype=np.int64)
    tokens = K.decode_step_batched_launch(address(x), rows, n, ids, offs, 1e6, 0.9, 1.0, seeds)
    assert tokens[32] != 7
    assert tokens.tolist() == [K.decode_step(x[r], np.array(per_row[r], np.int64), 1e6, 0.9, 1.0, r)
                               for r in range(rows)]


@pytest.mark.parametrize("kind,param,n", [("topp", 0.9, 64), ("topp", 0.9, 1500), ("topk", 4, 1500),
                                          ("minp", 0.3, 200), ("decode", 0.9, 1500)])
def test_each_step_is_one_launch_for_all_rows_of_a_chunk(emu, kind, param, n):
    def launches(rows):
        x = logits(rows, n)
        x[:, :2] = 30.0  # every row draws in the first pass
        _, ids, offs = decode_ids(rows, n)
        before = launch_count(emu)
        batched(kind, "launch", x, param, np.arange(rows), 1.0, ids, offs)
        return launch_count(emu) - before

    one = launches(1)
    assert launches(32) == one
    assert launches(33) == 2 * one


def test_zero_rows_make_no_cuda_call(emu):
    before = (launch_count(emu), live_allocations(emu))
    for name in ("cudaMalloc", "cudaMemcpy", "cudaMemcpyAsync", "cudaStreamSynchronize", "cudaDeviceSynchronize"):
        fail_next(emu, name, 1, ERROR_LAUNCH_FAILURE)
    empty = np.zeros(0, np.int64)
    results = [
        K.sample_topp_batched(np.zeros((0, 5), np.float32), 0, 5, 0.5, seeds=empty),
        K.sample_topk_batched(np.zeros((0, 5), np.float32), 0, 5, 3, seeds=empty),
        K.decode_step_batched(np.zeros((0, 5), np.float32), 0, 5, empty, np.zeros(1, np.int64), seeds=empty),
        K.sample_minp_batched_launch(0, 0, 5, 0.5, seeds=empty),
        K.decode_step_batched_launch(0, 0, 5, empty, np.zeros(1, np.int64), seeds=empty),
    ]
    assert all(r.dtype == np.int64 and r.shape == (0,) for r in results)
    assert (launch_count(emu), live_allocations(emu)) == before


# ---- Passes over a growing window, n well above 1024 ----


def flat_row(n, head, value=0.0):
    row = np.full(n, -np.inf, np.float32)
    row[:head] = value
    return row


def passes(emu, call):
    return count_waits(emu, call, "cudaStreamSynchronize")


@pytest.mark.parametrize("kind,param", [("topp", 0.9), ("minp", 0.5), ("decode", 0.9)])
def test_a_row_drawn_in_the_first_pass_keeps_its_token(emu, kind, param):
    n = 8192
    peaked = np.zeros(n, np.float32)
    peaked[777] = 50.0  # token 777 for every seed, in the first window
    x = np.stack([peaked, flat_row(n, 3000)])  # the second row misses the first window
    seeds = np.array([4, 5], np.int64)
    ids, offs = np.array([1], np.int64), np.array([0, 1, 1], np.int64)
    count, tokens = passes(emu, lambda: batched(kind, "launch", x, param, seeds, 1.0, ids, offs))
    assert count >= 2
    assert tokens[0] == 777
    assert tokens[1] == single(kind, x[1], param, 5, 1.0, [] if kind == "decode" else None)


@pytest.mark.parametrize("kind,param", [("topp", 0.9), ("minp", 0.5)])
def test_the_widest_missing_row_sets_the_next_window_for_all(emu, kind, param):
    # Alone, the narrow row's second window (8192) covers it; the wide row needs the whole row.
    # Together both finish in the second pass: the pair costs the wide row's launches.
    n = 2**15
    wide, narrow = flat_row(n, 20000), flat_row(n, 1500)
    seeds = np.array([1, 2], np.int64)

    def launches(x):
        before = launch_count(emu)
        count, tokens = passes(emu, lambda: batched(kind, "launch", x, param, seeds[: len(x)]))
        return count, launch_count(emu) - before, tokens

    count_wide, alone, _ = launches(wide[None])
    count_pair, together, tokens = launches(np.stack([narrow, wide]))
    assert count_pair == count_wide == 2 + (kind == "minp")  # min-p waits once more, for the totals
    assert together == alone
    assert tokens[0] in support(kind, narrow, param, 1.0) and tokens[1] in support(kind, wide, param, 1.0)


def test_non_finite_totals_and_tiny_min_p_grow_to_the_whole_row():
    # A row holding +inf has a NaN total; a tiny min_p a candidate far above n. The next window
    # is then n (decided in double), without an undefined conversion.
    n = 4096
    x = (RNG.standard_normal((2, n))).astype(np.float32)
    x[0, 3000] = np.inf
    seeds = np.array([1, 2], np.int64)
    ids, offs = np.array([3], np.int64), np.array([0, 1, 1], np.int64)
    for kind in ("topp", "decode"):
        tokens = batched(kind, "launch", x, 0.9, seeds, 1.0, ids, offs)
        assert 0 <= tokens[0] < n and tokens[1] in row_support(kind, x[1], 0.9, 1.0, [])
    y = (RNG.standard_normal((2, n)) * 0.1).astype(np.float32)
    tokens = batched("minp", "launch", y, 1e-45, seeds)
    assert all(tokens[r] in support("minp", y[r], 1e-45, 1.0) for r in range(2))


# ---- Decode step ----


def test_decode_penalises_each_distinct_id_once():
    x = np.array([[3.0, 2.9, -1.0, 2.95], [1.0, 2.0, 2.0, -3.0]], np.float32)
    ids, offs = np.array([0, 0, 0, 3, 3], np.int64), np.array([0, 3, 5], np.int64)
    once = np.stack([K.repetition_penalty_cpu(x[0], [0], 1.5), K.repetition_penalty_cpu(x[1], [3], 1.5)])
    for seed in range(10):
        seeds = np.array([seed, seed + 50], np.int64)
        expected = K.sample_topp_batched_launch(address(once), 2, 4, 0.95, 1.0, seeds)
        assert K.decode_step_batched_launch(address(x), 2, 4, ids, offs, 1.5, 0.95, 1.0, seeds).tolist() == \
            expected.tolist()


def test_decode_without_ids_or_penalty_is_top_p_sampling():
    x = logits(3, 900)
    seeds = np.array([11, 12, 13], np.int64)
    expected = K.sample_topp_batched_launch(address(x), 3, 900, 0.9, 0.8, seeds).tolist()
    no_ids = K.decode_step_batched_launch(address(x), 3, 900, np.zeros(0, np.int64), np.zeros(4, np.int64), 2.0,
                                          0.9, 0.8, seeds)
    penalty_one = K.decode_step_batched(x, 3, 900, np.array([1, 2, 3]), np.array([0, 1, 2, 3]), 1.0, 0.9, 0.8,
                                        seeds)
    assert no_ids.tolist() == expected and penalty_one.tolist() == expected


# ---- Argument checks ----

X2 = np.zeros((2, 3), np.float32)
S2 = np.array([1, 2], np.int64)
IDS = np.array([0, 1, 2], np.int64)
OFFS = np.array([0, 1, 3], np.int64)
E = np.zeros(0, np.int64)


def offs(*values):
    return np.array(values, np.int64)


# (call, exception, text)
ARGUMENT_ERRORS = [
    # staged samplers: check_logits, parameter, t, seeds
    (lambda: K.sample_topp_batched(X2[0], 1, 3, 0.5, seeds=S2), ValueError, "logits must be 2-D"),
    (lambda: K.sample_topp_batched(X2, -1, 0, 2.0, seeds=S2), ValueError, "rows must be >= 0"),
    (lambda: K.sample_topk_batched(np.zeros((3, 0)), 3, 0, 0, seeds=S2), ValueError, "sample of empty logits"),
    (lambda: K.sample_minp_batched(X2, 2, 4, 2.0, seeds=S2), ValueError, "logits shape must be [rows, n]"),
    (lambda: K.sample_topp_batched(X2, 2, 3, float("nan"), 0.0, S2[:1]), ValueError, "p must be in (0, 1]"),
    (lambda: K.sample_topk_batched(X2, 2, 3, 0, 0.0, S2[:1]), ValueError, "k must be >= 1"),
    (lambda: K.sample_minp_batched(X2, 2, 3, 1.0000001, seeds=S2), ValueError, "min_p must be in (0, 1]"),
    (lambda: K.sample_topp_batched(X2, 2, 3, 0.5, float("nan"), S2[:1]), ValueError, "temperature must be > 0"),
    (lambda: K.sample_topk_batched(X2, 2, 3, 1, seeds=S2[:1]), ValueError, "seeds must have one entry per row"),
    (lambda: K.sample_topp_batched(np.zeros((0, 5)), 0, 5, 0.5, seeds=S2[:1]), ValueError,
     "seeds must have one entry per row"),
    # float32 zeros pass the binding and fail in the entry
    (lambda: K.sample_topp_batched(X2, 2, 3, 0.5, 1e-50, S2), ValueError, "temperature must be > 0"),
    (lambda: K.sample_minp_batched(X2, 2, 3, 1e-50, seeds=S2), ValueError, "min_p must be in (0, 1]"),
    (lambda: K.sample_topp_batched(X2, 2, 3, 0.5, seeds=np.array([1.5, 2.5])), TypeError, None),
    # launch samplers: rows, then n, then parameter, t, seeds
    (lambda: K.sample_topp_batched_launch(0, -1, 0, 2.0, seeds=S2), ValueError, "rows must be >= 0"),
    (lambda: K.sample_topp_batched_launch(0, 0, 0, 2.0, seeds=S2), ValueError, "sample of empty logits"),
    (lambda: K.sample_topk_batched_launch(0, 2, 3, 0, 0.0, S2[:1]), ValueError, "k must be >= 1"),
    (lambda: K.sample_minp_batched_launch(0, 2, 3, 0.0, 0.0, S2[:1]), ValueError, "min_p must be in (0, 1]"),
    (lambda: K.sample_topp_batched_launch(0, 2, 3, 1.0, 0.0, S2[:1]), ValueError, "temperature must be > 0"),
    (lambda: K.sample_topk_batched_launch(0, 2, 3, 1, seeds=S2[:1]), ValueError, "seeds must have one entry per row"),
    (lambda: K.sample_topp_batched_launch(-1, 2, 3, 1.0, seeds=S2), OverflowError, None),
    (lambda: K.sample_topp_batched_launch(0, 2, 3, 1.0, seeds=S2, stream=-1), TypeError, None),
    # staged decode step: check_logits, sampled ids, penalty, p, t, seeds
    (lambda: K.decode_step_batched(X2[0], 2, 3, IDS, OFFS, seeds=S2), ValueError, "logits must be 2-D"),
    (lambda: K.decode_step_batched(X2, 2, 4, IDS, OFFS, seeds=S2), ValueError, "logits shape must be [rows, n]"),
    (lambda: K.decode_step_batched(X2, 2, 3, IDS, offs(0, 3), 0.0, 2.0, 0.0, S2[:1]), ValueError,
     "sampled_ids offsets must have rows + 1 entries"),
    (lambda: K.decode_step_batched(X2, 2, 3, IDS, offs(1, 2, 3), 0.0, seeds=S2), ValueError,
     "sampled_ids offsets must start at 0 and end at its length"),
    (lambda: K.decode_step_batched(X2, 2, 3, IDS, offs(0, 1, 3).reshape(1, 3), 0.0, seeds=S2), IndexError,
     "index dimension mismatch: 1 (ndim = 2)"),
    (lambda: K.decode_step_batched(X2, 2, 3, IDS, offs(0, 5, 2), seeds=S2), ValueError,
     "sampled_ids offsets must start at 0 and end at its length"),
    (lambda: K.decode_step_batched(X2, 2, 3, offs(0), offs(0, 2, 1), seeds=S2), ValueError,
     "sampled_ids offsets must be non-decreasing"),
    (lambda: K.decode_step_batched(np.zeros((3, 3)), 3, 3, IDS, offs(0, 3, 1, 3), seeds=offs(1, 2, 3)),
     ValueError, "sampled_ids offsets must be non-decreasing"),
    (lambda: K.decode_step_batched(X2, 2, 3, offs(0, 3, 1), OFFS, 0.0, seeds=S2), ValueError,
     "sampled_ids entries must be in [0, vocab)"),
    (lambda: K.decode_step_batched(X2, 2, 3, IDS, OFFS, float("nan"), 0.0, seeds=S2), ValueError,
     "penalty must be > 0"),
    (lambda: K.decode_step_batched(X2, 2, 3, IDS, OFFS, 1.0, 0.0, 0.0, S2), ValueError, "p must be in (0, 1]"),
    (lambda: K.decode_step_batched(X2, 2, 3, IDS, OFFS, 1.0, 0.5, 0.0, S2[:1]), ValueError,
     "temperature must be > 0"),
    (lambda: K.decode_step_batched(X2, 2, 3, IDS, OFFS, 1.0, 0.5, 1.0, S2[:1]), ValueError,
     "seeds must have one entry per row"),
    (lambda: K.decode_step_batched(X2, 2, 3, IDS, OFFS, 1e-50, seeds=S2), ValueError, "penalty must be > 0"),
    # launch decode step: rows and n (the samplers' text), then as the staged form
    (lambda: K.decode_step_batched_launch(0, -1, 0, IDS, offs(0), seeds=S2), ValueError, "rows must be >= 0"),
    (lambda: K.decode_step_batched_launch(0, 2, 0, IDS, offs(0), seeds=S2), ValueError, "sample of empty logits"),
    (lambda: K.decode_step_batched_launch(0, 2, 3, IDS, offs(0, 2, 1, 3), 0.0, seeds=S2), ValueError,
     "sampled_ids offsets must have rows + 1 entries"),
    (lambda: K.decode_step_batched_launch(0, 2, 3, IDS, offs(0, 2, 1), seeds=S2), ValueError,
     "sampled_ids offsets must start at 0 and end at its length"),
    (lambda: K.decode_step_batched_launch(0, 0, 3, E, np.array(0), seeds=E), IndexError,
     "index dimension mismatch: 1 (ndim = 0)"),
    (lambda: K.decode_step_batched_launch(0, 2, 3, IDS, OFFS, 0.0, seeds=S2), ValueError, "penalty must be > 0"),
    (lambda: K.decode_step_batched_launch(0, 2, 3, IDS, OFFS, 1.0, 2.0, seeds=S2), ValueError,
     "p must be in (0, 1]"),
    (lambda: K.decode_step_batched_launch(0, 2, 3, IDS, OFFS, 1.0, 0.5, -1.0, S2), ValueError,
     "temperature must be > 0"),
    (lambda: K.decode_step_batched_launch(0, 2, 3, IDS, OFFS, seeds=E), ValueError,
     "seeds must have one entry per row"),
    (lambda: K.decode_step_batched_launch(2**64, 2, 3, IDS, OFFS, seeds=S2), OverflowError, None),
]


@pytest.mark.parametrize("call,error,text", ARGUMENT_ERRORS)
def test_argument_errors_in_order(call, error, text):
    with pytest.raises(error) as info:
        call()
    if text is not None:
        assert str(info.value) == text


# ---- CUDA failures ----

ROW64 = np.linspace(-3, 3, 64, dtype=np.float32)
ROW2000 = np.linspace(-3, 3, 2000, dtype=np.float32)
FLAT = np.zeros(5000, np.float32)  # misses its first window of 1024 equal values


def run(kind, row):
    x = np.stack([row, row[::-1].copy()])
    ids, offs = np.array([1, 2], np.int64), np.array([0, 1, 2], np.int64)
    param = {"topp": 0.9, "topk": 5, "minp": 0.5, "decode": 0.9}[kind]
    return batched(kind, "launch", x, param, [3, 4], 1.0, ids, offs)


# (kind, row, injected function, calls let through, message; a text ending in ": " is followed
# by the CUDA error string)
CUDA_FAILURES = [
    ("topp", ROW64, "cudaMemcpyAsync", 0, "batch args upload failed: "),
    ("topp", ROW64, "cudaMemcpyAsync", 1, "batch args upload failed: "),
    ("decode", ROW64, "cudaMemcpyAsync", 2, "batch decode args upload failed: "),
    ("decode", ROW64, "cudaMemcpyAsync", 3, "batch decode args upload failed: "),
    ("topp", ROW64, "cudaLaunchKernel", 0, "batch mass launch: "),  # the preset, seen at the next check
    ("topp", ROW64, "cudaMemsetAsync", 0, "batch mass launch: "),
    ("topp", ROW64, "cudaLaunchKernel", 6, "batch tail launch: "),
    # A radix round that fails to launch leaves the rounds after it and the finalize to run on an
    # unfinished search: they must stay within their buffers until the check reports it.
    ("topp", ROW2000, "cudaLaunchKernel", 3, "batch selection launch: "),
    ("topp", ROW2000, "cudaLaunchKernel", 8, "batch selection launch: "),
    ("topp", ROW2000, "cudaLaunchKernel", 6, "batch selection launch: "),
    ("topp", ROW2000, "cudaLaunchKernel", 12, "batch emit+finish launch: "),
    ("topk", ROW64, "cudaLaunchKernel", 9, "batch selection launch: "),
    ("topk", ROW64, "cudaLaunchKernel", 11, "batch tail launch: "),
    ("minp", ROW64, "cudaLaunchKernel", 4, "batch tail launch: "),
    ("minp", FLAT, "cudaLaunchKernel", 15, "batch mass launch: "),
    ("decode", ROW64, "cudaLaunchKernel", 1, "batch decode mass launch: "),  # the bitmap
    ("decode", ROW64, "cudaLaunchKernel", 7, "batch decode tail launch: "),
    ("decode", ROW2000, "cudaLaunchKernel", 10, "batch decode selection launch: "),
    ("decode", ROW2000, "cudaLaunchKernel", 12, "batch decode mass launch: "),
    ("decode", ROW2000, "cudaLaunchKernel", 13, "batch decode emit+finish launch: "),
    ("topp", ROW64, "cudaStreamSynchronize", 0, "batch sampling failed: "),
    ("topk", ROW64, "cudaStreamSynchronize", 0, "batch top-k failed: "),
    ("minp", ROW64, "cudaStreamSynchronize", 0, "batch sampling failed: "),
    ("minp", FLAT, "cudaStreamSynchronize", 1, "batch mass failed: "),
    ("decode", ROW64, "cudaStreamSynchronize", 0, "batch decode failed: "),
    ("topp", ROW64, "cudaMemcpy", 0, "batch token readback failed"),
    ("topk", ROW64, "cudaMemcpy", 0, "batch token readback failed"),
    ("decode", ROW64, "cudaMemcpy", 0, "batch decode readback failed"),
    ("topp", FLAT, "cudaMemcpy", 1, "batch cum readback failed"),
    ("topp", FLAT, "cudaMemcpy", 2, "batch total readback failed"),
    ("minp", FLAT, "cudaMemcpy", 1, "batch cum readback failed"),
    ("minp", FLAT, "cudaMemcpy", 2, "batch total readback failed"),
    ("decode", FLAT, "cudaMemcpy", 1, "batch decode cum readback failed"),
    ("decode", FLAT, "cudaMemcpy", 2, "batch decode total readback failed"),
]


@pytest.mark.parametrize("kind,row,function,skip,message", CUDA_FAILURES,
                         ids=lambda v: v if isinstance(v, (str, int)) else None)
def test_cuda_failure_texts(emu, kind, row, function, skip, message):
    expected = run(kind, row)  # the workspace exists; the failure is this call's own
    fail_next(emu, function, 1, ERROR_LAUNCH_FAILURE, skip=skip)
    with pytest.raises(RuntimeError) as info:
        run(kind, row)
    if message.endswith(": "):
        message += error_string(emu, ERROR_LAUNCH_FAILURE)
    assert str(info.value) == message
    if kind in ("topk", "minp") or len(row) <= 1024:
        assert run(kind, row).tolist() == expected.tolist()  # nothing stale
    else:
        run(kind, row)


STAGED = [
    (lambda: K.sample_topp_batched(np.stack([ROW64, ROW64]), 2, 64, 0.9, seeds=S2), "sample topp batched kernel"),
    (lambda: K.sample_topk_batched(np.stack([ROW64, ROW64]), 2, 64, 5, seeds=S2), "sample topk batched kernel"),
    (lambda: K.sample_minp_batched(np.stack([ROW64, ROW64]), 2, 64, 0.5, seeds=S2), "sample minp batched kernel"),
    (lambda: K.decode_step_batched(np.stack([ROW64, ROW64]), 2, 64, IDS, OFFS, 2.0, seeds=S2),
     "decode step batched kernel"),
]


@pytest.mark.parametrize("call,sync_text", STAGED)
@pytest.mark.parametrize("function,skip,prefix", [
    ("cudaMalloc", 0, "cudaMalloc failed: "),
    ("cudaMemcpy", 0, "H2D copy failed: "),
    ("cudaMemcpyAsync", 0, None),  # inside the entry
    ("cudaDeviceSynchronize", 0, " failed: "),
])
def test_staged_failures_free_their_buffers(emu, call, sync_text, function, skip, prefix):
    call()
    before = live_allocations(emu)
    fail_next(emu, function, 1, ERROR_MEMORY_ALLOCATION, skip=skip)
    with pytest.raises(RuntimeError) as info:
        call()
    oom = error_string(emu, ERROR_MEMORY_ALLOCATION)
    if prefix is None:
        assert str(info.value).endswith("args upload failed: " + oom)
    elif prefix.startswith(" "):
        assert str(info.value) == sync_text + prefix + oom
    else:
        assert str(info.value) == prefix + oom
    assert live_allocations(emu) == before
