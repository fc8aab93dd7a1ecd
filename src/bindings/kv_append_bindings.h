// Python bodies of the KV-cache append, contiguous and paged: CPU references, staged forms and
// the float32 / bf16 / fp16 launchers. The CPU and staged forms write into the caller's cache
// or pool arrays in place and return None.
#pragma once

#include <cstdint>

#include "staging.h"

namespace kalporin {

// The paged forms take a per-sequence int32 block table and per-sequence lengths, together with
// batch, hkv, dim, page and tbl_width. The CPU and staged forms also take num_blocks, which none
// of the paged launchers below accept.
void py_kv_append_paged_cpu(const FloatArray& k_new, const FloatArray& v_new, const Int32Array& table,
                            const Int32Array& lens, const py::object& k_pool, const py::object& v_pool, int batch,
                            int hkv, int dim, int page, int tbl_width, int num_blocks);
// Takes exactly the CPU reference's parameter list, so both can be called with the same arguments.
void py_kv_append_paged(const FloatArray& k_new, const FloatArray& v_new, const Int32Array& table,
                        const Int32Array& lens, const py::object& k_pool, const py::object& v_pool, int batch, int hkv,
                        int dim, int page, int tbl_width, int num_blocks);
// Here every array is passed as a py::int_ device address rather than as an array, and stream is a
// raw handle passed as an unsigned 64-bit integer.
void py_kv_append_paged_launch(const py::int_& k_new, const py::int_& v_new, const py::int_& table,
                               const py::int_& lens, const py::int_& k_pool, const py::int_& v_pool, int batch,
                               int hkv, int dim, int page, int tbl_width, std::uint64_t stream);
// Same parameter list as the float32 paged launcher.
void py_kv_append_paged_launch_bf16(const py::int_& k_new, const py::int_& v_new, const py::int_& table,
                                    const py::int_& lens, const py::int_& k_pool, const py::int_& v_pool, int batch,
                                    int hkv, int dim, int page, int tbl_width, std::uint64_t stream);
// Same parameter list as the float32 and bf16 paged launchers.
void py_kv_append_paged_launch_fp16(const py::int_& k_new, const py::int_& v_new, const py::int_& table,
                                    const py::int_& lens, const py::int_& k_pool, const py::int_& v_pool, int batch,
                                    int hkv, int dim, int page, int tbl_width, std::uint64_t stream);

// The contiguous forms drop the block table and the page geometry and take t_rows instead. As in
// the paged forms, the destination caches come in as plain py::object rather than FloatArray.
void py_kv_append_cpu(const FloatArray& k_new, const FloatArray& v_new, const Int32Array& lens,
                      const py::object& k_cache, const py::object& v_cache, int batch, int hkv, int dim, int t_rows);
void py_kv_append(const FloatArray& k_new, const FloatArray& v_new, const Int32Array& lens, const py::object& k_cache,
                  const py::object& v_cache, int batch, int hkv, int dim, int t_rows);
// Device-address counterpart of the contiguous forms; like the paged launchers, it adds a stream
// handle.
void py_kv_append_launch(const py::int_& k_new, const py::int_& v_new, const py::int_& lens, const py::int_& k_cache,
                         const py::int_& v_cache, int batch, int hkv, int dim, int t_rows, std::uint64_t stream);
void py_kv_append_launch_bf16(const py::int_& k_new, const py::int_& v_new, const py::int_& lens,
                              const py::int_& k_cache, const py::int_& v_cache, int batch, int hkv, int dim,
                              int t_rows, std::uint64_t stream);
// Same parameter list as the float32 and bf16 contiguous launchers.
void py_kv_append_launch_fp16(const py::int_& k_new, const py::int_& v_new, const py::int_& lens,
                              const py::int_& k_cache, const py::int_& v_cache, int batch, int hkv, int dim,
                              int t_rows, std::uint64_t stream);

}  // namespace kalporin
