#pragma once
// The elimination tree of a symmetric pattern taken in a given column order, and the walks
// over it that the symbolic steps share: roots, children lists, subtree sizes, a postorder and
// the first descendants in a postorder.

#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "sparse/csc.hpp"
#include "vec.hpp"

namespace tovek::ordering {

/// Flat children lists of a forest: the children of vertex v are
/// `children[offsets[v] .. offsets[v + 1])`, in ascending order.
struct ChildrenLists {
    Vec<std::uint64_t> offsets;   ///< n + 1 entries, the first 0, the last the non-root count
    Vec<std::uint64_t> children;  ///< every non-root vertex once, grouped by parent
};

/// The depth-first postorder of a forest whose parents lie above their children: the trees
/// from each root of `roots` in turn, children in the order of `lists`, each vertex listed
/// right after its last child. `size` holds the subtree sizes. On return `post[k]` is the
/// vertex listed k-th and `ipost[post[k]] = k`. Placed without a walk: every subtree takes
/// consecutive positions from its start, its vertex the last of them, and a child's subtree
/// starts where its earlier siblings' end; one descending pass over the vertices meets each
/// vertex after its parent has set its start.
void place_postorder(const ChildrenLists& lists, std::span<const std::uint64_t> roots,
                     std::span<const std::uint64_t> size, Vec<std::uint64_t>& post,
                     Vec<std::uint64_t>& ipost);

/// The root h of v's set in a forest of `ancestor` links (a root links to itself:
/// ancestor[h] = h); every vertex on the walk from v up to h is then linked to h directly (path
/// compression). The union-find step of the tree builder and of the column counts' least common
/// ancestors. Amortised near-constant time.
inline std::uint64_t find_root(Vec<std::uint64_t>& ancestor, std::uint64_t v) noexcept {
    std::uint64_t h = v;
    while (ancestor[h] != h) h = ancestor[h];
    while (v != h) {
        const std::uint64_t next = ancestor[v];
        ancestor[v] = h;
        v = next;
    }
    return h;
}

namespace detail {

/// Liu's algorithm, one column at a time: an ancestor array with path compression. `begin(i)`
/// opens column i (columns must come in ascending order), `add(r)` takes one row of it; rows
/// at or above the column are skipped, so only the strict upper triangle is read.
class LiuBuilder {
public:
    static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

    explicit LiuBuilder(std::uint64_t n) : parent_(n, none), ancestor_(n, none) {}

    void begin(std::uint64_t i) noexcept { column_ = i; }

    void add(std::uint64_t r) noexcept {
        const std::uint64_t i = column_;
        if (r >= i) return;
        // Up from r to the root of its current subtree in one walk, every vertex passed pointed
        // at the open column; a root reached (no ancestor yet) becomes a child of the column.
        while (true) {
            const std::uint64_t next = ancestor_[r];
            if (next == i) return;
            ancestor_[r] = i;
            if (next == none) {
                parent_[r] = i;
                return;
            }
            r = next;
        }
    }

    Vec<std::uint64_t> finish() && { return std::move(parent_); }

private:
    Vec<std::uint64_t> parent_;
    Vec<std::uint64_t> ancestor_;
    std::uint64_t column_ = 0;
};

}  // namespace detail

/// A source of columns in their final numbering: `cols(i, emit)` calls `emit(r)` once for each
/// row r of column i (any order, repeats allowed). Written as a generic callable, for example
/// `[&](std::uint64_t i, auto&& emit) { for (auto r : rows_of(i)) emit(r); }`.
template <class Cols>
concept ColumnEnumerator = std::invocable<Cols&, std::uint64_t, void (*)(std::uint64_t)>;

/// The elimination tree of a symmetric pattern in a column order: the parent of vertex j is
/// the smallest row index above j in column j of the Cholesky-shaped factor. Every parent is
/// larger than its child, so the vertices are already in a topological order (children before
/// parents); a pattern whose graph falls apart yields a forest.
///
/// The builders read, in each column, only the rows smaller than the column (the strict upper
/// triangle of a pattern that stores both triangles); row order and repeated rows do not
/// matter. They run in near-linear time in the entries with one scratch array of n words and
/// no allocation per entry. Every operation is pure and the tree is immutable once built, so
/// any number of threads may read one tree.
struct EliminationTree {
    /// The value of `parent[j]` for a root.
    static constexpr std::uint64_t none = detail::LiuBuilder::none;

    /// The parent of each vertex, `none` for a root.
    Vec<std::uint64_t> parent;
    /// Number of vertices.
    std::uint64_t n = 0;

    /// True when vertex j has a parent.
    bool has_parent(std::uint64_t j) const noexcept { return parent[j] != none; }

    /// The tree of a pattern in its own column order.
    [[nodiscard]] static EliminationTree from_pattern(const sparse::CscPattern& pattern);

    /// The tree of the pattern permuted symmetrically without building the permuted pattern:
    /// column i is stored column perm[i] and stored row r becomes inv[r]. `perm` and `inv`
    /// hold n entries each and are mutually inverse.
    [[nodiscard]] static EliminationTree from_permuted_pattern(
        const sparse::CscPattern& pattern, std::span<const std::uint64_t> perm,
        std::span<const std::uint64_t> inv);

    /// The tree of n columns supplied by `cols(i, emit)`, which calls `emit(r)` once for each
    /// row r of column i, already in the final numbering (rows below n). Columns are asked
    /// for in ascending order, each once.
    template <ColumnEnumerator Cols>
    [[nodiscard]] static EliminationTree from_cols(std::uint64_t n, Cols&& cols) {
        detail::LiuBuilder builder(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            builder.begin(i);
            cols(i, [&builder](std::uint64_t r) { builder.add(r); });
        }
        return EliminationTree{std::move(builder).finish(), n};
    }

    /// The vertices without a parent, ascending.
    [[nodiscard]] Vec<std::uint64_t> roots() const;

    /// The children of every vertex, each list ascending. Two passes over the parents.
    [[nodiscard]] ChildrenLists children_flat() const;

    /// For each vertex the number of vertices in its subtree, itself included. One ascending
    /// pass, exact because parents follow their children.
    [[nodiscard]] Vec<std::uint64_t> subtree_sizes() const;

    /// The vertices in postorder (entry k is the vertex visited k-th): trees in ascending order
    /// of their roots, children in ascending order. Three passes over the vertices.
    [[nodiscard]] Vec<std::uint64_t> postorder() const;

    /// For each vertex the smallest position in `post` (a postorder of this tree) held by a
    /// vertex of its subtree; a leaf gets its own position. One pass over `post`.
    [[nodiscard]] Vec<std::uint64_t> first_descendants(std::span<const std::uint64_t> post) const;

    /// `postorder()` into `post` and its `first_descendants` into `first`, together: one pass
    /// for the subtree sizes and one descending pass that places each vertex.
    void postorder_and_first(Vec<std::uint64_t>& post, Vec<std::uint64_t>& first) const;

private:
    // The postorder into `post`, and the first descendants into `first` unless null.
    void place_from_the_right(Vec<std::uint64_t>& post, Vec<std::uint64_t>* first) const;
};

}  // namespace tovek::ordering
