#pragma once
// The input program: for every stored entry of A its slot in factor order, computed once from
// the pattern and the analysis, so that each factorization places A's values with one scatter.
//
// Factor order is the L side followed by the U side. The L side groups entries by permuted
// column, sorted by permuted row; the U side (LU only) groups by permuted row, sorted by
// permuted column. Entries stored more than once stay separate, adjacent, in storage order.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>

#include "scalar.hpp"
#include "symbolic/symbolic_factorization.hpp"
#include "vec.hpp"

namespace tovek::numeric::supernodal {

struct InputProgram {
    Vec<std::uint64_t> l_ptr;   ///< n + 1: L entries of permuted column c at l_ptr[c] .. l_ptr[c+1]
    Vec<std::uint32_t> l_rows;  ///< permuted row of each L entry
    Vec<std::uint64_t> u_ptr;   ///< n + 1: U entries of permuted row r (all zero when symmetric)
    Vec<std::uint32_t> u_cols;  ///< permuted column of each U entry (empty when symmetric)
    Vec<std::uint64_t> dest;    ///< per stored entry of A, in storage order: its factor position
    std::uint64_t n = 0;

    /// The program of a symmetric matrix given by one triangle: entry (i, j) goes to L column
    /// min(pi, pj) with key max(pi, pj), pi = perm_inv[i], pj = perm_inv[j]. Two passes over the
    /// entries plus a sort per column. An index outside perm_inv is an internal fault.
    [[nodiscard]] static InputProgram symmetric(std::span<const std::uint64_t> col_ptr,
                                                std::span<const std::uint64_t> row_idx,
                                                std::span<const std::uint64_t> perm_inv);

    /// The program of an unsymmetric matrix. Rows are first mapped through `row_map` when
    /// given. With f the first column of the supernode holding column pj: pi < f goes to U row
    /// pi with key pj, else to L column pj with key pi (the whole diagonal block is on L).
    [[nodiscard]] static InputProgram general(std::span<const std::uint64_t> col_ptr,
                                              std::span<const std::uint64_t> row_idx,
                                              std::optional<std::span<const std::uint64_t>> row_map,
                                              const symbolic::SymbolicFactorization& symbolic);

    /// Reserved bytes: 4 × (l_rows + u_cols) + 8 × (l_ptr + u_ptr + dest), in capacities.
    [[nodiscard]] std::uint64_t heap_bytes() const noexcept;

    /// A new factor-ordered vector: out[dest[k]] = values[k], or values[k] × scale(i, j) with
    /// (i, j) the entry's stored row and column (called once per entry, in storage order; the
    /// factor is rounded to T's precision and applied as s + 0i to complex values).
    template <Scalar T, class Scale>
        requires std::invocable<Scale&, std::uint64_t, std::uint64_t>
    [[nodiscard]] Vec<T> values(std::span<const std::uint64_t> col_ptr,
                                std::span<const std::uint64_t> row_idx, std::span<const T> vals,
                                Scale&& scale) const {
        Vec<T> out(dest.size(), T{});
        const std::size_t ncol = col_ptr.empty() ? 0 : col_ptr.size() - 1;
        for (std::size_t j = 0; j < ncol; ++j)
            for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k)
                out[dest[k]] = tovek::scale(vals[k], static_cast<double>(scale(row_idx[k], j)));
        return out;
    }

    /// The column of the first stored entry of A, in storage order, whose value in `out` (a
    /// vector made by `values`) is NaN or infinite; none when all are finite. One pass over
    /// `out`, and a second in storage order only when it finds such a value.
    template <Scalar T>
    [[nodiscard]] std::optional<std::uint64_t> first_non_finite_column(
        std::span<const std::uint64_t> col_ptr, std::span<const T> out) const {
        bool any = false;
        for (const T& v : out) any |= !tovek::is_finite(v);
        if (!any) return std::nullopt;
        const std::size_t ncol = col_ptr.empty() ? 0 : col_ptr.size() - 1;
        for (std::size_t j = 0; j < ncol; ++j)
            for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k)
                if (!tovek::is_finite(out[dest[k]])) return j;
        return std::nullopt;
    }

    /// The same without scaling: out[dest[k]] = values[k].
    template <Scalar T>
    [[nodiscard]] Vec<T> values(std::span<const T> vals) const {
        Vec<T> out(dest.size(), T{});
        for (std::size_t k = 0; k < dest.size(); ++k) out[dest[k]] = vals[k];
        return out;
    }
};

}  // namespace tovek::numeric::supernodal
