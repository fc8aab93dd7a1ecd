// Python bodies of the elementwise family: axpy, the unary activations, temperature, add, mul
// and swiglu, as CPU references, staged forms and raw float32 / bf16 launchers.
#pragma once

#include <cstdint>

#include "staging.h"

namespace kalporin {

// Each operation has a CPU form, which runs the reference on a host copy, and a staged form, which
// runs the float32 kernel on device copies and reads back. Both return an array shaped like the
// first operand.
FloatArray py_axpy_cpu(const FloatArray& x, float a, float b);
FloatArray py_axpy(const FloatArray& x, float a, float b);
FloatArray py_silu_cpu(const FloatArray& x);
FloatArray py_silu(const FloatArray& x);
FloatArray py_gelu_cpu(const FloatArray& x);
FloatArray py_gelu(const FloatArray& x);
FloatArray py_gelu_tanh_cpu(const FloatArray& x);
FloatArray py_gelu_tanh(const FloatArray& x);
FloatArray py_relu_cpu(const FloatArray& x);
FloatArray py_relu(const FloatArray& x);
FloatArray py_tanh_cpu(const FloatArray& x);
FloatArray py_tanh(const FloatArray& x);
FloatArray py_sigmoid_cpu(const FloatArray& x);
FloatArray py_sigmoid(const FloatArray& x);
// The staged temperature form rejects any t that is not above 0 before doing anything else, even
// for an empty x. The CPU form passes t to the reference.
FloatArray py_temperature_cpu(const FloatArray& x, float t);
FloatArray py_temperature(const FloatArray& x, float t);
// The CPU add and mul forms accept operands of equal count in any shapes, while their staged forms
// require equal shapes.
FloatArray py_add_cpu(const FloatArray& a, const FloatArray& b);
FloatArray py_add(const FloatArray& a, const FloatArray& b);
FloatArray py_mul_cpu(const FloatArray& a, const FloatArray& b);
FloatArray py_mul(const FloatArray& a, const FloatArray& b);
// Both swiglu forms require gate and up to have the same shape.
FloatArray py_swiglu_cpu(const FloatArray& gate, const FloatArray& up);
FloatArray py_swiglu(const FloatArray& gate, const FloatArray& up);

// Float32 launch forms take device addresses as Python integers, an element count and a raw stream
// integer, with no size checks.
void py_axpy_launch(const py::int_& in, const py::int_& out, std::int64_t n, float a, float b, std::uint64_t stream);
void py_silu_launch(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream);
void py_gelu_launch(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream);
void py_gelu_tanh_launch(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream);
void py_relu_launch(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream);
void py_tanh_launch(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream);
void py_sigmoid_launch(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream);
// t is passed through unchecked, unlike in the staged temperature form.
void py_temperature_launch(const py::int_& in, const py::int_& out, std::int64_t n, float t, std::uint64_t stream);
void py_add_launch(const py::int_& a, const py::int_& b, const py::int_& out, std::int64_t n, std::uint64_t stream);
void py_mul_launch(const py::int_& a, const py::int_& b, const py::int_& out, std::int64_t n, std::uint64_t stream);
void py_swiglu_launch(const py::int_& gate, const py::int_& up, const py::int_& out, std::int64_t n,
                      std::uint64_t stream);

// The bf16 launchers cover the six activations and add, mul and swiglu; there is no bf16 axpy or
// temperature form here.
void py_silu_launch_bf16(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream);
void py_gelu_launch_bf16(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream);
void py_gelu_tanh_launch_bf16(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream);
void py_relu_launch_bf16(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream);
void py_tanh_launch_bf16(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream);
void py_sigmoid_launch_bf16(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream);
void py_add_launch_bf16(const py::int_& a, const py::int_& b, const py::int_& out, std::int64_t n,
                        std::uint64_t stream);
void py_mul_launch_bf16(const py::int_& a, const py::int_& b, const py::int_& out, std::int64_t n,
                        std::uint64_t stream);
void py_swiglu_launch_bf16(const py::int_& gate, const py::int_& up, const py::int_& out, std::int64_t n,
                           std::uint64_t stream);

}  // namespace kalporin
