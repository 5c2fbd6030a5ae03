#pragma once
// Circuit-like matrices by modified nodal analysis, for the KLU tests and benchmarks.
//
// The circuit is a chain of small stages. Inside a stage, nodes are joined by a random resistor
// tree plus a few extra resistors and capacitors, some nodes have a resistor to ground, and
// transistor-like voltage-controlled current sources couple nodes one way. Stages are coupled
// only through controlled sources whose control node lies in an earlier stage, so the matrix
// has many small strongly connected blocks. Some stages are driven by an ideal voltage source to
// ground, which adds a branch-current unknown with a zero diagonal. Real scalars stamp a
// capacitor as C/h (a transient step), complex ones as iωC (an AC sweep).
//
// Stamps (a, b nodes; a missing index is ground):
//   conductance g:     (a,a) += g, (b,b) += g, (a,b) −= g, (b,a) −= g
//   VCCS gm, control (c+, c−), output a → b:  (a,c+) += gm, (a,c−) −= gm, (b,c+) −= gm,
//                                             (b,c−) += gm
//   voltage source, branch k, between a and b: (a,k) += 1, (b,k) −= 1, (k,a) += 1, (k,b) −= 1
// Header-only, seeded (support/rng.hpp), independent of the test framework.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "scalar.hpp"
#include "sparse/general.hpp"
#include "support/rng.hpp"
#include "support/triplets.hpp"

namespace tovek::testing {

/// Shape of a generated circuit.
struct CircuitOptions {
    /// Approximate number of node unknowns (branch currents come on top).
    std::size_t nodes = 1000;
    std::uint64_t seed = 1;
    /// Largest stage; stage sizes are uniform in [1, max_stage].
    std::size_t max_stage = 24;
    /// Probability that a stage is driven by a voltage source to ground.
    double source_share = 0.3;
    /// Probability that a stage gets a second, backward controlled source, merging it with an
    /// earlier stage into one larger block.
    double feedback_share = 0.02;
};

namespace detail {

/// Log-uniform in [lo, hi].
inline double log_uniform(Rng& rng, double lo, double hi) {
    return lo * std::pow(hi / lo, rng.uniform());
}

inline constexpr std::size_t ground = static_cast<std::size_t>(-1);

template <Scalar T>
struct Stamps {
    std::vector<Triplet<T>> t;

    void add(std::size_t r, std::size_t c, T v) {
        if (r != ground && c != ground) t.push_back({r, c, v});
    }
    void admittance(std::size_t a, std::size_t b, T y) {
        add(a, a, y);
        add(b, b, y);
        add(a, b, tovek::neg(y));
        add(b, a, tovek::neg(y));
    }
    void vccs(std::size_t cp, std::size_t cm, std::size_t a, std::size_t b, T gm) {
        add(a, cp, gm);
        add(a, cm, tovek::neg(gm));
        add(b, cp, tovek::neg(gm));
        add(b, cm, gm);
    }
    void source(std::size_t k, std::size_t a, std::size_t b) {
        const T one = tovek::one<T>();
        add(a, k, one);
        add(b, k, tovek::neg(one));
        add(k, a, one);
        add(k, b, tovek::neg(one));
    }
};

template <Scalar T>
T capacitance(double c) {
    // A transient step of h = 1e-9 for real scalars; ω = 2π·1e6 for complex ones.
    if constexpr (tovek::is_complex_v<T>)
        return T(0, static_cast<real_t<T>>(c * 6.283e6));
    else
        return static_cast<T>(c / 1e-9);
}

}  // namespace detail

/// The MNA matrix of a generated circuit: node unknowns first, then one branch current per
/// voltage source. Duplicate stamps are summed; every column is sorted. Non-singular by
/// construction (every stage is tied to ground through a resistor or a source, and the
/// controlled sources are weak against the conductances).
template <Scalar T>
sparse::GeneralCsc<T> circuit_matrix(const CircuitOptions& opt) {
    using detail::ground;
    Rng rng(opt.seed);
    detail::Stamps<T> st;
    struct Stage {
        std::size_t first;
        std::size_t size;
    };
    std::vector<Stage> stages;
    std::size_t nodes = 0;
    while (nodes < opt.nodes) {
        const std::size_t size = std::min(opt.nodes - nodes, 1 + rng.below(opt.max_stage));
        stages.push_back({nodes, size});
        nodes += size;
    }
    std::vector<std::size_t> sources;  // node of each voltage source to ground
    const auto g = [&] {
        return static_cast<T>(static_cast<real_t<T>>(detail::log_uniform(rng, 1e-3, 1.0)));
    };
    for (std::size_t s = 0; s < stages.size(); ++s) {
        const auto [f, m] = stages[s];
        const auto node = [&, f = f, m = m] { return f + rng.below(m); };
        // Resistor tree: node f + i joins a random earlier node of the stage.
        for (std::size_t i = 1; i < m; ++i) st.admittance(f + i, f + rng.below(i), g());
        // A few extra resistors and capacitors inside the stage.
        for (std::size_t e = 0; e < m / 2; ++e) st.admittance(node(), node(), g());
        for (std::size_t e = 0; e < (m + 2) / 3; ++e)
            st.admittance(node(), rng.uniform() < 0.5 ? ground : node(),
                          detail::capacitance<T>(detail::log_uniform(rng, 1e-15, 1e-12)));
        // Ties to ground: a resistor at the stage's first node, sometimes a source.
        st.admittance(f, ground, g());
        if (rng.uniform() < opt.source_share) sources.push_back(node());
        // Transistor-like transconductances inside the stage, weak against the tree.
        for (std::size_t e = 0; e < m / 4; ++e) {
            const T gm = static_cast<T>(static_cast<real_t<T>>(1e-4 * rng.uniform()));
            st.vccs(node(), ground, node(), ground, gm);
        }
        // One-way coupling from an earlier stage, and rarely a feedback path.
        if (s > 0) {
            const auto& p = stages[s - 1 - rng.below(std::min<std::size_t>(s, 8))];
            const T gm = static_cast<T>(static_cast<real_t<T>>(1e-3 * rng.uniform() + 1e-4));
            st.vccs(p.first + rng.below(p.size), ground, node(), ground, gm);
            if (rng.uniform() < opt.feedback_share)
                st.vccs(node(), ground, p.first + rng.below(p.size), ground, gm);
        }
    }
    // Sources on distinct nodes only (two ideal sources on one node would be singular).
    std::sort(sources.begin(), sources.end());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    for (std::size_t k = 0; k < sources.size(); ++k) st.source(nodes + k, sources[k], ground);

    return compress_triplets(nodes + sources.size(), std::move(st.t));
}

}  // namespace tovek::testing
