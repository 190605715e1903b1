/*
 * Picks rows by sensitivity or value, within groups if the data has them. class_budgets splits a
 * number of rows into one amount per group, the shape that the samplers take as sizes.
 * sample_coreset draws with replacement and sample_distinct without; both first take some rows by
 * rank, weight the drawn rows by the inverse of their chance, and return indices with matching
 * weights. top_rows only ranks. Group -1 marks a row that is left out, and a number outside the
 * range raises IndexError. Each group draws from its own Rng(seed, group), so its draws do not
 * depend on how many draws other groups make.
 */
#include "tamblewick/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>

#include "tamblewick/errors.hpp"
#include "tamblewick/random.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::engine {

namespace {

// Row positions of every group, each list ascending.
std::vector<std::vector<int64_t>> rows_by_group(std::span<const int64_t> groups,
                                                std::size_t n_groups) {
    std::vector<std::vector<int64_t>> rows(n_groups);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const int64_t g = groups[i];
        // -1 passes the check but lands in no list. The signed comparison comes before the cast to
        // size_t, which would turn a negative number into a huge index.
        if (g < -1 || g >= static_cast<int64_t>(n_groups)) {
            throw IndexError("group " + std::to_string(g) + " of row " + std::to_string(i) +
                             " is out of range");
        }
        if (g >= 0) rows[static_cast<std::size_t>(g)].push_back(static_cast<int64_t>(i));
    }
    return rows;
}

// Descending value, ties by position; NaN ranks below everything.
auto by_value_desc(std::span<const double> values) {
    // The lambda copies the span, not the values, so the values must outlive it. NaN is settled
    // before the > test because a comparison with NaN is false both ways and would break the
    // ordering that sorts rely on. The last test leaves no two different rows equal, so even an
    // unstable sort has one possible result.
    return [values](int64_t a, int64_t b) {
        const double va = values[static_cast<std::size_t>(a)];
        const double vb = values[static_cast<std::size_t>(b)];
        const bool na = std::isnan(va), nb = std::isnan(vb);
        if (na != nb) return nb;
        if (!na && va != vb) return va > vb;
        return a < b;
    };
}

// Makes every sensitivity a positive number that can be summed and divided by. NaN, zero and
// negative values become eps, so such rows keep a small chance. Infinity becomes a large share of
// big: with n = 100 and big = 1011 it is 1010 / 101 = 10. The divisor holds n so that even a group
// made up of infinities sums to less than big.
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
    // The cap on total guarantees that some group has room while left() > 0. Starting amounts that
    // already reach total skip the loop and come back unchanged, even if their sum is larger.
    const int64_t total = std::min(budget, std::accumulate(caps.begin(), caps.end(), int64_t{0}));
    auto left = [&] { return total - std::accumulate(amounts.begin(), amounts.end(), int64_t{0}); };
    while (left() > 0) {
        // One pass shares out the rows still missing. Budget 10 with shares 1, 1, 2 and ample caps
        // gives 2.5, 2.5 and 5; whole parts give 2, 2, 5, and the row left over goes to the first
        // of the tied fractions: 3, 2, 5.
        const auto rest = static_cast<double>(left());
        std::vector<double> s(n, 0.0);
        double sum = 0.0;
        for (std::size_t g = 0; g < n; ++g) {
            if (caps[g] > amounts[g]) sum += (s[g] = shares[g]);
        }
        // Only groups without a share still have room, so they split the rest evenly. This also
        // keeps sum from being zero in the division below.
        if (!(sum > 0)) {
            for (std::size_t g = 0; g < n; ++g) sum += (s[g] = caps[g] > amounts[g] ? 1.0 : 0.0);
        }
        std::vector<double> exact(n);
        bool capped = false;
        for (std::size_t g = 0; g < n; ++g) {
            exact[g] = rest * (s[g] / sum);
            // The test for room matters: a full group has exact 0 and room 0, would count as
            // capped in every pass, and the loop would never end.
            if (caps[g] > amounts[g] && exact[g] >= static_cast<double>(caps[g] - amounts[g])) {
                // Fill the groups that cannot take their share, then spread the rest again.
                amounts[g] = caps[g];
                // With budget 10, shares 1 and 1, and caps 2 and 100, the first group is filled to
                // 2 and the next pass gives the other all 8 remaining rows. Each such pass fills
                // at least one more group, so there are at most n of them.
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
        // Largest fractions come first, and the stable sort lets the lower group number win a tie.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return exact[a] > exact[b]; });
        // left() is recomputed for each step, so the loop stops as soon as the total is met.
        // Should rounding leave rows over, the outer loop makes another pass.
        for (std::size_t j = 0; j < n && left() > 0; ++j) {
            if (caps[order[j]] > amounts[order[j]]) ++amounts[order[j]];
        }
    }
    return amounts;
}

// Shared preconditions of both samplers. Empty groups mean that all rows form one group, which
// then needs exactly one size. big must exceed 1 because safe_probability subtracts 1 from it.
template <class W>
void check_inputs(std::size_t n, std::span<const W> weights, std::span<const int64_t> groups,
                  std::span<const int64_t> sizes, std::span<const int64_t> det_sizes, double eps,
                  double big, double scale) {
    const bool one_group = groups.empty();
    require(weights.size() == n, "weights must have one entry per row");
    require(one_group || groups.size() == n, "groups must have one entry per row");
    require(!one_group || sizes.size() == 1, "groups must have one entry per row");
    require(det_sizes.size() == sizes.size(), "det_sizes must have one entry per group");
    require(eps > 0 && std::isfinite(eps) && big > 1 && std::isfinite(big),
            "eps and big must be positive and finite");
    require(scale > 0 && std::isfinite(scale), "scale must be positive and finite");
    // One flag over all weights, which the compiler turns into packed compares.
    bool weights_ok = true;
    // NaN fails the first comparison and infinity the second. The single & evaluates both sides
    // without a branch.
    for (const W v : weights) weights_ok &= (v >= W{0}) & (v <= std::numeric_limits<W>::max());
    require(weights_ok, "weights must be finite and non-negative");
}

// The entries ordered by row index (stable, so the order of equal indices is kept).
CoresetSample by_index(const CoresetSample& out) {
    // Sorts positions instead of the indices themselves, so that each weight moves along with its
    // row.
    std::vector<std::size_t> perm(out.indices.size());
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    std::stable_sort(perm.begin(), perm.end(),
                     [&](std::size_t a, std::size_t b) { return out.indices[a] < out.indices[b]; });
    CoresetSample sorted;
    sorted.indices.reserve(perm.size());
    sorted.weights.reserve(perm.size());
    for (std::size_t p : perm) {
        sorted.indices.push_back(out.indices[p]);
        sorted.weights.push_back(out.weights[p]);
    }
    return sorted;
}

// Per-group state of one sampling call.
struct GroupDraw {
    // budget, det and draws stay tied together: for a sampled group budget = det + draws. The
    // other fields are filled by successive scans in sample_coreset, each relying on the ones
    // before.
    std::size_t rows = 0;      // rows of the group
    std::size_t budget = 0;    // rows to take
    std::size_t det = 0;       // of which taken whole by rank
    std::size_t draws = 0;     // of which drawn
    std::vector<int64_t> top;  // rank-taken rows: a heap while scanning, then by rank
    std::vector<int64_t> top_by_position;
    // Must be back at zero before each new scan that skips the rank-taken rows.
    std::size_t next_top = 0;  // cursor into top_by_position during a scan
    double total = 0.0;        // safe sensitivity of the rows left to draw from
    // Cumulative safe sensitivity during the last scan; it adds the same values in the same order
    // as total did.
    double running = 0.0;
    std::vector<double> targets;         // draw targets u * total, in draw order
    std::vector<std::size_t> by_target;  // draw numbers by ascending target
    // Cursor into by_target; the targets before it already have their row.
    std::size_t next_target = 0;
    std::vector<int64_t> drawn;  // row of each draw, in draw order
    std::vector<double> drawn_weight;
    int64_t last_row = -1;  // last row left to draw from
    CoresetSample whole;    // a group taken whole

    // False both for a group that gives nothing and for one taken whole, so callers test budget ==
    // 0 separately.
    bool sampled() const { return budget > 0 && budget < rows; }
};

}  // namespace

// Gives each group its floor, as far as it has rows, and spreads the rest by summed sensitivity
// or, with by_count, by number of rows. Infinite, NaN and non-positive sensitivities add nothing
// to a share, though their rows still count as available.
template <class S>
std::vector<int64_t> class_budgets(std::span<const S> sensitivities,
                                   std::span<const int64_t> groups, std::span<const int64_t> floors,
                                   int64_t budget, bool by_count) {
    require(groups.size() == sensitivities.size(), "groups must have one entry per row");
    require(budget >= 0, "budget must be non-negative");
    const std::size_t n_groups = floors.size();
    std::vector<int64_t> counts(n_groups, 0);
    double largest = 0.0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const int64_t g = groups[i];
        if (g < -1 || g >= static_cast<int64_t>(n_groups)) [[unlikely]] {
            throw IndexError("group " + std::to_string(g) + " of row " + std::to_string(i) +
                             " is out of range");
        }
        if (g < 0) continue;
        ++counts[static_cast<std::size_t>(g)];
        const auto s = static_cast<double>(sensitivities[i]);
        if (std::isfinite(s) && s > largest) largest = s;
    }
    std::vector<double> shares(n_groups, 0.0);
    // Dividing by the largest value keeps each term at or below 1, so that adding up huge
    // sensitivities cannot overflow; the common factor does not alter the proportions.
    if (!by_count && largest > 0) {
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const auto s = static_cast<double>(sensitivities[i]);
            if (groups[i] >= 0 && std::isfinite(s) && s > 0) {
                shares[static_cast<std::size_t>(groups[i])] += s / largest;
            }
        }
    }
    // Reached with all zeros when by_count is set or when no sensitivity is usable; the row counts
    // then serve as shares.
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
    // With fewer rows to give than non-empty groups, not every group can have one, so the
    // proportional result stands.
    if (budget < with_rows) return amounts;
    // A group with rows but no share gets one row from the group with the most rows
    // above its floor (the first of equal ones), so that shares that already give every
    // group a row stay as they are.
    for (std::size_t g = 0; g < n_groups; ++g) {
        if (counts[g] == 0 || amounts[g] > 0) continue;
        std::size_t donor = n_groups;
        for (std::size_t h = 0; h < n_groups; ++h) {
            // A donor must keep its floor and at least one row. Among those that can give, the
            // largest amount wins and the strict > keeps the first. With no floors, amounts 7, 0,
            // 3 become 6, 1, 3 if the middle group has rows.
            const int64_t spare = amounts[h] - std::max<int64_t>(floors[h], 1);
            if (spare > 0 && (donor == n_groups || amounts[h] > amounts[donor])) donor = h;
        }
        if (donor == n_groups) break;  // the floors hold the whole budget
        --amounts[donor];
        amounts[g] = 1;
    }
    return amounts;
}

// Two scans of the rows in the common case (one to total the sensitivities, one to find
// the rows the sorted draw targets fall on) and a third, a bounded heap, only when rows
// are taken by rank; nothing of the length of the data is allocated. The draws are those
// that a binary search over the cumulative sums in row order would make.
template <class S, class W>
CoresetSample sample_coreset(uint64_t seed, std::span<const S> sensitivities,
                             std::span<const W> weights, std::span<const int64_t> groups,
                             std::span<const int64_t> sizes, std::span<const int64_t> det_sizes,
                             bool keep_duplicates, bool sort, double eps, double big,
                             double scale) {
    // The steps build on each other: count the rows, settle each group's budget, pick rows by
    // rank, total the remaining sensitivities, place the sorted targets, then write the groups out
    // in order.
    const std::size_t n = sensitivities.size();
    const bool one_group = groups.empty();
    check_inputs(n, weights, groups, sizes, det_sizes, eps, big, scale);
    const std::size_t n_groups = sizes.size();
    std::vector<GroupDraw> state(n_groups);
    if (one_group) {
        state[0].rows = n;
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const int64_t g = groups[i];
            if (g < -1 || g >= static_cast<int64_t>(n_groups)) {
                throw IndexError("group " + std::to_string(g) + " of row " + std::to_string(i) +
                                 " is out of range");
            }
            if (g >= 0) ++state[static_cast<std::size_t>(g)].rows;
        }
    }
    auto group_of = [&](std::size_t i) -> int64_t { return one_group ? 0 : groups[i]; };
    auto weight_of = [&](std::size_t i) { return static_cast<double>(weights[i]); };
    // Uses st.rows for infinite sensitivities, so the row counts must be complete before the first
    // call.
    auto safe_of = [&](std::size_t i, const GroupDraw& st) {
        return safe_probability(static_cast<double>(sensitivities[i]) * scale, st.rows, eps, big);
    };
    // Visits (row, group state) of every row in order; stops early once no group needs
    // the rest of the rows.
    auto scan = [&](auto&& visit) {
        for (std::size_t i = 0; i < n; ++i) {
            // True once in 2^20 rows, first at i = 1048575, which keeps the cost of the check out
            // of the inner loop.
            if ((i & 0xFFFFF) == 0xFFFFF) check_interrupt();
            const int64_t g = group_of(i);
            if (g >= 0) visit(i, state[static_cast<std::size_t>(g)]);
        }
    };

    bool any_det = false, any_draws = false, any_whole = false;
    for (std::size_t g = 0; g < n_groups; ++g) {
        auto& st = state[g];
        st.budget = static_cast<std::size_t>(std::max<int64_t>(sizes[g], 0));
        if (st.budget == 0 || st.rows == 0) {
            st.budget = 0;
            continue;
        }
        // The group has no more rows than asked for, so all are kept with their own weights and
        // det and draws stay 0.
        if (st.budget >= st.rows) {
            any_whole = true;
            continue;
        }
        // Clamped to 0..budget, so the unsigned subtraction for draws cannot wrap.
        st.det = std::min<std::size_t>(static_cast<std::size_t>(std::max<int64_t>(det_sizes[g], 0)),
                                       st.budget);
        st.draws = st.budget - st.det;
        any_det = any_det || st.det > 0;
        any_draws = any_draws || st.draws > 0;
        st.top.reserve(st.det);
    }

    // Rows taken by rank: descending safe sensitivity, ties by position. A heap whose top
    // is the lowest-ranked row kept so far.
    std::vector<double> top_value;
    if (any_det) {
        // Both rows must belong to the same group, since the state is looked up from a alone. As
        // the order puts higher values first, the heap functions keep the lowest-ranked row at the
        // front, where it can be replaced.
        auto before = [&](int64_t a, int64_t b) {
            const auto& st = state[static_cast<std::size_t>(group_of(static_cast<std::size_t>(a)))];
            const double va = safe_of(static_cast<std::size_t>(a), st);
            const double vb = safe_of(static_cast<std::size_t>(b), st);
            return va != vb ? va > vb : a < b;
        };
        scan([&](std::size_t i, GroupDraw& st) {
            if (!st.sampled() || st.det == 0) return;
            const auto row = static_cast<int64_t>(i);
            if (st.top.size() < st.det) {
                st.top.push_back(row);
                std::push_heap(st.top.begin(), st.top.end(), before);
            } else if (before(row, st.top.front())) {
                std::pop_heap(st.top.begin(), st.top.end(), before);
                st.top.back() = row;
                std::push_heap(st.top.begin(), st.top.end(), before);
            }
        });
        for (auto& st : state) {
            std::sort(st.top.begin(), st.top.end(), before);
            st.top_by_position = st.top;
            std::sort(st.top_by_position.begin(), st.top_by_position.end());
        }
    }
    // Whether row i is taken by rank; rows come in ascending order.
    auto taken_by_rank = [](std::size_t i, GroupDraw& st) {
        // Moves the cursor, so a scan has to call this exactly once for each row of a group that
        // draws. One comparison per row replaces a lookup in a set.
        if (st.next_top < st.top_by_position.size() &&
            st.top_by_position[st.next_top] == static_cast<int64_t>(i)) {
            ++st.next_top;
            return true;
        }
        return false;
    };

    if (any_draws) {
        scan([&](std::size_t i, GroupDraw& st) {
            if (!st.sampled() || st.draws == 0 || taken_by_rank(i, st)) return;
            st.total += safe_of(i, st);
        });
        for (std::size_t g = 0; g < n_groups; ++g) {
            auto& st = state[g];
            if (!st.sampled() || st.draws == 0) continue;
            // Rewinds the cursor for the scan that places the targets; otherwise the rank-taken
            // rows would be drawn from as well.
            st.next_top = 0;
            Rng rng(seed, g);
            st.targets.resize(st.draws);
            // Targets are made in draw order and only their numbers get sorted, so the output can
            // keep the order of the draws.
            for (auto& t : st.targets) t = rng.uniform() * st.total;
            st.by_target.resize(st.draws);
            std::iota(st.by_target.begin(), st.by_target.end(), std::size_t{0});
            std::stable_sort(
                st.by_target.begin(), st.by_target.end(),
                [&](std::size_t a, std::size_t b) { return st.targets[a] < st.targets[b]; });
            st.drawn.assign(st.draws, -1);
            st.drawn_weight.assign(st.draws, 0.0);
        }
    }
    if (any_draws || any_whole) {
        // A draw falls on the first row whose cumulative sum exceeds its target.
        auto assign = [](GroupDraw& st, std::size_t i, double weight, double p_row) {
            // Most rows may catch no target; leaving here spares them the divisions below.
            if (!(st.next_target < st.draws &&
                  st.targets[st.by_target[st.next_target]] < st.running))
                return;
            // The weight is divided by the expected number of hits on the row. With weight 2, 4
            // draws and 1 out of a total of 10, that is 2 / (4 * 0.1) = 5.
            const double p = p_row / st.total;
            const double wd = weight / (static_cast<double>(st.draws) * p);
            // One row can catch several targets. Values 1, 2, 3 have running sums 1, 3, 6, so
            // targets 4.2, 0.6, 2.9 fall on rows 2, 0 and 1, and drawn becomes 2, 0, 1.
            while (st.next_target < st.draws &&
                   st.targets[st.by_target[st.next_target]] < st.running) {
                const std::size_t k = st.by_target[st.next_target++];
                st.drawn[k] = static_cast<int64_t>(i);
                st.drawn_weight[k] = wd;
            }
        };
        scan([&](std::size_t i, GroupDraw& st) {
            if (st.budget == 0) return;
            if (!st.sampled()) {
                st.whole.indices.push_back(static_cast<int64_t>(i));
                st.whole.weights.push_back(weight_of(i));
                return;
            }
            if (st.draws == 0 || taken_by_rank(i, st)) return;
            const double p_row = safe_of(i, st);
            st.running += p_row;
            st.last_row = static_cast<int64_t>(i);
            assign(st, i, weight_of(i), p_row);
        });
        for (auto& st : state) {
            if (!st.sampled() || st.draws == 0) continue;
            // Targets at or above the total (rounding) fall on the last row.
            st.running = std::numeric_limits<double>::infinity();
            // last_row is set here: a sampled group has more rows than det + draws, so at least
            // one was left to draw from.
            const auto last = static_cast<std::size_t>(st.last_row);
            assign(st, last, weight_of(last), safe_of(last, st));
        }
    }

    CoresetSample out;
    for (auto& st : state) {
        if (st.budget == 0) continue;
        if (!st.sampled()) {
            out.indices.insert(out.indices.end(), st.whole.indices.begin(), st.whole.indices.end());
            out.weights.insert(out.weights.end(), st.whole.weights.begin(), st.whole.weights.end());
            continue;
        }
        // Rows taken by rank were certain to be chosen, so they keep their weight unscaled.
        for (int64_t i : st.top) {
            out.indices.push_back(i);
            out.weights.push_back(weight_of(static_cast<std::size_t>(i)));
        }
        if (keep_duplicates) {
            out.indices.insert(out.indices.end(), st.drawn.begin(), st.drawn.end());
            out.weights.insert(out.weights.end(), st.drawn_weight.begin(), st.drawn_weight.end());
            continue;
        }
        std::unordered_map<int64_t, std::size_t> slot;
        slot.reserve(st.draws);
        for (std::size_t k = 0; k < st.draws; ++k) {
            // Maps a row to its place in out, so repeated draws add up at the first occurrence:
            // rows 7, 3, 7 with weights 5, 2, 5 become 7 with 10 and 3 with 2. Rank-taken rows
            // cannot appear here, as the scans skipped them.
            auto [it, fresh] = slot.try_emplace(st.drawn[k], out.indices.size());
            if (fresh) {
                out.indices.push_back(st.drawn[k]);
                out.weights.push_back(st.drawn_weight[k]);
            } else {
                out.weights[it->second] += st.drawn_weight[k];
            }
        }
    }
    return sort ? by_index(out) : out;
}

// Takes rows in up to three stages per group: det rows by rank, then rows whose chance would reach
// 1, then a systematic draw from the rest. The first two keep their weight; drawn rows have theirs
// divided by their chance. Unlike sample_coreset, this holds row lists and sorted positions in
// memory.
template <class S, class W>
CoresetSample sample_distinct(uint64_t seed, std::span<const S> sensitivities,
                              std::span<const W> weights, std::span<const int64_t> groups,
                              std::span<const int64_t> sizes, std::span<const int64_t> det_sizes,
                              bool sort, double eps, double big, double scale) {
    const std::size_t n = sensitivities.size();
    check_inputs(n, weights, groups, sizes, det_sizes, eps, big, scale);
    std::vector<std::vector<int64_t>> members;
    if (groups.empty()) {
        members.assign(1, std::vector<int64_t>(n));
        std::iota(members[0].begin(), members[0].end(), int64_t{0});
    } else {
        members = rows_by_group(groups, sizes.size());
    }
    CoresetSample out;
    auto take = [&](int64_t row, double weight) {
        out.indices.push_back(row);
        out.weights.push_back(weight);
    };
    auto weight_of = [&](int64_t i) {
        return static_cast<double>(weights[static_cast<std::size_t>(i)]);
    };
    for (std::size_t g = 0; g < sizes.size(); ++g) {
        auto& rows = members[g];
        const auto budget = static_cast<std::size_t>(std::max<int64_t>(sizes[g], 0));
        if (budget == 0 || rows.empty()) continue;
        if (budget >= rows.size()) {
            for (int64_t i : rows) take(i, weight_of(i));
            continue;
        }
        std::vector<double> value(rows.size());
        for (std::size_t j = 0; j < rows.size(); ++j) {
            value[j] = safe_probability(
                static_cast<double>(sensitivities[static_cast<std::size_t>(rows[j])]) * scale,
                rows.size(), eps, big);
        }
        // Positions by descending value, ties by row: the rows taken by rank, then the
        // candidates for certainty, come first.
        std::vector<std::size_t> rank(rows.size());
        std::iota(rank.begin(), rank.end(), std::size_t{0});
        std::stable_sort(rank.begin(), rank.end(),
                         [&](std::size_t a, std::size_t b) { return value[a] > value[b]; });
        // Limited to budget, so that left below cannot wrap.
        const std::size_t det =
            std::min(static_cast<std::size_t>(std::max<int64_t>(det_sizes[g], 0)), budget);
        std::size_t next = 0;
        for (; next < det; ++next) take(rows[rank[next]], weight_of(rows[rank[next]]));
        std::size_t left = budget - det;
        double total = 0.0;
        for (std::size_t j = next; j < rank.size(); ++j) total += value[rank[j]];
        // A row with left * value >= total would have a chance of 1 or more. For values 10, 1, 1,
        // 1 and left = 2, 20 >= 13 takes the first; then total is 3, left is 1, and 1 >= 3 fails.
        // Since values descend, the first row that fails ends the search for all after it.
        while (left > 0 && next < rank.size() &&
               static_cast<double>(left) * value[rank[next]] >= total) {
            const int64_t row = rows[rank[next]];
            take(row, weight_of(row));
            total -= value[rank[next++]];
            --left;
        }
        if (left == 0) continue;
        std::vector<std::size_t> order(rank.begin() + static_cast<std::ptrdiff_t>(next),
                                       rank.end());
        if (left >= order.size()) {
            for (std::size_t j : order) take(rows[j], weight_of(rows[j]));
            continue;
        }
        // Systematic draw in a random order: every pi_i < 1, so no row is hit twice.
        Rng rng(seed, g);
        // Shuffles from the back. The shuffle must come before the uniform below, since swapping
        // the two calls would change the sample that a given seed yields.
        for (std::size_t j = order.size(); j > 1; --j) {
            std::swap(order[j - 1], order[static_cast<std::size_t>(rng.bounded(j))]);
        }
        // One random start serves the whole group; the further points lie 1 apart. With left = 2,
        // four rows of chance 0.5 and a start of 0.3, the points 0.3 and 1.3 hit the first and
        // third row.
        double point = rng.uniform();
        double running = 0.0;
        std::size_t hits = 0;
        for (std::size_t j = 0; j < order.size() && hits < left; ++j) {
            const double pi = static_cast<double>(left) * value[order[j]] / total;
            running += pi;
            // A point at or above the total (rounding) falls on the last row.
            if (point < running || j + 1 == order.size()) {
                // Dividing by pi makes up for the rows passed over: a row of weight 1 and chance
                // 0.25 counts as 4.
                take(rows[order[j]], weight_of(rows[order[j]]) / pi);
                ++hits;
                while (point < running) point += 1.0;
            }
        }
    }
    return sort ? by_index(out) : out;
}

// The templates are defined in this source file, so callers that see only a declaration can link
// just the type pairs instantiated here. A new element type needs its own line.
#define TAMBLEWICK_INSTANTIATE(S, W)                                                             \
    template CoresetSample sample_coreset<S, W>(                                                 \
        uint64_t, std::span<const S>, std::span<const W>, std::span<const int64_t>,              \
        std::span<const int64_t>, std::span<const int64_t>, bool, bool, double, double, double); \
    template CoresetSample sample_distinct<S, W>(                                                \
        uint64_t, std::span<const S>, std::span<const W>, std::span<const int64_t>,              \
        std::span<const int64_t>, std::span<const int64_t>, bool, double, double, double);
TAMBLEWICK_INSTANTIATE(float, float)
TAMBLEWICK_INSTANTIATE(float, double)
TAMBLEWICK_INSTANTIATE(double, float)
TAMBLEWICK_INSTANTIATE(double, double)
#undef TAMBLEWICK_INSTANTIATE
template std::vector<int64_t> class_budgets<float>(std::span<const float>, std::span<const int64_t>,
                                                   std::span<const int64_t>, int64_t, bool);
template std::vector<int64_t> class_budgets<double>(std::span<const double>,
                                                    std::span<const int64_t>,
                                                    std::span<const int64_t>, int64_t, bool);

// Returns the best rows of each group in one list ordered by value across all groups. For values
// 1, 9, 5, 7 in groups 0, 0, 1, 1 and sizes 1 and 1, the result is rows 1 and 3.
std::vector<int64_t> top_rows(std::span<const double> values, std::span<const int64_t> groups,
                              std::span<const int64_t> sizes) {
    require(groups.size() == values.size(), "groups must have one entry per row");
    const auto rows = rows_by_group(groups, sizes.size());
    const auto cmp = by_value_desc(values);
    std::vector<int64_t> out;
    for (std::size_t g = 0; g < sizes.size(); ++g) {
        auto members = rows[g];
        // A negative size means the whole group; it is tested before the cast, and larger sizes
        // are cut to the group.
        const std::size_t k = sizes[g] < 0
                                  ? members.size()
                                  : std::min(members.size(), static_cast<std::size_t>(sizes[g]));
        // Only the first k places need to be in order, which is cheaper than sorting the whole
        // group when k is small.
        std::partial_sort(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(k),
                          members.end(), cmp);
        out.insert(out.end(), members.begin(), members.begin() + static_cast<std::ptrdiff_t>(k));
    }
    std::sort(out.begin(), out.end(), cmp);
    return out;
}

}  // namespace tamblewick::engine
