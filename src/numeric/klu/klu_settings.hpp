#pragma once
// Settings of the KLU path: one plain record read by its analysis, kernel, factorization,
// refactorization and memory figures.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tovek::numeric::klu {

/// Per-block parallelism of the KLU factorization and refactorization.
enum class KluParallel : std::uint8_t {
    Auto = 0,  ///< the structural gate decides
    On = 1,    ///< forced on
    Off = 2,   ///< never
};

/// The caller's cancellation flag: an atomic boolean shared by reference counting. The numeric
/// phases poll it and stop with the interrupted error once it is set.
using InterruptFlag = std::shared_ptr<std::atomic<bool>>;

/// Settings of the KLU path. An aggregate with the path's defaults; every place that needs default
/// KLU settings uses `KluSettings{}`. A copy shares the cancellation flag.
struct KluSettings {
    /// Diagonal preference of the block kernel: the diagonal entry is the pivot when its magnitude
    /// is at least this times the column's largest magnitude; 1.0 is plain partial pivoting.
    double pivot_threshold = 0.001;
    /// Stored entries from which the automatic gate factors blocks in parallel.
    std::size_t par_min_nnz = 8000;
    /// Replay work (multiply-adds) that one unit of parallel refactorization must carry.
    std::size_t par_min_work = 200000;
    /// Simultaneous work the structure must offer for a parallel refactorization.
    double par_min_ratio = 2.0;
    /// Polled by the numeric phases; none by default.
    InterruptFlag interrupt{};
    /// Per-block parallelism of factorization and refactorization.
    KluParallel parallel = KluParallel::Auto;
    /// Divide each row by its largest magnitude before factoring.
    bool row_scaling = true;
    /// Permute to block upper triangular form.
    bool btf = true;
    /// Use the maximum-product matching on the values as the transversal (only with `btf`).
    bool matching = true;

    /// The same settings holding `flag` as their cancellation flag; the reference held before is
    /// released first. Never fails.
    [[nodiscard]] KluSettings with_interrupt(InterruptFlag flag) &&;

    /// True when a cancellation flag is held and set (relaxed read, polled at block starts).
    [[nodiscard]] bool interrupted() const noexcept {
        return interrupt && interrupt->load(std::memory_order_relaxed);
    }
};

}  // namespace tovek::numeric::klu
