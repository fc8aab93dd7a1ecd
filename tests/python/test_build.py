"""The built module: its docstrings, what it exports and links, where it finds the emulated
runtime, and (given the cuda build's folder in KALPORIN_CUDA_MODULE_DIR, as tools/run-tests
does) that the cuda build imports, carries the right GPU code and sees no device without one."""

import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys

import pytest

import _kalporin
from conftest import EMU_LIBRARY_FILE, MODULE_FILE

CUDA_MODULE_DIR = os.environ.get("KALPORIN_CUDA_MODULE_DIR")
needs_cuda_build = pytest.mark.skipif(not CUDA_MODULE_DIR, reason="KALPORIN_CUDA_MODULE_DIR is not set")


def run_tool(*args, **kwargs):
    # Tools run without the sanitizer variant's preloaded ASan runtime.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(kwargs.pop("env", {}))
    return subprocess.run(args, env=env, capture_output=True, text=True, check=True, **kwargs).stdout


def cuda_module_file():
    files = sorted(pathlib.Path(CUDA_MODULE_DIR).glob("_kalporin.*.so"))
    assert len(files) == 1, f"expected one _kalporin module in {CUDA_MODULE_DIR}, found {files}"
    return files[0]


def exported_symbols(path):
    return {line.split()[-1] for line in run_tool("nm", "-D", "--defined-only", str(path)).splitlines()}


def dynamic_entries(path, tag):
    """Values of one tag (NEEDED, RUNPATH, ...) of the dynamic section."""
    return re.findall(rf"\((?:{tag})\)\s+[^\[]*\[(.*?)\]", run_tool("readelf", "-dW", str(path)))


def gpu_images(path):
    """{(kind, arch)} of the GPU code embedded in an ELF file: kind "sm" for machine code,
    "ptx" for PTX, arch the compute capability as 80, 86, ..."""
    data = pathlib.Path(path).read_bytes()
    sections = run_tool("readelf", "-SW", str(path))
    match = re.search(r"\]\s+\.nv_fatbin\s+\S+\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)", sections)
    assert match, "no .nv_fatbin section: the module holds no GPU code"
    start, size = int(match.group(1), 16), int(match.group(2), 16)
    images = set()
    pos, end = start, start + size
    # The section is a sequence of fat binaries (one per .cu file, 8-byte aligned):
    # header {u32 magic, u16 version, u16 header size, u64 payload size}, then entries
    # {u16 kind (1 PTX, 2 ELF), u16, u32 header size, u64 payload size, ..., u32 arch at +28}.
    while pos + 16 <= end:
        magic, _, header_size, payload_size = struct.unpack_from("<IHHQ", data, pos)
        if magic != 0xBA55ED50:
            pos += 8
            continue
        entry, entries_end = pos + header_size, pos + header_size + payload_size
        while entry < entries_end:
            kind, _, entry_header, entry_size = struct.unpack_from("<HHIQ", data, entry)
            (arch,) = struct.unpack_from("<I", data, entry + 28)
            images.add(({1: "ptx", 2: "sm"}.get(kind, str(kind)), arch))
            entry += entry_header + entry_size
        pos = entries_end
    return images


def gpu_listed():
    if shutil.which("nvidia-smi") is None:
        return False
    listing = subprocess.run(["nvidia-smi", "-L"], capture_output=True, text=True).stdout
    return any(line.startswith("GPU ") for line in listing.splitlines())


def test_module_is_a_cpython_310_extension():
    assert MODULE_FILE.name.startswith("_kalporin.cpython-310-")
    assert MODULE_FILE.suffix == ".so"


def test_docstrings():
    assert _kalporin.__doc__ == "kalporin native module: CPU reference, staged CUDA, and raw device-pointer launchers"
    assert _kalporin.cuda_available.__doc__ == (
        "cuda_available() -> bool\n\nTrue if a CUDA device context can be created.\n"
    )


def test_cuda_available_on_the_emulated_device(emu):
    assert _kalporin.cuda_available() is True


def test_module_uses_the_emulated_runtime_next_to_it(emu):
    # One copy of the runtime in the process, the one beside the module: the tests drive the
    # module's own emulator state through ctypes, and an installed module works wherever it lies.
    maps = pathlib.Path("/proc/self/maps").read_text().splitlines()
    mapped = {line.split(maxsplit=5)[5] for line in maps if line.endswith("/libkalporin_emu.so")}
    assert mapped == {str(EMU_LIBRARY_FILE)}
    assert dynamic_entries(MODULE_FILE, "RUNPATH|RPATH") == ["$ORIGIN"]
    assert "libkalporin_emu.so" in dynamic_entries(MODULE_FILE, "NEEDED")


BUILDS = [
    pytest.param(lambda: MODULE_FILE, id="imported"),
    pytest.param(cuda_module_file, id="cuda", marks=needs_cuda_build),
]


@pytest.mark.parametrize("module_file", BUILDS)
def test_exports_only_the_entry_point(module_file):
    assert exported_symbols(module_file()) == {"PyInit__kalporin"}


@pytest.mark.parametrize("module_file", BUILDS)
def test_links_neither_libpython_nor_a_cuda_runtime_library(module_file):
    needed = dynamic_entries(module_file(), "NEEDED")
    assert needed, "no NEEDED entries: readelf output not understood"
    assert [lib for lib in needed if lib.startswith(("libpython", "libcudart"))] == []


@needs_cuda_build
def test_cuda_build_carries_sm80_sm86_code_and_compute86_ptx():
    assert gpu_images(cuda_module_file()) == {("sm", 80), ("sm", 86), ("ptx", 86)}


@needs_cuda_build
def test_cuda_build_imports_and_finds_a_device_only_with_a_gpu():
    out = run_tool(
        sys.executable,
        "-c",
        "import _kalporin; print(_kalporin.__file__); print(_kalporin.cuda_available())",
        env={"PYTHONPATH": CUDA_MODULE_DIR},
    ).split()
    assert pathlib.Path(out[0]).resolve() == cuda_module_file().resolve()
    assert out[1] == str(gpu_listed())
