// The module's entry point: the version gate, then pybind11's multi-phase initialisation
// (create and exec slots, the per-interpreter module cache), with the body in bind_module.
#include <pybind11/pybind11.h>

#include "bindings.h"
#include "version_gate.h"

static int pybind11_exec__kalporin(PyObject*);

extern "C" PYBIND11_EXPORT PyObject* PyInit__kalporin() {
    const char* compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    const char* runtime = Py_GetVersion();
    if (!kalporin::python_version_compatible(compiled, runtime)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     compiled, runtime);
        return nullptr;
    }
    try {
        pybind11::detail::ensure_internals();
        static pybind11::detail::slots_array slots = pybind11::detail::init_slots(&pybind11_exec__kalporin);
        static PyModuleDef def{PyModuleDef_HEAD_INIT, "_kalporin", nullptr, 0, nullptr, slots.data(),
                               nullptr,               nullptr,     nullptr};
        return PyModuleDef_Init(&def);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

PYBIND11_MODULE_EXEC(_kalporin, m) { kalporin::bind_module(m); }
