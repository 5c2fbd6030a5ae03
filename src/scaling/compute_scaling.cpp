// Dispatch of the symmetric equilibration strategies.

#include "scaling/compute_scaling.hpp"

#include <fmt/format.h>

#include "scaling/infnorm.hpp"
#include "scaling/mc64.hpp"

namespace tovek::scaling {

// The strategy's kind picks one routine, whose result is passed on as it comes; ones and the
// caller's vector are handled here and read only n from the matrix.
Result<Vec<double>> compute_scaling(const sparse::CscMatrix<double>& a,
                                    const ScalingStrategy& strategy) {
    switch (strategy.kind()) {
        case ScalingStrategy::InfNorm:
            return scaling::inf_norm_scaling(a);
        case ScalingStrategy::OnePassInfNorm:
            return scaling::one_pass_inf_norm_scaling(a);
        case ScalingStrategy::Mc64Symmetric:
            return scaling::compute_symmetric(a);
        case ScalingStrategy::Identity:
            return Vec<double>(a.n, 1.0);
        case ScalingStrategy::External: {
            const auto& v = strategy.scales();
            // Three factors for n = 4 come back as an error value, not an exception.
            if (v.size() != a.n)
                return fail(TovekError::invalid_input(fmt::format(
                    "external scaling has length {} but matrix has n={}", v.size(), a.n)));
            return Vec<double>(v.begin(), v.end());
        }
    }
    // Every case above returns, so only a kind matching none of them gets here, and it throws
    // instead of filling the Result.
    throw InternalError("ScalingStrategy holds an unknown kind");
}

}  // namespace tovek::scaling
