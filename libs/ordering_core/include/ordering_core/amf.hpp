#pragma once
// Approximate minimum fill ordering of a symmetric pattern.

#include "ordering_core/amd.hpp"

namespace tovek_amf {

using tovek_ordering_core::CscPattern;
using tovek_ordering_core::OrderingResult;

/// Options of the minimum-fill ordering (aggressive absorption is always on).
struct AmfOptions {
    /// Parameter of the dense threshold, as `tovek_amd::AmdOptions::dense_alpha`.
    double dense_alpha = 10.0;
    /// The caller's stop flag, as `tovek_amd::AmdOptions::stop`.
    const std::atomic<bool>* stop = nullptr;
};

/// The ordering and the statistics of its elimination, as for minimum degree.
using AmfOutput = tovek_amd::AmdOutput;
/// `AmfOutput` with the wall time of the call.
using AmfTimedOutput = tovek_amd::AmdTimedOutput;

/// Orders a structurally symmetric pattern by approximate minimum fill: the quotient-graph
/// elimination of minimum degree, each variable ranked by an estimate of the fill its
/// elimination creates divided by its weight plus one. Errors and cost as
/// `tovek_amd::amd_order` (about twice the bucket memory).
[[nodiscard]] OrderingResult<AmfOutput> amf_order_opts(const CscPattern& pattern,
                                                       const AmfOptions& options);

/// `amf_order_opts` with the wall time of the call.
[[nodiscard]] OrderingResult<AmfTimedOutput> amf_order_full(const CscPattern& pattern,
                                                            const AmfOptions& options);

}  // namespace tovek_amf
