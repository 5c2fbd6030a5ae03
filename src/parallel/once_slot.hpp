#pragma once
// A value built once, by a builder that may itself run parallel work.

#include <atomic>
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/collaborative_call_once.h>

#include "parallel/context.hpp"

namespace tovek::parallel {

/// Holds a value built on first use. Threads that arrive while the builder runs help with the
/// builder's parallel work instead of blocking idle (a plain once-flag could deadlock when a
/// waiting worker holds a piece the builder needs). A builder that throws leaves the slot
/// empty and the exception propagates to its caller; the next caller builds again.
template <class T>
class OnceSlot {
public:
    /// The value, built by `build()` if this is the first successful call.
    template <class Build>
        requires std::invocable<Build&> && std::convertible_to<std::invoke_result_t<Build&>, T>
    const T& get_or_init(Build&& build) {
        detail::ensure_runtime();
        tbb::collaborative_call_once(flag_, [&] {
            value_.emplace(build());
            ready_.store(true, std::memory_order_release);
        });
        return *value_;
    }

    /// The value when it has been built, else null; never builds and never waits.
    [[nodiscard]] const T* peek() const noexcept {
        return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
    }

private:
    tbb::collaborative_once_flag flag_;
    std::optional<T> value_;
    std::atomic<bool> ready_{false};
};

}  // namespace tovek::parallel
