#pragma once
// The KLU factor of a test matrix with default settings, for tests that need a preconditioner.

#include <utility>

#include <gtest/gtest.h>

#include "numeric/klu/klu_settings.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "scalar.hpp"
#include "sparse/general.hpp"

namespace tovek::testing {

/// Analyses and factors `a`; a failure is a test failure.
template <Scalar T>
numeric::klu::KluSolver<T> klu_of(const sparse::GeneralCsc<T>& a) {
    const numeric::klu::KluSettings s;
    auto sym = numeric::klu::KluSymbolic::analyze(a, s);
    EXPECT_TRUE(sym);
    auto f = numeric::klu::factor(*sym, a, s);
    EXPECT_TRUE(f);
    return std::move(*f);
}

}  // namespace tovek::testing
