// Python bodies of token selection: CPU references, staged forms and raw launchers.
#include "topk_bindings.h"

#include <stdexcept>
#include <vector>

#include "kalporin/kalporin.h"
#include "kalporin/topk.h"
#include "sampling_args.h"

namespace kalporin {

namespace {

// The message is passed in so that each operation keeps its own error text.
void require_1d(const py::array& a, const char* message) {
    if (a.ndim() != 1) throw std::invalid_argument(message);
}

// A Python sequence of ids, element by element as pybind11 converts an int64 argument.
std::vector<long long> to_id_vector(const py::sequence& token_ids) {
    const std::size_t m = token_ids.size();
    std::vector<long long> ids;
    ids.reserve(m);
    for (std::size_t i = 0; i < m; ++i) ids.push_back(py::cast<long long>(token_ids[i]));
    return ids;
}

py::tuple values_and_indices(const TopkResult& r) {
    // The values are shaped as a 1-D array of r.values' length.
    Int64Array indices = to_int64_array(r.indices);
    FloatArray values = to_float_array(r.values, {static_cast<py::ssize_t>(r.values.size())});
    return py::make_tuple(values, indices);
}

}  // namespace

// Only the dimension is checked; an empty x goes to argmax_cpu as given.
long long py_argmax_cpu(const FloatArray& x) {
    require_1d(x, "argmax expects 1-D input");
    return argmax_cpu(to_float_vector(x));
}

long long py_argmax(const FloatArray& x) {
    require_1d(x, "argmax expects 1-D input");
    const auto n = static_cast<int>(x.shape(0));
    // Unlike the CPU form, empty input is rejected here before any device work.
    if (n == 0) throw std::invalid_argument("argmax of empty input");
    DeviceBuffer dx(sizeof(float) * static_cast<std::size_t>(n));
    // A single int slot receives the index the kernel writes; it is copied back before the
    // synchronisation.
    DeviceBuffer dout(sizeof(int));
    copy_to_device(dx.ptr, x.data(), sizeof(float) * static_cast<std::size_t>(n));
    argmax_launch(dx.as<const float>(), n, dout.as<int>(), 0);
    int index = 0;
    copy_to_host(&index, dout.ptr, sizeof(int));
    check_cuda_sync("argmax kernel");
    return index;
}

py::tuple py_topk_cpu(const FloatArray& x, int k) {
    require_1d(x, "topk expects 1-D input");
    // The comparison is done in long long against shape(0); with n = 5, k may be anything from 0
    // to 5, and both ends are allowed.
    if (k < 0 || static_cast<long long>(k) > static_cast<long long>(x.shape(0))) {
        throw std::invalid_argument("k must be in [0, n]");
    }
    return values_and_indices(topk_cpu(to_float_vector(x), k));
}

py::tuple py_topk(const FloatArray& x, int k) {
    require_1d(x, "topk expects 1-D input");
    const auto n = static_cast<int>(x.shape(0));
    if (k < 0 || k > n) throw std::invalid_argument("k must be in [0, n]");
    // The outputs are allocated first, so k = 0 returns two length-0 arrays with no device work.
    FloatArray values(std::vector<py::ssize_t>{k});
    Int64Array indices(std::vector<py::ssize_t>{k});
    if (k == 0) return py::make_tuple(values, indices);
    DeviceBuffer dx(sizeof(float) * static_cast<std::size_t>(n));
    DeviceBuffer dvals(sizeof(float) * static_cast<std::size_t>(k));
    DeviceBuffer didxs(sizeof(long long) * static_cast<std::size_t>(k));
    copy_to_device(dx.ptr, x.data(), sizeof(float) * static_cast<std::size_t>(n));
    topk_launch(dx.as<const float>(), dvals.as<float>(), didxs.as<long long>(), n, k, 0);
    copy_to_host(values.mutable_data(), dvals.ptr, sizeof(float) * static_cast<std::size_t>(k));
    copy_to_host(indices.mutable_data(), didxs.ptr, sizeof(long long) * static_cast<std::size_t>(k));
    check_cuda_sync("topk kernel");
    return py::make_tuple(values, indices);
}

py::tuple py_topp_cpu(const FloatArray& probs, double p) {
    // p is checked before the dimension, the opposite of the samplers' order.
    check_unit_interval("p", p);
    require_1d(probs, "topp expects 1-D input");
    return values_and_indices(topp_cpu(to_float_vector(probs), static_cast<float>(p)));
}

py::tuple py_topp(const FloatArray& probs, double p) {
    check_unit_interval("p", p);
    require_1d(probs, "topp expects 1-D input");
    const auto n = static_cast<int>(probs.shape(0));
    // Empty probs give two empty arrays without touching the device, but only after p has passed
    // its check.
    if (n == 0) return py::make_tuple(FloatArray(std::vector<py::ssize_t>{0}), Int64Array(std::vector<py::ssize_t>{0}));
    // A p that is positive in float64 but 0 in float32 would leave the device count unwritten.
    const auto p32 = static_cast<float>(p);
    check_unit_interval("p", p32);
    const std::size_t un = static_cast<std::size_t>(n);
    DeviceBuffer dx(sizeof(float) * un);
    // The output buffers hold n entries because the kept count is known only after the kernel
    // runs.
    DeviceBuffer dvals(sizeof(float) * un);
    DeviceBuffer didxs(sizeof(long long) * un);
    DeviceBuffer dcount(sizeof(int));
    copy_to_device(dx.ptr, probs.data(), sizeof(float) * un);
    topp_select_launch(dx.as<const float>(), dvals.as<float>(), didxs.as<long long>(), n, p32, dcount.as<int>(), 0);
    int count = 0;
    // The count decides the size of the result arrays, so it is copied back first.
    copy_to_host(&count, dcount.ptr, sizeof(int));
    check_cuda_sync("topp kernels");
    FloatArray values(std::vector<py::ssize_t>{count});
    Int64Array indices(std::vector<py::ssize_t>{count});
    // A count of zero skips the copies and leaves two empty arrays.
    if (count > 0) {
        copy_to_host(values.mutable_data(), dvals.ptr, sizeof(float) * static_cast<std::size_t>(count));
        copy_to_host(indices.mutable_data(), didxs.ptr, sizeof(long long) * static_cast<std::size_t>(count));
    }
    return py::make_tuple(values, indices);
}

void py_topk_launch(const py::int_& x, const py::int_& vals, const py::int_& idxs, int n, int k,
                    std::uint64_t stream) {
    // The launchers pass the addresses, the counts and the stream on as given.
    const auto* px = device_ptr_as<const float>(x);
    auto* pvals = device_ptr_as<float>(vals);
    auto* pidxs = device_ptr_as<long long>(idxs);
    topk_launch(px, pvals, pidxs, n, k, stream_handle(stream));
}

void py_topp_select_launch(const py::int_& x, const py::int_& vals, const py::int_& idxs, int n, double p,
                           const py::int_& count, std::uint64_t stream) {
    const auto* px = device_ptr_as<const float>(x);
    auto* pvals = device_ptr_as<float>(vals);
    auto* pidxs = device_ptr_as<long long>(idxs);
    auto* pcount = device_ptr_as<int>(count);
    // p is narrowed to float here without a range check.
    topp_select_launch(px, pvals, pidxs, n, static_cast<float>(p), pcount, stream_handle(stream));
}

void py_argmax_launch(const py::int_& x, const py::int_& out, int n, std::uint64_t stream) {
    const auto* px = device_ptr_as<const float>(x);
    auto* pout = device_ptr_as<int>(out);
    argmax_launch(px, n, pout, stream_handle(stream));
}

FloatArray py_repetition_penalty_cpu(const FloatArray& logits, const py::sequence& token_ids, double penalty) {
    // The CPU form checks the dimension and penalty, then passes the converted ids to
    // repetition_penalty_cpu.
    require_1d(logits, "logits must be 1-D");
    check_penalty(penalty);
    const std::vector<long long> ids = to_id_vector(token_ids);
    const std::vector<float> out = repetition_penalty_cpu(to_float_vector(logits), ids, static_cast<float>(penalty));
    return to_float_array(out, shape_of(logits));
}

FloatArray py_repetition_penalty(const FloatArray& logits, const py::sequence& token_ids, double penalty) {
    require_1d(logits, "logits must be 1-D");
    check_penalty(penalty);
    const std::vector<long long> ids = to_id_vector(token_ids);
    const auto length = static_cast<long long>(logits.size());
    // For a 1-D array, size() equals its length; with a length of 4, the ids 0 to 3 pass and 4
    // raises.
    for (long long id : ids) {
        if (id < 0 || id >= length) throw std::invalid_argument("token id out of range");
    }
    const auto n = static_cast<int>(logits.shape(0));
    FloatArray out(std::vector<py::ssize_t>{n});
    // Any id fails the range check when n = 0, so this return is reached only with no ids.
    if (n == 0) return out;
    const auto m = static_cast<int>(ids.size());
    const std::size_t logit_bytes = sizeof(float) * static_cast<std::size_t>(n);
    const std::size_t id_bytes = sizeof(long long) * ids.size();
    DeviceBuffer dlogits(logit_bytes);
    DeviceBuffer dids(id_bytes);
    DeviceBuffer dout(logit_bytes);
    copy_to_device(dlogits.ptr, logits.data(), logit_bytes);
    // When there are no ids, dids is a zero-byte buffer and the launcher gets m = 0.
    if (id_bytes != 0) copy_to_device(dids.ptr, ids.data(), id_bytes);
    repetition_penalty_launch(dlogits.as<const float>(), dids.as<const long long>(), n, m, dout.as<float>(),
                              static_cast<float>(penalty), 0);
    // The result is copied back before the synchronisation that reports kernel errors.
    copy_to_host(out.mutable_data(), dout.ptr, logit_bytes);
    check_cuda_sync("repetition_penalty kernel");
    return out;
}

void py_repetition_penalty_launch(const py::int_& logits, const py::int_& token_ids, const py::int_& out, int n,
                                  int m, float penalty, std::uint64_t stream) {
    const auto* plogits = device_ptr_as<const float>(logits);
    const auto* pids = device_ptr_as<const long long>(token_ids);
    auto* pout = device_ptr_as<float>(out);
    // The penalty already arrives as a float, and the launcher runs on the caller's stream.
    repetition_penalty_launch(plogits, pids, n, m, pout, penalty, stream_handle(stream));
}

}  // namespace kalporin
