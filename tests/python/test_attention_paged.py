"""Decode attention over a paged cache: against the CPU reference and float64 NumPy, and bit for
bit against the contiguous split path over the cache gathered through the table; the shared
workspace cache, capture and allocation errors; every error text in its order."""

import itertools

import numpy as np
import pytest

import _kalporin
from attention_data import TYPES, check_forms, launcher, numpy_decode, to_type, widen
from cuda_runtime import (
    ERROR_MEMORY_ALLOCATION,
    address,
    begin_capture,
    end_capture,
    fail_next,
    last_kernel_name,
    launch_count,
    live_allocation_bytes,
    live_allocations,
    replay,
    stream_create,
    stream_destroy,
)

SPLIT = "attn_split_paged_kernel"
MERGE = "attn_reduce_kernel"

# Workspace keys are (batch * hkv, splits, group, dim) and shared with the contiguous decode,
# whose tests take dims from 132 upwards: keys that must be new here take dims from 516 down.
_fresh_dim = itertools.count(508, -4)


def paged_inputs(batch, hq, hkv, page, tbl_width, num_blocks, dim, seed=5):
    rng = np.random.default_rng(seed)
    q = rng.standard_normal((batch, hq, dim)).astype(np.float32)
    k_pool = rng.standard_normal((num_blocks, hkv, page, dim)).astype(np.float32)
    v_pool = rng.standard_normal((num_blocks, hkv, page, dim)).astype(np.float32)
    table = rng.integers(0, num_blocks, (batch, tbl_width)).astype(np.int32)  # blocks shared at random
    return q, k_pool, v_pool, table


def gather(pool, table, page):
    """The contiguous cache [batch, hkv, page * tbl_width, dim] that the table describes."""
    batch, tbl_width = table.shape
    rows = np.arange(page * tbl_width)
    blocks = np.maximum(table[:, rows // page], 0)
    return pool[blocks, :, rows % page].transpose(0, 2, 1, 3).copy()


def run_paged(dtype, q, k_pool, v_pool, table, lens, batch, hq, hkv, page, tbl_width, dim, stream=0):
    """The raw paged launcher of `dtype`; returns the output bits (a guard tail must stay)."""
    qd, kd, vd = (to_type(a, dtype)[0] for a in (q, k_pool, v_pool))
    n = batch * hq * dim
    out = np.full(n + 8, 0x7F7F, np.uint16) if dtype != "float" else np.full(n + 8, np.nan, np.float32)
    out[n:] = 3
    launcher("attention_decode_paged_launch", dtype)(
        address(qd), address(kd), address(vd), address(table), None if lens is None else address(lens),
        address(out), batch, hq, hkv, page, tbl_width, dim, stream)
    assert (out[n:] == 3).all(), "written past out"
    return out[:n].reshape(batch, hq, dim)


def run_contiguous(dtype, q, k, v, lens, batch, hq, hkv, t_seq, dim):
    qd, kd, vd = (to_type(a, dtype)[0] for a in (q, k, v))
    out = np.zeros(batch * hq * dim, np.float32 if dtype == "float" else np.uint16)
    launcher("attention_decode_launch", dtype)(address(qd), address(kd), address(vd),
                                               None if lens is None else address(lens), address(out),
                                               batch, hq, hkv, t_seq, dim)
    return out.reshape(batch, hq, dim)


# (page, tbl_width, num_blocks): capacities 512, 515 and 512 rows, two or three ranges.
LAYOUTS = [(1, 512, 700), (5, 103, 60), (16, 32, 40)]


@pytest.mark.parametrize("layout", LAYOUTS, ids=["page1", "page5", "page16"])
@pytest.mark.parametrize("group", [1, 2, 4, 8, 16])
@pytest.mark.parametrize("dtype", list(TYPES))
def test_paged_decode_matches_references_and_the_gathered_split_path(emu, dtype, group, layout):
    page, tbl_width, num_blocks = layout
    batch, hkv, dim = 5, 1, 8
    hq = group * hkv
    capacity = page * tbl_width
    q, k_pool, v_pool, table = paged_inputs(batch, hq, hkv, page, tbl_width, num_blocks, dim)
    qf, kf, vf = (to_type(a, dtype)[1] for a in (q, k_pool, v_pool))
    tol = TYPES[dtype][1]
    for lens in (np.array([0, 15, 16, 17, capacity], np.int32), None):
        used_table = table.copy()
        if lens is not None:  # entries past the ones in use may hold anything
            for b, n in enumerate(lens):
                used_table[b, -(-n // page):] = -1
        got = run_paged(dtype, q, k_pool, v_pool, used_table, lens, batch, hq, hkv, page, tbl_width, dim)
        assert MERGE in last_kernel_name(emu)
        k, v = gather(kf, table, page), gather(vf, table, page)
        expected = numpy_decode(qf, k, v, lens)
        cpu = _kalporin.attention_decode_paged_cpu(qf, kf, vf, used_table, lens, batch, hq, hkv, page, tbl_width,
                                                   num_blocks, dim)
        np.testing.assert_allclose(cpu, expected, rtol=2e-5, atol=2e-5)
        np.testing.assert_allclose(widen(got.ravel(), dtype).reshape(got.shape), expected, rtol=tol, atol=tol)
        # The contiguous split path over the gathered cache takes the same ranges: same bits.
        contiguous = run_contiguous(dtype, q, gather(k_pool, table, page), gather(v_pool, table, page), lens,
                                    batch, hq, hkv, capacity, dim)
        np.testing.assert_array_equal(got, contiguous)
        if dtype == "float":
            staged = _kalporin.attention_decode_paged(q, k_pool, v_pool, table, lens, batch, hq, hkv, page, tbl_width,
                                                      num_blocks, dim)
            np.testing.assert_array_equal(staged, got)


# Head dims on both sides of each step of the lane's group count (one four-element group up to
# dim 128, two up to 256, four above), bit for bit against the contiguous split path over the
# gathered cache and against NumPy. batch 3 over one kv head: a workspace key no other test meets.
@pytest.mark.parametrize("dim", [128, 132, 256, 260, 512])
@pytest.mark.parametrize("group", [2, 8])
def test_head_dims_on_both_sides_of_each_lane_group_step(emu, dim, group):
    page, tbl_width, num_blocks = 16, 33, 40
    batch, hkv = 3, 1
    hq = group * hkv
    q, k_pool, v_pool, table = paged_inputs(batch, hq, hkv, page, tbl_width, num_blocks, dim, seed=dim)
    lens = np.array([page * tbl_width, 1, 300], np.int32)
    got = run_paged("float", q, k_pool, v_pool, table, lens, batch, hq, hkv, page, tbl_width, dim)
    assert MERGE in last_kernel_name(emu)
    k, v = gather(k_pool, table, page), gather(v_pool, table, page)
    np.testing.assert_allclose(got, numpy_decode(q, k, v, lens), rtol=2e-5, atol=2e-5)
    contiguous = run_contiguous("float", q, k, v, lens, batch, hq, hkv, page * tbl_width, dim)
    np.testing.assert_array_equal(got, contiguous)


def test_rows_come_from_the_named_blocks_only(emu):
    # lens 20, page 16: rows 0-15 of the first entry's block and rows 0-3 of the second's.
    q, k_pool, v_pool, _ = paged_inputs(1, 2, 1, 16, 3, 4, 8)
    table = np.array([[2, 0, -1]], np.int32)
    lens = np.array([20], np.int32)
    out = run_paged("float", q, k_pool, v_pool, table, lens, 1, 2, 1, 16, 3, 8)
    k = np.concatenate([k_pool[2, 0], k_pool[0, 0, :4]])[None, None]
    v = np.concatenate([v_pool[2, 0], v_pool[0, 0, :4]])[None, None]
    np.testing.assert_allclose(out, numpy_decode(q, k, v, None), rtol=2e-5, atol=2e-5)


def test_zero_table_width_gives_zero_rows(emu):
    q = np.ones((2, 4, 8), np.float32)
    pools = np.ones((3, 2, 4, 8), np.float32)
    no_table = np.zeros(0, np.int32)
    out = run_paged("float", q, pools, pools, no_table, None, 2, 4, 2, 4, 0, 8)
    assert (out == 0).all()
    assert (_kalporin.attention_decode_paged(q, pools, pools, no_table, None, 2, 4, 2, 4, 0, 3, 8) == 0).all()


@pytest.mark.parametrize("tbl_width,splits", [(31, 1), (32, 2), (64, 4)])
def test_workspace_bytes_follow_the_capacity(emu, tbl_width, splits):
    # page 16, batch 1, hkv 1, G 2: 496 rows are one range (still split and merge), 512 two,
    # 1024 four; the first call of a key allocates 8n + 4n * dim bytes, n = batch * hq * splits.
    dim = next(_fresh_dim)
    q, k_pool, v_pool, table = paged_inputs(1, 2, 1, 16, tbl_width, 4, dim)
    lens = np.array([40], np.int32)
    before = live_allocation_bytes(emu)
    count = launch_count(emu)
    out = run_paged("float", q, k_pool, v_pool, table, lens, 1, 2, 1, 16, tbl_width, dim)
    n = 2 * splits
    assert live_allocation_bytes(emu) - before == 8 * n + 4 * n * dim
    assert launch_count(emu) - count == 2
    expected = _kalporin.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, 1, 2, 1, 16, tbl_width, 4, dim)
    np.testing.assert_allclose(out, expected, rtol=2e-5, atol=2e-5)


def test_paged_decode_after_a_contiguous_one_of_the_same_key_allocates_nothing(emu):
    dim = next(_fresh_dim)
    q, k_pool, v_pool, table = paged_inputs(2, 4, 2, 16, 32, 8, dim)
    lens = np.array([30, 512], np.int32)
    run_contiguous("bf16", q, gather(k_pool, table, 16), gather(v_pool, table, 16), lens, 2, 4, 2, 512, dim)
    before = live_allocations(emu)
    got = run_paged("float", q, k_pool, v_pool, table, lens, 2, 4, 2, 16, 32, dim)
    assert live_allocations(emu) == before
    expected = _kalporin.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, 2, 4, 2, 16, 32, 8, dim)
    np.testing.assert_allclose(got, expected, rtol=2e-5, atol=2e-5)


CAPTURE_MSG = ("paged decode workspace must be allocated outside a CUDA graph capture - warm the shape up once "
               "before capturing")


def test_capture_needs_a_warmed_shape(emu):
    dim = next(_fresh_dim)
    q, k_pool, v_pool, table = paged_inputs(1, 4, 2, 8, 70, 30, dim)
    lens = np.array([300], np.int32)
    expected = _kalporin.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, 1, 4, 2, 8, 70, 30, dim)
    stream = stream_create(emu)
    try:
        before = live_allocation_bytes(emu)
        begin_capture(emu, stream)
        with pytest.raises(RuntimeError) as info:
            run_paged("float", q, k_pool, v_pool, table, lens, 1, 4, 2, 8, 70, dim, stream)
        assert str(info.value) == CAPTURE_MSG
        graph = end_capture(emu, stream)
        replay(emu, graph, stream)  # empty
        assert live_allocation_bytes(emu) == before
        run_paged("float", q, k_pool, v_pool, table, lens, 1, 4, 2, 8, 70, dim, stream)  # warm-up
        assert live_allocation_bytes(emu) > before  # the capture had cached nothing
        begin_capture(emu, stream)
        count = launch_count(emu)
        out = np.zeros(4 * dim, np.float32)
        _kalporin.attention_decode_paged_launch(address(q), address(k_pool), address(v_pool), address(table),
                                                address(lens), address(out), 1, 4, 2, 8, 70, dim, stream)
        graph = end_capture(emu, stream)
        assert launch_count(emu) == count
        replay(emu, graph, stream)
        assert launch_count(emu) - count == 2 and MERGE in last_kernel_name(emu)
        np.testing.assert_allclose(out.reshape(1, 4, dim), expected, rtol=2e-5, atol=2e-5)
    finally:
        stream_destroy(emu, stream)


@pytest.mark.parametrize("skip", [0, 1], ids=["stats", "partial"])
def test_failed_workspace_allocation_raises_and_leaves_nothing(emu, skip):
    dim = next(_fresh_dim)
    q, k_pool, v_pool, table = paged_inputs(1, 2, 1, 4, 10, 6, dim)
    before = live_allocations(emu)
    fail_next(emu, "cudaMalloc", 1, ERROR_MEMORY_ALLOCATION, skip=skip)
    with pytest.raises(RuntimeError) as info:
        run_paged("float", q, k_pool, v_pool, table, None, 1, 2, 1, 4, 10, dim)
    assert str(info.value) == "paged decode workspace allocation failed"
    assert live_allocations(emu) == before
    out = run_paged("float", q, k_pool, v_pool, table, None, 1, 2, 1, 4, 10, dim)
    assert live_allocations(emu) == before + 2
    expected = _kalporin.attention_decode_paged_cpu(q, k_pool, v_pool, table, None, 1, 2, 1, 4, 10, 6, dim)
    np.testing.assert_allclose(out, expected, rtol=2e-5, atol=2e-5)


# ---- Arguments and error texts ----

SHAPE_MSG = "attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1"
GROUP_MSG = "q heads must be a multiple of kv heads (contiguous GQA groups)"
DIM_MSG = "dim must be a multiple of 4 and at most 512"
PAGE_MSG = "page size must be >= 1"
PAGED_GROUP_MSG = "paged decode supports GQA group sizes 1/2/4/8/16 (use the contiguous op for other divisors)"
SIZE_MSG = "attention operand size mismatch"
TABLE_MSG = "block table must be [batch, tbl_width]"
LENS_COUNT_MSG = "lens must have batch entries"
LENS_RANGE_MSG = "lens entries must be within [0, table width * page]"
BLOCK_MSG = "block table entries must be valid pool block ids"
CAPACITY_MSG = "paged cache capacity page * tbl_width must be at most 2147483647 rows"


def paged_args(batch=2, hq=4, hkv=2, page=4, tbl_width=3, num_blocks=3, dim=4, lens=None, table=None,
               pool_extra=0, table_extra=0):
    size = lambda n: np.zeros(n if 0 <= n < 2**31 else 0, np.float32)  # noqa: E731  (beyond: empty)
    if table is None:
        table = np.zeros(max(batch * tbl_width, 0) + table_extra, np.int32)
    pool = num_blocks * hkv * page * dim
    return [size(batch * hq * dim), size(pool + pool_extra), size(pool), np.array(table, np.int32),
            None if lens is None else np.array(lens, np.int32), batch, hq, hkv, page, tbl_width, num_blocks, dim]


# (arguments, message of the CPU form, message of the staged form; None: it succeeds or, staged,
# returns an empty result)
PAGED_ERRORS = [
    (paged_args(hq=0), SHAPE_MSG, None),
    (paged_args(hkv=0, pool_extra=0), SHAPE_MSG, SHAPE_MSG),
    (paged_args(page=-1, tbl_width=2), SHAPE_MSG, SIZE_MSG),
    (paged_args(page=0), PAGE_MSG, PAGE_MSG),
    (paged_args(hq=6, hkv=2), None, PAGED_GROUP_MSG),
    (paged_args(hq=8, hkv=3), GROUP_MSG, GROUP_MSG),
    (paged_args(dim=6), DIM_MSG, DIM_MSG),
    (paged_args(pool_extra=1), None, SIZE_MSG),
    (paged_args(num_blocks=-1), SIZE_MSG, SIZE_MSG),
    (paged_args(table_extra=-1), TABLE_MSG, SIZE_MSG),
    (paged_args(lens=[1]), LENS_COUNT_MSG, LENS_COUNT_MSG),
    (paged_args(lens=[13, 0]), LENS_RANGE_MSG, LENS_RANGE_MSG),
    (paged_args(lens=[5, 0], table=[0, 1, -1, 9, 0, 0]), None, BLOCK_MSG),
    (paged_args(lens=[5, 13], table=[3, 0, 0, 0, 0, 0]), LENS_RANGE_MSG, BLOCK_MSG),
    (paged_args(lens=None, table=[0, 1, 2, 0, 0, -1]), BLOCK_MSG, BLOCK_MSG),
    (paged_args(batch=0, table=[]), None, None),
    # 65536 * 65537 rows: more than 2**31 - 1 (the 32-bit product would wrap to 65536)
    (paged_args(batch=1, page=65536, tbl_width=65537, num_blocks=1, table=np.zeros(65537)), CAPACITY_MSG,
     CAPACITY_MSG),
    # 1024 * 2**17 * 128 * 2**30 = 2**64 pool elements (wrapping to 0), and empty pools
    (paged_args(batch=1, hq=1024, hkv=1024, page=2**17, tbl_width=1, num_blocks=2**30, dim=128, lens=[1],
                table=[0]), SIZE_MSG, SIZE_MSG),
]


@pytest.mark.parametrize("args,cpu_msg,staged_msg", PAGED_ERRORS)
def test_error_texts_in_rule_order(emu, args, cpu_msg, staged_msg):
    check_forms(emu, args, [(_kalporin.attention_decode_paged_cpu, cpu_msg), (_kalporin.attention_decode_paged,
                                                                             staged_msg)])


@pytest.mark.parametrize(
    "batch,hq,hkv,page,tbl_width,dim,message",
    [(1, 4, 2, -1, 2, 4, SHAPE_MSG), (1, 4, 2, 0, 2, 4, PAGE_MSG), (0, 6, 2, 4, 2, 4, PAGED_GROUP_MSG),
     (1, 8, 3, 4, 2, 4, GROUP_MSG), (1, 4, 2, 4, 2, 516, DIM_MSG), (1, 4, 2, 65536, 65537, 4, CAPACITY_MSG)],
)
def test_launchers_check_before_any_launch(emu, batch, hq, hkv, page, tbl_width, dim, message):
    before = launch_count(emu)
    for dtype in TYPES:
        with pytest.raises(ValueError) as info:
            launcher("attention_decode_paged_launch", dtype)(0, 0, 0, 0, None, 0, batch, hq, hkv, page, tbl_width,
                                                             dim)
        assert str(info.value) == message
    assert launch_count(emu) == before


def test_batch_zero_launches_nothing(emu):
    before = launch_count(emu)
    for dtype in TYPES:
        launcher("attention_decode_paged_launch", dtype)(0, 0, 0, 0, None, 0, 0, 8, 2, 16, 64, 64)
    assert launch_count(emu) == before
