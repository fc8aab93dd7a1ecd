"""Int8 quantization, dequantization and re-quantizing addition: CPU references against
NumPy models of their element rules, GPU launchers against NumPy models of theirs (the GPU
multiplies by the reciprocal scale where the CPU divides), the edge values and every error
context of the launchers."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _kalporin
from cuda_runtime import (
    ERROR_INVALID_VALUE,
    ERROR_LAUNCH_FAILURE,
    ERROR_MEMORY_ALLOCATION,
    address,
    error_string,
    fail_next,
    launch_count,
)

RNG = np.random.default_rng(77)
F32 = np.float32


def numpy_scale(x):
    finite_or_inf = np.abs(x[~np.isnan(x)])
    absmax = finite_or_inf.max() if finite_or_inf.size else F32(0)
    return F32(absmax) / F32(127) if absmax > 0 else F32(1)


def numpy_quantize_cpu(x, scale):
    """rint(x / scale) clamped to [-127, 127]; NaN gives 0."""
    with np.errstate(invalid="ignore", divide="ignore"):
        c = np.rint(x / scale)
    return np.clip(np.where(np.isnan(c), F32(0), c), -127, 127).astype(np.int8)


def numpy_quantize_gpu(v, scale):
    """rint(v * (1 / scale)), clamped with NaN-ignoring min / max: NaN gives 127."""
    with np.errstate(invalid="ignore"):
        c = np.rint(v * (F32(1) / F32(scale)))
    c = np.where(np.isnan(c), F32(127), c)
    return np.clip(c, -127, 127).astype(np.int8)


def numpy_qadd_values(a, b, sa, sb):
    """fma(a, sa, round(b * sb)): a*sa is exact in float64 and, for scales of like magnitude,
    so is the sum; one rounding to float32 then equals the fused multiply-add."""
    bsb = b.astype(F32) * F32(sb)
    return (a.astype(np.float64) * np.float64(F32(sa)) + bsb.astype(np.float64)).astype(F32)


def tensor(kind, n=1000):
    x = RNG.standard_normal(n).astype(F32) * F32(3)
    if kind == "ties":  # absmax 127 gives scale 1.0: halves round to even
        x = np.array([127, 2.5, 3.5, -2.5, 0.5, -0.5, 1.5, -127], F32)
    elif kind == "zeros":
        x = np.zeros(n, F32)
    elif kind == "nan":
        x[[3, 500, 999]] = np.nan
    elif kind == "inf":
        x[[7, 700]] = [np.inf, -np.inf]
        x[8] = np.nan
    elif kind == "late-max":  # the largest magnitude sits in the last block
        x[-1] = F32(-50)
    elif kind == "all-nan":
        x = np.full(40, np.nan, F32)
    return x


KINDS = ["random", "ties", "zeros", "nan", "inf", "late-max", "all-nan"]


@pytest.mark.parametrize("kind", KINDS)
def test_cpu_quantize_matches_numpy(kind):
    x = tensor(kind)
    q, scale = _kalporin.quantize_int8_cpu(x)
    assert isinstance(scale, float) and q.dtype == np.int8 and q.shape == x.shape
    assert F32(scale) == numpy_scale(x)
    np.testing.assert_array_equal(q, numpy_quantize_cpu(x, numpy_scale(x)))
    assert (q != -128).all()


def test_cpu_quantize_edge_values():
    q, scale = _kalporin.quantize_int8_cpu(np.array([127, 2.5, 3.5, -2.5, -127], F32))
    assert scale == 1.0 and q.tolist() == [127, 2, 4, -2, -127]
    q, scale = _kalporin.quantize_int8_cpu(np.array([1.0, np.inf, np.nan], F32))
    assert scale == np.inf and q.tolist() == [0, 0, 0]
    q, scale = _kalporin.quantize_int8_cpu(np.zeros((0,), F32))
    assert scale == 1.0 and q.shape == (0,) and q.dtype == np.int8
    q, scale = _kalporin.quantize_int8_cpu(np.array([[1, -2], [4, 0.5]], F32))  # flattened, row-major
    assert q.shape == (4,) and q.tolist() == [32, -64, 127, 16] and F32(scale) == F32(4) / F32(127)


@pytest.mark.parametrize("kind", KINDS)
def test_gpu_quantize_matches_its_rule_and_the_cpu_within_one_step(emu, kind):
    x = tensor(kind)
    q = np.full(x.size, -128, np.int8)
    scale = np.full(1, -1.0, F32)
    _kalporin.quantize_launch(address(x), address(q), address(scale), x.size)
    assert scale[0] == numpy_scale(x)
    np.testing.assert_array_equal(q, numpy_quantize_gpu(x, scale[0]))
    cpu_q, cpu_scale = _kalporin.quantize_int8_cpu(x)
    assert F32(cpu_scale) == scale[0]
    comparable = ~np.isnan(x) & np.isfinite(scale[0])
    assert np.abs(q[comparable].astype(int) - cpu_q[comparable]).max(initial=0) <= 1


def test_gpu_quantize_of_nan_and_inf_gives_127(emu):
    x = np.array([1.0, np.inf, np.nan, -np.inf], F32)
    q = np.zeros(4, np.int8)
    scale = np.zeros(1, F32)
    _kalporin.quantize_launch(address(x), address(q), address(scale), 4)
    assert scale[0] == np.inf and q.tolist() == [0, 127, 127, 127]


@pytest.mark.parametrize("shape", [(), (5,), (2, 3)])
def test_dequantize_keeps_the_shape_and_equals_the_gpu(emu, shape):
    q = RNG.integers(-128, 128, shape, dtype=np.int8)
    if q.size:
        q.flat[0] = -128
    out = _kalporin.dequantize_int8_cpu(q, 0.3)
    assert out.shape == shape and out.dtype == np.float32
    np.testing.assert_array_equal(out, q.astype(F32) * F32(0.3))
    gpu = np.full(q.size, np.nan, F32)
    _kalporin.dequantize_launch(address(q), address(gpu), 0.3, q.size)
    np.testing.assert_array_equal(gpu, out.ravel())


@pytest.mark.parametrize(
    "sa,sb,fill",
    [(0.02, 0.03, "random"), (1.0, 1.0, "min"), (0.5, 0.25, "zeros"), (1e-3, 2e-3, "random"),
     (0.016904549673199654, 0.09702261537313461, "fused")],
)
def test_qadd_matches_fma_and_requantization(emu, sa, sb, fill):
    n = 1100
    if fill == "zeros":
        a = b = np.zeros(n, np.int8)
    elif fill == "min":  # -128 inputs are taken as they are
        a = b = np.full(n, -128, np.int8)
    elif fill == "fused":  # the largest value differs in its last bit when a*sa is rounded on its own
        a, b = np.zeros(n, np.int8), np.zeros(n, np.int8)
        a[-1], b[-1] = 108, -58
    else:
        a, b = (RNG.integers(-128, 128, n, dtype=np.int8) for _ in range(2))
    out = np.full(n, 99, np.int8)
    out_scale = np.full(1, -1.0, F32)
    _kalporin.qadd_launch(address(a), address(b), sa, sb, address(out), address(out_scale), n)
    v = numpy_qadd_values(a, b, sa, sb)
    assert out_scale[0] == numpy_scale(v)
    np.testing.assert_array_equal(out, numpy_quantize_gpu(v, out_scale[0]))


def test_qadd_saturating_sum(emu):
    a = np.array([100, 0, -100], np.int8)
    out, out_scale = np.zeros(3, np.int8), np.zeros(1, F32)
    _kalporin.qadd_launch(address(a), address(a), 1.0, 1.0, address(out), address(out_scale), 3)
    assert out.tolist() == [127, 0, -127] and out_scale[0] == F32(200) / F32(127)


def test_nothing_to_do_makes_no_cuda_call(emu):
    scale = np.full(1, 5.0, F32)
    before = launch_count(emu)
    fail_next(emu, "cudaMemcpyAsync", 1, ERROR_INVALID_VALUE)  # would raise if called
    for n in (0, -3):
        assert _kalporin.quantize_launch(1, 2, address(scale), n) is None
        assert _kalporin.dequantize_launch(1, 2, 1.0, n) is None
        assert _kalporin.qadd_launch(1, 2, 1.0, 1.0, 3, address(scale), n) is None
    assert launch_count(emu) == before and scale[0] == 5.0


# (function, calls let through, context of quantize_launch, context of qadd_launch)
STEP_FAILURES = [
    ("cudaMemcpyAsync", 0, "quantize zero: ", "qadd zero: "),
    ("cudaLaunchKernel", 0, "absmax kernel launch: ", "qadd absmax kernel launch: "),
    ("cudaStreamSynchronize", 0, "quantize absmax: ", "qadd absmax: "),
    ("cudaMemcpy", 0, "quantize absmax (readback): ", "qadd absmax (readback): "),
    ("cudaMemcpyAsync", 1, "quantize scale: ", "qadd scale: "),
    ("cudaLaunchKernel", 1, "quantize kernel launch: ", "qadd kernel launch: "),
]


@pytest.mark.parametrize("op", ["quantize", "qadd"])
@pytest.mark.parametrize("function,skip,quantize_context,qadd_context", STEP_FAILURES)
def test_each_step_reports_its_own_failure(emu, op, function, skip, quantize_context, qadd_context):
    n = 300
    x = RNG.standard_normal(n).astype(F32)
    qa = RNG.integers(-128, 128, n, dtype=np.int8)
    out, scale = np.zeros(n, np.int8), np.zeros(1, F32)

    def call():
        if op == "quantize":
            _kalporin.quantize_launch(address(x), address(out), address(scale), n)
        else:
            _kalporin.qadd_launch(address(qa), address(qa), 1.0, 2.0, address(out), address(scale), n)

    call()  # the scratch exists from here on
    fail_next(emu, function, 1, ERROR_LAUNCH_FAILURE, skip=skip)
    with pytest.raises(RuntimeError) as info:
        call()
    context = quantize_context if op == "quantize" else qadd_context
    assert str(info.value) == context + error_string(emu, ERROR_LAUNCH_FAILURE)
    call()  # the error was cleared and the scratch is still usable


def test_dequantize_launch_failure(emu):
    q, x = np.zeros(4, np.int8), np.zeros(4, F32)
    fail_next(emu, "cudaLaunchKernel", 1, ERROR_LAUNCH_FAILURE)
    with pytest.raises(RuntimeError) as info:
        _kalporin.dequantize_launch(address(q), address(x), 1.0, 4)
    assert str(info.value) == "dequantize kernel launch: " + error_string(emu, ERROR_LAUNCH_FAILURE)


SCRATCH_RETRY = """
import ctypes, numpy as np, _kalporin, conftest
from cuda_runtime import address, fail_next, live_allocations
emu = conftest.EMU_LIBRARY
x = np.array([1.0, -2.0], np.float32); q = np.zeros(2, np.int8); s = np.zeros(1, np.float32)
calls = [lambda: _kalporin.quantize_launch(address(x), address(q), address(s), 2),
         lambda: _kalporin.qadd_launch(address(q), address(q), 1.0, 1.0, address(q), address(s), 2)]
for call in calls:
    fail_next(emu, "cudaMalloc", 1, {error})
    try:
        call()
        raise SystemExit("no error")
    except RuntimeError as e:
        print(e)
    before = live_allocations(emu)
    call()  # tries again and keeps its scratch
    call()
    assert live_allocations(emu) == before + 1
"""


def test_scratch_allocation_failure_is_retried_by_the_next_call(emu):
    # The scratch floats are process-wide and made once: a fresh interpreter sees the first call.
    paths = [str(pathlib.Path(_kalporin.__file__).resolve().parent), str(pathlib.Path(__file__).parent), os.environ.get("PYTHONPATH", "")]
    result = subprocess.run(
        [sys.executable, "-c", SCRATCH_RETRY.format(error=ERROR_MEMORY_ALLOCATION)],
        capture_output=True, text=True, timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths)),
    )
    assert result.returncode == 0, result.stderr
    message = "quantize scratch alloc failed: " + error_string(emu, ERROR_MEMORY_ALLOCATION)
    assert result.stdout.splitlines() == [message, message]
