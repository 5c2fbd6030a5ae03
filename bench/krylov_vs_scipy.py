"""tovek's preconditioned Krylov methods beside SciPy's, with the same preconditioner on both
sides: a ``Klu`` factor of a nearby matrix, which SciPy gets as ``M`` through its ``solve``.
Preconditioner applications are counted on both sides (ours from the factor's solve counter,
SciPy's by wrapping ``M``); time per application is the whole solve's wall time over them.

Tables:
1. ``gmres`` (restart 20) on 2-D convection-diffusion (n = 10^4 to 2.5*10^5) and the unsymmetric
   matrices under ../shared/data, against SciPy's ``gmres``, to 1e-4, 1e-6 and 1e-8;
2. ``cocg`` and ``cocr`` on the damped 2-D Helmholtz family, against SciPy's ``bicgstab``; ``cocg``
   on the SPD matrices under ../shared/data against SciPy's ``cg``;
3. ``gmres_block`` with 8 columns against 8 ``gmres`` calls;
4. 10 slowly changing systems: ``gmres(recycle=)`` against warm-started ``gmres`` and SciPy's
   ``gcrotmk`` reusing its ``CU``: steps, applications, time.

Usage: krylov_vs_scipy.py [max_n]   (default 250000)
"""

import pathlib
import sys
import time

import numpy as np
import scipy.io
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tovek._tovek as tv

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"
if not DATA.is_dir():
    DATA = pathlib.Path("/work/shared/data")
UNSYMMETRIC = ["sherman5", "fs_183_1", "e05r0200", "cage8", "rajat11", "nnc666", "LUNDA"]
SPD = ["bcsstk09", "bcsstk21", "494_bus", "bcsstm10"]


def canonical(a):
    a = sp.csc_matrix(a)
    a.sum_duplicates()
    a.sort_indices()
    return a


def arrays(a):
    return a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def convection_diffusion(m, beta):
    """-Δu + beta·(u_x + u_y) on an m x m grid, first-order upwind, h = 1/(m + 1), scaled by h²."""
    h = 1.0 / (m + 1)
    one = sp.eye(m)
    lap = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], (m, m))
    up = sp.diags([-1.0, 1.0], [-1, 0], (m, m))
    a = sp.kron(one, lap) + sp.kron(lap, one) + beta * h * (sp.kron(one, up) + sp.kron(up, one))
    return canonical(a)


def helmholtz(m, damping):
    """h²(L - k²(1 - damping·i)I), ten points per wavelength: complex symmetric."""
    kh2 = (2 * np.pi / 10) ** 2
    lap = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], (m, m))
    one = sp.eye(m)
    a = sp.kron(one, lap) + sp.kron(lap, one) - kh2 * (1 - damping * 1j) * sp.eye(m * m)
    return canonical(a.astype(np.complex128))


def nearby(a, seed=1, scale=0.05):
    rng = np.random.default_rng(seed)
    b = a.copy()
    b.data = b.data * (1 + scale * rng.uniform(-1, 1, b.nnz))
    return b


def calls(f):
    return f.diagnostics()["solves"]["calls"]


class Counted:
    """SciPy's M: the tovek factor's solve, counted."""

    def __init__(self, f, a):
        self.count = 0
        self.f = f
        self.op = spla.LinearOperator(a.shape, matvec=self.apply, dtype=a.dtype)

    def apply(self, r):
        self.count += 1
        return self.f.solve(np.ascontiguousarray(r.ravel(), dtype=self.f.dtype))


def timed(f):
    t = time.perf_counter()
    out = f()
    return time.perf_counter() - t, out


def ours(f, method, *args, **kwargs):
    before = calls(f)
    t, r = timed(lambda: method(*args, **kwargs))
    return r, calls(f) - before, t


def theirs(solver, a, b, pre, **kwargs):
    pre.count = 0
    t, (x, info) = timed(lambda: solver(a, b, M=pre.op, **kwargs))
    res = np.linalg.norm(b - a @ x) / np.linalg.norm(b)
    return res, pre.count, t


def gmres_rows(name, a, f, b):
    op = arrays(a)
    pre = Counted(f, a)
    for tol in (1e-4, 1e-6, 1e-8):
        r, apps, t = ours(f, f.gmres, b, tol, 2000, 20, operator=op)
        s_res, s_apps, s_t = theirs(spla.gmres, a, b, pre, rtol=tol, restart=20, maxiter=100)
        print(f"{name:<18}{a.shape[0]:>8}{tol:>8.0e}{apps:>7}{s_apps:>7}"
              f"{apps / max(s_apps, 1):>7.2f}{1e6 * t / max(apps, 1):>9.1f}"
              f"{1e6 * s_t / max(s_apps, 1):>9.1f}{r.final_res:>10.1e}{s_res:>10.1e}")


def load(name):
    path = DATA / f"{name}.mtx"
    if not path.exists():
        return None
    return canonical(scipy.io.mmread(str(path)).astype(np.float64))


def main():
    max_n = int(sys.argv[1]) if len(sys.argv) > 1 else 250_000
    rng = np.random.default_rng(0)
    print(f"tovek {tv.__version__}; same preconditioner on both sides (Klu of a nearby matrix)")

    print("\n1. gmres (restart 20) beside scipy.sparse.linalg.gmres: applications and us per "
          "application")
    print(f"{'matrix':<18}{'n':>8}{'tol':>8}{'apps':>7}{'scipy':>7}{'ratio':>7}{'us/app':>9}"
          f"{'scipy':>9}{'res':>10}{'scipy res':>10}")
    for m in (100, 224, 500):
        if m * m > max_n:
            break
        a = convection_diffusion(m, 20.0)
        f = tv.klu_factor(*arrays(convection_diffusion(m, 22.0)))
        gmres_rows("conv-diff", a, f, rng.standard_normal(m * m))
    for name in UNSYMMETRIC:
        a = load(name)
        if a is None:
            print(f"{name:<18} (not under {DATA})")
            continue
        f = tv.klu_factor(*arrays(nearby(a)))
        gmres_rows(name, a, f, rng.standard_normal(a.shape[0]))

    print("\n2. cocg / cocr on damped Helmholtz (shifted-Laplacian factor) beside bicgstab; "
          "cocg on SPD beside cg (tol 1e-8)")
    print(f"{'matrix':<18}{'n':>8}{'method':>8}{'apps':>7}{'scipy':>7}{'ratio':>7}{'us/app':>9}"
          f"{'scipy':>9}{'res':>10}{'scipy res':>10}")
    for m in (100, 200, 317, 500):
        if m * m > max_n:
            break
        a = helmholtz(m, 0.01)
        f = tv.klu_factor(*arrays(helmholtz(m, 0.5)))
        b = rng.standard_normal(m * m).astype(np.complex128)
        pre = Counted(f, a)
        s_res, s_apps, s_t = theirs(spla.bicgstab, a, b, pre, rtol=1e-8, maxiter=3000)
        for method in ("cocg", "cocr"):
            r, apps, t = ours(f, getattr(f, method), b, 1e-8, 3000, operator=arrays(a))
            print(f"{'helmholtz':<18}{m * m:>8}{method:>8}{apps:>7}{s_apps:>7}"
                  f"{apps / max(s_apps, 1):>7.2f}{1e6 * t / max(apps, 1):>9.1f}"
                  f"{1e6 * s_t / max(s_apps, 1):>9.1f}{r.final_res:>10.1e}{s_res:>10.1e}")
    for name in SPD:
        a = load(name)
        if a is None:
            print(f"{name:<18} (not under {DATA})")
            continue
        # A symmetric nearby matrix keeps the preconditioner symmetric positive definite.
        f = tv.klu_factor(*arrays(canonical(a + 0.05 * sp.diags(a.diagonal()))))
        b = rng.standard_normal(a.shape[0])
        pre = Counted(f, a)
        s_res, s_apps, s_t = theirs(spla.cg, a, b, pre, rtol=1e-8, maxiter=3000)
        r, apps, t = ours(f, f.cocg, b, 1e-8, 3000, operator=arrays(a))
        print(f"{name:<18}{a.shape[0]:>8}{'cocg':>8}{apps:>7}{s_apps:>7}"
              f"{apps / max(s_apps, 1):>7.2f}{1e6 * t / max(apps, 1):>9.1f}"
              f"{1e6 * s_t / max(s_apps, 1):>9.1f}{r.final_res:>10.1e}{s_res:>10.1e}")

    print("\n3. gmres_block with 8 columns beside 8 gmres calls (tol 1e-8, restart 20)")
    print(f"{'matrix':<18}{'n':>8}{'block ms':>10}{'8 x ms':>10}{'speed-up':>10}")
    for m in (100, 224, 500):
        if m * m > max_n:
            break
        a = convection_diffusion(m, 20.0)
        f = tv.klu_factor(*arrays(convection_diffusion(m, 22.0)))
        op = arrays(a)
        block = rng.standard_normal((m * m, 8))
        t_block, rb = timed(lambda: f.gmres_block(block, 1e-8, 2000, 20, operator=op))
        t_single, _ = timed(lambda: [f.gmres(np.ascontiguousarray(block[:, j]), 1e-8, 2000, 20,
                                             operator=op) for j in range(8)])
        assert rb.converged
        print(f"{'conv-diff':<18}{m * m:>8}{1e3 * t_block:>10.1f}{1e3 * t_single:>10.1f}"
              f"{t_single / t_block:>9.2f}x")


    print("\n4. 10 slowly changing systems, factor of the first (tol 1e-8, restart 30, k = 10): "
          "recycled gmres, warm-started gmres, scipy gcrotmk reusing CU")
    print(f"{'sequence':<18}{'n':>8}{'rec steps':>10}{'warm':>7}{'cut':>6}{'rec apps':>9}"
          f"{'warm':>7}{'gcrotmk':>9}{'rec ms':>9}{'warm ms':>9}{'gcrot ms':>10}")
    for name, m in (("helmholtz", 100), ("conv-diff", 100), ("helmholtz", 224)):
        if m * m > max_n:
            break
        if name == "helmholtz":
            seq = [helmholtz(m, 0.01 * (1 + 0.1 * i)) for i in range(10)]
            first = helmholtz(m, 0.5)
        else:
            seq = [convection_diffusion(m, 20.0 * (1 + 0.04 * i)) for i in range(10)]
            first = seq[0]
        f = tv.klu_factor(*arrays(first))
        b = rng.standard_normal(m * m).astype(seq[0].dtype)
        rec = f.recycle(10)
        totals = np.zeros(6)
        times = np.zeros(3)
        x_prev = None
        pre = Counted(f, seq[0])
        cu = []
        for a in seq:
            op = arrays(a)
            r, apps, t = ours(f, f.gmres, b, 1e-8, 2000, 30, recycle=rec, operator=op)
            w, w_apps, w_t = ours(f, f.gmres, b, 1e-8, 2000, 30, x_prev, operator=op)
            x_prev = w.x
            pre.count = 0
            # The matrix changes, so SciPy keeps U and recomputes C = A U (discard_C).
            s_t, _ = timed(lambda: spla.gcrotmk(a, b, M=pre.op, rtol=1e-8, m=20, k=10, CU=cu,
                                                 discard_C=True, maxiter=200))
            totals += [r.iters, w.iters, apps, w_apps, pre.count, 0]
            times += (t, w_t, s_t)
        cut = 1 - totals[0] / max(totals[1], 1)
        print(f"{name:<18}{m * m:>8}{int(totals[0]):>10}{int(totals[1]):>7}{100 * cut:>5.0f}%"
              f"{int(totals[2]):>9}{int(totals[3]):>7}{int(totals[4]):>9}"
              f"{1e3 * times[0]:>9.0f}{1e3 * times[1]:>9.0f}{1e3 * times[2]:>10.0f}")


if __name__ == "__main__":
    main()
