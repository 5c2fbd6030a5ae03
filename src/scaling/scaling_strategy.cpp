/*
 * Renders a strategy as text: built-in kinds return a fixed name, while `External` falls out of
 * the switch to list its scales.
 */
#include "scaling/scaling_strategy.hpp"

#include "numbers.hpp"

namespace tovek::scaling {

std::string ScalingStrategy::debug_text() const {
    switch (kind_) {
        case InfNorm: return "InfNorm";
        case OnePassInfNorm: return "OnePassInfNorm";
        case Mc64Symmetric: return "Mc64Symmetric";
        case Identity: return "Identity";
        case External: break;
    }
    std::string text = "External([";
    for (std::size_t i = 0; i < scales_.size(); ++i) {
        // The separator precedes every scale but the first, so an empty vector gives
        // "External([])".
        if (i > 0) text += ", ";
        text += tovek::debug(scales_[i]);
    }
    text += "])";
    return text;
}

}  // namespace tovek::scaling
