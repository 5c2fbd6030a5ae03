// The phase trace of the sweeps.

#include "numeric/supernodal/plan_work.hpp"

#include <string>

#include <fmt/format.h>

#include "logging.hpp"
#include "parallel/frame.hpp"

namespace tovek::numeric::supernodal {

PhaseTrace PhaseTrace::start() {
    PhaseTrace t;
    // When debug logging is off, last_ stays empty, and that alone makes lap and finish return at
    // once.
    if (tovek::enabled(LogLevel::Debug)) t.last_ = std::chrono::steady_clock::now();
    return t;
}

void PhaseTrace::lap(std::string_view phase) {
    if (!last_) return;
    const auto now = std::chrono::steady_clock::now();
    // For d = 2'500'000'000 the split below gives 2 + 0.5 seconds, stored as 2500 ms.
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_).count();
    // Whole seconds plus nanoseconds / 1e9, in milliseconds.
    const double secs = static_cast<double>(d / 1'000'000'000) +
                        static_cast<double>(d % 1'000'000'000) / 1e9;
    // Only a view of the phase text is stored, so the text must outlive finish.
    laps_.emplace_back(phase, secs * 1000.0);
    // This second clock read comes after the append, so time spent growing laps_ counts in no lap.
    last_ = std::chrono::steady_clock::now();  // the bookkeeping falls into the next lap
}

void PhaseTrace::finish(std::string_view name, bool parallel) && {
    if (!last_) return;
    double total = 0.0;
    // The total is the sum of the laps, so work after the last lap call is left out.
    for (const auto& [phase, ms] : laps_) total += ms;
    const std::uint64_t threads = parallel ? parallel::threads() : 1;
    std::string line = fmt::format("{}: {:.2f}ms threads={}", name, total, threads);
    for (const auto& [phase, ms] : laps_) line += fmt::format(" {}={:.2f}ms", phase, ms);
    tovek::emit(LogLevel::Debug, line);
}

}  // namespace tovek::numeric::supernodal
