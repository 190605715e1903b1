#include "tamblewick/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <unordered_map>

#include "tamblewick/errors.hpp"
#include "tamblewick/random.hpp"

namespace tamblewick::engine {

namespace {

// Row positions of every group, each list ascending.
std::vector<std::vector<int64_t>> rows_by_group(std::span<const int64_t> groups,
                                                std::size_t n_groups) {
    std::vector<std::vector<int64_t>> rows(n_groups);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const int64_t g = groups[i];
        require<IndexError>(
            g >= -1 && g < static_cast<int64_t>(n_groups),
            "group " + std::to_string(g) + " of row " + std::to_string(i) + " is out of range");
        if (g >= 0) rows[static_cast<std::size_t>(g)].push_back(static_cast<int64_t>(i));
    }
    return rows;
}

// Descending value, ties by position; NaN ranks below everything.
auto by_value_desc(std::span<const double> values) {
    return [values](int64_t a, int64_t b) {
        const double va = values[static_cast<std::size_t>(a)];
        const double vb = values[static_cast<std::size_t>(b)];
        const bool na = std::isnan(va), nb = std::isnan(vb);
        if (na != nb) return nb;
        if (!na && va != vb) return va > vb;
        return a < b;
    };
}

double safe_probability(double s, std::size_t n, double eps, double big) {
    if (std::isnan(s) || !(s > 0)) return eps;
    if (std::isinf(s)) return (big - 1.0) / (static_cast<double>(n) * 1.01);
    return s;
}

// Integer amounts summing to min(budget, sum of caps), each between its floor and its cap,
// spread in proportion to `shares` (non-negative and finite).
std::vector<int64_t> proportional(int64_t budget, std::vector<double> shares,
                                  const std::vector<int64_t>& caps, std::vector<int64_t> amounts) {
    const std::size_t n = caps.size();
    const int64_t total = std::min(budget, std::accumulate(caps.begin(), caps.end(), int64_t{0}));
    auto left = [&] { return total - std::accumulate(amounts.begin(), amounts.end(), int64_t{0}); };
    while (left() > 0) {
        const auto rest = static_cast<double>(left());
        std::vector<double> s(n, 0.0);
        double sum = 0.0;
        for (std::size_t g = 0; g < n; ++g) {
            if (caps[g] > amounts[g]) sum += (s[g] = shares[g]);
        }
        if (!(sum > 0)) {
            for (std::size_t g = 0; g < n; ++g) sum += (s[g] = caps[g] > amounts[g] ? 1.0 : 0.0);
        }
        std::vector<double> exact(n);
        bool capped = false;
        for (std::size_t g = 0; g < n; ++g) {
            exact[g] = rest * (s[g] / sum);
            if (caps[g] > amounts[g] && exact[g] >= static_cast<double>(caps[g] - amounts[g])) {
                // Fill the groups that cannot take their share, then spread the rest again.
                amounts[g] = caps[g];
                capped = true;
            }
        }
        if (capped) continue;
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        for (std::size_t g = 0; g < n; ++g) {
            const double whole = std::floor(exact[g]);
            amounts[g] += static_cast<int64_t>(whole);
            exact[g] -= whole;
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return exact[a] > exact[b]; });
        for (std::size_t j = 0; j < n && left() > 0; ++j) {
            if (caps[order[j]] > amounts[order[j]]) ++amounts[order[j]];
        }
    }
    return amounts;
}

}  // namespace

std::vector<int64_t> class_budgets(std::span<const double> sensitivities,
                                   std::span<const int64_t> groups, std::span<const int64_t> floors,
                                   int64_t budget, bool by_count) {
    require(groups.size() == sensitivities.size(), "groups must have one entry per row");
    require(budget >= 0, "budget must be non-negative");
    const std::size_t n_groups = floors.size();
    std::vector<int64_t> counts(n_groups, 0);
    double largest = 0.0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const int64_t g = groups[i];
        require<IndexError>(
            g >= -1 && g < static_cast<int64_t>(n_groups),
            "group " + std::to_string(g) + " of row " + std::to_string(i) + " is out of range");
        if (g < 0) continue;
        ++counts[static_cast<std::size_t>(g)];
        const double s = sensitivities[i];
        if (std::isfinite(s) && s > largest) largest = s;
    }
    std::vector<double> shares(n_groups, 0.0);
    if (!by_count && largest > 0) {
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const double s = sensitivities[i];
            if (groups[i] >= 0 && std::isfinite(s) && s > 0) {
                shares[static_cast<std::size_t>(groups[i])] += s / largest;
            }
        }
    }
    if (std::all_of(shares.begin(), shares.end(), [](double v) { return !(v > 0); })) {
        for (std::size_t g = 0; g < n_groups; ++g) shares[g] = static_cast<double>(counts[g]);
    }
    std::vector<int64_t> amounts(n_groups);
    for (std::size_t g = 0; g < n_groups; ++g) {
        require(floors[g] >= 0, "floors must be non-negative");
        amounts[g] = std::min(counts[g], floors[g]);
    }
    amounts = proportional(budget, std::move(shares), counts, std::move(amounts));
    const auto with_rows =
        std::count_if(counts.begin(), counts.end(), [](int64_t c) { return c > 0; });
    if (budget < with_rows) return amounts;
    // A group with rows but no share gets one row from the group with the most rows
    // above its floor (the first of equal ones), so that shares that already give every
    // group a row stay as they are.
    for (std::size_t g = 0; g < n_groups; ++g) {
        if (counts[g] == 0 || amounts[g] > 0) continue;
        std::size_t donor = n_groups;
        for (std::size_t h = 0; h < n_groups; ++h) {
            const int64_t spare = amounts[h] - std::max<int64_t>(floors[h], 1);
            if (spare > 0 && (donor == n_groups || amounts[h] > amounts[donor])) donor = h;
        }
        if (donor == n_groups) break;  // the floors hold the whole budget
        --amounts[donor];
        amounts[g] = 1;
    }
    return amounts;
}

CoresetSample sample_coreset(uint64_t seed, std::span<const double> sensitivities,
                             std::span<const double> weights, std::span<const int64_t> groups,
                             std::span<const int64_t> sizes, std::span<const int64_t> det_sizes,
                             bool keep_duplicates, bool sort, double eps, double big) {
    const std::size_t n = sensitivities.size();
    require(weights.size() == n, "weights must have one entry per row");
    require(groups.size() == n, "groups must have one entry per row");
    require(det_sizes.size() == sizes.size(), "det_sizes must have one entry per group");
    require(eps > 0 && std::isfinite(eps) && big > 1 && std::isfinite(big),
            "eps and big must be positive and finite");
    for (double v : weights) {
        require(std::isfinite(v) && v >= 0.0, "weights must be finite and non-negative");
    }
    const auto rows = rows_by_group(groups, sizes.size());

    CoresetSample out;
    for (std::size_t g = 0; g < sizes.size(); ++g) {
        const auto& members = rows[g];
        const auto m = static_cast<std::size_t>(std::max<int64_t>(sizes[g], 0));
        if (m == 0 || members.empty()) continue;
        if (m >= members.size()) {
            for (int64_t i : members) {
                out.indices.push_back(i);
                out.weights.push_back(weights[static_cast<std::size_t>(i)]);
            }
            continue;
        }
        std::vector<double> safe(members.size());
        for (std::size_t j = 0; j < members.size(); ++j) {
            safe[j] = safe_probability(sensitivities[static_cast<std::size_t>(members[j])],
                                       members.size(), eps, big);
        }
        // Positions into `members`, the deterministic ones first.
        std::vector<int64_t> order(members.size());
        std::iota(order.begin(), order.end(), int64_t{0});
        const auto det =
            std::min<std::size_t>(static_cast<std::size_t>(std::max<int64_t>(det_sizes[g], 0)), m);
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(det),
                          order.end(), by_value_desc(safe));
        for (std::size_t j = 0; j < det; ++j) {
            const int64_t i = members[static_cast<std::size_t>(order[j])];
            out.indices.push_back(i);
            out.weights.push_back(weights[static_cast<std::size_t>(i)]);
        }
        const std::size_t r = m - det;
        if (r == 0) continue;
        std::vector<int64_t> rest(order.begin() + static_cast<std::ptrdiff_t>(det), order.end());
        std::sort(rest.begin(), rest.end());
        std::vector<double> cumulative(rest.size());
        double total = 0.0;
        for (std::size_t j = 0; j < rest.size(); ++j) {
            total += safe[static_cast<std::size_t>(rest[j])];
            cumulative[j] = total;
        }
        Rng rng(seed, g);
        std::vector<int64_t> drawn(r);
        for (auto& d : drawn) {
            auto it = std::upper_bound(cumulative.begin(), cumulative.end(), rng.uniform() * total);
            d = std::min<int64_t>(it - cumulative.begin(), static_cast<int64_t>(rest.size()) - 1);
        }
        auto draw_weight = [&](int64_t j) {
            const auto pos = static_cast<std::size_t>(rest[static_cast<std::size_t>(j)]);
            const double p = safe[pos] / total;
            return weights[static_cast<std::size_t>(members[pos])] / (static_cast<double>(r) * p);
        };
        if (keep_duplicates) {
            for (int64_t j : drawn) {
                out.indices.push_back(
                    members[static_cast<std::size_t>(rest[static_cast<std::size_t>(j)])]);
                out.weights.push_back(draw_weight(j));
            }
            continue;
        }
        std::unordered_map<int64_t, std::size_t> slot;
        for (int64_t j : drawn) {
            auto [it, fresh] = slot.try_emplace(j, out.indices.size());
            if (fresh) {
                out.indices.push_back(
                    members[static_cast<std::size_t>(rest[static_cast<std::size_t>(j)])]);
                out.weights.push_back(draw_weight(j));
            } else {
                out.weights[it->second] += draw_weight(j);
            }
        }
    }
    if (sort) {
        std::vector<std::size_t> perm(out.indices.size());
        std::iota(perm.begin(), perm.end(), std::size_t{0});
        std::stable_sort(perm.begin(), perm.end(), [&](std::size_t a, std::size_t b) {
            return out.indices[a] < out.indices[b];
        });
        CoresetSample sorted;
        sorted.indices.reserve(perm.size());
        sorted.weights.reserve(perm.size());
        for (std::size_t p : perm) {
            sorted.indices.push_back(out.indices[p]);
            sorted.weights.push_back(out.weights[p]);
        }
        return sorted;
    }
    return out;
}

std::vector<int64_t> top_rows(std::span<const double> values, std::span<const int64_t> groups,
                              std::span<const int64_t> sizes) {
    require(groups.size() == values.size(), "groups must have one entry per row");
    const auto rows = rows_by_group(groups, sizes.size());
    const auto cmp = by_value_desc(values);
    std::vector<int64_t> out;
    for (std::size_t g = 0; g < sizes.size(); ++g) {
        auto members = rows[g];
        const std::size_t k = sizes[g] < 0
                                  ? members.size()
                                  : std::min(members.size(), static_cast<std::size_t>(sizes[g]));
        std::partial_sort(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(k),
                          members.end(), cmp);
        out.insert(out.end(), members.begin(), members.begin() + static_cast<std::ptrdiff_t>(k));
    }
    std::sort(out.begin(), out.end(), cmp);
    return out;
}

}  // namespace tamblewick::engine
