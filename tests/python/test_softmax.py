"""Row softmax: CPU reference against NumPy, GPU forms (register and online kernels) against it."""

import numpy as np
import pytest

import _kalporin
from cuda_runtime import (
    ERROR_LAUNCH_FAILURE,
    ERROR_MEMORY_ALLOCATION,
    address,
    begin_capture,
    end_capture,
    fail_next,
    from_bf16,
    last_kernel_name,
    launch_count,
    live_allocations,
    replay,
    set_kernel_time_us,
    stream_create,
    stream_destroy,
    to_bf16,
)

RNG = np.random.default_rng(4102)
REG_MAX_COLS = 8192  # widest row of the register kernel; wider rows use the online kernel
INF = np.float32(np.inf)


def numpy_softmax(x):
    x = x.astype(np.float64)
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return (e / e.sum(axis=-1, keepdims=True)).astype(np.float32)


# A sequential float sum over thousands of columns is good to a few 1e-5 relative; tiny and
# subnormal outputs (spreads of 40 make some) are compared absolutely.
RTOL = 5e-5
ATOL = 1e-30


def logits(rows, cols, scale=40.0):
    """Wide spreads: a kernel that lost the row maximum would overflow or underflow exp."""
    return (RNG.standard_normal((rows, cols)) * scale).astype(np.float32)


@pytest.mark.parametrize("rows,cols,scale", [(1, 1, 1.0), (3, 37, 4.0), (2, 1000, 40.0), (2, 9000, 4.0)])
def test_cpu_reference_matches_numpy(rows, cols, scale):
    x = logits(rows, cols, scale)
    np.testing.assert_allclose(_kalporin.softmax_cpu(x), numpy_softmax(x), rtol=RTOL, atol=ATOL)


@pytest.mark.parametrize("rows,cols", [(1, 1), (4, 37), (2, REG_MAX_COLS), (2, REG_MAX_COLS + 1)])
def test_staged_matches_cpu_reference_on_both_sides_of_the_register_limit(rows, cols):
    x = logits(rows, cols)
    out = _kalporin.softmax(x)
    np.testing.assert_allclose(out, _kalporin.softmax_cpu(x), rtol=RTOL, atol=ATOL)
    np.testing.assert_allclose(out.sum(axis=-1, dtype=np.float64), 1.0, rtol=1e-5)


INSTANCES = [("softmax_reg_kernel", b) for b in (128, 256, 512)] + [
    ("softmax_online_kernel", b) for b in (128, 256, 512, 1024)
]


@pytest.mark.parametrize("dtype", ["f32", "bf16"])
@pytest.mark.parametrize("kernel,block", INSTANCES)
def test_every_block_instance_matches_the_reference(emu, kernel, block, dtype):
    # A shape of its own per case is tuned; making one instance the fastest makes the tuner pick it.
    rows = 2
    cols = (300 if kernel == "softmax_reg_kernel" else REG_MAX_COLS + 1) + block // 128 + (dtype == "bf16")
    x = logits(rows, cols)
    element = "float" if dtype == "f32" else "__nv_bfloat16"
    set_kernel_time_us(emu, f"{kernel}<{element}, {block}>", 0.5)
    if dtype == "f32":
        out = np.full_like(x, np.nan)
        _kalporin.softmax_launch(address(x), address(out), rows, cols)
        expected = _kalporin.softmax_cpu(x)
        rtol = RTOL
    else:
        xb = to_bf16(x)
        outb = np.full_like(xb, 0x7FC0)  # NaN
        _kalporin.softmax_launch_bf16(address(xb), address(outb), rows, cols)
        # The float computation on the widened inputs, rounded once at the store.
        expected = from_bf16(to_bf16(_kalporin.softmax_cpu(from_bf16(xb))))
        out = from_bf16(outb)
        rtol = 2**-7
    assert last_kernel_name(emu).endswith(f"{kernel}<{element}, {block}>")
    np.testing.assert_allclose(out, expected, rtol=rtol, atol=ATOL)


# Block sizes the tuner may try: a register row must fit in 32 values per thread.
@pytest.mark.parametrize("cols,candidates", [(4096, 3), (4097, 2), (REG_MAX_COLS, 2), (REG_MAX_COLS + 1, 4)])
def test_tuning_window_keeps_register_rows_within_capacity(emu, cols, candidates):
    rows = 3
    x = logits(rows, cols)
    out = np.full_like(x, np.nan)  # a row the kernel could not hold would leave NaN behind
    set_kernel_time_us(emu, "softmax_reg_kernel<float, 128>", 0.5)  # too small above 4096 columns
    before = launch_count(emu)
    _kalporin.softmax_launch(address(x), address(out), rows, cols)
    assert launch_count(emu) - before == candidates * (3 + 8) + 1
    np.testing.assert_allclose(out, _kalporin.softmax_cpu(x), rtol=RTOL, atol=ATOL)


def test_capture_records_the_256_instance_which_holds_the_widest_register_row(emu):
    rows, cols = 2, REG_MAX_COLS
    x = logits(rows, cols)
    out = np.zeros_like(x)
    stream = stream_create(emu)
    try:
        begin_capture(emu, stream)
        _kalporin.softmax_launch(address(x), address(out), rows, cols, stream)
        graph = end_capture(emu, stream)
        replay(emu, graph, stream)
    finally:
        stream_destroy(emu, stream)
    assert last_kernel_name(emu).endswith("softmax_reg_kernel<float, 256>")
    np.testing.assert_allclose(out, _kalporin.softmax_cpu(x), rtol=RTOL, atol=ATOL)


def special_row(case, cols):
    """(row, expected) for one row of `cols` elements."""
    row = np.zeros(cols, dtype=np.float32)
    expected = np.zeros(cols, dtype=np.float32)
    if case == "one finite, rest -inf":
        row[:] = -INF
        row[cols * 3 // 4] = 2.5  # in a wide row most threads see only -inf
        expected[cols * 3 // 4] = 1.0
    elif case == "all -inf":
        row[:] = -INF
        expected[:] = np.nan
    elif case == "a NaN":
        row[:] = RNG.standard_normal(cols)
        row[cols // 2] = np.nan
        expected[:] = np.nan
    elif case == "huge magnitudes":
        row[0], row[-1] = 3e38, -3e38  # differences overflow to -inf and weigh 0
        expected[0] = 1.0
    elif case == "signed zeros":
        row[::2] = -0.0
        expected[:] = 1.0 / cols
    elif case == "maximum in the last column":
        # Measured from any smaller maximum, exp(100 - ...) would overflow.
        row[:] = RNG.standard_normal(cols)
        row[-1] = 100.0
        expected = numpy_softmax(row)
    return row[None, :], np.reshape(expected, (1, cols))


@pytest.mark.parametrize("cols", [5, 2000, REG_MAX_COLS + 808])
@pytest.mark.parametrize(
    "case", ["one finite, rest -inf", "all -inf", "a NaN", "huge magnitudes", "signed zeros", "maximum in the last column"]
)
def test_special_values_in_every_form(case, cols):
    x, expected = special_row(case, cols)
    for fn in (_kalporin.softmax_cpu, _kalporin.softmax):
        np.testing.assert_allclose(fn(x), expected, rtol=1e-6, atol=ATOL)


def test_one_dimensional_input_is_one_row():
    x = logits(1, 20)
    for fn in (_kalporin.softmax_cpu, _kalporin.softmax):
        out = fn(x[0])
        assert out.shape == (20,)
        np.testing.assert_allclose(out, numpy_softmax(x)[0], rtol=1e-5)


def test_empty_inputs(emu):
    out = _kalporin.softmax_cpu(np.zeros((0, 5), np.float32))
    assert out.shape == (0, 5) and out.dtype == np.float32
    for x in (np.zeros((3, 0), np.float32), np.zeros(0, np.float32)):
        with pytest.raises(ValueError, match="^rows must be >= 0 and cols must be > 0$"):
            _kalporin.softmax_cpu(x)
    before = launch_count(emu)
    for shape in [(0, 5), (3, 0), (0,)]:
        staged = _kalporin.softmax(np.zeros(shape, np.float32))
        assert staged.shape == shape and staged.dtype == np.float32
    assert launch_count(emu) == before


@pytest.mark.parametrize("fn", [_kalporin.softmax_cpu, _kalporin.softmax])
def test_three_dimensional_input_is_rejected(fn):
    with pytest.raises(ValueError, match="^expected a 1-D or 2-D array$"):
        fn(np.zeros((2, 2, 2), np.float32))


def test_launchers_with_nothing_to_do_make_no_cuda_call(emu):
    before = launch_count(emu)
    for rows, cols in [(0, 4), (4, 0), (-1, 4), (4, -3)]:
        assert _kalporin.softmax_launch(1, 2, rows, cols, 12345) is None
        assert _kalporin.softmax_launch_bf16(1, 2, rows, cols, 12345) is None
    assert launch_count(emu) == before


@pytest.mark.parametrize("cols", [513, REG_MAX_COLS + 7])
def test_in_place_first_call_of_a_shape_is_correct(cols):
    # The first call of a shape tunes with up to 44 extra launches; they must not feed back into the input.
    x = logits(2, cols)
    expected = _kalporin.softmax_cpu(x)
    _kalporin.softmax_launch(address(x), address(x), 2, cols)
    np.testing.assert_allclose(x, expected, rtol=RTOL, atol=ATOL)


X_STAGED = logits(3, 40)

# (function, calls to let through, error, expected message)
FAILURES = [
    ("cudaMalloc", 0, ERROR_MEMORY_ALLOCATION, "cudaMalloc failed: out of memory"),
    ("cudaMalloc", 1, ERROR_MEMORY_ALLOCATION, "cudaMalloc failed: out of memory"),
    ("cudaMemcpy", 0, ERROR_LAUNCH_FAILURE, "H2D copy failed: unspecified launch failure"),
    ("cudaMemcpy", 1, ERROR_LAUNCH_FAILURE, "D2H copy failed: unspecified launch failure"),
    ("cudaLaunchKernel", 0, ERROR_LAUNCH_FAILURE, "softmax kernel launch: unspecified launch failure"),
    ("cudaDeviceSynchronize", 0, ERROR_LAUNCH_FAILURE, "softmax kernel failed: unspecified launch failure"),
]


@pytest.mark.parametrize("function,skip,error,message", FAILURES, ids=[f"{f[0]}+{f[1]}" for f in FAILURES])
def test_staged_failures_raise_their_text_and_free_every_buffer(emu, function, skip, error, message):
    _kalporin.softmax(X_STAGED)  # tuned: the next call launches once
    before = live_allocations(emu)
    fail_next(emu, function, 1, error, skip=skip)
    with pytest.raises(RuntimeError) as info:
        _kalporin.softmax(X_STAGED)
    assert str(info.value) == message
    assert live_allocations(emu) == before
