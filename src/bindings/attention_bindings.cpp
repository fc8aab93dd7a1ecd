// Python bodies of attention: decode over a contiguous or paged cache, and prefill. The
// bindings check element counts only (any shape with the right count is read in row-major
// order); the shape rules are the reference's or the launcher's.
#include "attention_bindings.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "kalporin/attention.h"
#include "kalporin/kalporin.h"

namespace kalporin {

namespace {

// Every count check in this file ends here. A mismatch throws std::invalid_argument before any
// host vector, device buffer or launch is made, so a wrongly sized operand never reaches a
// reference or a kernel.
void check_attention_count(py::ssize_t count, long long expected) {
    if (count != expected) throw std::invalid_argument("attention operand size mismatch");
}

// q [batch, hq, dim], k and v [batch, hkv, t_seq, dim], in that order.
void check_decode_counts(const FloatArray& q, const FloatArray& k, const FloatArray& v, int batch, int hq, int hkv,
                         int t_seq, int dim) {
    // With batch 2, hq 8 and dim 64, q needs 1024 elements. k and v share one expected count
    // because both hold the same rows per kv head.
    check_attention_count(q.size(), checked_count({batch, hq, dim}));
    const long long kv_count = checked_count({batch, hkv, t_seq, dim});
    check_attention_count(k.size(), kv_count);
    check_attention_count(v.size(), kv_count);
}

// None, or `lens` converted to int32 (NumPy's own error when it cannot be) with batch entries.
std::optional<Int32Array> checked_lens(const py::object& lens, int batch) {
    // None yields an empty optional. The CPU forms turn that into a null lens pointer, and the
    // staged forms turn it into an empty device copy.
    if (lens.is_none()) return std::nullopt;
    Int32Array converted(lens);
    // Only the entry count is checked here. The staged forms check entry values against their own
    // bound: t_seq for the contiguous cache, page * tbl_width for the paged one.
    if (converted.size() != batch) throw std::invalid_argument("lens must have batch entries");
    return converted;
}

// There is one output vector per query head, so the result holds batch * hq * dim floats and has
// no cache-row axis.
std::vector<py::ssize_t> decode_result_shape(int batch, int hq, int dim) { return {batch, hq, dim}; }

// Staged ending: the output copied back from the device, then the synchronisation check.
void finish_staged(FloatArray& out, const DeviceBuffer& dout, const char* sync_name) {
    // The byte count comes from out, so dout must hold at least out.nbytes() bytes; each staged
    // caller allocates dout from that same value. The read-back is issued before the
    // synchronisation check.
    copy_to_host(out.mutable_data(), dout.ptr, static_cast<std::size_t>(out.nbytes()));
    check_cuda_sync(sync_name);
}

// Shared body of the three contiguous-decode launch forms. T is the element type the tensor
// addresses are read as, and launch receives the five typed pointers in the launcher's order: q,
// k, v, lens, out.
template <class T, class Launch>
void launch_decode(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens,
                   const py::int_& out, Launch&& launch) {
    // lens is a py::object rather than a py::int_, so it takes the optional conversion while the
    // four tensor addresses go through device_ptr_as. All five conversions finish before launch is
    // called.
    const auto* pl = optional_device_ptr_as<const int>(lens);
    auto* po = device_ptr_as<T>(out);
    const auto* pv = device_ptr_as<const T>(v);
    const auto* pk = device_ptr_as<const T>(k);
    const auto* pq = device_ptr_as<const T>(q);
    // Only addresses are converted on this path. No counts, lens values or shapes are checked, so
    // the caller's buffers must already match batch, hq, hkv, t_seq and dim.
    launch(pq, pk, pv, pl, po);
}

}  // namespace

// Counts are checked, then every operand is copied into a host std::vector for the reference. Lens
// values are not range-checked here, unlike in the staged form.
FloatArray py_attention_decode_cpu(const FloatArray& q, const FloatArray& k, const FloatArray& v,
                                   const py::object& lens, int batch, int hq, int hkv, int t_seq, int dim) {
    check_decode_counts(q, k, v, batch, hq, hkv, t_seq, dim);
    const std::optional<Int32Array> l = checked_lens(lens, batch);
    std::vector<std::int32_t> lens_values;
    // lens_values stays empty when lens is None, because the reference then receives nullptr
    // instead of its address.
    if (l) lens_values = to_int32_vector(*l);
    const std::vector<float> out = attention_decode_cpu(to_float_vector(q), to_float_vector(k), to_float_vector(v),
                                                        l ? &lens_values : nullptr, batch, hq, hkv, t_seq, dim);
    return to_float_array(out, decode_result_shape(batch, hq, dim));
}

FloatArray py_attention_decode(const FloatArray& q, const FloatArray& k, const FloatArray& v, const py::object& lens,
                               int batch, int hq, int hkv, int t_seq, int dim) {
    // The count checks run before the lens checks, so a wrongly sized q is reported even when lens
    // is also bad.
    check_decode_counts(q, k, v, batch, hq, hkv, t_seq, dim);
    const std::optional<Int32Array> l = checked_lens(lens, batch);
    if (l) {
        for (py::ssize_t b = 0; b < l->size(); ++b) {
            const std::int32_t n = l->data()[b];
            // A lens entry may be 0 or equal to t_seq. With t_seq 16, entries 0 and 16 pass, while
            // -1 and 17 throw.
            if (n < 0 || n > t_seq) throw std::invalid_argument("lens entries must be within [0, cache rows]");
        }
    }
    FloatArray out(decode_result_shape(batch, hq, dim));
    // An empty result, for example with hq 0 or dim 0, returns here before any device allocation
    // or launch. The count and lens checks above have still run.
    if (out.size() == 0) return out;

    const DeviceCopy dq(q), dk(k), dv(v);
    // With lens None an empty Int32Array is copied, so dlens carries no lens entries.
    const DeviceCopy dlens(l ? *l : Int32Array());
    DeviceBuffer dout(static_cast<std::size_t>(out.nbytes()));
    attention_decode_launch(dq.as<const float>(), dk.as<const float>(), dv.as<const float>(), dlens.as<const int>(),
                            dout.as<float>(), batch, hq, hkv, t_seq, dim, 0);
    finish_staged(out, dout, "attention decode kernel");
    return out;
}

void py_attention_decode_launch(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens,
                                const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim,
                                std::uint64_t stream) {
    // The launch forms differ only in T and in the launcher they name. The lambda's auto
    // parameters take the typed pointers from launch_decode, and stream_handle turns the Python
    // integer into the stream argument.
    launch_decode<float>(q, k, v, lens, out, [&](auto pq, auto pk, auto pv, auto pl, auto po) {
        attention_decode_launch(pq, pk, pv, pl, po, batch, hq, hkv, t_seq, dim, stream_handle(stream));
    });
}

void py_attention_decode_launch_bf16(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens,
                                     const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim,
                                     std::uint64_t stream) {
    // q, k, v and out are read as __nv_bfloat16, while lens stays int.
    launch_decode<__nv_bfloat16>(q, k, v, lens, out, [&](auto pq, auto pk, auto pv, auto pl, auto po) {
        attention_decode_launch_bf16(pq, pk, pv, pl, po, batch, hq, hkv, t_seq, dim, stream_handle(stream));
    });
}

void py_attention_decode_launch_fp16(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens,
                                     const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim,
                                     std::uint64_t stream) {
    // Same as the bf16 form, with __half elements.
    launch_decode<__half>(q, k, v, lens, out, [&](auto pq, auto pk, auto pv, auto pl, auto po) {
        attention_decode_launch_fp16(pq, pk, pv, pl, po, batch, hq, hkv, t_seq, dim, stream_handle(stream));
    });
}

// ---- Paged decode ----

namespace {

// Paged counterpart of launch_decode. It adds the block table, converted as const int, and passes
// q, k_pool, v_pool, table, lens, out in the paged launcher's order.
template <class T, class Launch>
void launch_paged(const py::int_& q, const py::int_& k_pool, const py::int_& v_pool, const py::int_& table,
                  const py::object& lens, const py::int_& out, Launch&& launch) {
    const auto* pl = optional_device_ptr_as<const int>(lens);
    auto* po = device_ptr_as<T>(out);
    const auto* pt = device_ptr_as<const int>(table);
    const auto* pv = device_ptr_as<const T>(v_pool);
    const auto* pk = device_ptr_as<const T>(k_pool);
    const auto* pq = device_ptr_as<const T>(q);
    // As in launch_decode, no table entry, lens value or count is checked on this path.
    launch(pq, pk, pv, pt, pl, po);
}

}  // namespace

FloatArray py_attention_decode_paged_cpu(const FloatArray& q, const FloatArray& k_pool, const FloatArray& v_pool,
                                         const Int32Array& table, const py::object& lens, int batch, int hq, int hkv,
                                         int page, int tbl_width, int num_blocks, int dim) {
    // Only the lens count is checked at this level. The operand counts, the table contents and
    // num_blocks all go to attention_decode_paged_cpu.
    const std::optional<Int32Array> l = checked_lens(lens, batch);
    std::vector<std::int32_t> lens_values;
    if (l) lens_values = to_int32_vector(*l);
    const std::vector<float> out =
        attention_decode_paged_cpu(to_float_vector(q), to_float_vector(k_pool), to_float_vector(v_pool),
                                   to_int32_vector(table), l ? &lens_values : nullptr, batch, hq, hkv, page,
                                   tbl_width, num_blocks, dim);
    return to_float_array(out, decode_result_shape(batch, hq, dim));
}

FloatArray py_attention_decode_paged(const FloatArray& q, const FloatArray& k_pool, const FloatArray& v_pool,
                                     const Int32Array& table, const py::object& lens, int batch, int hq, int hkv,
                                     int page, int tbl_width, int num_blocks, int dim) {
    // q is [batch, hq, dim] and each pool is [num_blocks, hkv, page, dim]. With num_blocks 8, hkv
    // 2, page 16 and dim 64, each pool needs 16384 elements.
    check_attention_count(q.size(), checked_count({batch, hq, dim}));
    check_attention_count(k_pool.size(), checked_count({num_blocks, hkv, page, dim}));
    // v_pool is compared with k_pool's actual size, which by this point equals the expected pool
    // count.
    check_attention_count(v_pool.size(), k_pool.size());
    // The table holds tbl_width block ids per batch row, so batch 2 with tbl_width 4 needs 8
    // entries.
    check_attention_count(table.size(), checked_count({batch, tbl_width}));
    const std::optional<Int32Array> l = checked_lens(lens, batch);
    // This runs after the count checks, so a page of 0 with empty pools is rejected here rather
    // than passing as an empty case.
    if (page < 1) throw std::invalid_argument("page size must be >= 1");
    for (py::ssize_t e = 0; e < table.size(); ++e) {
        const std::int32_t n = table.data()[e];
        // Every table entry must name a pool block, including entries beyond a row's lens. With
        // num_blocks 8, ids 0 to 7 pass and 8 throws.
        if (n < 0 || n >= num_blocks) throw std::invalid_argument("block table entries must be valid pool block ids");
    }
    if (l) {
        // The product is formed in long long so page * tbl_width cannot overflow int. With page 16
        // and tbl_width 4, lens entries from 0 to 64 pass.
        const long long capacity = static_cast<long long>(page) * tbl_width;
        for (py::ssize_t b = 0; b < l->size(); ++b) {
            const std::int32_t n = l->data()[b];
            if (n < 0 || n > capacity) throw std::invalid_argument("lens entries must be within [0, table width * page]");
        }
    }
    FloatArray out(decode_result_shape(batch, hq, dim));
    // The empty result returns before any device work, but only after all table and lens checks.
    if (out.size() == 0) return out;

    const DeviceCopy dq(q), dk(k_pool), dv(v_pool), dtable(table);
    const DeviceCopy dlens(l ? *l : Int32Array());
    DeviceBuffer dout(static_cast<std::size_t>(out.nbytes()));
    // num_blocks is not passed to the launcher; its role ends with the table-entry check above.
    // The trailing 0 is the legacy default stream.
    attention_decode_paged_launch(dq.as<const float>(), dk.as<const float>(), dv.as<const float>(),
                                  dtable.as<const int>(), dlens.as<const int>(), dout.as<float>(), batch, hq, hkv,
                                  page, tbl_width, dim, 0);
    finish_staged(out, dout, "attention decode paged kernel");
    return out;
}

void py_attention_decode_paged_launch(const py::int_& q, const py::int_& k_pool, const py::int_& v_pool,
                                      const py::int_& table, const py::object& lens, const py::int_& out, int batch,
                                      int hq, int hkv, int page, int tbl_width, int dim, std::uint64_t stream) {
    // The paged launch forms take no num_blocks, and the table goes to the launcher exactly as
    // given.
    launch_paged<float>(q, k_pool, v_pool, table, lens, out, [&](auto pq, auto pk, auto pv, auto pt, auto pl, auto po) {
        attention_decode_paged_launch(pq, pk, pv, pt, pl, po, batch, hq, hkv, page, tbl_width, dim,
                                      stream_handle(stream));
    });
}

void py_attention_decode_paged_launch_bf16(const py::int_& q, const py::int_& k_pool, const py::int_& v_pool,
                                           const py::int_& table, const py::object& lens, const py::int_& out,
                                           int batch, int hq, int hkv, int page, int tbl_width, int dim,
                                           std::uint64_t stream) {
    launch_paged<__nv_bfloat16>(q, k_pool, v_pool, table, lens, out,
                                [&](auto pq, auto pk, auto pv, auto pt, auto pl, auto po) {
                                    // The pools, q and out are read as __nv_bfloat16, while table
                                    // and lens stay int.
                                    attention_decode_paged_launch_bf16(pq, pk, pv, pt, pl, po, batch, hq, hkv, page,
                                                                       tbl_width, dim, stream_handle(stream));
                                });
}

void py_attention_decode_paged_launch_fp16(const py::int_& q, const py::int_& k_pool, const py::int_& v_pool,
                                           const py::int_& table, const py::object& lens, const py::int_& out,
                                           int batch, int hq, int hkv, int page, int tbl_width, int dim,
                                           std::uint64_t stream) {
    launch_paged<__half>(q, k_pool, v_pool, table, lens, out, [&](auto pq, auto pk, auto pv, auto pt, auto pl, auto po) {
        // Same as the bf16 paged form, with __half elements.
        attention_decode_paged_launch_fp16(pq, pk, pv, pt, pl, po, batch, hq, hkv, page, tbl_width, dim,
                                           stream_handle(stream));
    });
}

// ---- Prefill ----

namespace {

// q [batch, hq, seq, dim], k and v [batch, hkv, seq, dim], in that order.
void check_prefill_counts(const FloatArray& q, const FloatArray& k, const FloatArray& v, int batch, int hq, int hkv,
                          int seq, int dim) {
    // Queries and keys share one seq. With batch 1, hq 8, hkv 2, seq 128 and dim 64, q needs 65536
    // elements and k and v need 16384 each.
    check_attention_count(q.size(), checked_count({batch, hq, seq, dim}));
    const long long kv_count = checked_count({batch, hkv, seq, dim});
    check_attention_count(k.size(), kv_count);
    check_attention_count(v.size(), kv_count);
}

// The output has q's layout: one dim vector per query head and position.
std::vector<py::ssize_t> prefill_result_shape(int batch, int hq, int seq, int dim) { return {batch, hq, seq, dim}; }

// Prefill has no lens, so only four addresses are converted (q, k, v and out) before launch runs.
template <class T, class Launch>
void launch_prefill(const py::int_& q, const py::int_& k, const py::int_& v, const py::int_& out, Launch&& launch) {
    auto* po = device_ptr_as<T>(out);
    const auto* pv = device_ptr_as<const T>(v);
    const auto* pk = device_ptr_as<const T>(k);
    const auto* pq = device_ptr_as<const T>(q);
    launch(pq, pk, pv, po);
}

}  // namespace

// causal is handed straight to the reference; this body does not act on it.
FloatArray py_attention_prefill_cpu(const FloatArray& q, const FloatArray& k, const FloatArray& v, int batch, int hq,
                                    int hkv, int seq, int dim, bool causal) {
    check_prefill_counts(q, k, v, batch, hq, hkv, seq, dim);
    const std::vector<float> out = attention_prefill_cpu(to_float_vector(q), to_float_vector(k), to_float_vector(v),
                                                         batch, hq, hkv, seq, dim, causal);
    return to_float_array(out, prefill_result_shape(batch, hq, seq, dim));
}

FloatArray py_attention_prefill(const FloatArray& q, const FloatArray& k, const FloatArray& v, int batch, int hq,
                                int hkv, int seq, int dim, bool causal) {
    check_prefill_counts(q, k, v, batch, hq, hkv, seq, dim);
    FloatArray out(prefill_result_shape(batch, hq, seq, dim));
    // Empty operands, for example with seq 0, return an empty [batch, hq, 0, dim] array before any
    // device work.
    if (out.size() == 0) return out;
    const DeviceCopy dq(q), dk(k), dv(v);
    DeviceBuffer dout(static_cast<std::size_t>(out.nbytes()));
    // The staged prefill runs the float32 launcher on the legacy default stream and reads the
    // result back through finish_staged.
    attention_prefill_launch(dq.as<const float>(), dk.as<const float>(), dv.as<const float>(), dout.as<float>(), batch,
                             hq, hkv, seq, dim, causal, 0);
    finish_staged(out, dout, "attention prefill kernel");
    return out;
}

void py_attention_prefill_launch(const py::int_& q, const py::int_& k, const py::int_& v, const py::int_& out,
                                 int batch, int hq, int hkv, int seq, int dim, bool causal, std::uint64_t stream) {
    launch_prefill<float>(q, k, v, out, [&](auto pq, auto pk, auto pv, auto po) {
        // causal and the shape integers are captured by reference and forwarded unchanged,
        // together with the caller's stream.
        attention_prefill_launch(pq, pk, pv, po, batch, hq, hkv, seq, dim, causal, stream_handle(stream));
    });
}

void py_attention_prefill_launch_bf16(const py::int_& q, const py::int_& k, const py::int_& v, const py::int_& out,
                                      int batch, int hq, int hkv, int seq, int dim, bool causal,
                                      std::uint64_t stream) {
    launch_prefill<__nv_bfloat16>(q, k, v, out, [&](auto pq, auto pk, auto pv, auto po) {
        // q, k, v and out are read as __nv_bfloat16.
        attention_prefill_launch_bf16(pq, pk, pv, po, batch, hq, hkv, seq, dim, causal, stream_handle(stream));
    });
}

void py_attention_prefill_launch_fp16(const py::int_& q, const py::int_& k, const py::int_& v, const py::int_& out,
                                      int batch, int hq, int hkv, int seq, int dim, bool causal,
                                      std::uint64_t stream) {
    launch_prefill<__half>(q, k, v, out, [&](auto pq, auto pk, auto pv, auto po) {
        // q, k, v and out are read as __half.
        attention_prefill_launch_fp16(pq, pk, pv, po, batch, hq, hkv, seq, dim, causal, stream_handle(stream));
    });
}

}  // namespace kalporin
