"""Element types of the attention tests and an independent NumPy attention in float64."""

import numpy as np
import pytest

import _kalporin
from cuda_runtime import from_bf16, live_allocations, to_bf16

# Per type: (launcher suffix, tolerance of a device result against float64 attention).
TYPES = {"float": ("", 2e-5), "bf16": ("_bf16", 1.2e-2), "fp16": ("_fp16", 1.5e-3)}


def to_type(values, dtype):
    """(array in the element type's bits, the float32 values it holds)."""
    values = np.asarray(values, np.float32)
    if dtype == "float":
        return values.copy(), values.copy()
    if dtype == "bf16":
        bits = to_bf16(values)
        return bits, from_bf16(bits)
    half = values.astype(np.float16)
    return half.view(np.uint16), half.astype(np.float32)


def widen(bits, dtype):
    if dtype == "float":
        return bits
    if dtype == "bf16":
        return from_bf16(bits)
    return bits.view(np.float16).astype(np.float32)


def launcher(name, dtype):
    return getattr(_kalporin, name + TYPES[dtype][0])


def numpy_attend(x, keys, values):
    """softmax((keys . x) / sqrt(dim)) . values in float64; a zero row for no keys."""
    if len(keys) == 0:
        return np.zeros(x.shape[-1])
    s = keys.astype(np.float64) @ x.astype(np.float64) / np.sqrt(x.shape[-1])
    w = np.exp(s - s.max())
    return (w / w.sum()) @ values.astype(np.float64)


def numpy_decode(q, k, v, lens):
    """q [batch, hq, dim], k and v [batch, hkv, t_seq, dim]; lens None means every row."""
    batch, hq, dim = q.shape
    hkv, t_seq = k.shape[1], k.shape[2]
    out = np.zeros((batch, hq, dim))
    for b in range(batch):
        n = t_seq if lens is None else lens[b]
        for h in range(hq):
            c = h // (hq // hkv)
            out[b, h] = numpy_attend(q[b, h], k[b, c, :n], v[b, c, :n])
    return out


def check_forms(emu, args, forms):
    """Calls each (function, message) of `forms` with `args`: a ValueError of exactly that text,
    or (message None) a result, which is returned; no call leaves device memory allocated."""
    results = []
    for call, message in forms:
        before = live_allocations(emu)
        if message is None:
            results.append(call(*args))
        else:
            with pytest.raises(ValueError) as info:
                call(*args)
            assert str(info.value) == message
        assert live_allocations(emu) == before
    return results
