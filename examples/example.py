"""RMS normalization of a small batch on the device this build has (a GPU, or the emulated
device), checked against the CPU reference."""

import numpy as np

import _kalporin

print(_kalporin.__doc__)
print("cuda_available():", _kalporin.cuda_available())

rng = np.random.default_rng(0)
x = rng.standard_normal((4, 4096)).astype(np.float32)
weight = rng.uniform(0.5, 1.5, 4096).astype(np.float32)
residual = rng.standard_normal((4, 4096)).astype(np.float32)

reference = _kalporin.rmsnorm_cpu(x, weight, residual)
if _kalporin.cuda_available():
    device = _kalporin.rmsnorm(x, weight, residual)
    error = float(np.max(np.abs(device - reference) / (np.abs(reference) + 1e-6)))
    print(f"rmsnorm (4 x 4096, with residual): max relative difference to the CPU reference {error:.2e}")
    assert error < 1e-4, "device result differs from the CPU reference"
else:
    print("no CUDA device: CPU reference only")
print("rmsnorm_cpu row 0, first values:", np.round(reference[0, :4], 4))
