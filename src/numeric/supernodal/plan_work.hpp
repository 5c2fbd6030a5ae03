#pragma once
// The reusable workspace of the solve-plan sweeps and the lap timer that traces them.
//
// A workspace belongs to one sweep at a time and only grows: every buffer keeps its capacity
// from node to node and from solve to solve, so repeated solves allocate only when a buffer
// must grow. Nothing in it carries meaning from one sweep to the next except capacity.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::supernodal {

/// The value buffers of one sweep task. Each user empties the buffer it needs and refills it.
template <Scalar T>
struct Scratch {
    Vec<T> node_update;     ///< a node's update L21 x1, nrhs values per off-diagonal row
    Vec<T> gathered;        ///< x at a node's off-diagonal rows, nrhs values per row
    Vec<T> apex_block;      ///< an apex node's working copy of x, then its rows below
    Vec<T> apex_sum;        ///< the partial sums of an apex backward step, nrhs per column
    Vec<T> subtree_update;  ///< a leaf subtree's update buffer, nrhs per entry of its rows
};

/// The caller-owned workspace of the sweeps; `SolvePlan::fit` sizes it before every sweep.
/// Declared with a plain parameter so that the solve driver's workspace (numeric/direct.hpp)
/// can hold it through a forward declaration.
template <class T>
struct PlanWork {
    static_assert(Scalar<T>, "a sweep workspace holds one of the four scalars");

    Vec<Scratch<T>> subtree_scratch;  ///< one per leaf subtree
    Vec<Scratch<T>> node_scratch;     ///< one per node of a wide level, or per flow node
    Scratch<T> shared_scratch;        ///< a top node that runs alone with parallel kernels
    Vec<T> accum;                     ///< a level's top buffers, or every flow node's
    Vec<std::uint32_t> pending;       ///< per flow node: children not yet finished
    bool parallel = false;            ///< set by `fit`: the sweep runs on a pool
};

/// A lap timer of one sweep. It is on only when the log passes debug messages at `start`; an
/// off trace reads no clock and allocates nothing. `finish` logs at debug level the line
/// "{name}: {total:.2}ms threads={threads} {phase}={ms:.2}ms ...".
class PhaseTrace {
public:
    [[nodiscard]] static PhaseTrace start();

    /// Records the time since the start or the previous lap under `phase` (a fixed text).
    void lap(std::string_view phase);

    /// Logs the line; `threads` is the current pool's size when `parallel`, else 1.
    void finish(std::string_view name, bool parallel) &&;

    [[nodiscard]] bool on() const noexcept { return last_.has_value(); }

private:
    Vec<std::pair<std::string_view, double>> laps_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace tovek::numeric::supernodal
