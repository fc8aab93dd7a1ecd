// Python bodies of the elementwise family. CPU forms copy into host vectors and call the
// references; staged forms go through the two runners below (device buffers for the call,
// float32 launcher on the legacy default stream, read-back, device synchronisation); launch
// forms convert every address, then call the launcher with the caller's stream.
#include <stdexcept>

#include "elementwise_bindings.h"
#include "kalporin/activations.h"
#include "kalporin/kalporin.h"

namespace kalporin {

namespace {

// Every unary launcher takes input, output, element count and stream. A pointer of this type
// cannot hold a capturing lambda, so run_unary_staged takes a template parameter instead.
template <class T>
using UnaryLauncher = void (*)(const T*, T*, long long, cudaStream_t);
// Binary launchers take two inputs, an output, an element count and a stream. add, mul and swiglu
// use this type in both float32 and bf16.
template <class T>
using BinaryLauncher = void (*)(const T*, const T*, T*, long long, cudaStream_t);

// x is copied into a host vector, the reference runs, and its vector is shaped like x, so a [2, 3]
// input yields a [2, 3] result.
FloatArray unary_cpu(const FloatArray& x, std::vector<float> (*reference)(const std::vector<float>&)) {
    return to_float_array(reference(to_float_vector(x)), shape_of(x));
}

// Equal element counts suffice here (the reference checks them): operands of different shapes
// combine in row-major order and the result takes the first operand's shape.
FloatArray binary_cpu(const FloatArray& a, const FloatArray& b,
                      std::vector<float> (*reference)(const std::vector<float>&, const std::vector<float>&)) {
    return to_float_array(reference(to_float_vector(a), to_float_vector(b)), shape_of(a));
}

// `launch(in, out, n, stream)` is a float32 unary launcher, or one with its scalars bound.
// An empty x returns at once without any CUDA call.
template <class Launch>
FloatArray run_unary_staged(const FloatArray& x, Launch launch) {
    // n is the total element count, so any shape is flattened: a [4, 8] input launches with n 32.
    const long long n = x.size();
    FloatArray out(shape_of(x));
    // This return comes before the buffers are sized, so no zero-byte device allocation is ever
    // requested.
    if (n == 0) return out;
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
    DeviceBuffer din(bytes);
    DeviceBuffer dout(bytes);
    copy_to_device(din.ptr, x.data(), bytes);
    launch(din.as<const float>(), dout.as<float>(), n, stream_handle(0));
    copy_to_host(out.mutable_data(), dout.ptr, bytes);  // mutable_data: "array is not writeable"
    check_cuda_sync("elementwise kernel");
    return out;
}

FloatArray run_binary_staged(const FloatArray& a, const FloatArray& b, BinaryLauncher<float> launch) {
    // The staged binary form requires equal shapes, which is stricter than binary_cpu. A [2, 3]
    // and [3, 2] pair passes the CPU form but throws here.
    if (!same_shape(a, b)) throw std::invalid_argument("inputs must have the same shape");
    const long long n = a.size();
    FloatArray out(shape_of(a));
    if (n == 0) return out;
    // One byte size serves all three buffers because both inputs and the output share a's shape.
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
    DeviceBuffer da(bytes);
    DeviceBuffer db(bytes);
    DeviceBuffer dout(bytes);
    copy_to_device(da.ptr, a.data(), bytes);
    copy_to_device(db.ptr, b.data(), bytes);
    launch(da.as<const float>(), db.as<const float>(), dout.as<float>(), n, stream_handle(0));
    copy_to_host(out.mutable_data(), dout.ptr, bytes);
    check_cuda_sync("elementwise kernel");
    return out;
}

// Both swiglu forms call this, so swiglu_cpu never gets the equal-count allowance that add and mul
// have.
void check_gate_up(const FloatArray& gate, const FloatArray& up) {
    if (!same_shape(gate, up)) throw std::invalid_argument("gate and up must have the same shape");
}

void check_temperature(float t) {
    // Written as !(t > 0) so NaN is rejected along with 0 and negatives. t 0.5 passes, while 0, -1
    // and NaN throw.
    if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
}

// Both addresses are converted before the launcher runs. n is handed over as the element count and
// is not compared with any buffer size.
template <class T>
void unary_launch_form(UnaryLauncher<T> launch, const py::int_& in, const py::int_& out, std::int64_t n,
                       std::uint64_t stream) {
    const auto* pin = device_ptr_as<const T>(in);
    auto* pout = device_ptr_as<T>(out);
    launch(pin, pout, n, stream_handle(stream));
}

// The three addresses are converted in a, b, out order before the launcher runs, and n again
// counts elements.
template <class T>
void binary_launch_form(BinaryLauncher<T> launch, const py::int_& a, const py::int_& b, const py::int_& out,
                        std::int64_t n, std::uint64_t stream) {
    const auto* pa = device_ptr_as<const T>(a);
    const auto* pb = device_ptr_as<const T>(b);
    auto* pout = device_ptr_as<T>(out);
    launch(pa, pb, pout, n, stream_handle(stream));
}

}  // namespace

// ---- CPU forms ----

FloatArray py_axpy_cpu(const FloatArray& x, float a, float b) {
    // axpy calls its reference directly because the reference needs a and b, which unary_cpu's
    // function pointer cannot carry.
    return to_float_array(axpy_cpu(to_float_vector(x), a, b), shape_of(x));
}
FloatArray py_silu_cpu(const FloatArray& x) { return unary_cpu(x, silu_cpu); }
FloatArray py_gelu_cpu(const FloatArray& x) { return unary_cpu(x, gelu_cpu); }
FloatArray py_gelu_tanh_cpu(const FloatArray& x) { return unary_cpu(x, gelu_tanh_cpu); }
FloatArray py_relu_cpu(const FloatArray& x) { return unary_cpu(x, relu_cpu); }
FloatArray py_tanh_cpu(const FloatArray& x) { return unary_cpu(x, tanh_cpu); }
FloatArray py_sigmoid_cpu(const FloatArray& x) { return unary_cpu(x, sigmoid_cpu); }
FloatArray py_temperature_cpu(const FloatArray& x, float t) {
    // The CPU temperature form does not call check_temperature, so t reaches temperature_cpu as
    // given.
    return to_float_array(temperature_cpu(to_float_vector(x), t), shape_of(x));
}
FloatArray py_add_cpu(const FloatArray& a, const FloatArray& b) { return binary_cpu(a, b, add_cpu); }
FloatArray py_mul_cpu(const FloatArray& a, const FloatArray& b) { return binary_cpu(a, b, mul_cpu); }
FloatArray py_swiglu_cpu(const FloatArray& gate, const FloatArray& up) {
    check_gate_up(gate, up);
    // gate and up must match in shape before the reference runs.
    return binary_cpu(gate, up, swiglu_cpu);
}

// ---- Staged forms ----

FloatArray py_axpy(const FloatArray& x, float a, float b) {
    // The lambda binds a and b so axpy fits run_unary_staged's launch(in, out, n, stream) call.
    return run_unary_staged(x, [a, b](const float* in, float* out, long long n, cudaStream_t stream) {
        axpy_launch(in, out, n, a, b, stream);
    });
}
// The plain activations pass their float32 launchers directly as function pointers.
FloatArray py_silu(const FloatArray& x) { return run_unary_staged(x, silu_launch); }
FloatArray py_gelu(const FloatArray& x) { return run_unary_staged(x, gelu_launch); }
FloatArray py_gelu_tanh(const FloatArray& x) { return run_unary_staged(x, gelu_tanh_launch); }
FloatArray py_relu(const FloatArray& x) { return run_unary_staged(x, relu_launch); }
FloatArray py_tanh(const FloatArray& x) { return run_unary_staged(x, tanh_launch); }
FloatArray py_sigmoid(const FloatArray& x) { return run_unary_staged(x, sigmoid_launch); }
// t is checked before anything else, an empty x included.
FloatArray py_temperature(const FloatArray& x, float t) {
    check_temperature(t);
    // The lambda binds the already checked t so temperature fits the unary launch call.
    return run_unary_staged(x, [t](const float* in, float* out, long long n, cudaStream_t stream) {
        temperature_launch(in, out, n, t, stream);
    });
}
// add and mul rely on run_binary_staged's shape check, while swiglu checks first with its own
// message.
FloatArray py_add(const FloatArray& a, const FloatArray& b) { return run_binary_staged(a, b, add_launch); }
FloatArray py_mul(const FloatArray& a, const FloatArray& b) { return run_binary_staged(a, b, mul_launch); }
FloatArray py_swiglu(const FloatArray& gate, const FloatArray& up) {
    check_gate_up(gate, up);
    return run_binary_staged(gate, up, swiglu_launch);
}

// ---- Launch forms ----

void py_axpy_launch(const py::int_& in, const py::int_& out, std::int64_t n, float a, float b, std::uint64_t stream) {
    // axpy is written out rather than going through unary_launch_form because its launcher takes a
    // and b between n and the stream.
    const auto* pin = device_ptr_as<const float>(in);
    auto* pout = device_ptr_as<float>(out);
    axpy_launch(pin, pout, n, a, b, stream_handle(stream));
}
void py_silu_launch(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream) {
    // In the float32 launch forms, addresses and n come from the caller unchecked, and the stream
    // integer goes through stream_handle.
    unary_launch_form<float>(silu_launch, in, out, n, stream);
}
void py_gelu_launch(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream) {
    unary_launch_form<float>(gelu_launch, in, out, n, stream);
}
void py_gelu_tanh_launch(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream) {
    unary_launch_form<float>(gelu_tanh_launch, in, out, n, stream);
}
void py_relu_launch(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream) {
    unary_launch_form<float>(relu_launch, in, out, n, stream);
}
void py_tanh_launch(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream) {
    unary_launch_form<float>(tanh_launch, in, out, n, stream);
}
void py_sigmoid_launch(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream) {
    unary_launch_form<float>(sigmoid_launch, in, out, n, stream);
}
// t is passed through unchecked.
void py_temperature_launch(const py::int_& in, const py::int_& out, std::int64_t n, float t, std::uint64_t stream) {
    const auto* pin = device_ptr_as<const float>(in);
    auto* pout = device_ptr_as<float>(out);
    temperature_launch(pin, pout, n, t, stream_handle(stream));
}
void py_add_launch(const py::int_& a, const py::int_& b, const py::int_& out, std::int64_t n, std::uint64_t stream) {
    binary_launch_form<float>(add_launch, a, b, out, n, stream);
}
void py_mul_launch(const py::int_& a, const py::int_& b, const py::int_& out, std::int64_t n, std::uint64_t stream) {
    binary_launch_form<float>(mul_launch, a, b, out, n, stream);
}
void py_swiglu_launch(const py::int_& gate, const py::int_& up, const py::int_& out, std::int64_t n,
                      std::uint64_t stream) {
    binary_launch_form<float>(swiglu_launch, gate, up, out, n, stream);
}

void py_silu_launch_bf16(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream) {
    // The bf16 launch forms cover the six activations plus add, mul and swiglu; axpy and
    // temperature have float32 launch forms only. Addresses are read as __nv_bfloat16.
    unary_launch_form<__nv_bfloat16>(silu_launch_bf16, in, out, n, stream);
}
void py_gelu_launch_bf16(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream) {
    unary_launch_form<__nv_bfloat16>(gelu_launch_bf16, in, out, n, stream);
}
void py_gelu_tanh_launch_bf16(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream) {
    unary_launch_form<__nv_bfloat16>(gelu_tanh_launch_bf16, in, out, n, stream);
}
void py_relu_launch_bf16(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream) {
    unary_launch_form<__nv_bfloat16>(relu_launch_bf16, in, out, n, stream);
}
void py_tanh_launch_bf16(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream) {
    unary_launch_form<__nv_bfloat16>(tanh_launch_bf16, in, out, n, stream);
}
void py_sigmoid_launch_bf16(const py::int_& in, const py::int_& out, std::int64_t n, std::uint64_t stream) {
    unary_launch_form<__nv_bfloat16>(sigmoid_launch_bf16, in, out, n, stream);
}
void py_add_launch_bf16(const py::int_& a, const py::int_& b, const py::int_& out, std::int64_t n,
                        std::uint64_t stream) {
    // All three addresses are read as __nv_bfloat16, and n counts elements, not bytes.
    binary_launch_form<__nv_bfloat16>(add_launch_bf16, a, b, out, n, stream);
}
void py_mul_launch_bf16(const py::int_& a, const py::int_& b, const py::int_& out, std::int64_t n,
                        std::uint64_t stream) {
    binary_launch_form<__nv_bfloat16>(mul_launch_bf16, a, b, out, n, stream);
}
void py_swiglu_launch_bf16(const py::int_& gate, const py::int_& up, const py::int_& out, std::int64_t n,
                           std::uint64_t stream) {
    binary_launch_form<__nv_bfloat16>(swiglu_launch_bf16, gate, up, out, n, stream);
}

}  // namespace kalporin
