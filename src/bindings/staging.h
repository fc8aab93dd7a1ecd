// Binding-side staging helpers: the NumPy array kinds of the Python boundary, conversions
// between arrays and host vectors, shape checks and device-address arguments.
#pragma once

#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kalporin/kalporin.h"
#include "kalporin_device/runtime.h"

namespace kalporin {

namespace py = pybind11;

// Array arguments as the bindings receive them: C-contiguous, native, of the element type and
// aligned for it (a view at an odd byte offset is contiguous, but the bindings read it through
// typed pointers, so NumPy copies it like any other array that does not fit). Float and int32
// data is force-cast; int64 and int8 accept safe casts only.
constexpr int kStagedArray = py::array::c_style | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using FloatArray = py::array_t<float, kStagedArray | py::array::forcecast>;
using Int32Array = py::array_t<std::int32_t, kStagedArray | py::array::forcecast>;
using Int64Array = py::array_t<std::int64_t, kStagedArray>;
using Int8Array = py::array_t<std::int8_t, kStagedArray>;

// True when `a` is an array of Array's kind as it is, with no conversion: the check of the
// arguments that are written in place (array_t's own check leaves alignment out).
template <class Array>
bool fits_as_is(const py::object& a) {
    return Array::check_(a) && py::detail::check_flags(a.ptr(), py::detail::npy_api::NPY_ARRAY_ALIGNED_);
}

// All elements in storage order (a 0-d array gives one, an array with a zero extent none).
std::vector<float> to_float_vector(const FloatArray& a);

// All elements in storage order.
std::vector<std::int32_t> to_int32_vector(const Int32Array& a);

// A new float32 array of `shape` holding `v` (whose size is the shape's product).
FloatArray to_float_array(const std::vector<float>& v, const std::vector<py::ssize_t>& shape);

// (rows, cols) of a 1-D (one row) or 2-D array; "expected a 1-D or 2-D array" otherwise.
void rows_cols(const py::array& x, py::ssize_t& rows, py::ssize_t& cols);

// The rows and columns of a row operation's input, as its checks return them.
struct RowsCols {
    py::ssize_t rows = 0;
    py::ssize_t cols = 0;
};

bool same_shape(const py::array& a, const py::array& b);

std::vector<py::ssize_t> shape_of(const py::array& a);

// A device address given as a Python int; OverflowError (raised as the Python error) outside [0, 2^64).
std::uintptr_t device_ptr(const py::int_& v);

// None gives 0; an int is read as by device_ptr; anything else goes through int() first.
std::uintptr_t optional_device_ptr(const py::object& o);

// The `stream` argument of a launcher: the handle's bits, 0 being the legacy default stream.
inline cudaStream_t stream_handle(std::uint64_t stream) {
    return reinterpret_cast<cudaStream_t>(stream);
}

template <class T>
T* device_ptr_as(const py::int_& v) {
    return reinterpret_cast<T*>(device_ptr(v));
}

template <class T>
T* optional_device_ptr_as(const py::object& o) {
    return reinterpret_cast<T*>(optional_device_ptr(o));
}

// A device copy of an array for one staged call: allocated (nothing for zero bytes) and filled
// from the array when constructed, freed when the call leaves by any path.
struct DeviceCopy {
    DeviceBuffer buffer;

    explicit DeviceCopy(const py::array& a) : buffer(static_cast<std::size_t>(a.nbytes())) {
        if (buffer.ptr != nullptr) copy_to_device(buffer.ptr, a.data(), static_cast<std::size_t>(a.nbytes()));
    }

    template <class T>
    T* as() const {
        return buffer.as<T>();
    }
};

}  // namespace kalporin
