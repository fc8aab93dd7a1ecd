// Python bodies of int8 quantization: the two CPU references and the three launchers.
#include "quantize_bindings.h"

#include <algorithm>
#include <vector>

#include "kalporin/quantize.h"

namespace kalporin {

py::tuple py_quantize_int8_cpu(const FloatArray& x) {
    // The reference produces the int8 values together with one scale for the whole input.
    const QuantizeResult result = quantize_int8_cpu(to_float_vector(x));
    // Every element in storage order: the input's shape is not kept.
    Int8Array q(static_cast<py::ssize_t>(result.q.size()));
    // An empty input gives a zero-length array, and the copy is skipped rather than run into an
    // empty buffer.
    if (!result.q.empty()) std::copy(result.q.begin(), result.q.end(), q.mutable_data());
    // Returned as the pair (q, scale), with scale as a Python float.
    return py::make_tuple(q, py::float_(result.scale));
}

FloatArray py_dequantize_int8_cpu(const Int8Array& q, float scale) {
    const std::int8_t* data = q.data();
    const std::vector<std::int8_t> values(data, data + q.size());
    // Unlike quantize, dequantize keeps q's shape: a (2, 3) int8 array comes back as a (2, 3)
    // float array.
    return to_float_array(dequantize_int8_cpu(values, scale), shape_of(q));
}

// n is the element count. scale is a writable float device address here, whereas dequantize takes
// its scale by value.
void py_quantize_launch(const py::int_& x, const py::int_& q, const py::int_& scale, std::int64_t n,
                        std::uint64_t stream) {
    const auto* px = device_ptr_as<const float>(x);
    auto* pq = device_ptr_as<std::int8_t>(q);
    auto* pscale = device_ptr_as<float>(scale);
    quantize_int8_launch(px, pq, pscale, n, stream_handle(stream));
}

void py_dequantize_launch(const py::int_& q, const py::int_& x, float scale, std::int64_t n, std::uint64_t stream) {
    const auto* pq = device_ptr_as<const std::int8_t>(q);
    auto* px = device_ptr_as<float>(x);
    dequantize_launch(pq, px, scale, n, stream_handle(stream));
}

// The two input scales come in by value. The output is written as int8 to qy, and the output scale
// is written through the out_scale address.
void py_qadd_launch(const py::int_& qa, const py::int_& qb, float sa, float sb, const py::int_& qy,
                    const py::int_& out_scale, std::int64_t n, std::uint64_t stream) {
    const auto* pa = device_ptr_as<const std::int8_t>(qa);
    const auto* pb = device_ptr_as<const std::int8_t>(qb);
    auto* py_ = device_ptr_as<std::int8_t>(qy);
    auto* pscale = device_ptr_as<float>(out_scale);
    qadd_int8_launch(pa, pb, sa, sb, py_, pscale, n, stream_handle(stream));
}

}  // namespace kalporin
