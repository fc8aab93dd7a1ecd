"""Fixtures of the Python tests.

The tests run against whichever _kalporin the interpreter imports. An emulated build has its
runtime library, libkalporin_emu.so, next to the module (the module finds it there through its
RPATH $ORIGIN); the tests drive the same loaded copy through ctypes, and every test starts and
ends with the emulator's control state reset. A cuda build has no such library: tests that
need the emulator are skipped there.
"""

import ctypes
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
