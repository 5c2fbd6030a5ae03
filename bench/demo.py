"""Solve generated systems with tovek's KLU, LU and L D L^T paths, beside SciPy.

Builds a modified-nodal-analysis matrix of about 10^5 unknowns, then factors it, solves,
refactors it with the values of a second operating point (same pattern) and solves again, with
tovek and with SciPy's sparse LU, and prints a table of wall times and relative residuals
||A x - b|| / ||b||. Then factors a 3-D convection-diffusion grid with the supernodal LU and a
shifted (indefinite) 3-D Laplacian with the supernodal L D L^T, each analysed once and factored
again with new values on the same analysis, beside SciPy's splu. Last, the automatic path routes
a circuit to KLU and a 3-D grid to the supernodal paths, where each value set takes L D L^T when
it is symmetric and LU when it is not, refactored in place on one object.
"""

import pathlib
import sys
import time

import numpy as np
import scipy.sparse as sp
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


def grid3d(k, shift=0.0, beta=0.0):
    """7-point operator on a k^3 grid: -Laplacian + beta·(first differences) - shift·I."""
    t = sp.diags([-(1 + beta) * np.ones(k - 1), 2 * np.ones(k), -(1 - beta) * np.ones(k - 1)],
                 [-1, 0, 1])
    i = sp.identity(k)
    a = sp.kron(sp.kron(t, i), i) + sp.kron(sp.kron(i, t), i) + sp.kron(sp.kron(i, i), t)
    a = sp.csc_matrix(a - shift * sp.identity(k ** 3))
    a.sort_indices()
    return a


def supernodal():
    k = 30
    n = k ** 3
    b = np.random.default_rng(4).standard_normal(n)
    cases = [
        ("LU", "convection-diffusion", grid3d(k, beta=0.4), tv.analyze_lu),
        ("LDL^T", "shifted Laplacian", grid3d(k, shift=0.3), tv.analyze_ldlt),
    ]
    print(f"\nsupernodal paths on 3-D grids n={n}")
    print(f"{'path':<7}{'step':<40}{'tovek [ms]':>12}{'SciPy [ms]':>12}{'speed-up':>10}"
          f"{'tovek resid':>13}{'SciPy resid':>13}")
    for path, what, a, analyze in cases:
        part = sp.csc_matrix(sp.tril(a)) if path == "LDL^T" else a
        part.sort_indices()
        ptr, idx = part.indptr.astype(np.int64), part.indices.astype(np.int64)
        a2 = a.copy()
        a2.data *= np.random.default_rng(5).uniform(0.95, 1.05, a.nnz)
        a2 = sp.csc_matrix((a2 + a2.T) / 2) if path == "LDL^T" else a2
        part2 = sp.csc_matrix(sp.tril(a2)) if path == "LDL^T" else a2
        part2.sort_indices()

        t_an, sym = timed(lambda: analyze(n, ptr, idx, part.data))
        t_fac, f = timed(lambda: sym.factor(part.data))
        t_sol, x = timed(lambda: f.solve(b))
        s_fac, lu = timed(lambda: spla.splu(a))
        s_sol, xs = timed(lambda: lu.solve(b))
        t_fac2, f2 = timed(lambda: sym.factor(part2.data))
        t_sol2, x2 = timed(lambda: f2.solve(b))
        s_fac2, lu2 = timed(lambda: spla.splu(a2))
        xs2 = lu2.solve(b)
        rows = [
            (f"{what}: analyse + factor", t_an + t_fac, s_fac, None, None),
            ("solve", t_sol, s_sol, residual(a, x, b), residual(a, xs, b)),
            ("factor new values (reused)", t_fac2, s_fac2, None, None),
            ("solve", t_sol2, float("nan"), residual(a2, x2, b), residual(a2, xs2, b)),
        ]
        for step, ours, theirs, r_ours, r_theirs in rows:
            line = f"{path:<7}{step:<40}{ours:>12.2f}"
            line += f"{theirs:>12.2f}{theirs / ours:>9.1f}x" if theirs == theirs else " " * 22
            line += f"{r_ours:>13.1e}" if r_ours is not None else " " * 13
            line += f"{r_theirs:>13.1e}" if r_theirs is not None else ""
            print(line)
        extra = f", inertia {f.inertia}" if path == "LDL^T" else ""
        print(f"{'':<7}{f}{extra}")
    print("The analysis is paid once: the reused rows factor new values on it (SciPy: a fresh "
          "splu).")


def automatic():
    k = 25
    grid = grid3d(k, shift=-0.5)  # symmetric positive definite
    rng = np.random.default_rng(6)
    unsym = grid3d(k, shift=-0.5, beta=0.4)  # the same pattern, unsymmetric values
    sym2 = grid.copy()
    sym2.data *= 1.05
    cases = [
        ("circuit", circuit(100_000, seed=9), None),
        (f"3-D grid k={k}", grid, [("unsymmetric values", unsym), ("symmetric values", sym2)]),
    ]
    print("\nautomatic path: one object per pattern, refactored in place")
    print(f"{'matrix':<16}{'step':<34}{'backend':>8}{'tovek [ms]':>12}{'SciPy [ms]':>12}"
          f"{'speed-up':>10}{'tovek resid':>13}{'SciPy resid':>13}")
    for name, a, sweep in cases:
        n = a.shape[0]
        b = rng.standard_normal(n)
        ptr, idx = a.indptr.astype(np.int64), a.indices.astype(np.int64)
        if sweep is None:
            a2 = a.copy()
            a2.data *= rng.uniform(0.9, 1.1, a.nnz)
            sweep = [("new values", a2)]
        t, f = timed(lambda: tv.auto_factor(n, ptr, idx, a.data))
        rows = [("analyse + factor", a, t, f.backend, f.solve(b))]
        for label, m in sweep:
            t, _ = timed(lambda: f.refactor(m.data))
            rows.append((f"refactor, {label}", m, t, f.backend, f.solve(b)))
        for i, (label, m, ours, backend, x) in enumerate(rows):
            theirs, lu = timed(lambda: spla.splu(m))
            xs = lu.solve(b)
            print(f"{name if i == 0 else '':<16}{label:<34}{backend:>8}{ours:>12.2f}{theirs:>12.2f}"
                  f"{theirs / ours:>9.1f}x{residual(m, x, b):>13.1e}{residual(m, xs, b):>13.1e}")
    print("SciPy's rows are a fresh splu of the same values.")


if __name__ == "__main__":
    main()
    supernodal()
    automatic()
