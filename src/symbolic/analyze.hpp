#pragma once
// The symbolic analysis behind the supernodal paths: from the pattern of a square matrix to a
// postordered fill-reducing order, its amalgamated supernodes and the permuted pattern.

#include <cstdint>
#include <functional>
#include <span>

#include "error.hpp"
#include "symbolic/ordering_settings.hpp"
#include "symbolic/supernode/amalgamation_settings.hpp"
#include "symbolic/symbolic_factorization.hpp"

namespace tovek::symbolic {

/// Work of the caller's own on a finished candidate that may become the result: on the race
/// path, once the best cheap candidate is finished while nested dissection still runs,
/// `work` is handed that result on the race's thread, with a probe that tells whether a run
/// is still going (past that, the work only delays the race), and `kept` is set when the
/// analysis returns that result (the same factorization, moved). It is never called off the
/// race path, when no early finish happened, when every run has already ended, or with one
/// worker (nothing then runs beside it). Whatever `work` keeps for itself must be dropped
/// unless `kept`; it must not log while the race runs.
struct BesideFinish {
    std::function<void(const SymbolicFactorization&, const std::function<bool()>& runs_left)>
        work;
    bool kept = false;
};

/// Analyses the compressed-column pattern of a square n x n matrix (`col_ptr` with n + 1
/// entries, `row_idx`; one triangle or both, valid structure required, values never read).
///
/// Steps: the pattern of A + Aᵀ; its ordering graph, whose compressed form is built at most
/// once; one winning candidate, from `ordering.given_ordering` when present, else from the
/// one method `ordering.ordering` names, else (Auto) from the ordering race; finally the
/// postorders, the permuted pattern and the supernodes of that winner (`amalgamation`).
///
/// Errors, all invalid-input: "ordering race without candidates" and "{method} is not a race
/// candidate (nested dissection joins by its own gates)" for an unusable candidate list (Auto
/// with no candidates, or one that is Auto or MetisND), checked before any ordering, graph
/// building or thread-count query; the graph's own message when its compressed form cannot
/// be built; "given ordering is not a permutation of 0..{n}"; "malformed CSC pattern",
/// "ordering failed: {}" and "ordering is not a permutation" from an ordering; with the race,
/// the last failing cheap candidate's error when all fail.
///
/// At debug level the symmetrisation is timed as "analysis: symmetric pattern" and, on the
/// race path, the finishing step as "analysis: finish". The race forks onto the current pool;
/// the result is the same for every number of threads. The result borrows nothing. `beside`,
/// when given, sees the early-finished cheap candidate as described at `BesideFinish`.
[[nodiscard]] Result<SymbolicFactorization> analyze(std::uint64_t n,
                                                    std::span<const std::uint64_t> col_ptr,
                                                    std::span<const std::uint64_t> row_idx,
                                                    const OrderingSettings& ordering,
                                                    const supernode::AmalgamationSettings&
                                                        amalgamation,
                                                    BesideFinish* beside = nullptr);

/// The candidate-list checks of the race: "ordering race without candidates" for an empty
/// list, else "{method} is not a race candidate (nested dissection joins by its own gates)"
/// for its first entry that is Auto or MetisND.
[[nodiscard]] Result<void> check_race_candidates(std::span<const OrderingMethod> candidates);

}  // namespace tovek::symbolic
