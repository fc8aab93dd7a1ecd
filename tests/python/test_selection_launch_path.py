"""The selection launch path on the emulated runtime: the graph cache (hits replay without
capturing, p = 0 and p > 0 are two keys, the 65th key flushes), recording into a caller's
capture, the pinned argument ring (slot reuse, the wait path, upload failures), first-use
failures of the process-wide state, and every CUDA failure text of the selection entries."""

import ctypes
import itertools
import threading

import numpy as np
import pytest

import _kalporin
from cuda_runtime import (
    ERROR_INVALID_VALUE,
    ERROR_LAUNCH_FAILURE,
    ERROR_MEMORY_ALLOCATION,
    STREAM_NON_BLOCKING,
    address,
    begin_capture,
    end_capture,
    error_string,
    fail_next,
    launch_count,
    live_allocations,
    replay,
    run_in_fresh_interpreter,
    stream_create,
    stream_destroy,
)

ERROR_NOT_READY = 600
RNG = np.random.default_rng(7)

# Graphs are cached per (n, k, has_p, workspace) for the life of the process: a test that needs
# a fresh key takes its row length from one of these (no other test uses them). Top-p selects
# k = n, so its rows stay short: up to 1024 the one-launch route, from 1101 the sort route.
_fresh_topk_rows = itertools.count(20011)
_fresh_topp_rows = itertools.count(601)
_fresh_sorted_topp_rows = itertools.count(1101)


class Selection:
    """Host arrays (device memory on the emulated device) for one top-k / top-p launch."""

    def __init__(self, n, k, x=None):
        self.n, self.k = n, k
        self.x = RNG.standard_normal(n).astype(np.float32) if x is None else x
        self.vals = np.zeros(n, np.float32)
        self.idxs = np.zeros(n, np.int64)
        self.count = np.full(1, -1, np.int32)

    def topk(self, stream=0):
        _kalporin.topk_launch(address(self.x), address(self.vals), address(self.idxs), self.n, self.k, stream)

    def topp(self, p, stream=0):
        _kalporin.topp_select_launch(
            address(self.x), address(self.vals), address(self.idxs), self.n, p, address(self.count), stream
        )

    def check(self, k=None):
        k = self.k if k is None else k
        expected = np.argsort(-self.x, kind="stable")[:k]
        np.testing.assert_array_equal(self.idxs[:k], expected)
        np.testing.assert_array_equal(self.vals[:k], self.x[expected])

    def check_count(self, p):
        ref_v, ref_i = _kalporin.topp_cpu(self.x, p)
        assert self.count[0] == len(ref_i)
        np.testing.assert_array_equal(self.idxs[: len(ref_i)], ref_i)

    def new_input(self):
        fresh = RNG.uniform(0, 1, self.n).astype(np.float32)
        self.x[:] = fresh / fresh.sum()


def fresh_topk(k=3):
    """A top-k shape no call has used yet."""
    return Selection(next(_fresh_topk_rows), k)


def fresh_topp(sorted_route=False):
    """A top-p shape (k = n) no call has used yet, over probabilities."""
    n = next(_fresh_sorted_topp_rows if sorted_route else _fresh_topp_rows)
    s = Selection(n, n, np.zeros(n, np.float32))
    s.new_input()
    return s


@pytest.fixture
def warm_workspace():
    Selection(3000, 2048).topk()


def capture_message(emu, what, error=ERROR_INVALID_VALUE):
    return f"{what}: {error_string(emu, error)}"


# ---- Graph cache ----


def test_cached_shape_replays_without_capturing(emu):
    s = fresh_topk()
    s.topk()  # captures and caches the shape
    s.check()
    s.x[:] = RNG.standard_normal(s.n)
    fail_next(emu, "cudaStreamBeginCapture", 1, ERROR_INVALID_VALUE)
    s.topk()  # a hit: no capture, so the injected failure is not met
    s.check()
    with pytest.raises(RuntimeError) as info:  # still armed: a new shape captures and fails
        fresh_topk().topk()
    assert str(info.value) == capture_message(emu, "graph capture begin failed")


def test_p_zero_and_p_positive_are_two_keys(emu):
    s = fresh_topp()
    s.topp(0.0)
    assert s.count[0] == -1  # p <= 0 writes no count
    s.check()
    fail_next(emu, "cudaStreamBeginCapture", 1, ERROR_INVALID_VALUE)
    with pytest.raises(RuntimeError, match="^graph capture begin failed: "):
        s.topp(0.5)
    s.topp(0.5)
    s.check_count(0.5)


FLUSH_SCRIPT = """
import numpy as np, _kalporin, conftest
from cuda_runtime import address, fail_next
emu = conftest.EMU_LIBRARY
x = np.arange(100, dtype=np.float32); v = np.zeros(1, np.float32); i = np.zeros(1, np.int64)
def topk(n):
    _kalporin.topk_launch(address(x), address(v), address(i), n, 1)
    assert i[0] == n - 1
def is_cached(n):
    fail_next(emu, "cudaStreamBeginCapture", 1, 1)
    try:
        topk(n)
        return True
    except RuntimeError:
        return False
    finally:
        fail_next(emu, "cudaStreamBeginCapture", 0, 1)  # disarm
for n in range(1, 65):
    topk(n)
print(is_cached(1), is_cached(64))
topk(65)  # the 65th key: flush, then one entry
print(is_cached(1), is_cached(64), is_cached(65))
"""


def test_the_65th_key_flushes_the_cache(emu):
    result = run_in_fresh_interpreter(FLUSH_SCRIPT)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "False", "False", "True"]


# ---- Recording into a caller's capture ----


def test_capturing_stream_records_the_pipeline_and_touches_neither_ring_nor_cache(emu, warm_workspace):
    s = fresh_topk(k=1500)  # the emit, sort and decode route
    stream = stream_create(emu)
    try:
        begin_capture(emu, stream)
        fail_next(emu, "cudaMemcpyAsync", 1, ERROR_INVALID_VALUE)  # the ring's upload
        fail_next(emu, "cudaStreamBeginCapture", 1, ERROR_INVALID_VALUE)  # the cache's capture
        launches = launch_count(emu)
        s.topk(stream)
        out = np.full(2, -1, np.int32)
        _kalporin.argmax_launch(address(s.x), address(out), s.n, stream)
        assert launch_count(emu) == launches, "work ran during the capture"
        graph = end_capture(emu, stream)
        fail_next(emu, "cudaMemcpyAsync", 0, 1)  # disarm
        s.x[:] = RNG.standard_normal(s.n)  # new input in the same buffer
        replay(emu, graph, stream)
        s.check()
        assert out[0] == np.argmax(s.x) and out[1] == -1
    finally:
        stream_destroy(emu, stream)
    # The shape was not cached: outside the capture it is captured now (and fails).
    with pytest.raises(RuntimeError, match="^graph capture begin failed: "):
        s.topk()


@pytest.mark.parametrize("sorted_route", [False, True])
def test_caller_graph_of_top_p_gives_the_new_count(emu, warm_workspace, sorted_route):
    s = fresh_topp(sorted_route)
    stream = stream_create(emu)
    try:
        begin_capture(emu, stream)
        s.topp(0.3, stream)
        graph = end_capture(emu, stream)
        s.new_input()
        replay(emu, graph, stream)
    finally:
        stream_destroy(emu, stream)
    s.check_count(0.3)


# ---- Argument ring ----


def test_ring_slots_are_reused_and_a_pending_slot_is_waited_for(emu):
    s = fresh_topk()
    s.topk()
    event = ctypes.c_void_p()
    assert emu.cudaEventCreate(ctypes.byref(event)) == 0
    try:
        for call in range(40):
            s.x[:] = RNG.standard_normal(s.n)
            if call == 33:
                # The slot whose turn it is reports its copy still pending: the upload waits on
                # its event. A failed wait raises, since that copy may still read the slot, and
                # leaves neither the NotReady status nor its error behind; the next call works.
                fail_next(emu, "cudaEventQuery", 1, ERROR_NOT_READY)
                fail_next(emu, "cudaEventSynchronize", 1, ERROR_LAUNCH_FAILURE)
                with pytest.raises(RuntimeError, match="^selection args upload failed: unspecified launch failure$"):
                    s.topk()
                assert emu.cudaPeekAtLastError() == 0
                assert emu.cudaEventSynchronize(event) == 0, "the upload did not wait on the slot's event"
            s.topk()
            s.check()
        out = np.zeros(1, np.int32)
        _kalporin.argmax_launch(address(s.x), address(out), s.n)  # its launch check sees no stale error
    finally:
        emu.cudaEventDestroy(event)


CAPTURE_MODE_GLOBAL = 0
ERROR_CAPTURE_INVALIDATED = 901


def test_a_slot_wait_refused_during_another_threads_capture_raises(emu):
    """While another host thread holds a global-mode capture, querying or waiting for an event is
    refused: a selection on a stream that is not capturing raises instead of rewriting a slot
    whose copy may still be pending, and that capture ends invalidated. Once it has ended, the
    same call works."""
    s = fresh_topk()
    s.topk()  # the workspace, the ring and the cached graph exist
    capturing = stream_create(emu, STREAM_NON_BLOCKING)
    began, release = threading.Event(), threading.Event()
    ended = {}

    def hold_capture():
        ended["begin"] = emu.cudaStreamBeginCapture(ctypes.c_void_p(capturing), ctypes.c_int(CAPTURE_MODE_GLOBAL))
        began.set()
        release.wait()
        graph = ctypes.c_void_p(1)
        ended["end"] = emu.cudaStreamEndCapture(ctypes.c_void_p(capturing), ctypes.byref(graph))
        ended["graph"] = graph.value
        emu.cudaGetLastError()

    holder = threading.Thread(target=hold_capture)
    holder.start()
    try:
        began.wait()
        assert ended["begin"] == 0
        launches = launch_count(emu)
        with pytest.raises(
            RuntimeError, match="^selection args upload failed: operation not permitted when stream is capturing$"
        ):
            s.topk()
        assert launch_count(emu) == launches
    finally:
        release.set()
        holder.join()
        stream_destroy(emu, capturing)
    assert ended["end"] == ERROR_CAPTURE_INVALIDATED
    assert ended["graph"] is None
    s.x[:] = RNG.standard_normal(s.n)
    s.topk()
    s.check()


@pytest.mark.parametrize("function", ["cudaMemcpyAsync", "cudaEventRecord"])
def test_upload_failure(emu, function):
    s = fresh_topk()
    s.topk()
    fail_next(emu, function, 1, ERROR_INVALID_VALUE)
    with pytest.raises(RuntimeError) as info:
        s.topk()
    assert str(info.value) == capture_message(emu, "selection args upload failed")
    s.x[:] = RNG.standard_normal(s.n)
    s.topk()
    s.check()


# ---- First use of the process-wide state, and the workspace's growth ----

FIRST_USE_SCRIPT = """
import numpy as np, _kalporin, conftest
from cuda_runtime import address, fail_next, live_allocations, begin_capture, end_capture, replay, stream_create
emu = conftest.EMU_LIBRARY
x = np.random.default_rng(1).standard_normal(3000).astype(np.float32)
v = np.zeros(3000, np.float32); i = np.zeros(3000, np.int64)
def topk(k, stream=0):
    _kalporin.topk_launch(address(x), address(v), address(i), 3000, k, stream)
    if stream == 0:
        assert (i[:k] == np.argsort(-x, kind="stable")[:k]).all()
for function, skip in [("cudaMalloc", 0), ("cudaMemset", 0), ("cudaHostAlloc", 0), ("cudaEventCreate", 5),
                       ("cudaStreamCreate", 0), ("cudaGraphInstantiate", 0)]:
    fail_next(emu, function, 1, 2, skip=skip)
    try:
        topk(3)
        print("no error")
    except RuntimeError as e:
        print(e, "|", live_allocations(emu))
topk(3)  # everything made on this call: the workspace, the ring, the capture stream, a graph
print(live_allocations(emu))

# A workspace recorded into a caller's graph outlives a later growth.
stream = stream_create(emu)
begin_capture(emu, stream)
topk(3, stream)
graph = end_capture(emu, stream)
topk(2000)  # grows the workspace
print(live_allocations(emu))
x[:] = -x
i[:] = -1
replay(emu, graph, stream)
assert (i[:3] == np.argsort(-x, kind="stable")[:3]).all()
topk(3000)  # grows again: the buffer of the second growth is not in a caller's graph
print(live_allocations(emu))

# Last, since an injected failure leaves the emulated capture open.
fail_next(emu, "cudaStreamEndCapture", 1, 2)
try:
    topk(5)
except RuntimeError as e:
    print(e)
"""


def test_first_use_failures_in_a_fresh_interpreter(emu):
    result = run_in_fresh_interpreter(FIRST_USE_SCRIPT)
    assert result.returncode == 0, result.stderr
    oom = error_string(emu, ERROR_MEMORY_ALLOCATION)
    assert result.stdout.splitlines() == [
        f"selection workspace alloc failed: {oom} | 0",
        f"selection workspace zeroing failed: {oom} | 0",  # the fresh allocation is freed
        f"pinned arg ring alloc failed: {oom} | 1",
        "arg ring event create failed | 1",
        f"capture stream create failed: {oom} | 1",
        f"graph instantiate failed: {oom} | 1",
        "1",
        "2",  # the captured buffer is kept, the new one added
        "2",  # the second buffer was freed by the next growth
        f"graph capture end failed: {oom}",
    ]


# ---- Failures of the pipeline and of the staged forms ----

# (route, launch to fail, message) on a fresh top-p key; launches of the capture in order: eight
# rounds and the finalize (0-8), then emit+finish (9), or emit (9), chunk sort (10), one merge
# level (11), decode (12), partial sums (13) and crossing (14).
PIPELINE_FAILURES = [
    (False, 0, "selection round launch"),
    (False, 8, "selection round launch"),
    (False, 9, "selection emit+finish launch"),
    (True, 9, "selection chunk sort launch"),
    (True, 10, "selection chunk sort launch"),
    (True, 11, "selection merge launch"),
    (True, 12, "selection decode launch"),
    (True, 13, "selection nucleus count launch"),
    (True, 14, "selection nucleus count launch"),
]


@pytest.mark.parametrize("sorted_route,skip,context", PIPELINE_FAILURES)
def test_pipeline_launch_failures_leave_no_open_capture(emu, warm_workspace, sorted_route, skip, context):
    s = fresh_topp(sorted_route)
    fail_next(emu, "cudaLaunchKernel", 1, ERROR_LAUNCH_FAILURE, skip=skip)
    with pytest.raises(RuntimeError) as info:
        s.topp(0.5)
    assert str(info.value) == capture_message(emu, context, ERROR_LAUNCH_FAILURE)
    # The private capture was ended: the thread's synchronous calls and later captures work.
    v, i = _kalporin.topk(s.x, 3)
    np.testing.assert_array_equal(i, np.argsort(-s.x, kind="stable")[:3])
    s.topp(0.5)
    s.check_count(0.5)


def test_graph_launch_failure_keeps_the_entry(emu):
    s = fresh_topk()
    s.topk()
    fail_next(emu, "cudaGraphLaunch", 1, ERROR_INVALID_VALUE)
    with pytest.raises(RuntimeError) as info:
        s.topk()
    assert str(info.value) == capture_message(emu, "selection graph launch failed")
    fail_next(emu, "cudaStreamBeginCapture", 1, ERROR_INVALID_VALUE)
    s.topk()  # still cached
    s.check()


def test_zero_count_upload_failure(emu):
    count = np.full(1, 5, np.int32)
    fail_next(emu, "cudaMemcpyAsync", 1, ERROR_INVALID_VALUE)
    with pytest.raises(RuntimeError) as info:
        _kalporin.topp_select_launch(0, 0, 0, 0, 0.5, address(count))
    assert str(info.value) == capture_message(emu, "topp zero-count upload failed")


def test_launcher_rejects_k_above_n_and_windows_above_two_to_the_thirty(emu):
    launches, allocations = launch_count(emu), live_allocations(emu)
    with pytest.raises(ValueError, match=r"^k must be in \[0, n\]$"):
        _kalporin.topk_launch(0, 0, 0, 5, 6)
    with pytest.raises(ValueError, match=r"^selection window must be at most 2\^30 keys$"):
        _kalporin.topk_launch(0, 0, 0, 2**31 - 1, 2**30 + 1)
    with pytest.raises(ValueError, match=r"^selection window must be at most 2\^30 keys$"):
        _kalporin.topp_select_launch(0, 0, 0, 2**30 + 1, 0.5, 0)
    assert (launch_count(emu), live_allocations(emu)) == (launches, allocations)


X = np.linspace(-1, 1, 3000).astype(np.float32)
STAGED = {
    "topk": (lambda: _kalporin.topk(X, 1500), "topk kernel"),
    "topp": (lambda: _kalporin.topp(np.abs(X) / np.abs(X).sum(), 0.5), "topp kernels"),
    "argmax": (lambda: _kalporin.argmax(X), "argmax kernel"),
}


@pytest.mark.parametrize(
    "function,skip,message",
    [
        ("cudaMalloc", 0, "cudaMalloc failed"),
        ("cudaMalloc", 1, "cudaMalloc failed"),
        ("cudaMemcpy", 0, "H2D copy failed"),
        ("cudaMemcpy", 1, "D2H copy failed"),
        ("cudaDeviceSynchronize", 0, None),
    ],
)
@pytest.mark.parametrize("op", sorted(STAGED))
def test_staged_failures_free_their_buffers(emu, op, function, skip, message):
    call, sync_text = STAGED[op]
    call()  # workspace, ring and graph exist from here on
    before = live_allocations(emu)
    fail_next(emu, function, 1, ERROR_MEMORY_ALLOCATION, skip=skip)
    with pytest.raises(RuntimeError) as info:
        call()
    oom = error_string(emu, ERROR_MEMORY_ALLOCATION)
    assert str(info.value) == (f"{message}: {oom}" if message else f"{sync_text} failed: {oom}")
    assert live_allocations(emu) == before


def test_argmax_launch_failure(emu):
    fail_next(emu, "cudaLaunchKernel", 1, ERROR_LAUNCH_FAILURE)
    with pytest.raises(RuntimeError) as info:
        _kalporin.argmax(X)
    assert str(info.value) == capture_message(emu, "argmax kernel launch", ERROR_LAUNCH_FAILURE)
    assert _kalporin.argmax(X) == 2999
