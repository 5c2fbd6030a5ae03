// The serial executor.

#include "nested_dissection/executor.hpp"

#include <exception>

namespace tovek_metis {

// Both calls run in order on the calling thread; b runs even when a throws, and a's exception
// wins.
void SerialExecutor::join(FunctionRef<void()> a, FunctionRef<void()> b) const {
    std::exception_ptr first;
    try {
        a();
    } catch (...) {
        first = std::current_exception();
    }
    try {
        b();
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    if (first) std::rethrow_exception(first);
}

// If body(2) and body(5) throw, the remaining indices still run, then the exception from 2 is
// rethrown.
void SerialExecutor::for_each(std::size_t n, FunctionRef<void(std::size_t)> body) const {
    std::exception_ptr first;
    for (std::size_t i = 0; i < n; ++i) {
        try {
            body(i);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// Built on first call, with thread-safe initialisation; callers share this one instance.
const Executor& serial_executor() noexcept {
    static const SerialExecutor serial;
    return serial;
}

}  // namespace tovek_metis
