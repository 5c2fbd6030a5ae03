"""The supernodal L D L^T and LU paths beside SciPy's splu, PARDISO and MUMPS.

For every matrix it times, in one run, analysis + factorization + one solve:

  tovek    ``ldlt_factor`` (lower triangle) with one worker per core the process may use, or
           ``lu_factor`` for the unsymmetric grids; the analysis and the numeric factorization
           on it (the refactor figure) are also shown apart, with its GF/s, and the same again
           on one worker ("tovek 1w"); and ``auto_factor`` on the whole matrix (routing
           analysis included) beside that road;
  splu     ``scipy.sparse.linalg.splu``, the faster of its default column ordering and the
           minimum degree on A^T + A;
  pardiso  PARDISO through ``pypardiso`` (MKL, one thread per core): mtype 2 for SPD
           matrices, -2 for symmetric indefinite ones (upper triangle), 11 for the unsymmetric
           ones; real only; its analysis (phase 11) and factorization (phase 22) timed apart;
  mumps    MUMPS through ``python-mumps``, symmetric mode for the symmetric matrices.

Matrices: 3-D 7- and 27-point Laplacians with n from 10^5 to 2.6·10^5, the same grids shifted
to indefinite (the inertia is checked against the closed-form count of eigenvalues below the
shift), complex-shifted (Helmholtz-like, complex symmetric), a regularized KKT system, the
2-D KKT family with randomly coupled constraints and a -1e-6 I block (``kkt2d``; 200^2 with
``--large``), the symmetric matrices of the shared collection (reported only), and for
``lu_factor`` 3-D convection-diffusion grids and the unsymmetric shared matrices. A peer that
cannot be loaded is named and left out; a peer whose run exceeded the time budget is skipped,
and named, on the matrices that follow that are at least as large (real and complex values
apart).

Targets at n >= 10^5: analysis + factorization at least 5x faster than splu, within 1.3x of
PARDISO on 8 threads, no slower than MUMPS.

Usage: PYTHONPATH=build/release/pkg python bench/supernodal_vs_peers.py [--quick] [--large]
       [--budget S]       (pin it with taskset to choose the cores)
"""

import argparse
import multiprocessing
import os
import pathlib
import sys
import time

# Every core this process may run on (a taskset narrows it), for tovek and the peers alike.
THREADS = len(os.sched_getaffinity(0))
os.environ.setdefault("MKL_NUM_THREADS", str(THREADS))
os.environ.setdefault("MKL_DYNAMIC", "FALSE")

import numpy as np  # noqa: E402
import scipy.io  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import tovek._tovek as tv  # noqa: E402

SYMMETRIC_REAL = ["494_bus", "LUNDA", "plat362", "bcsstk19", "bcsstk09", "bcsstm10", "bcsstk21"]
GENERAL = ["cage8", "mhd1280b"]


def timed(f):
    t = time.perf_counter()
    out = f()
    return time.perf_counter() - t, out


def residual(a, x, b):
    return np.linalg.norm(a @ x - b) / np.linalg.norm(b)


def canonical(a):
    a = sp.csc_matrix(a)
    a.sum_duplicates()
    a.sort_indices()
    return a


# --- matrices ----------------------------------------------------------------------------------

def tridiag(k, lo, mid, up):
    return sp.diags([lo * np.ones(k - 1), mid * np.ones(k), up * np.ones(k - 1)], [-1, 0, 1])


def laplacian7(k):
    t, i = tridiag(k, -1.0, 2.0, -1.0), sp.identity(k)
    return sp.kron(sp.kron(t, i), i) + sp.kron(sp.kron(i, t), i) + sp.kron(sp.kron(i, i), t)


def laplacian27(k):
    s = tridiag(k, 1.0, 1.0, 1.0)
    return 27 * sp.identity(k ** 3) - sp.kron(sp.kron(s, s), s)


def eigenvalues(k, stencil):
    """The closed-form spectrum of the grid operator, for the inertia check."""
    j = np.arange(1, k + 1) * np.pi / (k + 1)
    if stencil == 7:
        lam = 2 - 2 * np.cos(j)
        return (lam[:, None, None] + lam[None, :, None] + lam[None, None, :]).ravel()
    mu = 1 + 2 * np.cos(j)
    return (27 - mu[:, None, None] * mu[None, :, None] * mu[None, None, :]).ravel()


def shift_between_eigenvalues(eig, fraction):
    """A shift near the given fraction of the spectrum that is not an eigenvalue."""
    e = np.unique(np.round(eig, 12))
    i = int(fraction * len(e))
    return 0.5 * (e[i] + e[i + 1])


def convection3d(k, beta=0.4):
    t, i = tridiag(k, -(1 + beta), 2.0, -(1 - beta)), sp.identity(k)
    return sp.kron(sp.kron(t, i), i) + sp.kron(sp.kron(i, t), i) + sp.kron(sp.kron(i, i), t)


def kkt(k, reg=1e-4):
    """[[H, B^T], [B, -reg I]]: H a shifted 3-D Laplacian (SPD) on a k^3 grid, B a discrete
    divergence-like constraint on every fourth node (its x- and y-neighbours), of full rank."""
    h = laplacian7(k) + 0.1 * sp.identity(k ** 3)
    p = h.shape[0]
    nodes = np.arange(0, p - k - 1, 4)
    m = len(nodes)
    rows = np.repeat(np.arange(m), 3)
    cols = np.stack([nodes, nodes + 1, nodes + k], axis=1).ravel()
    vals = np.tile([2.0, -1.0, -1.0], m)
    b = sp.csr_matrix((vals, (rows, cols)), shape=(m, p))
    return sp.bmat([[h, b.T], [b, -reg * sp.identity(m)]])


def kkt2d(k, reg=1e-6, seed=0):
    """[[H, B^T], [B, -reg I]]: H the 2-D Laplacian on a k^2 grid, B of k^2/4 rows with about
    five entries each at random grid nodes. The random coupling makes the trailing part of the
    factor dense: a long chain of narrow supernodes of thousands of rows, whose updates are
    nearly all of the work."""
    t, i = tridiag(k, -1.0, 2.0, -1.0), sp.identity(k)
    h = sp.kron(t, i) + sp.kron(i, t)
    p = h.shape[0]
    m = p // 4
    rng = np.random.default_rng(seed)
    b = sp.random(m, p, density=4.0 / p, random_state=seed, format="csr")
    b = b + sp.csr_matrix((np.ones(m), (np.arange(m), rng.permutation(p)[:m])), shape=(m, p))
    return sp.bmat([[h, b.T], [b, -reg * sp.identity(m)]])


def cases(args):
    """(name, matrix, kind, expected inertia or None); kind is 'spd', 'sym', 'csym' or 'gen'."""
    ks = [30] if args.quick else [47, 64]
    for k in ks:
        a = canonical(laplacian7(k))
        yield f"lap7 k={k}", a, "spd", (a.shape[0], 0, 0)
        eig = eigenvalues(k, 7)
        s = shift_between_eigenvalues(eig, 0.02)
        neg = int(np.sum(eig < s))
        yield f"lap7 k={k} shifted", canonical(a - s * sp.identity(a.shape[0])), "sym", \
            (a.shape[0] - neg, neg, 0)
        yield f"lap7 k={k} helmholtz", canonical(a - (s + 0.05j) * sp.identity(a.shape[0])), \
            "csym", None
    k27 = 30 if args.quick else 47
    a = canonical(laplacian27(k27))
    yield f"lap27 k={k27}", a, "spd", (a.shape[0], 0, 0)
    eig = eigenvalues(k27, 27)
    s = shift_between_eigenvalues(eig, 0.02)
    neg = int(np.sum(eig < s))
    yield f"lap27 k={k27} shifted", canonical(a - s * sp.identity(a.shape[0])), "sym", \
        (a.shape[0] - neg, neg, 0)
    kk = 30 if args.quick else 46
    yield f"kkt k={kk}", canonical(kkt(kk)), "sym", None
    for k2 in [60] if args.quick else [120] + ([200] if args.large else []):
        yield f"kkt2d k={k2}", canonical(kkt2d(k2)), "sym", None
    for k in ([30] if args.quick else [47, 64]):
        yield f"convdiff k={k}", canonical(convection3d(k)), "gen", None
    data = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data"
    if not data.is_dir():
        data = pathlib.Path("/work/shared/data")
    for name in SYMMETRIC_REAL:
        path = data / f"{name}.mtx"
        if path.exists():
            yield f"{name} (reported)", canonical(scipy.io.mmread(str(path))), "sym", None
    for name in GENERAL:
        path = data / f"{name}.mtx"
        if path.exists():
            yield f"{name} (reported)", canonical(scipy.io.mmread(str(path))), "gen", None


# --- solvers -----------------------------------------------------------------------------------

def run_tovek(a, kind, b, threads):
    """Analysis, numeric factorization on that analysis (the refactor figure), the one-shot
    analysis + factorization, one solve, and the GF/s of the numeric factorization."""
    if kind == "gen":
        args = (a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
        t_an, sym = timed(lambda: tv.analyze_lu(*args, threads=threads))
        t_fa, f = timed(lambda: sym.factor(a.data))
        total, f = timed(lambda: tv.lu_factor(*args, threads=threads))
    else:
        low = canonical(sp.tril(a))
        args = (low.shape[0], low.indptr.astype(np.int64), low.indices.astype(np.int64), low.data)
        t_an, sym = timed(lambda: tv.analyze_ldlt(*args, threads=threads))
        t_fa, f = timed(lambda: sym.factor(low.data))
        total, f = timed(lambda: tv.ldlt_factor(*args, threads=threads))
    t_so, x = timed(lambda: f.solve(b))
    gflops = f.diagnostics()["rates"].get("factor_gflops", float("nan"))
    out = {"ana": t_an, "fac": t_fa, "ana+fac": total, "solve": t_so, "res": residual(a, x, b),
           "gflops": gflops}
    # The automatic road on the whole matrix: routing analysis, then the backend it picks.
    whole = (a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
    out["auto"], g = timed(lambda: tv.auto_factor(*whole, threads=threads))
    out["auto backend"] = g.backend
    if kind in ("spd", "sym"):
        out["inertia"] = f.inertia
    return out


def run_splu(a, kind, b, budget):
    best = None
    for spec in ("COLAMD", "MMD_AT_PLUS_A"):
        t, lu = timed(lambda: spla.splu(a, permc_spec=spec))
        if best is None or t < best[0]:
            best = (t, lu)
        if t > budget:  # the second ordering is tried only within the budget
            break
    t_so, x = timed(lambda: best[1].solve(b))
    return {"ana+fac": best[0], "solve": t_so, "res": residual(a, x, b)}


def run_pardiso(a, kind, b, budget):
    import pypardiso
    if kind == "csym" or np.iscomplexobj(a.data):
        raise NotImplementedError("pypardiso takes real values only")
    mtype = {"spd": 2, "sym": -2, "gen": 11}[kind]
    m = sp.csr_matrix(sp.triu(a) if kind != "gen" else a)
    m.sort_indices()
    ps = pypardiso.PyPardisoSolver(mtype=mtype)
    rhs = b.reshape(-1, 1).astype(np.float64)

    def phase(p, mat, r):
        ps.set_phase(p)
        return ps._call_pardiso(mat, r)
    t_an, _ = timed(lambda: phase(11, m, np.zeros_like(rhs)))
    t_fa, _ = timed(lambda: phase(22, m, np.zeros_like(rhs)))
    t_so, x = timed(lambda: phase(33, m, rhs))
    ps.free_memory(everything=True)
    return {"ana": t_an, "fac": t_fa, "ana+fac": t_an + t_fa, "solve": t_so,
            "res": residual(a, np.ravel(x), b)}


def run_mumps(a, kind, b, budget):
    import mumps
    ctx = mumps.Context()
    m = sp.coo_matrix(sp.tril(a) if kind != "gen" else a)

    def fac():
        if kind != "gen":
            ctx.set_matrix(m, symmetric=True)
        else:
            ctx.set_matrix(m)
        ctx.analyze()
        ctx.factor()
    t_af, _ = timed(fac)
    t_so, x = timed(lambda: ctx.solve(b))
    return {"ana+fac": t_af, "solve": t_so, "res": residual(a, np.ravel(x), b)}


def peer_child(conn, run, a, kind, b, budget):
    """The body of a peer's child process: the figures, or what went wrong."""
    try:
        conn.send(run(a, kind, b, budget))
    except NotImplementedError as e:
        conn.send(("n/a", str(e)))
    except Exception as e:  # noqa: BLE001 - reported by the parent
        conn.send(("failed", f"{type(e).__name__}: {e}"))


def bounded(run, a, kind, b, budget):
    """`run` in a fresh child process, ended (by its id) when it outlives the budget twice
    over: a peer that cannot be interrupted otherwise (splu on a 3-D grid) costs at most that
    much. The child is spawned, not forked, so it starts without this process's thread pools."""
    ctx = multiprocessing.get_context("spawn")
    parent, child = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=peer_child, args=(child, run, a, kind, b, budget))
    proc.start()
    ready = parent.poll(2 * budget)
    out = parent.recv() if ready else None
    if not ready:
        proc.kill()
    proc.join()
    if out is None:
        raise TimeoutError(f"stopped after {2 * budget:.0f} s")
    if isinstance(out, tuple):
        if out[0] == "n/a":
            raise NotImplementedError(out[1])
        raise RuntimeError(out[1])
    return out


def load_peers():
    peers, missing = [("splu", run_splu)], []
    for name, module, fn in (("pardiso", "pypardiso", run_pardiso), ("mumps", "mumps", run_mumps)):
        try:
            __import__(module)
            peers.append((name, fn))
        except Exception as e:  # noqa: BLE001 - a peer that does not load is named and left out
            missing.append(f"{name} ({type(e).__name__}: {e})")
    return peers, missing


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small grids only")
    parser.add_argument("--large", action="store_true", help="also the KKT family at 200^2")
    parser.add_argument("--budget", type=float, default=60.0,
                        help="seconds after which a peer is skipped on larger matrices")
    args = parser.parse_args()
    peers, missing = load_peers()
    print(f"tovek {tv.__version__}, {THREADS} threads; peers: {', '.join(p for p, _ in peers)}")
    for m in missing:
        print(f"  not loaded: {m}")
    over_budget = {}
    header = (f"{'matrix':<26}{'n':>8}{'nnz':>10}{'solver':>9}{'ana [s]':>9}{'ref [s]':>9}"
              f"{'ana+fac':>9}{'solve':>8}{'resid':>9}{'ratio':>8}  note")
    print(header)
    for name, a, kind, expected in cases(args):
        n = a.shape[0]
        b = np.random.default_rng(1).standard_normal(n).astype(a.dtype)
        try:
            ours = run_tovek(a, kind, b, THREADS)
            one = run_tovek(a, kind, b, 1)
        except Exception as e:  # noqa: BLE001
            print(f"{name:<26}{n:>8}{a.nnz:>10}{'tovek':>9}  failed: {e}")
            continue
        note = f"{ours['gflops']:.1f} GF/s"
        if "inertia" in ours:
            note += f", inertia {ours['inertia']}"
            if expected is not None:
                note += " = closed form" if tuple(ours["inertia"]) == expected else \
                    f" != closed form {expected}"
        print(f"{name:<26}{n:>8}{a.nnz:>10}{'tovek':>9}{ours['ana']:>9.3f}{ours['fac']:>9.3f}"
              f"{ours['ana+fac']:>9.3f}{ours['solve']:>8.3f}{ours['res']:>9.1e}{'':>8}  {note}")
        print(f"{'':<26}{'':>8}{'':>10}{'tovek 1w':>9}{one['ana']:>9.3f}{one['fac']:>9.3f}"
              f"{one['ana+fac']:>9.3f}{one['solve']:>8.3f}{one['res']:>9.1e}{'':>8}  "
              f"{one['gflops']:.1f} GF/s, ref speed-up on {THREADS} workers "
              f"{one['fac'] / ours['fac']:.2f}x")
        print(f"{'':<26}{'':>8}{'':>10}{'auto':>9}{'':>9}{'':>9}{ours['auto']:>9.3f}{'':>8}"
              f"{'':>9}{ours['auto'] / ours['ana+fac']:>7.2f}x  auto_factor over the direct "
              f"road, backend {ours['auto backend']}")
        for peer, run in peers:
            # Budgets are kept apart for real and complex values: SciPy's complex LU is far
            # slower than its real one.
            # A matrix smaller than the one that broke the budget still runs.
            key = (peer, np.iscomplexobj(a.data))
            if key in over_budget and a.nnz >= over_budget[key][1]:
                print(f"{'':<26}{'':>8}{'':>10}{peer:>9}  skipped: over the {args.budget:.0f} s "
                      f"budget on {over_budget[key][0]}")
                continue
            try:
                r = bounded(run, a, kind, b, args.budget)
            except NotImplementedError as e:
                print(f"{'':<26}{'':>8}{'':>10}{peer:>9}  n/a: {e}")
                continue
            except TimeoutError as e:
                over_budget[key] = (name, a.nnz)
                print(f"{'':<26}{'':>8}{'':>10}{peer:>9}  over the budget: {e}")
                continue
            except Exception as e:  # noqa: BLE001 - a peer's failure is reported, not fatal
                print(f"{'':<26}{'':>8}{'':>10}{peer:>9}  failed: {type(e).__name__}: {e}")
                continue
            if r["ana+fac"] > args.budget:
                over_budget[key] = (name, a.nnz)
            ratio = r["ana+fac"] / ours["ana+fac"]
            ana = f"{r['ana']:>9.3f}" if "ana" in r else f"{'':>9}"
            fac = f"{r['fac']:>9.3f}" if "fac" in r else f"{'':>9}"
            ref = f"  ref {r['fac'] / ours['fac']:.2f}x" if "fac" in r else ""
            print(f"{'':<26}{'':>8}{'':>10}{peer:>9}{ana}{fac}{r['ana+fac']:>9.3f}"
                  f"{r['solve']:>8.3f}{r['res']:>9.1e}{ratio:>7.2f}x{ref}")
        sys.stdout.flush()
    print("ratio: the peer's analysis + factorization time over tovek's (above 1: tovek faster); "
          "on the auto row, auto_factor's over the direct road's (PARDISO's analysis is its "
          "phase 11, timed apart from phase 22).")
    print("ref: tovek's numeric factorization on an existing analysis; tovek 1w: one worker "
          "(its note: its ref time over the all-worker ref's); ref Nx on a peer row: the peer's "
          "numeric factorization time (PARDISO's phase 22) over tovek's ref.")


if __name__ == "__main__":
    main()
