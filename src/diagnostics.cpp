/*
 * Records the timed stages of a factorization, derives throughput figures from them and renders
 * everything as one line of text. Stages enter the list by appending or by in-place replacement,
 * and their order matters: totals add in that order, the summary prints it, and the factor figures
 * come from the last matching stage. The summary recomputes the rates on each call, so it reflects
 * the fields as they stand. Solve totals are gathered separately, under a mutex, because several
 * threads may solve at once.
 */
#include "diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace tovek {
namespace {

// Fixed-point text with `digits` decimals, rounded half to even on the exact binary value;
// NaN prints as "NaN", infinities as "inf" / "-inf".
std::string fixed(double v, int digits) {
    // Without this branch the library would print a lowercase "nan".
    if (std::isnan(v)) return "NaN";
    return fmt::format("{:.{}f}", v, digits);
}

bool is_factor_stage(std::string_view name) {
    return name == "factor" || name == "klu-factor" || name == "klu-refactor";
}

}  // namespace

void Diagnostics::push(std::string_view name, double wall_ms, std::uint64_t flops,
                       std::uint64_t bytes) {
    stages.push_back({name, wall_ms, flops, bytes});
}

// A replaced stage keeps its position, so a repeated run neither lengthens the list nor counts
// twice in the total.
void Diagnostics::set_latest(std::string_view name, double wall_ms, std::uint64_t flops,
                             std::uint64_t bytes) {
    const auto it = std::find_if(stages.begin(), stages.end(),
                                 [name](const StageReport& s) { return s.name == name; });
    if (it == stages.end()) {
        push(name, wall_ms, flops, bytes);
    } else {
        *it = {name, wall_ms, flops, bytes};
    }
}

double Diagnostics::total_ms() const {
    double total = 0.0;
    for (const auto& s : stages) total += s.wall_ms;
    return total;
}

// Milliseconds become seconds before dividing: n = 2,000,000 with a 500 ms factor stage of 3e9
// flops gives t = 0.5, hence 4 MDOF/s and 6 GF/s.
Rates Diagnostics::rates() const {
    Rates r;
    const double nd = static_cast<double>(n);
    // solve_mdof_s = n · rhs / seconds / 1e6, with or without stages.
    if (solves.wall_ms > 0.0 && solves.rhs != 0)
        r.solve_mdof_s = nd * static_cast<double>(solves.rhs) / (solves.wall_ms * 0.001) / 1e6;
    if (stages.empty()) return r;

    const auto analyze = std::find_if(stages.begin(), stages.end(),
                                      [](const StageReport& s) { return s.name == "analyze"; });
    if (analyze != stages.end() && analyze->wall_ms > 0.0)
        r.analyze_mdof_s = nd / (analyze->wall_ms * 0.001) / 1e6;

    const double total = total_ms();
    if (total > 0.0) r.total_mdof_s = nd / (total * 0.001) / 1e6;

    // Searching from the back lets a later "klu-refactor" win over the "klu-factor" before it.
    const auto factor = std::find_if(stages.rbegin(), stages.rend(),
                                     [](const StageReport& s) { return is_factor_stage(s.name); });
    if (factor != stages.rend() && factor->wall_ms > 0.0) {
        const double t = factor->wall_ms * 0.001;
        r.factor_mdof_s = nd / t / 1e6;
        r.factor_gflops = static_cast<double>(factor->flops) / t / 1e9;
        r.factor_mnnz_s = static_cast<double>(factor_nnz) / t / 1e6;
    }
    return r;
}

std::string Diagnostics::summary() const {
    const auto& d = decisions;
    const double fill =
        nnz_a == 0 ? 0.0 : static_cast<double>(factor_nnz) / static_cast<double>(nnz_a);
    std::string out = fmt::format("{} n={} nnz(A)={} nnz(L)={} fill={} threads={} ordering={}",
                                  d.method, n, nnz_a, factor_nnz, fixed(fill, 2), threads,
                                  d.ordering_used);
    // Each optional part starts with its own space, so a skipped part leaves no gap.
    auto append = std::back_inserter(out);
    if (!d.ordering_requested.empty() && d.ordering_requested != d.ordering_used)
        fmt::format_to(append, " (requested {})", d.ordering_requested);
    if (d.n_supernodes != 0)
        fmt::format_to(append, " supernodes={} max_front={} levels={}", d.n_supernodes,
                       d.max_front, d.tree_levels);
    if (d.btf_blocks != 0) fmt::format_to(append, " btf_blocks={}", d.btf_blocks);
    if (perturbed != 0) fmt::format_to(append, " perturbed={}", perturbed);
    // Tests presence, not value: a counted zero still prints, unlike a zero `perturbed`.
    if (two_by_two) fmt::format_to(append, " pivots2x2={}", *two_by_two);
    for (const auto& s : stages) fmt::format_to(append, " {}={}ms", s.name, fixed(s.wall_ms, 1));
    const Rates r = rates();
    if (r.factor_mdof_s > 0.0)
        fmt::format_to(append, " factor={}MDOF/s {}GF/s", fixed(r.factor_mdof_s, 2),
                       fixed(r.factor_gflops, 1));
    // Megabytes are decimal: 3,200,000 bytes print as 3MB.
    if (estimate)
        fmt::format_to(append, " est_peak={}MB",
                       fixed(static_cast<double>(estimate->transient_peak_bytes) / 1e6, 0));
    return out;
}

void SolveCounter::record(std::uint64_t nrhs, std::uint64_t refine_steps, double ms) {
    // One lock covers all four additions, which keeps the totals consistent with each other.
    std::lock_guard lock(mutex_);
    totals_.rhs += nrhs;
    totals_.calls += 1;
    totals_.wall_ms += ms;
    totals_.refine_steps += refine_steps;
}

SolveTotals SolveCounter::snapshot() const {
    std::lock_guard lock(mutex_);
    // The copy is made before the lock is released.
    return totals_;
}

}  // namespace tovek
