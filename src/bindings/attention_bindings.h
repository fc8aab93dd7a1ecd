// Python bodies of decode attention over a contiguous cache: CPU reference, staged form and
// the float32 / bf16 / fp16 launchers.
#pragma once

#include <cstdint>

#include "staging.h"

namespace kalporin {

FloatArray py_attention_decode_cpu(const FloatArray& q, const FloatArray& k, const FloatArray& v,
                                   const py::object& lens, int batch, int hq, int hkv, int t_seq, int dim);
FloatArray py_attention_decode(const FloatArray& q, const FloatArray& k, const FloatArray& v, const py::object& lens,
                               int batch, int hq, int hkv, int t_seq, int dim);
void py_attention_decode_launch(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens,
                                const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim,
                                std::uint64_t stream);
void py_attention_decode_launch_bf16(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens,
                                     const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim,
                                     std::uint64_t stream);
void py_attention_decode_launch_fp16(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens,
                                     const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim,
                                     std::uint64_t stream);

}  // namespace kalporin
