#pragma once
// Invariant checks of the nested-dissection library, which cannot reach the core's error
// types: a broken invariant (a bug, never bad input) throws `std::logic_error`, the base of
// the core's internal-fault exception.

#include <stdexcept>
#include <string>

namespace tovek_metis::detail {

[[noreturn]] inline void broken_invariant(const char* sentence) {
    throw std::logic_error(std::string("nested dissection invariant broken: ") + sentence);
}

}  // namespace tovek_metis::detail

// A check that stays in release builds; used only where a broken invariant would otherwise
// corrupt memory.
#define TOVEK_ND_CHECK(cond, sentence)                                   \
    do {                                                                 \
        if (!(cond)) ::tovek_metis::detail::broken_invariant(sentence); \
    } while (0)
