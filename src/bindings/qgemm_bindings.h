// Python bodies of the int8 GEMM: CPU references, staged forms and launchers, per-tensor and
// per-channel.
#pragma once

#include <cstdint>

#include "staging.h"

namespace kalporin {

// a must hold m*k int8 elements and b k*n, in any shape. sa and sb are single scales, and the
// result is a new m by n float32 array.
FloatArray py_qgemm_cpu(const Int8Array& a, const Int8Array& b, int m, int n, int k, float sa, float sb);
FloatArray py_qgemm(const Int8Array& a, const Int8Array& b, int m, int n, int k, float sa, float sb);
// The launcher writes into y, whose memory the caller must provide at m*n floats.
void py_qgemm_launch(const py::int_& a, const py::int_& b, const py::int_& y, int m, int n, int k, float sa, float sb,
                     std::uint64_t stream);
// The per-channel forms replace the single sb with a float array that must have exactly n entries,
// while sa stays a single scale.
FloatArray py_qgemm_perchannel_cpu(const Int8Array& a, const Int8Array& b, const FloatArray& sb, int m, int n, int k,
                                   float sa);
FloatArray py_qgemm_perchannel(const Int8Array& a, const Int8Array& b, const FloatArray& sb, int m, int n, int k,
                               float sa);
// Per-channel launcher: sb is also a device address here.
void py_qgemm_perchannel_launch(const py::int_& a, const py::int_& b, const py::int_& sb, const py::int_& y, int m,
                                int n, int k, float sa, std::uint64_t stream);

}  // namespace kalporin
