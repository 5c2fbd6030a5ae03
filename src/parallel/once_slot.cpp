// The once-flag of `OnceSlot` on the runtime's collaborative call-once.

#include "parallel/once_slot.hpp"

#include <oneapi/tbb/collaborative_call_once.h>

#include "parallel/context.hpp"

namespace tovek::parallel::detail {

struct OnceFlagState {
    tbb::collaborative_once_flag flag;
};

OnceFlag::OnceFlag() : state_(std::make_unique<OnceFlagState>()) {}

OnceFlag::~OnceFlag() = default;

void OnceFlag::call(void (*body)(void*), void* context) {
    ensure_runtime();
    tbb::collaborative_call_once(state_->flag, [&] { body(context); });
}

}  // namespace tovek::parallel::detail
