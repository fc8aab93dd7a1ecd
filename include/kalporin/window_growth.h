// How a sampler's window grows after a miss (the kept set reached past the window): at least
// eightfold, to a power of two, capped at the row length n. Pure host arithmetic, decided in
// double so that a NaN mass or a candidate far beyond any integer ends at n instead of an
// undefined conversion.
#pragma once

#include <algorithm>
#include <cmath>

namespace kalporin {

// n when cand is NaN or at least n; else the smallest power of two >= cand, or n when that
// power of two exceeds n.
inline int window_from_candidate(double cand, int n) {
    if (!(cand < static_cast<double>(n))) return n;
    const auto c = static_cast<long long>(cand);
    long long w = 1;
    while (w < c) w *= 2;
    return w > n ? n : static_cast<int>(w);
}

// Top-p: the row's total mass A and the missed window's mass B. The mass still needed is
// A * p; when it exceeds B the window is scaled by need / B (the weights beyond as dense as
// inside), otherwise at least `need` more candidates are required (each weight is at most 1).
inline int next_topp_window(int m, int n, float total, float window_mass, float p) {
    const double need = static_cast<double>(total) * static_cast<double>(p);
    double estimate = need;
    if (window_mass > 0.0f && need > static_cast<double>(window_mass)) {
        estimate = (static_cast<double>(p) * static_cast<double>(m) * static_cast<double>(total)) /
                   static_cast<double>(window_mass);
    }
    const double cand = std::max(8.0 * m, std::ceil(estimate) + 1.0);
    return window_from_candidate(std::isnan(estimate) ? NAN : cand, n);
}

// Min-p: every candidate beyond the window that still qualifies weighs at least min_p, so at
// most (total - window mass) / min_p of them exist.
inline int next_minp_window(int m, int n, double total, float window_mass, float min_p) {
    double cand = m + 1.0;
    const double rest = total - static_cast<double>(window_mass);
    if (total > 0.0 && rest > 0.0) cand = m + 1.0 + std::ceil(rest / static_cast<double>(min_p));
    return window_from_candidate(std::max(8.0 * m, cand), n);
}

}  // namespace kalporin
