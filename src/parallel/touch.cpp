#include "parallel/touch.hpp"

#include "parallel/loops.hpp"

namespace tovek::parallel {
namespace {

// The smallest page the system maps: one write in it brings the whole page in.
constexpr std::size_t kPageBytes = 4096;
// Bytes per piece of the touching: 2 MiB, one huge page where the system backs the buffer
// with them. A buffer of fewer than two pieces is left to the value initialisation.
constexpr std::size_t kPieceBytes = std::size_t{2} << 20;

}  // namespace

void touch_pages(void* data, std::size_t bytes) {
    if (bytes < 2 * kPieceBytes) return;
    auto* at = static_cast<unsigned char*>(data);
    for_each((bytes + kPieceBytes - 1) / kPieceBytes, 1, [&](std::size_t i) {
        const std::size_t from = i * kPieceBytes;
        const std::size_t to = std::min(bytes, from + kPieceBytes);
        for (std::size_t b = from; b < to; b += kPageBytes) at[b] = 0;
    });
}

}  // namespace tovek::parallel
