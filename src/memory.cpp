#include "memory.hpp"

#include <algorithm>
#include <bit>

#include "error.hpp"

namespace tovek {
namespace {

constexpr std::uint64_t kept_scratch_cap = 262144;  // 256 KiB of scratch kept per worker
constexpr std::uint64_t worker_stack_bytes = 1048576;

// C = A ⊗ B: C[j + k] = max(C[j + k], A[j] + B[k]) over the first min(|A| + |B| - 1, limit)
// entries (max-plus convolution, cut). Additions saturate.
std::vector<std::uint64_t> combine(const std::vector<std::uint64_t>& a,
                                   const std::vector<std::uint64_t>& b, std::uint64_t limit) {
    const std::uint64_t full = a.size() + b.size() - 1;
    const auto len = static_cast<std::size_t>(std::min(full, limit));
    std::vector<std::uint64_t> c(len, 0);
    for (std::size_t j = 0; j < a.size() && j < len; ++j)
        for (std::size_t k = 0; k < b.size() && j + k < len; ++k)
            c[j + k] = std::max(c[j + k], add_sat(a[j], b[k]));
    return c;
}

}  // namespace

std::uint64_t MemoryPlan::peak_bytes() const noexcept {
    const std::uint64_t during = add_sat(analysis_bytes, factor_peak_bytes);
    std::uint64_t after = add_sat(analysis_bytes, analysis_growth_bytes);
    after = add_sat(after, factor_bytes);
    after = add_sat(after, solve_bytes);
    after = add_sat(after, kept_bytes);
    return std::max(during, after);
}

std::uint64_t grown(std::uint64_t capacity, std::uint64_t needed) noexcept {
    if (needed <= capacity) return capacity;
    return std::max(mul_sat(2, capacity), needed);
}

std::uint64_t pushed(std::uint64_t count) noexcept {
    if (count == 0) return 0;
    if (count > (std::uint64_t{1} << 63)) return saturated;  // no power of two holds it
    return std::max<std::uint64_t>(std::bit_ceil(count), 4);
}

WorkerBytes worker_bytes(std::uint64_t element_bytes, std::uint64_t span, std::uint64_t planes,
                         std::uint64_t workers, std::span<const ScratchDemand> demands) {
    std::vector<ScratchDemand> sorted(demands.begin(), demands.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const ScratchDemand& x, const ScratchDemand& y) { return x.entries > y.entries; });

    // Greedy take: the largest demands fill a budget of 2 × workers buffers.
    std::uint64_t budget = mul_sat(2, workers);
    std::uint64_t total = 0;
    for (const auto& d : sorted) {
        if (budget == 0 || d.entries == 0) break;
        const std::uint64_t taken = std::min(d.count, budget);
        total = add_sat(total, mul_sat(d.entries, taken));
        budget -= taken;
    }

    const std::uint64_t panel = mul_sat(span, planes);
    const std::uint64_t per_worker = add_sat(mul_sat(panel, 8), worker_stack_bytes);
    const std::uint64_t working =
        add_sat(mul_sat(workers, per_worker), mul_sat(element_bytes, total));

    const std::uint64_t largest = sorted.empty() ? 0 : sorted.front().entries;
    const std::uint64_t kept_each =
        add_sat(std::min(mul_sat(element_bytes, largest), kept_scratch_cap), mul_sat(panel, 4));
    return {working, mul_sat(workers, kept_each)};
}

std::uint64_t pooled_bytes(std::uint64_t buffers, std::uint64_t workers,
                           std::uint64_t largest) noexcept {
    const std::uint64_t per_buffer = mul_sat(std::max<std::uint64_t>(workers, 1),
                                             std::min(largest, kept_scratch_cap));
    return mul_sat(mul_sat(buffers, per_buffer), 2);
}

namespace detail {

PeakLists::PeakLists(std::size_t nodes, std::uint64_t workers, std::uint64_t leaves)
    : limit_(add_sat(mul_sat(2, std::max<std::uint64_t>(workers, 1)), 1)),
      // A subtree's list has one entry more than the subtree has leaves, so with at least
      // leaves + 1 entries allowed no cut happens and only each list's last (largest) entry
      // matters: the heaviest set of nodes none of which is an ancestor of another.
      uncut_(limit_ > leaves),
      lists_(nodes),
      started_(nodes, false),
      has_parent_(nodes, false) {}

void PeakLists::absorb(std::size_t node, std::size_t child) {
    TOVEK_CHECK(child < node && node < lists_.size(), "a child is numbered before its parent");
    TOVEK_CHECK(!has_parent_[child], "a node has at most one parent");
    has_parent_[child] = true;
    auto& mine = lists_[node];
    auto theirs = std::exchange(lists_[child], {});  // freed once combined
    if (!started_[node]) {
        started_[node] = true;
        mine = {0};
    }
    if (uncut_) {
        mine = {add_sat(mine.back(), theirs.back())};
    } else {
        mine = combine(mine, theirs, limit_);
    }
}

void PeakLists::finish(std::size_t node, std::uint64_t bytes) {
    TOVEK_CHECK(node < lists_.size(), "node number within the tree");
    auto& mine = lists_[node];
    if (!started_[node]) {
        // A leaf: nothing busy, or the leaf itself.
        started_[node] = true;
        mine = uncut_ ? std::vector<std::uint64_t>{bytes} : std::vector<std::uint64_t>{0, bytes};
        return;
    }
    if (uncut_) {
        mine.back() = std::max(mine.back(), bytes);
        return;
    }
    // With the node running, its finished children hold nothing: every entry from one busy
    // slot on is at least the node's own demand.
    for (std::size_t t = 1; t < mine.size(); ++t) mine[t] = std::max(mine[t], bytes);
}

std::uint64_t PeakLists::peak() {
    std::vector<std::uint64_t> total{0};
    for (std::size_t i = 0; i < lists_.size(); ++i) {
        if (has_parent_[i]) continue;
        if (uncut_) {
            total.back() = add_sat(total.back(), lists_[i].back());
        } else {
            total = combine(total, lists_[i], limit_);
        }
        lists_[i] = {};
    }
    return *std::max_element(total.begin(), total.end());
}

}  // namespace detail
}  // namespace tovek
