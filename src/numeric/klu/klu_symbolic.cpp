#include "numeric/klu/klu_symbolic.hpp"

#include <algorithm>

namespace tovek::numeric::klu {

TovekError pattern_mismatch() {
    return TovekError::invalid_input(
        "klu: matrix pattern does not match the symbolic analysis / stored factorization");
}

std::size_t KluSymbolic::max_block_size() const noexcept {
    std::size_t m = 0;
    for (std::size_t b = 0; b < n_blocks(); ++b) m = std::max(m, block_ptr[b + 1] - block_ptr[b]);
    return m;
}

}  // namespace tovek::numeric::klu
