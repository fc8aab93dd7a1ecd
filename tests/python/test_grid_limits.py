"""Launch grids past the device's limit are refused before any work.

A grid dimension holds 32 bits, and the runtime accepts at most 2^31 - 1 blocks in x and 65535
in y. A launcher that formed its grid from a 64-bit product and cut it to 32 bits would, at
2^32 + 1 blocks, launch one block and report success. Every launcher below is called with null
device addresses: a refusal that came after a launch or a copy would fault (or count a launch),
so each case checks the error text, that nothing was launched or allocated, and that the device
is still healthy afterwards.
"""

import pytest

import _kalporin
from cuda_runtime import CUDA_SUCCESS, launch_count, live_allocations, synchronize

WRAP = 2**32 + 1  # blocks that a 32-bit grid field would keep as 1
# 641 * 6700417 = 2^32 + 1 (a legal shape: 641 sequences of 6700417 heads)
WRAP_BATCH, WRAP_HEADS = 641, 6700417


def _x_limit(what):
    return f"{what} must be at most 2147483647 blocks"


def _y_limit(what):
    return f"{what} must be at most 65535 blocks"


DECODE_MSG = _x_limit("attention grid batch * hq")
PREFILL_MSG = _x_limit("attention prefill grid batch * hq * query blocks")
APPEND_MSG = _y_limit("kv append grid (hkv * dim / 4 + 255) / 256")
ELEMENTWISE_MSG = _x_limit("elementwise grid (count + 255) / 256")
QUANTIZE_MSG = _x_limit("quantize grid (n + 255) / 256")


def _decode(suffix, batch, hq):
    return lambda: getattr(_kalporin, "attention_decode_launch" + suffix)(0, 0, 0, None, 0, batch, hq, hq, 1, 4)


def _paged(suffix, batch, hq):
    return lambda: getattr(_kalporin, "attention_decode_paged_launch" + suffix)(0, 0, 0, 0, None, 0, batch, hq, hq,
                                                                                1, 1, 4)


def _prefill(suffix, batch, hq, seq):
    return lambda: getattr(_kalporin, "attention_prefill_launch" + suffix)(0, 0, 0, 0, batch, hq, hq, seq, 4, True)


def _append(suffix, hkv, dim):
    return lambda: getattr(_kalporin, "kv_append_launch" + suffix)(0, 0, 0, 0, 0, 1, hkv, dim, 1)


def _append_paged(suffix, hkv, dim):
    return lambda: getattr(_kalporin, "kv_append_paged_launch" + suffix)(0, 0, 0, 0, 0, 0, 1, hkv, dim, 1, 1)


CASES = [
    # decode, single pass and merge: batch * hq blocks
    ("decode wraps to 1 block", _decode("", WRAP_BATCH, WRAP_HEADS), DECODE_MSG),
    ("decode 2^31 blocks", _decode("", 2, 2**30), DECODE_MSG),
    ("decode bf16", _decode("_bf16", WRAP_BATCH, WRAP_HEADS), DECODE_MSG),
    ("decode fp16", _decode("_fp16", 2, 2**30), DECODE_MSG),
    # paged decode: refused before its workspace of batch * hkv partial results
    ("paged wraps to 1 block", _paged("", WRAP_BATCH, WRAP_HEADS), DECODE_MSG),
    ("paged bf16 2^31 blocks", _paged("_bf16", 2, 2**30), DECODE_MSG),
    ("paged fp16", _paged("_fp16", WRAP_BATCH, WRAP_HEADS), DECODE_MSG),
    # prefill: batch * hq * ceil(seq / 64) for dim 4; the last overflows 64 bits
    ("prefill wraps to 1 block", _prefill("", WRAP_BATCH, WRAP_HEADS, 1), PREFILL_MSG),
    ("prefill query blocks", _prefill("_bf16", 1, 2**24, 64 * 2**7 + 1), PREFILL_MSG),
    ("prefill 64-bit overflow", _prefill("_fp16", 2**31 - 1, 2**31 - 1, 2**31 - 1), PREFILL_MSG),
    # kv append: y = (hkv * dim / 4 + 255) / 256; (2^30 + 1) * 1024 groups wrap y to 4
    ("append y 65536", _append("", 65535 * 256 + 1, 4), APPEND_MSG),
    ("append y wraps", _append("_bf16", 2**30 + 1, 4096), APPEND_MSG),
    ("append paged y wraps", _append_paged("", 2**30 + 1, 4096), APPEND_MSG),
    ("append paged fp16 y 65536", _append_paged("_fp16", 65535 * 256 + 1, 4), APPEND_MSG),
    # elementwise vector paths (null addresses are 16-byte aligned): n / 4 or n / 8 vectors
    ("silu wraps to 1 block", lambda: _kalporin.silu_launch(0, 0, 4 * 256 * WRAP), ELEMENTWISE_MSG),
    ("add 2^31 blocks", lambda: _kalporin.add_launch(0, 0, 0, 4 * 256 * 2**31), ELEMENTWISE_MSG),
    ("swiglu bf16 wraps", lambda: _kalporin.swiglu_launch_bf16(0, 0, 0, 8 * 256 * WRAP), ELEMENTWISE_MSG),
    ("gelu bf16 4-lane path", lambda: _kalporin.gelu_launch_bf16(8, 8, 4 * 256 * WRAP), ELEMENTWISE_MSG),
    # quantize family: grid-stride kernels, grid (n + 255) / 256, refused before the scratch copy
    ("quantize wraps to 1 block", lambda: _kalporin.quantize_launch(0, 0, 0, 256 * WRAP), QUANTIZE_MSG),
    ("dequantize 2^31 blocks", lambda: _kalporin.dequantize_launch(0, 0, 1.0, 256 * 2**31), QUANTIZE_MSG),
    ("qadd wraps to 1 block", lambda: _kalporin.qadd_launch(0, 0, 1.0, 1.0, 0, 0, 256 * WRAP), QUANTIZE_MSG),
]


@pytest.mark.parametrize("call,message", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_grid_past_the_launch_limit_is_refused_before_any_work(emu, call, message):
    launches, allocations = launch_count(emu), live_allocations(emu)
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message
    assert launch_count(emu) == launches
    assert live_allocations(emu) == allocations
    assert synchronize(emu) == CUDA_SUCCESS
