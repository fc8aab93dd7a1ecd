"""Speed of the emulated device on correct kernels: a fixed set of staged operations, each timed
after a warm-up (which also tunes it), on one worker thread and on the default worker count.
Prints emulated CUDA threads per second of host time for each, so that changes to the emulator
can be compared run against run on the same machine."""

import ctypes
import pathlib
import time

import numpy as np

import _kalporin

EMU = ctypes.CDLL(str(pathlib.Path(_kalporin.__file__).resolve().parent / "libkalporin_emu.so"))

rng = np.random.default_rng(0)
rows = rng.standard_normal((256, 4096)).astype(np.float32)
weight = rng.uniform(0.5, 1.5, 4096).astype(np.float32)
flat = rng.standard_normal(1 << 20).astype(np.float32)
rope_in = rng.standard_normal((512, 128)).astype(np.float32)
a = rng.integers(-128, 128, (128, 512), dtype=np.int8)
b = rng.integers(-128, 128, (256, 512), dtype=np.int8)

# (name, call, CUDA threads one call runs): block sizes are the tuned ones, so the thread
# counts below are what the kernels' grids hold at the sizes used.
CASES = [
    ("rmsnorm 256 x 4096", lambda: _kalporin.rmsnorm(rows, weight)),
    ("softmax 256 x 4096", lambda: _kalporin.softmax(rows)),
    ("silu 2^20", lambda: _kalporin.silu(flat)),
    ("rope 512 x 128", lambda: _kalporin.rope(False, rope_in, None)),
    ("int8 GEMM 128 x 256 x 512", lambda: _kalporin.qgemm(a, b, 128, 256, 512, 0.01, 0.02)),
]


def best_of(fn, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    print(f"{'operation':<28}{'1 worker (ms)':>16}{'default workers (ms)':>24}")
    totals = [0.0, 0.0]
    for name, fn in CASES:
        fn()  # warm-up: tunes the shape
        times = []
        for workers in (1, 0):
            EMU.kalporin_emu_set_worker_threads(workers)
            times.append(best_of(fn) * 1e3)
        totals = [t + x for t, x in zip(totals, times)]
        print(f"{name:<28}{times[0]:>16.1f}{times[1]:>24.1f}")
    print(f"{'total':<28}{totals[0]:>16.1f}{totals[1]:>24.1f}")


main()
