"""Decode attention over a contiguous cache: the CPU reference against float64 NumPy; the
single-pass and split paths of every element type against both; the split planning, the
process-wide workspace cache (sharing, allocation failures, graph capture); every error text."""

import itertools
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _kalporin
from attention_data import TYPES, check_forms, launcher, numpy_decode, to_type, widen
from cuda_runtime import (
    ERROR_LAUNCH_FAILURE,
    ERROR_MEMORY_ALLOCATION,
    address,
    begin_capture,
    end_capture,
    error_string,
    fail_next,
    last_kernel_name,
    launch_count,
    live_allocation_bytes,
    live_allocations,
    replay,
    stream_create,
    stream_destroy,
)

SINGLE = "attn_decode_kernel"
SPLIT = "attn_split_kernel"
MERGE = "attn_reduce_kernel"
HUGE_ROW = 200

# The workspace cache lives as long as the process and is keyed by (batch * hkv, splits, group,
# dim): a test that must meet a key for the first time takes its dim from here. The accuracy
# table uses dims 4, 128 and 512 only.
_fresh_dim = itertools.count(132, 4)


def workspace_bytes(batch, hq, splits, dim):
    n = batch * hq * splits
    return 8 * n + 4 * n * dim


def decode_inputs(batch, hq, hkv, t_seq, dim, seed=7):
    """Random q, k, v; key row HUGE_ROW of kv head c is 8 times query head c * G, so that head
    meets one score far above the others in the middle of its keys."""
    rng = np.random.default_rng(seed)
    q = rng.standard_normal((batch, hq, dim)).astype(np.float32)
    k = rng.standard_normal((batch, hkv, t_seq, dim)).astype(np.float32)
    v = rng.standard_normal((batch, hkv, t_seq, dim)).astype(np.float32)
    if t_seq > HUGE_ROW:
        k[:, :, HUGE_ROW, :] = 8 * q[:, :: hq // hkv, :]
    return q, k, v


def run_launch(dtype, q, k, v, lens, batch, hq, hkv, t_seq, dim, stream=0):
    """The raw launcher of `dtype` on inputs rounded to that type; returns (output as float32,
    the float32 values of q, k, v it saw). The output has a guard tail that must stay."""
    (qd, qf), (kd, kf), (vd, vf) = (to_type(a, dtype) for a in (q, k, v))
    n = batch * hq * dim
    out = np.full(n + 8, 0x7F7F, np.uint16) if dtype != "float" else np.full(n + 8, np.nan, np.float32)
    out[n:] = 3
    lens_arg = None if lens is None else address(lens)
    launcher("attention_decode_launch", dtype)(address(qd), address(kd), address(vd), lens_arg, address(out),
                                               batch, hq, hkv, t_seq, dim, stream)
    assert (out[n:] == 3).all(), "written past out"
    return widen(out[:n], dtype).reshape(batch, hq, dim), (qf, kf, vf)


# ---- Results: both paths, every type, against the CPU reference and float64 NumPy ----


@pytest.mark.parametrize("dim", [4, 128, 512])
@pytest.mark.parametrize("group", [1, 2, 3, 4, 8, 16])
@pytest.mark.parametrize("dtype", list(TYPES))
@pytest.mark.parametrize("lens_kind", ["mixed", "none"])
def test_decode_matches_reference_and_numpy(emu, dtype, group, dim, lens_kind):
    # batch 4 over one kv head and 520 rows: three 256-row ranges for the split group sizes,
    # the single-pass kernel for G = 3. Mixed lens: no row, one row, all rows, 300 rows.
    batch, hkv, t_seq = 4, 1, 520
    hq = group * hkv
    q, k, v = decode_inputs(batch, hq, hkv, t_seq, dim)
    lens = np.array([0, 1, t_seq, 300], np.int32) if lens_kind == "mixed" else None
    got, (qf, kf, vf) = run_launch(dtype, q, k, v, lens, batch, hq, hkv, t_seq, dim)
    assert (SINGLE if group == 3 else MERGE) in last_kernel_name(emu)

    expected = numpy_decode(qf, kf, vf, lens)
    cpu = _kalporin.attention_decode_cpu(qf, kf, vf, lens, batch, hq, hkv, t_seq, dim)
    np.testing.assert_allclose(cpu, expected, rtol=2e-5, atol=2e-5)
    tol = TYPES[dtype][1]
    np.testing.assert_allclose(got, expected, rtol=tol, atol=tol)
    if dtype == "float":
        np.testing.assert_allclose(got, cpu, rtol=2e-5, atol=2e-5)
        staged = _kalporin.attention_decode(q, k, v, lens, batch, hq, hkv, t_seq, dim)
        np.testing.assert_array_equal(staged, got)
    if lens_kind == "mixed":
        assert (got[0] == 0).all() and (cpu[0] == 0).all()
        # One row: weight exactly 1, the value row itself on every path.
        row0 = np.broadcast_to(vf[1, :, 0][np.arange(hq) // group], (hq, dim))
        np.testing.assert_array_equal(got[1], row0)
        np.testing.assert_array_equal(cpu[1], row0)


# A lane holds one four-element group of a row up to dim 128, two up to 256, four above: dims on
# both sides of each step, where a lane holding one group too few would drop the row's last
# groups. batch 3 over one kv head: a workspace key that no other test meets.
@pytest.mark.parametrize("dim", [124, 128, 132, 252, 256, 260, 508])
@pytest.mark.parametrize("group,path", [(1, MERGE), (3, SINGLE), (16, MERGE)])
@pytest.mark.parametrize("dtype", ["float", "fp16"])
def test_head_dims_on_both_sides_of_each_lane_group_step(emu, dtype, dim, group, path):
    batch, hkv, t_seq = 3, 1, 520
    hq = group * hkv
    q, k, v = decode_inputs(batch, hq, hkv, t_seq, dim, seed=dim)
    lens = np.array([t_seq, 1, 300], np.int32)
    got, (qf, kf, vf) = run_launch(dtype, q, k, v, lens, batch, hq, hkv, t_seq, dim)
    assert path in last_kernel_name(emu)
    tol = TYPES[dtype][1]
    np.testing.assert_allclose(got, numpy_decode(qf, kf, vf, lens), rtol=tol, atol=tol)
    np.testing.assert_array_equal(got[1], np.broadcast_to(vf[1, 0, 0], (hq, dim)))


def test_lens_none_equals_lens_of_every_row(emu):
    q, k, v = decode_inputs(2, 4, 2, 40, 8)
    full = np.array([40, 40], np.int32)
    for call in (_kalporin.attention_decode_cpu, _kalporin.attention_decode):
        np.testing.assert_array_equal(call(q, k, v, None, 2, 4, 2, 40, 8), call(q, k, v, full, 2, 4, 2, 40, 8))


def test_group_heads_read_their_own_kv_head(emu):
    # hq 12 over hkv 4 (G = 3): with one row each, query heads 3c..3c+2 return kv head c's row.
    q, k, v = decode_inputs(1, 12, 4, 5, 4)
    lens = np.array([1], np.int32)
    out = _kalporin.attention_decode(q, k, v, lens, 1, 12, 4, 5, 4)
    np.testing.assert_array_equal(out[0], v[0, np.arange(12) // 3, 0])


# ---- Path choice and split planning ----


@pytest.mark.parametrize(
    "batch,hq,hkv,t_seq,kernels",
    [
        (1, 1, 1, 511, [SINGLE]),  # below 512 rows
        (1, 1, 1, 512, [SPLIT, MERGE]),  # two ranges of 256 rows
        (217, 1, 1, 512, [SINGLE]),  # batch * hkv > 216: fewer than two blocks each
        (1, 3, 1, 4096, [SINGLE]),  # G = 3 has no split kernel
    ],
)
def test_path_is_chosen_by_shape(emu, batch, hq, hkv, t_seq, kernels):
    dim = 4
    q, k, v = (np.zeros(n, np.float32) for n in (batch * hq * dim, batch * hkv * t_seq * dim, batch * hkv * t_seq * dim))
    lens = np.full(batch, 2, np.int32)
    out = np.full(batch * hq * dim, np.nan, np.float32)
    before = launch_count(emu)
    _kalporin.attention_decode_launch(address(q), address(k), address(v), address(lens), address(out),
                                      batch, hq, hkv, t_seq, dim)
    assert launch_count(emu) - before == len(kernels)
    assert kernels[-1] in last_kernel_name(emu)
    assert (out == 0).all()


# (batch, hkv, t_seq, splits) at 108 multiprocessors.
SPLIT_COUNTS = [(1, 8, 4096, 16), (1, 1, 100000, 32), (27, 8, 4096, 2), (32, 8, 4096, 1), (1, 1, 512, 2),
                (1, 1, 2**31 - 1, 32)]


@pytest.mark.parametrize("batch,hkv,t_seq,splits", SPLIT_COUNTS)
def test_first_split_call_allocates_the_workspace_of_its_split_count(emu, batch, hkv, t_seq, splits):
    # Sequence 0 reads three rows of each kv head, the others none, so the cache arrays hold
    # just sequence 0 (2**31 - 1 rows drive the range arithmetic past 32 bits); G = 2.
    dim, group = next(_fresh_dim), 2
    hq = group * hkv
    rng = np.random.default_rng(3)
    q = rng.standard_normal((batch, hq, dim)).astype(np.float32)
    k = np.zeros(((hkv - 1) * t_seq + 3) * dim, np.float32)
    v = np.zeros_like(k)
    k[: 3 * dim], v[: 3 * dim] = rng.standard_normal((2, 3 * dim))
    lens = np.array([3] + [0] * (batch - 1), np.int32)
    out = np.full((batch, hq, dim), np.nan, np.float32)
    before = live_allocation_bytes(emu)
    _kalporin.attention_decode_launch(address(q), address(k), address(v), address(lens), address(out),
                                      batch, hq, hkv, t_seq, dim)
    grown = workspace_bytes(batch, hq, splits, dim) if splits > 1 else 0
    assert live_allocation_bytes(emu) - before == grown
    assert (MERGE if splits > 1 else SINGLE) in last_kernel_name(emu)
    expected = _kalporin.attention_decode_cpu(q[0, :group], k[: 3 * dim], v[: 3 * dim], None, 1, group, 1, 3, dim)
    np.testing.assert_allclose(out[:1, :group], expected, rtol=1e-5, atol=1e-6)
    assert (out[1:] == 0).all()


FRESH_PROCESS = """
import numpy as np, _kalporin, conftest
from cuda_runtime import address, fail_next, live_allocation_bytes
emu = conftest.EMU_LIBRARY
{setup}

def splits_of_first_call(dim):
    q = np.zeros((1, 8, dim), np.float32); k = np.zeros(8 * 4096 * dim, np.float32)
    lens = np.array([3], np.int32); out = np.zeros_like(q)
    before = live_allocation_bytes(emu)
    _kalporin.attention_decode_launch(address(q), address(k), address(k), address(lens), address(out),
                                      1, 8, 8, 4096, dim)
    return (live_allocation_bytes(emu) - before) // (8 * (8 + 4 * dim))

first = splits_of_first_call(8)
emu.kalporin_emu_set_multiprocessor_count(200)  # not seen: the count is fixed at the first query
print(first, splits_of_first_call(12))
"""


@pytest.mark.parametrize(
    "setup,splits",
    [
        ("emu.kalporin_emu_set_multiprocessor_count(28)", 14),
        ("emu.kalporin_emu_set_multiprocessor_count(4)", 2),
        ("fail_next(emu, 'cudaDeviceGetAttribute', 1, 999)", 14),
        ("fail_next(emu, 'cudaGetDevice', 1, 999)", 14),
    ],
    ids=["28-sms", "4-sms", "failed-attribute", "failed-device"],
)
def test_multiprocessor_count_is_queried_once_per_process(emu, setup, splits):
    # (batch 1, hkv 8, 4096 rows): 16 ranges at 108 multiprocessors, 14 at 28 (also the count
    # taken when the query fails, its error cleared), 2 at 4. A fresh interpreter meets the
    # count first; a later change is not seen.
    paths = [str(pathlib.Path(_kalporin.__file__).resolve().parent), str(pathlib.Path(__file__).parent),
             os.environ.get("PYTHONPATH", "")]
    result = subprocess.run([sys.executable, "-c", FRESH_PROCESS.format(setup=setup)], capture_output=True, text=True,
                            timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(splits), str(splits)]


# ---- Workspace cache ----


def split_call(shape, dim, dtype="float", stream=0, lens_rows=3):
    """A raw decode of `shape` = (batch, hq, hkv, t_seq) reading lens_rows rows per sequence."""
    batch, hq, hkv, t_seq = shape
    q, k, v = decode_inputs(batch, hq, hkv, t_seq, dim)
    lens = np.full(batch, lens_rows, np.int32)
    expected = _kalporin.attention_decode_cpu(*(to_type(a, dtype)[1] for a in (q, k, v)), lens, *shape, dim)
    args = [to_type(a, dtype)[0] for a in (q, k, v)]
    out = np.zeros(batch * hq * dim, np.float32 if dtype == "float" else np.uint16)

    def call():
        out[:] = 0
        launcher("attention_decode_launch", dtype)(*(address(a) for a in args), address(lens), address(out),
                                                   *shape, dim, stream)

    def check():
        tol = TYPES[dtype][1]
        np.testing.assert_allclose(widen(out, dtype).reshape(expected.shape), expected, rtol=tol, atol=tol)

    return call, check


def test_one_workspace_per_key_shared_by_batch_heads_and_types(emu):
    # (batch 2, hkv 4) and (batch 4, hkv 2) at 512 rows: 2 ranges, G 2, the same key.
    dim = next(_fresh_dim)
    first, check_first = split_call((2, 8, 4, 512), dim)
    before = live_allocations(emu)
    first()
    check_first()
    assert live_allocations(emu) == before + 2
    for shape, dtype in [((4, 4, 2, 512), "float"), ((2, 8, 4, 512), "bf16"), ((4, 4, 2, 512), "fp16")]:
        call, check = split_call(shape, dim, dtype)
        call()
        check()
        assert MERGE in last_kernel_name(emu)
    assert live_allocations(emu) == before + 2


@pytest.mark.parametrize("skip", [0, 1], ids=["stats", "partial"])
def test_failed_workspace_allocation_falls_back_and_leaves_nothing(emu, skip):
    dim = next(_fresh_dim)
    call, check = split_call((1, 2, 1, 600), dim, lens_rows=600)
    before = live_allocations(emu)
    fail_next(emu, "cudaMalloc", 1, ERROR_MEMORY_ALLOCATION, skip=skip)
    call()
    check()
    assert SINGLE in last_kernel_name(emu)
    assert live_allocations(emu) == before
    call()  # nothing was cached: this call allocates and splits
    check()
    assert MERGE in last_kernel_name(emu)
    assert live_allocations(emu) == before + 2


def test_capture_records_single_pass_for_a_new_key_and_split_once_warmed(emu):
    dim = next(_fresh_dim)
    stream = stream_create(emu)
    try:
        call, check = split_call((1, 4, 2, 700), dim, stream=stream, lens_rows=650)
        for warmed, kernels in [(False, [SINGLE]), (True, [SPLIT, MERGE])]:
            before_bytes = live_allocation_bytes(emu)
            begin_capture(emu, stream)
            before = launch_count(emu)
            call()
            assert launch_count(emu) == before  # recorded, not run
            graph = end_capture(emu, stream)
            assert live_allocation_bytes(emu) == before_bytes  # a capture never allocates
            replay(emu, graph, stream)
            assert launch_count(emu) - before == len(kernels)
            assert kernels[-1] in last_kernel_name(emu)
            check()
            if not warmed:
                call()  # outside the capture: allocates the workspace
                assert MERGE in last_kernel_name(emu)
                assert live_allocation_bytes(emu) - before_bytes == workspace_bytes(1, 4, 3, dim)
    finally:
        stream_destroy(emu, stream)


@pytest.mark.parametrize(
    "skip,context,launched",
    [(0, "attention split kernel launch", 0), (1, "attention reduce kernel launch", 1)],
    ids=["split", "reduce"],
)
def test_failed_split_path_launch(emu, skip, context, launched):
    dim = next(_fresh_dim)
    call, check = split_call((1, 2, 1, 600), dim)
    call()  # warms the key
    before = launch_count(emu)
    fail_next(emu, "cudaLaunchKernel", 1, ERROR_LAUNCH_FAILURE, skip=skip)
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == f"{context}: " + error_string(emu, ERROR_LAUNCH_FAILURE)
    assert launch_count(emu) - before == launched  # a failed split launch enqueues no merge
    call()
    check()


def test_failed_single_pass_launch(emu):
    call, _ = split_call((1, 3, 1, 10), 4)
    fail_next(emu, "cudaLaunchKernel", 1, ERROR_LAUNCH_FAILURE)
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == "attention decode kernel launch: " + error_string(emu, ERROR_LAUNCH_FAILURE)


# ---- Arguments and error texts ----

SHAPE_MSG = "attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1"
GROUP_MSG = "q heads must be a multiple of kv heads (contiguous GQA groups)"
DIM_MSG = "dim must be a multiple of 4 and at most 512"
SIZE_MSG = "attention operand size mismatch"
LENS_COUNT_MSG = "lens must have batch entries"
LENS_RANGE_MSG = "lens entries must be within [0, cache rows]"


def arrays(batch, hq, hkv, t_seq, dim, extra_k=0):
    size = lambda n: np.zeros(max(n, 0), np.float32)  # noqa: E731
    return size(batch * hq * dim), size(batch * hkv * t_seq * dim + extra_k), size(batch * hkv * t_seq * dim)


# (batch, hq, hkv, t_seq, dim, lens, extra k elements, message of the CPU form, message of the
# staged form: None when it returns an empty result). The bindings compare element counts
# first; the shape rules follow in the reference, or in the launcher after the uploads.
ERROR_CASES = [
    (-1, 8, 2, 4, 4, None, 0, SIZE_MSG, SIZE_MSG),  # a negative count never matches an array
    (1, 8, 2, -4, 4, None, 0, SIZE_MSG, SIZE_MSG),
    (1, 0, 2, 4, 4, None, 0, SHAPE_MSG, None),
    (1, 8, 0, 4, 4, None, 0, SHAPE_MSG, SHAPE_MSG),
    (1, 8, 2, 4, 0, None, 0, SHAPE_MSG, None),
    (1, 8, 3, 4, 4, None, 0, GROUP_MSG, GROUP_MSG),
    (1, 8, 2, 4, 6, None, 0, DIM_MSG, DIM_MSG),
    (1, 8, 2, 4, 516, None, 0, DIM_MSG, DIM_MSG),
    (1, 8, 2, 4, 4, None, 1, SIZE_MSG, SIZE_MSG),
    (2, 8, 2, 4, 4, [1], 0, LENS_COUNT_MSG, LENS_COUNT_MSG),
    (2, 8, 2, 4, 4, [1, 2, 3], 0, LENS_COUNT_MSG, LENS_COUNT_MSG),
    (2, 8, 2, 8, 4, [5, 9], 0, LENS_RANGE_MSG, LENS_RANGE_MSG),
    (2, 8, 2, 8, 4, [-1, 0], 0, LENS_RANGE_MSG, LENS_RANGE_MSG),
    (2, 8, 3, 8, 4, [9, 0], 0, GROUP_MSG, LENS_RANGE_MSG),
]


@pytest.mark.parametrize("batch,hq,hkv,t_seq,dim,lens,extra,cpu_msg,staged_msg", ERROR_CASES)
def test_error_texts_in_rule_order(emu, batch, hq, hkv, t_seq, dim, lens, extra, cpu_msg, staged_msg):
    q, k, v = arrays(batch, hq, hkv, t_seq, dim, extra)
    lens = None if lens is None else np.array(lens, np.int32)
    forms = [(_kalporin.attention_decode_cpu, cpu_msg), (_kalporin.attention_decode, staged_msg)]
    for out in check_forms(emu, [q, k, v, lens, batch, hq, hkv, t_seq, dim], forms):
        assert out.shape == (batch, hq, dim) and out.size == 0


@pytest.mark.parametrize(
    "batch,hq,hkv,t_seq,dim,message",
    [(1, 8, 0, 4, 4, SHAPE_MSG), (-1, 8, 3, 4, 4, SHAPE_MSG), (1, 8, 3, 4, 4, GROUP_MSG), (0, 8, 2, 4, 6, DIM_MSG),
     (1, 8, 2, 4, 520, DIM_MSG)],
)
def test_launchers_check_shapes_before_any_launch(emu, batch, hq, hkv, t_seq, dim, message):
    before = launch_count(emu)
    for dtype in TYPES:
        with pytest.raises(ValueError) as info:
            launcher("attention_decode_launch", dtype)(0, 0, 0, None, 0, batch, hq, hkv, t_seq, dim)
        assert str(info.value) == message
    assert launch_count(emu) == before


def test_batch_zero_launches_nothing_even_with_null_addresses(emu):
    before = launch_count(emu)
    for dtype in TYPES:
        launcher("attention_decode_launch", dtype)(0, 0, 0, None, 0, 0, 8, 2, 4096, 64)
    assert launch_count(emu) == before


def test_oversized_counts_are_a_size_mismatch_not_a_read():
    # 2**28 * 2**27 * 512 = 2**64: the element count wraps to 0 in 64 bits.
    empty = np.zeros(0, np.float32)
    with pytest.raises(ValueError, match="^attention operand size mismatch$"):
        _kalporin.attention_decode_cpu(empty, empty, empty, None, 2**28, 2**27, 2**27, 1, 512)
    with pytest.raises(ValueError, match="^attention operand size mismatch$"):
        _kalporin.attention_decode(empty, empty, empty, None, 2**28, 2**27, 2**27, 1, 512)


def test_staged_shape_error_after_upload_frees_everything(emu):
    q, k, v = arrays(1, 8, 3, 4, 4)
    before = live_allocations(emu)
    with pytest.raises(ValueError, match="contiguous GQA groups"):
        _kalporin.attention_decode(q, k, v, None, 1, 8, 3, 4, 4)
    assert live_allocations(emu) == before


def test_staged_forms_take_any_shape_of_the_right_count_and_any_lens_kind(emu):
    q, k, v = decode_inputs(1, 2, 1, 6, 4)
    expected = _kalporin.attention_decode_cpu(q, k, v, [4], 1, 2, 1, 6, 4)
    for lens in ([4], np.array(4, np.int64), np.array([[4.7]])):
        out = _kalporin.attention_decode(q.ravel(), k.reshape(6, 4), v.ravel(), lens, 1, 2, 1, 6, 4)
        assert out.shape == (1, 2, 4)
        np.testing.assert_allclose(out, expected, rtol=1e-6, atol=1e-7)


def test_empty_cache_gives_zero_rows_and_allocates_no_cache(emu):
    q = np.ones((2, 4, 8), np.float32)
    empty = np.zeros(0, np.float32)
    out = _kalporin.attention_decode(q, empty, empty, None, 2, 4, 2, 0, 8)
    assert (out == 0).all()
    assert (_kalporin.attention_decode_cpu(q, empty, empty, [0, 0], 2, 4, 2, 0, 8) == 0).all()
