"""RMS normalization: CPU reference against NumPy, GPU forms against the CPU reference."""

import numpy as np
import pytest

import _kalporin
from cuda_runtime import (
    address,
    from_bf16,
    last_kernel_name,
    launch_count,
    set_kernel_time_us,
    to_bf16,
)

RNG = np.random.default_rng(1234)


def numpy_rmsnorm(x, w, residual=None, eps=1e-6):
    v = x.astype(np.float64) + (0.0 if residual is None else residual.astype(np.float64))
    inv = 1.0 / np.sqrt((v * v).mean(axis=-1, keepdims=True) + np.float64(np.float32(eps)))
    return (v * inv * w.astype(np.float64)).astype(np.float32)


def data(rows, cols, residual=False):
    x = RNG.standard_normal((rows, cols)).astype(np.float32)
    w = RNG.uniform(0.5, 1.5, cols).astype(np.float32)
    r = RNG.standard_normal((rows, cols)).astype(np.float32) if residual else None
    return x, w, r


@pytest.mark.parametrize("residual", [False, True])
@pytest.mark.parametrize("rows,cols", [(1, 1), (3, 31), (2, 1000), (4, 4099)])
def test_cpu_reference_matches_numpy(rows, cols, residual):
    x, w, r = data(rows, cols, residual)
    np.testing.assert_allclose(_kalporin.rmsnorm_cpu(x, w, r), numpy_rmsnorm(x, w, r), rtol=2e-5, atol=1e-6)


@pytest.mark.parametrize("residual", [False, True])
@pytest.mark.parametrize("rows,cols", [(1, 1), (5, 33), (3, 1000), (2, 3000)])
def test_staged_matches_cpu_reference(rows, cols, residual):
    x, w, r = data(rows, cols, residual)
    np.testing.assert_allclose(_kalporin.rmsnorm(x, w, r), _kalporin.rmsnorm_cpu(x, w, r), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("block", [128, 256, 512, 1024])
@pytest.mark.parametrize("dtype", ["f32", "bf16"])
def test_every_block_instance_matches_the_reference(emu, block, dtype):
    # A new shape is tuned; making one instance the fastest makes the tuner pick it.
    rows, cols = 3, 700 + block // 128  # a shape of its own per case
    x, w, r = data(rows, cols, residual=True)
    element = "float" if dtype == "f32" else "__nv_bfloat16"
    set_kernel_time_us(emu, f"rmsnorm_kernel<{element}, {block}>", 0.5)
    if dtype == "f32":
        out = np.empty_like(x)
        _kalporin.rmsnorm_launch(address(x), address(w), address(r), address(out), rows, cols, 1e-6)
        expected = _kalporin.rmsnorm_cpu(x, w, r)
        rtol = 1e-5
    else:
        xb, rb = to_bf16(x), to_bf16(r)
        outb = np.empty_like(xb)
        _kalporin.rmsnorm_launch_bf16(address(xb), address(w), address(rb), address(outb), rows, cols, 1e-6)
        # The float computation on the widened inputs, rounded once at the store.
        expected = from_bf16(to_bf16(_kalporin.rmsnorm_cpu(from_bf16(xb), w, from_bf16(rb))))
        out = from_bf16(outb)
        rtol = 2 ** -7
    assert last_kernel_name(emu).endswith(f"rmsnorm_kernel<{element}, {block}>")
    np.testing.assert_allclose(out, expected, rtol=rtol, atol=1e-6)


def test_one_dimensional_input_is_one_row():
    x, w, _ = data(1, 50)
    for fn in (_kalporin.rmsnorm_cpu, _kalporin.rmsnorm):
        out = fn(x[0], w)
        assert out.shape == (50,)
        np.testing.assert_allclose(out, numpy_rmsnorm(x, w)[0], rtol=2e-5)


def test_zero_residual_equals_no_residual_and_minus_zero_acts_as_plus_zero():
    x = np.array([[-0.0, 1.0, -2.0, 0.5]], dtype=np.float32)
    w = np.ones(4, dtype=np.float32)
    for fn in (_kalporin.rmsnorm_cpu, _kalporin.rmsnorm):
        plain = fn(x, w)
        with_zero = fn(x, w, np.zeros_like(x))
        np.testing.assert_array_equal(plain, with_zero)
        assert not np.signbit(plain[0, 0])


def test_zero_row_is_zero_with_eps_and_nan_without():
    x = np.zeros((2, 8), dtype=np.float32)
    w = np.ones(8, dtype=np.float32)
    for fn in (_kalporin.rmsnorm_cpu, _kalporin.rmsnorm):
        assert (fn(x, w) == 0.0).all()
        assert np.isnan(fn(x, w, None, 0.0)).all()


def test_empty_inputs(emu):
    w4 = np.ones(4, dtype=np.float32)
    out = _kalporin.rmsnorm_cpu(np.zeros((0, 4), np.float32), w4)
    assert out.shape == (0, 4) and out.dtype == np.float32
    before = launch_count(emu)
    for x, w in [(np.zeros((0, 4), np.float32), w4), (np.zeros((3, 0), np.float32), np.zeros(0, np.float32))]:
        staged = _kalporin.rmsnorm(x, w, "not examined")
        assert staged.shape == x.shape and staged.dtype == np.float32
    assert launch_count(emu) == before
    for x in (np.zeros((3, 0), np.float32), np.zeros(0, np.float32)):
        with pytest.raises(ValueError, match="^rows must be >= 0 and cols must be > 0$"):
            _kalporin.rmsnorm_cpu(x, np.zeros(0, np.float32))


@pytest.mark.parametrize("fn", [_kalporin.rmsnorm_cpu, _kalporin.rmsnorm])
@pytest.mark.parametrize(
    "x,w,r,message",
    [
        (np.zeros((2, 2, 2), np.float32), np.ones(2, np.float32), None, "expected a 1-D or 2-D array"),
        (np.zeros((2, 3), np.float32), np.ones(4, np.float32), None, "weight must be 1-D with length cols"),
        (np.zeros((2, 3), np.float32), np.ones((1, 3), np.float32), None, "weight must be 1-D with length cols"),
        (np.zeros((2, 3), np.float32), np.ones(3, np.float32), np.zeros(6, np.float32),
         "residual must have the same shape as x"),
    ],
)
def test_argument_errors(fn, x, w, r, message):
    with pytest.raises(ValueError) as info:
        fn(x, w, r)
    assert str(info.value) == message


def test_residual_that_numpy_cannot_convert_raises_numpys_error():
    x, w, _ = data(2, 3)
    with pytest.raises(ValueError, match="could not convert"):
        _kalporin.rmsnorm_cpu(x, w, "abc")


def test_launchers_with_nothing_to_do_make_no_cuda_call(emu):
    before = launch_count(emu)
    for rows, cols in [(0, 4), (4, 0), (-1, 4), (4, -3)]:
        assert _kalporin.rmsnorm_launch(1, 2, None, 3, rows, cols, 1e-6, 12345) is None
        assert _kalporin.rmsnorm_launch_bf16(1, 2, None, 3, rows, cols, 1e-6, 12345) is None
    assert launch_count(emu) == before


@pytest.mark.parametrize("alias", ["x", "residual"])
def test_in_place_first_call_of_a_shape_is_correct(alias):
    # The first call of a shape tunes with 44 extra launches; they must not feed back into the input.
    rows, cols = 2, 517 if alias == "x" else 519
    x, w, r = data(rows, cols, residual=True)
    expected = _kalporin.rmsnorm_cpu(x, w, r)
    buf = x if alias == "x" else r
    _kalporin.rmsnorm_launch(address(x), address(w), address(r), address(buf), rows, cols, 1e-6)
    np.testing.assert_allclose(buf, expected, rtol=1e-5, atol=1e-6)
