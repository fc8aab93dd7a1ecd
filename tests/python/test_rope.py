"""Rotary position embedding: CPU references against NumPy, GPU forms against the CPU references."""

import numpy as np
import pytest

import _kalporin
from cuda_runtime import (
    ERROR_LAUNCH_FAILURE,
    ERROR_MEMORY_ALLOCATION,
    address,
    fail_next,
    from_bf16,
    launch_count,
    live_allocations,
    to_bf16,
)

RNG = np.random.default_rng(4103)
THETA = 10000.0
POSITION_LIMIT = 2**31  # positions are 32-bit signed


def pair_indices(dim, neox):
    p = np.arange(dim // 2)
    return (p, p + dim // 2) if neox else (2 * p, 2 * p + 1)


def numpy_rope(x, neox, theta=THETA, pos_offset=0):
    seq, dim = x.shape
    i0, i1 = pair_indices(dim, neox)
    inv = np.float64(np.float32(theta)) ** (np.arange(dim // 2) * -2.0 / dim)
    angle = (np.arange(seq)[:, None] + float(pos_offset)) * inv[None, :]
    x = x.astype(np.float64)
    out = np.empty_like(x)
    out[:, i0] = x[:, i0] * np.cos(angle) - x[:, i1] * np.sin(angle)
    out[:, i1] = x[:, i0] * np.sin(angle) + x[:, i1] * np.cos(angle)
    return out.astype(np.float32)


def rows(seq, dim):
    return RNG.standard_normal((seq, dim)).astype(np.float32)


# Positions up to ~100: the GPU's float angles stay within a few 1e-5 of the CPU's double ones.
GPU_ATOL = 5e-5


@pytest.mark.parametrize("neox", [False, True])
@pytest.mark.parametrize("with_k", [False, True])
@pytest.mark.parametrize("pos_offset,theta", [(0, THETA), (37, 500.0)])
def test_cpu_reference_matches_numpy(neox, with_k, pos_offset, theta):
    q, k = rows(5, 12), rows(5, 12)
    q_out, k_out = _kalporin.rope_cpu(neox, q, k if with_k else None, theta, pos_offset)
    np.testing.assert_allclose(q_out, numpy_rope(q, neox, theta, pos_offset), rtol=1e-6, atol=1e-7)
    if with_k:
        np.testing.assert_allclose(k_out, numpy_rope(k, neox, theta, pos_offset), rtol=1e-6, atol=1e-7)
    else:
        assert k_out is None


@pytest.mark.parametrize("neox", [False, True])
@pytest.mark.parametrize("with_k", [False, True])
def test_staged_matches_cpu_reference(neox, with_k):
    # 40 rows of 8 pairs: two blocks of 256 threads, the second one partly idle.
    q, k = rows(40, 16), rows(40, 16)
    k = k if with_k else None
    q_gpu, k_gpu = _kalporin.rope(neox, q, k, THETA, 60)
    q_cpu, k_cpu = _kalporin.rope_cpu(neox, q, k, THETA, 60)
    np.testing.assert_allclose(q_gpu, q_cpu, rtol=0, atol=GPU_ATOL)
    if with_k:
        np.testing.assert_allclose(k_gpu, k_cpu, rtol=0, atol=GPU_ATOL)
    else:
        assert k_gpu is None


@pytest.mark.parametrize("neox", [False, True])
def test_float_launcher_in_place_and_out_of_place(neox):
    q = rows(7, 10)
    expected, _ = _kalporin.rope_cpu(neox, q, None, THETA, 3)
    out = np.full_like(q, np.nan)
    _kalporin.rope_launch(neox, address(q), address(out), 7, 10, THETA, 3)
    np.testing.assert_allclose(out, expected, rtol=0, atol=GPU_ATOL)
    _kalporin.rope_launch(neox, address(q), address(q), 7, 10, THETA, 3)
    np.testing.assert_array_equal(q, out)


@pytest.mark.parametrize("neox", [False, True])
def test_bf16_launchers_match_the_rounded_reference(neox):
    launch = _kalporin.rope_neox_launch_bf16 if neox else _kalporin.rope_launch_bf16
    qb = to_bf16(rows(9, 12))
    outb = np.full_like(qb, 0x7FC0)  # NaN
    launch(address(qb), address(outb), 9, 12, THETA, 5)
    # The float computation on the widened inputs, rounded once at the store.
    expected = from_bf16(to_bf16(_kalporin.rope_cpu(neox, from_bf16(qb), None, THETA, 5)[0]))
    np.testing.assert_allclose(from_bf16(outb), expected, rtol=2**-7, atol=1e-4)
    launch(address(qb), address(qb), 9, 12, THETA, 5)  # in place
    np.testing.assert_array_equal(qb, outb)


@pytest.mark.parametrize("fn", [_kalporin.rope_cpu, _kalporin.rope])
def test_row_zero_is_unchanged_without_offset_and_pairings_differ_only_above_two(fn):
    q = rows(3, 8)
    for neox in (False, True):
        np.testing.assert_array_equal(fn(neox, q, None)[0][0], q[0])
    assert not np.allclose(fn(False, q, None)[0][1:], fn(True, q, None)[0][1:])
    q2 = rows(4, 2)
    np.testing.assert_array_equal(fn(False, q2, None)[0], fn(True, q2, None)[0])


@pytest.mark.parametrize("fn", [_kalporin.rope_cpu, _kalporin.rope])
def test_positions_past_32_bits_are_refused_not_wrapped(fn):
    q = rows(4, 6)
    # The last row sits at 2^31 - 1: still a 32-bit position.
    q_out, _ = fn(False, q, None, THETA, POSITION_LIMIT - 4)
    if fn is _kalporin.rope_cpu:
        np.testing.assert_allclose(q_out, numpy_rope(q, False, THETA, POSITION_LIMIT - 4), rtol=1e-6, atol=1e-6)
    for pos_offset in (POSITION_LIMIT - 3, 2**32 + 5, 2**63 - 1):
        with pytest.raises(ValueError, match=r"^pos_offset \+ seq must be <= 2\^31$"):
            fn(False, q, None, THETA, pos_offset)


def test_empty_inputs(emu):
    for fn in (_kalporin.rope_cpu, _kalporin.rope):
        q_out, k_out = fn(True, np.zeros((0, 4), np.float32), np.zeros((0, 4), np.float32))
        assert q_out.shape == k_out.shape == (0, 4) and q_out.dtype == np.float32
    with pytest.raises(ValueError, match="^seq must be >= 0 and dim must be > 0$"):
        _kalporin.rope_cpu(False, np.zeros((3, 0), np.float32), None)
    before = launch_count(emu)
    q_out, k_out = _kalporin.rope(False, np.zeros((3, 0), np.float32), np.zeros((3, 0), np.float32))
    assert q_out.shape == k_out.shape == (3, 0)
    assert launch_count(emu) == before


Q = np.zeros((2, 4), np.float32)


@pytest.mark.parametrize("fn", [_kalporin.rope_cpu, _kalporin.rope])
@pytest.mark.parametrize(
    "q,k,pos_offset,message",
    [
        # Each check comes before k is looked at, so an unconvertible k does not get in the way.
        (np.zeros(4, np.float32), "not an array", 0, "q must be 2-D [seq, dim]"),
        (np.zeros((2, 3), np.float32), "not an array", 0, "dim must be even (RoPE pairs elements)"),
        (Q, "not an array", -1, "pos_offset must be >= 0"),
        (Q, np.zeros((2, 6), np.float32), 0, "k must have the same shape as q"),
        (Q, np.zeros(8, np.float32), 0, "k must have the same shape as q"),
    ],
)
def test_argument_errors(fn, q, k, pos_offset, message):
    with pytest.raises(ValueError) as info:
        fn(False, q, k, THETA, pos_offset)
    assert str(info.value) == message


def test_k_that_numpy_cannot_convert_raises_numpys_error():
    with pytest.raises(ValueError, match="could not convert"):
        _kalporin.rope_cpu(False, Q, "abc")


def test_launchers_with_nothing_to_do_make_no_cuda_call(emu):
    before = launch_count(emu)
    for seq, dim in [(0, 4), (4, 0), (-1, 4), (4, -2)]:
        assert _kalporin.rope_launch(False, 1, 2, seq, dim, THETA, 0, 12345) is None
        assert _kalporin.rope_launch(True, 1, 2, seq, dim, THETA, 0, 12345) is None
        assert _kalporin.rope_launch_bf16(1, 2, seq, dim, THETA, 0, 12345) is None
        assert _kalporin.rope_neox_launch_bf16(1, 2, seq, dim, THETA, 0, 12345) is None
    assert launch_count(emu) == before


@pytest.mark.parametrize("neox", [False, True])
def test_odd_dim_in_a_raw_launch_leaves_the_last_element_of_each_row(neox):
    q = rows(3, 7)
    out = np.full_like(q, 99.0)
    _kalporin.rope_launch(neox, address(q), address(out), 3, 7, THETA, 2)
    np.testing.assert_array_equal(out[:, 6], 99.0)
    # (dim - 1) / 2 pairs, turned as in a row of 6 but with the angles of dim 7.
    i0, i1 = pair_indices(6, neox)
    inv = np.float64(THETA) ** (np.arange(3) * -2.0 / 7)
    angle = (np.arange(3)[:, None] + 2.0) * inv[None, :]
    np.testing.assert_allclose(out[:, i0], q[:, i0] * np.cos(angle) - q[:, i1] * np.sin(angle), atol=GPU_ATOL)
    np.testing.assert_allclose(out[:, i1], q[:, i0] * np.sin(angle) + q[:, i1] * np.cos(angle), atol=GPU_ATOL)


LAUNCHERS = [
    (lambda *a: _kalporin.rope_launch(False, *a), "rope kernel launch"),
    (lambda *a: _kalporin.rope_launch(True, *a), "rope_neox kernel launch"),
    (_kalporin.rope_launch_bf16, "rope bf16 kernel launch"),
    (_kalporin.rope_neox_launch_bf16, "rope_neox bf16 kernel launch"),
]


@pytest.mark.parametrize("launch,context", LAUNCHERS, ids=[c for _, c in LAUNCHERS])
def test_a_failed_launch_names_its_launcher(launch, context):
    # dim 1 has no pair: the grid has no blocks, which the runtime refuses.
    q = np.zeros((3, 1), np.float32)
    with pytest.raises(RuntimeError, match=f"^{context}: invalid configuration argument$"):
        launch(address(q), address(q), 3, 1, THETA, 0)


Q_STAGED, K_STAGED = rows(4, 8), rows(4, 8)

# (function, calls to let through, error, expected message); k is rotated first, then q.
FAILURES = [
    ("cudaMalloc", 1, ERROR_MEMORY_ALLOCATION, "cudaMalloc failed: out of memory"),  # k's output
    ("cudaMalloc", 2, ERROR_MEMORY_ALLOCATION, "cudaMalloc failed: out of memory"),  # q's input
    ("cudaMemcpy", 2, ERROR_LAUNCH_FAILURE, "H2D copy failed: unspecified launch failure"),  # q's upload
    ("cudaMemcpy", 1, ERROR_LAUNCH_FAILURE, "D2H copy failed: unspecified launch failure"),  # k's read-back
    ("cudaLaunchKernel", 1, ERROR_LAUNCH_FAILURE, "rope_neox kernel launch: unspecified launch failure"),
    ("cudaDeviceSynchronize", 1, ERROR_LAUNCH_FAILURE, "rope kernel failed: unspecified launch failure"),
]


@pytest.mark.parametrize("function,skip,error,message", FAILURES, ids=[f"{f[0]}+{f[1]}" for f in FAILURES])
def test_staged_failures_raise_their_text_and_free_every_buffer(emu, function, skip, error, message):
    before = live_allocations(emu)
    fail_next(emu, function, 1, error, skip=skip)
    with pytest.raises(RuntimeError) as info:
        _kalporin.rope(True, Q_STAGED, K_STAGED)
    assert str(info.value) == message
    assert live_allocations(emu) == before

