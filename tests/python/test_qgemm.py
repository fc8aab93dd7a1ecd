"""Int8 GEMM: CPU references against a NumPy int64 product; every kernel configuration, copy
width and the single-row kernel bit for bit against the CPU reference; the per-shape tile
tuner; the staged forms and their errors."""

import itertools

import numpy as np
import pytest

import _kalporin
from cuda_runtime import (
    ERROR_INVALID_VALUE,
    ERROR_LAUNCH_FAILURE,
    ERROR_MEMORY_ALLOCATION,
    address,
    begin_capture,
    end_capture,
    error_string,
    fail_next,
    last_kernel_name,
    launch_count,
    live_allocations,
    replay,
    set_kernel_time_us,
    stream_create,
    stream_destroy,
)

RNG = np.random.default_rng(2024)

# Kernel-name prefixes of the three tile configurations, in the tuner's order.
CONFIGS = [
    "qgemm_pipe_kernel<64, 64, 64, 2, 1, 256,",
    "qgemm_pipe_kernel<64, 64, 128, 2, 1, 256,",
    "qgemm_pipe_kernel<128, 128, 64, 2, 2, 512,",
]
TUNING_LAUNCHES = 3 * (3 + 8)  # per configuration: three warm-ups and eight timed launches

# The tuning cache lives as long as the process and is keyed by (m, n, k, per-channel): every
# test that needs a tuning run takes its m from here. Fixed shapes elsewhere keep m <= 10.
_fresh_m = itertools.count(11)


def operands(m, n, k, fill="random"):
    if fill == "min":
        return np.full((m, k), -128, np.int8), np.full((n, k), -128, np.int8)
    a = RNG.integers(-128, 128, (m, k), dtype=np.int8)
    b = RNG.integers(-128, 128, (n, k), dtype=np.int8)
    return a, b


def channel_scales(n):
    return RNG.uniform(0.01, 2.0, n).astype(np.float32)


def numpy_qgemm(a, b, sa, sb):
    """The product in int64 (exact), converted and scaled as the kernels do, in float32."""
    acc = (a.astype(np.int64) @ b.astype(np.int64).T).astype(np.float32)
    if np.ndim(sb) == 0:
        return acc * (np.float32(sa) * np.float32(sb))
    return (np.asarray(sb, np.float32) * np.float32(sa)) * acc


def placed(array, offset):
    """A copy of `array` whose address is `offset` bytes past a 16-byte boundary."""
    buf = np.empty(array.nbytes + 32, np.uint8)
    start = (offset - address(buf)) % 16
    view = buf[start : start + array.nbytes].view(array.dtype).reshape(array.shape)
    view[...] = array
    return view


def launch(a, b, m, n, k, sa, sb, stream=0):
    """Runs the raw launcher on a and b where they lie, into an output with a guard tail;
    checks that the tail is untouched and returns C as (m, n)."""
    out = np.full(m * n + 64, np.nan, np.float32)
    out[m * n :] = 7.0
    if np.ndim(sb) == 0:
        _kalporin.qgemm_launch(address(a), address(b), address(out), m, n, k, sa, sb, stream)
    else:
        _kalporin.qgemm_perchannel_launch(address(a), address(b), address(sb), address(out), m, n, k, sa, stream)
    assert (out[m * n :] == 7.0).all(), "written past C"
    return out[: m * n].reshape(m, n)


def cpu(a, b, m, n, k, sa, sb):
    if np.ndim(sb) == 0:
        return _kalporin.qgemm_cpu(a, b, m, n, k, sa, sb)
    return _kalporin.qgemm_perchannel_cpu(a, b, sb, m, n, k, sa)


# ---- CPU references ----


@pytest.mark.parametrize(
    "m,n,k,fill",
    [(3, 5, 7, "random"), (1, 4, 1, "random"), (4, 3, 0, "random"), (0, 3, 2, "random"), (2, 0, 3, "random"),
     (2, 3, 1000, "min"), (5, 2, 300, "random")],
)
@pytest.mark.parametrize("per_channel", [False, True])
def test_cpu_reference_equals_numpy_int64_product(m, n, k, fill, per_channel):
    a, b = operands(m, n, k, fill)
    sb = channel_scales(n) if per_channel else np.float32(0.37)
    out = cpu(a, b, m, n, k, -1.5, sb)
    assert out.shape == (m, n) and out.dtype == np.float32
    np.testing.assert_array_equal(out, numpy_qgemm(a, b, -1.5, sb))


def test_cpu_reference_with_k_zero_gives_signed_zeros():
    out = _kalporin.qgemm_cpu(np.zeros(0, np.int8), np.zeros(0, np.int8), 2, 3, 0, -1.0, 2.0)
    assert (out == 0).all() and np.signbit(out).all()


# ---- Tile kernels: every configuration, bit for bit ----

# k below a tile's depth and a multiple of 4 (16, 20, 24, and 64 for the 128-deep tile, which
# every tuning run times) has no full k-tile: only byte-loaded tiles may touch the stage.
K_VALUES = [1, 15, 16, 17, 20, 24, 63, 64, 65, 127, 129, 1000]


@pytest.mark.parametrize("per_channel", [False, True], ids=["per-tensor", "per-channel"])
@pytest.mark.parametrize("config", range(3), ids=["64x64x64", "64x64x128", "128x128x64"])
def test_every_configuration_is_exact_over_k(emu, config, per_channel):
    # One m per case; the k values make the shapes new, so each call tunes and the forced
    # configuration wins. m and n lie inside one tile and are no multiples of it.
    set_kernel_time_us(emu, CONFIGS[config], 0.5)
    m, n = next(_fresh_m), 37
    for k, fill in [(k, "random") for k in K_VALUES] + [(192, "min")]:
        a, b = operands(m, n, k, fill)
        a, b = placed(a, 0), placed(b, 0)
        sb = channel_scales(n) if per_channel else np.float32(0.0625)
        out = launch(a, b, m, n, k, 0.75, sb)
        assert CONFIGS[config] in last_kernel_name(emu)
        assert last_kernel_name(emu).endswith("true>" if per_channel else "false>")
        np.testing.assert_array_equal(out, cpu(a, b, m, n, k, 0.75, sb), err_msg=f"k={k} {fill}")


@pytest.mark.parametrize("config", range(3), ids=["64x64x64", "64x64x128", "128x128x64"])
def test_narrower_copies_and_byte_tiles_by_operand_alignment(emu, config):
    # k = 272 is a multiple of 16: full k-tiles plus a 16-deep remainder. The base alignment
    # alone picks 16-, 8- or 4-byte copies, or byte-loaded tiles for an odd address. The first
    # call tunes the shape; the others reuse the cached configuration.
    set_kernel_time_us(emu, CONFIGS[config], 0.5)
    m, n, k = next(_fresh_m), 45, 272
    a, b = operands(m, n, k)
    expected = _kalporin.qgemm_cpu(a, b, m, n, k, 1.0, 0.5)
    for offset_a, offset_b in [(0, 0), (8, 0), (0, 8), (4, 12), (12, 4), (1, 0), (0, 3)]:
        out = launch(placed(a, offset_a), placed(b, offset_b), m, n, k, 1.0, 0.5)
        assert CONFIGS[config] in last_kernel_name(emu)
        np.testing.assert_array_equal(out, expected, err_msg=f"offsets {offset_a}, {offset_b}")


@pytest.mark.parametrize("config,m", [(0, 327), (1, 326), (2, 647)], ids=["64x64x64", "64x64x128", "128x128x64"])
def test_grid_of_tiles_covers_c_once_with_partial_row_groups(emu, config, m):
    # Several tile columns, and more tile rows than one group of four (the last group
    # partial); both edges cut through a tile.
    set_kernel_time_us(emu, CONFIGS[config], 0.5)
    n, k = 150, 80
    a, b = operands(m, n, k)
    sb = channel_scales(n)
    out = launch(placed(a, 0), placed(b, 0), m, n, k, 0.5, sb)
    assert CONFIGS[config] in last_kernel_name(emu)
    np.testing.assert_array_equal(out, _kalporin.qgemm_perchannel_cpu(a, b, sb, m, n, k, 0.5))


# ---- Single-row kernel ----


@pytest.mark.parametrize("per_channel", [False, True], ids=["per-tensor", "per-channel"])
@pytest.mark.parametrize(
    "k,offset_a,fill",
    [(1, 0, "random"), (3, 0, "random"), (4, 0, "random"), (5, 0, "random"), (17, 0, "random"),
     (129, 1, "random"), (1000, 0, "random"), (1000, 2, "random"), (1001, 0, "min")],
)
def test_single_row_is_exact_for_any_k_and_alignment(emu, k, offset_a, fill, per_channel):
    # n = 37: five blocks of eight columns, the last one partial. With an odd k most rows of B
    # start off a 4-byte boundary and take the byte loop; a misaligned A sends every row there.
    n = 37
    a, b = operands(1, n, k, fill)
    sb = channel_scales(n) if per_channel else np.float32(1.25)
    before = launch_count(emu)
    out = launch(placed(a, offset_a), placed(b, 0), 1, n, k, 0.5, sb)
    assert launch_count(emu) - before == 1
    assert "qgemv_kernel" in last_kernel_name(emu)
    np.testing.assert_array_equal(out, cpu(a, b, 1, n, k, 0.5, sb))


# ---- Tuner ----


def test_choice_is_cached_per_shape_and_per_scaling(emu):
    m, n, k = next(_fresh_m), 9, 32
    a, b = operands(m, n, k)
    sb = channel_scales(n)
    for scales in (np.float32(2.0), sb):
        before = launch_count(emu)
        launch(a, b, m, n, k, 1.0, scales)
        assert launch_count(emu) - before == TUNING_LAUNCHES + 1
        chosen = last_kernel_name(emu)
        before = launch_count(emu)
        np.testing.assert_array_equal(launch(a, b, m, n, k, 1.0, scales), cpu(a, b, m, n, k, 1.0, scales))
        assert launch_count(emu) - before == 1
        assert last_kernel_name(emu) == chosen


def test_ties_keep_the_first_configuration(emu):
    set_kernel_time_us(emu, "qgemm_pipe_kernel<", 3.0)
    m, n, k = next(_fresh_m), 9, 32
    a, b = operands(m, n, k)
    launch(a, b, m, n, k, 1.0, 1.0)
    assert CONFIGS[0] in last_kernel_name(emu)


def test_capture_records_the_64_tile_and_never_tunes(emu):
    set_kernel_time_us(emu, CONFIGS[2], 0.5)
    m, n, k = next(_fresh_m), 21, 48
    a, b = operands(m, n, k)
    expected = _kalporin.qgemm_cpu(a, b, m, n, k, 1.0, 1.0)
    out = np.zeros((m, n), np.float32)
    stream = stream_create(emu)
    try:
        for tuned_before in (False, True):
            begin_capture(emu, stream)
            before = launch_count(emu)
            _kalporin.qgemm_launch(address(a), address(b), address(out), m, n, k, 1.0, 1.0, stream)
            assert launch_count(emu) == before  # recorded, nothing ran
            graph = end_capture(emu, stream)
            out[:] = 0
            replay(emu, graph, stream)
            assert CONFIGS[0] in last_kernel_name(emu)
            np.testing.assert_array_equal(out, expected)
            if not tuned_before:
                # The capture cached nothing: this call tunes, and the forced tile wins.
                before = launch_count(emu)
                _kalporin.qgemm_launch(address(a), address(b), address(out), m, n, k, 1.0, 1.0, stream)
                assert launch_count(emu) - before == TUNING_LAUNCHES + 1
                assert CONFIGS[2] in last_kernel_name(emu)
    finally:
        stream_destroy(emu, stream)


def test_failed_shared_memory_attribute_leaves_out_the_128_tile(emu):
    set_kernel_time_us(emu, CONFIGS[2], 0.5)
    set_kernel_time_us(emu, CONFIGS[1], 0.7)
    fail_next(emu, "cudaFuncSetAttribute", 1, ERROR_INVALID_VALUE)
    m, n, k = next(_fresh_m), 9, 64
    a, b = operands(m, n, k)
    before = launch_count(emu)
    out = launch(a, b, m, n, k, 1.0, 1.0)
    assert launch_count(emu) - before == 2 * (3 + 8) + 1
    assert CONFIGS[1] in last_kernel_name(emu)
    np.testing.assert_array_equal(out, _kalporin.qgemm_cpu(a, b, m, n, k, 1.0, 1.0))
    launch(a, b, m, n, k, 1.0, 1.0)
    assert CONFIGS[1] in last_kernel_name(emu)  # cached


def test_failed_event_creation_uses_the_64_tile_and_caches_nothing(emu):
    set_kernel_time_us(emu, CONFIGS[2], 0.5)
    fail_next(emu, "cudaEventCreate", 1, ERROR_MEMORY_ALLOCATION)
    m, n, k = next(_fresh_m), 9, 16
    a, b = operands(m, n, k)
    before = launch_count(emu)
    out = launch(a, b, m, n, k, 1.0, 1.0)
    assert launch_count(emu) - before == 1
    assert CONFIGS[0] in last_kernel_name(emu)
    np.testing.assert_array_equal(out, _kalporin.qgemm_cpu(a, b, m, n, k, 1.0, 1.0))
    before = launch_count(emu)
    launch(a, b, m, n, k, 1.0, 1.0)
    assert launch_count(emu) - before == TUNING_LAUNCHES + 1
    assert CONFIGS[2] in last_kernel_name(emu)


def test_failing_configurations_are_left_out_and_all_failing_caches_the_64_tile(emu):
    set_kernel_time_us(emu, CONFIGS[0], 0.5)  # would win, but its first warm-up fails
    m, n, k = next(_fresh_m), 9, 16
    a, b = operands(m, n, k)
    fail_next(emu, "cudaLaunchKernel", 1, ERROR_LAUNCH_FAILURE)
    launch(a, b, m, n, k, 1.0, 1.0)
    assert CONFIGS[0] not in last_kernel_name(emu)

    set_kernel_time_us(emu, CONFIGS[2], 0.3)
    m = next(_fresh_m)
    a, b = operands(m, n, k)
    fail_next(emu, "cudaLaunchKernel", TUNING_LAUNCHES, ERROR_LAUNCH_FAILURE)  # every tuning launch
    out = launch(a, b, m, n, k, 1.0, 1.0)
    assert CONFIGS[0] in last_kernel_name(emu)
    np.testing.assert_array_equal(out, _kalporin.qgemm_cpu(a, b, m, n, k, 1.0, 1.0))
    before = launch_count(emu)
    launch(a, b, m, n, k, 1.0, 1.0)
    assert launch_count(emu) - before == 1 and CONFIGS[0] in last_kernel_name(emu)


# ---- Launchers: paths without a kernel, errors ----


@pytest.mark.parametrize("per_channel", [False, True], ids=["per-tensor", "per-channel"])
@pytest.mark.parametrize("m,pipe", [(1, False), (3, True)], ids=["gemv", "pipe"])
def test_launch_failure_names_the_kernel(emu, per_channel, m, pipe):
    n, k = 6, 16
    a, b = operands(m, n, k)
    sb = channel_scales(n) if per_channel else np.float32(1.0)
    launch(a, b, m, n, k, 1.0, sb)  # tunes the shape once (pipe), so the next call launches once
    fail_next(emu, "cudaLaunchKernel", 1, ERROR_LAUNCH_FAILURE)
    kernel = ("qgemm pipe" if pipe else "qgemv") + (" per-channel" if per_channel else "") + " kernel launch"
    with pytest.raises(RuntimeError) as info:
        launch(a, b, m, n, k, 1.0, sb)
    assert str(info.value) == f"{kernel}: {error_string(emu, ERROR_LAUNCH_FAILURE)}"


@pytest.mark.parametrize("per_channel", [False, True], ids=["per-tensor", "per-channel"])
def test_k_zero_writes_zeros_without_a_kernel_and_reports_a_failed_fill(emu, per_channel):
    empty = np.zeros(0, np.int8)
    sb = channel_scales(5) if per_channel else np.float32(1.0)
    before = launch_count(emu)
    out = launch(empty, empty, 4, 5, 0, 1.0, sb)
    assert launch_count(emu) == before
    assert (out == 0).all() and not np.signbit(out).any()

    fail_next(emu, "cudaMemsetAsync", 1, ERROR_INVALID_VALUE)
    with pytest.raises(RuntimeError) as info:
        launch(empty, empty, 4, 5, 0, 1.0, sb)
    fill = "qgemm per-channel memset" if per_channel else "qgemm memset"
    assert str(info.value) == f"{fill}: {error_string(emu, ERROR_INVALID_VALUE)}"
    # The failure was reported here and cleared: the next launcher is not blamed for it.
    a, b = operands(1, 5, 8)
    np.testing.assert_array_equal(launch(a, b, 1, 5, 8, 1.0, sb), cpu(a, b, 1, 5, 8, 1.0, sb))


def test_empty_result_makes_no_cuda_call(emu):
    before = launch_count(emu)
    fail_next(emu, "cudaMemsetAsync", 1, ERROR_INVALID_VALUE)  # would raise if called
    for m, n, k in [(0, 5, 3), (4, 0, 3), (0, 0, 0)]:
        assert _kalporin.qgemm_launch(1, 2, 3, m, n, k, 1.0, 1.0) is None
        assert _kalporin.qgemm_perchannel_launch(1, 2, 4, 3, m, n, k, 1.0) is None
    assert launch_count(emu) == before


@pytest.mark.parametrize(
    "m,n,k,message",
    [
        (-1, 0, 0, "m, n, k must be >= 0"),
        (0, -1, 5, "m, n, k must be >= 0"),
        (0, 0, -1, "m, n, k must be >= 0"),
        (65536, 65536, 65, "qgemm operands too large"),
        (2097152, 2097152, 2097152, "qgemm operands too large"),  # the product overflows 64 bits
        (2**31 - 1, 2**31 - 1, 2**31 - 1, "qgemm operands too large"),
        (65536, 65536, 64, "per-channel scale vector is required"),  # 2^38 exactly passes
        (0, 5, 3, "per-channel scale vector is required"),
    ],
)
def test_launcher_argument_errors_come_before_any_cuda_call(emu, m, n, k, message):
    before = launch_count(emu)
    with pytest.raises(ValueError) as info:
        _kalporin.qgemm_perchannel_launch(1, 2, 0, 3, m, n, k, 1.0)
    assert str(info.value) == message
    if message != "per-channel scale vector is required":
        with pytest.raises(ValueError, match=f"^{message}$"):
            _kalporin.qgemm_launch(1, 2, 3, m, n, k, 1.0, 1.0)
    assert launch_count(emu) == before


# ---- Staged forms and bindings ----


@pytest.mark.parametrize("m,n,k", [(3, 7, 40), (1, 9, 13), (4, 5, 0), (0, 5, 3), (4, 0, 3)])
@pytest.mark.parametrize("per_channel", [False, True], ids=["per-tensor", "per-channel"])
def test_staged_equals_cpu_reference(emu, m, n, k, per_channel):
    a, b = operands(m, n, k)
    if per_channel:
        sb = channel_scales(n)
        staged = _kalporin.qgemm_perchannel(a, b, sb, m, n, k, 0.5)
        expected = _kalporin.qgemm_perchannel_cpu(a, b, sb, m, n, k, 0.5)
    else:
        staged = _kalporin.qgemm(a, b, m, n, k, 0.5, 3.0)
        expected = _kalporin.qgemm_cpu(a, b, m, n, k, 0.5, 3.0)
    assert staged.shape == (m, n) and staged.dtype == np.float32
    np.testing.assert_array_equal(staged, expected)


def test_operand_shapes_are_free_only_counts_matter():
    a, b = operands(4, 3, 6)
    expected = _kalporin.qgemm_cpu(a, b, 4, 3, 6, 1.0, 1.0)
    for fn in (_kalporin.qgemm_cpu, _kalporin.qgemm):
        np.testing.assert_array_equal(fn(a.reshape(2, 3, 4), b.ravel(), 4, 3, 6, 1.0, 1.0), expected)


def test_int8_operands_take_safe_casts_only():
    with pytest.raises(TypeError):
        _kalporin.qgemm_cpu(np.zeros((2, 2)), np.zeros((2, 2), np.int8), 2, 2, 2, 1.0, 1.0)


A6, B9, SB3 = np.zeros(6, np.int8), np.zeros(9, np.int8), np.ones(3, np.float32)

# (a, b, sb, m, n, k, message of the per-tensor forms, message of the per-channel CPU form,
#  message of the staged per-channel form)
BINDING_ERRORS = [
    (np.zeros(7, np.int8), B9, SB3, 2, 3, 3, "qgemm operand size mismatch", "qgemm operand size mismatch",
     "qgemm operand size mismatch"),
    (A6, np.zeros(5, np.int8), SB3, 2, 3, 3, "qgemm operand size mismatch", "qgemm operand size mismatch",
     "qgemm operand size mismatch"),
    (np.zeros(7, np.int8), B9, np.ones(2, np.float32), 2, 3, 3, "qgemm operand size mismatch",
     "qgemm operand size mismatch", "per-channel scale vector must have n entries"),
    (A6, B9, np.ones(4, np.float32), 2, 3, 3, None, "per-channel scale vector must have n entries",
     "per-channel scale vector must have n entries"),
    (np.zeros(0, np.int8), np.zeros(0, np.int8), np.ones(2, np.float32), -1, 2, 0, "m, n, k must be >= 0",
     "m, n, k must be >= 0", "m, n, k must be >= 0"),
    (np.zeros(65536 * 65, np.int8), np.zeros(65536 * 65, np.int8), np.ones(65536, np.float32), 65536, 65536, 65,
     "qgemm operands too large", "qgemm operands too large", "qgemm operands too large"),
]


@pytest.mark.parametrize("case", BINDING_ERRORS, ids=range(len(BINDING_ERRORS)))
def test_binding_argument_errors_in_order(emu, case):
    a, b, sb, m, n, k, per_tensor, per_channel_cpu, per_channel_staged = case
    before = (launch_count(emu), live_allocations(emu))
    calls = [
        (per_tensor, lambda: _kalporin.qgemm_cpu(a, b, m, n, k, 1.0, 1.0)),
        (per_tensor, lambda: _kalporin.qgemm(a, b, m, n, k, 1.0, 1.0)),
        (per_channel_cpu, lambda: _kalporin.qgemm_perchannel_cpu(a, b, sb, m, n, k, 1.0)),
        (per_channel_staged, lambda: _kalporin.qgemm_perchannel(a, b, sb, m, n, k, 1.0)),
    ]
    for message, call in calls:
        if message is None:
            continue
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    assert (launch_count(emu), live_allocations(emu)) == before


# (function, calls let through, error, message): buffers sb, a, b, y in that order.
STAGED_FAILURES = [
    ("cudaMalloc", 0, ERROR_MEMORY_ALLOCATION, "cudaMalloc failed"),
    ("cudaMalloc", 2, ERROR_MEMORY_ALLOCATION, "cudaMalloc failed"),
    ("cudaMalloc", 3, ERROR_MEMORY_ALLOCATION, "cudaMalloc failed"),
    ("cudaMemcpy", 1, ERROR_LAUNCH_FAILURE, "H2D copy failed"),
    ("cudaMemcpy", 3, ERROR_LAUNCH_FAILURE, "D2H copy failed"),
    ("cudaLaunchKernel", 0, ERROR_LAUNCH_FAILURE, "qgemm pipe per-channel kernel launch"),
    ("cudaDeviceSynchronize", 0, ERROR_LAUNCH_FAILURE, "qgemm per-channel kernel failed"),
]


@pytest.mark.parametrize("function,skip,error,context", STAGED_FAILURES)
def test_staged_failures_free_every_buffer(emu, function, skip, error, context):
    m, n, k = 3, 4, 16
    a, b = operands(m, n, k)
    sb = channel_scales(n)
    _kalporin.qgemm_perchannel(a, b, sb, m, n, k, 1.0)  # the shape is tuned: one launch below
    before = live_allocations(emu)
    fail_next(emu, function, 1, error, skip=skip)
    with pytest.raises(RuntimeError) as info:
        _kalporin.qgemm_perchannel(a, b, sb, m, n, k, 1.0)
    assert str(info.value) == f"{context}: {error_string(emu, error)}"
    assert live_allocations(emu) == before


def test_staged_with_empty_result_still_uploads_and_synchronises(emu):
    a, b = operands(0, 5, 3)
    fail_next(emu, "cudaDeviceSynchronize", 1, ERROR_LAUNCH_FAILURE)
    with pytest.raises(RuntimeError, match="^qgemm kernel failed: "):
        _kalporin.qgemm(a, b, 0, 5, 3, 1.0, 1.0)
    fail_next(emu, "cudaMemcpy", 1, ERROR_LAUNCH_FAILURE)  # b is uploaded although C is empty
    with pytest.raises(RuntimeError, match="^H2D copy failed: "):
        _kalporin.qgemm(a, b, 0, 5, 3, 1.0, 1.0)
