#pragma once
// Invariant checks of the ordering libraries, which cannot reach the core's error types.

#include <stdexcept>
#include <string>

namespace tovek_ordering_core::detail {

/// Reports a broken invariant (a bug, never bad input) by throwing `std::logic_error`, the
/// base of the core's internal-fault exception.
[[noreturn]] inline void broken_invariant(const char* sentence) {
    throw std::logic_error(std::string("ordering invariant broken: ") + sentence);
}

}  // namespace tovek_ordering_core::detail

// A check that stays in release builds; used only where a broken invariant would otherwise
// write out of bounds.
#define TOVEK_ORDERING_CHECK(cond, sentence)                                         \
    do {                                                                             \
        if (!(cond)) ::tovek_ordering_core::detail::broken_invariant(sentence);     \
    } while (0)
