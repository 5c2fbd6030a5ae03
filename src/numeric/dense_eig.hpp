#pragma once
// A small dense eigenvalue solver in 64-bit complex arithmetic: LU solves with partial
// pivoting, Householder reduction to upper Hessenberg form, the single-shift QR iteration and
// the harmonic Ritz pairs of a pencil by shifted inverse iteration. It serves the refresh of the
// recycle space of recycled GMRES, whose projected problems have order of a few dozen to a
// hundred or so; everything is serial and allocates per call.
//
// Arithmetic is fixed to the bit: products and quotients are the textbook formulas
// (x / y = x·conj(y) with both parts divided by |y|², unscaled); magnitudes are hypot of the
// parts; squared norms are Σ (im² + re²) in index order, unscaled. Matrices are row-major
// (entry (i, j) of an order-n matrix at i·n + j); a block of m right-hand sides is n × m
// row-major.

#include <complex>
#include <cstddef>
#include <optional>
#include <span>

#include "vec.hpp"

namespace tovek::numeric::dense_eig {

using Complex = std::complex<double>;

/// One harmonic Ritz pair: the value θ and a unit coefficient vector y with A y ≈ θ B y.
struct RitzPair {
    Complex theta;
    Vec<Complex> y;
};

/// X = A⁻¹ B by Gaussian elimination with partial pivoting on private copies: the pivot is the
/// first row of strictly largest magnitude; a pivot of magnitude at most
/// 1e-14·max(largest row sum of |a_ij|, 1) (row sums that are NaN passed over) makes the matrix
/// singular and the result none. n = 0 gives an empty block. `a` holds n·n values, `b` n·m.
[[nodiscard]] std::optional<Vec<Complex>> lu(std::span<const Complex> a, std::size_t n,
                                             std::span<const Complex> b, std::size_t m);

/// Reduces `h` (order n, in place) to upper Hessenberg form by Householder similarities
/// P H P, P = I − 2 v vᴴ / τ; orders 0 to 2 are left alone, as is a column already zero below
/// its diagonal. Entries below the subdiagonal keep the reflectors' rounding residue.
void to_hessenberg(std::span<Complex> h, std::size_t n);

/// M ← M (I − 2 v vᴴ / τ), the entries of v before `first` taken as zero; nothing when
/// first ≥ n.
void reflect_right(std::span<Complex> m, std::size_t n, std::span<const Complex> v,
                   std::size_t first, double tau);

/// Complex single-shift QR iteration on the upper Hessenberg `h` (in place), deflating one
/// eigenvalue at a time at the bottom of the active block, with Wilkinson shifts and an
/// exceptional shift every tenth sweep of one block. At most `budget` sweeps over the whole
/// call. Returns 0 when every eigenvalue deflated, else the order of the block still active.
std::size_t qr_iterate(std::span<Complex> h, std::size_t n, std::size_t budget);

/// The eigenvalue estimates of `m` (order n): the diagonal after `to_hessenberg` and
/// `qr_iterate` with a budget of 30·(n + 1) sweeps, converged or not.
[[nodiscard]] Vec<Complex> eigenvalues(std::span<const Complex> m, std::size_t n);

/// At most min(k, p) eigenpairs of the pencil A y = θ B y with the θ of smallest magnitude,
/// in ascending order of |θ| (equal magnitudes in diagonal order, NaN magnitudes last). θ is an
/// eigenvalue of B⁻¹A; y comes from two steps of inverse iteration with the shift
/// θ + δ(1 + i), δ = 1e-10·max(1, max |(B⁻¹A)_ab|), normalised, with no phase fixed. An empty
/// list when p or k is 0 or B is singular; a candidate whose shifted solve is singular or whose
/// vector is not finite is left out without replacement.
[[nodiscard]] Vec<RitzPair> harmonic_ritz_smallest(std::span<const Complex> a,
                                                   std::span<const Complex> b, std::size_t p,
                                                   std::size_t k);

}  // namespace tovek::numeric::dense_eig
