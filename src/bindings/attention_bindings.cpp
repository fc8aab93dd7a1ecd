// Python bodies of decode attention over a contiguous cache. The bindings check element counts
// only (any shape with the right count is read in row-major order); the shape rules are the
// reference's or the launcher's.
#include "attention_bindings.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "kalporin/attention.h"
#include "kalporin/kalporin.h"

namespace kalporin {

namespace {

void check_count(py::ssize_t count, long long expected) {
    if (count != expected) throw std::invalid_argument("attention operand size mismatch");
}

// q [batch, hq, dim], k and v [batch, hkv, t_seq, dim], in that order.
void check_decode_counts(const FloatArray& q, const FloatArray& k, const FloatArray& v, int batch, int hq, int hkv,
                         int t_seq, int dim) {
    check_count(q.size(), checked_count({batch, hq, dim}));
    const long long kv_count = checked_count({batch, hkv, t_seq, dim});
    check_count(k.size(), kv_count);
    check_count(v.size(), kv_count);
}

// None, or `lens` converted to int32 (NumPy's own error when it cannot be) with batch entries.
std::optional<Int32Array> checked_lens(const py::object& lens, int batch) {
    if (lens.is_none()) return std::nullopt;
    Int32Array converted(lens);
    if (converted.size() != batch) throw std::invalid_argument("lens must have batch entries");
    return converted;
}

std::vector<std::int32_t> to_int32_vector(const Int32Array& a) {
    const std::int32_t* data = a.data();
    return std::vector<std::int32_t>(data, data + a.size());
}

std::vector<py::ssize_t> decode_result_shape(int batch, int hq, int dim) { return {batch, hq, dim}; }

template <class T, class Launch>
void launch_decode(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens,
                   const py::int_& out, Launch&& launch) {
    const auto* pl = optional_device_ptr_as<const int>(lens);
    auto* po = device_ptr_as<T>(out);
    const auto* pv = device_ptr_as<const T>(v);
    const auto* pk = device_ptr_as<const T>(k);
    const auto* pq = device_ptr_as<const T>(q);
    launch(pq, pk, pv, pl, po);
}

}  // namespace

FloatArray py_attention_decode_cpu(const FloatArray& q, const FloatArray& k, const FloatArray& v,
                                   const py::object& lens, int batch, int hq, int hkv, int t_seq, int dim) {
    check_decode_counts(q, k, v, batch, hq, hkv, t_seq, dim);
    const std::optional<Int32Array> l = checked_lens(lens, batch);
    std::vector<std::int32_t> lens_values;
    if (l) lens_values = to_int32_vector(*l);
    const std::vector<float> out = attention_decode_cpu(to_float_vector(q), to_float_vector(k), to_float_vector(v),
                                                        l ? &lens_values : nullptr, batch, hq, hkv, t_seq, dim);
    return to_float_array(out, decode_result_shape(batch, hq, dim));
}

FloatArray py_attention_decode(const FloatArray& q, const FloatArray& k, const FloatArray& v, const py::object& lens,
                               int batch, int hq, int hkv, int t_seq, int dim) {
    check_decode_counts(q, k, v, batch, hq, hkv, t_seq, dim);
    const std::optional<Int32Array> l = checked_lens(lens, batch);
    if (l) {
        for (py::ssize_t b = 0; b < l->size(); ++b) {
            const std::int32_t n = l->data()[b];
            if (n < 0 || n > t_seq) throw std::invalid_argument("lens entries must be within [0, cache rows]");
        }
    }
    FloatArray out(decode_result_shape(batch, hq, dim));
    if (out.size() == 0) return out;

    const DeviceCopy dq(q), dk(k), dv(v);
    const DeviceCopy dlens(l ? *l : Int32Array());
    DeviceBuffer dout(static_cast<std::size_t>(out.nbytes()));
    attention_decode_launch(dq.as<const float>(), dk.as<const float>(), dv.as<const float>(), dlens.as<const int>(),
                            dout.as<float>(), batch, hq, hkv, t_seq, dim, 0);
    copy_to_host(out.mutable_data(), dout.ptr, static_cast<std::size_t>(out.nbytes()));
    check_cuda_sync("attention decode kernel");
    return out;
}

void py_attention_decode_launch(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens,
                                const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim,
                                std::uint64_t stream) {
    launch_decode<float>(q, k, v, lens, out, [&](auto pq, auto pk, auto pv, auto pl, auto po) {
        attention_decode_launch(pq, pk, pv, pl, po, batch, hq, hkv, t_seq, dim, stream_handle(stream));
    });
}

void py_attention_decode_launch_bf16(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens,
                                     const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim,
                                     std::uint64_t stream) {
    launch_decode<__nv_bfloat16>(q, k, v, lens, out, [&](auto pq, auto pk, auto pv, auto pl, auto po) {
        attention_decode_launch_bf16(pq, pk, pv, pl, po, batch, hq, hkv, t_seq, dim, stream_handle(stream));
    });
}

void py_attention_decode_launch_fp16(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens,
                                     const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim,
                                     std::uint64_t stream) {
    launch_decode<__half>(q, k, v, lens, out, [&](auto pq, auto pk, auto pv, auto pl, auto po) {
        attention_decode_launch_fp16(pq, pk, pv, pl, po, batch, hq, hkv, t_seq, dim, stream_handle(stream));
    });
}

}  // namespace kalporin
