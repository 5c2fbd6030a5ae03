/*
 * Tests a right-hand-side block's length against n·nrhs, and turns a solve's start time into
 * milliseconds for the factor's counter and a debug line. The two functions share no state.
 */
#include "numeric/direct.hpp"

#include <fmt/format.h>

#include <limits>

#include "logging.hpp"

namespace tovek::numeric {

Result<void> check(std::size_t n, std::size_t len, std::size_t nrhs) {
    std::size_t expected = 0;
    // An overflowing n·nrhs equals no length; the largest value stands for it in the message.
    if (__builtin_mul_overflow(n, nrhs == 0 ? std::size_t{1} : nrhs, &expected))
        expected = std::numeric_limits<std::size_t>::max();
    else if (nrhs != 0 && len == expected)
        return {};
    // Also reached when nrhs is 0: n = 5, len = 0 reports expected 5, got 0, and n = 0, len = 0
    // still fails although both numbers agree.
    return fail(TovekError::dimension_mismatch(expected, len));
}

namespace detail {

void record_solve(SolveCounter& counter, std::string_view name, std::size_t n,
                  std::size_t nrhs, std::chrono::steady_clock::time_point start,
                  std::size_t steps) {
    // ms = (whole seconds + nanoseconds part / 1e9) × 1000.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    // The remainder is below 1e9, so it converts to double exactly: 2.5 s gives whole = 2, nanos =
    // 500000000, ms = 2500.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    const double ms =
        (static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
    counter.record(nrhs, steps, ms);
    tovek::debug([&] {
        return fmt::format("{} solve: n={} rhs={} refine_steps={} {:.3f} ms", name, n, nrhs, steps,
                           ms);
    });
}

}  // namespace detail
}  // namespace tovek::numeric
