// The refusal of a `factor_dtype` that fits neither the matrix's own dtype nor its twin.

#include "factor/field.hpp"

#include <fmt/format.h>

#include <string>

#include "common/errors.hpp"

namespace tovek::py::factor {

void no_twin(std::string_view dtype, std::string_view requested, std::string_view twin) {
    const std::string choice = twin.empty()
                                   ? fmt::format("'{}' (it has no lower-precision twin)", dtype)
                                   : fmt::format("'{}' or '{}'", dtype, twin);
    raise(PyExc_ValueError, fmt::format("factor_dtype '{}' does not fit a {} matrix: use {}",
                                        requested, dtype, choice));
}

}  // namespace tovek::py::factor
