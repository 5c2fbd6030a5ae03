/*
 * Holds the non-template helpers of the Krylov bindings: two size checks run before arrays are
 * copied, and the text for memory errors.
 */
#include "krylov/bindings.hpp"

#include <climits>

namespace tovek::py::krylov::detail {

void check_length(std::uint64_t expected, std::uint64_t got) {
    if (expected != got) raise_core(TovekError::dimension_mismatch(expected, got));
}

void check_block(std::uint64_t n, std::uint64_t rows, std::uint64_t cols) {
    std::uint64_t got = 0;
    if (__builtin_mul_overflow(rows, cols, &got)) got = UINT64_MAX;
    if (cols == 0) raise_core(TovekError::dimension_mismatch(0, got));
    // Rows are compared directly because saturated products could look equal. With n=4, rows=3 and
    // cols=2 the error reports expected 8, got 6.
    if (rows == n) return;
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(n, cols, &expected)) expected = UINT64_MAX;
    raise_core(TovekError::dimension_mismatch(expected, got));
}

std::string solve_memory(std::string_view method, std::uint64_t n, std::size_t nrhs,
                         std::string_view dtype) {
    // One right-hand side gives, for example, "a GMRES solve of order 100 (float64)".
    if (nrhs == 1) return fmt::format("a {} solve of order {} ({})", method, n, dtype);
    return fmt::format("a {} solve of {} right-hand sides of order {} ({})", method, nrhs, n,
                       dtype);
}

}  // namespace tovek::py::krylov::detail
