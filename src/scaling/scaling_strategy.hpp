#pragma once
// The symmetric equilibration applied before an L D L^T factorization.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tovek::scaling {

/// One of four built-in strategies, or the caller's own scale vector (one scale per row and
/// column index, applied as diag(s) A diag(s)). A copy copies the vector.
class ScalingStrategy {
public:
    enum Kind : std::uint8_t { InfNorm, OnePassInfNorm, Mc64Symmetric, Identity, External };

    /// `OnePassInfNorm`, the default.
    ScalingStrategy() = default;
    /// A strategy without a vector; `External` gets an empty one.
    ScalingStrategy(Kind kind) : kind_(kind) {}  // NOLINT: converts like the enumerator
    /// `External` with the given scales.
    static ScalingStrategy external(std::vector<double> scales) {
        ScalingStrategy s(External);
        s.scales_ = std::move(scales);
        return s;
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// The scales of `External`; empty for the other strategies.
    [[nodiscard]] const std::vector<double>& scales() const noexcept { return scales_; }

    /// "InfNorm", "OnePassInfNorm", "Mc64Symmetric", "Identity", or "External([1.0, 0.5, 1e-7])":
    /// each scale in the shortest round-trip form with exponent outside [1e-4, 1e16).
    [[nodiscard]] std::string debug_text() const;

    /// Same strategy, and for `External` equal scales.
    friend bool operator==(const ScalingStrategy&, const ScalingStrategy&) = default;

private:
    Kind kind_ = OnePassInfNorm;
    std::vector<double> scales_;
};

}  // namespace tovek::scaling
