#pragma once
// Right-hand sides of a solve, checked against the order of the operator before they are
// copied.
//
// The solve driver checks the length of a right-hand side too, but only after the binding has
// copied it; a copy sized by an unchecked argument can be any size (a zero-stride view of 2^37
// values, or a real array far longer than n). So every entry point that takes right-hand sides
// (the solves and Krylov runs of every factor class, the unpreconditioned Krylov functions)
// applies the driver's own rule first, with the driver's own error, and copies after.

#include <cstddef>
#include <cstdint>

#include "common/errors.hpp"
#include "common/extract.hpp"
#include "numeric/direct.hpp"
#include "vec.hpp"

namespace tovek::py {

/// Raises `RuntimeError("dimension mismatch: expected {}, got {}")`, the solve driver's error,
/// unless `len` values make `nrhs` right-hand sides of length `n` (nrhs at least 1).
inline void check_rhs_length(std::uint64_t n, std::uint64_t len, std::uint64_t nrhs) {
    if (auto ok = numeric::check(n, len, nrhs); !ok) raise_core(ok.error());
}

/// One right-hand side for an operator of order `n`: its length checked, then copied.
template <class T>
Vec<T> rhs_vector(const VectorArg<T>& b, std::uint64_t n) {
    check_rhs_length(n, b.size(), 1);
    return b.copy();
}

/// A block of right-hand sides for an operator of order `n`: accepted when it has at least one
/// column and rows x cols equals n x cols (the driver's rule, so the error reports
/// n x max(cols, 1) and rows x cols), then copied column-major.
template <class T>
Block<T> rhs_block(const BlockArg<T>& b, std::uint64_t n) {
    std::size_t len = 0;
    // A product past 64 bits equals no n x cols (rows is then larger than n); the largest
    // value stands for it.
    if (__builtin_mul_overflow(b.rows(), b.cols(), &len)) len = SIZE_MAX;
    check_rhs_length(n, len, b.cols());
    return b.copy();
}

}  // namespace tovek::py
