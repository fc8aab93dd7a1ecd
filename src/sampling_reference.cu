// CPU references of seeded sampling: the whole row ordered, weighed with expf, cut by the
// sampler's rule and drawn with the seeded draw that the GPU samplers use.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "kalporin/sampling.h"
#include "kalporin/sampling_checks.h"
#include "kalporin/sampling_draw.h"
#include "kalporin/topk.h"

namespace kalporin {

namespace {

// A row in candidate order: larger scaled value first, equal values (+0 = -0) by index. A
// stable sort on "greater" gives exactly that, and stays in bounds on rows with NaN (whose
// order is not defined).
struct RankedRow {
    std::vector<std::uint32_t> order;
    std::vector<float> weights;  // expf(s - top) in candidate order
};

RankedRow rank_row(const std::vector<float>& logits, float t) {
    const float inv_t = 1.0f / t;
    std::vector<float> scaled(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i) scaled[i] = logits[i] * inv_t;
    RankedRow r;
    r.order.resize(logits.size());
    std::iota(r.order.begin(), r.order.end(), 0u);
    std::stable_sort(r.order.begin(), r.order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return scaled[a] > scaled[b]; });
    const float top = scaled[r.order[0]];
    r.weights.resize(r.order.size());
    for (std::size_t j = 0; j < r.order.size(); ++j) r.weights[j] = std::exp(scaled[r.order[j]] - top);
    return r;
}

std::uint32_t draw_ranked(const RankedRow& r, int kept, float mass, unsigned long long seed) {
    const int j = draw_candidate([&](int i) { return r.weights[i]; }, kept, mass, seed);
    return r.order[j];
}

void require_row(const std::vector<float>& logits) {
    if (logits.empty()) throw std::invalid_argument("sample of empty logits");
}

void require_seed_per_row(int rows, const std::vector<long long>& seeds) {
    if (rows != static_cast<int>(seeds.size())) throw std::invalid_argument("seeds must have one entry per row");
}

// Row r of a batch, as its own vector.
std::vector<float> batch_row(const std::vector<float>& logits, int n, int r) {
    const auto first = logits.begin() + static_cast<std::ptrdiff_t>(r) * n;
    return std::vector<float>(first, first + n);
}

template <class SampleRow>
std::vector<long long> sample_rows(const std::vector<float>& logits, int rows, int n,
                                   const std::vector<long long>& seeds, SampleRow&& sample_row) {
    require_seed_per_row(rows, seeds);
    std::vector<long long> tokens;
    tokens.reserve(static_cast<std::size_t>(rows > 0 ? rows : 0));
    if (rows > 0 && n < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    for (int r = 0; r < rows; ++r) {
        tokens.push_back(sample_row(batch_row(logits, n, r), static_cast<unsigned long long>(seeds[r])));
    }
    return tokens;
}

}  // namespace

std::uint32_t sample_topp_cpu(const std::vector<float>& logits, float p, float t, unsigned long long seed) {
    require_row(logits);
    require_unit_interval("p", p);
    require_temperature(t);
    const RankedRow r = rank_row(logits, t);
    float total = 0.0f;
    for (float w : r.weights) total += w;
    const float need = total * p;
    float running = 0.0f;
    for (std::size_t j = 0; j < r.weights.size(); ++j) {
        running += r.weights[j];
        if (running >= need) return draw_ranked(r, static_cast<int>(j + 1), running, seed);
    }
    return draw_ranked(r, static_cast<int>(r.weights.size()), 0.0f, seed);
}

std::uint32_t sample_topk_cpu(const std::vector<float>& logits, int k, float t, unsigned long long seed) {
    require_row(logits);
    if (k < 1) throw std::invalid_argument("k must be >= 1");
    require_temperature(t);
    const RankedRow r = rank_row(logits, t);
    const int kept = std::min<long long>(k, static_cast<long long>(r.weights.size()));
    float mass = 0.0f;
    for (int j = 0; j < kept; ++j) mass += r.weights[j];
    return draw_ranked(r, kept, mass, seed);
}

std::uint32_t sample_minp_cpu(const std::vector<float>& logits, float min_p, float t, unsigned long long seed) {
    require_row(logits);
    require_unit_interval("min_p", min_p);
    require_temperature(t);
    const RankedRow r = rank_row(logits, t);
    float mass = 0.0f;
    int kept = 0;
    while (kept < static_cast<int>(r.weights.size()) && !(r.weights[kept] < min_p)) mass += r.weights[kept++];
    return draw_ranked(r, kept, mass, seed);
}

std::vector<long long> sample_topp_batched_cpu(const std::vector<float>& logits, int rows, int n, float p, float t,
                                               const std::vector<long long>& seeds) {
    return sample_rows(logits, rows, n, seeds, [&](const std::vector<float>& row, unsigned long long seed) {
        return sample_topp_cpu(row, p, t, seed);
    });
}

std::vector<long long> sample_topk_batched_cpu(const std::vector<float>& logits, int rows, int n, int k, float t,
                                               const std::vector<long long>& seeds) {
    return sample_rows(logits, rows, n, seeds, [&](const std::vector<float>& row, unsigned long long seed) {
        return sample_topk_cpu(row, k, t, seed);
    });
}

std::vector<long long> sample_minp_batched_cpu(const std::vector<float>& logits, int rows, int n, float min_p,
                                               float t, const std::vector<long long>& seeds) {
    return sample_rows(logits, rows, n, seeds, [&](const std::vector<float>& row, unsigned long long seed) {
        return sample_minp_cpu(row, min_p, t, seed);
    });
}

std::vector<long long> decode_step_batched_cpu(const std::vector<float>& logits, int rows, int n,
                                               const std::vector<long long>& ids,
                                               const std::vector<long long>& offsets, float penalty, float p,
                                               float t, const std::vector<long long>& seeds) {
    require_seed_per_row(rows, seeds);
    if (static_cast<int>(offsets.size()) != rows + 1) {
        throw std::invalid_argument("sampled_ids offsets must have rows + 1 entries");
    }
    if (offsets.empty() || offsets.front() != 0 || offsets.back() != static_cast<long long>(ids.size())) {
        throw std::invalid_argument("sampled_ids offsets must start at 0 and end at its length");
    }
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        if (offsets[i] < offsets[i - 1]) throw std::invalid_argument("sampled_ids offsets must be non-decreasing");
    }
    require_penalty(penalty);
    int r = 0;
    return sample_rows(logits, rows, n, seeds, [&](std::vector<float> row, unsigned long long seed) {
        if (!ids.empty()) {
            const std::vector<long long> slice(ids.begin() + offsets[r], ids.begin() + offsets[r + 1]);
            row = repetition_penalty_cpu(row, slice, penalty);
        }
        ++r;
        return sample_topp_cpu(row, p, t, seed);
    });
}

}  // namespace kalporin
