"""Every kernel family once on small shapes, for the ThreadSanitizer pass.

`tools/run-tests` runs this file against the KALPORIN_SANITIZE=thread build, where a kernel
that exchanges data between CUDA threads without a barrier, a warp collective or a fence is
reported as a data race and the run fails (TSan's exit code). Each case also checks the
result against the CPU reference, loosely: exactness is the business of each family's own
tests. In the other builds these are quick extra runs of the same launches.

A new family adds its cases to FAMILIES: small shapes that still reach each of its kernels
(every block size the tuner tries, every kernel variant a shape selects).
"""

import numpy as np
import pytest

import _kalporin
from cuda_runtime import address

RNG = np.random.default_rng(5)
F32 = np.float32


def floats(*shape):
    return RNG.standard_normal(shape).astype(F32)


def int8s(*shape):
    return RNG.integers(-128, 128, shape, dtype=np.int8)


def close(gpu, cpu):
    np.testing.assert_allclose(gpu, cpu, rtol=1e-4, atol=1e-4)


def elementwise():
    x, y = floats(300), floats(300)
    close(_kalporin.axpy(x, 1.5, -0.25), _kalporin.axpy_cpu(x, 1.5, -0.25))
    close(_kalporin.gelu(x), _kalporin.gelu_cpu(x))
    close(_kalporin.add(x, y), _kalporin.add_cpu(x, y))
    close(_kalporin.swiglu(x, y), _kalporin.swiglu_cpu(x, y))


def rmsnorm():
    x, w, r = floats(3, 300), floats(300), floats(3, 300)
    close(_kalporin.rmsnorm(x, w), _kalporin.rmsnorm_cpu(x, w))
    close(_kalporin.rmsnorm(x, w, r), _kalporin.rmsnorm_cpu(x, w, r))


def layernorm():
    x, w, b = floats(3, 300), floats(300), floats(300)
    close(_kalporin.layernorm(x, w, b), _kalporin.layernorm_cpu(x, w, b))


def softmax():
    for cols in (300, 9000):  # in registers, and streamed through the row
        x = floats(2, cols)
        close(_kalporin.softmax(x), _kalporin.softmax_cpu(x))


def rope():
    q, k = floats(6, 16), floats(6, 16)
    for neox in (False, True):
        for gpu, cpu in zip(_kalporin.rope(neox, q, k, 10000.0, 3), _kalporin.rope_cpu(neox, q, k, 10000.0, 3)):
            close(gpu, cpu)


def quantization():
    x = floats(700) * F32(3)
    q, scale = np.zeros(700, np.int8), np.zeros(1, F32)
    _kalporin.quantize_launch(address(x), address(q), address(scale), x.size)
    expected_q, expected_scale = _kalporin.quantize_int8_cpu(x)
    np.testing.assert_allclose(scale[0], expected_scale, rtol=1e-6)
    assert np.abs(q.astype(int) - expected_q.astype(int)).max() <= 1
    back = np.zeros(700, F32)
    _kalporin.dequantize_launch(address(q), address(back), scale[0], q.size)
    close(back, _kalporin.dequantize_int8_cpu(q, scale[0]))
    a, b = int8s(700), int8s(700)
    out, out_scale = np.zeros(700, np.int8), np.zeros(1, F32)
    _kalporin.qadd_launch(address(a), address(b), 0.02, 0.03, address(out), address(out_scale), 700)
    v = a.astype(F32) * F32(0.02) + b.astype(F32) * F32(0.03)
    assert abs(out_scale[0] - np.abs(v).max() / 127) <= 1e-6
    assert np.abs(out.astype(int) - np.rint(v / out_scale[0]).astype(int)).max() <= 1


def qgemm():
    # m = 1 takes the single-row kernel, m = 5 the tile kernels (the tuner runs each of them).
    n, k = 37, 65
    sb = RNG.uniform(0.01, 2.0, n).astype(F32)
    for m in (1, 5):
        a, b = int8s(m, k), int8s(n, k)
        np.testing.assert_array_equal(_kalporin.qgemm(a, b, m, n, k, 0.5, 3.0), _kalporin.qgemm_cpu(a, b, m, n, k, 0.5, 3.0))
        np.testing.assert_array_equal(
            _kalporin.qgemm_perchannel(a, b, sb, m, n, k, 0.5), _kalporin.qgemm_perchannel_cpu(a, b, sb, m, n, k, 0.5)
        )


FAMILIES = [elementwise, rmsnorm, layernorm, softmax, rope, quantization, qgemm]


@pytest.mark.parametrize("family", FAMILIES, ids=lambda f: f.__name__)
def test_family_runs_on_small_shapes(emu, family):
    family()
