// Python bodies of seeded sampling: checks in each form's order, then the CPU entry, the staged
// upload with the launcher on stream 0, or the launcher on the caller's stream.
#include "sampling_bindings.h"

#include <stdexcept>
#include <vector>

#include "kalporin/kalporin.h"
#include "kalporin/sampling.h"
#include "sampling_args.h"

namespace kalporin {

namespace {

// Later code reads shape(0) as the row length, so an array that is not 1-D is rejected rather than
// being read by its first extent.
void require_1d_logits(const FloatArray& logits) {
    if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
}

// Only the lower bound is checked, so k = 0 fails while a k larger than the row length reaches the
// sampler unchanged.
void require_k(int k) {
    if (k < 1) throw std::invalid_argument("k must be >= 1");
}

// Used only by the launch forms, where rows is a bare int with no array to check it against; rows
// = 0 passes.
void require_rows(int rows) {
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
}

// Takes long long so it accepts both an array extent and an int n; a negative n fails with the
// same text as zero.
void require_nonempty(long long n) {
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
}

// The staged single-row flow: upload the row, run the launcher on stream 0, synchronise.
template <class Launch>
long long staged_row(const FloatArray& logits, const char* sync_text, Launch&& launch) {
    // The callers have already checked that logits is 1-D and non-empty, so n is at least 1 and
    // bytes is positive (n = 3 gives 12 bytes).
    const auto n = static_cast<int>(logits.shape(0));
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(n);
    // dx lives until the return, so the synchronisation below runs before the device buffer is
    // released.
    DeviceBuffer dx(bytes);
    copy_to_device(dx.ptr, logits.data(), bytes);
    // The launcher receives the uploaded row and n; the sampler's parameters come from the
    // lambda's captures, and stream 0 is chosen there.
    const long long token = launch(dx.as<const float>(), n);
    // sync_text names the kernel in any error raised after the launch.
    check_cuda_sync(sync_text);
    return token;
}

// The batched CPU flow after the checks: seeds and logits copied to host vectors.
template <class Entry>
Int64Array batched_cpu(const FloatArray& logits, const Int64Array& seeds, Entry&& entry) {
    // The seeds are converted before the logits, so the entry gets the float vector as a temporary
    // that lives for the whole call.
    const std::vector<long long> seed_vector = to_int64_vector(seeds);
    return to_int64_array(entry(to_float_vector(logits), seed_vector));
}

// The staged batched flow after the checks: nothing on the device for rows = 0; else the
// matrix uploaded, the entry run on stream 0 (its host vectors live inside `launch`), then the
// synchronisation.
template <class Launch>
Int64Array staged_batch(const FloatArray& logits, int rows, int n, const char* sync_text, Launch&& launch) {
    // The checks have already passed (rows >= 0, n > 0, logits shaped [rows, n]), so a [0, n]
    // batch returns an empty array with no allocation or launch.
    if (rows == 0) return to_int64_array({});
    // The product is taken in size_t so that a large rows * n does not overflow int; for example,
    // rows = 2 and n = 3 give 24 bytes.
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(rows) * static_cast<std::size_t>(n);
    DeviceBuffer dx(bytes);
    copy_to_device(dx.ptr, logits.data(), bytes);
    // The lambda builds its host vectors (seeds and, for decode, ids and offs) and calls the
    // launcher on stream 0, which returns the tokens as a host vector.
    const std::vector<long long> tokens = launch(dx.as<const float>());
    check_cuda_sync(sync_text);
    return to_int64_array(tokens);
}

// The batched launch flow after the checks: the seeds copied to a host vector, the logits
// address read, then the entry on the caller's stream.
template <class Entry>
Int64Array launched_batch(const py::int_& logits, const Int64Array& seeds, Entry&& entry) {
    // The seeds are converted before the logits address is read, so a bad address raises only
    // after the seed conversion has succeeded.
    const std::vector<long long> seed_vector = to_int64_vector(seeds);
    return to_int64_array(entry(device_ptr_as<const float>(logits), seed_vector));
}

// What a batched decode step checks between the logits and t: the sampled ids, penalty, p.
void check_decode_args(const Int64Array& ids, const Int64Array& offs, int rows, int n, double penalty, double p) {
    check_sampled_ids(ids, offs, rows, n);
    check_penalty(penalty);
    check_unit_interval("p", p);
}

// The checks of a batched sampler, in order: the logits (the array's shape, or for a launch
// form, which has none, rows and n with the same texts), the sampler's parameter, t, seeds.
template <class CheckParam>
void check_batch_sampler(const FloatArray* logits, int rows, int n, CheckParam&& check_param, double t,
                         const Int64Array& seeds) {
    // A null logits marks a launch form, which has only the rows and n arguments to check.
    if (logits != nullptr) {
        check_logits(*logits, rows, n);
    } else {
        // These two calls give the same texts that check_logits gives, so the staged and launch
        // forms report a bad rows or an empty n identically.
        require_rows(rows);
        require_nonempty(n);
    }
    // The sampler-specific check runs between the logits and t, which keeps the error order the
    // same across the samplers.
    check_param();
    check_temperature(t);
    // The seeds are checked last, against rows, so they must have exactly one entry per row.
    check_seeds(seeds, rows);
}

}  // namespace

// Only the dimension is checked here; p, t and an empty row go to sample_topp_cpu as given, with p
// and t narrowed to float.
long long py_sample_topp_cpu(const FloatArray& logits, double p, double t, std::uint64_t seed) {
    require_1d_logits(logits);
    return sample_topp_cpu(to_float_vector(logits), static_cast<float>(p), static_cast<float>(t), seed);
}

// As in the top-p CPU form, only the dimension is checked before sample_topk_cpu is called.
long long py_sample_topk_cpu(const FloatArray& logits, int k, double t, std::uint64_t seed) {
    require_1d_logits(logits);
    return sample_topk_cpu(to_float_vector(logits), k, static_cast<float>(t), seed);
}

// As in the other CPU forms, only the dimension is checked before sample_minp_cpu is called.
long long py_sample_minp_cpu(const FloatArray& logits, double min_p, double t, std::uint64_t seed) {
    require_1d_logits(logits);
    return sample_minp_cpu(to_float_vector(logits), static_cast<float>(min_p), static_cast<float>(t), seed);
}

// Checks run in the order dimension, p, t, emptiness, so an empty row with a bad p reports p
// first.
long long py_sample_topp(const FloatArray& logits, double p, double t, std::uint64_t seed) {
    require_1d_logits(logits);
    check_unit_interval("p", p);
    check_temperature(t);
    require_nonempty(logits.shape(0));
    // staged_row uploads the row, runs the lambda's launch on stream 0 and synchronises, reporting
    // errors as "sample kernel".
    return staged_row(logits, "sample kernel", [&](const float* x, int n) {
        return sample_topp_launch(x, n, static_cast<float>(p), static_cast<float>(t), seed, 0);
    });
}

// Same flow as py_sample_topp, with k checked by require_k in the place of p.
long long py_sample_topk(const FloatArray& logits, int k, double t, std::uint64_t seed) {
    require_1d_logits(logits);
    require_k(k);
    check_temperature(t);
    require_nonempty(logits.shape(0));
    return staged_row(logits, "sample topk kernel", [&](const float* x, int n) {
        return sample_topk_launch(x, n, k, static_cast<float>(t), seed, 0);
    });
}

// Same flow as py_sample_topp, with min_p checked on (0, 1] under its own name.
long long py_sample_minp(const FloatArray& logits, double min_p, double t, std::uint64_t seed) {
    require_1d_logits(logits);
    check_unit_interval("min_p", min_p);
    check_temperature(t);
    require_nonempty(logits.shape(0));
    return staged_row(logits, "sample minp kernel", [&](const float* x, int n) {
        return sample_minp_launch(x, n, static_cast<float>(min_p), static_cast<float>(t), seed, 0);
    });
}

// With no array to inspect, emptiness comes first; the logits address is read only after every
// check has passed, and the launcher runs on the caller's stream.
long long py_sample_topp_launch(const py::int_& logits, int n, double p, double t, std::uint64_t seed,
                                std::uint64_t stream) {
    require_nonempty(n);
    check_unit_interval("p", p);
    check_temperature(t);
    const auto* x = device_ptr_as<const float>(logits);
    return sample_topp_launch(x, n, static_cast<float>(p), static_cast<float>(t), seed, stream_handle(stream));
}

// Same order as the top-p launch form: n, then k, then t, then the address.
long long py_sample_topk_launch(const py::int_& x, int n, int k, double t, std::uint64_t seed, std::uint64_t stream) {
    require_nonempty(n);
    require_k(k);
    check_temperature(t);
    const auto* px = device_ptr_as<const float>(x);
    return sample_topk_launch(px, n, k, static_cast<float>(t), seed, stream_handle(stream));
}

// Same order as the top-p launch form, with min_p in the place of p.
long long py_sample_minp_launch(const py::int_& x, int n, double min_p, double t, std::uint64_t seed,
                                std::uint64_t stream) {
    require_nonempty(n);
    check_unit_interval("min_p", min_p);
    check_temperature(t);
    const auto* px = device_ptr_as<const float>(x);
    return sample_minp_launch(px, n, static_cast<float>(min_p), static_cast<float>(t), seed, stream_handle(stream));
}

// Decode has its own emptiness text, and it checks each sampled id against n before anything is
// uploaded.
long long py_decode_step(const FloatArray& logits, const Int64Array& sampled_ids, double penalty, double p, double t,
                         std::uint64_t seed) {
    require_1d_logits(logits);
    const auto n = static_cast<int>(logits.shape(0));
    if (n == 0) throw std::invalid_argument("decode_step of empty logits");
    // The ids are walked flat over size(), so ids of any dimensionality are read in storage order.
    const std::int64_t* ids = sampled_ids.data();
    const auto m = static_cast<int>(sampled_ids.size());
    for (int i = 0; i < m; ++i) {
        // With n = 5, the ids 0 to 4 pass, while -1 or 5 raise before any device allocation.
        if (ids[i] < 0 || ids[i] >= n) throw std::invalid_argument("token id out of range");
    }
    const std::size_t logit_bytes = sizeof(float) * static_cast<std::size_t>(n);
    const std::size_t id_bytes = sizeof(long long) * static_cast<std::size_t>(m);
    DeviceBuffer dx(logit_bytes);
    DeviceBuffer dids(id_bytes);
    copy_to_device(dx.ptr, logits.data(), logit_bytes);
    // When there are no ids, dids is a zero-byte buffer, no copy is made, and the launcher gets it
    // together with m = 0.
    if (id_bytes != 0) copy_to_device(dids.ptr, ids, id_bytes);
    const long long token = decode_step_launch(dx.as<const float>(), dids.as<const long long>(), n, m,
                                               static_cast<float>(penalty), static_cast<float>(p),
                                               static_cast<float>(t), seed, 0);
    // Both buffers outlive this synchronisation, since they are released only when the function
    // returns.
    check_cuda_sync("decode step kernel");
    return token;
}

long long py_decode_step_launch(const py::int_& x, const py::int_& ids, int n, int m, double penalty, double p,
                                double t, std::uint64_t seed, std::uint64_t stream) {
    // The ids address is read before the logits address, and both go to the launcher with n, m and
    // the parameters as given.
    const auto* pids = device_ptr_as<const long long>(ids);
    const auto* px = device_ptr_as<const float>(x);
    return decode_step_launch(px, pids, n, m, static_cast<float>(penalty), static_cast<float>(p),
                              static_cast<float>(t), seed, stream_handle(stream));
}

Int64Array py_sample_topp_batched_cpu(const FloatArray& logits, int rows, int n, double p, double t,
                                      const Int64Array& seeds) {
    // The lambda runs the p check at the parameter's place in check_batch_sampler's order.
    check_batch_sampler(&logits, rows, n, [&] { check_unit_interval("p", p); }, t, seeds);
    return batched_cpu(logits, seeds, [&](const std::vector<float>& x, const std::vector<long long>& s) {
        return sample_topp_batched_cpu(x, rows, n, static_cast<float>(p), static_cast<float>(t), s);
    });
}

Int64Array py_sample_topk_batched_cpu(const FloatArray& logits, int rows, int n, int k, double t,
                                      const Int64Array& seeds) {
    check_batch_sampler(&logits, rows, n, [&] { require_k(k); }, t, seeds);
    return batched_cpu(logits, seeds, [&](const std::vector<float>& x, const std::vector<long long>& s) {
        return sample_topk_batched_cpu(x, rows, n, k, static_cast<float>(t), s);
    });
}

Int64Array py_sample_minp_batched_cpu(const FloatArray& logits, int rows, int n, double min_p, double t,
                                      const Int64Array& seeds) {
    check_batch_sampler(&logits, rows, n, [&] { check_unit_interval("min_p", min_p); }, t, seeds);
    return batched_cpu(logits, seeds, [&](const std::vector<float>& x, const std::vector<long long>& s) {
        return sample_minp_batched_cpu(x, rows, n, static_cast<float>(min_p), static_cast<float>(t), s);
    });
}

Int64Array py_decode_step_batched_cpu(const FloatArray& logits, int rows, int n, const Int64Array& ids,
                                      const Int64Array& offs, double penalty, double p, double t,
                                      const Int64Array& seeds) {
    // The decode checks cover the sampled ids and offsets, the penalty and p, and they run at the
    // parameter's place, before t and the seeds.
    check_batch_sampler(&logits, rows, n, [&] { check_decode_args(ids, offs, rows, n, penalty, p); }, t, seeds);
    // Offsets and ids are converted after all checks and before batched_cpu converts the seeds and
    // logits.
    const std::vector<long long> offsets = to_int64_vector(offs);
    const std::vector<long long> id_vector = to_int64_vector(ids);
    return batched_cpu(logits, seeds, [&](const std::vector<float>& x, const std::vector<long long>& s) {
        return decode_step_batched_cpu(x, rows, n, id_vector, offsets, static_cast<float>(penalty),
                                       static_cast<float>(p), static_cast<float>(t), s);
    });
}

Int64Array py_sample_topp_batched(const FloatArray& logits, int rows, int n, double p, double t,
                                  const Int64Array& seeds) {
    check_batch_sampler(&logits, rows, n, [&] { check_unit_interval("p", p); }, t, seeds);
    // The seeds are converted inside the lambda, after the logits upload and only when rows > 0.
    return staged_batch(logits, rows, n, "sample topp batched kernel", [&](const float* x) {
        return sample_topp_batched_launch(x, rows, n, static_cast<float>(p), static_cast<float>(t),
                                          to_int64_vector(seeds), 0);
    });
}

Int64Array py_sample_topk_batched(const FloatArray& logits, int rows, int n, int k, double t, const Int64Array& seeds) {
    check_batch_sampler(&logits, rows, n, [&] { require_k(k); }, t, seeds);
    return staged_batch(logits, rows, n, "sample topk batched kernel", [&](const float* x) {
        return sample_topk_batched_launch(x, rows, n, k, static_cast<float>(t), to_int64_vector(seeds), 0);
    });
}

Int64Array py_sample_minp_batched(const FloatArray& logits, int rows, int n, double min_p, double t,
                                  const Int64Array& seeds) {
    check_batch_sampler(&logits, rows, n, [&] { check_unit_interval("min_p", min_p); }, t, seeds);
    return staged_batch(logits, rows, n, "sample minp batched kernel", [&](const float* x) {
        return sample_minp_batched_launch(x, rows, n, static_cast<float>(min_p), static_cast<float>(t),
                                          to_int64_vector(seeds), 0);
    });
}

Int64Array py_sample_topp_batched_launch(const py::int_& logits, int rows, int n, double p, double t,
                                         const Int64Array& seeds, std::uint64_t stream) {
    // nullptr selects the rows and n checks, since there is no logits array.
    check_batch_sampler(nullptr, rows, n, [&] { check_unit_interval("p", p); }, t, seeds);
    return launched_batch(logits, seeds, [&](const float* x, const std::vector<long long>& s) {
        return sample_topp_batched_launch(x, rows, n, static_cast<float>(p), static_cast<float>(t), s,
                                          stream_handle(stream));
    });
}

Int64Array py_sample_topk_batched_launch(const py::int_& logits, int rows, int n, int k, double t,
                                         const Int64Array& seeds, std::uint64_t stream) {
    check_batch_sampler(nullptr, rows, n, [&] { require_k(k); }, t, seeds);
    return launched_batch(logits, seeds, [&](const float* x, const std::vector<long long>& s) {
        return sample_topk_batched_launch(x, rows, n, k, static_cast<float>(t), s, stream_handle(stream));
    });
}

Int64Array py_sample_minp_batched_launch(const py::int_& logits, int rows, int n, double min_p, double t,
                                         const Int64Array& seeds, std::uint64_t stream) {
    check_batch_sampler(nullptr, rows, n, [&] { check_unit_interval("min_p", min_p); }, t, seeds);
    return launched_batch(logits, seeds, [&](const float* x, const std::vector<long long>& s) {
        return sample_minp_batched_launch(x, rows, n, static_cast<float>(min_p), static_cast<float>(t), s,
                                          stream_handle(stream));
    });
}

Int64Array py_decode_step_batched(const FloatArray& logits, int rows, int n, const Int64Array& ids,
                                  const Int64Array& offs, double penalty, double p, double t, const Int64Array& seeds) {
    check_batch_sampler(&logits, rows, n, [&] { check_decode_args(ids, offs, rows, n, penalty, p); }, t, seeds);
    // The ids, offsets and seeds become host vectors inside the lambda, after the matrix has been
    // uploaded.
    return staged_batch(logits, rows, n, "decode step batched kernel", [&](const float* x) {
        return decode_step_batched_launch(x, rows, n, to_int64_vector(ids), to_int64_vector(offs),
                                          static_cast<float>(penalty), static_cast<float>(p), static_cast<float>(t),
                                          to_int64_vector(seeds), 0);
    });
}

Int64Array py_decode_step_batched_launch(const py::int_& logits, int rows, int n, const Int64Array& ids,
                                         const Int64Array& offs, double penalty, double p, double t,
                                         const Int64Array& seeds, std::uint64_t stream) {
    check_batch_sampler(nullptr, rows, n, [&] { check_decode_args(ids, offs, rows, n, penalty, p); }, t, seeds);
    // The vectors are built outside the lambda so that they stay alive for the launcher call on
    // the caller's stream.
    const std::vector<long long> offsets = to_int64_vector(offs);
    const std::vector<long long> id_vector = to_int64_vector(ids);
    return launched_batch(logits, seeds, [&](const float* x, const std::vector<long long>& s) {
        return decode_step_batched_launch(x, rows, n, id_vector, offsets, static_cast<float>(penalty),
                                          static_cast<float>(p), static_cast<float>(t), s, stream_handle(stream));
    });
}

}  // namespace kalporin
