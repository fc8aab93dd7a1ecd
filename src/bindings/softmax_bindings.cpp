// Python bodies of row softmax: CPU reference, staged form and the two launchers.
#include "softmax_bindings.h"

#include "kalporin/kalporin.h"
#include "kalporin/softmax.h"

namespace kalporin {

// rows_cols reads a 1-D x as one row; the result has x's own shape, and an x that is neither 1-D
// nor 2-D raises.
FloatArray py_softmax_cpu(const FloatArray& x) {
    py::ssize_t rows = 0;
    py::ssize_t cols = 0;
    rows_cols(x, rows, cols);
    const std::vector<float> out = softmax_cpu(to_float_vector(x), static_cast<int>(rows), static_cast<int>(cols));
    return to_float_array(out, shape_of(x));
}

// Unlike the CPU form, an empty x (zero columns included) gives an empty result.
FloatArray py_softmax(const FloatArray& x) {
    py::ssize_t rows = 0;
    py::ssize_t cols = 0;
    rows_cols(x, rows, cols);
    FloatArray out(shape_of(x));
    // Zero rows or zero columns return the already shaped empty array, with no device allocation.
    if (rows * cols == 0) return out;

    // For example, rows = 2 and cols = 4 give 32 bytes for each of the two buffers.
    const std::size_t bytes = static_cast<std::size_t>(rows * cols) * sizeof(float);
    DeviceBuffer din(bytes);
    DeviceBuffer dout(bytes);
    copy_to_device(din.ptr, x.data(), bytes);
    softmax_launch(din.as<float>(), dout.as<float>(), static_cast<int>(rows), static_cast<int>(cols), 0);
    // The result is copied back before check_cuda_sync, which reports any kernel error as "softmax
    // kernel".
    copy_to_host(out.mutable_data(), dout.ptr, bytes);
    check_cuda_sync("softmax kernel");
    return out;
}

void py_softmax_launch(const py::int_& in, const py::int_& out, int rows, int cols, std::uint64_t stream) {
    const auto* pin = device_ptr_as<const float>(in);
    auto* pout = device_ptr_as<float>(out);
    softmax_launch(pin, pout, rows, cols, stream_handle(stream));
}

// The bf16 form exists only as a launcher: both addresses point to bfloat16 device data.
void py_softmax_launch_bf16(const py::int_& in, const py::int_& out, int rows, int cols, std::uint64_t stream) {
    const auto* pin = device_ptr_as<const __nv_bfloat16>(in);
    auto* pout = device_ptr_as<__nv_bfloat16>(out);
    softmax_launch_bf16(pin, pout, rows, cols, stream_handle(stream));
}

}  // namespace kalporin
