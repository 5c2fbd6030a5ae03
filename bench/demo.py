"""Solve a generated circuit-shaped system with tovek's KLU path, beside SciPy.

Builds a modified-nodal-analysis matrix of about 10^5 unknowns, then factors it, solves,
refactors it with the values of a second operating point (same pattern) and solves again, with
tovek and with SciPy's sparse LU, and prints a table of wall times and relative residuals
||A x - b|| / ||b||.
"""

import pathlib
import sys
import time

import numpy as np
import scipy.sparse.linalg as spla

import tovek._tovek as tv

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from circuit_gen import circuit  # noqa: E402


def timed(f):
    t = time.perf_counter()
    out = f()
    return (time.perf_counter() - t) * 1e3, out


def residual(a, x, b):
    return np.linalg.norm(a @ x - b) / np.linalg.norm(b)


def main():
    n = 100_000
    a = circuit(n)
    ptr, idx = a.indptr.astype(np.int64), a.indices.astype(np.int64)
    b = np.random.default_rng(1).standard_normal(n)
    # The next operating point: every device value moves a little, the pattern stays.
    a2 = a.copy()
    a2.data *= np.random.default_rng(2).uniform(0.9, 1.1, a.nnz)

    print(f"tovek {tv.__version__}: circuit-shaped system n={n}, nnz={a.nnz}")
    rows = []

    t_fac, f = timed(lambda: tv.klu_factor(n, ptr, idx, a.data))
    t_sol, x = timed(lambda: f.solve(b))
    s_fac, lu = timed(lambda: spla.splu(a))
    s_sol, xs = timed(lambda: lu.solve(b))
    rows.append(("analyse + factor", t_fac, s_fac, None, None))
    rows.append(("solve", t_sol, s_sol, residual(a, x, b), residual(a, xs, b)))

    if hasattr(f, "refactor"):
        t_ref, _ = timed(lambda: f.refactor(a2.data))
        label = "refactor (new values)"
    else:  # no numeric-only refactorization yet: a fresh factorization
        t_ref, f = timed(lambda: tv.klu_factor(n, ptr, idx, a2.data))
        label = "factor again (new values)"
    t_sol2, x2 = timed(lambda: f.solve(b))
    s_ref, lu2 = timed(lambda: spla.splu(a2))
    s_sol2, xs2 = timed(lambda: lu2.solve(b))
    rows.append((label, t_ref, s_ref, None, None))
    rows.append(("solve", t_sol2, s_sol2, residual(a2, x2, b), residual(a2, xs2, b)))

    t_refined, xr = timed(lambda: f.solve(b, refine=2))
    rows.append(("solve, 2 refinement steps", t_refined, float("nan"), residual(a2, xr, b), None))

    # A third operating point solved without refactoring: GMRES on the new matrix, with the
    # factor of the second point as the preconditioner, given to SciPy's gmres as its M.
    a3 = a2.copy()
    a3.data *= np.random.default_rng(3).uniform(0.999, 1.001, a.nnz)
    if hasattr(f, "gmres"):
        t_gm, r = timed(lambda: f.gmres(b, 1e-10, operator=(n, ptr, idx, a3.data)))
        m = spla.LinearOperator(a3.shape, matvec=f.solve, dtype=a3.dtype)
        s_gm, (xg, _) = timed(lambda: spla.gmres(a3, b, M=m, rtol=1e-10, restart=20, maxiter=10))
        rows.append(("gmres on the old factor", t_gm, s_gm, residual(a3, r.x, b),
                     residual(a3, xg, b)))

    print(f"{'step':<28}{'tovek [ms]':>12}{'SciPy [ms]':>12}{'speed-up':>10}"
          f"{'tovek resid':>13}{'SciPy resid':>13}")
    for step, ours, theirs, r_ours, r_theirs in rows:
        ratio = f"{theirs / ours:>9.1f}x" if theirs == theirs else f"{'':>10}"
        line = f"{step:<28}{ours:>12.2f}" + (f"{theirs:>12.2f}" if theirs == theirs else " " * 12)
        line += ratio
        line += f"{r_ours:>13.1e}" if r_ours is not None else " " * 13
        line += f"{r_theirs:>13.1e}" if r_theirs is not None else ""
        print(line)
    print(f"\n{f} against scipy.sparse.linalg.splu.")
    print("SciPy has no numeric-only refactorization: its row for the new values is a fresh splu.")
    print("The gmres row solves a third operating point with tovek's factor of the second as\n"
          "the preconditioner on both sides (SciPy: gmres with M = that factor's solve, restart 20,\n"
          "at most 10 restarts).")


if __name__ == "__main__":
    main()
