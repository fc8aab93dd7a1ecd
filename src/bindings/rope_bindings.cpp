// Python bodies of rotary position embedding: CPU references, staged form and the launchers.
#include "rope_bindings.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "kalporin/kalporin.h"
#include "kalporin/rope.h"

namespace kalporin {

namespace {

// What the CPU and staged forms check before anything is computed, in this order; k is
// looked at last. The 64-bit pos_offset comes back as the int the computing functions take.
struct RopeArgs {
    int seq = 0;
    int dim = 0;
    int pos_offset = 0;
    bool has_k = false;
    FloatArray k;
};

RopeArgs checked_rope_args(const FloatArray& q, const py::object& k, std::int64_t pos_offset) {
    if (q.ndim() != 2) throw std::invalid_argument("q must be 2-D [seq, dim]");
    RopeArgs args;
    const py::ssize_t seq = q.shape(0);
    const py::ssize_t dim = q.shape(1);
    if (dim % 2 != 0) throw std::invalid_argument("dim must be even (RoPE pairs elements)");
    if (pos_offset < 0) throw std::invalid_argument("pos_offset must be >= 0");
    // Positions are 32-bit: an offset that would put a row past 2^31 - 1 is refused rather
    // than cut to its low 32 bits (which would rotate by unrelated angles).
    if (pos_offset > kRopePositionLimit - seq) throw std::invalid_argument("pos_offset + seq must be <= 2^31");
    if (!k.is_none()) {
        args.k = FloatArray(k);
        if (!same_shape(args.k, q)) throw std::invalid_argument("k must have the same shape as q");
        args.has_k = true;
    }
    args.seq = static_cast<int>(seq);
    args.dim = static_cast<int>(dim);
    // With no rows the offset names no position; only then can it be 2^31 itself.
    args.pos_offset = static_cast<int>(std::min<std::int64_t>(pos_offset, INT_MAX));
    return args;
}

// Rotates one [seq, dim] array on the GPU: upload, launch on stream 0, read back, synchronise.
// The buffers are released before the caller starts on its next array.
FloatArray run_rope_staged(const FloatArray& a, int seq, int dim, bool neox, float theta, int pos_offset) {
    FloatArray out(shape_of(a));
    if (static_cast<long long>(seq) * dim == 0) return out;
    const std::size_t bytes = static_cast<std::size_t>(seq) * static_cast<std::size_t>(dim) * sizeof(float);
    DeviceBuffer din(bytes);
    DeviceBuffer dout(bytes);
    copy_to_device(din.ptr, a.data(), bytes);
    if (neox) {
        rope_neox_launch(din.as<float>(), dout.as<float>(), seq, dim, theta, pos_offset, 0);
    } else {
        rope_launch(din.as<float>(), dout.as<float>(), seq, dim, theta, pos_offset, 0);
    }
    copy_to_host(out.mutable_data(), dout.ptr, bytes);
    check_cuda_sync("rope kernel");
    return out;
}

}  // namespace

py::tuple py_rope_cpu(bool neox, const FloatArray& q, const py::object& k, double theta, std::int64_t pos_offset) {
    const RopeArgs args = checked_rope_args(q, k, pos_offset);
    const std::vector<float> k_values = args.has_k ? to_float_vector(args.k) : std::vector<float>();
    const auto rope = neox ? &rope_neox_cpu : &rope_cpu;
    const auto [q_out, k_out] = rope(to_float_vector(q), args.has_k ? &k_values : nullptr, args.seq, args.dim,
                                     static_cast<float>(theta), args.pos_offset);
    py::object k_result = py::none();
    if (args.has_k) k_result = to_float_array(k_out, shape_of(q));
    FloatArray q_result = to_float_array(q_out, shape_of(q));
    return py::make_tuple(q_result, k_result);
}

py::tuple py_rope(bool neox, const FloatArray& q, const py::object& k, double theta, std::int64_t pos_offset) {
    const RopeArgs args = checked_rope_args(q, k, pos_offset);
    const float theta_f = static_cast<float>(theta);
    py::object k_result = py::none();
    if (args.has_k) k_result = run_rope_staged(args.k, args.seq, args.dim, neox, theta_f, args.pos_offset);
    FloatArray q_result = run_rope_staged(q, args.seq, args.dim, neox, theta_f, args.pos_offset);
    return py::make_tuple(q_result, k_result);
}

void py_rope_launch(bool neox, const py::int_& in, const py::int_& out, int seq, int dim, double theta,
                    int pos_offset, std::uint64_t stream) {
    const auto* pin = device_ptr_as<const float>(in);
    auto* pout = device_ptr_as<float>(out);
    const auto s = stream_handle(stream);
    if (neox) {
        rope_neox_launch(pin, pout, seq, dim, static_cast<float>(theta), pos_offset, s);
    } else {
        rope_launch(pin, pout, seq, dim, static_cast<float>(theta), pos_offset, s);
    }
}

void py_rope_launch_bf16(const py::int_& in, const py::int_& out, int seq, int dim, double theta, int pos_offset,
                         std::uint64_t stream) {
    rope_launch_bf16(device_ptr_as<const __nv_bfloat16>(in), device_ptr_as<__nv_bfloat16>(out), seq, dim,
                     static_cast<float>(theta), pos_offset, stream_handle(stream));
}

void py_rope_neox_launch_bf16(const py::int_& in, const py::int_& out, int seq, int dim, double theta,
                              int pos_offset, std::uint64_t stream) {
    rope_neox_launch_bf16(device_ptr_as<const __nv_bfloat16>(in), device_ptr_as<__nv_bfloat16>(out), seq, dim,
                          static_cast<float>(theta), pos_offset, stream_handle(stream));
}

}  // namespace kalporin
