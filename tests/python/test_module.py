"""Import behaviour of the module: the version gate, the module cache, its namespace."""

import importlib
import os
import pathlib
import subprocess
import sys

import pytest

import _kalporin
from function_table import FUNCTIONS

MODULE_FILE = pathlib.Path(_kalporin.__file__).resolve()
OTHER_PYTHON = pathlib.Path("/root/.pyenv/versions/3.11.7/bin/python")


def run_python(code, python=sys.executable):
    env = dict(os.environ)
    return subprocess.run([str(python), "-c", code], capture_output=True, text=True, env=env, timeout=120)


def test_import_needs_no_numpy_and_touches_no_device():
    result = run_python(
        "import sys, _kalporin\n"
        "assert 'numpy' not in sys.modules, 'importing the module imported numpy'\n"
        "print(_kalporin.cuda_available())"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() in ("True", "False")


def test_reimport_returns_the_cached_module_and_its_functions():
    first = _kalporin
    rmsnorm = first.rmsnorm
    del sys.modules["_kalporin"]
    try:
        again = importlib.import_module("_kalporin")
        assert again is first
        assert again.rmsnorm is rmsnorm
    finally:
        sys.modules["_kalporin"] = first


def test_namespace_holds_the_docstring_and_the_functions_in_order():
    assert _kalporin.__doc__ == (
        "kalporin native module: CPU reference, staged CUDA, and raw device-pointer launchers"
    )
    public = [name for name in vars(_kalporin) if not name.startswith("__")]
    assert public == [name for name, _ in FUNCTIONS]


def test_cuda_available_docstring():
    doc = _kalporin.cuda_available.__doc__
    assert doc.splitlines()[0] == "cuda_available() -> bool"
    assert doc.rstrip().endswith("True if a CUDA device context can be created.")


@pytest.mark.skipif(not OTHER_PYTHON.exists(), reason="no other Python version on this machine")
def test_another_interpreter_version_is_refused_with_the_exact_message():
    code = (
        "import importlib.machinery, importlib.util, sys\n"
        f"loader = importlib.machinery.ExtensionFileLoader('_kalporin', {str(MODULE_FILE)!r})\n"
        "spec = importlib.util.spec_from_file_location('_kalporin', loader.path, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(str(e))\n"
        "    print(sys.version)\n"
        "else:\n"
        "    print('imported')\n"
    )
    result = run_python(code, OTHER_PYTHON)
    assert result.returncode == 0, result.stderr
    message, version = result.stdout.split("\n", 1)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.10, but the interpreter version "
        f"is incompatible: {version.rstrip()}."
    )
