// Python bodies of the int8 GEMM: CPU references, staged forms and raw launchers.
#include "qgemm_bindings.h"

#include <stdexcept>
#include <vector>

#include "kalporin/kalporin.h"
#include "kalporin/qgemm.h"

namespace kalporin {

namespace {

// The shapes of a and b are free; their element counts must match exactly (the references
// themselves would accept longer vectors).
void check_operand_counts(const Int8Array& a, const Int8Array& b, int m, int n, int k) {
    if (a.size() != static_cast<long long>(m) * k || b.size() != static_cast<long long>(k) * n) {
        throw std::invalid_argument("qgemm operand size mismatch");
    }
}

void check_channel_count(const FloatArray& sb, int n) {
    if (sb.size() != n) throw std::invalid_argument("per-channel scale vector must have n entries");
}

std::vector<std::int8_t> to_int8_vector(const Int8Array& a) {
    const std::int8_t* data = a.data();
    return std::vector<std::int8_t>(data, data + a.size());
}

std::vector<py::ssize_t> result_shape(int m, int n) { return {m, n}; }

// The staged flow shared by both scalings: upload a and b, allocate the result, launch when it
// has elements, copy back and synchronise, in every case (no early return for an empty
// result). The buffers are freed on every way out.
template <class Launch>
FloatArray run_staged(const Int8Array& a, const Int8Array& b, int m, int n, const char* sync_name, Launch&& launch) {
    const auto a_bytes = static_cast<std::size_t>(a.size());
    DeviceBuffer da(a_bytes);
    if (a_bytes != 0) copy_to_device(da.ptr, a.data(), a_bytes);
    const auto b_bytes = static_cast<std::size_t>(b.size());
    DeviceBuffer db(b_bytes);
    if (b_bytes != 0) copy_to_device(db.ptr, b.data(), b_bytes);
    const std::size_t y_bytes = sizeof(float) * static_cast<std::size_t>(m) * static_cast<std::size_t>(n);
    DeviceBuffer dy(y_bytes);
    if (m > 0 && n > 0) launch(da.as<const std::int8_t>(), db.as<const std::int8_t>(), dy.as<float>());
    FloatArray out(result_shape(m, n));
    if (y_bytes != 0) copy_to_host(out.mutable_data(), dy.ptr, y_bytes);
    check_cuda_sync(sync_name);
    return out;
}

}  // namespace

FloatArray py_qgemm_cpu(const Int8Array& a, const Int8Array& b, int m, int n, int k, float sa, float sb) {
    check_operand_counts(a, b, m, n, k);
    const std::vector<float> c = qgemm_cpu(to_int8_vector(a), to_int8_vector(b), m, n, k, sa, sb);
    return to_float_array(c, result_shape(m, n));
}

FloatArray py_qgemm(const Int8Array& a, const Int8Array& b, int m, int n, int k, float sa, float sb) {
    check_operand_counts(a, b, m, n, k);
    check_qgemm_dims(m, n, k);  // the bound, and a negative m or n (possible with k <= 0) up front
    return run_staged(a, b, m, n, "qgemm kernel", [&](const std::int8_t* da, const std::int8_t* db, float* dy) {
        qgemm_launch(da, db, dy, m, n, k, sa, sb, 0);
    });
}

void py_qgemm_launch(const py::int_& a, const py::int_& b, const py::int_& y, int m, int n, int k, float sa, float sb,
                     std::uint64_t stream) {
    const auto* pa = device_ptr_as<const std::int8_t>(a);
    const auto* pb = device_ptr_as<const std::int8_t>(b);
    auto* py_ = device_ptr_as<float>(y);
    qgemm_launch(pa, pb, py_, m, n, k, sa, sb, stream_handle(stream));
}

FloatArray py_qgemm_perchannel_cpu(const Int8Array& a, const Int8Array& b, const FloatArray& sb, int m, int n, int k,
                                   float sa) {
    check_operand_counts(a, b, m, n, k);
    check_channel_count(sb, n);
    const std::vector<float> c = qgemm_perchannel_cpu(to_int8_vector(a), to_int8_vector(b), to_float_vector(sb), m,
                                                      n, k, sa);
    return to_float_array(c, result_shape(m, n));
}

FloatArray py_qgemm_perchannel(const Int8Array& a, const Int8Array& b, const FloatArray& sb, int m, int n, int k,
                               float sa) {
    check_channel_count(sb, n);
    const auto sb_bytes = sizeof(float) * static_cast<std::size_t>(sb.size());
    DeviceBuffer dsb(sb_bytes);
    if (sb_bytes != 0) copy_to_device(dsb.ptr, sb.data(), sb_bytes);
    check_operand_counts(a, b, m, n, k);
    check_qgemm_dims(m, n, k);
    return run_staged(a, b, m, n, "qgemm per-channel kernel",
                      [&](const std::int8_t* da, const std::int8_t* db, float* dy) {
                          qgemm_perchannel_launch(da, db, dsb.as<const float>(), dy, m, n, k, sa, 0);
                      });
}

void py_qgemm_perchannel_launch(const py::int_& a, const py::int_& b, const py::int_& sb, const py::int_& y, int m,
                                int n, int k, float sa, std::uint64_t stream) {
    const auto* pa = device_ptr_as<const std::int8_t>(a);
    const auto* pb = device_ptr_as<const std::int8_t>(b);
    const auto* psb = device_ptr_as<const float>(sb);
    auto* py_ = device_ptr_as<float>(y);
    qgemm_perchannel_launch(pa, pb, psb, py_, m, n, k, sa, stream_handle(stream));
}

}  // namespace kalporin
