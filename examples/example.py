"""A few operations on the device this build has (a GPU, or the emulated device), each checked
against its CPU reference."""

import numpy as np

import _kalporin

print(_kalporin.__doc__)
print("cuda_available():", _kalporin.cuda_available())

rng = np.random.default_rng(0)
x = rng.standard_normal((4, 4096)).astype(np.float32)
weight = rng.uniform(0.5, 1.5, 4096).astype(np.float32)
residual = rng.standard_normal((4, 4096)).astype(np.float32)
a = rng.integers(-128, 128, (8, 96), dtype=np.int8)
b = rng.integers(-128, 128, (40, 96), dtype=np.int8)

cases = [
    ("rmsnorm (4 x 4096, with residual)", _kalporin.rmsnorm_cpu, _kalporin.rmsnorm, (x, weight, residual)),
    ("layernorm (4 x 4096)", _kalporin.layernorm_cpu, _kalporin.layernorm, (x, weight, weight)),
    ("softmax (4 x 4096)", _kalporin.softmax_cpu, _kalporin.softmax, (x,)),
    ("silu (16384)", _kalporin.silu_cpu, _kalporin.silu, (x.ravel(),)),
    ("int8 GEMM (8 x 96 by 40 x 96)", _kalporin.qgemm_cpu, _kalporin.qgemm, (a, b, 8, 40, 96, 0.02, 0.01)),
]

if not _kalporin.cuda_available():
    print("no CUDA device: CPU references only")
for name, cpu, device, args in cases:
    reference = cpu(*args)
    if _kalporin.cuda_available():
        result = device(*args)
        error = float(np.max(np.abs(result - reference)) / np.max(np.abs(reference)))
        print(f"{name}: largest difference to the CPU reference, relative to its largest value: {error:.2e}")
        assert error < 1e-4, f"{name}: device result differs from the CPU reference"
    else:
        print(f"{name}: first values {np.round(reference.ravel()[:4], 4)}")
