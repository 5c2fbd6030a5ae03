#include "numeric/klu/klu_settings.hpp"

#include <utility>

namespace tovek::numeric::klu {

KluSettings KluSettings::with_interrupt(InterruptFlag flag) && {
    interrupt.reset();  // release this record's reference before taking the new one
    interrupt = std::move(flag);
    return std::move(*this);
}

}  // namespace tovek::numeric::klu
