#pragma once
// Fork-join and scopes on the current pool.
//
// Both wait for every closure they were given before returning, so closures may borrow the
// caller's data. A waiting thread runs other pending tasks of its pool meanwhile, so nesting
// at any depth keeps the pool busy. An exception of one closure never cancels another: it is
// held until everything has finished and then rethrown in the caller.

#include <concepts>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <oneapi/tbb/task_group.h>

#include "parallel/context.hpp"
#include "parallel/parallel_detail.hpp"

namespace tovek::parallel {
namespace detail {

/// The value a closure's result is held as: its own type, or an empty value for `void`.
template <class R>
using Held = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class F, class... Args>
Held<std::invoke_result_t<F, Args...>> call_held(F&& f, Args&&... args) {
    if constexpr (std::is_void_v<std::invoke_result_t<F, Args...>>) {
        std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
        return {};
    } else {
        return std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
    }
}

template <class Task>
struct Spawned;

}  // namespace detail

/// Runs `a` on the calling thread while `b` is offered to the other threads of the current
/// pool; returns (result of a, result of b), a `void` result held as `std::monostate`.
/// Ordering: both have finished when `join` returns; either may finish first. An exception of
/// one closure does not stop the other; after both have ended, a's exception is rethrown if a
/// raised, else b's. No shortcut for one thread: callers decide whether a join pays. Under
/// `alone`, a runs and then b, both on the calling thread.
template <class A, class B>
    requires std::invocable<A> && std::invocable<B>
std::pair<detail::Held<std::invoke_result_t<A>>, detail::Held<std::invoke_result_t<B>>> join(
    A&& a, B&& b) {
    detail::ensure_runtime();
    const void* pool = current_pool();
    std::optional<detail::Held<std::invoke_result_t<A>>> ra;
    std::optional<detail::Held<std::invoke_result_t<B>>> rb;
    detail::PanicSlot panic_a;
    detail::PanicSlot panic_b;
    const auto run_a = [&] {
        try {
            ra.emplace(detail::call_held(std::forward<A>(a)));
        } catch (...) {
            panic_a.capture();
        }
    };
    const auto run_b = [&] {
        try {
            rb.emplace(detail::call_held(std::forward<B>(b)));
        } catch (...) {
            panic_b.capture();
        }
    };
    if (on_alone()) {
        run_a();
        run_b();
    } else {
        tbb::task_group group;
        group.run([&] {
            ContextGuard guard(pool);
            run_b();
        });
        run_a();
        group.wait();
    }
    panic_a.rethrow_if_any();
    panic_b.rethrow_if_any();
    return {std::move(*ra), std::move(*rb)};
}

/// A handle to one running scope, handed to the scope's body and to every task spawned into
/// it. Cheap to copy; valid only while its `scope` call runs.
class Scope {
public:
    /// Queues `task` on the scope's pool; `task` is later called once, on some thread of that
    /// pool, with a handle of the same scope, so that it can spawn further tasks. The scope
    /// counts the task before queueing it, so `scope` cannot return before it has ended.
    /// One heap allocation per task. May be called concurrently from the body and any task.
    template <class Task>
        requires std::invocable<std::decay_t<Task>&, Scope&> &&
                 std::move_constructible<std::decay_t<Task>>
    void spawn(Task&& task) const;

private:
    template <class Body>
        requires std::invocable<Body, Scope&>
    friend std::invoke_result_t<Body, Scope&> scope(Body&& body);
    template <class Task>
    friend struct detail::Spawned;

    Scope(tbb::task_group* group, detail::PanicSlot* panic, const void* pool) noexcept
        : group_(group), panic_(panic), pool_(pool) {}

    tbb::task_group* group_;
    detail::PanicSlot* panic_;
    const void* pool_;
};

namespace detail {

/// A spawned task as the runtime holds it. The runtime keeps a task's functor const; the
/// task is called once, so it may mutate its captures.
template <class Task>
struct Spawned {
    mutable Task task;
    Scope owner;

    void operator()() const {
        ContextGuard guard(owner.pool_);
        AloneMark unmarked(false);  // a task is never part of the region that spawned it
        Scope handle = owner;
        try {
            task(handle);
        } catch (...) {
            owner.panic_->capture();
        }
    }
};

}  // namespace detail

template <class Task>
    requires std::invocable<std::decay_t<Task>&, Scope&> &&
             std::move_constructible<std::decay_t<Task>>
void Scope::spawn(Task&& task) const {
    group_->run(detail::Spawned<std::decay_t<Task>>{std::forward<Task>(task), *this});
}

/// Calls `body` with a new scope's handle, waits until every task spawned into the scope
/// (by the body or by other tasks) has ended, and returns the body's result. The calling
/// thread runs pending tasks while it waits. Ordering: task start order is the runtime's
/// choice; a caller that needs one builds it from its own counters. The first exception of
/// the body or of any task is held; every other task still runs, later spawns included; the
/// held exception is rethrown once the scope is empty.
template <class Body>
    requires std::invocable<Body, Scope&>
std::invoke_result_t<Body, Scope&> scope(Body&& body) {
    using R = std::invoke_result_t<Body, Scope&>;
    detail::ensure_runtime();
    tbb::task_group group;
    detail::PanicSlot panic;
    Scope handle(&group, &panic, current_pool());
    std::optional<detail::Held<R>> result;
    try {
        result.emplace(detail::call_held(std::forward<Body>(body), handle));
    } catch (...) {
        panic.capture();
    }
    group.wait();
    panic.rethrow_if_any();
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace tovek::parallel
