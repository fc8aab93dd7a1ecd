"""Speed of the emulated device on correct kernels: a fixed set of staged operations, each timed
after a warm-up (which also tunes it): the process's CPU time on one worker thread (steadier than
wall time on a busy machine) and the wall time on the default worker count, best of five runs.
Compare runs of two builds on the same machine."""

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

CASES = [
    ("rmsnorm 256 x 4096", lambda: _kalporin.rmsnorm(rows, weight)),
    ("softmax 256 x 4096", lambda: _kalporin.softmax(rows)),
    ("silu 2^20", lambda: _kalporin.silu(flat)),
    ("rope 512 x 128", lambda: _kalporin.rope(False, rope_in, None)),
    ("int8 GEMM 128 x 256 x 512", lambda: _kalporin.qgemm(a, b, 128, 256, 512, 0.01, 0.02)),
]


def best_of(fn, clock, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        start = clock()
        fn()
        best = min(best, clock() - start)
    return best


def main():
    print(f"{'operation':<28}{'1 worker (CPU ms)':>18}{'default workers (ms)':>24}")
    totals = [0.0, 0.0]
    for name, fn in CASES:
        fn()  # warm-up: tunes the shape
        times = []
        for workers, clock in ((1, time.process_time), (0, time.perf_counter)):
            EMU.kalporin_emu_set_worker_threads(workers)
            times.append(best_of(fn, clock) * 1e3)
        totals = [t + x for t, x in zip(totals, times)]
        print(f"{name:<28}{times[0]:>18.1f}{times[1]:>24.1f}")
    print(f"{'total':<28}{totals[0]:>18.1f}{totals[1]:>24.1f}")


main()
