// Python bodies of RMS normalization.
#pragma once

#include <cstdint>

#include "staging.h"

namespace kalporin {

// residual is None or an array with x's shape; the result has x's shape.
FloatArray py_rmsnorm_cpu(const FloatArray& x, const FloatArray& weight, const py::object& residual, float eps);
FloatArray py_rmsnorm(const FloatArray& x, const FloatArray& weight, const py::object& residual, float eps);
// The launchers take device addresses as Python ints, with residual as an object that may be
// absent.
void py_rmsnorm_launch(const py::int_& x, const py::int_& weight, const py::object& residual, const py::int_& out,
                       int rows, int cols, float eps, std::uint64_t stream);
void py_rmsnorm_launch_bf16(const py::int_& x, const py::int_& weight, const py::object& residual,
                            const py::int_& out, int rows, int cols, float eps, std::uint64_t stream);

}  // namespace kalporin
