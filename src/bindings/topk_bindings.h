// Python bodies of token selection: argmax, top-k, top-p selection and the repetition penalty,
// each as CPU reference, staged form and raw launcher.
#pragma once

#include <cstdint>

#include "staging.h"

namespace kalporin {

long long py_argmax_cpu(const FloatArray& x);
long long py_argmax(const FloatArray& x);
py::tuple py_topk_cpu(const FloatArray& x, int k);
py::tuple py_topk(const FloatArray& x, int k);
py::tuple py_topp_cpu(const FloatArray& probs, double p);
py::tuple py_topp(const FloatArray& probs, double p);
void py_topk_launch(const py::int_& x, const py::int_& vals, const py::int_& idxs, int n, int k, std::uint64_t stream);
void py_topp_select_launch(const py::int_& x, const py::int_& vals, const py::int_& idxs, int n, double p,
                           const py::int_& count, std::uint64_t stream);
void py_argmax_launch(const py::int_& x, const py::int_& out, int n, std::uint64_t stream);
FloatArray py_repetition_penalty_cpu(const FloatArray& logits, const py::sequence& token_ids, double penalty);
FloatArray py_repetition_penalty(const FloatArray& logits, const py::sequence& token_ids, double penalty);
void py_repetition_penalty_launch(const py::int_& logits, const py::int_& token_ids, const py::int_& out, int n,
                                  int m, float penalty, std::uint64_t stream);

}  // namespace kalporin
