// Row maps on thread-local buffers and target update plans with recycled span vectors.

#include "numeric/supernodal/node.hpp"

#include <algorithm>

#include "error.hpp"

namespace tovek::numeric::supernodal {

namespace {

// Set once the thread's storage has been torn down; trivially destructible, so it stays
// readable until the thread ends. Plans then neither take nor park span vectors.
thread_local bool storage_gone = false;

// The thread's two map buffers and spare span vectors.
struct NodeStorage {
    Vec<std::uint32_t> maps[2];
    Vec<Vec<Span>> spare_spans;
    ~NodeStorage() { storage_gone = true; }
};

NodeStorage& storage() {
    thread_local NodeStorage s;
    return s;
}

/// The entries of the ascending `list` below `key` (the position `std::lower_bound` finds).
/// Each halving step picks its half by a conditional move, not a jump: the step a search
/// takes depends on the pattern in no order a predictor would learn, and an update plan
/// searches once per source of every target.
std::uint64_t count_below(std::span<const std::uint32_t> list, std::uint64_t key) {
    if (list.empty()) return 0;
    const std::uint32_t* base = list.data();
    std::size_t len = list.size();
    while (len > 1) {
        const std::size_t half = len / 2;
        base = base[half] < key ? base + half : base;
        len -= half;
    }
    return static_cast<std::uint64_t>(base - list.data()) + (*base < key ? 1 : 0);
}

}  // namespace

Gloc::Gloc(std::uint64_t n, std::span<const std::uint32_t> rows, int slot)
    : rows_(rows), slot_(slot) {
    TOVEK_CHECK(slot == 0 || slot == 1, "a row map lives in slot 0 or 1");
    TOVEK_CHECK(!storage_gone, "row maps are not used while the thread ends");
    map_ = std::move(storage().maps[slot]);
    if (map_.size() < n) map_.resize(n, not_in_node);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        TOVEK_CHECK(rows[i] < map_.size(), "a node's rows lie inside the map");
        map_[rows[i]] = static_cast<std::uint32_t>(i);
    }
}

Gloc::~Gloc() {
    for (std::uint32_t r : rows_) map_[r] = not_in_node;
    storage().maps[slot_] = std::move(map_);  // a buffer resting in the slot is freed
}

CmodPlan::CmodPlan(const symbolic::SymbolicFactorization& symbolic, std::uint64_t target,
                   std::span<const std::uint32_t> sources,
                   const std::function<SourceLists(std::uint32_t)>& lists, bool upper,
                   const dense::KernelSettings& kernels) {
    if (!storage_gone) {
        NodeStorage& st = storage();
        if (!st.spare_spans.empty()) {
            spans_ = std::move(st.spare_spans.back());
            st.spare_spans.pop_back();
            spans_.clear();
        }
    }
    const std::uint64_t first = symbolic.supernodes[target].first;
    const std::uint64_t nc = symbolic.supernodes[target].ncols;
    // Positions of the entries of `list` below `first`, by binary search, and below
    // `first + nc`, by a walk from there: the entries walked are the span's own, which its
    // update reads anyway.
    auto range = [&](std::span<const std::uint32_t> list) {
        const std::uint64_t a = count_below(list, first);
        std::uint64_t b = a;
        while (b < list.size() && list[b] < first + nc) ++b;
        return std::pair<std::uint64_t, std::uint64_t>(a, b);
    };
    std::uint64_t total = 0;
    for (std::uint32_t s : sources) {
        const std::uint64_t m = symbolic.supernodes[s].ncols;
        const auto [lfull, ufull] = lists(s);
        TOVEK_CHECK(lfull.size() >= m && ufull.size() >= m,
                    "a source's lists begin with its own columns");
        const auto L = lfull.subspan(m), U = ufull.subspan(m);
        const auto [l_lo, l_hi] = range(L);
        // A symmetric source hands its row list as both lists: searched once.
        const bool same = U.data() == L.data() && U.size() == L.size();
        const auto [u_lo, u_hi] = same ? std::pair(l_lo, l_hi) : range(U);
        std::uint64_t flops = m * (L.size() - l_lo) * (u_hi - u_lo);
        if (upper) flops += m * (l_hi - l_lo) * (U.size() - u_hi);
        if (flops == 0) continue;
        spans_.push_back({l_lo, l_hi, u_lo, u_hi, s});
        total += flops;
    }
    tile_ = kernels.cmod_tile(nc);
    parallel_ = total >= std::max(kernels.par_gemm, kernels.fork_min_flops);
    split_ = parallel_ && tile_ <= nc / 2;  // nc >= 2·tile, without wrapping for a huge tile
}

CmodPlan::~CmodPlan() {
    if (storage_gone) return;  // the vector is freed with the plan
    spans_.clear();
    storage().spare_spans.push_back(std::move(spans_));
}

}  // namespace tovek::numeric::supernodal
