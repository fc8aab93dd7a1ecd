"""Repetition penalty: the CPU reference, the device copy-then-penalise kernels (staged and raw
launcher) against it and against a NumPy model, the id-list conversion and the checks."""

import numpy as np
import pytest

import _kalporin
from cuda_runtime import ERROR_LAUNCH_FAILURE, address, error_string, fail_next, live_allocations


def numpy_penalty(logits, ids, penalty):
    """Each distinct in-range id penalised once, from the input value (the device rule)."""
    out = np.array(logits, np.float32)
    pen = np.float32(penalty)
    for i in {int(i) for i in ids if 0 <= i < len(out)}:
        v = np.float32(logits[i])
        out[i] = v / pen if v > 0 else v * pen
    return out


def launch(logits, ids, penalty, m=None):
    ids = np.asarray(ids, np.int64)
    out = np.full(len(logits) + 4, 9.0, np.float32)
    _kalporin.repetition_penalty_launch(
        address(logits), address(ids), address(out), len(logits), len(ids) if m is None else m, penalty
    )
    assert (out[len(logits):] == 9.0).all(), "written past out"
    return out[: len(logits)]


BITS = lambda a: np.asarray(a, np.float32).view(np.uint32)  # noqa: E731


@pytest.mark.parametrize(
    "logits,ids,penalty,expected",
    [
        ([2, -2, 0, 5], [0, 1, 2], 2.0, [1, -4, 0, 5]),
        ([8], [], 2.0, [8]),
        ([1.5, -1.5], [0, 1], 1.0, [1.5, -1.5]),
        ([np.nan, 3], [0], 2.0, [np.nan, 3]),
        ([-0.0, 0.0], [0, 1], 3.0, [-0.0, 0.0]),
    ],
)
def test_cpu_staged_and_device_agree_on_distinct_ids(logits, ids, penalty, expected):
    x = np.array(logits, np.float32)
    want = BITS(np.array(expected, np.float32))
    np.testing.assert_array_equal(BITS(_kalporin.repetition_penalty_cpu(x, ids, penalty)), want)
    np.testing.assert_array_equal(BITS(_kalporin.repetition_penalty(x, ids, penalty)), want)
    np.testing.assert_array_equal(BITS(launch(x, ids, penalty)), want)


def test_repeated_ids_penalise_the_cpu_again_and_the_device_once():
    x = np.array([8.0], np.float32)
    assert _kalporin.repetition_penalty_cpu(x, [0, 0], 2.0)[0] == 2.0
    assert _kalporin.repetition_penalty(x, [0, 0], 2.0)[0] == 4.0
    assert launch(x, [0, 0], 2.0)[0] == 4.0


def test_device_skips_out_of_range_ids_and_matches_numpy_on_a_large_row(emu):
    rng = np.random.default_rng(5)
    n = 5000
    x = rng.standard_normal(n).astype(np.float32)
    x[:4] = [np.nan, 0.0, -0.0, np.inf]
    ids = np.concatenate([rng.integers(0, n, 700), [0, 1, 2, 3, -1, n, 2**32 + 1, -(2**40)]])
    np.testing.assert_array_equal(BITS(launch(x, ids, 1.3)), BITS(numpy_penalty(x, ids, 1.3)))
    # m = 0: an exact copy; n = 0: nothing written.
    np.testing.assert_array_equal(BITS(launch(x, ids, 1.3, m=0)), BITS(x))
    out = np.full(3, 9.0, np.float32)
    _kalporin.repetition_penalty_launch(address(x), address(ids), address(out), 0, 3, 2.0)
    assert (out == 9.0).all()


@pytest.mark.parametrize("ids", [[3], [-1], [2**32 + 1]])
def test_out_of_range_ids_raise_before_any_allocation(emu, ids):
    x = np.ones(3, np.float32)
    before = live_allocations(emu)
    for f in (_kalporin.repetition_penalty_cpu, _kalporin.repetition_penalty):
        with pytest.raises(ValueError, match="^token id out of range$"):
            f(x, ids, 1.2)
    assert live_allocations(emu) == before


@pytest.mark.parametrize(
    "ids,expected",
    [
        ([True], [1, 1]),
        (np.array([1], np.int64), [1, 1]),
        ((1,), [1, 1]),
        (range(2), [0.5, 1]),
        ([np.int32(0)], [0.5, 2]),
    ],
)
def test_id_sequences_convert_like_int64_arguments(ids, expected):
    x = np.array([1, 2], np.float32)
    np.testing.assert_array_equal(_kalporin.repetition_penalty_cpu(x, ids, 2.0), np.array(expected, np.float32))


@pytest.mark.parametrize(
    "args,error,text",
    [
        ((np.ones((2, 2)), [0], 2.0), ValueError, "logits must be 1-D"),
        ((np.ones(2), [0], 0.0), ValueError, "penalty must be > 0"),
        ((np.ones(2), [0], float("nan")), ValueError, "penalty must be > 0"),
        ((np.ones((2, 2)), [1.0], -1.0), ValueError, "logits must be 1-D"),
        ((np.ones(2), [1.0], 2.0), RuntimeError, "Unable to cast Python instance of type <class 'float'>"),
        ((np.ones(2), ["1"], 2.0), RuntimeError, "Unable to cast Python instance of type <class 'str'>"),
        ((np.ones(2), {1}, 2.0), TypeError, None),
    ],
)
@pytest.mark.parametrize("form", ["cpu", "staged"])
def test_checks_in_order(form, args, error, text):
    f = _kalporin.repetition_penalty_cpu if form == "cpu" else _kalporin.repetition_penalty
    with pytest.raises(error) as info:
        f(*args)
    if text is not None:
        assert str(info.value).startswith(text)


def test_penalty_positive_in_float64_but_zero_in_float32():
    x = np.array([2.0, -2.0], np.float32)
    with pytest.raises(ValueError, match="^penalty must be > 0$"):
        _kalporin.repetition_penalty_cpu(x, [0], 1e-46)
    # The staged form passes its float64 check and runs with penalty 0, as the launcher allows.
    out = _kalporin.repetition_penalty(x, [0, 1], 1e-46)
    assert out[0] == np.inf and out[1] == 0.0


def test_empty_logits_and_empty_ids(emu):
    assert _kalporin.repetition_penalty(np.zeros(0, np.float32), [], 2.0).shape == (0,)
    x = np.array([1.0, -3.0], np.float32)
    np.testing.assert_array_equal(_kalporin.repetition_penalty(x, [], 2.0), x)


@pytest.mark.parametrize("skip", [0, 1])
def test_launch_failures_name_the_penalty_and_free_the_buffers(emu, skip):
    x = np.ones(4, np.float32)
    before = live_allocations(emu)
    fail_next(emu, "cudaLaunchKernel", 1, ERROR_LAUNCH_FAILURE, skip=skip)
    with pytest.raises(RuntimeError) as info:
        _kalporin.repetition_penalty(x, [1], 2.0)
    assert str(info.value) == "repetition_penalty kernel launch: " + error_string(emu, ERROR_LAUNCH_FAILURE)
    assert live_allocations(emu) == before
