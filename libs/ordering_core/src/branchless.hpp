#pragma once
// Selection without a jump, for the loops of the orderings whose conditions follow no pattern
// the processor could predict (the degree lists, marks and children of the many tiny graphs of
// a circuit matrix's diagonal blocks): a mispredicted jump there costs more than the work.

#include <type_traits>

namespace tovek_ordering_core::detail {

/// `c ? a : b` for integers, computed with a mask; both operands are evaluated. The compiler
/// turns some plain ternaries of this kind into jumps.
template <class T>
    requires std::is_integral_v<T>
inline T pick(bool c, T a, T b) noexcept {
    using U = std::make_unsigned_t<T>;
    const U mask = U{0} - static_cast<U>(c);
    return static_cast<T>((static_cast<U>(a) & mask) | (static_cast<U>(b) & ~mask));
}

}  // namespace tovek_ordering_core::detail
