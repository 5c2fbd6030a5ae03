// The pool mark of each thread, the process-wide worker stack and the frame queries.

#include "parallel/context.hpp"

#include <algorithm>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "parallel/frame.hpp"

namespace tovek::parallel {
namespace {

thread_local const void* tls_pool = nullptr;
thread_local bool tls_alone = false;

}  // namespace

const void* current_pool() noexcept { return tls_pool; }

ContextGuard::ContextGuard(const void* pool) noexcept : saved_(tls_pool) { tls_pool = pool; }

ContextGuard::~ContextGuard() { tls_pool = saved_; }

bool on_alone() noexcept { return tls_alone; }

namespace detail {

AloneMark::AloneMark(bool mark) noexcept : saved_(tls_alone) { tls_alone = mark; }

AloneMark::~AloneMark() { tls_alone = saved_; }

void ensure_runtime() noexcept {
    // The runtime reads the stack size when it starts its worker threads, so this must run
    // before the first arena or algorithm. The control lives until static destruction, which
    // runs before the runtime library's own teardown (the library was loaded first).
    static const tbb::global_control control(tbb::global_control::thread_stack_size,
                                             worker_stack_bytes);
}

}  // namespace detail

std::size_t threads() noexcept {
    detail::ensure_runtime();
    if (tls_alone) return 1;
    return static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
}

}  // namespace tovek::parallel
