// Argument checks shared by the selection and sampling bindings (one text per fault in every
// form) and the conversions between int64 arrays and host vectors.
#pragma once

#include <vector>

#include "staging.h"

namespace kalporin {

// All elements in storage order (a 0-d array gives one element, an empty array none).
std::vector<long long> to_int64_vector(const Int64Array& a);

// A new 1-D int64 array holding v (the writeable check only when v is not empty).
Int64Array to_int64_array(const std::vector<long long>& v);

// "logits must be 2-D", "rows must be >= 0", "sample of empty logits",
// "logits shape must be [rows, n]", in that order.
void check_logits(const FloatArray& logits, int rows, int n);

// "seeds must have one entry per row" unless seeds has exactly rows elements.
void check_seeds(const Int64Array& seeds, int rows);

// "<name> must be in (0, 1]" unless 0 < v <= 1 (NaN fails).
void check_unit_interval(const char* name, double v);

// "temperature must be > 0" unless t > 0 (NaN fails).
void check_temperature(double t);

// "penalty must be > 0" unless penalty > 0 (NaN fails).
void check_penalty(double penalty);

// The offsets of a batch's sampled ids (rows + 1 entries from 0 to ids' size, never
// decreasing), then every id in [0, vocab). A 2-D offs raises pybind11's IndexError.
void check_sampled_ids(const Int64Array& ids, const Int64Array& offs, int rows, int vocab);

}  // namespace kalporin
