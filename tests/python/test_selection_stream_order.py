"""The selection entries on streams that the legacy default stream does not order, with deferred
streams: work runs only when something waits for it, so the state the entries share (the
workspace, zeroed when it is created or grown, and the pinned argument ring) must be ordered by
the module itself, not by the luck of work running as soon as it is issued."""

import ctypes

import numpy as np
import pytest

import _kalporin as K
from cuda_runtime import (
    STREAM_NON_BLOCKING,
    address,
    run_in_fresh_interpreter,
    set_streams,
    stream_create,
    stream_destroy,
    stream_synchronize,
)

ERROR_NOT_READY = 600

# The first call of an entry in a fresh interpreter creates the selection workspace, and the
# device is then waited for: the workspace's zeroing and the non-blocking stream's work are both
# pending. Reversed, the stream's work runs first; shuffled (seed 4), the zeroing lands between
# the upload of a call's arguments and the launches that read them.
ORDERS = ["reverse", "shuffle:4"]

FIRST_CALL_SCRIPT = """
import numpy as np, _kalporin as K, conftest
from cuda_runtime import STREAM_NON_BLOCKING, address, set_streams, stream_create, synchronize
emu = conftest.EMU_LIBRARY
set_streams(emu, "deferred")
assert emu.kalporin_emu_set_schedule(b"{order}") == 0
stream = stream_create(emu, STREAM_NON_BLOCKING)
rows, n = 2, 3000
x = (np.random.default_rng(5).standard_normal((rows, n)) * 3).astype(np.float32)
seeds = np.array([11, 12], np.int64)
{call}
print("right")
"""

FIRST_CALLS = {
    "topk": """
vals, idxs = np.zeros(5, np.float32), np.full(5, -1, np.int64)
K.topk_launch(address(x[0]), address(vals), address(idxs), n, 5, stream)
assert synchronize(emu) == 0
expected = np.argsort(-x[0], kind="stable")[:5]
assert (idxs == expected).all() and (vals == x[0][expected]).all(), (idxs, expected)
""",
    "argmax": """
out = np.full(2, -1, np.int32)
K.argmax_launch(address(x[0]), address(out), n, stream)
assert synchronize(emu) == 0
assert out[0] == np.argmax(x[0]) and out[1] == -1, out
""",
    "single-row sampler": """
token = K.sample_topk_launch(address(x[0]), n, 40, 0.8, 7, stream)
assert token == K.sample_topk_cpu(x[0], 40, 0.8, 7), token
""",
    "batched sampler": """
tokens = K.sample_topk_batched_launch(address(x), rows, n, 40, 0.8, seeds, stream)
expected = K.sample_topk_batched_cpu(x, rows, n, 40, 0.8, seeds)
assert list(tokens) == list(expected), (tokens, expected)
""",
}


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("entry", list(FIRST_CALLS))
def test_first_call_on_a_non_blocking_stream_sees_a_zeroed_workspace(emu, entry, order):
    result = run_in_fresh_interpreter(FIRST_CALL_SCRIPT.replace("{order}", order).format(call=FIRST_CALLS[entry]))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["right"]


GROWTH_SCRIPT = """
import numpy as np, _kalporin as K, conftest
from cuda_runtime import (STREAM_NON_BLOCKING, address, begin_capture, end_capture, replay, set_streams,
                          stream_create, stream_synchronize, synchronize)
emu = conftest.EMU_LIBRARY
set_streams(emu, "deferred")
assert emu.kalporin_emu_set_schedule(b"{order}") == 0
stream = stream_create(emu, STREAM_NON_BLOCKING)
x = np.random.default_rng(3).standard_normal(5000).astype(np.float32)
expected = np.argsort(-x, kind="stable")
vals, idxs = np.zeros(3000, np.float32), np.full(3000, -1, np.int64)
K.topk_launch(address(x), address(vals), address(idxs), x.size, 3, stream)
assert stream_synchronize(emu, stream) == 0
begin_capture(emu, stream)
K.topk_launch(address(x), address(vals), address(idxs), x.size, 3, stream)
replay(emu, end_capture(emu, stream), stream)
assert (idxs[:3] == expected[:3]).all()
# k = 3000 needs a larger workspace; the captured one is kept, so no cudaFree waits for the zeroing.
K.topk_launch(address(x), address(vals), address(idxs), x.size, 3000, stream)
assert synchronize(emu) == 0
assert (idxs == expected[:3000]).all() and (vals == x[expected[:3000]]).all()
print("right")
"""


@pytest.mark.parametrize("order", ORDERS)
def test_growth_after_a_capture_is_zeroed_before_a_non_blocking_stream_uses_it(emu, order):
    result = run_in_fresh_interpreter(GROWTH_SCRIPT.replace("{order}", order))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["right"]


def top(x, k):
    order = np.argsort(-x, kind="stable")[:k]
    return order, x[order]


def test_more_queued_uploads_than_ring_slots_wait_for_the_oldest_slot(emu):
    """Each top-k call stages its arguments in the next of the ring's 32 pinned slots. With 40
    calls queued on a non-blocking stream and nothing waiting, the 33rd call finds its slot's
    copy still pending and waits for it. Were it to rewrite the slot instead, the first call's
    copy (which reads pinned memory when it runs) would take the 33rd call's arguments."""
    set_streams(emu, "deferred")
    rng = np.random.default_rng(9)
    n, k, calls = 700, 4, 40
    rows = rng.standard_normal((calls, n)).astype(np.float32)
    vals = np.zeros((calls, k), np.float32)
    idxs = np.full((calls, k), -1, np.int64)
    stream = stream_create(emu, STREAM_NON_BLOCKING)
    try:
        K.topk_launch(address(rows[0]), address(vals[0]), address(idxs[0]), n, k, stream)  # captures the shape
        assert stream_synchronize(emu, stream) == 0
        for i in range(calls):
            K.topk_launch(address(rows[i]), address(vals[i]), address(idxs[i]), n, k, stream)
        assert emu.cudaPeekAtLastError() == 0, "the waits leave no NotReady behind"
        assert emu.cudaStreamQuery(ctypes.c_void_p(stream)) == ERROR_NOT_READY, "the calls were queued"
        assert stream_synchronize(emu, stream) == 0
    finally:
        stream_destroy(emu, stream)
    for i in range(calls):
        order, values = top(rows[i], k)
        np.testing.assert_array_equal(idxs[i], order, err_msg=f"call {i}")
        np.testing.assert_array_equal(vals[i], values, err_msg=f"call {i}")
