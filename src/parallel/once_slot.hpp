#pragma once
// A value built once, by a builder that may itself run parallel work.
//
// The header stays free of the work-stealing runtime: the once-flag lives behind a pointer and
// the collaborative call runs in once_slot.cpp, so kernels that only hold an `OnceSlot` (the
// serial KLU kernels through their analysis) compile without the runtime's headers.

#include <atomic>
#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tovek::parallel {

namespace detail {

/// The runtime's collaborative once-flag, opaque here.
struct OnceFlagState;

/// The once-flag of one slot. Not movable: callers may wait on it.
class OnceFlag {
public:
    OnceFlag();
    ~OnceFlag();
    OnceFlag(const OnceFlag&) = delete;
    OnceFlag& operator=(const OnceFlag&) = delete;

    /// Runs `body(context)` unless a call already completed without throwing; threads that
    /// arrive while it runs help with its parallel work. An exception of `body` propagates to
    /// its caller and leaves the flag unset.
    void call(void (*body)(void*), void* context);

private:
    std::unique_ptr<OnceFlagState> state_;
};

}  // namespace detail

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
        struct Context {
            OnceSlot* self;
            Build* build;
        } context{this, &build};
        flag_.call([](void* c) {
            auto* cx = static_cast<Context*>(c);
            cx->self->value_.emplace((*cx->build)());
            cx->self->ready_.store(true, std::memory_order_release);
        }, &context);
        return *value_;
    }

    /// The value when it has been built, else null; never builds and never waits.
    [[nodiscard]] const T* peek() const noexcept {
        return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
    }

private:
    detail::OnceFlag flag_;
    std::optional<T> value_;
    std::atomic<bool> ready_{false};
};

}  // namespace tovek::parallel
