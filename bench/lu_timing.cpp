// Times the supernodal LU path on one matrix for bench/lu_vs_peers.py, which runs the peers on
// the same matrix: analysis, analysis + factorization, a factorization of an analysis whose
// input program exists, a refactorization with new values, one solve of one right-hand side,
// the peak resident growth of the first factorization against the memory plan, and the
// backward errors of a plain and a transposed solve.
//
// Input: a raw file written by the script: n and nnz as int64, then indptr (n + 1 int64),
// indices (nnz int64) and data (nnz float64), a square matrix in compressed columns. Output: one
// JSON object on stdout. Times are medians over the rounds, in milliseconds.
//
// Peak growth: freed memory is returned to the system (`mi_collect`), the kernel's peak
// resident mark is reset (/proc/self/clear_refs), and after the first factorization of a fresh
// analysis the growth is VmHWM − VmRSS before; it covers everything the process touched
// (factor, plans, scratch, pool stacks, BLAS buffers). 0 when the reset is not permitted.
//
// Usage: lu_timing FILE [--threads T] [--rounds R]

#include <mimalloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "numeric/lu/lu_solver.hpp"
#include "sparse/general.hpp"

namespace {

using namespace tovek;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

bool read_raw(const char* path, sparse::GeneralCsc<double>& a) {
    std::ifstream in(path, std::ios::binary);
    std::int64_t n = 0, nnz = 0;
    if (!in.read(reinterpret_cast<char*>(&n), 8) || !in.read(reinterpret_cast<char*>(&nnz), 8))
        return false;
    std::vector<std::int64_t> ptr(n + 1), idx(nnz);
    a.values.resize(nnz);
    in.read(reinterpret_cast<char*>(ptr.data()), 8 * (n + 1));
    in.read(reinterpret_cast<char*>(idx.data()), 8 * nnz);
    in.read(reinterpret_cast<char*>(a.values.data()), 8 * nnz);
    if (!in) return false;
    a.n = static_cast<std::uint64_t>(n);
    a.col_ptr.assign(ptr.begin(), ptr.end());
    a.row_idx.assign(idx.begin(), idx.end());
    return true;
}

/// A field of /proc/self/status in bytes (kB in the file), 0 when absent.
std::uint64_t status_bytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
    return 0;
}

bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out);
}

/// max|b − op(A)x| / (‖A‖∞‖x‖∞ + ‖b‖∞).
double backward_error(const sparse::GeneralCsc<double>& a, const Vec<double>& x,
                      const std::vector<double>& b, bool transpose) {
    const std::size_t n = a.n;
    std::vector<double> r(b), rows(n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        for (std::uint64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
            const std::size_t i = a.row_idx[k];
            rows[transpose ? j : i] += std::abs(a.values[k]);
            if (transpose) r[j] -= a.values[k] * x[i];
            else r[i] -= a.values[k] * x[j];
        }
    double an = 0, rn = 0, xn = 0, bn = 0;
    for (std::size_t i = 0; i < n; ++i) {
        an = std::max(an, rows[i]);
        rn = std::max(rn, std::abs(r[i]));
        xn = std::max(xn, std::abs(x[i]));
        bn = std::max(bn, std::abs(b[i]));
    }
    return rn / (an * xn + bn);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lu_timing FILE [--threads T] [--rounds R]\n");
        return 2;
    }
    std::uint64_t threads = 8;
    int rounds = 3;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--threads") threads = std::strtoull(argv[i + 1], nullptr, 10);
        if (k == "--rounds") rounds = std::atoi(argv[i + 1]);
    }
    sparse::GeneralCsc<double> a;
    if (!read_raw(argv[1], a) || !a.validate()) {
        std::fprintf(stderr, "cannot read a valid matrix from %s\n", argv[1]);
        return 2;
    }
    numeric::SolverSettings s;
    s.threads = {parallel::Threads::Fixed, threads};
    // New values on the same pattern for the refactorization.
    sparse::GeneralCsc<double> other = a;
    for (std::size_t k = 0; k < other.values.size(); ++k)
        other.values[k] *= 1.0 + 1e-3 * static_cast<double>(k % 7);
    std::vector<double> b(a.n);
    for (std::size_t i = 0; i < a.n; ++i) b[i] = 1.0 + static_cast<double>(i % 7) / 7.0;

    // First round: the memory figures of a fresh analysis's first factorization.
    std::uint64_t growth = 0, plan_peak = 0, plan_factor_peak = 0, analysis_bytes = 0;
    std::vector<double> analyze, first, factor, refactor, solve, solve_warm, stage_factor;
    std::uint64_t factor_nnz = 0, symbolic_nnz = 0;
    double be = 0, be_t = 0;
    bool error = false;
    std::string what;
    for (int r = 0; r < rounds && !error; ++r) {
        auto t = Clock::now();
        auto sym = numeric::lu::LuSymbolic::analyze(a, s);
        analyze.push_back(ms_since(t));
        if (!sym) {
            error = true;
            what = sym.error().display();
            break;
        }
        const auto& an = **sym;
        if (r == 0) {
            const MemoryPlan plan = an.memory_plan<double>(s.pinned(threads), 1);
            plan_peak = plan.peak_bytes();
            plan_factor_peak = plan.factor_peak_bytes;
            analysis_bytes = plan.analysis_bytes;
            mi_collect(true);
        }
        const bool measured = r == 0 && reset_peak();
        const std::uint64_t rss0 = measured ? status_bytes("VmRSS") : 0;
        {
            t = Clock::now();
            auto h = an.factor<double>(a, s);
            first.push_back(ms_since(t));
            if (measured) {
                const std::uint64_t hwm = status_bytes("VmHWM");
                growth = hwm > rss0 ? hwm - rss0 : 0;
            }
            if (!h) {
                error = true;
                what = h.error().display();
                break;
            }
            factor_nnz = h->factor_nnz();
            symbolic_nnz = an.symbolic_factor_nnz();
        }
        t = Clock::now();
        auto h2 = an.factor<double>(a, s);
        factor.push_back(ms_since(t));
        if (!h2) break;
        for (const auto& st : h2->report().stages)
            if (st.name == "factor") stage_factor.push_back(st.wall_ms);
        t = Clock::now();
        auto rf = an.refactor<double>(other, s, *h2);
        refactor.push_back(ms_since(t));
        if (!rf) {
            error = true;
            what = rf.error().display();
            break;
        }
        (void)an.refactor<double>(a, s, *h2);  // back to A's values for the solves
        std::vector<double> times;
        for (int k = 0; k < 5; ++k) {
            t = Clock::now();
            auto x = h2->solve(b);
            times.push_back(ms_since(t));
            if (k == 0 && x) be = backward_error(a, *x, b, false);
        }
        solve.push_back(median(times));
        // The same solve through one warm workspace (what a Krylov loop's applications see).
        times.clear();
        numeric::SolveWork<double> work;
        Vec<double> out(a.n);
        for (int k = 0; k < 6; ++k) {
            t = Clock::now();
            (void)h2->solve_raw_into(b, 1, false, out, work);  // a usable handle cannot fail
            if (k > 0) times.push_back(ms_since(t));
        }
        solve_warm.push_back(median(times));
        if (auto xt = h2->solve_transpose(b)) be_t = backward_error(a, *xt, b, true);
    }
    std::printf(
        "{\"n\": %llu, \"nnz\": %llu, \"threads\": %llu, \"error\": \"%s\", "
        "\"analyze_ms\": %.3f, \"first_factor_ms\": %.3f, \"factor_ms\": %.3f, "
        "\"factor_stage_ms\": %.3f, \"refactor_ms\": %.3f, \"solve_ms\": %.4f, \"solve_warm_ms\": %.4f, "
        "\"factor_nnz\": %llu, \"symbolic_factor_nnz\": %llu, \"growth_bytes\": %llu, "
        "\"plan_peak_bytes\": %llu, \"plan_factor_peak_bytes\": %llu, \"analysis_bytes\": %llu, "
        "\"backward_error\": %.3e, \"backward_error_t\": %.3e}\n",
        static_cast<unsigned long long>(a.n), static_cast<unsigned long long>(a.nnz()),
        static_cast<unsigned long long>(threads), what.c_str(), median(analyze), median(first),
        median(factor), median(stage_factor), median(refactor), median(solve), median(solve_warm),
        static_cast<unsigned long long>(factor_nnz), static_cast<unsigned long long>(symbolic_nnz),
        static_cast<unsigned long long>(growth), static_cast<unsigned long long>(plan_peak),
        static_cast<unsigned long long>(plan_factor_peak),
        static_cast<unsigned long long>(analysis_bytes), be, be_t);
    return 0;
}
