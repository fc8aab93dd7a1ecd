"""Array arguments that are C-contiguous but start at an odd byte offset.

The bindings read their array arguments through typed pointers (ids, offsets, seeds, lens, block
tables, logits), so an unaligned array must be converted like any other that does not fit; read
in place it is undefined behaviour, which the sanitizer build reports ("load of misaligned
address") and stops at. Every call below runs once with aligned arrays and once with each array
argument unaligned, and must give the same result.
"""

import numpy as np
import pytest

import _kalporin as K
from cuda_runtime import address
from unaligned import misaligned

RNG = np.random.default_rng(23)

ROWS, VOCAB = 3, 97
LOGITS = (RNG.standard_normal((ROWS, VOCAB)) * 3).astype(np.float32)
IDS = np.array([3, 17, 17, 60, 96, 0, 5], np.int64)  # row 0: 3, 17, 17; row 1: none; row 2: 60, 96, 0, 5
OFFS = np.array([0, 3, 3, 7], np.int64)
SEEDS = np.array([11, 12, 13], np.int64)

BATCH, HQ, HKV, T_SEQ, DIM = 2, 4, 2, 6, 8
Q = RNG.standard_normal((BATCH, HQ, DIM)).astype(np.float32)
K_CACHE = RNG.standard_normal((BATCH, HKV, T_SEQ, DIM)).astype(np.float32)
V_CACHE = RNG.standard_normal((BATCH, HKV, T_SEQ, DIM)).astype(np.float32)
LENS = np.array([6, 3], np.int32)

PAGE, TBL_WIDTH, NUM_BLOCKS = 2, 3, 6
K_POOL = RNG.standard_normal((NUM_BLOCKS, HKV, PAGE, DIM)).astype(np.float32)
V_POOL = RNG.standard_normal((NUM_BLOCKS, HKV, PAGE, DIM)).astype(np.float32)
TABLE = np.array([[5, 0, 3], [1, 4, 2]], np.int32)
PAGED_LENS = np.array([5, 2], np.int32)

K_NEW = RNG.standard_normal((BATCH, HKV, DIM)).astype(np.float32)
V_NEW = RNG.standard_normal((BATCH, HKV, DIM)).astype(np.float32)
APPEND_LENS = np.array([4, 1], np.int32)
APPEND_PAGED_LENS = np.array([3, 5], np.int32)


def appended(append, caches, *leading):
    """call(m) for an append into fresh aligned copies of `caches` (written in place, so never
    converted): the caches afterwards, and what the call returned."""
    def run(m):
        k, v = (c.copy() for c in caches)
        return (k, v, append(*[m(a) for a in leading], k, v))
    return run


# (label, call(m): the call with m applied to each array argument that is only read)
CASES = [
    ("decode_step", lambda m: K.decode_step(m(LOGITS[0]), m(IDS), 1.3, 0.9, 0.8, 7)),
    ("decode_step_batched", lambda m: K.decode_step_batched(m(LOGITS), ROWS, VOCAB, m(IDS), m(OFFS), 1.3, 0.9, 0.8,
                                                            m(SEEDS))),
    ("decode_step_batched_cpu", lambda m: K.decode_step_batched_cpu(m(LOGITS), ROWS, VOCAB, m(IDS), m(OFFS), 1.3,
                                                                    0.9, 0.8, m(SEEDS))),
    ("decode_step_batched_launch", lambda m: K.decode_step_batched_launch(address(LOGITS), ROWS, VOCAB, m(IDS),
                                                                          m(OFFS), 1.3, 0.9, 0.8, m(SEEDS))),
    ("sample_topk_batched", lambda m: K.sample_topk_batched(m(LOGITS), ROWS, VOCAB, 5, 0.8, m(SEEDS))),
    ("repetition_penalty", lambda m: K.repetition_penalty(m(LOGITS[2]), m(IDS), 1.7)),
    ("attention_decode", lambda m: K.attention_decode(m(Q), m(K_CACHE), m(V_CACHE), m(LENS), BATCH, HQ, HKV, T_SEQ,
                                                      DIM)),
    ("attention_decode_cpu", lambda m: K.attention_decode_cpu(m(Q), m(K_CACHE), m(V_CACHE), m(LENS), BATCH, HQ, HKV,
                                                              T_SEQ, DIM)),
    ("attention_decode_paged", lambda m: K.attention_decode_paged(m(Q), m(K_POOL), m(V_POOL), m(TABLE),
                                                                  m(PAGED_LENS), BATCH, HQ, HKV, PAGE, TBL_WIDTH,
                                                                  NUM_BLOCKS, DIM)),
    ("attention_decode_paged_cpu", lambda m: K.attention_decode_paged_cpu(m(Q), m(K_POOL), m(V_POOL), m(TABLE),
                                                                          m(PAGED_LENS), BATCH, HQ, HKV, PAGE,
                                                                          TBL_WIDTH, NUM_BLOCKS, DIM)),
    ("kv_append", appended(lambda *a: K.kv_append(*a, BATCH, HKV, DIM, T_SEQ), (K_CACHE, V_CACHE), K_NEW, V_NEW,
                           APPEND_LENS)),
    ("kv_append_cpu", appended(lambda *a: K.kv_append_cpu(*a, BATCH, HKV, DIM, T_SEQ), (K_CACHE, V_CACHE), K_NEW,
                               V_NEW, APPEND_LENS)),
    ("kv_append_paged", appended(lambda *a: K.kv_append_paged(*a, BATCH, HKV, DIM, PAGE, TBL_WIDTH, NUM_BLOCKS),
                                 (K_POOL, V_POOL), K_NEW, V_NEW, TABLE, APPEND_PAGED_LENS)),
]


def _same(a, b):
    if isinstance(a, tuple):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            _same(x, y)
    else:
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("call", [case[1] for case in CASES], ids=[case[0] for case in CASES])
def test_unaligned_arrays_give_the_aligned_result(emu, call):
    _same(call(misaligned), call(lambda a: a))
