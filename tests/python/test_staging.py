"""Staged calls: error texts of allocation, copies, launch and synchronisation, and no device
memory left behind on any of those paths."""

import numpy as np
import pytest

import _kalporin
from cuda_runtime import (
    ERROR_LAUNCH_FAILURE,
    ERROR_MEMORY_ALLOCATION,
    error_string,
    fail_next,
    launch_count,
    live_allocations,
)

X = np.random.default_rng(7).standard_normal((3, 40)).astype(np.float32)
W = np.ones(40, dtype=np.float32)
R = np.ones((3, 40), dtype=np.float32)


@pytest.fixture
def warmed_shape():
    """Tunes X's shape once, so that a later staged call launches exactly once."""
    _kalporin.rmsnorm(X, W, R)


# (function, calls to let through, error, expected message)
FAILURES = [
    ("cudaMalloc", 0, ERROR_MEMORY_ALLOCATION, "cudaMalloc failed: out of memory"),
    ("cudaMalloc", 1, ERROR_MEMORY_ALLOCATION, "cudaMalloc failed: out of memory"),  # second buffer
    ("cudaMalloc", 3, ERROR_MEMORY_ALLOCATION, "cudaMalloc failed: out of memory"),  # the output
    ("cudaMemcpy", 0, ERROR_LAUNCH_FAILURE, "H2D copy failed: unspecified launch failure"),
    ("cudaMemcpy", 2, ERROR_LAUNCH_FAILURE, "H2D copy failed: unspecified launch failure"),  # residual
    ("cudaMemcpy", 3, ERROR_LAUNCH_FAILURE, "D2H copy failed: unspecified launch failure"),
    ("cudaLaunchKernel", 0, ERROR_LAUNCH_FAILURE, "rmsnorm kernel launch: unspecified launch failure"),
    ("cudaDeviceSynchronize", 0, ERROR_LAUNCH_FAILURE, "rmsnorm kernel failed: unspecified launch failure"),
]


@pytest.mark.parametrize("function,skip,error,message", FAILURES, ids=[f"{f[0]}+{f[1]}" for f in FAILURES])
def test_failures_raise_their_text_and_free_every_buffer(emu, warmed_shape, function, skip, error, message):
    before = live_allocations(emu)
    fail_next(emu, function, 1, error, skip=skip)
    with pytest.raises(RuntimeError) as info:
        _kalporin.rmsnorm(X, W, R)
    assert str(info.value) == message
    assert live_allocations(emu) == before
    # The failure was consumed: the same call now succeeds.
    np.testing.assert_allclose(_kalporin.rmsnorm(X, W, R), _kalporin.rmsnorm_cpu(X, W, R), rtol=1e-5)


def test_error_strings_are_the_runtimes(emu):
    assert error_string(emu, ERROR_MEMORY_ALLOCATION) == "out of memory"
    assert error_string(emu, ERROR_LAUNCH_FAILURE) == "unspecified launch failure"


def test_successful_staged_call_leaves_nothing_allocated(emu):
    before = live_allocations(emu)
    _kalporin.rmsnorm(X, W)
    _kalporin.rmsnorm(X, W, R)
    assert live_allocations(emu) == before


def test_empty_staged_call_allocates_nothing_and_launches_nothing(emu):
    before = (live_allocations(emu), launch_count(emu))
    fail_next(emu, "cudaMalloc", 1, ERROR_MEMORY_ALLOCATION)  # would raise if anything were allocated
    out = _kalporin.rmsnorm(np.zeros((0, 40), np.float32), W)
    assert out.shape == (0, 40)
    assert (live_allocations(emu), launch_count(emu)) == before
