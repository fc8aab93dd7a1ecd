"""The block-size tuner of the row operations, driven through RMS norm and the emulator."""

import numpy as np
import pytest

import _kalporin
from cuda_runtime import (
    ERROR_LAUNCH_FAILURE,
    ERROR_MEMORY_ALLOCATION,
    address,
    begin_capture,
    end_capture,
    fail_next,
    last_kernel_name,
    launch_count,
    replay,
    set_kernel_time_us,
    stream_create,
    stream_destroy,
    to_bf16,
)

TUNING_LAUNCHES = 4 * (3 + 8)  # every candidate: three warm-ups and eight timed launches
_shape_counter = [0]


def fresh_shape():
    """A (rows, cols) no earlier test has tuned: the cache lives as long as the process."""
    _shape_counter[0] += 1
    return 2, 3000 + _shape_counter[0]


def buffers(rows, cols):
    rng = np.random.default_rng(cols)
    x = rng.standard_normal((rows, cols)).astype(np.float32)
    w = np.ones(cols, dtype=np.float32)
    return x, w, np.empty_like(x)


def launch(x, w, out, rows, cols, stream=0):
    _kalporin.rmsnorm_launch(address(x), address(w), None, address(out), rows, cols, 1e-6, stream)


def block_of_last_launch(emu):
    return int(last_kernel_name(emu).rsplit(", ", 1)[1].rstrip(">"))


def test_first_call_tunes_and_later_calls_launch_once(emu):
    rows, cols = fresh_shape()
    x, w, out = buffers(rows, cols)
    before = launch_count(emu)
    launch(x, w, out, rows, cols)
    assert launch_count(emu) - before == TUNING_LAUNCHES + 1
    chosen = block_of_last_launch(emu)
    before = launch_count(emu)
    launch(x, w, out, rows, cols)
    assert launch_count(emu) - before == 1
    assert block_of_last_launch(emu) == chosen


def test_fastest_candidate_wins_and_ties_keep_the_smaller(emu):
    rows, cols = fresh_shape()
    x, w, out = buffers(rows, cols)
    set_kernel_time_us(emu, "rmsnorm_kernel<float, 1024>", 1.0)
    launch(x, w, out, rows, cols)
    assert block_of_last_launch(emu) == 1024

    rows, cols = fresh_shape()
    x, w, out = buffers(rows, cols)
    set_kernel_time_us(emu, "rmsnorm_kernel<float,", 3.0)  # all four equal
    launch(x, w, out, rows, cols)
    assert block_of_last_launch(emu) == 128


def test_element_type_and_swapped_shape_are_tuned_separately(emu):
    # A shape of its own whose transpose is small as well: tuning runs every row 44 times, and
    # the transpose of a fresh_shape() would have thousands of rows.
    rows, cols = 3, 61
    x, w, out = buffers(rows, cols)
    launch(x, w, out, rows, cols)
    xb, outb = to_bf16(x), np.empty(x.shape, np.uint16)
    before = launch_count(emu)
    _kalporin.rmsnorm_launch_bf16(address(xb), address(w), None, address(outb), rows, cols, 1e-6)
    assert launch_count(emu) - before == TUNING_LAUNCHES + 1
    xt, wt, outt = buffers(cols, rows)
    before = launch_count(emu)
    launch(xt, wt, outt, cols, rows)
    assert launch_count(emu) - before == TUNING_LAUNCHES + 1


def test_capture_uses_256_without_caching_and_the_next_call_tunes(emu):
    rows, cols = fresh_shape()
    x, w, out = buffers(rows, cols)
    set_kernel_time_us(emu, "rmsnorm_kernel<float, 512>", 0.5)
    stream = stream_create(emu)
    try:
        begin_capture(emu, stream)
        before = launch_count(emu)
        launch(x, w, out, rows, cols, stream)
        assert launch_count(emu) == before  # recorded, not run
        graph = end_capture(emu, stream)
        out[:] = 0
        replay(emu, graph, stream)
        assert block_of_last_launch(emu) == 256
        np.testing.assert_allclose(out, _kalporin.rmsnorm_cpu(x, w), rtol=1e-5)

        before = launch_count(emu)
        launch(x, w, out, rows, cols, stream)
        assert launch_count(emu) - before == TUNING_LAUNCHES + 1
        assert block_of_last_launch(emu) == 512
    finally:
        stream_destroy(emu, stream)


def test_failed_event_creation_stores_256(emu):
    rows, cols = fresh_shape()
    x, w, out = buffers(rows, cols)
    set_kernel_time_us(emu, "rmsnorm_kernel<float, 128>", 0.5)
    fail_next(emu, "cudaEventCreate", 1, ERROR_MEMORY_ALLOCATION)
    before = launch_count(emu)
    launch(x, w, out, rows, cols)
    assert launch_count(emu) - before == 1
    assert block_of_last_launch(emu) == 256
    launch(x, w, out, rows, cols)
    assert block_of_last_launch(emu) == 256  # never tuned again


def test_candidate_whose_warm_up_fails_is_skipped(emu):
    rows, cols = fresh_shape()
    x, w, out = buffers(rows, cols)
    set_kernel_time_us(emu, "rmsnorm_kernel<float, 128>", 0.5)  # would win, but its warm-up fails
    set_kernel_time_us(emu, "rmsnorm_kernel<float, 256>", 0.7)
    fail_next(emu, "cudaLaunchKernel", 1, ERROR_LAUNCH_FAILURE)
    launch(x, w, out, rows, cols)
    assert block_of_last_launch(emu) == 256
    np.testing.assert_allclose(out, _kalporin.rmsnorm_cpu(x, w), rtol=1e-5)


def test_every_warm_up_failing_stores_256(emu):
    rows, cols = fresh_shape()
    x, w, out = buffers(rows, cols)
    set_kernel_time_us(emu, "rmsnorm_kernel<float, 1024>", 0.5)
    # The first warm-up of each of the four candidates fails; the real launch then succeeds.
    fail_next(emu, "cudaLaunchKernel", 4, ERROR_LAUNCH_FAILURE)
    launch(x, w, out, rows, cols)
    assert block_of_last_launch(emu) == 256
    np.testing.assert_allclose(out, _kalporin.rmsnorm_cpu(x, w), rtol=1e-5)


def test_failed_timed_launch_propagates_and_caches_nothing(emu):
    rows, cols = fresh_shape()
    x, w, out = buffers(rows, cols)
    fail_next(emu, "cudaLaunchKernel", 1, ERROR_LAUNCH_FAILURE, skip=3)  # first timed launch of 128
    with pytest.raises(RuntimeError, match="^rmsnorm kernel launch: unspecified launch failure$"):
        launch(x, w, out, rows, cols)
    before = launch_count(emu)
    launch(x, w, out, rows, cols)
    assert launch_count(emu) - before == TUNING_LAUNCHES + 1
