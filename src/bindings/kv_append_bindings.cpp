// Python bodies of the KV-cache append. The cache (pool) arguments are written in place, so
// they must be the caller's own C-contiguous float32 arrays: anything NumPy would have to
// convert is refused before any work, rather than appended into a copy that is dropped. Both
// arrays are checked writable before either is written, so K and V never go out of step.
#include "kv_append_bindings.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kalporin/attention.h"
#include "kalporin/kalporin.h"

namespace kalporin {

namespace {

// Throws invalid_argument unless count matches exactly. For example, batch 2, hkv 4 and dim 64
// require k_new to hold 512 floats; 511 and 513 both fail.
void check_kv_append_count(py::ssize_t count, long long expected) {
    if (count != expected) throw std::invalid_argument("kv append operand size mismatch");
}

// The caller's array itself, when it can take the rows in place.
FloatArray in_place_array(const py::object& a, const char* name) {
    // Refuses any object that fits_as_is rejects. It then borrows the object with
    // reinterpret_borrow, which adds a reference to the same Python object without conversion, so
    // writes through the result reach the caller's array.
    if (!fits_as_is<FloatArray>(a)) {
        throw std::invalid_argument(std::string(name) + " must be a C-contiguous float32 array (written in place)");
    }
    return py::reinterpret_borrow<FloatArray>(a);
}

// The caller's two destination arrays, checked before anything is computed or copied.
struct Destination {
    // Both fields refer to the caller's own arrays, not to converted copies.
    FloatArray k;
    FloatArray v;

    // k is checked before v, so when both are unusable the error names the k argument.
    Destination(const py::object& k_obj, const py::object& v_obj, const char* k_name, const char* v_name)
        : k(in_place_array(k_obj, k_name)), v(in_place_array(v_obj, v_name)) {}

    // Throws "array is not writeable" unless both arrays are writable; called before either is written.
    void check_writable() const {
        // pybind11 turns std::domain_error into a Python ValueError.
        if (!k.writeable() || !v.writeable()) throw std::domain_error("array is not writeable");
    }
};

// Copies values.size() floats over the start of a. An empty vector is skipped, so memcpy is never
// handed its data pointer.
void write_back(FloatArray& a, const std::vector<float>& values) {
    if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), sizeof(float) * values.size());
}

// Runs the append on host copies, so if append throws, neither caller array has been touched. Only
// after it returns are both arrays checked writable and then written, K first.
template <class Append>
void append_on_host(const Destination& dst, Append&& append) {
    std::vector<float> k = to_float_vector(dst.k);
    std::vector<float> v = to_float_vector(dst.v);
    append(k, v);
    dst.check_writable();
    // These handle copies refer to the same Python arrays and give write_back the non-const
    // references it needs from a const Destination.
    FloatArray k_array = dst.k;
    FloatArray v_array = dst.v;
    write_back(k_array, k);
    write_back(v_array, v);
}

// The staged ending: both destinations copied back from the device (after the writable
// check), then the synchronisation check.
void finish_on_device(Destination& dst, const DeviceCopy& dk, const DeviceCopy& dv, const char* sync_name) {
    // Checking first makes a read-only array fail before any bytes land in either array. A null
    // device buffer is skipped; otherwise nbytes of each array is copied back, and only then is
    // the sync checked.
    dst.check_writable();
    if (dk.buffer.ptr != nullptr) copy_to_host(dst.k.mutable_data(), dk.buffer.ptr, dst.k.nbytes());
    if (dv.buffer.ptr != nullptr) copy_to_host(dst.v.mutable_data(), dv.buffer.ptr, dst.v.nbytes());
    check_cuda_sync(sync_name);
}

}  // namespace

void py_kv_append_paged_cpu(const FloatArray& k_new, const FloatArray& v_new, const Int32Array& table,
                            const Int32Array& lens, const py::object& k_pool, const py::object& v_pool, int batch,
                            int hkv, int dim, int page, int tbl_width, int num_blocks) {
    // Destination refuses unusable pools before any input is converted. The sizes are passed on to
    // kv_append_paged_cpu and are not checked here.
    const Destination dst(k_pool, v_pool, "k_pool", "v_pool");
    append_on_host(dst, [&](std::vector<float>& k, std::vector<float>& v) {
        kv_append_paged_cpu(to_float_vector(k_new), to_float_vector(v_new), to_int32_vector(table),
                            to_int32_vector(lens), k, v, batch, hkv, dim, page, tbl_width, num_blocks);
    });
}

void py_kv_append_paged(const FloatArray& k_new, const FloatArray& v_new, const Int32Array& table,
                        const Int32Array& lens, const py::object& k_pool, const py::object& v_pool, int batch, int hkv,
                        int dim, int page, int tbl_width, int num_blocks) {
    // Not const, because finish_on_device writes through it.
    Destination dst(k_pool, v_pool, "k_pool", "v_pool");
    check_kv_append_count(k_new.size(), checked_count({batch, hkv, dim}));
    check_kv_append_count(v_new.size(), k_new.size());
    // The table holds tbl_width entries per batch row, so batch 2 with tbl_width 4 needs 8 ints.
    check_kv_append_count(table.size(), checked_count({tbl_width, batch}));
    check_kv_append_count(lens.size(), batch);
    // The pool holds num_blocks * hkv * page * dim floats, and v_pool must match k_pool exactly.
    check_kv_append_count(dst.k.size(), checked_count({num_blocks, hkv, page, dim}));
    check_kv_append_count(dst.v.size(), dst.k.size());
    // Skipped when page is below 1, which also keeps p / page from dividing by zero; with batch 0
    // there is nothing to check.
    if (batch > 0 && page >= 1) {
        // Computed in long long so that page * tbl_width cannot overflow int.
        const long long capacity = static_cast<long long>(page) * tbl_width;
        for (int b = 0; b < batch; ++b) {
            const int p = lens.data()[b];
            if (p < 0 || p >= capacity) {
                throw std::invalid_argument("lens entries must be within [0, table width * page)");
            }
            // Reads the block for position p. With page 16 and tbl_width 4, lens[b] = 37 is within
            // capacity 64 and selects table entry b * 4 + 37 / 16, that is b * 4 + 2.
            const int n = table.data()[static_cast<long long>(b) * tbl_width + p / page];
            if (n < 0 || n >= num_blocks) {
                throw std::invalid_argument("block table entries must be valid pool block ids");
            }
        }
    }
    // Every operand is staged, the destinations included, because the whole of each pool is copied
    // back from d_k and d_v afterwards.
    const DeviceCopy d_k_new(k_new), d_v_new(v_new), d_table(table), d_lens(lens), d_k(dst.k), d_v(dst.v);
    // Stream 0 is passed directly, since the staged path takes no stream argument.
    kv_append_paged_launch(d_k_new.as<const float>(), d_v_new.as<const float>(), d_table.as<const int>(),
                           d_lens.as<const int>(), d_k.as<float>(), d_v.as<float>(), batch, hkv, dim, page, tbl_width,
                           0);
    finish_on_device(dst, d_k, d_v, "kv append paged kernel");
}

void py_kv_append_paged_launch(const py::int_& k_new, const py::int_& v_new, const py::int_& table,
                               const py::int_& lens, const py::int_& k_pool, const py::int_& v_pool, int batch,
                               int hkv, int dim, int page, int tbl_width, std::uint64_t stream) {
    // Converts each address with device_ptr_as and passes stream through stream_handle. None of
    // the size or bounds checks of the staged form run on this path.
    kv_append_paged_launch(device_ptr_as<const float>(k_new), device_ptr_as<const float>(v_new),
                           device_ptr_as<const int>(table), device_ptr_as<const int>(lens),
                           device_ptr_as<float>(k_pool), device_ptr_as<float>(v_pool), batch, hkv, dim, page,
                           tbl_width, stream_handle(stream));
}

void py_kv_append_paged_launch_bf16(const py::int_& k_new, const py::int_& v_new, const py::int_& table,
                                    const py::int_& lens, const py::int_& k_pool, const py::int_& v_pool, int batch,
                                    int hkv, int dim, int page, int tbl_width, std::uint64_t stream) {
    // Same as the float launcher, but with bf16 new rows and pools; table and lens stay int.
    kv_append_paged_launch_bf16(device_ptr_as<const __nv_bfloat16>(k_new), device_ptr_as<const __nv_bfloat16>(v_new),
                                device_ptr_as<const int>(table), device_ptr_as<const int>(lens),
                                device_ptr_as<__nv_bfloat16>(k_pool), device_ptr_as<__nv_bfloat16>(v_pool), batch,
                                hkv, dim, page, tbl_width, stream_handle(stream));
}

void py_kv_append_paged_launch_fp16(const py::int_& k_new, const py::int_& v_new, const py::int_& table,
                                    const py::int_& lens, const py::int_& k_pool, const py::int_& v_pool, int batch,
                                    int hkv, int dim, int page, int tbl_width, std::uint64_t stream) {
    kv_append_paged_launch_fp16(device_ptr_as<const __half>(k_new), device_ptr_as<const __half>(v_new),
                                device_ptr_as<const int>(table), device_ptr_as<const int>(lens),
                                device_ptr_as<__half>(k_pool), device_ptr_as<__half>(v_pool), batch, hkv, dim, page,
                                tbl_width, stream_handle(stream));
}

void py_kv_append_cpu(const FloatArray& k_new, const FloatArray& v_new, const Int32Array& lens,
                      const py::object& k_cache, const py::object& v_cache, int batch, int hkv, int dim, int t_rows) {
    // Same host path as the paged form, with t_rows in place of the block table.
    const Destination dst(k_cache, v_cache, "k_cache", "v_cache");
    append_on_host(dst, [&](std::vector<float>& k, std::vector<float>& v) {
        kv_append_cpu(to_float_vector(k_new), to_float_vector(v_new), to_int32_vector(lens), k, v, batch, hkv, dim,
                      t_rows);
    });
}

void py_kv_append(const FloatArray& k_new, const FloatArray& v_new, const Int32Array& lens, const py::object& k_cache,
                  const py::object& v_cache, int batch, int hkv, int dim, int t_rows) {
    Destination dst(k_cache, v_cache, "k_cache", "v_cache");
    check_kv_append_count(k_new.size(), checked_count({batch, hkv, dim}));
    check_kv_append_count(v_new.size(), k_new.size());
    check_kv_append_count(lens.size(), batch);
    check_kv_append_count(dst.k.size(), checked_count({batch, hkv, dim, t_rows}));
    check_kv_append_count(dst.v.size(), dst.k.size());
    // lens.size() already equals batch here. With t_rows 128, a lens value of 127 passes and 128
    // is rejected.
    for (py::ssize_t b = 0; b < lens.size(); ++b) {
        const int p = lens.data()[b];
        if (p < 0 || p >= t_rows) throw std::invalid_argument("lens entries must be within [0, cache rows)");
    }
    const DeviceCopy d_k_new(k_new), d_v_new(v_new), d_lens(lens), d_k(dst.k), d_v(dst.v);
    kv_append_launch(d_k_new.as<const float>(), d_v_new.as<const float>(), d_lens.as<const int>(), d_k.as<float>(),
                     d_v.as<float>(), batch, hkv, dim, t_rows, 0);
    finish_on_device(dst, d_k, d_v, "kv append kernel");
}

void py_kv_append_launch(const py::int_& k_new, const py::int_& v_new, const py::int_& lens, const py::int_& k_cache,
                         const py::int_& v_cache, int batch, int hkv, int dim, int t_rows, std::uint64_t stream) {
    // No checks run here: the int addresses go straight to kv_append_launch.
    kv_append_launch(device_ptr_as<const float>(k_new), device_ptr_as<const float>(v_new),
                     device_ptr_as<const int>(lens), device_ptr_as<float>(k_cache), device_ptr_as<float>(v_cache),
                     batch, hkv, dim, t_rows, stream_handle(stream));
}

void py_kv_append_launch_bf16(const py::int_& k_new, const py::int_& v_new, const py::int_& lens,
                              const py::int_& k_cache, const py::int_& v_cache, int batch, int hkv, int dim,
                              int t_rows, std::uint64_t stream) {
    kv_append_launch_bf16(device_ptr_as<const __nv_bfloat16>(k_new), device_ptr_as<const __nv_bfloat16>(v_new),
                          device_ptr_as<const int>(lens), device_ptr_as<__nv_bfloat16>(k_cache),
                          device_ptr_as<__nv_bfloat16>(v_cache), batch, hkv, dim, t_rows, stream_handle(stream));
}

void py_kv_append_launch_fp16(const py::int_& k_new, const py::int_& v_new, const py::int_& lens,
                              const py::int_& k_cache, const py::int_& v_cache, int batch, int hkv, int dim,
                              int t_rows, std::uint64_t stream) {
    kv_append_launch_fp16(device_ptr_as<const __half>(k_new), device_ptr_as<const __half>(v_new),
                          device_ptr_as<const int>(lens), device_ptr_as<__half>(k_cache),
                          device_ptr_as<__half>(v_cache), batch, hkv, dim, t_rows, stream_handle(stream));
}

}  // namespace kalporin
