// Python bodies of RMS normalization: CPU reference, staged form and the two launchers.
#include <stdexcept>

#include "rmsnorm_bindings.h"
#include "kalporin/kalporin.h"
#include "kalporin/rmsnorm.h"

namespace kalporin {

namespace {

// The checks shared by the CPU and staged forms, before anything is converted or copied.
RowsCols checked_rows_cols(const FloatArray& x, const FloatArray& weight) {
    RowsCols rc;
    rows_cols(x, rc.rows, rc.cols);
    // The weight must be 1-D with exactly cols entries; for an x of 3 rows by 16 cols, that means
    // shape (16,).
    if (weight.ndim() != 1 || weight.shape(0) != rc.cols) {
        throw std::invalid_argument("weight must be 1-D with length cols");
    }
    return rc;
}

// None, or the residual converted like a FloatArray (NumPy's own error when it can't be)
// with x's shape.
FloatArray checked_residual(const FloatArray& x, const py::object& residual) {
    // Only the shape is compared, not the element count: a residual of shape (4, 8) is rejected
    // against an x of shape (8, 4), although both hold 32 elements.
    FloatArray r(residual);
    if (!same_shape(r, x)) throw std::invalid_argument("residual must have the same shape as x");
    return r;
}

}  // namespace

FloatArray py_rmsnorm_cpu(const FloatArray& x, const FloatArray& weight, const py::object& residual, float eps) {
    // The weight is checked before the residual is looked at, so a bad weight is reported first.
    const RowsCols rc = checked_rows_cols(x, weight);
    std::vector<float> residual_values;
    const bool has_residual = !residual.is_none();
    // Without a residual, residual_values stays empty, and the reference gets nullptr rather than
    // a pointer to the empty vector.
    if (has_residual) residual_values = to_float_vector(checked_residual(x, residual));
    const std::vector<float> out =
        rmsnorm_cpu(to_float_vector(x), to_float_vector(weight), static_cast<int>(rc.rows),
                    static_cast<int>(rc.cols), has_residual ? &residual_values : nullptr, eps);
    return to_float_array(out, shape_of(x));
}

FloatArray py_rmsnorm(const FloatArray& x, const FloatArray& weight, const py::object& residual, float eps) {
    const RowsCols rc = checked_rows_cols(x, weight);
    FloatArray out(shape_of(x));
    // With an empty x, the function returns before the residual is converted or checked.
    if (out.size() == 0) return out;
    // r is declared outside the branch so that it lives on through the upload below.
    FloatArray r;
    const bool has_residual = !residual.is_none();
    if (has_residual) r = checked_residual(x, residual);

    const std::size_t bytes = static_cast<std::size_t>(x.size()) * sizeof(float);
    DeviceBuffer dx(bytes);
    DeviceBuffer dweight(static_cast<std::size_t>(weight.size()) * sizeof(float));
    // Without a residual this buffer has zero bytes, and nothing is copied into it.
    DeviceBuffer dresidual(has_residual ? bytes : 0);
    DeviceBuffer dout(bytes);
    copy_to_device(dx.ptr, x.data(), bytes);
    copy_to_device(dweight.ptr, weight.data(), static_cast<std::size_t>(weight.size()) * sizeof(float));
    if (has_residual) copy_to_device(dresidual.ptr, r.data(), bytes);
    // Launches on stream 0, with rows and cols narrowed to int as the launcher takes them.
    rmsnorm_launch(dx.as<float>(), dweight.as<float>(), dresidual.as<float>(), dout.as<float>(),
                   static_cast<int>(rc.rows), static_cast<int>(rc.cols), eps, 0);
    copy_to_host(out.mutable_data(), dout.ptr, bytes);
    check_cuda_sync("rmsnorm kernel");
    return out;
}

// residual is the only argument taken as py::object rather than py::int_, and it goes through
// optional_device_ptr_as instead of device_ptr_as.
void py_rmsnorm_launch(const py::int_& x, const py::int_& weight, const py::object& residual, const py::int_& out,
                       int rows, int cols, float eps, std::uint64_t stream) {
    const auto* px = device_ptr_as<const float>(x);
    const auto* pw = device_ptr_as<const float>(weight);
    const auto* pr = optional_device_ptr_as<const float>(residual);
    auto* po = device_ptr_as<float>(out);
    rmsnorm_launch(px, pw, pr, po, rows, cols, eps, stream_handle(stream));
}

// In bf16 the residual is read as bf16, like x and out, while weight stays float32.
void py_rmsnorm_launch_bf16(const py::int_& x, const py::int_& weight, const py::object& residual,
                            const py::int_& out, int rows, int cols, float eps, std::uint64_t stream) {
    const auto* px = device_ptr_as<const __nv_bfloat16>(x);
    const auto* pw = device_ptr_as<const float>(weight);
    const auto* pr = optional_device_ptr_as<const __nv_bfloat16>(residual);
    auto* po = device_ptr_as<__nv_bfloat16>(out);
    rmsnorm_launch_bf16(px, pw, pr, po, rows, cols, eps, stream_handle(stream));
}

}  // namespace kalporin
