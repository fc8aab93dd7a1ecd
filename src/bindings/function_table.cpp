// The module body: the docstring and the Python functions, registered in their fixed order.
// Every row names its parameters and defaults; the parameter kinds (and with them the
// conversion rules) come from the binding bodies' C++ types:
//   FloatArray / Int32Array (force-cast), Int64Array / Int8Array (safe casts only),
//   py::int_ (a device address: an int, nothing converted), py::object, py::sequence,
//   bool, int (int32), std::int64_t, std::uint64_t (stream, seed), float (float32), double.
#include <cstdint>

#include "bindings.h"
#include "rmsnorm_bindings.h"
#include "kalporin/kalporin.h"

namespace kalporin {

namespace {

// Defaults, made once per registration as pybind11 turns them into Python objects.
// eps is the float32 nearest 1e-6, so it shows as 9.999999974752427e-07.
constexpr float kDefaultEps = 1e-6f;
constexpr std::uint64_t kDefaultStream = 0;

}  // namespace

void bind_module(py::module_& m) {
    m.doc() = "kalporin native module: CPU reference, staged CUDA, and raw device-pointer launchers";
    using py::arg;

    // 1
    m.def("cuda_available", &cuda_available, "True if a CUDA device context can be created.");

    // 44
    m.def("rmsnorm_launch_bf16", &py_rmsnorm_launch_bf16, arg("x"), arg("weight"), arg("residual"), arg("out"),
          arg("rows"), arg("cols"), arg("eps"), arg("stream") = kDefaultStream);

    // 49 - 51
    m.def("rmsnorm_cpu", &py_rmsnorm_cpu, arg("x"), arg("weight"), arg("residual") = py::none(),
          arg("eps") = kDefaultEps);
    m.def("rmsnorm", &py_rmsnorm, arg("x"), arg("weight"), arg("residual") = py::none(), arg("eps") = kDefaultEps);
    m.def("rmsnorm_launch", &py_rmsnorm_launch, arg("x"), arg("weight"), arg("residual"), arg("out"), arg("rows"),
          arg("cols"), arg("eps"), arg("stream") = kDefaultStream);
}

}  // namespace kalporin
