// KLU factor and solve figures on generated circuit matrices (modified nodal analysis of
// resistor/capacitor/transistor-like stages with voltage sources: zero diagonals, many small
// blocks) from 10^3 to 10^6 unknowns, and on the real general matrices of the test data when
// present.
//
// For each matrix: the analysis, then the best of several factorizations serially and
// block-parallel on the process-wide pool, the best of several refactorizations with the same
// values (serial replay; the replay plan of a factor made with parallel forced on) and their
// ratios to the factorizations of the same kind (r/f-s, r/f-p), the best single, transposed
// and 8-column solves with a reused workspace, and the fill (factor entries: L and U without
// L's unit diagonal, the pivots and F, over the entries of A).
//
//   klu_bench [max_unknowns] [complex]
//
// Built with -DTOVEK_BUILD_BENCH=ON; figures are wall-clock milliseconds.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "numeric/klu/klu_solver.hpp"
#include "parallel/parallel.hpp"
#include "support/circuit_gen.hpp"
#include "support/matrix_market.hpp"

namespace {

using namespace tovek;
using numeric::klu::KluParallel;
using numeric::klu::KluSettings;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Best time of `f` over at least 3 runs and about 0.3 s.
template <class F>
double best_ms(F&& f) {
    double best = 1e300;
    double total = 0.0;
    for (int r = 0; r < 3 || (total < 300.0 && r < 200); ++r) {
        const auto start = Clock::now();
        f();
        const double t = ms_since(start);
        best = std::min(best, t);
        total += t;
    }
    return best;
}

template <Scalar T>
void bench_matrix(std::string_view name, const sparse::GeneralCsc<T>& a) {
    const auto t0 = Clock::now();
    auto sym = numeric::klu::KluSymbolic::analyze(a, KluSettings{});
    const double analyze_ms = ms_since(t0);
    if (!sym) {
        fmt::print("{:<24} {}\n", name, sym.error().display());
        return;
    }
    KluSettings serial;
    serial.parallel = KluParallel::Off;
    KluSettings par;
    par.parallel = KluParallel::On;

    auto solver = numeric::klu::factor(*sym, a, serial);
    if (!solver) {
        fmt::print("{:<24} {}\n", name, solver.error().display());
        return;
    }
    const double factor_serial = best_ms([&] { (void)numeric::klu::factor_impl(*sym, a, serial); });
    const double factor_par = parallel::enter(
        [&] { return best_ms([&] { (void)numeric::klu::factor_impl(*sym, a, par); }); });
    // Refactorization on the factored pattern: the serial replay of a factor made with parallel
    // off, and the replay plan of a factor made with parallel forced on.
    const double refactor_serial = best_ms([&] { (void)solver->refactor(a); });
    auto par_solver = numeric::klu::factor(*sym, a, par);
    const double refactor_par = parallel::enter(
        [&] { return best_ms([&] { (void)par_solver->refactor(a); }); });

    const std::size_t n = a.n;
    std::vector<T> b(8 * n);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = T(static_cast<real_t<T>>(1 + i % 7));
    std::vector<T> x(8 * n);
    numeric::SolveWork<T> work;
    const auto run = [&](std::size_t nrhs, bool transpose) {
        return best_ms([&] {
            (void)solver->solve_raw_into(std::span<const T>(b).first(nrhs * n), nrhs, transpose,
                                         std::span<T>(x).first(nrhs * n), work);
        });
    };
    const double solve1 = run(1, false);
    const double solve_t = run(1, true);
    const double solve8 = run(8, false);

    const std::size_t fnnz = solver->diagnostics().factor_nnz;
    fmt::print(
        "{:<24} {:>8} {:>9} {:>7} {:>6} {:>10} {:>6.2f} {:>9.2f} {:>9.2f} {:>9.2f} {:>9.2f} "
        "{:>9.2f} {:>6.2f} {:>6.2f} {:>8.3f} {:>8.3f} {:>8.3f}\n",
        name, n, a.values.size(), sym->n_blocks(), sym->max_block_size(), fnnz,
        double(fnnz) / double(std::max<std::size_t>(a.values.size(), 1)), analyze_ms, factor_serial,
        factor_par, refactor_serial, refactor_par, refactor_serial / factor_serial,
        refactor_par / factor_par, solve1, solve_t, solve8 / 8.0);
}

void header(std::string_view scalar) {
    fmt::print("\nscalar {}, {} pool threads\n", scalar, parallel::threads());
    fmt::print(
        "{:<24} {:>8} {:>9} {:>7} {:>6} {:>10} {:>6} {:>9} {:>9} {:>9} {:>9} {:>9} {:>6} {:>6} "
        "{:>8} {:>8} {:>8}\n",
        "matrix", "n", "nnz(A)", "blocks", "maxblk", "nnz(LU+F)", "fill", "analyze", "fact-ser",
        "fact-par", "refac-ser", "refac-par", "r/f-s", "r/f-p", "solve", "solve-T", "8rhs/rhs");
}

template <Scalar T>
void circuits(std::size_t max_unknowns) {
    header(tovek::name<T>());
    for (std::size_t nodes = 1000; nodes <= max_unknowns; nodes *= 10) {
        for (const std::size_t stage : {24u, 400u}) {
            testing::CircuitOptions opt;
            opt.nodes = nodes;
            opt.seed = 7;
            opt.max_stage = stage;
            const auto a = testing::circuit_matrix<T>(opt);
            bench_matrix<T>(fmt::format("circuit {}k/stage{}", nodes / 1000, stage), a);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t max_unknowns = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const bool complex = argc > 2 && std::string_view(argv[2]) == "complex";
    circuits<double>(max_unknowns);
    if (complex) circuits<std::complex<double>>(max_unknowns);

    const auto dir = testing::test_data_dir();
    if (!dir) return 0;
    header("float64 (test data)");
    for (const char* file :
         {"rajat11.mtx", "qh882.mtx", "fs_183_1.mtx", "e05r0200.mtx", "nnc666.mtx", "bp_200.mtx",
          "cage8.mtx", "sherman5.mtx", "fidapex6.mtx", "e05r0000.mtx"}) {
        const auto a = testing::read_matrix_market<double>(*dir / file);
        if (a) bench_matrix<double>(file, *a);
    }
    return 0;
}
