#pragma once
// The hand-over mailbox: one thread outside every pool that runs jobs posted to it while the
// poster sleeps, one job at a time.
//
// Each scoped pool owns one such thread, its entry thread, started with the pool's requested
// stack: every job entered into the pool from a thread that does not work for it is posted
// here and run inside the pool's arena, so the job's top level gets the requested stack and
// the poster (an ordinary thread, or a worker of another pool) runs nothing else meanwhile.
//
// Protocol (all transitions under the mailbox mutex; the job itself runs with it released):
//   Empty --post (owner)--> Job --taken (server)--> Empty --job ended (server)--> Done
//   Done --collected (owner)--> Empty;  Empty --shutdown (owner)--> Shutdown --> thread ends.
// Each side re-tests its condition after every wake-up, so spurious wake-ups change nothing.

#include <condition_variable>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>

#include <pthread.h>

namespace tovek::parallel {

/// A non-owning reference to a callable taking and returning nothing. The callable must
/// outlive every call through the reference.
class FnRef {
public:
    FnRef() noexcept = default;
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, FnRef>) && std::invocable<F&>
    FnRef(F& f) noexcept  // NOLINT(google-explicit-constructor): a reference wrapper
        : object_(static_cast<void*>(std::addressof(f))),
          call_([](void* o) { (*static_cast<F*>(o))(); }) {}

    void operator()() const { call_(object_); }
    explicit operator bool() const noexcept { return call_ != nullptr; }

private:
    void* object_ = nullptr;
    void (*call_)(void*) = nullptr;
};

/// The state of a mailbox.
enum class HopState : std::uint8_t { Empty = 0, Job = 1, Done = 2, Shutdown = 3 };

/// The content of a mailbox: `job` is set in state `Job`, `panic` may be set in state `Done`
/// (the exception the job raised).
struct HopSlot {
    HopState state = HopState::Empty;
    FnRef job;
    std::exception_ptr panic;
};

/// A mailbox served by its own thread. Held by shared pointer by its owner and by the serving
/// thread; whichever lets go last frees it.
class HopShared {
public:
    /// Creates a mailbox and starts its serving thread with a stack of at least `stack` bytes
    /// and never less than the runtime's worker stack (0 asks for exactly that default).
    /// Returns nullptr, silently, when the operating system refuses the thread or its stack.
    [[nodiscard]] static std::shared_ptr<HopShared> start(std::size_t stack);

    /// Posts `job`, waits until the serving thread has run it, and returns; an exception of
    /// the job is rethrown here with its payload unchanged. One post at a time: concurrent
    /// posters must serialise among themselves. Allocates nothing.
    void run(FnRef job);

    /// Tells the serving thread to end and waits for it (unless called on that very thread,
    /// which then ends by itself once it returns to its loop). Call once, with no post
    /// pending; later calls do nothing.
    void shutdown() noexcept;

    HopShared(const HopShared&) = delete;
    HopShared& operator=(const HopShared&) = delete;
    ~HopShared() = default;

private:
    HopShared() = default;
    static void* serve(void* self);

    std::mutex mutex_;
    std::condition_variable wake_;
    HopSlot slot_;
    pthread_t thread_{};
    bool stopped_ = false;  // touched by the owner only
};

}  // namespace tovek::parallel
