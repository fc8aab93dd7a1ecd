// Python bodies of layer normalization: CPU reference, staged form and the two launchers.
#include "layernorm_bindings.h"

#include <stdexcept>

#include "kalporin/kalporin.h"
#include "kalporin/layernorm.h"

namespace kalporin {

namespace {

// The checks shared by the CPU and staged forms, before anything is converted or copied.
RowsCols checked_rows_cols(const FloatArray& x, const FloatArray& weight, const FloatArray& bias) {
    RowsCols rc;
    rows_cols(x, rc.rows, rc.cols);
    // rows_cols has just filled rows and cols from x. Weight and bias must each be 1-D with
    // exactly cols entries, so for an x of 4 rows by 8 cols both must have shape (8,).
    if (weight.ndim() != 1 || weight.shape(0) != rc.cols || bias.ndim() != 1 || bias.shape(0) != rc.cols) {
        throw std::invalid_argument("weight/bias must be 1-D with length cols");
    }
    return rc;
}

}  // namespace

FloatArray py_layernorm_cpu(const FloatArray& x, const FloatArray& weight, const FloatArray& bias, float eps) {
    // The shapes are checked first, so a bad weight or bias raises before x, weight or bias is
    // copied into a vector.
    const RowsCols rc = checked_rows_cols(x, weight, bias);
    const std::vector<float> out = layernorm_cpu(to_float_vector(x), to_float_vector(weight), to_float_vector(bias),
                                                 static_cast<int>(rc.rows), static_cast<int>(rc.cols), eps);
    // The flat result is given x's own shape rather than rows by cols.
    return to_float_array(out, shape_of(x));
}

FloatArray py_layernorm(const FloatArray& x, const FloatArray& weight, const FloatArray& bias, float eps) {
    const RowsCols rc = checked_rows_cols(x, weight, bias);
    FloatArray out(shape_of(x));
    // For an empty x, the empty output is returned with no device allocation, copy or launch, so
    // none of the buffers below is ever zero bytes.
    if (rc.rows * rc.cols == 0) return out;

    // bytes covers all of x and of the output; weight and bias need only cols floats each.
    const std::size_t bytes = static_cast<std::size_t>(rc.rows * rc.cols) * sizeof(float);
    const std::size_t vector_bytes = static_cast<std::size_t>(rc.cols) * sizeof(float);
    DeviceBuffer dx(bytes);
    DeviceBuffer dweight(vector_bytes);
    DeviceBuffer dbias(vector_bytes);
    DeviceBuffer dout(bytes);
    copy_to_device(dx.ptr, x.data(), bytes);
    copy_to_device(dweight.ptr, weight.data(), vector_bytes);
    copy_to_device(dbias.ptr, bias.data(), vector_bytes);
    // The staged form launches on stream 0; the raw launchers below pass the caller's stream
    // instead.
    layernorm_launch(dx.as<float>(), dweight.as<float>(), dbias.as<float>(), dout.as<float>(),
                     static_cast<int>(rc.rows), static_cast<int>(rc.cols), eps, 0);
    copy_to_host(out.mutable_data(), dout.ptr, bytes);
    // The sync check runs after the read-back, and any error is reported under the name "layernorm
    // kernel".
    check_cuda_sync("layernorm kernel");
    return out;
}

// No shape checks are made here: rows, cols and the four addresses go to the kernel exactly as
// given.
void py_layernorm_launch(const py::int_& x, const py::int_& weight, const py::int_& bias, const py::int_& out,
                         int rows, int cols, float eps, std::uint64_t stream) {
    const auto* px = device_ptr_as<const float>(x);
    const auto* pw = device_ptr_as<const float>(weight);
    const auto* pb = device_ptr_as<const float>(bias);
    auto* po = device_ptr_as<float>(out);
    layernorm_launch(px, pw, pb, po, rows, cols, eps, stream_handle(stream));
}

// Only x and out are read as bf16; weight and bias remain float32 addresses.
void py_layernorm_launch_bf16(const py::int_& x, const py::int_& weight, const py::int_& bias, const py::int_& out,
                              int rows, int cols, float eps, std::uint64_t stream) {
    const auto* px = device_ptr_as<const __nv_bfloat16>(x);
    const auto* pw = device_ptr_as<const float>(weight);
    const auto* pb = device_ptr_as<const float>(bias);
    auto* po = device_ptr_as<__nv_bfloat16>(out);
    layernorm_launch_bf16(px, pw, pb, po, rows, cols, eps, stream_handle(stream));
}

}  // namespace kalporin
