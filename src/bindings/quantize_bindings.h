// Python bodies of int8 quantization, dequantization and the re-quantizing addition.
#pragma once

#include <cstdint>

#include "staging.h"

namespace kalporin {

// Returns the pair (flat int8 array, float scale); the input's shape is not kept.
py::tuple py_quantize_int8_cpu(const FloatArray& x);
// The result has q's shape.
FloatArray py_dequantize_int8_cpu(const Int8Array& q, float scale);
// The launchers take device addresses as Python ints plus an element count and a stream handle.
void py_quantize_launch(const py::int_& x, const py::int_& q, const py::int_& scale, std::int64_t n,
                        std::uint64_t stream);
void py_dequantize_launch(const py::int_& q, const py::int_& x, float scale, std::int64_t n, std::uint64_t stream);
void py_qadd_launch(const py::int_& qa, const py::int_& qb, float sa, float sb, const py::int_& qy,
                    const py::int_& out_scale, std::int64_t n, std::uint64_t stream);

}  // namespace kalporin
