"""Prefill attention: the CPU reference against float64 NumPy; the staged form and the three
launchers against both, causal and not, in every tile configuration; causal rows never see
later rows; nothing is written past the output; every error text in its order."""

import numpy as np
import pytest

import _kalporin
from attention_data import TYPES, check_forms, launcher, numpy_attend, to_type, widen
from cuda_runtime import address, last_kernel_name, launch_count

# The kernels use the fast base-2 exponential: a little more room than the decode's.
FAST_EXP_TOL = {"float": 1e-4, "bf16": 1.5e-2, "fp16": 2e-3}


def prefill_inputs(batch, hq, hkv, seq, dim, seed=9):
    rng = np.random.default_rng(seed)
    q = rng.standard_normal((batch, hq, seq, dim)).astype(np.float32)
    k = rng.standard_normal((batch, hkv, seq, dim)).astype(np.float32)
    v = rng.standard_normal((batch, hkv, seq, dim)).astype(np.float32)
    return q, k, v


def numpy_prefill(q, k, v, causal):
    batch, hq, seq, dim = q.shape
    hkv = k.shape[1]
    out = np.zeros(q.shape)
    for b in range(batch):
        for h in range(hq):
            c = h // (hq // hkv)
            for i in range(seq):
                n = i + 1 if causal else seq
                out[b, h, i] = numpy_attend(q[b, h, i], k[b, c, :n], v[b, c, :n])
    return out


def run_prefill(dtype, q, k, v, causal, stream=0):
    """The raw launcher of `dtype`; returns the output as float32 (a guard tail must stay)."""
    batch, hq, seq, dim = q.shape
    hkv = k.shape[1]
    qd, kd, vd = (to_type(a, dtype)[0] for a in (q, k, v))
    n = q.size
    out = np.full(n + 16, 0x7F7F, np.uint16) if dtype != "float" else np.full(n + 16, np.nan, np.float32)
    out[n:] = 3
    launcher("attention_prefill_launch", dtype)(address(qd), address(kd), address(vd), address(out), batch, hq, hkv,
                                                seq, dim, causal, stream)
    assert (out[n:] == 3).all(), "written past out"
    return widen(out[:n], dtype).reshape(q.shape)


# (dim, tile configuration that serves it)
DIMS = [(4, "<64, 16, 4,"), (128, "<64, 16, 4,"), (132, "<32, 8, 8,"), (256, "<32, 8, 8,"), (260, "<16, 4, 16,"),
        (512, "<16, 4, 16,")]


@pytest.mark.parametrize("dim,config", DIMS, ids=[f"dim{d}" for d, _ in DIMS])
@pytest.mark.parametrize("seq", [1, 63, 64, 65])
@pytest.mark.parametrize("causal", [False, True], ids=["full", "causal"])
def test_staged_prefill_matches_reference_and_numpy(emu, dim, config, seq, causal):
    q, k, v = prefill_inputs(1, 2, 1, seq, dim)
    expected = numpy_prefill(q, k, v, causal)
    cpu = _kalporin.attention_prefill_cpu(q, k, v, 1, 2, 1, seq, dim, causal)
    np.testing.assert_allclose(cpu, expected, rtol=2e-5, atol=2e-5)
    got = _kalporin.attention_prefill(q, k, v, 1, 2, 1, seq, dim, causal)
    assert config in last_kernel_name(emu)
    np.testing.assert_allclose(got, expected, rtol=FAST_EXP_TOL["float"], atol=FAST_EXP_TOL["float"])
    if causal:  # row 0 sees key 0 only: weight exactly 1
        np.testing.assert_array_equal(cpu[:, :, 0], v[:, [0, 0], 0])
        np.testing.assert_array_equal(got[:, :, 0], v[:, [0, 0], 0])


@pytest.mark.parametrize("dtype", list(TYPES))
@pytest.mark.parametrize("hkv", [1, 2, 8])
@pytest.mark.parametrize("causal", [False, True], ids=["full", "causal"])
def test_launchers_over_grouped_heads(emu, dtype, hkv, causal):
    # hq 8 over 1, 2 or 8 kv heads; 70 rows: two query tiles, the second with six rows.
    q, k, v = prefill_inputs(2, 8, hkv, 70, 16)
    qf, kf, vf = (to_type(a, dtype)[1] for a in (q, k, v))
    got = run_prefill(dtype, q, k, v, causal)
    tol = FAST_EXP_TOL[dtype]
    np.testing.assert_allclose(got, numpy_prefill(qf, kf, vf, causal), rtol=tol, atol=tol)


@pytest.mark.parametrize("dtype", list(TYPES))
def test_long_sequence_in_every_configuration(emu, dtype):
    for dim in (8, 136, 264):
        q, k, v = prefill_inputs(1, 1, 1, 300, dim)
        qf, kf, vf = (to_type(a, dtype)[1] for a in (q, k, v))
        tol = FAST_EXP_TOL[dtype]
        for causal in (False, True):
            got = run_prefill(dtype, q, k, v, causal)
            np.testing.assert_allclose(got, numpy_prefill(qf, kf, vf, causal), rtol=tol, atol=tol)


def test_causal_rows_ignore_later_rows(emu):
    q, k, v = prefill_inputs(1, 4, 2, 40, 8)
    before = run_prefill("float", q, k, v, True)
    k2, v2 = k.copy(), v.copy()
    k2[:, :, 21:] = 50.0
    v2[:, :, 21:] = -7.0
    after = run_prefill("float", q, k2, v2, True)
    np.testing.assert_array_equal(after[:, :, :21], before[:, :, :21])
    assert not np.allclose(after[:, :, 21:], before[:, :, 21:])
    full = run_prefill("float", q, k, v, False)
    np.testing.assert_allclose(before[:, :, -1], full[:, :, -1], rtol=1e-6, atol=1e-6)


def test_one_row_returns_value_row_zero(emu):
    q, k, v = prefill_inputs(2, 4, 2, 1, 12)
    for causal in (False, True):
        out = run_prefill("float", q, k, v, causal)
        np.testing.assert_array_equal(out[:, :, 0], v[:, [0, 0, 1, 1], 0])


# ---- Arguments and error texts ----

SHAPE_MSG = "attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1"
GROUP_MSG = "q heads must be a multiple of kv heads (contiguous GQA groups)"
DIM_MSG = "dim must be a multiple of 4 and at most 512"
SIZE_MSG = "attention operand size mismatch"


def prefill_args(batch=1, hq=8, hkv=2, seq=3, dim=4, v_extra=0, causal=False):
    size = lambda n: np.zeros(n if 0 <= n < 2**31 else 0, np.float32)  # noqa: E731  (beyond: empty)
    kv = batch * hkv * seq * dim
    return [size(batch * hq * seq * dim), size(kv), size(kv + v_extra), batch, hq, hkv, seq, dim, causal]


# (arguments, message of the CPU form, message of the staged form: None for an empty result)
PREFILL_ERRORS = [
    (prefill_args(seq=0), None, None),
    (prefill_args(hq=0), SHAPE_MSG, None),
    (prefill_args(hkv=0), SHAPE_MSG, SHAPE_MSG),
    (prefill_args(hq=8, hkv=3), GROUP_MSG, GROUP_MSG),
    (prefill_args(dim=6), DIM_MSG, DIM_MSG),
    (prefill_args(dim=516), DIM_MSG, DIM_MSG),
    (prefill_args(v_extra=1), SIZE_MSG, SIZE_MSG),
    (prefill_args(v_extra=-1), SIZE_MSG, SIZE_MSG),
    (prefill_args(batch=-1), SIZE_MSG, SIZE_MSG),
    # 2**19 * 2**18 * 2**18 * 512 = 2**64 elements: a wrapped count is a mismatch, not empty
    (prefill_args(batch=2**19, hq=2**18, hkv=2**18, seq=2**18, dim=512), SIZE_MSG, SIZE_MSG),
]


@pytest.mark.parametrize("args,cpu_msg,staged_msg", PREFILL_ERRORS)
def test_error_texts_in_rule_order(emu, args, cpu_msg, staged_msg):
    forms = [(_kalporin.attention_prefill_cpu, cpu_msg), (_kalporin.attention_prefill, staged_msg)]
    for out in check_forms(emu, args, forms):
        assert out.shape == tuple(args[3:5] + args[6:8]) and out.size == 0


@pytest.mark.parametrize(
    "batch,hq,hkv,seq,dim,message",
    [(0, 0, 1, 4, 4, SHAPE_MSG), (-1, 8, 3, 4, 4, SHAPE_MSG), (1, 8, 3, 4, 4, GROUP_MSG), (1, 8, 2, 4, 516, DIM_MSG),
     (0, 8, 2, 4, 64, None), (2, 8, 2, 0, 64, None)],
)
def test_launchers_check_and_skip_empty_work(emu, batch, hq, hkv, seq, dim, message):
    before = launch_count(emu)
    for dtype in TYPES:
        call = launcher("attention_prefill_launch", dtype)
        if message is None:
            assert call(0, 0, 0, 0, batch, hq, hkv, seq, dim, True) is None
            continue
        with pytest.raises(ValueError) as info:
            call(0, 0, 0, 0, batch, hq, hkv, seq, dim, False)
        assert str(info.value) == message
    assert launch_count(emu) == before


def test_causal_is_required_and_takes_none_as_false():
    q, k, v = prefill_inputs(1, 2, 1, 5, 4)
    with pytest.raises(TypeError):
        _kalporin.attention_prefill_cpu(q, k, v, 1, 2, 1, 5, 4)
    with pytest.raises(TypeError):
        _kalporin.attention_prefill_cpu(q, k, v, 1, 2, 1, 5, 4, "yes")
    np.testing.assert_array_equal(_kalporin.attention_prefill_cpu(q, k, v, 1, 2, 1, 5, 4, None),
                                  _kalporin.attention_prefill_cpu(q, k, v, 1, 2, 1, 5, 4, False))
