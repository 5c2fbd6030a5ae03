#pragma once
// Supervariables: classes of indistinguishable vertices of a symmetric pattern (equal closed
// neighbourhoods), and the quotient pattern of the classes that the orderings read instead of
// the full pattern.

#include <cstdint>
#include <optional>

#include "sparse/csc.hpp"
#include "vec.hpp"

namespace tovek::symbolic {

/// A quotient pattern in the 32-bit form of the ordering libraries: no diagonal entries,
/// strictly ascending rows, symmetric.
struct QuotientPattern {
    Vec<std::int32_t> col_ptr;  ///< n_sv + 1 offsets
    Vec<std::int32_t> row_idx;
};

/// The classes of the vertices of a symmetric pattern (both triangles stored, rows ascending
/// in every column): two vertices share a class exactly when their closed neighbourhoods (the
/// vertex with its neighbours) are equal. Storing or omitting diagonal entries changes
/// nothing; a repeated row counts as an element of the neighbourhood, so at worst it keeps
/// two vertices apart.
///
/// Class ids ascend with each class's smallest vertex: class 0 holds vertex 0, and the first
/// member listed for a class is its smallest vertex.
struct Supervariables {
    Vec<std::uint64_t> sv_of;    ///< class id of each of the n vertices
    Vec<std::uint64_t> ptr;      ///< n_sv + 1 offsets into `members`, from 0 to n
    Vec<std::uint64_t> members;  ///< the vertices grouped by class, ascending in each class

    /// Number of classes.
    std::uint64_t n_sv() const noexcept { return ptr.empty() ? 0 : ptr.size() - 1; }

    /// The classes of the pattern's vertices. Each vertex is keyed by the length of its closed
    /// neighbourhood and a 64-bit FNV-1a hash of it; vertices are sorted by (length, hash,
    /// index) and only the vertices of one run of equal keys are compared exactly, so a hash
    /// collision never merges distinguishable vertices. The keys, the sort and the exact
    /// comparisons run on the current pool; the result does not depend on the thread count.
    /// Cost: O(nnz + n log n) plus the comparisons within runs of equal keys.
    [[nodiscard]] static Supervariables of(const sparse::CscPattern& pattern);

    /// The quotient pattern of these classes of `pattern`: column c lists the classes adjacent
    /// to class c (read from its smallest vertex), its own id dropped. Absent when the pattern
    /// has more than 2147483647 entries. Columns are built in at most 8 chunks per thread of
    /// the current pool; the result is the same for every chunk count.
    [[nodiscard]] std::optional<QuotientPattern> compress(
        const sparse::CscPattern& pattern) const;

    /// The size of every class as a 32-bit weight, saturated at 2147483647.
    [[nodiscard]] Vec<std::int32_t> weights() const;
};

}  // namespace tovek::symbolic
