"""KV-cache append, contiguous and paged: every form changes exactly the addressed rows (whole
arrays compared, guards past the ends), 16-bit rows move bit for bit, the caches are written in
place or refused, and every error text in its order."""

import numpy as np
import pytest

import _kalporin
from attention_data import TYPES, check_forms, launcher
from cuda_runtime import (
    ERROR_INVALID_CONFIGURATION,
    address,
    error_string,
    launch_count,
    live_allocations,
    synchronize,
)
from unaligned import misaligned

RNG = np.random.default_rng(11)
GUARD = 16


def random_bits(shape, dtype):
    """Random elements of the type as bit patterns (NaN payloads, infinities and all)."""
    if dtype == "float":
        return RNG.integers(0, 2**32, shape, dtype=np.uint32).view(np.float32)
    return RNG.integers(0, 2**16, shape, dtype=np.uint16)


def guarded(array):
    """(buffer with GUARD elements after the array, the array's view inside it)."""
    buf = np.concatenate([array.ravel(), array.ravel()[:GUARD] if array.size >= GUARD else np.zeros(GUARD, array.dtype)])
    return buf, buf[: array.size].reshape(array.shape)


def expected_contiguous(cache, new, lens):
    out = cache.copy()
    for b, p in enumerate(lens):
        out[b, :, p] = new[b]
    return out


def expected_paged(pool, new, table, lens, page):
    out = pool.copy()
    for b, p in enumerate(lens):
        out[table[b, p // page], :, p % page] = new[b]
    return out


def same_bits(a, b):
    return a.view(np.uint8).tobytes() == b.view(np.uint8).tobytes()


# ---- Results ----


@pytest.mark.parametrize("dtype", list(TYPES))
@pytest.mark.parametrize("hkv,dim", [(3, 8), (1, 1024), (1, 1028)])  # one block of 256 groups; two, one thread in the second
def test_contiguous_launch_writes_exactly_the_addressed_rows(emu, dtype, hkv, dim):
    batch, t_rows = 3, 5
    lens = np.array([3, 0, 4], np.int32)
    k_new, v_new = random_bits((batch, hkv, dim), dtype), random_bits((batch, hkv, dim), dtype)
    k_cache, v_cache = random_bits((batch, hkv, t_rows, dim), dtype), random_bits((batch, hkv, t_rows, dim), dtype)
    kbuf, kview = guarded(k_cache)
    vbuf, vview = guarded(v_cache)
    guards = kbuf[-GUARD:].copy(), vbuf[-GUARD:].copy()
    launcher("kv_append_launch", dtype)(address(k_new), address(v_new), address(lens), address(kbuf), address(vbuf),
                                        batch, hkv, dim, t_rows)
    assert synchronize(emu) == 0
    assert same_bits(kview, expected_contiguous(k_cache, k_new, lens))
    assert same_bits(vview, expected_contiguous(v_cache, v_new, lens))
    assert same_bits(kbuf[-GUARD:], guards[0]) and same_bits(vbuf[-GUARD:], guards[1])


@pytest.mark.parametrize("dtype", list(TYPES))
def test_paged_launch_writes_through_the_block_table(emu, dtype):
    # page 16: logical row 37 lives in the block of table entry 2, pool row 5; sequences share
    # blocks but not rows; entries that lens does not select hold -1.
    batch, hkv, dim, page, tbl_width, num_blocks = 3, 2, 12, 16, 4, 5
    table = np.array([[4, 1, 0, -1], [1, -1, -1, -1], [2, 3, 1, -1]], np.int32)
    lens = np.array([37, 3, 37], np.int32)
    k_new, v_new = random_bits((batch, hkv, dim), dtype), random_bits((batch, hkv, dim), dtype)
    k_pool, v_pool = (random_bits((num_blocks, hkv, page, dim), dtype) for _ in range(2))
    kbuf, kview = guarded(k_pool)
    vbuf, vview = guarded(v_pool)
    launcher("kv_append_paged_launch", dtype)(address(k_new), address(v_new), address(table), address(lens),
                                              address(kbuf), address(vbuf), batch, hkv, dim, page, tbl_width)
    assert synchronize(emu) == 0
    assert same_bits(kview, expected_paged(k_pool, k_new, table, lens, page))
    assert same_bits(vview, expected_paged(v_pool, v_new, table, lens, page))
    assert same_bits(kbuf[-GUARD:], k_pool.ravel()[:GUARD])


@pytest.mark.parametrize("form", ["cpu", "staged"])
def test_host_forms_append_in_place(emu, form):
    batch, hkv, dim, t_rows = 2, 3, 8, 4
    lens = np.array([3, 0], np.int32)
    k_new, v_new = RNG.standard_normal((2, batch, hkv, dim)).astype(np.float32)
    k_cache, v_cache = RNG.standard_normal((2, batch, hkv, t_rows, dim)).astype(np.float32)
    want_k, want_v = expected_contiguous(k_cache, k_new, lens), expected_contiguous(v_cache, v_new, lens)
    call = _kalporin.kv_append_cpu if form == "cpu" else _kalporin.kv_append
    before = live_allocations(emu)
    assert call(k_new, v_new, lens, k_cache, v_cache, batch, hkv, dim, t_rows) is None
    np.testing.assert_array_equal(k_cache, want_k)
    np.testing.assert_array_equal(v_cache, want_v)
    assert (lens == [3, 0]).all()
    assert live_allocations(emu) == before

    # paged, over the same rows seen as pool blocks of page 2
    page, tbl_width, num_blocks = 2, 2, 4
    table = np.array([[3, 0], [1, 2]], np.int32)
    k_pool, v_pool = RNG.standard_normal((2, num_blocks, hkv, page, dim)).astype(np.float32)
    want_k, want_v = (expected_paged(p, n, table, lens, page) for p, n in ((k_pool, k_new), (v_pool, v_new)))
    call = _kalporin.kv_append_paged_cpu if form == "cpu" else _kalporin.kv_append_paged
    call(k_new, v_new, table, lens, k_pool, v_pool, batch, hkv, dim, page, tbl_width, num_blocks)
    np.testing.assert_array_equal(k_pool, want_k)
    np.testing.assert_array_equal(v_pool, want_v)
    assert live_allocations(emu) == before


def test_capacity_past_2_31_rows_is_formed_in_64_bits(emu):
    # page 65536 * tbl_width 32768 = 2**31 rows: logical row 70000 is pool row 4464 of the
    # block in table entry 1.
    page, tbl_width, dim = 65536, 32768, 4
    table = np.zeros((1, tbl_width), np.int32)
    table[0, 1] = 1
    lens = np.array([70000], np.int32)
    new = np.arange(4, dtype=np.float32).reshape(1, 1, dim)
    for form in ("cpu", "staged", "launch"):
        k_pool, v_pool = np.zeros((2, 2, 1, page, dim), np.float32)
        if form == "launch":
            _kalporin.kv_append_paged_launch(address(new), address(new), address(table), address(lens),
                                             address(k_pool), address(v_pool), 1, 1, dim, page, tbl_width)
            assert synchronize(emu) == 0
        else:
            call = _kalporin.kv_append_paged_cpu if form == "cpu" else _kalporin.kv_append_paged
            call(new, new, table, lens, k_pool, v_pool, 1, 1, dim, page, tbl_width, 2)
        assert (k_pool[1, 0, 4464] == new[0, 0]).all() and np.count_nonzero(k_pool) == 3, form
        assert (v_pool == k_pool).all()


# ---- Arguments and errors ----

DIM_MSG = "dim must be a multiple of 4"
NEG_MSG = "kv heads and dim must be >= 0"
PAGE_MSG = "page size must be >= 1"
SIZE_MSG = "kv append operand size mismatch"
ROWS_MSG = "lens entries must be within [0, cache rows)"
WIDTH_MSG = "lens entries must be within [0, table width * page)"
BLOCK_MSG = "block table entries must be valid pool block ids"


def contiguous_args(batch=2, hkv=2, dim=4, t_rows=4, lens=(3, 0), k_new_extra=0, k_cache_extra=0, lens_extra=0):
    n = max(batch * hkv * dim, 0)
    c = max(batch * hkv * t_rows * dim, 0)
    return [np.ones(n + k_new_extra, np.float32), np.ones(n, np.float32), np.array(list(lens) + [0] * lens_extra,
            np.int32), np.zeros(c + k_cache_extra, np.float32), np.zeros(c, np.float32), batch, hkv, dim, t_rows]


# (arguments, message of kv_append_cpu, message of kv_append)
CONTIGUOUS_ERRORS = [
    (contiguous_args(dim=6), DIM_MSG, DIM_MSG),
    (contiguous_args(hkv=-1, dim=-4, t_rows=2, lens=(1, 1)), NEG_MSG, NEG_MSG),
    (contiguous_args(hkv=-2, dim=4), NEG_MSG, SIZE_MSG),
    (contiguous_args(k_new_extra=1), None, SIZE_MSG),  # longer vectors pass the reference
    (contiguous_args(k_cache_extra=-1), SIZE_MSG, SIZE_MSG),
    (contiguous_args(lens_extra=1), None, SIZE_MSG),
    (contiguous_args(batch=-1, lens=()), SIZE_MSG, SIZE_MSG),
    (contiguous_args(lens=(0, 4)), ROWS_MSG, ROWS_MSG),
    (contiguous_args(lens=(-1, 0)), ROWS_MSG, ROWS_MSG),
]


def paged_args(batch=2, hkv=2, dim=4, page=4, tbl_width=3, num_blocks=3, lens=(5, 0), table=None, pool_extra=0):
    n = max(batch * hkv * dim, 0)
    p = max(num_blocks * hkv * page * dim, 0)
    table = np.zeros(max(batch * tbl_width, 0), np.int32) if table is None else np.array(table, np.int32)
    return [np.ones(n, np.float32), np.ones(n, np.float32), table, np.array(lens, np.int32),
            np.zeros(p + pool_extra, np.float32), np.zeros(p, np.float32), batch, hkv, dim, page, tbl_width,
            num_blocks]


PAGED_ERRORS = [
    (paged_args(dim=6, page=0), DIM_MSG, DIM_MSG),
    (paged_args(page=0), PAGE_MSG, PAGE_MSG),  # staged: from the launcher, after the uploads
    (paged_args(hkv=-1, dim=-4), NEG_MSG, NEG_MSG),
    (paged_args(pool_extra=1), None, SIZE_MSG),
    (paged_args(num_blocks=-1), SIZE_MSG, SIZE_MSG),
    (paged_args(lens=(12, 0)), WIDTH_MSG, WIDTH_MSG),
    (paged_args(lens=(5, -1)), WIDTH_MSG, WIDTH_MSG),
    (paged_args(table=[0, 3, 0, 0, 0, 0]), BLOCK_MSG, BLOCK_MSG),
    (paged_args(table=[0, -1, 0, 0, 0, 0]), BLOCK_MSG, BLOCK_MSG),
    (paged_args(table=[0, 0, -1, 0, 0, 9]), None, None),  # entries lens does not select
    # 1024 * 2**22 * 4 * 2**30 = 2**64 elements: a wrapped count is a mismatch, not an empty pool
    ([np.ones(4096, np.float32)] * 2 + [np.zeros(1, np.int32)] * 2 + [np.zeros(0, np.float32)] * 2 +
     [1, 1024, 4, 2**22, 1, 2**30], SIZE_MSG, SIZE_MSG),
]


ERRORS = [("contiguous", *case) for case in CONTIGUOUS_ERRORS] + [("paged", *case) for case in PAGED_ERRORS]


@pytest.mark.parametrize("layout,args,cpu_msg,staged_msg", ERRORS)
def test_errors_leave_the_caches_unchanged(emu, layout, args, cpu_msg, staged_msg):
    name = "kv_append_paged" if layout == "paged" else "kv_append"
    slot = 4 if layout == "paged" else 3
    for call, message in ((getattr(_kalporin, name + "_cpu"), cpu_msg), (getattr(_kalporin, name), staged_msg)):
        args[slot][:], args[slot + 1][:] = 0, 0
        check_forms(emu, args, [(call, message)])
        if message is not None:
            assert not args[slot].any() and not args[slot + 1].any()


@pytest.mark.parametrize("which", ["k", "v"])
@pytest.mark.parametrize("paged", [False, True], ids=["contiguous", "paged"])
@pytest.mark.parametrize("form", ["cpu", "staged"])
def test_a_read_only_cache_changes_neither(emu, which, paged, form):
    args = paged_args() if paged else contiguous_args()
    slot = 4 if paged else 3
    args[slot + (which == "v")].flags.writeable = False
    name = ("kv_append_paged" if paged else "kv_append") + ("_cpu" if form == "cpu" else "")
    before = live_allocations(emu)
    with pytest.raises(ValueError, match="^array is not writeable$"):
        getattr(_kalporin, name)(*args)
    assert not args[slot].any() and not args[slot + 1].any()
    assert live_allocations(emu) == before


def float64(a):
    return a.astype(np.float64)


def strided(a):
    return np.zeros(2 * a.size, np.float32)[::2]


def as_list(a):
    return a.tolist()


@pytest.mark.parametrize("convert", [float64, strided, as_list, misaligned])
@pytest.mark.parametrize("which", ["k", "v"])
@pytest.mark.parametrize("paged", [False, True], ids=["contiguous", "paged"])
@pytest.mark.parametrize("form", ["cpu", "staged"])
def test_a_cache_that_would_be_copied_is_refused(emu, convert, which, paged, form):
    # Appending into a converted copy would drop the rows: the call refuses before any work.
    args = paged_args() if paged else contiguous_args()
    slot = (4 if paged else 3) + (which == "v")
    args[slot] = convert(args[slot])
    other = args[(4 if paged else 3) + (which == "k")]
    name = ("kv_append_paged" if paged else "kv_append") + ("_cpu" if form == "cpu" else "")
    cache_name = ("k_" if which == "k" else "v_") + ("pool" if paged else "cache")
    before = live_allocations(emu)
    with pytest.raises(ValueError) as info:
        getattr(_kalporin, name)(*args)
    assert str(info.value) == f"{cache_name} must be a C-contiguous float32 array (written in place)"
    assert not other.any()
    assert live_allocations(emu) == before


@pytest.mark.parametrize("dtype", list(TYPES))
@pytest.mark.parametrize("paged", [False, True], ids=["contiguous", "paged"])
def test_launcher_checks_only_when_batch_is_positive(emu, dtype, paged):
    name = "kv_append_paged_launch" if paged else "kv_append_launch"
    context = "kv append paged kernel launch" if paged else "kv append kernel launch"
    call = launcher(name, dtype)

    def run(batch, hkv, dim, page=1):
        shape = (batch, hkv, dim, page, 1) if paged else (batch, hkv, dim, 4)
        call(*([0] * (6 if paged else 5)), *shape)

    before = launch_count(emu)
    run(0, 2, 6, page=0)
    run(-1, -1, -4, page=0)
    assert launch_count(emu) == before
    for hkv, dim, page, message in [(2, 6, 0, DIM_MSG), (-1, -4, 1, NEG_MSG), (1, -4, 1, NEG_MSG)] + (
            [(2, 64, 0, PAGE_MSG)] if paged else []):
        with pytest.raises(ValueError) as info:
            run(1, hkv, dim, page)
        assert str(info.value) == message
    with pytest.raises(RuntimeError) as info:
        run(1, 0, 64)  # an empty grid: the runtime's invalid-configuration error
    assert str(info.value) == f"{context}: " + error_string(emu, ERROR_INVALID_CONFIGURATION)
    assert launch_count(emu) == before


def test_staged_batch_zero_synchronises_and_returns_none(emu):
    empty = np.zeros(0, np.float32)
    no_ints = np.zeros(0, np.int32)
    assert _kalporin.kv_append(empty, empty, no_ints, empty, empty, 0, 2, 6, 4) is None
    assert _kalporin.kv_append_paged(empty, empty, no_ints, no_ints, empty, empty, 0, 2, 6, 0, 3, 0) is None
