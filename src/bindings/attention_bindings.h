// Python bodies of attention: decode over a contiguous or a paged cache, and prefill; each as
// CPU reference, staged form and the float32 / bf16 / fp16 launchers.
#pragma once

#include <cstdint>

#include "staging.h"

namespace kalporin {

// Contiguous decode. The CPU form runs the reference on host copies, and lens is None or has batch
// entries convertible to int32. Every form returns or writes [batch, hq, dim].
FloatArray py_attention_decode_cpu(const FloatArray& q, const FloatArray& k, const FloatArray& v,
                                   const py::object& lens, int batch, int hq, int hkv, int t_seq, int dim);
// The staged form checks counts, keeps lens entries within [0, t_seq], then copies the operands to
// the device, launches on the default stream and reads the result back.
FloatArray py_attention_decode(const FloatArray& q, const FloatArray& k, const FloatArray& v, const py::object& lens,
                               int batch, int hq, int hkv, int t_seq, int dim);
// Launch forms take device addresses as Python integers, an optional lens address and a raw stream
// integer. Nothing on this path is size-checked.
void py_attention_decode_launch(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens,
                                const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim,
                                std::uint64_t stream);
void py_attention_decode_launch_bf16(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens,
                                     const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim,
                                     std::uint64_t stream);
void py_attention_decode_launch_fp16(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens,
                                     const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim,
                                     std::uint64_t stream);

// The paged CPU form checks only the lens count and passes num_blocks to the reference.
FloatArray py_attention_decode_paged_cpu(const FloatArray& q, const FloatArray& k_pool, const FloatArray& v_pool,
                                         const Int32Array& table, const py::object& lens, int batch, int hq, int hkv,
                                         int page, int tbl_width, int num_blocks, int dim);
// The paged staged form checks the pool, table and q counts, requires page >= 1, requires each
// table id to lie in [0, num_blocks), and requires lens entries to lie within [0, page *
// tbl_width].
FloatArray py_attention_decode_paged(const FloatArray& q, const FloatArray& k_pool, const FloatArray& v_pool,
                                     const Int32Array& table, const py::object& lens, int batch, int hq, int hkv,
                                     int page, int tbl_width, int num_blocks, int dim);
// The paged launch forms take no num_blocks, and the table address goes to the launcher as given.
void py_attention_decode_paged_launch(const py::int_& q, const py::int_& k_pool, const py::int_& v_pool,
                                      const py::int_& table, const py::object& lens, const py::int_& out, int batch,
                                      int hq, int hkv, int page, int tbl_width, int dim, std::uint64_t stream);
void py_attention_decode_paged_launch_bf16(const py::int_& q, const py::int_& k_pool, const py::int_& v_pool,
                                           const py::int_& table, const py::object& lens, const py::int_& out,
                                           int batch, int hq, int hkv, int page, int tbl_width, int dim,
                                           std::uint64_t stream);
void py_attention_decode_paged_launch_fp16(const py::int_& q, const py::int_& k_pool, const py::int_& v_pool,
                                           const py::int_& table, const py::object& lens, const py::int_& out,
                                           int batch, int hq, int hkv, int page, int tbl_width, int dim,
                                           std::uint64_t stream);

// Prefill shares one seq between q and k, v; causal is forwarded as given and the result matches
// q's [batch, hq, seq, dim] layout.
FloatArray py_attention_prefill_cpu(const FloatArray& q, const FloatArray& k, const FloatArray& v, int batch, int hq,
                                    int hkv, int seq, int dim, bool causal);
// The staged prefill checks counts, returns empty results without device work, and otherwise runs
// the float32 launcher on the default stream.
FloatArray py_attention_prefill(const FloatArray& q, const FloatArray& k, const FloatArray& v, int batch, int hq,
                                int hkv, int seq, int dim, bool causal);
// The prefill launch forms convert four addresses and forward causal and the caller's stream.
void py_attention_prefill_launch(const py::int_& q, const py::int_& k, const py::int_& v, const py::int_& out,
                                 int batch, int hq, int hkv, int seq, int dim, bool causal, std::uint64_t stream);
void py_attention_prefill_launch_bf16(const py::int_& q, const py::int_& k, const py::int_& v, const py::int_& out,
                                      int batch, int hq, int hkv, int seq, int dim, bool causal,
                                      std::uint64_t stream);
void py_attention_prefill_launch_fp16(const py::int_& q, const py::int_& k, const py::int_& v, const py::int_& out,
                                      int batch, int hq, int hkv, int seq, int dim, bool causal,
                                      std::uint64_t stream);

}  // namespace kalporin
