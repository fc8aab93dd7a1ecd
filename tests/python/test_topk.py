"""Argmax, top-k and top-p selection: the CPU references on their defining cases; the device
pipeline (staged and raw launcher) against the CPU references and against a NumPy model of the
64-bit order key; argument checks and their order."""

import numpy as np
import pytest

import _kalporin
from cuda_runtime import address, live_allocations

RNG = np.random.default_rng(11)
NAN_POS = np.array([0x7FC00001], np.uint32).view(np.float32)[0]  # sign bit clear
NAN_NEG = np.array([0xFFC00002], np.uint32).view(np.float32)[0]  # sign bit set


def order_keys(x):
    """The 64-bit order key of every element: order_bits(v) << 32 | ~i (NumPy model)."""
    x = np.ascontiguousarray(x, np.float32)
    bits = x.view(np.uint32).astype(np.uint64)
    high = np.where(bits >= 0x80000000, ~bits & 0xFFFFFFFF, bits | 0x80000000)
    low = ~np.arange(x.size, dtype=np.uint64) & 0xFFFFFFFF
    return (high << np.uint64(32)) | low


def key_selection(x, k):
    """Indices of the k largest keys in descending key order, and their values' bits."""
    order = np.argsort(order_keys(x))[::-1][:k]
    return order.astype(np.int64), np.asarray(x, np.float32)[order]


def assert_same_bits(got, want):
    got_bits = np.asarray(got, np.float32).view(np.uint32)
    np.testing.assert_array_equal(got_bits, np.asarray(want, np.float32).view(np.uint32))


# ---- CPU references ----


@pytest.mark.parametrize(
    "x,k,values,indices",
    [
        ([3, 5, 5, 1], 3, [5, 5, 3], [1, 2, 0]),
        ([np.nan, 1, 2], 3, [np.nan, 2, 1], [0, 2, 1]),
        ([1, np.nan, 2], 3, [2, 1, np.nan], [2, 0, 1]),
        ([4, 1, 7], 0, [], []),
        ([4, 1, 7], 3, [7, 4, 1], [2, 0, 1]),
        ([], 0, [], []),
        ([-0.0, 0.0], 2, [-0.0, 0.0], [0, 1]),  # equal for the reference: index order
    ],
)
def test_topk_cpu_cases(x, k, values, indices):
    v, i = _kalporin.topk_cpu(np.array(x, np.float32), k)
    assert v.dtype == np.float32 and i.dtype == np.int64 and v.shape == (k,) and i.shape == (k,)
    assert_same_bits(v, values)
    np.testing.assert_array_equal(i, indices)


@pytest.mark.parametrize(
    "probs,p,values,indices",
    [
        ([0.1, 0.6, 0.3], 0.6, [0.6], [1]),
        ([0.1, 0.6, 0.3], 0.95, [0.6, 0.3, 0.1], [1, 2, 0]),
        ([0.1, 0.2, 0.3], 1.0, [0.3, 0.2, 0.1], [2, 1, 0]),  # never reaches p: all kept
        ([], 0.5, [], []),
    ],
)
def test_topp_cpu_cases(probs, p, values, indices):
    v, i = _kalporin.topp_cpu(np.array(probs, np.float32), p)
    assert_same_bits(v, np.array(values, np.float32))
    np.testing.assert_array_equal(i, indices)


@pytest.mark.parametrize("x,index", [([2, 7, 7], 1), ([np.nan, 3], 0), ([3, np.nan], 0), ([-0.0, 0.0], 0)])
def test_argmax_cpu_cases(x, index):
    assert _kalporin.argmax_cpu(np.array(x, np.float32)) == index


# ---- Device selection against the references ----

SIZES = [1, 1024, 1025, 2**17, 2**20 + 1]
WINDOWS = [1, 3, 1024, 1025, 2048, 4096]


def topk_cases():
    for n in SIZES:
        ks = sorted({k for k in WINDOWS if k <= n} | ({n} if n <= 2**17 else set()))
        for k in ks:
            yield n, k


@pytest.mark.parametrize("n,k", list(topk_cases()))
def test_topk_equals_reference(n, k):
    x = RNG.standard_normal(n).astype(np.float32)
    v, i = _kalporin.topk(x, k)
    want_i, want_v = key_selection(x, k)
    np.testing.assert_array_equal(i, want_i)
    assert_same_bits(v, want_v)
    if k * n <= 2**27:  # the reference makes k passes over the row
        ref_v, ref_i = _kalporin.topk_cpu(x, k)
        np.testing.assert_array_equal(i, ref_i)
        assert_same_bits(v, ref_v)


def bucket_row(bucket):
    """A row whose wanted key (rank 201) lies in a top-digit bucket of exactly `bucket` keys:
    200 values >= 2, `bucket` values in [0.5, 2) (one top byte), 500 values below 0.5."""
    high = RNG.uniform(2, 100, 200)
    mid = RNG.uniform(0.5, 2, bucket)
    low = RNG.uniform(-1, 0.5, 500)
    x = np.concatenate([high, mid, low]).astype(np.float32)
    RNG.shuffle(x)
    return x


@pytest.mark.parametrize(
    "x,k",
    [
        (np.full(5000, 0.25, np.float32), 3),  # the search runs into the index bits
        (bucket_row(1024), 201),  # stops in the first round
        (bucket_row(1025), 201),  # does not
        (bucket_row(1025), 1100),
        (RNG.integers(-3, 4, 3000).astype(np.float32), 1500),  # many ties across the threshold
    ],
    ids=["5000-equal", "bucket-1024", "bucket-1025", "bucket-1025-k1100", "ties"],
)
def test_topk_search_shapes_equal_cpu(x, k):
    v, i = _kalporin.topk(x, k)
    ref_v, ref_i = _kalporin.topk_cpu(x, k)
    np.testing.assert_array_equal(i, ref_i)
    assert_same_bits(v, ref_v)


SPECIAL = np.array(
    [0.0, -0.0, np.inf, -np.inf, NAN_POS, NAN_NEG, 1e-45, -1e-45, 1e-40, -1e-40, 1.0, -1.0, 3.4e38, -3.4e38],
    np.float32,
)


@pytest.mark.parametrize("n", [14, 1500])
def test_signed_zeros_nans_infinities_follow_the_key_order(n):
    x = np.resize(SPECIAL, n)
    RNG.shuffle(x)
    for k in sorted({1, 5, n // 2, n}):
        v, i = _kalporin.topk(x, k)
        want_i, want_v = key_selection(x, k)
        np.testing.assert_array_equal(i, want_i)
        assert_same_bits(v, want_v)
    # The device argmax is the first key of that order.
    assert _kalporin.argmax(x) == key_selection(x, 1)[0][0]


@pytest.mark.parametrize(
    "x,index", [([-0.0, 0.0], 1), ([1, NAN_POS], 1), ([NAN_NEG, -5], 1), ([4, 4], 0), ([np.inf, 3.4e38], 0)]
)
def test_device_argmax_cases(x, index):
    assert _kalporin.argmax(np.array(x, np.float32)) == index


@pytest.mark.parametrize("n", [1, 255, 257, 1025, 70001])
def test_device_argmax_equals_cpu_on_finite_rows(n):
    x = RNG.standard_normal(n).astype(np.float32)
    x[RNG.integers(0, n, 3)] = x.max()  # ties go to the lowest index on both sides
    assert _kalporin.argmax(x) == _kalporin.argmax_cpu(x)


def midpoint_ps(probs, count):
    """p values halfway between consecutive prefix sums of the sorted row, far from rounding."""
    csum = np.cumsum(np.sort(probs.astype(np.float64))[::-1])
    picks = np.linspace(1, len(csum) - 2, count).astype(int)
    return [float((csum[j] + csum[j + 1]) / 2) for j in picks]


@pytest.mark.parametrize("n", [7, 1024, 1025, 3000])
def test_topp_equals_cpu(n):
    probs = RNG.uniform(0, 1, n).astype(np.float32)
    probs /= probs.sum()
    for p in midpoint_ps(probs, 4) + [1.0]:
        v, i = _kalporin.topp(probs, p)
        ref_v, ref_i = _kalporin.topp_cpu(probs, p)
        np.testing.assert_array_equal(i, ref_i, err_msg=f"p={p}")
        assert_same_bits(v, ref_v)


def test_topp_counts_from_the_partial_sums_with_tied_values():
    # n > 1024 takes the partial-sum route; equal values make the crossing block matter.
    probs = np.full(4000, 1 / 4000, np.float32)
    for p in [0.1 + 1 / 8000, 0.5 + 1 / 8000, 0.999 - 1 / 8000]:
        v, i = _kalporin.topp(probs, p)
        ref_v, ref_i = _kalporin.topp_cpu(probs, p)
        np.testing.assert_array_equal(i, ref_i)


# ---- Launcher forms (device addresses are host addresses on the emulated device) ----


def test_launchers_write_exactly_their_outputs(emu):
    n, k = 3000, 1500
    x = RNG.standard_normal(n).astype(np.float32)
    vals = np.full(k + 8, 7.0, np.float32)
    idxs = np.full(k + 8, -7, np.int64)
    _kalporin.topk_launch(address(x), address(vals), address(idxs), n, k)
    want_i, want_v = key_selection(x, k)
    np.testing.assert_array_equal(idxs[:k], want_i)
    assert (vals[k:] == 7.0).all() and (idxs[k:] == -7).all()

    # Null outputs are not written; the count of top-p too.
    vals2 = np.full(n, 7.0, np.float32)
    count = np.full(1, -1, np.int32)
    _kalporin.topp_select_launch(address(x), address(vals2), 0, n, 0.0, address(count))
    assert count[0] == -1
    np.testing.assert_array_equal(vals2, key_selection(x, n)[1])

    out = np.full(2, -1, np.int32)
    _kalporin.argmax_launch(address(x), address(out), n)
    assert out[0] == np.argmax(x) and out[1] == -1


@pytest.mark.parametrize("n", [0, -3])
def test_empty_launchers_touch_nothing(emu, n):
    count = np.full(1, 5, np.int32)
    out = np.full(1, 5, np.int32)
    _kalporin.topk_launch(0, 0, 0, n, 3)
    _kalporin.topk_launch(0, 0, 0, 5, 0)
    _kalporin.argmax_launch(0, address(out), n)
    _kalporin.topp_select_launch(0, 0, 0, n, 0.5, 0)
    assert out[0] == 5
    _kalporin.topp_select_launch(0, 0, 0, n, 0.5, address(count))
    assert count[0] == 0


# ---- Bindings: argument checks and their order ----


@pytest.mark.parametrize(
    "call,error,text",
    [
        (lambda: _kalporin.argmax_cpu(np.zeros((2, 2))), ValueError, "argmax expects 1-D input"),
        (lambda: _kalporin.argmax_cpu(np.float32(1)), ValueError, "argmax expects 1-D input"),
        (lambda: _kalporin.argmax_cpu(np.zeros(0)), ValueError, "argmax of empty vector"),
        (lambda: _kalporin.argmax(np.zeros((1, 1))), ValueError, "argmax expects 1-D input"),
        (lambda: _kalporin.argmax(np.zeros(0)), ValueError, "argmax of empty input"),
        (lambda: _kalporin.topk_cpu(np.zeros((2, 2)), 1), ValueError, "topk expects 1-D input"),
        (lambda: _kalporin.topk_cpu(np.zeros(3), 4), ValueError, "k must be in [0, n]"),
        (lambda: _kalporin.topk_cpu(np.zeros(3), -1), ValueError, "k must be in [0, n]"),
        (lambda: _kalporin.topk(np.zeros((2, 2)), 9), ValueError, "topk expects 1-D input"),
        (lambda: _kalporin.topk(np.zeros(3), 4), ValueError, "k must be in [0, n]"),
        (lambda: _kalporin.topp_cpu(np.zeros((2, 2)), 0.0), ValueError, "p must be in (0, 1]"),
        (lambda: _kalporin.topp_cpu(np.zeros((2, 2)), 0.5), ValueError, "topp expects 1-D input"),
        (lambda: _kalporin.topp_cpu(np.zeros(3), 1e-46), ValueError, "p must be in (0, 1]"),  # 0 as float32
        (lambda: _kalporin.topp(np.zeros((2, 2)), 1.5), ValueError, "p must be in (0, 1]"),
        (lambda: _kalporin.topp(np.zeros(3), float("nan")), ValueError, "p must be in (0, 1]"),
        (lambda: _kalporin.topp(np.zeros((2, 2)), 1.0), ValueError, "topp expects 1-D input"),
        (lambda: _kalporin.topk(np.zeros(3), 2**31), TypeError, None),
        (lambda: _kalporin.topk(np.zeros(3), 2.0), TypeError, None),
        (lambda: _kalporin.topk_launch(-1, 0, 0, 1, 1), OverflowError, None),
        (lambda: _kalporin.argmax_launch(0, 2**64, 1), OverflowError, None),
    ],
)
def test_argument_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    if text is not None:
        assert str(info.value) == text


def test_empty_and_full_selections_make_no_cuda_call(emu):
    before = live_allocations(emu)
    v, i = _kalporin.topk(np.zeros(0, np.float32), 0)
    assert v.shape == (0,) and i.shape == (0,) and i.dtype == np.int64
    v, i = _kalporin.topp(np.zeros(0, np.float32), 0.5)
    assert v.shape == (0,) and v.dtype == np.float32 and i.dtype == np.int64
    v, i = _kalporin.topk(np.arange(4, dtype=np.float32), np.int64(0))
    assert v.shape == (0,)
    assert live_allocations(emu) == before


def test_p_that_rounds_to_zero_in_float32_is_rejected_before_allocating(emu):
    # Positive as float64, 0 as float32: the device would leave the count unwritten.
    before = live_allocations(emu)
    with pytest.raises(ValueError, match=r"^p must be in \(0, 1\]$"):
        _kalporin.topp(np.ones(8, np.float32) / 8, 1e-46)
    assert live_allocations(emu) == before
