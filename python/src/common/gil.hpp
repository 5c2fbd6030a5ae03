#pragma once
// Running core work with the interpreter lock released.

#include <utility>

#include <mimalloc.h>

#include "common/python.hpp"

namespace tovek::py {

/// Runs `f` with the GIL released and re-takes it, also when `f` throws. `f` must not touch any
/// Python object: arguments are converted into core-owned buffers before the call.
template <class F>
decltype(auto) without_gil(F&& f) {
    struct Reacquire {
        PyThreadState* state;
        ~Reacquire() { PyEval_RestoreThread(state); }
    } guard{PyEval_SaveThread()};
    return std::forward<F>(f)();
}

/// Asks the allocator to return freed memory to the system (after an analysis or factorization).
inline void collect_memory() noexcept { mi_collect(true); }

/// Runs an analysis or factorization: `f` with the GIL released, then, with the GIL back, a
/// forced collect of freed memory. Returns `f`'s result unchanged (a core error is mapped by
/// the caller).
template <class F>
decltype(auto) heavy(F&& f) {
    struct Collect {
        ~Collect() { collect_memory(); }
    } collect;  // destroyed after the GIL is back, also when `f` throws
    return without_gil(std::forward<F>(f));
}

}  // namespace tovek::py
