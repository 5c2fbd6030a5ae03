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

}  // namespace tovek::py
