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


def decode_attention():
    # 40 rows: the single-pass kernel (G = 2 and G = 3); 512 rows: two 256-row ranges of the
    # split kernel, the second one empty for the second sequence, merged by the reduce kernel.
    for hq, hkv, t_seq, lens in ((4, 2, 40, [40, 17]), (6, 2, 40, None), (2, 1, 512, [512, 200])):
        q, k, v = floats(2, hq, 8), floats(2, hkv, t_seq, 8), floats(2, hkv, t_seq, 8)
        lens = None if lens is None else np.array(lens, np.int32)
        close(_kalporin.attention_decode(q, k, v, lens, 2, hq, hkv, t_seq, 8),
              _kalporin.attention_decode_cpu(q, k, v, lens, 2, hq, hkv, t_seq, 8))


def paged_attention():
    # The split paged kernel and the reduce kernel; pool blocks shared between the sequences.
    batch, hq, hkv, page, tbl_width, num_blocks, dim = 2, 4, 2, 16, 4, 6, 8
    q, k_pool, v_pool = floats(batch, hq, dim), floats(num_blocks, hkv, page, dim), floats(num_blocks, hkv, page, dim)
    table = RNG.integers(0, num_blocks, (batch, tbl_width)).astype(np.int32)
    lens = np.array([64, 23], np.int32)
    args = (q, k_pool, v_pool, table, lens, batch, hq, hkv, page, tbl_width, num_blocks, dim)
    close(_kalporin.attention_decode_paged(*args), _kalporin.attention_decode_paged_cpu(*args))


def prefill_attention():
    # One dim per tile configuration, with more than one query block and key tile each.
    for dim, seq in ((8, 70), (160, 20), (288, 9)):
        q, k, v = floats(2, seq, dim), floats(1, seq, dim), floats(1, seq, dim)
        for causal in (False, True):
            np.testing.assert_allclose(_kalporin.attention_prefill(q, k, v, 1, 2, 1, seq, dim, causal),
                                       _kalporin.attention_prefill_cpu(q, k, v, 1, 2, 1, seq, dim, causal),
                                       rtol=1e-3, atol=1e-3)  # the prefill's fast exponential


def kv_append():
    # 3 kv heads of dim 512: two blocks of 256 threads per sequence.
    batch, hkv, dim, t_rows = 2, 3, 512, 4
    lens = np.array([3, 0], np.int32)
    k_new, v_new = floats(batch, hkv, dim), floats(batch, hkv, dim)
    caches = [floats(batch, hkv, t_rows, dim) for _ in range(2)]
    expected = [c.copy() for c in caches]
    _kalporin.kv_append_cpu(k_new, v_new, lens, *expected, batch, hkv, dim, t_rows)
    _kalporin.kv_append(k_new, v_new, lens, *caches, batch, hkv, dim, t_rows)
    for got, want in zip(caches, expected):
        np.testing.assert_array_equal(got, want)
    page, tbl_width, num_blocks = 2, 2, 4
    table = np.array([[3, 0], [1, 2]], np.int32)
    pools = [floats(num_blocks, hkv, page, dim) for _ in range(2)]
    expected = [p.copy() for p in pools]
    _kalporin.kv_append_paged_cpu(k_new, v_new, table, lens, *expected, batch, hkv, dim, page, tbl_width, num_blocks)
    _kalporin.kv_append_paged(k_new, v_new, table, lens, *pools, batch, hkv, dim, page, tbl_width, num_blocks)
    for got, want in zip(pools, expected):
        np.testing.assert_array_equal(got, want)


# Rows of 3000: three blocks per row in the radix rounds and the cross-block reductions.
ROW = 3000


def token_selection():
    x = floats(ROW)
    # k = 50 is emitted and finished in one kernel; k = 1500 goes through the window sort (one
    # merge level) and the decode kernel.
    for k in (50, 1500):
        for gpu, cpu in zip(_kalporin.topk(x, k), _kalporin.topk_cpu(x, k)):
            np.testing.assert_array_equal(gpu, cpu)
    probs = np.exp(x) / np.exp(x).sum(dtype=np.float64)
    probs = probs.astype(F32)
    for gpu, cpu in zip(_kalporin.topp(probs, 0.9), _kalporin.topp_cpu(probs, 0.9)):
        np.testing.assert_array_equal(gpu, cpu)
    assert _kalporin.argmax(x) == _kalporin.argmax_cpu(x)
    # Distinct ids: threads of a repeated id store one identical value to one entry by design,
    # which ThreadSanitizer reports as the race it formally is (the tests of the family cover repeats).
    np.testing.assert_array_equal(_kalporin.repetition_penalty(x, [5, 17, 2999], 1.3),
                                  _kalporin.repetition_penalty_cpu(x, [5, 17, 2999], 1.3))


def in_row(token, n):
    assert 0 <= token < n


def single_row_sampling():
    # At temperature 4 the first window of 1024 misses p = 0.9 and min-p 0.05: the samplers take
    # the fused kernel, then the whole row through the sort (two merge levels); min-p its masses.
    x = floats(ROW)
    in_row(_kalporin.sample_topp(x, 0.9, 4.0, 11), ROW)
    in_row(_kalporin.sample_minp(x, 0.05, 4.0, 11), ROW)
    top = set(np.argsort(-x)[:50].tolist())
    assert _kalporin.sample_topk(x, 50, 1.0, 11) in top
    in_row(_kalporin.decode_step(x, [3, 17, 17, 2000], 1.3, 0.9, 4.0, 11), ROW)


def batched_sampling():
    # The same paths for two rows at once, plus the penalty bitmaps of the decode step.
    rows = 2
    x = floats(rows, ROW)
    seeds = np.array([1, 2], np.int64)
    for tokens in (_kalporin.sample_topp_batched(x, rows, ROW, 0.9, 4.0, seeds),
                   _kalporin.sample_minp_batched(x, rows, ROW, 0.05, 4.0, seeds),
                   _kalporin.decode_step_batched(x, rows, ROW, np.array([3, 17, 2000, 5], np.int64),
                                                 np.array([0, 2, 4], np.int64), 1.3, 0.9, 4.0, seeds)):
        assert tokens.shape == (rows,) and ((tokens >= 0) & (tokens < ROW)).all()
    tokens = _kalporin.sample_topk_batched(x, rows, ROW, 50, 1.0, seeds)
    for r in range(rows):
        assert tokens[r] in set(np.argsort(-x[r])[:50].tolist())


FAMILIES = [elementwise, rmsnorm, layernorm, softmax, rope, quantization, qgemm, decode_attention, paged_attention,
            prefill_attention, kv_append, token_selection, single_row_sampling, batched_sampling]


@pytest.mark.parametrize("family", FAMILIES, ids=lambda f: f.__name__)
def test_family_runs_on_small_shapes(emu, family):
    family()
