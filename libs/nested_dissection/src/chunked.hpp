#pragma once
// Loops over a range in consecutive pieces on the executor, for the passes of the library
// whose entries are written independently (the result is the same however the pieces run).

#include <cstddef>
#include <cstdint>

#include "nested_dissection/executor.hpp"

namespace tovek_metis::detail {

/// Runs body(lo, hi) over `chunks` consecutive pieces of 0 .. n-1 on the executor, piece k
/// covering floor(n·k/chunks) .. floor(n·(k+1)/chunks)-1, or once over the whole range on the
/// calling thread when `parallel` is false.
template <class Body>
void chunked(const Executor& executor, bool parallel, std::size_t chunks, std::size_t n,
             Body&& body) {
    if (!parallel) {
        body(std::int32_t{0}, static_cast<std::int32_t>(n));
        return;
    }
    executor.for_each(chunks, [&](std::size_t k) {
        body(static_cast<std::int32_t>(n * k / chunks),
             static_cast<std::int32_t>(n * (k + 1) / chunks));
    });
}

}  // namespace tovek_metis::detail
