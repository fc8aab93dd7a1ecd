"""Seeded sampling: every argument check in its order, every CUDA failure text of the samplers
and the decode step through injected launch, wait and read-back failures, and no device memory
left behind by a failing staged call."""

import ctypes

import numpy as np
import pytest

import _kalporin
from cuda_runtime import ERROR_LAUNCH_FAILURE, ERROR_MEMORY_ALLOCATION, address, error_string, fail_next
from cuda_runtime import STREAM_NON_BLOCKING, _ok, launch_count, live_allocations, stream_create, stream_destroy

X = np.linspace(-2, 2, 64).astype(np.float32)
ROW2 = np.zeros((2, 3), np.float32)
SEEDS2 = np.array([1, 2], np.int64)
E = np.zeros(0, np.float32)
K = _kalporin


def offs(*values):
    return np.array(values, np.int64)


IDS3 = np.array([0, 1, 2], np.int64)

# (call, exception, text); a text ending in "..." is a prefix.
ARGUMENT_ERRORS = [
    # single-row CPU forms: 1-D, then the entry's own checks
    (lambda: K.sample_topp_cpu(ROW2, 0.5), ValueError, "logits must be 1-D"),
    (lambda: K.sample_topp_cpu(E, 2.0), ValueError, "sample of empty logits"),
    (lambda: K.sample_topp_cpu(X, 0.0), ValueError, "p must be in (0, 1]"),
    (lambda: K.sample_topp_cpu(X, 1e-50), ValueError, "p must be in (0, 1]"),
    (lambda: K.sample_topp_cpu(X, 0.5, float("nan")), ValueError, "temperature must be > 0"),
    (lambda: K.sample_topk_cpu(X, 0), ValueError, "k must be >= 1"),
    (lambda: K.sample_minp_cpu(X, 1.0000001), ValueError, "min_p must be in (0, 1]"),
    # staged forms: 1-D, parameter, t, then emptiness; float32 zeros fail in the entry
    (lambda: K.sample_topp(E, 2.0), ValueError, "p must be in (0, 1]"),
    (lambda: K.sample_topp(E, 0.5, 0.0), ValueError, "temperature must be > 0"),
    (lambda: K.sample_topp(E, 0.5), ValueError, "sample of empty logits"),
    (lambda: K.sample_topp(X, 0.5, 1e-50), ValueError, "temperature must be > 0"),
    (lambda: K.sample_topp(X, 1e-50), ValueError, "p must be in (0, 1]"),
    (lambda: K.sample_topk(ROW2, 0), ValueError, "logits must be 1-D"),
    (lambda: K.sample_topk(E, 0), ValueError, "k must be >= 1"),
    (lambda: K.sample_minp(E, float("nan")), ValueError, "min_p must be in (0, 1]"),
    (lambda: K.sample_minp(E, 0.5), ValueError, "sample of empty logits"),
    # launch forms: emptiness first
    (lambda: K.sample_topp_launch(0, 0, 2.0, 1.0, 0), ValueError, "sample of empty logits"),
    (lambda: K.sample_topk_launch(0, 5, 0), ValueError, "k must be >= 1"),
    (lambda: K.sample_minp_launch(0, 5, 0.5, -1.0), ValueError, "temperature must be > 0"),
    (lambda: K.sample_topp_launch(0, 5, 0.5), TypeError, None),  # t and seed have no defaults
    (lambda: K.sample_topp_launch(-1, 5, 0.5, 1.0, 0), OverflowError, None),
    (lambda: K.sample_topk(X, 3, 1.0, -1), TypeError, None),
    # decode step
    (lambda: K.decode_step(E, IDS3), ValueError, "decode_step of empty logits"),
    (lambda: K.decode_step(ROW2, IDS3), ValueError, "logits must be 1-D"),
    (lambda: K.decode_step(X, np.array([64], np.int64)), ValueError, "token id out of range"),
    (lambda: K.decode_step(X, np.array([-1], np.int64)), ValueError, "token id out of range"),
    (lambda: K.decode_step(X, IDS3, 0.0), ValueError, "penalty must be > 0"),
    (lambda: K.decode_step(X, IDS3, 1.0, 1.5), ValueError, "p must be in (0, 1]"),
    (lambda: K.decode_step(X, IDS3, 1.0, 0.5, 0.0), ValueError, "temperature must be > 0"),
    (lambda: K.decode_step(X, np.array([1.0])), TypeError, None),
    (lambda: K.decode_step_launch(-1, -1, 5, 0), OverflowError, None),
    (lambda: K.decode_step_launch(0, 0, 0, 0), ValueError, "decode_step of empty logits"),
    (lambda: K.decode_step_launch(0, 0, 5, -1), ValueError, "sampled_ids size must be >= 0"),
    (lambda: K.decode_step_launch(0, 0, 5, 0, float("nan")), ValueError, "penalty must be > 0"),
    # batched CPU forms
    (lambda: K.sample_topp_batched_cpu(X, 1, 64, 0.5, seeds=SEEDS2), ValueError, "logits must be 2-D"),
    (lambda: K.sample_topp_batched_cpu(ROW2, -1, 0, 0.5, seeds=SEEDS2), ValueError, "rows must be >= 0"),
    (lambda: K.sample_topp_batched_cpu(np.zeros((3, 0)), 3, 0, 0.5, seeds=SEEDS2), ValueError,
     "sample of empty logits"),
    (lambda: K.sample_topp_batched_cpu(ROW2, 2, 4, 0.5, seeds=SEEDS2), ValueError, "logits shape must be [rows, n]"),
    (lambda: K.sample_topp_batched_cpu(ROW2, 2, 3, 0.0, seeds=SEEDS2), ValueError, "p must be in (0, 1]"),
    (lambda: K.sample_topp_batched_cpu(ROW2, 2, 3, 0.5, 0.0, SEEDS2), ValueError, "temperature must be > 0"),
    (lambda: K.sample_topp_batched_cpu(ROW2, 2, 3, 0.5, seeds=SEEDS2[:1]), ValueError,
     "seeds must have one entry per row"),
    (lambda: K.sample_topk_batched_cpu(ROW2, 2, 3, 0, seeds=SEEDS2), ValueError, "k must be >= 1"),
    (lambda: K.sample_minp_batched_cpu(ROW2, 2, 3, 2.0, seeds=SEEDS2), ValueError, "min_p must be in (0, 1]"),
    (lambda: K.sample_topp_batched_cpu(ROW2, 2, 3, 0.5, seeds=np.array([1.5, 2.5])), TypeError, None),
    # batched CPU decode step: sampled ids before penalty, p and t
    (lambda: K.decode_step_batched_cpu(ROW2, 2, 3, IDS3, offs(0, 3), 0.0, seeds=SEEDS2), ValueError,
     "sampled_ids offsets must have rows + 1 entries"),
    (lambda: K.decode_step_batched_cpu(ROW2, 2, 3, IDS3, offs(1, 2, 3), seeds=SEEDS2), ValueError,
     "sampled_ids offsets must start at 0 and end at its length"),
    (lambda: K.decode_step_batched_cpu(ROW2, 2, 3, IDS3, offs(0, 5, 2), seeds=SEEDS2), ValueError,
     "sampled_ids offsets must start at 0 and end at its length"),
    (lambda: K.decode_step_batched_cpu(np.zeros((3, 3)), 3, 3, IDS3, offs(0, 3, 1, 3), seeds=offs(1, 2, 3)),
     ValueError, "sampled_ids offsets must be non-decreasing"),
    (lambda: K.decode_step_batched_cpu(ROW2, 2, 3, offs(0, 3), offs(0, 1, 2), seeds=SEEDS2), ValueError,
     "sampled_ids entries must be in [0, vocab)"),
    (lambda: K.decode_step_batched_cpu(ROW2, 2, 3, IDS3, offs(0, 1, 3).reshape(1, 3), seeds=SEEDS2), IndexError,
     "index dimension mismatch: 1 (ndim = 2)"),
    (lambda: K.decode_step_batched_cpu(ROW2, 2, 3, IDS3, offs(0, 1, 3), -1.0, seeds=SEEDS2), ValueError,
     "penalty must be > 0"),
    (lambda: K.decode_step_batched_cpu(ROW2, 2, 3, IDS3, offs(0, 1, 3), 1.0, 0.0, seeds=SEEDS2), ValueError,
     "p must be in (0, 1]"),
    (lambda: K.decode_step_batched_cpu(ROW2, 2, 3, IDS3, offs(0, 1, 3), 1.0, 0.5, 0.0, SEEDS2), ValueError,
     "temperature must be > 0"),
    (lambda: K.decode_step_batched_cpu(ROW2, 2, 3, IDS3, offs(0, 1, 3), 1.0, 0.5, 1.0, SEEDS2[:1]), ValueError,
     "seeds must have one entry per row"),
]


@pytest.mark.parametrize("call,error,text", ARGUMENT_ERRORS)
def test_argument_errors_in_order(call, error, text):
    with pytest.raises(error) as info:
        call()
    if text is not None:
        assert str(info.value) == text


def test_arguments_that_pass():
    assert K.sample_topp_cpu(X, 1.0, 1e-30, 2**64 - 1) == 63  # t tiny: the largest value dominates
    assert K.sample_topk(X, 1000) in range(64)  # k above n: the whole row
    assert K.sample_topk_launch(address(X), 64, 1) == 63  # defaults t = 1, seed 0, stream 0
    assert K.sample_minp(X, 1.0) == 63
    assert K.sample_topp_batched_cpu(np.zeros((0, 5)), 0, 5, 0.5, seeds=np.zeros(0, np.int64)).shape == (0,)
    assert K.sample_topk_batched_cpu(np.zeros((1, 2)), 1, 2, 1, seeds=np.array(5)).tolist() == [0]  # 0-d seeds
    # A seed element of -1 is the seed 2^64 - 1.
    row = np.linspace(0, 1, 40).astype(np.float32).reshape(1, 40)
    assert K.sample_topp_batched_cpu(row, 1, 40, 0.9, seeds=np.array([-1])).tolist() == [
        K.sample_topp_cpu(row[0], 0.9, 1.0, 2**64 - 1)
    ]
    # Rows with empty id slices, and a 2-D ids array read flat.
    two = np.zeros((2, 3), np.float32)
    assert K.decode_step_batched_cpu(two, 2, 3, np.zeros(0, np.int64), offs(0, 0, 0), seeds=SEEDS2).shape == (2,)
    assert K.decode_step_batched_cpu(two, 2, 3, IDS3.reshape(1, 3), offs(0, 1, 3), seeds=SEEDS2).shape == (2,)


def test_batched_cpu_forms_equal_their_rows():
    rng = np.random.default_rng(3)
    logits = rng.standard_normal((3, 50)).astype(np.float32)
    seeds = np.array([7, -1, 2**40], np.int64)
    useeds = [int(s) % 2**64 for s in seeds]
    assert K.sample_topp_batched_cpu(logits, 3, 50, 0.8, 0.7, seeds).tolist() == [
        K.sample_topp_cpu(logits[r], 0.8, 0.7, useeds[r]) for r in range(3)
    ]
    assert K.sample_topk_batched_cpu(logits, 3, 50, 5, seeds=seeds).tolist() == [
        K.sample_topk_cpu(logits[r], 5, 1.0, useeds[r]) for r in range(3)
    ]
    assert K.sample_minp_batched_cpu(logits, 3, 50, 0.3, seeds=seeds).tolist() == [
        K.sample_minp_cpu(logits[r], 0.3, 1.0, useeds[r]) for r in range(3)
    ]
    # Decode step: per-occurrence penalty of each row's own ids, then top-p.
    ids, offsets = offs(7, 7, 3), offs(0, 2, 2, 3)
    expected = []
    for r in range(3):
        row = K.repetition_penalty_cpu(logits[r], ids[offsets[r] : offsets[r + 1]].tolist(), 2.0)
        expected.append(K.sample_topp_cpu(row, 0.9, 1.0, useeds[r]))
    assert K.decode_step_batched_cpu(logits, 3, 50, ids, offsets, 2.0, 0.9, 1.0, seeds).tolist() == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda: K.sample_topp_launch(0, 2**30 + 1, 0.5, 1.0, 0),
        lambda: K.sample_topk_launch(0, 2**30 + 1, 5),
        lambda: K.sample_minp_launch(0, 2**31 - 1, 0.5),
        lambda: K.decode_step_launch(0, 0, 2**30 + 1, 0),
    ],
)
def test_rows_above_two_to_the_thirty_are_rejected_before_any_cuda_call(emu, call):
    before = (launch_count(emu), live_allocations(emu))
    with pytest.raises(ValueError, match=r"^selection window must be at most 2\^30 keys$"):
        call()
    assert (launch_count(emu), live_allocations(emu)) == before


# ---- CUDA failures ----

WIDE = np.zeros(5000, np.float32)  # min-p misses its first window of 1024 equal values


def run(kind, x):
    n = len(x)
    ids = np.array([1, 2], np.int64)
    if kind == "topp":
        return K.sample_topp_launch(address(x), n, 0.9, 1.0, 3)
    if kind == "topk":
        return K.sample_topk_launch(address(x), n, 5, 1.0, 3)
    if kind == "minp":
        return K.sample_minp_launch(address(x), n, 0.5, 1.0, 3)
    if kind == "decode":
        return K.decode_step_launch(address(x), address(ids), n, 2, 2.0, 0.9, 1.0, 3)
    if kind == "topp-wide":
        return K.sample_topp_launch(address(x), n, 0.9, 1.0, 3)
    raise AssertionError(kind)


ROW64 = np.linspace(-3, 3, 64).astype(np.float32)
ROW2000 = np.linspace(-3, 3, 2000).astype(np.float32)

# (kind, row, injected function, calls let through, message prefix)
CUDA_FAILURES = [
    ("topp", ROW64, "cudaLaunchKernel", 0, "sample round launch: "),
    ("topp", ROW64, "cudaLaunchKernel", 2, "selection chunk sort launch: "),
    ("topp", ROW64, "cudaLaunchKernel", 4, "sample tail launch: "),
    ("topp", ROW2000, "cudaLaunchKernel", 11, "sample emit+finish launch: "),
    ("minp", ROW64, "cudaLaunchKernel", 0, "minp selection launch: "),
    ("minp", ROW64, "cudaLaunchKernel", 2, "minp tail launch: "),
    ("minp", WIDE, "cudaLaunchKernel", 13, "minp mass launch: "),
    ("topk", ROW64, "cudaLaunchKernel", 8, "sample topk round launch: "),
    ("topk", ROW64, "cudaLaunchKernel", 11, "sample topk tail launch: "),
    ("decode", ROW64, "cudaLaunchKernel", 0, "decode step round launch: "),
    ("decode", ROW64, "cudaLaunchKernel", 5, "decode step tail launch: "),
    ("decode", ROW2000, "cudaLaunchKernel", 12, "decode step finish launch: "),
    ("topp", ROW64, "cudaDeviceSynchronize", 0, "sample kernel failed: "),
    ("minp", ROW64, "cudaDeviceSynchronize", 0, "min-p kernel failed: "),
    ("minp", WIDE, "cudaDeviceSynchronize", 1, "min-p mass failed: "),
    ("topk", ROW64, "cudaDeviceSynchronize", 0, "sample topk kernel failed: "),
    ("decode", ROW64, "cudaDeviceSynchronize", 0, "decode step kernel failed: "),
    ("topp", ROW64, "cudaMemcpy", 0, "sample result readback failed"),
    ("topp-wide", WIDE, "cudaMemcpy", 1, "sample mass readback failed"),
    ("minp", ROW64, "cudaMemcpy", 0, "min-p readback failed"),
    ("minp", WIDE, "cudaMemcpy", 1, "min-p total readback failed"),
    ("minp", WIDE, "cudaMemcpy", 2, "min-p mass readback failed"),
    ("topk", ROW64, "cudaMemcpy", 0, "sample topk readback failed"),
    ("decode", ROW64, "cudaMemcpy", 0, "decode step readback failed"),
]


@pytest.mark.parametrize(
    "kind,row,function,skip,message", CUDA_FAILURES, ids=lambda v: v if isinstance(v, str) else None
)
def test_cuda_failure_texts(emu, kind, row, function, skip, message):
    run(kind, row)  # workspace, ring and graphs exist; the failure is this call's own
    fail_next(emu, function, 1, ERROR_LAUNCH_FAILURE, skip=skip)
    with pytest.raises(RuntimeError) as info:
        run(kind, row)
    text = str(info.value)
    if message.endswith(": "):
        assert text == message + error_string(emu, ERROR_LAUNCH_FAILURE)
    else:
        assert text == message
    run(kind, row)  # nothing stale: the next call works


STAGED = [
    (lambda: K.sample_topp(ROW64, 0.9), "sample kernel"),
    (lambda: K.sample_topk(ROW64, 5), "sample topk kernel"),
    (lambda: K.sample_minp(ROW64, 0.5), "sample minp kernel"),
    (lambda: K.decode_step(ROW64, np.array([3, 4], np.int64), 2.0), "decode step kernel"),
]


@pytest.mark.parametrize("call,sync_text", STAGED)
@pytest.mark.parametrize("function,skip", [("cudaMalloc", 0), ("cudaMemcpy", 0), ("cudaDeviceSynchronize", 1)])
def test_staged_failures_free_their_buffers(emu, call, sync_text, function, skip):
    call()
    before = live_allocations(emu)
    fail_next(emu, function, 1, ERROR_MEMORY_ALLOCATION, skip=skip)
    with pytest.raises(RuntimeError) as info:
        call()
    oom = error_string(emu, ERROR_MEMORY_ALLOCATION)
    expected = {"cudaMalloc": "cudaMalloc failed: ", "cudaMemcpy": "H2D copy failed: "}.get(
        function, sync_text + " failed: "
    )
    assert str(info.value) == expected + oom
    assert live_allocations(emu) == before


def test_decode_step_entry_check_after_uploads_frees_the_buffers(emu):
    K.decode_step(ROW64, np.array([3], np.int64))
    before = live_allocations(emu)
    with pytest.raises(ValueError, match=r"^penalty must be > 0$"):
        K.decode_step(ROW64, np.array([3], np.int64), 1e-50)
    assert live_allocations(emu) == before


# ---- Synchronous forms on a capturing stream ----

ROWS, N = 2, 3000
LOGITS = (np.random.default_rng(9).standard_normal((ROWS, N)) * 3).astype(np.float32)
BATCH_SEEDS = np.array([11, 12], np.int64)
PENALISED = np.array([3, 17, 2999], np.int64)
PENALISED_OFFSETS = np.array([0, 2, 3], np.int64)

# Each launcher on a stream; every one waits for its result.
SYNCHRONOUS_LAUNCHERS = {
    "sample_topk_launch": lambda s: K.sample_topk_launch(address(LOGITS[0]), N, 40, 0.8, 7, s),
    "sample_topp_launch": lambda s: K.sample_topp_launch(address(LOGITS[0]), N, 0.9, 0.8, 7, s),
    "decode_step_launch": lambda s: K.decode_step_launch(
        address(LOGITS[0]), address(PENALISED), N, 3, 1.3, 0.9, 0.8, 7, s
    ),
    "sample_topk_batched_launch": lambda s: list(
        K.sample_topk_batched_launch(address(LOGITS), ROWS, N, 40, 0.8, BATCH_SEEDS, s)
    ),
    "decode_step_batched_launch": lambda s: list(
        K.decode_step_batched_launch(address(LOGITS), ROWS, N, PENALISED, PENALISED_OFFSETS, 1.3, 0.9, 0.8, BATCH_SEEDS, s)
    ),
}

CAPTURE_STATUS_INVALIDATED = 2
CAPTURE_MODES = {"global": 0, "thread-local": 1, "relaxed": 2}
ERROR_CAPTURE_INVALIDATED = 901


@pytest.mark.parametrize("flags", [0, STREAM_NON_BLOCKING], ids=["blocking", "non-blocking"])
@pytest.mark.parametrize("mode", list(CAPTURE_MODES))
@pytest.mark.parametrize("name", list(SYNCHRONOUS_LAUNCHERS))
def test_a_synchronous_launcher_on_a_capturing_stream_raises(emu, name, mode, flags):
    """A sampler waits for its token, and a capturing stream runs nothing until its graph is
    launched: the wait is refused in every capture mode, the call raises, and the capture is
    invalidated. Outside the capture the same call gives the same token again."""
    launch = SYNCHRONOUS_LAUNCHERS[name]
    stream = stream_create(emu, flags)
    try:
        expected = launch(stream)  # and the workspace and the cached graphs exist
        _ok(emu.cudaStreamBeginCapture(ctypes.c_void_p(stream), ctypes.c_int(CAPTURE_MODES[mode])), "BeginCapture")
        launches = launch_count(emu)
        with pytest.raises(RuntimeError, match=" failed: operation not permitted when stream is capturing$"):
            launch(stream)
        assert launch_count(emu) == launches, "nothing ran during the capture"
        status = ctypes.c_int(-1)
        assert emu.cudaStreamIsCapturing(ctypes.c_void_p(stream), ctypes.byref(status)) == 0
        assert status.value == CAPTURE_STATUS_INVALIDATED
        graph = ctypes.c_void_p(1)
        assert emu.cudaStreamEndCapture(ctypes.c_void_p(stream), ctypes.byref(graph)) == ERROR_CAPTURE_INVALIDATED
        assert graph.value is None
        emu.cudaGetLastError()
        assert launch(stream) == expected
    finally:
        stream_destroy(emu, stream)


@pytest.mark.parametrize(
    "flags,text",
    [
        (0, "H2D copy failed: operation would make the legacy stream depend on a capturing blocking stream"),
        (STREAM_NON_BLOCKING, "sample topk kernel failed: operation not permitted when stream is capturing"),
    ],
    ids=["blocking", "non-blocking"],
)
def test_a_staged_sampler_beside_an_open_capture_raises(emu, flags, text):
    """A staged form copies on the legacy stream, which a capturing blocking stream makes unusable,
    and ends with a device-wide wait, which no capture allows: even beside a relaxed capture it
    raises, frees its buffers and leaves the capture invalidated."""
    expected = K.sample_topk(LOGITS[0], 40, 0.8, 7)
    stream = stream_create(emu, flags)
    try:
        allocations = live_allocations(emu)
        _ok(emu.cudaStreamBeginCapture(ctypes.c_void_p(stream), ctypes.c_int(CAPTURE_MODES["relaxed"])), "BeginCapture")
        with pytest.raises(RuntimeError, match=f"^{text}$"):
            K.sample_topk(LOGITS[0], 40, 0.8, 7)
        assert live_allocations(emu) == allocations
        graph = ctypes.c_void_p(1)
        assert emu.cudaStreamEndCapture(ctypes.c_void_p(stream), ctypes.byref(graph)) == ERROR_CAPTURE_INVALIDATED
        emu.cudaGetLastError()
    finally:
        stream_destroy(emu, stream)
    assert K.sample_topk(LOGITS[0], 40, 0.8, 7) == expected
