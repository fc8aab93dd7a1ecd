// Python bodies of seeded sampling: the single-row samplers and decode step (CPU reference,
// staged and launch forms) and the batched samplers and decode step (all three forms).
#pragma once

#include <cstdint>

#include "staging.h"

namespace kalporin {

// CPU reference forms: a 1-D logits array and a seed in, a sampled token index out.
long long py_sample_topp_cpu(const FloatArray& logits, double p, double t, std::uint64_t seed);
long long py_sample_topk_cpu(const FloatArray& logits, int k, double t, std::uint64_t seed);
long long py_sample_minp_cpu(const FloatArray& logits, double min_p, double t, std::uint64_t seed);
// Staged forms: the row is copied to the device, the sampler runs on stream 0, then the call
// synchronises; the parameters are checked first.
long long py_sample_topp(const FloatArray& logits, double p, double t, std::uint64_t seed);
long long py_sample_topk(const FloatArray& logits, int k, double t, std::uint64_t seed);
long long py_sample_minp(const FloatArray& logits, double min_p, double t, std::uint64_t seed);
// Launch forms: logits is a device address given as a Python int, n is the row length, and stream
// is a raw handle, with 0 for the default stream.
long long py_sample_topp_launch(const py::int_& logits, int n, double p, double t, std::uint64_t seed,
                                std::uint64_t stream);
long long py_sample_topk_launch(const py::int_& x, int n, int k, double t, std::uint64_t seed, std::uint64_t stream);
long long py_sample_minp_launch(const py::int_& x, int n, double min_p, double t, std::uint64_t seed,
                                std::uint64_t stream);
// The sampled_ids must each lie in [0, n) for the logits' length n; empty logits are rejected.
long long py_decode_step(const FloatArray& logits, const Int64Array& sampled_ids, double penalty, double p, double t,
                         std::uint64_t seed);
// Both x and ids are device addresses, with m ids; the counts are passed to the launcher as given.
long long py_decode_step_launch(const py::int_& x, const py::int_& ids, int n, int m, double penalty, double p,
                                double t, std::uint64_t seed, std::uint64_t stream);
// Batched forms take logits shaped [rows, n] and one seed per row, and return an int64 array built
// from the sampler's result.
Int64Array py_sample_topp_batched_cpu(const FloatArray& logits, int rows, int n, double p, double t,
                                      const Int64Array& seeds);
Int64Array py_sample_topk_batched_cpu(const FloatArray& logits, int rows, int n, int k, double t,
                                      const Int64Array& seeds);
Int64Array py_sample_minp_batched_cpu(const FloatArray& logits, int rows, int n, double min_p, double t,
                                      const Int64Array& seeds);
// The ids are flat, and offs has rows + 1 non-decreasing entries from 0 to ids' size; every id
// must lie in [0, n).
Int64Array py_decode_step_batched_cpu(const FloatArray& logits, int rows, int n, const Int64Array& ids,
                                      const Int64Array& offs, double penalty, double p, double t,
                                      const Int64Array& seeds);
// Staged batched forms: rows = 0 returns an empty array with no device work.
Int64Array py_sample_topp_batched(const FloatArray& logits, int rows, int n, double p, double t,
                                  const Int64Array& seeds);
Int64Array py_sample_topk_batched(const FloatArray& logits, int rows, int n, int k, double t, const Int64Array& seeds);
Int64Array py_sample_minp_batched(const FloatArray& logits, int rows, int n, double min_p, double t,
                                  const Int64Array& seeds);
// Launch batched forms: logits is a device address, while the seeds stay a host array checked
// against rows.
Int64Array py_sample_topp_batched_launch(const py::int_& logits, int rows, int n, double p, double t,
                                         const Int64Array& seeds, std::uint64_t stream);
Int64Array py_sample_topk_batched_launch(const py::int_& logits, int rows, int n, int k, double t,
                                         const Int64Array& seeds, std::uint64_t stream);
Int64Array py_sample_minp_batched_launch(const py::int_& logits, int rows, int n, double min_p, double t,
                                         const Int64Array& seeds, std::uint64_t stream);
// Staged batched decode: the checks of the CPU form, then upload and launch on stream 0.
Int64Array py_decode_step_batched(const FloatArray& logits, int rows, int n, const Int64Array& ids,
                                  const Int64Array& offs, double penalty, double p, double t, const Int64Array& seeds);
// Launched batched decode: the same checks, using the rows and n arguments since there is no
// logits array.
Int64Array py_decode_step_batched_launch(const py::int_& logits, int rows, int n, const Int64Array& ids,
                                         const Int64Array& offs, double penalty, double p, double t,
                                         const Int64Array& seeds, std::uint64_t stream);

}  // namespace kalporin
