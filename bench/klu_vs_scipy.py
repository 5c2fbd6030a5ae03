"""The KLU path beside SciPy's sparse LU, and beside PARDISO and MUMPS when they load.

For every matrix (generated circuit-shaped systems of growing order, then the real matrices of
the shared test collection when it is present) it measures, as the median of several rounds in
which every solver takes its turn (so that a change in the machine's load hits all of them):

  tovek    the analysis (``analyze_klu``) and, when the test hooks are built, its split by stage
           (validate, matching, btf, order, permute) with the symbolic fill beside it; the
           numeric factorization of an analysis; analysis + factorization in one call
           (``klu_factor``); a refactorization with new values on the same pattern; one solve;
  splu     ``scipy.sparse.linalg.splu`` (ordering and factorization in one call) and one solve;
  pardiso  PARDISO through ``pypardiso`` (MKL): analysis, factorization, both in one call, a
           refactorization (numeric phase on new values) and one solve;
  mumps    MUMPS through ``python-mumps``: analysis + factorization and one solve.

A peer that cannot be loaded is named and left out. The targets on circuits with n >= 10^5:
tovek's analysis + factorization at least 2x faster than PARDISO's, at least 8x faster than
splu's.

With ``--load`` it then starts as many busy processes as the machine has cores (children of
this process, ended by their ids when the run ends) and measures, with and without that load,
the factorization and the refactorization with the parallel path forced on and off: the
parallel refactorization under load should take at most twice the serial one under load.

With ``--load K`` (or a list ``K1,K2,...``) it only measures the refactorization, beside K busy
children of its own, each pinned to one of K of its cores and ended by their ids: the median
and best of the parallel replay, of the serial replay, and of a child process started on the
free cores only.

Usage: PYTHONPATH=build/release/pkg python bench/klu_vs_scipy.py [--quick] [--load [K]] [--rounds R]
       (``make bench-peers`` runs it with the peers installed in their own venv.)
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time
import warnings

# PARDISO on as many threads as there are cores, fixed before MKL loads.
os.environ.setdefault("MKL_NUM_THREADS", str(os.cpu_count()))
os.environ.setdefault("MKL_DYNAMIC", "FALSE")

import numpy as np  # noqa: E402
import scipy  # noqa: E402
import scipy.io  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import tovek._tovek as tv  # noqa: E402

try:
    import _tovek_testing as tvt  # the test hooks, built beside the package: the stage split
except ImportError:
    tvt = None

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from circuit_gen import circuit  # noqa: E402

REAL = ["rajat11", "qh882", "fs_183_1", "nnc666", "bp_200", "cage8", "sherman5", "fidapex6",
        "e05r0000", "e05r0200", "bcsstk09", "bcsstk19", "bcsstk21", "LUNDA", "mhd1280b",
        "494_bus", "plat362", "bcsstm10"]
STAGES = ["validate", "matching", "btf", "order", "permute"]


def data_dir():
    here = pathlib.Path(__file__).resolve().parents[1]
    for c in (os.environ.get("TOVEK_DATA"), here.parent / "shared" / "data",
              pathlib.Path("/work/shared/data")):
        if c and pathlib.Path(c).is_dir():
            return pathlib.Path(c)
    return None


def residual(a, x, b):
    return float(np.linalg.norm(a @ x - b) / np.linalg.norm(b))


def timed(f):
    t = time.perf_counter()
    out = f()
    return time.perf_counter() - t, out


# --- the solvers: each one measures one round on one matrix -----------------------------------

class Tovek:
    name = "tovek"

    def __init__(self, a, other, b):
        self.n, self.a, self.other, self.b = a.shape[0], a, other, b
        self.ptr, self.idx = a.indptr.astype(np.int64), a.indices.astype(np.int64)

    def round(self):
        a = self.a
        r = {}
        r["analysis"], sym = timed(lambda: tv.analyze_klu(self.n, self.ptr, self.idx, a.data))
        r["factor"], _ = timed(lambda: sym.factor(a.data))
        r["ana+fac"], f = timed(lambda: tv.klu_factor(self.n, self.ptr, self.idx, a.data))
        r["refactor"], _ = timed(lambda: f.refactor(self.other))
        f.refactor(a.data)
        r["solve"], x = timed(lambda: f.solve(self.b))
        if tvt is not None:
            st = tvt.klu_analysis_stages(self.n, self.ptr, self.idx, a.data)
            for k in STAGES + ["fill"]:
                r["st_" + k] = st[k] / 1e3
        r["res"] = residual(a, x, self.b)
        r["fill_ratio"] = f.factor_nnz / a.nnz
        return r


class Splu:
    name = "splu"

    def __init__(self, a, other, b):
        self.a, self.b = a, b

    def round(self):
        r = {}
        r["ana+fac"], lu = timed(lambda: spla.splu(self.a))
        r["solve"], x = timed(lambda: lu.solve(self.b))
        r["res"] = residual(self.a, x, self.b)
        return r


class Pardiso:
    """PARDISO through pypardiso's solver object (phases 11, 22, 12, 33 of one handle)."""
    name = "pardiso"

    def __init__(self, a, other, b):
        import pypardiso
        self.a, self.b = a, b
        self.csr = a.tocsr()
        self.csr.sort_indices()
        # The same new values as the others get, in the CSR order of the pattern.
        self.csr_other = sp.csc_matrix((other, a.indices, a.indptr), shape=a.shape).tocsr()
        self.csr_other.sort_indices()
        self.make = lambda: pypardiso.PyPardisoSolver(mtype=11)

    def phase(self, ps, phase, m, rhs):
        ps.set_phase(phase)
        return ps._call_pardiso(m, rhs)

    def round(self):
        rhs = np.zeros((self.a.shape[0], 1))
        r = {}
        ps = self.make()
        r["analysis"], _ = timed(lambda: self.phase(ps, 11, self.csr, rhs))
        r["factor"], _ = timed(lambda: self.phase(ps, 22, self.csr, rhs))
        ps.free_memory(everything=True)
        ps = self.make()
        r["ana+fac"], _ = timed(lambda: self.phase(ps, 12, self.csr, rhs))
        r["refactor"], _ = timed(lambda: self.phase(ps, 22, self.csr_other, rhs))
        self.phase(ps, 22, self.csr, rhs)
        b = self.b.reshape(-1, 1)
        r["solve"], x = timed(lambda: self.phase(ps, 33, self.csr, b))
        r["res"] = residual(self.a, np.ravel(x), self.b)
        ps.free_memory(everything=True)
        return r


class Mumps:
    """MUMPS through python-mumps: analysis + factorization of one context, then a solve."""
    name = "mumps"

    def __init__(self, a, other, b):
        import mumps
        self.mumps, self.a, self.b = mumps, a, b

    def round(self):
        r = {}

        def fac():
            ctx = self.mumps.Context()
            ctx.set_matrix(self.a)
            ctx.analyze()
            ctx.factor()
            return ctx
        r["ana+fac"], ctx = timed(fac)
        r["solve"], x = timed(lambda: ctx.solve(self.b))
        r["res"] = residual(self.a, np.ravel(x), self.b)
        return r


def load_peers():
    """The peer classes that load here, and the names of those that do not, with why."""
    peers, missing = [Splu], []
    try:
        import pypardiso  # noqa: F401
        peers.append(Pardiso)
    except Exception as e:  # noqa: BLE001 - any failure to load leaves the peer out
        missing.append(f"pardiso ({type(e).__name__}: {e})")
    try:
        import mumps  # noqa: F401
        peers.append(Mumps)
    except Exception as e:  # noqa: BLE001
        missing.append(f"mumps ({type(e).__name__}: {e})")
    return peers, missing


def median_rounds(solvers, rounds):
    """Median of every figure over `rounds` rounds in which each solver takes one turn."""
    samples = {s.name: {} for s in solvers}
    failed = {}
    for _ in range(rounds):
        for s in solvers:
            if s.name in failed:
                continue
            try:
                r = s.round()
            except Exception as e:  # noqa: BLE001 - a peer's failure is reported, not fatal
                failed[s.name] = f"{type(e).__name__}: {e}"
                continue
            for k, v in r.items():
                samples[s.name].setdefault(k, []).append(v)
    out = {name: {k: statistics.median(v) for k, v in d.items()} for name, d in samples.items()}
    for name, why in failed.items():
        out[name] = {"error": why}
    return out


def matrices(args):
    sizes = [10_000, 100_000, 300_000] if args.quick else [10_000, 100_000, 300_000, 1_000_000]
    if args.sizes:
        sizes = [int(s) for s in args.sizes.split(",") if s]
    for n in sizes:
        yield f"circuit {n:g}" if n < 1e6 else f"circuit {n:.0e}", circuit(n, seed=n), True
    d = data_dir()
    if d is None or args.no_real:
        return
    for stem in REAL:
        path = d / f"{stem}.mtx"
        if path.is_file():
            a = sp.csc_matrix(scipy.io.mmread(str(path)))
            if a.shape[0] != a.shape[1]:
                continue
            a.sum_duplicates()
            a.sort_indices()
            yield stem, a.astype(np.float64), False


def ms(d, k):
    v = d.get(k)
    return f"{1e3 * v:.2f}" if v is not None else "-"


def run_main(args, peers):
    rows = []
    for name, a, is_circuit in matrices(args):
        n = a.shape[0]
        b = np.random.default_rng(1).standard_normal(n)
        # A second value set on the same pattern, as a simulator's next Newton step would give.
        other = a.data * np.random.default_rng(2).uniform(0.9, 1.1, a.nnz)
        solvers = []
        for cls in [Tovek] + peers:
            try:
                solvers.append(cls(a, other, b))
            except Exception as e:  # noqa: BLE001
                print(f"  {cls.name}: left out on {name} ({type(e).__name__}: {e})")
        res = median_rounds(solvers, args.rounds)
        rows.append((name, n, a.nnz, is_circuit, res))
        t = res["tovek"]
        print(f"  {name}: tovek ana+fac {ms(t, 'ana+fac')} ms", flush=True)
    return rows


def print_tables(rows, peer_names):
    print("\nTimes in ms, medians; ana+fac is analysis and factorization in one call.")
    head = (f"{'matrix':<16}{'n':>8}{'nnz':>9}{'fill':>6} | {'analysis':>9}{'factor':>8}"
            f"{'ana+fac':>9}{'refac':>8}{'solve':>7}{'resid':>8}")
    for p in peer_names:
        if p == "splu":
            head += f" | {'splu':>8}{'solve':>7}"
        elif p == "pardiso":
            head += f" | {'pa:ana':>9}{'pa:fac':>9}{'pa:a+f':>9}{'pa:ref':>9}{'solve':>7}"
        elif p == "mumps":
            head += f" | {'mu:a+f':>8}{'solve':>7}"
    print(head)
    print("-" * len(head))
    for name, n, nnz, _, res in rows:
        t = res["tovek"]
        line = (f"{name:<16}{n:>8}{nnz:>9}{t.get('fill_ratio', 0):>6.2f} | "
                f"{ms(t, 'analysis'):>9}{ms(t, 'factor'):>8}{ms(t, 'ana+fac'):>9}"
                f"{ms(t, 'refactor'):>8}{ms(t, 'solve'):>7}{t.get('res', float('nan')):>8.0e}")
        for p in peer_names:
            r = res.get(p, {})
            if "error" in r:
                width = {"splu": 15, "pardiso": 43, "mumps": 15}[p]
                line += " | " + f"{'failed':>{width}}"
                continue
            if p == "splu":
                line += f" | {ms(r, 'ana+fac'):>8}{ms(r, 'solve'):>7}"
            elif p == "pardiso":
                line += (f" | {ms(r, 'analysis'):>9}{ms(r, 'factor'):>9}{ms(r, 'ana+fac'):>9}"
                         f"{ms(r, 'refactor'):>9}{ms(r, 'solve'):>7}")
            elif p == "mumps":
                line += f" | {ms(r, 'ana+fac'):>8}{ms(r, 'solve'):>7}"
        print(line)
    for name, _, _, _, res in rows:
        for p, r in res.items():
            if "error" in r:
                print(f"  {p} failed on {name}: {r['error']}")

    if tvt is not None:
        print("\nThe analysis by stage (ms, medians; fill: the symbolic fill, computed on demand)")
        head = f"{'matrix':<16}" + "".join(f"{s:>10}" for s in STAGES + ["total", "fill"])
        print(head)
        print("-" * len(head))
        for name, _, _, _, res in rows:
            t = res["tovek"]
            total = sum(t.get("st_" + s, 0.0) for s in STAGES)
            print(f"{name:<16}" + "".join(f"{ms(t, 'st_' + s):>10}" for s in STAGES)
                  + f"{1e3 * total:>10.2f}{ms(t, 'st_fill'):>10}")
    else:
        print("\n(no stage split: the test hooks module _tovek_testing is not built)")

    print("\nRatios (peer time / tovek time; higher is better for tovek)")
    head = (f"{'matrix':<16}{'splu a+f':>10}{'pardiso a+f':>13}{'pardiso fac':>13}"
            f"{'pardiso ref':>13}{'mumps a+f':>11}{'splu sol':>10}")
    print(head)
    print("-" * len(head))
    misses = []
    for name, n, _, is_circuit, res in rows:
        t = res["tovek"]

        def ratio(p, kp, kt):
            r = res.get(p, {})
            if kp not in r or kt not in t or t[kt] <= 0:
                return None
            return r[kp] / t[kt]

        cols = [ratio("splu", "ana+fac", "ana+fac"), ratio("pardiso", "ana+fac", "ana+fac"),
                ratio("pardiso", "factor", "factor"), ratio("pardiso", "refactor", "refactor"),
                ratio("mumps", "ana+fac", "ana+fac"), ratio("splu", "solve", "solve")]
        print(f"{name:<16}" + "".join(
            f"{(f'{c:.1f}x' if c is not None else '-'):>{w}}"
            for c, w in zip(cols, [10, 13, 13, 13, 11, 10])))
        if is_circuit and n >= 100_000:
            if cols[0] is not None and cols[0] < 8:
                misses.append(f"{name}: {cols[0]:.1f}x splu (target 8x)")
            if cols[1] is not None and cols[1] < 2:
                misses.append(f"{name}: {cols[1]:.1f}x PARDISO (target 2x)")
    print("\nTargets on circuits with n >= 10^5: analysis + factorization >= 8x faster than splu,"
          " >= 2x faster than PARDISO.")
    print("Missed: " + ("; ".join(misses) if misses else "none"))


# --- under load ------------------------------------------------------------------------------

BUSY = "import time\nwhile True:\n    pass\n"


def start_load(k):
    """`k` busy child processes; the caller ends them by their ids."""
    return [subprocess.Popen([sys.executable, "-c", BUSY]) for _ in range(k)]


def end_load(children):
    for c in children:
        c.kill()  # by the child's own id
    for c in children:
        c.wait()


def measure_refactor(a, ptr, idx, rounds, pardiso_refactor):
    """Medians of factor and refactor with the parallel path forced on and off, and of PARDISO's
    refactorization when `pardiso_refactor` is given."""
    n = a.shape[0]
    other = a.data * np.random.default_rng(2).uniform(0.9, 1.1, a.nnz)
    fp = tv.klu_factor(n, ptr, idx, a.data, parallel=True)
    fs = tv.klu_factor(n, ptr, idx, a.data, parallel=False)
    fa = tv.klu_factor(n, ptr, idx, a.data)
    samples = {}
    for _ in range(rounds):
        for key, f in (("fac-par", lambda: tv.klu_factor(n, ptr, idx, a.data, parallel=True)),
                       ("fac-ser", lambda: tv.klu_factor(n, ptr, idx, a.data, parallel=False)),
                       ("ref-auto", lambda: fa.refactor(other)),
                       ("ref-par", lambda: fp.refactor(other)),
                       ("ref-ser", lambda: fs.refactor(other))):
            samples.setdefault(key, []).append(timed(f)[0])
        if pardiso_refactor is not None:
            samples.setdefault("pa-ref", []).append(timed(pardiso_refactor)[0])
    out = {k: statistics.median(v) for k, v in samples.items()}
    out["ref-par-mean"] = statistics.fmean(samples["ref-par"])
    return out


def busy_on(cores):
    """One busy child per core, each pinned to its own core; the caller ends them by their ids."""
    children = start_load(len(cores))
    for c, core in zip(children, cores):
        os.sched_setaffinity(c.pid, {core})
    return children


def refactor_samples(a, rounds):
    """Times of `rounds` refactorizations with new values, parallel replay and serial replay in
    turns (a change in the machine's load hits both)."""
    n = a.shape[0]
    ptr, idx = a.indptr.astype(np.int64), a.indices.astype(np.int64)
    other = a.data * np.random.default_rng(2).uniform(0.9, 1.1, a.nnz)
    fp = tv.klu_factor(n, ptr, idx, a.data, parallel=True)
    fs = tv.klu_factor(n, ptr, idx, a.data, parallel=False)
    fp.refactor(other)
    fs.refactor(other)
    par, ser = [], []
    for _ in range(rounds):
        par.append(timed(lambda: fp.refactor(other))[0])
        ser.append(timed(lambda: fs.refactor(other))[0])
    return par, ser


def pinned_child(args):
    """The parallel refactor medians and bests of a child started on the free cores only (its
    runtime sizes its pool to them), as one line of text per matrix."""
    for name, a, _ in matrices(args):
        par, _ = refactor_samples(a, args.rounds)
        print(f"{name}\t{statistics.median(par)}\t{min(par)}", flush=True)


def run_load_k(args, ks):
    """Refactor medians and bests with K busy children pinned to K of this process's cores,
    beside the serial replay and beside a process pinned to the free cores."""
    cores = sorted(os.sched_getaffinity(0))
    print(f"\nUnder load K: busy children pinned to K of the cores {cores}; refactor times of "
          f"{args.rounds} calls in ms, median / best")
    head = (f"{'matrix':<16}{'K':>3}{'parallel':>18}{'serial':>18}{'pinned free':>18}"
            f"{'par/pin':>9}{'ser/par':>9}")
    print(head)
    print("-" * len(head))
    forward, rest = [], sys.argv[1:]  # the child's arguments: the same but for --load
    while rest:
        arg = rest.pop(0)
        if arg == "--load" and rest and not rest[0].startswith("-"):
            rest.pop(0)
        elif not arg.startswith("--load"):
            forward.append(arg)
    for k in ks:
        k = min(k, len(cores))
        busy, free = cores[:k], cores[k:]
        children = busy_on(busy)
        try:
            time.sleep(0.3)  # let the busy children start
            pinned = {}
            if free:
                out = subprocess.run(
                    [sys.executable, __file__, "--pinned-child"] + forward, capture_output=True,
                    text=True, check=True, preexec_fn=lambda: os.sched_setaffinity(0, free))
                for line in out.stdout.splitlines():
                    fields = line.split("\t")
                    if len(fields) == 3:  # log lines pass by
                        pinned[fields[0]] = (float(fields[1]), float(fields[2]))
            for name, a, _ in matrices(args):
                par, ser = refactor_samples(a, args.rounds)
                pm, sm = statistics.median(par), statistics.median(ser)
                pin = pinned.get(name)
                pin_s = f"{1e3 * pin[0]:8.2f} /{1e3 * pin[1]:7.2f}" if pin else f"{'-':>17}"
                print(f"{name:<16}{k:>3}{1e3 * pm:>10.2f} /{1e3 * min(par):>6.2f}"
                      f"{1e3 * sm:>10.2f} /{1e3 * min(ser):>6.2f} {pin_s}"
                      f"{(f'{pm / pin[0]:.2f}x' if pin else '-'):>9}{sm / pm:>8.2f}x", flush=True)
        finally:
            end_load(children)
    print("\npar/pin: parallel median / the pinned process's; ser/par: serial median / parallel "
          "median. Targets for K = 2, 4 on 8 cores: par/pin <= 1.3x, ser/par >= 2.5x; for K = "
          "all cores: parallel <= 2x serial.")


def run_load(args, peers):
    k = os.cpu_count()
    print(f"\nUnder load: {k} busy processes (one per core) beside the benchmark; medians of "
          f"{args.rounds} rounds; times in ms")
    pardiso_cls = next((p for p in peers if p.name == "pardiso"), None)
    subjects = [(name, a) for name, a, _ in matrices(args)]
    results = []
    for loaded in (False, True):
        children = start_load(k) if loaded else []
        try:
            if loaded:
                time.sleep(0.5)  # let the busy processes start
            for name, a in subjects:
                ptr, idx = a.indptr.astype(np.int64), a.indices.astype(np.int64)
                ps, pa_ref = None, None
                if pardiso_cls is not None:
                    other = a.data * np.random.default_rng(2).uniform(0.9, 1.1, a.nnz)
                    pa = pardiso_cls(a, other, np.ones(a.shape[0]))
                    ps, rhs = pa.make(), np.zeros((a.shape[0], 1))
                    pa.phase(ps, 12, pa.csr, rhs)
                    pa_ref = lambda: pa.phase(ps, 22, pa.csr_other, rhs)  # noqa: E731
                r = measure_refactor(a, ptr, idx, args.rounds, pa_ref)
                if ps is not None:
                    ps.free_memory(everything=True)
                results.append((loaded, name, r))
                print(f"  {'loaded' if loaded else 'idle'} {name}: refactor parallel "
                      f"{1e3 * r['ref-par']:.2f} ms, serial {1e3 * r['ref-ser']:.2f} ms",
                      flush=True)
        finally:
            end_load(children)
    keys = (["fac-par", "fac-ser", "ref-auto", "ref-par", "ref-par-mean", "ref-ser"]
            + (["pa-ref"] if pardiso_cls else []))
    head = f"{'matrix':<16}{'load':>6}" + "".join(f"{k:>13}" for k in keys) + f"{'par/ser':>9}"
    print(head)
    print("-" * len(head))
    worst = 0.0
    for loaded, name, r in results:
        ratio = r["ref-par"] / r["ref-ser"]
        if loaded:
            worst = max(worst, ratio)
        print(f"{name:<16}{('busy' if loaded else 'idle'):>6}"
              + "".join(f"{1e3 * r[k]:>13.2f}" for k in keys) + f"{ratio:>8.2f}x")
    print(f"\nfac/ref-par: parallel forced on (ref-par-mean: the mean instead of the median); "
          f"-ser: parallel off; ref-auto: default settings; pa-ref: PARDISO's numeric "
          f"refactorization; par/ser: ref-par / ref-ser.\nTarget: refactor parallel / serial "
          f"under load <= 2x; worst {worst:.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="leave out the largest circuit")
    parser.add_argument("--sizes", help="circuit orders, comma-separated (instead of the default)")
    parser.add_argument("--no-real", action="store_true", help="generated circuits only")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per matrix (median)")
    parser.add_argument("--load", nargs="?", const="", metavar="K[,K...]",
                        help="also measure factor and refactor beside one busy process per core; "
                             "with K: only the refactor beside K busy children pinned to K cores")
    parser.add_argument("--pinned-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--load-only", action="store_true", help="only the measurement under load")
    parser.add_argument("--peers", default="splu,pardiso,mumps",
                        help="the peers to run, comma-separated (default: all that load)")
    args = parser.parse_args()
    warnings.simplefilter("ignore", sp.SparseEfficiencyWarning)
    if args.pinned_child:
        pinned_child(args)
        return
    if args.load:
        run_load_k(args, [int(k) for k in args.load.split(",") if k])
        return

    peers, missing = load_peers()
    wanted = set(args.peers.split(","))
    peers = [p for p in peers if p.name in wanted]
    print(f"tovek {tv.__version__}, SciPy {scipy.__version__}, NumPy {np.__version__}, "
          f"{os.cpu_count()} logical cores, load average {os.getloadavg()[0]:.1f} at the start; "
          f"MKL_NUM_THREADS={os.environ.get('MKL_NUM_THREADS')}")
    print("peers: " + ", ".join(p.name for p in peers)
          + ("; left out: " + "; ".join(missing) if missing else ""))
    if not args.load_only:
        rows = run_main(args, peers)
        print_tables(rows, [p.name for p in peers])
    if args.load is not None or args.load_only:
        run_load(args, peers)
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
