// The minimum-degree order of every diagonal block of a block triangular form, and the factor
// entries and flops it predicts.
//
// For a block of m >= 3 columns: B, the block's entries without the diagonal in local indices;
// its rows sorted by two transposes (T = Bᵀ, then B = Tᵀ); the symmetrized pattern
// S = B ∪ Bᵀ (∪ I, which nothing reads) merged column by column; the minimum-degree order p of
// S; then the column counts c_j of the Cholesky-shaped factor of Q = S permuted by p, which
// predict 2·Σc_j − m entries and Σ c_j (c_j − 1) flops.
// Blocks of one or two columns count as dense and are not touched.
//
// Cost: circuit matrices hold thousands of blocks of a handful of columns, where a per-block
// allocation or an array sized by n would cost more than the block's own work. One
// `BlockOrderer` therefore serves a whole run of blocks: its arrays grow to the largest block
// met and are reused, so each block costs work proportional to its own entries plus the
// ordering, and allocates nothing once the arrays have grown.
//
// Parallelism. The blocks are independent: block b reads only its own columns and writes only
// its own stretch [s, s + m) of both permutations, and its predictions are integer sums, which
// any grouping adds up to the same totals. The blocks are therefore cut into runs of consecutive
// blocks of about equal entry counts, each run ordered by one `BlockOrderer` on the current pool;
// the order of one block depends on its own pattern only, so the result is the same on any
// number of workers. A failure is reported for the lowest failing block, as a serial pass would.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "numeric/klu/klu_symbolic.hpp"
#include "ordering_core/amd.hpp"
#include "ordering/elimination_tree.hpp"
#include "ordering_core/csc_pattern.hpp"
#include "parallel/parallel.hpp"
#include "symbolic/column_counts.hpp"

namespace tovek::numeric::klu {

namespace {

using ordering::BtfForm;

// Blocks of at least this many columns count their factor by the skeleton method (`predict`):
// a block of several hundred columns that fills in (an irreducible mesh of about a thousand
// unknowns) costs the walk many times its entries, more than the tree and the counts cost.
constexpr std::size_t kSkeletonMin = 512;

// The predictions of a run of blocks: sums over its blocks.
struct Predicted {
    std::size_t chol = 0;
    std::size_t nnz = 0;
    std::size_t flops = 0;
};

// Grows `v` to at least `size` entries; never shrinks, so storage is reused across blocks.
template <class V>
void ensure(V& v, std::size_t size) {
    if (v.size() < size) v.resize(size);
}

// Orders the blocks of one form. Local indices are 32-bit signed, as the ordering library
// takes them; the 31-bit limit on n and nnz keeps every block pattern within that range.
class BlockOrderer {
public:
    BlockOrderer(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                 std::span<const std::uint32_t> inv_r, const std::atomic<bool>* interrupt)
        : col_ptr_(col_ptr), row_idx_(row_idx), inv_r_(inv_r), interrupt_(interrupt) {}

    // Orders the block of m >= 3 columns starting at position s, adds its predictions to
    // `sums` and reorders both permutations of `form` within the block (and nothing else).
    Result<void> order(std::size_t s, std::size_t m, OrderedForm& form, Predicted& sums);

private:
    void gather_block(std::span<const std::size_t> block_cols, std::size_t s);
    void sort_rows(std::size_t m);
    void symmetrize(std::size_t m);
    void predict(std::span<const std::int32_t> p, std::size_t m, Predicted& sums);

    std::span<const std::size_t> col_ptr_;
    std::span<const std::size_t> row_idx_;
    std::span<const std::uint32_t> inv_r_;
    const std::atomic<bool>* interrupt_;  // the caller's flag, polled by the ordering

    // B (rows sorted after `sort_rows`), T = Bᵀ, S = B ∪ Bᵀ: m + 1 offsets each; the
    // column of every entry of B (before sorting) and of T.
    Vec<std::int32_t> b_ptr_, b_idx_, t_ptr_, t_idx_, s_ptr_, s_idx_;
    Vec<std::int32_t> b_col_, t_col_;
    Vec<std::int32_t> next_;  // scatter positions of a transpose
    tovek_amd::AmdScratch amd_;
    // Inverse of the block order, elimination tree, last row that visited each column, counts.
    Vec<std::int32_t> inv_, parent_, flag_;
    Vec<std::uint64_t> count_;
    Vec<std::size_t> old_;  // the block's stretch of a permutation before reordering
};

// B: for local column jj, the entries of column perm_c[s + jj] of A whose permuted row q lies
// in the block, as q - s, the diagonal left out; A's stored order. One pass over the entries;
// each entry's column is kept beside it (b_col_) so that the transposes run over flat arrays.
// The slot is written for every entry and kept only for one of the block (a test with no
// predictable outcome: circuit columns mix entries inside and outside their block).
void BlockOrderer::gather_block(std::span<const std::size_t> block_cols, std::size_t s) {
    const std::size_t m = block_cols.size();
    std::size_t total = 0;
    for (const std::size_t c : block_cols) total += col_ptr_[c + 1] - col_ptr_[c];
    ensure(b_ptr_, m + 1);
    ensure(b_idx_, total);
    ensure(b_col_, total);
    std::int32_t* idx = b_idx_.data();
    std::int32_t* col = b_col_.data();
    std::int32_t w = 0;
    b_ptr_[0] = 0;
    for (std::size_t jj = 0; jj < m; ++jj) {
        const std::size_t c = block_cols[jj];
        for (std::size_t p = col_ptr_[c]; p < col_ptr_[c + 1]; ++p) {
            // Unsigned: a row before the block wraps to a large local index and fails q < m.
            const std::size_t q = inv_r_[row_idx_[p]] - s;
            idx[w] = static_cast<std::int32_t>(q);
            col[w] = static_cast<std::int32_t>(jj);
            w += static_cast<std::int32_t>((q < m) & (q != jj));
        }
        b_ptr_[jj + 1] = w;
    }
}

// T = Bᵀ by counting entries per row and scattering B's entries in column order, then B = Tᵀ
// the same way: both hold ascending rows in every column afterwards. Each scatter is one flat
// pass over the entries (the columns they come from are kept beside them), and B's column
// lengths do not change, so the second transpose scatters into B's own offsets.
void BlockOrderer::sort_rows(std::size_t m) {
    const auto nb = static_cast<std::size_t>(b_ptr_[m]);
    ensure(t_ptr_, m + 1);
    ensure(t_idx_, nb);
    ensure(t_col_, nb);
    ensure(next_, m);
    std::int32_t* tp = t_ptr_.data();
    std::int32_t* next = next_.data();
    std::fill(tp, tp + m + 1, 0);
    for (std::size_t k = 0; k < nb; ++k) ++tp[b_idx_[k] + 1];
    for (std::size_t i = 0; i < m; ++i) tp[i + 1] += tp[i];

    std::copy(tp, tp + m, next);
    for (std::size_t k = 0; k < nb; ++k) {
        const std::int32_t pos = next[b_idx_[k]]++;
        t_idx_[pos] = b_col_[k];
        t_col_[pos] = b_idx_[k];
    }
    std::copy(b_ptr_.begin(), b_ptr_.begin() + m, next);
    for (std::size_t k = 0; k < nb; ++k) b_idx_[next[t_idx_[k]]++] = t_col_[k];
}

// S = B ∪ Bᵀ with ascending rows, each column merged in one pass over its two sorted sources,
// column c of B and column c of T = Bᵀ. The diagonal of B + Bᵀ + I is left out: the ordering
// skips diagonal entries and the counts below read only rows before the diagonal, so nothing
// depends on it. At most 2 nnz(B) rows. The merge advances by comparisons, not branches.
void BlockOrderer::symmetrize(std::size_t m) {
    ensure(s_ptr_, m + 1);
    ensure(s_idx_, 2 * static_cast<std::size_t>(b_ptr_[m]));
    const std::int32_t* bi = b_idx_.data();
    const std::int32_t* ti = t_idx_.data();
    std::int32_t* si = s_idx_.data();
    std::int32_t w = 0;
    s_ptr_[0] = 0;
    for (std::size_t c = 0; c < m; ++c) {
        std::int32_t pb = b_ptr_[c];
        std::int32_t pt = t_ptr_[c];
        const std::int32_t eb = b_ptr_[c + 1];
        const std::int32_t et = t_ptr_[c + 1];
        while (pb < eb && pt < et) {
            const std::int32_t vb = bi[pb];
            const std::int32_t vt = ti[pt];
            si[w++] = std::min(vb, vt);
            pb += vb <= vt;
            pt += vt <= vb;
        }
        for (; pb < eb; ++pb) si[w++] = bi[pb];
        for (; pt < et; ++pt) si[w++] = ti[pt];
        s_ptr_[c + 1] = w;
    }
}

// The column counts c_j of the Cholesky-shaped factor of Q (diagonal included). Column k of Q
// is column p[k] of S with rows renumbered by the inverse of p; Q is never formed.
//
// Small blocks: one walk per row. Row k of the factor holds column i < k exactly when i lies on
// the tree path from some row i0 < k of column k of Q up to k, so each walk climbs from i0
// through columns not yet visited for row k, counting (k, i) in column i, and links a current
// root to k. Time proportional to the factor's entries; no allocation, which matters for the
// thousands of small blocks of a circuit.
//
// Blocks of `kSkeletonMin` columns or more: the elimination tree and the skeleton column counts
// (symbolic/column_counts.hpp), near-linear in the entries of S. The factor of one large block
// can hold a hundred times the entries of its pattern, and the walk would visit each of them.
// Both give the exact counts.
void BlockOrderer::predict(std::span<const std::int32_t> p, std::size_t m, Predicted& sums) {
    ensure(inv_, m);
    ensure(count_, m);
    std::int32_t* inv = inv_.data();
    std::uint64_t* count = count_.data();
    for (std::size_t k = 0; k < m; ++k) inv[p[k]] = static_cast<std::int32_t>(k);

    if (m >= kSkeletonMin) {
        const auto cols = [&](std::uint64_t k, auto&& emit) {
            const auto c = static_cast<std::size_t>(p[k]);
            for (std::int32_t x = s_ptr_[c]; x < s_ptr_[c + 1]; ++x)
                emit(static_cast<std::uint64_t>(inv[s_idx_[x]]));
        };
        const ordering::EliminationTree tree = ordering::EliminationTree::from_cols(m, cols);
        const Vec<std::uint64_t> counts =
            symbolic::gnp(m, tree, cols, [](std::uint64_t) { return std::uint64_t{1}; });
        std::copy(counts.begin(), counts.end(), count);
    } else {
        ensure(parent_, m);
        ensure(flag_, m);
        std::int32_t* parent = parent_.data();
        std::int32_t* flag = flag_.data();
        for (std::size_t kk = 0; kk < m; ++kk) {
            const auto k = static_cast<std::int32_t>(kk);
            parent[k] = -1;
            flag[k] = k;
            count[k] = 1;
            const auto c = static_cast<std::size_t>(p[kk]);
            for (std::int32_t x = s_ptr_[c]; x < s_ptr_[c + 1]; ++x) {
                for (std::int32_t i = inv[s_idx_[x]]; i < k && flag[i] != k; i = parent[i]) {
                    if (parent[i] == -1) parent[i] = k;
                    ++count[i];
                    flag[i] = k;
                }
            }
        }
    }

    std::uint64_t chol = 0;
    std::uint64_t flops = 0;
    for (std::size_t j = 0; j < m; ++j) {
        chol += count[j];
        flops += count[j] * (count[j] - 1);  // every count is at least 1 (the diagonal)
    }
    sums.chol += chol;
    sums.nnz += 2 * chol - m;
    sums.flops += flops;
}

Result<void> BlockOrderer::order(std::size_t s, std::size_t m, OrderedForm& form,
                                 Predicted& sums) {
    gather_block(std::span<const std::size_t>(form.perm_c).subspan(s, m), s);
    sort_rows(m);
    symmetrize(m);

    const auto nnz_s = static_cast<std::size_t>(s_ptr_[m]);
    const auto pattern = tovek_ordering_core::CscPattern::create(
        m, std::span<const std::int32_t>(s_ptr_).first(m + 1),
        std::span<const std::int32_t>(s_idx_).first(nnz_s));
    if (!pattern) return fail(TovekError::invalid_input("klu: malformed block pattern"));
    auto order = tovek_amd::amd_order(*pattern, amd_, interrupt_);
    if (!order && order.error().kind() == tovek_ordering_core::OrderingErrorKind::Cancelled)
        return fail(TovekError::interrupted());
    if (!order) {
        return fail(TovekError::invalid_input(
            fmt::format("klu: AMD ordering failed: {}", order.error().debug())));
    }
    const std::span<const std::int32_t> p = *order;
    predict(p, m, sums);

    // Rows and columns move together, so the transversal stays on the diagonal.
    ensure(old_, m);
    for (Vec<std::size_t>* perm : {&form.perm_r, &form.perm_c}) {
        std::size_t* block = perm->data() + s;
        std::copy(block, block + m, old_.begin());
        for (std::size_t k = 0; k < m; ++k) block[k] = old_[static_cast<std::size_t>(p[k])];
    }
    return {};
}

// What one run of blocks leaves: its predictions, or the error of its first failing block.
struct RunOut {
    Predicted sums;
    std::optional<TovekError> error;
};

// Runs of consecutive blocks of three or more columns: run r covers the blocks
// `starts[r]` to `starts[r + 1] - 1` (smaller blocks inside it are skipped). A run closes once
// its blocks hold `target` entries: many runs per worker, so that the one run that holds a
// large block does not leave the other workers idle, yet each run's work dwarfs the cost of
// handing it to a worker; a small form is one run.
Vec<std::size_t> cut_runs(std::span<const std::size_t> col_ptr, const OrderedForm& form) {
    const std::size_t nblocks = form.block_ptr.size() - 1;
    std::size_t total = 0;
    for (std::size_t b = 0; b < nblocks; ++b) {
        const std::size_t s = form.block_ptr[b];
        const std::size_t m = form.block_ptr[b + 1] - s;
        if (m <= 2) continue;
        for (std::size_t k = s; k < s + m; ++k) {
            const std::size_t c = form.perm_c[k];
            total += col_ptr[c + 1] - col_ptr[c] + 1;
        }
    }
    constexpr std::size_t min_run = 4096;
    const std::size_t target = std::max<std::size_t>(
        min_run, total / (32 * std::max<std::size_t>(1, parallel::threads())));
    Vec<std::size_t> starts{0};
    std::size_t acc = 0;
    for (std::size_t b = 0; b < nblocks; ++b) {
        const std::size_t s = form.block_ptr[b];
        const std::size_t m = form.block_ptr[b + 1] - s;
        if (m <= 2) continue;
        for (std::size_t k = s; k < s + m; ++k) {
            const std::size_t c = form.perm_c[k];
            acc += col_ptr[c + 1] - col_ptr[c] + 1;
        }
        if (acc >= target) {
            starts.push_back(b + 1);
            acc = 0;
        }
    }
    if (starts.back() != nblocks) starts.push_back(nblocks);
    return starts;
}

}  // namespace

Result<OrderedForm> order_blocks(std::span<const std::size_t> col_ptr,
                                 std::span<const std::size_t> row_idx, BtfForm form,
                                 const std::atomic<bool>* interrupt) {
    OrderedForm out;
    out.perm_r = std::move(form.perm_r);
    out.perm_c = std::move(form.perm_c);
    out.block_ptr = std::move(form.block_ptr);
    const std::size_t n = out.perm_r.size();
    Vec<std::uint32_t> inv_r(n);
    for (std::size_t k = 0; k < n; ++k) inv_r[out.perm_r[k]] = static_cast<std::uint32_t>(k);

    for (std::size_t b = 0; b + 1 < out.block_ptr.size(); ++b) {
        const std::size_t m = out.block_ptr[b + 1] - out.block_ptr[b];
        if (m <= 2) {
            // Counted as dense: m² entries and m (m − 1) flops; no ordering, no arrays.
            out.predicted_nnz += m * m;
            out.predicted_flops += m * (m - 1);
        }
    }
    if (n == 0) return out;

    const Vec<std::size_t> starts = cut_runs(col_ptr, out);
    // Every run writes only its own blocks' stretches of out.perm_r and out.perm_c.
    const Vec<RunOut> runs = parallel::map_init(
        starts.size() - 1, [&] { return BlockOrderer(col_ptr, row_idx, inv_r, interrupt); },
        [&](BlockOrderer& orderer, std::size_t r) {
            RunOut run;
            for (std::size_t b = starts[r]; b < starts[r + 1]; ++b) {
                const std::size_t s = out.block_ptr[b];
                const std::size_t m = out.block_ptr[b + 1] - s;
                if (m <= 2) continue;
                if (auto done = orderer.order(s, m, out, run.sums); !done) {
                    run.error = std::move(done.error());
                    break;
                }
            }
            return run;
        });
    for (const RunOut& run : runs) {
        // Runs stand in block order, so the first failing run holds the lowest failing block.
        if (run.error) return fail(*run.error);
        out.chol_nnz += run.sums.chol;
        out.predicted_nnz += run.sums.nnz;
        out.predicted_flops += run.sums.flops;
    }
    return out;
}

}  // namespace tovek::numeric::klu
