"""Raw launchers given an address one element past where a vector access needs it.

A kernel that loads or stores whole vectors (four floats in 16 bytes, four 16-bit values in 8)
fails on a GPU with the sticky misaligned-address error; the emulated device gives the same
error with a text naming the kernel, block and thread, instead of crashing the interpreter or
reading silently. Kernels that read element by element, or that pick their access width from
the addresses, give the same result on such addresses as on aligned ones."""

import numpy as np
import pytest

import _kalporin
from attention_data import TYPES, launcher, to_type
from cuda_runtime import ERROR_MISALIGNED_ADDRESS, address, error_string, last_fault, synchronize

RNG = np.random.default_rng(18)


def placed(values, elements):
    """(buffer, address): a copy of `values` starting `elements` elements past a 64-byte
    boundary, and its address; the buffer keeps the memory alive."""
    values = np.ascontiguousarray(values)
    item = values.itemsize
    buf = np.zeros(values.size + (64 + elements * item) // item + 1, values.dtype)
    start = (-address(buf) % 64) // item + elements
    buf[start : start + values.size] = values.ravel()
    return buf, address(buf) + start * item


def expect_misaligned(emu, call, kernel):
    """`call` fails with the misaligned-address error, at its launch check or at the next
    synchronisation, sticky, with a text that names `kernel`, a block, a thread and the access."""
    text = error_string(emu, ERROR_MISALIGNED_ADDRESS)
    assert text == "misaligned address"
    try:
        call()
    except RuntimeError as error:
        assert str(error).endswith(": " + text), str(error)
    assert synchronize(emu) == ERROR_MISALIGNED_ADDRESS
    assert synchronize(emu) == ERROR_MISALIGNED_ADDRESS  # sticky until the reset
    fault = last_fault(emu)
    assert f"::{kernel}" in fault and ", block (" in fault and ", thread (" in fault, fault
    assert ": misaligned address 0x" in fault, fault


def attention_buffers(dtype, shapes, shift):
    """Random arrays of `shapes` in `dtype`, each placed on a 64-byte boundary except `shift`, one
    element past it: ({name: (buffer, address)}, {name: address})."""
    keep = {
        name: placed(to_type(RNG.standard_normal(shape).astype(np.float32), dtype)[0], 1 if name == shift else 0)
        for name, shape in shapes.items()
    }
    return keep, {name: ptr for name, (_, ptr) in keep.items()}


# ---- Kernels that move whole vectors fault ----

DECODE = dict(batch=2, hq=4, hkv=2, t_seq=6, dim=8)


def decode_call(dtype, shift):
    b, hq, hkv, t, d = DECODE.values()
    keep, ptr = attention_buffers(
        dtype, {"q": (b, hq, d), "k": (b, hkv, t, d), "v": (b, hkv, t, d), "out": (b, hq, d)}, shift)
    return keep, lambda: launcher("attention_decode_launch", dtype)(
        ptr["q"], ptr["k"], ptr["v"], None, ptr["out"], b, hq, hkv, t, d)


@pytest.mark.parametrize("dtype", list(TYPES))
@pytest.mark.parametrize("shift", ["q", "k", "v", "out"])
def test_decode(emu, dtype, shift):
    keep, call = decode_call(dtype, shift)
    expect_misaligned(emu, call, "attn_")


def test_decode_works_again_after_the_reset(emu):
    keep, call = decode_call("float", "q")
    expect_misaligned(emu, call, "attn_")
    emu.kalporin_emu_reset()
    keep, call = decode_call("float", None)
    call()
    assert synchronize(emu) == 0
    out = keep["out"][0]
    assert np.isfinite(out[out != 0]).all() and (out != 0).any()


@pytest.mark.parametrize("dtype", list(TYPES))
@pytest.mark.parametrize("shift", ["q", "k", "v", "out"])
def test_prefill(emu, dtype, shift):
    b, hq, hkv, seq, d = 1, 2, 1, 5, 8
    keep, p = attention_buffers(dtype, {"q": (b, hq, seq, d), "k": (b, hkv, seq, d), "v": (b, hkv, seq, d),
                                         "out": (b, hq, seq, d)}, shift)
    expect_misaligned(emu, lambda: launcher("attention_prefill_launch", dtype)(
        p["q"], p["k"], p["v"], p["out"], b, hq, hkv, seq, d, True), "attn_prefill_kernel")


@pytest.mark.parametrize("dtype", list(TYPES))
@pytest.mark.parametrize("shift", ["q", "k_pool", "v_pool", "out"])
def test_paged_decode(emu, dtype, shift):
    b, hq, hkv, page, width, blocks, d = 2, 4, 2, 4, 2, 3, 8
    keep, p = attention_buffers(dtype, {"q": (b, hq, d), "k_pool": (blocks, hkv, page, d),
                                         "v_pool": (blocks, hkv, page, d), "out": (b, hq, d)}, shift)
    table = np.array([[0, 2], [1, 0]], np.int32)
    lens = np.array([5, 8], np.int32)
    expect_misaligned(emu, lambda: launcher("attention_decode_paged_launch", dtype)(
        p["q"], p["k_pool"], p["v_pool"], address(table), address(lens), p["out"], b, hq, hkv, page, width, d),
        "attn_")


@pytest.mark.parametrize("dtype", list(TYPES))
@pytest.mark.parametrize("shift", ["k_new", "v_new", "k_cache", "v_cache"])
def test_kv_append(emu, dtype, shift):
    b, hkv, d, rows = 2, 2, 8, 4
    keep, p = attention_buffers(dtype, {"k_new": (b, hkv, d), "v_new": (b, hkv, d), "k_cache": (b, hkv, rows, d),
                                         "v_cache": (b, hkv, rows, d)}, shift)
    lens = np.array([0, 2], np.int32)
    expect_misaligned(emu, lambda: launcher("kv_append_launch", dtype)(
        p["k_new"], p["v_new"], address(lens), p["k_cache"], p["v_cache"], b, hkv, d, rows), "kv_append_kernel")


@pytest.mark.parametrize("dtype", list(TYPES))
@pytest.mark.parametrize("shift", ["k_new", "v_pool"])
def test_kv_append_paged(emu, dtype, shift):
    b, hkv, d, page, width, blocks = 2, 2, 8, 2, 2, 4
    keep, p = attention_buffers(dtype, {"k_new": (b, hkv, d), "v_new": (b, hkv, d), "k_pool": (blocks, hkv, page, d),
                                         "v_pool": (blocks, hkv, page, d)}, shift)
    table = np.array([[0, 1], [2, 3]], np.int32)
    lens = np.array([1, 3], np.int32)
    expect_misaligned(emu, lambda: launcher("kv_append_paged_launch", dtype)(
        p["k_new"], p["v_new"], address(table), address(lens), p["k_pool"], p["v_pool"], b, hkv, d, page, width),
        "kv_append_kernel")


# ---- Kernels that read element by element, or choose their width by address, do not ----

def run_at(elements, values, run):
    """run(input address, output buffer) on `values` placed `elements` elements off."""
    buf, ptr = placed(values, elements)
    return run(ptr)


ROWS, COLS = 3, 37
X = RNG.standard_normal((ROWS, COLS)).astype(np.float32)
W = RNG.standard_normal(COLS).astype(np.float32) + 1.0
LOGITS = RNG.standard_normal(1000).astype(np.float32) * 3


def rmsnorm(ptr):
    out = np.full(ROWS * COLS, np.nan, np.float32)
    _kalporin.rmsnorm_launch(ptr, address(W), None, address(out), ROWS, COLS, 1e-6)
    return out


def softmax(ptr):
    out = np.full(ROWS * COLS, np.nan, np.float32)
    _kalporin.softmax_launch(ptr, address(out), ROWS, COLS)
    return out


def quantize(ptr):
    q = np.zeros(X.size, np.int8)
    scale = np.zeros(1, np.float32)
    _kalporin.quantize_launch(ptr, address(q), address(scale), X.size)
    return np.concatenate([q.astype(np.float32), scale])


def topk(ptr):
    vals = np.zeros(9, np.float32)
    idxs = np.zeros(9, np.int64)
    _kalporin.topk_launch(ptr, address(vals), address(idxs), LOGITS.size, 9)
    return np.concatenate([vals, idxs.astype(np.float32)])


def argmax(ptr):
    out = np.zeros(1, np.int64)
    _kalporin.argmax_launch(ptr, address(out), LOGITS.size)
    return out


def sample_topp(ptr):
    return np.array([_kalporin.sample_topp_launch(ptr, LOGITS.size, 0.9, 0.8, seed) for seed in range(4)])


@pytest.mark.parametrize(
    "values,run,reference",
    [
        (X, rmsnorm, lambda: _kalporin.rmsnorm_cpu(X, W).ravel()),
        (X, softmax, lambda: _kalporin.softmax_cpu(X).ravel()),
        (X, quantize, None),
        (LOGITS, topk, None),
        (LOGITS, argmax, lambda: np.array([np.argmax(LOGITS)])),
        (LOGITS, sample_topp, None),
    ],
    ids=["rmsnorm", "softmax", "quantize", "topk", "argmax", "sample_topp"],
)
def test_element_wise_readers_give_the_aligned_result_one_element_off(emu, values, run, reference):
    aligned = run_at(0, values, run)
    assert synchronize(emu) == 0
    for elements in (1, 2, 3):
        np.testing.assert_array_equal(run_at(elements, values, run), aligned, err_msg=f"{elements} elements off")
    assert synchronize(emu) == 0
    if reference is not None:
        np.testing.assert_allclose(aligned, reference(), rtol=2e-6, atol=1e-7)
