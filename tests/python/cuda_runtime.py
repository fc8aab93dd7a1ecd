"""ctypes access to the emulated CUDA runtime that the module is linked to.

Tests drive it exactly as one drives the real runtime: device memory, streams, capture and
graphs; plus the emulator's control API (failure injection, allocation counters, kernel times).
"""

import ctypes

import numpy as np

c_void_p = ctypes.c_void_p

CUDA_SUCCESS = 0
ERROR_INVALID_VALUE = 1
ERROR_MEMORY_ALLOCATION = 2
ERROR_INVALID_CONFIGURATION = 9
ERROR_INVALID_RESOURCE_HANDLE = 400
ERROR_MISALIGNED_ADDRESS = 716
ERROR_LAUNCH_FAILURE = 719
CAPTURE_STATUS_ACTIVE = 1
CAPTURE_MODE_THREAD_LOCAL = 1
STREAM_NON_BLOCKING = 1  # cudaStreamNonBlocking: not ordered with the legacy default stream


def _ok(err, what):
    assert err == CUDA_SUCCESS, f"{what} returned {err}"


def error_string(emu, err):
    emu.cudaGetErrorString.restype = ctypes.c_char_p
    return emu.cudaGetErrorString(ctypes.c_int(err)).decode()


def malloc(emu, nbytes):
    ptr = c_void_p()
    _ok(emu.cudaMalloc(ctypes.byref(ptr), ctypes.c_size_t(nbytes)), "cudaMalloc")
    return ptr.value


def free(emu, ptr):
    _ok(emu.cudaFree(c_void_p(ptr)), "cudaFree")


def stream_create(emu, flags=0):
    stream = c_void_p()
    _ok(emu.cudaStreamCreateWithFlags(ctypes.byref(stream), ctypes.c_uint(flags)), "cudaStreamCreateWithFlags")
    return stream.value


def stream_destroy(emu, stream):
    _ok(emu.cudaStreamDestroy(c_void_p(stream)), "cudaStreamDestroy")


def begin_capture(emu, stream):
    _ok(emu.cudaStreamBeginCapture(c_void_p(stream), ctypes.c_int(CAPTURE_MODE_THREAD_LOCAL)), "BeginCapture")


def end_capture(emu, stream):
    graph = c_void_p()
    _ok(emu.cudaStreamEndCapture(c_void_p(stream), ctypes.byref(graph)), "EndCapture")
    return graph.value


def replay(emu, graph, stream):
    """Instantiates `graph`, launches it once on `stream`, waits and destroys both."""
    exec_ = c_void_p()
    _ok(emu.cudaGraphInstantiate(ctypes.byref(exec_), c_void_p(graph), ctypes.c_ulonglong(0)), "Instantiate")
    _ok(emu.cudaGraphLaunch(exec_, c_void_p(stream)), "GraphLaunch")
    _ok(emu.cudaStreamSynchronize(c_void_p(stream)), "StreamSynchronize")
    _ok(emu.cudaGraphExecDestroy(exec_), "GraphExecDestroy")
    _ok(emu.cudaGraphDestroy(c_void_p(graph)), "GraphDestroy")


def synchronize(emu):
    return emu.cudaDeviceSynchronize()


def stream_synchronize(emu, stream):
    return emu.cudaStreamSynchronize(c_void_p(stream))


def set_streams(emu, mode):
    """Makes asynchronous work run when it is issued ("immediate") or when a call waits for it
    ("deferred"); the emulator's reset restores the environment's setting."""
    assert emu.kalporin_emu_set_streams(mode.encode()) == 0


def fail_next(emu, function, count, error, skip=0):
    """Makes the calls of `function` after the next `skip` ones fail `count` times with `error`."""
    emu.kalporin_emu_fail_after(function.encode(), ctypes.c_int(skip), ctypes.c_int(count), ctypes.c_int(error))


def count_waits(emu, call, wait_function, most=5):
    """(number of `wait_function` calls that `call` makes, its result), found by failing the
    wait after k successful ones for k = 0, 1, ... until the call completes."""
    for k in range(most + 1):
        fail_next(emu, wait_function, 1, ERROR_LAUNCH_FAILURE, skip=k)
        try:
            result = call()
            fail_next(emu, wait_function, 0, 1)  # disarm
            return k, result
        except RuntimeError:
            pass
    raise AssertionError(f"more than {most} waits")


def live_allocations(emu):
    emu.kalporin_emu_live_allocation_count.restype = ctypes.c_ulonglong
    return emu.kalporin_emu_live_allocation_count()


def live_allocation_bytes(emu):
    emu.kalporin_emu_live_allocation_bytes.restype = ctypes.c_ulonglong
    return emu.kalporin_emu_live_allocation_bytes()


def launch_count(emu):
    emu.kalporin_emu_kernel_launch_count.restype = ctypes.c_ulonglong
    return emu.kalporin_emu_kernel_launch_count()


def last_kernel_name(emu):
    emu.kalporin_emu_last_kernel_name.restype = ctypes.c_char_p
    return emu.kalporin_emu_last_kernel_name().decode()


def last_fault(emu):
    """The text of the pending kernel fault ("" when none)."""
    emu.kalporin_emu_last_fault.restype = ctypes.c_char_p
    return emu.kalporin_emu_last_fault().decode()


def set_kernel_time_us(emu, name_substring, us):
    emu.kalporin_emu_set_kernel_time_us(name_substring.encode(), ctypes.c_double(us))


def address(array):
    """Device address of a host array: on the emulated device host memory is device memory."""
    return array.__array_interface__["data"][0]


def device_words(addr, count):
    """A writable NumPy view of `count` 64-bit words of device memory at `addr` (host memory on
    the emulated device)."""
    return np.ctypeslib.as_array((ctypes.c_uint64 * count).from_address(addr))


def live_allocation_list(emu):
    """[(address, bytes)] of every live cudaMalloc'd allocation of the emulated device."""
    fn = emu.kalporin_emu_live_allocations
    fn.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_ulonglong), ctypes.c_ulonglong]
    fn.restype = ctypes.c_ulonglong
    count = fn(None, None, 0)
    addresses, sizes = (ctypes.c_void_p * count)(), (ctypes.c_ulonglong * count)()
    count = min(count, fn(addresses, sizes, count))
    return [(addresses[i], sizes[i]) for i in range(count)]


def find_held_buffer(emu, nbytes, expect):
    """The device address of the live allocation of at least `nbytes` whose words hold `expect`
    ({word index: value}): how a test reaches process-wide device state that the module does not
    expose (the selection workspace), recognised by what a call it just made left in it. None when
    no allocation matches."""
    found = [
        address
        for address, size in live_allocation_list(emu)
        if size >= nbytes and all(device_words(address + 8 * i, 1)[0] == np.uint64(v) for i, v in expect.items())
    ]
    assert len(found) <= 1, f"several buffers match: {sorted(map(hex, found))}"
    return found[0] if found else None


def to_bf16(values):
    """float32 -> bf16 bit patterns, rounded to nearest even (the inputs here hold no NaN)."""
    bits = np.asarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    return rounded.astype(np.uint16)


def from_bf16(bits):
    return (np.asarray(bits, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)


def run_in_fresh_interpreter(code):
    """Runs `code` in a new interpreter (process-wide state of the module not yet created),
    with the tests' folder and the module's folder importable; returns the CompletedProcess.
    The code can `import conftest` for the emulated runtime (conftest.EMU_LIBRARY)."""
    import os
    import pathlib
    import subprocess
    import sys

    import _kalporin

    paths = [
        str(pathlib.Path(_kalporin.__file__).resolve().parent),
        str(pathlib.Path(__file__).parent),
        os.environ.get("PYTHONPATH", ""),
    ]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
