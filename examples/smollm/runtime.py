"""The CUDA runtime, reached through ctypes, for what the module leaves to its caller: device
memory, copies and the stream that the raw launchers take.

On the emulated device that runtime is libkalporin_emu.so, next to the module (the same
loaded copy the module uses), which also has a control API: it counts kernel launches. A cuda
build links the runtime statically into the module, so there the shared runtime library of the
CUDA toolkit is loaded; it works on the same device context (the primary one)."""

import ctypes
import ctypes.util
import pathlib

import numpy as np

import _kalporin

HOST_TO_DEVICE = 1
DEVICE_TO_HOST = 2
DEVICE_TO_DEVICE = 3
CUDA_RUNTIME_NAMES = ("libcudart.so", "libcudart.so.12", "/usr/local/cuda/lib64/libcudart.so")


class CudaError(RuntimeError):
    pass


def _load():
    emulated = pathlib.Path(_kalporin.__file__).resolve().parent / "libkalporin_emu.so"
    if emulated.exists():
        return ctypes.CDLL(str(emulated)), True
    for name in (ctypes.util.find_library("cudart"),) + CUDA_RUNTIME_NAMES:
        if not name:
            continue
        try:
            return ctypes.CDLL(name), False
        except OSError:
            continue
    raise CudaError("the CUDA runtime library (libcudart.so) was not found: the example needs it for its device buffers")


class Runtime:
    """One stream and every device buffer of a run; `close` frees them all."""

    def __init__(self):
        self._lib, self.emulated = _load()
        self._lib.cudaGetErrorString.restype = ctypes.c_char_p
        self._buffers = []
        stream = ctypes.c_void_p()
        self._check(self._lib.cudaStreamCreate(ctypes.byref(stream)), "cudaStreamCreate")
        self.stream = stream.value or 0

    def _check(self, err, what):
        if err != 0:
            raise CudaError(f"{what} failed: {self._lib.cudaGetErrorString(ctypes.c_int(err)).decode()}")

    def alloc(self, nbytes):
        ptr = ctypes.c_void_p()
        self._check(self._lib.cudaMalloc(ctypes.byref(ptr), ctypes.c_size_t(max(int(nbytes), 1))), "cudaMalloc")
        self._buffers.append(ptr.value)
        return ptr.value

    def upload(self, array):
        """A new device buffer holding a copy of `array`."""
        array = np.ascontiguousarray(array)
        ptr = self.alloc(array.nbytes)
        self.write(ptr, array)
        return ptr

    def write(self, ptr, array):
        """Copies `array` to the device at `ptr` (ordered on the stream; the host array must
        stay alive until the stream has reached it, which a later read guarantees)."""
        array = np.ascontiguousarray(array)
        self._check(
            self._lib.cudaMemcpyAsync(
                ctypes.c_void_p(ptr), ctypes.c_void_p(array.ctypes.data), ctypes.c_size_t(array.nbytes),
                ctypes.c_int(HOST_TO_DEVICE), ctypes.c_void_p(self.stream),
            ),
            "cudaMemcpyAsync (to the device)",
        )
        self.synchronize()

    def read(self, ptr, shape, dtype=np.float32):
        """Waits for the stream and returns a copy of the device data at `ptr`."""
        out = np.empty(shape, dtype)
        self._check(
            self._lib.cudaMemcpyAsync(
                ctypes.c_void_p(out.ctypes.data), ctypes.c_void_p(ptr), ctypes.c_size_t(out.nbytes),
                ctypes.c_int(DEVICE_TO_HOST), ctypes.c_void_p(self.stream),
            ),
            "cudaMemcpyAsync (to the host)",
        )
        self.synchronize()
        return out

    def copy(self, dst, src, nbytes):
        """Enqueues a device-to-device copy on the stream."""
        self._check(
            self._lib.cudaMemcpyAsync(
                ctypes.c_void_p(dst), ctypes.c_void_p(src), ctypes.c_size_t(nbytes),
                ctypes.c_int(DEVICE_TO_DEVICE), ctypes.c_void_p(self.stream),
            ),
            "cudaMemcpyAsync (on the device)",
        )

    def synchronize(self):
        self._check(self._lib.cudaStreamSynchronize(ctypes.c_void_p(self.stream)), "cudaStreamSynchronize")

    def launch_count(self):
        """Kernel launches so far on the emulated device; None on a GPU (no such counter)."""
        if not self.emulated:
            return None
        self._lib.kalporin_emu_kernel_launch_count.restype = ctypes.c_ulonglong
        return int(self._lib.kalporin_emu_kernel_launch_count())

    def close(self):
        errors = []
        if self.stream:
            errors.append(self._lib.cudaStreamSynchronize(ctypes.c_void_p(self.stream)))
            errors.append(self._lib.cudaStreamDestroy(ctypes.c_void_p(self.stream)))
            self.stream = 0
        while self._buffers:
            errors.append(self._lib.cudaFree(ctypes.c_void_p(self._buffers.pop())))
        for err in errors:
            self._check(err, "releasing the example's stream and buffers")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
