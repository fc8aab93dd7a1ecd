"""Layer normalization: CPU reference against NumPy, GPU forms against the CPU reference."""

import numpy as np
import pytest

import _kalporin
from cuda_runtime import (
    ERROR_LAUNCH_FAILURE,
    ERROR_MEMORY_ALLOCATION,
    address,
    fail_next,
    from_bf16,
    last_kernel_name,
    launch_count,
    live_allocations,
    set_kernel_time_us,
    to_bf16,
)

RNG = np.random.default_rng(4105)
EPS = np.float32(1e-6)


def numpy_layernorm(x, w, b, eps=EPS):
    x = x.astype(np.float64)
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return ((x - mean) / np.sqrt(var + np.float64(eps)) * w + b).astype(np.float32)


def data(rows, cols, offset=0.0):
    x = (RNG.standard_normal((rows, cols)) * 3.0 + offset).astype(np.float32)
    w = RNG.uniform(0.5, 1.5, cols).astype(np.float32)
    b = RNG.uniform(-1.0, 1.0, cols).astype(np.float32)
    return x, w, b


def offset_rows(rows, cols):
    """Rows near 1e4 with small spreads, in steps of 1/8: every sum of them is exact in float, so
    the two-pass variance is exact too, while mean(x^2) - mean^2 would lose it entirely."""
    x = (10000.0 + RNG.integers(-16, 17, (rows, cols)) / 8.0).astype(np.float32)
    return x, np.ones(cols, np.float32), np.zeros(cols, np.float32)


@pytest.mark.parametrize("rows,cols", [(1, 1), (3, 31), (2, 1000)])
def test_cpu_reference_matches_numpy(rows, cols):
    x, w, b = data(rows, cols)
    np.testing.assert_allclose(_kalporin.layernorm_cpu(x, w, b), numpy_layernorm(x, w, b), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("fn", [_kalporin.layernorm_cpu, _kalporin.layernorm])
def test_variance_comes_from_deviations_for_rows_with_a_large_common_offset(fn):
    x, w, b = offset_rows(3, 64)
    np.testing.assert_allclose(fn(x, w, b), numpy_layernorm(x, w, b), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("rows,cols", [(1, 1), (5, 33), (3, 1000), (2, 3000)])
def test_staged_matches_cpu_reference(rows, cols):
    x, w, b = data(rows, cols, offset=2.0)
    np.testing.assert_allclose(_kalporin.layernorm(x, w, b), _kalporin.layernorm_cpu(x, w, b), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("block", [128, 256, 512, 1024])
@pytest.mark.parametrize("dtype", ["f32", "bf16"])
def test_every_block_instance_matches_the_reference(emu, block, dtype):
    # A new shape is tuned; making one instance the fastest makes the tuner pick it.
    rows, cols = 3, 700 + block // 128  # a shape of its own per case
    x, w, b = data(rows, cols, offset=1.0)
    element = "float" if dtype == "f32" else "__nv_bfloat16"
    set_kernel_time_us(emu, f"layernorm_kernel<{element}, {block}>", 0.5)
    if dtype == "f32":
        out = np.full_like(x, np.nan)
        _kalporin.layernorm_launch(address(x), address(w), address(b), address(out), rows, cols, EPS)
        expected = _kalporin.layernorm_cpu(x, w, b)
        rtol, atol = 1e-5, 1e-5
    else:
        xb = to_bf16(x)
        outb = np.full_like(xb, 0x7FC0)  # NaN
        _kalporin.layernorm_launch_bf16(address(xb), address(w), address(b), address(outb), rows, cols, EPS)
        # The float computation on the widened inputs, rounded once at the store.
        expected = from_bf16(to_bf16(_kalporin.layernorm_cpu(from_bf16(xb), w, b)))
        out = from_bf16(outb)
        rtol, atol = 2**-7, 1e-6  # one bf16 step apart where the float results straddle a rounding
    assert last_kernel_name(emu).endswith(f"layernorm_kernel<{element}, {block}>")
    np.testing.assert_allclose(out, expected, rtol=rtol, atol=atol)


def test_one_dimensional_input_is_one_row():
    x, w, b = data(1, 50)
    for fn in (_kalporin.layernorm_cpu, _kalporin.layernorm):
        out = fn(x[0], w, b)
        assert out.shape == (50,)
        np.testing.assert_allclose(out, numpy_layernorm(x, w, b)[0], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("fn", [_kalporin.layernorm_cpu, _kalporin.layernorm])
def test_constant_rows_give_bias_with_eps_and_nan_without(fn):
    _, w, b = data(2, 8)
    x = np.full((2, 8), 3.5, dtype=np.float32)
    np.testing.assert_array_equal(fn(x, w, b), np.broadcast_to(b, (2, 8)))
    assert np.isnan(fn(x, w, b, 0.0)).all()
    # One column: the row is its own mean.
    np.testing.assert_array_equal(fn(np.array([[7.0], [-2.0]], np.float32), w[:1], b[:1]), [[b[0]], [b[0]]])


def test_empty_inputs(emu):
    w4 = np.ones(4, dtype=np.float32)
    out = _kalporin.layernorm_cpu(np.zeros((0, 4), np.float32), w4, w4)
    assert out.shape == (0, 4) and out.dtype == np.float32
    empty = np.zeros(0, np.float32)
    for x in (np.zeros((3, 0), np.float32), empty):
        with pytest.raises(ValueError, match="^rows must be >= 0 and cols must be > 0$"):
            _kalporin.layernorm_cpu(x, empty, empty)
    before = launch_count(emu)
    for x, w in [(np.zeros((0, 4), np.float32), w4), (np.zeros((3, 0), np.float32), empty), (empty, empty)]:
        staged = _kalporin.layernorm(x, w, w)
        assert staged.shape == x.shape and staged.dtype == np.float32
    assert launch_count(emu) == before


X23 = np.zeros((2, 3), np.float32)
ONES3 = np.ones(3, np.float32)


@pytest.mark.parametrize("fn", [_kalporin.layernorm_cpu, _kalporin.layernorm])
@pytest.mark.parametrize(
    "x,w,b,message",
    [
        (np.zeros((2, 2, 2), np.float32), ONES3, ONES3, "expected a 1-D or 2-D array"),
        (X23, np.ones(4, np.float32), ONES3, "weight/bias must be 1-D with length cols"),
        (X23, ONES3, np.ones(2, np.float32), "weight/bias must be 1-D with length cols"),
        (X23, np.ones((1, 3), np.float32), ONES3, "weight/bias must be 1-D with length cols"),
        (X23, ONES3, np.ones((3, 1), np.float32), "weight/bias must be 1-D with length cols"),
    ],
)
def test_argument_errors(fn, x, w, b, message):
    with pytest.raises(ValueError) as info:
        fn(x, w, b)
    assert str(info.value) == message


@pytest.mark.parametrize("fn", [_kalporin.layernorm_launch, _kalporin.layernorm_launch_bf16])
def test_launch_forms_take_no_none_bias(fn):
    with pytest.raises(TypeError):
        fn(1, 2, None, 3, 2, 3, 1e-6)


def test_launchers_with_nothing_to_do_make_no_cuda_call(emu):
    before = launch_count(emu)
    for rows, cols in [(0, 4), (4, 0), (-1, 4), (4, -3)]:
        assert _kalporin.layernorm_launch(1, 2, 3, 4, rows, cols, 1e-6, 12345) is None
        assert _kalporin.layernorm_launch_bf16(1, 2, 3, 4, rows, cols, 1e-6, 12345) is None
    assert launch_count(emu) == before


def test_in_place_first_call_of_a_shape_is_correct():
    # The first call of a shape tunes with 44 extra launches; they must not feed back into the input.
    rows, cols = 2, 517
    x, w, b = data(rows, cols, offset=5.0)
    expected = _kalporin.layernorm_cpu(x, w, b)
    _kalporin.layernorm_launch(address(x), address(w), address(b), address(x), rows, cols, EPS)
    np.testing.assert_allclose(x, expected, rtol=1e-5, atol=1e-5)


X_STAGED, W_STAGED, B_STAGED = data(3, 40)

# (function, calls to let through, error, expected message)
FAILURES = [
    ("cudaMalloc", 0, ERROR_MEMORY_ALLOCATION, "cudaMalloc failed: out of memory"),
    ("cudaMalloc", 2, ERROR_MEMORY_ALLOCATION, "cudaMalloc failed: out of memory"),  # the bias
    ("cudaMalloc", 3, ERROR_MEMORY_ALLOCATION, "cudaMalloc failed: out of memory"),  # the output
    ("cudaMemcpy", 2, ERROR_LAUNCH_FAILURE, "H2D copy failed: unspecified launch failure"),  # the bias
    ("cudaMemcpy", 3, ERROR_LAUNCH_FAILURE, "D2H copy failed: unspecified launch failure"),
    ("cudaLaunchKernel", 0, ERROR_LAUNCH_FAILURE, "layernorm kernel launch: unspecified launch failure"),
    ("cudaDeviceSynchronize", 0, ERROR_LAUNCH_FAILURE, "layernorm kernel failed: unspecified launch failure"),
]


@pytest.mark.parametrize("function,skip,error,message", FAILURES, ids=[f"{f[0]}+{f[1]}" for f in FAILURES])
def test_staged_failures_raise_their_text_and_free_every_buffer(emu, function, skip, error, message):
    _kalporin.layernorm(X_STAGED, W_STAGED, B_STAGED)  # tuned: the next call launches once
    before = live_allocations(emu)
    fail_next(emu, function, 1, error, skip=skip)
    with pytest.raises(RuntimeError) as info:
        _kalporin.layernorm(X_STAGED, W_STAGED, B_STAGED)
    assert str(info.value) == message
    assert live_allocations(emu) == before
