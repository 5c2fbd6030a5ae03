#pragma once
// The scalar list and tolerances shared by the typed test suites.

#include <complex>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "scalar.hpp"

namespace tovek::testing {

// A test source whose first line is "// split: real, complex" is built twice, once with
// TOVEK_TEST_SCALARS_REAL and once with TOVEK_TEST_SCALARS_COMPLEX, so that each half compiles
// its typed suites for two scalars; its untyped tests are built into the real half only.
#if defined(TOVEK_TEST_SCALARS_REAL)
using Scalars = ::testing::Types<float, double>;
#elif defined(TOVEK_TEST_SCALARS_COMPLEX)
using Scalars = ::testing::Types<std::complex<float>, std::complex<double>>;
#else
using Scalars = ::testing::Types<float, double, std::complex<float>, std::complex<double>>;
#endif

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
