// The Bunch-Kaufman panel step on one panel of 64 or 128 columns over 10^4 to 10^6 rows below,
// float64 and complex128, in GFLOP/s on a pool of one worker and a pool of N workers.
//
// The panel block is an indefinite symmetric matrix (1x1 and 2x2 pivots, interchanges); the
// rows below are random. The step runs as the column division runs it for a large node: the
// rows below cut into one chunk per worker (the gate par_cdiv = 8e6 is passed by every shape
// here). Flops are nominal: the rows below dominate, about pw² multiply-adds per row, counted
// as 2·pw² (real) or 8·pw² (complex) per row, plus pw³/3 multiply-adds for the panel block.
// Each figure is the best of several runs (the front is refilled, untimed, before each run).
//
// The machine may be shared: the load average is printed first, and the speed-up of N workers
// over one is limited by what other processes leave.
//
// Usage: bk_panel_bench [--quick] [--threads N]   (N defaults to all cores; --quick stops at
// 10^5 rows)

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "numeric/ldlt/bunch_kaufman.hpp"
#include "parallel/pool.hpp"
#include "parallel/runner.hpp"
#include "support/rng.hpp"
#include "vec.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tovek::Vec;
using tovek::numeric::supernodal::ScratchPool;

struct Options {
    bool quick = false;
    std::size_t threads = 0;
};

template <class T>
T value(tovek::testing::Rng& rng) {
    const double re = 2 * rng.uniform() - 1;
    if constexpr (std::is_same_v<T, double>) return re;
    else return T(re, 2 * rng.uniform() - 1);
}

template <class T>
struct Bench {
    std::size_t pw, below, ld;
    std::vector<T> block;  // the panel block, pw × pw, lower part meaningful
    std::vector<T> table;  // values the rows below are refilled from
    Vec<T> front, diag, offdiag, mult0, mult1, panel_l;
    Vec<std::uint8_t> two;
    Vec<std::size_t> perm, ipiv;
    ScratchPool<Vec<T>> pool;

    Bench(std::size_t pw_, std::size_t below_)
        : pw(pw_), below(below_), ld(pw_ + below_), block(pw_ * pw_), table(4099),
          front(ld * pw_), diag(pw_), offdiag(pw_), mult0(ld), mult1(ld), panel_l(pw_ * pw_),
          two(pw_), perm(ld), ipiv(pw_) {
        tovek::testing::Rng rng(2024 + pw + below);
        for (auto& x : block) x = value<T>(rng);
        for (auto& x : table) x = value<T>(rng);
    }

    void refill() {
        for (std::size_t j = 0; j < pw; ++j) {
            T* c = front.data() + j * ld;
            std::copy(block.begin() + j * pw, block.begin() + (j + 1) * pw, c);
            const T* t = table.data();
            for (std::size_t i = pw, s = j * 131 % table.size(); i < ld; ++i) {
                c[i] = t[s];
                if (++s == table.size()) s = 0;
            }
        }
        std::fill(diag.begin(), diag.end(), T{});
        std::fill(offdiag.begin(), offdiag.end(), T{});
        std::fill(two.begin(), two.end(), 0);
        for (std::size_t i = 0; i < ld; ++i) perm[i] = i;
    }

    void step() {
        auto r = tovek::numeric::ldlt::ll_bk_panel_step<T>(
            front, ld, 0, pw, tovek::numeric::ldlt::bk_alpha, 0.0, pw, false, 8000000, 16, diag,
            offdiag, two, perm, mult0, mult1, ipiv, panel_l, pool);
        if (!r) {
            std::fprintf(stderr, "panel step failed: %s\n", r.error().display().c_str());
            std::exit(1);
        }
    }

    double flops() const {
        const double per = std::is_same_v<T, double> ? 2.0 : 8.0;
        const double p = static_cast<double>(pw);
        return per * (p * p * static_cast<double>(below) + p * p * p / 3);
    }
};

template <class T>
double best_seconds(Bench<T>& b, std::size_t workers, bool quick) {
    const auto once = [&] {
        b.refill();
        return tovek::parallel::in_scoped_pool(workers, 0, [&] {
            const auto start = Clock::now();
            b.step();
            return std::chrono::duration<double>(Clock::now() - start).count();
        });
    };
    (void)once();  // warm-up: pool threads, scratch vectors, pages
    double best = 1e300, total = 0;
    for (int run = 0; run < (quick ? 2 : 3) || (total < 1.0 && run < 20); ++run) {
        const double s = once();
        best = std::min(best, s);
        total += s;
    }
    return best;
}

template <class T>
void run(const char* name, std::size_t pw, std::size_t below, const Options& o) {
    Bench<T> b(pw, below);
    const double one = best_seconds(b, 1, o.quick);
    const double many = best_seconds(b, o.threads, o.quick);
    std::printf("%-10s %4zu %9zu %10.2f %10.2f %8.2fx\n", name, pw, below, b.flops() / one * 1e-9,
                b.flops() / many * 1e-9, one / many);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") o.quick = true;
        else if (a == "--threads" && i + 1 < argc) o.threads = std::strtoull(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--threads N]\n", argv[0]);
            return 2;
        }
    }
    if (o.threads == 0) o.threads = tovek::parallel::all_cores();

    double load[3] = {0, 0, 0};
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        std::fclose(f);
    }
    std::printf("load average %.2f %.2f %.2f on %zu cores\n", load[0], load[1], load[2],
                tovek::parallel::all_cores());
    std::printf("%-10s %4s %9s %10s %10s %9s\n", "scalar", "pw", "below", "GF/s 1w",
                ("GF/s " + std::to_string(o.threads) + "w").c_str(), "speed-up");

    const std::size_t rows[] = {10000, 100000, 1000000};
    for (std::size_t below : rows) {
        if (o.quick && below > 100000) break;
        for (std::size_t pw : {64, 128}) {
            run<double>("float64", pw, below, o);
            run<std::complex<double>>("complex128", pw, below, o);
        }
    }
    return 0;
}
