"""The supernodal LU path beside SciPy's splu, PARDISO and MUMPS on the same matrices.

Matrices: upwind convection-diffusion on 2-D grids (n = 10^4, 10^5, 10^6) and 3-D grids (n up to
about 3x10^5), then the real unsymmetric matrices of the shared collection when present.

tovek is timed by the C++ driver build/bench/bench/lu_timing (``make bench`` builds it), which
reads the matrix this script writes and reports, as medians over its rounds: the analysis, the
first factorization of a fresh analysis (a+f = analysis + that factorization), a factorization of
an analysis whose input program exists ("factor", the numeric phase), a refactorization with new
values, one solve of one right-hand side, the factor's entry count (the diagonal counted in L
and in U), the peak resident growth of the first factorization beside the memory plan's
peak_bytes - analysis_bytes, and the backward errors of a plain and a transposed solve.

Peers, each measured here as a black box on the same matrix and right-hand side:
  splu     scipy.sparse.linalg.splu: analysis + factorization in one call, one solve;
  pardiso  pypardiso (MKL PARDISO, mtype 11): analysis (11), numeric factorization (22), both
           (12), a refactorization with the same new values (22) and one solve (33); its factor
           entry count (iparm 18);
  mumps    python-mumps: analysis + factorization, one solve.
A peer that does not load is named and left out; a peer whose predicted time on a matrix passes
the time cap (from its time on the smaller grid of the same family) is skipped and named.

Targets (n >= 10^5 for the first): a+f at least 5x faster than splu's; numeric factorization
within 1.5x of PARDISO's; refactorization at least 1.5x faster than a+f (also shown against the
factorization); one-RHS solve no slower than PARDISO's; growth within the plan's figure;
backward error within 10x of splu's.

Usage: python bench/lu_vs_peers.py [--quick] [--threads 8] [--rounds 3] [--cap 120]
       (run it with the peers venv: .venv-peers/bin/python bench/lu_vs_peers.py)
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

THREADS_DEFAULT = 8
os.environ.setdefault("MKL_NUM_THREADS", str(THREADS_DEFAULT))
os.environ.setdefault("MKL_DYNAMIC", "FALSE")

import numpy as np  # noqa: E402
import scipy.io  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
DRIVER = ROOT / "build" / "bench" / "bench" / "lu_timing"
REAL = ["rajat11", "qh882", "bp_200", "nnc666", "fs_183_1", "e05r0200", "e05r0000", "cage8",
        "fidapex6", "sherman5"]


def convection_diffusion(g, dim, velocity=30.0):
    """Upwind -Δu + v·∇u + u on a g^dim grid (v = velocity along every axis), CSC."""
    h = 1.0 / (g + 1)
    one = sp.identity(g, format="csc")
    diff = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(g, g)) / h**2
    conv = sp.diags([-1.0, 1.0], [-1, 0], shape=(g, g)) * (velocity / h)
    axis = (diff + conv).tocsc()
    a = sp.csc_matrix((g**dim, g**dim))
    for d in range(dim):
        term = None
        for k in range(dim):
            f = axis if k == d else one
            term = f if term is None else sp.kron(term, f, format="csc")
        a = a + term
    a = a + sp.identity(g**dim, format="csc")
    a = sp.csc_matrix(a)
    a.sort_indices()
    return a


def data_dir():
    for d in (ROOT.parent.parent / "shared" / "data", pathlib.Path("/work/shared/data")):
        if d.is_dir():
            return d
    return None


def matrices(quick):
    grids2 = [100, 316] if quick else [100, 316, 1000]
    grids3 = [22, 46] if quick else [22, 46, 67]
    for g in grids2:
        yield f"cd2d {g}^2", "2d", convection_diffusion(g, 2)
    for g in grids3:
        yield f"cd3d {g}^3", "3d", convection_diffusion(g, 3)
    d = data_dir()
    if d is None:
        print("no shared matrices: real matrices skipped")
        return
    for name in REAL:
        p = d / f"{name}.mtx"
        if p.exists():
            a = sp.csc_matrix(scipy.io.mmread(str(p)))
            a.sort_indices()
            yield name, "real:" + name, a


def write_raw(a, path):
    with open(path, "wb") as f:
        np.array([a.shape[0], a.nnz], dtype=np.int64).tofile(f)
        a.indptr.astype(np.int64).tofile(f)
        a.indices.astype(np.int64).tofile(f)
        a.data.astype(np.float64).tofile(f)


def backward_error(a, x, b):
    r = b - a @ x
    an = abs(a).sum(axis=1).max()
    return float(np.abs(r).max() / (an * np.abs(x).max() + np.abs(b).max()))


def timed(f):
    t = time.perf_counter()
    out = f()
    return (time.perf_counter() - t) * 1e3, out


def run_splu(a, other, b, rounds):
    r = {}
    af, lu = [], None
    for _ in range(rounds):
        t, lu = timed(lambda: spla.splu(a))
        af.append(t)
    r["ana+fac"] = float(np.median(af))
    ts = []
    for _ in range(5):
        t, x = timed(lambda: lu.solve(b))
        ts.append(t)
    r["solve"] = float(np.median(ts))
    r["be"] = backward_error(a, x, b)
    r["fnnz"] = int(lu.L.nnz + lu.U.nnz)
    return r


def run_pardiso(a, other, b, rounds):
    import pypardiso
    csr = a.tocsr()
    csr.sort_indices()
    csr_other = sp.csc_matrix((other, a.indices, a.indptr), shape=a.shape).tocsr()
    csr_other.sort_indices()
    rhs0 = np.zeros((a.shape[0], 1))

    def phase(ps, p, m, rhs):
        ps.set_phase(p)
        return ps._call_pardiso(m, rhs)

    keys = ["analysis", "factor", "ana+fac", "refactor", "solve"]
    samples = {k: [] for k in keys}
    fnnz, be = 0, 0.0
    for _ in range(rounds):
        ps = pypardiso.PyPardisoSolver(mtype=11)
        samples["analysis"].append(timed(lambda: phase(ps, 11, csr, rhs0))[0])
        samples["factor"].append(timed(lambda: phase(ps, 22, csr, rhs0))[0])
        fnnz = int(ps.get_iparm(18))
        ps.free_memory(everything=True)
        ps = pypardiso.PyPardisoSolver(mtype=11)
        samples["ana+fac"].append(timed(lambda: phase(ps, 12, csr, rhs0))[0])
        samples["refactor"].append(timed(lambda: phase(ps, 22, csr_other, rhs0))[0])
        phase(ps, 22, csr, rhs0)
        ts = []
        for _ in range(5):
            t, x = timed(lambda: phase(ps, 33, csr, b.reshape(-1, 1)))
            ts.append(t)
        samples["solve"].append(float(np.median(ts)))
        be = backward_error(a, np.ravel(x), b)
        ps.free_memory(everything=True)
    r = {k: float(np.median(v)) for k, v in samples.items()}
    r["fnnz"], r["be"] = fnnz, be
    return r


def run_mumps(a, other, b, rounds):
    import mumps
    af = []
    for _ in range(rounds):
        def fac():
            ctx = mumps.Context()
            ctx.set_matrix(a)
            ctx.analyze()
            ctx.factor()
            return ctx
        t, ctx = timed(fac)
        af.append(t)
    t, x = timed(lambda: ctx.solve(b))
    return {"ana+fac": float(np.median(af)), "solve": t, "be": backward_error(a, np.ravel(x), b)}


PEERS = {"splu": run_splu, "pardiso": run_pardiso, "mumps": run_mumps}


def load_peers():
    loaded, missing = ["splu"], []
    for name, mod in (("pardiso", "pypardiso"), ("mumps", "mumps")):
        try:
            __import__(mod)
            loaded.append(name)
        except Exception as e:  # noqa: BLE001 - any failure to load leaves the peer out
            missing.append(f"{name} ({type(e).__name__}: {e})")
    return loaded, missing


def run_tovek(a, threads, rounds, tmp):
    path = pathlib.Path(tmp) / "matrix.raw"
    write_raw(a, path)
    out = subprocess.run([str(DRIVER), str(path), "--threads", str(threads), "--rounds",
                          str(rounds)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--threads", type=int, default=THREADS_DEFAULT)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cap", type=float, default=120.0, help="seconds per peer call")
    ap.add_argument("--only", default="", help="substring of the matrix names to run")
    args = ap.parse_args()
    if not DRIVER.exists():
        sys.exit(f"{DRIVER} is missing: run `make bench` first")
    peers, missing = load_peers()
    for m in missing:
        print(f"peer not loaded: {m}")
    rows = []
    last = {}  # (family, peer) -> (n, ms of a+f)
    skipped = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, family, a in matrices(args.quick):
            if args.only and args.only not in name:
                continue
            n = a.shape[0]
            b = 1.0 + (np.arange(n) % 7) / 7.0
            other = a.data * (1.0 + 1e-3 * (np.arange(a.nnz) % 7))
            row = {"name": name, "n": n, "nnz": a.nnz}
            try:
                row["tovek"] = run_tovek(a, args.threads, args.rounds, tmp)
            except subprocess.CalledProcessError as e:
                row["tovek"] = {"error": e.stderr.strip() or "driver failed"}
            for p in peers:
                prev = last.get((family, p))
                if prev is not None:
                    # Sparse direct factorizations of these grids grow about as n^1.5 (2-D)
                    # and n^2 (3-D).
                    e = 2.0 if family == "3d" else 1.5
                    predicted = prev[1] * (n / prev[0]) ** e
                    if predicted > args.cap * 1e3:
                        skipped.append(f"{p} on {name}: predicted {predicted / 1e3:.0f} s "
                                       f"> cap {args.cap:.0f} s")
                        continue
                try:
                    res = PEERS[p](a, other, b, 1 if n > 200000 else args.rounds)
                    row[p] = res
                    last[(family, p)] = (n, res["ana+fac"])
                except Exception as e:  # noqa: BLE001 - a failing peer is reported, not fatal
                    row[p] = {"error": f"{type(e).__name__}: {e}"}
            rows.append(row)
            print_row(row, peers)
            sys.stdout.flush()
    print()
    print_tables(rows, peers)
    for s in skipped:
        print(f"skipped: {s}")


def f(d, k, fmt="{:.1f}"):
    v = d.get(k) if isinstance(d, dict) else None
    return fmt.format(v) if isinstance(v, (int, float)) else "-"


def print_row(row, peers):
    t = row["tovek"]
    if t.get("error"):
        print(f"{row['name']}: tovek error: {t['error']}")
    parts = [f"{row['name']} n={row['n']} nnz={row['nnz']}"]
    parts.append(f"tovek ana {f(t, 'analyze_ms')} a+f {f(t, 'analyze_ms')}+"
                 f"{f(t, 'first_factor_ms')} fac {f(t, 'factor_ms')} ref {f(t, 'refactor_ms')} "
                 f"sol {f(t, 'solve_ms', '{:.2f}')}")
    for p in peers:
        if p in row:
            d = row[p]
            parts.append(f"{p} " + (d["error"] if "error" in d else
                                    f"a+f {f(d, 'ana+fac')} sol {f(d, 'solve', '{:.2f}')}"))
    print("  ".join(parts))


def print_tables(rows, peers):
    print("Times (ms, medians; tovek on the driver's threads):")
    head = (f"{'matrix':<14}{'n':>9}{'t ana':>9}{'t a+f':>9}{'t fac':>9}{'t ref':>9}"
            f"{'t sol':>8}{'splu a+f':>10}{'splu sol':>9}{'pa ana':>9}{'pa fac':>9}"
            f"{'pa a+f':>9}{'pa ref':>9}{'pa sol':>8}{'mu a+f':>9}{'mu sol':>8}")
    print(head)
    for r in rows:
        t, s, pa, mu = r["tovek"], r.get("splu", {}), r.get("pardiso", {}), r.get("mumps", {})
        if t.get("error"):
            t = {}
        af = (t["analyze_ms"] + t["first_factor_ms"]) if "analyze_ms" in t else None
        print(f"{r['name']:<14}{r['n']:>9}{f(t, 'analyze_ms'):>9}"
              f"{(f'{af:.1f}' if af is not None else '-'):>9}{f(t, 'factor_ms'):>9}"
              f"{f(t, 'refactor_ms'):>9}{f(t, 'solve_ms', '{:.2f}'):>8}{f(s, 'ana+fac'):>10}"
              f"{f(s, 'solve', '{:.2f}'):>9}{f(pa, 'analysis'):>9}{f(pa, 'factor'):>9}"
              f"{f(pa, 'ana+fac'):>9}{f(pa, 'refactor'):>9}{f(pa, 'solve', '{:.2f}'):>8}"
              f"{f(mu, 'ana+fac'):>9}{f(mu, 'solve', '{:.2f}'):>8}")
    print()
    print("Targets: splu/tovek a+f (>=5 at n>=1e5), tovek/pardiso factor (<=1.5), "
          "a+f/refactor (>=1.5), factor/refactor, tovek/pardiso solve (<=1), "
          "growth/(peak-analysis) (<=1), be tovek/splu (<=10)")
    head = (f"{'matrix':<14}{'splu/t a+f':>11}{'t/pa fac':>9}{'a+f/ref':>9}{'fac/ref':>9}"
            f"{'t/pa sol':>9}{'growth MB':>10}{'plan MB':>9}{'g/plan':>7}{'be tovek':>10}"
            f"{'be^T':>10}{'be splu':>10}{'be pa':>10}{'t fnnz':>11}{'pa fnnz':>11}"
            f"{'splu fnnz':>11}")
    print(head)

    def ratio(x, y):
        return f"{x / y:.2f}" if x is not None and y else "-"

    for r in rows:
        t, s, pa = r["tovek"], r.get("splu", {}), r.get("pardiso", {})
        if "analyze_ms" not in t or t.get("error"):
            print(f"{r['name']:<14} tovek: {t.get('error') or 'failed'}")
            continue
        af = t["analyze_ms"] + t["first_factor_ms"]
        budget = t["plan_peak_bytes"] - t["analysis_bytes"]
        print(f"{r['name']:<14}{ratio(s.get('ana+fac'), af):>11}"
              f"{ratio(t['factor_ms'], pa.get('factor')):>9}{ratio(af, t['refactor_ms']):>9}"
              f"{ratio(t['factor_ms'], t['refactor_ms']):>9}"
              f"{ratio(t['solve_ms'], pa.get('solve')):>9}{t['growth_bytes'] / 2**20:>10.1f}"
              f"{budget / 2**20:>9.1f}{ratio(t['growth_bytes'], budget):>7}"
              f"{t['backward_error']:>10.1e}{t['backward_error_t']:>10.1e}"
              f"{f(s, 'be', '{:.1e}'):>10}{f(pa, 'be', '{:.1e}'):>10}{t['factor_nnz']:>11}"
              f"{f(pa, 'fnnz', '{:d}'):>11}{f(s, 'fnnz', '{:d}'):>11}")
    print("(tovek's factor_nnz counts the diagonal in L and in U; PARDISO's and splu's once.)")


if __name__ == "__main__":
    main()
