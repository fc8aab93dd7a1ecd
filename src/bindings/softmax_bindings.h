// Python bodies of row softmax.
#pragma once

#include <cstdint>

#include "staging.h"

namespace kalporin {

// The input is 1-D or 2-D, with softmax taken per row; the launchers take device addresses, rows,
// cols and a raw stream handle.
FloatArray py_softmax_cpu(const FloatArray& x);
FloatArray py_softmax(const FloatArray& x);
void py_softmax_launch(const py::int_& in, const py::int_& out, int rows, int cols, std::uint64_t stream);
void py_softmax_launch_bf16(const py::int_& in, const py::int_& out, int rows, int cols, std::uint64_t stream);

}  // namespace kalporin
