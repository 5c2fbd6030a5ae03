// The column division of dense symmetric indefinite fronts (Bunch-Kaufman panels with look-ahead)
// beside the dense Bunch-Kaufman factorization ?sytrf of the linked LAPACK, float64 and
// complex128, in GFLOP/s.
//
//   cdiv 1w    ll_cdiv_panels in a pool of one worker (default kernel settings)
//   cdiv Nw    the same in a pool of N workers
//   sytrf 1t   ?sytrf (lower) with the library at one thread, square fronts only
//
// Flops are nominal, those of an L D L^T of the fully-summed block with its rows below:
// c³/3 + c²·(r − c) multiply-adds for c columns and r rows, counted 2 (real) or 8 (complex) flops
// each. Best of several runs after a warm-up; the front is refilled, untimed, before each run.
// The machine may be shared with other work: the load average is printed first.
//
// Usage: ldlt_cdiv_bench [--quick] [--threads N]   (--quick: ncol 500 and 1000 only)

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "numeric/ldlt/cdiv.hpp"
#include "parallel/pool.hpp"
#include "parallel/runner.hpp"
#include "support/rng.hpp"
#include "vec.hpp"

extern "C" {
void dsytrf_(const char* uplo, const int* n, double* a, const int* lda, int* ipiv, double* work,
             const int* lwork, int* info, std::size_t uplo_len);
void zsytrf_(const char* uplo, const int* n, std::complex<double>* a, const int* lda, int* ipiv,
             std::complex<double>* work, const int* lwork, int* info, std::size_t uplo_len);
void openblas_set_num_threads(int);
}

namespace {

using Clock = std::chrono::steady_clock;
using tovek::numeric::ldlt::BkPools;
using tovek::numeric::ldlt::BkScratch;

template <class T>
std::vector<T> make_front(std::size_t c, std::size_t r) {
    tovek::testing::Rng rng(7 + c + r);
    const auto v = [&] {
        const double re = 2 * rng.uniform() - 1;
        if constexpr (std::is_same_v<T, double>) return re;
        else return T(re, 2 * rng.uniform() - 1);
    };
    std::vector<T> a(c * r);
    for (std::size_t j = 0; j < c; ++j)
        for (std::size_t i = j; i < r; ++i) {
            a[j * r + i] = v();
            if (i < c) a[i * r + j] = a[j * r + i];
        }
    return a;
}

template <class F>
double best_seconds(F&& once, bool quick) {
    (void)once();
    double best = 1e300, total = 0;
    for (int run = 0; run < (quick ? 2 : 3) || (total < 1.0 && run < 10); ++run) {
        const double s = once();
        best = std::min(best, s);
        total += s;
    }
    return best;
}

template <class T>
double cdiv_seconds(const std::vector<T>& a, std::size_t c, std::size_t r, std::size_t workers,
                    bool quick) {
    std::vector<T> front(a.size());
    BkPools<T> pools;
    BkScratch<T> s;
    const tovek::dense::KernelSettings ks;
    return best_seconds(
        [&] {
            front = a;
            return tovek::parallel::in_scoped_pool(workers, 0, [&] {
                const auto start = Clock::now();
                const auto res = tovek::numeric::ldlt::ll_cdiv_panels<T>(front, r, c, std::nullopt,
                                                                          ks, s, pools);
                if (!res) std::fprintf(stderr, "column division failed\n");
                return std::chrono::duration<double>(Clock::now() - start).count();
            });
        },
        quick);
}

template <class T>
double sytrf_seconds(const std::vector<T>& a, std::size_t c, bool quick) {
    std::vector<T> m(a.size());
    std::vector<int> ipiv(c);
    const int n = static_cast<int>(c);
    int info = 0, lwork = -1;
    T query{};
    if constexpr (std::is_same_v<T, double>) dsytrf_("L", &n, m.data(), &n, ipiv.data(), &query, &lwork, &info, 1);
    else zsytrf_("L", &n, m.data(), &n, ipiv.data(), &query, &lwork, &info, 1);
    lwork = static_cast<int>(std::real(query));
    std::vector<T> work(static_cast<std::size_t>(std::max(lwork, 1)));
    return best_seconds(
        [&] {
            m = a;
            const auto start = Clock::now();
            if constexpr (std::is_same_v<T, double>)
                dsytrf_("L", &n, m.data(), &n, ipiv.data(), work.data(), &lwork, &info, 1);
            else zsytrf_("L", &n, m.data(), &n, ipiv.data(), work.data(), &lwork, &info, 1);
            return std::chrono::duration<double>(Clock::now() - start).count();
        },
        quick);
}

template <class T>
void run(const char* name, std::size_t c, std::size_t r, std::size_t threads, bool quick) {
    const auto a = make_front<T>(c, r);
    const double per = std::is_same_v<T, double> ? 2.0 : 8.0;
    const double cd = static_cast<double>(c), rd = static_cast<double>(r);
    const double flops = per * (cd * cd * cd / 3 + cd * cd * (rd - cd));
    const double one = cdiv_seconds(a, c, r, 1, quick);
    const double many = cdiv_seconds(a, c, r, threads, quick);
    std::printf("%-10s %5zu %6zu %9.2f %9.2f %7.2fx", name, c, r, flops / one * 1e-9,
                flops / many * 1e-9, one / many);
    if (c == r) {
        const double ref = sytrf_seconds(a, c, quick);
        std::printf(" %9.2f %7.2fx", flops / ref * 1e-9, one / ref);
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::size_t threads = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") quick = true;
        else if (arg == "--threads" && i + 1 < argc) threads = std::strtoull(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--threads N]\n", argv[0]);
            return 2;
        }
    }
    if (threads == 0) threads = tovek::parallel::all_cores();
    openblas_set_num_threads(1);

    double load[3] = {0, 0, 0};
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        std::fclose(f);
    }
    std::printf("load average %.2f %.2f %.2f on %zu cores\n", load[0], load[1], load[2],
                tovek::parallel::all_cores());
    std::printf("%-10s %5s %6s %9s %9s %8s %9s %8s\n", "scalar", "ncol", "nrow", "cdiv 1w",
                ("cdiv " + std::to_string(threads) + "w").c_str(), "speed-up", "sytrf 1t",
                "1w/sytrf");
    for (std::size_t c : {500, 1000, 2000, 4000}) {
        if (quick && c > 1000) break;
        for (std::size_t mult : {1, 2, 4}) {
            if (c * mult > 8000) continue;  // keeps one complex front under 1 GiB
            run<double>("float64", c, c * mult, threads, quick);
            run<std::complex<double>>("complex128", c, c * mult, threads, quick);
        }
    }
    return 0;
}
