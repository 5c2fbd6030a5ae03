#pragma once
// The scalar list and tolerances shared by the typed test suites.

#include <complex>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "scalar.hpp"

namespace tovek::testing {

using Scalars = ::testing::Types<float, double, std::complex<float>, std::complex<double>>;

struct ScalarNames {
    template <class T>
    static std::string GetName(int) {
        return std::string(tovek::name<T>());
    }
};

/// A residual tolerance scaled by the precision of T.
template <class T>
double tol() {
    double t = std::numeric_limits<real_t<T>>::epsilon() * 10;
    return tovek::is_complex_v<T> ? t * 1.4142 : t;
}

}  // namespace tovek::testing
