"""Fixtures of the Python tests.

The tests run against whichever _kalporin the interpreter imports. An emulated build has its
runtime library, libkalporin_emu.so, next to the module (the module finds it there through its
RPATH $ORIGIN); the tests drive the same loaded copy through ctypes, and every test starts and
ends with the emulator's control state reset. A cuda build has no such library: tests that
need the emulator are skipped there.

The raw launchers write into NumPy arrays that the tests then read directly, where a caller of a
GPU would first copy the results back (a blocking copy). With deferred streams
(KALPORIN_EMU_STREAMS=deferred) that read would come before the work has run, so every launcher
is followed by what such a copy waits for: the work of the legacy stream and of the blocking
streams. Work on non-blocking streams stays queued: tests that use them wait for it themselves.
"""

import ctypes
import functools
import pathlib

import pytest

import _kalporin

MODULE_FILE = pathlib.Path(_kalporin.__file__).resolve()
EMU_LIBRARY_FILE = MODULE_FILE.parent / "libkalporin_emu.so"


def _load_emu_library():
    if not EMU_LIBRARY_FILE.exists():
        return None
    lib = ctypes.CDLL(str(EMU_LIBRARY_FILE))
    lib.kalporin_emu_reset.argtypes = []
    lib.kalporin_emu_reset.restype = None
    return lib


EMU_LIBRARY = _load_emu_library()


def _complete_after(launcher):
    @functools.wraps(launcher)
    def launch(*args, **kwargs):
        try:
            return launcher(*args, **kwargs)
        finally:
            EMU_LIBRARY.kalporin_emu_complete_legacy_stream()

    return launch


def _wait_after_launchers():
    for name in dir(_kalporin):
        if "_launch" in name and callable(getattr(_kalporin, name)):
            setattr(_kalporin, name, _complete_after(getattr(_kalporin, name)))


if EMU_LIBRARY is not None:
    EMU_LIBRARY.kalporin_emu_complete_legacy_stream.argtypes = []
    EMU_LIBRARY.kalporin_emu_complete_legacy_stream.restype = None
    _wait_after_launchers()


def pytest_report_header(config):
    device = "emulated" if EMU_LIBRARY is not None else "cuda"
    return f"_kalporin ({device} device): {MODULE_FILE}"


@pytest.fixture(autouse=True)
def _reset_emulator():
    if EMU_LIBRARY is not None:
        EMU_LIBRARY.kalporin_emu_reset()
    yield
    if EMU_LIBRARY is not None:
        EMU_LIBRARY.kalporin_emu_reset()


@pytest.fixture
def emu():
    """The emulated runtime library (ctypes.CDLL) the module is linked to; skips on a cuda build."""
    if EMU_LIBRARY is None:
        pytest.skip("cuda build of _kalporin: no emulated runtime next to the module")
    return EMU_LIBRARY
