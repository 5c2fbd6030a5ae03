"""The KLU path against SciPy's sparse LU, in one run on the same matrices.

For every matrix (generated circuit-shaped systems of growing order, then the real circuit and
unsymmetric matrices of the shared test collection when it is present) it measures, as the best
of a few repetitions:

  tovek  analysis + factorization (``klu_factor``), numeric refactorization with new values on
         the same pattern (``Klu.refactor``), one solve (``Klu.solve``);
  SciPy  ``scipy.sparse.linalg.splu`` (its ordering and factorization) and one solve.

and prints the times with the ratios the KLU path is judged by: factor + solve against SciPy's,
a fresh factorization against a refactorization, and SciPy's solve against ours. Residuals are
relative, ||A x - b|| / ||b||.

Usage: PYTHONPATH=build/release/pkg python bench/klu_vs_scipy.py [--quick]
"""

import argparse
import os
import pathlib
import sys
import time

import numpy as np
import scipy
import scipy.io
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tovek._tovek as tv

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from circuit_gen import circuit  # noqa: E402

REAL = ["rajat11", "qh882", "fs_183_1", "nnc666", "bp_200", "cage8", "sherman5", "fidapex6"]


def data_dir():
    here = pathlib.Path(__file__).resolve().parents[1]
    for c in (os.environ.get("TOVEK_DATA"), here.parent / "shared" / "data",
              pathlib.Path("/work/shared/data")):
        if c and pathlib.Path(c).is_dir():
            return pathlib.Path(c)
    return None


def best(f, seconds=0.3, at_most=20):
    """The best wall time of repeated calls of `f`, and its last result."""
    times, out = [], None
    start = time.perf_counter()
    while len(times) < at_most and (len(times) < 3 or time.perf_counter() - start < seconds):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return min(times), out


def residual(a, x, b):
    return np.linalg.norm(a @ x - b) / np.linalg.norm(b)


def measure(name, a):
    n = a.shape[0]
    ptr, idx = a.indptr.astype(np.int64), a.indices.astype(np.int64)
    b = np.random.default_rng(1).standard_normal(n)
    # A second value set on the same pattern, as a simulator's next Newton step would give.
    other = a.data * np.random.default_rng(2).uniform(0.9, 1.1, a.nnz)

    t_factor, f = best(lambda: tv.klu_factor(n, ptr, idx, a.data))
    if hasattr(f, "refactor"):
        t_refactor, _ = best(lambda: f.refactor(other))
        f.refactor(a.data)
    else:
        t_refactor = float("nan")
    t_solve, x = best(lambda: f.solve(b))
    t_splu, lu = best(lambda: spla.splu(a))
    t_ssolve, xs = best(lambda: lu.solve(b))

    return {
        "name": name, "n": n, "nnz": a.nnz, "fill": f.factor_nnz / a.nnz,
        "factor": t_factor, "refactor": t_refactor, "solve": t_solve,
        "splu": t_splu, "splu_solve": t_ssolve,
        "res": residual(a, x, b), "splu_res": residual(a, xs, b),
    }


def matrices(quick):
    sizes = [10_000, 30_000, 100_000] if quick else [10_000, 30_000, 100_000, 300_000]
    for n in sizes:
        yield f"circuit {n}", circuit(n, seed=n)
    d = data_dir()
    if d is None:
        return
    for stem in REAL:
        path = d / f"{stem}.mtx"
        if path.is_file():
            a = sp.csc_matrix(scipy.io.mmread(str(path)))
            a.sum_duplicates()
            a.sort_indices()
            yield stem, a.astype(np.float64)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="leave out the largest circuit")
    args = parser.parse_args()

    print(f"tovek {tv.__version__}, SciPy {scipy.__version__}, NumPy {np.__version__}, "
          f"{os.cpu_count()} logical cores; times in ms, best of several runs")
    head = (f"{'matrix':<16}{'n':>8}{'nnz':>9}{'fill':>6} | {'klu_fac':>8}{'refac':>8}"
            f"{'solve':>7}{'resid':>9} | {'splu':>8}{'solve':>7}{'resid':>9} | "
            f"{'fac+sol':>7}{'fac/ref':>8}{'solve':>6}")
    print(head)
    print("-" * len(head))
    rows = []
    for name, a in matrices(args.quick):
        r = measure(name, a)
        rows.append(r)
        ms = {k: 1e3 * r[k] for k in ("factor", "refactor", "solve", "splu", "splu_solve")}
        speedup = (r["splu"] + r["splu_solve"]) / (r["factor"] + r["solve"])
        print(f"{name:<16}{r['n']:>8}{r['nnz']:>9}{r['fill']:>6.2f} | "
              f"{ms['factor']:>8.2f}{ms['refactor']:>8.2f}{ms['solve']:>7.2f}{r['res']:>9.1e} | "
              f"{ms['splu']:>8.2f}{ms['splu_solve']:>7.2f}{r['splu_res']:>9.1e} | "
              f"{speedup:>6.1f}x{r['factor'] / r['refactor']:>7.1f}x"
              f"{r['splu_solve'] / r['solve']:>5.1f}x")
    print()
    print("fac+sol: (splu + its solve) / (klu_factor + solve); fac/ref: klu_factor / refactor;")
    print("solve: splu's solve / ours. Targets on circuits with n >= 10^4: >= 3x, >= 2x, >= 1x.")


if __name__ == "__main__":
    main()
