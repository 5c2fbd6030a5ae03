#pragma once
// The parallel work the nested-dissection library hands to its caller: a fork-join of two
// closures and a loop over independent indices. The library itself never talks to a thread
// pool; the caller passes an `Executor` that runs this work on its pool (or serially), so the
// library stays free of any runtime and its results never depend on how the work is spread.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace tovek_metis {

/// A non-owning reference to a callable with signature R(Args...): two words, no allocation.
/// The referenced callable must outlive every call through the reference.
template <class Sig>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
                 std::is_invocable_r_v<R, F&, Args...>)
    FunctionRef(F&& f) noexcept  // NOLINT: implicit by design, like a function pointer
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

/// Where the library's parallel work runs. Implementations must run every closure they are
/// given exactly once and return only after all of them have finished; an exception of a
/// closure is rethrown to the caller after the others have finished. The library decides
/// whether to ask for parallel work (from `threads`); an executor may always run it serially.
class Executor {
public:
    virtual ~Executor() = default;

    /// Threads of the pool the work would run on, at least 1.
    [[nodiscard]] virtual std::size_t threads() const noexcept = 0;

    /// Runs `a` on the calling thread while `b` may run on another thread.
    virtual void join(FunctionRef<void()> a, FunctionRef<void()> b) const = 0;

    /// Calls `body(i)` once for every i in 0 .. n-1, in any order, possibly concurrently.
    virtual void for_each(std::size_t n, FunctionRef<void(std::size_t)> body) const = 0;
};

/// The executor that runs everything on the calling thread: `threads()` is 1, `join` runs a
/// then b (also when a raised), `for_each` runs the indices in increasing order (all of them,
/// rethrowing the first exception at the end).
class SerialExecutor final : public Executor {
public:
    std::size_t threads() const noexcept override { return 1; }
    void join(FunctionRef<void()> a, FunctionRef<void()> b) const override;
    void for_each(std::size_t n, FunctionRef<void(std::size_t)> body) const override;
};

/// A process-wide serial executor, the default of the entry points.
[[nodiscard]] const Executor& serial_executor() noexcept;

}  // namespace tovek_metis
