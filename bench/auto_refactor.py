"""Refactorization sweeps on the automatic path beside the paths it routes to, and SciPy.

For every matrix it measures, as the median of many rounds in which every tovek variant takes
its turn (the order rotating from round to round, so that a change in the machine's load hits
all of them alike), and SciPy's factorization as the median of three runs apart from them (it is
a reference, far slower, and would leave the caches cold for the others):

  KLU route (generated circuit-shaped matrices, the default threshold routes them to KLU):
    auto       ``Auto.refactor`` with a new value set (two sets alternate, so none is skipped)
    klu        ``Klu.refactor`` with the same alternating value sets
    splu       ``scipy.sparse.linalg.splu`` of the new values (SciPy has no refactorization;
               left out above 10^5 unknowns, where one run takes minutes)
  supernodal route (shifted Laplacians, symmetric values, the route taking L D L^T):
    auto       ``Auto.refactor`` with a new symmetric value set
    ldlt       ``LdltSymbolic.factor`` of the same values' lower triangle (a new ``Ldlt``)
    unchanged  ``Auto.refactor`` with the value set it holds already
    splu       ``splu`` of the new values

Targets: on the KLU route ``auto`` at most 10 % slower than ``klu``; on the supernodal route
``auto`` no slower than ``ldlt``, and ``unchanged`` under 2 % of ``auto``.

Usage: PYTHONPATH=build/release/pkg python bench/auto_refactor.py [--quick] [--rounds R]
       (``make bench-auto`` runs it.)
"""

import argparse
import gc
import os
import pathlib
import statistics
import sys
import time

import numpy as np
import scipy
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tovek._tovek as tv

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from circuit_gen import circuit  # noqa: E402


def arrays(a):
    return a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def canonical(a):
    a = sp.csc_matrix(a)
    a.sum_duplicates()
    a.sort_indices()
    return a


def laplacian(k, dims, shift):
    t = sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    a = t
    for _ in range(dims - 1):
        a = sp.kron(a, sp.identity(k)) + sp.kron(sp.identity(a.shape[0]), t)
    return canonical(a + shift * sp.identity(a.shape[0]))


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def splu_time(a, values, limit=100_000):
    """Median seconds of three `splu` runs on `a` with `values`, or None above `limit`."""
    if a.shape[0] > limit:
        return None
    m = a.copy()
    m.data = values
    return statistics.median(timed(lambda: spla.splu(m)) for _ in range(3))


def interleaved(variants, rounds, budget, between=lambda: None):
    """Median seconds of each variant over `rounds` rounds (fewer when the budget in seconds
    runs out after three), each round running every variant once, the start rotating;
    `between` runs untimed after each round (it releases what the round made)."""
    times = {name: [] for name, _ in variants}
    start = time.perf_counter()
    for r in range(rounds):
        for i in range(len(variants)):
            name, fn = variants[(i + r) % len(variants)]
            times[name].append(timed(fn))
        between()
        gc.collect()
        if r >= 2 and time.perf_counter() - start > budget:
            break
    med = {name: statistics.median(t) for name, t in times.items()}
    med.update({f"{name} best": min(t) for name, t in times.items()})
    return med, len(times[variants[0][0]])


def alternating(sets):
    """An endless cycle through the value sets."""
    while True:
        yield from sets


def klu_row(n, seed, rounds, budget):
    a = circuit(n, seed=seed)
    args = arrays(a)
    other = a.data * np.random.default_rng(seed).uniform(0.8, 1.25, a.nnz)
    auto = tv.auto_factor(*args)
    assert auto.backend == "klu", auto.backend
    klu = tv.klu_factor(*args)
    auto_values, klu_values = alternating([other, a.data]), alternating([other, a.data])
    variants = [("auto", lambda: auto.refactor(next(auto_values))),
                ("klu", lambda: klu.refactor(next(klu_values)))]
    med, done = interleaved(variants, rounds, budget)
    med["splu"] = splu_time(a, other)
    return {"matrix": f"circuit {n}", "n": n, "nnz": a.nnz, "rounds": done, **med,
            "ratio": med["auto"] / med["klu"], "best": med["auto best"] / med["klu best"],
            "target": "auto/klu <= 1.10",
            "met": med["auto"] <= 1.10 * med["klu"]}


def supernodal_row(name, a, rounds, budget):
    args = arrays(a)
    shifted = canonical(a + 0.5 * sp.identity(a.shape[0]))  # symmetric too, same pattern
    assert np.array_equal(shifted.indices, a.indices)
    sets = [shifted.data, a.data]
    low = canonical(sp.tril(a))
    lower_sets = [canonical(sp.tril(shifted)).data, low.data]
    sym = tv.analyze_auto(*args)
    assert sym.route == "supernodal", sym.route
    auto = sym.factor(a.data)
    assert auto.backend == "ldlt", auto.backend
    ldlt_sym = tv.analyze_ldlt(*arrays(low))
    auto_values, lower_values = alternating(sets), alternating(lower_sets)
    held = []

    def ldlt():
        held.append(ldlt_sym.factor(next(lower_values)))

    def unchanged():
        auto.refactor(auto_current[0])

    auto_current = [a.data]

    def refactor():
        auto_current[0] = next(auto_values)
        auto.refactor(auto_current[0])

    variants = [("auto", refactor), ("unchanged", unchanged), ("ldlt", ldlt)]
    med, done = interleaved(variants, rounds, budget, between=held.clear)
    med["splu"] = splu_time(a, shifted.data)
    assert auto.backend == "ldlt"
    return {"matrix": name, "n": a.shape[0], "nnz": a.nnz, "rounds": done, **med,
            "ratio": med["auto"] / med["ldlt"], "best": med["auto best"] / med["ldlt best"],
            "unchanged_share": med["unchanged"] / med["auto"],
            "target": "auto/ldlt <= 1.00, unchanged < 2 %",
            "met": med["auto"] <= med["ldlt"] and med["unchanged"] < 0.02 * med["auto"]}


def ms(s):
    return f"{1e3 * s:9.3f}" if s is not None else f"{'-':>9}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small matrices only")
    parser.add_argument("--rounds", type=int, default=41, help="rounds per matrix (median)")
    parser.add_argument("--budget", type=float, default=20.0,
                        help="seconds per matrix after which no new round starts")
    opts = parser.parse_args()

    print(f"tovek {tv.__version__}, scipy {scipy.__version__}, numpy {np.__version__}, "
          f"{os.cpu_count()} cores, load average at start {os.getloadavg()[0]:.1f}")
    circuits = [10_000, 50_000] if opts.quick else [10_000, 100_000, 500_000]
    grids = ([("lap2d 100^2", laplacian(100, 2, 0.01))] if opts.quick else
             [("lap2d 100^2", laplacian(100, 2, 0.01)), ("lap2d 300^2", laplacian(300, 2, 0.01)),
              ("lap3d 25^3", laplacian(25, 3, 0.01))])

    print("\nKLU route: Auto.refactor beside Klu.refactor (ms, median; the ratio of the fastest "
          "runs beside it)")
    print(f"{'matrix':>16} {'n':>8} {'nnz':>9} {'rounds':>6} {'auto':>9} {'klu':>9} "
          f"{'splu':>9} {'auto/klu':>9} {'best':>6}  target <= 1.10")
    for n in circuits:
        r = klu_row(n, seed=7, rounds=opts.rounds, budget=opts.budget)
        print(f"{r['matrix']:>16} {r['n']:>8} {r['nnz']:>9} {r['rounds']:>6} {ms(r['auto'])} "
              f"{ms(r['klu'])} {ms(r['splu'])} {r['ratio']:9.3f} {r['best']:6.3f}  "
              f"{'met' if r['met'] else 'MISSED'}")

    print("\nsupernodal route, symmetric values: Auto.refactor beside LdltSymbolic.factor (ms)")
    print(f"{'matrix':>16} {'n':>8} {'nnz':>9} {'rounds':>6} {'auto':>9} {'ldlt':>9} "
          f"{'unchanged':>9} {'splu':>9} {'auto/ldlt':>9} {'best':>6} {'unch/auto':>9}  "
          "targets <= 1.00, < 2 %")
    for name, a in grids:
        r = supernodal_row(name, a, opts.rounds, opts.budget)
        print(f"{r['matrix']:>16} {r['n']:>8} {r['nnz']:>9} {r['rounds']:>6} {ms(r['auto'])} "
              f"{ms(r['ldlt'])} {ms(r['unchanged'])} {ms(r['splu'])} {r['ratio']:9.3f} "
              f"{r['best']:6.3f} "
              f"{100 * r['unchanged_share']:8.2f}%  {'met' if r['met'] else 'MISSED'}")
    print(f"\nload average at end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
