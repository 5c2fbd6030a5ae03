/*
 * Turns the refinement keywords of `solve` into a core policy, words the description of a solve's
 * memory, and defines the solve docstrings. `solve_method` builds the policy before it checks the
 * length of `b`, so a bad measure is reported first.
 */
#include "factor/factor_frame.hpp"

#include <fmt/format.h>

namespace tovek::py::factor {

numeric::RefinePolicy refine_policy(std::size_t refine, std::optional<double> target,
                                   std::string_view measure) {
    bool componentwise = false;
    // The match is exact and case-sensitive: "Normwise" raises.
    if (measure == "componentwise") {
        componentwise = true;
    } else if (measure != "normwise") {
        raise(PyExc_ValueError,
              fmt::format("measure must be 'normwise' or 'componentwise', got '{}'", measure));
    }
    // With `refine` 0, `solve_body` takes the plain solve, so target and measure have no effect
    // there.
    return numeric::RefinePolicy{refine, target.value_or(0.0), componentwise};
}

std::string solve_memory(std::size_t nrhs, std::uint64_t n, std::string_view dtype) {
    // For 1, 500 and "float64": "the solution of 1 right-hand side of order 500 (float64)"; an
    // `nrhs` of 0 takes the plural.
    return fmt::format("the solution of {} right-hand side{} of order {} ({})", nrhs,
                       nrhs == 1 ? "" : "s", n, dtype);
}

// CPython splits the text at the "--" line into `__text_signature__` and `__doc__`, so the first
// line must stay a valid signature.
const char solve_doc[] =
    "solve($self, b, refine=0, target=None, measure=\"normwise\")\n--\n\n"
    "Solve ``A x = b`` for one right-hand side in the factor's dtype.\n\n"
    "``refine`` > 0 runs up to that many steps of iterative refinement against the\n"
    "matrix that was factored, keeping the best iterate; it stops early once the\n"
    "backward error (``measure``: \"normwise\" or \"componentwise\") is at or below\n"
    "``target`` (0.0 when None), or once five steps in a row have not halved it.\n"
    "Returns a new array of length n.";

const char solve_many_doc[] =
    "solve_many($self, b)\n--\n\n"
    "Solve ``A X = B`` for an n x nrhs block ``b`` in one batched pass. Returns the\n"
    "solutions as an (n, nrhs) array, one column per right-hand side.";

const char solve_transpose_doc[] =
    "solve_transpose($self, b)\n--\n\n"
    "Solve ``A^T y = b`` on the same factors with the plain transpose, not the\n"
    "conjugate transpose (for ``A^H`` conjugate ``b`` and the result).";

}  // namespace tovek::py::factor
