"""Elementwise family and axpy: CPU references against NumPy, GPU forms against the references,
the vector-width dispatch (widths, scalar tails, misaligned pointers), special values, errors,
and counts past the 32-bit range of the scalar kernels."""

import ctypes
import math
from fractions import Fraction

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
    stream_create,
    stream_destroy,
    synchronize,
    to_bf16,
)

RNG = np.random.default_rng(4242)
UNARY = ["silu", "gelu", "gelu_tanh", "relu", "tanh", "sigmoid"]
BINARY = ["add", "mul", "swiglu"]
ERF = np.vectorize(math.erf)

# Independent float64 formulas (erf from the math module, the textbook tanh approximation).
NUMPY_UNARY = {
    "silu": lambda x: x / (1.0 + np.exp(-x)),
    "gelu": lambda x: 0.5 * x * (1.0 + ERF(x / math.sqrt(2.0))),
    "gelu_tanh": lambda x: 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x**3))),
    "relu": lambda x: np.where(x > 0, x, 0.0),
    "tanh": np.tanh,
    "sigmoid": lambda x: 1.0 / (1.0 + np.exp(-x)),
}
NUMPY_BINARY = {
    "add": lambda a, b: a + b,
    "mul": lambda a, b: a * b,
    "swiglu": lambda g, u: g / (1.0 + np.exp(-g)) * u,
}
# Transcendental results: float32 rounding of a few steps, with cancellation near zero
# (1 + erf or 1 + tanh for large negative x) bounded in absolute terms.
RTOL, ATOL = 1e-6, 5e-7


def values(n, scale=4.0):
    return (RNG.standard_normal(n) * scale).astype(np.float32)


def cpu_reference(name, *arrays, t=None, a=None, b=None):
    """The CPU reference of an operation (scalars as keywords)."""
    if name == "axpy":
        return _kalporin.axpy_cpu(arrays[0], a, b)
    if name == "temperature":
        return _kalporin.temperature_cpu(arrays[0], t)
    return getattr(_kalporin, name + "_cpu")(*arrays)


# ---------------------------------------------------------------------------------------------
# CPU references against NumPy
# ---------------------------------------------------------------------------------------------

X_WIDE = np.concatenate([values(3000), np.linspace(-30, 30, 601, dtype=np.float32)])


@pytest.mark.parametrize("name", UNARY)
def test_unary_cpu_reference_matches_numpy(name):
    with np.errstate(over="ignore"):
        expected = NUMPY_UNARY[name](X_WIDE.astype(np.float64))
    np.testing.assert_allclose(getattr(_kalporin, name + "_cpu")(X_WIDE), expected, rtol=RTOL, atol=ATOL)


@pytest.mark.parametrize("name", BINARY)
def test_binary_cpu_reference_matches_numpy(name):
    a, b = values(2000), values(2000)
    expected = NUMPY_BINARY[name](a.astype(np.float64), b.astype(np.float64))
    np.testing.assert_allclose(getattr(_kalporin, name + "_cpu")(a, b), expected, rtol=RTOL, atol=ATOL)


def test_exact_operations_round_each_step_on_its_own():
    x, y = values(500), values(500)
    f32 = np.float32
    np.testing.assert_array_equal(_kalporin.add_cpu(x, y), x + y)
    np.testing.assert_array_equal(_kalporin.mul_cpu(x, y), x * y)
    np.testing.assert_array_equal(_kalporin.temperature_cpu(x, 3.0), x / f32(3.0))  # a true division
    np.testing.assert_array_equal(_kalporin.axpy_cpu(x, 1.7, -0.3), (x * f32(1.7)) + f32(-0.3))
    np.testing.assert_array_equal(_kalporin.relu_cpu(x), np.where(x > 0, x, f32(0)))


def nearest_float32(q):
    """The float32 nearest the rational q (ties to even)."""
    f = np.float32(float(q))
    candidates = [np.nextafter(f, np.float32(-np.inf)), f, np.nextafter(f, np.float32(np.inf))]
    return min(candidates, key=lambda c: (abs(Fraction(float(c)) - q), int(np.array(c).view(np.uint32)) & 1))


def test_gelu_tanh_evaluation_order_on_host_and_device():
    # Step by step in float32, with each form's own tanh: the host rounds the cubic term before
    # adding x, the device fuses that multiply-add into one rounding.
    f32 = np.float32
    x = np.linspace(-6, 6, 1201, dtype=np.float32)
    cubic, s, half, one = f32(0.0447149985), f32(0.797884583), f32(0.5), f32(1)
    c = x * (x * cubic)
    rounded = ((c * x) + x) * s
    fused = np.array([nearest_float32(Fraction(float(a)) * Fraction(float(b)) + Fraction(float(a)))
                      for a, b in zip(x, c)], np.float32) * s
    host = (x * half) * (_kalporin.tanh_cpu(rounded) + one)
    device = (x * half) * (_kalporin.tanh(fused) + one)
    assert (host != (x * half) * (_kalporin.tanh_cpu(fused) + one)).any()  # the two orders differ here
    np.testing.assert_array_equal(_kalporin.gelu_tanh_cpu(x), host)
    np.testing.assert_array_equal(_kalporin.gelu_tanh(x), device)


def test_axpy_rounds_the_product_on_the_host_and_fuses_on_the_device():
    x = np.array([1 + 2.0**-23], np.float32)
    a, b = 1 - 2.0**-24, -1.0
    assert _kalporin.axpy_cpu(x, a, b)[0] == 0.0
    assert _kalporin.axpy(x, a, b)[0] == np.float32(2.0**-24 - 2.0**-47)


INF, NAN = np.inf, np.nan
# (operation, inputs, expected outputs); a -0.0 expected also checks the sign bit.
SPECIAL_VALUES = [
    ("relu", [-1.0, NAN, 0.0, 2.0, INF, -INF], [0.0, 0.0, 0.0, 2.0, INF, 0.0]),
    ("silu", [0.0, -100.0, -INF, INF, 1e30], [0.0, -0.0, NAN, INF, 1e30]),
    ("sigmoid", [-100.0, 100.0, -INF, INF, NAN], [0.0, 1.0, 0.0, 1.0, NAN]),
    ("gelu", [0.0, INF, -INF, 1e30, -1e30], [0.0, INF, NAN, 1e30, -0.0]),
    ("gelu_tanh", [0.0, INF, -INF, 1e30, -1e30], [0.0, INF, NAN, 1e30, -0.0]),
    ("tanh", [INF, -INF, NAN, -0.0, 20.0], [1.0, -1.0, NAN, -0.0, 1.0]),
]


@pytest.mark.parametrize("form", ["_cpu", ""])
@pytest.mark.parametrize("name,inputs,expected", SPECIAL_VALUES, ids=[c[0] for c in SPECIAL_VALUES])
def test_special_values(form, name, inputs, expected):
    with np.errstate(invalid="ignore", over="ignore"):
        out = getattr(_kalporin, name + form)(np.array(inputs, np.float32))
    expected = np.array(expected, np.float32)
    np.testing.assert_array_equal(out, expected)
    assert (np.signbit(out) == np.signbit(expected))[~np.isnan(expected)].all()


def test_relu_cpu_gives_plus_zero_for_every_non_positive_input():
    out = _kalporin.relu_cpu(np.array([-1.0, -0.0, NAN, 0.0, 2.0], np.float32))
    np.testing.assert_array_equal(out, [0.0, 0.0, 0.0, 0.0, 2.0])
    assert not np.signbit(out).any()


@pytest.mark.parametrize("form", ["_cpu", ""])
def test_swiglu_is_silu_of_the_gate_times_up(form):
    fn = getattr(_kalporin, "swiglu" + form)
    np.testing.assert_allclose(fn([1.0], [2.0]), [2 / (1 + math.exp(-1))], rtol=1e-6)
    np.testing.assert_allclose(fn([2.0], [1.0]), [2 / (1 + math.exp(-2))], rtol=1e-6)
    np.testing.assert_array_equal(fn([0.0, 0.0], [5.0, -3.0]), [0.0, 0.0])


# ---------------------------------------------------------------------------------------------
# Staged forms
# ---------------------------------------------------------------------------------------------

STAGED = [(name, 1) for name in UNARY] + [("temperature", 1), ("axpy", 1)] + [(name, 2) for name in BINARY]
SCALARS = {"temperature": dict(t=0.7), "axpy": dict(a=1.5, b=-0.25)}


def call_staged(name, arrays):
    return getattr(_kalporin, name)(*arrays, **SCALARS.get(name, {}))


def assert_matches_reference(name, out, expected):
    if name in ("add", "mul", "relu"):
        np.testing.assert_array_equal(out, expected)
    elif name in ("axpy", "temperature"):
        # one fused multiply-add / a product by the rounded reciprocal: within an ulp or two
        np.testing.assert_allclose(out, expected, rtol=3e-7, atol=1e-7)
    else:
        np.testing.assert_allclose(out, expected, rtol=RTOL, atol=ATOL)


# () is one element, (2, 5) a vector and a tail, (3, 4, 2) whole vectors, (7,) scalar only
@pytest.mark.parametrize("shape", [(), (7,), (2, 5), (3, 4, 2)], ids=str)
@pytest.mark.parametrize("name,arity", STAGED, ids=[s[0] for s in STAGED])
def test_staged_matches_cpu_reference_and_both_keep_the_shape(name, arity, shape):
    arrays = [values(int(np.prod(shape))).reshape(shape) for _ in range(arity)]
    out = call_staged(name, arrays)
    expected = cpu_reference(name, *arrays, **SCALARS.get(name, {}))
    assert out.shape == expected.shape == shape and out.dtype == expected.dtype == np.float32
    assert_matches_reference(name, out, expected)


def test_staged_temperature_multiplies_by_the_rounded_reciprocal():
    x = values(64)
    np.testing.assert_array_equal(_kalporin.temperature(x, 2.0), x * np.float32(0.5))
    np.testing.assert_array_equal(_kalporin.temperature(x, 3.0), x * (np.float32(1) / np.float32(3)))


@pytest.mark.parametrize("name,arity", STAGED, ids=[s[0] for s in STAGED])
def test_empty_inputs_make_no_cuda_call(emu, name, arity):
    before = (live_allocations(emu), launch_count(emu))
    fail_next(emu, "cudaMalloc", 1, ERROR_MEMORY_ALLOCATION)  # would raise if anything were allocated
    for shape in [(0,), (2, 0, 3)]:
        out = call_staged(name, [np.zeros(shape, np.float32)] * arity)
        assert out.shape == shape and out.dtype == np.float32
    assert (live_allocations(emu), launch_count(emu)) == before


def test_arrays_accept_scalars_lists_and_other_dtypes():
    for fn in (_kalporin.relu_cpu, _kalporin.relu):
        out = fn(np.float32(2.5))
        assert out.shape == () and out == np.float32(2.5)
    x64 = np.linspace(-3, 3, 13)
    expected = _kalporin.silu_cpu(x64.astype(np.float32))
    np.testing.assert_array_equal(_kalporin.silu_cpu(x64), expected)
    np.testing.assert_array_equal(_kalporin.silu(x64.tolist()), _kalporin.silu(x64.astype(np.float32)))
    np.testing.assert_array_equal(_kalporin.add([1, 2], [0.5, 0.25]), np.array([1.5, 2.25], np.float32))


def test_add_of_one_array_twice_doubles_it():
    x = values(37)
    np.testing.assert_array_equal(_kalporin.add(x, x), x + x)


def test_cpu_add_and_mul_combine_equal_sizes_in_row_major_order():
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.arange(6, dtype=np.float32).reshape(3, 2) * 10
    out = _kalporin.add_cpu(a, b)
    assert out.shape == (2, 3)
    np.testing.assert_array_equal(out.ravel(), a.ravel() + b.ravel())
    assert _kalporin.mul_cpu(a, b).shape == (2, 3)


NOT_POSITIVE = [0.0, -1.0, NAN, 1e-50]  # 1e-50 rounds to 0 in float32
# (function, arguments, message)
ARGUMENT_ERRORS = (
    [(fn, (x, t), "temperature must be > 0")
     for fn in ("temperature_cpu", "temperature") for t in NOT_POSITIVE for x in ([1.0], np.zeros(0))]
    + [
        ("add", (np.zeros((2, 3)), np.zeros((3, 2))), "inputs must have the same shape"),
        ("mul", (np.zeros(4), np.zeros(5)), "inputs must have the same shape"),
        ("mul", (np.zeros(0), np.zeros((0, 1))), "inputs must have the same shape"),
        ("add_cpu", (np.zeros(2), np.zeros(3)), "add: inputs must have the same size"),
        ("mul_cpu", (np.zeros(3), np.zeros(4)), "mul: inputs must have the same size"),
        ("swiglu", (np.zeros(4), np.zeros((2, 2))), "gate and up must have the same shape"),
        ("swiglu_cpu", (np.zeros(4), np.zeros((2, 2))), "gate and up must have the same shape"),
        ("swiglu_cpu", (np.zeros(2), np.zeros(3)), "gate and up must have the same shape"),
    ]
)


@pytest.mark.parametrize("fn,args,message", ARGUMENT_ERRORS)
def test_argument_errors(fn, args, message):
    with pytest.raises(ValueError) as info:
        getattr(_kalporin, fn)(*args)
    assert str(info.value) == message


# (staged call, runtime function to fail, calls let through, expected message)
X9 = values(9)  # 2 vectors and a tail of 1: two launches
STAGED_FAILURES = [
    ("silu", "cudaMalloc", 0, "cudaMalloc failed: out of memory"),
    ("silu", "cudaMalloc", 1, "cudaMalloc failed: out of memory"),
    ("silu", "cudaMemcpy", 0, "H2D copy failed: unspecified launch failure"),
    ("silu", "cudaMemcpy", 1, "D2H copy failed: unspecified launch failure"),
    ("silu", "cudaLaunchKernel", 0, "elementwise kernel launch: unspecified launch failure"),
    ("silu", "cudaLaunchKernel", 1, "elementwise kernel launch: unspecified launch failure"),  # the tail
    ("silu", "cudaDeviceSynchronize", 0, "elementwise kernel failed: unspecified launch failure"),
    ("add", "cudaMalloc", 2, "cudaMalloc failed: out of memory"),
    ("add", "cudaMemcpy", 1, "H2D copy failed: unspecified launch failure"),
    ("add", "cudaMemcpy", 2, "D2H copy failed: unspecified launch failure"),
    ("swiglu", "cudaLaunchKernel", 1, "elementwise kernel launch: unspecified launch failure"),
    ("axpy", "cudaMalloc", 1, "cudaMalloc failed: out of memory"),
    ("axpy", "cudaLaunchKernel", 0, "axpy kernel launch: unspecified launch failure"),
    ("axpy", "cudaDeviceSynchronize", 0, "elementwise kernel failed: unspecified launch failure"),
    ("temperature", "cudaMemcpy", 1, "D2H copy failed: unspecified launch failure"),
    ("temperature", "cudaLaunchKernel", 0, "elementwise kernel launch: unspecified launch failure"),
]


@pytest.mark.parametrize(
    "name,function,skip,message", STAGED_FAILURES, ids=[f"{c[0]}-{c[1]}+{c[2]}" for c in STAGED_FAILURES]
)
def test_staged_failures_raise_their_text_and_free_every_buffer(emu, name, function, skip, message):
    arrays = [X9, X9[::-1].copy()][: 2 if name in BINARY else 1]
    before = live_allocations(emu)
    error = ERROR_MEMORY_ALLOCATION if function == "cudaMalloc" else ERROR_LAUNCH_FAILURE
    fail_next(emu, function, 1, error, skip=skip)
    with pytest.raises(RuntimeError) as info:
        call_staged(name, arrays)
    assert str(info.value) == message
    assert live_allocations(emu) == before
    # The failure was consumed: the same call now succeeds.
    assert_matches_reference(name, call_staged(name, arrays), cpu_reference(name, *arrays, **SCALARS.get(name, {})))


# ---------------------------------------------------------------------------------------------
# Launch forms: dispatch by alignment and count, on buffers placed at chosen addresses
# ---------------------------------------------------------------------------------------------

GUARD = 64  # bytes on each side of a placed buffer that nothing may write


class Placed:
    """`count` elements of `dtype` at an address that is `skew` bytes past a 64-byte boundary,
    inside a larger buffer filled with a sentinel byte pattern."""

    def __init__(self, count, dtype, skew=0, fill=None):
        itemsize = np.dtype(dtype).itemsize
        self.raw = np.full(count * itemsize + 2 * GUARD + 64, 0xA5, np.uint8)
        self.start = (-address(self.raw)) % 64 + GUARD + skew
        self.stop = self.start + count * itemsize
        self.array = self.raw[self.start : self.stop].view(dtype)
        if fill is not None:
            self.array[...] = fill
        self.address = address(self.array)

    def guards_intact(self):
        return (self.raw[: self.start] == 0xA5).all() and (self.raw[self.stop :] == 0xA5).all()


F32_LAUNCHERS = UNARY + ["temperature"] + BINARY
T = 0.7  # temperature of the launch tests


def device_expectation(name, inputs):
    """What the float32 device computes, or the reference that it matches within tolerance."""
    if name == "temperature":
        return inputs[0] * (np.float32(1) / np.float32(T))
    return cpu_reference(name, *inputs)


def run_launcher(emu, launcher, arity, n, dtype, skews, fills, scalars=()):
    """Places the inputs and the output at the byte skews given in argument order, launches on
    stream 0, waits, and returns the placed output and the number of launches."""
    bufs = [Placed(n, dtype, skews[i], fills[i]) for i in range(arity)]
    out = Placed(n, dtype, skews[arity])
    before = launch_count(emu)
    assert getattr(_kalporin, launcher)(*[b.address for b in bufs], out.address, n, *scalars) is None
    assert synchronize(emu) == 0
    return out, launch_count(emu) - before


# (n, byte skews of (first input, second input, out), (launches, kernel that runs last) of the
#  unary forms, which ignore the second skew, and of the binary forms)
F32_PATHS = [
    (7, (0, 0, 0), (1, "f1_kernel<float"), (1, "f1_kernel<float")),  # below 8: scalar
    (8, (0, 0, 0), (1, "f4_kernel"), (1, "f4_kernel")),  # two vectors, no tail
    (9, (0, 0, 0), (2, "f1_kernel<float"), (2, "f1_kernel<float")),  # two vectors, a tail of 1
    (1031, (0, 0, 0), (2, "f1_kernel<float"), (2, "f1_kernel<float")),  # 257 vectors in two blocks, tail of 3
    (9, (0, 0, 4), (1, "f1_kernel<float"), (1, "f1_kernel<float")),  # out 4 bytes off: scalar
    (600, (4, 0, 0), (1, "f1_kernel<float"), (1, "f1_kernel<float")),  # first input off: scalar, 3 blocks
    (40, (0, 4, 0), (1, "f4_kernel"), (1, "f1_kernel<float")),  # only the second input off
]


@pytest.mark.parametrize("n,skews,unary,binary", F32_PATHS, ids=[f"n{c[0]}-skew{c[1]}" for c in F32_PATHS])
@pytest.mark.parametrize("name", F32_LAUNCHERS)
def test_float_launchers_dispatch_and_match_the_reference(emu, name, n, skews, unary, binary):
    arity = 2 if name in BINARY else 1
    launches, last = binary if arity == 2 else unary
    inputs = [values(n) for _ in range(arity)]
    skews = skews if arity == 2 else (skews[0], skews[2])
    scalars = (T,) if name == "temperature" else ()
    out, count = run_launcher(emu, name + "_launch", arity, n, np.float32, skews, inputs, scalars)
    assert (count, last in last_kernel_name(emu)) == (launches, True)
    assert out.guards_intact()
    assert_matches_reference(name, out.array, device_expectation(name, inputs))


@pytest.mark.parametrize("n,skew", [(7, 0), (600, 4), (1031, 0)])
def test_axpy_launch_fuses_and_stays_within_n(emu, n, skew):
    x = values(n)
    out, count = run_launcher(emu, "axpy_launch", 1, n, np.float32, (skew, 0), [x], (1.5, -0.25))
    assert count == 1 and "axpy_kernel" in last_kernel_name(emu)
    assert out.guards_intact()
    fused = [nearest_float32(Fraction(float(v)) * Fraction(1.5) + Fraction(-0.25)) for v in x]  # one rounding
    np.testing.assert_array_equal(out.array, np.array(fused, np.float32))


# (n, byte skews of (first input, second input, out), launches, kernel that runs last)
BF16_PATHS = [
    (15, (0, 0, 0), 1, "f1_kernel<__nv_bfloat16"),  # below 16: scalar
    (16, (0, 0, 0), 1, "b16x4_kernel"),  # 16-byte aligned, 16 <= n < 32: four-wide
    (31, (0, 0, 0), 2, "f1_kernel<__nv_bfloat16"),  # 7 vectors of 4, tail of 3
    (32, (0, 0, 0), 1, "b16x8_kernel"),  # 4 vectors of 8
    (33, (0, 0, 0), 2, "f1_kernel<__nv_bfloat16"),  # 4 vectors of 8, tail of 1 at element 32
    (2061, (0, 0, 0), 2, "f1_kernel<__nv_bfloat16"),  # 257 vectors of 8 over two blocks, tail of 5
    (40, (8, 0, 0), 1, "b16x4_kernel"),  # 8 but not 16-byte aligned: 10 vectors of 4
    (45, (0, 8, 8), 2, "f1_kernel<__nv_bfloat16"),  # 11 vectors of 4, tail of 1
    (300, (0, 0, 2), 1, "f1_kernel<__nv_bfloat16"),  # out 2 bytes off: scalar over 2 blocks
]
BF16_LAUNCHERS = UNARY + BINARY


@pytest.mark.parametrize("n,skews,launches,last", BF16_PATHS, ids=[f"n{c[0]}-skew{c[1]}" for c in BF16_PATHS])
@pytest.mark.parametrize("name", BF16_LAUNCHERS)
def test_bf16_launchers_dispatch_and_round_once(emu, name, n, skews, launches, last):
    arity = 2 if name in BINARY else 1
    skews = skews if arity == 2 else (skews[0], skews[2])
    inputs = [to_bf16(values(n)) for _ in range(arity)]
    out, count = run_launcher(emu, name + "_launch_bf16", arity, n, np.uint16, skews, inputs)
    assert (count, last in last_kernel_name(emu)) == (launches, True)
    assert out.guards_intact()
    # The float computation on the widened inputs, rounded to bf16 once at the store.
    expected = to_bf16(cpu_reference(name, *[from_bf16(x) for x in inputs]))
    if name in ("add", "mul", "relu"):
        np.testing.assert_array_equal(out.array, expected)
    else:
        # within one bf16 step: the device's float result may sit on the other side of a rounding boundary
        np.testing.assert_allclose(from_bf16(out.array), from_bf16(expected), rtol=2.0**-7, atol=1e-6)


# (launcher, first operands, second operands, expected bf16 bits)
BF16_ROUNDING = [
    ("add", [1.0, 1.0], [2.0**-8, 3 * 2.0**-9], [0x3F80, 0x3F81]),  # a tie goes to even; above it rounds up
    # silu(2.265625) * 1.75 rounded once is 0x4066; a bf16 intermediate would give 0x4065
    ("swiglu", [2.265625], [1.75], [0x4066]),
]


@pytest.mark.parametrize("name,a,b,expected", BF16_ROUNDING, ids=[c[0] for c in BF16_ROUNDING])
def test_bf16_results_are_rounded_once_to_nearest_even(emu, name, a, b, expected):
    n = len(a)
    out, _ = run_launcher(emu, name + "_launch_bf16", 2, n, np.uint16, (0, 0, 0), [to_bf16(a), to_bf16(b)])
    assert [hex(v) for v in out.array] == [hex(v) for v in expected]


@pytest.mark.parametrize("launcher,arity", [("silu_launch", 1), ("add_launch_bf16", 2)])
def test_output_may_be_an_input(emu, launcher, arity):
    dtype = np.uint16 if launcher.endswith("bf16") else np.float32
    n = 1037
    data = [values(n) if dtype == np.float32 else to_bf16(values(n)) for _ in range(arity)]
    buffers = [d.copy() for d in data]
    getattr(_kalporin, launcher)(*[address(b) for b in buffers], address(buffers[0]), n)
    assert synchronize(emu) == 0
    if dtype == np.float32:
        np.testing.assert_array_equal(buffers[0], _kalporin.silu_cpu(data[0]))
    else:
        np.testing.assert_array_equal(buffers[0], to_bf16(from_bf16(data[0]) + from_bf16(data[1])))


@pytest.mark.parametrize(
    "launcher,arity,dtype,n,tail",
    [("silu_launch", 1, np.float32, 9, 1), ("sigmoid_launch_bf16", 1, np.uint16, 35, 3),  # 8-wide
     ("add_launch_bf16", 2, np.uint16, 17, 1)],  # 4-wide
)
def test_tail_is_launched_even_when_the_vector_launch_fails(emu, launcher, arity, dtype, n, tail):
    data = [values(n) if dtype == np.float32 else to_bf16(values(n)) for _ in range(arity)]
    out = np.zeros(n, dtype)
    fail_next(emu, "cudaLaunchKernel", 1, ERROR_LAUNCH_FAILURE)
    with pytest.raises(RuntimeError) as info:
        getattr(_kalporin, launcher)(*[address(d) for d in data], address(out), n)
    kind = "elementwise bf16" if dtype == np.uint16 else "elementwise"
    assert str(info.value) == f"{kind} kernel launch: unspecified launch failure"
    assert synchronize(emu) == 0
    assert (out[: n - tail] == 0).all() and (out[n - tail :] != 0).all()


def test_temperature_launch_passes_t_through(emu):
    x = np.array([0.0, 1.0, -2.5, 3.0, 0.0, -0.0, 7.0, 1e-30, -4.0], np.float32)
    out, _ = run_launcher(emu, "temperature_launch", 1, x.size, np.float32, (0, 0), [x], (0.0,))
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(out.array, x * np.float32(np.inf))  # zeros give NaN
    out, _ = run_launcher(emu, "temperature_launch", 1, x.size, np.float32, (0, 0), [x], (-2.0,))
    np.testing.assert_array_equal(out.array, x * np.float32(-0.5))


ALL_LAUNCHERS = (
    [(f"{name}_launch", 1, ()) for name in UNARY] + [("temperature_launch", 1, (0.5,)), ("axpy_launch", 1, (2.0, 1.0))]
    + [(f"{name}_launch", 2, ()) for name in BINARY]
    + [(f"{name}_launch_bf16", 1, ()) for name in UNARY] + [(f"{name}_launch_bf16", 2, ()) for name in BINARY]
)


@pytest.mark.parametrize("launcher,arity,scalars", ALL_LAUNCHERS, ids=[c[0] for c in ALL_LAUNCHERS])
def test_counts_of_zero_or_below_do_nothing_and_check_nothing(emu, launcher, arity, scalars):
    # A pending error of an earlier runtime call stays pending through calls with nothing to do.
    fail_next(emu, "cudaMalloc", 1, ERROR_MEMORY_ALLOCATION)
    assert emu.cudaMalloc(ctypes.byref(ctypes.c_void_p()), ctypes.c_size_t(16)) == ERROR_MEMORY_ALLOCATION
    before = launch_count(emu)
    for n in (0, -1, -(2**63)):
        assert getattr(_kalporin, launcher)(*[1] * (arity + 1), n, *scalars, 12345) is None
    assert launch_count(emu) == before
    # The next real launch reports it.
    dtype = np.uint16 if launcher.endswith("bf16") else np.float32
    bufs = [np.zeros(4, dtype) for _ in range(arity + 1)]
    with pytest.raises(RuntimeError, match="kernel launch: out of memory$"):
        getattr(_kalporin, launcher)(*[address(b) for b in bufs], 4, *scalars)


@pytest.mark.parametrize(
    "args,error",
    [((-1, 0, 8), OverflowError), ((0, 2**64, 8), OverflowError), ((np.int64(0), 0, 8), TypeError),
     ((0, 0, 8.0), TypeError), ((0, 0, 8, -1), TypeError)],
)
def test_launch_arguments_are_converted_before_anything_is_launched(emu, args, error):
    before = launch_count(emu)
    with pytest.raises(error):
        _kalporin.silu_launch(*args)
    assert launch_count(emu) == before


def test_launches_go_to_the_given_stream_and_can_be_captured(emu):
    x, y = values(9), values(9)
    out = np.full(9, -7.0, np.float32)
    stream = stream_create(emu)
    try:
        begin_capture(emu, stream)
        _kalporin.swiglu_launch(address(x), address(y), address(out), 9, stream)  # vector launch and tail
        graph = end_capture(emu, stream)
        assert (out == -7.0).all()  # captured, not run
        before = launch_count(emu)
        replay(emu, graph, stream)
        assert launch_count(emu) - before == 2
        np.testing.assert_allclose(out, _kalporin.swiglu_cpu(x, y), rtol=RTOL, atol=ATOL)
    finally:
        stream_destroy(emu, stream)


# ---------------------------------------------------------------------------------------------
# Counts past 2^31 - 1. The scalar kernels count in 32 bits, so such a call is split into
# several launches. Failing the first launch leaves only the last one to run, which reaches the
# final elements: buffers that hold just those elements stand for the whole array (the base
# addresses point before them and are never dereferenced).
# ---------------------------------------------------------------------------------------------

HUGE = [
    # (launcher, arity, element dtype, n, byte skew of every pointer, final elements of the last launch)
    ("silu_launch", 1, np.float32, 2**31 + 3, 4, 4),  # scalar path: indices 2^31 - 1 and above
    ("silu_launch", 1, np.float32, 2**31 + 5, 0, 1),  # vector path (64-bit count), then the tail of 1
    ("add_launch_bf16", 2, np.uint16, 2**31 + 3, 2, 4),  # bf16 scalar path
    ("axpy_launch", 1, np.float32, 2**31 + 3, 0, 4),  # axpy is always scalar
]
KEEP = 300  # elements kept at the end of each array


@pytest.mark.parametrize("launcher,arity,dtype,n,skew,final", HUGE, ids=[f"{c[0]}-skew{c[4]}" for c in HUGE])
def test_counts_past_the_int_range_reach_the_last_elements(emu, launcher, arity, dtype, n, skew, final):
    itemsize = np.dtype(dtype).itemsize
    lead = (n - KEEP) * itemsize  # bytes from an array's base to its kept part
    place = (skew + lead) % 16  # so that the base itself sits `skew` bytes past a 16-byte boundary
    data = [values(KEEP) if dtype == np.float32 else to_bf16(values(KEEP)) for _ in range(arity)]
    bufs = [Placed(KEEP, dtype, place, d) for d in data]
    out = Placed(KEEP, dtype, place)
    bases = [b.address - lead for b in bufs + [out]]
    assert min(bases) > 0 and all(base % 16 == skew for base in bases)
    scalars = (1.5, -0.25) if launcher == "axpy_launch" else ()

    fail_next(emu, "cudaLaunchKernel", 1, ERROR_LAUNCH_FAILURE)
    with pytest.raises(RuntimeError, match="kernel launch: unspecified launch failure$"):
        getattr(_kalporin, launcher)(*bases, n, *scalars)
    assert synchronize(emu) == 0
    assert out.guards_intact()

    if launcher == "silu_launch":
        expected = _kalporin.silu_cpu(data[0])
    elif launcher == "axpy_launch":
        expected = _kalporin.axpy(data[0], *scalars)
    else:
        expected = to_bf16(from_bf16(data[0]) + from_bf16(data[1]))
    # The final elements were computed by the launch that ran; the rest of the kept part was
    # either left alone (the failed launch) or computed (the launch that ran).
    np.testing.assert_array_equal(out.array[-final:], expected[-final:])
    written = ~(out.array.view(np.uint8).reshape(KEEP, itemsize) == 0xA5).all(axis=1)
    np.testing.assert_array_equal(out.array[written], expected[written])
