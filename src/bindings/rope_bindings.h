// Python bodies of rotary position embedding.
#pragma once

#include <cstdint>

#include "staging.h"

namespace kalporin {

// neox selects the rotation variant. k may be None, and the returned tuple then holds None in its
// place. pos_offset must be at least 0, and pos_offset + seq must be at most 2^31.
py::tuple py_rope_cpu(bool neox, const FloatArray& q, const py::object& k, double theta, std::int64_t pos_offset);
py::tuple py_rope(bool neox, const FloatArray& q, const py::object& k, double theta, std::int64_t pos_offset);
// The float32 launcher takes neox as an argument, while bf16 has one function per variant.
// pos_offset is already an int here.
void py_rope_launch(bool neox, const py::int_& in, const py::int_& out, int seq, int dim, double theta,
                    int pos_offset, std::uint64_t stream);
void py_rope_launch_bf16(const py::int_& in, const py::int_& out, int seq, int dim, double theta, int pos_offset,
                         std::uint64_t stream);
void py_rope_neox_launch_bf16(const py::int_& in, const py::int_& out, int seq, int dim, double theta,
                              int pos_offset, std::uint64_t stream);

}  // namespace kalporin
