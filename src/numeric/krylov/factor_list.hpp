#pragma once
// The factors the Krylov drivers are built for as preconditioners, as one list that every
// driver's extern declarations and instance sources expand, so a new factor type is added in
// one place: the factor of each direct path (KLU, supernodal LU, supernodal L D L^T, automatic)
// in the working scalar, and, for the 64-bit scalars, the KLU and supernodal factors computed in
// the 32-bit twin and applied through `MixedPrecision`. Drivers that also run unpreconditioned list
// `NoPreconditioner` themselves.
//
// `X(PREFIX, T, P)` is expanded once per (scalar, preconditioner) pair and must end its
// declaration with its own semicolon; PREFIX is `template` or `extern template`. The type names
// are written relative to `tovek::numeric`, so the expansions belong in a namespace nested in
// `tovek::numeric::krylov`.

#include <complex>

#include "numeric/auto/auto_solver.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/krylov/mixed_precision.hpp"
#include "numeric/ldlt/ldlt_solver.hpp"
#include "numeric/lu/lu_solver.hpp"

/// The factors of working scalar T.
#define TOVEK_KRYLOV_OWN_FACTORS(X, PREFIX, T)                                                \
    X(PREFIX, T, klu::KluSolver<T>)                                                           \
    X(PREFIX, T, lu::LuSolver<T>)                                                             \
    X(PREFIX, T, ldlt::LdltSolver<T>)                                                         \
    X(PREFIX, T, automatic::AutoSolver<T>)

/// The factors of the 32-bit scalar LOW serving the working scalar T.
#define TOVEK_KRYLOV_TWIN_FACTORS(X, PREFIX, T, LOW)                                          \
    X(PREFIX, T, ::tovek::numeric::krylov::MixedPrecision<klu::KluSolver<LOW>>)               \
    X(PREFIX, T, ::tovek::numeric::krylov::MixedPrecision<lu::LuSolver<LOW>>)                 \
    X(PREFIX, T, ::tovek::numeric::krylov::MixedPrecision<ldlt::LdltSolver<LOW>>)

/// Every factor preconditioner of one working scalar, as each instance source expands it.
#define TOVEK_KRYLOV_FACTORS_FLOAT(X, PREFIX) TOVEK_KRYLOV_OWN_FACTORS(X, PREFIX, float)
#define TOVEK_KRYLOV_FACTORS_DOUBLE(X, PREFIX)                                                \
    TOVEK_KRYLOV_OWN_FACTORS(X, PREFIX, double)                                               \
    TOVEK_KRYLOV_TWIN_FACTORS(X, PREFIX, double, float)
#define TOVEK_KRYLOV_FACTORS_COMPLEX_FLOAT(X, PREFIX)                                         \
    TOVEK_KRYLOV_OWN_FACTORS(X, PREFIX, std::complex<float>)
#define TOVEK_KRYLOV_FACTORS_COMPLEX_DOUBLE(X, PREFIX)                                        \
    TOVEK_KRYLOV_OWN_FACTORS(X, PREFIX, std::complex<double>)                                 \
    TOVEK_KRYLOV_TWIN_FACTORS(X, PREFIX, std::complex<double>, std::complex<float>)

/// Every (scalar, factor) pair, for the extern declarations.
#define TOVEK_KRYLOV_FACTORS_ALL(X, PREFIX)                                                   \
    TOVEK_KRYLOV_FACTORS_FLOAT(X, PREFIX)                                                     \
    TOVEK_KRYLOV_FACTORS_DOUBLE(X, PREFIX)                                                    \
    TOVEK_KRYLOV_FACTORS_COMPLEX_FLOAT(X, PREFIX)                                             \
    TOVEK_KRYLOV_FACTORS_COMPLEX_DOUBLE(X, PREFIX)
