"""The Python boundary: parameter names and defaults, and the conversion rule of every kind."""

import numpy as np
import pytest

import _kalporin
from function_table import FUNCTIONS, parameters_of


@pytest.mark.parametrize("name,params", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_signature_names_and_defaults(name, params):
    expected = [(p, None) if isinstance(p, str) else p for p in params]
    assert parameters_of(getattr(_kalporin, name)) == expected


X = np.arange(1, 9, dtype=np.float32).reshape(2, 4)
W = np.ones(4, dtype=np.float32)


def launch_args(**overrides):
    """rmsnorm_launch arguments that make no CUDA call (rows = 0), with overrides."""
    args = dict(x=0, weight=0, residual=None, out=0, rows=0, cols=4, eps=1e-6, stream=0)
    args.update(overrides)
    return args


# (parameter, value, expected exception or None)
LAUNCH_CASES = [
    # address: an int (bool included), nothing converted; range [0, 2**64)
    ("x", True, None),
    ("x", 2**64 - 1, None),
    ("x", np.int64(8), TypeError),
    ("x", 8.0, TypeError),
    ("x", None, TypeError),
    ("x", -1, OverflowError),
    ("x", 2**64, OverflowError),
    # object read as an optional address: None, int, or whatever int() accepts
    ("residual", 0, None),
    ("residual", True, None),
    ("residual", "4096", None),
    ("residual", 7.9, None),
    ("residual", np.int32(5), None),
    ("residual", "abc", ValueError),
    ("residual", [1], TypeError),
    ("residual", -1, OverflowError),
    ("residual", 2**64, OverflowError),
    # int32: ints and index-able objects by value; floats never; numbers through int()
    ("rows", np.int64(0), None),
    ("rows", -(2**31), None),
    ("rows", 2**31, TypeError),
    ("rows", 0.0, TypeError),
    ("rows", np.float64(0.0), TypeError),
    ("rows", "0", TypeError),
    ("rows", None, TypeError),
    # float32: floats, ints, objects with a float conversion
    ("eps", 1, None),
    ("eps", np.float64(1e-5), None),
    ("eps", 1e300, None),
    ("eps", "1e-6", TypeError),
    ("eps", None, TypeError),
    # uint64 stream: 0 .. 2**64 - 1, never negative
    ("stream", 2**64 - 1, None),
    ("stream", -1, TypeError),
    ("stream", 2**64, TypeError),
    ("stream", 1.0, TypeError),
]


@pytest.mark.parametrize("param,value,error", LAUNCH_CASES, ids=[f"{c[0]}={c[1]!r}" for c in LAUNCH_CASES])
def test_conversion_rules(param, value, error):
    args = launch_args(**{param: value})
    if error is None:
        assert _kalporin.rmsnorm_launch(**args) is None
    else:
        with pytest.raises(error):
            _kalporin.rmsnorm_launch(**args)


def test_an_integer_taken_through_int_keeps_its_value(emu):
    # A NumPy float32 holding 2.7 is no float subclass: it becomes rows = 2 through int().
    x = np.full((3, 4), 2.0, dtype=np.float32)
    out = np.full((3, 4), -5.0, dtype=np.float32)
    from cuda_runtime import address

    _kalporin.rmsnorm_launch(address(x), address(W), None, address(out), np.float32(2.7), 4, 0.0)
    np.testing.assert_allclose(out[:2], 1.0, rtol=1e-6)
    assert (out[2] == -5.0).all()


def test_float32_arguments_round_to_float32_and_overflow_to_infinity():
    # eps = 1e300 becomes +inf in float32: 1 / sqrt(inf) = 0, so every output is 0.
    assert (_kalporin.rmsnorm_cpu(X, W, None, 1e300) == 0.0).all()


def test_arrays_accept_anything_numpy_converts():
    expected = _kalporin.rmsnorm_cpu(X, W)
    as_lists = _kalporin.rmsnorm_cpu(X.astype(np.float64).tolist(), [1, 1, 1, 1])
    np.testing.assert_array_equal(as_lists, expected)
    strided = np.asfortranarray(X)
    np.testing.assert_array_equal(_kalporin.rmsnorm_cpu(strided, W), expected)


def test_keywords_and_positions_mix_and_defaults_fill_in():
    a = _kalporin.rmsnorm_cpu(X, W)
    b = _kalporin.rmsnorm_cpu(X, weight=W, eps=np.float32(1e-6))
    c = _kalporin.rmsnorm_cpu(weight=W, x=X, residual=None)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a, c)


@pytest.mark.parametrize(
    "call",
    [
        lambda: _kalporin.rmsnorm_cpu(X, W, None, 1e-6, 5),  # one argument too many
        lambda: _kalporin.rmsnorm_cpu(X, W, bogus=1),  # a keyword that names no parameter
        lambda: _kalporin.rmsnorm_cpu(X, W, x=X),  # a parameter given twice
        lambda: _kalporin.rmsnorm_cpu(X),  # a parameter without default missing
        lambda: _kalporin.rmsnorm_launch(0, 0, None, 0, 0, 4),  # eps has no default in a launcher
    ],
    ids=["too-many", "unknown-keyword", "twice", "missing", "launcher-eps-required"],
)
def test_calls_that_do_not_match_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_type_error_text_names_the_function_its_signature_and_the_arguments():
    with pytest.raises(TypeError) as info:
        _kalporin.rmsnorm_launch(1, 2, None, 3, 4, 5, "e", stream=6)
    signature = _kalporin.rmsnorm_launch.__doc__.splitlines()[0][len("rmsnorm_launch"):]
    assert str(info.value) == (
        "rmsnorm_launch(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. {signature}\n"
        "\n"
        "Invoked with: 1, 2, None, 3, 4, 5, 'e'; kwargs: stream=6"
    )


def test_cuda_available_answers_without_raising():
    assert isinstance(_kalporin.cuda_available(), bool)
