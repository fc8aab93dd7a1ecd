/*
 * Converts between int64 NumPy arrays and std::vector<long long>, and validates the arguments of
 * the sampling entry points, throwing std::invalid_argument with a message that names the
 * offending argument. The checks are independent and can be called in any order. check_sampled_ids
 * validates a pairing in which offs holds rows + 1 boundaries into the flat ids array.
 */
#include "sampling_args.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kalporin {

// Reads every element in storage order, so an array of any shape comes back flattened.
std::vector<long long> to_int64_vector(const Int64Array& a) {
    const std::int64_t* data = a.data();
    return std::vector<long long>(data, data + a.size());
}

// Always builds a 1-D array; the copy is skipped for an empty vector.
Int64Array to_int64_array(const std::vector<long long>& v) {
    Int64Array out(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// rows may be 0 but n must be positive. So a (0, 5) logits array passes, while any n of 0 is
// rejected before the shape is compared.
void check_logits(const FloatArray& logits, int rows, int n) {
    if (logits.ndim() != 2) throw std::invalid_argument("logits must be 2-D");
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
    if (logits.shape(0) != rows || logits.shape(1) != n) throw std::invalid_argument("logits shape must be [rows, n]");
}

void check_seeds(const Int64Array& seeds, int rows) {
    if (seeds.size() != static_cast<py::ssize_t>(rows)) {
        throw std::invalid_argument("seeds must have one entry per row");
    }
}

void check_unit_interval(const char* name, double v) {
    // Written as a negation so that NaN fails too: 1.0 is accepted and 0.0 is not.
    if (!(v > 0.0 && v <= 1.0)) throw std::invalid_argument(std::string(name) + " must be in (0, 1]");
}

void check_temperature(double t) {
    // The negated form also rejects NaN, as well as 0 and negative values.
    if (!(t > 0.0)) throw std::invalid_argument("temperature must be > 0");
}

void check_penalty(double penalty) {
    if (!(penalty > 0.0)) throw std::invalid_argument("penalty must be > 0");
}

// With rows 2 and five ids, offs [0, 3, 5] passes; [0, 3] fails the count, and [0, 2, 4] fails the
// bounds. With three ids, [0, 4, 3] fails the ordering.
void check_sampled_ids(const Int64Array& ids, const Int64Array& offs, int rows, int vocab) {
    const py::ssize_t count = offs.size();
    if (count != static_cast<py::ssize_t>(rows) + 1) {
        throw std::invalid_argument("sampled_ids offsets must have rows + 1 entries");
    }
    const char* bounds = "sampled_ids offsets must start at 0 and end at its length";
    // count equals rows + 1 at this point, so it is 0 only when rows is -1; the guard keeps
    // offs.at(count - 1) from asking for index -1.
    if (count == 0) throw std::invalid_argument(bounds);
    // Checked one-index access: raises pybind11's index error for an offs that is not 1-D.
    if (offs.at(0) != 0 || offs.at(count - 1) != ids.size()) throw std::invalid_argument(bounds);
    for (py::ssize_t i = 1; i < count; ++i) {
        if (offs.at(i) < offs.at(i - 1)) throw std::invalid_argument("sampled_ids offsets must be non-decreasing");
    }
    const std::int64_t* id = ids.data();
    // Every id is range-checked against vocab, and because the offsets are tied to ids.size(),
    // each one lies in some row's span.
    for (py::ssize_t i = 0; i < ids.size(); ++i) {
        if (id[i] < 0 || id[i] >= vocab) throw std::invalid_argument("sampled_ids entries must be in [0, vocab)");
    }
}

}  // namespace kalporin
