#pragma once
// The precision of a supernodal factor made from Python: the `factor_dtype` setting names the
// matrix's own dtype (or is absent) for a factor in the working precision, or the 32-bit twin
// of a float64 or complex128 matrix for a factor stored in 32 bits and applied through
// `MixedPrecision`, while the factor object keeps the matrix in its own precision so that
// refinement and the Krylov methods reach full accuracy. Any other name is refused before any
// numeric work.

#include <optional>
#include <string>
#include <string_view>

#include "common/arrays.hpp"
#include "scalar.hpp"

namespace tovek::py::factor {

/// Where a factor's values are stored.
enum class Precision { Own, Twin };

/// Raises `ValueError("factor_dtype '<requested>' does not fit a <dtype> matrix: use
/// <choice>")`, the choice being "'<dtype>' or '<twin>'", or "'<dtype>' (it has no
/// lower-precision twin)" when `twin` is empty.
[[noreturn]] void no_twin(std::string_view dtype, std::string_view requested,
                          std::string_view twin);

/// The NumPy name of the 32-bit twin of `T`, empty for the 32-bit scalars.
template <Scalar T>
constexpr std::string_view twin_name() {
    if constexpr (Demote<T>) return numpy_dtype<demote_t<T>>();
    else return {};
}

/// The precision `factor_dtype` selects for a matrix of scalar `T`, compared byte for byte:
/// absent or the own name gives `Own`, the twin's name `Twin`, anything else `no_twin`.
template <Scalar T>
Precision precision_of(const std::optional<std::string>& factor_dtype) {
    if (!factor_dtype || *factor_dtype == numpy_dtype<T>()) return Precision::Own;
    if (!twin_name<T>().empty() && *factor_dtype == twin_name<T>()) return Precision::Twin;
    no_twin(numpy_dtype<T>(), *factor_dtype, twin_name<T>());
}

}  // namespace tovek::py::factor
