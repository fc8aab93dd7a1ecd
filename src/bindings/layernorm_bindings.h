// Python bodies of layer normalization.
#pragma once

#include <cstdint>

#include "staging.h"

namespace kalporin {

// Returns a new array shaped like x, and raises invalid_argument when weight or bias is not 1-D
// with length cols.
FloatArray py_layernorm_cpu(const FloatArray& x, const FloatArray& weight, const FloatArray& bias, float eps);
FloatArray py_layernorm(const FloatArray& x, const FloatArray& weight, const FloatArray& bias, float eps);
// The launchers take the caller's device addresses as Python ints and write into out, which the
// caller provides.
void py_layernorm_launch(const py::int_& x, const py::int_& weight, const py::int_& bias, const py::int_& out,
                         int rows, int cols, float eps, std::uint64_t stream);
void py_layernorm_launch_bf16(const py::int_& x, const py::int_& weight, const py::int_& bias, const py::int_& out,
                              int rows, int cols, float eps, std::uint64_t stream);

}  // namespace kalporin
