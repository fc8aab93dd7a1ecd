/*
 * Copies NumPy data into host vectors and back into new arrays, reads 1-D or 2-D shapes as rows
 * and columns, compares shapes, and turns Python ints into device addresses.
 */
#include "staging.h"

#include <algorithm>
#include <stdexcept>

namespace kalporin {

std::vector<float> to_float_vector(const FloatArray& a) {
    const float* data = a.data();
    return std::vector<float>(data, data + a.size());
}

std::vector<std::int32_t> to_int32_vector(const Int32Array& a) {
    const std::int32_t* data = a.data();
    return std::vector<std::int32_t>(data, data + a.size());
}

FloatArray to_float_array(const std::vector<float>& v, const std::vector<py::ssize_t>& shape) {
    FloatArray out(shape);
    // Calling mutable_data checks that the array is writeable, so an empty v skips that call
    // altogether.
    if (!v.empty()) std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

void rows_cols(const py::array& x, py::ssize_t& rows, py::ssize_t& cols) {
    // A 1-D array is one row; for example, shape (5,) gives rows = 1 and cols = 5.
    if (x.ndim() == 1) {
        rows = 1;
        cols = x.shape(0);
    } else if (x.ndim() == 2) {
        rows = x.shape(0);
        cols = x.shape(1);
    } else {
        throw std::invalid_argument("expected a 1-D or 2-D array");
    }
}

bool same_shape(const py::array& a, const py::array& b) {
    if (a.ndim() != b.ndim()) return false;
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (a.shape(d) != b.shape(d)) return false;
    }
    return true;
}

std::vector<py::ssize_t> shape_of(const py::array& a) {
    return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

std::uintptr_t device_ptr(const py::int_& v) {
    const unsigned long value = PyLong_AsUnsignedLong(v.ptr());
    // An all-ones result is also a valid value, so the code tests PyErr_Occurred to tell an error
    // (negative or too large) from a real address.
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<std::uintptr_t>(value);
}

std::uintptr_t optional_device_ptr(const py::object& o) {
    if (o.is_none()) return 0;
    // An int is borrowed as it is, while any other object goes through int() and its new reference
    // is stolen, so it is released when done.
    if (PyLong_Check(o.ptr())) return device_ptr(py::reinterpret_borrow<py::int_>(o));
    PyObject* converted = PyNumber_Long(o.ptr());
    if (converted == nullptr) throw py::error_already_set();
    return device_ptr(py::reinterpret_steal<py::int_>(converted));
}

}  // namespace kalporin
